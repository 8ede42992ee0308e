#include "http/server.hpp"

#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <list>
#include <mutex>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace velk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

bool expects_continue(const bhttp::request_header<>& head) {
  auto it = head.find(bhttp::field::expect);
  return it != head.end() && head.version() >= 11 && beast::iequals(it->value(), "100-continue");
}

// Reads the body of the request whose head `parser` holds, on demand.
class StreamBody final : public BodySource {
 public:
  StreamBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& parser, const ServerOptions& o)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        options_(o),
        settled_(stream.get_executor(), std::chrono::steady_clock::time_point::max()) {}

  asio::awaitable<BodyRead> read_all(std::size_t limit, std::string& out) override {
    struct Settle {
      asio::steady_timer& t;
      ~Settle() { t.cancel(); }
    } settle{settled_};
    used_ = true;
    if (parser_.is_done()) {
      finished_ = true;
      co_return BodyRead{};
    }
    stream_.expires_after(options_.body_timeout);
    if (expects_continue(parser_.get()) && buffer_.size() == 0) {
      // The client waits for this before it sends the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (wec) {
        stream_.expires_never();
        broken_ = true;
        co_return BodyRead{BodyRead::Failed, wec.message()};
      }
    }
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser_));
    body_parser.body_limit(limit);
    // Extensions are framing the body limit does not see: bounded per line,
    // and together they count against the limit as well.
    std::size_t extension_bytes = 0;
    auto on_chunk = [&](std::uint64_t, beast::string_view extensions, error_code& ec) {
      extension_bytes += extensions.size();
      if (extensions.size() > options_.chunk_extension_limit) {
        ec = bhttp::error::bad_chunk_extension;
      } else if (extension_bytes > limit) {
        ec = bhttp::error::body_limit;
      }
    };
    body_parser.on_chunk_header(on_chunk);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, body_parser, kTuple);
    stream_.expires_never();
    if (ec == bhttp::error::body_limit) {
      broken_ = true;
      co_return BodyRead{BodyRead::TooLarge, {}};
    }
    if (ec) {
      broken_ = true;
      // A chunk line or trailer section past its bound, or framing that does
      // not parse: the request as a whole is refused.
      bad_framing_ = ec == bhttp::error::bad_chunk_extension || ec == bhttp::error::buffer_overflow ||
                     ec == bhttp::error::header_limit ||
                     ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category();
      co_return BodyRead{BodyRead::Failed, ec.message()};
    }
    out = std::move(body_parser.get().body());
    finished_ = true;
    co_return BodyRead{};
  }

  // The connection can carry another request only when this one's body was
  // read to its end (or it had none).
  bool reusable() const { return !broken_ && (finished_ || (!used_ && parser_.is_done())); }
  bool bad_framing() const { return bad_framing_; }
  bool broken() const { return broken_; }

  // Until a body read ends (at once when none is under way).
  asio::awaitable<void> settled() {
    if (reusable() || broken_) co_return;
    co_await settled_.async_wait(kTuple);
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  const ServerOptions& options_;
  bool used_ = false;
  bool finished_ = false;
  bool broken_ = false;
  bool bad_framing_ = false;
  asio::steady_timer settled_;
};

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Until the awaiting coroutine is cancelled.
asio::awaitable<void> until_cancelled() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(kTuple);
}

// Ends when the client has gone away (closed or reset its connection) while
// its request is handled, and not otherwise. Only once the request's own
// bytes are all read: the body reader owns the socket until then, and sees a
// departure itself. Bytes the client sends meanwhile (a next pipelined
// request) go into `buffer` for the connection's parser; past what the
// buffer holds the client is no longer watched. A shutdown of the client's
// sending side cannot be told from a close, so it counts as leaving too.
asio::awaitable<void> watch_departure(tcp::socket& socket, beast::flat_buffer& buffer, StreamBody& body) {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (body.reusable()) break;
    if (body.broken()) {
      co_await until_cancelled();
      co_return;
    }
    co_await body.settled();
    if (cancelled(cs)) co_return;
  }
  for (;;) {
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) {
      co_await until_cancelled();
      co_return;
    }
    error_code ec;
    const std::size_t n = socket.read_some(buffer.prepare(std::min<std::size_t>(room, 16 * 1024)), ec);
    if (!ec) {
      buffer.commit(n);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;  // eof, reset
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (cancelled(cs)) co_return;
    if (wec) co_return;
  }
}

