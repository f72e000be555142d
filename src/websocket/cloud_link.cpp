#include "websocket/cloud_link.h"

#include "core/logging.h"

namespace orvane {

CloudLink::CloudLink(net::any_io_executor ex, std::shared_ptr<AgentState> state,
                     std::shared_ptr<EventSink> events, std::shared_ptr<CredentialStore> store,
                     websocket::LoopOptions loop)
    : ex_(std::move(ex)),
      state_(std::move(state)),
      events_(std::move(events)),
      store_(std::move(store)),
      loop_(std::move(loop)) {}

bool CloudLink::start_once(std::string server_url, std::string device_token) {
  if (started_.exchange(true)) return false;
  spawn_detached(
      ex_, websocket::connect_loop(state_, events_, std::move(server_url), std::move(device_token), loop_),
      "Connection loop");
  return true;
}

awaitable<void> credential_task(std::shared_ptr<CloudLink> link, std::optional<std::string> known_token) {
  std::optional<std::string> token = std::move(known_token);
  if (!token) {
    // Store calls may block (an unlock prompt, a slow bus): they run on the blocking pool.
    auto read = [store = link->store()] { return store->read(); };
    token = co_await run_blocking(std::move(read));
    if (!token) co_return;
    log::agent()->info("Loaded device token from keychain");
  }
  AgentState& state = link->state();
  // A set_device_token that came first keeps its newer token; the loop still starts only once.
  if (!state.device_token()) state.set_device_token(*token);
  link->start_once(state.server_url(), std::move(*token));
}

awaitable<void> set_device_token(std::shared_ptr<CloudLink> link, std::string token) {
  // The store is written first, off the runtime's threads and outside every state lock.
  auto write = [store = link->store(), token] { return store->write(token); };
  Result<void> written = co_await run_blocking(std::move(write));
  if (!written) log::agent()->warn("Keychain store failed, using memory: {}", written.error_text());

  AgentState& state = link->state();
  if (state.set_device_token_was_absent(token)) link->start_once(state.server_url(), std::move(token));
}

}  // namespace orvane
