#pragma once
// Portable shell policy: our origin, plug-in permissions and scopes, and
// what happens to a navigation.

#include "shell/app_context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velk::shell {

inline constexpr std::string_view kScheme = "velk";
inline constexpr std::string_view kOrigin = "velk://localhost";

// True for velk://localhost and everything under it.
bool is_own_origin(std::string_view uri);

// `**` matches anything, `*` anything but "/", `?` one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The HTTP plug-in's scope test (the scheme is compared case-insensitively).
bool url_in_scope(const std::vector<std::string>& globs, std::string_view url);

// The opener's scope test: the regular expression must match the whole URL.
bool open_in_scope(const std::string& pattern, std::string_view url);

// http, https, mailto and tel addresses belong to the system's handlers.
bool is_external_link(std::string_view uri);

// An invocation by name: a desktop command, or a plug-in operation written
// "plugin:<plugin>|<operation>".
struct Invocation {
  bool plugin_call = false;
  std::string plugin;
  std::string operation;
  std::optional<std::string> refusal;  // set when the page may not call it
};
Invocation route_invocation(const AppContext& ctx, std::string_view name);

enum class Navigation { Allow, Refuse, Open };
// Our origin (and about:blank) loads in the view; external links go to the
// opener; everything else is refused.
Navigation decide_navigation(std::string_view uri);

std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);
std::string scope_text(std::string_view url);

}  // namespace velk::shell
