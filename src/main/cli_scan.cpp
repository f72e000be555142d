// `orvane-agent scan PATH`: the scan_folder result as one line of JSON.
#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "commands/bodies.h"
#include "core/os_error.h"
#include "main/cli_commands.h"
#include "main/cli_runner.h"

namespace orvane::cli {

int scan(const std::string& path) {
  // The page's scan_folder answers an empty list for a root it cannot walk; a person at a terminal
  // is told why instead.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    std::cerr << "Cannot scan " << path << ": " << os_error_text(err) << '\n';
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::cerr << "Cannot scan " << path << ": not a folder\n";
    return 1;
  }
  return run_command(commands::scan_folder(path));
}

}  // namespace orvane::cli
