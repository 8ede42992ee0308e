#include "proxy/commands.hpp"

#include "log/log.hpp"
#include "proxy/random.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velk::proxy {

namespace {
constexpr const char* kTarget = "velk_app::proxy::commands";

bool is_pairing_code(const std::string& code) {
  if (code.size() != 8) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

boost::asio::awaitable<Outcome> get_pending_pairings(std::shared_ptr<ProxyState> state) {
  auto pending = co_await state->pending_pairings.read();
  auto now = state->clock().now();
  auto list = nlohmann::ordered_json::array();
  for (const auto& [id, p] : *pending) {
    auto a = age(p.created_at, now);
    if (a >= state->pairing_code_ttl) continue;
    nlohmann::ordered_json info;
    info["instance_id"] = p.instance_id;
    info["app_name"] = p.app_name;
    info["pairing_code"] = p.pairing_code;
    info["seconds_remaining"] = whole_secs(state->pairing_code_ttl - a);
    list.push_back(std::move(info));
  }
  co_return Outcome::success(std::move(list));
}

boost::asio::awaitable<Outcome> get_connected_apps(std::shared_ptr<ProxyState> state) {
  auto apps = co_await state->connected_apps.read();
  auto now = state->clock().now();
  auto now_unix = state->clock().unix_secs();
  auto list = nlohmann::ordered_json::array();
  for (const auto& [id, app] : *apps) {
    nlohmann::ordered_json info;
    info["app_id"] = app.app_id;
    info["app_name"] = app.app_name;
    info["connected_seconds_ago"] = whole_secs(age(app.connected_at, now));
    info["last_activity_seconds_ago"] = whole_secs(age(app.last_activity, now));
    info["request_count"] = app.request_count;
    info["expires_in_seconds"] = app.expires_at > now_unix ? app.expires_at - now_unix : 0;
    list.push_back(std::move(info));
  }
  co_return Outcome::success(std::move(list));
}

boost::asio::awaitable<Outcome> approve_pairing(std::shared_ptr<ProxyState> state, std::string code) {
  if (!is_pairing_code(code)) co_return Outcome::failure("Invalid pairing code format");

  std::string app_name, instance_id;
  {
    auto pending = co_await state->pending_pairings.write();
    auto now = state->clock().now();
    auto found = pending->end();
    for (auto it = pending->begin(); it != pending->end(); ++it) {
      if (it->second.pairing_code == code && age(it->second.created_at, now) < state->pairing_code_ttl) {
        found = it;
        break;
      }
    }
    if (found == pending->end()) co_return Outcome::failure("Invalid or expired pairing code");
    app_name = found->second.app_name;
    instance_id = found->second.instance_id;
    pending->erase(found);
  }

  ConnectedApp app;
  app.app_id = uuid_v4();
  app.app_name = app_name;
  app.instance_id = instance_id;
  app.local_token = random_hex(32);
  app.signing_secret = random_hex(32);
  app.expires_at = state->clock().unix_secs() + CREDENTIAL_LIFETIME_SECS;
  app.connected_at = state->clock().now();
  app.last_activity = state->clock().now();
  const std::string app_id = app.app_id;
  const std::string token = app.local_token;
  {
    auto apps = co_await state->connected_apps.write();
    apps->insert_or_assign(app_id, std::move(app));
  }
  {
    auto tokens = co_await state->app_ids_by_token.write();
    tokens->insert_or_assign(token, app_id);
  }
  {
    auto instances = co_await state->approved_instances.write();
    instances->insert_or_assign(instance_id, app_id);
  }
  log::info(kTarget, "Approved pairing for '{}' with app_id: {}", app_name, app_id);
  co_return Outcome::success(app_id);
}

boost::asio::awaitable<Outcome> revoke_app(std::shared_ptr<ProxyState> state, std::string app_id) {
  ConnectedApp removed;
  {
    auto apps = co_await state->connected_apps.write();
    auto it = apps->find(app_id);
    if (it == apps->end()) co_return Outcome::failure("App not found");
    removed = std::move(it->second);
    apps->erase(it);
  }
  {
    auto tokens = co_await state->app_ids_by_token.write();
    tokens->erase(removed.local_token);
  }
  {
    // Only this application's undelivered credentials; a newer pairing of
    // the same instance keeps its own.
    auto instances = co_await state->approved_instances.write();
    if (auto it = instances->find(removed.instance_id); it != instances->end() && it->second == app_id) {
      instances->erase(it);
    }
  }
  log::info(kTarget, "Revoked app '{}' ({})", removed.app_name, app_id);
  co_return Outcome::success(nullptr);
}

boost::asio::awaitable<Outcome> get_proxy_status(std::shared_ptr<ProxyState> state) {
  bool has_token = false;
  {
    auto token = co_await state->tessmar_access_token.read();
    has_token = token->has_value();
  }
  bool has_key = false;
  {
    auto key = co_await state->openai_api_key.read();
    has_key = key->has_value() && !(*key)->empty();
  }
  std::size_t apps_count = 0;
  {
    auto apps = co_await state->connected_apps.read();
    apps_count = apps->size();
  }
  std::size_t pending_count = 0;
  {
    auto pending = co_await state->pending_pairings.read();
    pending_count = pending->size();
  }
  nlohmann::ordered_json status;
  status["address"] = kProxyPublicAddress;
  // Whether the server is really bound and accepting, not merely configured.
  status["running"] = state->proxy_serving.load();
  status["has_tessmar_auth"] = has_token;
  status["has_openai_key"] = has_key;
  status["connected_apps"] = apps_count;
  status["pending_pairings"] = pending_count;
  co_return Outcome::success(std::move(status));
}

}  // namespace velk::proxy
