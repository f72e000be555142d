// The Linux backend of launch at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/ai.orvane.agent.desktop (XDG_CONFIG_HOME defaults to ~/.config).
// Exposed pieces for tests and for the platform factory in autostart_xdg.cpp.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/autostart.h"
#include "core/result.h"

namespace orvane::commands {

// The autostart folder from the values of XDG_CONFIG_HOME and HOME (null when unset). A relative or
// empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules say; without a usable HOME the
// user database's home folder is used.
Result<std::filesystem::path> xdg_autostart_dir(const char* xdg_config_home, const char* home);

// The file name of the entry: "ai.orvane.agent.desktop".
std::string xdg_entry_file_name();

// One argument of an Exec line: quoted when it holds a reserved character, with the Desktop Entry
// escapes (quoting, then the string escape of backslashes, and %% for a literal percent sign).
// Refused: text that is not UTF-8 or holds a control character, which an Exec line cannot carry.
Result<std::string> quote_exec_argument(std::string_view argument);

// The whole entry for `executable` (an absolute path), started with "--hidden".
Result<std::string> xdg_desktop_entry(std::string_view executable);

// True unless the entry's [Desktop Entry] group switches it off (Hidden=true or
// X-GNOME-Autostart-enabled=false).
bool xdg_entry_enabled(std::string_view text);

// The installed path of the running program, from `link` (what /proc/self/exe reads) and the running
// file's identity (`running`, the stat of /proc/self/exe). When the file was replaced while the
// program ran (an update), the link reads "PATH (deleted)": PATH is then taken when an executable
// regular file is there now. A file whose name really ends in " (deleted)" keeps it.
Result<std::string> installed_executable(const std::string& link, const struct stat& running);

// The absolute installed path of this executable (/proc/self/exe, as installed_executable says).
Result<std::string> this_executable();

// The backend over a given folder (or the error that finding it gave) and a source of the
// executable's path.
std::shared_ptr<Autostart> make_xdg_autostart(
    Result<std::filesystem::path> dir, std::function<Result<std::string>()> executable = this_executable);

}  // namespace orvane::commands
