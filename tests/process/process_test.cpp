#include "core/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

// Result has no empty state, so the outcome is carried out through an optional.
awaitable<void> store(awaitable<Result<ProcessOutput>> work, std::optional<Result<ProcessOutput>>& into) {
  into.emplace(co_await std::move(work));
}

Result<ProcessOutput> run(std::string program, std::vector<std::string> args, ProcessOptions options = {}) {
  net::io_context io;
  std::optional<Result<ProcessOutput>> out;
  net::co_spawn(io, store(run_process(std::move(program), std::move(args), std::move(options)), out),
                net::detached);
  io.run();
  return std::move(*out);
}

Result<ProcessOutput> sh(const std::string& script, ProcessOptions options = {}) {
  return run("sh", {"-c", script}, std::move(options));
}

// A private folder that is removed again.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-process-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& text, fs::perms perms) const {
    fs::path p = path / name;
    std::ofstream(p) << text;
    fs::permissions(p, perms);
    return p;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// True while the process runs: it exists and is not a zombie (an ended process whose parent has not
// reaped it, as an orphan in a container without an init that reaps may stay).
bool running(long pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

long read_pid(const fs::path& file) {
  return std::atol(read_file(file).c_str());
}

TEST(RunProcess, CapturesOutputsAndStatus) {
  struct Case {
    const char* script;
    int exit_code;
    int term_signal;
    std::string out;
    std::string err;
  } cases[] = {
      {"printf 'a\\nb'; printf 'oops' >&2", 0, 0, "a\nb", "oops"},
      {"printf x; exit 3", 3, 0, "x", ""},
      {"cat; echo done", 0, 0, "done\n", ""},  // standard input is closed: cat ends at once
      {"kill -TERM $$", -1, SIGTERM, "", ""},
      {"printf '\\377\\000z'", 0, 0, std::string("\xff\0z", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->term_signal, c.term_signal);
    EXPECT_EQ(r->success(), c.exit_code == 0);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r =
      sh("head -c 5000000 /dev/zero | tr '\\0' a; head -c 5000000 /dev/zero | tr '\\0' b >&2; "
         "head -c 3000000 /dev/zero | tr '\\0' c");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->out.size(), 8'000'000u);
  EXPECT_EQ(r->err, std::string(5'000'000, 'b'));
  EXPECT_EQ(r->out.find('c'), 5'000'000u);
}

TEST(RunProcess, GrandchildHoldingThePipesDoesNotKeepUsWaiting) {
  auto r = sh("sleep 600 & echo $! >&2; echo hi");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "hi\n");
  const int grandchild = std::atoi(r->err.c_str());
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, ChildGetsItsOwnProcessGroup) {
  // Field 5 of /proc/PID/stat is the process group.
  auto r = sh("cut -d' ' -f5 /proc/$$/stat; echo $$");
  ASSERT_TRUE(r.ok()) << r.error_text();
  std::istringstream in(r->out);
  long pgid = 0, pid = 0;
  in >> pgid >> pid;
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, ::getpgrp());
}

TEST(RunProcess, EnvEntriesReplaceInheritedOnes) {
  ::setenv("ORVANE_PROCESS_TEST", "old", 1);
  ::setenv("ORVANE_PROCESS_KEEP", "kept", 1);
  ProcessOptions options;
  options.env = {"ORVANE_PROCESS_TEST=new", "ORVANE_PROCESS_ADDED=1"};
  auto r = sh("env | grep '^ORVANE_PROCESS_' | sort", options);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->out, "ORVANE_PROCESS_ADDED=1\nORVANE_PROCESS_KEEP=kept\nORVANE_PROCESS_TEST=new\n");
}

