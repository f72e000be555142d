// UTF-8 checks and repair, for text that comes from outside (child programs, file names, answers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Length of the valid UTF-8 sequence at the start of non-empty `s`, or 0 when it is invalid.
// `subpart` gets the length of the longest prefix that could still start a valid sequence (at
// least 1), which is what one replacement character stands for.
std::size_t utf8_sequence_length(std::string_view s, std::size_t& subpart);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8; every maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace orvane
