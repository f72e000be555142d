// Client of the local Ollama HTTP API. Stateless: every call makes its own connection with its own
// time limit covering the whole exchange (connect, request, the last byte of the answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async.h"
#include "core/result.h"
#include "ollama/http.h"

namespace orvane::ollama {

inline constexpr const char* kDefaultBaseUrl = "http://localhost:11434";

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatReply {
  std::string content;
  std::string model;  // the model the caller asked for
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

struct TimeLimits {
  std::chrono::milliseconds check{3'000};
  std::chrono::milliseconds list{5'000};
  std::chrono::milliseconds chat{120'000};
  std::chrono::milliseconds embed{30'000};
  std::chrono::milliseconds pull{3'600'000};
};

// One HTTP exchange with the server. The product's is http::exchange, over the network; the fuzz
// targets put an in-memory stand-in here, so that every answer, status and failure can be fed to the
// client's decoding without a socket.
using Exchange =
    std::function<awaitable<std::variant<http::Response, http::Failure>>(http::Origin, http::Request)>;

class Client {
 public:
  // base_url: "http://host:port" with no path. Tests point it at a loopback fake. An empty exchange
  // is http::exchange.
  explicit Client(std::string base_url = kDefaultBaseUrl, TimeLimits limits = {}, Exchange exchange = {});

  const std::string& base_url() const { return base_url_; }

  // True when GET /api/tags answers 2xx within the limit; any exchange failure is false.
  awaitable<Result<bool>> check_available() const;
  // Model names from /api/tags, in the server's order, whatever the HTTP status.
  awaitable<Result<std::vector<std::string>>> list_models() const;
  awaitable<Result<ChatReply>> chat(std::string model, std::vector<ChatMessage> messages,
                                    std::optional<std::string> system_prompt, double temperature,
                                    std::uint32_t max_tokens) const;
  awaitable<Result<std::vector<double>>> embed(std::string text, std::string model) const;
  awaitable<Result<void>> pull_model(std::string name) const;

 private:
  std::string base_url_;
  TimeLimits limits_;
  Exchange exchange_;
};

}  // namespace orvane::ollama
