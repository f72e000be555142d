// The soak: the real headless agent (`orvane-agent --headless`) against the loopback fakes of the
// cloud and of Ollama for a long run of mixed tasks with forced reconnects of several kinds. It
// checks that every task is answered exactly once, on the connection it arrived on, and reports the
// agent's resident memory, open descriptors and threads after warm-up and at the end.
//
//   soak AGENT [--tasks N] [--reconnects R] [--warmup-tasks W] [--window K] [--proxy]
//        [--window-cycles C --window-binary PATH [--window-grace-ms G]]
//
// With --proxy the agent reaches the cloud through a loopback HTTP proxy (a CONNECT tunnel for every
// connection, reconnects included): https_proxy and http_proxy name the fake proxy, and the cloud's
// URL a host that only the proxy reaches (the proxy relays every tunnel to the fake cloud).
//
// With --window-cycles, after the tasks the soak hosts the window channel's agent side itself (the
// WindowHost the desktop agent runs) and starts the real window executable C times; each process
// stays unmapped and ends after the grace period (G ms, 2000 by default), as a window started ahead of
// "Show" and never shown does. It reports the soak process's own memory, descriptors and threads
// after the first few windows and at the end: what the agent's side keeps per window process. Needs
// a display (run it under xvfb-run).
//
// The agent talks to Ollama at its fixed address (localhost:11434), so the soak runs in a network
// namespace of its own (as root, or in a user namespace of its own otherwise): its fake Ollama takes
// that port there and nothing else on the machine is reached or disturbed.
//
// A task in flight when a connection ends is never reported (its outcome goes to the broken
// connection and is not re-sent on the next one), so the soak forces every reconnect with nothing in
// flight except in the "held" kinds: there exactly one chat task is held inside the fake Ollama
// while the connection ends, and it must get its task_start on the old connection and no answer at
// all. Every other task must get exactly one task_start and exactly one task_result or task_error,
// both on the connection that carried the assignment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bridge/window_host.h"
#include "core/command_handler.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_ollama.h"
#include "fakes/fake_proxy.h"
#include "fakes/private_network.h"
#include "tasks/doc_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::FakeCloud;
using orvane::testing::FakeOllama;

constexpr unsigned short kOllamaPort = 11434;  // where the agent looks for Ollama
const std::string kReply = "Hello from the fake model.";
const std::string kHoldMarker = "HOLD-";

// ---- what the agent process holds ----

struct Usage {
  long rss_kb = 0;
  long anon_kb = 0;  // the private part of it (heap, stacks): what a leak makes grow
  long fds = 0;
  long threads = 0;
};

long count_entries(const fs::path& dir) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

Usage usage_of(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Usage u;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) u.anon_kb = std::stol(line.substr(8));
  }
  u.fds = count_entries(proc / "fd");
  u.threads = count_entries(proc / "task");
  return u;
}

// ---- the tasks and their answers ----

enum class Kind {
  chat,
  summarize,
  classify,
  embedding,
  text_file,
  pdf,
  ocr,
  missing_file,
  unknown_type,
  held
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::chat:
      return "chat_inference";
    case Kind::summarize:
      return "summarize";
    case Kind::classify:
      return "classify";
    case Kind::embedding:
      return "embedding";
    case Kind::text_file:
      return "process_document (.txt)";
    case Kind::pdf:
      return "process_document (.pdf)";
    case Kind::ocr:
      return "ocr";
    case Kind::missing_file:
      return "process_document (missing file)";
    case Kind::unknown_type:
      return "unknown task type";
    case Kind::held:
      return "chat held across a disconnect";
  }
  return "?";
}

