// Child programs started by name through the search path.
//
// The program is found the way execvp finds it: a name with a slash is used as it is, otherwise each
// directory of the search path in turn (empty entries are skipped); a directory where it is missing
// is passed over, and "Permission denied" is reported only when no directory holds a startable one.
//
// Every child gets standard input, output and error and no other descriptor of the agent, except the
// one a run_process caller hands it on purpose (ProcessOptions::descriptor_3).
//
// run_process: standard input closed (/dev/null), standard output and error captured in full,
// the child awaited without blocking the runtime. The child gets its own process group. When the
// child has exited, what it left in the pipes is taken and reading stops, even if a grandchild (a
// shell's background job) still holds them open; such a grandchild is left running in the child's
// process group.
// "Cannot be started" (program not found, not executable, ...) is the Result's error: its text is
// exactly the operating system's (os_error_text, e.g. "No such file or directory (os error 2)") and
// os_error the errno. A program that ran and failed is a value with its exit status.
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
  // An open descriptor of the agent that run_process gives the child as its descriptor 3 (the
  // caller keeps its own); -1 for none. A file opened and checked by the agent reaches the child as
  // /proc/self/fd/3, the very file that was checked.
  int descriptor_3 = -1;
};

struct ProcessOutput {
  int exit_code = -1;   // the exit status, or -1 when the child was ended by a signal
  int term_signal = 0;  // the signal that ended it, 0 when it exited
  std::string out;      // standard output, raw bytes
  std::string err;      // standard error, raw bytes
  bool success() const { return exit_code == 0; }
};

awaitable<Result<ProcessOutput>> run_process(std::string program, std::vector<std::string> args,
                                             ProcessOptions options = {});

// Ends the process groups of every child that run_process is still waiting for (their grandchildren
// included) with `signal`, and refuses to start new ones from then on: called when the agent ends,
// so that no task's child outlives it (it also runs with SIGTERM at exit). Detached programs are
// not touched.
void end_running_children(int signal);

// Starts a program that inherits the agent's standard streams, environment and working directory,
// and is neither awaited nor stopped by the agent (it outlives it). It gets a session of its own, so
// signals to the agent's process group do not reach it; a small waiter thread reaps it when it ends,
// so no zombie stays behind. Yields the child's pid.
Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options = {});

}  // namespace orvane
