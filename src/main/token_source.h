// Where a headless run takes its device token, in this order: the ORVANE_DEVICE_TOKEN environment
// variable; the systemd credential "device-token" ($CREDENTIALS_DIRECTORY/device-token, loaded by
// the user unit from the user's configuration folder); then the Secret Service (read later by the
// credential task). A token file that other users can read is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace orvane {

inline constexpr const char* kTokenVariable = "ORVANE_DEVICE_TOKEN";
inline constexpr const char* kTokenCredential = "device-token";

struct TokenSources {
  std::optional<std::string> environment_token;          // ORVANE_DEVICE_TOKEN, when set and not empty
  std::optional<std::filesystem::path> credentials_dir;  // $CREDENTIALS_DIRECTORY, when set
  // The file the user unit loads the credential from: $XDG_CONFIG_HOME/orvane-agent/device-token
  // (~/.config when XDG_CONFIG_HOME is unset). systemd hands the service a private copy, so the mode
  // of this source file is what shows whether other users can read the token.
  std::optional<std::filesystem::path> token_file;
};

// Reads the sources from the process environment. ORVANE_DEVICE_TOKEN is removed from the
// environment so that no child program inherits it: call this before any thread starts.
TokenSources take_token_sources_from_environment();

struct HeadlessToken {
  std::string token;
  std::string source;  // for the log: "ORVANE_DEVICE_TOKEN" or "the systemd credential device-token"
};

// The token that replaces the Secret Service's for this run, or nothing when the Secret Service is
// to be asked. An error when the credential or its source file can be read by the group or by
// others, or cannot be read at all. An empty credential (the unit's default when the token file
// does not exist) counts as absent; one line end at the end of a file is not part of the token.
Result<std::optional<HeadlessToken>> headless_token(const TokenSources& sources);

}  // namespace orvane
