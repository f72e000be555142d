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

class NullApp final : public orvane::AppHandle {
 public:
  orvane::AgentState& state() override { return state_; }
  void emit(const std::string&, const json&) override {}

 private:
  orvane::AgentState state_{"http://127.0.0.1:9"};
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

const json kPayload = json::parse(R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})");

void BM_DirectChat(benchmark::State& state) {
  FakeOllama ollama;
  orvane::ollama::Client client(ollama.base_url());
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::promise<bool> done;
    std::vector<orvane::ollama::ChatMessage> messages{{"user", "hello"}};
    net::co_spawn(
        io, client.chat("m1", messages, std::nullopt, 0.7, 256),
        [&](std::exception_ptr, orvane::Result<orvane::ollama::ChatReply> r) { done.set_value(r.ok()); });
    if (!done.get_future().get()) state.SkipWithError("chat failed");
    const double elapsed =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    us.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e6);
  }
  report(state, us);
  guard.reset();
  runner.join();
}
BENCHMARK(BM_DirectChat)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_AgentChatRoundTrip(benchmark::State& state) {
  FakeOllama ollama;
  FakeCloud cloud;
  std::mutex mu;
  std::condition_variable cv;
  std::string last_result;
  cloud.set_on_text([&](int, const std::string& text) {
    if (text.find("\"type\":\"task_result\"") == std::string::npos &&
        text.find("\"type\":\"task_error\"") == std::string::npos)
      return;
    std::lock_guard lock(mu);
    last_result = text;
    cv.notify_all();
  });

  orvane::websocket::LoopOptions options;
  options.heartbeat_period = 3600s;
  options.ollama = orvane::ollama::Client(ollama.base_url());
  options.tasks.ollama = options.ollama;
  net::io_context io;
  orvane::spawn_detached(
      io.get_executor(),
      orvane::websocket::connect_loop(std::make_shared<NullApp>(), cloud.server_url(), "bench", options),
      "loop");
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i)
    runners.emplace_back([&] { io.run(); });
  if (!cloud.wait_until([&] { return cloud.texts().size() >= 2; }))
    state.SkipWithError("agent did not connect");

  std::vector<double> us;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "t" + std::to_string(++n);
    json msg{{"type", "task_assign"},
             {"data", {{"task_id", id}, {"task_type", "chat_inference"}, {"payload", kPayload}}}};
    const std::string text = msg.dump();
    const auto t0 = std::chrono::steady_clock::now();
    cloud.send_text(text);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return last_result.find("\"task_id\":\"" + id + "\"") != std::string::npos; });
    const double elapsed =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (last_result.find("task_error") != std::string::npos) state.SkipWithError(last_result.c_str());
    us.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e6);
  }
  report(state, us);
  cloud.clear();
  io.stop();
  for (auto& t : runners)
    t.join();
}
BENCHMARK(BM_AgentChatRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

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
