#include "proxy/routes.hpp"

#include "http/message.hpp"

#include <algorithm>

namespace velk::proxy {

namespace {

// A "." segment: what a client library or the server would fold away, so the
// path that arrives is no longer the one checked.
bool has_dot_segment(std::string_view text) {
  for (std::size_t start = 0;;) {
    auto end = text.find_first_of("/\\", start);
    if (text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == ".") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Whether the rest, decoded as often as it still changes, holds ".." or a "."
// segment. A server (or a proxy in front of it) that decodes twice must not
// see a climb that one decoding hid, so every stage counts. Decoding never
// takes away a ".", "/" or "\\" (none is "%" or a hex digit), nor empties
// what lies between two bytes it keeps, so what one stage shows every later
// stage shows too: the last stage answers for all of them.
bool unsafe_rest(std::string_view rest) {
  std::string decoded = http::percent_decode_fully(rest);
  return decoded.find("..") != std::string::npos || has_dot_segment(decoded);
}

}  // namespace

bool is_allowed_route(std::string_view path) {
  // The client library takes "#" for the start of a fragment and sends the
  // path only up to it.
  if (path.find('#') != std::string_view::npos) return false;
  if (std::find(ALLOWED_ROUTES.begin(), ALLOWED_ROUTES.end(), path) != ALLOWED_ROUTES.end()) return true;
  for (auto prefix : ALLOWED_ROUTE_PREFIXES) {
    if (!path.starts_with(prefix)) continue;
    auto rest = path.substr(prefix.size());
    if (!rest.empty() && !unsafe_rest(rest)) return true;
  }
  return false;
}

std::string trim_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace velk::proxy
