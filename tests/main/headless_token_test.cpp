// Where a headless run takes its device token: ORVANE_DEVICE_TOKEN, then the token file (as the
// systemd credential "device-token", or read directly in a run started by hand), then the Secret
// Service; a token file that others could read, change or replace is refused, and so is a run with
// no token at all. First the choice itself over real files, then the orvane-agent executable
// connecting to a loopback cloud, and `--set-device-token` writing the token file or failing plainly.
#include "credential/token_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.h"
#include "support/program_run.h"

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private temporary folder, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "orvane-token-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Writes `text` with `mode`, in a folder (made when missing) that only the owner can write.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0700), 0) << path.parent_path();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using testing::read_file;

struct ChoiceCase {
  const char* name;
  std::optional<std::string> environment;
  std::optional<std::string> credential;  // nothing: no credential file
  mode_t credential_mode = 0400;
  std::optional<mode_t> source_mode;  // the token file in the config folder, when it exists
  bool credentials_dir = true;
  // Expected: a token, nothing, or an error naming the file (with its fix).
  std::optional<std::string> token;
  const char* source = nullptr;  // "file": the token file read directly, named by its path
  const char* error = nullptr;   // "credential" or "source": the file the error names
  const char* reason = nullptr;  // what the error says, before the fix
  mode_t credential_folder_mode = 0700;
  mode_t source_folder_mode = 0700;
};

TEST(HeadlessToken, OrderAndModeChecks) {
  const char* env = "ORVANE_DEVICE_TOKEN";
  const char* cred = "the systemd credential device-token";
  const char* read = "can be read by other users";
  const char* changed = "can be changed by other users";
  const char* both = "can be read and changed by other users";
  const char* folder = "can be written by other users";
  const std::vector<ChoiceCase> cases = {
      {"environment beats the credential", "env-token", "cred-token", 0400, 0600, true, "env-token", env},
      {"environment beats a too open file", "env-token", "cred-token", 0644, 0644, true, "env-token", env},
      {"credential with its source private", {}, "cred-token\n", 0400, 0600, true, "cred-token", cred},
      {"credential without a source file", {}, "cred-token", 0600, {}, true, "cred-token", cred},
      {"credential keeps inner spaces, loses one CRLF", {}, " a b \r\n", 0400, {}, true, " a b ", cred},
      {"world-readable credential", {}, "cred-token", 0644, {}, true, {}, nullptr, "credential", read},
      {"group-readable credential", {}, "cred-token", 0640, {}, true, {}, nullptr, "credential", read},
      {"world-writable credential", {}, "cred-token", 0602, {}, true, {}, nullptr, "credential", changed},
      {"group-writable credential", {}, "cred-token", 0620, {}, true, {}, nullptr, "credential", changed},
      {"credential in a folder others can write",
       {},
       "cred-token",
       0400,
       {},
       true,
       {},
       nullptr,
       "credential",
       folder,
       0777},
      {"world-readable source file", {}, "cred-token", 0400, 0604, true, {}, nullptr, "source", read},
      {"group-readable source file", {}, "cred-token", 0400, 0640, true, {}, nullptr, "source", read},
      {"source file writable by group and others",
       {},
       "cred-token",
       0400,
       0622,
       true,
       {},
       nullptr,
       "source",
       changed},
      {"source file open to all", {}, "cred-token", 0400, 0666, true, {}, nullptr, "source", both},
      {"source file in a folder the group can write",
       {},
       "cred-token",
       0400,
       0600,
       true,
       {},
       nullptr,
       "source",
       folder,
       0700,
       0770},
      {"empty credential (the unit's default) falls through", {}, "", 0400, {}, true, {}},
      {"a lone line end is empty too", {}, "\n", 0400, 0644, true, {}},
      {"no credential file falls through", {}, {}, 0400, 0600, true, {}},
      {"started by hand: the token file is read directly", {}, {}, 0400, 0600, false, "cred-token", "file"},
      {"started by hand: no token file falls through", {}, {}, 0400, {}, false, {}},
      {"started by hand: a too open token file is refused",
       {},
       {},
       0400,
       0644,
       false,
       {},
       nullptr,
       "source",
       read},
      {"started by hand: a token file in an open folder is refused",
       {},
       {},
       0400,
       0600,
       false,
       {},
       nullptr,
       "source",
       folder,
       0700,
       0757},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TokenSources sources;
    sources.environment_token = c.environment;
    if (c.credentials_dir) sources.credentials_dir = dir.path / "credentials";
    fs::create_directories(dir.path / "credentials");
    const fs::path credential = dir.path / "credentials" / "device-token";
    if (c.credential) write_file(credential, *c.credential, c.credential_mode);
    ASSERT_EQ(::chmod((dir.path / "credentials").c_str(), c.credential_folder_mode), 0);
    sources.token_file = dir.path / "config" / "orvane-agent" / "device-token";
    if (c.source_mode) write_file(*sources.token_file, "cred-token\n", *c.source_mode);
    fs::create_directories(sources.token_file->parent_path());
    ASSERT_EQ(::chmod(sources.token_file->parent_path().c_str(), c.source_folder_mode), 0);

    auto got = headless_token(sources);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      const fs::path named = std::string(c.error) == "source" ? *sources.token_file : credential;
      const std::string& text = got.error_text();
      EXPECT_NE(text.find(named.string()), std::string::npos) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      const std::string fix = std::string(c.reason) == folder ? "chmod go-w " + named.parent_path().string()
                                                              : "chmod 600 " + named.string();
      EXPECT_NE(text.find(fix), std::string::npos) << text;
      EXPECT_EQ(text.find("cred-token"), std::string::npos) << "the token never shows";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error_text();
    if (!c.token) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->token, *c.token);
    EXPECT_EQ((*got)->source,
              std::string(c.source) == "file" ? "the token file " + sources.token_file->string() : c.source);
  }
}

