// The device credential: where the token is kept between runs, how it is read at start and stored
// by set_device_token, and the one start of the connection loop per run.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/app_handle.h"
#include "core/async.h"
#include "core/result.h"
#include "websocket/connect_loop.h"

namespace orvane {

inline constexpr const char* kCredentialService = "orvane-agent";
inline constexpr const char* kCredentialAccount = "device_token";

// The OS credential store entry of the device token (service "orvane-agent", account
// "device_token"). Calls may block (an unlock prompt, a slow bus): call them on the blocking pool.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token; nothing when there is no entry, or the store cannot be reached or read.
  virtual std::optional<std::string> read() = 0;
  // Writes the token exactly as given, replacing any earlier one. The error text is the store's.
  virtual Result<void> write(const std::string& token) = 0;
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret.
std::shared_ptr<CredentialStore> make_secret_service_store();

// Why no Secret Service can be reached from this process (no session bus, or no keyring daemon on
// it), in the library's words; nothing when one answers, locked or not. Blocks like the store's calls.
std::optional<std::string> secret_service_unreachable();

// What the Secret Service says about the device token entry, for diagnostics. Blocks (a call may wait
// for an unlock prompt): call it on a thread that may wait, and only when a session bus exists, or
// GLib may start one.
struct SecretServiceStatus {
  bool reachable = false;
  std::string error;                 // why it could not be reached (or read)
  std::optional<std::string> token;  // the stored token, when there is one and it is text
  bool locked = false;               // no token found, and the default collection is locked
};
SecretServiceStatus probe_secret_service();

// A store in memory, for tests: can refuse writes and reads.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> read() override;
  Result<void> write(const std::string& token) override;

  void set(std::optional<std::string> token);
  std::optional<std::string> stored() const;
  void fail_writes(std::optional<std::string> error_text);  // nothing: writes succeed
  void fail_reads(bool fail);
  int writes() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
  std::optional<std::string> write_error_;
  bool fail_reads_ = false;
  int writes_ = 0;
};

// What starts the connection loop, at most once per run, whoever asks first.
class CloudLink {
 public:
  CloudLink(net::any_io_executor ex, std::shared_ptr<AppHandle> app, std::shared_ptr<CredentialStore> store,
            websocket::LoopOptions loop = {});

  AppHandle& app() { return *app_; }
  const std::shared_ptr<AppHandle>& app_ptr() const { return app_; }
  const std::shared_ptr<CredentialStore>& store() const { return store_; }

  // Starts the loop as a detached task with these values unless one was started already; true when
  // this call started it.
  bool start_once(std::string server_url, std::string device_token);
  bool started() const { return started_.load(); }

 private:
  net::any_io_executor ex_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<CredentialStore> store_;
  websocket::LoopOptions loop_;
  std::atomic<bool> started_{false};
};

// The start-up credential task: reads the token (silently nothing when there is none or it cannot
// be read), keeps it in the state and starts the connection loop with the server URL of that moment.
// A token given in `override_token` (what a headless run finds before it starts the runtime, see
// main/token_source.h) is used instead of reading the store, and is not stored; the caller logs
// where it came from.
awaitable<void> credential_task(std::shared_ptr<CloudLink> link, std::optional<std::string> override_token);

// The body of the set_device_token command: stores the token (a failure is only logged), keeps it
// in the state, and starts the connection loop when the agent had no token yet.
awaitable<void> set_device_token(std::shared_ptr<CloudLink> link, std::string token);

}  // namespace orvane
