#pragma once
// Process-wide log output: one line per event on standard output.
//
//   2026-01-31T09:05:07.123456Z  INFO velk_app::proxy::commands: Tessmar auth cleared
//
// Usage: log::info("velk_app::proxy::server", "Local proxy server starting on http://{}", addr);
// Fields: log::info("velk_app::proxy::server", {{"status", "200"}}, "Answered {}", path);
//
// The enabled check is lock-free (one atomic load of an immutable
// configuration); finished lines are written whole, under one mutex, so lines
// of different threads never interleave. Event loops write theirs once per
// pass (see begin_batching).

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::log {

// Severity order, least to most severe.
enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// An event's further field: name and its value, already formatted.
using Field = std::pair<std::string, std::string>;

// The name of the log-filter environment variable.
inline constexpr const char* kFilterVar = "VELK_LOG";

// One directive of the filter: events whose target begins with `target` (every
// target when nullopt, i.e. a bare level) and that carry all `fields`, at
// `level` or more severe; `off` (nullopt level) admits nothing.
struct Directive {
  std::optional<std::string> target;
  std::vector<std::string> fields;
  std::optional<Level> level;  // nullopt = off
};

class Filter {
 public:
  // INFO and more severe for every target.
  static Filter info_default();
  // Parses a directive list. On success the filter and an empty text; when a
  // directive does not parse, nullopt and the reason (e.g. "invalid filter
  // directive: too many '=' in filter directive, expected 0 or 1").
  static std::pair<std::optional<Filter>, std::string> parse(std::string_view value);

  bool enabled(Level level, std::string_view target,
               const std::vector<Field>& fields = {}) const;
  // The most verbose level any directive admits (nullopt when all are off).
  std::optional<Level> max_level() const;

  // Most specific first: the order in which they are consulted.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  void add(Directive d);
  std::vector<Directive> directives_;
};

struct Config {
  bool colors = true;
  Filter filter = Filter::info_default();
};

// Builds the configuration from the raw values of NO_COLOR and of the filter
// variable (nullopt = not set; bytes as the environment holds them). When a
// notice is due (the filter value does not parse, or is not valid UTF-8) it is
// stored in `notice` (one line, no line feed); otherwise `notice` is cleared.
Config config_from(std::optional<std::string_view> no_color,
                   std::optional<std::string_view> filter_value,
                   std::string_view filter_var = kFilterVar,
                   std::string* notice = nullptr);

// Reads NO_COLOR and the filter variable (`VELK_LOG`); prints the notice on
// standard error as start-up must.
Config config_from_env(const char* filter_var = kFilterVar);

// Installs the process-wide output. Fails (returns false, with `error`) when
// an output is already installed.
bool install(Config config, std::string* error = nullptr);

// Start-up's step: install, or print "Unable to install global subscriber: "
// and the error on standard error and exit with status 101.
void install_or_exit(Config config);

// Replaces the configuration in force, installed or not (tests only). Does not
// change whether an output counts as installed.
void reset_for_tests(Config config);

// The configuration in force (tests).
Config current_config();

// An event loop's thread keeps its finished lines and writes them once per
// pass of the loop: begin_batching() on the thread, then flush_thread() after
// each pass, end_batching() when the loop ends. Lines of any thread stay
// whole and in the order that thread wrote them. flush() writes every
// thread's waiting lines now; it runs at exit (the fatal stops included)
// once an output is installed, and before a new sink takes over.
void begin_batching();
void flush_thread();
void end_batching();
void flush();

// Where finished lines go; standard output by default (an empty sink restores
// it). Called under the output's mutex, one whole line (with its line feed) at
// a time; a sink must not log.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

// Whether an event would be written under the configuration in force.
bool enabled(Level level, std::string_view target);
bool enabled(Level level, std::string_view target, const std::vector<Field>& fields);

// The filter's most verbose level in force (nullopt when everything is off);
// what records of other logging interfaces are capped at.
std::optional<Level> max_level();

// Formats the whole line (with the trailing line feed). `unix_micros` is the
// wall-clock time in microseconds since 1970-01-01T00:00:00Z.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields,
                        bool colors);

// Writes one event when the filter admits it (now, in the configured format).
void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields = {});

// A logged text value never breaks its line or the terminal: control
// characters are written escaped (\n, \r, \t, \u001b) and a value past
// kMaxValueBytes is cut there, followed by "…".
inline constexpr std::size_t kMaxValueBytes = 1024;
std::string escape_value(std::string_view value);

namespace detail {
// Writes without consulting the filter (the caller has).
void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields);

struct EscapedText {
  std::string text;
};

// Any other value that is not a number (a joined list, a range): formatted
// with its own format spec first, and that text escaped.
template <class T>
struct EscapedFormat {
  const T& value;
};

// Text arguments go through escape_value, and so does the text of every other
// value but numbers; numbers are formatted as they are.
template <class T>
decltype(auto) loggable(T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return EscapedText{escape_value(std::string_view(value))};
  } else if constexpr (std::is_same_v<D, char>) {
    return EscapedText{escape_value(std::string_view(&value, 1))};
  } else if constexpr (std::is_arithmetic_v<D> || std::is_pointer_v<D>) {
    return std::forward<T>(value);
  } else {
    return EscapedFormat<D>{value};
  }
}
}  // namespace detail

// The format string is checked against the arguments as given; the escaped
// texts format the way text does.
template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, target)) return;
  detail::emit(level, target, fmt::format(fmt::runtime(static_cast<fmt::string_view>(f)), detail::loggable(std::forward<A>(a))...), {});
}

template <class... A>
void event(Level level, std::string_view target, const std::vector<Field>& fields,
           fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, target, fields)) return;
  detail::emit(level, target, fmt::format(fmt::runtime(static_cast<fmt::string_view>(f)), detail::loggable(std::forward<A>(a))...), fields);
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

template <class... A>
void trace(std::string_view t, const std::vector<Field>& fs, fmt::format_string<A...> f, A&&... a) { event(Level::Trace, t, fs, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, const std::vector<Field>& fs, fmt::format_string<A...> f, A&&... a) { event(Level::Debug, t, fs, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, const std::vector<Field>& fs, fmt::format_string<A...> f, A&&... a) { event(Level::Info, t, fs, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, const std::vector<Field>& fs, fmt::format_string<A...> f, A&&... a) { event(Level::Warn, t, fs, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, const std::vector<Field>& fs, fmt::format_string<A...> f, A&&... a) { event(Level::Error, t, fs, f, std::forward<A>(a)...); }

}  // namespace velk::log

template <>
struct fmt::formatter<velk::log::detail::EscapedText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velk::log::detail::EscapedText& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.text, ctx);
  }
};

template <class T>
struct fmt::formatter<velk::log::detail::EscapedFormat<T>> {
  mutable fmt::formatter<T> inner;

  constexpr auto parse(fmt::format_parse_context& ctx) { return inner.parse(ctx); }

  auto format(const velk::log::detail::EscapedFormat<T>& v, fmt::format_context& ctx) const {
    fmt::memory_buffer raw;
    fmt::format_context sub(fmt::appender(raw), ctx.args(), ctx.locale());
    inner.format(v.value, sub);
    auto text = velk::log::escape_value(std::string_view(raw.data(), raw.size()));
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
