/*
 * Builds the shared upstream clients lazily and reads answer bodies under a size limit. The limit
 * is checked twice: against the declared length before any chunk is read, then against the bytes
 * that really arrive.
 */
#include "proxy/upstream.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace velk::proxy {

UpstreamClient::UpstreamClient(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

http::Client& UpstreamClient::get() {
  // If building throws, the flag stays unset and the next caller tries again.
  std::call_once(once_, [this] {
    http::ClientOptions o;
    o.timeout = time_limit_;
    o.user_agent = kUpstreamUserAgent;
    o.follow_redirects = false;
    client_ = std::make_unique<http::Client>(std::move(o));
    // Set after `client_` is assigned, so a true `built()` means the client exists.
    built_.store(true);
  });
  return *client_;
}

bool UpstreamClient::built() const { return built_.load(); }

runtime::Task<UpstreamBody> read_upstream_body(http::ClientStream& stream, const http::ClientHead& head,
                                               std::size_t limit) {
  UpstreamBody out;
  std::string all;
  if (auto declared = head.header("content-length")) {
    std::uint64_t n = 0;
    // A missing, unreadable or overflowing length is no error; the loop below still enforces the
    // limit.
    auto [p, e] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
    if (e == std::errc() && n > limit) {
      stream.cancel();
      out.too_large = true;
      co_return out;
    }
    if (e == std::errc()) all.reserve(static_cast<std::size_t>(n));
  }
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) {
      // A failed transfer yields only its error; the bytes gathered so far are dropped.
      out.body = chunk.error();
      co_return out;
    }
    if (!*chunk) break;
    // `all` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a chunk of 2 fits and one of 3 is refused.
    if ((*chunk)->size() > limit - all.size()) {
      stream.cancel();
      out.too_large = true;
      co_return out;
    }
    all += **chunk;
  }
  out.body = std::move(all);
  co_return out;
}

// Never destroyed: their connections close with the process, not during exit.
UpstreamClient& proxy_http_client() {
  static auto* client = new UpstreamClient(std::chrono::seconds(30));
  return *client;
}

UpstreamClient& tessmar_http_client() {
  static auto* client = new UpstreamClient(std::chrono::seconds(120));
  return *client;
}

}  // namespace velk::proxy
