#pragma once
#include "http/router.hpp"

namespace velk::proxy {
// Refuses any request not addressed to the local machine by name.
boost::asio::awaitable<http::Response> validate_host(http::Request& req, const http::Next& next);
bool is_allowed_host(std::string_view host);
}  // namespace velk::proxy
