#include "shell/plugins/opener.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/policy.hpp"

namespace velk::shell {

namespace {
constexpr std::string_view kTarget = "velk_app::shell::opener";
}

Opener::Opener(std::string scope, std::string program)
    : scope_(std::move(scope)), program_(std::move(program)) {}

std::string Opener::default_program() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

std::optional<std::string> Opener::open(const std::string& url) const {
  if (!open_in_scope(scope_, url)) return scope_text(url);
  if (auto err = platform::spawn_detached({program_, url})) {
    log::warn(kTarget, "Failed to open {}: {}", url, *err);
    return fmt::format("Failed to open {}: {}", url, *err);
  }
  log::debug(kTarget, "Opened {}", url);
  return std::nullopt;
}

void Opener::register_into(PluginRegistry& registry) const {
  registry.add("shell", "open", [this](nlohmann::json args, Reply reply) {
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
      reply(false, "invalid args `path` for command `open`: command open missing required key path");
      return;
    }
    if (auto err = open(args["path"].get<std::string>())) {
      reply(false, *err);
      return;
    }
    reply(true, nullptr);
  });
}

}  // namespace velk::shell
