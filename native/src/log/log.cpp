// Placeholder output until the filter and colours land.
#include "log/log.hpp"

#include <cstdio>
#include <mutex>

namespace velk::log {
namespace {
std::mutex g_mu;
Config g_config;
Sink g_sink;
}  // namespace

Filter Filter::info_default() { return Filter{}; }
std::pair<std::optional<Filter>, std::string> Filter::parse(std::string_view) { return {Filter{}, ""}; }
bool Filter::enabled(Level level, std::string_view, const std::vector<Field>&) const { return level >= Level::Info; }
std::optional<Level> Filter::max_level() const { return Level::Info; }
Config config_from_env(const char*) { return Config{}; }
bool install(Config config, std::string*) { std::lock_guard g(g_mu); g_config = std::move(config); return true; }
void reset_for_tests(Config config) { std::lock_guard g(g_mu); g_config = std::move(config); }
void set_sink(Sink sink) { std::lock_guard g(g_mu); g_sink = std::move(sink); }
bool enabled(Level level, std::string_view target) { std::lock_guard g(g_mu); return g_config.filter.enabled(level, target); }
std::string format_line(std::int64_t, Level, std::string_view target, std::string_view message,
                        const std::vector<Field>&, bool) {
  return fmt::format("{}: {}\n", target, message);
}
void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  auto line = format_line(0, level, target, message, fields, false);
  std::lock_guard g(g_mu);
  if (g_sink) g_sink(line); else std::fwrite(line.data(), 1, line.size(), stdout), std::fflush(stdout);
}
}  // namespace velk::log
