/*
 * Supplies the clocks and the time-based rules of the shared proxy state: request quotas, activity
 * stamps and credential expiry. Quotas and activity use the monotonic clock, so changes to the
 * system time don't disturb them, while expiry compares Unix seconds. Single-table operations pass
 * a closure to that table's lock; the expiry sweep holds three write locks together so that the
 * tables change as one.
 */
#include "proxy/state.hpp"

#include "log/log.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace velk::proxy {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_secs() const override { return now_secs(); }
};

constexpr const char* kStateTarget = "velk_app::proxy::state";

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The cast truncates, so 1999 ms gives 1.
std::uint64_t whole_secs(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Duration age(Instant since, Instant now) { return now > since ? now - since : Duration::zero(); }

ProxyState::ProxyState(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// The three below are short sections of their lock: they never suspend, so
// a task that releases the lock runs them in their turn (see RwLock).

boost::asio::awaitable<bool> ProxyState::check_rate_limit(std::string key) {
  // The key moves into the closure because the call may wait in the lock's queue after this
  // function has returned.
  return rate_limits.with_write([this, key = std::move(key)](auto& windows) {
    auto now = clock_->now();
    // A first request creates its window with count 0 and is then counted below like any other.
    auto [it, inserted] = windows.try_emplace(key, RateLimitWindow{now, 0});
    auto& w = it->second;
    // The window is fixed at its first request rather than sliding. At exactly 60 s the old one
    // still applies; just past that the count restarts.
    if (age(w.window_start, now) > rate_limit_window) {
      w.window_start = now;
      w.count = 0;
    }
    // With a maximum of 100, the 100th request finds a count of 99 and passes; the 101st finds 100
    // and is refused. Refusals are not counted.
    if (w.count >= rate_limit_max_requests) return false;
    ++w.count;
    return true;
  });
}

// An unknown id is ignored: using `find` rather than `operator[]` keeps a removed application from
// reappearing as an empty entry.
boost::asio::awaitable<void> ProxyState::record_activity(std::string app_id) {
  return connected_apps.with_write([this, app_id = std::move(app_id)](auto& apps) {
    if (auto it = apps.find(app_id); it != apps.end()) {
      it->second.last_activity = clock_->now();
      ++it->second.request_count;
    }
  });
}

// The expiry second itself still counts as valid: with `expires_at` 1000, 1000 passes and 1001
// fails. The sweep's strict comparison matches this.
boost::asio::awaitable<bool> ProxyState::credentials_valid(std::string app_id) {
  auto now = clock_->unix_secs();
  return connected_apps.with_read([now, app_id = std::move(app_id)](const auto& apps) {
    auto it = apps.find(app_id);
    return it != apps.end() && now <= it->second.expires_at;
  });
}

boost::asio::awaitable<void> ProxyState::remove_expired_apps() {
  auto now = clock_->unix_secs();
  auto apps = co_await connected_apps.write();
  auto tokens = co_await app_ids_by_token.write();
  auto instances = co_await approved_instances.write();
  // Ids are gathered first because erasing inside the range-for would invalidate its iterator.
  std::vector<std::string> expired;
  for (const auto& [id, app] : *apps) {
    if (app.expires_at < now) expired.push_back(id);
  }
  for (const auto& id : expired) {
    // Always found, as the write lock has been held since the id was collected.
    auto it = apps->find(id);
    tokens->erase(it->second.local_token);
    // Only this application's own undelivered entry; a newer pairing of the
    // same instance keeps its own.
    if (auto inst = instances->find(it->second.instance_id); inst != instances->end() && inst->second == id) {
      instances->erase(inst);
    }
    log::info(kStateTarget, "Credentials expired for app: {} ({})", it->second.app_name, id);
    // Erased last: the token, instance and log lines above read through `it`.
    apps->erase(it);
  }
  // Released in reverse order of taking.
  instances.release();
  tokens.release();
  apps.release();
}

}  // namespace velk::proxy
