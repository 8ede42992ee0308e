#include "proxy/routes.hpp"

#include "http/message.hpp"

#include <algorithm>

namespace velk::proxy {

namespace {

// Whether the rest, decoded as often as it still changes, holds "..". A server
// (or a proxy in front of it) that decodes twice must not see a climb that one
// decoding hid, so every stage is checked.
bool may_climb(std::string_view rest) {
  std::string current(rest);
  for (;;) {
    if (current.find("..") != std::string::npos) return true;
    std::string next = http::percent_decode(current);
    if (next == current) return false;
    current = std::move(next);
  }
}

}  // namespace

bool is_allowed_route(std::string_view path) {
  if (std::find(ALLOWED_ROUTES.begin(), ALLOWED_ROUTES.end(), path) != ALLOWED_ROUTES.end()) return true;
  for (auto prefix : ALLOWED_ROUTE_PREFIXES) {
    if (!path.starts_with(prefix)) continue;
    auto rest = path.substr(prefix.size());
    if (!rest.empty() && !may_climb(rest)) return true;
  }
  return false;
}

std::string trim_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace velk::proxy
