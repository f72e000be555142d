#include "core/unicode_format.h"

#include <algorithm>
#include <iterator>

namespace orvane {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Every code point of general category Cf, Zl or Zp, as closed ranges in ascending order, taken from
// the Unicode Character Database 14.0.0 (Python's unicodedata module).
constexpr Range kFormatAndSeparators[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // arabic number sign .. arabic number mark above
    {0x061C, 0x061C},    // arabic letter mark
    {0x06DD, 0x06DD},    // arabic end of ayah
    {0x070F, 0x070F},    // syriac abbreviation mark
    {0x0890, 0x0891},    // arabic pound mark above .. arabic piastre mark above
    {0x08E2, 0x08E2},    // arabic disputed end of ayah
    {0x180E, 0x180E},    // mongolian vowel separator
    {0x200B, 0x200F},    // zero width space .. right-to-left mark
    {0x2028, 0x202E},    // line separator .. right-to-left override
    {0x2060, 0x2064},    // word joiner .. invisible plus
    {0x2066, 0x206F},    // left-to-right isolate .. nominal digit shapes
    {0xFEFF, 0xFEFF},    // zero width no-break space
    {0xFFF9, 0xFFFB},    // interlinear annotation anchor .. interlinear annotation terminator
    {0x110BD, 0x110BD},  // kaithi number sign
    {0x110CD, 0x110CD},  // kaithi number sign above
    {0x13430, 0x13438},  // egyptian hieroglyph vertical joiner .. egyptian hieroglyph end segment
    {0x1BCA0, 0x1BCA3},  // shorthand format letter overlap .. shorthand format up step
    {0x1D173, 0x1D17A},  // musical symbol begin beam .. musical symbol end phrase
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag space .. cancel tag
};

}  // namespace

bool is_format_or_separator(char32_t code_point) {
  const auto* it = std::upper_bound(std::begin(kFormatAndSeparators), std::end(kFormatAndSeparators),
                                    code_point, [](char32_t cp, const Range& r) { return cp < r.first; });
  return it != std::begin(kFormatAndSeparators) && code_point <= std::prev(it)->last;
}

}  // namespace orvane
