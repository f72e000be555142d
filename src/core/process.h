// Child programs started by name through the search path.
//
// The program is found the way execvp finds it: a name with a slash is used as it is, otherwise each
// directory of the search path in turn (empty entries are skipped); a directory where it is missing
// is passed over, and "Permission denied" is reported only when no directory holds a startable one.
//
// Every child gets standard input, output and error and no other descriptor of the agent, except the
// one a run_process caller hands it on purpose (ProcessOptions::descriptor_3). Signals the agent
// handles, ignores or blocks reach it as they would any new program (SIGPIPE, SIGCHLD, SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 with their default action, nothing blocked).
//
// run_process: standard input closed (/dev/null), standard output and error captured, the child
// awaited without blocking the runtime. The child gets its own process group, and dies with the
// agent: it is started with the parent-death signal SIGKILL, so when the agent ends in any way (also
// by SIGKILL or a crash) the kernel ends it too. When the child has exited, what it left in the pipes
// is taken and reading stops, even if a grandchild (a shell's background job) still holds them open;
// such a grandchild is left running in the child's process group.
// Bounds (ProcessOptions): a child that writes more than max_output_bytes to its standard output, or
// is still running at time_limit, is ended with its whole process group and the run fails;
// standard error is cut at max_error_bytes (the rest is read and dropped, the child goes on).
// "Cannot be started" (program not found, not executable, ...) is the Result's error: its text is
// exactly the operating system's (os_error_text, e.g. "No such file or directory (os error 2)") and
// os_error the errno. A program that ran and failed is a value with its exit status.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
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
  // The child's working directory; the agent's when absent. One that cannot be entered fails the
  // start with the operating system's text, like a program that cannot be run.
  std::optional<std::string> working_directory;
  // An open descriptor of the agent that run_process gives the child as its descriptor 3 (the
  // caller keeps its own); -1 for none. A file opened and checked by the agent reaches the child as
  // /proc/self/fd/3, the very file that was checked.
  int descriptor_3 = -1;
  // The most bytes of standard output taken from the child. One byte more and the child's process
  // group is ended with SIGKILL, and the run fails with "{program} wrote more than {size} to its
  // standard output and was stopped" (os_error EFBIG): output cut short would pass for the whole.
  std::size_t max_output_bytes = kDefaultMaxOutputBytes;
  // The most bytes of standard error kept. What comes after is read and dropped, and the child goes
  // on: standard error carries messages for people, whose beginning is what counts.
  std::size_t max_error_bytes = kDefaultMaxErrorBytes;
  // How long the child may run, from its start; zero: no limit. At the limit its process group gets
  // SIGTERM, and SIGKILL two seconds later if anything of it is still there; the run fails with
  // "{program} reached its time limit of {duration} and was stopped" (os_error ETIME, whose own text is
  // "Timer expired").
  std::chrono::milliseconds time_limit = kDefaultTimeLimit;

  static constexpr std::size_t kDefaultMaxOutputBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kDefaultMaxErrorBytes = 8 * 1024 * 1024;
  // Generous: the Ollama installer downloads more than a gigabyte through a child program.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::minutes(30);
};

// True when a run failed because it went over one of the bounds of ProcessOptions (the time limit,
// the standard output cap) rather than because the program could not be started.
inline bool stopped_at_a_bound(const Error& e) {
  return e.os_error == ETIME || e.os_error == EFBIG;
}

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
// and is neither awaited nor stopped by the agent (it outlives it: no parent-death signal, no bound
// of ProcessOptions). It gets a session of its own, so signals to the agent's process group do not
// reach it; a small waiter thread reaps it when it ends, so no zombie stays behind. Yields the
// child's pid.
Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options = {});

}  // namespace orvane
