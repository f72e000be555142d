// The orvane-agent executable as a user runs it: diagnostics on standard output, the headless agent
// logging its start-up and stopping cleanly on a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "fakes/fake_cloud.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvane {
namespace {

struct CliRun {
  int status = -1;
  std::string out;
};

// Runs the agent with arguments, returns its exit status and standard output.
CliRun run_agent(const std::string& args) {
  CliRun r;
  std::string cmd = std::string(ORVANE_AGENT_BINARY) + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Cli, DiagnosticsPrintOneLineOfJson) {
  CliRun hw = run_agent("hardware");
  ASSERT_EQ(hw.status, 0);
  ASSERT_EQ(std::count(hw.out.begin(), hw.out.end(), '\n'), 1);
  auto rec = parse_json(hw.out);
  ASSERT_TRUE(rec.has_value()) << hw.out;
  EXPECT_EQ(rec->size(), 10u);
  EXPECT_TRUE(hw.out.starts_with("{\"cpu_cores\":"));

  CliRun rec_run = run_agent("recommend");
  ASSERT_EQ(rec_run.status, 0);
  EXPECT_TRUE(rec_run.out.starts_with("{\"recommended_model\":\"")) << rec_run.out;
  auto parsed = parse_json(rec_run.out);
  ASSERT_TRUE(parsed.has_value());
  // Both read the same memory figure, so they agree.
  EXPECT_EQ(*parsed, (*rec)["model_recommendation"]);
}

TEST(Cli, VersionHelpAndBadArguments) {
  CliRun v = run_agent("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string(ORVANE_AGENT_NAME) + " 0.2.0-beta.1\n");
  CliRun h = run_agent("--help");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--headless"), std::string::npos);
  // Usage errors exit 2, as Unix tools do: unknown option or subcommand, missing argument.
  for (const char* bad : {"--no-such-flag", "no-such-command", "scan", "ollama", "ollama pull",
                          "--server-url", "hardware --no-such-flag", "--to-file"})
    EXPECT_EQ(run_agent(bad).status, 2) << bad;
}

using FullRun = testing::ProgramOutput;

// Runs the agent with `args` and the environment `env`; both output streams are kept.
FullRun run_agent_env(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {ORVANE_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_program(argv, env);
}

// A root that cannot be scanned is an error at a terminal (the page's scan_folder keeps answering
// an empty list); a folder, even an empty one, gives its list.
TEST(Cli, ScanOfARootThatIsNotAFolderFails) {
  namespace fs = std::filesystem;
  const testing::TempDir tmp("orvane-scan");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "file.txt") << "text";
  fs::create_directory(dir / "empty");
  struct Case {
    fs::path root;
    int status;
    std::string err;  // the one line on standard error
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/nonexistent", 1, "Cannot scan /nonexistent: No such file or directory (os error 2)\n", ""},
      {dir / "file.txt", 1, "Cannot scan " + (dir / "file.txt").string() + ": not a folder\n", ""},
      {dir / "empty", 0, "", "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    FullRun r = run_agent_env({"scan", c.root.string()}, {"PATH=/usr/bin:/bin", "HOME=/tmp"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
  fs::remove_all(dir);
}

TEST(Cli, HeadlessLogsProbeAndStopsCleanlyOnSigterm) {
  namespace fs = std::filesystem;
  fs::path log = fs::temp_directory_path() / ("orvane-cli-test-" + std::to_string(::getpid()) + ".log");
  testing::FakeCloud cloud;
  // A run without a token stops at once (see headless_token_tests), so this one has one.
  const pid_t pid = testing::spawn_program(
      {ORVANE_AGENT_BINARY, "--headless", "--server-url", cloud.server_url()},
      {"ORVANE_LOG=info", "PATH=/usr/bin:/bin", "HOME=/nonexistent", "ORVANE_DEVICE_TOKEN=probe-token"},
      {.err = log});
  ASSERT_GT(pid, 0);

  auto read_log = [&] {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The probe's outcome is logged once, whichever it is on this machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_log();
    if (text.find("Ollama not available") != std::string::npos ||
        text.find("Ollama detected and available") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(text.find(" info orvane_agent: Ollama "), std::string::npos) << text;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::remove(log);
}

// True once `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ended(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A headless agent with its token in the environment (given twice, as a careless wrapper script
// can), running an OCR task whose tesseract (a stand-in that starts a grandchild and waits) never
// ends: neither value can be read from /proc/PID/environ or from the child's environment, and
// SIGTERM ends the task's programs along with the agent.
TEST(Cli, HeadlessHidesTheTokenAndEndsTaskChildrenOnSigterm) {
  namespace fs = std::filesystem;
  const testing::TempDir tmp("orvane-cli");
  const fs::path dir = tmp.path();
  fs::create_directory(dir / "stubs");
  const fs::path pids = dir / "pids";
  std::ofstream(dir / "stubs" / "tesseract")
      << "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nenv > '" << (dir / "child-env").string()
      << "'\nsleep 600 &\necho $$ $! > '" << pids.string() << ".tmp'\nmv '" << pids.string() << ".tmp' '"
      << pids.string() << "'\nwait\n";
  fs::permissions(dir / "stubs" / "tesseract", fs::perms::owner_all);
  // Only a file that begins as an image reaches tesseract: a PNM header, read by the stand-in alone.
  std::ofstream(dir / "scan.png") << "P2\n# a stand-in image, read only by a stub tesseract\n";

  testing::FakeCloud cloud;
  std::string bin = ORVANE_AGENT_BINARY;
  std::string server_url = cloud.server_url();
  const std::string secret = "SECRET-from-env-42", second = "SECOND-copy-43";
  const pid_t pid = testing::spawn_program(
      {bin, "--headless", "--server-url", server_url},
      {"ORVANE_DEVICE_TOKEN=tok:" + secret, "PATH=" + (dir / "stubs").string() + ":/usr/bin:/bin",
       "HOME=/tmp", "ORVANE_DEVICE_TOKEN=tok:" + second});
  ASSERT_GT(pid, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  ASSERT_TRUE(cloud.wait_until([&] { return !cloud.texts().empty(); }));  // connected with the token
  EXPECT_NE(cloud.handshakes().front().target.find("token=tok:" + secret), std::string::npos)
      << "the first copy is the token";
  std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environ_block((std::istreambuf_iterator<char>(environ_file)),
                                  std::istreambuf_iterator<char>());
  EXPECT_NE(environ_block.find("PATH="), std::string::npos);
  EXPECT_EQ(environ_block.find(secret), std::string::npos);
  EXPECT_EQ(environ_block.find(second), std::string::npos);
  EXPECT_EQ(environ_block.find("ORVANE_DEVICE_TOKEN"), std::string::npos);

  cloud.send_text(json{
      {"type", "task_assign"},
      {"data",
       {{"task_id", "t1"}, {"task_type", "ocr"}, {"payload", {{"file_path", (dir / "scan.png").string()}}}}}}
                      .dump());
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); }));
  long child = 0, grandchild = 0;
  std::ifstream(pids) >> child >> grandchild;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  std::ifstream child_env_file(dir / "child-env");
  const std::string child_env((std::istreambuf_iterator<char>(child_env_file)),
                              std::istreambuf_iterator<char>());
  EXPECT_NE(child_env.find("PATH="), std::string::npos);
  EXPECT_EQ(child_env.find("ORVANE_DEVICE_TOKEN"), std::string::npos) << child_env;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(eventually([&] { return ended(child) && ended(grandchild); }));
  if (!ended(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  if (!ended(child)) ::kill(static_cast<pid_t>(child), SIGKILL);
  fs::remove_all(dir);
}

// The token variable leaves the environment in every mode, not only in a headless run: here the
// `ollama status` face, whose child program (`ollama --version`) must not inherit it.
TEST(Cli, ChildProgramsOfEveryModeDoNotSeeTheToken) {
  namespace fs = std::filesystem;
  const testing::TempDir tmp("orvane-cli");
  const fs::path dir = tmp.path();
  fs::create_directory(dir / "stubs");
  std::ofstream(dir / "stubs" / "ollama")
      << "#!/bin/sh\nenv > '" << (dir / "child-env").string() << "'\necho 'ollama version is 0.0.1'\n";
  fs::permissions(dir / "stubs" / "ollama", fs::perms::owner_all);
  FullRun r = run_agent_env({"ollama", "status"}, {"ORVANE_DEVICE_TOKEN=first-SECRET",
                                                   "PATH=" + (dir / "stubs").string() + ":/usr/bin:/bin",
                                                   "HOME=/tmp", "ORVANE_DEVICE_TOKEN=second-SECRET"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0.0.1"), std::string::npos) << r.out;  // the stand-in ran
  std::ifstream in(dir / "child-env");
  const std::string child_env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(child_env.find("PATH="), std::string::npos);
  EXPECT_EQ(child_env.find("ORVANE_DEVICE_TOKEN"), std::string::npos) << child_env;
  fs::remove_all(dir);
}

// The desktop agent, run by cli_tests_desktop under Xvfb in a private keyring session: neither the
// agent's /proc/PID/environ nor its WebKit child processes show the token.
TEST(DesktopAgent, EnvironmentTokenIsWipedAndChildrenDoNotSeeIt) {
  const char* enabled = std::getenv("ORVANE_DESKTOP_TEST");
  if (enabled == nullptr || std::string(enabled) != "1" || std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "run by cli_tests_desktop";
  namespace fs = std::filesystem;
  const testing::TempDir tmp("orvane-desktop");
  const fs::path dir = tmp.path();
  const fs::path log = dir / "agent.log";
  std::vector<std::string> env_store = {"ORVANE_DEVICE_TOKEN=first-SECRET", "ORVANE_LOG=info",
                                        "PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                        "ORVANE_DEVICE_TOKEN=second-SECRET"};
  for (const char* name :
       {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"})
    if (const char* value = std::getenv(name)) env_store.push_back(std::string(name) + "=" + value);
  const pid_t pid = testing::spawn_program({ORVANE_AGENT_BINARY}, env_store, {.err = log});
  ASSERT_GT(pid, 0);

  auto read_text = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto children = [&] {
    std::vector<long> out;
    std::error_code ec;  // no throw if the agent has just ended
    for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && task != end;
         task.increment(ec)) {
      std::ifstream in(task->path() / "children");
      for (long child = 0; in >> child;)
        out.push_back(child);
    }
    return out;
  };
  // The page is loaded by WebKit's own processes, which the agent starts as its children.
  struct Reaper {
    pid_t pid;
    bool ended = false;
    bool gone() {
      int status = 0;
      if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
      return ended;
    }
    ~Reaper() {
      if (!gone() && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } agent{pid};
  // A child means that main has run past its first step, where the token leaves the environment.
  // Some children are short-lived: the check waits for one whose environment it could read.
  int read = 0;
  std::vector<long> leaked;
  ASSERT_TRUE(eventually([&] {
    if (agent.gone()) return true;
    for (long child : children()) {
      const std::string theirs = read_text("/proc/" + std::to_string(child) + "/environ");
      if (theirs.empty()) continue;  // ended meanwhile
      ++read;
      if (theirs.find("ORVANE_DEVICE_TOKEN") != std::string::npos ||
          theirs.find("SECRET") != std::string::npos)
        leaked.push_back(child);
    }
    return read > 0;
  }));
  ASSERT_FALSE(agent.gone()) << read_text(log);
  EXPECT_TRUE(leaked.empty());
  const std::string own = read_text("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(own.find("PATH="), std::string::npos);
  EXPECT_EQ(own.find("ORVANE_DEVICE_TOKEN"), std::string::npos);
  EXPECT_EQ(own.find("SECRET"), std::string::npos);
  // WebKit's processes end by themselves once the agent has gone.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  agent.ended = true;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane
