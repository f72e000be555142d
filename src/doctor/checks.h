// The doctor's checks, each a named step that gives its findings; doctor.cpp runs them (concurrently
// where they do not depend on each other) and puts the findings in the order of checks().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "credential/credential.h"
#include "credential/token_file.h"
#include "doctor/background.h"
#include "doctor/check_support.h"
#include "ollama/server_owner.h"
#include "websocket/probe.h"

namespace orvane::doctor {

// ---- the device token (token_checks.cpp) ----

// Which token the handshake presented, for its finding.
struct TokenChoice {
  std::optional<std::string> token;
  std::string source;
};

// The Secret Service: reachable, unlocked, holding a token. `probe` is null without a session bus.
Finding secret_service_finding(const std::optional<std::string>& bus, Background<SecretServiceStatus>* probe,
                               Clock::time_point deadline, milliseconds limit);
// The token file, checked as a headless run checks it; `token` gets the token it holds.
Finding token_file_finding(const TokenSources& sources, std::optional<std::string>& token);

// ---- the cloud (cloud_checks.cpp) ----

// The steps of the link probe as findings: server URL, proxy, name resolution, TCP, TLS, handshake.
std::vector<Finding> cloud_findings(const websocket::LinkReport& r, const std::string& url_source,
                                    const std::string& token_source, const Options& options);

// ---- Ollama (ollama_checks.cpp) ----

struct OllamaServer {
  ollama::owner::Listeners listeners;  // who listens on Ollama's port
  bool running = false;
  std::optional<Result<std::vector<std::string>>> models;
};
OllamaServer ask_ollama(const Limits& within);

struct OllamaProgram {
  std::optional<std::string> version;
  std::optional<std::string> path;
};
OllamaProgram ollama_program(const Limits& limits);

// "Ollama installed", "Ollama running" and "Ollama models", from what the program and the server
// gave (nothing: no answer in time, told by `too_late`).
std::vector<Finding> ollama_findings(const std::optional<OllamaProgram>& program,
                                     const std::optional<OllamaServer>& server,
                                     const std::function<Finding(const char*)>& too_late);

// Free space where Ollama keeps its models.
Finding disk_finding();

// ---- document tools, the desktop and the service (system_checks.cpp) ----

Finding tesseract_finding(const Limits& limits);
Finding pdftotext_finding(const Limits& limits);
Finding tray_finding(const std::optional<std::string>& bus, milliseconds limit);
Finding autostart_finding();
Finding unit_finding(milliseconds limit);

}  // namespace orvane::doctor
