#include "main/runtime.h"

#include <algorithm>
#include <csignal>

#include <boost/asio/executor_work_guard.hpp>

#include "commands/router.h"
#include "core/process.h"
#include "main/startup.h"

namespace orvane {

AgentRuntime::AgentRuntime(unsigned workers) : workers_(std::max(1u, workers)) {}

AgentRuntime::~AgentRuntime() {
  stop();
}

unsigned AgentRuntime::default_worker_count() {
  return std::max(2u, std::thread::hardware_concurrency());
}

void AgentRuntime::attach(std::shared_ptr<AppHandle> app, std::shared_ptr<CredentialStore> store) {
  app_ = std::move(app);
  link_ = std::make_shared<CloudLink>(io_.get_executor(), app_, std::move(store));
  router_ = commands::make_router(link_);
}

void AgentRuntime::start_background_tasks(std::optional<std::string> override_token) {
  StartupOptions startup;
  startup.link = link_;
  startup.override_token = std::move(override_token);
  orvane::start_background_tasks(io_.get_executor(), app_, startup);
}

void AgentRuntime::start_workers() {
  if (!threads_.empty()) return;
  for (unsigned i = 0; i < workers_; ++i)
    threads_.emplace_back([this] {
      // The workers stay until stop(), also while no task is queued.
      auto guard = net::make_work_guard(io_);
      io_.run();
    });
}

void AgentRuntime::stop() {
  end_running_children(SIGTERM);  // a running task's child programs end with the agent
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  end_running_children(SIGKILL);  // whatever did not end on SIGTERM
}

}  // namespace orvane
