#pragma once
// The chat relay of paired applications: /chat/completions goes to the
// Tessmar server's AI endpoint with the signed-in user's token; /chat/status
// tells whether that is possible; /chat/api-key is kept for old clients.

#include "http/message.hpp"
#include "proxy/state.hpp"
#include "proxy/upstream.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velk::proxy {

inline constexpr const char* kDefaultChatModel = "gpt-4o";

// The answer record of /chat/completions; absent fields are left out.
struct ApiReply {
  bool success = false;
  std::optional<nlohmann::json> data;
  std::optional<std::string> error;

  static ApiReply ok(nlohmann::json data) { return {true, std::move(data), std::nullopt}; }
  static ApiReply fail(std::string error) { return {false, std::nullopt, std::move(error)}; }

  // Compact: {"success":…,"data":…,"error":…}, in that order.
  std::string to_json() const;
};

// Why a parsed body is not a chat request (the reason names the place), or
// nullopt when it is one.
std::optional<std::string> check_chat_request(const nlohmann::json& body);

// The body sent to Tessmar for a checked chat request: only the known fields,
// null ones left out, `model` defaulted, every object's keys in ascending
// byte order, `temperature` widened from 32 bits (null when not finite).
nlohmann::json build_relay_body(const nlohmann::json& chat_request);

// A JSON number as the 32-bit float a chat request carries, widened back.
std::optional<double> widen_temperature(double value);

boost::asio::awaitable<http::Response> chat_completions(std::shared_ptr<ProxyState> state, http::Request& req,
                                                        UpstreamClient& upstream);
boost::asio::awaitable<http::Response> chat_completions(std::shared_ptr<ProxyState> state, http::Request& req);
boost::asio::awaitable<http::Response> chat_status(std::shared_ptr<ProxyState> state, http::Request& req);
boost::asio::awaitable<http::Response> set_api_key(std::shared_ptr<ProxyState> state, http::Request& req);

}  // namespace velk::proxy
