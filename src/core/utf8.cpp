/*
 * Walks bytes as UTF-8 one sequence at a time. The validator and the lossy decoder share one
 * classifier, which gives either the length to step over or, on failure, how many bytes to give
 * up. The decoder runs the validator first, so well-formed text is copied whole.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace orvane {

std::size_t utf8_sequence_length(std::string_view s, std::size_t& subpart) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  subpart = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte's range ever narrows: E0 80 80 would be an overlong form and F4 90 would
  // pass U+10FFFF, so both stop with `subpart` still 1.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    const bool fits = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return 0;
    subpart = i + 1;
  }
  return need;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    // Fast path for ASCII: eight bytes at a time while none has its top bit set.
    std::uint64_t word = 0;
    if (bytes.size() >= 8 && (std::memcpy(&word, bytes.data(), 8), (word & 0x8080808080808080ULL) == 0)) {
      bytes.remove_prefix(8);
      continue;
    }
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const std::size_t n = utf8_sequence_length(bytes, subpart);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes, subpart);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // For E2 82 41 the check fails at 41 with `subpart` 2: one U+FFFD replaces E2 82, and 41 is
      // decoded next.
      bytes.remove_prefix(subpart);
    }
  }
  return out;
}

}  // namespace orvane
