/*
 * Imitates an Ollama server over HTTP on a loopback port, with one thread running all connections
 * as coroutines. For each request serve() records it, holds pulls at the gate, takes a snapshot of
 * the answer settings, and then hangs, delays, closes, sends raw bytes or lets answer() build a
 * response. Tests change the settings and read the records from their own threads, with one mutex
 * guarding both. Waiters are woken when a request is recorded and when a pull starts or ends.
 */
#include "fakes/fake_ollama.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace orvane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// Makes operations return their error as a value, so a client that disconnects is handled by a
// check instead of an exception.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
// Requests bigger than this are refused; tests never send more.
constexpr std::uint64_t kRequestBodyLimit = 64ull * 1024 * 1024;

// True when some line of an NDJSON body is an object with an "error" member.
bool has_error_line(const std::string& body) {
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // A line that isn't JSON, a blank one included, gives a discarded value, which is not an
    // object and so is passed over.
    json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (v.is_object() && v.contains("error")) return true;
  }
  return false;
}

}  // namespace

// When a header is repeated, the first one received is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeOllama::Impl {
  // The knobs that shape one answer, copied under the lock for each request.
  struct Plan {
    // serve() looks at these in a fixed order: hang beats everything else, then the delay is
    // waited out, then close, then raw. chunked matters only for an answer that gets past all of
    // them.
    bool hang = false;
    bool close = false;
    bool chunked = false;
    std::chrono::milliseconds delay{0};
    // Sent exactly as given, without any HTTP added. answer() is not called, so a pull answered
    // this way adds no model.
    std::optional<std::string> raw;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<FakeOllamaModel> models;
  std::string chat_content = "Hello from the fake model.";
  std::uint32_t prompt_eval_count = 12;
  std::uint32_t eval_count = 7;
  ChatHandler chat_handler;
  std::vector<double> embedding{0.1, 0.2, 0.3};
  std::string pull_body = default_pull_body();
  std::map<std::string, FakeReply> replies;
  Plan plan;
  std::vector<RecordedRequest> requests;
  bool pull_gate_open = true;
  std::size_t pulls_in_flight = 0;
  std::size_t max_pulls_in_flight = 0;

  // After the state above, so that it goes first: destroying the context destroys the sessions it
  // abandoned, and a held pull still counts itself out under the lock.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;

  // Counts one pull as in flight for as long as it lives.
  struct PullInFlight {
    explicit PullInFlight(Impl* self) : self(self) {
      {
        // The count and its peak change under one lock, so no reader sees a count above the peak.
        std::lock_guard lock(self->mu);
        ++self->pulls_in_flight;
        self->max_pulls_in_flight = std::max(self->max_pulls_in_flight, self->pulls_in_flight);
      }
      self->cv.notify_all();
    }
    // Runs on every way out of a request, including a client that disconnects and a coroutine
    // destroyed while suspended, so the count can't be left too high.
    ~PullInFlight() {
      {
        std::lock_guard lock(self->mu);
        --self->pulls_in_flight;
      }
      self->cv.notify_all();
    }
    PullInFlight(const PullInFlight&) = delete;
    PullInFlight& operator=(const PullInFlight&) = delete;
    Impl* self;
  };
  bool gate_open() const {
    std::lock_guard lock(mu);
    return pull_gate_open;
  }

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  // Called before the gate and the plan, so requests that are held, hung or closed without an
  // answer are recorded too. The body is copied because answer() still needs the request.
  void record(const Request& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req)
      r.headers.emplace_back(field.name_string(), field.value());
    r.body = req.body();
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
    }
    cv.notify_all();
  }

  Plan current_plan() const {
    std::lock_guard lock(mu);
    return plan;
  }

  // Leaves the body's framing open: serve() sets either chunked encoding or a content length
  // before sending. Version and keep-alive follow the request.
  static Response make(const Request& req, unsigned status, std::string body, std::string content_type) {
    Response res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    return res;
  }

  static Response json_error(const Request& req, unsigned status, const std::string& text) {
    return make(req, status, json{{"error", text}}.dump(), "application/json; charset=utf-8");
  }

  Response answer(const Request& req) {
    std::string target(req.target());
    // Drops the query: "/api/tags?x=1" becomes "/api/tags". Without a '?', find gives npos and
    // substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    std::unique_lock lock(mu);
    // A canned reply comes before everything else, method and body checks included. It also skips
    // the side effects, so one set for /api/pull adds no model.
    if (auto it = replies.find(path); it != replies.end()) {
      const FakeReply& r = it->second;
      return make(req, r.status, r.body, r.content_type);
    }
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    const bool post = req.method() == http::verb::post;
    if (path == "/" && get) return make(req, 200, "Ollama is running", "text/plain; charset=utf-8");
    if (path == "/api/tags" && get) {
      json list = json::array();
      for (const auto& m : models) {
        list.push_back({{"name", m.name},
                        {"model", m.name},
                        {"size", m.size},
                        {"modified_at", m.modified_at},
                        {"digest", m.digest},
                        {"details",
                         {{"format", "gguf"},
                          {"family", "llama"},
                          {"parameter_size", "8B"},
                          {"quantization_level", "Q4_0"}}}});
      }
      return make(req, 200, json{{"models", std::move(list)}}.dump(), "application/json; charset=utf-8");
    }
    const bool known =
        path == "/api/tags" || path == "/api/chat" || path == "/api/embeddings" || path == "/api/pull";
    if (known && !post) return make(req, 405, "405 method not allowed", "text/plain");
    if (!known) return make(req, 404, "404 page not found", "text/plain");

    // Parsed without exceptions, so malformed JSON gives a value that is not an object and is
    // answered with 400 on the next line.
    json body = json::parse(req.body(), nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return json_error(req, 400, "invalid request body");
    // A missing model gives an empty string. One of another type makes value() throw, and serve()
    // turns that into a 500.
    std::string model = body.value("model", std::string());

    if (path == "/api/chat") {
      std::string content = chat_content;
      if (chat_handler) {
        // Copied and called with the lock released, so the handler may use FakeOllama's members,
        // which lock the same mutex. The token counts are read after locking again, so values the
        // handler sets show up in its own answer. It runs on the server thread, and other
        // connections wait until it returns.
        ChatHandler handler = chat_handler;
        lock.unlock();
        content = handler(body);
        lock.lock();
      }
      json res = {{"model", model},
                  {"created_at", "2024-05-01T10:00:00.000000000Z"},
                  {"message", {{"role", "assistant"}, {"content", content}}},
                  {"done", true},
                  {"done_reason", "stop"},
                  {"total_duration", 1234567},
                  {"load_duration", 12345},
                  {"prompt_eval_count", prompt_eval_count},
                  {"prompt_eval_duration", 1234},
                  {"eval_count", eval_count},
                  {"eval_duration", 123456}};
      return make(req, 200, res.dump(), "application/json; charset=utf-8");
    }
    if (path == "/api/embeddings") {
      return make(req, 200, json{{"embedding", embedding}}.dump(), "application/json; charset=utf-8");
    }
    // /api/pull
    if (model.empty()) model = body.value("name", std::string());
    // A pull whose body reports no error adds the model, so a later /api/tags lists it. Pulling a
    // name already present leaves the list as it is, so there is no second entry.
    if (!has_error_line(pull_body) && !model.empty()) {
      auto same = [&](const FakeOllamaModel& m) { return m.name == model; };
      if (std::none_of(models.begin(), models.end(), same)) models.push_back(FakeOllamaModel{model, 0});
    }
    return make(req, 200, pull_body, "application/x-ndjson");
  }
};

