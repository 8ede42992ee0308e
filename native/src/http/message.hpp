#pragma once
// Request and response records of the server toolkit. Handling is a function
// of the request, never of the socket, so handlers test without one.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::http {

bool iequals(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  std::vector<std::string_view> get_all(std::string_view name) const;
  void add(std::string name, std::string value);
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Decodes %XX escapes (and "+" as a blank for form text); a "%" without two
// hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// What percent_decode gives when run again and again until the text no
// longer changes, in one pass.
std::string percent_decode_fully(std::string_view text);

// A header value made only of tabs and visible ASCII (0x20-0x7E).
bool is_visible_ascii(std::string_view value);

struct BodyRead {
  enum Status { Ok, TooLarge, Failed } status = Ok;
  std::string error;  // for Failed
};

// Where the bytes of a body that has not been read yet come from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole remaining body into `out`, failing with TooLarge past
  // `limit` bytes.
  virtual boost::asio::awaitable<BodyRead> read_all(std::size_t limit, std::string& out) = 0;
};

struct Request {
  std::string method;
  std::string target;                // as received in the request line
  std::string path;                  // target up to "?"
  std::optional<std::string> query;  // after "?", possibly empty
  unsigned version = 11;
  Headers headers;
  std::string peer_address;          // IP without port
  std::uint16_t peer_port = 0;
  std::map<std::string, std::string, std::less<>> params;  // path parameters
  std::optional<std::uint64_t> content_length;
  bool chunked = false;

  // Cap on what a later body read may take (set by the body-limit layer).
  std::size_t body_cap = std::numeric_limits<std::size_t>::max();

  // Reads the whole body once, at most `limit` bytes (and `body_cap`).
  boost::asio::awaitable<BodyRead> read_body(std::size_t limit);
  bool body_read() const { return body_state_.has_value(); }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  // Gives a body that is already in memory (in-memory requests, tests).
  void set_body(std::string body);
  void set_source(std::shared_ptr<BodySource> source) { source_ = std::move(source); }

  // Builds the request line parts from a target.
  void set_target(std::string target);

 private:
  std::string body_;
  std::optional<BodyRead> body_state_;
  std::shared_ptr<BodySource> source_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool head_only = false;  // HEAD: headers as for GET, no body bytes

  static Response empty(int status);
  // Plain text with "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // Already-serialised JSON with "application/json".
  static Response json(int status, std::string body);
};

}  // namespace velk::http
