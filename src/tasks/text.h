// Text helpers of the task handlers: white-space trimming and cutting (UTF-8 repair is in core/utf8.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace orvane::tasks {

// Removes leading and trailing white space (the Unicode White_Space characters) from valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// The longest prefix of valid UTF-8 `text` that is at most `max_bytes` long and ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace orvane::tasks
