/*
 * Finds the device token for a headless run and writes the token file. The sources are gathered
 * from the environment once, wiping the token variable there; the lookup then tries the
 * environment token, the systemd credential and the token file, in that order. Kind, owner, mode
 * and folders are checked before a file's bytes are read. Writing holds the folder open and
 * renames a finished temporary file over the old one. Failures come back as text for the user,
 * often with the command that repairs the cause.
 */
#include "credential/token_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/os_error.h"

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Read and write bits of group and others. Execute bits are left out, so a file with mode 0711
// passes.
constexpr mode_t kOpenToOthers = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// An empty variable counts as unset, so with XDG_CONFIG_HOME set to nothing the lookup moves on to
// HOME.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A path as it can be pasted into a shell: quoted when it holds anything but plain characters.
std::string shell_word(const fs::path& path) {
  const std::string text = path.string();
  constexpr std::string_view plain = "/._-+,:=@%~";
  bool is_plain = !text.empty();
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && plain.find(c) == std::string_view::npos)
      is_plain = false;
  if (is_plain) return text;
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: a'b becomes 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Falls back to the number itself when the user database has no entry or the lookup fails, so a
// message can name the owner either way.
std::string user_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string owner_text(uid_t uid) {
  return fmt::format("{} (uid {})", user_name(uid), uid);
}

// Returns the first problem found, or nothing when the file passes. The caller supplies the stat
// result, so the same rules serve an open descriptor and a plain path.
std::optional<std::string> file_problem(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode))
    return fmt::format("The device token file {} is not a regular file; refusing to use it.", path.string());
  if (st.st_uid != ::geteuid())
    return fmt::format(
        "The device token file {} belongs to {}, not to {}; refusing to use it. Make it yours with: sudo "
        "chown {} {}",
        path.string(), owner_text(st.st_uid), owner_text(::geteuid()), user_name(::geteuid()),
        shell_word(path));
  // Mode 0640 is reported as "read", 0620 as "changed" and 0660 as "read and changed".
  if ((st.st_mode & kOpenToOthers) != 0) {
    const bool reads = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    const bool writes = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const char* how = reads && writes ? "read and changed" : reads ? "read" : "changed";
    return fmt::format(
        "The device token file {} can be {} by other users (mode {:04o}); refusing to use it. Make it "
        "private with: chmod 600 {}",
        path.string(), how, st.st_mode & 07777, shell_word(path));
  }
  return std::nullopt;
}

// Whoever can write the folder can replace the file in it.
std::optional<std::string> folder_problem(const fs::path& folder, const fs::path& file) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return fmt::format("Cannot check the folder {} of the device token file {}: {}", folder.string(),
                       file.string(), os_error_text(err));
  }
  // Root is accepted as the owner here, unlike for the file itself: root can replace the file
  // whoever owns the folder.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fmt::format(
        "The folder {} of the device token file {} belongs to {}, who could replace the file; refusing to "
        "use it. Keep the file in a folder of your own, or make this one yours with: sudo chown {} {}",
        folder.string(), file.string(), owner_text(st.st_uid), user_name(::geteuid()), shell_word(folder));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format(
        "The folder {} of the device token file {} can be written by other users (mode {:04o}), who could "
        "replace the file; refusing to use it. Fix it with: chmod go-w {}",
        folder.string(), file.string(), st.st_mode & 07777, shell_word(folder));
  return std::nullopt;
}

std::optional<std::string> folders_problem(const fs::path& file) {
  fs::path named = file.parent_path();
  // A bare file name has an empty parent path, which stat would reject; it means the current
  // folder.
  if (named.empty()) named = ".";
  if (auto problem = folder_problem(named, file)) return problem;
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  // Both sides are resolved, so a folder reached through a link is not checked twice. When
  // /a/token links to /b/token, /a was checked above and /b is checked here.
  if (!ec && real.parent_path() != fs::weakly_canonical(named, ec))
    return folder_problem(real.parent_path(), file);
  return std::nullopt;
}

Error read_error(const fs::path& path, int err) {
  return make_error(
      fmt::format("Cannot read the device token file {}: {}", path.string(), os_error_text(err)), err);
}

