// The bodies of the commands that reach a subsystem below: the Ollama runtime, the folder scanner and
// the hardware probe. Each answers the JSON value the page receives (or the error text it shows); the
// router runs them for the page and the command line runs them for a person at a terminal.
#pragma once

#include <memory>
#include <string>

#include "core/async.h"
#include "core/json_util.h"
#include "core/result.h"
#include "hardware/system_info.h"
#include "ollama/control.h"

namespace orvane::commands {

using CommandResult = Result<ordered_json>;

inline constexpr const char* kInstallSuccessText = "Ollama installed successfully";

// The Ollama status record in field order: installed, version, path, running.
ordered_json to_ordered_json(const ollama::OllamaStatus& status);

// install_ollama: kInstallSuccessText, or the installer's error.
awaitable<CommandResult> install_ollama(ollama::ControlOptions options = {});
// start_ollama: null, or the start's error.
awaitable<CommandResult> start_ollama(ollama::ControlOptions options = {});
// detect_ollama_status: the status record; never fails.
awaitable<CommandResult> detect_ollama_status(ollama::ControlOptions options = {});
// pull_ollama_model: "Model '{name}' pulled successfully", or the pull's error.
awaitable<CommandResult> pull_ollama_model(std::string name, ollama::Client client = ollama::Client());
// get_ollama_models: the names in the server's order, or the listing's error.
awaitable<CommandResult> get_ollama_models(ollama::Client client = ollama::Client());

// scan_folder: scans on the blocking pool and answers the array of entries (an empty one for a root
// that cannot be walked).
awaitable<CommandResult> scan_folder(std::string path);

// get_gpu_info and get_model_recommendation: the record in field order, probed on the blocking pool
// (which keeps `system` while the probe runs).
awaitable<CommandResult> get_gpu_info(std::shared_ptr<const hardware::SystemInfo> system);
awaitable<CommandResult> get_model_recommendation(std::shared_ptr<const hardware::SystemInfo> system);

}  // namespace orvane::commands
