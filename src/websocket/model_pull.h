// The models a configuration update names, and the one puller that installs them. The cloud is not
// trusted with what Ollama downloads: a name must have Ollama's form and come from an allowed
// registry (Ollama fetches from any host it is given, the local network included), an update is
// read for a bounded number of names, and one pull runs at a time, each name once while it waits or
// is pulled, however many updates name it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "core/async.h"
#include "core/event_sink.h"
#include "ollama/client.h"

namespace orvane::websocket {

inline constexpr const char* kModelRegistriesVariable = "ORVANE_MODEL_REGISTRIES";
// An update names a chat model and an embedding model or two; a few more leave room for what a
// configuration may grow into, and cap the work (and the log lines) one update can cause.
inline constexpr std::size_t kMaxModelsPerUpdate = 8;
// Names waiting for the puller at most; more are skipped until the queue shortens. Bounds the memory
// a stream of updates naming ever new models can take while one long pull runs.
inline constexpr std::size_t kMaxQueuedModels = 64;

// The registries models may come from: the hosts `value` names, separated by commas or white space,
// in lower case; the default (registry.ollama.ai and hf.co) when it names none.
std::vector<std::string> model_registries_from(std::string_view value);
// The same from ORVANE_MODEL_REGISTRIES.
std::vector<std::string> model_registries_from_environment();

// Nothing when `name` may be pulled; otherwise why not, for the log.
std::optional<std::string> model_name_refusal(std::string_view name,
                                              const std::vector<std::string>& registries);

// The names of one update that may be pulled, in order, each once: at most the first
// kMaxModelsPerUpdate are read, and every refused one is logged with its reason.
std::vector<std::string> models_to_pull(std::vector<std::string> names,
                                        const std::vector<std::string>& registries);

// The puller of one runtime: an Asio service, so that the io_context owns it (it lives as long as
// the runtime) and everything that handles the cloud's messages on that context shares it, through
// every connection. One pull at a time, by one coroutine on a strand of its own on that context; names
// queued or being pulled are not queued again. The queue is guarded by a mutex: safe to call from any
// thread.
class ModelPuller final : public net::execution_context::service {
 public:
  static net::execution_context::id id;

  explicit ModelPuller(net::execution_context& context);

  // The puller of the context `ex` runs on.
  static ModelPuller& of(const net::any_io_executor& ex);

  // Queues each name that is neither waiting nor being pulled (and that fits in the queue), then
  // starts the pulls when none is running. Each queued name is checked against the installed models
  // when its turn comes, then pulled and announced to `events` as before.
  void enqueue(const net::any_io_executor& ex, std::shared_ptr<EventSink> events,
               std::vector<std::string> names, ollama::Client client);

 private:
  void shutdown() override;

  struct Job {
    std::string name;
    std::shared_ptr<EventSink> events;
    ollama::Client client;
  };
  struct State {
    std::mutex mu;
    std::deque<Job> queue;
    std::set<std::string> pending;  // queued or being pulled
    bool running = false;
  };
  static awaitable<void> drain(std::shared_ptr<State> state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<net::any_io_executor> strand_;  // made at the first pull, under the state's lock
};

}  // namespace orvane::websocket
