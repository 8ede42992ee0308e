/*
 * Hands out pairing codes to local applications and later delivers their credentials. pair_init
 * checks the body, spends one attempt of the caller's address, then finds or creates an entry in
 * the shared pending_pairings map. pair_poll looks for an approved instance first and falls back
 * to that map to tell pending from expired. The attempt counters live in a process-wide table with
 * its own mutex, while pairings and applications sit behind the locks of ProxyState.
 */
#include "proxy/handlers/pairing.hpp"

#include "http/extract.hpp"
#include "log/log.hpp"
#include "proxy/random.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace velk::proxy {

namespace {

constexpr const char* kTarget = "velk_app::proxy::handlers::pairing";
constexpr auto kAttemptWindow = std::chrono::seconds(300);
// Longer than the window, so the sweep in check_pairing_attempt only drops records whose window
// has already ended.
constexpr auto kAttemptRecordAge = std::chrono::seconds(600);
constexpr std::uint32_t kAttemptsPerWindow = 5;

struct AttemptTable {
  std::mutex mu;
  std::unordered_map<std::string, PairingAttempts> by_ip;
};

// Allocated on first use and never deleted, so a call that runs while the process shuts down still
// finds a live mutex and map.
AttemptTable& attempts_table() {
  static AttemptTable* table = new AttemptTable();
  return *table;
}

// pair_init reads both fields as strings without further checks and relies on this schema having
// refused anything else.
const http::Schema kInitSchema{"InitPairingRequest",
                               {{"app_name", http::FieldType::String}, {"instance_id", http::FieldType::String}}};

}  // namespace

namespace {

// Any process of the machine can bind any loop-back source address, so they
// all count as one.
std::string attempt_key(const std::string& ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec) return ip;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_loopback()) return "loopback";
  return ip;
}

}  // namespace

// Fixed window per key, opened by the first attempt and not moved by later ones. Five attempts at
// second 0 pass, a sixth at second 100 is refused with 200 seconds to wait, and one at second 300
// opens a new window with a count of 1. Refused attempts are not counted and do not prolong the
// wait.
AttemptDecision check_pairing_attempt(const std::string& ip, Instant now) {
  auto& t = attempts_table();
  std::lock_guard g(t.mu);
  std::erase_if(t.by_ip, [&](const auto& kv) { return age(kv.second.window_start, now) >= kAttemptRecordAge; });
  // A new record starts at 0 and is raised to 1 by the common increment below, so first and later
  // attempts share one path.
  auto [it, inserted] = t.by_ip.try_emplace(attempt_key(ip), PairingAttempts{now, 0});
  auto& rec = it->second;
  if (age(rec.window_start, now) >= kAttemptWindow) {
    rec.window_start = now;
    rec.attempts = 1;
    return {true, 0};
  }
  if (rec.attempts < kAttemptsPerWindow) {
    ++rec.attempts;
    return {true, 0};
  }
  auto until = rec.window_start + kAttemptWindow;
  return {false, until > now ? whole_secs(until - now) : 0};
}

void reset_pairing_attempts() {
  auto& t = attempts_table();
  std::lock_guard g(t.mu);
  t.by_ip.clear();
}

// The remainder keeps the value within eight digits and the format pads it: 100000042 gives
// "00000042".
std::string format_pairing_code(std::uint32_t random_value) {
  return fmt::format("{:08}", random_value % 100000000u);
}

std::string generate_pairing_code() { return format_pairing_code(random_u32()); }

