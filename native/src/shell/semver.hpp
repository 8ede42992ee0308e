#pragma once
// Semantic versions: parse and precedence.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::shell {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  // Build metadata is dropped: it takes no part in precedence.

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence order: build metadata ignored, a pre-release ranks below its release.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// True only when `offered` parses and is strictly newer than `current`.
bool is_newer(std::string_view current, std::string_view offered);

}  // namespace velk::shell
