/*
 * Assembles the local proxy server and keeps it running. The router ties paths to handlers and
 * wraps them in layers for host check, pairing limit, authentication, body size and CORS. Starting
 * binds a server around that router and marks the shared state as serving, until the accept loop
 * reports an error. A further entry point does the same in the background and holds on to the
 * server. Handlers and callbacks hold their own pointer to the state, which keeps it alive for
 * them.
 */
#include "proxy/server.hpp"

#include "http/layers.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "proxy/handlers/chat.hpp"
#include "proxy/handlers/health.hpp"
#include "proxy/handlers/pairing.hpp"
#include "proxy/handlers/proxy.hpp"
#include "proxy/middleware/auth.hpp"
#include "proxy/middleware/rate_limit.hpp"
#include "proxy/middleware/security.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace velk::proxy {

namespace {
constexpr const char* kServerTarget = "velk_app::proxy::server";

bool is_port(std::string_view s) {
  // An empty port fails, so an origin that ends in a bare colon is refused.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

// After a known base only nothing or a port may follow. Without that check a host that merely
// begins with localhost, such as localhost.example, would pass; its rest starts with a dot and is
// refused, while ":3000" is accepted.
bool is_allowed_origin(std::string_view origin) {
  if (!http::is_visible_ascii(origin)) return false;
  static constexpr std::string_view kBases[] = {"http://127.0.0.1", "http://localhost", "https://127.0.0.1",
                                                "https://localhost"};
  for (auto base : kBases) {
    if (!origin.starts_with(base)) continue;
    auto rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest.front() == ':' && is_port(rest.substr(1))) return true;
  }
  return false;
}

std::shared_ptr<http::Router> create_router(std::shared_ptr<ProxyState> state, UpstreamClients upstream) {
  auto router = std::make_shared<http::Router>();
  // Adapts a handler that takes state and request to the router's one-argument form. The copy of
  // `state` lives in the route itself.
  auto with_state = [state](auto handler) {
    return [state, handler](http::Request& req) { return handler(state, req); };
  };
  // A null entry selects the shared default client. A client passed in is kept as a bare pointer,
  // so it must outlive the router and its requests.
  UpstreamClient* forwarding = upstream.forwarding ? upstream.forwarding : &proxy_http_client();
  UpstreamClient* chat = upstream.chat ? upstream.chat : &tessmar_http_client();
  auto forward = [state, forwarding](http::Request& req) { return proxy_request(state, req, *forwarding); };
  auto relay = [state, chat](http::Request& req) { return chat_completions(state, req, *chat); };
  router->route("/health", {"GET"}, health)
      .route("/pair/init", {"POST"}, with_state(pair_init))
      .route("/pair/poll", {"GET"}, with_state(pair_poll))
      .route("/chat/completions", {"POST"}, relay)
      .route("/chat/status", {"GET"}, with_state(chat_status))
      .route("/chat/api-key", {"POST"}, with_state(set_api_key))
      .route("/api/*path", {"GET", "POST", "PUT", "DELETE", "PATCH"}, forward)
      .route("/velk/app/*path", {"GET", "POST", "PUT", "DELETE"}, forward);

  http::CorsOptions cors;
  cors.allow_origin = is_allowed_origin;
  cors.allow_methods = "GET,POST,PUT,DELETE,PATCH,OPTIONS";
  cors.allow_headers = "content-type,x-app-id,x-local-token,x-request-signature,x-request-timestamp";
  cors.vary = "origin,access-control-request-method,access-control-request-headers";

  router->layers({
      validate_host,
      [state](http::Request& req, const http::Next& next) { return pairing_rate_limit(state, req, next); },
      [state](http::Request& req, const http::Next& next) { return auth_middleware(state, req, next); },
      http::body_limit_layer(state->max_body_size),
      http::cors_layer(std::move(cors)),
  });
  return router;
}

http::ServerOptions proxy_server_options() {
  http::ServerOptions so;
  so.log_target = kServerTarget;
  // What waits on the Tessmar server ends when its application leaves.
  so.watch_client = [](const http::Request& req) {
    return req.path.starts_with("/api/") || req.path.starts_with("/velk/app/") || req.path.starts_with("/chat/");
  };
  return so;
}

// Reports a failed bind through `error` together with a null pointer. `error` is a reference, so
// the caller's variable must stay alive until the await is over.
boost::asio::awaitable<std::shared_ptr<http::Server>> start_proxy_server(std::shared_ptr<ProxyState> state,
                                                                         boost::system::error_code& error,
                                                                         ServeOptions options) {
  auto router = create_router(state, options.upstream);
  http::ServerOptions so = proxy_server_options();
  // Kept out of the co_await expression: GCC 12 mishandles temporaries there.
  auto ex = co_await boost::asio::this_coro::executor;
  http::Handler handler = [router](http::Request& req) { return router->handle(req); };
  auto server = std::make_shared<http::Server>(ex, std::move(handler), so);
  error = server->bind(options.address);
  if (error) co_return nullptr;
  log::info(kServerTarget, "Local proxy server starting on http://{}", options.address);
  // Set before serving begins: the other way round, an error reported at once could be overwritten
  // and the state would claim a server that has ended.
  state->proxy_serving.store(true);
  // A server whose accept loop has ended is no longer running.
  server->serve([state](const std::string& what) {
    log::error(kServerTarget, "Server error: {}", what);
    state->proxy_serving.store(false);
  });
  co_return server;
}

// Returns at once, and a failed start shows only in the log. The lambda captures nothing and
// receives copies, so the coroutine owns its arguments after this function has returned.
void spawn_proxy_start(boost::asio::any_io_executor ex, std::shared_ptr<ProxyState> state, ServeOptions options) {
  runtime::spawn(ex, [](std::shared_ptr<ProxyState> st, ServeOptions o) -> runtime::Task<void> {
    boost::system::error_code ec;
    auto server = co_await start_proxy_server(st, ec, o);
    if (!server) {
      log::error("velk_app", "Failed to start proxy server: {}", ec.message());
      co_return;
    }
    // The server lives for the rest of the process.
    static std::mutex mu;
    // Holding the pointer here keeps the server when this coroutine ends. The lock covers two
    // starts that finish on different threads.
    static std::vector<std::shared_ptr<http::Server>> running;
    std::lock_guard g(mu);
    running.push_back(std::move(server));
  }(state, options));
}

}  // namespace velk::proxy
