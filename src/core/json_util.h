// JSON helpers shared by every subsystem: safe writing, depth-capped reading, lenient member access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

using json = nlohmann::json;                  // objects keep keys in ascending order: the wire convention
using ordered_json = nlohmann::ordered_json;  // records written in field order

// Deepest nesting accepted from outside input. Deeper documents are rejected before anything else
// touches them, since copying or writing a value recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 128;
// Most values (every array, object, string, number, literal and object key counts) accepted in one
// document from outside input. A value costs the parser up to about a hundred bytes whatever its
// size in the text ("[]" is two bytes), so this keeps one 16 MiB message of any shape within a few
// times its size in memory. Messages of the protocol hold a few hundred values.
inline constexpr std::size_t kMaxJsonValues = 500'000;

// Compact text; invalid UTF-8 inside strings is replaced with U+FFFD instead of throwing.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);

// Parses one JSON document. Returns nothing for text that is not JSON, nests deeper than max_depth
// or holds more than max_values values.
std::optional<json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                               std::size_t max_values = kMaxJsonValues);

// Lenient member access: a missing member or one of another JSON type reads as absent.
// `obj` may be any value (null, array, ...); only objects have members.
const json* member(const json& obj, std::string_view key);
std::optional<std::string> string_member(const json& obj, std::string_view key);
std::optional<bool> bool_member(const json& obj, std::string_view key);
// Any JSON number (integer or float) as a 64-bit float.
std::optional<double> number_member(const json& obj, std::string_view key);

}  // namespace orvane
