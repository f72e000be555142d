// The command line of both executables: orvane-agent (the desktop agent, its headless form and the
// command-line faces) and orvane-agent-headless (the same without the desktop).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "core/logging.h"
#include "core/version.h"
#include "credential/token_file.h"
#include "main/cli_commands.h"

namespace {

// The end of --help, which is also the man page (made from --help by help2man).
constexpr const char* kHelpFooter = R"(Exit status:
  0 success, 1 the command failed (for doctor: a required check failed), 2 usage error, 78 a headless
  run found no device token, or refused
  a token file that other users could read, change or replace.

Device token of a headless run, the first of: ORVANE_DEVICE_TOKEN; the token file (below); the
Secret Service. With none of them, "orvane-agent --headless" logs one error line that names all
three and exits with status 78.

Doctor:
  "orvane-agent doctor" checks, each within a few seconds and about 10 seconds in all: the credential
  store (a token stored; never shown) and the token file of the headless service with its mode; the
  cloud: the server URL in use, the proxy in use, name resolution, TCP, TLS with the certificate
  checked, and the WebSocket handshake with the device token (accepted, or the server's answer, such
  as 401 for a revoked token); Ollama: installed, version, running (and who runs it: the agent uses
  only a server of its own user, root or the system user ollama), models; tesseract with English
  data and pdftotext; on a desktop the tray host and the autostart entry; the user unit when systemd
  runs; the free disk space where Ollama keeps its models. A failed check says how to fix it. Required
  are the token file (when there is one), the cloud checks and a running Ollama; "--json" prints the
  same findings as one JSON object. The handshake uses the token a headless run would:
  ORVANE_DEVICE_TOKEN, else the token file, else the Secret Service.

Environment:
  ORVANE_DEVICE_TOKEN         The device token of a headless run, used instead of the stored one.
                              Every mode removes it from its environment at start, so no child
                              program sees it.
  CREDENTIALS_DIRECTORY       Set by systemd. When ORVANE_DEVICE_TOKEN is not set, a headless run takes
                              the device token from the credential "device-token" in this folder.
  ORVANE_LOG                  Log filter, for example "info" or "warn,orvane_agent::websocket=debug".
                              Without it only errors are logged (to standard error).
  ORVANE_DOCTOR_TIME_SCALE    A whole number that multiplies every deadline of "doctor" (for a very
                              slow or busy machine).
  https_proxy, HTTPS_PROXY    HTTP proxy for a wss:// (https://) cloud link, as http://host:port or
                              http://user:password@host:port (user and password percent-encoded). The
                              link asks it for a CONNECT tunnel; TLS inside it is checked against the
                              cloud's name. The lower-case name is read first.
  http_proxy, HTTP_PROXY      The same for a ws:// (http://) link.
  no_proxy, NO_PROXY          Hosts reached without the proxy: comma-separated names (a name covers
                              the names under it; a leading "." or "*." is the same), IP addresses,
                              CIDR blocks, or "*" for all. Loopback hosts never use the proxy, and the
                              local Ollama server is always reached directly.
  ORVANE_DOCUMENT_ROOTS       Folders, separated by colons, that the document tasks (OCR, text
                              extraction) may read files from; unset, any folder. Files in hidden
                              folders directly in the home folder (~/.ssh, ...) and in /proc, /sys,
                              /dev and /run are never read. Set it on servers. Text documents are
                              read up to 2 MiB, images up to 64 MiB; tesseract and pdftotext have
                              5 minutes a run.
  ORVANE_ALLOW_INSECURE_LINK  Set to 1 to allow an unencrypted (http:// or ws://) server URL for a
                              host that is not this computer.
  ORVANE_MODEL_REGISTRIES     The registries that models named by the cloud's configuration updates
                              may be pulled from: hosts (with a port where the registry has one)
                              separated by commas or spaces. Unset, registry.ollama.ai (where a name
                              without a host comes from) and hf.co. Other names are skipped.

Files:
  ~/.config/orvane-agent/device-token
                              The token file, written by "orvane-agent --set-device-token --to-file".
                              The user unit orvane-agent.service passes it to orvane-agent-headless
                              as its credential "device-token"; a headless run started by hand reads
                              it directly. It must belong to you, be readable and writable by you
                              alone (chmod 600), and be in a folder that no one else can write
                              (chmod go-w); the agent refuses it otherwise.
                              $XDG_CONFIG_HOME takes the place of ~/.config when it is set.)";

}  // namespace

int orvane::cli::run_cli(int argc, char** argv, const Program& program) {
  // First, before any thread or child program can start, in every mode: ORVANE_DEVICE_TOKEN leaves
  // the environment here.
  orvane::cli::AgentOptions agent;
  agent.token_sources = orvane::take_token_sources_from_environment();
  orvane::log::init_from_env();

  const bool desktop = program.desktop != nullptr;
  CLI::App app{desktop
                   ? "Orvane Agent: turns this computer into a local worker of the Orvane cloud."
                   : "Orvane Agent without a desktop: turns this machine into a local worker of the Orvane "
                     "cloud.",
               program.name};
  app.set_version_flag("--version", std::string(program.name) + " " + orvane::build::kVersionText);

  agent.headless = !desktop;
  bool hidden = false;
  bool set_token = false;
  bool to_file = false;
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
  auto* set_token_flag = app.add_flag("--set-device-token", set_token,
                                      "Read a device token from standard input and store it in the Secret "
                                      "Service (the credential store of the desktop)");
  app.add_flag("--to-file", to_file,
               "With --set-device-token: write the token to the token file instead (see Files), for the "
               "headless agent on a machine without a Secret Service")
      ->needs(set_token_flag);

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
  bool doctor_json = false;
  auto* doctor =
      app.add_subcommand("doctor", "Check the setup (credential, cloud, Ollama, tools) and say what to fix");
  doctor->add_flag("--json", doctor_json, "Print the findings as one JSON object");
  doctor->add_option("--server-url", server_url, "Cloud server URL to check, as the agent takes it");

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
  if (*doctor) return orvane::cli::doctor(agent.server_url, doctor_json, agent.token_sources);
  if (set_token && to_file)
    return orvane::cli::write_device_token_file_from_stdin(agent.token_sources.token_file);
  if (set_token) return orvane::cli::set_device_token_from_stdin();
  if (agent.headless || !desktop) return orvane::cli::run_headless(agent);
  return program.desktop(agent);
}