TEST(RunProcess, FindsProgramsThroughTheGivenSearchPath) {
  TempDir empty, denied, good;
  denied.write("tool", "#!/bin/sh\necho denied\n", fs::perms::owner_read);
  good.write("tool", "#!/bin/sh\necho \"good $*\"\n", fs::perms::owner_all);
  const auto path = [](std::initializer_list<const TempDir*> dirs) {
    std::string p;
    for (auto* d : dirs)
      p += (p.empty() ? "" : ":") + d->path.string();
    return p;
  };
  struct Case {
    std::string search_path;
    std::string program;
    int os_error;  // 0: runs
  } cases[] = {
      {path({&empty, &good}), "tool", 0},
      {path({&denied, &good}), "tool", 0},  // not executable in the first folder: the next one serves
      {":" + path({&good}) + ":", "tool", 0},
      {path({&empty}), "tool", ENOENT},
      {path({&empty, &denied}), "tool", EACCES},
      {"", "tool", ENOENT},
      {path({&good}), "", ENOENT},
      {path({&empty}), (good.path / "tool").string(), 0},  // a path is used as it is
      {path({&good}), (empty.path / "tool").string(), ENOENT},
      {path({&good}), good.path.string(), EACCES},  // a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search_path + " " + c.program);
    ProcessOptions options;
    options.search_path = c.search_path;
    auto r = run(c.program, {"x", "y"}, options);
    if (c.os_error == 0) {
      ASSERT_TRUE(r.ok()) << r.error_text();
      EXPECT_EQ(r->out, "good x y\n");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().os_error, c.os_error);
      EXPECT_EQ(r.error_text(), c.os_error == ENOENT ? "No such file or directory (os error 2)"
                                                     : "Permission denied (os error 13)");
    }
  }
}

// A child still running at its time limit is ended with its whole process group: a grandchild too,
// also one that ignores SIGTERM (it gets SIGKILL after a short grace). The run fails with a text that
// names the limit. The script records its background job's pid; when the limit came before the
// script got that far, the run is repeated with a longer limit.
TEST(RunProcess, AChildAtItsTimeLimitIsEndedWithItsGroup) {
  for (const std::string prefix : {"", "trap '' TERM; "}) {
    SCOPED_TRACE(prefix);
    TempDir dir;
    const fs::path pid_file = dir.path / "grandchild";
    const std::string script = prefix + "sleep 1000 & echo $! > '" + pid_file.string() + ".tmp' && mv '" +
                               pid_file.string() + ".tmp' '" + pid_file.string() + "'; wait; wait";
    std::chrono::milliseconds limit(200);
    for (;;) {
      ProcessOptions options;
      options.time_limit = limit;
      auto r = sh(script, options);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().os_error, ETIME);
      const std::string shown = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " seconds"
                                                          : std::to_string(limit.count()) + " ms";
      EXPECT_EQ(r.error_text(), "sh reached its time limit of " + shown + " and was stopped");
      if (fs::exists(pid_file)) break;
      limit *= 2;
      ASSERT_LT(limit, std::chrono::minutes(2)) << "the script never got to start its job";
    }
    const long grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually([&] { return !running(grandchild); })) << "the grandchild still runs";
  }
}

// Standard output beyond its bound ends the child (output cut short would pass for the whole);
// standard error beyond its bound is cut, and the child goes on.
TEST(RunProcess, OutputBounds) {
  struct Case {
    const char* script;
    std::size_t max_out;
    std::size_t max_err;
    std::string error;  // empty: succeeds
    std::size_t out_size;
    std::string err;
  } cases[] = {
      {"yes", 1000, 1000, "sh wrote more than 1000 bytes to its standard output and was stopped", 0, ""},
      {"yes & wait", 64 * 1024, 1000, "sh wrote more than 64 KiB to its standard output and was stopped", 0,
       ""},
      {"head -c 1000 /dev/zero", 1000, 1000, "", 1000, ""},
      {"head -c 100000 /dev/zero | tr '\\0' e >&2; head -c 10 /dev/zero", 1000, 6, "", 10, "eeeeee"},
      {"yes e | head -c 3000000 >&2; head -c 10 /dev/zero", 1000, 0, "", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessOptions options;
    options.max_output_bytes = c.max_out;
    options.max_error_bytes = c.max_err;
    auto r = sh(c.script, options);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_text(), c.error);
      EXPECT_EQ(r.error().os_error, EFBIG);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out.size(), c.out_size);
    EXPECT_EQ(r->err, c.err);
  }
}

