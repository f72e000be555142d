// Installation and process control of the local Ollama runtime: find the program, report its state,
// install it with the Ollama project's install script, start its server. Stateless: a server
// started here belongs to no one and keeps running after the agent ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/result.h"
#include "core/version.h"
#include "ollama/client.h"

namespace orvane::ollama {

// What detect_status learns (the page's detect_ollama_status writes it out).
struct OllamaStatus {
  bool installed = false;              // a version was obtained or a binary was found
  std::optional<std::string> version;  // trimmed output of `ollama --version`
  std::optional<std::string> path;     // what find_binary found
  bool running = false;                // check_available; false when it fails

  bool operator==(const OllamaStatus&) const = default;
};

// Fixed places where an installed ollama is looked for, in order: the two the desktop installers
// use, then /usr/bin/ollama, where distribution packages (and the install script, when
// /usr/local/bin is not on the search path) put it.
std::vector<std::string> default_binary_locations();

// How long the install script may run before it is stopped ("Install failed: sh reached its time
// limit of ... and was stopped").
inline constexpr std::chrono::hours kInstallTimeLimit{3};

inline constexpr const char* kNotRespondingText = "Ollama started but not responding after 10s";

// Everything the operations reach outside the process, with the product's values as defaults.
struct ControlOptions {
  Client client{};  // the local server
  std::vector<std::string> binary_locations = default_binary_locations();
  std::optional<std::string> search_path;  // PATH for ollama, sh and curl; the agent's when absent
  std::string install_script_url = build::kOllamaInstallScriptUrl;
  std::chrono::milliseconds start_poll_period{500};
  int start_poll_rounds = 20;
};

// The first of `locations` that has a file-system entry (links followed). No executable check, and
// the search path is not consulted.
std::optional<std::string> find_binary(
    const std::vector<std::string>& locations = default_binary_locations());

// Never fails: what cannot be learned is null or false.
awaitable<OllamaStatus> detect_status(ControlOptions options = {});

// Fetches the install script over verified HTTPS only (first request and every redirect) and runs
// it with sh. Failure: "Install failed: {os error}" when sh cannot be started, otherwise the whole
// standard error of the failed run (possibly empty).
awaitable<Result<void>> install(ControlOptions options = {});

// Returns at once when the server answers (a server of another user does not count, see
// server_owner.h); otherwise starts `ollama serve` by name as a detached child (own session, outlives
// the agent) and polls until it answers. Errors: the text naming the owner when another user's
// program listens on the server's port (nothing is started), "Failed to start Ollama: {os error}", or
// kNotRespondingText after the last poll (the server is left running).
awaitable<Result<void>> ensure_running(ControlOptions options = {});

// The shell command that fetches and runs the install script; the URL is its first positional
// argument ("$1"), never part of the command text.
extern const char* const kInstallCommand;

}  // namespace orvane::ollama