// Reads a token file through one descriptor, so the file checked is the file read. Nothing when it
// does not exist. O_NONBLOCK: a FIFO in its place is refused as not a regular file instead of
// waiting for a writer.
Result<std::optional<std::string>> read_token_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // A missing file is a normal outcome, not an error: the caller gets a success that holds no
    // text.
    if (err == ENOENT) return std::optional<std::string>{};
    return read_error(path, err);
  }
  struct stat st {};
  std::string text;
  Result<std::optional<std::string>> out = std::optional<std::string>{};
  if (::fstat(fd, &st) != 0) {
    out = read_error(path, errno);
  } else if (auto problem = file_problem(path, st)) {
    out = make_error(std::move(*problem));
  } else if (auto folder = folders_problem(path)) {
    out = make_error(std::move(*folder));
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Zero means end of file, the one exit that hands over the text. A read error drops whatever
      // was collected so far.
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

// One line end at the end is not part of the token; an empty file holds none.
std::optional<std::string> token_text(std::optional<std::string> text) {
  // The line feed goes before the carriage return, so "abc\r\n" gives "abc". Just one line end is
  // removed: "abc\n\n" keeps a line feed.
  if (text && text->ends_with('\n')) text->pop_back();
  if (text && text->ends_with('\r')) text->pop_back();
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Error write_error(const fs::path& path, std::string_view what, int err) {
  return make_error(
      fmt::format("Cannot write the device token file {}: {}: {}", path.string(), what, os_error_text(err)),
      err);
}

// Makes the folders above the token file's folder that are missing, each with mode 0700.
Result<void> make_parents(const fs::path& folder, const fs::path& file) {
  // The recursion climbs until it meets a folder that exists, the root or an empty path, then
  // makes the missing folders from the top down.
  if (folder.empty() || folder == folder.root_path()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return {};
  if (auto made = make_parents(folder.parent_path(), file); !made) return made;
  // EEXIST is accepted because another process may make the same folder between the stat above and
  // this call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return write_error(file, "cannot make the folder " + folder.string(), err);
  }
  return {};
}

std::string random_suffix() {
  static thread_local std::random_device random;
  // Padded to eight hex digits, so 0x2a gives "0000002a". Two calls may give the same suffix; the
  // caller handles a clash by trying another.
  return fmt::format("{:08x}", random());
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so one is supplied for the callers, which build their
    // message from it.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    // A write may take only part of the data: after 10 of 40 bytes the next call starts at offset
    // 10 and asks for 30.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The folder of the token file opened without following a link; it must belong to this user and
// is narrowed to mode 0700.
Result<int> open_own_folder(const fs::path& folder, const fs::path& file) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    const int err = errno;
    struct stat st {};
    // The open error alone does not prove a link, as ENOTDIR also comes from a plain file, so
    // lstat confirms it. The open's errno was saved first because lstat may overwrite it.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return make_error(fmt::format(
          "Cannot write the device token file {}: its folder {} is a symbolic link, which is not followed. "
          "Remove the link (rm {}) and try again.",
          file.string(), folder.string(), shell_word(folder)));
    return write_error(file, "cannot open the folder " + folder.string(), err);
  }
  struct stat st {};
  if (::fstat(dfd, &st) != 0) {
    const int err = errno;
    ::close(dfd);
    return write_error(file, "cannot check the folder " + folder.string(), err);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(dfd);
    return make_error(fmt::format("Cannot write the device token file {}: its folder {} belongs to {}.",
                                  file.string(), folder.string(), owner_text(st.st_uid)));
  }
  // Only a folder with some group or other bit set is changed: 0755 becomes 0700, while 0700 and
  // 0500 are left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(dfd, 0700) != 0) {
    const int err = errno;
    ::close(dfd);
    return write_error(file, "cannot make the folder " + folder.string() + " private", err);
  }
  // The caller now owns the descriptor and must close it; the failure paths above have already
  // done so.
  return dfd;
}

}  // namespace

// Changes the process environment, so no other thread may use the environment meanwhile, and the
// result must be kept: a second call finds no token variable.
TokenSources take_token_sources_from_environment() {
  TokenSources sources;
  // The first copy is the one getenv would give. /proc/PID/environ shows the process's original
  // block, which unsetenv leaves as it was: each copy is overwritten where it lies, name and all,
  // once it is out of the list that children get.
  const std::string prefix = std::string(kTokenVariable) + "=";
  std::vector<char*> copies;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) continue;
    const char* value = *entry + prefix.size();
    // Only the first copy can supply the token. If it is empty, a later copy with a value is still
    // ignored, though it is wiped like the rest.
    if (copies.empty() && *value != '\0') sources.environment_token = std::string(value);
    copies.push_back(*entry);
  }
  ::unsetenv(kTokenVariable);  // removes every copy from the list
  for (char* copy : copies)
    ::explicit_bzero(copy, std::strlen(copy));
  if (auto dir = env_value("CREDENTIALS_DIRECTORY")) sources.credentials_dir = fs::path(*dir);
  std::optional<fs::path> config;
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME. With neither usable, `token_file`
  // stays unset and the lookup skips it.
  if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
    config = fs::path(*xdg);
  else if (auto home = env_value("HOME"))
    config = fs::path(*home) / ".config";
  if (config) sources.token_file = *config / "orvane-agent" / kTokenCredential;
  return sources;
}

