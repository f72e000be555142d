#include "ollama/control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_ollama.h"
#include "support/run_to_end.h"
#include "support/temp_dir.h"

namespace orvane::ollama {
namespace {
namespace fs = std::filesystem;
using orvane::testing::FakeOllama;
using orvane::testing::FakeReply;
using orvane::testing::run_to_end;

// Nothing listens on the port, so the first check of the server fails and the code goes on as if
// Ollama were down.
Client down_client() {
  return Client("http://127.0.0.1:" + std::to_string(FakeOllama::unused_port()));
}

// A temp folder with a bin/ of stand-in programs (shell scripts) that tests put on the search path.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bin()); }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path at(const std::string& rel) const { return dir_ / rel; }
  // Writes an executable script; `body` uses only shell built-ins.
  void program(const std::string& name, const std::string& body) {
    const fs::path p = bin() / name;
    // The stream is a temporary, so the file is closed at the end of this statement, before
    // anything runs it. Opening it also empties an older script of the same name, which lets loops
    // replace a program for each case.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // Only the stand-ins, nothing else: no real ollama, sh or curl.
  ControlOptions only_stand_ins(Client client) const {
    ControlOptions o;
    o.client = std::move(client);
    // Neither path exists, so an Ollama really installed on the machine cannot be found through a
    // fixed location.
    o.binary_locations = {at("none/ollama").string(), at("also-none/ollama").string()};
    // The scripts still run with this path because their first line names /bin/sh in full.
    o.search_path = bin().string();
    // At 5 ms the usual 20 polls take about a tenth of a second.
    o.start_poll_period = std::chrono::milliseconds(5);
    return o;
  }
  // The stand-ins first, then the system's sh.
  ControlOptions with_system_sh(Client client) const {
    auto o = only_stand_ins(std::move(client));
    o.search_path = bin().string() + ":/usr/bin:/bin";
    return o;
  }
  // A missing file reads as an empty string, so a comparison with expected text fails without an
  // exception.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 3000; ++i) {  // up to 30 s on a loaded machine
      if (fs::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reports the timeout to the caller, which can then assert or, on a helper thread, simply do
    // nothing.
    return false;
  }
  const orvane::testing::TempDir dir_{"orvane-ctl"};
};

// ---- detect_status / find_binary ----

TEST_F(StandIns, NothingInstalledNothingRunning) {
  const auto status = run_to_end(detect_status(only_stand_ins(down_client())));
  EXPECT_EQ(status, OllamaStatus{});

  FakeOllama server;  // some other server of this user answering on the port still counts as running
  const auto other = run_to_end(detect_status(only_stand_ins(Client(server.base_url()))));
  EXPECT_FALSE(other.installed);
  EXPECT_TRUE(other.running);
}

TEST_F(StandIns, VersionComesFromTheProgramOnTheSearchPath) {
  struct Case {
    const char* body;
    std::optional<std::string> version;
  };
  // The first script exits with 9 unless its first argument is --version, so a version proves the
  // right call; the spaces and blank line around it must be trimmed. The second prints a good
  // version but its exit status voids it. The byte \377 never occurs in UTF-8.
  const Case cases[] = {
      {"[ \"$1\" = --version ] || exit 9\nprintf '  ollama version is 0.5.7\\n\\n'",
       "ollama version is 0.5.7"},
      {"echo 'ollama version is 0.5.7'; exit 1", std::nullopt},  // failed query
      {"printf 'version \\377\\n'", std::nullopt},               // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    program("ollama", c.body);
    const auto status = run_to_end(detect_status(only_stand_ins(down_client())));
    EXPECT_EQ(status.version, c.version);
    EXPECT_EQ(status.installed, c.version.has_value());
    // The path is reported only for a binary in a fixed location, not for one found by name.
    EXPECT_EQ(status.path, std::nullopt);
  }
}

TEST_F(StandIns, BinaryInAFixedLocationOffTheSearchPath) {
  fs::create_directories(at("homebrew/bin"));
  std::ofstream(at("homebrew/bin/ollama")) << "not even executable";
  // The link itself exists but its target does not, so the search has to follow it and move on to
  // the next location.
  fs::create_symlink(at("nowhere"), at("dangling-ollama"));
  const std::vector<std::string> locations = {at("usr-local/ollama").string(), at("dangling-ollama").string(),
                                              at("homebrew/bin/ollama").string()};
  EXPECT_EQ(find_binary(locations), at("homebrew/bin/ollama").string());
  EXPECT_EQ(find_binary({at("usr-local/ollama").string()}), std::nullopt);

  auto options = only_stand_ins(down_client());
  options.binary_locations = locations;
  const auto status = run_to_end(detect_status(options));
  // Being present is enough to count as installed, even when the file cannot be run and gives no
  // version.
  EXPECT_EQ(status, (OllamaStatus{true, std::nullopt, at("homebrew/bin/ollama").string(), false}));
  // The server is started by name, so a binary off the search path cannot be started.
  const auto started = run_to_end(ensure_running(options));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error_text(), "Failed to start Ollama: No such file or directory (os error 2)");
}

// ---- ensure_running ----

TEST_F(StandIns, AnsweringServerIsNotStartedAgain) {
  FakeOllama server;
  program("ollama", "echo started > '" + at("started").string() + "'");
  const auto r = run_to_end(ensure_running(only_stand_ins(Client(server.base_url()))));
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(server.request_count(), 1u);  // one check, no polling
  EXPECT_FALSE(fs::exists(at("started")));
}

TEST_F(StandIns, StartsServeAndSucceedsOnceTheServerAnswers) {
  FakeOllama server;
  // A reply of 503 counts as not running, so the first check fails and the program gets started.
  server.set_reply("/api/tags", FakeReply{503, "{}"});  // "still starting"
  program("ollama", "echo \"$@\" > '" + at("args").string() + "'");
  // The server is made to answer only after the script has run, so success cannot come from the
  // first check. If the script never runs, the 503 stays and the start fails.
  std::thread comes_up([&] {
    if (wait_for_file(at("args"))) server.clear_reply("/api/tags");
  });
  auto options = only_stand_ins(Client(server.base_url()));
  options.start_poll_period = std::chrono::milliseconds(10);
  // 3000 rounds of 10 ms give 30 s, as long as wait_for_file waits.
  options.start_poll_rounds = 3000;
  const auto r = run_to_end(ensure_running(options));
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // process.
  comes_up.join();
  EXPECT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read(at("args")), "serve\n");
}

