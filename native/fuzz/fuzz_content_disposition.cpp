// The download's file name from a Content-Disposition value: whatever the
// server sends, the name stays one plain entry inside the Downloads folder.

#include "fuzz_support.hpp"

#include "proxy/downloads.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velk::fuzz::check;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto name = velk::proxy::download_file_name(value);
  check(!name.empty(), "a name is never empty");
  check(name != "." && name != "..", "not a directory reference", name);
  check(name.find('/') == std::string::npos, "one path component", name);
  check(name.find('\0') == std::string::npos, "no NUL", name);
  if (name != "download") check(value.find(name) != std::string_view::npos, "the name comes from the value", name);
  const std::filesystem::path dir = "/downloads";
  check((dir / name).parent_path() == dir, "the file lands in the folder", name);
  check(velk::proxy::download_file_name(std::nullopt) == "download", "no header gives the default");
  return 0;
}
