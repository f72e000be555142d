#include "ollama/control.h"

#include "core/text.h"
#include "core/utf8.h"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "core/os_error.h"
#include "core/process.h"
#include "ollama/server_owner.h"

namespace orvane::ollama {

// curl: -q ignores any .curlrc (which could turn verification off); -f fails on an HTTP error
// status; -sS is silent but shows errors; -L follows redirects; --proto/--proto-redir =https allow
// nothing but HTTPS for the first request and every redirect. Certificate and host-name checks are
// curl's defaults and nothing here turns them off. The script is fetched in full before sh runs it,
// so a failed or cut-off download never runs and its status is the command's status.
const char* const kInstallCommand =
    "script=$(curl -q -fsSL --proto =https --proto-redir =https \"$1\") || exit; "
    "printf '%s\\n' \"$script\" | sh";

namespace {

ProcessOptions process_options(const ControlOptions& o) {
  ProcessOptions p;
  if (o.search_path) {
    p.search_path = o.search_path;
    p.env.push_back("PATH=" + *o.search_path);  // so sh finds curl and the second sh the same way
  }
  return p;
}

awaitable<bool> answers(const Client& client) {
  auto r = co_await client.check_available();
  co_return r.ok() && *r;
}

std::string os_text(const Error& e) {
  return e.os_error != 0 ? os_error_text(e.os_error) : e.text;
}

}  // namespace

std::vector<std::string> default_binary_locations() {
  return {"/usr/local/bin/ollama", "/opt/homebrew/bin/ollama", "/usr/bin/ollama"};
}

std::optional<std::string> find_binary(const std::vector<std::string>& locations) {
  for (const auto& loc : locations) {
    struct stat st {};
    if (::stat(loc.c_str(), &st) == 0) return loc;
  }
  return std::nullopt;
}

awaitable<OllamaStatus> detect_status(ControlOptions options) {
  OllamaStatus s;
  try {
    std::vector<std::string> args{"--version"};
    auto ran = co_await run_process("ollama", std::move(args), process_options(options));
    if (ran.ok() && ran->success() && is_valid_utf8(ran->out))
      s.version = std::string(trim(ran->out, kWhitespace));
  } catch (const std::exception&) {
    // No version: left null.
  }
  s.path = find_binary(options.binary_locations);
  try {
    s.running = co_await answers(options.client);
  } catch (const std::exception&) {
    s.running = false;
  }
  s.installed = s.version.has_value() || s.path.has_value();
  co_return s;
}

awaitable<Result<void>> install(ControlOptions options) {
  try {
    std::vector<std::string> args{"-c", kInstallCommand, "sh", options.install_script_url};
    // The script downloads well over a gigabyte: on a slow line that takes long, but not for ever.
    ProcessOptions process = process_options(options);
    process.time_limit = kInstallTimeLimit;
    auto ran = co_await run_process("sh", std::move(args), std::move(process));
    if (!ran) {
      // A bound says what happened in its own words; a failed start is the operating system's.
      const std::string why = stopped_at_a_bound(ran.error()) ? ran.error().text : os_text(ran.error());
      co_return make_error("Install failed: " + why, ran.error().os_error);
    }
    if (!ran->success()) co_return make_error(decode_utf8_lossy(ran->err));
    co_return Result<void>{};
  } catch (const std::exception& e) {
    co_return make_error(std::string("Install failed: ") + e.what());
  }
}

awaitable<Result<void>> ensure_running(ControlOptions options) {
  try {
    if (co_await answers(options.client)) co_return Result<void>{};
    // A server of another user holds the port: it is not used, and a new one could not listen there.
    if (auto held = owner::inspect_listeners(options.client.base_url()); held.problem)
      co_return make_error(*held.problem);
    std::vector<std::string> args{"serve"};
    auto started = spawn_detached("ollama", args, process_options(options));
    if (!started) {
      co_return make_error("Failed to start Ollama: " + os_text(started.error()), started.error().os_error);
    }
    net::steady_timer timer(co_await net::this_coro::executor);
    for (int round = 0; round < options.start_poll_rounds; ++round) {
      timer.expires_after(options.start_poll_period);
      co_await timer.async_wait(net::use_awaitable);
      if (co_await answers(options.client)) co_return Result<void>{};
    }
    co_return make_error(kNotRespondingText);
  } catch (const std::exception& e) {
    co_return make_error(std::string("Failed to start Ollama: ") + e.what());
  }
}

}  // namespace orvane::ollama
