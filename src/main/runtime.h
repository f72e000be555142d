// The agent's runtime, shared by the desktop and the headless agent: the io_context and its worker
// threads, the agent's state, the cloud link, the command router and the start-up tasks. The two
// agents differ only in their event sink and in what runs on the main thread.
//
// The cloud link runs on a worker thread of its own (its own io_context, run by that one thread): the
// only work that falls due while the agent is idle is the link's (the heartbeat and its probes, the
// write watchdog), and on one thread it costs a few wake-ups each time. Spread over several threads
// of one io_context, every handler it runs wakes another thread to watch the sockets meanwhile, and
// one heartbeat took some twenty context switches instead of four (bench/RESULTS.md).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/agent_state.h"
#include "core/async.h"
#include "core/command_handler.h"
#include "core/event_sink.h"
#include "credential/credential.h"
#include "ollama/client.h"

namespace orvane {

class CloudLink;

class AgentRuntime {
 public:
  // The runtime of this process, made at the first call (later calls give the same one) and never
  // destroyed: a credential-store call still running on the blocking pool when the agent stops
  // completes into the runtime's io_context afterwards, and the process ends without tearing the
  // runtime down. The state starts with `server_url`; the cloud link reports to `events` and keeps
  // its token in `store`.
  static AgentRuntime& create_for_process(std::string server_url, std::shared_ptr<EventSink> events,
                                          std::shared_ptr<CredentialStore> store);

  // `workers` threads serve the io_context once start_workers runs (at least one).
  AgentRuntime(std::string server_url, std::shared_ptr<EventSink> events,
               std::shared_ptr<CredentialStore> store, unsigned workers = default_worker_count());
  ~AgentRuntime();  // stops the io_context and joins the workers
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  static unsigned default_worker_count();

  net::io_context& io() { return io_; }
  net::any_io_executor executor() { return io_.get_executor(); }
  // Touch it on the runtime's threads only (the desktop's main thread never waits for its locks).
  AgentState& state() { return *state_; }
  const std::shared_ptr<CloudLink>& link() const { return link_; }
  const std::shared_ptr<CommandHandler>& router() const { return router_; }

  // Starts the background tasks of the run, in this order, neither awaited: the credential task
  // (with `known_token`, the device token the run already holds, instead of reading the store), then
  // the Ollama probe.
  void start_background_tasks(std::optional<std::string> known_token = std::nullopt);

  // Starts the worker threads and the cloud link's thread; they run until stop().
  void start_workers();
  // Stops the io_context and joins the workers; running tasks are abandoned.
  void stop();

 private:
  net::io_context io_;
  net::io_context link_io_{1};  // the cloud link's: run by exactly one thread
  unsigned workers_;
  std::vector<std::thread> threads_;
  std::shared_ptr<AgentState> state_;
  std::shared_ptr<CloudLink> link_;
  std::shared_ptr<CommandHandler> router_;
};

// The start-up Ollama probe: sets ollama_available when the server answers, logs the outcome once.
awaitable<void> ollama_probe(std::shared_ptr<AgentState> state, ollama::Client client);

}  // namespace orvane
