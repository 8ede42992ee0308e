#pragma once
// The local proxy: a plain HTTP server on 127.0.0.1:8443.

#include "http/router.hpp"
#include "proxy/state.hpp"
#include "proxy/upstream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace velk::http {
class Server;
struct ServerOptions;
}  // namespace velk::http

namespace velk::proxy {

inline constexpr const char* kProxyAddress = "127.0.0.1:8443";

bool is_allowed_origin(std::string_view origin);

// The clients the forwarding route and the chat relay talk to the Tessmar
// server through; null means the process-wide ones (30 s and 120 s).
struct UpstreamClients {
  UpstreamClient* forwarding = nullptr;
  UpstreamClient* chat = nullptr;
};

// The routes and the five layers, sharing `state`.
std::shared_ptr<http::Router> create_router(std::shared_ptr<ProxyState> state, UpstreamClients upstream = {});

// How the proxy's HTTP server is set up (log target, which requests have
// their client watched); the benchmark serves with the same.
http::ServerOptions proxy_server_options();

struct ServeOptions {
  std::string address = kProxyAddress;
  UpstreamClients upstream;
};

// Binds and starts serving; answers the running server, or the bind error.
// The server lives until the process ends (or the handle is dropped, in tests).
boost::asio::awaitable<std::shared_ptr<http::Server>> start_proxy_server(
    std::shared_ptr<ProxyState> state, boost::system::error_code& error, ServeOptions options = {});

// The start task of the setup hook: logs "Failed to start proxy server: {}"
// when the server cannot start.
void spawn_proxy_start(boost::asio::any_io_executor ex, std::shared_ptr<ProxyState> state,
                       ServeOptions options = {});

}  // namespace velk::proxy
