#pragma once
// The opener plug-in ("shell"): hands a URL to the system's handler.

#include "shell/plugins/plugin.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velk::shell {

class Opener {
 public:
  // `scope` is the regular expression a URL must match as a whole.
  explicit Opener(std::string scope, std::string program = default_program());

  // Starts the handler (argv, never a shell); the error text on refusal or
  // failure.
  std::optional<std::string> open(const std::string& url) const;

  void register_into(PluginRegistry& registry) const;

  // xdg-open on Linux, open on macOS.
  static std::string default_program();

 private:
  std::string scope_;
  std::string program_;
};

}  // namespace velk::shell