namespace {

net::awaitable<void> serve(FakeOllama::Impl* self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, since a read may take in the start of the next request on the same
  // connection.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    // Ends the session without an answer when the client closes, the request is malformed or the
    // body exceeds the limit.
    if (ec) co_return;
    auto req = parser.release();
    self->record(req);
    // Counts a pull from before the gate until its answer is written, so pulls held at the gate
    // are in the total.
    std::optional<FakeOllama::Impl::PullInFlight> pull;
    if (req.target().starts_with("/api/pull")) {
      pull.emplace(self);
      // Held at a closed gate; looked at again every few milliseconds (how soon does not matter).
      net::steady_timer gate(stream.get_executor());
      // Waits on a timer instead of blocking, because this thread also serves the other
      // connections.
      while (!self->gate_open()) {
        gate.expires_after(std::chrono::milliseconds(5));
        co_await gate.async_wait(kUseTuple);
      }
    }
    // Taken once, after the gate, so settings changed while a pull is held still apply to it,
    // while changes made during the delay below do not.
    const FakeOllama::Impl::Plan plan = self->current_plan();
    if (plan.hang) {
      // Never answer; keep reading until the client gives up and closes.
      char sink[1024];
      for (;;) {
        auto [rec, rn] = co_await stream.socket().async_read_some(net::buffer(sink), kUseTuple);
        if (rec) co_return;
      }
    }
    if (plan.delay.count() > 0) {
      net::steady_timer timer(stream.get_executor());
      timer.expires_after(plan.delay);
      co_await timer.async_wait(kUseTuple);
    }
    if (plan.close) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return;
    }
    if (plan.raw) {
      co_await net::async_write(stream.socket(), net::buffer(*plan.raw), kUseTuple);
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return;
    }
    FakeOllama::Impl::Response res;
    try {
      res = self->answer(req);
    } catch (const std::exception& e) {  // a throwing chat handler, say
      res = FakeOllama::Impl::json_error(req, 500, e.what());
    }
    if (plan.chunked) {
      res.chunked(true);
    } else {
      // Sets the content length from the body; the chunked branch sends none.
      res.prepare_payload();
    }
    auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
    // Ends the count whether or not the write succeeded. A client may have its answer in hand a
    // moment before the count falls.
    pull.reset();
    if (wec) co_return;
    if (!res.keep_alive()) {
      // Shuts down the sending side, so a client that asked for no keep-alive sees the end of the
      // stream after the answer.
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

net::awaitable<void> accept_loop(FakeOllama::Impl* self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(kUseTuple);
    // A cancelled accept or a closed acceptor ends the loop; after any other error it tries again.
    if (ec == net::error::operation_aborted || !self->acceptor.is_open()) co_return;
    if (ec) continue;
    // The completion handler swallows what a session throws, so one failure can't leave run() and
    // end the process.
    net::co_spawn(self->io, serve(self, std::move(socket)), [](const std::exception_ptr&) {});
  }
}

}  // namespace

