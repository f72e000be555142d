/*
 * Checks what handle_server_message does with parsed server messages: tasks are run and reported,
 * config updates lead to model pulls, and other types do no more than log. The fixture runs the
 * handler on an io_context with its own thread and feeds sink events, log lines, sent text and
 * task runs through one callback into a single journal, so a test can compare their order across
 * sources. Model pulls may go on after the handler has finished, so the config tests wait for a
 * log line or an event count before they look at results. The last test leaves the fixture and
 * drives one shared context from four threads, with a gate on the fake server that holds a pull
 * open.
 */
#include "websocket/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_ollama.h"
#include "support/recording.h"

namespace orvane::websocket {
namespace {

using orvane::testing::FakeOllama;
using orvane::testing::LogCapture;
using orvane::testing::RecordingSink;

class JournalWriter final : public MessageWriter {
 public:
  // The callback is the writer's sole output. Each send reports success, so the handler under test
  // sees a connection that accepts all its messages.
  explicit JournalWriter(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
  awaitable<bool> send_text(std::string text) override {
    note_("send " + text);
    co_return true;
  }

 private:
  std::function<void(const std::string&)> note_;
};

// Runs handle_server_message on a runtime of its own and journals everything it does, in order.
class HandlerTest : public ::testing::Test {
 protected:
  // The thread starts while mu_, journal_, writer_ and context_ are still unconstructed, as they
  // are declared after it. Nothing may be posted to io_ before the constructor body has filled
  // them in; until then run() just idles on the guard.
  HandlerTest() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {
    // Copies of this lambda go to the sink, the log capture, the writer and run_task. It is called
    // from the runtime thread while the test thread reads the journal, hence the lock.
    auto note = [this](const std::string& entry) {
      std::lock_guard lock(mu_);
      journal_.push_back(entry);
    };
    sink_->set_journal(note);
    logs_.set_journal(note);
    writer_ = std::make_shared<JournalWriter>(note);
    context_.ollama = ollama::Client(ollama_.base_url());
    // The journal entry is made before the type is looked at, so an unknown or crashing task still
    // shows up as run. The type is written raw and the payload as compact JSON: an absent payload
    // gives "run nope null".
    context_.run_task = [this, note](std::string type, json payload) -> awaitable<Result<json>> {
      note("run " + type + " " + dump_compact(payload));
      if (type == "chat") co_return json{{"reply", "hi"}};
      if (type == "crash") throw std::runtime_error("boom");
      // An int does not derive from std::exception, so a catch (...) is needed to stop it. There
      // is no text to read from it, which is why the expected error says "unknown failure" where
      // the other crash says "boom".
      if (type == "odd crash") throw 42;
      co_return make_error("Unknown task type: " + type);
    };
  }
  // Without the reset, run() would not return and join() would block. io_ is not stopped, so pulls
  // still under way finish first, while the sink, fake server and journal they use are alive.
  ~HandlerTest() override {
    guard_.reset();
    thread_.join();
  }

  // Blocks until the handler coroutine ends, whether it returns or throws, since the completion
  // callback sets the promise in both cases. The text is parsed on the calling thread, so it must
  // be valid JSON. Pulls begun by the message may still be running on return.
  void handle(const std::string& text) {
    std::promise<void> done;
    net::co_spawn(io_, handle_server_message(json::parse(text), sink_, writer_, context_),
                  [&](const std::exception_ptr&) { done.set_value(); });
    done.get_future().wait();
  }
  // Returns a copy taken under the lock, so the caller can compare it while the runtime thread
  // goes on appending.
  std::vector<std::string> journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    journal_.clear();
  }

