/*
 * Gathers the places a device token can come from and picks the one a headless run uses. The
 * environment is read into a TokenSources value and the token variable is wiped on the way, so a
 * second gathering no longer finds that token and the first result has to be carried along. The
 * choice then works from that value: the environment token wins over the credential file. An empty
 * result means that neither gave a token, while an error means that a file was refused or could
 * not be checked or read.
 */
#include "main/token_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/os_error.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A variable set to the empty string counts as unset.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

Error too_open(const fs::path& path, mode_t mode) {
  // The mask drops the file type bits: a regular file's 0100644 is shown as 0644.
  return make_error(fmt::format(
      "The device token file {} can be read by other users (mode {:04o}); refusing to use it. Make it "
      "private with: chmod 600 {}",
      path.string(), mode & 07777, path.string()));
}

// The mode of `path` when it exists; nothing when it does not.
Result<std::optional<mode_t>> mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == ENOENT) return std::optional<mode_t>{};
    return make_error(
        fmt::format("Cannot check the device token file {}: {}", path.string(), os_error_text(err)), err);
  }
  return std::optional<mode_t>{st.st_mode};
}

// One read bit for group or others is enough: 0640 gives true, 0600 false.
bool readable_by_others(mode_t mode) {
  return (mode & (S_IRGRP | S_IROTH)) != 0;
}

Error read_error(const fs::path& path, int err) {
  return make_error(
      fmt::format("Cannot read the device token credential {}: {}", path.string(), os_error_text(err)), err);
}

// Reads the credential through one descriptor, so the mode checked is the mode of the file read.
// O_NONBLOCK: a FIFO in its place is refused as not a regular file instead of waiting for a writer.
Result<std::optional<std::string>> read_credential(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return read_error(path, err);
  }
  struct stat st {};
  std::string text;
  // Each branch below only sets the result, so that all of them reach the one close.
  Result<std::optional<std::string>> out = std::optional<std::string>{};
  if (::fstat(fd, &st) != 0) {
    out = read_error(path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    out = make_error(fmt::format("The device token credential {} is not a regular file", path.string()));
  } else if (readable_by_others(st.st_mode)) {
    out = too_open(path, st.st_mode);
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A signal may interrupt the read before any data came; the loop then tries again. Any other
      // error drops the text read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        out = read_error(path, errno);
      else
        out = std::optional<std::string>{std::move(text)};
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

TokenSources take_token_sources_from_environment() {
  TokenSources sources;
  // Copied first, because the wipe below zeroes the very bytes getenv points to.
  sources.environment_token = env_value(kTokenVariable);
  // /proc/PID/environ shows the process's original block: overwrite the value where it lies first.
  if (char* value = std::getenv(kTokenVariable)) ::explicit_bzero(value, std::strlen(value));
  ::unsetenv(kTokenVariable);
  if (auto dir = env_value("CREDENTIALS_DIRECTORY")) sources.credentials_dir = fs::path(*dir);
  std::optional<fs::path> config;
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME; with neither, token_file stays empty.
  if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
    config = fs::path(*xdg);
  else if (auto home = env_value("HOME"))
    config = fs::path(*home) / ".config";
  if (config) sources.token_file = *config / "orvane-agent" / kTokenCredential;
  return sources;
}

Result<std::optional<HeadlessToken>> headless_token(const TokenSources& sources) {
  using Out = std::optional<HeadlessToken>;
  if (sources.environment_token) return Out{HeadlessToken{*sources.environment_token, kTokenVariable}};
  if (!sources.credentials_dir) return Out{};

  auto credential = read_credential(*sources.credentials_dir / kTokenCredential);
  if (!credential) return credential.error();
  std::optional<std::string>& token = *credential;
  // Strips one line ending, newline first so that a carriage return before it comes last:
  // "abc\r\n" gives "abc". A file holding only a newline becomes empty and counts as no token.
  if (token && token->ends_with('\n')) token->pop_back();
  if (token && token->ends_with('\r')) token->pop_back();
  if (!token || token->empty()) return Out{};

  // systemd gives the service a private copy; the file it was copied from must be private too.
  if (sources.token_file) {
    auto mode = mode_of(*sources.token_file);
    if (!mode) return mode.error();
    // A file that does not exist has no mode and does not stop the credential from being used.
    if (*mode && readable_by_others(**mode)) return too_open(*sources.token_file, **mode);
  }
  return Out{HeadlessToken{std::move(*token), fmt::format("the systemd credential {}", kTokenCredential)}};
}

}  // namespace orvane
