// Bodies of the command-line faces of the agent. Each prints one line of JSON on standard output and
// returns 0, or prints the error text on standard error and returns 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "credential/token_file.h"

namespace orvane::cli {

// Exit codes beyond 0 (success) and 1 (the command failed): a usage error, as Unix tools have it,
// and a configuration the agent refuses to run with (EX_CONFIG of sysexits.h: a token file that
// others could read or replace, or no device token at all); the user unit does not restart the
// agent after either.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitConfigError = 78;

struct AgentOptions {
  bool headless = false;
  bool automation = false;                // --automation: WebKitWebDriver may drive the window
  std::optional<std::string> server_url;  // --server-url: replaces the default for this run
  TokenSources token_sources;             // taken from the environment at the start of main
};

// What distinguishes the two executables: their name, and the desktop agent when there is one.
struct Program {
  const char* name;                     // "orvane-agent" or "orvane-agent-headless"
  int (*desktop)(const AgentOptions&);  // nothing: only the headless agent (no --hidden, --automation)
};

// The whole command line: parses argv, runs the face or the agent it names, and returns the exit code.
int run_cli(int argc, char** argv, const Program& program);

// Runs the agent until SIGINT or SIGTERM; returns the process exit code.
int run_headless(const AgentOptions& options);

// Runs the desktop agent (window, page, tray) until the user quits; returns the process exit code.
int run_desktop(const AgentOptions& options);

int hardware();
int recommend();

int scan(const std::string& path);
int ollama_status();
int ollama_models();
int ollama_pull(const std::string& name);
int ollama_start();
int ollama_install();

// Reads a device token from standard input and stores it in the credential store.
int set_device_token_from_stdin();
// Reads a device token from standard input and writes it to the token file (nothing: no HOME).
int write_device_token_file_from_stdin(const std::optional<std::filesystem::path>& token_file);

// Checks everything the agent depends on and prints the findings (as JSON with `as_json`); 0 when
// nothing required failed, 1 otherwise.
int doctor(const std::optional<std::string>& server_url, bool as_json, TokenSources token_sources);

}  // namespace orvane::cli