// A child starts with an empty signal mask and no handler of the agent; a signal the agent merely
// ignores stays ignored unless it is one of those a program expects at its default (SIGPIPE, ...).
TEST(RunProcess, SignalsAreResetForTheChild) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handle {};
  handle.sa_handler = [](int) {};
  struct sigaction old_pipe {
  }, old_alrm{}, old_winch{}, old_usr1{};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGALRM, &ignore, &old_alrm);
  sigaction(SIGWINCH, &handle, &old_winch);
  sigaction(SIGUSR1, &handle, &old_usr1);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  auto r = run("cat", {"/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGALRM, &old_alrm, nullptr);
  sigaction(SIGWINCH, &old_winch, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);

  ASSERT_TRUE(r.ok()) << r.error_text();
  const auto mask = [&](const std::string& field) {
    const auto at = r->out.find("\n" + field + ":\t");
    return at == std::string::npos ? ~0ULL
                                   : std::stoull(r->out.substr(at + field.size() + 3, 16), nullptr, 16);
  };
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), 0u);
  EXPECT_EQ(mask("SigCgt"), 0u);
  const unsigned long long ignored = mask("SigIgn");
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u);
  EXPECT_NE(ignored & bit(SIGALRM), 0u);
  EXPECT_EQ(ignored & bit(SIGWINCH), 0u);
}

// The children of a task die with the agent, however it ends and whichever of its threads started
// them; a detached program (the Ollama server) outlives it. The helper starts one of each, the
// task's from a thread that ends before the helper is killed with SIGKILL.
TEST(ChildrenDieWithTheAgent, WhenItIsKilled) {
  TempDir dir;
  auto helper = spawn_detached(ORVANE_ORPHAN_HELPER, {dir.path.string()});
  ASSERT_TRUE(helper.ok()) << helper.error_text();
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path / "ready"); }));
  const long task = read_pid(dir.path / "task");
  const long detached = read_pid(dir.path / "detached");
  ASSERT_GT(task, 0);
  ASSERT_GT(detached, 0);
  EXPECT_TRUE(running(task)) << "the child ended with the thread that started it";

  ::kill(*helper, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !running(task); })) << "the task's child outlived the agent";
  // Both children were signalled, if at all, when the helper ended, before the task's child ended.
  EXPECT_TRUE(running(detached)) << "the detached program ended with the agent";
  ::kill(static_cast<pid_t>(detached), SIGKILL);
  ::kill(static_cast<pid_t>(task), SIGKILL);
}

// A child may be given a working directory of its own; a program named by a relative path is still
// the one relative to the agent's.
TEST(RunProcess, WorkingDirectory) {
  TempDir dir;
  const fs::path here = fs::current_path();
  const std::string tool_dir = "orvane-process-tool-" + std::to_string(::getpid());
  fs::create_directory(tool_dir);
  const fs::path tool = fs::path(tool_dir) / "where";
  std::ofstream(tool) << "#!/bin/sh\npwd\n";
  fs::permissions(tool, fs::perms::owner_all);
  struct Case {
    std::string program;
    std::optional<std::string> working_directory;
    std::string out;  // or the error
  } cases[] = {
      {"pwd", dir.path.string(), dir.path.string() + "\n"},
      {"pwd", "/", "/\n"},
      {"pwd", std::nullopt, here.string() + "\n"},
      {"./" + tool.string(), dir.path.string(), dir.path.string() + "\n"},
      {"pwd", (dir.path / "absent").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.working_directory.value_or("(the agent's)"));
    ProcessOptions options;
    options.working_directory = c.working_directory;
    auto r = run(c.program, {}, options);
    EXPECT_EQ(r.ok() ? r->out : r.error_text(), c.out);
  }
  fs::remove_all(tool_dir);
}

