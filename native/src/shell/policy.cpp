#include "shell/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>

namespace velk::shell {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// Lower-cases the scheme, which URLs compare without regard to case.
std::string normalise_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return ascii_lower(url.substr(0, colon)) + std::string(url.substr(colon));
}

}  // namespace

bool is_own_origin(std::string_view uri) {
  std::string u = normalise_scheme(uri);
  if (u.size() < kOrigin.size() || u.compare(0, kOrigin.size(), kOrigin) != 0) return false;
  return u.size() == kOrigin.size() || u[kOrigin.size()] == '/' || u[kOrigin.size()] == '?' ||
         u[kOrigin.size()] == '#';
}

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with backtracking to the last star.
  size_t pi = 0, ti = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  bool star_any = false;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_any = pi + 1 < p.size() && p[pi + 1] == '*';
      pi += star_any ? 2 : 1;
      star_p = pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size() && (p[pi] == '?' ? t[ti] != '/' : p[pi] == t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    if (star_p != std::string_view::npos && (star_any || t[star_t] != '/')) {
      pi = star_p;
      ti = ++star_t;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool url_in_scope(const std::vector<std::string>& globs, std::string_view url) {
  std::string u = normalise_scheme(url);
  return std::any_of(globs.begin(), globs.end(),
                     [&](const std::string& g) { return glob_match(g, u); });
}

bool open_in_scope(const std::string& pattern, std::string_view url) {
  try {
    return std::regex_match(url.begin(), url.end(), std::regex(pattern));
  } catch (const std::regex_error&) {
    return false;
  }
}

bool is_external_link(std::string_view uri) {
  return starts_with_ci(uri, "http://") || starts_with_ci(uri, "https://") ||
         starts_with_ci(uri, "mailto:") || starts_with_ci(uri, "tel:");
}

Invocation route_invocation(const AppContext& ctx, std::string_view name) {
  Invocation inv;
  constexpr std::string_view prefix = "plugin:";
  if (name.substr(0, prefix.size()) != prefix) return inv;
  inv.plugin_call = true;
  auto rest = name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar != std::string_view::npos) {
    inv.plugin = std::string(rest.substr(0, bar));
    inv.operation = std::string(rest.substr(bar + 1));
  }
  const PluginPermission* perm = find_permission(ctx, inv.plugin);
  bool granted = perm && std::find(perm->operations.begin(), perm->operations.end(),
                                   inv.operation) != perm->operations.end();
  if (!granted) inv.refusal = not_allowed_text(name);
  return inv;
}

void OwnLoads::expect(std::string uri) { expected_.push_back(std::move(uri)); }

bool OwnLoads::take(std::string_view uri) {
  auto it = std::find(expected_.begin(), expected_.end(), uri);
  if (it == expected_.end()) return false;
  expected_.erase(it);
  return true;
}

Navigation decide_navigation(const NavigationRequest& nav, OwnLoads& own) {
  if (is_own_origin(nav.uri) || nav.uri == "about:blank")
    return own.take(nav.uri) || nav.driver_load ? Navigation::Allow : Navigation::Refuse;
  if (is_external_link(nav.uri) && nav.link_click) return Navigation::Open;
  return Navigation::Refuse;
}

WebProcessEnds::Next WebProcessEnds::ended(Clock::time_point now) {
  if (stopped_) return Next::Stop;
  while (!reloads_.empty() && now - reloads_.front() >= kWindow) reloads_.pop_front();
  if (reloads_.size() >= kReloads) {
    stopped_ = true;
    return Next::Stop;
  }
  reloads_.push_back(now);
  return Next::Reload;
}

void WebProcessEnds::resume() {
  reloads_.clear();
  stopped_ = false;
}

std::vector<std::size_t> kept_menu_entries(const std::vector<MenuEntry>& proposed) {
  std::vector<std::size_t> kept;
  bool separate = false;  // a separator came since the last kept text entry
  for (std::size_t i = 0; i < proposed.size(); ++i) {
    if (proposed[i] == MenuEntry::Separator) {
      separate = !kept.empty();
      continue;
    }
    if (proposed[i] != MenuEntry::Text) continue;
    if (separate) {
      // The separator nearest before this entry.
      std::size_t s = i;
      while (proposed[s - 1] != MenuEntry::Separator) --s;
      kept.push_back(s - 1);
      separate = false;
    }
    kept.push_back(i);
  }
  return kept;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string not_allowed_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}
std::string scope_text(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

}  // namespace velk::shell
