// The process-wide log output: the configuration in force and where
// finished lines go.
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velk::log {
namespace {

// ---------------------------------------------------------------------------
// State. The configuration in force is immutable and reached through one
// atomic pointer, so the enabled check takes no lock. A replaced configuration
// is retired, never freed: a reader on another thread may still hold it.

struct State {
  Config config;
  std::optional<Level> max_level;
};

std::atomic<const State*> g_state{nullptr};
std::atomic<bool> g_installed{false};

std::mutex& config_mutex() {
  static auto* mu = new std::mutex;  // never destroyed: threads may log at exit
  return *mu;
}

std::vector<const State*>& retired() {
  static auto* list = new std::vector<const State*>;
  return *list;
}

const State* state() {
  const State* s = g_state.load(std::memory_order_acquire);
  if (s) return s;
  // First use before any install: the defaults (colours on, INFO).
  std::lock_guard guard(config_mutex());
  s = g_state.load(std::memory_order_acquire);
  if (!s) {
    auto* fresh = new State{};
    fresh->max_level = fresh->config.filter.max_level();
    g_state.store(fresh, std::memory_order_release);
    s = fresh;
  }
  return s;
}

void replace_state(Config config) {
  auto* next = new State{std::move(config), std::nullopt};
  next->max_level = next->config.filter.max_level();
  std::lock_guard guard(config_mutex());
  if (const State* old = g_state.exchange(next, std::memory_order_acq_rel)) {
    retired().push_back(old);
  }
}

// The output: one mutex around the sink or standard output.
struct Output {
  std::mutex mu;
  Sink sink;
};

Output& output() {
  static auto* out = new Output;  // never destroyed: threads may log at exit
  return *out;
}

void write_stdout(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed or broken output: the event is lost, nothing else
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void put_line(std::string_view line) {
  Output& out = output();
  std::lock_guard guard(out.mu);
  if (out.sink) {
    out.sink(line);
  } else {
    write_stdout(line);
  }
}
std::int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool install(Config config, std::string* error) {
  if (g_installed.exchange(true, std::memory_order_acq_rel)) {
    if (error) *error = "a process-wide log output is already installed";
    return false;
  }
  replace_state(std::move(config));
  return true;
}

void install_or_exit(Config config) {
  std::string error;
  if (install(std::move(config), &error)) return;
  std::fprintf(stderr, "Unable to install global subscriber: %s\n", error.c_str());
  std::fflush(stderr);
  std::exit(101);
}

void reset_for_tests(Config config) { replace_state(std::move(config)); }

Config current_config() { return state()->config; }

void set_sink(Sink sink) {
  Output& out = output();
  std::lock_guard guard(out.mu);
  out.sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
  static const std::vector<Field> none;
  return enabled(level, target, none);
}

bool enabled(Level level, std::string_view target, const std::vector<Field>& fields) {
  const State* s = state();
  // Fast rejection: more verbose than any directive admits.
  if (!s->max_level || static_cast<int>(level) < static_cast<int>(*s->max_level)) return false;
  return s->config.filter.enabled(level, target, fields);
}

std::optional<Level> max_level() { return state()->max_level; }

void detail::emit(Level level, std::string_view target, std::string_view message,
                  const std::vector<Field>& fields) {
  const State* s = state();
  put_line(format_line(now_micros(), level, target, message, fields, s->config.colors));
}

void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields) {
  if (!enabled(level, target, fields)) return;
  detail::emit(level, target, message, fields);
}

}  // namespace velk::log
