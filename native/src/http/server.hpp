#pragma once
// Serving a handler over HTTP/1.1 on a bound TCP listener.

#include "http/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace velk::http {

struct ServerOptions {
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(120);
  // The longest an answer's write may go without the client taking a byte;
  // a whole answer may take longer.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(120);
  // Also the most a chunked body's trailer section may take.
  std::uint32_t header_limit = 64 * 1024;
  // A chunk-size line's extensions; past it the request is refused 400.
  std::size_t chunk_extension_limit = 4 * 1024;
  // Open connections at once. At the cap the connection idle the longest
  // (waiting for a request head, or for the rest of one) is closed to admit
  // a new one, else one whose client has taken none of its answer for
  // `write_stall_limit`; with neither, accepting waits.
  std::size_t max_connections = 512;
  std::chrono::steady_clock::duration write_stall_limit = std::chrono::milliseconds(1500);
  // Requests whose client is watched while the handler runs, so that a
  // client that leaves abandons it: those that wait on the network. Watching
  // costs a task and a socket read per request, too much for the quick
  // local answers; unset, no request is watched.
  std::function<bool(const Request&)> watch_client;
  // Where serving failures are logged.
  std::string log_target = "velk_app::http::server";
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Parses "ip:port" and binds; the error carries the system's text.
  boost::system::error_code bind(const std::string& address);
  std::uint16_t port() const;
  // Starts accepting connections; each is served on a task of its own. A
  // watched request (`watch_client`) whose client closes or resets its
  // connection before the answer is abandoned: its handler is cancelled and the connection closed. When
  // the accept loop ends with an error (the listening socket broke), the
  // server accepts no more and `on_error` gets the error's text; without
  // one, "Server error: {}" is logged.
  void serve(std::function<void(const std::string&)> on_error = {});
  // Stops accepting; open connections finish their current exchange.
  void close();
  // Connections being served now (tests, diagnostics).
  std::size_t connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velk::http
