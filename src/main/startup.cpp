#include "main/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/logging.h"

namespace orvane {

awaitable<void> ollama_probe(std::shared_ptr<AppHandle> app, ollama::Client client) {
  auto available = co_await client.check_available();
  if (available.ok() && *available) {
    app->state().set_ollama_available();
    log::agent()->info("Ollama detected and available");
  } else {
    log::agent()->info("Ollama not available");
  }
}

void start_background_tasks(const net::any_io_executor& ex, const std::shared_ptr<AppHandle>& app,
                            const StartupOptions& options) {
  net::co_spawn(ex, ollama_probe(app, options.ollama), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::agent()->error("Ollama probe failed: {}", ex.what());
    }
  });
}

}  // namespace orvane