// The check that the headless run applies, on its own (the form `doctor` reports): links are
// followed to the file, and the folder the file really lives in counts as well.
TEST(HeadlessToken, TokenFileProblem) {
  TempDir dir;
  const fs::path own = dir.path / "own", open = dir.path / "open";
  write_file(own / "private", "t", 0600);
  write_file(own / "shared", "t", 0602);
  write_file(open / "private", "t", 0600);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);  // like /tmp: sticky, but anyone can add files
  fs::create_symlink(open / "private", own / "link-into-open-folder");
  fs::create_symlink(own / "private", own / "link-to-private");
  ASSERT_EQ(::mkfifo((own / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* file;
    const char* says;  // nullptr: no problem
    fs::path names;    // the file or folder the text names
  };
  const std::vector<Case> cases = {
      {"private", nullptr, {}},
      {"absent", nullptr, {}},
      {"link-to-private", nullptr, {}},
      {"shared", "can be changed by other users (mode 0602)", own / "shared"},
      {"link-into-open-folder", "can be written by other users (mode 1777)", open},
      {"fifo", "is not a regular file", own / "fifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto problem = token_file_problem(own / c.file);
    if (c.says == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
      continue;
    }
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    EXPECT_NE(problem->find(c.names.string()), std::string::npos) << *problem;
  }
}

// Ownership can be tested only where a file can be given to another user.
TEST(HeadlessToken, FilesAndFoldersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const uid_t nobody = 65534;
  TempDir dir;
  const fs::path theirs = dir.path / "theirs", their_folder = dir.path / "their-folder";
  write_file(theirs / "device-token", "t", 0600);
  ASSERT_EQ(::chown((theirs / "device-token").c_str(), nobody, nobody), 0);
  write_file(their_folder / "device-token", "t", 0600);
  ASSERT_EQ(::chown(their_folder.c_str(), nobody, nobody), 0);

  auto file = token_file_problem(theirs / "device-token");
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find("belongs to"), std::string::npos) << *file;
  EXPECT_NE(file->find("(uid 65534)"), std::string::npos) << *file;
  EXPECT_NE(file->find("sudo chown root " + (theirs / "device-token").string()), std::string::npos) << *file;

  auto folder = token_file_problem(their_folder / "device-token");
  ASSERT_TRUE(folder.has_value());
  EXPECT_NE(folder->find("The folder " + their_folder.string()), std::string::npos) << *folder;
  EXPECT_NE(folder->find("who could replace the file"), std::string::npos) << *folder;

  // The same refusal where a run reads it: the credential copy handed over by systemd.
  TokenSources sources;
  sources.credentials_dir = theirs;
  auto got = headless_token(sources);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error_text().find("belongs to"), std::string::npos) << got.error_text();
}

