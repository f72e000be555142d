/*
 * Starts a child process with its three standard streams opened on files, waits for it with a
 * deadline, and reads back what it wrote. run_program ties the steps together in a temporary
 * folder that lasts until both outputs are read. Because the streams are files, not pipes, a
 * program with much output cannot block on a full pipe.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_dir.h"

namespace orvane::testing {

pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const Streams& streams) {
  std::vector<std::string> args_copy = argv, env_copy = env;
  // The sanitizers' settings of this test run (the tsan preset's suppressions among them) go along: a
  // sanitizer build's program would otherwise run with its defaults.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env_copy.push_back(std::string(name) + "=" + value);
  }
  // These pointers lead into the copied strings, so both copies must be complete by now: a later
  // push_back could move the strings.
  std::vector<char*> args, envp;
  for (auto& a : args_copy)
    args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_copy)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, streams.in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The closing null is counted, so a size of 1 means an empty argv, with no program to start.
  const int rc = args.size() > 1 ? ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) : -1;
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds bound, bool* killed) {
  if (killed != nullptr) *killed = false;
  if (pid < 0) return -1;
  const auto end = std::chrono::steady_clock::now() + bound;
  int st = 0;
  pid_t ended = 0;
  // WNOHANG gives 0 while the child still runs, its pid once it is reaped, and -1 on an error.
  while ((ended = ::waitpid(pid, &st, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      // After the kill, the blocking waitpid reaps the child, so no zombie stays behind.
      if (killed != nullptr) *killed = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

ProgramOutput run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& input) {
  const TempDir dir("orvane-program-run");
  Streams streams;
  streams.out = dir / "out";
  streams.err = dir / "err";
  if (!input.empty()) {
    streams.in = dir / "in";
    // The unnamed stream closes at the end of this statement, so the input is written out before
    // the program starts.
    std::ofstream(streams.in, std::ios::binary) << input;
  }
  ProgramOutput r;
  // A failed start passes -1 on, which wait_for_exit returns at once.
  r.status = wait_for_exit(spawn_program(argv, env, streams));
  r.out = read_file(streams.out);
  r.err = read_file(streams.err);
  return r;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace orvane::testing
