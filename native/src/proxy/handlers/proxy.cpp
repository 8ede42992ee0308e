/*
 * Relays an application's request to the Tessmar server under the user's token and returns a
 * reduced copy of the answer. proxy_request runs its checks in order, from route through
 * configuration and body size to method, before it contacts the upstream. It then takes the answer
 * in two steps, head and body, and turns transport failures, oversized bodies and HTML pages into
 * a 502. The UTF-8 helpers only serve the preview of such a page in the log.
 */
#include "proxy/handlers/proxy.hpp"

#include "http/client.hpp"
#include "log/log.hpp"
#include "proxy/routes.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace velk::proxy {

namespace {

constexpr const char* kTarget = "velk_app::proxy::handlers::proxy";
constexpr std::size_t kPreviewBytes = 500;

// The comparison is exact and case-sensitive; any other method, such as HEAD or OPTIONS, ends in a
// 405.
bool is_forwarded_method(const std::string& m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
}

bool carries_body(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Length of the well-formed UTF-8 sequence at `s[i]`, 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Checks the bound before it reads. The second-byte tests below may call b(1) directly only
  // because cont(1) has passed by then.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out as lead bytes because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The longest prefix of an invalid sequence that a decoder skips as one
// replacement: a lead byte and the continuation bytes that could follow it.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  // The length the lead byte announces; a stray continuation byte or an impossible lead gets 1 and
  // is skipped alone.
  std::size_t want = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 1;
  // Starts at 1, so the loop in html_preview moves on even when nothing valid follows.
  std::size_t n = 1;
  while (n < want && i + n < s.size()) {
    auto c = static_cast<unsigned char>(s[i + n]);
    bool ok = (c & 0xC0) == 0x80;
    // Only the second byte has narrower ranges, the same as in utf8_sequence. E2 82 41 skips two
    // bytes and keeps the "A"; E0 80 41 skips only E0, since 80 is below A0, and 80 then becomes a
    // replacement of its own.
    if (n == 1) {
      if (b0 == 0xE0) ok = ok && c >= 0xA0;
      if (b0 == 0xED) ok = ok && c <= 0x9F;
      if (b0 == 0xF0) ok = ok && c >= 0x90;
      if (b0 == 0xF4) ok = ok && c <= 0x8F;
    }
    if (!ok) break;
    ++n;
  }
  return n;
}

// Serves both directions: the type sent upstream and the type returned to the application. A
// missing value, or one with characters outside visible ASCII, becomes JSON.
std::string text_content_type(std::optional<std::string_view> value) {
  if (value && http::is_visible_ascii(*value)) return std::string(*value);
  return "application/json";
}

}  // namespace

std::string interim_as_final(int status) {
  return fmt::format("interim status {} as the final answer", http::status_line(status));
}

std::string html_preview(std::string_view body) {
  // The cut counts bytes and may split a character. If byte 500 is the first of a two-byte
  // sequence, the preview ends in one U+FFFD.
  body = body.substr(0, std::min(body.size(), kPreviewBytes));
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    if (auto n = utf8_sequence(body, i)) {
      out.append(body.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_run(body, i);
    }
  }
  return out;
}

// Not a coroutine itself: it passes on the awaitable of the overload below. `req` is held by
// reference there, so it must outlive the await.
boost::asio::awaitable<http::Response> proxy_request(std::shared_ptr<ProxyState> state, http::Request& req) {
  return proxy_request(std::move(state), req, proxy_http_client());
}

