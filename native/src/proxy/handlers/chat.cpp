#include "proxy/handlers/chat.hpp"

#include "http/client.hpp"
#include "http/extract.hpp"
#include "log/log.hpp"
#include "proxy/handlers/proxy.hpp"
#include "proxy/routes.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace velk::proxy {

namespace {

using nlohmann::json;

constexpr const char* kTarget = "velk_app::proxy::handlers::chat";
constexpr const char* kShapeError = "Failed to deserialize the JSON body into the target type: ";

const http::Schema kChatRequestSchema{"ChatRequest",
                                      {
                                          {"messages", http::FieldType::Array},
                                          {"model", http::FieldType::String, false},
                                          {"tools", http::FieldType::Array, false},
                                          {"tool_choice", http::FieldType::Any, false},
                                          {"max_tokens", http::FieldType::Number, false},
                                          {"temperature", http::FieldType::Number, false},
                                          {"client_tools", http::FieldType::Array, false},
                                          {"client_context", http::FieldType::String, false},
                                      }};

const http::Schema kChatMessageSchema{"ChatMessage",
                                      {
                                          {"role", http::FieldType::String},
                                          {"content", http::FieldType::String, false},
                                          {"tool_calls", http::FieldType::Array, false},
                                          {"tool_call_id", http::FieldType::String, false},
                                      }};

const http::Schema kSetApiKeySchema{"SetApiKeyRequest", {{"api_key", http::FieldType::String}}};

// Each field on its own, so the reason can name it.
std::optional<std::string> check_fields(const json& value, const http::Schema& schema, const std::string& place) {
  if (!value.is_object()) {
    auto reason = http::check_schema(value, schema);
    return place.empty() ? reason : fmt::format("{}: {}", place, *reason);
  }
  for (const auto& f : schema.fields) {
    auto reason = http::check_schema(value, http::Schema{schema.type_name, {f}});
    if (!reason) continue;
    if (reason->starts_with("missing field")) return place.empty() ? *reason : fmt::format("{}: {}", place, *reason);
    return fmt::format("{}{}: {}", place.empty() ? "" : place + ".", f.name, *reason);
  }
  return std::nullopt;
}

bool present(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

http::Response reply(int status, const ApiReply& r) { return http::Response::json(status, r.to_json()); }

// The failure text of an answer outside 200-299.
std::string tessmar_error_message(const json& body) {
  if (body.is_object()) {
    if (auto it = body.find("detail"); it != body.end() && it->is_string()) return it->get<std::string>();
    if (auto it = body.find("error"); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return "Unknown Tessmar API error";
}

}  // namespace

std::string ApiReply::to_json() const {
  std::string out = success ? R"({"success":true)" : R"({"success":false)";
  if (data) out += R"(,"data":)" + dump(*data);
  if (error) out += R"(,"error":)" + dump(json(*error));
  out += '}';
  return out;
}

std::optional<std::string> check_chat_request(const json& body) {
  if (auto reason = check_fields(body, kChatRequestSchema, "")) return reason;
  const auto& messages = body.at("messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (auto reason = check_fields(messages[i], kChatMessageSchema, fmt::format("messages[{}]", i))) return reason;
  }
  if (present(body, "max_tokens")) {
    const auto& v = body.at("max_tokens");
    if (!v.is_number_integer()) {
      return fmt::format("max_tokens: invalid type: {}, expected u32", http::describe_json(v));
    }
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return fmt::format("max_tokens: invalid value: {}, expected u32", http::describe_json(v));
    }
  }
  return std::nullopt;
}

std::optional<double> widen_temperature(double value) {
  // Nearest 32-bit value, as a parser that reads straight into a float would
  // give; past the largest float (and its half step) the value is infinite.
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half a step
  float f;
  if (std::isnan(value)) return std::nullopt;
  if (std::fabs(value) <= static_cast<double>(FLT_MAX)) {
    f = static_cast<float>(value);
  } else if (std::fabs(value) < kOverflow) {
    f = std::copysign(FLT_MAX, static_cast<float>(value > 0 ? 1 : -1));
  } else {
    return std::nullopt;
  }
  return static_cast<double>(f);
}

json build_relay_body(const json& request) {
  json out = json::object();
  out["model"] = present(request, "model") ? request.at("model").get<std::string>() : std::string(kDefaultChatModel);
  json messages = json::array();
  for (const auto& m : request.at("messages")) {
    json msg = json::object();
    msg["role"] = m.at("role");
    for (const char* key : {"content", "tool_calls", "tool_call_id"}) {
      if (present(m, key)) msg[key] = m.at(key);
    }
    messages.push_back(std::move(msg));
  }
  out["messages"] = std::move(messages);
  for (const char* key : {"tools", "tool_choice", "client_tools", "client_context"}) {
    if (present(request, key)) out[key] = request.at(key);
  }
  if (present(request, "max_tokens")) out["max_tokens"] = request.at("max_tokens").get<std::uint64_t>();
  if (present(request, "temperature")) {
    auto t = widen_temperature(request.at("temperature").get<double>());
    out["temperature"] = t ? json(*t) : json(nullptr);
  }
  return out;
}

boost::asio::awaitable<http::Response> chat_completions(std::shared_ptr<ProxyState> state, http::Request& req) {
  return chat_completions(std::move(state), req, tessmar_http_client());
}

boost::asio::awaitable<http::Response> chat_completions(std::shared_ptr<ProxyState> state, http::Request& req,
                                                        UpstreamClient& upstream) {
  auto body = co_await http::json_body(req, http::Schema{"ChatRequest", {}, {"messages"}}, state->max_body_size);
  if (!body) co_return std::move(body.refusal);
  if (auto reason = check_chat_request(*body.value)) {
    co_return http::Response::text(422, kShapeError + *reason);
  }
  log::info(kTarget, "Chat completion request received");

  std::string token, base_url;
  {
    // Both read locks together, the token's first; copied, then released.
    auto token_slot = co_await state->tessmar_access_token.read();
    auto url_slot = co_await state->tessmar_base_url.read();
    if (!token_slot->has_value() || !url_slot->has_value()) {
      url_slot.release();
      token_slot.release();
      log::error(kTarget, "Tessmar API not configured - user needs to log in");
      co_return reply(503, ApiReply::fail("Tessmar API not configured. Please log in to the desktop app."));
    }
    token = **token_slot;
    base_url = **url_slot;
    url_slot.release();
    token_slot.release();
  }

  auto relay = build_relay_body(*body.value);
  const std::string model = relay.at("model").get<std::string>();
  log::info(kTarget, "Sending request to Tessmar API /api/ai/chat with model: {}", model);

  http::ClientRequest out;
  out.method = "POST";
  out.url = trim_trailing_slash(base_url) + "/api/ai/chat";
  out.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  out.body = dump(relay);

  auto stream = upstream.get().start(std::move(out));
  auto head = co_await stream.head();
  if (!head) {
    log::error(kTarget, "Tessmar API request failed: {}", head.error().text);
    co_return reply(502, ApiReply::fail(fmt::format("Failed to reach Tessmar API: {}", head.error().text)));
  }
  const int status = head->status;
  log::info(kTarget, "Tessmar API response status: {}", http::status_line(status));
  // An answer that cannot be read as one JSON value.
  auto unreadable = [](const std::string& why) {
    log::error(kTarget, "Failed to parse Tessmar API response: {}", why);
    return reply(502, ApiReply::fail(fmt::format("Failed to parse Tessmar API response: {}", why)));
  };
  if (status < 200) {
    stream.cancel();
    co_return unreadable(interim_as_final(status));
  }

  auto answer = co_await read_upstream_body(stream, *head);
  if (answer.too_large) {
    log::error(kTarget, "Tessmar response too large (over {} bytes)", kMaxUpstreamAnswer);
    co_return reply(502, ApiReply::fail("Tessmar response too large"));
  }
  auto& text = answer.body;
  std::optional<json> parsed;
  std::string parse_error;
  if (!text) {
    parse_error = text.error().text;
  } else {
    auto read = http::parse_json(*text);
    parsed = std::move(read.value);
    parse_error = std::move(read.error);
  }
  if (!parsed) co_return unreadable(parse_error);

  if (status >= 200 && status <= 299) co_return reply(200, ApiReply::ok(std::move(*parsed)));
  auto message = tessmar_error_message(*parsed);
  log::error(kTarget, "Tessmar API error: {}", message);
  co_return reply(status, ApiReply::fail(std::move(message)));
}

boost::asio::awaitable<http::Response> chat_status(std::shared_ptr<ProxyState> state, http::Request&) {
  bool configured = false;
  {
    auto token_slot = co_await state->tessmar_access_token.read();
    auto url_slot = co_await state->tessmar_base_url.read();
    configured = token_slot->has_value() && url_slot->has_value();
    url_slot.release();
  }
  co_return http::Response::json(200, configured ? R"({"configured":true})" : R"({"configured":false})");
}

boost::asio::awaitable<http::Response> set_api_key(std::shared_ptr<ProxyState> state, http::Request& req) {
  auto body = co_await http::json_body(req, kSetApiKeySchema, state->max_body_size);
  if (!body) co_return std::move(body.refusal);
  // The key is dropped unread: chat goes through Tessmar now.
  log::warn(kTarget, "set_api_key called but OpenAI key is deprecated - chat now uses Tessmar API");
  nlohmann::ordered_json out;
  out["message"] = "OpenAI key is no longer required. Chat routes through Tessmar API.";
  out["success"] = true;
  co_return http::Response::json(200, out.dump());
}

}  // namespace velk::proxy