// The mix: per 20 tasks 8 chat, 3 each of summarize, classify and embedding, one text file, one PDF
// and one that must fail (a missing file or an unknown type, by turns); every 200th task is an OCR.
Kind kind_for(std::size_t n) {
  if (n % 200 == 199) return Kind::ocr;
  const std::size_t r = n % 20;
  if (r < 8) return Kind::chat;
  if (r < 11) return Kind::summarize;
  if (r < 14) return Kind::classify;
  if (r < 17) return Kind::embedding;
  if (r == 17) return Kind::text_file;
  if (r == 18) return Kind::pdf;
  return (n / 20) % 2 == 0 ? Kind::missing_file : Kind::unknown_type;
}

struct Files {
  fs::path dir;
  fs::path text, pdf, image, missing;
};

json assignment(std::size_t n, Kind kind, const Files& files) {
  json payload = json::object();
  std::string type = kind_name(kind);
  const std::string words = "Soak task " + std::to_string(n) + ": " + std::string(300, 'w');
  switch (kind) {
    case Kind::chat:
      payload = {{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", words}}}}};
      break;
    case Kind::held:
      type = "chat_inference";
      payload = {{"messages", {{{"role", "user"}, {"content", kHoldMarker + std::to_string(n)}}}}};
      break;
    case Kind::summarize:
    case Kind::classify:
    case Kind::embedding:
      payload = {{"text", words}};
      break;
    case Kind::text_file:
      type = "process_document";
      payload = {{"file_path", files.text.string()}};
      break;
    case Kind::pdf:
      type = "process_document";
      payload = {{"file_path", files.pdf.string()}};
      break;
    case Kind::ocr:
      payload = {{"file_path", files.image.string()}};
      break;
    case Kind::missing_file:
      type = "process_document";
      payload = {{"file_path", files.missing.string()}};
      break;
    case Kind::unknown_type:
      type = "soak_no_such_type";
      payload = {{"text", words}};
      break;
  }
  return {{"type", "task_assign"},
          {"data", {{"task_id", "soak-" + std::to_string(n)}, {"task_type", type}, {"payload", payload}}}};
}

// Whether a result has the shape and content the fakes and files give; empty when it does.
std::string check_result(Kind kind, const json& result) {
  auto text_has = [&](const char* key, const std::string& part) {
    return result.contains(key) && result[key].is_string() &&
           result[key].get<std::string>().find(part) != std::string::npos;
  };
  switch (kind) {
    case Kind::chat:
      return result.value("content", "") == kReply ? "" : "unexpected chat content";
    case Kind::summarize:
      return result.value("summary", "") == kReply ? "" : "unexpected summary";
    case Kind::classify:
      return result.value("tags", json()) == json::array({kReply}) ? "" : "unexpected tags";
    case Kind::embedding:
      return result.value("dimensions", 0) == 3 ? "" : "unexpected embedding";
    case Kind::text_file:
      return text_has("text", "soak text file") ? "" : "unexpected text of the text file";
    case Kind::pdf:
      return text_has("text", "Soak PDF") ? "" : "unexpected text of the PDF";
    case Kind::ocr:
      return text_has("text", "Orvane") ? "" : "unexpected OCR text";
    default:
      return "a result where an error was expected";
  }
}

struct TaskRecord {
  Kind kind = Kind::chat;
  int sent_on = 0;  // the connection that carried the assignment
  int starts = 0;
  int answers = 0;
  int start_on = 0;
  int answer_on = 0;
};

class Tally {
 public:
  void sent(std::size_t n, Kind kind, int connection) {
    std::lock_guard lock(mu_);
    if (tasks_.size() <= n) tasks_.resize(n + 1);
    tasks_[n].kind = kind;
    tasks_[n].sent_on = connection;
  }

  // The fake cloud's hook: every text frame the agent sends.
  void on_text(int connection, const std::string& text) {
    json m = json::parse(text, nullptr, false);
    std::lock_guard lock(mu_);
    if (!m.is_object()) return problem("a frame that is not a JSON object");
    const std::string type = m.value("type", "");
    const json data = m.value("data", json::object());
    if (type == "capabilities") {
      ready_on_ = connection;
    } else if (type == "task_start" || type == "task_result" || type == "task_error") {
      const std::string id = data.value("task_id", "");
      const std::string digits = id.starts_with("soak-") ? id.substr(5) : "";
      const bool numeric =
          !digits.empty() && digits.size() < 10 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      const std::size_t n = numeric ? std::stoul(digits) : tasks_.size();
      if (n >= tasks_.size()) return problem("an answer for a task never sent: " + id);
      TaskRecord& t = tasks_[n];
      if (type == "task_start") {
        ++t.starts;
        t.start_on = connection;
      } else {
        if (++t.answers == 1) ++answered_;
        t.answer_on = connection;
        const bool error_expected = t.kind == Kind::missing_file || t.kind == Kind::unknown_type;
        if (type == "task_error" && !error_expected) {
          problem(id + " (" + kind_name(t.kind) + ") failed: " + data.value("error_message", ""));
        } else if (type == "task_result") {
          if (auto why = check_result(t.kind, data.value("result", json())); !why.empty())
            problem(id + " (" + kind_name(t.kind) + "): " + why);
        }
      }
    }
    cv_.notify_all();
  }

  bool wait_answered(std::size_t n, std::chrono::seconds bound = 300s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return answered_ >= n; });
  }
  // Waits for the capabilities message of a connection after `connection`; its number, or 0.
  int wait_ready_after(int connection, std::chrono::seconds bound = 120s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return ready_on_ > connection; });
    return ready_on_ > connection ? ready_on_ : 0;
  }
  bool wait_started(std::size_t n, std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return tasks_.size() > n && tasks_[n].starts > 0; });
  }
  void add_answered(std::size_t k) {  // tasks that are expected to get no answer count as settled
    std::lock_guard lock(mu_);
    answered_ += k;
  }

  // Checks every task against what it should have got; the findings, one per line.
  std::vector<std::string> verdict(std::size_t& held_ok, std::size_t& answered_ok) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = problems_;
    held_ok = answered_ok = 0;
    for (std::size_t n = 0; n < tasks_.size(); ++n) {
      const TaskRecord& t = tasks_[n];
      const std::string id = "soak-" + std::to_string(n) + " (" + kind_name(t.kind) + ")";
      if (t.starts != 1) out.push_back(id + ": " + std::to_string(t.starts) + " task_start messages");
      if (t.kind == Kind::held) {
        if (t.answers != 0)
          out.push_back(id + ": answered " + std::to_string(t.answers) + " times after its connection ended");
        else if (t.starts == 1 && t.start_on == t.sent_on)
          ++held_ok;
        continue;
      }
      if (t.answers != 1) {
        out.push_back(id + ": " + std::to_string(t.answers) + " answers");
      } else if (t.start_on != t.sent_on || t.answer_on != t.sent_on) {
        out.push_back(id + ": sent on connection " + std::to_string(t.sent_on) + ", started on " +
                      std::to_string(t.start_on) + ", answered on " + std::to_string(t.answer_on));
      } else if (t.starts == 1) {
        ++answered_ok;
      }
    }
    return out;
  }

 private:
  void problem(std::string text) {
    if (problems_.size() < 50) problems_.push_back(std::move(text));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TaskRecord> tasks_;
  std::vector<std::string> problems_;
  std::size_t answered_ = 0;
  int ready_on_ = 0;
};