TEST(RunProcess, ManyInParallelOnOneRuntime) {
  net::io_context io;
  std::vector<std::optional<Result<ProcessOutput>>> outs(16);
  for (int i = 0; i < 16; ++i) {
    std::vector<std::string> args = {"-c", "printf %s " + std::to_string(i)};
    net::co_spawn(io, store(run_process("sh", args), outs[i]), net::detached);
  }
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(outs[i].has_value());
    auto& r = *outs[i];
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->out, std::to_string(i));
  }
}

TEST(SpawnDetached, OwnSessionAndReapedAfterItEnds) {
  TempDir dir;
  const fs::path stat_file = dir.path / "stat";
  const fs::path go = dir.path / "go";
  // The child records its /proc stat line, then ends once the test lets it.
  std::string script = "cat /proc/$$/stat > '" + stat_file.string() + ".tmp'; mv '" + stat_file.string() +
                       ".tmp' '" + stat_file.string() + "'; while [ ! -e '" + go.string() +
                       "' ]; do sleep 0.05; done";
  auto pid = spawn_detached("sh", {"-c", script});
  ASSERT_TRUE(pid.ok()) << pid.error_text();
  ASSERT_TRUE(eventually([&] { return fs::exists(stat_file); }));
  // Fields after the command name: state ppid pgrp session.
  std::string stat = read_file(stat_file);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, *pid);
  EXPECT_EQ(pgrp, *pid);
  EXPECT_NE(pgrp, ::getpgrp());

  std::ofstream(go) << "";
  const fs::path proc = "/proc/" + std::to_string(*pid);
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << "left a zombie";
}

// A child gets standard input, output and error and nothing else, even descriptors the agent opened
// without close-on-exec (a socket, as Asio opens them, and a plain file); only the one descriptor a
// caller hands over on purpose is added, as descriptor 3.
TEST(ChildDescriptors, OnlyTheStandardStreamsReachAChild) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(sock, 3);
  ASSERT_GE(file, 3);
  TempDir dir;
  const int handed =
      ::open(dir.write("doc", "handed over", fs::perms::owner_read).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handed, 3);
  const fs::path listing = dir.path / "fds";
  // ls lists its own descriptors; the one it opened to read the listing (a /proc/.../fd folder) is
  // left out, so what remains is exactly what the child was started with.
  const auto open_fds = [](const std::string& listing) {
    std::istringstream lines(listing);
    std::string line, fds;
    while (std::getline(lines, line)) {
      const auto arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      const std::string target = line.substr(arrow + 4);
      if (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
          target.compare(target.size() - 3, 3, "/fd") == 0)
        continue;
      const auto space = line.rfind(' ', arrow - 1);
      fds += line.substr(space + 1, arrow - space - 1) + " ";
    }
    return fds;
  };
  struct Case {
    const char* how;
    std::function<std::string()> start;  // yields the listing
    std::string expected = "0 1 2 ";
  } cases[] = {
      {"run_process",
       [&] {
         auto r = sh("ls -l /proc/self/fd");
         return r.ok() ? open_fds(r->out) : r.error_text();
       }},
      {"run_process, handing over a descriptor",
       [&] {
         ProcessOptions options;
         options.descriptor_3 = handed;
         auto r = sh("ls -l /proc/self/fd && cat /proc/self/fd/3", options);
         return r.ok() ? open_fds(r->out) + r->out.substr(r->out.rfind('\n') + 1) : r.error_text();
       },
       "0 1 2 3 handed over"},
      {"spawn_detached",
       [&] {
         const std::string tmp = listing.string() + ".tmp";
         auto pid = spawn_detached("sh", {"-c", "ls -l /proc/self/fd > '" + tmp + "' && mv '" + tmp + "' '" +
                                                    listing.string() + "'"});
         if (!pid) return pid.error_text();
         if (!eventually([&] { return fs::exists(listing); })) return std::string("no listing");
         return open_fds(read_file(listing));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(c.start(), c.expected);
  }
  ::close(sock);
  ::close(file);
  ::close(handed);
}

TEST(SpawnDetached, CannotBeStarted) {
  ProcessOptions options;
  options.search_path = "/nonexistent-orvane";
  auto pid = spawn_detached("sh", {"-c", "true"}, options);
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().os_error, ENOENT);
}

}  // namespace
