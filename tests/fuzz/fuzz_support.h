// Shared by the fuzz targets: running a coroutine to its end, an in-memory Ollama server that answers
// at once, splitting an input into its parts, and a check that stops the run when an expectation
// about the code's output fails (libFuzzer and the replay both report the abort with the input).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async.h"
#include "core/json_util.h"
#include "core/logging.h"
#include "ollama/client.h"
#include "ollama/http.h"

namespace orvane::fuzz {

// Stops the run: a finding. The input that led here is what libFuzzer saves as the crash artifact.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Log records are made (outside texts are escaped and cut for them) but nothing is written: a run
// makes millions of them.
inline void quiet_logs() {
  log::init("off");
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first newline (taken off `rest`), or all of it when there is none.
inline std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

// An exception that escaped the code under test, which promises never to throw: a finding.
[[noreturn]] inline void fail_with(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fail("exception escaped", e.what());
  } catch (...) {
    fail("exception escaped");
  }
}

// Runs `work` on a fresh io_context until nothing is left to do (detached tasks it starts included).
template <class T>
T run_to_end(awaitable<T> work) {
  net::io_context io;
  std::exception_ptr error;
  std::optional<T> value;
  net::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    error = e;
    value.emplace(std::move(v));
  });
  io.run();
  if (error) fail_with(error);
  check(value.has_value(), "coroutine did not finish");
  return std::move(*value);
}

inline void run_to_end(awaitable<void> work) {
  net::io_context io;
  std::exception_ptr error;
  bool done = false;
  net::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.run();
  if (error) fail_with(error);
  check(done, "coroutine did not finish");
}

using Outcome = std::variant<ollama::http::Response, ollama::http::Failure>;

inline ollama::http::Response json_answer(unsigned status, std::string body) {
  ollama::http::Response r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// A well-behaved Ollama server in memory: one installed model ("llama3.2:latest"), chat answers
// with a JSON array of tags, a two-number embedding, and pulls that succeed unless the model name
// contains "unknown" (then the in-band error Ollama gives for a missing manifest).
inline awaitable<Outcome> standin_ollama_exchange(ollama::http::Origin, ollama::http::Request request) {
  const std::string& target = request.target;
  if (target == "/api/tags") {
    co_return json_answer(200, R"({"models":[{"name":"llama3.2:latest","size":2019393189}]})");
  }
  if (target == "/api/chat") {
    co_return json_answer(
        200, R"({"model":"llama3.2","message":{"role":"assistant","content":"[\"business\", \"finance\"]"},)"
             R"("done":true,"prompt_eval_count":12,"eval_count":7})");
  }
  if (target == "/api/embeddings") co_return json_answer(200, R"({"embedding":[0.25,-1.5]})");
  if (target == "/api/pull") {
    const auto body = parse_json(request.body.value_or(""));
    const auto model = body ? string_member(*body, "model") : std::nullopt;
    if (model && model->find("unknown") != std::string::npos)
      co_return json_answer(200, R"({"error":"pull model manifest: file does not exist"})");
    co_return json_answer(200, "{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n");
  }
  co_return json_answer(404, "404 page not found");
}

inline ollama::Client standin_ollama() {
  return ollama::Client("http://127.0.0.1:11434", {}, standin_ollama_exchange);
}

}  // namespace orvane::fuzz
