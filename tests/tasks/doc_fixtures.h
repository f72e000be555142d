// Input files for the document tasks, made at run time: a PDF written by hand and an image of a
// text line rendered with ghostscript, for the real pdftotext and tesseract.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::tasks::testing {

// A one-page PDF showing `text` in Helvetica.
inline std::string make_pdf(const std::string& text) {
  const std::string stream = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    std::string n = std::to_string(off);
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Renders `text` (letters, digits and blanks) as an image at `png`, large enough for tesseract to
// read back: a grayscale PNG, or what the ghostscript `device` writes (jpeggray, tiffgray, bmpgray,
// pgmraw, ...). The PostScript page is left beside it. True when ghostscript succeeded.
inline bool make_text_image(const std::filesystem::path& png, const std::string& text,
                            const std::string& device = "pnggray") {
  std::filesystem::path ps = png;
  ps.replace_extension(".ps");
  std::ofstream(ps) << "%!PS\n/Helvetica findfont 40 scalefont setfont\n30 40 moveto (" << text
                    << ") show\nshowpage\n";
  const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=" + device +
                         " -r150 -g900x200 -sOutputFile='" + png.string() + "' '" + ps.string() + "'";
  return std::system(gs.c_str()) == 0;
}

}  // namespace orvane::tasks::testing
