#include "shell/plugins/opener.hpp"

#include "log/log.hpp"
#include "shell/policy.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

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
  if (auto err = spawn_detached({program_, url})) {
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

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return std::string(std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace velk::shell
