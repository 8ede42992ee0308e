#include "platform/platform.hpp"

namespace velk::platform {

std::optional<std::string> reveal_in_file_manager(const std::filesystem::path& path) {
  return spawn_detached({"open", "-R", path.string()});
}

}  // namespace velk::platform
