#pragma once
#include "http/router.hpp"
#include "proxy/state.hpp"

namespace velk::proxy {
// A browser request whose answer the page can never read (no-cors or a
// navigation) from another site: refused before it counts, so a web page
// cannot use up the shared window. Clients without these headers pass.
bool is_blind_cross_site(const http::Request& req);

// One shared window for every request below /pair/.
boost::asio::awaitable<http::Response> pairing_rate_limit(const std::shared_ptr<ProxyState>& state,
                                                          http::Request& req, const http::Next& next);
}  // namespace velk::proxy
