#pragma once
// Portable shell policy: our origin, plug-in permissions and scopes, what
// happens to a navigation, and when a web process that ended is replaced.

#include "shell/app_context.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::shell {

inline constexpr std::string_view kScheme = "velk";
inline constexpr std::string_view kOrigin = "velk://localhost";

// Letters A-Z lower-cased, for what compares without regard to case.
std::string ascii_lower(std::string_view s);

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

// The loads the shell starts in its view itself. Each expected address lets
// one navigation to it through.
class OwnLoads {
 public:
  void expect(std::string uri);
  // True, once, for an expected address.
  bool take(std::string_view uri);

 private:
  std::vector<std::string> expected_;
};

// What the window knows of a navigation when it decides it.
struct NavigationRequest {
  std::string_view uri;
  // A link was followed (clicked, or its element's click() called).
  bool link_click = false;
  // A load the automation driver asked for (only under --automation).
  bool driver_load = false;
};

enum class Navigation { Allow, Refuse, Open };
// The view loads our origin (and about:blank) only when the shell or its
// driver started the load; whatever the page, a drop or a menu started is
// refused, so what the page holds stays. A followed link to the web or to a
// mail or phone handler goes to the opener; everything else is refused.
Navigation decide_navigation(const NavigationRequest& nav, OwnLoads& own);

// The page is loaded again each time its web process ends, at most
// kReloads times within kWindow; an end past that shows the stopped page
// instead, until the user asks for the page again.
class WebProcessEnds {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReloads = 3;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  enum class Next { Reload, Stop };
  Next ended(Clock::time_point now);
  // The user asked for the page again: the count starts afresh.
  void resume();
  bool stopped() const { return stopped_; }

 private:
  std::deque<Clock::time_point> reloads_;
  bool stopped_ = false;
};

// A context-menu entry as the menu's filter sees it: text entries copy,
// cut, paste, select or correct text; others (links, images, media, frames,
// history, the inspector) act beyond it.
enum class MenuEntry { Separator, Text, Other };
// The positions of the proposed entries to keep: the text ones, and one
// separator between two groups of them. Empty: no menu is shown.
std::vector<std::size_t> kept_menu_entries(const std::vector<MenuEntry>& proposed);

std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);
std::string scope_text(std::string_view url);

}  // namespace velk::shell
