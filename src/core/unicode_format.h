// Characters that change how text reads without showing themselves: Unicode's format characters
// (general category Cf: bidirectional overrides and isolates, zero-width spaces and joiners, the
// byte order mark, tag characters, ...) and the line and paragraph separators (Zl, Zp).
#pragma once

namespace orvane {

// True for a code point of category Cf, Zl or Zp.
bool is_format_or_separator(char32_t code_point);

}  // namespace orvane
