// The log filter's directive grammar, and the configuration read from the
// environment (with the notice for a value that does not parse).
#include "log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace velk::log {
namespace {

// ---------------------------------------------------------------------------
// Filter parsing.

bool ieq(std::string_view a, std::string_view b) {
  // Checking the length first keeps b[i] in range below. Only A-Z is folded, so the match does not
  // depend on the locale.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A level filter: the words in any letter case, or 0 (off) to 5 (trace);
// the empty text is error.
struct ParsedLevel {
  // Kept apart from `level`, since an empty level is a valid result (off) and cannot also signal a
  // failed parse.
  bool ok = false;
  std::optional<Level> level;  // nullopt = off
};

ParsedLevel parse_level(std::string_view s) {
  static constexpr std::optional<Level> by_number[] = {
      std::nullopt, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  std::string_view digits = s;
  // One leading '+' is allowed, so "+3" reads as 3. A lone "+" leaves no digits, matches no word
  // below and is rejected.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros are dropped before the range check: "003" becomes "3" (info), and "000", which
    // has no other digit, becomes "0" (off). "7" or "10" falls through to the words and fails
    // there.
    std::size_t first = digits.find_first_not_of('0');
    std::string_view significant = first == std::string_view::npos ? "0" : digits.substr(first);
    if (significant.size() == 1 && significant[0] <= '5') {
      return {true, by_number[significant[0] - '0']};
    }
  }
  if (s.empty()) return {true, Level::Error};
  static constexpr std::pair<std::string_view, std::optional<Level>> words[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}, {"off", std::nullopt}};
  for (const auto& [word, level] : words) {
    if (ieq(s, word)) return {true, level};
  }
  return {};
}

constexpr std::string_view kLevelReason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// Always returns at least one piece, and keeps empty ones: "a==b" split at "=" gives "a", "" and
// "b". The pieces are views into `s`, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

// Splits the value into directives at ","; a comma inside a field list
// ("[{" ... "}]", when the list is closed) does not separate.
std::vector<std::string_view> split_directives(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < value.size()) {
    // Jumping past the closing "}]" hides the commas inside: "a[{x,y}]=info,warn" gives
    // "a[{x,y}]=info" and "warn". With no "}]" ahead, the scan goes on character by character and
    // such commas do separate.
    if (value.compare(i, 2, "[{") == 0) {
      std::size_t close = value.find("}]", i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
        continue;
      }
    }
    if (value[i] == ',') {
      parts.push_back(value.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  // The tail is added even when empty, so an empty value gives one empty directive, which
  // parse_directive reads as the error level for every target.
  parts.push_back(value.substr(start));
  return parts;
}

// One directive, or the reason it does not parse.
std::pair<std::optional<Directive>, std::string> parse_directive(std::string_view text) {
  auto by_eq = split(text, "=");
  if (by_eq.size() > 2) {
    return {std::nullopt,
            "invalid filter directive: too many '=' in filter directive, expected 0 or 1"};
  }
  if (by_eq.size() == 2) {
    auto by_brace = split(by_eq[0], "[{");
    Directive d;
    // The target is set even when its text is empty. "=debug" therefore matches every target, as a
    // directive without one does, but ranks above it because has_value() is true.
    d.target = std::string(by_brace[0]);
    if (by_brace.size() > 2) {
      return {std::nullopt,
              "invalid filter directive: too many '[{' in filter directive, expected 0 or 1"};
    }
    if (by_brace.size() == 2) {
      std::string_view list = by_brace[1];
      if (!list.ends_with("}]")) {
        return {std::nullopt, "invalid filter directive: expected fields list to end with '}]'"};
      }
      while (list.ends_with("}]")) list.remove_suffix(2);
      for (std::string_view name : split(list, ",")) {
        // Empty names are skipped, so "a[{}]=info" asks for no fields at all.
        if (!name.empty()) d.fields.emplace_back(name);
      }
    }
    ParsedLevel level = parse_level(by_eq[1]);
    if (!level.ok) return {std::nullopt, std::string(kLevelReason)};
    d.level = level.level;
    return {std::move(d), {}};
  }
  // No "=": a bare level, else a bare target at every level.
  if (ParsedLevel level = parse_level(text); level.ok) {
    // The level reading is tried first, so a bare "info" or "3" is never taken as a target. It
    // sets the level for every target.
    return {Directive{std::nullopt, {}, level.level}, {}};
  }
  return {Directive{std::string(text), {}, Level::Trace}, {}};
}

// Specificity: a target beats none and a longer one beats a shorter; then more
// fields; then (for a total order) the texts themselves.
auto specificity(const Directive& d) {
  // The last two elements are references into `d`, so the tuple must not outlive the directive it
  // was made from.
  return std::make_tuple(d.target.has_value(), d.target ? d.target->size() : 0,
                         d.fields.size(), std::cref(d.target), std::cref(d.fields));
}

// Sorts the most specific directive first. Filter::add keeps the list in this order and admits
// depends on it.
bool more_specific(const Directive& a, const Directive& b) {
  return specificity(a) > specificity(b);
}

// Relies on the numeric values of Level falling as verbosity rises.
bool is_more_verbose(Level a, Level b) { return static_cast<int>(a) < static_cast<int>(b); }

bool applies(const Directive& d, std::string_view target, const std::vector<Field>& fields) {
  // A plain text prefix with no regard to "::": a directive for "velk::ht" also covers
  // "velk::http".
  if (d.target && !target.starts_with(*d.target)) return false;
  for (const std::string& name : d.fields) {
    // Only the presence of a field's name counts here; its value is not looked at. Every name
    // listed must be present.
    bool found = std::any_of(fields.begin(), fields.end(),
                             [&](const Field& f) { return f.first == name; });
    if (!found) return false;
  }
  return true;
}

bool admits(const std::vector<Directive>& directives, Level level, std::string_view target,
            const std::vector<Field>& fields) {
  for (const Directive& d : directives) {
    if (!applies(d, target, fields)) continue;
    // The first directive that applies decides alone, even if a broader one would admit the event.
    // With "info,velk::http=off", an error from velk::http is dropped, while one from velk::log
    // reaches the info directive and is written.
    return d.level && !is_more_verbose(level, *d.level);
  }
  return false;  // no directive applies: not written
}

// ---------------------------------------------------------------------------
// Notices: values escaped as a debug-quoted text.

// Decodes one UTF-8 sequence at `s[i]` (strict: no overlong forms, surrogates
// or values past U+10FFFF). Returns its length, or 0 when invalid.
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t* cp) {
  // The cast is needed because char may be signed, which would make bytes from 0x80 up compare as
  // negative. `i` must be below s.size().
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  // Bounds for the second byte only; the later ones may be anything in 0x80-0xBF. The special
  // cases narrow it: E0 and F0 raise `lo` to bar overlong forms, ED lowers `hi` to bar surrogates,
  // and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. For E2 82
  // AC the value goes 0x2, 0x82, 0x20AC.
  char32_t value = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return len;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_char(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Characters shown as \u{...}: controls, format characters, combining marks
// (which would join the quote), private use and non-characters.
bool needs_unicode_escape(char32_t c) {
  struct Range { char32_t lo, hi; };
  static constexpr Range ranges[] = {
      {0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},       {0x300, 0x36F},
      {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x206F},   {0x20D0, 0x20FF},   {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

void append_escaped_char(std::string& out, std::string_view raw, char32_t c,
                         bool escape_single_quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    case U'"': out += "\\\""; return;
    case U'\'':
      out += escape_single_quote ? "\\'" : "'";
      return;
    default: break;
  }
  if (needs_unicode_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    // `raw` holds the bytes `c` was decoded from, so they are copied without encoding again.
    out += raw;
  }
}

// The value in double quotes, escaped; bytes that are not UTF-8 as \xNN.
std::string quoted(std::string_view s, bool escape_single_quote) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = utf8_char(s, i, &cp);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next one. A cut-off E2 82 followed
      // by "a" shows as \xE2\x82a, and the "a" is not lost.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    append_escaped_char(out, s.substr(i, n), cp, escape_single_quote);
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Filter.

Filter Filter::info_default() {
  Filter f;
  f.add(Directive{std::nullopt, {}, Level::Info});
  return f;
}

void Filter::add(Directive d) {
  // The ordering ends with the target and fields themselves, so an equal directive can only sit at
  // the position found, and one comparison is enough to detect it. Field order counts: "[{x,y}]"
  // and "[{y,x}]" stay separate entries.
  auto at = std::lower_bound(directives_.begin(), directives_.end(), d, more_specific);
  if (at != directives_.end() && at->target == d.target && at->fields == d.fields) {
    *at = std::move(d);  // same target and fields: the later one replaces it
  } else {
    directives_.insert(at, std::move(d));
  }
}

std::pair<std::optional<Filter>, std::string> Filter::parse(std::string_view value) {
  Filter f;
  for (std::string_view text : split_directives(value)) {
    auto [d, reason] = parse_directive(text);
    // One bad directive fails the whole value; those already added are discarded with `f`.
    if (!d) return {std::nullopt, std::move(reason)};
    f.add(std::move(*d));
  }
  return {std::move(f), {}};
}

bool Filter::enabled(Level level, std::string_view target,
                     const std::vector<Field>& fields) const {
  return admits(directives_, level, target, fields);
}

// An upper bound over all directives, whatever their target or fields: an event more verbose than
// this cannot be enabled. Empty when every directive is off or there are none.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> most;
  for (const Directive& d : directives_) {
    if (d.level && (!most || is_more_verbose(*d.level, *most))) most = d.level;
  }
  return most;
}

// ---------------------------------------------------------------------------
// Configuration.

Config config_from(std::optional<std::string_view> no_color,
                   std::optional<std::string_view> filter_value, std::string_view filter_var,
                   std::string* notice) {
  // Cleared up front, so an empty notice after the call means nothing was ignored. `notice` may be
  // null when the caller does not want the text.
  if (notice) notice->clear();
  Config config;
  // Colours stay on when NO_COLOR is unset, empty or not valid Unicode.
  config.colors = !(no_color && !no_color->empty() && valid_utf8(*no_color));
  if (!filter_value) return config;  // not set: INFO for every target
  // Checked before parsing, so the directives and their error texts only ever deal with valid
  // UTF-8.
  if (!valid_utf8(*filter_value)) {
    if (notice) {
      *notice = fmt::format("Ignoring `{}`: environment variable was not valid unicode: {}",
                            filter_var, quoted(*filter_value, true));
    }
    return config;
  }
  auto [filter, reason] = Filter::parse(*filter_value);
  if (!filter) {
    if (notice) {
      *notice = fmt::format("Ignoring `{}={}`: {}", filter_var, quoted(*filter_value, false),
                            reason);
    }
    return config;  // the whole value is disregarded
  }
  // Replaced only once the whole value has parsed; the earlier returns leave the default filter
  // but keep the colour choice made above.
  config.filter = std::move(*filter);
  return config;
}

Config config_from_env(const char* filter_var) {
  auto get = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    // Unset and empty differ for the filter: unset keeps INFO, while a variable set to nothing
    // parses as the error level for every target.
    if (!v) return std::nullopt;
    // The view points into the environment's own storage, so the variables must not be changed
    // until config_from returns.
    return std::string_view(v);
  };
  std::string notice;
  Config config = config_from(get("NO_COLOR"), get(filter_var), filter_var, &notice);
  if (!notice.empty()) {
    notice += '\n';
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
  }
  return config;
}

}  // namespace velk::log
