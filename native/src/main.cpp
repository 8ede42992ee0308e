// velk: process preparation, log output, the shared proxy state, and the
// desktop shell whose setup hook starts the local proxy.

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "proxy/server.hpp"
#include "proxy/state.hpp"
#include "runtime/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  velk::platform::raise_open_files_limit();
  pthread_setname_np(pthread_self(), "main");
}

void install_log() {
  std::string error;
  if (!velk::log::install(velk::log::config_from_env(), &error)) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", error.c_str());
    std::exit(101);
  }
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  install_log();
  auto state = std::make_shared<velk::proxy::ProxyState>();

  velk::shell::ShellHooks hooks;
  // The managed state: every desktop command reaches the one ProxyState.
  hooks.invoke = [managed = state](const std::string& name, nlohmann::json args,
                                   velk::shell::Reply reply) {
    return velk::shell::invoke_handler(managed, name, std::move(args), std::move(reply));
  };
  // app_setup: starts the proxy detached and returns at once.
  hooks.setup = [state]() mutable {
    velk::proxy::spawn_proxy_start(velk::runtime::global().executor(), std::move(state));
  };
  return velk::shell::run_shell(argc, argv, std::move(hooks));
}