boost::asio::awaitable<http::Response> pair_init(std::shared_ptr<ProxyState> state, http::Request& req) {
  // The smaller limit wins, so a general limit set below 16 KiB still holds here.
  auto body = co_await http::json_body(req, kInitSchema, std::min(MAX_PAIR_INIT_BODY, state->max_body_size));
  if (!body) co_return std::move(body.refusal);
  auto app_name = (*body.value)["app_name"].get<std::string>();
  auto instance_id = (*body.value)["instance_id"].get<std::string>();
  if (app_name.size() > MAX_APP_NAME_LEN) {
    co_return http::Response::text(422, "Failed to deserialize the JSON body into the target type: app_name too long");
  }
  if (app_name.empty()) co_return http::Response::text(400, "Missing app_name");
  if (instance_id.empty()) co_return http::Response::text(400, "Missing instance_id");
  if (instance_id.size() > MAX_INSTANCE_ID_LEN) co_return http::Response::text(400, "instance_id too long");

  // Counted only after the fields have passed their checks, so a malformed request costs the
  // caller no attempt.
  auto decision = check_pairing_attempt(req.peer_address, state->clock().now());
  if (!decision.accepted) {
    log::warn(kTarget, "Pairing rate limit exceeded for IP: {} (retry after {}s)", req.peer_address,
              decision.retry_after_secs);
    co_return http::Response::text(
        429, fmt::format("Too many pairing attempts. Try again in {} seconds.", decision.retry_after_secs));
  }

  std::string code;
  std::uint64_t expires_in = 0;
  bool created = false;
  bool full = false;
  {
    // Sweep, lookup, size check and insertion share one write lock. Otherwise two simultaneous
    // starts could both find room for the last place, or make two codes for one instance.
    auto pending = co_await state->pending_pairings.write();
    auto now = state->clock().now();
    // Must come before the lookup and the size check: expired entries would otherwise be handed
    // out again, take up places, and make the remaining time below negative.
    std::erase_if(*pending, [&](const auto& kv) { return age(kv.second.created_at, now) >= state->pairing_code_ttl; });
    if (auto it = pending->find(instance_id); it != pending->end()) {
      // A repeated start gets the same code and the time it has left, not a fresh period; the
      // app_name of the first request stays. With a lifetime of 300 seconds, a code made 120
      // seconds ago reports 180.
      code = it->second.pairing_code;
      expires_in = whole_secs(state->pairing_code_ttl - age(it->second.created_at, now));
    } else if (pending->size() >= MAX_PENDING_PAIRINGS) {
      full = true;
    } else {
      code = generate_pairing_code();
      pending->emplace(instance_id, PendingPairing{code, app_name, instance_id, now});
      expires_in = whole_secs(state->pairing_code_ttl);
      created = true;
    }
  }
  if (full) {
    log::warn(kTarget, "Too many pending pairings");
    co_return http::Response::text(429, "Too many pending pairings");
  }
  if (created) log::info(kTarget, "Pairing initiated from IP: {}", req.peer_address);
  // ordered_json keeps the fields in insertion order, where plain json would sort them by key.
  nlohmann::ordered_json out;
  out["pairing_code"] = code;
  out["expires_in_seconds"] = expires_in;
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> pair_poll(std::shared_ptr<ProxyState> state, http::Request& req) {
  auto query = http::query_fields(req, {"instance_id"});
  if (!query) co_return std::move(query.refusal);
  auto instance_id = (*query.value)["instance_id"].get<std::string>();
  if (instance_id.empty()) co_return http::Response::text(400, "Missing instance_id");

  {
    // Two locks are held at once here, connected_apps first; code that takes both must keep this
    // order to avoid a deadlock. The second is a write lock because delivery erases the entry, so
    // two simultaneous polls cannot both collect the credentials.
    auto apps = co_await state->connected_apps.read();
    auto instances = co_await state->approved_instances.write();
    if (auto it = instances->find(instance_id); it != instances->end()) {
      // An approved instance whose application is gone is not an error here: the search goes on
      // among the pending pairings.
      if (auto app = apps->find(it->second); app != apps->end()) {
        nlohmann::ordered_json out;
        out["status"] = "approved";
        out["app_id"] = app->second.app_id;
        out["local_token"] = app->second.local_token;
        out["signing_secret"] = app->second.signing_secret;
        // The answer is already built, as erasing ends the use of `it`.
        instances->erase(it);
        instances.release();
        apps.release();
        log::info(kTarget, "Credentials delivered (one-time) for instance");
        co_return http::Response::json(200, out.dump());
      }
    }
  }

  {
    auto pending = co_await state->pending_pairings.read();
    if (auto it = pending->find(instance_id); it != pending->end()) {
      // Polling holds a read lock and leaves an expired entry in place. The next pair_init sweeps
      // it, after which a poll falls through to the 404.
      bool expired = age(it->second.created_at, state->clock().now()) > state->pairing_code_ttl;
      co_return http::Response::json(200, expired ? R"({"status":"expired"})" : R"({"status":"pending"})");
    }
  }
  co_return http::Response::text(404, "No pairing found for this instance");
}

}  // namespace velk::proxy
