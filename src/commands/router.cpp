// The product's router: one table of the nineteen commands, argument checks before any body runs,
// and each body a coroutine that awaits whatever it needs (blocking work on the blocking pool).
#include "commands/router.h"

#include <array>
#include <exception>
#include <utility>

#include "commands/bodies.h"
#include "core/logging.h"
#include "hardware/hardware.h"
#include "websocket/cloud_link.h"

namespace orvane::commands {
namespace {

// Declared ahead because Body, a pointer to member function, names the class before its
// definition.
class ProductRouter;
using Body = awaitable<Outcome> (ProductRouter::*)(std::string argument);

// A command: its name, its one string argument (empty: none; the arguments object is then ignored)
// and its body.
struct CommandEntry {
  std::string_view name;
  // Also the key looked up in the arguments object, and the name shown in error texts.
  std::string_view argument;
  // All bodies share one signature so that they fit one table; those without an argument receive
  // an empty string and ignore it.
  Body body;
};

// Must be owned by a shared_ptr, since call() uses shared_from_this. The bodies are public because
// the table below takes their addresses from outside the class.
class ProductRouter final : public Router, public std::enable_shared_from_this<ProductRouter> {
 public:
  ProductRouter(std::shared_ptr<AgentState> state, std::shared_ptr<CloudLink> link, RouterOptions options)
      : state_(std::move(state)), link_(std::move(link)), options_(std::move(options)) {
    // The platform object is not ours to delete, so the shared_ptr gets a deleter that does
    // nothing. The probes can then hold it in the same way as a caller's own object.
    if (!options_.system)
      options_.system = std::shared_ptr<const hardware::SystemInfo>(&hardware::platform_system_info(),
                                                                    [](const hardware::SystemInfo*) {});
    if (!options_.autostart) options_.autostart = make_platform_autostart();
  }

  awaitable<Outcome> call(std::string name, json args) override;

  // Agent core.
  awaitable<Outcome> get_status(std::string);
  awaitable<Outcome> pause_agent(std::string);
  awaitable<Outcome> resume_agent(std::string);
  awaitable<Outcome> set_server_url(std::string url);
  awaitable<Outcome> set_device_token(std::string token);
  awaitable<Outcome> add_watch_folder(std::string path);
  awaitable<Outcome> remove_watch_folder(std::string path);
  awaitable<Outcome> get_watch_folders(std::string);
  // Other subsystems.
  awaitable<Outcome> scan_folder(std::string path);
  awaitable<Outcome> get_gpu_info(std::string);
  awaitable<Outcome> get_model_recommendation(std::string);
  awaitable<Outcome> detect_ollama_status(std::string);
  awaitable<Outcome> get_ollama_models(std::string);
  awaitable<Outcome> pull_ollama_model(std::string name);
  awaitable<Outcome> install_ollama(std::string);
  awaitable<Outcome> start_ollama(std::string);
  // Launch at login.
  awaitable<Outcome> is_autostart_enabled(std::string);
  awaitable<Outcome> enable_autostart(std::string);
  awaitable<Outcome> disable_autostart(std::string);

 private:
  AgentState& state() { return *state_; }

