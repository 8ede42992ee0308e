// Temporary entry until the real start-up lands: log output, then the shell.
#include "log/log.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  velk::log::install(velk::log::config_from_env());
  velk::shell::ShellHooks hooks;
  hooks.invoke = [](const std::string& name, nlohmann::json args, velk::shell::Reply reply) {
    return velk::shell::invoke_handler(nullptr, name, std::move(args), std::move(reply));
  };
  return velk::shell::run_shell(argc, argv, std::move(hooks));
}
