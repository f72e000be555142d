// The agent's own cost per task type, next to a floor of the work it waits for: the same HTTP
// exchange sent as raw bytes to the loopback Ollama fake, or the same child program run on its own,
// or the bare file read. End-to-end minus floor is the task layer's overhead (payload reading,
// request building and sending, answer decoding, result building, UTF-8 checks, the hand-overs).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "fakes/fake_ollama.h"
#include "tasks/task_runner.h"

namespace fs = std::filesystem;
using namespace orvane;

namespace {

orvane::testing::FakeOllama& fake() {
  static auto* f = new orvane::testing::FakeOllama();
  return *f;
}

tasks::TaskContext context() {
  tasks::TaskContext c;
  c.ollama = ollama::Client(fake().base_url());
  return c;
}

const std::string& megabyte_text() {
  static const std::string text = [] {
    std::string t;
    while (t.size() < (1u << 20))
      t += "The quick brown fox jumps over the lazy dog. ";
    return t;
  }();
  return text;
}

// One POST of `body` to the fake as raw bytes, read to the end: the server's time and transport.
void raw_exchange(const std::string& target, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fake().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// The request body the task sends, taken from the fake after one run.
std::string body_sent_by(const std::string& type, const json& payload) {
  fake().clear_requests();
  auto r = tasks::testing::run_task(type, payload, context());
  if (!r.ok()) std::abort();
  auto requests = fake().requests();
  fake().clear_requests();
  return requests.at(0).body;
}

void BM_Task_Summarize1MB(benchmark::State& state) {
  const json payload = {{"text", megabyte_text()}};
  for (auto _ : state) {
    state.PauseTiming();  // the connection loop hands its parsed payload over; the copy is the bench's
    json copy = payload;
    state.ResumeTiming();
    auto r = tasks::testing::run_task("summarize", std::move(copy), context());
    if (!r.ok()) state.SkipWithError(r.error_text().c_str());
  }
  fake().clear_requests();
}
BENCHMARK(BM_Task_Summarize1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Floor_Summarize1MB(benchmark::State& state) {
  const std::string body = body_sent_by("summarize", json{{"text", megabyte_text()}});
  for (auto _ : state)
    raw_exchange("/api/chat", body);
  fake().clear_requests();
}
BENCHMARK(BM_Floor_Summarize1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same exchange through the Ollama client directly: the task layer's share is the difference.
awaitable<void> client_chat(std::string text) {
  std::vector<ollama::ChatMessage> messages;
  messages.push_back({"user", std::move(text)});
  auto r = co_await context().ollama.chat("llama3.2", std::move(messages), std::string("prompt"), 0.3, 512);
  if (!r.ok()) std::abort();
}

void BM_Client_Summarize1MB(benchmark::State& state) {
  for (auto _ : state) {
    net::io_context io;
    net::co_spawn(io, client_chat(megabyte_text()), net::detached);
    io.run();
  }
  fake().clear_requests();
}
BENCHMARK(BM_Client_Summarize1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Task_Classify1MB(benchmark::State& state) {
  const json payload = {{"text", megabyte_text()}};
  fake().set_chat_reply("[\"general\", \"technical\"]");
  for (auto _ : state) {
    state.PauseTiming();  // the connection loop hands its parsed payload over; the copy is the bench's
    json copy = payload;
    state.ResumeTiming();
    auto r = tasks::testing::run_task("classify", std::move(copy), context());
    if (!r.ok()) state.SkipWithError(r.error_text().c_str());
  }
  fake().clear_requests();
}
BENCHMARK(BM_Task_Classify1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Task_Embedding1MB(benchmark::State& state) {
  const json payload = {{"text", megabyte_text()}};
  std::vector<double> vector(768);
  for (std::size_t i = 0; i < vector.size(); ++i)
    vector[i] = 0.001 * static_cast<double>(i) - 0.3;
  fake().set_embedding(vector);
  for (auto _ : state) {
    state.PauseTiming();  // the connection loop hands its parsed payload over; the copy is the bench's
    json copy = payload;
    state.ResumeTiming();
    auto r = tasks::testing::run_task("embedding", std::move(copy), context());
    if (!r.ok()) state.SkipWithError(r.error_text().c_str());
  }
  fake().clear_requests();
}
BENCHMARK(BM_Task_Embedding1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Floor_Embedding1MB(benchmark::State& state) {
  const std::string body = body_sent_by("embedding", json{{"text", megabyte_text()}});
  for (auto _ : state)
    raw_exchange("/api/embeddings", body);
  fake().clear_requests();
}
BENCHMARK(BM_Floor_Embedding1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Documents: a 1 MB text file and a small PDF, in a private folder.
const fs::path& doc_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    fs::path d = ::mkdtemp(tmpl.data());
    std::ofstream(d / "big.txt") << megabyte_text();
    // A line break after the header: "%" starts a comment that runs to the end of the line.
    std::ofstream(d / "doc.ps") << "%!PS\n/Helvetica findfont 12 scalefont setfont\n"
                                   "72 700 moveto (Hello PDF world) show showpage\n";
    std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" +
                     (d / "doc.pdf").string() + "' '" + (d / "doc.ps").string() + "' >/dev/null 2>&1";
    if (std::system(gs.c_str()) != 0) std::abort();
    return d;
  }();
  return dir;
}

void BM_Task_TextFile1MB(benchmark::State& state) {
  const json payload = {{"file_path", (doc_dir() / "big.txt").string()}};
  for (auto _ : state) {
    auto r = tasks::testing::run_task("process_document", payload, context());
    if (!r.ok()) state.SkipWithError(r.error_text().c_str());
  }
}
BENCHMARK(BM_Task_TextFile1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Floor_TextFile1MB(benchmark::State& state) {
  const std::string p = (doc_dir() / "big.txt").string();
  for (auto _ : state) {
    std::string data;
    char buf[65536];
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      data.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_Floor_TextFile1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

awaitable<void> run_alone(std::string program, std::vector<std::string> args) {
  auto r = co_await run_process(std::move(program), std::move(args));
  if (!r.ok() || !r->success()) std::abort();
}

void child_alone(const std::string& program, const std::vector<std::string>& args) {
  net::io_context io;
  net::co_spawn(io, run_alone(program, args), net::detached);
  io.run();
}

void BM_Task_Pdf(benchmark::State& state) {
  const json payload = {{"file_path", (doc_dir() / "doc.pdf").string()}};
  for (auto _ : state) {
    auto r = tasks::testing::run_task("process_document", payload, context());
    if (!r.ok()) state.SkipWithError(r.error_text().c_str());
  }
}
BENCHMARK(BM_Task_Pdf)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Floor_Pdf(benchmark::State& state) {
  const std::vector<std::string> args = {(doc_dir() / "doc.pdf").string(), "-"};
  for (auto _ : state)
    child_alone("pdftotext", args);
}
BENCHMARK(BM_Floor_Pdf)->UseRealTime()->Unit(benchmark::kMillisecond);

// OCR: the probe (tesseract --version) is part of every task, so it shows up as overhead here.
const fs::path& image() {
  static const fs::path p = [] {
    fs::path out = doc_dir() / "hello.png";
    std::ofstream(doc_dir() / "hello.ps") << "%!PS\n/Helvetica findfont 40 scalefont setfont\n"
                                             "30 40 moveto (Hello Orvane 42) show showpage\n";
    std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r150 -g900x200 -sOutputFile='" +
                     out.string() + "' '" + (doc_dir() / "hello.ps").string() + "' >/dev/null 2>&1";
    if (std::system(gs.c_str()) != 0) std::abort();
    return out;
  }();
  return p;
}

void BM_Task_Ocr(benchmark::State& state) {
  const json payload = {{"file_path", image().string()}};
  for (auto _ : state) {
    auto r = tasks::testing::run_task("ocr", payload, context());
    if (!r.ok()) state.SkipWithError(r.error_text().c_str());
  }
}
BENCHMARK(BM_Task_Ocr)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Floor_Ocr(benchmark::State& state) {
  const std::vector<std::string> args = {image().string(), "stdout", "-l", "eng", "--psm", "1"};
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  for (auto _ : state)
    child_alone("tesseract", args);
  ::unsetenv("OMP_THREAD_LIMIT");
}
BENCHMARK(BM_Floor_Ocr)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Floor_OcrProbe(benchmark::State& state) {
  const std::vector<std::string> args = {"--version"};
  for (auto _ : state)
    child_alone("tesseract", args);
}
BENCHMARK(BM_Floor_OcrProbe)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
