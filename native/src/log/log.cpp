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
#include <string>
#include <vector>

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

// Whole lines, under the output's mutex: to the sink one at a time, to
// standard output in one write.
void put_lines(std::string_view lines) {
  Output& out = output();
  std::lock_guard guard(out.mu);
  if (!out.sink) {
    write_stdout(lines);
    return;
  }
  while (!lines.empty()) {
    auto end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    out.sink(lines.substr(0, end));
    lines.remove_prefix(end);
  }
}

// The lines an event loop's thread finished and has not written yet. The
// loop writes them once per pass (flush_thread); anyone may write them
// early (flush). Its mutex is held while they are written, so a thread's
// lines reach the output in the order it wrote them.
struct Batch {
  std::mutex mu;
  std::string lines;
};

// Past this much a batch is written at once rather than kept for the pass.
constexpr std::size_t kBatchLimit = 64 * 1024;

struct Batches {
  std::mutex mu;
  std::vector<Batch*> all;
};

Batches& batches() {
  static auto* b = new Batches;  // never destroyed: flushed at exit
  return *b;
}

thread_local Batch* t_batch = nullptr;

void write_batch(Batch& b) {
  std::lock_guard guard(b.mu);
  if (b.lines.empty()) return;
  put_lines(b.lines);
  b.lines.clear();
}

void put_line(std::string_view line) {
  if (Batch* b = t_batch) {
    std::lock_guard guard(b->mu);
    b->lines.append(line);
    if (b->lines.size() >= kBatchLimit) {
      put_lines(b->lines);
      b->lines.clear();
    }
    return;
  }
  put_lines(line);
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
  // Every exit through exit() (the fatal stops included) writes what the
  // loops still hold.
  std::atexit([] { flush(); });
  return true;
}

void begin_batching() {
  if (t_batch) return;
  auto* b = new Batch;
  Batches& all = batches();
  std::lock_guard guard(all.mu);
  all.all.push_back(b);
  t_batch = b;
}

void end_batching() {
  Batch* b = t_batch;
  if (!b) return;
  t_batch = nullptr;
  write_batch(*b);
  Batches& all = batches();
  std::lock_guard guard(all.mu);
  std::erase(all.all, b);
  delete b;
}

void flush_thread() {
  if (Batch* b = t_batch) write_batch(*b);
}

void flush() {
  Batches& all = batches();
  std::lock_guard guard(all.mu);
  for (Batch* b : all.all) write_batch(*b);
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
  flush();  // what is waiting goes where it was meant to go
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
