// The XDG autostart entry: where it goes, what it holds (checked with desktop-file-validate and read
// back with GLib's own key-file and argument parsers), and the product router writing it in the
// folder that XDG_CONFIG_HOME names.
#include "commands/autostart_xdg.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/router.h"
#include "fakes/memory_credential_store.h"
#include "support/recording.h"
#include "websocket/cloud_link.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test of this program sees a home and a config folder of its own: nothing here may touch
// the real user's autostart folder. Set before any test starts a thread.
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-xdg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static inline fs::path root_;
};
[[maybe_unused]] ::testing::Environment* const kPrivateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHome);

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs desktop-file-validate on `file`; its exit status and its whole output.
std::pair<int, std::string> validate(const fs::path& file) {
  const std::string command = std::string(DESKTOP_FILE_VALIDATE) + " '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr)
    out += buf;
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The program and arguments that a desktop reads from the entry's Exec line: the key file's string
// unescaping (GKeyFile), %% back to %, then the quoting rules (g_shell_parse_argv, which follows
// the same rules inside double quotes).
std::vector<std::string> exec_argv(const std::string& entry) {
  std::vector<std::string> out;
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    g_key_file_free(kf);
    return out;
  }
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &error);
  g_key_file_free(kf);
  if (exec == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return out;
  }
  std::string line;
  for (const char* p = exec; *p != '\0'; ++p) {
    line += *p;
    if (*p == '%' && p[1] == '%') ++p;
  }
  g_free(exec);
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, &error)) {
    ADD_FAILURE() << error->message << " in " << line;
    g_error_free(error);
    return out;
  }
  for (gint i = 0; i < argc; ++i)
    out.emplace_back(argv[i]);
  g_strfreev(argv);
  return out;
}

TEST(XdgAutostart, FolderFollowsTheXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg/autostart"},
      {"/cfg/", "/home/u", "/cfg/autostart"},
      {nullptr, "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},              // empty: unset
      {"relative/cfg", "/home/u", "/home/u/.config/autostart"},  // relative: ignored
      {"/with space/$x", "/home/u", "/with space/$x/autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    const auto dir = xdg_autostart_dir(c.xdg, c.home);
    ASSERT_TRUE(dir.ok()) << dir.error_text();
    EXPECT_EQ(dir->lexically_normal().string(), fs::path(c.expected).lexically_normal().string());
  }
  // Without HOME, the user database's home folder.
  const auto fallback = xdg_autostart_dir(nullptr, nullptr);
  ASSERT_TRUE(fallback.ok()) << fallback.error_text();
  EXPECT_TRUE(fallback->is_absolute());
  EXPECT_EQ(fallback->filename(), "autostart");
  EXPECT_EQ(xdg_entry_file_name(), "ai.orvane.agent.desktop");
}

TEST(XdgAutostart, EntryIsValidAndStartsThisPathHidden) {
  const fs::path dir = PrivateHome::root_ / "validate";
  fs::create_directories(dir);
  // Paths with every character that needs quoting or escaping in an Exec line.
  const std::vector<std::string> paths = {
      "/usr/bin/orvane-agent",
      "/opt/Orvane Agent/orvane-agent",
      R"(/tmp/a"b'c\d$e`f/100%/x;y&z|w<>~*?#(1))",
      "/home/é/Äpps/agent=1",
      "/home/u/%f%%",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto entry = xdg_desktop_entry(path);
    ASSERT_TRUE(entry.ok()) << entry.error_text();
    EXPECT_EQ(exec_argv(*entry), (std::vector<std::string>{path, "--hidden"}));
    const fs::path file = dir / "ai.orvane.agent.desktop";
    std::ofstream(file) << *entry;
    const auto [status, output] = validate(file);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "") << "no error, warning or hint";
  }
  const auto plain = xdg_desktop_entry("/usr/bin/orvane-agent");
  ASSERT_TRUE(plain.ok());
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Orvane Agent\n",
                           "\nExec=/usr/bin/orvane-agent --hidden\n", "\nIcon=ai.orvane.agent\n",
                           "\nX-GNOME-Autostart-enabled=true\n"})
    EXPECT_NE(plain->find(line), std::string::npos) << line;
  EXPECT_EQ(plain->rfind("[Desktop Entry]\n", 0), 0u);

  // What an Exec line cannot carry is refused, not written half-right.
  for (const std::string& bad :
       {std::string("/tmp/new\nline"), std::string("/tmp/tab\there"), std::string("/tmp/\xff\xfe")}) {
    const auto entry = xdg_desktop_entry(bad);
    EXPECT_FALSE(entry.ok());
  }
  EXPECT_EQ(quote_exec_argument("/tmp/\x7f").error_text(), "the program path holds a control character");
  EXPECT_EQ(quote_exec_argument("/tmp/\xff").error_text(), "the program path is not valid UTF-8");
}

TEST(XdgAutostart, EntrySwitchedOffCountsAsDisabled) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},  // another group
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xdg_entry_enabled(c.text), c.enabled);
  }
}

