#include "proxy/handlers/health.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace velk::proxy {

boost::asio::awaitable<http::Response> health(http::Request&) {
  // The same text every time: made once.
  static const std::string body = fmt::format(R"({{"status":"ok","version":"{}"}})", kAppVersion);
  co_return http::Response::json(200, body);
}

}  // namespace velk::proxy
