// What may reach tesseract: language names, image signatures; and the system folders no document
// comes from.
#include <gtest/gtest.h>

#include "tasks/document_access.h"
#include "tasks/ocr_input.h"

namespace orvane::tasks {
namespace {

// As the table pins it, a value is one or more parts joined by single pluses, each part a plain
// name or script/ plus one name, and 128 bytes is the longest allowed. The refused rows include
// what would turn a name into a path, such as "../eng" and "/tmp/x". The last row gives its
// length, 5, so that the NUL and the x behind it reach the check; built from a plain literal the
// string would end at "eng" and be accepted.
TEST(OcrInput, LanguagesAreTesseractNamesJoinedByPlus) {
  struct Case {
    std::string language;
    bool ok;
  } cases[] = {
      {"eng", true},
      {"deu+eng", true},
      {"chi_sim_vert+eng", true},
      {"script/Latin", true},
      {"osd+script/Fraktur+frk", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"eng+", false},
      {"+eng", false},
      {"eng++deu", false},
      {"script/", false},
      {"script/Latin/x", false},
      {"Script/Latin", false},
      {"scripts/Latin", false},
      {"../eng", false},
      {"script/../../tmp/x", false},
      {"/tmp/x", false},
      {"eng deu", false},
      {"eng\n", false},
      {"eng-1", false},
      {"~eng", false},
      {"\xC3\xA9ng", false},
      {std::string("eng\0x", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(is_tesseract_language(c.language), c.ok);
  }
}

// The first 32 bytes of a file: `start`, filled up with `fill`.
std::string head(std::string start, char fill = 'x') {
  // resize also cuts a longer start, so the result has exactly kImageHeadBytes bytes. The filler
  // is a letter and not zero because a zero could complete a signature: head("II*") must not gain
  // the NUL that makes "II*\0" a TIFF.
  start.resize(kImageHeadBytes, fill);
  return start;
}

// Signatures that contain a NUL carry the s suffix, which keeps the bytes after it; a plain
// literal would stop at the first NUL.
TEST(OcrInput, ImageSignatures) {
  using namespace std::string_literals;
  std::string bmp = head("BM");
  bmp[14] = 40;  // the size of a BITMAPINFOHEADER
  // The header size is a little-endian 32-bit number in bytes 14 to 17. Without these zeros the
  // filler 'x' (0x78) would stay there and the size would read 0x78787828 instead of 40.
  bmp[15] = bmp[16] = bmp[17] = 0;
  std::string bmp_core = bmp;
  bmp_core[14] = 12;
  // Bytes 14 to 17 are "heir" here, which is no header size.
  std::string bmp_text = head("BMW cars and their owners");  // "BM" and no info header
  struct Case {
    std::string head;
    std::string format;  // empty: none
  } cases[] = {
      {head("\x89PNG\r\n\x1a\n"), "PNG"},
      {head("\xff\xd8\xff\xe0"), "JPEG"},
      {head("II*\0"s), "TIFF"},
      {head("MM\0*"s), "TIFF"},
      {head("II+\0"s), "TIFF"},
      {head("GIF87a"), "GIF"},
      {head("GIF89a"), "GIF"},
      {bmp, "BMP"},
      {bmp_core, "BMP"},
      {head("RIFF\x10\0\0\0WEBPVP8 "s), "WebP"},
      {head("P1\n"), "PNM"},
      {head("P4 "), "PNM"},
      {head("P6\r"), "PNM"},
      {head("P7\n"), "PNM"},
      {head("\0\0\0\x0cjP  \r\n\x87\n"s), "JPEG 2000"},
      {head("\xff\x4f\xff\x51"), "JPEG 2000"},
      // Not images, or too short to be known as one.
      {head("\x89PNG\r\n\x1a\n").substr(0, kImageHeadBytes - 1), ""},
      {"", ""},
      {bmp_text, ""},
      {head("\xff\xd8\xfe"), ""},
      {head("II*"), ""},
      {head("GIF88a"), ""},
      {head("RIFF\x10\0\0\0WAVEfmt "s), ""},
      {head("P8\n"), ""},
      {head("P1x"), ""},
      {head("P0\n"), ""},
      {head("%PDF-1.4\n"), ""},
      {head("%!PS-Adobe-3.0"), ""},
      {head("spix"), ""},
      {head("/home/user/.cache/thumbnails/t.png\n"), ""},
      {head("API_KEY=s3cr3t\n"), ""},
  };
  for (const auto& c : cases) {
    // The heads hold control and non-ASCII bytes, so they are printed escaped.
    SCOPED_TRACE(::testing::PrintToString(c.head));
    const auto format = image_format(c.head);
    EXPECT_EQ(format.value_or(""), c.format);
  }
}

// Whatever the rules otherwise allow, and whatever ORVANE_DOCUMENT_ROOTS names, nothing under /proc,
// /sys, /dev or /run is a document.
TEST(DocumentAccessRules, SystemFoldersAreRefused) {
  // The three settings differ in their roots: none, the whole file system, and system folders
  // named outright. The refusal has to win against each of them.
  const DocumentAccess plain{"/home/someone", {}};
  const DocumentAccess everything{"/home/someone", {"/"}};
  const DocumentAccess named{"/home/someone", {"/run", "/proc", "/dev/shm"}};
  // The message carries the third argument of access_refusal, "shown", and not the resolved path
  // that was judged.
  const std::string system = "Access denied: shown is in a system folder";
  // The allowed rows guard against a plain prefix comparison: "/running" starts with "/run" but is
  // another folder, and a folder called proc or run below a home folder is an ordinary one.
  struct Case {
    std::string real_path;
    DocumentAccess access;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"/proc/self/environ", plain, system},
      {"/proc/1234/root/etc/shadow", everything, system},
      {"/proc", plain, system},
      {"/sys/devices/system/cpu/online", plain, system},
      {"/dev/shm/x.txt", named, system},
      {"/dev/sda", everything, system},
      {"/run/user/1000/containers/auth.json", plain, system},
      {"/run/user/1000/containers/auth.json", named, system},
      {"/run/media/someone/stick/scan.png", everything, system},
      {"/running/notes.txt", plain, ""},
      {"/devices/notes.txt", plain, ""},
      {"/system/notes.txt", everything, ""},
      {"/home/someone/proc/notes.txt", plain, ""},
      {"/home/someone/run/notes.txt", everything, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.real_path);
    EXPECT_EQ(access_refusal(c.access, c.real_path, "shown").value_or(""), c.refusal);
  }
}

}  // namespace
}  // namespace orvane::tasks
