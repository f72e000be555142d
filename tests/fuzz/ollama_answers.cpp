// The Ollama client's handling of an answer: status, content type and body (or a failed exchange)
// come from the input through the client's exchange seam, in memory, and go through the same code
// as an answer read from the network.
//
// Input: line 1 "<operation> <status>", with operation one of check, list, chat, embed, pull, and
// status an HTTP status code, or "send-failure" / "body-failure" for an exchange that failed there;
// line 2 the Content-Type (empty: none); the rest the body (or the failure's text). The body reaches
// the client as the real exchange would give it: not at all for check, and for pull only with a 2xx
// status.
//
// Checks: nothing escapes; check is true exactly for a 2xx status; a pull with another status fails
// with "Ollama returned <status>"; a chat reply names the model asked for; every error text of an
// answer that arrived is UTF-8 (it reaches the page, the cloud and the log).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/utf8.h"
#include "fuzz/fuzz_support.h"

namespace orvane::fuzz {
namespace {

struct Answer {
  std::optional<ollama::http::Failure> failure;
  ollama::http::Response response;
};

ollama::Client client_answering(const Answer& answer) {
  auto exchange = [answer](ollama::http::Origin, ollama::http::Request request) -> awaitable<Outcome> {
    if (answer.failure) co_return *answer.failure;
    ollama::http::Response r = answer.response;
    const bool success = r.status >= 200 && r.status <= 299;
    using Read = ollama::http::Request::Read;
    if (request.read_body == Read::kNone || (request.read_body == Read::kOnSuccess && !success))
      r.body.clear();
    co_return r;
  };
  return ollama::Client("http://127.0.0.1:11434", {}, exchange);
}

template <class T>
void check_error_text(const Result<T>& r, const Answer& answer) {
  if (r.ok() || answer.failure) return;
  check(is_valid_utf8(r.error_text()), "error text is not UTF-8", r.error_text());
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view rest = as_text(data, size);
  std::string_view head = take_line(rest);
  const std::string_view content_type = take_line(rest);

  const auto sp = head.find(' ');
  if (sp == std::string_view::npos) return 0;
  const std::string_view op = head.substr(0, sp);
  const std::string_view status = head.substr(sp + 1);

  Answer answer;
  using Stage = ollama::http::Failure::Stage;
  if (status == "send-failure" || status == "body-failure") {
    answer.failure =
        ollama::http::Failure{status == "send-failure" ? Stage::kSend : Stage::kBody, std::string(rest)};
  } else {
    unsigned code = 0;
    const auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
    if (ec != std::errc() || end != status.data() + status.size() || code > 999) return 0;
    answer.response.status = code;
    answer.response.content_type = std::string(content_type);
    answer.response.body = std::string(rest);
  }
  const bool success = !answer.failure && answer.response.status >= 200 && answer.response.status <= 299;
  const ollama::Client client = client_answering(answer);

  if (op == "check") {
    auto r = run_to_end(client.check_available());
    check(r.ok() && *r == success, "check_available does not follow the status");
  } else if (op == "list") {
    auto r = run_to_end(client.list_models());
    check_error_text(r, answer);
  } else if (op == "chat") {
    std::vector<ollama::ChatMessage> messages{{"user", "hello"}};
    auto r = run_to_end(client.chat("llama3.2", std::move(messages), "be brief", 0.5, 64));
    check_error_text(r, answer);
    if (r) check(r->model == "llama3.2", "chat reply names another model");
  } else if (op == "embed") {
    auto r = run_to_end(client.embed("some text", "nomic-embed-text"));
    check_error_text(r, answer);
  } else if (op == "pull") {
    auto r = run_to_end(client.pull_model("llama3.2"));
    check_error_text(r, answer);
    if (!answer.failure && !success) {
      check(!r && r.error_text() == "Ollama returned " + ollama::http::status_text(answer.response.status),
            "pull with a failed status not reported as such");
    }
  }
  return 0;
}
