#pragma once
// Saving a file from the Tessmar server into the user's Downloads folder, and
// showing it in the file manager. Neither touches `ProxyState`.

#include "proxy/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::proxy {

// GETs `url` with the bearer `token` and saves the body in the Downloads
// folder under a name no existing entry has; answers the saved file's path.
boost::asio::awaitable<Outcome> download_file(std::string url, std::string token);

// Shows an existing file or folder selected in the file manager; null.
boost::asio::awaitable<Outcome> reveal_file(std::string path);

// The file name a Content-Disposition value gives: the quoted
// `filename="..."` as the value's last parameter, reduced to its last path
// component; "download" when there is none or it is not usable.
std::string download_file_name(std::optional<std::string_view> content_disposition);

// `name` itself, or the first of "stem (1).ext", "stem (2).ext", ... that
// names nothing in `dir` (symbolic links followed).
std::string free_file_name(const std::filesystem::path& dir, const std::string& name, unsigned first = 0);

}  // namespace velk::proxy
