#include "proxy/downloads.hpp"

#include "http/client.hpp"
#include "http/message.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "proxy/state.hpp"
#include "runtime/oneshot.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace velk::proxy {

namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "velk_app::proxy::commands";

std::string errno_text(int err) { return std::system_category().message(err); }

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The candidate for counter `n` (0: the name itself).
std::string candidate(const std::string& name, unsigned n) {
  if (n == 0) return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

unsigned free_index(const std::filesystem::path& dir, const std::string& name, unsigned first) {
  unsigned n = first;
  while (entry_exists(dir / candidate(name, n))) ++n;
  return n;
}

bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Saved {
  std::filesystem::path path;
  std::optional<std::string> error;
};

// Creates the file exclusively, so a download never replaces an entry that
// appeared after the name was chosen (another download, a dangling link):
// the next free name is taken instead.
Saved save(const std::filesystem::path& dir, const std::string& name, std::string_view body) {
  for (unsigned n = free_index(dir, name, 0);; n = free_index(dir, name, n + 1)) {
    auto path = dir / candidate(name, n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST) continue;
      return {path, errno_text(err)};
    }
    int err = 0;
    bool ok = write_all(fd, body, err);
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) return {path, errno_text(err)};
    return {path, std::nullopt};
  }
}

}  // namespace

std::string download_file_name(std::optional<std::string_view> value) {
  static constexpr std::string_view kDefault = "download";
  static constexpr std::string_view kMarker = "filename=\"";
  if (!value || !http::is_visible_ascii(*value)) return std::string(kDefault);
  auto first = value->find(kMarker);
  if (first == std::string_view::npos) return std::string(kDefault);
  auto start = first + kMarker.size();
  auto next = value->find(kMarker, start);
  auto piece = value->substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
  if (piece.empty() || piece.back() != '"') return std::string(kDefault);
  piece.remove_suffix(1);
  if (auto slash = piece.rfind('/'); slash != std::string_view::npos) piece.remove_prefix(slash + 1);
  if (piece.empty() || piece == "." || piece == "..") return std::string(kDefault);
  return std::string(piece);
}

std::string free_file_name(const std::filesystem::path& dir, const std::string& name, unsigned first) {
  return candidate(name, free_index(dir, name, first));
}

asio::awaitable<Outcome> download_file(std::string url, std::string token) {
  http::ClientRequest req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + token},
                 {"X-Request-Timestamp", std::to_string(now_secs())}};
  // A client of its own, with the defaults: no time limit, up to 10 redirects,
  // the token left off when a redirect leaves the origin.
  http::Client client;
  auto stream = client.start(std::move(req));
  auto head = co_await stream.head();
  if (!head) co_return Outcome::failure(fmt::format("Request failed: {}", head.error().text));
  if (head->status < 200 || head->status > 299) {
    stream.cancel();
    co_return Outcome::failure(fmt::format("Download failed: HTTP {}", http::status_line(head->status)));
  }
  auto name = download_file_name(head->header("content-disposition"));
  auto body = co_await stream.read_all();
  if (!body) co_return Outcome::failure(fmt::format("Failed to read response: {}", body.error().text));

  auto dir = platform::downloads_dir();
  if (!dir) co_return Outcome::failure("Could not find Downloads folder");
  auto saved = save(*dir, name, *body);
  if (saved.error) co_return Outcome::failure(fmt::format("Failed to save file: {}", *saved.error));
  auto path = saved.path.string();
  log::info(kTarget, "File saved to: {}", path);
  co_return Outcome::success(path);
}

asio::awaitable<Outcome> reveal_file(std::string path) {
  if (path.empty() || !entry_exists(path)) co_return Outcome::failure("File not found");
  // Asking the desktop may block for a while: do it on a thread of its own.
  auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
  std::thread([p = std::filesystem::path(path), tx = std::move(tx)]() mutable {
    tx.send(platform::reveal_in_file_manager(p));
  }).detach();
  auto r = co_await rx.recv();
  if (r.status != runtime::RecvStatus::Value) co_return Outcome::failure("Failed to reveal file: no answer");
  if (*r.value) co_return Outcome::failure(fmt::format("Failed to reveal file: {}", **r.value));
  co_return Outcome::success(nullptr);
}

}  // namespace velk::proxy
