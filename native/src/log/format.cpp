// The line format: timestamp, level, target, message and fields, with colours.
#include "log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace velk::log {
namespace {

// ---------------------------------------------------------------------------
// Line format.

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Each text is five characters wide, INFO and WARN padded on the left, so the target starts in the
// same column whatever the level.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators, which is then shown as an error, matching the
  // fallback in level_color.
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

// Rounds down where plain division rounds toward zero, for times before 1970: -1 microsecond over
// a day's length gives day -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// YYYY-MM-DDTHH:MM:SS.ffffffZ (proleptic Gregorian, UTC).
void append_timestamp(fmt::memory_buffer& out, std::int64_t unix_micros) {
  constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
  std::int64_t days = floor_div(unix_micros, kMicrosPerDay);
  // Never negative, since the day was rounded down: -1 becomes 86399999999, the last microsecond
  // of 1969-12-31.
  std::int64_t of_day = unix_micros - days * kMicrosPerDay;
  // Days to civil date (H. Hinnant's algorithm).
  std::int64_t z = days + 719468;
  // The shifted count starts at 1 March of year 0, so a leap day falls at the end of its year. An
  // era is 400 years, always 146097 days.
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1
  // January.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 1600 + 1 = 1970.
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::int64_t secs = of_day / 1'000'000;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                 month, day, secs / 3600, secs / 60 % 60, secs % 60, of_day % 1'000'000);
}

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s); }


}  // namespace

// Message and field values are copied in as given; the arguments of a message were escaped
// earlier, by loggable.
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
  // put_lines splits a batch at this line feed when it feeds a sink.
  append(out, "\n");
  return fmt::to_string(out);
}

std::string escape_value(std::string_view value) {
  std::string out;
  // The spare bytes hold the ellipsis, which is added beyond the limit.
  out.reserve(std::min(value.size(), kMaxValueBytes) + 8);
  // Fits the six characters of an escape and the terminating null. A piece may point in here, so
  // it must be appended before the next turn overwrites it.
  char unit[8];
  for (std::size_t i = 0; i < value.size();) {
    auto c = static_cast<unsigned char>(value[i]);
    std::string_view piece;
    std::size_t used = 1;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      piece = std::string_view(unit, static_cast<std::size_t>(std::snprintf(unit, sizeof unit, "\\u%04x", c)));
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // C1 controls, which some terminals obey too.
      auto c1 = static_cast<unsigned char>(value[i + 1]);
      piece = std::string_view(unit, static_cast<std::size_t>(std::snprintf(unit, sizeof unit, "\\u%04x", c1)));
      used = 2;
    } else {
      // A whole UTF-8 sequence at once, so a cut never splits one.
      used = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      used = std::min(used, value.size() - i);
      piece = value.substr(i, used);
    }
    // The limit counts escaped output, not input, and a piece goes in whole or not at all. Of 200
    // escape characters at six bytes each, 170 fit (1020 bytes); the next would make 1026, so the
    // ellipsis follows instead.
    if (out.size() + piece.size() > kMaxValueBytes) {
      out += "\u2026";
      break;
    }
    out += piece;
    i += used;
  }
  return out;
}

}  // namespace velk::log
