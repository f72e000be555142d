// What a task may hand to tesseract: the language names and the bytes an image file begins with.
// Line 1 is the language, the rest the file's first bytes.
//
// Checks: an accepted language is names of letters, digits and '_' joined by '+', each possibly
// after "script/", so it can name no file outside tesseract's data folder; the image format depends
// on the first kImageHeadBytes bytes alone, is one of the named formats, and is nothing for a shorter
// head.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tasks/ocr_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view rest = as_text(data, size);
  const std::string_view language = take_line(rest);
  const std::string_view head = rest;

  if (tasks::is_tesseract_language(language)) {
    check(language.size() <= tasks::kMaxLanguageBytes, "an over-long language is taken");
    std::string_view list = language;
    for (;;) {
      const auto plus = list.find('+');
      std::string_view name = list.substr(0, plus);
      if (name.starts_with("script/")) name.remove_prefix(7);
      check(!name.empty(), "an empty language name is taken", language);
      for (char c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        check(plain, "a language name with a path character is taken", language);
      }
      if (plus == std::string_view::npos) break;
      list.remove_prefix(plus + 1);
    }
  }

  const auto format = tasks::image_format(head);
  if (head.size() < tasks::kImageHeadBytes) {
    check(!format, "a head shorter than the signature length is taken for an image");
    return 0;
  }
  const auto first = tasks::image_format(head.substr(0, tasks::kImageHeadBytes));
  check(format == first, "the format depends on bytes after the head");
  if (format) {
    static constexpr std::array<std::string_view, 8> kFormats = {"PNG", "JPEG", "TIFF", "GIF",
                                                                 "BMP", "WebP", "PNM",  "JPEG 2000"};
    check(std::find(kFormats.begin(), kFormats.end(), *format) != kFormats.end(), "an unnamed format",
          *format);
    // Every format tesseract reads begins with a byte that no text list of paths begins with.
    check(head[0] != '/' && head[0] != '.', "a path list is taken for an image");
  }
  return 0;
}
