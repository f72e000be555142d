// Small text helpers for the line-oriented text the agent reads (/proc, .desktop entries, header
// parameters, log filters, the output of child programs).
#pragma once

#include <cstddef>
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

}  // namespace orvane
