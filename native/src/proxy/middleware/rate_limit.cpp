#include "proxy/middleware/rate_limit.hpp"

#include "log/log.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velk::proxy {

boost::asio::awaitable<http::Response> pairing_rate_limit(std::shared_ptr<ProxyState> state,
                                                          http::Request& req, http::Next next) {
  if (req.path.starts_with("/pair/")) {
    if (!co_await state->check_rate_limit("pairing_localhost")) {
      log::warn("velk_app::proxy::middleware::rate_limit", "Pairing rate limit exceeded");
      co_return http::Response::text(429, "Too many pairing attempts");
    }
  }
  co_return co_await next(req);
}

}  // namespace velk::proxy
