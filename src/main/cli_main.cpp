// The command line of both executables: orvane-agent (the desktop agent, its headless form and the
// command-line faces) and orvane-agent-headless (the same without the desktop).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "core/logging.h"
#include "core/version.h"
#include "main/cli_commands.h"

namespace {

// The end of --help, which is also the man page (made from --help by help2man).
constexpr const char* kHelpFooter = R"(Exit status:
  0 success, 1 the command failed, 2 usage error, 78 the device token file can be read by other users.

Environment:
  ORVANE_DEVICE_TOKEN         The device token of a headless run, used instead of the stored one.
  CREDENTIALS_DIRECTORY       Set by systemd. When ORVANE_DEVICE_TOKEN is not set, a headless run takes
                              the device token from the credential "device-token" in this folder.
  ORVANE_LOG                  Log filter, for example "info" or "warn,orvane_agent::websocket=debug".
                              Without it only errors are logged (to standard error).
  ORVANE_DOCUMENT_ROOTS       Folders, separated by colons, that the document tasks (OCR, text
                              extraction) may read files from; unset, any folder. Files in hidden
                              folders directly in the home folder (~/.ssh, ...) are never read.
                              Set it on servers.
  ORVANE_ALLOW_INSECURE_LINK  Set to 1 to allow an unencrypted (http:// or ws://) server URL for a
                              host that is not this computer.

Files:
  ~/.config/orvane-agent/device-token
                              The device token that the user unit orvane-agent.service passes to
                              orvane-agent-headless as its credential "device-token". It must not
                              be readable by other users (chmod 600); the agent refuses it otherwise.
                              $XDG_CONFIG_HOME takes the place of ~/.config when it is set.)";

}  // namespace

int orvane::cli::run_cli(int argc, char** argv, const Program& program) {
  orvane::log::init_from_env();

  const bool desktop = program.desktop != nullptr;
  CLI::App app{desktop
                   ? "Orvane Agent: turns this computer into a local worker of the Orvane cloud."
                   : "Orvane Agent without a desktop: turns this machine into a local worker of the Orvane "
                     "cloud.",
               program.name};
  app.set_version_flag("--version", std::string(program.name) + " " + orvane::build::kVersionText);

  orvane::cli::AgentOptions agent;
  agent.headless = !desktop;
  bool hidden = false;
  bool set_token = false;
  std::string server_url;
  app.add_flag("--headless", agent.headless,
               desktop
                   ? "Run without window or tray (for machines without a desktop)"
                   : "Accepted for the desktop agent's command line; this program always runs without one");
  if (desktop) {
    app.add_flag("--hidden", hidden,
                 "Accepted for the login item; changes nothing (the window is shown at start either way)");
  }
  app.add_option("--server-url", server_url, "Cloud server URL for this run");
  if (desktop) {
    app.add_flag("--automation", agent.automation,
                 "Let WebKitWebDriver drive the window (for tests; off by default)");
  }
  app.add_flag("--set-device-token", set_token,
               "Read a device token from standard input and store it in the credential store");

  auto* hw = app.add_subcommand("hardware", "Print the hardware record as JSON");
  auto* rec = app.add_subcommand("recommend", "Print the model recommendation as JSON");
  std::string scan_path;
  auto* scan = app.add_subcommand("scan", "Scan a folder and print its file entries as JSON");
  scan->add_option("path", scan_path, "Folder to scan")->required();
  auto* ollama = app.add_subcommand("ollama", "Manage the local Ollama runtime");
  ollama->require_subcommand(1);
  auto* o_status = ollama->add_subcommand("status", "Print the Ollama installation status as JSON");
  auto* o_models = ollama->add_subcommand("models", "Print the installed model names as JSON");
  std::string pull_name;
  auto* o_pull = ollama->add_subcommand("pull", "Pull a model");
  o_pull->add_option("name", pull_name, "Model name, for example qwen3:8b")->required();
  auto* o_start = ollama->add_subcommand("start", "Start the Ollama server if it is not running");
  auto* o_install = ollama->add_subcommand("install", "Install Ollama with its official install script");

  app.footer(kHelpFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse too, with code 0; anything else is a usage error.
    return app.exit(e) == 0 ? 0 : orvane::cli::kExitUsage;
  }
  (void)hidden;  // the login item's argument; window visibility does not depend on it

  if (!server_url.empty()) agent.server_url = server_url;

  if (*hw) return orvane::cli::hardware();
  if (*rec) return orvane::cli::recommend();
  if (*scan) return orvane::cli::scan(scan_path);
  if (*o_status) return orvane::cli::ollama_status();
  if (*o_models) return orvane::cli::ollama_models();
  if (*o_pull) return orvane::cli::ollama_pull(pull_name);
  if (*o_start) return orvane::cli::ollama_start();
  if (*o_install) return orvane::cli::ollama_install();
  if (set_token) return orvane::cli::set_device_token_from_stdin();
  if (agent.headless || !desktop) return orvane::cli::run_headless(agent);
  return program.desktop(agent);
}
