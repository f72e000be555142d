// How task handlers read their payload. A payload that is not an object has no members; a member
// of the wrong JSON type counts as absent, so the handler's default applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace orvane::tasks {

// Present only as a JSON string (an empty string is present).
std::optional<std::string> text_member(const json& payload, std::string_view key);
// The same, but the text is moved out of `payload`, which the handler owns: a large text is not copied.
std::optional<std::string> take_text_member(json& payload, std::string_view key);
// Any JSON number, integer or fractional, as a 64-bit float.
std::optional<double> float_member(const json& payload, std::string_view key);
// Only a non-negative JSON integer; values beyond 32 bits are held at the largest 32-bit count.
std::optional<std::uint32_t> count_member(const json& payload, std::string_view key);
// True only for the JSON boolean true.
bool flag_member(const json& payload, std::string_view key);
// Only a JSON array.
const json* list_member(const json& payload, std::string_view key);
json* list_member(json& payload, std::string_view key);

}  // namespace orvane::tasks
