// End to end through the cloud link: the fake cloud assigns a chat task, the agent's connection loop
// runs it against the fake Ollama and answers. Compared with the same chat exchange made directly
// with the Ollama client, the difference is what the agent adds (framing, parsing, dispatch,
// task_start and task_result). Also the resident memory of a connected, idle headless agent.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/fake_ollama.h"
#include "websocket/connect_loop.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvane::json;
using orvane::testing::FakeCloud;
using orvane::testing::FakeOllama;
namespace net = boost::asio;

class NullSink final : public orvane::EventSink {
 public:
  void emit(const std::string&, const json&) override {}
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

const json kPayload = json::parse(R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})");

// The reference: the chat exchange made directly with the Ollama client, on an io_context of its own.
class DirectChat {
 public:
  explicit DirectChat(const std::string& base_url) : client_(base_url), runner_([this] { io_.run(); }) {}
  ~DirectChat() {
    guard_.reset();
    runner_.join();
  }
  bool exchange() {
    std::promise<bool> done;
    std::vector<orvane::ollama::ChatMessage> messages{{"user", "hello"}};
    net::co_spawn(
        io_, client_.chat("m1", messages, std::nullopt, 0.7, 256),
        [&](std::exception_ptr, orvane::Result<orvane::ollama::ChatReply> r) { done.set_value(r.ok()); });
    return done.get_future().get();
  }

 private:
  orvane::ollama::Client client_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(io_);
  std::thread runner_;
};

// The agent's connection loop on two worker threads (as the product runs it), connected to the fake
// cloud; a round trip is one chat_inference assignment until its task_result has arrived.
class AgentLink {
 public:
  explicit AgentLink(const std::string& ollama_url) {
    cloud_.set_on_text([this](int, const std::string& text) {
      if (text.find("\"type\":\"task_result\"") == std::string::npos &&
          text.find("\"type\":\"task_error\"") == std::string::npos)
        return;
      std::lock_guard lock(mu_);
      last_result_ = text;
      cv_.notify_all();
    });
    orvane::websocket::LoopOptions options;
    options.heartbeat_period = 3600s;
    options.ollama = orvane::ollama::Client(ollama_url);
    options.tasks.ollama = options.ollama;
    orvane::spawn_detached(
        io_.get_executor(),
        orvane::websocket::connect_loop(std::make_shared<orvane::AgentState>("http://127.0.0.1:9"),
                                        std::make_shared<NullSink>(), cloud_.server_url(), "bench", options),
        "loop");
    for (int i = 0; i < 2; ++i)
      runners_.emplace_back([this] { io_.run(); });
  }
  ~AgentLink() {
    cloud_.clear();
    io_.stop();
    for (auto& t : runners_)
      t.join();
  }
  bool connected() {
    return cloud_.wait_until([&] { return cloud_.texts().size() >= 2; });
  }
  // False when the task failed.
  bool round_trip() {
    const std::string id = "t" + std::to_string(++n_);
    json msg{{"type", "task_assign"},
             {"data", {{"task_id", id}, {"task_type", "chat_inference"}, {"payload", kPayload}}}};
    cloud_.send_text(msg.dump());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return last_result_.find("\"task_id\":\"" + id + "\"") != std::string::npos; });
    return last_result_.find("task_error") == std::string::npos;
  }

 private:
  FakeCloud cloud_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string last_result_;
  std::uint64_t n_ = 0;
  net::io_context io_;
  std::vector<std::thread> runners_;
};

template <class F>
double micros(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

// One after the other in the same run: 2,000 direct exchanges, then 2,000 agent round trips.
void BM_DirectChat(benchmark::State& state) {
  FakeOllama ollama;
  DirectChat direct(ollama.base_url());
  std::vector<double> us;
  for (auto _ : state) {
    bool ok = true;
    us.push_back(micros([&] { ok = direct.exchange(); }));
    if (!ok) state.SkipWithError("chat failed");
    state.SetIterationTime(us.back() / 1e6);
  }
  report(state, us);
}
BENCHMARK(BM_DirectChat)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_AgentChatRoundTrip(benchmark::State& state) {
  FakeOllama ollama;
  AgentLink agent(ollama.base_url());
  if (!agent.connected()) state.SkipWithError("agent did not connect");
  std::vector<double> us;
  for (auto _ : state) {
    bool ok = true;
    us.push_back(micros([&] { ok = agent.round_trip(); }));
    if (!ok) state.SkipWithError("task failed");
    state.SetIterationTime(us.back() / 1e6);
  }
  report(state, us);
}
BENCHMARK(BM_AgentChatRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Both in one loop, a direct exchange and an agent round trip by turns against the same fake Ollama,
// so that the two see the same load of a shared machine. added_p50 is agent_p50 - direct_p50.
void BM_ChatDirectVersusAgent(benchmark::State& state) {
  FakeOllama ollama;
  DirectChat direct(ollama.base_url());
  AgentLink agent(ollama.base_url());
  if (!agent.connected()) state.SkipWithError("agent did not connect");
  std::vector<double> direct_us, agent_us;
  for (auto _ : state) {
    bool ok = true;
    direct_us.push_back(micros([&] { ok = direct.exchange() && ok; }));
    agent_us.push_back(micros([&] { ok = agent.round_trip() && ok; }));
    if (!ok) state.SkipWithError("a chat failed");
    state.SetIterationTime((direct_us.back() + agent_us.back()) / 1e6);
    if (direct_us.size() % 500 == 0) ollama.clear_requests();
  }
  state.counters["direct_p50_us"] = percentile(direct_us, 0.50);
  state.counters["direct_p99_us"] = percentile(direct_us, 0.99);
  state.counters["agent_p50_us"] = percentile(agent_us, 0.50);
  state.counters["agent_p99_us"] = percentile(agent_us, 0.99);
  state.counters["added_p50_us"] = percentile(agent_us, 0.50) - percentile(direct_us, 0.50);
  state.counters["added_p99_us"] = percentile(agent_us, 0.99) - percentile(direct_us, 0.99);
}
BENCHMARK(BM_ChatDirectVersusAgent)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The headless agent binary of the same build, connected to the fake cloud and idle.
void BM_HeadlessIdleResidentMemory(benchmark::State& state) {
  const auto agent =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "src/main/orvane-agent";
  FakeCloud cloud;
  for (auto _ : state) {
    std::vector<std::string> env{"ORVANE_DEVICE_TOKEN=bench-token"};
    for (char** e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = agent.string(), headless = "--headless", flag = "--server-url",
                url = cloud.server_url();
    char* argv[] = {path.data(), headless.data(), flag.data(), url.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("cannot start orvane-agent");
      return;
    }
    if (!cloud.wait_until([&] { return cloud.texts().size() >= 2; }))
      state.SkipWithError("agent did not connect");
    std::this_thread::sleep_for(2s);  // let start-up work settle: this measures the idle agent
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    double rss_kb = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) rss_kb = std::stod(line.substr(6));
    }
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    state.counters["rss_mib"] = rss_kb / 1024.0;
  }
}
BENCHMARK(BM_HeadlessIdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