// Holds chat requests that carry the hold marker inside the fake Ollama until released.
class Hold {
 public:
  std::string answer(const json& request) {
    const std::string body = request.dump();
    if (body.find(kHoldMarker) == std::string::npos) return kReply;
    std::unique_lock lock(mu_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    holding_ = false;
    released_ = false;
    return kReply;
  }
  bool wait_holding(std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

// ---- the forced reconnects ----

enum class Reconnect { close, drop, reset, refused, held_close, held_drop };

const char* reconnect_name(Reconnect r) {
  switch (r) {
    case Reconnect::close:
      return "close frame";
    case Reconnect::drop:
      return "TCP drop (FIN)";
    case Reconnect::reset:
      return "TCP reset (RST)";
    case Reconnect::refused:
      return "close, then a refused handshake (503)";
    case Reconnect::held_close:
      return "close frame with a task in flight";
    case Reconnect::held_drop:
      return "TCP drop with a task in flight";
  }
  return "?";
}

// Per 10 reconnects: 3 close frames, 3 drops, 1 reset, 1 refused handshake, 2 with a task in flight.
Reconnect reconnect_for(std::size_t j) {
  static constexpr Reconnect kCycle[] = {
      Reconnect::close,   Reconnect::drop,  Reconnect::reset, Reconnect::close,      Reconnect::drop,
      Reconnect::refused, Reconnect::close, Reconnect::drop,  Reconnect::held_close, Reconnect::held_drop};
  return kCycle[j % std::size(kCycle)];
}

struct Options {
  std::string agent;
  std::size_t tasks = 10'000;
  std::size_t reconnects = 100;
  std::size_t warmup_tasks = 1'000;
  std::size_t window = 4;
  bool proxy = false;
  std::size_t window_cycles = 0;
  std::string window_binary;
  std::size_t window_grace_ms = 2000;
};

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto number = [&](std::size_t& out) {
      if (i + 1 >= args.size()) return false;
      const std::string& text = args[++i];
      if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
      out = std::stoul(text);
      return true;
    };
    if (args[i] == "--tasks") {
      if (!number(o.tasks)) return std::nullopt;
    } else if (args[i] == "--reconnects") {
      if (!number(o.reconnects)) return std::nullopt;
    } else if (args[i] == "--warmup-tasks") {
      if (!number(o.warmup_tasks)) return std::nullopt;
    } else if (args[i] == "--window") {
      if (!number(o.window) || o.window == 0) return std::nullopt;
    } else if (args[i] == "--proxy") {
      o.proxy = true;
    } else if (args[i] == "--window-cycles") {
      if (!number(o.window_cycles)) return std::nullopt;
    } else if (args[i] == "--window-grace-ms") {
      if (!number(o.window_grace_ms)) return std::nullopt;
    } else if (args[i] == "--window-binary") {
      if (i + 1 >= args.size()) return std::nullopt;
      o.window_binary = args[++i];
    } else if (o.agent.empty() && !args[i].starts_with("--")) {
      o.agent = args[i];
    } else {
      return std::nullopt;
    }
  }
  if (o.agent.empty() || (o.window_cycles > 0 && o.window_binary.empty())) return std::nullopt;
  return o;
}

bool proxy_variable(std::string_view entry) {
  for (const char* name :
       {"http_proxy=", "https_proxy=", "no_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "NO_PROXY="})
    if (entry.starts_with(name)) return true;
  return false;
}

pid_t start_agent(const std::string& agent, const std::string& server_url, const fs::path& log,
                  const std::string& proxy_url) {
  std::vector<std::string> env{"ORVANE_DEVICE_TOKEN=soak-token"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ORVANE_") && !proxy_variable(*e)) env.emplace_back(*e);
  }
  if (!proxy_url.empty()) {
    env.push_back("https_proxy=" + proxy_url);
    env.push_back("http_proxy=" + proxy_url);
    // The fake cloud speaks plain ws://, which the agent sends to another host only when told to.
    env.emplace_back("ORVANE_ALLOW_INSECURE_LINK=1");
  }
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = agent, headless = "--headless", flag = "--server-url", url = server_url;
  char* argv[] = {path.data(), headless.data(), flag.data(), url.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool alive(pid_t pid, int& status) {
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// ---- the window process, started and ended again and again ----

class NoCommands final : public orvane::CommandHandler {
 public:
  orvane::awaitable<orvane::CommandOutcome> call(std::string name, orvane::json) override {
    co_return orvane::make_error("command " + name + " not found");
  }
};

// Waits until pred() holds, checking every 20 ms; false after `bound`.
template <class Pred>
bool poll_until(Pred pred, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// C window processes, one after the other; the soak's own usage after the first few and at the end.
bool window_cycles(const Options& opt) {
  namespace net = boost::asio;
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  orvane::bridge::WindowOptions options;
  options.binary = opt.window_binary;
  options.grace = std::chrono::milliseconds(opt.window_grace_ms);
  auto host = orvane::bridge::WindowHost::create(net::make_strand(io), options,
                                                 std::make_shared<NoCommands>(), nullptr, [] {});
  const std::size_t warm_after = std::min<std::size_t>(5, opt.window_cycles);
  std::optional<Usage> warm;
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  auto report = [&](const char* label, std::size_t done) {
    std::this_thread::sleep_for(1s);
    const Usage u = usage_of(::getpid());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-8s windows %4zu  %7.1f s  VmRSS %6ld kB  RssAnon %6ld kB  fds %3ld  threads %3ld\n", label,
                done, secs, u.rss_kb, u.anon_kb, u.fds, u.threads);
    std::fflush(stdout);
    return u;
  };
  const Usage before = report("w-start", 0);
  std::size_t done = 0;
  for (; done < opt.window_cycles; ++done) {
    host->prestart();
    pid_t pid = -1;
    if (!poll_until([&] { return (pid = host->window_pid()) > 0; }, 60s)) {
      std::cerr << "soak: window process " << done + 1 << " did not start\n";
      ok = false;
      break;
    }
    if (!poll_until([&] { return host->window_pid() != pid; }, 120s)) {
      std::cerr << "soak: window process " << pid << " did not end after its grace period\n";
      ok = false;
      break;
    }
    if (done + 1 == warm_after) warm = report("w-warm", done + 1);
  }
  const Usage end = report("w-end", done);
  if (!warm) warm = before;
  std::printf("window processes started and ended: %zu of %zu\n", done, opt.window_cycles);
  std::printf(
      "soak process after %zu windows -> end: VmRSS %ld -> %ld kB (%+ld kB), RssAnon %ld -> %ld kB (%+ld "
      "kB), "
      "fds %ld -> %ld, threads %ld -> %ld\n",
      warm_after, warm->rss_kb, end.rss_kb, end.rss_kb - warm->rss_kb, warm->anon_kb, end.anon_kb,
      end.anon_kb - warm->anon_kb, warm->fds, end.fds, warm->threads, end.threads);
  host.reset();
  guard.reset();
  io.stop();
  runtime.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    std::cerr << "usage: soak AGENT [--tasks N] [--reconnects R] [--warmup-tasks W] [--window K] [--proxy]\n"
                 "            [--window-cycles C --window-binary PATH [--window-grace-ms G]]\n";
    return 2;
  }
  const Options opt = *parsed;
  std::string why;
  if (!orvane::testing::enter_private_network(why)) {
    std::cerr << "soak: " << why << "\n";
    return 1;
  }

  Files files;
  {
    std::string tmpl = (fs::temp_directory_path() / "orvane-soak-XXXXXX").string();
    files.dir = ::mkdtemp(tmpl.data());
    files.text = files.dir / "notes.txt";
    files.pdf = files.dir / "doc.pdf";
    files.image = files.dir / "line.png";
    files.missing = files.dir / "missing.txt";
    std::ofstream(files.text) << "This is the soak text file.\n" << std::string(4000, 'x') << "\n";
    std::ofstream(files.pdf, std::ios::binary) << orvane::tasks::testing::make_pdf("Soak PDF text");
    if (!orvane::tasks::testing::make_text_image(files.image, "Hello Orvane 42")) {
      std::cerr << "soak: ghostscript could not render the OCR image\n";
      return 1;
    }
  }

  Hold hold;
  FakeOllama ollama(kOllamaPort);
  ollama.set_models({{"m1", 1000}});
  ollama.set_chat_handler([&](const json& request) { return hold.answer(request); });
  FakeCloud cloud;
  Tally tally;
  cloud.set_on_text([&](int connection, const std::string& text) { tally.on_text(connection, text); });

  // Through the proxy, the cloud is named by a host only the proxy reaches (a loopback one would go
  // direct): the fake proxy relays every tunnel to 127.0.0.1 at the port asked for.
  std::optional<orvane::testing::FakeProxy> proxy;
  if (opt.proxy) proxy.emplace();
  const std::string server_url = proxy ? cloud.server_url_for("cloud.soak.invalid") : cloud.server_url();
  const fs::path log = files.dir / "agent.log";
  const pid_t pid = start_agent(opt.agent, server_url, log, proxy ? proxy->url() : std::string());
  if (pid < 0) {
    std::cerr << "soak: cannot start " << opt.agent << "\n";
    return 1;
  }
  std::cout << "agent pid " << pid << ", log " << log.string() << "\n";
  int connection = tally.wait_ready_after(0);
  if (connection == 0) {
    std::cerr << "soak: the agent did not connect\n";
    ::kill(pid, SIGKILL);
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  const std::size_t interval =
      opt.reconnects == 0 ? opt.tasks + 1 : std::max<std::size_t>(1, opt.tasks / opt.reconnects);
  std::size_t sent = 0, reconnects = 0, held = 0;
  std::optional<Usage> warm;
  int status = 0;
  bool failed = false;

  // Every task sent so far answered (a held task counts once its connection has ended).
  auto quiesce = [&]() {
    if (!tally.wait_answered(sent)) {
      std::cerr << "soak: tasks unanswered for 5 minutes\n";
      failed = true;
    }
    return !failed;
  };
  auto measure = [&](const char* label) {
    std::this_thread::sleep_for(2s);  // let the work behind the last answers settle
    const Usage u = usage_of(pid);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%-8s tasks %6zu  reconnects %3zu  %7.1f s  VmRSS %6ld kB  RssAnon %6ld kB  fds %3ld  threads %3ld\n",
        label, sent, reconnects, secs, u.rss_kb, u.anon_kb, u.fds, u.threads);
    std::fflush(stdout);
    return u;
  };

  auto force_reconnect = [&](Reconnect kind) {
    const int before = connection;
    switch (kind) {
      case Reconnect::close:
        cloud.send_close();
        break;
      case Reconnect::drop:
        cloud.drop();
        break;
      case Reconnect::reset:
        cloud.reset();
        break;
      case Reconnect::refused: {
        const auto refusals = [&] {
          int n = 0;
          for (const auto& h : cloud.handshakes())
            n += h.status_sent == 503 ? 1 : 0;
          return n;
        };
        const int before_refusals = refusals();
        cloud.set_handshake_status(503);
        cloud.send_close();
        if (!cloud.wait_until([&] { return refusals() > before_refusals; }, 60s)) {
          std::cerr << "soak: the agent did not try again after the close\n";
          failed = true;
        }
        cloud.set_handshake_status(0);
        break;
      }
      case Reconnect::held_close:
      case Reconnect::held_drop: {
        const std::size_t n = sent;
        tally.sent(n, Kind::held, connection);
        const int ended = cloud.disconnects();
        cloud.send_text(assignment(n, Kind::held, files).dump());
        ++sent;
        ++held;
        if (!hold.wait_holding() || !tally.wait_started(n)) {
          std::cerr << "soak: the held task did not reach Ollama\n";
          failed = true;
        }
        if (kind == Reconnect::held_close) {
          cloud.send_close();
        } else {
          cloud.drop();
        }
        if (!cloud.wait_until([&] { return cloud.disconnects() > ended; }, 60s)) {
          std::cerr << "soak: the connection did not end\n";
          failed = true;
        }
        hold.release();
        tally.add_answered(1);
        break;
      }
    }
    connection = tally.wait_ready_after(before);
    if (connection == 0) {
      std::cerr << "soak: the agent did not reconnect after a " << reconnect_name(kind) << "\n";
      failed = true;
    }
    ++reconnects;
  };

  measure("start");
  for (std::size_t plain = 0; plain < opt.tasks && !failed; ++plain) {
    // `plain` counts the tasks of the mix; held tasks come on top, with their reconnects.
    if (plain > 0 && plain % interval == interval / 2 && reconnects < opt.reconnects) {
      if (!quiesce()) break;
      force_reconnect(reconnect_for(reconnects));
      if (failed) break;
    }
    if (plain > 0 && plain % 1000 == 0) {
      if (!quiesce()) break;
      const Usage u = measure(plain == opt.warmup_tasks ? "warm" : "progress");
      if (plain == opt.warmup_tasks) warm = u;
      if (!alive(pid, status)) {
        failed = true;
        break;
      }
    } else if (plain == opt.warmup_tasks) {
      if (!quiesce()) break;
      warm = measure("warm");
    }
    // At most `window` tasks waiting for their answer at a time.
    if (sent >= opt.window && !tally.wait_answered(sent + 1 - opt.window)) {
      std::cerr << "soak: no answer for 5 minutes\n";
      failed = true;
      break;
    }
    const Kind kind = kind_for(plain);
    tally.sent(sent, kind, connection);
    cloud.send_text(assignment(sent, kind, files).dump());
    ++sent;
    if (plain % 2000 == 1999) {  // the fakes keep what they saw: forget it now and then
      cloud.clear();
      ollama.clear_requests();
    }
  }
  if (!failed) quiesce();
  const bool running = alive(pid, status);
  const Usage end = running ? measure("end") : Usage{};
  if (!warm) warm = end;

  ::kill(pid, SIGTERM);
  if (running) ::waitpid(pid, &status, 0);

  std::size_t held_ok = 0, answered_ok = 0;
  const auto findings = tally.verdict(held_ok, answered_ok);
  std::printf("\ntasks sent %zu (%zu held across a disconnect), reconnects %zu\n", sent, held, reconnects);
  if (proxy) {
    // Every connection came through the proxy: one tunnel for the first and one per reconnect (the
    // refused handshakes add theirs).
    std::printf("tunnels opened by the proxy: %d\n", proxy->tunnels());
    if (static_cast<std::size_t>(proxy->tunnels()) < reconnects + 1) {
      std::printf("FINDING: fewer tunnels than connections: the link went around the proxy\n");
      failed = true;
    }
  }
  std::printf(
      "answered exactly once on their own connection: %zu of %zu; held tasks unanswered: %zu of %zu\n",
      answered_ok, sent - held, held_ok, held);
  if (!running) std::printf("the agent ended during the run (wait status %d)\n", status);
  std::printf(
      "after warm-up -> end: VmRSS %ld -> %ld kB (%+ld kB), RssAnon %ld -> %ld kB (%+ld kB), fds %ld -> %ld, "
      "threads %ld -> %ld\n",
      warm->rss_kb, end.rss_kb, end.rss_kb - warm->rss_kb, warm->anon_kb, end.anon_kb,
      end.anon_kb - warm->anon_kb, warm->fds, end.fds, warm->threads, end.threads);
  for (const auto& f : findings)
    std::printf("FINDING: %s\n", f.c_str());
  bool windows_ok = true;
  if (opt.window_cycles > 0) {
    std::printf("\n");
    windows_ok = window_cycles(opt);
  }
  const bool ok = !failed && running && findings.empty() && windows_ok;
  std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
  if (ok) fs::remove_all(files.dir);
  return ok ? 0 : 1;
}
