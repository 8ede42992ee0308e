#pragma once
// The table that native/tools/embed_assets generates at build time.

#include <cstddef>
#include <span>
#include <string_view>

namespace velk::shell {

struct EmbeddedFile {
  std::string_view path;    // with the leading "/"
  std::string_view brotli;  // the compressed bytes
  std::size_t size;         // uncompressed size
  std::string_view digest;  // "'sha256-…'" for scripts, empty otherwise
};

struct RgbaIcon {
  int width;
  int height;
  std::span<const unsigned char> rgba;
};

// Sorted by path.
std::span<const EmbeddedFile> embedded_files();
// The shell's own page scripts ("page_api", "link_click"); empty when unknown.
std::string_view embedded_text(std::string_view name);
RgbaIcon embedded_window_icon();

}  // namespace velk::shell
