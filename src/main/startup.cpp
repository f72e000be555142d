/*
 * Launches the agent's start-up coroutines as detached tasks on the caller's executor, so their
 * outcome shows only in the shared state and the log.
 */
#include "main/startup.h"

#include "core/logging.h"

namespace orvane {

awaitable<void> ollama_probe(std::shared_ptr<AgentState> state, ollama::Client client) {
  auto available = co_await client.check_available();
  // A failed check and an answer of false end alike: the flag is left as it was.
  if (available.ok() && *available) {
    state->set_ollama_available();
    log::agent()->info("Ollama detected and available");
  } else {
    log::agent()->info("Ollama not available");
  }
}

void start_background_tasks(const net::any_io_executor& ex, const std::shared_ptr<AgentState>& state,
                            const StartupOptions& options) {
  if (options.link)
    spawn_detached(ex, credential_task(options.link, options.override_token), "Credential task");
  spawn_detached(ex, ollama_probe(state, options.ollama), "Ollama probe");
}

}  // namespace orvane
