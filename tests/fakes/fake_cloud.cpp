/*
 * Runs a WebSocket server on one background thread and lets tests on other threads watch and steer
 * it. An accepted socket gets a coroutine that goes through the optional TLS handshake and the
 * HTTP upgrade, then decodes frames in a loop, recording them in Impl under one mutex and waking
 * waiters through changed(). Senders build bytes on the caller's thread and post them to the
 * server thread, where the newest upgraded connection queues them for a single writer. The
 * destructor closes the connections on the server thread, joins it and then frees the io_context.
 */
#include "fakes/fake_cloud.h"

#include "core/text.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fakes/wait_for_change.h"

namespace orvane::testing {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;

// ---- certificates made at run time ----

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// Names cert as both issuer and subject in the context, as a self-signed certificate needs.
// X509_add_ext stores a copy, so ext is freed here.
void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Copies the text out, since data points into memory the BIO owns and is gone after BIO_free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for localhost, 127.0.0.1 and kUnresolvableCloudName that can serve as its
// own trust anchor.
CertPair make_certificate(const char* common_name, long serial) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past, so a small clock difference does not make the new
  // certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_ext(cert, NID_ext_key_usage, "serverAuth");
  // The "hash" value is computed from the certificate's public key, so X509_set_pubkey must have
  // run before this.
  add_ext(cert, NID_subject_key_identifier, "hash");
  const std::string names = std::string("DNS:localhost,DNS:") + kUnresolvableCloudName + ",IP:127.0.0.1";
  add_ext(cert, NID_subject_alt_name, names.c_str());
  // The signature covers everything set above; a field or extension changed after this line would
  // make it invalid.
  X509_sign(cert, key, EVP_sha256());

