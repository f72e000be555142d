// A credential store in memory, for tests: can refuse reads and writes, and counts the writes.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "credential/credential.h"

namespace orvane {

// Holds one optional token behind a mutex that every method takes, so a test can arrange failures
// and inspect results while other threads read and write. `read` and `write` obey the failure
// switches; `set` and `stored` go straight to the token.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> read() override {
    std::lock_guard lock(mu_);
    // A refused read gives the same answer as an empty store.
    if (fail_reads_) return std::nullopt;
    return token_;
  }
  Result<void> write(const std::string& token) override {
    std::lock_guard lock(mu_);
    // Counted before the refusal check, so `writes()` includes refused attempts.
    ++writes_;
    if (write_error_) return make_error(*write_error_);
    token_ = token;
    return {};
  }

  void set(std::optional<std::string> token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  std::optional<std::string> stored() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  // Nothing: writes succeed.
  void fail_writes(std::optional<std::string> error_text) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(error_text);
  }
  void fail_reads(bool fail) {
    std::lock_guard lock(mu_);
    fail_reads_ = fail;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
  std::optional<std::string> write_error_;
  bool fail_reads_ = false;
  int writes_ = 0;
};

}  // namespace orvane
