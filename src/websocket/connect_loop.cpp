#include "websocket/connect_loop.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <spdlog/fmt/fmt.h>

#include "core/logging.h"
#include "core/ui_events.h"
#include "hardware/hardware.h"
#include "websocket/connection.h"
#include "websocket/protocol.h"

namespace orvane::websocket {
namespace {

// One reader keeps a read pending at all times and a ticker keeps the heartbeat schedule; both feed
// one channel, which the serving loop drains and which is the only place that writes. Items queue in
// the order they happened, so heartbeat ticks that fell due during a long task come out afterwards,
// back to back, behind whatever frames arrived before them.
// Besides its count, the channel is bounded by the bytes of the frames in it: the reader reads the
// next frame only while they are below the limit, so a burst of large messages waits in the
// server's socket buffers (and its own) instead of in ours. Ticks are not held back by it.
struct Tick {};
using Item = std::variant<Frame, Tick>;
using ItemChannel = net::experimental::channel<void(boost::system::error_code, Item)>;
constexpr std::size_t kChannelCapacity = 16;

struct Session {
  Session(const net::any_io_executor& ex, std::size_t byte_limit, QueueProbe probe)
      : channel(ex, kChannelCapacity),
        timer(ex),
        room(ex),
        byte_limit(std::max<std::size_t>(byte_limit, 1)),
        probe(std::move(probe)) {}
  ItemChannel channel;
  net::steady_timer timer;
  // Touched only on the session's strand.
  bool stopping = false;
  net::steady_timer room;  // the held reader waits on it; cancelled when a frame is taken or all stops
  const std::size_t byte_limit;
  QueueState queue;
  QueueProbe probe;