  CertPair pair;
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  pair.cert_pem = bio_text(c);
  BIO_free(c);
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  pair.key_pem = bio_text(k);
  BIO_free(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

// Made once per process on first use, so every trusted fake serves the same certificate that
// trust_file() wrote out.
const CertPair& trusted_pair() {
  static const CertPair pair = make_certificate("Orvane test cloud", 1001);
  return pair;
}

const CertPair& untrusted_pair() {
  static const CertPair pair = make_certificate("Orvane untrusted cloud", 2002);
  return pair;
}

// ---- WebSocket pieces ----

std::string accept_key(const std::string& key) {
  // RFC 6455 has the server append this fixed GUID to the client's key, hash with SHA-1 and encode
  // in Base64. The digest is 20 bytes, so the result is 28 characters and fits out with its
  // terminating null.
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Builds an unmasked frame, as servers send. The length takes the shortest of three forms: 5 bytes
// go in the second header byte, 300 bytes (0x012C) become 126, 0x01, 0x2C, and anything above
// 65535 becomes 127 and eight bytes, high byte first. The opcode is not limited to four bits, so a
// value such as 0x41 also sets a reserved bit.
std::string encode_frame(std::uint8_t opcode, const std::string& payload, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out += payload;
  return out;
}

// Parses one frame from the front of `in`. Returns the bytes it used, 0 when incomplete.
std::size_t decode_frame(const std::string& in, CloudFrame& frame) {
  // A whole frame takes at least these two bytes, so a result of 0 can't be mistaken for a decoded
  // frame. On 0 the header fields of frame may already be written; the next attempt starts again
  // from the front and overwrites them.
  if (in.size() < 2) return 0;
  const auto b0 = static_cast<unsigned char>(in[0]);
  const auto b1 = static_cast<unsigned char>(in[1]);
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0F;
  frame.masked = (b1 & 0x80) != 0;
  std::size_t pos = 2;
  std::uint64_t len = b1 & 0x7F;
  if (len == 126 || len == 127) {
    const std::size_t bytes = len == 126 ? 2 : 8;
    if (in.size() < pos + bytes) return 0;
    // Extended lengths arrive high byte first: 0x01 then 0x2C gives 1 * 256 + 44 = 300. With a
    // mask the payload of that frame starts at byte 8, and the function returns 308.
    len = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      len = (len << 8) | static_cast<unsigned char>(in[pos + i]);
    pos += bytes;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (frame.masked) {
    if (in.size() < pos + 4) return 0;
    for (int i = 0; i < 4; ++i)
      mask[i] = static_cast<unsigned char>(in[pos + static_cast<std::size_t>(i)]);
    pos += 4;
  }
  // The checks above keep pos within in.size(), so the subtraction can't wrap, whereas pos + len
  // could for a huge 64-bit length.
  if (in.size() - pos < len) return 0;
  frame.payload = in.substr(pos, static_cast<std::size_t>(len));
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  }
  return pos + static_cast<std::size_t>(len);
}

std::string reason_for(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Lets current and all hold plain and TLS connections alike. Its functions touch the socket and
// the queue without a lock, so they must run on the server thread.
struct ConnBase {
  virtual ~ConnBase() = default;
  bool reading_stopped = false;  // server thread only
  virtual void enqueue(std::string bytes) = 0;
  virtual void drop() = 0;
  virtual void reset() = 0;
  virtual void enqueue_drop() = 0;  // drop once everything queued before has been written
};

}  // namespace

// When a header is repeated, the first one received is returned.
std::optional<std::string> CloudHandshake::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// The state falls in two groups: what mu guards, shared with the test threads, and what belongs to
// the server thread alone. options, tls and port are set before the thread starts and not changed
// afterwards, so they are read without the lock.
struct FakeCloud::Impl {
  FakeCloudOptions options;
  ssl::context tls{ssl::context::tls_server};
  std::optional<net::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t generation = 0;
  unsigned handshake_status = 0;
  HandshakeFault handshake_fault = HandshakeFault::none;
  int tcp_accepted = 0;
  std::vector<CloudHandshake> handshakes;
  std::vector<CloudFrame> frames;
  int accepted = 0;
  int ended = 0;
  int tls_failed = 0;
  std::vector<std::string> server_names;
  std::function<void(int, const std::string&)> on_text;

  // Server thread only.
  std::shared_ptr<ConnBase> current;
  // Weak, so that being listed does not keep a finished connection's socket open. The destructor
  // goes through it to close whatever is still alive.
  std::vector<std::weak_ptr<ConnBase>> all;

  // Call with mu held, after the state has been updated, because generation is guarded by mu.
  void changed() {
    ++generation;
    cv.notify_all();
  }

  // One connection over a plain socket or a TLS stream. Writes on a stream must not overlap, so
  // bytes go through out, and writing makes sure that one write_all coroutine at a time empties
  // it.
  template <class Stream>
  struct Conn final : ConnBase, std::enable_shared_from_this<Conn<Stream>> {
    template <class... Args>
    explicit Conn(Args&&... args) : stream(std::forward<Args>(args)...) {}
    Stream stream;
    std::deque<std::string> out;
    bool writing = false;

    tcp::socket::lowest_layer_type& socket() { return stream.lowest_layer(); }

    void enqueue(std::string bytes) override {
      out.push_back(std::move(bytes));
      if (writing) return;
      writing = true;
      net::co_spawn(stream.get_executor(), write_all(this->shared_from_this()), net::detached);
    }
    // The empty string is the marker for closing, so passing empty bytes to enqueue() ends the
    // connection too.
    void enqueue_drop() override { enqueue(std::string()); }
    // Takes a shared pointer so that the connection outlives its pending writes. The front string
    // stays in the deque while it is written, and enqueue() may append meanwhile, since push_back
    // on a deque leaves references to its elements valid.
    static awaitable<void> write_all(std::shared_ptr<Conn> self) {
      while (!self->out.empty()) {
        if (self->out.front().empty()) {  // the marker of enqueue_drop
          self->out.clear();
          self->drop();
          break;
        }
        auto [ec, n] = co_await net::async_write(self->stream, net::buffer(self->out.front()),
                                                 net::as_tuple(net::use_awaitable));
        (void)n;
        // The rest of the queue is discarded, but the end is not counted here; the session's
        // failing read does that.
        if (ec) {
          self->out.clear();
          break;
        }
        self->out.pop_front();
      }
      self->writing = false;
    }
    // Works on the TCP socket below any TLS layer. Closing it makes a pending read fail, which is
    // how the session's coroutine finds out and ends. Errors go into ec, so dropping a closed
    // connection again does not throw.
    void drop() override {
      boost::system::error_code ec;
      socket().shutdown(tcp::socket::shutdown_both, ec);
      socket().close(ec);
    }
    void reset() override {
      // Lingering for zero seconds makes close send RST and throw away what was not sent.
      boost::system::error_code ec;
      socket().set_option(tcp::socket::linger(true, 0), ec);
      socket().close(ec);
    }
  };

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
      // An accept error ends the loop; closing the acceptor in the destructor causes one.
      if (ec) co_return;
      // Turns off Nagle's algorithm, so small frames go out without waiting for earlier data to be
      // acknowledged.
      socket.set_option(tcp::no_delay(true), ec);
      HandshakeFault fault;
      {
        std::lock_guard lock(mu);
        ++tcp_accepted;
        fault = handshake_fault;
        changed();
      }
      // Decided before the TLS choice, so a plain Conn is enough here even when options.tls is
      // set: no TLS handshake is started.
      if (fault == HandshakeFault::silent) {
        // Held open, never answered, until the client gives up or the fake ends.
        auto conn = std::make_shared<Conn<tcp::socket>>(std::move(socket));
        all.push_back(conn);
        // The coroutine's copy of conn is what keeps this socket open, as all holds a weak
        // pointer.
        net::co_spawn(*io, hold(conn), net::detached);
        continue;
      }
      if (options.tls) {
        auto conn = std::make_shared<Conn<ssl::stream<tcp::socket>>>(std::move(socket), tls);
        net::co_spawn(*io, tls_session(conn), net::detached);
      } else {
        auto conn = std::make_shared<Conn<tcp::socket>>(std::move(socket));
        net::co_spawn(*io, session(conn), net::detached);
      }
    }
  }

  // Reads and ignores whatever comes until the client closes the connection.
  template <class Stream>
  static awaitable<void> hold(std::shared_ptr<Conn<Stream>> conn) {
    char buf[4096];
    for (;;) {
      auto [ec, n] =
          co_await conn->stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  }

  awaitable<void> tls_session(std::shared_ptr<Conn<ssl::stream<tcp::socket>>> conn) {
    // Listed before the handshake, so the destructor can also close a connection that is stuck in
    // it.
    all.push_back(conn);
    auto [ec] =
        co_await conn->stream.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    // Any error counts, including a client that hangs up midway. Such a connection never reaches
    // session(), so it appears in neither accepted nor ended.
    if (ec) {
      std::lock_guard lock(mu);
      ++tls_failed;
      changed();
      co_return;
    }
    co_await session(conn);
  }

  // Reads the upgrade request, answers it as the settings say, then records frames until the
  // stream ends. Bytes collect in one buffer, in, shared by both phases.
  template <class Stream>
  awaitable<void> session(std::shared_ptr<Conn<Stream>> conn) {
    all.push_back(conn);
    std::string in;
    char buf[16384];
    auto read_more = [&]() -> awaitable<bool> {
      // Looked at before a read starts, so a read already waiting when stop_reading() takes effect
      // still delivers its bytes. While paused, the client's closing goes unnoticed too.
      while (conn->reading_stopped) {
        net::steady_timer pause(conn->stream.get_executor(), std::chrono::milliseconds(20));
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      }
      auto [ec, n] =
          co_await conn->stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (ec) co_return false;
      in.append(buf, n);
      co_return true;
    };

    // The upgrade request.
    std::size_t end;
    // A client that leaves early, or sends more than 64 KB without a blank line, ends the session
    // with no handshake recorded and nothing added to ended.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 65536 || !co_await read_more()) co_return;
    }
    CloudHandshake hs;
    {
      // These views point into in, so everything kept is copied into hs before in is erased below.
      std::string_view head(in.data(), end);
      const auto line_end = head.find("\r\n");
      const std::string_view request_line = head.substr(0, line_end);
      // The target lies between the first and the last space. For "GET /a?b HTTP/1.1" they are at
      // 3 and 8, so it is the 4 characters from position 4. With fewer than two spaces, target and
      // version stay empty.
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.rfind(' ');
      hs.method = std::string(request_line.substr(0, sp1));
      if (sp1 != std::string_view::npos && sp2 > sp1) {
        hs.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        hs.version = std::string(request_line.substr(sp2 + 1));
      }
      std::string_view rest =
          line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
      while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        // The first colon splits the line, so "Host: localhost:80" keeps its port. Lines without a
        // colon are skipped.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
          hs.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim(line.substr(colon + 1))));
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 2);
      }
    }
    // Removes just the request and its blank line. Frames the client sent right behind it stay in
    // the buffer: with end at 200 and 210 bytes read, 6 bytes are left for the frame loop.
    in.erase(0, end + 4);

    unsigned status;
    HandshakeFault fault;
    {
      // Both settings are taken when the request is complete, so a change made after the TCP
      // accept still applies to this connection.
      std::lock_guard lock(mu);
      status = handshake_status;
      fault = handshake_fault;
    }
    // The line is sent without the blank line that ends a response head, so the client keeps
    // waiting. No handshake is recorded in this case.
    if (fault == HandshakeFault::status_line_only) {
      std::string line = "HTTP/1.1 101 Switching Protocols\r\n";
      co_await net::async_write(conn->stream, net::buffer(line), net::as_tuple(net::use_awaitable));
      co_await hold(conn);
      co_return;
    }
    // The refusal is recorded before it is sent, so a client that has seen the status can count on
    // finding it in handshakes(). current is left alone, and sends still go to the earlier
    // connection.
    if (status != 0) {
      hs.status_sent = status;
      {
        std::lock_guard lock(mu);
        handshakes.push_back(hs);
        changed();
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await net::async_write(conn->stream, net::buffer(answer), net::as_tuple(net::use_awaitable));
      conn->drop();
      co_return;
    }

    hs.status_sent = 101;
    const std::string key = hs.header("Sec-WebSocket-Key").value_or("");
    int index;
    {
      std::lock_guard lock(mu);
      handshakes.push_back(hs);
      index = ++accepted;
    }
    // Nothing suspends between setting current and queuing the 101 answer, so a frame posted by a
    // test can't get ahead of it.
    current = conn;
    conn->enqueue(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n");
    {
      // The counts were updated above; waiters are woken after the answer is queued.
      std::lock_guard lock(mu);
      changed();
    }

    for (;;) {
      CloudFrame frame;
      std::size_t used;
      // One read can bring several frames or part of one, so the buffer is decoded until it yields
      // 0 before more is read. A failed read here ends the session, and an unfinished frame is
      // discarded.
      while ((used = decode_frame(in, frame)) == 0) {
        if (!co_await read_more()) {
          std::lock_guard lock(mu);
          ++ended;
          changed();
          co_return;
        }
      }
      in.erase(0, used);
      frame.connection = index;
      frame.at = std::chrono::steady_clock::now();
      // Copied under the lock but called without it, so the hook may call FakeCloud's members,
      // which lock the same mutex. It runs on the server thread and holds up all connections until
      // it returns.
      std::function<void(int, const std::string&)> hook;
      {
        std::lock_guard lock(mu);
        frames.push_back(frame);
        hook = on_text;
        changed();
      }
      if (hook && frame.opcode == kText) hook(index, frame.payload);
      if (frame.opcode == kClose) {
        // As a server does: answer the close and end the stream.
        conn->enqueue(encode_frame(kClose, frame.payload.substr(0, 2), true));
        // Queued behind the close answer so that the answer is written first. The loop goes on
        // reading until the closed socket fails the read, and that counts the end.
        conn->enqueue_drop();
      }
    }
  }

  void post(std::function<void()> fn) { net::post(*io, std::move(fn)); }
  // current is looked up when the posted function runs, not when send() is called. Before the
  // first upgrade there is none, and the bytes are discarded.
  void send(std::string bytes) {
    post([this, bytes = std::move(bytes)]() mutable {
      if (current) current->enqueue(std::move(bytes));
    });
  }
};

