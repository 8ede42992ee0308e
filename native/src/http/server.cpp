#include "http/server.hpp"

#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <charconv>

namespace velk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

// Reads the body of the request whose head `parser` holds, on demand.
class StreamBody final : public BodySource {
 public:
  StreamBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& parser,
             std::chrono::steady_clock::duration timeout)
      : stream_(stream), buffer_(buffer), parser_(parser), timeout_(timeout) {}

  asio::awaitable<BodyRead> read_all(std::size_t limit, std::string& out) override {
    used_ = true;
    if (parser_.is_done()) co_return BodyRead{};
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser_));
    body_parser.body_limit(limit);
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, body_parser, kTuple);
    stream_.expires_never();
    if (ec == bhttp::error::body_limit) {
      broken_ = true;
      co_return BodyRead{BodyRead::TooLarge, {}};
    }
    if (ec) {
      broken_ = true;
      co_return BodyRead{BodyRead::Failed, ec.message()};
    }
    out = std::move(body_parser.get().body());
    finished_ = true;
    co_return BodyRead{};
  }

  // The connection can carry another request only when this one's body was
  // read to its end (or it had none).
  bool reusable() const { return !broken_ && (finished_ || (!used_ && parser_.is_done())); }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  std::chrono::steady_clock::duration timeout_;
  bool used_ = false;
  bool finished_ = false;
  bool broken_ = false;
};

Request to_request(const HeaderParser& parser, const tcp::endpoint& peer) {
  const auto& head = parser.get();
  Request req;
  req.method = std::string(head.method_string());
  req.set_target(std::string(head.target()));
  req.version = head.version();
  for (const auto& f : head) {
    req.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  req.peer_address = peer.address().to_string();
  req.peer_port = peer.port();
  if (auto cl = head.find(bhttp::field::content_length); cl != head.end()) {
    std::uint64_t n = 0;
    auto v = cl->value();
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (e == std::errc() && p == v.data() + v.size()) req.content_length = n;
  }
  req.chunked = parser.chunked();
  return req;
}

asio::awaitable<void> write_response(beast::tcp_stream& stream, Response& res, unsigned version,
                                     bool keep_alive, std::chrono::steady_clock::duration timeout,
                                     error_code& ec_out) {
  stream.expires_after(timeout);
  if (res.head_only) {
    bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(res.status), version};
    for (auto& [n, v] : res.headers.fields()) msg.insert(n, v);
    msg.keep_alive(keep_alive);
    msg.content_length(res.body.size());
    bhttp::response_serializer<bhttp::empty_body> sr{msg};
    sr.split(true);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
    ec_out = ec;
  } else {
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
    for (auto& [n, v] : res.headers.fields()) msg.insert(n, v);
    msg.body() = std::move(res.body);
    msg.keep_alive(keep_alive);
    msg.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, msg, kTuple);
    ec_out = ec;
  }
  stream.expires_never();
}

asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, int status, const ServerOptions& o) {
  auto res = Response::empty(status);
  error_code ec;
  co_await write_response(stream, res, 11, false, o.write_timeout, ec);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::any_io_executor ex;
  Handler handler;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};

  Impl(asio::any_io_executor e, Handler h, ServerOptions o)
      : ex(e), handler(std::move(h)), options(std::move(o)), acceptor(asio::make_strand(e)) {}

  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    (void)self;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kTuple);
      if (closed.load()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // A listening socket that is gone or shut down never accepts again.
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
            ec == asio::error::not_socket) {
          throw boost::system::system_error(ec);
        }
        log::warn(options.log_target, "Accept failed: {}", ec.message());
        // Out of descriptors and the like: back off a little instead of spinning.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      auto sock_ex = socket.get_executor();
      asio::co_spawn(sock_ex, serve_connection(shared_from_this(), std::move(socket)),
                     [target = options.log_target](std::exception_ptr e) {
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& err) {
                         log::error(target, "Connection failed: {}", err.what());
                       }
                     });
    }
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, tcp::socket socket) {
    const auto& o = self->options;
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) {
      log::debug(o.log_target, "Connection without peer: {}", ec.message());
      co_return;
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      HeaderParser parser;
      parser.header_limit(o.header_limit);
      parser.body_limit(boost::none);
      stream.expires_after(o.header_timeout);
      auto [rec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      stream.expires_never();
      if (rec) {
        log::debug(o.log_target, "Connection read ended: {}", rec.message());
        if (rec == bhttp::error::header_limit) {
          co_await answer_and_close(stream, 431, o);
        } else if (rec != bhttp::error::end_of_stream && rec != beast::error::timeout &&
                   rec != asio::error::eof && rec != asio::error::connection_reset &&
                   rec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
          co_await answer_and_close(stream, 400, o);
        }
        break;
      }
      const auto& head = parser.get();
      Request req = to_request(parser, peer);
      auto body = std::make_shared<StreamBody>(stream, buffer, parser, o.body_timeout);
      req.set_source(body);
      Response res;
      try {
        res = co_await self->handler(req);
      } catch (const std::exception& e) {
        log::error(o.log_target, "Request handler failed: {}", e.what());
        res = Response::empty(500);
      }
      bool keep = head.keep_alive() && body->reusable();
      error_code wec;
      co_await write_response(stream, res, head.version(), keep, o.write_timeout, wec);
      if (wec) log::debug(o.log_target, "Connection write failed: {}", wec.message());
      if (wec || !keep) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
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
