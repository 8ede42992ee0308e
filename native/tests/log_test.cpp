/*
 * Checks the logger from the text of a line up to output shared between threads. Line formatting,
 * filter parsing and configuration are compared with tables of inputs and expected results. Tests
 * of the running logger set a configuration with `reset_for_tests` and collect finished lines
 * through a sink; as both are process-wide, the fixture puts them back after each test. Installing
 * works only once in a process, so those tests run in a child process and report through its exit
 * status. The concurrency tests write text that follows from thread and line number, so the reader
 * can work out what each line should be.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Counts how often it is formatted.
struct Counted {
  // Points at the caller's counter, so copies of the value made on the way to the formatter still
  // count in one place.
  int* n;
};
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // Counts up first and prints the new value, so the output itself shows how often formatting has
  // run: the first time gives "1". Parsing the format specification is inherited from the `int`
  // formatter.
  auto format(Counted c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.n, ctx);
  }
};

namespace velk::log {
namespace {

using L = Level;
const std::vector<Field> kNoFields;

// 2026-01-31T09:05:07.123456Z
constexpr std::int64_t kT = 1769850307LL * 1000000 + 123456;

// Captures finished lines through the sink; restores the defaults afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line is copied into a string because the view is only good for as long as the logger
    // keeps the text behind it.
    set_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink goes first: it captures this fixture, which is destroyed after the test, and a
    // later line must not reach it.
    set_sink({});
    reset_for_tests(Config{});
  }
  static Config config(const char* filter, bool colors = false) {
    auto [f, reason] = Filter::parse(filter);
    // A fatal assertion can't be used in a function that returns a value. The check therefore only
    // records the failure, and the fallback below avoids reading an empty optional.
    EXPECT_TRUE(f) << reason;
    return Config{colors, f ? *f : Filter::info_default()};
  }
  std::vector<std::string> lines_;  // the sink runs under the output's mutex
};

// Strips the timestamp (up to the first blank) of an uncoloured line.
std::string without_time(const std::string& line) { return line.substr(line.find(' ') + 1); }

// ---------------------------------------------------------------------------
// Line format

TEST(LogFormat, LinesWithoutColours) {
  // Levels are right-aligned to five characters, and fields follow the message as " name=value".
  // An empty message still leaves the colon, the blank and the newline in place.
  const struct {
    Level level;
    const char* target;
    const char* message;
    std::vector<Field> fields;
    const char* line;
  } cases[] = {
      {L::Info, "velk_app::proxy::commands", "Tessmar auth cleared", {},
       "2026-01-31T09:05:07.123456Z  INFO velk_app::proxy::commands: Tessmar auth cleared\n"},
      {L::Trace, "velk_app", "m", {}, "2026-01-31T09:05:07.123456Z TRACE velk_app: m\n"},
      {L::Debug, "velk_app", "m", {}, "2026-01-31T09:05:07.123456Z DEBUG velk_app: m\n"},
      {L::Warn, "velk_app", "m", {}, "2026-01-31T09:05:07.123456Z  WARN velk_app: m\n"},
      {L::Error, "velk_app", "m", {}, "2026-01-31T09:05:07.123456Z ERROR velk_app: m\n"},
      {L::Info, "velk_app::proxy::server", "Answered", {{"status", "200"}, {"path", "/health"}},
       "2026-01-31T09:05:07.123456Z  INFO velk_app::proxy::server: Answered status=200 "
       "path=/health\n"},
      {L::Info, "velk_app", "", {}, "2026-01-31T09:05:07.123456Z  INFO velk_app: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_line(kT, c.level, c.target, c.message, c.fields, false), c.line);
  }
}

TEST(LogFormat, LinesWithColours) {
  // The padding blank belongs to the coloured part, so INFO and WARN appear as " INFO" and " WARN"
  // between the escape sequences.
  const struct {
    Level level;
    const char* colored_level;
  } cases[] = {
      {L::Trace, "\x1b[35mTRACE\x1b[0m"}, {L::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {L::Info, "\x1b[32m INFO\x1b[0m"},  {L::Warn, "\x1b[33m WARN\x1b[0m"},
      {L::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    // Timestamp, target and colon are each dimmed with a sequence of their own, while message and
    // fields stay plain. The comparison covers the whole line, so a reset in the wrong place fails
    // too.
    std::string expected = std::string("\x1b[2m2026-01-31T09:05:07.123456Z\x1b[0m ") +
                           c.colored_level +
                           " \x1b[2mvelk_app::proxy::commands\x1b[0m\x1b[2m:\x1b[0m "
                           "Tessmar auth cleared k=v\n";
    EXPECT_EQ(format_line(kT, c.level, "velk_app::proxy::commands", "Tessmar auth cleared",
                          {{"k", "v"}}, true),
              expected);
  }
}

TEST(LogFormat, NoEscapeSequencesWithoutColours) {
  for (Level level : {L::Trace, L::Debug, L::Info, L::Warn, L::Error}) {
    EXPECT_EQ(format_line(kT, level, "t", "m", {{"a", "b"}}, false).find('\x1b'),
              std::string::npos);
  }
}

TEST(LogFormat, TwoBlanksBeforeInfo) {
  std::string line = format_line(kT, L::Info, "velk_app", "m", kNoFields, false);
  // The timestamp is 27 characters long, so index 26 is its "Z". After it come the separating
  // blank and the blank that pads INFO to five characters.
  EXPECT_EQ(line.substr(26, 8), "Z  INFO ");
  EXPECT_EQ(format_line(kT, L::Warn, "velk_app", "m", kNoFields, false).substr(26, 8),
            "Z  WARN ");
}

TEST(LogFormat, TimestampInUtcWithMicroseconds) {
  // -1 is the case that needs rounding down: it is second -1 with 999999 microseconds, where plain
  // integer division would give second 0 and -1. The others cover a leap day, the March after the
  // leap February of 2000, and the end of a year.
  const struct {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1709251199LL * 1000000 + 999999, "2024-02-29T23:59:59.999999Z"},
      {951868800LL * 1000000, "2000-03-01T00:00:00.000000Z"},
      {946684799LL * 1000000 + 500000, "1999-12-31T23:59:59.500000Z"},
      {kT, "2026-01-31T09:05:07.123456Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_line(c.micros, L::Info, "t", "m", kNoFields, false),
              std::string(c.text) + "  INFO t: m\n");
  }
}

TEST_F(LogTest, WrittenLineCarriesCurrentTime) {
  reset_for_tests(config("info"));
  auto before = std::chrono::system_clock::now();
  info("velk_app", "hello");
  ASSERT_EQ(lines_.size(), 1u);
  // Same formatting of the current second (or the next one).
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  std::string a = format_line(secs * 1000000, L::Info, "velk_app", "hello", kNoFields, false);
  std::string b =
      format_line((secs + 1) * 1000000, L::Info, "velk_app", "hello", kNoFields, false);
  const std::string& got = lines_[0];
  // The first 19 characters are date and time down to the second, as in "2026-01-31T09:05:07". The
  // microseconds can't be predicted and are left out.
  EXPECT_TRUE(got.substr(0, 19) == a.substr(0, 19) || got.substr(0, 19) == b.substr(0, 19))
      << got;
  EXPECT_EQ(without_time(got), " INFO velk_app: hello\n");
}

// The configuration changes between two lines, and each line must follow the one in force when it
// was written.
TEST_F(LogTest, ColoursFollowConfiguration) {
  reset_for_tests(config("info", true));
  info("velk_app", "on");
  reset_for_tests(config("info", false));
  info("velk_app", "off");
  ASSERT_EQ(lines_.size(), 2u);
  // `rfind` with position 0 looks only at the start of the line, so the result 0 means "begins
  // with".
  EXPECT_EQ(lines_[0].rfind("\x1b[2m", 0), 0u);
  EXPECT_NE(lines_[0].find("\x1b[32m INFO\x1b[0m \x1b[2mvelk_app\x1b[0m\x1b[2m:\x1b[0m on\n"),
            std::string::npos);
  EXPECT_EQ(lines_[1].find('\x1b'), std::string::npos);
}

TEST_F(LogTest, TemplateHelpersFormatMessageAndFields) {
  reset_for_tests(config("trace"));
  std::string addr = "127.0.0.1:8443";
  info("velk_app::proxy::server", "Local proxy server starting on http://{}", addr);
  // The fields stand before the template in the call but after the message in the line. The
  // remaining arguments fill the template's placeholders in order.
  warn("velk_app::proxy::server", {{"status", "429"}}, "Refused {} {}", "GET", "/x");
  trace("velk_app", "t{}", 1);
  debug("velk_app", "d");
  // Format specifications are honoured: 7 padded to three places, after the blank in the template,
  // gives "e   7".
  error("velk_app", "e {:>3}", 7);
  write(L::Info, "velk_app", "raw", {{"a", "1"}});
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_EQ(without_time(lines_[0]),
            " INFO velk_app::proxy::server: Local proxy server starting on "
            "http://127.0.0.1:8443\n");
  EXPECT_EQ(without_time(lines_[1]), " WARN velk_app::proxy::server: Refused GET /x status=429\n");
  EXPECT_EQ(without_time(lines_[2]), "TRACE velk_app: t1\n");
  EXPECT_EQ(without_time(lines_[3]), "DEBUG velk_app: d\n");
  EXPECT_EQ(without_time(lines_[4]), "ERROR velk_app: e   7\n");
  EXPECT_EQ(without_time(lines_[5]), " INFO velk_app: raw a=1\n");
}

// A filtered event must cost no formatting. The counter shows it directly: it stays 0 for the
// dropped event and reaches exactly 1 for the written one, so nothing is formatted twice either.
TEST_F(LogTest, FilteredEventsAreNotFormatted) {
  reset_for_tests(config("info"));
  int formatted = 0;
  debug("velk_app", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(lines_.empty());
  info("velk_app", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(without_time(lines_[0]), " INFO velk_app: 1\n");
}

TEST_F(LogTest, WriteAppliesTheFilter) {
  // The directive with a field applies only to events that carry `status`. An event without it is
  // judged by the bare `warn`, which is why the plain DEBUG and INFO lines are dropped.
  reset_for_tests(config("warn,velk_app[{status}]=debug"));
  write(L::Info, "velk_app", "dropped");
  write(L::Debug, "velk_app", "kept", {{"status", "200"}});
  debug("velk_app", {{"status", "200"}}, "kept too");
  debug("velk_app", "dropped");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(without_time(lines_[0]), "DEBUG velk_app: kept status=200\n");
  EXPECT_EQ(without_time(lines_[1]), "DEBUG velk_app: kept too status=200\n");
}

// ---------------------------------------------------------------------------
// Filter

TEST(LogFilter, LevelWordsAndDigits) {
  // Words are accepted in mixed case, and numbers may carry a plus sign or leading zeros. An empty
  // text means ERROR, not "off" and not "everything".
  const struct {
    const char* text;
    std::optional<Level> level;  // nullopt = off
  } cases[] = {
      {"trace", L::Trace}, {"TRACE", L::Trace}, {"Trace", L::Trace}, {"debug", L::Debug},
      {"DeBuG", L::Debug}, {"info", L::Info},   {"INFO", L::Info},   {"warn", L::Warn},
      {"WARN", L::Warn},   {"error", L::Error}, {"ERROR", L::Error}, {"off", std::nullopt},
      {"OFF", std::nullopt}, {"0", std::nullopt}, {"1", L::Error},   {"2", L::Warn},
      {"3", L::Info},      {"4", L::Debug},     {"5", L::Trace},     {"", L::Error},
      {"+3", L::Info},     {"003", L::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text is tried twice, first as the level of target `x` and then alone. The level must be
    // the same both times; only the target differs, being unset for the bare form.
    auto [f, reason] = Filter::parse(std::string("x=") + c.text);
    ASSERT_TRUE(f) << reason;
    ASSERT_EQ(f->directives().size(), 1u);
    EXPECT_EQ(f->directives()[0].level, c.level);
    EXPECT_EQ(f->directives()[0].target, "x");
    // The same word alone is a bare level (the empty text included).
    auto [bare, why] = Filter::parse(c.text);
    ASSERT_TRUE(bare) << why;
    ASSERT_EQ(bare->directives().size(), 1u);
    EXPECT_EQ(bare->directives()[0].target, std::nullopt);
    EXPECT_EQ(bare->directives()[0].level, c.level);
  }
}

TEST(LogFilter, DirectiveForms) {
  struct Expect {
    std::optional<std::string> target;
    std::vector<std::string> fields;
    std::optional<Level> level;
  };
  // An unset target and an empty one are kept apart: "info" has none, while "=info" and
  // "[{a}]=info" have "". Without an '=' a text that isn't a level is taken whole as a target, so
  // "velk_app[{a}]" is not split into target and fields.
  const struct {
    const char* value;
    // Among targets of equal length the one with more fields comes first, as in a[{x,y}], b[{z}],
    // c. In "a[{x}]=info,a=warn,a[{x}]=trace" the third replaces the first, which leaves two.
    std::vector<Expect> directives;  // most specific first
  } cases[] = {
      {"velk_app=debug", {{"velk_app", {}, L::Debug}}},
      {"velk_app", {{"velk_app", {}, L::Trace}}},
      {"verbose", {{"verbose", {}, L::Trace}}},
      {"info", {{std::nullopt, {}, L::Info}}},
      {"velk_app[{a,b}]=warn", {{"velk_app", {"a", "b"}, L::Warn}}},
      {"velk_app[{a}]=warn", {{"velk_app", {"a"}, L::Warn}}},
      {"velk_app[{}]=warn", {{"velk_app", {}, L::Warn}}},
      {"[{a}]=info", {{"", {"a"}, L::Info}}},
      {"=info", {{"", {}, L::Info}}},
      {"velk_app[{a}]", {{"velk_app[{a}]", {}, L::Trace}}},
      {"debug,velk_app::proxy=warn",
       {{"velk_app::proxy", {}, L::Warn}, {std::nullopt, {}, L::Debug}}},
      {"info,", {{std::nullopt, {}, L::Error}}},
      {"a=info,a=debug", {{"a", {}, L::Debug}}},
      {"a[{x}]=info,a=warn,a[{x}]=trace", {{"a", {"x"}, L::Trace}, {"a", {}, L::Warn}}},
      {"a[{x,y}]=info,b[{z}]=warn,c=debug",
       {{"a", {"x", "y"}, L::Info}, {"b", {"z"}, L::Warn}, {"c", {}, L::Debug}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto [f, reason] = Filter::parse(c.value);
    ASSERT_TRUE(f) << reason;
    // Fatal on purpose: the loop below indexes the parsed list by the expected length.
    ASSERT_EQ(f->directives().size(), c.directives.size());
    for (std::size_t i = 0; i < c.directives.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(f->directives()[i].target, c.directives[i].target);
      EXPECT_EQ(f->directives()[i].fields, c.directives[i].fields);
      EXPECT_EQ(f->directives()[i].level, c.directives[i].level);
    }
  }
}

// The cases also fix the order of the checks. "velk_app[{a=verbose" has both an unfinished field
// list and an unknown level, and the field list is what gets reported.
TEST(LogFilter, Reasons) {
  const std::string eq = "invalid filter directive: too many '=' in filter directive, expected 0 or 1";
  const std::string brace =
      "invalid filter directive: too many '[{' in filter directive, expected 0 or 1";
  const std::string end = "invalid filter directive: expected fields list to end with '}]'";
  const std::string level =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5";
  const struct {
    const char* value;
    // A reference to one of the strings above, which therefore have to be declared before the
    // table and outlive it.
    const std::string& reason;
  } cases[] = {
      {"a=b=c", eq},
      {"velk_app==debug", eq},
      {"info,a=b=c", eq},
      {"velk_app=verbose", level},
      {"velk_app=6", level},
      {"velk_app=-1", level},
      {"velk_app=+", level},
      {"velk_app= info", level},
      {"velk_app[{a}]=verbose", level},
      {"velk_app[{a}][{b}]=debug", brace},
      {"velk_app[{a}]x[{b}]=verbose", brace},
      {"velk_app[{a=debug", end},
      {"velk_app[{a}=debug", end},
      {"velk_app[{a]=debug", end},
      {"velk_app[{a=verbose", end},
      {"ok=debug,velk_app[{a=debug,more=info", end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto [f, reason] = Filter::parse(c.value);
    // One bad directive makes the whole parse fail, even with good ones around it as in
    // "ok=debug,velk_app[{a=debug,more=info".
    EXPECT_FALSE(f);
    EXPECT_EQ(reason, c.reason);
  }
}

struct Event {
  Level level;
  const char* target;
  std::vector<Field> fields;
  // The expected answer of the filter: true when the event should be written.
  bool written;
};

// Asks the filter about each event in turn. The checks are not fatal, so one run shows all wrong
// answers of a case, and the trace names the event concerned.
void expect_events(const Filter& f, const std::vector<Event>& events) {
  for (const auto& e : events) {
    SCOPED_TRACE(::testing::Message() << "level " << static_cast<int>(e.level) << " target "
                                      << e.target << " fields " << e.fields.size());
    EXPECT_EQ(f.enabled(e.level, e.target, e.fields), e.written);
  }
}

// The most specific directive that fits an event decides alone; a refusal does not fall through to
// a wider one. With `velk_app=warn`, `velk_app[{a}]=debug` and `velk_app[{a,b}]=trace`, a TRACE
// event carrying only `a` misses the third, is judged by the second and is dropped. An event that
// fits no directive is not written.
TEST(LogFilter, WhichEventsAreWritten) {
  const char* proxy = "velk_app::proxy::server";
  const char* other = "hyper::proto";
  const struct {
    const char* value;
    std::vector<Event> events;
  } cases[] = {
      // Only ERROR: the empty value is one empty directive.
      {"",
       {{L::Error, "velk_app", {}, true},
        {L::Error, other, {}, true},
        {L::Warn, "velk_app", {}, false},
        {L::Info, other, {}, false}}},
      // The program's own events from DEBUG up, nothing of other targets.
      {"velk_app=debug",
       {{L::Debug, "velk_app", {}, true},
        {L::Debug, proxy, {}, true},
        {L::Error, proxy, {}, true},
        {L::Trace, "velk_app", {}, false},
        {L::Error, other, {}, false},
        {L::Info, other, {}, false}}},
      // velk_app::proxy from WARN up, all others from DEBUG up.
      {"debug,velk_app::proxy=warn",
       {{L::Info, proxy, {}, false},
        {L::Warn, proxy, {}, true},
        {L::Error, "velk_app::proxy", {}, true},
        {L::Info, "velk_app::proxy", {}, false},
        {L::Debug, "velk_app", {}, true},
        {L::Debug, "velk_app::proxy_x", {}, false},  // "begins with" is a text prefix
        {L::Debug, other, {}, true},
        {L::Trace, other, {}, false}}},
      // The empty directive after the comma replaces the bare level info.
      {"info,",
       {{L::Error, "velk_app", {}, true},
        {L::Warn, "velk_app", {}, false},
        {L::Info, other, {}, false}}},
      {",,",
       {{L::Error, "velk_app", {}, true}, {L::Warn, "velk_app", {}, false}}},
      // A bare target: every level of that target only.
      {"velk_app",
       {{L::Trace, "velk_app", {}, true},
        {L::Trace, proxy, {}, true},
        {L::Error, other, {}, false}}},
      {"velk_app,",
       {{L::Trace, "velk_app", {}, true}, {L::Warn, other, {}, false}, {L::Error, other, {}, true}}},
      // Longest target wins, whichever order they are given in.
      {"velk_app::proxy=trace,velk_app=error",
       {{L::Trace, proxy, {}, true}, {L::Warn, "velk_app", {}, false}}},
      {"velk_app=error,velk_app::proxy=trace",
       {{L::Trace, proxy, {}, true}, {L::Warn, "velk_app::commands", {}, false}}},
      // The bare level is the shortest.
      {"trace,velk_app=error",
       {{L::Warn, "velk_app", {}, false}, {L::Trace, other, {}, true}}},
      // An empty target counts as a target (longer than a bare level).
      {"=debug,error",
       {{L::Debug, other, {}, true}, {L::Trace, other, {}, false}}},
      // A later directive with the same target and fields replaces an earlier one.
      {"velk_app=info,velk_app=trace",
       {{L::Trace, "velk_app", {}, true}}},
      {"velk_app=trace,velk_app=info",
       {{L::Debug, "velk_app", {}, false}, {L::Info, "velk_app", {}, true}}},
      {"debug,info", {{L::Debug, other, {}, false}, {L::Info, other, {}, true}}},
      // Off, by word and by digit.
      {"off", {{L::Error, "velk_app", {}, false}}},
      {"0", {{L::Error, "velk_app", {}, false}}},
      {"info,velk_app=off",
       {{L::Error, "velk_app", {}, false}, {L::Info, other, {}, true}}},
      {"4", {{L::Debug, other, {}, true}, {L::Trace, other, {}, false}}},
      {"WARN", {{L::Warn, other, {}, true}, {L::Info, other, {}, false}}},
      // Fields: only events that carry all the listed fields.
      {"velk_app[{status}]=debug,info",
       {{L::Debug, "velk_app", {{"status", "200"}}, true},
        {L::Debug, "velk_app", {{"status", "200"}, {"path", "/"}}, true},
        {L::Debug, "velk_app", {}, false},
        {L::Debug, "velk_app", {{"path", "/"}}, false},
        {L::Info, "velk_app", {}, true}}},
      // More fields wins between equal targets.
      {"velk_app=warn,velk_app[{a}]=debug,velk_app[{a,b}]=trace",
       {{L::Trace, "velk_app", {{"a", "1"}, {"b", "2"}}, true},
        {L::Trace, "velk_app", {{"a", "1"}}, false},
        {L::Debug, "velk_app", {{"b", "2"}, {"a", "1"}}, true},
        {L::Debug, "velk_app", {{"a", "1"}}, true},
        {L::Debug, "velk_app", {{"b", "2"}}, false},
        {L::Warn, "velk_app", {{"b", "2"}}, true},
        {L::Error, other, {{"a", "1"}, {"b", "2"}}, false}}},
      // ... but a longer target beats more fields.
      {"velk_app[{a}]=trace,velk_app::proxy=error",
       {{L::Trace, proxy, {{"a", "1"}}, false}, {L::Trace, "velk_app", {{"a", "1"}}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value: \"") + c.value + "\"");
    auto [f, reason] = Filter::parse(c.value);
    ASSERT_TRUE(f) << reason;
    expect_events(*f, c.events);
  }
}

// The built-in default holds for all targets alike, not just for the program's own.
TEST(LogFilter, InfoDefault) {
  expect_events(Filter::info_default(), {{L::Error, "velk_app", {}, true},
                                         {L::Warn, "hyper", {}, true},
                                         {L::Info, "velk_app::proxy::server", {}, true},
                                         {L::Debug, "velk_app", {}, false},
                                         {L::Trace, "hyper", {}, false}});
}

// The result is the most verbose level that some directive could let through, whatever its target:
// "warn,a=debug" gives DEBUG although only `a` is that open. When all directives are off there is
// no level.
TEST(LogFilter, MaxLevel) {
  const struct {
    const char* value;
    std::optional<Level> max;
  } cases[] = {
      {"info", L::Info},         {"", L::Error},      {"off", std::nullopt},
      {"a=off,b=off", std::nullopt}, {"warn,a=debug", L::Debug}, {"a", L::Trace},
      {"trace,a=error", L::Trace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto [f, reason] = Filter::parse(c.value);
    ASSERT_TRUE(f) << reason;
    EXPECT_EQ(f->max_level(), c.max);
  }
  EXPECT_EQ(Filter::info_default().max_level(), L::Info);
}

// Goes through the process-wide functions rather than a `Filter` object. Each `reset_for_tests`
// must change both answers, so a maximum level kept from the previous configuration would show up
// here.
TEST_F(LogTest, GlobalEnabledAndMaxLevelFollowTheConfiguration) {
  reset_for_tests(config("debug,velk_app::proxy=warn"));
  EXPECT_TRUE(enabled(L::Debug, "velk_app"));
  EXPECT_FALSE(enabled(L::Info, "velk_app::proxy::server"));
  EXPECT_EQ(max_level(), L::Debug);
  reset_for_tests(config("off"));
  EXPECT_FALSE(enabled(L::Error, "velk_app"));
  EXPECT_EQ(max_level(), std::nullopt);
  reset_for_tests(Config{});
  // A default-constructed configuration behaves like the INFO default.
  EXPECT_TRUE(enabled(L::Info, "anything"));
  EXPECT_FALSE(enabled(L::Debug, "anything"));
}

// ---------------------------------------------------------------------------
// Configuration from the environment's values

TEST(LogConfig, ColoursAndNotices) {
  using O = std::optional<std::string_view>;
  const std::string level =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5";
  // An unset variable and an empty one are different inputs. For colours both leave them on, and
  // text that is not empty turns them off, even "false" or a single blank. For the filter, unset
  // means INFO and empty means ERROR only.
  const struct {
    O no_color;
    O filter;
    bool colors;
    // The two notices escape differently. A single quote stays as it is when the value is valid
    // Unicode but becomes \' when it isn't, and only the invalid form shows raw bytes as \x
    // followed by two digits. Accented letters are printed unchanged in both.
    const char* notice;  // "" = none
    std::vector<Event> events;
  } cases[] = {
      // Neither set: colours on, INFO and above of every target.
      {std::nullopt, std::nullopt, true, "",
       {{L::Info, "velk_app", {}, true},
        {L::Warn, "hyper", {}, true},
        {L::Error, "x", {}, true},
        {L::Debug, "velk_app", {}, false},
        {L::Trace, "velk_app", {}, false}}},
      {O(""), std::nullopt, true, "", {}},
      {O("1"), std::nullopt, false, "", {}},
      {O("false"), std::nullopt, false, "", {}},
      {O(" "), std::nullopt, false, "", {}},
      {O("\xff"), std::nullopt, true, "", {}},  // not valid Unicode: colours stay on
      {std::nullopt, O(""), true, "",
       {{L::Error, "velk_app", {}, true}, {L::Warn, "velk_app", {}, false}}},
      {std::nullopt, O("velk_app=debug"), true, "",
       {{L::Debug, "velk_app", {}, true}, {L::Error, "hyper", {}, false}}},
      {std::nullopt, O("velk_app=verbose"), true,
       "Ignoring `VELK_LOG=\"velk_app=verbose\"`: error parsing level filter: expected one of "
       "\"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5",
       {{L::Info, "velk_app", {}, true},
        {L::Info, "hyper", {}, true},
        {L::Debug, "velk_app", {}, false}}},
      {std::nullopt, O("a=b=c"), true,
       "Ignoring `VELK_LOG=\"a=b=c\"`: invalid filter directive: too many '=' in filter "
       "directive, expected 0 or 1",
       {{L::Info, "a", {}, true}, {L::Debug, "a", {}, false}}},
      // One bad directive disregards the whole value.
      {std::nullopt, O("trace,velk_app[{a}][{b}]=debug"), true,
       "Ignoring `VELK_LOG=\"trace,velk_app[{a}][{b}]=debug\"`: invalid filter directive: too "
       "many '[{' in filter directive, expected 0 or 1",
       {{L::Info, "velk_app", {}, true}, {L::Trace, "x", {}, false}}},
      {std::nullopt, O("velk_app[{a=debug"), true,
       "Ignoring `VELK_LOG=\"velk_app[{a=debug\"`: invalid filter directive: expected fields "
       "list to end with '}]'",
       {{L::Info, "velk_app", {}, true}}},
      // The value is shown in double quotes with escapes.
      {std::nullopt, O("a=\"b\"\\=c\t'\n\x1b"), true,
       "Ignoring `VELK_LOG=\"a=\\\"b\\\"\\\\=c\\t'\\n\\u{1b}\"`: invalid filter directive: too "
       "many '=' in filter directive, expected 0 or 1",
       {}},
      {std::nullopt, O("velk_app=\xc3\xa9t\xc3\xa9"), true,
       "Ignoring `VELK_LOG=\"velk_app=\xc3\xa9t\xc3\xa9\"`: error parsing level filter: expected "
       "one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5",
       {}},
      // Not valid Unicode: the raw value escaped, then INFO.
      {std::nullopt, O("velk_app=debug\xff"), true,
       "Ignoring `VELK_LOG`: environment variable was not valid unicode: "
       "\"velk_app=debug\\xFF\"",
       {{L::Info, "velk_app", {}, true}, {L::Debug, "velk_app", {}, false}}},
      {std::nullopt, O("\xc3\xa9\xc3'\x80\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf"), true,
       "Ignoring `VELK_LOG`: environment variable was not valid unicode: "
       "\"\xc3\xa9\\xC3\\'\\x80\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\\xC0\\xAF\"",
       {{L::Info, "velk_app", {}, true}}},
      {O("1"), O("\xfe"), false,
       "Ignoring `VELK_LOG`: environment variable was not valid unicode: \"\\xFE\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? std::string(*c.filter) : "<unset>");
    // Starts with a leftover text so that the cases without a notice prove the string is cleared,
    // not merely left alone.
    std::string notice = "stale";
    Config config = config_from(c.no_color, c.filter, "VELK_LOG", &notice);
    EXPECT_EQ(config.colors, c.colors);
    EXPECT_EQ(notice, c.notice);
    // A rejected value must leave the INFO default in force, not a part of what could be parsed. A
    // case with an empty event list checks only colours and notice.
    expect_events(config.filter, c.events);
  }
}

// The tests change real environment variables, which the rest of the process shares. The values
// found before the test are put back afterwards.
class LogEnv : public ::testing::Test {
 protected:
  void SetUp() override { save("NO_COLOR"), save("VELK_LOG"); }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is removed again. Setting it to an empty text would not
      // be the same, because an empty filter means ERROR only.
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void save(const char* name) {
    const char* v = std::getenv(name);
    // Copied at once, since the pointer from `getenv` may stop being valid when the environment is
    // changed.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LogEnv, ReadsVariablesAndPrintsNoticeOnStandardError) {
  const struct {
    const char* no_color;  // nullptr = unset
    const char* filter;
    bool colors;
    const char* stderr_text;
  } cases[] = {
      {nullptr, nullptr, true, ""},
      {"", nullptr, true, ""},
      {"1", "debug", false, ""},
      {nullptr, "velk_app=verbose", true,
       "Ignoring `VELK_LOG=\"velk_app=verbose\"`: error parsing level filter: expected one of "
       "\"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5\n"},
      {nullptr, "x\x80", true,
       "Ignoring `VELK_LOG`: environment variable was not valid unicode: \"x\\x80\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "<unset>");
    // Both variables are set or removed for each case, so nothing carries over from the case
    // before.
    if (c.no_color) setenv("NO_COLOR", c.no_color, 1); else unsetenv("NO_COLOR");
    if (c.filter) setenv("VELK_LOG", c.filter, 1); else unsetenv("VELK_LOG");
    ::testing::internal::CaptureStderr();
    // Standard error is captured only around this call, so the comparison covers exactly what
    // reading the variables prints. For good values that must be nothing at all.
    Config config = config_from_env();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(config.colors, c.colors);
  }
  setenv("VELK_LOG", "velk_app=debug", 1);
  Config config = config_from_env();
  EXPECT_TRUE(config.filter.enabled(L::Debug, "velk_app"));
  EXPECT_FALSE(config.filter.enabled(L::Error, "other"));
  // Another variable name shows up in the notice.
  setenv("OTHER_LOG", "x=y=z", 1);
  ::testing::internal::CaptureStderr();
  // Only the notice matters here, so the returned configuration is dropped.
  config_from_env("OTHER_LOG");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Ignoring `OTHER_LOG=\"x=y=z\"`: invalid filter directive: too many '=' in filter "
            "directive, expected 0 or 1\n");
  // The fixture saves just the two standard names, so this one has to be removed by hand.
  unsetenv("OTHER_LOG");
}

// ---------------------------------------------------------------------------
// Install

class LogInstall : public ::testing::Test {
 protected:
  // In this style the child starts the test binary afresh instead of continuing from a plain fork.
  // It therefore begins without the threads and logger state that earlier tests left behind.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogInstall, SecondInstallFailsWithErrorText) {
  // The checks are folded into the exit status because an expectation that fails inside the child
  // would not be counted in the parent. The error text must come from the second call, since the
  // first one succeeds.
  EXPECT_EXIT(
      {
        std::string err;
        bool first = install(Config{}, &err);
        bool second = install(Config{}, &err);
        std::exit(first && !second && err == "a process-wide log output is already installed"
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogInstall, InstallOrExitStopsWithStatus101) {
  // The pattern is anchored at both ends, so the message must be everything the child writes to
  // standard error. The first call must therefore be silent.
  EXPECT_EXIT(
      {
        install_or_exit(Config{});
        install_or_exit(Config{});
      },
      ::testing::ExitedWithCode(101),
      "^Unable to install global subscriber: a process-wide log output is already installed\n$");
}

TEST_F(LogInstall, InstalledConfigurationIsInForce) {
  // Installs first and sets the sink afterwards, so the sink has to work with an installed
  // configuration too. The INFO line under `velk_app::proxy` must be missing although the bare
  // level is DEBUG.
  EXPECT_EXIT(
      {
        install(Config{false, *Filter::parse("debug,velk_app::proxy=warn").first});
        std::string got;
        set_sink([&](std::string_view line) { got += line; });
        debug("velk_app", "d");
        info("velk_app::proxy::server", "dropped");
        warn("velk_app::proxy::server", "w");
        bool ok = got.find("\x1b") == std::string::npos &&
                  got.find("DEBUG velk_app: d\n") != std::string::npos &&
                  got.find("dropped") == std::string::npos &&
                  got.find(" WARN velk_app::proxy::server: w\n") != std::string::npos;
        // reset_for_tests replaces it even after install.
        reset_for_tests(Config{});
        ok = ok && !enabled(L::Debug, "velk_app");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Batched output of event loops.

TEST_F(LogTest, BatchedLinesWaitForThePassThenComeInOrder) {
  reset_for_tests(config("info"));
  // Batching belongs to the thread that turned it on, so this part runs in a thread of its own.
  // Joining it before `lines_` is read makes the reads free of races.
  std::thread loop([] {
    begin_batching();
    info("velk_app", "one");
    info("velk_app", "two");
    flush_thread();
    info("velk_app", "three");
    end_batching();  // writes what is left
    info("velk_app", "four");  // no longer batched: at once
  });
  loop.join();
  ASSERT_EQ(lines_.size(), 4u);
  const char* expected[] = {" INFO velk_app: one\n", " INFO velk_app: two\n", " INFO velk_app: three\n",
                            " INFO velk_app: four\n"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(without_time(lines_[i]), expected[i]);

  lines_.clear();
  begin_batching();
  info("velk_app", "held");
  // Proves that the line really is held back; the order check above would also pass if batching
  // did nothing.
  EXPECT_TRUE(lines_.empty());
  flush();  // another thread's view: everything waiting is written
  ASSERT_EQ(lines_.size(), 1u);
  end_batching();
  // The line was already written by `flush`, so ending the batch must not write it a second time.
  EXPECT_EQ(lines_.size(), 1u);
}

// A line still held in a batch must come out during normal process exit, with no flush by the
// caller. The sink writes to standard error because that is the stream the death test matches, and
// status 3 shows that the exit was the intended one.
TEST_F(LogInstall, WaitingLinesAreWrittenAtExit) {
  EXPECT_EXIT(
      {
        install(Config{false, Filter::info_default()});
        set_sink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
        begin_batching();
        info("velk_app", "still waiting");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), " INFO velk_app: still waiting\n$");
}

// ---------------------------------------------------------------------------
// Concurrency: lines of different threads never interleave.

constexpr int kThreads = 8;
// With eight threads this makes 3200 lines in all.
constexpr int kPerThread = 400;

// Each line: "T<thread> N<n> " and a run of the thread's letter; long enough
// (well past PIPE_BUF for some) that a torn write would show.
std::string payload(int t, int n) {
  std::size_t len = 50 + static_cast<std::size_t>((n * 37) % 6000);
  return std::string(len, static_cast<char>('a' + t));
}

// Odd threads keep their lines as an event loop does, writing them every few
// lines; one more thread flushes everyone's meanwhile.
void log_concurrently() {
  std::vector<std::thread> threads;
  // Set to the full number before a thread starts, so the flushing thread can't find zero and
  // leave early.
  std::atomic<int> running{kThreads};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &running] {
      const bool batched = t % 2 == 1;
      if (batched) begin_batching();
      for (int n = 0; n < kPerThread; ++n) {
        // In pieces: one logged value is cut past 1 KiB.
        auto text = payload(t, n);
        std::array<std::string, 7> p;
        // Seven pieces of up to 1000 characters hold the longest text of 6049. `substr` throws
        // when the position lies beyond the end, so the position is clamped: a text of 1200 gives
        // pieces of 1000 and 200 and then five empty ones.
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = text.substr(std::min(text.size(), i * 1000), 1000);
        info("velk_app::test", {{"n", std::to_string(n)}}, "T{} {}{}{}{}{}{}{}", t, p[0], p[1], p[2], p[3], p[4],
             p[5], p[6]);
        if (batched && n % 7 == 0) flush_thread();
      }
      if (batched) end_batching();
      // Counted down only after the batch has ended, so the flushing thread is still at work while
      // the last held lines are written.
      --running;
    });
  }
  threads.emplace_back([&running] {
    while (running.load() > 0) flush();
  });
  for (auto& th : threads) th.join();
}

void expect_whole_lines(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  // Holds the next line number due from each thread; a missing entry starts at 0. Threads may
  // alternate freely, but the lines of one thread must keep their order.
  std::map<int, int> next;  // per thread, lines arrive in order
  int count = 0;
  const std::string prefix = " INFO velk_app::test: T";
  while (std::getline(in, line)) {
    ++count;
    std::size_t at = line.find(prefix);
    // The timestamp takes 27 characters and one blank follows, so the padded level starts at index
    // 28. A fragment of another line in front would move it.
    ASSERT_EQ(at, 28u) << line.substr(0, 80);
    std::istringstream rest(line.substr(at + prefix.size()));
    int t = -1;
    std::string body, field;
    // The payload contains no blanks, so splitting at blanks gives thread number, payload and
    // field in that order.
    rest >> t >> body >> field;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    int n = next[t]++;
    // Comparing with the text for the expected number catches lost, repeated, reordered and torn
    // lines alike. The assertion is fatal because the lines after it would be judged by a wrong
    // count.
    ASSERT_EQ(body, payload(t, n)) << "thread " << t << " line " << n;
    ASSERT_EQ(field, "n=" + std::to_string(n));
    ASSERT_TRUE(rest.eof() || (rest >> std::ws).eof());
  }
  // Lines lost at a thread's end leave no gap in the numbering, so only the total of 3200 reveals
  // them.
  EXPECT_EQ(count, kThreads * kPerThread);
  // `getline` accepts a last line without a newline, so the ending is checked separately.
  EXPECT_EQ(out.back(), '\n');
}

TEST_F(LogTest, ConcurrentWritersThroughSinkNeverInterleave) {
  reset_for_tests(config("info"));
  std::string out;
  // The sink appends without a lock of its own and relies on the logger calling it for one line at
  // a time.
  set_sink([&](std::string_view line) { out += line; });
  log_concurrently();
  // Removed before the check, so that nothing can still write to `out` while it is being read.
  set_sink({});
  expect_whole_lines(out);
}

TEST_F(LogTest, ConcurrentWritersOnStandardOutputNeverInterleave) {
  reset_for_tests(config("info"));
  // Takes out the sink that the fixture set, so that lines go to standard output itself.
  set_sink({});
  // Text still buffered in `stdout` belongs to the real output. Flushed later, it would land in
  // the pipe and be read as a log line.
  std::fflush(stdout);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  // Leaves standard output as the only write end, so that restoring it later is enough to end the
  // reader's loop.
  close(fds[1]);
  std::string out;
  // Has to read while the writers run: the output is far larger than a pipe holds, and without a
  // reader the writers would block for good.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
  log_concurrently();
  dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
  close(saved);
  // `out` belongs to the reader until it has been joined. The checks come after standard output is
  // restored, so their messages don't end up in the pipe.
  reader.join();
  close(fds[0]);
  expect_whole_lines(out);
}

}  // namespace
}  // namespace velk::log

namespace velk::log {
namespace {

// A value with a formatter of its own whose text may hold anything.
struct Shown {
  // May contain control characters; the formatter below passes them on as they are, so escaping is
  // left to the logger.
  std::string text;
};

}  // namespace
}  // namespace velk::log

// Deriving from the text formatter brings its specifications along, so a width such as {:>6} works
// on this type as well.
template <>
struct fmt::formatter<velk::log::Shown> : fmt::formatter<std::string_view> {
  auto format(const velk::log::Shown& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.text, ctx);
  }
};

namespace velk::log {
namespace {

TEST_F(LogTest, ValuesThatAreNotTextAreEscapedToo) {
  reset_for_tests(config("info"));
  // Without escaping, the first name would start a new line that looks like a genuine log entry,
  // and the second would send a control sequence to the terminal.
  const std::vector<std::string> names = {"Excel\n2026-01-01T00:00:00.000000Z  INFO velk_app: forged", "\x1b[2J"};
  const std::vector<int> codes = {1, 22};
  info("velk_app", "Names: {}", fmt::join(names, ", "));
  // The specification applies to each element, not to the joined text, so 1 and 22 become 001 and
  // 022 with the separator unchanged.
  info("velk_app", "Codes: {:03}", fmt::join(codes, "/"));
  // Padding comes before escaping: the three characters around the tab are filled up to six, and
  // only then does the tab turn into two visible characters. A single newline character is escaped
  // like text.
  info("velk_app", "Shown: {:>6}|{}", Shown{"a\tb"}, '\n');
  // 300 words of eight characters with 299 commas make 2699 bytes, more than one value may take
  // up.
  info("velk_app", "Long: {}", fmt::join(std::vector<std::string>(300, "abcdefgh"), ","));
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(without_time(lines_[0]),
            " INFO velk_app: Names: Excel\\n2026-01-01T00:00:00.000000Z  INFO velk_app: forged, \\u001b[2J\n");
  EXPECT_EQ(without_time(lines_[1]), " INFO velk_app: Codes: 001/022\n");
  EXPECT_EQ(without_time(lines_[2]), " INFO velk_app: Shown:    a\\tb|\\n\n");
  // The extra 100 bytes leave room for timestamp, level, target and the mark that shows the cut.
  EXPECT_LT(lines_[3].size(), kMaxValueBytes + 100);
  // The three bytes are the UTF-8 form of the ellipsis. It stands directly before the newline, so
  // the line still ends properly after the cut.
  EXPECT_NE(lines_[3].find("\xE2\x80\xA6\n"), std::string::npos);
}

}  // namespace
}  // namespace velk::log