boost::asio::awaitable<http::Response> proxy_request(std::shared_ptr<ProxyState> state, http::Request& req,
                                                     UpstreamClient& upstream) {
  const std::string path = req.path.empty() ? "/" : req.path;
  std::string target = path;
  if (req.query) target += "?" + *req.query;
  log::info(kTarget, "Proxy request: {} {}", req.method, target);

  // Judged on the path alone; the query is only part of what gets forwarded.
  if (!is_allowed_route(path)) {
    log::warn(kTarget, "Blocked disallowed route: {}", path);
    co_return http::Response::text(403, "Route not allowed");
  }

  // Copies: no lock is held while the Tessmar server is slow.
  std::optional<std::string> token;
  {
    auto slot = co_await state->tessmar_access_token.read();
    token = *slot;
  }
  std::optional<std::string> base_url;
  {
    auto slot = co_await state->tessmar_base_url.read();
    base_url = *slot;
  }
  if (!token) {
    log::error(kTarget, "Tessmar access token not configured");
    co_return http::Response::text(503, "Native app not authenticated with tessmar server");
  }
  if (!base_url) {
    log::error(kTarget, "Tessmar base URL not configured");
    co_return http::Response::text(503, "Tessmar URL not configured");
  }

  // The target brings its own leading slash, so one at the end of the base would be doubled.
  const std::string url = trim_trailing_slash(*base_url) + target;
  log::info(kTarget, "Proxying to: {}", url);

  const std::string content_type = text_content_type(req.headers.get("content-type"));
  // Body size and method are both settled before the upstream is contacted.
  auto read = co_await req.read_body(state->max_body_size);
  if (read.status != http::BodyRead::Ok) co_return http::Response::text(413, "Request body too large");
  if (!is_forwarded_method(req.method)) co_return http::Response::text(405, "Method not allowed");

  // Built from nothing rather than copied from `req`, so the application's own headers, among them
  // its local token and signature, do not travel upstream. The timestamp is taken anew from the
  // proxy's clock.
  http::ClientRequest out;
  out.method = req.method;
  out.url = url;
  out.headers = {
      {"Authorization", "Bearer " + *token},
      {"Accept", "application/json"},
      {"X-Request-Timestamp", std::to_string(state->clock().unix_secs())},
  };
  // A body sent with GET or DELETE has been read by now but is not forwarded.
  if (carries_body(req.method)) {
    out.headers.emplace_back("Content-Type", content_type);
    // Handed on, not copied: the request needs its body no more.
    out.body = std::move(req.mutable_body());
  }

  log::info(kTarget, "Forwarding authenticated request: {} {}", req.method, url);
  auto stream = upstream.get().start(std::move(out));
  auto head = co_await stream.head();
  // The cause goes to the log, while the application gets a fixed text; the later failures follow
  // the same pattern.
  if (!head) {
    log::error(kTarget, "Proxy request failed: {}", head.error().text);
    co_return http::Response::text(502, "Failed to reach tessmar API");
  }
  const int status = head->status;
  // Settled here because the HTML check and the final response both need it once the body has been
  // read.
  const std::string answer_type = text_content_type(head->header("content-type"));
  log::debug(kTarget, "Tessmar response received: {} headers", head->headers.size());
  if (status < 200) {
    // An interim status is no answer, and what follows it is no HTTP body.
    stream.cancel();
    log::error(kTarget, "Failed to read tessmar response: {}", interim_as_final(status));
    co_return http::Response::text(502, "Failed to read tessmar response");
  }

  auto answer = co_await read_upstream_body(stream, *head);
  // Tested before the body, so an answer over the limit gets its own message.
  if (answer.too_large) {
    log::error(kTarget, "Tessmar response too large (over {} bytes)", kMaxUpstreamAnswer);
    co_return http::Response::text(502, "Tessmar response too large");
  }
  auto& body = answer.body;
  if (!body) {
    log::error(kTarget, "Failed to read tessmar response: {}", body.error().text);
    co_return http::Response::text(502, "Failed to read tessmar response");
  }
  log::info(kTarget, "Proxy response: {} ({} bytes, content-type: {})", http::status_line(status), body->size(),
            answer_type);

  // A substring search, because the type usually carries parameters, as in "text/html;
  // charset=utf-8". It applies to every status that gets this far, so an HTML error page also
  // becomes a 502.
  if (answer_type.find("text/html") != std::string::npos) {
    log::error(kTarget,
               "Tessmar returned HTML instead of JSON! This likely means the API URL is wrong or hitting a "
               "frontend server. Preview: {}",
               html_preview(*body));
    co_return http::Response::text(
        502,
        "Tessmar API returned HTML instead of JSON. Check if the tessmar URL points to the API server, not the "
        "frontend.");
  }

  if (status < 100 || status > 999) co_return http::Response::text(500, "Failed to build response");
  // Only the status, the content type and, for a redirect, the location are taken over; other
  // upstream headers, such as Set-Cookie, are dropped. An upstream 404 or 500 keeps its status.
  http::Response res;
  res.status = status;
  res.headers.set("content-type", answer_type);
  // Redirects are not followed; the application sees where it was sent.
  if (auto location = head->header("location"); location && status >= 300 && status <= 399 &&
                                                 http::is_visible_ascii(*location)) {
    res.headers.set("location", std::string(*location));
  }
  // Moved out last, since the size in the log and the HTML preview still needed the text.
  res.body = std::move(*body);
  co_return res;
}

}  // namespace velk::proxy
