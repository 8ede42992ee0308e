#pragma once
// The one state the local proxy and the desktop commands share. Every table
// and slot sits behind its own fair reader-writer lock. Where an operation
// holds several at once it takes them in the order connected_apps,
// app_ids_by_token, approved_instances. Nothing here is ever written to disk.

#include "runtime/oneshot.hpp"
#include "runtime/rwlock.hpp"

#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace velk::proxy {

class SigningKey;

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Time sources, swappable so tests never sleep through a window.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;             // monotonic
  virtual std::uint64_t unix_secs() const = 0;  // wall clock, whole seconds
};

std::shared_ptr<Clock> system_clock();

// Whole seconds since the Unix epoch (0 before it).
std::uint64_t now_secs();

// Whole seconds of an age or remainder, fraction dropped; 0 when negative.
std::uint64_t whole_secs(Duration d);
// Age of `since` at `now`; zero when `since` lies in the future.
Duration age(Instant since, Instant now);

struct PendingPairing {
  std::string pairing_code;
  std::string app_name;
  std::string instance_id;
  Instant created_at;
};

struct ConnectedApp {
  std::string app_id;
  std::string app_name;
  std::string instance_id;
  std::string local_token;
  std::string signing_secret;
  Instant connected_at;
  Instant last_activity;
  std::uint64_t request_count = 0;
  std::uint64_t expires_at = 0;  // Unix seconds
  // The HMAC key made from `signing_secret` at approval, so that a request
  // does not derive it again.
  std::shared_ptr<const SigningKey> signing_key;
};

struct RateLimitWindow {
  Instant window_start;
  std::uint32_t count = 0;
};

struct OAuthCallbackResult {
  std::string code;
  std::string state;
};

// What the loop-back listener hands to the waiting command.
using OAuthOutcome = std::variant<OAuthCallbackResult, std::string>;

template <class T>
using Locked = runtime::Locked<T>;
template <class K, class V>
using Map = std::unordered_map<K, V>;

struct ProxyState {
  explicit ProxyState(std::shared_ptr<Clock> clock = system_clock());

  const Duration pairing_code_ttl = std::chrono::seconds(300);
  const Duration rate_limit_window = std::chrono::seconds(60);
  Locked<Map<std::string, PendingPairing>> pending_pairings;
  Locked<Map<std::string, ConnectedApp>> connected_apps;
  Locked<Map<std::string, std::string>> app_ids_by_token;
  Locked<Map<std::string, std::string>> approved_instances;
  Locked<Map<std::string, RateLimitWindow>> rate_limits;
  Locked<std::optional<std::string>> tessmar_access_token;
  Locked<std::optional<std::string>> tessmar_base_url;
  Locked<std::optional<std::string>> openai_api_key;
  Locked<std::optional<runtime::OneShotSender<OAuthOutcome>>> oauth_callback_tx;
  Locked<std::optional<runtime::OneShotReceiver<OAuthOutcome>>> oauth_callback_rx;
  Locked<std::optional<runtime::OneShotSender<runtime::Signal>>> oauth_shutdown_tx;
  const std::uint64_t max_body_size = 10485760;
  const std::uint32_t rate_limit_max_requests = 100;

  // Whether the proxy server is bound and accepting.
  std::atomic<bool> proxy_serving{false};

  const Clock& clock() const { return *clock_; }

  // One request under `key`: true when the current window still allows it.
  boost::asio::awaitable<bool> check_rate_limit(std::string key);
  // One authenticated request of a connected application.
  boost::asio::awaitable<void> record_activity(std::string app_id);
  // True when `app_id` is connected and its credentials have not expired.
  boost::asio::awaitable<bool> credentials_valid(std::string app_id);
  // Removes every application whose credentials expired, with its index entries.
  boost::asio::awaitable<void> remove_expired_apps();

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace velk::proxy
