/*
 * Guards the paths below /pair/: a blind cross-site browser request gets 403 first, then the
 * shared window decides between 429 and the next handler, and other paths go straight on.
 */
#include "proxy/middleware/rate_limit.hpp"

#include "log/log.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velk::proxy {

bool is_blind_cross_site(const http::Request& req) {
  auto mode = req.headers.get("sec-fetch-mode");
  auto site = req.headers.get("sec-fetch-site");
  if (!mode || !site) return false;
  bool blind = http::iequals(*mode, "no-cors") || http::iequals(*mode, "navigate");
  // A same-site page still has another origin, for instance one on a different localhost port, so
  // it counts as foreign; same-origin and none do not.
  bool foreign = http::iequals(*site, "cross-site") || http::iequals(*site, "same-site");
  return blind && foreign;
}

boost::asio::awaitable<http::Response> pairing_rate_limit(const std::shared_ptr<ProxyState>& state,
                                                          http::Request& req, const http::Next& next) {
  if (req.path.starts_with("/pair/")) {
    if (is_blind_cross_site(req)) {
      co_return http::Response::text(403, "Cross-site browser requests are not allowed");
    }
    if (!co_await state->check_rate_limit("pairing_localhost")) {
      log::warn("velk_app::proxy::middleware::rate_limit", "Pairing rate limit exceeded");
      co_return http::Response::text(429, "Too many pairing attempts");
    }
  }
  co_return co_await next(req);
}

}  // namespace velk::proxy
