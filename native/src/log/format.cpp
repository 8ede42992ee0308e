// The line format: timestamp, level, target, message and fields, with colours.
#include "log/log.hpp"

#include <iterator>

namespace velk::log {
namespace {

// ---------------------------------------------------------------------------
// Line format.

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";  // purple
    case Level::Debug: return "\x1b[34m";  // blue
    case Level::Info: return "\x1b[32m";   // green
    case Level::Warn: return "\x1b[33m";   // yellow
    case Level::Error: return "\x1b[31m";  // red
  }
  return "\x1b[31m";
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// YYYY-MM-DDTHH:MM:SS.ffffffZ (proleptic Gregorian, UTC).
void append_timestamp(fmt::memory_buffer& out, std::int64_t unix_micros) {
  constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
  std::int64_t days = floor_div(unix_micros, kMicrosPerDay);
  std::int64_t of_day = unix_micros - days * kMicrosPerDay;
  // Days to civil date (H. Hinnant's algorithm).
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::int64_t secs = of_day / 1'000'000;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                 month, day, secs / 3600, secs / 60 % 60, secs % 60, of_day % 1'000'000);
}

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s); }


}  // namespace

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields,
                        bool colors) {
  fmt::memory_buffer out;
  if (colors) append(out, kDim);
  append_timestamp(out, unix_micros);
  if (colors) append(out, kReset);
  append(out, " ");
  if (colors) append(out, level_color(level));
  append(out, level_text(level));
  if (colors) append(out, kReset);
  append(out, " ");
  if (colors) {
    append(out, kDim);
    append(out, target);
    append(out, kReset);
    append(out, kDim);
    append(out, ":");
    append(out, kReset);
  } else {
    append(out, target);
    append(out, ":");
  }
  append(out, " ");
  append(out, message);
  for (const auto& [name, value] : fields) {
    append(out, " ");
    append(out, name);
    append(out, "=");
    append(out, value);
  }
  append(out, "\n");
  return fmt::to_string(out);
}

}  // namespace velk::log
