/*
 * Turns calls into the Ollama, folder scanning and hardware code into coroutines that answer one
 * JSON value or an error. Ollama calls are awaited directly, while the scan and the hardware
 * probes go through run_blocking, so that they do not hold up the calling coroutine's thread.
 * Parameters are taken by value and so live in the coroutine frame across each suspension. Some
 * bodies turn exceptions into error results; the others let them pass to whoever awaits them.
 */
#include "commands/bodies.h"

#include <exception>
#include <utility>
#include <vector>

#include "file_watcher/scanner.h"
#include "hardware/hardware.h"

namespace orvane::commands {

ordered_json to_ordered_json(const ollama::OllamaStatus& s) {
  ordered_json j = ordered_json::object();
  j["installed"] = s.installed;
  // An absent value is written as null rather than left out, so the record has the same four keys
  // each time.
  j["version"] = s.version ? ordered_json(*s.version) : ordered_json(nullptr);
  j["path"] = s.path ? ordered_json(*s.path) : ordered_json(nullptr);
  j["running"] = s.running;
  return j;
}

awaitable<CommandResult> install_ollama(ollama::ControlOptions options) {
  auto r = co_await ollama::install(std::move(options));
  if (!r) co_return r.error();
  co_return ordered_json(kInstallSuccessText);
}

awaitable<CommandResult> start_ollama(ollama::ControlOptions options) {
  auto r = co_await ollama::ensure_running(std::move(options));
  if (!r) co_return r.error();
  // Null is the success value here: the command has nothing to report.
  co_return ordered_json(nullptr);
}

awaitable<CommandResult> detect_ollama_status(ollama::ControlOptions options) {
  co_return to_ordered_json(co_await ollama::detect_status(std::move(options)));
}

awaitable<CommandResult> pull_ollama_model(std::string name, ollama::Client client) {
  try {
    auto r = co_await client.pull_model(name);
    if (!r) co_return r.error();
    co_return ordered_json("Model '" + name + "' pulled successfully");
  } catch (const std::exception& e) {
    // An exception's text becomes an ordinary error, so the caller handles both kinds of failure
    // alike.
    co_return make_error(e.what());
  }
}

awaitable<CommandResult> get_ollama_models(ollama::Client client) {
  try {
    auto r = co_await client.list_models();
    if (!r) co_return r.error();
    ordered_json names = ordered_json::array();
    for (auto& n : *r)
      names.push_back(std::move(n));
    co_return names;
  } catch (const std::exception& e) {
    co_return make_error(e.what());
  }
}

awaitable<CommandResult> scan_folder(std::string path) {
  try {
    // Named before the co_await (see run_blocking).
    auto scan = [path = std::move(path)] { return file_watcher::scan_directory(path); };
    const std::vector<file_watcher::FileEntry> entries = co_await run_blocking(std::move(scan));
    json out = json::array();
    for (const auto& e : entries)
      out.push_back(file_watcher::to_json(e));
    co_return ordered_json(out);
  } catch (const std::exception& ex) {
    co_return make_error(ex.what());
  }
}

awaitable<CommandResult> get_gpu_info(std::shared_ptr<const hardware::SystemInfo> system) {
  // The closure owns a reference to `system`, which keeps the object alive until the probe ends.
  auto probe = [system = std::move(system)] { return hardware::get_gpu_info(*system); };
  const hardware::GpuInfo gpu = co_await run_blocking(std::move(probe));
  co_return hardware::to_ordered_json(gpu);
}

awaitable<CommandResult> get_model_recommendation(std::shared_ptr<const hardware::SystemInfo> system) {
  auto probe = [system = std::move(system)] { return hardware::get_model_recommendation(*system); };
  const hardware::ModelRecommendation rec = co_await run_blocking(std::move(probe));
  co_return hardware::to_ordered_json(rec);
}

}  // namespace orvane::commands