  void queue_changed() {
    if (probe) probe(queue);
  }
  // A frame of `bytes` goes into the channel, or the loop took one out of it.
  void frame_queued(std::size_t bytes) {
    queue.bytes += bytes;
    queue_changed();
  }
  void frame_taken(std::size_t bytes) {
    queue.bytes -= bytes;
    queue_changed();
    if (queue.reader_held && queue.bytes < byte_limit) room.cancel();
  }
  void stop() {
    stopping = true;
    timer.cancel();
    room.cancel();
    channel.close();
    channel.cancel();
  }
};

// The display text of a failure caught as an exception of any type.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code().message();  // what() would add a source location
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// The hardware probe reads a few /proc files and volume sizes: short enough to run in place.
json probe_hardware(const std::function<json()>& hardware) {
  return hardware();
}

awaitable<bool> probe_available(ollama::Client ollama) {
  auto available = co_await ollama.check_available();
  co_return available.ok() && available.value();
}

awaitable<std::vector<std::string>> probe_models(ollama::Client ollama) {
  auto models = co_await ollama.list_models();
  if (!models.ok()) co_return std::vector<std::string>{};
  co_return std::move(models.value());
}

awaitable<void> reader(std::shared_ptr<Connection> conn, std::shared_ptr<Session> session) {
  for (;;) {
    while (session->queue.bytes >= session->byte_limit && !session->stopping) {
      session->queue.reader_held = true;
      session->queue_changed();
      session->room.expires_at(net::steady_timer::time_point::max());
      co_await session->room.async_wait(net::as_tuple(net::use_awaitable));
      session->queue.reader_held = false;
    }
    if (session->stopping) co_return;
    Frame frame = co_await conn->read();
    if (session->stopping) co_return;
    const bool last = frame.kind == Frame::Kind::closed || frame.kind == Frame::Kind::error;
    session->frame_queued(frame.payload.size());
    boost::system::error_code none;
    Item item{std::move(frame)};
    auto [ec] =
        co_await session->channel.async_send(none, std::move(item), net::as_tuple(net::use_awaitable));
    if (ec || last) co_return;
  }
}

// Deadline-based: the first tick is due at once, the next ones at whole periods after it, whatever
// delays the loop had.
awaitable<void> ticker(std::shared_ptr<Session> session, std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (session->stopping) co_return;
    session->timer.expires_at(next);
    auto [wec] = co_await session->timer.async_wait(net::as_tuple(net::use_awaitable));
    if (wec || session->stopping) co_return;
    next += period;
    boost::system::error_code none;
    Item item{Tick{}};
    auto [sec] =
        co_await session->channel.async_send(none, std::move(item), net::as_tuple(net::use_awaitable));
    if (sec) co_return;
  }
}

awaitable<void> serve(std::shared_ptr<AgentState> state, std::shared_ptr<EventSink> events,
                      std::shared_ptr<Connection> conn, std::shared_ptr<Session> session,
                      LoopOptions options) {
  auto log = log::websocket();
  HandlerContext handler{options.run_task, options.ollama};
  try {
    for (;;) {
      auto [ec, item] = co_await session->channel.async_receive(net::as_tuple(net::use_awaitable));
      if (ec) break;
      if (std::holds_alternative<Tick>(item)) {
        if (state->status() == AgentStatus::paused) continue;
        json hw = probe_hardware(options.hardware);
        const bool installed = co_await probe_available(options.ollama);
        std::vector<std::string> models = co_await probe_models(options.ollama);
        if (!co_await conn->send_text(heartbeat_message(hw, installed, models))) {
          // A failed heartbeat ends the connection quietly, unless the link gave itself up.
          if (auto why = conn->failure(); !why.empty()) log->error("WebSocket error: {}", why);
          break;
        }
        continue;
      }
      Frame& frame = std::get<Frame>(item);
      session->frame_taken(frame.payload.size());
      if (frame.kind == Frame::Kind::text) {
        auto message = parse_json(frame.payload);
        std::string().swap(frame.payload);  // the text is not needed while the message is handled
        if (!message) continue;  // not JSON, nested too deep or too many values: dropped without a trace
        std::shared_ptr<MessageWriter> writer = conn;
        co_await handle_server_message(std::move(*message), events, writer, handler);
      } else if (frame.kind == Frame::Kind::closed) {
        log->info("WebSocket closed by server");
        break;
      } else if (frame.kind == Frame::Kind::error) {
        log->error("WebSocket error: {}", frame.error);
        break;
      }
      // Binary frames are not messages.
    }
  } catch (...) {
    // Whatever went wrong, the session below is taken down, or the reader would keep it alive.
    log->error("WebSocket error: {}", failure_text(std::current_exception()));
  }
  session->stopping = true;
  conn->drop();
  session->stop();
}

// The opening (proxy tunnel, TCP, TLS and handshake) under one deadline: past it the opening is
// cancelled and the attempt has failed, however far it got.
awaitable<Result<std::shared_ptr<Connection>>> open_within(WsEndpoint endpoint, std::optional<Proxy> proxy,
                                                           ConnectionLimits limits, bool any_plain_host,
                                                           std::chrono::milliseconds timeout) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer deadline(ex, timeout);
  auto [order, failure, opened, timer_ec] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(ex, open_connection(std::move(endpoint), std::move(proxy), limits, any_plain_host),
                        net::deferred),
          deadline.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)timer_ec;
  if (order[0] == 1) {
    if (!failure && opened) opened.value()->drop();  // completed just as time ran out
    co_return make_error("opening the connection took longer than " + seconds_text(timeout) + "s");
  }
  if (failure) co_return make_error(failure_text(failure));
  co_return std::move(opened);
}

// Registration and serving of an established connection, until it ends.
awaitable<void> run_connection(std::shared_ptr<AgentState> state, std::shared_ptr<EventSink> events,
                               std::shared_ptr<Connection> conn, LoopOptions options) {
  json hw = probe_hardware(options.hardware);
  std::vector<std::string> models = co_await probe_models(options.ollama);
  const bool installed = co_await probe_available(options.ollama);
  co_await conn->send_text(capabilities_message(hw, installed, models));  // a failure shows on the next read

  auto ex = co_await net::this_coro::executor;
  auto session = std::make_shared<Session>(ex, options.queued_bytes, options.queue_probe);
  const auto period = options.heartbeat_period;
  auto [order, e1, e2, e3] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(ex, reader(conn, session), net::deferred),
          net::co_spawn(ex, ticker(session, period), net::deferred),
          net::co_spawn(ex, serve(state, events, conn, session, std::move(options)), net::deferred))
          .async_wait(net::experimental::wait_for_all(), net::use_awaitable);
  (void)order;
  for (const auto& e : {e1, e2, e3}) {
    if (e) log::websocket()->error("WebSocket error: {}", failure_text(e));
  }
}

