/*
 * Reports whether a device token can be had from the Secret Service and from the token file. The
 * Secret Service is asked elsewhere in the background, and its finding just waits for that answer
 * until a deadline. The token file is read here through headless_token, so the finding agrees with
 * what a headless run would accept. A token that is found goes to the caller through an output
 * parameter, while the findings mention only that it exists.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <spdlog/fmt/fmt.h>

#include "doctor/checks.h"

namespace orvane::doctor {

namespace fs = std::filesystem;

// The probe is not touched without a bus and may then be null; with a bus it must be valid. The
// deadline governs the wait, while limit serves only for the message.
Finding secret_service_finding(const std::optional<std::string>& bus, Background<SecretServiceStatus>* probe,
                               Clock::time_point deadline, milliseconds limit) {
  const std::string file_hint =
      "on a machine without a desktop, keep the token in the token file instead (man "
      "orvane-agent, \"Files\")";
  if (!bus)
    return make("credential_store", Status::warn, "no session bus, so the Secret Service cannot be asked",
                file_hint);
  auto status = probe->get(deadline);
  if (!status) {
    return make("credential_store", Status::warn,
                "no answer within " + seconds_text(limit) + " s (is the keyring waiting to be unlocked?)",
                "unlock the login keyring, for example by logging in to the desktop");
  }
  if (!status->reachable)
    return make("credential_store", Status::warn, "the Secret Service cannot be reached: " + status->error,
                "start a Secret Service (gnome-keyring or KWallet), or " + file_hint);
  if (status->token) return make("credential_store", Status::ok, "reachable; a device token is stored");
  // An error on a reachable service is reported before a locked keyring, so the more specific
  // message wins.
  if (!status->error.empty())
    return make("credential_store", Status::warn, "reachable, but " + status->error,
                "store the token again: orvane-agent --set-device-token");
  if (status->locked)
    return make("credential_store", Status::warn, "reachable, but the default keyring is locked",
                "unlock the login keyring, for example by logging in to the desktop");
  return make("credential_store", Status::warn, "reachable; no device token is stored",
              "store it: orvane-agent --set-device-token (or use the setup in the window)");
}

namespace {

// The fix for a token file that the headless agent refuses, from what is wrong with it.
std::string token_file_fix(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Any permission for group or others counts: 0640 & 077 is 040, so the fix is chmod 600. Only
    // the first problem found is named, so a second one shows up on the next run.
    if ((st.st_mode & 077) != 0) return "chmod 600 " + path.string();
    if (st.st_uid != ::geteuid()) return "make it yours: chown \"$(id -un)\" " + path.string();
  }
  // The folder matters too, since whoever can write to it can replace the file. A folder with mode
  // 0775 gives 020 here and gets chmod go-w.
  struct stat dir {};
  if (::stat(path.parent_path().c_str(), &dir) == 0 && (dir.st_mode & 022) != 0)
    return "chmod go-w " + path.parent_path().string();
  return "make the file a regular file that only you can read and write";
}

}  // namespace

Finding token_file_finding(const TokenSources& sources, std::optional<std::string>& token) {
  if (!sources.token_file) return make("token_file", Status::skip, "no home folder, so no token file");
  const fs::path& path = *sources.token_file;
  struct stat st {};
  // lstat sees a dangling link as present, so it goes on to the real check instead of passing for
  // a missing file. Errors other than ENOENT go on as well.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
    return make("token_file", Status::skip,
                path.string() + " does not exist (the headless service then asks the Secret Service)");
  // The same check as a headless run's, over the file that the user unit passes it.
  TokenSources file_only;
  file_only.credentials_dir = path.parent_path();
  file_only.token_file = path;
  auto read = headless_token(file_only);
  if (!read) return make("token_file", Status::fail, read.error_text(), token_file_fix(path));
  const std::string mode = fmt::format("mode {:04o}", st.st_mode & 07777);
  // Three outcomes are possible: an error was handled above, success without a value means an
  // empty file, and success with a value holds the token.
  if (!*read)
    return make("token_file", Status::warn, path.string() + " is empty (" + mode + ")",
                "put the device token in it: (umask 077 && cat > " + path.string() + ")");
  // The caller's token is set on this path alone; the other returns leave it as it was.
  token = std::move((*read)->token);
  return make("token_file", Status::ok, path.string() + ": holds a token, private (" + mode + ")");
}

}  // namespace orvane::doctor
