// The command-line faces: one line of JSON on standard output and status 0, or the error text on
// standard error and status 1. Runs the real orvane-agent binary with stand-ins on its PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_util.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

class CliFaces : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "bin"); }
  void program(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the agent with `args` (already shell-quoted) and the stand-ins first on its PATH.
  Outcome agent(const std::string& args) {
    const std::string cmd = "PATH='" + (dir_ / "bin").string() +
                            ":/usr/bin:/bin' '" ORVANE_AGENT_BINARY "' " + args + " </dev/null >'" +
                            (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
    const int raw = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = slurp(dir_ / "out");
    o.err = slurp(dir_ / "err");
    return o;
  }
  const orvane::testing::TempDir tmp_{"orvane-cli"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(CliFaces, ScanPrintsTheEntriesAsOneLine) {
  fs::create_directories(dir_ / "docs/node_modules");
  std::ofstream(dir_ / "docs/a.txt") << "hello";
  std::ofstream(dir_ / "docs/node_modules/x.js") << "x";
  const auto o = agent("scan '" + (dir_ / "docs").string() + "'");
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  const auto j = orvane::parse_json(o.out);
  ASSERT_TRUE(j && j->is_array() && j->size() == 1u) << o.out;
  EXPECT_EQ((*j)[0]["file_path"], (dir_ / "docs/a.txt").string());
  EXPECT_EQ((*j)[0]["content_hash"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  // A root that does not exist is an error of the command line (the page's scan_folder answers []).
  const auto missing = agent("scan '" + (dir_ / "absent").string() + "'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find((dir_ / "absent").string()), std::string::npos) << missing.err;
}

TEST_F(CliFaces, OllamaStatusAndInstallFailure) {
  program("ollama", "echo 'ollama version is 9.9.9'");
  const auto status = agent("ollama status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.rfind(R"({"installed":true,"version":"ollama version is 9.9.9","path":)", 0), 0u)
      << status.out;

  program("curl", "echo 'curl: (6) Could not resolve host: ollama.com' >&2; exit 6");
  const auto install = agent("ollama install");
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err,
            "curl: (6) Could not resolve host: ollama.com\n\n");  // the error text, then a newline
}

}  // namespace