TEST_F(StandIns, ServerTooSlowFailsButKeepsStarting) {
  FakeOllama server;
  server.set_reply("/api/tags", FakeReply{503, "{}"});
  program("ollama", "echo \"$@\" > '" + at("args").string() + "'");
  auto options = only_stand_ins(Client(server.base_url()));
  const auto r = run_to_end(ensure_running(options));
  ASSERT_FALSE(r.ok());
  // The text always says 10s; it does not follow the poll period, which is 5 ms here.
  EXPECT_EQ(r.error_text(), "Ollama started but not responding after 10s");
  EXPECT_EQ(server.request_count(), 21u);  // the first check and 20 polls
  ASSERT_TRUE(wait_for_file(at("args")));

  server.clear_reply("/api/tags");  // the server comes up later
  // A failed start is not remembered: the same options report a running server once it answers.
  EXPECT_TRUE(run_to_end(detect_status(options)).running);
}

TEST_F(StandIns, NoOllamaToStart) {
  const auto r = run_to_end(ensure_running(only_stand_ins(down_client())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Failed to start Ollama: No such file or directory (os error 2)");
}

// ---- install ----

TEST_F(StandIns, InstallFetchesOverVerifiedHttpsOnlyAndRunsTheScript) {
  const std::string args = at("curl-args").string();
  const std::string mark = at("script-ran").string();
  struct Case {
    const char* what;
    std::string curl_body;
    std::optional<std::string> error;  // nullopt: success
    // Tells whether the mark file is expected. The two failing scripts do run, but they never
    // write the mark, so they have false here too.
    bool script_runs;
  };
  // Writes one argument per line, so the check below sees where each argument begins and ends.
  const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args + "'\n";
  // The stand-in curl records its arguments and prints `script` (then fails when `curl_fails`).
  const auto serves = [&](const std::string& script, bool curl_fails = false) {
    // The quotes around EOF stop the shell from expanding the script's text. A failing curl still
    // prints the whole script first, so the missing mark shows that nothing from a failed download
    // is run.
    return record + "cat <<'EOF'\n" + script + "\nEOF\n" +
           (curl_fails ? "echo 'curl: (22) The requested URL returned error: 404' >&2; exit 22\n" : "");
  };
  // Noise on standard error is no failure when the status is 0. A silent failure gives an empty
  // error text, and the bad byte \377 becomes U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"success", serves("echo ran > '" + mark + "'; echo noise >&2"), std::nullopt, true},
      {"download fails", serves("echo ran > '" + mark + "'", true),
       "curl: (22) The requested URL returned error: 404\n", false},
      {"script fails silently", serves("exit 3"), "", false},
      {"script error text kept, bad bytes replaced", serves("printf 'no root \\377\\n' >&2; exit 1"),
       "no root \xEF\xBF\xBD\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers of the previous case would otherwise satisfy the checks; removing a file that is
    // not there is no error.
    fs::remove(args);
    fs::remove(mark);
    program("curl", c.curl_body);
    auto options = with_system_sh(down_client());
    options.install_script_url = "https://example.invalid/install.sh";
    const auto r = run_to_end(install(options));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_text(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error_text();
    }
    EXPECT_EQ(fs::exists(mark), c.script_runs);
    // curl honours -q only as its first argument, where it skips the user's curlrc. The two
    // "=https" values limit the first request and any redirect to HTTPS.
    EXPECT_EQ(read(args),
              "-q\n-fsSL\n--proto\n=https\n--proto-redir\n=https\nhttps://example.invalid/install.sh\n");
  }
}

TEST_F(StandIns, InstallUrlIsNeverShellText) {
  // The URL is the seventh argument, after -q, -fsSL and the two protocol options with their
  // values. This curl prints nothing to standard output, so the script is empty and the install
  // succeeds.
  program("curl", "printf '%s' \"$7\" > '" + at("url").string() + "'");
  auto options = with_system_sh(down_client());
  // Tries a closing quote with a semicolon, a $( ) substitution and backticks. If the URL were
  // pasted into shell text, at least one of the three files could appear.
  options.install_script_url = "https://x.invalid/a.sh\"; touch '" + at("p1").string() + "'; $(touch '" +
                               at("p2").string() + "') `touch '" + at("p3").string() + "'`";
  const auto r = run_to_end(install(options));
  EXPECT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read(at("url")), options.install_script_url);
  EXPECT_FALSE(fs::exists(at("p1")));
  EXPECT_FALSE(fs::exists(at("p2")));
  EXPECT_FALSE(fs::exists(at("p3")));
}

TEST_F(StandIns, InstallWithoutShell) {
  // The search path holds only the empty bin folder, so sh itself is not found and the install
  // fails before any download.
  const auto r = run_to_end(install(only_stand_ins(down_client())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Install failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvane::ollama
