// The device credential: where the token is kept between runs (the OS credential store), and the
// probes that tell why the store cannot be used.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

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

}  // namespace orvane
