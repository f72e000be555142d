/*
 * Reads single members of a task payload by key and expected JSON type. A missing or wrongly typed
 * member yields an empty optional, a null pointer or false rather than an error, which lets
 * callers chain their own default.
 */
#include "tasks/payload.h"

#include <limits>
#include <utility>

namespace orvane::tasks {

std::optional<std::string> text_member(const json& payload, std::string_view key) {
  return string_member(payload, key);
}

// The key stays in the payload with a moved-from string, so take each member once and do not read
// it again.
std::optional<std::string> take_text_member(json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

std::optional<double> float_member(const json& payload, std::string_view key) {
  return number_member(payload, key);
}

std::optional<std::uint32_t> count_member(const json& payload, std::string_view key) {
  const json* m = member(payload, key);
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;  // floats (512.0) are not counts
  std::uint64_t value = 0;
  // Unsigned values are read apart so that those above the signed 64-bit range stay intact;
  // 5000000000 ends as 4294967295.
  if (m->is_number_unsigned()) {
    value = m->get<std::uint64_t>();
  } else {
    const auto v = m->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    value = static_cast<std::uint64_t>(v);
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value > kMax ? kMax : value);
}

bool flag_member(const json& payload, std::string_view key) {
  const json* m = member(payload, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

const json* list_member(const json& payload, std::string_view key) {
  const json* m = member(payload, key);
  return (m != nullptr && m->is_array()) ? m : nullptr;
}

}  // namespace orvane::tasks

namespace orvane::tasks {

// as_const selects the const overload; without it this function would call itself forever. Casting
// const away is sound because `payload` arrived as non-const.
json* list_member(json& payload, std::string_view key) {
  return const_cast<json*>(list_member(std::as_const(payload), key));
}

}  // namespace orvane::tasks
