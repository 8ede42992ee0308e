#include "proxy/upstream.hpp"

namespace velk::proxy {

UpstreamClient::UpstreamClient(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

http::Client& UpstreamClient::get() {
  std::call_once(once_, [this] {
    http::ClientOptions o;
    o.timeout = time_limit_;
    o.user_agent = kUpstreamUserAgent;
    o.follow_redirects = true;
    o.max_redirects = kUpstreamMaxRedirects;
    client_ = std::make_unique<http::Client>(std::move(o));
    built_.store(true);
  });
  return *client_;
}

bool UpstreamClient::built() const { return built_.load(); }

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
