#pragma once
// The compiled-in configuration of the desktop shell, built once at start-up
// and read-only afterwards.

#include "shell/embedded.hpp"
#include "shell/semver.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velk::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // start page, relative to the pages' origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool center = false;
};

// One directive (name, sources), in header order.
using CspDirective = std::pair<std::string, std::vector<std::string>>;

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // with {{target}} {{arch}} {{current_version}}
  std::string pubkey;                  // Ed25519, base64 of the 32 raw bytes
};

// What the pages may call of one plug-in. `scope` holds URL globs for the
// HTTP plug-in and one regular expression for the opener.
struct PluginPermission {
  std::string plugin;
  std::vector<std::string> operations;
  std::vector<std::string> scope;
};

struct AppContext {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;
  std::string package_name;

  WindowConfig main_window;
  std::vector<CspDirective> content_security_policy;
  std::vector<std::string> script_digests;      // one per embedded script
  std::vector<std::string> start_page_digests;  // inline scripts of the start page (none)
  UpdaterConfig updater;
  std::vector<PluginPermission> page_permissions;

  std::vector<std::string> bundle_icons;  // relative to the native folder
  RgbaIcon window_icon;
  std::span<const EmbeddedFile> embedded_assets;
  std::string page_api_script;
  std::string link_click_script;
};

AppContext build_app_context();

// The permission entry of `plugin`, or null.
const PluginPermission* find_permission(const AppContext& ctx, std::string_view plugin);

}  // namespace velk::shell