TEST(HeadlessToken, CredentialThatIsNotAFileIsAnError) {
  // A folder, and a FIFO, which must not make the agent wait for a writer.
  TempDir dir;
  fs::create_directories(dir.path / "folder" / "device-token");
  fs::create_directories(dir.path / "fifo");
  ASSERT_EQ(::mkfifo((dir.path / "fifo" / "device-token").c_str(), 0600), 0);
  for (const char* sub : {"folder", "fifo"}) {
    TokenSources sources;
    sources.credentials_dir = dir.path / sub;
    auto got = headless_token(sources);
    ASSERT_FALSE(got.ok()) << sub;
    EXPECT_NE(got.error_text().find("is not a regular file"), std::string::npos) << got.error_text();
  }
}

TEST(HeadlessToken, SourcesComeFromTheEnvironmentAndTheTokenVariableIsRemoved) {
  ::setenv("ORVANE_DEVICE_TOKEN", "env-token", 1);
  ::setenv("CREDENTIALS_DIRECTORY", "/run/user/1000/credentials/orvane-agent.service", 1);
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  TokenSources s = take_token_sources_from_environment();
  EXPECT_EQ(std::getenv("ORVANE_DEVICE_TOKEN"), nullptr) << "no child program inherits the token";
  EXPECT_EQ(s.environment_token, "env-token");
  EXPECT_EQ(s.credentials_dir, fs::path("/run/user/1000/credentials/orvane-agent.service"));
  EXPECT_EQ(s.token_file, fs::path("/srv/config/orvane-agent/device-token"));

  // A relative XDG_CONFIG_HOME is invalid and ignored, as systemd's %E does; an empty variable is unset.
  ::setenv("XDG_CONFIG_HOME", "config", 1);
  ::setenv("ORVANE_DEVICE_TOKEN", "", 1);
  ::unsetenv("CREDENTIALS_DIRECTORY");
  s = take_token_sources_from_environment();
  EXPECT_FALSE(s.environment_token.has_value());
  EXPECT_FALSE(s.credentials_dir.has_value());
  EXPECT_EQ(s.token_file, fs::path("/home/someone/.config/orvane-agent/device-token"));
}

// A variable given twice is two entries of the block: the first is the token, and neither value
// may stay where /proc/PID/environ shows it, nor in the list that children inherit.
TEST(HeadlessToken, EveryCopyOfTheTokenVariableIsWiped) {
  std::string first = "ORVANE_DEVICE_TOKEN=first-SECRET", path = "PATH=/usr/bin",
              second = "ORVANE_DEVICE_TOKEN=second-SECRET", similar = "ORVANE_DEVICE_TOKENS=kept";
  std::vector<char*> block = {first.data(), path.data(), second.data(), similar.data(), nullptr};
  char** const saved = environ;
  environ = block.data();
  const TokenSources s = take_token_sources_from_environment();
  std::vector<std::string> left;
  for (char** e = environ; *e != nullptr; ++e)
    left.emplace_back(*e);
  environ = saved;

  EXPECT_EQ(s.environment_token, "first-SECRET");
  EXPECT_EQ(first, std::string(first.size(), '\0')) << "overwritten in place, name and all";
  EXPECT_EQ(second, std::string(second.size(), '\0')) << "overwritten in place, name and all";
  EXPECT_EQ(left, (std::vector<std::string>{"PATH=/usr/bin", "ORVANE_DEVICE_TOKENS=kept"}));
}

// The executable: which token reaches the cloud, or the refusal.
struct AgentRun {
  int exit_status = -1;  // -1 while running or when stopped by a signal
  std::string err;
};

