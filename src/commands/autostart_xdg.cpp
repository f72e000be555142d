// Linux backend of launch at login: one XDG autostart entry, written atomically, removed on request.
#include "commands/autostart_xdg.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "core/os_error.h"
#include "core/text.h"
#include "core/utf8.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;

// One of these anywhere makes quote_exec_argument put the whole argument in double quotes. The
// percent sign is not among them: it is doubled whether or not there are quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// For messages only: the decoding can lose bytes, so its result must not be used to open a file.
std::string shown(const fs::path& path) {
  return decode_utf8_lossy(path.native());
}

// Creates `dir` and any missing parents, new folders with mode 0700.
Result<void> make_folders(const fs::path& dir) {
  // For /home/u/.config/autostart, `current` grows through /, /home, /home/u and so on, so each
  // parent is there before its child. stat follows symbolic links, so a link to a folder counts as
  // a folder.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return make_error("cannot create the folder " + shown(dir) + ": " + shown(current) + " is not a folder",
                        ENOTDIR);
    }
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved first, since building the message may change errno.
      const int err = errno;
      return make_error("cannot create the folder " + shown(current) + ": " + os_error_text(err), err);
    }
  }
  return {};
}

// Writes `text` to `file` through a temporary file in the same folder, so that the entry is either
// the old one or the whole new one.
Result<void> write_atomically(const fs::path& file, const std::string& text) {
  // The same folder means the same file system, which rename needs to replace a file in one step.
  // mkostemp writes the real name over the X's, so `temp` is the name to unlink later.
  std::string temp = file.native() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return make_error("cannot write " + shown(file) + ": " + os_error_text(err), err);
  }
  // For failures while `fd` is open. The error comes in by value, so close and unlink cannot
  // overwrite it. The steps after close clean up by themselves, so that the descriptor is not
  // closed twice.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return make_error("cannot write " + shown(file) + ": " + os_error_text(err), err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part: if 100 of 300 bytes go out, the next pass writes 200 from offset
    // 100.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600; fchmod sets 0644 whatever the umask. The fsync comes
  // before the rename, so that a crash does not leave the final name on unwritten content.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return make_error("cannot write " + shown(file) + ": " + os_error_text(err), err);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return make_error("cannot write " + shown(file) + ": " + os_error_text(err), err);
  }
  return {};
}

// Keeps no copy of the registration: each call goes to the file. A failed folder lookup is stored
// in `dir_`, and each method returns it with its own prefix before touching the disk.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(Result<fs::path> dir, std::function<Result<std::string>()> executable)
      : dir_(std::move(dir)), executable_(std::move(executable)) {}

  Result<bool> is_enabled() override {
    constexpr const char* what = "cannot tell whether launch at startup is enabled: ";
    if (!dir_) return make_error(what + dir_.error_text());
    const fs::path file = *dir_ / xdg_entry_file_name();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Either way there is no entry at this path, which means "off" and is not an error.
      if (err == ENOENT || err == ENOTDIR) return false;
      // The inner parentheses are needed: `what` is a plain pointer here, and two string literals
      // cannot be added.
      return make_error(what + ("cannot read " + shown(file) + ": " + os_error_text(err)), err);
    }
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return make_error(what + ("cannot read " + shown(file) + ": " + os_error_text(err)), err);
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Checked after the append, so `text` ends at most one buffer (4096 bytes) above the limit.
      if (text.size() > 1'000'000) break;  // not an entry of ours; its head decides
    }
    ::close(fd);
    return xdg_entry_enabled(text);
  }

  // The program path and the entry's text are worked out before anything is written, so a failure
  // there leaves no new folder and keeps an earlier entry.
  Result<void> enable() override {
    const std::string what = "cannot enable launch at startup: ";
    if (!dir_) return make_error(what + dir_.error_text());
    auto exe = executable_();
    if (!exe) return make_error(what + exe.error_text(), exe.error().os_error);
    auto entry = xdg_desktop_entry(*exe);
    if (!entry) return make_error(what + entry.error_text());
    if (auto made = make_folders(*dir_); !made)
      return make_error(what + made.error_text(), made.error().os_error);
    const fs::path file = *dir_ / xdg_entry_file_name();
    if (auto written = write_atomically(file, *entry); !written)
      return make_error(what + written.error_text(), written.error().os_error);
    log::agent()->info("Launch at startup enabled: {}", shown(file));
    return {};
  }

  Result<void> disable() override {
    const std::string what = "cannot disable launch at startup: ";
    if (!dir_) return make_error(what + dir_.error_text());
    const fs::path file = *dir_ / xdg_entry_file_name();
    if (::unlink(file.c_str()) != 0) {
      const int err = errno;
      // Nothing to remove counts as success, so a second call succeeds too. The folder itself
      // stays.
      if (err == ENOENT || err == ENOTDIR) return {};
      return make_error(what + "cannot remove " + shown(file) + ": " + os_error_text(err), err);
    }
    log::agent()->info("Launch at startup disabled: {}", shown(file));
    return {};
  }

 private:
  Result<fs::path> dir_;
  // Called at each enable(), so an entry written after an update gets the path valid at that time.
  std::function<Result<std::string>()> executable_;
};

}  // namespace

