// Child programs started by name through the search path.
//
// run_process: standard input closed (/dev/null), standard output and error captured in full,
// the child awaited without blocking the runtime. The child gets its own process group so that
// grandchildren holding the pipes can be ended with it.
// "Cannot be started" (program not found, not executable, ...) is the Result's error, carrying the
// operating system's text (os_error_text) and errno; a program that ran and failed is a value with
// its exit status.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/result.h"

namespace orvane {

struct ProcessOptions {
  // Search path used to find the program by name; the agent's own PATH when absent.
  std::optional<std::string> search_path;
  // Extra environment entries for the child, "NAME=value"; they replace inherited ones of that name.
  std::vector<std::string> env;
};

struct ProcessOutput {
  int exit_code = -1;      // the exit status, or -1 when the child was ended by a signal
  int term_signal = 0;     // the signal that ended it, 0 when it exited
  std::string out;         // standard output, raw bytes
  std::string err;         // standard error, raw bytes
  bool success() const { return exit_code == 0; }
};

awaitable<Result<ProcessOutput>> run_process(std::string program, std::vector<std::string> args,
                                             ProcessOptions options = {});

// Starts a program that inherits the agent's standard streams, environment and working directory,
// and is neither awaited nor stopped by the agent (it outlives it). Yields the child's pid.
Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options = {});

}  // namespace orvane
