#include "proxy/handlers/health.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace velk::proxy {

boost::asio::awaitable<http::Response> health(http::Request&) {
  co_return http::Response::json(200, fmt::format(R"({{"status":"ok","version":"{}"}})", kAppVersion));
}

}  // namespace velk::proxy