// Applies the rules of the reading path without opening the file. A file that does not exist is no
// problem, so a credential from another origin is still accepted.
std::optional<std::string> token_file_problem(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    return fmt::format("Cannot check the device token file {}: {}", path.string(), os_error_text(err));
  }
  if (auto problem = file_problem(path, st)) return problem;
  return folders_problem(path);
}

// An error means a source exists but must not or cannot be used; an empty success means no token
// was found. An error ends the search rather than falling through to the next source.
Result<std::optional<HeadlessToken>> headless_token(const TokenSources& sources) {
  using Out = std::optional<HeadlessToken>;
  if (sources.environment_token) return Out{HeadlessToken{*sources.environment_token, kTokenVariable}};

  if (sources.credentials_dir) {
    auto credential = read_token_file(*sources.credentials_dir / kTokenCredential);
    if (!credential) return credential.error();
    std::optional<std::string> token = token_text(std::move(*credential));
    // Once a credentials folder is given it settles the matter: a missing or empty credential
    // means no token, and the token file is not tried in its place.
    if (!token) return Out{};
    // systemd gives the service a private copy; the file it was copied from must be private too.
    if (sources.token_file)
      if (auto problem = token_file_problem(*sources.token_file)) return make_error(std::move(*problem));
    return Out{HeadlessToken{std::move(*token), fmt::format("the systemd credential {}", kTokenCredential)}};
  }

  // Started by hand rather than by the unit: the same file, read directly.
  if (!sources.token_file) return Out{};
  auto file = read_token_file(*sources.token_file);
  if (!file) return file.error();
  std::optional<std::string> token = token_text(std::move(*file));
  if (!token) return Out{};
  return Out{HeadlessToken{std::move(*token), "the token file " + sources.token_file->string()}};
}

std::string no_token_message(const TokenSources& sources) {
  const std::string file =
      sources.token_file ? sources.token_file->string() : "$XDG_CONFIG_HOME/orvane-agent/device-token";
  return fmt::format(
      "No device token found. Give the agent one of three ways: the environment variable {} (for a run "
      "started by hand); the token file {}, written with \"orvane-agent --set-device-token --to-file\" "
      "(the user unit orvane-agent.service passes it as the systemd credential {}); or the Secret Service, "
      "stored with \"orvane-agent --set-device-token\" (its keyring must be unlocked when the agent starts).",
      kTokenVariable, file, kTokenCredential);
}

// The token is written to a temporary file, flushed and then renamed, so a reader sees the old
// file or the complete new one, and a failure before the rename leaves the old one in place.
Result<void> write_token_file(const fs::path& path, const std::string& token) {
  const fs::path folder = path.parent_path();
  const std::string name = path.filename().string();
  if (folder.empty() || name.empty())
    return make_error("Cannot write the device token file " + path.string());
  // The upper folders come first because mkdir makes one level only; the token's own folder is
  // made separately below, then opened and checked.
  if (auto made = make_parents(folder.parent_path(), path); !made) return made;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return write_error(path, "cannot make the folder " + folder.string(), err);
  }
  auto opened = open_own_folder(folder, path);
  if (!opened) return opened.error();
  const int dfd = *opened;

  Result<void> out;
  struct stat st {};
  // A rename would replace the link itself and leave its target untouched, so a link is refused
  // instead. When nothing has that name yet, fstatat fails and the write goes on.
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    out = make_error(fmt::format(
        "Cannot write the device token file {}: it is a symbolic link, which is not followed or replaced. "
        "Remove the link (rm {}) and try again.",
        path.string(), shell_word(path)));
    ::close(dfd);
    return out;
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file lies in the same folder because a rename cannot cross file systems.
    // O_EXCL makes a name already taken fail instead of opening that file.
    temp = "." + name + "." + random_suffix();
    fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name clash is worth another try; any other error ends the loop with errno still set
    // for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    out = write_error(path, "cannot make a temporary file in " + folder.string(), err);
    ::close(dfd);
    return out;
  }
  // 0600 whatever the umask left of it.
  if (::fchmod(fd, 0600) != 0)
    out = write_error(path, "cannot set the mode of the temporary file", errno);
  else if (!write_all(fd, token) || ::fsync(fd) != 0)
    out = write_error(path, "cannot write the temporary file", errno);
  // The close comes first in the condition so that it also runs after an earlier failure, whose
  // error is then kept. A failed close counts as a failed write and prevents the rename.
  if (::close(fd) != 0 && out.ok()) out = write_error(path, "cannot write the temporary file", errno);
  if (out.ok() && ::renameat(dfd, temp.c_str(), dfd, name.c_str()) != 0)
    out = write_error(path, "cannot put the new file in place", errno);
  // Whichever step failed, the temporary file is removed so that no stray copy of the token stays
  // behind.
  if (!out.ok())
    ::unlinkat(dfd, temp.c_str(), 0);
  else
    ::fsync(dfd);  // the rename itself reaches the disk
  ::close(dfd);
  return out;
}

}  // namespace orvane
