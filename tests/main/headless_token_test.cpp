// Where a headless run takes its device token: ORVANE_DEVICE_TOKEN, then the systemd credential
// "device-token", then the Secret Service; a token file that others can read is refused. First the
// choice itself over real files, then the orvane-agent executable connecting to a loopback cloud.
#include "main/token_source.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.h"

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

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ChoiceCase {
  const char* name;
  std::optional<std::string> environment;
  std::optional<std::string> credential;  // nothing: no credential file
  mode_t credential_mode = 0400;
  std::optional<mode_t> source_mode;  // the unit's source file in the config folder, when it exists
  bool credentials_dir = true;
  // Expected: a token, nothing, or an error naming the file (with "chmod 600" when too open).
  std::optional<std::string> token;
  const char* source = nullptr;
  const char* error = nullptr;  // "credential" or "source": the file the error names
};

TEST(HeadlessToken, OrderAndModeChecks) {
  const char* env = "ORVANE_DEVICE_TOKEN";
  const char* cred = "the systemd credential device-token";
  const std::vector<ChoiceCase> cases = {
      {"environment beats the credential", "env-token", "cred-token", 0400, 0600, true, "env-token", env},
      {"environment beats a too open file", "env-token", "cred-token", 0644, 0644, true, "env-token", env},
      {"credential with its source private", {}, "cred-token\n", 0400, 0600, true, "cred-token", cred},
      {"credential without a source file", {}, "cred-token", 0600, {}, true, "cred-token", cred},
      {"credential keeps inner spaces, loses one CRLF", {}, " a b \r\n", 0400, {}, true, " a b ", cred},
      {"world-readable credential", {}, "cred-token", 0644, {}, true, {}, nullptr, "credential"},
      {"group-readable credential", {}, "cred-token", 0640, {}, true, {}, nullptr, "credential"},
      {"world-readable source file", {}, "cred-token", 0400, 0604, true, {}, nullptr, "source"},
      {"group-readable source file", {}, "cred-token", 0400, 0640, true, {}, nullptr, "source"},
      {"empty credential (the unit's default) falls through", {}, "", 0400, {}, true, {}},
      {"a lone line end is empty too", {}, "\n", 0400, 0644, true, {}},
      {"no credential file falls through", {}, {}, 0400, 0600, true, {}},
      {"no credentials folder falls through", {}, {}, 0400, 0644, false, {}},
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
    sources.token_file = dir.path / "config" / "orvane-agent" / "device-token";
    if (c.source_mode) write_file(*sources.token_file, "cred-token\n", *c.source_mode);

    auto got = headless_token(sources);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      const fs::path named = std::string(c.error) == "source" ? *sources.token_file : credential;
      EXPECT_NE(got.error_text().find(named.string()), std::string::npos) << got.error_text();
      EXPECT_NE(got.error_text().find("can be read by other users"), std::string::npos) << got.error_text();
      EXPECT_NE(got.error_text().find("chmod 600 " + named.string()), std::string::npos) << got.error_text();
      EXPECT_EQ(got.error_text().find("cred-token"), std::string::npos) << "the token never shows";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error_text();
    if (!c.token) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->token, *c.token);
    EXPECT_EQ((*got)->source, c.source);
  }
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

// The executable: which token reaches the cloud, or the refusal.
struct AgentRun {
  int exit_status = -1;  // -1 while running or when stopped by a signal
  std::string err;
};

class HeadlessAgent : public ::testing::Test {
 protected:
  // Starts `orvane-agent --headless` with a clean environment plus `extra`; with a keyring token, the
  // agent runs in a private Secret Service session of its own in which that token was stored first.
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
              "printf %s \"$KEYRING_TOKEN\" | \"$0\" --set-device-token && echo $$ > \"$2\" && "
              "exec \"$0\" --headless --server-url \"$1\"",
              agent,
              url,
              pid_file};
    } else {
      argv = {"/bin/sh", "-c", "echo $$ > \"$2\" && exec \"$0\" --headless --server-url \"$1\"",
              agent,     url,  pid_file};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args, envp;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits for the agent to end by itself (a refusal).
  AgentRun wait_exit() {
    AgentRun r;
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st)) r.exit_status = WEXITSTATUS(st);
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
  auto creds = credential("cred-token", 0400);
  write_file(source_file(), "cred-token", 0644);
  start({"CREDENTIALS_DIRECTORY=" + creds.string()});
  AgentRun r = wait_exit();
  EXPECT_EQ(r.exit_status, 78);
  EXPECT_NE(r.err.find("The device token file " + source_file().string() +
                       " can be read by other users (mode 0644)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("chmod 600 " + source_file().string()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cred-token"), std::string::npos) << "the token never shows";
  EXPECT_TRUE(cloud_.handshakes().empty());
}

}  // namespace
}  // namespace orvane
