#include "tasks/ocr_input.h"

namespace orvane::tasks {

namespace {

bool is_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_tesseract_language(std::string_view language) {
  if (language.empty() || language.size() > kMaxLanguageBytes) return false;
  for (;;) {
    const auto plus = language.find('+');
    std::string_view part = language.substr(0, plus);
    if (part.starts_with("script/")) part.remove_prefix(7);
    if (!is_name(part)) return false;
    if (plus == std::string_view::npos) return true;
    language.remove_prefix(plus + 1);
  }
}

std::optional<std::string_view> image_format(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.size() < kImageHeadBytes) return std::nullopt;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  if (head.starts_with("\x89PNG\r\n\x1a\n"sv)) return "PNG";
  if (head.starts_with("\xff\xd8\xff"sv)) return "JPEG";
  // Classic TIFF (42) and BigTIFF (43), in either byte order.
  if (head.starts_with("II*\0"sv) || head.starts_with("MM\0*"sv) || head.starts_with("II+\0"sv) ||
      head.starts_with("MM\0+"sv))
    return "TIFF";
  if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return "GIF";
  // "BM" alone is too weak a sign (any text may begin so): the info header's size follows at 14.
  if (head.starts_with("BM"sv)) {
    const unsigned long info = at(14) | at(15) << 8 | at(16) << 16 | static_cast<unsigned long>(at(17)) << 24;
    for (unsigned long size : {12ul, 16ul, 40ul, 52ul, 56ul, 64ul, 108ul, 124ul}) {
      if (info == size) return "BMP";
    }
    return std::nullopt;
  }
  if (head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return "WebP";
  // P1 to P7, then the white space that ends the magic number.
  if (at(0) == 'P' && at(1) >= '1' && at(1) <= '7' &&
      (at(2) == ' ' || at(2) == '\t' || at(2) == '\n' || at(2) == '\r'))
    return "PNM";
  // The JP2 signature box, or a raw JPEG 2000 codestream (SOC and SIZ markers).
  if (head.starts_with("\0\0\0\x0cjP  \r\n\x87\n"sv) || head.starts_with("\xff\x4f\xff\x51"sv))
    return "JPEG 2000";
  return std::nullopt;
}

}  // namespace orvane::tasks
