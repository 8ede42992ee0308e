/*
 * Builds the shell's configuration in one pass from literals, the deployment constants and the
 * embedded resources. Later steps read what earlier ones stored: the version is parsed from its
 * own text, and the script digests come from the asset table just assigned. Lookups by plug-in
 * name then scan the finished permission list.
 */
#include "shell/app_context.hpp"

#include "shell/deployment.hpp"

#include <stdexcept>

namespace velk::shell {

AppContext build_app_context() {
  AppContext ctx;
  ctx.product_name = "VELK";
  ctx.version_text = "0.1.0";
  auto version = SemVer::parse(ctx.version_text);
  // A version text that does not parse stops the build here, so no context exists without a parsed
  // version.
  if (!version) throw std::runtime_error("invalid application version " + ctx.version_text);
  ctx.version = *version;
  ctx.identifier = "com.velk.app";
  ctx.package_name = "velk-app";

  ctx.main_window = WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "VELK",
      .width = 480,
      .height = 400,
      .min_width = 400,
      .min_height = 300,
      .resizable = true,
      .center = true,
  };

  const std::string https = "https://";
  // The `*.` source matches subdomains of that domain but not the bare domain itself, as CSP host
  // wildcards do.
  ctx.content_security_policy = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", https + deployment::msal_cdn_host}},
      {"connect-src",
       {"'self'", https + "*." + deployment::tessmar_domain, https + deployment::login_host,
        https + deployment::idp_cdn_host}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:"}},
  };

  ctx.embedded_assets = embedded_files();
  // Files without a digest are skipped, since an empty string would end up as a blank source in
  // `script-src`.
  for (const auto& file : ctx.embedded_assets)
    if (!file.digest.empty()) ctx.script_digests.emplace_back(file.digest);

  ctx.updater.endpoints = {https + deployment::update_host +
                           "/velk-desktop/{{target}}/{{arch}}/{{current_version}}"};
  ctx.updater.pubkey = deployment::update_public_key;

  ctx.page_permissions = {
      {"http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}, {"https://**"}},
      {"shell", {"open"}, {R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
  };

  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.ico", "icons/icon.png"};
  ctx.window_icon = embedded_window_icon();
  ctx.page_api_script = std::string(embedded_text("page_api"));
  ctx.link_click_script = std::string(embedded_text("link_click"));
  return ctx;
}

// The result points into `ctx`, so it holds only while that context lives and its permission list
// is unchanged.
const PluginPermission* find_permission(const AppContext& ctx, std::string_view plugin) {
  for (const auto& p : ctx.page_permissions)
    if (p.plugin == plugin) return &p;
  return nullptr;
}

}  // namespace velk::shell
