/*
 * Lets a request through to its handler only when it comes from a connected application and
 * carries a valid signature. auth_middleware goes from cheap to costly: declared size, headers,
 * timestamp, credentials and token come first, and only then is the body read, hashed and checked
 * against the signature. The rate limit and the activity record follow, so they only see requests
 * that passed. The free functions supply the steps: parsing, the signed text and the comparison.
 */
#include "proxy/middleware/auth.hpp"

#include "log/log.hpp"
#include "proxy/random.hpp"
#include "proxy/signing.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace velk::proxy {

namespace {

constexpr const char* kTarget = "velk_app::proxy::middleware::auth";


// A header with characters outside visible ASCII counts as missing. The result is a view, and
// auth_middleware still uses it after reading the body, so the request's headers must stay
// unchanged until then.
std::optional<std::string_view> present_header(const http::Request& req, std::string_view name) {
  auto v = req.headers.get(name);
  if (!v || !http::is_visible_ascii(*v)) return std::nullopt;
  return v;
}

}  // namespace

bool is_public_path(std::string_view p) {
  return p.starts_with("/health") || p.starts_with("/pair/init") || p.starts_with("/pair/poll");
}

// Accepts digits with at most one leading plus: "+5" gives 5, while "+", "-5" and "5 " give
// nullopt.
std::optional<std::uint64_t> parse_timestamp(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
    // passes; a final 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // Sized for the largest digest OpenSSL has; `len` receives the 32 bytes really written, which
  // become 64 hex digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md.data(), &len);
  return to_lower_hex(md.data(), len);
}

// Four fields joined by newlines, with none at the end. The client must build exactly the same
// bytes, so any change to order or separators invalidates its signatures.
std::string signature_payload(std::string_view timestamp, std::string_view method,
                              std::string_view path_and_query, std::string_view body_digest_hex) {
  std::string p;
  p.reserve(timestamp.size() + method.size() + path_and_query.size() + body_digest_hex.size() + 3);
  p.append(timestamp).append("\n").append(method).append("\n").append(path_and_query).append("\n").append(body_digest_hex);
  return p;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a signature was right. Only a different length ends it early.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

boost::asio::awaitable<http::Response> auth_middleware(const std::shared_ptr<ProxyState>& state,
                                                       http::Request& req, const http::Next& next) {
  // Path and query together, as this same text enters the signature: a changed query parameter
  // makes the signature fail.
  std::string path_text = req.path;
  if (req.query) path_text += "?" + *req.query;
  if (is_public_path(path_text)) co_return co_await next(req);

  // Nothing is read for a request that cannot pass: a body is only buffered
  // once its sender is known to be a connected application.
  if (req.content_length && *req.content_length > state->max_body_size) {
    // Covers only a declared length; a request without one is held to the same limit by read_body
    // further down.
    co_return http::Response::text(413, "Request body too large");
  }

  auto app_id = present_header(req, "x-app-id");
  auto token = present_header(req, "x-local-token");
  auto timestamp_text = present_header(req, "x-request-timestamp");
  auto signature = present_header(req, "x-request-signature");
  if (!app_id || !token || !timestamp_text || !signature) {
    log::warn(kTarget, "Missing auth headers for path: {}", path_text);
    co_return http::Response::text(
        401, "Missing required auth headers (X-App-ID, X-Local-Token, X-Request-Timestamp, X-Request-Signature)");
  }

  auto timestamp = parse_timestamp(*timestamp_text);
  if (!timestamp) co_return http::Response::text(400, "Invalid timestamp format");
  // Both differences are unsigned, so each is taken only after a comparison shows it cannot wrap.
  // With now at 1000, timestamps from 700 to 1060 pass; 699 is too old and 1061 too far ahead.
  // This also bounds how long a signed request stays usable.
  auto now = state->clock().unix_secs();
  std::uint64_t behind = now > *timestamp ? now - *timestamp : 0;
  if (behind > 300) {
    log::warn(kTarget, "Request timestamp too old: {} (now: {})", *timestamp, now);
    co_return http::Response::text(401, "Request timestamp expired");
  }
  if (*timestamp > now && *timestamp - now > 60) {
    co_return http::Response::text(401, "Request timestamp in future");
  }

  const std::string id(*app_id);
  if (!co_await state->credentials_valid(id)) {
    log::warn(kTarget, "Credentials expired for app_id: {}", id);
    co_await state->remove_expired_apps();
    co_return http::Response::text(401, "Credentials expired. Please re-pair.");
  }

  // The token must belong to the application named in the header; a token valid for another one is
  // refused as well.
  const bool token_ok = co_await state->app_ids_by_token.with_read([&](const auto& tokens) {
    auto it = tokens.find(std::string(*token));
    return it != tokens.end() && it->second == id;
  });
  if (!token_ok) {
    log::warn(kTarget, "Invalid credentials for app_id: {}", id);
    co_return http::Response::text(401, "Invalid credentials");
  }

  auto read = co_await req.read_body(state->max_body_size);
  if (read.status != http::BodyRead::Ok) {
    co_return http::Response::text(413, "Request body too large");
  }
  // Computed for requests without a body too, so the signed text has four fields in either case.
  const std::string body_digest = sha256_hex(req.body());

  // Looked up anew because the application may have been removed during the awaits above. Only the
  // key is taken out, so signing runs without the lock.
  auto key = co_await state->connected_apps.with_read([&](const auto& apps) {
    auto it = apps.find(id);
    return it == apps.end() ? nullptr : it->second.signing_key;
  });
  if (!key) co_return http::Response::text(401, "App not found");

  // Signs the timestamp as it was sent, not the parsed number: "+5" and "5" are the same time but
  // need different signatures.
  auto expected = key->sign_hex(signature_payload(*timestamp_text, req.method, path_text, body_digest));
  if (!constant_time_equals(expected, *signature)) {
    log::warn(kTarget, "Invalid signature for app_id: {}", id);
    co_return http::Response::text(401, "Invalid request signature");
  }

  // Comes after the signature check, so requests with a wrong signature do not reach the
  // application's limit.
  if (!co_await state->check_rate_limit(id)) {
    log::warn(kTarget, "Rate limit exceeded for app_id: {}", id);
    co_return http::Response::text(429, "Rate limit exceeded");
  }
  co_await state->record_activity(id);
  co_return co_await next(req);
}

}  // namespace velk::proxy
