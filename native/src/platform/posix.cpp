#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velk::platform {

namespace {

std::mutex own_env_mutex;
std::vector<std::string> own_env_names;

}  // namespace

void set_own_env(const char* name, const char* value) {
  std::lock_guard lock(own_env_mutex);
  setenv(name, value, 1);
  own_env_names.emplace_back(name);
}

ChildEnvironment::ChildEnvironment() {
  std::lock_guard lock(own_env_mutex);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(own_env_names.begin(), own_env_names.end(), name) == own_env_names.end())
      entries_.emplace_back(entry);
  }
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

std::optional<std::filesystem::path> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string("no program given");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  ChildEnvironment env;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.envp());
  if (rc != 0) return std::system_category().message(rc);
  // Collect the child when it ends so it does not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::uint64_t raise_open_files_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace velk::platform
