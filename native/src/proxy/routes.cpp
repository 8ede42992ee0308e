#include "proxy/routes.hpp"

#include <algorithm>

namespace velk::proxy {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass of percent-decoding; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the rest, decoded as often as it still changes, holds "..". A server
// (or a proxy in front of it) that decodes twice must not see a climb that one
// decoding hid, so every stage is checked.
bool may_climb(std::string_view rest) {
  std::string current(rest);
  for (;;) {
    if (current.find("..") != std::string::npos) return true;
    std::string next = percent_decode(current);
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
