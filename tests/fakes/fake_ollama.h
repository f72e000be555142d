// A loopback stand-in for the Ollama HTTP server, for tests.
//
// Serves GET /api/tags, POST /api/chat, POST /api/embeddings and POST /api/pull on 127.0.0.1 at a
// free port (or a given one), on an io_context and thread of its own, with answers shaped like the real
// server's. Every request is recorded (method, target, headers, raw body) so tests can check bodies byte for
// byte. Fault knobs: a fixed answer per path (any status, body and content type), hanging, a delay
// before answering, closing without answering, and raw bytes in place of an HTTP answer.
//
// All setters are thread-safe and take effect for the next request. The destructor stops the server
// even while connections hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::testing {

struct FakeOllamaModel {
  std::string name;
  std::uint64_t size = 0;
  std::string modified_at = "2024-05-01T10:00:00.000000000Z";
  std::string digest = "sha256:0000000000000000000000000000000000000000000000000000000000000000";
};

struct RecordedRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string target;                                        // as sent, e.g. "/api/chat"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // raw bytes

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// A fixed answer for one path, whatever the request.
struct FakeReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

class FakeOllama {
 public:
  // Computes the assistant's reply text from the parsed chat request.
  using ChatHandler = std::function<std::string(const nlohmann::json& request)>;

  // Listening when it returns; on a free port unless one is given (the soak serves the agent's
  // default port inside a network namespace of its own).
  explicit FakeOllama(unsigned short port = 0);
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  unsigned short port() const;

  // A loopback port that nothing listens on at the moment of the call (for "server not running").
  static unsigned short unused_port();

  // GET /api/tags: {"models":[{"name","model","size","modified_at","digest","details"},...]}.
  // Empty by default.
  void set_models(std::vector<FakeOllamaModel> models);
  std::vector<FakeOllamaModel> models() const;

  // POST /api/chat (non-streamed): the assistant message's content and the two token counts.
  // Default reply "Hello from the fake model.", counts 12 and 7.
  void set_chat_reply(std::string content, std::uint32_t prompt_eval_count = 12,
                      std::uint32_t eval_count = 7);
  // When set, replaces the fixed reply text. Runs on the server's thread.
  void set_chat_handler(ChatHandler handler);

  // POST /api/embeddings: {"embedding":[...]}. Default [0.1, 0.2, 0.3].
  void set_embedding(std::vector<double> embedding);

  // POST /api/pull: the answer body, sent with status 200 and content type application/x-ndjson.
  // Default: NDJSON progress lines ending in {"status":"success"}. When the body holds no line with
  // an "error" member, the pulled model is added to the model list (as the real server does).
  void set_pull_body(std::string body);
  static std::string default_pull_body();

  // A fixed answer for `path` (e.g. "/api/tags"), overriding the behaviour above; also serves paths
  // the fake does not know. clear_reply removes it.
  void set_reply(std::string path, FakeReply reply);
  void clear_reply(const std::string& path);

  // Fault modes, for every path. Hang: read the request and never answer (until the client closes).
  void set_hang(bool hang);
  // Wait this long after reading a request before answering.
  void set_delay(std::chrono::milliseconds delay);
  // Read the request, then close the connection without answering.
  void set_close_without_answer(bool close);
  // Send these bytes instead of an HTTP answer, then close. std::nullopt turns it off.
  void set_raw_answer(std::optional<std::string> bytes);
  // Send answers with chunked transfer coding instead of Content-Length.
  void set_chunked(bool chunked);

  // POST /api/pull is read and then held, unanswered, while the gate is closed; it is open at first.
  void set_pull_gate_open(bool open);
  // Pulls read and not yet answered (held at the gate or being answered), now and at most at once.
  std::size_t pulls_in_flight() const;
  std::size_t max_pulls_in_flight() const;
  // Waits until at least n pulls are in flight; false when the deadline passes first.
  bool wait_for_pulls_in_flight(std::size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests have been received; false when the deadline passes first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testing
