#include "core/process.h"

#include <fcntl.h>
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
