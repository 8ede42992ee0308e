// velk: process preparation, log output, the shared proxy state, and the
// local proxy started as the setup hook starts it.

#include "log/log.hpp"
#include "proxy/server.hpp"
#include "proxy/state.hpp"
#include "runtime/runtime.hpp"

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

int main() {
  prepare_process();
  install_log();
  auto state = std::make_shared<velk::proxy::ProxyState>();
  velk::proxy::spawn_proxy_start(velk::runtime::global().executor(), state);
  // Until the window lands, the proxy serves until the process is ended.
  for (;;) pause();
}