Result<fs::path> xdg_autostart_dir(const char* xdg_config_home, const char* home) {
  // Testing the first character rules out both an empty and a relative value. "/cfg" gives
  // /cfg/autostart; with only HOME=/home/u the result is /home/u/.config/autostart.
  if (xdg_config_home != nullptr && *xdg_config_home == '/') return fs::path(xdg_config_home) / "autostart";
  fs::path home_dir;
  if (home != nullptr && *home == '/') {
    home_dir = home;
  } else {
    // Holds the strings that `pw` points to, so the folder is copied into `home_dir` before this
    // block ends. A user without a record gives return value 0 with `found` null, hence both
    // checks.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
      home_dir = found->pw_dir;
  }
  if (home_dir.empty())
    return make_error("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME names a folder");
  return home_dir / ".config" / "autostart";
}

std::string xdg_entry_file_name() {
  return std::string(kBundleIdentifier) + ".desktop";
}

// Works in two passes, quoting and then key file escapes, and their order matters. /opt/a$b
// becomes "/opt/a\$b" with its quotes, then "/opt/a\\$b".
Result<std::string> quote_exec_argument(std::string_view argument) {
  if (!is_valid_utf8(argument)) return make_error("the program path is not valid UTF-8");
  // Unsigned, because with a signed char the bytes of non-ASCII letters would be negative and pass
  // for control characters.
  for (unsigned char c : argument) {
    if (c < 0x20 || c == 0x7f) return make_error("the program path holds a control character");
  }
  std::string quoted;
  // An empty argument needs its quotes too, or it would vanish from the command line.
  const bool reserved = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  if (reserved) {
    quoted += '"';
    for (char c : argument) {
      // Other reserved characters need only the surrounding quotes. A literal backslash is doubled
      // here and again below, so one ends up as four.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }
  // The string escape of the key file comes on top of the quoting, and % starts a field code.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> xdg_desktop_entry(std::string_view executable) {
  auto exec = quote_exec_argument(executable);
  if (!exec) return exec.error();
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.4\n";
  text += "Name=Orvane Agent\n";
  text += "Comment=Runs Orvane tasks on this computer\n";
  text += "Exec=" + *exec + " " + kHiddenArgument + "\n";
  text += "Icon=" + std::string(kBundleIdentifier) + "\n";
  text += "Terminal=false\n";
  text += "StartupNotify=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// A missing switch counts as on, so even an empty text gives true. Values are compared exactly:
// "Hidden=True" does not switch the entry off.
bool xdg_entry_enabled(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header clears the flag, so a Hidden=true in a later group has no effect.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Result<std::string> installed_executable(const std::string& link, const struct stat& running) {
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  // Device and inode together identify the file. A match proves that `link` is a real name, even
  // one that ends in " (deleted)", so this comes before the suffix is looked at.
  if (::stat(link.c_str(), &st) == 0 && st.st_dev == running.st_dev && st.st_ino == running.st_ino)
    return link;
  if (!link.ends_with(kDeleted)) return link;
  // "/usr/bin/agent (deleted)" gives "/usr/bin/agent". The file there now may have another inode,
  // as it does after an update, so only its type and execute permission are checked.
  const std::string path = link.substr(0, link.size() - kDeleted.size());
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  return make_error("cannot find this program's path: " + path +
                    " was removed while the agent ran, and no program is there now");
}

Result<std::string> this_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot find this program's path: " + os_error_text(ec.value()), ec.value());
  struct stat running {};
  // This stat reaches the running file itself even when its name is gone, while read_symlink above
  // gives only the text of the link. installed_executable needs both.
  if (::stat("/proc/self/exe", &running) != 0) {
    const int err = errno;
    return make_error("cannot find this program's path: " + os_error_text(err), err);
  }
  return installed_executable(exe.native(), running);
}

std::shared_ptr<Autostart> make_xdg_autostart(Result<fs::path> dir,
                                              std::function<Result<std::string>()> executable) {
  return std::make_shared<XdgAutostart>(std::move(dir), std::move(executable));
}

std::shared_ptr<Autostart> make_platform_autostart() {
  // getenv gives null for an unset variable, which xdg_autostart_dir accepts. If no folder is
  // found, the backend is still made and its methods report the error.
  return make_xdg_autostart(xdg_autostart_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
}

}  // namespace orvane::commands