class HeadlessAgent : public ::testing::Test {
 protected:
  // Starts `orvane-agent --headless` with a clean environment plus `extra`; with a keyring token, the
  // agent runs in a private Secret Service session of its own in which that token was stored first
  // (an empty one: a keyring that holds no token).
  void start(const std::vector<std::string>& extra, const std::optional<std::string>& keyring_token = {}) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_.path / "home").string(),
                                    "ORVANE_LOG=info",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvane-test-bus"};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv;
    const std::string agent = ORVANE_AGENT_BINARY, url = cloud_.server_url();
    const std::string pid_file = (dir_.path / "agent.pid").string();
    if (keyring_token) {
      env.push_back("KEYRING_TOKEN=" + *keyring_token);
      argv = {"/bin/bash",
              ORVANE_SOURCE_DIR "/scripts/with-keyring.sh",
              "sh",
              "-c",
              "{ [ -z \"$KEYRING_TOKEN\" ] || printf %s \"$KEYRING_TOKEN\" | \"$0\" --set-device-token; } && "
              "echo $$ > \"$2\" && "
              "exec \"$0\" --headless --server-url \"$1\"",
              agent,
              url,
              pid_file};
    } else {
      argv = {"/bin/sh", "-c", "echo $$ > \"$2\" && exec \"$0\" --headless --server-url \"$1\"",
              agent,     url,  pid_file};
    }
    pid_ = testing::spawn_program(argv, env, {.err = log_});
    ASSERT_GT(pid_, 0);
  }

  // Waits for the agent to end by itself (a refusal). One that is still running after a minute
  // (only to end a hang) is stopped, with exit_status -1.
  AgentRun wait_exit() {
    AgentRun r;
    int st = 0;
    pid_t ended = 0;
    for (int i = 0; i < 6000 && (ended = ::waitpid(pid_, &st, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    if (ended == pid_ && WIFEXITED(st)) r.exit_status = WEXITSTATUS(st);
    if (ended == 0) {
      r.err = read_file(log_);
      stop();
      return r;
    }
    pid_ = -1;
    r.err = read_file(log_);
    return r;
  }

  // The token of the agent's first connection; then stops the agent with SIGTERM.
  std::string connected_token() {
    std::string token;
    if (cloud_.wait_until([&] { return !cloud_.handshakes().empty(); })) {
      const std::string target = cloud_.handshakes().front().target;
      token = target.substr(target.find("token=") + 6);
    }
    stop();
    return token;
  }

  void stop() {
    if (pid_ < 0) return;
    // The agent itself gets SIGTERM, so the shells around it end as they do after any run.
    fs::path pid_file = dir_.path / "agent.pid";
    for (int i = 0; i < 3000 && read_file(pid_file).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    const std::string pid_text = read_file(pid_file);
    if (!pid_text.empty()) ::kill(std::stoi(pid_text), SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  void TearDown() override { stop(); }

  fs::path credential(const std::string& text, mode_t mode) {
    write_file(dir_.path / "credentials" / "device-token", text, mode);
    return dir_.path / "credentials";
  }
  fs::path source_file() const { return dir_.path / "home" / ".config" / "orvane-agent" / "device-token"; }

  TempDir dir_;
  fs::path log_ = dir_.path / "agent.log";
  testing::FakeCloud cloud_;
  pid_t pid_ = -1;
};

TEST_F(HeadlessAgent, EnvironmentTokenComesFirst) {
  auto creds = credential("cred-token", 0400);
  start({"ORVANE_DEVICE_TOKEN=env-token", "CREDENTIALS_DIRECTORY=" + creds.string()});
  EXPECT_EQ(connected_token(), "env-token");
  EXPECT_NE(read_file(log_).find("Using device token from ORVANE_DEVICE_TOKEN"), std::string::npos);
}

TEST_F(HeadlessAgent, CredentialComesBeforeTheSecretService) {
  auto creds = credential("cred-token\n", 0400);
  write_file(source_file(), "cred-token\n", 0600);
  start({"CREDENTIALS_DIRECTORY=" + creds.string()}, "keyring-token");
  EXPECT_EQ(connected_token(), "cred-token");
  EXPECT_NE(read_file(log_).find("Using device token from the systemd credential device-token"),
            std::string::npos);
}

TEST_F(HeadlessAgent, EmptyCredentialLeavesTheTokenToTheSecretService) {
  auto creds = credential("", 0400);
  start({"CREDENTIALS_DIRECTORY=" + creds.string()}, "keyring-token");
  EXPECT_EQ(connected_token(), "keyring-token");
}

TEST_F(HeadlessAgent, TooOpenTokenFileIsRefusedWithAClearError) {
  struct Case {
    const char* name;
    mode_t file_mode, folder_mode;
    std::string says, fix;
  };
  const fs::path file = source_file(), folder = file.parent_path();
  const std::vector<Case> cases = {
      {"world-readable", 0644, 0700,
       "The device token file " + file.string() + " can be read by other users (mode 0644)",
       "chmod 600 " + file.string()},
      {"writable by group and others", 0622, 0700, "can be changed by other users (mode 0622)",
       "chmod 600 " + file.string()},
      {"in a folder others can write", 0600, 0777,
       "The folder " + folder.string() + " of the device token file " + file.string() +
           " can be written by other users (mode 0777)",
       "chmod go-w " + folder.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = credential("cred-token", 0400);
    write_file(file, "cred-token", c.file_mode);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    start({"CREDENTIALS_DIRECTORY=" + creds.string()});
    AgentRun r = wait_exit();
    EXPECT_EQ(r.exit_status, 78);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.fix), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cred-token"), std::string::npos) << "the token never shows";
    EXPECT_TRUE(cloud_.handshakes().empty());
  }
}

// Without a token the agent could only wait for ever (under systemd: "active" while doing
// nothing). It says where a token can come from, and stops with the status the unit does not
// restart after.
TEST_F(HeadlessAgent, NoTokenAnywhereStopsWithOneLineThatSaysHow) {
  struct Case {
    const char* name;
    bool unit_credential;                      // the unit's default credential: a lone line end
    std::optional<std::string> keyring_token;  // "": a keyring that holds no token
  };
  const std::vector<Case> cases = {
      {"nothing at all and no session bus", false, {}},
      {"the unit's empty credential and no session bus", true, {}},
      {"a reachable keyring without a token", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (c.unit_credential) extra.push_back("CREDENTIALS_DIRECTORY=" + credential("\n", 0400).string());
    start(extra, c.keyring_token);
    AgentRun r = wait_exit();
    EXPECT_EQ(r.exit_status, 78) << r.err;
    std::vector<std::string> agent_lines;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.find("orvane_agent") != std::string::npos) agent_lines.push_back(line);
    ASSERT_EQ(agent_lines.size(), 1u) << r.err;
    const std::string& line = agent_lines[0];
    EXPECT_NE(line.find(" error orvane_agent: No device token found."), std::string::npos) << line;
    for (const std::string& names :
         {std::string("ORVANE_DEVICE_TOKEN"), "token file " + source_file().string(),
          std::string("\"orvane-agent --set-device-token --to-file\""), std::string("systemd credential"),
          std::string("Secret Service"), std::string("\"orvane-agent --set-device-token\"")})
      EXPECT_NE(line.find(names), std::string::npos) << names << " in " << line;
    EXPECT_TRUE(cloud_.handshakes().empty());
  }
}

TEST_F(HeadlessAgent, TokenFileIsReadDirectlyWhenStartedByHand) {
  write_file(source_file(), "file-token\n", 0600);
  start({}, "keyring-token");
  EXPECT_EQ(connected_token(), "file-token");
  EXPECT_NE(read_file(log_).find("Using device token from the token file " + source_file().string()),
            std::string::npos)
      << read_file(log_);
}

// `orvane-agent ARGS` with standard input from `input` and the environment `env`.
struct CliRun {
  int status = -1;
  std::string err;
};
CliRun run_cli(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& input) {
  std::vector<std::string> argv = {ORVANE_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::ProgramOutput ran = testing::run_program(argv, env, input);
  CliRun r;
  r.status = ran.status;
  r.err = ran.err;
  return r;
}

// The token file for the user unit: made private, replaced at once, never written through a link.
TEST(SetDeviceTokenToFile, WritesThePrivateTokenFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> before;
    bool xdg = false;  // XDG_CONFIG_HOME=<home>/xdg
    std::string input = "new-token\n";
    int status = 0;
    std::string says;  // in standard error
    std::function<void(const fs::path& home, const fs::path& file)> after;
  };
  auto written_privately = [](const fs::path& home, const fs::path& file) {
    EXPECT_EQ(read_file(file), "new-token");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"device-token"}) << "no temporary file is left";
    (void)home;
  };
  const std::vector<Case> cases = {
      {"a fresh home: every folder made private", [](const fs::path&) {}, false, "new-token\n", 0,
       "Device token written to ",
       [&](const fs::path& home, const fs::path& file) {
         written_privately(home, file);
         EXPECT_EQ(mode_of(home / ".config"), 0700u);
       }},
      {"XDG_CONFIG_HOME takes the place of ~/.config", [](const fs::path&) {}, true, "new-token\n", 0,
       "Device token written to ", written_privately},
      {"an open file in an open folder is replaced and made private",
       [](const fs::path& home) {
         const fs::path file = home / ".config/orvane-agent/device-token";
         write_file(file, "old-token", 0644);
         ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
       },
       false, "new-token\r\n", 0, "Device token written to ", written_privately},
      {"a link in the file's place is refused",
       [](const fs::path& home) {
         write_file(home / "elsewhere" / "target", "old-token", 0600);
         fs::create_directories(home / ".config/orvane-agent");
         fs::create_symlink(home / "elsewhere" / "target", home / ".config/orvane-agent/device-token");
       },
       false, "new-token\n", 1, "is a symbolic link, which is not followed or replaced",
       [](const fs::path& home, const fs::path& file) {
         EXPECT_TRUE(fs::is_symlink(file));
         EXPECT_EQ(read_file(home / "elsewhere" / "target"), "old-token");
       }},
      {"a linked folder is refused",
       [](const fs::path& home) {
         fs::create_directories(home / "elsewhere");
         fs::create_directories(home / ".config");
         fs::create_directory_symlink(home / "elsewhere", home / ".config/orvane-agent");
       },
       false, "new-token\n", 1, "is a symbolic link, which is not followed",
       [](const fs::path& home, const fs::path&) { EXPECT_TRUE(fs::is_empty(home / "elsewhere")); }},
      {"no token on standard input", [](const fs::path&) {}, false, "\n", 1,
       "No device token on standard input",
       [](const fs::path& home, const fs::path&) { EXPECT_FALSE(fs::exists(home / ".config")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir.path / "home";
    fs::create_directory(home);
    c.before(home);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
    if (c.xdg) env.push_back("XDG_CONFIG_HOME=" + (home / "xdg").string());
    const fs::path file = (c.xdg ? home / "xdg" : home / ".config") / "orvane-agent" / "device-token";
    CliRun r = run_cli({"--set-device-token", "--to-file"}, env, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("new-token"), std::string::npos) << "the token never shows";
    c.after(home, file);
  }
}

TEST_F(HeadlessAgent, TokenFileWrittenBySetDeviceTokenIsUsedByTheNextStart) {
  fs::create_directories(dir_.path / "home");
  CliRun r = run_cli({"--set-device-token", "--to-file"},
                     {"PATH=/usr/bin:/bin", "HOME=" + (dir_.path / "home").string()}, "written-token\n");
  ASSERT_EQ(r.status, 0) << r.err;
  start({});
  EXPECT_EQ(connected_token(), "written-token");
}

// Where no Secret Service answers (a server, an SSH session), --set-device-token says so plainly
// and names the token file instead of passing on only the library's words.
TEST(SetDeviceToken, WithoutASecretServiceNamesTheTokenFile) {
  TempDir dir;
  fs::create_directories(dir.path / "run");
  ASSERT_EQ(::chmod((dir.path / "run").c_str(), 0700), 0);
  const std::string home = "HOME=" + (dir.path / "home").string();
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"a bus address that leads nowhere",
       {"PATH=/usr/bin:/bin", home, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvane-test-bus"}},
      {"no bus and no display",
       {"PATH=/usr/bin:/bin", home, "XDG_RUNTIME_DIR=" + (dir.path / "run").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = run_cli({"--set-device-token"}, c.env, "some-token\n");
    EXPECT_EQ(r.status, 1);
    const std::string plain = "Could not store the device token: no Secret Service";
    EXPECT_TRUE(r.err.starts_with(plain)) << r.err;
    EXPECT_NE(r.err.find("orvane-agent --set-device-token --to-file"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The library's text, when given, comes after the plain words as their detail.
    const auto detail = r.err.find("(detail: ");
    EXPECT_NE(detail, std::string::npos) << r.err;
    for (const char* library : {"Cannot autolaunch", "Could not connect"}) {
      if (const auto at = r.err.find(library); at != std::string::npos) {
        EXPECT_GT(at, detail) << r.err;
      }
    }
    EXPECT_EQ(r.err.find("some-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane
