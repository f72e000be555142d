// The command router against the loopback fakes: every name routes to its body, arguments are
// checked before a body runs, unknown names are refused, and calls overlap freely.
#include "commands/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/autostart_xdg.h"
#include "commands/fixture_system.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_ollama.h"
#include "fakes/memory_credential_store.h"
#include "hardware/hardware.h"
#include "support/recording.h"
#include "support/temp_dir.h"
#include "websocket/cloud_link.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::FakeCloud;
using orvane::testing::FakeOllama;
using orvane::testing::kUnusedServerUrl;
using orvane::testing::LogCapture;
using orvane::testing::RecordingSink;

// The request target of the link's handshake up to the token; tests append the token they expect.
const std::string kTokenPath = "/api/v1/local-agent/ws?token=";

using orvane::testing::FixtureSystem;

using orvane::testing::TempDir;

// Creates the parent folders, writes the text and sets the mode. The temporary stream closes at
// the end of its statement, so a script is complete before it can be run, and chmod is not
// narrowed by the umask as a mode given at creation would be.
void write_file(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// The router of a running agent with every collaborator replaced: a memory credential store, the
// loopback cloud and Ollama, stand-in programs for ollama and curl, a fixture machine and an
// autostart folder of its own.
class RouterTest : public ::testing::Test {
 protected:
  // Sets up every collaborator before the first runtime thread exists, so nothing here needs a
  // lock. `threads` is the number of threads that run io_, and so how many bodies can execute at
  // the same moment.
  explicit RouterTest(int threads = 2) {
    state_->set_server_url(cloud_.server_url());
    websocket::LoopOptions loop;
    // Short, so that a test which drops the connection soon sees the next one.
    loop.reconnect_delay = 100ms;
    // The link's own client points at a port without a server, while the commands use ollama_.
    // Requests counted by ollama_ therefore come from commands, and get_status can report false
    // for Ollama while detect_ollama_status reports it running.
    loop.ollama = ollama::Client("http://127.0.0.1:" + std::to_string(FakeOllama::unused_port()));
    loop.hardware = [] { return json::object(); };
    link_ = std::make_shared<CloudLink>(io_.get_executor(), state_, sink_, store_, loop);

    // `ollama --version` answers; curl hands out a script that succeeds.
    write_file(tmp_.path() / "bin/ollama", "#!/bin/sh\necho 'ollama version is 0.1.32'\n", 0755);
    write_file(tmp_.path() / "bin/curl", "#!/bin/sh\necho true\n", 0755);
    RouterOptions options;
    options.ollama.client = ollama::Client(ollama_->base_url());
    options.ollama.binary_locations = {(tmp_.path() / "none/ollama").string()};
    options.ollama.search_path = (tmp_.path() / "bin").string() + ":/usr/bin:/bin";
    // The .invalid domain is reserved and does not resolve, so even a real curl could not fetch an
    // installer from it.
    options.ollama.install_script_url = "https://example.invalid/install.sh";
    options.ollama.start_poll_period = 5ms;
    options.system = system_;
    // The entry names a fixed program path instead of the test executable, so its Exec line can be
    // compared literally.
    options.autostart =
        make_xdg_autostart(autostart_dir(), [] { return Result<std::string>("/opt/Orvane/agent"); });
    router_ = make_router(state_, link_, std::move(options));

    // Started last: from here on the members are shared with the runtime threads.
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  // The threads are joined before any member is destroyed, because they use the members and
  // because destroying a joinable std::thread ends the program. Resetting the guard alone would
  // not do: a started link keeps reconnecting, so stop() is what makes run() return with work
  // still pending.
  ~RouterTest() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  // The fixture names this folder but does not create it, so tests can check that a mere query
  // leaves it absent.
  fs::path autostart_dir() const { return tmp_.path() / "config/autostart"; }

  // Returns at once; the body runs on the threads of io_. An exception thrown by the body comes
  // out of the future's get().
  std::future<Outcome> start(std::string name, json args = json::object()) {
    return net::co_spawn(io_, router_->call(std::move(name), std::move(args)), net::use_future);
  }
  // One call to its end; a generous bound only ends a hang.
  Outcome call(std::string name, json args = json::object()) {
    // Blocks the calling thread, so it belongs on the test's thread: called from a runtime thread
    // of the one-thread fixture it would wait for work which that same thread has to do.
    auto f = start(std::move(name), std::move(args));
    // After a timeout the test is marked as failed and continues with an error value. Dropping
    // this future does not wait for the call, unlike one from std::async.
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "call did not end";
      return make_error("hung");
    }
    return f.get();
  }
  // The compact text of a successful call's result, or "error: <text>".
  std::string answer(std::string name, json args = json::object()) {
    const Outcome r = call(std::move(name), std::move(args));
    return r ? dump_compact(*r) : "error: " + r.error_text();
  }
  std::string folders() { return answer("get_watch_folders"); }

  // Declaration order matters: guard_ and link_ need io_ to exist, and destruction runs in
  // reverse, so the router and the link go before io_, the fakes and the temporary folder.
  TempDir tmp_;
  FakeCloud cloud_;
  // Held by pointer so that a test can destroy the server while a call is still waiting for it.
  std::unique_ptr<FakeOllama> ollama_ = std::make_unique<FakeOllama>();
  // Kept as a member so that tests can compute expected values from the same machine that the
  // router sees.
  std::shared_ptr<const hardware::SystemInfo> system_ = std::make_shared<FixtureSystem>();
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>(kUnusedServerUrl);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  net::io_context io_;
  // Keeps io_.run() from returning while no call is pending; otherwise the threads could end
  // before the first call.
  net::executor_work_guard<net::io_context::executor_type> guard_{io_.get_executor()};
  std::shared_ptr<CloudLink> link_;
  std::shared_ptr<Router> router_;
  std::vector<std::thread> threads_;
};

TEST_F(RouterTest, EveryCommandRoutesToItsBody) {
  ollama_->set_models({{"llama3.2:3b"}, {"nomic-embed-text:latest"}});
  write_file(tmp_.path() / "scan/notes.txt", "hello");
  const std::string scanned = (tmp_.path() / "scan").string();
  // Computed from the same fixture machine, so the get_status row checks that the command passes
  // the hardware on, not what the detector finds.
  const std::string hw = dump_compact(hardware::detect_hardware(*system_));

  // A row that gives {} for args holds a null json, not an empty object, so commands without
  // arguments are also shown to accept null.
  struct Case {
    std::string name;
    json args;
    std::string expected;  // compact result, or "error: ..."
  };
  // In an order whose effects build on each other; every command name appears.
  const std::vector<Case> cases = {
      {"get_status",
       {},
       R"({"hardware":)" + hw + R"(,"ollama_available":false,"status":"offline","ws_connected":false})"},
      {"pause_agent", {}, "null"},
      {"resume_agent", {}, "null"},
      {"set_server_url", {{"url", "http://127.0.0.1:9"}}, "null"},
      {"set_device_token", {{"token", "T"}}, "null"},
      {"add_watch_folder", {{"path", "/data/a"}}, "null"},
      {"remove_watch_folder", {{"path", "/data/none"}}, "null"},
      {"get_watch_folders", {}, R"(["/data/a"])"},
      {"get_gpu_info", {}, dump_compact(hardware::to_ordered_json(hardware::get_gpu_info(*system_)))},
      {"get_model_recommendation",
       {},
       dump_compact(hardware::to_ordered_json(hardware::get_model_recommendation(*system_)))},
      {"detect_ollama_status",
       {},
       R"({"installed":true,"version":"ollama version is 0.1.32","path":null,"running":true})"},
      {"get_ollama_models", {}, R"(["llama3.2:3b","nomic-embed-text:latest"])"},
      {"pull_ollama_model", {{"name", "qwen2.5:7b"}}, R"("Model 'qwen2.5:7b' pulled successfully")"},
      {"install_ollama", {}, R"("Ollama installed successfully")"},
      {"start_ollama", {}, "null"},
      {"is_autostart_enabled", {}, "false"},
      {"enable_autostart", {}, "null"},
      {"disable_autostart", {}, "null"},
  };
  std::map<std::string, int> seen;
  // The rows share one agent. get_status comes first because the later resume would turn "offline"
  // into "online"; the new server URL precedes the token, so the link that the token starts dials
  // port 9 and not cloud_; and removing "/data/none" must leave "/data/a" for the list that
  // follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++seen[c.name];
    EXPECT_EQ(answer(c.name, c.args), c.expected);
  }
  // scan_folder: the one entry, keys in ascending order.
  const Outcome scan = call("scan_folder", {{"path", scanned}});
  // Checked apart from the table because its answer holds a hash, a modification time and a
  // temporary path, which have no fixed text. The size of 5 is the length of "hello".
  ++seen["scan_folder"];
  ASSERT_TRUE(scan.ok()) << scan.error_text();
  ASSERT_EQ(scan->size(), 1u);
  EXPECT_EQ((*scan)[0]["file_name"], "notes.txt");
  EXPECT_EQ((*scan)[0]["file_size"], 5);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*scan)[0].items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"content_hash", "file_extension", "file_modified_at", "file_name",
                                            "file_path", "file_size", "mime_type"}));

  std::vector<std::string> names(command_names().begin(), command_names().end());
  // The 18 rows of the table and scan_folder make 19, so a command added to the router fails here
  // until it gets a case.
  EXPECT_EQ(names.size(), 19u);
  for (const auto& name : names)
    EXPECT_EQ(seen[std::string(name)], 1) << name << " is not exercised";
  // Looking up a name that was not run inserts it with a count of 0, so this comparison is no
  // check for missing names. It catches the reverse: a case whose name is not in command_names()
  // makes `seen` larger.
  EXPECT_EQ(seen.size(), names.size());
  EXPECT_TRUE(sink_->events().empty()) << "no command emits a UI event";
}

TEST_F(RouterTest, ArgumentErrorsNameTheCommandAndTheArgumentAndTouchNothing) {
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // Names are matched by case, as "Path" shows, and a null value counts as a wrong type, not as
  // missing. Arguments that are no object at all, null or an array, count as missing. The arrays
  // are spelled json::array because a braced list of string-and-value pairs becomes an object.
  const std::vector<Case> cases = {
      {"add_watch_folder", json::object(), "command add_watch_folder: missing required argument 'path'"},
      {"add_watch_folder", {{"Path", "/x"}}, "command add_watch_folder: missing required argument 'path'"},
      {"add_watch_folder",
       {{"path", 7}},
       "command add_watch_folder: argument 'path' must be a string, not number"},
      {"add_watch_folder",
       {{"path", nullptr}},
       "command add_watch_folder: argument 'path' must be a string, not null"},
      {"remove_watch_folder",
       {{"path", json::array({"/x"})}},
       "command remove_watch_folder: argument 'path' must be a string, not array"},
      {"scan_folder", json(), "command scan_folder: missing required argument 'path'"},
      {"scan_folder", json::array({"/x"}), "command scan_folder: missing required argument 'path'"},
      {"set_server_url",
       {{"url", true}},
       "command set_server_url: argument 'url' must be a string, not boolean"},
      {"set_device_token",
       {{"token", {{"t", "x"}}}},
       "command set_device_token: argument 'token' must be a string, not object"},
      {"set_device_token", json::object(), "command set_device_token: missing required argument 'token'"},
      {"pull_ollama_model",
       {{"model", "llama3"}},
       "command pull_ollama_model: missing required argument 'name'"},
      {"pull_ollama_model",
       {{"name", 3.5}},
       "command pull_ollama_model: argument 'name' must be a string, not number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(answer(c.name, c.args), "error: " + c.error);
  }
  // Nothing was touched: no folder, no URL, no token, no pull.
  EXPECT_EQ(folders(), "[]");
  // Still the URL the constructor set, so the refused boolean did not replace it.
  EXPECT_EQ(state_->server_url(), cloud_.server_url());
  EXPECT_FALSE(state_->device_token());
  EXPECT_EQ(store_->writes(), 0);
  EXPECT_FALSE(link_->started());
  EXPECT_EQ(ollama_->request_count(), 0u);

  // Other members are ignored, and so is any arguments value of a command without arguments.
  EXPECT_EQ(answer("add_watch_folder", {{"path", "/x"}, {"extra", 1}}), "null");
  // An array and a plain text stand in for the arguments here; commands that take none must not
  // look at their type.
  EXPECT_EQ(answer("get_watch_folders", json::array({1, 2})), R"(["/x"])");
  EXPECT_EQ(answer("pause_agent", json("text")), "null");
  EXPECT_EQ(answer("resume_agent", json()), "null");
}

TEST_F(RouterTest, UnknownNamesAreNotFound) {
  // Near misses of a real name: other case, a space or newline at either end, one letter short.
  // Names must match exactly, without trimming, and the error repeats the name as given, so the
  // empty one leaves the text ending in ": ". The argument is well formed, so the refusal can come
  // from the name alone.
  for (const std::string name : {"foo", "", "Get_Status", "get_status ", " get_status", "get_statu",
                                 "getStatus", "get_status\n", "emit", "__proto__"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer(name, {{"path", "/x"}}), "error: command not found: " + name);
  }
}

TEST_F(RouterTest, WatchFoldersAreAListWithoutDuplicates) {
  struct Step {
    const char* command;  // add, remove or "" for a check only
    std::string path;
    std::string list_after;
  };
  // The steps run on one list, so each list_after includes what the earlier steps left. For
  // example, removing "/a" keeps "/a/", which is a different entry.
  const Step steps[] = {
      {"add", "/a", R"(["/a"])"},
      {"add", "/b", R"(["/a","/b"])"},
      {"add", "/a", R"(["/a","/b"])"},                 // equal entry: unchanged
      {"add", "/a/", R"(["/a","/b","/a/"])"},          // byte-for-byte, no normalising
      {"add", "", R"(["/a","/b","/a/",""])"},          // no check that it exists
      {"remove", "/none", R"(["/a","/b","/a/",""])"},  // unknown: null, list kept
      {"remove", "/a", R"(["/b","/a/",""])"},          // order of the rest kept
      {"remove", "", R"(["/b","/a/"])"},
      {"add", "/é ü", R"(["/b","/a/","/é ü"])"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.command) + " " + s.path);
    // "add" and "remove" are completed to the command name here, such as "add_watch_folder".
    EXPECT_EQ(answer(std::string(s.command) + "_watch_folder", {{"path", s.path}}), "null");
    EXPECT_EQ(folders(), s.list_after);
  }
}

TEST_F(RouterTest, OverlappingAddsOfOnePathLeaveOneEntry) {
  std::vector<std::future<Outcome>> calls;
  // Odd numbers add "/same" and even ones "/other", 32 calls each on two threads. Looking for an
  // equal entry and appending must be one step under the state's lock or its like; were they
  // separate, two calls could both find nothing and both append.
  for (int i = 0; i < 64; ++i)
    calls.push_back(start("add_watch_folder", {{"path", i % 2 ? "/same" : "/other"}}));
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(dump_compact(*f.get()), "null");
  }
  const Outcome list = call("get_watch_folders");
  ASSERT_TRUE(list.ok());
  // The size alone is checked, since either path may have been added first.
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(RouterTest, PauseAndResumeSetTheStatusWhateverTheLink) {
  // Gives the status with its JSON quotes and then the connection flag, as in "offline" false, so
  // one comparison shows that pausing moves the first and not the second.
  const auto status = [&] {
    const Outcome r = call("get_status");
    return r ? dump_compact((*r)["status"]) + " " + dump_compact((*r)["ws_connected"]) : r.error_text();
  };
  EXPECT_EQ(status(), R"("offline" false)");
  EXPECT_EQ(answer("pause_agent"), "null");
  EXPECT_EQ(status(), R"("paused" false)");
  EXPECT_EQ(answer("pause_agent"), "null");
  EXPECT_EQ(status(), R"("paused" false)");
  EXPECT_EQ(answer("resume_agent"), "null");
  EXPECT_EQ(status(), R"("online" false)");  // no cloud link, still "online"
  EXPECT_EQ(answer("resume_agent"), "null");
  EXPECT_EQ(status(), R"("online" false)");
  EXPECT_TRUE(sink_->events().empty()) << "pause and resume emit nothing";
}

TEST_F(RouterTest, SetServerUrlTakesAnyTextAsItIs) {
  // No token is set in this test, so the link is not started and none of these texts is dialled.
  for (const std::string url : {"", "  not a url  ", "ftp://x", "https://api.example.test/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(answer("set_server_url", {{"url", url}}), "null");
    EXPECT_EQ(state_->server_url(), url);
  }
}

TEST_F(RouterTest, SetDeviceTokenStartsTheLoopOnceWithTheCurrentServerUrl) {
  // Capturing starts before the first token is set, so the loop's first "Connecting" line is part
  // of the count below.
  LogCapture logs{"info"};
  EXPECT_EQ(answer("set_server_url", {{"url", cloud_.server_url()}}), "null");
  // Two overlapping first calls: both stored, one loop.
  auto a = start("set_device_token", {{"token", "first-TOKEN"}});
  auto b = start("set_device_token", {{"token", "second-TOKEN"}});
  ASSERT_EQ(a.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(dump_compact(*a.get()), "null");
  EXPECT_EQ(dump_compact(*b.get()), "null");
  // Both calls write to the store, even though a single loop is started.
  EXPECT_EQ(store_->writes(), 2);
  // Waits for a message as well as the connection, so the handshake read next has been recorded.
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.connections() >= 1 && !cloud_.texts().empty(); }));
  // Either call may win the start, so the winner's target is kept and compared with that of the
  // second connection.
  const auto first = cloud_.handshakes().at(0).target;
  EXPECT_TRUE(first == kTokenPath + "first-TOKEN" || first == kTokenPath + "second-TOKEN") << first;
  // Each call writes the store, then the memory copy: either may win each, independently.
  const std::set<std::optional<std::string>> both = {"first-TOKEN", "second-TOKEN"};
  EXPECT_TRUE(both.count(state_->device_token()));
  EXPECT_TRUE(both.count(store_->stored()));

  // A later call replaces the token but starts nothing; the loop keeps its first token.
  EXPECT_EQ(answer("set_server_url", {{"url", "http://127.0.0.1:9"}}), "null");
  EXPECT_EQ(answer("set_device_token", {{"token", "third-TOKEN"}}), "null");
  EXPECT_EQ(store_->stored(), "third-TOKEN");
  EXPECT_EQ(state_->device_token(), "third-TOKEN");
  cloud_.drop();
  // The current URL is now port 9, so a second connection to cloud_ shows that the loop also kept
  // the URL it started with.
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.connections() >= 2; }));
  EXPECT_EQ(cloud_.handshakes().at(1).target, first);
  // One line for each attempt: the first connection and the one after the drop. A second loop
  // would add more.
  EXPECT_EQ(logs.count("info orvane_agent::websocket Connecting to Orvane cloud..."), 2u);
  // Every token used in this test ends in "TOKEN", so one search finds any of them in the log.
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.find("TOKEN"), std::string::npos) << line;
}

TEST_F(RouterTest, RefusedCredentialStoreStillAnswersNull) {
  LogCapture logs{"info"};
  // The refusal must not reach the page: the call answers null, the token is kept in memory, and
  // the store's own text appears in a single warning.
  store_->fail_writes("Cannot create an item in a locked collection");
  EXPECT_EQ(answer("set_device_token", {{"token", "kept-TOKEN"}}), "null");
  EXPECT_EQ(state_->device_token(), "kept-TOKEN");
  EXPECT_EQ(logs.count("warning orvane_agent Keychain store failed, using memory: Cannot create an item in a "
                       "locked collection"),
            1u);
}

TEST_F(RouterTest, OllamaErrorsPassThroughUnchanged) {
  // For this reply the test asks for a failure and leaves its wording open; the pull below checks
  // the text.
  ollama_->set_reply("/api/tags", {500, R"({"error":"boom"})"});
  ollama_->set_pull_body(R"({"error":"pull model manifest: file does not exist"})"
                         "\n");
  const Outcome models = call("get_ollama_models");
  ASSERT_FALSE(models.ok());
  const Outcome pull = call("pull_ollama_model", {{"name", "nope"}});
  ASSERT_FALSE(pull.ok());
  EXPECT_NE(pull.error_text().find("pull model manifest: file does not exist"), std::string::npos)
      << pull.error_text();
  // The router's own argument errors begin with "command NAME:", so the absence of "command "
  // shows that no such prefix was put before the body's error.
  EXPECT_EQ(pull.error_text().find("command "), std::string::npos) << "the router adds nothing";
}

