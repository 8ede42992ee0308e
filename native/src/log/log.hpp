#pragma once
// Process-wide log output: one line per event on standard output.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using Field = std::pair<std::string, std::string>;

// One directive of the filter: events whose target begins with `target`
// (all targets when empty) and that carry all `fields`, at `level` or more
// severe; `off` admits nothing.
struct Directive {
  std::string target;
  std::vector<std::string> fields;
  std::optional<Level> level;  // nullopt = off
};

class Filter {
 public:
  static Filter info_default();
  // Parses a directive list; on failure returns the reason text.
  static std::pair<std::optional<Filter>, std::string> parse(std::string_view value);

  bool enabled(Level level, std::string_view target,
               const std::vector<Field>& fields = {}) const;
  // The most verbose level any directive admits (nullopt when all are off).
  std::optional<Level> max_level() const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct Config {
  bool colors = true;
  Filter filter = Filter::info_default();
};

// Reads NO_COLOR and the filter variable (`VELK_LOG`); prints the notices on
// standard error as start-up must.
Config config_from_env(const char* filter_var = "VELK_LOG");

// Installs the process-wide output. Fails (returns false, with `error`) when
// an output is already installed.
bool install(Config config, std::string* error = nullptr);

// Replaces the installed configuration (tests only).
void reset_for_tests(Config config);

// Where finished lines go; standard output by default. Tests capture here.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

bool enabled(Level level, std::string_view target);

// Formats the whole line (with the trailing line feed).
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields,
                        bool colors);

void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields = {});

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(a)...));
}

template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { event(Level::Error, t, f, std::forward<A>(a)...); }

}  // namespace velk::log
