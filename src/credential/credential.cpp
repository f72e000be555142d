/*
 * Brings a device token into the agent's state and starts the connection loop with it. One
 * coroutine takes the token from its caller or else from the store; the other takes a new token,
 * writes it to the store, and carries on in memory when that write fails. Both end in the same
 * one-shot start, so the first to get there decides which token the loop is given. The in-memory
 * store guards its fields with one mutex.
 */
#include "credential/credential.h"

#include "core/logging.h"

namespace orvane {
std::optional<std::string> MemoryCredentialStore::read() {
  std::lock_guard lock(mu_);
  if (fail_reads_) return std::nullopt;
  return token_;
}

Result<void> MemoryCredentialStore::write(const std::string& token) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so refused writes count too; a refused write leaves the
  // stored token as it was.
  ++writes_;
  if (write_error_) return make_error(*write_error_);
  token_ = token;
  return {};
}

void MemoryCredentialStore::set(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}
std::optional<std::string> MemoryCredentialStore::stored() const {
  std::lock_guard lock(mu_);
  return token_;
}
void MemoryCredentialStore::fail_writes(std::optional<std::string> error_text) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(error_text);
}
void MemoryCredentialStore::fail_reads(bool fail) {
  std::lock_guard lock(mu_);
  fail_reads_ = fail;
}
int MemoryCredentialStore::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

CloudLink::CloudLink(net::any_io_executor ex, std::shared_ptr<AppHandle> app,
                     std::shared_ptr<CredentialStore> store, websocket::LoopOptions loop)
    : ex_(std::move(ex)), app_(std::move(app)), store_(std::move(store)), loop_(std::move(loop)) {}

bool CloudLink::start_once(std::string server_url, std::string device_token) {
  // The exchange sets the flag and returns its old value in one step, so of two racing callers
  // just one starts the loop.
  if (started_.exchange(true)) return false;
  spawn_detached(ex_, websocket::connect_loop(app_, std::move(server_url), std::move(device_token), loop_),
                 "Connection loop");
  return true;
}

awaitable<void> credential_task(std::shared_ptr<CloudLink> link, std::optional<std::string> override_token) {
  std::optional<std::string> token = std::move(override_token);
  if (!token) {
    // Store calls may block (an unlock prompt, a slow bus): they run on the blocking pool.
    auto read = [store = link->store()] { return store->read(); };
    token = co_await run_blocking(std::move(read));
    // Without a token the start flag stays unset, so a later set_device_token can still start the
    // loop.
    if (!token) co_return;
    log::agent()->info("Loaded device token from keychain");
  }
  AgentState& state = link->app().state();
  // A set_device_token that came first keeps its newer token; the loop still starts only once.
  if (!state.device_token()) state.set_device_token(*token);
  link->start_once(state.server_url(), std::move(*token));
}

awaitable<void> set_device_token(std::shared_ptr<CloudLink> link, std::string token) {
  // The store is written first, off the runtime's threads and outside every state lock.
  auto write = [store = link->store(), token] { return store->write(token); };
  Result<void> written = co_await run_blocking(std::move(write));
  if (!written) log::agent()->warn("Keychain store failed, using memory: {}", written.error_text());

  AgentState& state = link->app().state();
  if (state.set_device_token_was_absent(token)) link->start_once(state.server_url(), std::move(token));
}

}  // namespace orvane
