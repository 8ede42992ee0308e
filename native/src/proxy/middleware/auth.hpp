#pragma once
// Signed-request authentication: every non-public request must come from a
// connected application and carry an HMAC over the request.

#include "http/router.hpp"
#include "proxy/signing.hpp"
#include "proxy/state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velk::proxy {

bool is_public_path(std::string_view path_and_query);

// Optional "+", then one or more digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_timestamp(std::string_view text);

std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Timestamp, method, path (with "?" and query when the target has one) and
// body digest, joined by line feeds.
std::string signature_payload(std::string_view timestamp, std::string_view method,
                              std::string_view path_and_query, std::string_view body_digest_hex);

// Same length and every byte equal, looking at every byte.
bool constant_time_equals(std::string_view a, std::string_view b);

boost::asio::awaitable<http::Response> auth_middleware(const std::shared_ptr<ProxyState>& state,
                                                       http::Request& req, const http::Next& next);

}  // namespace velk::proxy