// One connection attempt and, when it succeeds, the whole life of that connection.
awaitable<void> attempt(std::shared_ptr<AgentState> state, std::shared_ptr<EventSink> events,
                        std::string server_url, std::string device_token, LoopOptions options) {
  auto log = log::websocket();
  log->info("Connecting to Orvane cloud...");
  auto endpoint = handshake_endpoint(server_url, device_token);
  if (!endpoint) {
    log->error("WebSocket connection failed: {}", endpoint.error_text());
    co_return;
  }
  // The proxy is chosen for the cloud's host; it is named in the log by its address alone.
  auto proxy = proxy_for(endpoint.value(), *options.proxy_environment);
  if (!proxy) {
    log->error("WebSocket connection failed: {}", proxy.error_text());
    co_return;
  }
  if (*proxy) log->info("Connecting through the proxy {}", (*proxy)->address());
  ConnectionLimits limits;
  if (options.max_message != 0) limits.max_message = options.max_message;
  limits.write_stall = options.write_stall;
  limits.liveness = options.liveness;
  auto opened = co_await open_within(std::move(endpoint.value()), std::move(*proxy), limits,
                                     options.allow_insecure_link, options.open_timeout);
  if (!opened) {
    log->error("WebSocket connection failed: {}", opened.error_text());
    co_return;
  }
  std::shared_ptr<Connection> conn = std::move(opened.value());

  log->info("WebSocket connected");
  state->set_ws_connected(true);
  state->set_status(AgentStatus::online);
  events->emit(ui_event::kAgentStatus,
               json{{"status", to_text(AgentStatus::online)}, {"ws_connected", true}});

  // Every way out of an established connection passes here and sets the state offline.
  std::exception_ptr failure;
  try {
    co_await run_connection(state, events, conn, std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log->error("WebSocket error: {}", failure_text(failure));
    conn->drop();
  }

  state->set_ws_connected(false);
  state->set_status(AgentStatus::offline);
  events->emit(ui_event::kAgentStatus, json{{"status", "offline"}, {"ws_connected", false}});
}

}  // namespace

bool insecure_link_allowed() {
  const char* value = std::getenv(kInsecureLinkVariable);
  return value != nullptr && std::string_view(value) == "1";
}

awaitable<void> connect_loop(std::shared_ptr<AgentState> state, std::shared_ptr<EventSink> events,
                             std::string server_url, std::string device_token, LoopOptions options) {
  if (!options.run_task) {
    options.run_task = [context = options.tasks](std::string task_type, json payload) {
      return tasks::execute(std::move(task_type), std::move(payload), context);
    };
  }
  if (!options.hardware) options.hardware = [] { return hardware::detect_hardware(); };
  if (!options.proxy_environment) options.proxy_environment = proxy_environment_from_process();

  auto log = log::websocket();
  auto strand = net::make_strand(co_await net::this_coro::executor);
  net::steady_timer wait(strand);
  const double delay_seconds = std::chrono::duration<double>(options.reconnect_delay).count();
  for (;;) {
    try {
      co_await net::co_spawn(strand, attempt(state, events, server_url, device_token, options),
                             net::use_awaitable);
    } catch (...) {
      log->error("WebSocket connection failed: {}", failure_text(std::current_exception()));
    }
    log->info("Reconnecting in {}s...", delay_seconds);
    wait.expires_after(options.reconnect_delay);
    co_await wait.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace orvane::websocket