FakeCloud::FakeCloud(FakeCloudOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    const CertPair& pair = options.untrusted_certificate ? untrusted_pair() : trusted_pair();
    impl_->tls.use_certificate_chain(net::buffer(pair.cert_pem));
    impl_->tls.use_private_key(net::buffer(pair.key_pem), ssl::context::pem);
    // The callback has no captures, so it gets Impl through this argument. It runs during the TLS
    // handshake on the server thread, records the requested name and accepts whatever it is.
    SSL_CTX_set_tlsext_servername_arg(impl_->tls.native_handle(), impl_.get());
    SSL_CTX_set_tlsext_servername_callback(
        impl_->tls.native_handle(), +[](SSL* ssl, int*, void* arg) -> int {
          auto* impl = static_cast<Impl*>(arg);
          const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          std::lock_guard lock(impl->mu);
          impl->server_names.emplace_back(name != nullptr ? name : "");
          impl->changed();
          return SSL_TLSEXT_ERR_OK;
        });
  }
  impl_->io.emplace();
  // Port 0 lets the system pick a free port, read back on the next line. The acceptor is listening
  // from here on, so clients can connect before the thread runs.
  impl_->acceptor.emplace(*impl_->io, tcp::endpoint(net::ip::make_address(impl_->options.listen_address), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Spawned before the thread starts, because run() would return at once if it found no work.
  net::co_spawn(*impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([this] { impl_->io->run(); });
}

FakeCloud::~FakeCloud() {
  // Posted because acceptor, all and current belong to the server thread. stop() comes last, so
  // run() returns once this function is done.
  impl_->post([impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
    for (auto& weak : impl->all) {
      if (auto conn = weak.lock()) conn->drop();
    }
    // This reference would otherwise outlive io, which the connection's socket depends on.
    impl->current.reset();
    impl->io->stop();
  });
  impl_->thread.join();
  impl_->io.reset();  // frees the abandoned coroutines while everything they refer to still exists
}

unsigned short FakeCloud::port() const {
  return impl_->port;
}

std::string FakeCloud::server_url() const {
  return (impl_->options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::string FakeCloud::server_url_for(const std::string& host) const {
  return (impl_->options.tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

std::string FakeCloud::trust_file() {
  // Written once per process, with the process id in the name so that parallel test runs do not
  // share a file. The temporary stream is destroyed, and so flushed and closed, before the path is
  // returned.
  static const std::string path = [] {
    std::string p = "/tmp/orvane-fake-cloud-" + std::to_string(::getpid()) + ".pem";
    std::ofstream(p, std::ios::binary) << trusted_pair().cert_pem;
    return p;
  }();
  return path;
}

void FakeCloud::set_handshake_status(unsigned status) {
  std::lock_guard lock(impl_->mu);
  impl_->handshake_status = status;
}

void FakeCloud::set_handshake_fault(HandshakeFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->handshake_fault = fault;
}

// Affects the connection that is current when this runs; later ones start with a flag of their
// own.
void FakeCloud::stop_reading() {
  impl_->post([impl = impl_.get()] {
    if (impl->current) impl->current->reading_stopped = true;
  });
}

int FakeCloud::tcp_accepts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tcp_accepted;
}

void FakeCloud::send_text(std::string payload) {
  send_frame(kText, std::move(payload));
}
void FakeCloud::send_binary(std::string payload) {
  send_frame(kBinary, std::move(payload));
}
void FakeCloud::send_ping(std::string payload) {
  send_frame(kPing, std::move(payload));
}
void FakeCloud::send_frame(std::uint8_t opcode, std::string payload, bool fin) {
  impl_->send(encode_frame(opcode, payload, fin));
}
void FakeCloud::send_close(std::uint16_t code) {
  // The code goes high byte first: 1000 is 0x03E8, sent as 0x03, 0xE8.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  send_frame(kClose, std::move(payload));
}
void FakeCloud::send_raw(std::string bytes) {
  impl_->send(std::move(bytes));
}
// Does not wait behind queued sends, so bytes not yet written are lost.
void FakeCloud::drop() {
  impl_->post([impl = impl_.get()] {
    if (impl->current) impl->current->drop();
  });
}

void FakeCloud::reset() {
  impl_->post([impl = impl_.get()] {
    if (impl->current) impl->current->reset();
  });
}

// A frame being handled may already have copied the old hook, which can then still run once after
// this returns.
void FakeCloud::set_on_text(std::function<void(int, const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->on_text = std::move(hook);
}

std::vector<CloudHandshake> FakeCloud::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}
std::vector<CloudFrame> FakeCloud::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
std::vector<std::string> FakeCloud::texts(int connection) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& f : impl_->frames) {
    if (f.opcode == kText && (connection == 0 || f.connection == connection)) out.push_back(f.payload);
  }
  return out;
}
int FakeCloud::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}
int FakeCloud::disconnects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}
int FakeCloud::tls_failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tls_failed;
}
std::vector<std::string> FakeCloud::tls_server_names() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server_names;
}
void FakeCloud::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->frames.clear();
}

// No lock is taken here; the mutex goes to wait_for_change together with the counter that
// changed() advances.
bool FakeCloud::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  return wait_for_change(impl_->mu, impl_->cv, impl_->generation, pred, timeout);
}

}  // namespace orvane::testing