// Framing a request must not be served with (RFC 9112): a transfer coding
// other than chunked alone, or more than one Host.
bool acceptable_framing(const bhttp::request_header<>& head) {
  std::size_t hosts = 0, codings = 0;
  for (const auto& f : head) {
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() == bhttp::field::transfer_encoding) {
      ++codings;
      auto v = f.value();
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (!beast::iequals(v, "chunked")) return false;
    }
  }
  return hosts <= 1 && codings <= 1;
}

Request to_request(const HeaderParser& parser, const std::string& peer_address, std::uint16_t peer_port) {
  const auto& head = parser.get();
  Request req;
  req.method = std::string(head.method_string());
  req.set_target(std::string(head.target()));
  req.version = head.version();
  for (const auto& f : head) {
    req.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  req.peer_address = peer_address;
  req.peer_port = peer_port;
  if (auto cl = head.find(bhttp::field::content_length); cl != head.end()) {
    std::uint64_t n = 0;
    auto v = cl->value();
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (e == std::errc() && p == v.data() + v.size()) req.content_length = n;
  }
  req.chunked = parser.chunked();
  return req;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes the kernel holds for the peer and has not sent yet; -1 when it
// cannot tell.
int unsent_bytes(tcp::socket& socket) {
  int n = 0;
  return ::ioctl(socket.native_handle(), SIOCOUTQNSD, &n) == 0 ? n : -1;
}

// What the connection cap sees of a connection: what it is doing and since
// when. Written by the connection's own loop, read by whichever accept has
// to make room: no lock on the request path.
struct Activity {
  enum Phase : int { Busy, AwaitingHead, Writing };
  std::atomic<int> phase{Busy};
  // AwaitingHead: since the wait began; Writing: since the client last took
  // bytes of the answer.
  std::atomic<std::int64_t> since{0};  // steady clock, ns
  // Writing: what the kernel held unsent when the writer last waited. Own
  // loop only.
  int unsent = -1;

  void enter(Phase p) {
    if (p != Busy) since.store(now_ns(), std::memory_order_relaxed);
    phase.store(p, std::memory_order_release);
  }

  // Whether the client moved since the phase's mark, as the kernel tells
  // before the connection's own code has seen it; recorded as progress. On
  // the connection's own loop. Writing: it took bytes of the answer since
  // the writer last waited. AwaitingHead: bytes of a request wait unread in
  // the socket (a busy loop has not read them yet), so there is work, not
  // idleness; once read, a head still incomplete is idle again.
  bool client_moved(tcp::socket& socket) {
    switch (phase.load(std::memory_order_relaxed)) {
      case Writing: {
        const int now_unsent = unsent_bytes(socket);
        if (now_unsent < 0 || now_unsent >= unsent) return false;
        unsent = now_unsent;
        break;
      }
      case AwaitingHead: {
        error_code ec;
        if (socket.available(ec) == 0 || ec) return false;
        break;
      }
      default:
        return false;
    }
    since.store(now_ns(), std::memory_order_relaxed);
    return true;
  }
};

// What fits in the socket's send buffer goes at once, without a timer; the
// rest (a large body, a client that reads slowly) is written with at most
// `timeout` between bytes the client takes, so a slow but steady reader
// gets the whole answer however long it takes, and one that stopped is cut.
// Its progress is recorded so that the cap can tell a reader that stopped
// from a slow one (see pace_large_answers, Activity::client_moved). The
// socket is non-blocking (see serve_connection).
template <class Serializer>
asio::awaitable<error_code> write_message(beast::tcp_stream& stream, Serializer& sr,
                                          std::chrono::steady_clock::duration timeout, Activity& activity) {
  error_code ec;
  bhttp::write(stream.socket(), sr, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  ec = {};
  stream.expires_after(timeout);
  activity.enter(Activity::Writing);
  while (!sr.is_done()) {
    activity.unsent = unsent_bytes(stream.socket());
    auto [wec, n] = co_await bhttp::async_write_some(stream, sr, kTuple);
    if (wec) {
      ec = wec;
      break;
    }
    if (n > 0) {
      activity.since.store(now_ns(), std::memory_order_relaxed);
      stream.expires_after(timeout);
    }
  }
  activity.enter(Activity::Busy);
  stream.expires_never();
  co_return ec;
}

asio::awaitable<void> write_response(beast::tcp_stream& stream, Response& res, unsigned version,
                                     bool keep_alive, std::chrono::steady_clock::duration timeout,
                                     Activity& activity, error_code& ec_out) {
  if (res.head_only) {
    bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(res.status), version};
    for (auto& [n, v] : res.headers.fields()) msg.insert(n, v);
    msg.keep_alive(keep_alive);
    msg.content_length(res.body.size());
    bhttp::response_serializer<bhttp::empty_body> sr{msg};
    ec_out = co_await write_message(stream, sr, timeout, activity);
  } else {
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
    for (auto& [n, v] : res.headers.fields()) msg.insert(n, v);
    msg.body() = std::move(res.body);
    msg.keep_alive(keep_alive);
    msg.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    ec_out = co_await write_message(stream, sr, timeout, activity);
  }
}

// Answers larger than this are written paced: the kernel holds at most
// this much of them not yet sent to the client, and tells the writer as
// soon as it holds less. Each write then takes what the client has taken
// since the last, so one that reads slowly but steadily is seen to move.
// Unpaced, a full send buffer (MiBs on loopback) is only reported writable
// once a third of it has drained, longer than the stall limit for a client
// reading at a few hundred KiB/s.
constexpr int kUnsentBound = 128 * 1024;

void pace_large_answers(tcp::socket& socket) {
  int bound = kUnsentBound;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bound, sizeof bound);
}

asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, int status, const ServerOptions& o,
                                       Activity& activity) {
  auto res = Response::empty(status);
  error_code ec;
  co_await write_response(stream, res, 11, false, o.write_timeout, activity, ec);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // One served connection, as the cap sees it. `stream` is touched only on
  // the connection's own loop.
  struct Conn {
    asio::any_io_executor ex;
    beast::tcp_stream* stream = nullptr;
    Activity activity;
    // Counted in `live`; given back once, by release(). Guarded by `conns_mu`.
    bool holds_slot = true;
  };

  asio::any_io_executor ex;
  Handler handler;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};

  mutable std::mutex conns_mu;
  std::list<std::shared_ptr<Conn>> conns;
  std::size_t live = 0;  // connections holding a slot

  Impl(asio::any_io_executor e, Handler h, ServerOptions o)
      : ex(e), handler(std::move(h)), options(std::move(o)), acceptor(asio::make_strand(e)) {}

  std::size_t live_count() const {
    std::lock_guard g(conns_mu);
    return live;
  }

  // Gives `c`'s slot back, whichever of its eviction and its own end comes
  // first; the other finds it given.
  void release(Conn& c) {
    std::lock_guard g(conns_mu);
    if (!c.holds_slot) return;
    c.holds_slot = false;
    --live;
  }

  // Whether `c` may be closed to make room: idle before a request head or
  // the rest of one, or writing an answer that has not moved for the stall
  // limit.
  bool evictable(const Conn& c, std::int64_t now) const {
    switch (c.activity.phase.load(std::memory_order_acquire)) {
      case Activity::AwaitingHead:
        return true;
      case Activity::Writing:
        return now - c.activity.since.load(std::memory_order_relaxed) >=
               std::chrono::duration_cast<std::chrono::nanoseconds>(options.write_stall_limit).count();
      default:
        return false;
    }
  }

  // Closes the connection that has done nothing for the longest: idle
  // before a request head (or before the rest of one), or stuck writing to a
  // client that stopped reading. False when every connection is busy or
  // making progress, or the one chosen took up work (or its client took
  // bytes of its answer, or sent a request not read yet) before it could be
  // closed.
  asio::awaitable<bool> evict_one() {
    std::shared_ptr<Conn> chosen;
    {
      std::lock_guard g(conns_mu);
      const std::int64_t now = now_ns();
      std::int64_t oldest_since = 0;
      for (auto& c : conns) {
        if (!c->holds_slot || !evictable(*c, now)) continue;
        const std::int64_t since = c->activity.since.load(std::memory_order_relaxed);
        if (!chosen || since < oldest_since) {
          chosen = c;
          oldest_since = since;
        }
      }
      if (!chosen) co_return false;
    }
    // Decided on the connection's own loop, and awaited, so that accepting
    // goes on only once there is room. The slot is given back only there,
    // once the connection is closed or over.
    co_return co_await asio::co_spawn(
        chosen->ex,
        [](std::shared_ptr<Impl> self, std::shared_ptr<Conn> c) -> asio::awaitable<bool> {
          // No stream: it has ended (its start ran before this, on the same loop).
          if (c->stream) {
            if (!self->evictable(*c, now_ns()) || c->activity.client_moved(c->stream->socket())) {
              co_return false;
            }
            error_code ec;
            c->stream->socket().close(ec);
          }
          self->release(*c);
          co_return true;
        }(shared_from_this(), chosen),
        asio::use_awaitable);
  }

  // Whether a client waits in the listen queue: room is made only for one.
  bool connection_pending() {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  static bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == error_code(ENFILE, boost::system::system_category());
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    (void)self;
    bool paused = false;
    for (;;) {
      // At the cap: room is made before the next connection is taken.
      while (live_count() >= options.max_connections) {
        if (connection_pending() && co_await evict_one()) continue;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(kTuple);
        if (closed.load()) co_return;
      }
      // Each connection lives on one loop for good, the loops taking turns.
      auto [ec, socket] = co_await acceptor.async_accept(runtime::next_loop(ex), kTuple);
      if (closed.load()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // A listening socket that is gone or shut down never accepts again.
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
            ec == asio::error::not_socket) {
          throw boost::system::system_error(ec);
        }
        // Once per pause, not once per retry.
        if (!paused) log::warn(options.log_target, "Accept failed: {}", ec.message());
        paused = true;
        if (out_of_descriptors(ec)) co_await evict_one();
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await t.async_wait(kTuple);
        continue;
      }
      paused = false;
      error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      auto sock_ex = socket.get_executor();
      auto conn = std::make_shared<Conn>();
      conn->ex = sock_ex;
      // Idle from its accept on, not from when its loop gets to it: the cap's
      // choice of the longest idle follows the order clients came in.
      conn->activity.enter(Activity::AwaitingHead);
      {
        std::lock_guard g(conns_mu);
        conns.push_back(conn);
        ++live;
      }
      asio::co_spawn(sock_ex, serve_connection(shared_from_this(), std::move(socket), conn),
                     [self = shared_from_this(), conn](std::exception_ptr e) {
                       self->forget(conn);
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& err) {
                         log::error(self->options.log_target, "Connection failed: {}", err.what());
                       }
                     });
    }
  }

  void forget(const std::shared_ptr<Conn>& conn) {
    release(*conn);
    std::lock_guard g(conns_mu);
    conns.remove(conn);
  }

  // The handler's answer; a handler that throws gets a 500, except when it
  // was cancelled because its client left.
  static asio::awaitable<Response> handle(std::shared_ptr<Impl> self, Request& req, const bool& departed) {
    std::string failure;
    try {
      co_return co_await self->handler(req);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!departed) log::error(self->options.log_target, "Request handler failed: {}", failure);
    co_return Response::empty(500);
  }

  // Runs the handler while watching its client; nullopt when the client
  // left first (the handler was then cancelled).
  static asio::awaitable<std::optional<Response>> handle_watched(std::shared_ptr<Impl> self, Request& req,
                                                                 beast::tcp_stream& stream,
                                                                 beast::flat_buffer& buffer, StreamBody& body) {
    auto ex = co_await asio::this_coro::executor;
    bool departed = false;
    auto watch = [](tcp::socket& socket, beast::flat_buffer& buffer, StreamBody& body,
                    bool& departed) -> asio::awaitable<void> {
      co_await watch_departure(socket, buffer, body);
      departed = !cancelled(co_await asio::this_coro::cancellation_state);
    };
    auto [order, handler_error, res, watch_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, handle(self, req, departed), asio::deferred),
            asio::co_spawn(ex, watch(stream.socket(), buffer, body, departed), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)handler_error;
    (void)watch_error;
    if (order[0] == 1 && departed) co_return std::nullopt;
    co_return std::move(res);
  }

  // Half-closes and reads what the client still sends for a moment, so the
  // answer is not lost to a reset for unread bytes.
  static asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::array<char, 16 * 1024> sink{};
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(2));
    while (drained < (16u << 20)) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      drained += n;
    }
    stream.expires_never();
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, tcp::socket socket,
                                                std::shared_ptr<Conn> conn) {
    const auto& o = self->options;
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) {
      log::debug(o.log_target, "Connection without peer: {}", ec.message());
      co_return;
    }
    const std::string peer_address = peer.address().to_string();  // once, not per request
    // Non-blocking for this code too, so a write takes what fits at once.
    socket.non_blocking(true, ec);
    beast::tcp_stream stream(std::move(socket));
    conn->stream = &stream;
    struct Detach {
      Conn& c;
      ~Detach() { c.stream = nullptr; }
    } detach{*conn};
    // Bounds whatever must sit whole in memory: a head, a chunk-size line, a
    // trailer section.
    beast::flat_buffer buffer(static_cast<std::size_t>(o.header_limit) + 4096);
    bool paced = false;
    for (;;) {
      HeaderParser parser;
      parser.header_limit(o.header_limit);
      parser.body_limit(boost::none);
      // A whole head already here (pipelined) is taken at once. Waiting for
      // one, or for the rest of one begun, the connection is idle.
      error_code rec;
      if (buffer.size() != 0) {
        buffer.consume(parser.put(buffer.data(), rec));
        if (rec == bhttp::error::need_more) rec = {};
      }
      if (!rec && !parser.is_header_done()) {
        if (conn->activity.phase.load(std::memory_order_relaxed) != Activity::AwaitingHead) {
          conn->activity.enter(Activity::AwaitingHead);
        }
        stream.expires_after(o.header_timeout);
        auto [read_ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
        rec = read_ec;
        conn->activity.enter(Activity::Busy);
        stream.expires_never();
      }
      if (rec) {
        log::debug(o.log_target, "Connection read ended: {}", rec.message());
        if (rec == bhttp::error::header_limit || rec == bhttp::error::buffer_overflow) {
          co_await answer_and_close(stream, 431, o, conn->activity);
        } else if (rec != bhttp::error::end_of_stream && rec != beast::error::timeout &&
                   rec != asio::error::eof && rec != asio::error::connection_reset &&
                   rec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
          co_await answer_and_close(stream, 400, o, conn->activity);
        }
        break;
      }
      const auto& head = parser.get();
      if (!acceptable_framing(head)) {
        co_await answer_and_close(stream, 400, o, conn->activity);
        break;
      }
      // Taken now: reading the body moves the head into another parser.
      const bool wants_keep_alive = head.keep_alive();
      const unsigned version = head.version();
      Request req = to_request(parser, peer_address, peer.port());
      auto body = std::make_shared<StreamBody>(stream, buffer, parser, o);
      req.set_source(body);
      std::optional<Response> answer;
      if (o.watch_client && o.watch_client(req)) {
        answer = co_await handle_watched(self, req, stream, buffer, *body);
      } else {
        const bool departed = false;
        answer = co_await handle(self, req, departed);
      }
      if (!answer) {
        // Nobody is left to answer; the slot is free at once.
        log::debug(o.log_target, "Client left before its answer: {} {}", req.method, req.path);
        co_return;
      }
      Response& res = *answer;
      if (body->bad_framing()) res = Response::empty(400);
      bool keep = wants_keep_alive && body->reusable();
      if (!paced && !res.head_only && res.body.size() > static_cast<std::size_t>(kUnsentBound)) {
        pace_large_answers(stream.socket());
        paced = true;
      }
      error_code wec;
      co_await write_response(stream, res, version, keep, o.write_timeout, conn->activity, wec);
      if (wec) log::debug(o.log_target, "Connection write failed: {}", wec.message());
      if (wec || !keep) break;
    }
    co_await linger_close(stream);
  }
};

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(handler), std::move(options))) {}

Server::~Server() { close(); }

error_code Server::bind(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return asio::error::invalid_argument;
  error_code ec;
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return ec;
  unsigned port = 0;
  auto ps = address.substr(colon + 1);
  auto [p, e] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (e != std::errc() || p != ps.data() + ps.size() || port > 65535) return asio::error::invalid_argument;
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) { error_code ig; acc.close(ig); return ec; }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) { error_code ig; acc.close(ig); return ec; }
  return {};
}

std::size_t Server::connections() const { return impl_->live_count(); }

std::uint16_t Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::serve(std::function<void(const std::string&)> on_error) {
  auto impl = impl_;
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(impl),
                 [impl, on_error = std::move(on_error)](std::exception_ptr e) {
                   if (!e) return;
                   std::string text;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     text = err.code().message();
                   } catch (const std::exception& err) {
                     text = err.what();
                   }
                   if (on_error) {
                     on_error(text);
                   } else {
                     log::error(impl->options.log_target, "Server error: {}", text);
                   }
                 });
}

void Server::close() {
  if (!impl_ || impl_->closed.exchange(true)) return;
  log::debug(impl_->options.log_target, "Server closing");
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace velk::http