TEST_F(RouterTest, AutostartCommandsKeepOneEntry) {
  const fs::path entry = autostart_dir() / "ai.orvane.agent.desktop";
  EXPECT_FALSE(fs::exists(autostart_dir())) << "nothing is created unless asked";
  EXPECT_EQ(answer("is_autostart_enabled"), "false");
  EXPECT_EQ(answer("disable_autostart"), "null");  // nothing to remove
  EXPECT_EQ(answer("enable_autostart"), "null");
  EXPECT_EQ(answer("enable_autostart"), "null");  // again: same single entry
  EXPECT_EQ(answer("is_autostart_enabled"), "true");
  ASSERT_TRUE(fs::is_regular_file(entry));
  // Counts everything in the folder, so a second entry or a leftover from writing would make it
  // more than 1.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart_dir()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newlines on both sides make this match the whole line, not a part of a longer one.
  EXPECT_NE(text.find("\nExec=/opt/Orvane/agent --hidden\n"), std::string::npos) << text;
  EXPECT_EQ(answer("disable_autostart"), "null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(answer("is_autostart_enabled"), "false");
}

TEST_F(RouterTest, AutostartFailuresAreErrorTexts) {
  // A file where the folder should be: neither root nor anyone else can write below it.
  write_file(autostart_dir(), "not a folder");
  const std::string dir = autostart_dir().string();
  EXPECT_EQ(answer("enable_autostart"), "error: cannot enable launch at startup: cannot create the folder " +
                                            dir + ": " + dir + " is not a folder");
  // Nothing can exist below a regular file, so these two answers are those for a missing entry:
  // switched off, and nothing to remove. Only enabling, which needs the folder, fails.
  EXPECT_EQ(answer("is_autostart_enabled"), "false");
  EXPECT_EQ(answer("disable_autostart"), "null");
  // A folder in place of the entry.
  fs::remove(autostart_dir());
  // A folder under the entry's name fails to be read, removed as a file or replaced by one, even
  // for root, so the test does not depend on who runs it.
  fs::create_directories(autostart_dir() / "ai.orvane.agent.desktop");
  const Outcome enabled = call("is_autostart_enabled");
  ASSERT_FALSE(enabled.ok());
  // 21 is Linux's EISDIR, the result of reading a folder as a file.
  EXPECT_EQ(enabled.error_text(), "cannot tell whether launch at startup is enabled: cannot read " + dir +
                                      "/ai.orvane.agent.desktop: Is a directory (os error 21)");
  const Outcome disabled = call("disable_autostart");
  ASSERT_FALSE(disabled.ok());
  // rfind from position 0 tests for a prefix; the system's reason that follows is left open.
  EXPECT_EQ(disabled.error_text().rfind("cannot disable launch at startup: cannot remove " + dir, 0), 0u)
      << disabled.error_text();
  const Outcome enable = call("enable_autostart");
  ASSERT_FALSE(enable.ok());
  EXPECT_EQ(enable.error_text().rfind("cannot enable launch at startup: cannot write " + dir, 0), 0u)
      << enable.error_text();
}

// One runtime thread only: a call that waits on the network must not hold up any other.
class OneThreadRouterTest : public RouterTest {
 protected:
  OneThreadRouterTest() : RouterTest(1) {}
};

TEST_F(OneThreadRouterTest, ASlowPullDoesNotHoldUpOtherCalls) {
  // The server accepts the pull but does not answer. If the pull blocked its thread instead of
  // suspending, the single runtime thread would be taken and the next call would run into its
  // 120-second bound.
  ollama_->set_hang(true);
  auto pull = start("pull_ollama_model", {{"name", "big:70b"}});
  ASSERT_TRUE(ollama_->wait_for_requests(1));  // the pull is in flight
  EXPECT_EQ(answer("add_watch_folder", {{"path", "/p"}}), "null");
  EXPECT_EQ(folders(), R"(["/p"])");
  const Outcome status = call("get_status");
  EXPECT_TRUE(status.ok());
  // This one goes through the autostart folder, so a command that touches files is shown to get
  // through as well.
  EXPECT_EQ(answer("is_autostart_enabled"), "false");
  // Answers come in the order calls finish: the pull is still waiting.
  EXPECT_EQ(pull.wait_for(0s), std::future_status::timeout);
  // Stopping the server ends the hung connection, and the pull with an error of its own.
  ollama_.reset();
  // The waiting call has to notice the closed connection by itself; nothing cancels it from this
  // side.
  ASSERT_EQ(pull.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(pull.get().ok());
}

}  // namespace
}  // namespace orvane::commands
