// Small text helpers for the line-oriented text the agent reads (/proc, .desktop entries, header
// parameters, log filters, the output of child programs).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Every ASCII white-space character, for trim.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// The text without the given characters at either end: by default spaces, tabs and carriage returns,
// which is what a line of a text file or a header parameter may carry around its value.
inline std::string_view trim(std::string_view s, std::string_view chars = " \t\r") {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Equality ignoring the case of ASCII letters (names in protocols: charsets, schemes, host names).
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A size in bytes for a message: "16 MiB", "64 KiB", or "1000 bytes" when not a whole number of either.
inline std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace orvane
