// The Beast side of Connection, shared by the ws and wss transports. Included only by
// ws_plain.cpp and ws_tls.cpp, each of which instantiates it for one stream type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "websocket/connection.h"
#include "websocket/route.h"
#include "websocket/tcp_progress.h"

namespace orvane::websocket {

namespace beast = boost::beast;

template <class Next>
class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection<Next>> {
 public:
  // `keep` holds what the stream refers to (the TLS context) for as long as the stream lives.
  template <class... Args>
  explicit BeastConnection(std::shared_ptr<void> keep, ConnectionLimits limits, Args&&... args)
      : keep_(std::move(keep)), limits_(limits), ws_(std::forward<Args>(args)...) {}

  beast::websocket::stream<Next>& ws() { return ws_; }

  // The opening handshake: the standard request with no headers of our own, no compression, and
  // every outgoing message as a single frame.
  awaitable<Result<void>> handshake(WsEndpoint endpoint) {
    ws_.read_message_max(limits_.max_message);
    ws_.auto_fragment(false);
    beast::websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, endpoint.host_header, endpoint.target,
                                             net::as_tuple(net::use_awaitable));
    if (!ec) {
      // A close frame from the server ends the connection at once: drop it instead of answering.
      ws_.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
        if (kind != beast::websocket::frame_type::close) return;
        closed_by_server_ = true;
        drop();
      });
      // When Beast fails a connection itself (an oversized or malformed frame) it sends a close
      // frame and waits for the server to end the stream; never wait for that forever.
      beast::websocket::stream_base::timeout limits{};
      limits.handshake_timeout = kClosingHandshakeLimit;
      limits.idle_timeout = beast::websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws_.set_option(limits);
      co_return Result<void>{};
    }
    std::string text = ec.message();
    if (ec == beast::websocket::error::upgrade_declined)
      text += " (HTTP " + std::to_string(response.result_int()) + ")";
    co_return make_error(std::move(text));
  }

  awaitable<Frame> read() override {
    // The message is read straight into the text the frame carries: no second copy of it.
    std::string text;
    auto buffer = net::dynamic_buffer(text);
    auto [ec, n] = co_await ws_.async_read(buffer, net::as_tuple(net::use_awaitable));
    (void)n;
    Frame frame;
    if (!failure_.empty()) {
      frame.kind = Frame::Kind::error;
      frame.error = failure_;
    } else if (closed_by_server_) {
      frame.kind = Frame::Kind::closed;
    } else if (!ec) {
      frame.kind = ws_.got_text() ? Frame::Kind::text : Frame::Kind::binary;
      text.resize(buffer.size());
      frame.payload = std::move(text);
    } else if (ec == beast::websocket::error::closed || ec == net::error::eof ||
               ec == beast::http::error::end_of_stream || ec == net::ssl::error::stream_truncated) {
      frame.kind = Frame::Kind::closed;  // a close frame, or the peer ended the stream
    } else {
      frame.kind = Frame::Kind::error;
      frame.error = ec.message();
    }
    co_return frame;
  }

  // The write is watched by the connection's write watchdog (below) while it is under way.
  awaitable<bool> send_text(std::string text) override {
    if (!failure_.empty()) co_return false;
    ws_.text(true);
    writing_ = true;
    stall_.write_started(WriteStallWatch::Clock::now());
    arm_watchdog();
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
    (void)n;
    writing_ = false;
    disarm_watchdog();  // nothing is left to watch: an idle link wakes for nothing
    co_return !ec && failure_.empty();
  }

  std::string failure() const override { return failure_; }

  void drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  static constexpr std::chrono::seconds kClosingHandshakeLimit{5};

  // The write watchdog: one timer per connection, armed by a write and cancelled when the write ends.
  // It fires several times per stall limit while a write is under way, and each time notes how many
  // bytes the server has acknowledged; when the stall watch has seen no progress for a whole limit,
  // it gives the connection up. It stays disarmed while nothing is being written.
  void arm_watchdog() {
    if (watchdog_armed_) return;
    watchdog_armed_ = true;
    watchdog_.expires_after(WriteStallWatch::check_period(limits_.write_stall));
    watchdog_.async_wait(
        [weak = this->weak_from_this(), round = watchdog_round_](const boost::system::error_code& ec) {
          if (auto self = weak.lock()) self->on_watchdog(ec, round);
        });
  }

  // A wait that was already due when the timer was cancelled still completes: its round tells it.
  void disarm_watchdog() {
    if (!watchdog_armed_) return;
    watchdog_armed_ = false;
    ++watchdog_round_;
    watchdog_.cancel();
    stall_.idle();
  }

  void on_watchdog(const boost::system::error_code& ec, std::uint64_t round) {
    if (round != watchdog_round_) return;  // disarmed since
    watchdog_armed_ = false;
    if (ec || !writing_ || !failure_.empty()) {
      stall_.idle();
      return;
    }
    const auto acked = tcp_bytes_acked(beast::get_lowest_layer(ws_).native_handle());
    if (stall_.stalled(WriteStallWatch::Clock::now(), acked)) {
      failure_ = write_stall_text(limits_.write_stall);
      drop();
      return;
    }
    arm_watchdog();
  }

  std::shared_ptr<void> keep_;
  ConnectionLimits limits_;
  std::string failure_;
  bool closed_by_server_ = false;
  beast::websocket::stream<Next> ws_;
  // Touched only on the connection's strand, like the stream.
  net::steady_timer watchdog_{ws_.get_executor()};
  bool watchdog_armed_ = false;
  std::uint64_t watchdog_round_ = 0;
  bool writing_ = false;
  WriteStallWatch stall_{limits_.write_stall};
};

}  // namespace orvane::websocket