  std::shared_ptr<AgentState> state_;
  std::shared_ptr<CloudLink> link_;
  // After the constructor, `system` and `autostart` are filled in. Bodies copy what they need, so
  // the same options serve every call.
  RouterOptions options_;
};

// The only place that links a command name to its body: call() looks names up here and
// command_names() lists them in this order. A new command needs a row here and a method with the
// Body signature.
constexpr std::array kCommands = {
    CommandEntry{"get_status", "", &ProductRouter::get_status},
    CommandEntry{"pause_agent", "", &ProductRouter::pause_agent},
    CommandEntry{"resume_agent", "", &ProductRouter::resume_agent},
    CommandEntry{"set_server_url", "url", &ProductRouter::set_server_url},
    CommandEntry{"set_device_token", "token", &ProductRouter::set_device_token},
    CommandEntry{"add_watch_folder", "path", &ProductRouter::add_watch_folder},
    CommandEntry{"remove_watch_folder", "path", &ProductRouter::remove_watch_folder},
    CommandEntry{"get_watch_folders", "", &ProductRouter::get_watch_folders},
    CommandEntry{"scan_folder", "path", &ProductRouter::scan_folder},
    CommandEntry{"get_gpu_info", "", &ProductRouter::get_gpu_info},
    CommandEntry{"get_model_recommendation", "", &ProductRouter::get_model_recommendation},
    CommandEntry{"detect_ollama_status", "", &ProductRouter::detect_ollama_status},
    CommandEntry{"get_ollama_models", "", &ProductRouter::get_ollama_models},
    CommandEntry{"pull_ollama_model", "name", &ProductRouter::pull_ollama_model},
    CommandEntry{"install_ollama", "", &ProductRouter::install_ollama},
    CommandEntry{"start_ollama", "", &ProductRouter::start_ollama},
    CommandEntry{"is_autostart_enabled", "", &ProductRouter::is_autostart_enabled},
    CommandEntry{"enable_autostart", "", &ProductRouter::enable_autostart},
    CommandEntry{"disable_autostart", "", &ProductRouter::disable_autostart},
};

// Exact, case-sensitive match. The pointer leads into a table that lives as long as the program,
// so it stays valid while a call is suspended.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// A plain result, or the error of a step that cannot fail in the product but could in principle.
Outcome to_outcome(Result<void> r) {
  // Success without a value becomes JSON null, the same answer the other commands without a result
  // give.
  if (!r) return r.error();
  return ordered_json(nullptr);
}

awaitable<Outcome> ProductRouter::call(std::string name, json args) {
  auto self = shared_from_this();  // the router outlives every call in flight
  const CommandEntry* entry = find_command(name);
  // Unknown names and bad arguments are answered before a body starts, so such a call changes
  // nothing.
  if (entry == nullptr) co_return make_error(not_found_text(name));
  std::string argument;
  if (!entry->argument.empty()) {
    const json* value = member(args, entry->argument);
    if (value == nullptr) co_return make_error(missing_argument_text(entry->name, entry->argument));
    // {"url": 5} for set_server_url gives "command set_server_url: argument 'url' must be a
    // string, not number". Other members of the object are not looked at.
    if (!value->is_string())
      co_return make_error(wrong_type_text(entry->name, entry->argument, "string", value->type_name()));
    argument = value->get<std::string>();
  }
  log::agent()->debug("Command {}", entry->name);  // never the arguments: one of them is the token
  try {
    // The co_await must stay inside the try: a body's exceptions come out here, not where the
    // coroutine is created. An error that a body returns passes through unchanged; only exceptions
    // get the "failed" text and the log line.
    co_return co_await (this->*(entry->body))(std::move(argument));
  } catch (const std::exception& e) {
    log::agent()->error("Command {} failed: {}", entry->name, e.what());
    co_return make_error("command " + std::string(entry->name) + " failed: " + e.what());
  }
}

awaitable<Outcome> ProductRouter::get_status(std::string) {
  AgentState& st = state();
  // One field at a time, each under its own lock; the probe runs with every lock released.
  std::string status(to_text(st.status()));
  const bool ws_connected = st.ws_connected();
  const bool ollama_available = st.ollama_available();
  auto probe = [system = options_.system] { return hardware::detect_hardware(*system); };
  json hardware = co_await run_blocking(std::move(probe));
  // ordered_json keeps the order of insertion, so the lines below fix the order of the keys in the
  // answer.
  ordered_json out = ordered_json::object();
  out["hardware"] = ordered_json(hardware);
  out["ollama_available"] = ollama_available;
  out["status"] = std::move(status);
  out["ws_connected"] = ws_connected;
  co_return out;
}

awaitable<Outcome> ProductRouter::pause_agent(std::string) {
  state().set_status(AgentStatus::paused);
  co_return ordered_json(nullptr);
}

awaitable<Outcome> ProductRouter::resume_agent(std::string) {
  // Asks for online without looking at the current status, so it does not bring back what was set
  // before a pause.
  state().set_status(AgentStatus::online);
  co_return ordered_json(nullptr);
}

awaitable<Outcome> ProductRouter::set_server_url(std::string url) {
  state().set_server_url(std::move(url));
  co_return ordered_json(nullptr);
}

awaitable<Outcome> ProductRouter::set_device_token(std::string token) {
  // Goes through the link rather than straight to the state, and answers only once that has
  // finished. The orvane:: is needed: without it the name would mean this method.
  co_await orvane::set_device_token(link_, std::move(token));
  co_return ordered_json(nullptr);
}

awaitable<Outcome> ProductRouter::add_watch_folder(std::string path) {
  state().add_watch_folder(std::move(path));
  co_return ordered_json(nullptr);
}

awaitable<Outcome> ProductRouter::remove_watch_folder(std::string path) {
  // The answer is null in any case and does not tell whether the path was in the list.
  state().remove_watch_folder(path);
  co_return ordered_json(nullptr);
}

awaitable<Outcome> ProductRouter::get_watch_folders(std::string) {
  ordered_json out = ordered_json::array();
  // Each string is moved out, so watch_folders() has to return a list of its own; a reference to
  // the live list would be emptied here.
  for (auto& folder : state().watch_folders())
    out.push_back(std::move(folder));
  co_return out;
}

awaitable<Outcome> ProductRouter::scan_folder(std::string path) {
  // The commands:: prefix selects the free function in bodies.h; the bare name would find this
  // method again. The same holds for the forwarding methods below.
  co_return co_await commands::scan_folder(std::move(path));
}

awaitable<Outcome> ProductRouter::get_gpu_info(std::string) {
  co_return co_await commands::get_gpu_info(options_.system);
}

awaitable<Outcome> ProductRouter::get_model_recommendation(std::string) {
  co_return co_await commands::get_model_recommendation(options_.system);
}

awaitable<Outcome> ProductRouter::detect_ollama_status(std::string) {
  // The options are passed by value, so the body works on its own copy and `options_` stays whole
  // for the next call.
  co_return co_await commands::detect_ollama_status(options_.ollama);
}

awaitable<Outcome> ProductRouter::get_ollama_models(std::string) {
  // Listing and pulling models need only the client, not the other control options.
  co_return co_await commands::get_ollama_models(options_.ollama.client);
}

awaitable<Outcome> ProductRouter::pull_ollama_model(std::string name) {
  co_return co_await commands::pull_ollama_model(std::move(name), options_.ollama.client);
}

awaitable<Outcome> ProductRouter::install_ollama(std::string) {
  co_return co_await commands::install_ollama(options_.ollama);
}

awaitable<Outcome> ProductRouter::start_ollama(std::string) {
  co_return co_await commands::start_ollama(options_.ollama);
}

awaitable<Outcome> ProductRouter::is_autostart_enabled(std::string) {
  // The backend may block on the file system, so it runs on the blocking pool. The closure holds
  // its own reference to the backend while it runs there.
  auto ask = [autostart = options_.autostart] { return autostart->is_enabled(); };
  Result<bool> enabled = co_await run_blocking(std::move(ask));
  if (!enabled) co_return enabled.error();
  // False is a successful answer, meaning "not registered or switched off"; a failed check has
  // already returned as an error above.
  co_return ordered_json(*enabled);
}

awaitable<Outcome> ProductRouter::enable_autostart(std::string) {
  auto enable = [autostart = options_.autostart] { return autostart->enable(); };
  // enable() has no value to give, so to_outcome turns its success into null and keeps its error.
  co_return to_outcome(co_await run_blocking(std::move(enable)));
}

awaitable<Outcome> ProductRouter::disable_autostart(std::string) {
  auto disable = [autostart = options_.autostart] { return autostart->disable(); };
  co_return to_outcome(co_await run_blocking(std::move(disable)));
}

}  // namespace

std::string not_found_text(std::string_view command) {
  return "command not found: " + std::string(command);
}

std::string missing_argument_text(std::string_view command, std::string_view argument) {
  // For set_server_url without its argument: "command set_server_url: missing required argument
  // 'url'".
  return "command " + std::string(command) + ": missing required argument '" + std::string(argument) + "'";
}

std::string wrong_type_text(std::string_view command, std::string_view argument, std::string_view expected,
                            std::string_view got) {
  return "command " + std::string(command) + ": argument '" + std::string(argument) + "' must be a " +
         std::string(expected) + ", not " + std::string(got);
}

std::span<const std::string_view> command_names() {
  // Built once, at the first call, and C++ makes that initialisation thread-safe. The returned
  // span points into this static array, so it stays valid after the function returns.
  static const auto names = [] {
    std::array<std::string_view, kCommands.size()> out{};
    for (std::size_t i = 0; i < kCommands.size(); ++i)
      out[i] = kCommands[i].name;
    return out;
  }();
  return names;
}

std::shared_ptr<Router> make_router(std::shared_ptr<AgentState> state, std::shared_ptr<CloudLink> link,
                                    RouterOptions options) {
  // make_shared gives the ownership that shared_from_this in call() relies on.
  return std::make_shared<ProductRouter>(std::move(state), std::move(link), std::move(options));
}

std::shared_ptr<Router> make_router(std::shared_ptr<AgentState> state, std::shared_ptr<CloudLink> link) {
  // Empty options let the constructor choose the platform's hardware source and autostart backend.
  return make_router(std::move(state), std::move(link), RouterOptions{});
}

}  // namespace orvane::commands
