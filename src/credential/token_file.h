// Where a headless run takes its device token, in this order: the ORVANE_DEVICE_TOKEN environment
// variable; the token file $XDG_CONFIG_HOME/orvane-agent/device-token, as the systemd credential
// "device-token" that the user unit loads from it ($CREDENTIALS_DIRECTORY/device-token) or, in a run
// started by hand, read directly; then the Secret Service. A token file that other users could read,
// change or replace is refused, and so is a run that finds no token at all.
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
  // $XDG_CONFIG_HOME/orvane-agent/device-token (~/.config when XDG_CONFIG_HOME is unset or not an
  // absolute path); nothing without either. The user unit loads its credential from this file, and
  // `--set-device-token --to-file` writes it.
  std::optional<std::filesystem::path> token_file;
};

// Reads the sources from the process environment and removes ORVANE_DEVICE_TOKEN from it: every copy
// in the environment block, each overwritten where it lies (which is what /proc/PID/environ shows),
// so that no child program inherits the token. When the variable appears more than once, the
// first copy is the token. Call it first thing in main, in every mode, before any thread starts.
TokenSources take_token_sources_from_environment();

// Why the device token file at `path` must not be used: one sentence that names the file and the
// command that fixes it. Nothing when the file may be used, or does not exist. Refused: anything
// but a regular file; a file that another user owns, or that the group or others may read or write;
// a file in a folder that another user can write (group or others may write it, or it belongs to
// someone other than this user or root), where the file could be replaced. A link is followed to
// the file, and both the folder it is named in and the folder it lives in are checked.
std::optional<std::string> token_file_problem(const std::filesystem::path& path);

struct HeadlessToken {
  std::string token;
  // For the log: "ORVANE_DEVICE_TOKEN", "the systemd credential device-token" or "the token file PATH".
  std::string source;
};

// The token that replaces the Secret Service's for this run, or nothing when the Secret Service is
// to be asked. An error (with the reason of token_file_problem, or why a file cannot be read) when
// the credential, the file it was loaded from, or the token file read directly is refused. An
// empty file (the unit's default credential when the token file does not exist is a lone line end)
// counts as absent; one line end at the end of a file is not part of the token.
Result<std::optional<HeadlessToken>> headless_token(const TokenSources& sources);

// The error line of a headless run that found no token anywhere: names the three sources and how
// to fill each.
std::string no_token_message(const TokenSources& sources);

// Writes the token file for the user unit: the folder is made with mode 0700 when it is missing,
// and must be a folder of this user, not a link (a wider mode is narrowed to 0700); the file is
// replaced at once (a temporary file beside it, then a rename) with mode 0600. A link in the
// file's place is refused, not followed or replaced.
Result<void> write_token_file(const std::filesystem::path& path, const std::string& token);

}  // namespace orvane