  FakeOllama ollama_;
  LogCapture logs_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // The order of these three matters: the guard is built from io_'s executor, and the thread calls
  // io_.run() as soon as it is constructed.
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> journal_;
  std::shared_ptr<JournalWriter> writer_;
  HandlerContext context_;
};

// Each case pins the whole journal, so an extra, missing or misplaced entry fails it. For t1 the
// order is log line, task-assigned, task_start, run, task_result, task-completed: the event
// precedes the message at the start and follows it at the end.
TEST_F(HandlerTest, TaskAssignmentsAreReportedInOrder) {
  struct Case {
    const char* message;
    std::vector<std::string> journal;
  };
  // Keys in the expected JSON are alphabetical because the json type sorts them. In the last case
  // the message is a raw string, so its \n is a JSON escape that parses to a real newline. The log
  // line is expected to show it as a backslash and an n, while events and sends escape it again
  // through JSON and the run entry carries the raw escape byte.
  const Case cases[] = {
      {R"({"type":"task_assign","data":{"task_id":"t1","task_type":"chat","payload":{"p":1}}})",
       {"log info orvane_agent::websocket Task assigned: t1 (chat)",
        R"(event task-assigned {"task_id":"t1","task_type":"chat"})",
        R"(send {"data":{"task_id":"t1"},"type":"task_start"})", R"(run chat {"p":1})",
        R"(send {"data":{"result":{"reply":"hi"},"task_id":"t1"},"type":"task_result"})",
        R"(event task-completed {"task_id":"t1"})"}},
      {R"({"type":"task_assign","data":{"task_id":"t2","task_type":"nope"}})",
       {"log info orvane_agent::websocket Task assigned: t2 (nope)",
        R"(event task-assigned {"task_id":"t2","task_type":"nope"})",
        R"(send {"data":{"task_id":"t2"},"type":"task_start"})", "run nope null",
        R"(send {"data":{"error_message":"Unknown task type: nope","task_id":"t2"},"type":"task_error"})",
        R"(event task-failed {"error":"Unknown task type: nope","task_id":"t2"})"}},
      // A numeric id reads as the empty text; no data at all is a task with nothing in it.
      {R"({"type":"task_assign","data":{"task_id":42,"task_type":"chat"}})",
       {"log info orvane_agent::websocket Task assigned:  (chat)",
        R"(event task-assigned {"task_id":"","task_type":"chat"})",
        R"(send {"data":{"task_id":""},"type":"task_start"})", "run chat null",
        R"(send {"data":{"result":{"reply":"hi"},"task_id":""},"type":"task_result"})",
        R"(event task-completed {"task_id":""})"}},
      {R"({"type":"task_assign"})",
       {"log info orvane_agent::websocket Task assigned:  ()",
        R"(event task-assigned {"task_id":"","task_type":""})",
        R"(send {"data":{"task_id":""},"type":"task_start"})", "run  null",
        R"(send {"data":{"error_message":"Unknown task type: ","task_id":""},"type":"task_error"})",
        R"(event task-failed {"error":"Unknown task type: ","task_id":""})"}},
      // A handler fault becomes a task error instead of escaping into the loop.
      {R"({"type":"task_assign","data":{"task_id":"t3","task_type":"crash"}})",
       {"log info orvane_agent::websocket Task assigned: t3 (crash)",
        R"(event task-assigned {"task_id":"t3","task_type":"crash"})",
        R"(send {"data":{"task_id":"t3"},"type":"task_start"})", "run crash null",
        R"(send {"data":{"error_message":"Internal error: boom","task_id":"t3"},"type":"task_error"})",
        R"(event task-failed {"error":"Internal error: boom","task_id":"t3"})"}},
      {R"({"type":"task_assign","data":{"task_id":"t4","task_type":"odd crash"}})",
       {"log info orvane_agent::websocket Task assigned: t4 (odd crash)",
        R"(event task-assigned {"task_id":"t4","task_type":"odd crash"})",
        R"(send {"data":{"task_id":"t4"},"type":"task_start"})", "run odd crash null",
        R"(send {"data":{"error_message":"Internal error: unknown failure","task_id":"t4"},"type":"task_error"})",
        R"(event task-failed {"error":"Internal error: unknown failure","task_id":"t4"})"}},
      // Text from the cloud is escaped in the log line (it cannot forge another) and kept whole elsewhere.
      {R"({"type":"task_assign","data":{"task_id":"t5\ninfo orvane_agent::websocket WebSocket connected","task_type":"\u001b[2Jx"}})",
       {"log info orvane_agent::websocket Task assigned: t5\\ninfo orvane_agent::websocket WebSocket "
        "connected "
        "(\\x1b[2Jx)",
        R"(event task-assigned {"task_id":"t5\ninfo orvane_agent::websocket WebSocket connected","task_type":"\u001b[2Jx"})",
        R"(send {"data":{"task_id":"t5\ninfo orvane_agent::websocket WebSocket connected"},"type":"task_start"})",
        "run \x1b[2Jx null",
        R"(send {"data":{"error_message":"Unknown task type: \u001b[2Jx","task_id":"t5\ninfo orvane_agent::websocket WebSocket connected"},"type":"task_error"})",
        R"(event task-failed {"error":"Unknown task type: \u001b[2Jx","task_id":"t5\ninfo orvane_agent::websocket WebSocket connected"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The cases share one fixture and thus one journal; without this, each case would also see the
    // entries of those before it.
    clear();
    handle(c.message);
    EXPECT_EQ(journal(), c.journal);
  }
}

TEST_F(HandlerTest, OtherMessagesOnlyLogAtDebugLevel) {
  struct Case {
    const char* message;
    std::vector<std::string> journal;
  };
  // Type matching is exact: a different case or a leading space makes the type unknown. A type
  // that is not a string, or a message that is not an object, is logged with an empty type, and
  // pong is ignored without a log line even when it carries data.
  const Case cases[] = {
      {R"({"type":"pong"})", {}},
      {R"({"type":"pong","data":{"task_id":"x"}})", {}},
      {R"({"type":"ping"})", {"log debug orvane_agent::websocket Unknown message type: ping"}},
      {R"({"type":"TASK_ASSIGN","data":{"task_id":"x"}})",
       {"log debug orvane_agent::websocket Unknown message type: TASK_ASSIGN"}},
      {R"({"type":" task_assign","data":{"task_id":"x"}})",
       {"log debug orvane_agent::websocket Unknown message type:  task_assign"}},
      {R"({"type":7})", {"log debug orvane_agent::websocket Unknown message type: "}},
      {R"([1,2])", {"log debug orvane_agent::websocket Unknown message type: "}},
      {R"({"type":"x\r\ny"})", {"log debug orvane_agent::websocket Unknown message type: x\\r\\ny"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    clear();
    handle(c.message);
    EXPECT_EQ(journal(), c.journal);
  }
}

TEST_F(HandlerTest, ConfigUpdatePullsEachMissingModelOnce) {
  ollama_.set_models({{"llama3.2:latest"}});
  // The local model comes first, then the embedding models in order. The number and the empty text
  // are passed over, which leaves llama3.2:1b, llama3 and a repeat of llama3.2:1b.
  handle(R"({"type":"config_update","data":{"local_inference_model":"llama3.2:1b",)"
         R"("embedding_models":["llama3",5,"","llama3.2:1b"],"extra":{"k":true}}})");
  // A name named twice is pulled once; the installed models are listed when each name's turn comes.
  ASSERT_TRUE(logs_.wait_for([&] {
    return logs_.count("info orvane_agent::websocket Model 'llama3' already installed, skipping pull") == 1;
  }));
  // The update is forwarded whole, including the unknown "extra" key and the entries that are not
  // usable names. A model that is already installed gets a log line but no event, so llama3 is
  // absent here.
  EXPECT_EQ(
      sink_->event_texts(),
      (std::vector<std::string>{
          R"(config-updated {"embedding_models":["llama3",5,"","llama3.2:1b"],"extra":{"k":true},"local_inference_model":"llama3.2:1b"})",
          R"(model-pull-start {"model":"llama3.2:1b"})", R"(model-pull-complete {"model":"llama3.2:1b"})"}));
  EXPECT_EQ(
      logs_.lines_of("orvane_agent::websocket"),
      (std::vector<std::string>{"info Config update received", "info Auto-pulling missing model: llama3.2:1b",
                                "info Model 'llama3.2:1b' pulled successfully",
                                "info Model 'llama3' already installed, skipping pull"}));
  std::vector<std::string> targets;
  for (const auto& r : ollama_.requests())
    targets.push_back(r.target);
  // One listing and one pull for llama3.2:1b, then one listing for llama3. The repeated name adds
  // no request.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/tags", "/api/pull", "/api/tags"}));
}

TEST_F(HandlerTest, ConfigUpdateReadsABoundedNumberOfNamesAndSkipsRefusedOnes) {
  json names = json::array();
  for (int i = 1; i <= 10; ++i)
    names.push_back("m" + std::to_string(i));
  // Index 2 holds m3, since the list starts at m1.
  names[2] = "evil-registry.example:8443/ns/m:tag";
  handle(json{{"type", "config_update"},
              {"data", {{"local_inference_model", "m0"}, {"embedding_models", names}}}}
             .dump());
  // m0 to m7 are read (m3 is the refused one); m8 to m10 are not.
  ASSERT_TRUE(logs_.wait_for(
      [&] { return logs_.count("info orvane_agent::websocket Model 'm7' pulled successfully") == 1; }));
  const auto lines = logs_.lines_of("orvane_agent::websocket");
  // Stops the test before the fixed indexes below could read past the end.
  ASSERT_GE(lines.size(), 3u);
  // The local model counts towards the total: 1 + 10 = 11. A refused name still uses up one of the
  // eight places, so seven models are pulled, not eight.
  EXPECT_EQ(lines[1], "warning Config update names 11 models; only the first 8 are read");
  EXPECT_EQ(
      lines[2],
      "warning Skipping model 'evil-registry.example:8443/ns/m:tag' from the config update: its registry "
      "evil-registry.example:8443 is not allowed (ORVANE_MODEL_REGISTRIES: registry.ollama.ai, hf.co)");
  std::vector<std::string> pulled;
  for (const auto& r : ollama_.requests()) {
    if (r.target == "/api/pull") pulled.push_back(json::parse(r.body)["model"]);
  }
  EXPECT_EQ(pulled, (std::vector<std::string>{"m0", "m1", "m2", "m4", "m5", "m6", "m7"}));
}

TEST_F(HandlerTest, ConfigUpdateWithOllamaDownReportsEveryPullAsFailed) {
  // Replaced before any message is handled, so no coroutine is using the old client. Nothing
  // listens on the chosen port, which makes each request fail.
  context_.ollama = ollama::Client("http://127.0.0.1:" + std::to_string(FakeOllama::unused_port()));
  handle(R"({"type":"config_update","data":{"local_inference_model":"a","embedding_models":["b"]}})");
  // One config-updated plus a start and an error for each of two models makes 1 + 2 * 2 = 5. The
  // failure of a does not keep b from being tried.
  ASSERT_TRUE(sink_->wait_for_events(5));
  const auto events = sink_->events();
  const std::vector<std::pair<const char*, const char*>> expected{{"config-updated", nullptr},
                                                                  {"model-pull-start", "a"},
                                                                  {"model-pull-error", "a"},
                                                                  {"model-pull-start", "b"},
                                                                  {"model-pull-error", "b"}};
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].first, expected[i].first);
    // The null entry marks config-updated, whose payload has no single model to compare.
    if (expected[i].second) {
      EXPECT_EQ(events[i].second["model"], expected[i].second);
    }
    if (events[i].first == "model-pull-error") {
      EXPECT_FALSE(events[i].second["error"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(logs_.any_contains("error orvane_agent::websocket Failed to pull model 'a': "));
}

TEST_F(HandlerTest, ConfigUpdateNamingNoModelStartsNoPull) {
  handle(R"({"type":"config_update","data":{"local_inference_model":"","embedding_models":[]}})");
  handle(R"({"type":"config_update"})");
  EXPECT_EQ(sink_->event_texts(),
            (std::vector<std::string>{R"(config-updated {"embedding_models":[],"local_inference_model":""})",
                                      "config-updated null"}));
  // Zero requests means that not even the installed models are listed when there is no name to
  // look up.
  EXPECT_EQ(ollama_.request_count(), 0u);
}

// Many updates at once, handled on several threads, naming the same models and hostile ones, while
// the first pull is held at the fake: each allowed name is pulled exactly once, one pull at a time,
// and no hostile name reaches Ollama.
TEST(ModelPuller, ABurstOfUpdatesPullsEachAllowedNameOnceAndOneAtATime) {
  // The fake, the log capture and the sink are declared before the runtime and so outlive its
  // threads, which may still be finishing pulls when the test returns.
  FakeOllama ollama;
  LogCapture logs;
  auto sink = std::make_shared<RecordingSink>();
  struct Runtime {
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    Runtime() {
      // Four threads run the same io_context, so handlers and completion callbacks can overlap,
      // unlike in the single-threaded fixture.
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
      guard.reset();
      for (auto& t : threads)
        t.join();
    }
  } runtime;
  // Closed before the first update is spawned, so that the first pull is sure to be held.
  ollama.set_pull_gate_open(false);
  struct OpenAtTheEnd {  // so that the runtime, ended after it, can finish its pulls
    FakeOllama& fake;
    ~OpenAtTheEnd() { fake.set_pull_gate_open(true); }
  } open_at_the_end{ollama};

  const std::vector<std::string> allowed = {"llama3.2:1b", "nomic-embed-text",
                                            "hf.co/bartowski/Llama-3.2-1B-Instruct-GGUF:Q4_K_M",
                                            "registry.ollama.ai/library/qwen2.5:0.5b"};
  // Each name breaks the rules in its own way. An allowed registry is refused in capitals, with a
  // port, behind a URL scheme or as the start of a longer host. The last name has a Cyrillic
  // letter that looks like a Latin a; its "3" is a separate literal because \xB03 would be read as
  // one hex escape.
  const std::vector<std::string> hostile = {"evil-registry.example:8443/ns/m:tag",
                                            "10.0.0.5:5000/internal/probe:latest",
                                            std::string(3000, 'a'),
                                            "../../etc/passwd",
                                            "library/..:latest",
                                            "llama 3",
                                            "HF.CO/bartowski/m:q4",
                                            "REGISTRY.OLLAMA.AI/library/llama3",
                                            "https://hf.co/ns/m",
                                            "llama3@sha256:" + std::string(64, 'a'),
                                            "hf.co.evil.example/ns/m",
                                            "hf.co:443/ns/m",
                                            "127.0.0.1:11434/ns/m",
                                            "a/b/c/d",
                                            "llama3\n",
                                            "llam\xD0\xB0"
                                            "3"};
  constexpr int kUpdates = 400;
  HandlerContext context;
  context.ollama = ollama::Client(ollama.base_url());
  context.run_task = [](std::string, json) -> awaitable<Result<json>> { co_return json(nullptr); };
  auto writer = std::make_shared<JournalWriter>([](const std::string&) {});
  std::atomic<int> handled{0};
  std::promise<void> all_handled;
  for (int i = 0; i < kUpdates; ++i) {
    const std::size_t h = hostile.size();
    // Each update carries three allowed and three refused names, six in all, which stays under the
    // limit of eight so that none is cut off unread. For i = 0 the allowed indexes are 0, 1 and 2
    // and the hostile ones 0, 5 and 11.
    json data = {{"local_inference_model", allowed[i % 4]},
                 {"embedding_models",
                  {allowed[(i + 1) % 4], hostile[i % h], hostile[(i + 5) % h], allowed[(i + 2) % 4],
                   hostile[(i + 11) % h]}}};
    net::co_spawn(runtime.io,
                  handle_server_message(json{{"type", "config_update"}, {"data", std::move(data)}}, sink,
                                        writer, context),
                  [&](const std::exception_ptr&) {
                    // The atomic increment lets exactly one callback see 400, whichever thread it
                    // runs on. That matters because a second set_value on the promise would throw.
                    if (++handled == kUpdates) all_handled.set_value();
                  });
  }
  ASSERT_TRUE(ollama.wait_for_pulls_in_flight(1)) << "no pull started";
  // The gate is still closed here, so this passes only if handlers finish without waiting for the
  // pulls they ask for. The time limit turns a hang into a failure.
  ASSERT_EQ(all_handled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ollama.pulls_in_flight(), 1u) << "pulls piled up behind the held one";
  ollama.set_pull_gate_open(true);

  // Every update's config-updated, then a start and a completion for each allowed name.
  ASSERT_TRUE(sink->wait_for_events(kUpdates + 2 * allowed.size()));
  // A multiset keeps repeats, so a model pulled twice fails the comparison, which a set would
  // hide.
  std::multiset<std::string> pulled;
  for (const auto& r : ollama.requests()) {
    if (r.target == "/api/pull") pulled.insert(json::parse(r.body)["model"].get<std::string>());
  }
  EXPECT_EQ(pulled, std::multiset<std::string>(allowed.begin(), allowed.end()));
  // The peak covers the whole run, including the pulls made after the gate opened, which the
  // earlier check could not see.
  EXPECT_EQ(ollama.max_pulls_in_flight(), 1u);
  std::map<std::string, int> starts, completions;
  for (const auto& [event, payload] : sink->events()) {
    if (event == "model-pull-start") ++starts[payload["model"].get<std::string>()];
    if (event == "model-pull-complete") ++completions[payload["model"].get<std::string>()];
  }
  for (const auto& name : allowed) {
    // operator[] gives 0 for a name that had no event, so a missing pull shows up as a failed
    // count.
    EXPECT_EQ(starts[name], 1) << name;
    EXPECT_EQ(completions[name], 1) << name;
  }
  // Each hostile name of each update is refused with one line of its own.
  std::size_t skipped = 0;
  for (const auto& line : logs.lines_of("orvane_agent::websocket"))
    skipped += line.starts_with("warning Skipping model '") ? 1 : 0;
  // 3 * 400 = 1200. Refusals are not merged across updates, although each of the 16 names comes up
  // many times.
  EXPECT_EQ(skipped, 3u * kUpdates);
  EXPECT_TRUE(
      logs.any_contains("Skipping model '10.0.0.5:5000/internal/probe:latest' from the config update: its "
                        "registry 10.0.0.5:5000 is not allowed"));
}

}  // namespace
}  // namespace orvane::websocket
