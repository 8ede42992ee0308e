#pragma once
// The loop-back half of the browser sign-in: a one-shot HTTP listener on
// 127.0.0.1 that receives the identity provider's redirect, the command that
// waits for its result, and the authorization-code exchange. Listener and
// commands meet only through the three OAuth slots of `ProxyState`.

#include "proxy/commands.hpp"
#include "proxy/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velk::http { class Server; struct Request; struct Response; }

namespace velk::proxy {

inline constexpr const char* kOAuthTarget = "velk_app::proxy::oauth_callback";
inline constexpr const char* kOAuthBindAddress = "127.0.0.1:0";
// How long a listener lives and how long a wait lasts; tests pass shorter ones.
inline constexpr Duration kOAuthListenerLifetime = std::chrono::seconds(300);
inline constexpr Duration kOAuthWaitDeadline = std::chrono::seconds(300);

struct TokenExchangeRequest {
  std::string token_endpoint;
  std::string client_id;
  std::string code;
  std::string redirect_uri;
  std::string code_verifier;
};

// Stops a listener from an earlier start, opens a new one on an ephemeral
// loop-back port and answers that port.
boost::asio::awaitable<Outcome> start_oauth_listener(std::shared_ptr<ProxyState> state,
                                                     Duration lifetime = kOAuthListenerLifetime);

// Waits for the current listener's callback: `OAuthCallbackResult` as
// {"code", "state"}, or the callback's error text.
boost::asio::awaitable<Outcome> wait_for_oauth_callback(std::shared_ptr<ProxyState> state,
                                                        Duration deadline = kOAuthWaitDeadline);

// Redeems the code at the token endpoint: {"access_token", "id_token",
// "refresh_token", "token_type", "expires_in"}.
boost::asio::awaitable<Outcome> exchange_oauth_code(TokenExchangeRequest req);

// The listener's one route (GET "/").
boost::asio::awaitable<http::Response> oauth_callback(std::shared_ptr<ProxyState> state, http::Request& req);

// Serves `server` (bound, not yet serving) until the shutdown signal or the
// end of `lifetime`, then stops accepting.
boost::asio::awaitable<void> run_oauth_listener(std::shared_ptr<http::Server> server, std::uint16_t port,
                                                runtime::OneShotReceiver<runtime::Signal> shutdown,
                                                Duration lifetime);

// The result pages (the message is HTML-escaped by the caller).
std::string oauth_success_page();
std::string oauth_failure_page(std::string_view escaped_message);

// & < > " ' replaced by character references.
std::string html_escape(std::string_view text);

// application/x-www-form-urlencoded encoding of one name or value.
std::string form_urlencode(std::string_view text);

}  // namespace velk::proxy
