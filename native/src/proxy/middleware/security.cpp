/*
 * Passes a request on only when its Host header equals one of the loop-back names exactly, and
 * answers 403 otherwise.
 */
#include "proxy/middleware/security.hpp"

#include "log/log.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace velk::proxy {

bool is_allowed_host(std::string_view host) {
  static constexpr std::array<std::string_view, 6> kHosts = {
      "localhost:8443", "127.0.0.1:8443", "[::1]:8443", "localhost", "127.0.0.1", "::1"};
  for (auto h : kHosts) {
    if (host == h) return true;
  }
  return false;
}

boost::asio::awaitable<http::Response> validate_host(http::Request& req, const http::Next& next) {
  std::string_view host;
  // A missing header, or one that fails the visible-ASCII check, leaves `host` empty; that matches
  // no entry, so it ends in the 403.
  if (auto h = req.headers.get("host"); h && http::is_visible_ascii(*h)) host = *h;
  if (is_allowed_host(host)) co_return co_await next(req);
  log::warn("velk_app::proxy::middleware::security", "Rejected request with invalid Host header: {}", host);
  co_return http::Response::text(403, "Invalid Host header - only localhost connections allowed");
}

}  // namespace velk::proxy
