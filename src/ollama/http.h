// One plain-HTTP exchange with the local model server: connect, send, read, close. Free of Beast
// types so that only http.cpp pays for compiling it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/async.h"
#include "core/result.h"

namespace orvane::ollama::http {

// Where the server is: parsed from "http://host:port" (no query, fragment or user info).
struct Origin {
  std::string host;  // as written, without IPv6 brackets
  std::uint16_t port = 80;
  std::string host_header;  // "host:port" as sent in the Host field
  std::string path;         // whatever path the URL has; operation paths are appended to it
};
Result<Origin> parse_origin(const std::string& base_url);

// Answers larger than this are refused rather than held in memory. Real answers (a chat reply, one
// embedding vector, a model list, a pull's progress lines) are far smaller.
inline constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

struct Request {
  const char* method = "GET";
  std::string target;                 // "/api/tags", appended to the origin's path
  std::optional<std::string> body;    // sent as application/json when present
  std::chrono::milliseconds limit{};  // covers the whole exchange, from connecting to the last byte
  enum class Read { kNone, kAlways, kOnSuccess } read_body = Read::kAlways;
};

struct Response {
  unsigned status = 0;
  std::string content_type;  // empty when the answer has none
  std::string body;          // empty unless the body was read
};

// Where an exchange failed: before the status line and headers were in (connecting, sending,
// waiting), or while reading the body. `text` is the bare cause ("Connection refused",
// "operation timed out").
struct Failure {
  enum class Stage { kSend, kBody } stage;
  std::string text;
};

awaitable<std::variant<Response, Failure>> exchange(Origin origin, Request request);

// "404 Not Found"; just the number when the code has no standard phrase.
std::string status_text(unsigned status);

}  // namespace orvane::ollama::http