FakeOllama::FakeOllama(unsigned short port) : impl_(std::make_unique<Impl>()) {
  // Port 0 asks for any free port, and the one chosen is read back below. Another value binds
  // exactly that port.
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() would return at once without work.
  net::co_spawn(impl_->io, accept_loop(impl_.get()), [](const std::exception_ptr&) {});
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeOllama::~FakeOllama() {
  // Stopping the context abandons hung sessions; destroying it destroys their frames and sockets.
  impl_->io.stop();
  // Must finish before impl_ is destroyed, since sessions on that thread use its state.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeOllama::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
unsigned short FakeOllama::port() const {
  return impl_->port;
}

unsigned short FakeOllama::unused_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed on return; nothing else here binds it
}

void FakeOllama::set_models(std::vector<FakeOllamaModel> models) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(models);
}

std::vector<FakeOllamaModel> FakeOllama::models() const {
  std::lock_guard lock(impl_->mu);
  return impl_->models;
}

// With a chat handler set, content is not used, but the two token counts still are.
void FakeOllama::set_chat_reply(std::string content, std::uint32_t prompt_eval_count,
                                std::uint32_t eval_count) {
  std::lock_guard lock(impl_->mu);
  impl_->chat_content = std::move(content);
  impl_->prompt_eval_count = prompt_eval_count;
  impl_->eval_count = eval_count;
}

// An empty handler brings back the fixed content of set_chat_reply().
void FakeOllama::set_chat_handler(ChatHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->chat_handler = std::move(handler);
}

void FakeOllama::set_embedding(std::vector<double> embedding) {
  std::lock_guard lock(impl_->mu);
  impl_->embedding = std::move(embedding);
}

// The body also decides the outcome: with an "error" member on one of its lines, the pull adds no
// model.
void FakeOllama::set_pull_body(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->pull_body = std::move(body);
}

std::string FakeOllama::default_pull_body() {
  // One JSON object per line and none with an "error" member, so a default pull adds its model.
  return "{\"status\":\"pulling manifest\"}\n"
         "{\"status\":\"pulling 6a0746a1ec1a\",\"digest\":\"sha256:6a0746a1ec1a\",\"total\":4661211808,"
         "\"completed\":4661211808}\n"
         "{\"status\":\"verifying sha256 digest\"}\n"
         "{\"status\":\"writing manifest\"}\n"
         "{\"status\":\"success\"}\n";
}

// Replaces an earlier reply for the same path. answer() looks paths up without their query, so one
// given here with a '?' is never matched.
void FakeOllama::set_reply(std::string path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[std::move(path)] = std::move(reply);
}

void FakeOllama::clear_reply(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.erase(path);
}

// Turning this off does not free requests that already hang; those last until the client closes or
// the fake is destroyed.
void FakeOllama::set_hang(bool hang) {
  std::lock_guard lock(impl_->mu);
  impl_->plan.hang = hang;
}

void FakeOllama::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->plan.delay = delay;
}

void FakeOllama::set_close_without_answer(bool close) {
  std::lock_guard lock(impl_->mu);
  impl_->plan.close = close;
}

// An empty optional brings back normal answers.
void FakeOllama::set_raw_answer(std::optional<std::string> bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->plan.raw = std::move(bytes);
}

void FakeOllama::set_chunked(bool chunked) {
  std::lock_guard lock(impl_->mu);
  impl_->plan.chunked = chunked;
}

// Nothing is notified, as held pulls look at the gate themselves. Closing it does not stop pulls
// that are already past it.
void FakeOllama::set_pull_gate_open(bool open) {
  std::lock_guard lock(impl_->mu);
  impl_->pull_gate_open = open;
}

std::size_t FakeOllama::pulls_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pulls_in_flight;
}

// The peak over the fake's whole life; clear_requests() does not reset it.
std::size_t FakeOllama::max_pulls_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->max_pulls_in_flight;
}

// Tests the present count and not the peak, so a pull that starts and ends before this thread
// looks is missed. Returns false if the timeout passes first.
bool FakeOllama::wait_for_pulls_in_flight(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pulls_in_flight >= n; });
}

std::vector<RecordedRequest> FakeOllama::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeOllama::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Counts requests recorded since the last clear_requests(), answered or not, and returns at once
// if there are already n.
bool FakeOllama::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// Later waits count from zero again, so n must not include requests made before this call.
void FakeOllama::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace orvane::testing
