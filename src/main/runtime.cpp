#include "main/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>

#include <boost/asio/executor_work_guard.hpp>

#include "commands/router.h"
#include "core/logging.h"
#include "core/process.h"
#include "websocket/cloud_link.h"

namespace orvane {

AgentRuntime& AgentRuntime::create_for_process(std::string server_url, std::shared_ptr<EventSink> events,
                                               std::shared_ptr<CredentialStore> store) {
  // Held by a static: reachable to the end of the process, and never destroyed.
  static AgentRuntime* const runtime =
      new AgentRuntime(std::move(server_url), std::move(events), std::move(store));
  return *runtime;
}

AgentRuntime::AgentRuntime(std::string server_url, std::shared_ptr<EventSink> events,
                           std::shared_ptr<CredentialStore> store, unsigned workers)
    : workers_(std::max(1u, workers)),
      state_(std::make_shared<AgentState>(std::move(server_url))),
      link_(
          std::make_shared<CloudLink>(link_io_.get_executor(), state_, std::move(events), std::move(store))),
      router_(commands::make_router(state_, link_)) {}

AgentRuntime::~AgentRuntime() {
  stop();
}

unsigned AgentRuntime::default_worker_count() {
  return std::max(2u, std::thread::hardware_concurrency());
}

awaitable<void> ollama_probe(std::shared_ptr<AgentState> state, ollama::Client client) {
  auto available = co_await client.check_available();
  if (available.ok() && *available) {
    state->set_ollama_available();
    log::agent()->info("Ollama detected and available");
  } else {
    log::agent()->info("Ollama not available");
  }
}

void AgentRuntime::start_background_tasks(std::optional<std::string> known_token) {
  spawn_detached(io_.get_executor(), credential_task(link_, std::move(known_token)), "Credential task");
  spawn_detached(io_.get_executor(), ollama_probe(state_, ollama::Client()), "Ollama probe");
}

void AgentRuntime::start_workers() {
  if (!threads_.empty()) return;
  for (unsigned i = 0; i < workers_; ++i)
    threads_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "orvane-runtime");  // as ps and top show it (15 bytes at most)
      // The workers stay until stop(), also while no task is queued.
      auto guard = net::make_work_guard(io_);
      io_.run();
    });
  threads_.emplace_back([this] {
    ::pthread_setname_np(::pthread_self(), "orvane-link");
    auto guard = net::make_work_guard(link_io_);
    link_io_.run();
  });
}

void AgentRuntime::stop() {
  end_running_children(SIGTERM);  // a running task's child programs end with the agent
  io_.stop();
  link_io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  end_running_children(SIGKILL);  // whatever did not end on SIGTERM
}

}  // namespace orvane
