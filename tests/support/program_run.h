// Running a program of the build (the agent, mostly) as a user would, and keeping what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

// Where a started program's standard streams go.
struct Streams {
  std::filesystem::path in = "/dev/null";
  std::filesystem::path out = "/dev/null";  // made or emptied, mode 0600
  std::filesystem::path err = "/dev/null";
};

// Starts argv[0] (a path) with `argv` and the environment `env`, plus the sanitizers' settings of this
// test run. The process id, or -1 when it
// could not be started.
pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const Streams& streams = {});

// Waits for `pid` to end. One still running at `bound` (which only ends a hang: nothing is judged by
// how long a run takes) is killed, and `killed` says so. The exit status; -1 when the program ended
// by a signal or was killed.
int wait_for_exit(pid_t pid, std::chrono::milliseconds bound = std::chrono::minutes(2),
                  bool* killed = nullptr);

struct ProgramOutput {
  int status = -1;  // as wait_for_exit gives it
  std::string out, err;
};

// Runs the program to its end with `input` on its standard input; both output streams are kept.
ProgramOutput run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& input = {});

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace orvane::testing