TEST(XdgAutostart, EnableCreatesMissingFoldersPrivateAndReplacesTheEntryWhole) {
  const fs::path dir = PrivateHome::root_ / "deep/new/config/autostart";
  std::string exe = "/first/agent";
  auto autostart = make_xdg_autostart(dir, [&] { return Result<std::string>(exe); });
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_EQ(fs::status(PrivateHome::root_ / "deep").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "ai.orvane.agent.desktop").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  exe = "/moved/agent";
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_EQ(exec_argv(read_text(dir / "ai.orvane.agent.desktop")),
            (std::vector<std::string>{"/moved/agent", "--hidden"}));
  // A path the entry cannot hold leaves the old entry as it was.
  exe = "/bad\npath";
  const auto refused = autostart->enable();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(),
            "cannot enable launch at startup: the program path holds a control character");
  EXPECT_EQ(exec_argv(read_text(dir / "ai.orvane.agent.desktop")),
            (std::vector<std::string>{"/moved/agent", "--hidden"}));
  // A user who switched it off in the desktop's settings sees it off.
  std::ofstream(dir / "ai.orvane.agent.desktop", std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(*autostart->is_enabled(), false);
  exe = "/moved/agent";
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_EQ(*autostart->is_enabled(), true);

  // No folder could be found: each command says so.
  auto lost =
      make_xdg_autostart(make_error("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME "
                                    "names a folder"));
  EXPECT_EQ(lost->enable().error_text(),
            "cannot enable launch at startup: cannot find the autostart folder: neither XDG_CONFIG_HOME nor "
            "HOME names a folder");
  EXPECT_EQ(lost->disable().error_text().rfind("cannot disable launch at startup: ", 0), 0u);
  EXPECT_EQ(lost->is_enabled().error_text().rfind("cannot tell whether launch at startup is enabled: ", 0),
            0u);
}

// Which path the entry names when the running program's file is gone: after an update replaced it,
// /proc/self/exe reads "PATH (deleted)", and PATH holds the new version.
TEST(XdgAutostart, TheInstalledPathIsTakenForAFileThatWasReplaced) {
  const fs::path dir = PrivateHome::root_ / "installed";
  fs::create_directories(dir / "folder");
  const auto make = [&](const char* name, fs::perms perms) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    fs::permissions(dir / name, perms);
  };
  make("agent", fs::perms::owner_all);
  make("plain", fs::perms::owner_read | fs::perms::owner_write);
  make("odd (deleted)", fs::perms::owner_all);
  make("running", fs::perms::owner_all);  // the file that was replaced, still open
  const std::string gone = "cannot find this program's path: ";
  struct Case {
    std::string link;      // what /proc/self/exe reads
    std::string running;   // the file the program runs from
    std::string expected;  // the path, or the error text
  } cases[] = {
      {"agent", "agent", "agent"},
      {"agent (deleted)", "running", "agent"},
      {"odd (deleted)", "odd (deleted)", "odd (deleted)"},  // a name that really ends so
      {"plain (deleted)", "running",
       "error: " + gone +
           "{dir}/plain was removed while the agent ran, and "
           "no program is there now"},
      {"folder (deleted)", "running",
       "error: " + gone +
           "{dir}/folder was removed while the agent ran, and "
           "no program is there now"},
      {"absent (deleted)", "running",
       "error: " + gone +
           "{dir}/absent was removed while the agent ran, and "
           "no program is there now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    struct stat running {};
    ASSERT_EQ(::stat((dir / c.running).c_str(), &running), 0);
    const auto found = installed_executable((dir / c.link).string(), running);
    std::string expected = c.expected;
    if (expected.starts_with("error: ")) {
      expected.replace(expected.find("{dir}"), 5, dir.string());
    } else {
      expected = (dir / expected).string();
    }
    EXPECT_EQ(found ? *found : "error: " + found.error_text(), expected);
  }
}

// The same for the real program: a copy of a probe that reports the path it finds for itself, with
// its file replaced (a new file renamed over it, as an update does) while it runs.
TEST(XdgAutostart, ARunningProgramWhoseFileWasReplacedFindsItsInstalledPath) {
  const fs::path dir = PrivateHome::root_ / "probe";
  fs::create_directories(dir);
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "left alone");
    const fs::path file = dir / (replace ? "replaced-agent" : "agent");
    fs::copy_file(EXE_PROBE_PATH, file, fs::copy_options::overwrite_existing);
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::string program = file.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    ASSERT_EQ(spawned, 0);
    FILE* out = ::fdopen(from_child[0], "r");
    char line[4096] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "ready\n");
    if (replace) {
      fs::copy_file(EXE_PROBE_PATH, dir / "new-version");
      fs::rename(dir / "new-version", file);
    }
    ASSERT_EQ(::write(to_child[1], "\n", 1), 1);
    ::close(to_child[1]);
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    std::fclose(out);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(std::string(line), file.string() + "\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The router of the product (make_router with the state and the link alone) writes the entry where
// XDG_CONFIG_HOME says, for this very executable, and it validates.
TEST(XdgAutostart, ProductRouterWritesTheEntryOfThisExecutable) {
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto state = std::make_shared<AgentState>(orvane::testing::kUnusedServerUrl);
  auto link = std::make_shared<CloudLink>(io.get_executor(), state,
                                          std::make_shared<orvane::testing::RecordingSink>(),
                                          std::make_shared<MemoryCredentialStore>());
  auto router = make_router(state, link);
  const auto call = [&](const char* name) {
    auto f = net::co_spawn(io, router->call(name, json::object()), net::use_future);
    EXPECT_EQ(f.wait_for(120s), std::future_status::ready);
    const Outcome r = f.get();
    return r ? dump_compact(*r) : "error: " + r.error_text();
  };
  const fs::path entry = PrivateHome::root_ / "config/autostart/ai.orvane.agent.desktop";
  EXPECT_EQ(call("is_autostart_enabled"), "false");
  EXPECT_FALSE(fs::exists(entry.parent_path())) << "nothing is created unless asked";
  EXPECT_EQ(call("enable_autostart"), "null");
  EXPECT_EQ(call("is_autostart_enabled"), "true");
  EXPECT_EQ(exec_argv(read_text(entry)),
            (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--hidden"}));
  const auto [status, output] = validate(entry);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(call("disable_autostart"), "null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("is_autostart_enabled"), "false");
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace orvane::commands
