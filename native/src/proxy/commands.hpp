#pragma once
// The desktop commands the pages invoke. Each answers a JSON value or an
// error text; result keys are snake case.

#include "proxy/state.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace velk::proxy {

struct Outcome {
  bool ok = true;
  nlohmann::ordered_json value;  // the result, or the error text as a string

  static Outcome success(nlohmann::ordered_json v = nullptr) { return {true, std::move(v)}; }
  static Outcome failure(std::string text) { return {false, nlohmann::ordered_json(std::move(text))}; }
};

inline constexpr std::uint64_t CREDENTIAL_LIFETIME_SECS = 28800;
inline constexpr const char* kProxyPublicAddress = "http://127.0.0.1:8443";

boost::asio::awaitable<Outcome> get_pending_pairings(std::shared_ptr<ProxyState> state);
boost::asio::awaitable<Outcome> get_connected_apps(std::shared_ptr<ProxyState> state);
boost::asio::awaitable<Outcome> approve_pairing(std::shared_ptr<ProxyState> state, std::string pairing_code);
boost::asio::awaitable<Outcome> revoke_app(std::shared_ptr<ProxyState> state, std::string app_id);
boost::asio::awaitable<Outcome> get_proxy_status(std::shared_ptr<ProxyState> state);

// The signed-in user's Tessmar token and server URL, handed over by the pages
// after sign-in and cleared at sign-out. Both slots change, token first, one
// lock at a time.
boost::asio::awaitable<Outcome> set_tessmar_auth(std::shared_ptr<ProxyState> state, std::string access_token,
                                                 std::string base_url);
boost::asio::awaitable<Outcome> clear_tessmar_auth(std::shared_ptr<ProxyState> state);

// The AI vendor's secret-key prefix every stored key begins with.
inline constexpr const char* kOpenAiKeyPrefix = "sk-";

// The AI key is only stored and reported; nothing sends it anywhere.
boost::asio::awaitable<Outcome> set_openai_api_key(std::shared_ptr<ProxyState> state, std::string api_key);
boost::asio::awaitable<Outcome> get_openai_api_key_status(std::shared_ptr<ProxyState> state);
boost::asio::awaitable<Outcome> clear_openai_api_key(std::shared_ptr<ProxyState> state);

// `text` without Unicode white space at either end (UTF-8; an invalid
// sequence counts as not white space).
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace velk::proxy
