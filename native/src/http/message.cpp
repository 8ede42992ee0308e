/*
 * Implements the request and response records: header lookup, percent-decoding, splitting of the
 * target, and the one-time body read. A request's body comes either from memory through set_body
 * or from a source that read_body drains on first use. Both ways end in the same stored body and
 * state, which later reads answer from.
 */
#include "http/message.hpp"

#include <algorithm>

namespace velk::http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives the first match in arrival order. The view points into the stored field, so it is valid
// only until the fields are changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Removes each field of that name, so exactly one remains, and it moves to the end of the order.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Makes a single pass and does not look at its own output again: "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_decode_fully(std::string_view s) {
  // Two escapes never overlap (a "%" is not a hex digit), so the order in
  // which they are decoded does not change the end. What is kept holds none;
  // a new one can only end at the byte just added, or at the byte it decoded to.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    // Loops because a decoded byte can complete an earlier escape: in "%4%31" the last three
    // characters become "1", leaving "%41", which becomes "A".
    for (std::size_t n = out.size(); n >= 3 && out[n - 3] == '%'; n = out.size()) {
      int high = hex_value(out[n - 2]), low = hex_value(out[n - 1]);
      if (high < 0 || low < 0) break;
      out.resize(n - 3);
      out += static_cast<char>(high * 16 + low);
    }
  }
  return out;
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

boost::asio::awaitable<BodyRead> Request::read_body(std::size_t limit) {
  // The effective limit also bounds a body already in memory, through the size check below.
  limit = std::min(limit, body_cap);
  if (!body_state_) {
    if (source_) {
      // Moved out so the source is used once and released after the read, while the local pointer
      // keeps it alive across the await.
      auto source = std::move(source_);
      body_state_ = co_await source->read_all(limit, body_);
    } else {
      body_state_ = BodyRead{};
    }
  }
  // Only this call is refused; the stored state stays Ok, so a later call with a larger limit
  // still gets the body. A failure reported by the source itself is stored and returned again.
  if (body_state_->status == BodyRead::Ok && body_.size() > limit) {
    co_return BodyRead{BodyRead::TooLarge, {}};
  }
  co_return *body_state_;
}

void Request::set_body(std::string body) {
  body_ = std::move(body);
  // Marks the body as read, so read_body will not overwrite it from a source.
  body_state_ = BodyRead{};
  source_.reset();
}

// Splits at the first "?" without decoding: "/a?b?c" gives path "/a" and query "b?c", while "/a?"
// gives an empty query rather than none.
void Request::set_target(std::string t) {
  target = std::move(t);
  auto q = target.find('?');
  if (q == std::string::npos) {
    path = target;
    query.reset();
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace velk::http
