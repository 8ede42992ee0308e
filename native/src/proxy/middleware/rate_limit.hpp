#pragma once
#include "http/router.hpp"
#include "proxy/state.hpp"

namespace velk::proxy {
// One shared window for every request below /pair/.
boost::asio::awaitable<http::Response> pairing_rate_limit(std::shared_ptr<ProxyState> state,
                                                          http::Request& req, http::Next next);
}  // namespace velk::proxy
