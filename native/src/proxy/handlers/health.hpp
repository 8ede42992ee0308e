/*
 * Declares the liveness handler and the version string it reports.
 */
#pragma once
#include "http/message.hpp"

namespace velk::proxy {
inline constexpr const char* kAppVersion = "0.1.0";
boost::asio::awaitable<http::Response> health(http::Request& req);
}  // namespace velk::proxy
