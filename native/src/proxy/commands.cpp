#include "proxy/commands.hpp"

#include "log/log.hpp"
#include "proxy/random.hpp"
#include "proxy/signing.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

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
  app.signing_key = SigningKey::make(app.signing_secret);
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

namespace velk::proxy {

namespace {

// Decodes one UTF-8 sequence at `s[i]`; nullopt when it is not well formed.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{cp, n};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  // Split into code points once; invalid bytes stop the trim where they are.
  std::vector<std::pair<std::size_t, bool>> marks;  // (start offset, is space)
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (!d) {
      marks.emplace_back(i, false);
      ++i;
      continue;
    }
    marks.emplace_back(i, is_unicode_space(d->first));
    i += d->second;
  }
  std::size_t first = 0;
  while (first < marks.size() && marks[first].second) ++first;
  std::size_t last = marks.size();
  while (last > first && marks[last - 1].second) --last;
  if (first == last) return {};
  std::size_t begin = marks[first].first;
  std::size_t end = last < marks.size() ? marks[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

boost::asio::awaitable<Outcome> set_tessmar_auth(std::shared_ptr<ProxyState> state, std::string access_token,
                                                 std::string base_url) {
  if (access_token.empty()) co_return Outcome::failure("Access token cannot be empty");
  if (base_url.empty()) co_return Outcome::failure("Base URL cannot be empty");
  if (!base_url.starts_with("https://") && !base_url.starts_with("http://")) {
    co_return Outcome::failure("Base URL must start with http:// or https://");
  }
  {
    auto token = co_await state->tessmar_access_token.write();
    *token = std::move(access_token);
  }
  {
    auto url = co_await state->tessmar_base_url.write();
    *url = base_url;
  }
  log::info(kTarget, "Tessmar auth configured for: {}", base_url);
  co_return Outcome::success(nullptr);
}

boost::asio::awaitable<Outcome> clear_tessmar_auth(std::shared_ptr<ProxyState> state) {
  {
    auto token = co_await state->tessmar_access_token.write();
    token->reset();
  }
  {
    auto url = co_await state->tessmar_base_url.write();
    url->reset();
  }
  log::info(kTarget, "Tessmar auth cleared");
  co_return Outcome::success(nullptr);
}

boost::asio::awaitable<Outcome> set_openai_api_key(std::shared_ptr<ProxyState> state, std::string api_key) {
  auto key = trim_unicode_whitespace(api_key);
  if (key.empty()) co_return Outcome::failure("API key cannot be empty");
  if (!key.starts_with(kOpenAiKeyPrefix)) {
    co_return Outcome::failure(fmt::format("Invalid API key format (should start with {})", kOpenAiKeyPrefix));
  }
  {
    auto slot = co_await state->openai_api_key.write();
    *slot = std::move(key);
  }
  log::info(kTarget, "OpenAI API key configured");
  co_return Outcome::success(nullptr);
}

boost::asio::awaitable<Outcome> get_openai_api_key_status(std::shared_ptr<ProxyState> state) {
  auto slot = co_await state->openai_api_key.read();
  co_return Outcome::success(slot->has_value() && !(*slot)->empty());
}

boost::asio::awaitable<Outcome> clear_openai_api_key(std::shared_ptr<ProxyState> state) {
  {
    auto slot = co_await state->openai_api_key.write();
    slot->reset();
  }
  log::info(kTarget, "OpenAI API key cleared");
  co_return Outcome::success(nullptr);
}

}  // namespace velk::proxy
