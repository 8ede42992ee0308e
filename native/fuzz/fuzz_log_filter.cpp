// The log-filter parser: any value either parses or gives a one-line reason,
// and a parsed filter answers every question without failing.

#include "fuzz_support.hpp"

#include "log/log.hpp"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velk::fuzz::check;
  namespace log = velk::log;
  std::string_view value(reinterpret_cast<const char*>(data), size);

  auto [filter, reason] = log::Filter::parse(value);
  if (!filter) {
    check(!reason.empty(), "a refusal names its reason", std::string(value));
  } else {
    check(reason.empty(), "a parsed filter has no reason", reason);
    for (const char* target : {"velk_app", "velk_app::proxy::server", "velk_app::proxy::middleware::auth", ""}) {
      for (auto level : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
        bool on = filter->enabled(level, target);
        // What any directive admits at all bounds what one target sees.
        auto max = filter->max_level();
        if (on) check(max && level >= *max, "enabled within max_level");
        (void)filter->enabled(level, target, {{"status", "200"}});
      }
    }
  }

  // The start-up path: the notice is one line, and a bad value falls back to INFO.
  std::string notice;
  auto cfg = log::config_from(std::nullopt, value, log::kFilterVar, &notice);
  check(notice.find('\n') == std::string::npos, "notice on one line", notice);
  if (!filter) {
    check(!notice.empty(), "a value that does not parse gives a notice");
    check(cfg.filter.enabled(log::Level::Info, "velk_app") && !cfg.filter.enabled(log::Level::Debug, "velk_app"),
          "INFO default after a bad value");
  }
  return 0;
}
