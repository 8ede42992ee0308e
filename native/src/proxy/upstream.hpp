#pragma once
// The proxy's two process-wide clients to the Tessmar server: one for the
// forwarding route, one for the chat relay. Each is made on first use and then
// shared (with its pool of open connections) by every later request.
// Neither follows redirects: a 3xx goes back to the local application as it
// came, so the allow-list and the token stay with the URL that was checked.

#include "http/client.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace velk::proxy {

inline constexpr const char* kUpstreamUserAgent = "VELK-Desktop/1.0";
// Nothing the product exchanges comes near it; past it an answer is refused
// instead of held in memory.
inline constexpr std::size_t kMaxUpstreamAnswer = 64 * 1024 * 1024;

class UpstreamClient {
 public:
  // `time_limit` covers each whole exchange: connect, send, head and body.
  explicit UpstreamClient(std::chrono::milliseconds time_limit);
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Makes the client the first time; concurrent first callers wait for that
  // one build and all get the same client.
  http::Client& get();
  bool built() const;
  std::chrono::milliseconds time_limit() const { return time_limit_; }

 private:
  const std::chrono::milliseconds time_limit_;
  std::once_flag once_;
  std::unique_ptr<http::Client> client_;
  std::atomic<bool> built_{false};
};

// An answer's body read to its end, at most `limit` bytes: past them the
// transfer is stopped and `too_large` set.
struct UpstreamBody {
  bool too_large = false;
  http::ClientResult<std::string> body;
};
runtime::Task<UpstreamBody> read_upstream_body(http::ClientStream& stream, const http::ClientHead& head,
                                               std::size_t limit = kMaxUpstreamAnswer);

// 30 seconds per forwarded request.
UpstreamClient& proxy_http_client();
// 120 seconds per chat relay.
UpstreamClient& tessmar_http_client();

}  // namespace velk::proxy
