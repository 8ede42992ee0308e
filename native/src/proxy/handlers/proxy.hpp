#pragma once
// The forwarding route: signed requests of paired applications under /api/
// and /velk/app/ go to the Tessmar server with the signed-in user's token.

#include "http/message.hpp"
#include "proxy/state.hpp"
#include "proxy/upstream.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace velk::proxy {

// What the preview of an HTML answer shows: its first 500 bytes as UTF-8,
// every invalid sequence replaced by U+FFFD.
std::string html_preview(std::string_view body);

// Why an interim (1xx) status, which libcurl hands over as final for a 101,
// is refused as a failed answer.
std::string interim_as_final(int status);

// Forwards through `upstream` (the process-wide `proxy_http_client()` in the
// product). The caller's activity is recorded by the authentication layer,
// not here, so each request counts once.
boost::asio::awaitable<http::Response> proxy_request(std::shared_ptr<ProxyState> state, http::Request& req,
                                                     UpstreamClient& upstream);
boost::asio::awaitable<http::Response> proxy_request(std::shared_ptr<ProxyState> state, http::Request& req);

}  // namespace velk::proxy
