// The server's chunked body reader, over a real loopback connection: the
// input follows a chunked request head as its body (sizes, extensions, data,
// last chunk, trailers). Every input gets one answer; a served body is the
// one a plain decoder reads from the same bytes, and it was served only
// within the bounds on extension and trailer bytes.

#include "fuzz_support.hpp"

#include "http/message.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace velk;

constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kExtensionLimit = 256;

boost::asio::awaitable<http::Response> echo(http::Request& req) {
  auto read = co_await req.read_body(kBodyLimit);
  if (read.status == http::BodyRead::TooLarge) co_return http::Response::text(413, "too large");
  if (read.status == http::BodyRead::Failed) co_return http::Response::text(400, read.error);
  co_return http::Response::text(200, req.body());
}

std::uint16_t server_port() {
  static std::uint16_t port = [] {
    static auto* rt = new runtime::Runtime(2);
    http::ServerOptions o;
    o.header_limit = kHeaderLimit;
    o.chunk_extension_limit = kExtensionLimit;
    o.body_timeout = std::chrono::seconds(5);
    static auto* server = new http::Server(rt->executor(), echo, o);
    if (server->bind("127.0.0.1:0")) velk::fuzz::fail("bind");
    server->serve();
    return server->port();
  }();
  return port;
}

// A plain reading of a chunked body: sizes in hex, anything up to the line
// end as extensions, the data and its line end, then trailer lines up to an
// empty one. Also reports the longest extension and the trailer's size.
struct Plain {
  std::string body;
  std::size_t longest_extension = 0;
  std::size_t trailer_bytes = 0;
};
std::optional<Plain> plain_decode(std::string_view in) {
  Plain out;
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    auto line = in.substr(0, eol);
    in.remove_prefix(eol + 2);
    std::size_t i = 0;
    std::uint64_t size = 0;
    while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
      if (size > (UINT64_MAX >> 4)) return std::nullopt;
      size = size * 16 + static_cast<std::uint64_t>(std::stoi(std::string(1, line[i]), nullptr, 16));
      ++i;
    }
    if (i == 0) return std::nullopt;
    out.longest_extension = std::max(out.longest_extension, line.size() - i);
    if (size == 0) break;
    if (size > in.size() || in.substr(size, 2) != "\r\n") return std::nullopt;
    out.body.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
  auto end = in.find("\r\n");
  std::size_t trailer = 0;
  while (end != 0) {
    if (end == std::string_view::npos) return std::nullopt;
    trailer += end + 2;
    in.remove_prefix(end + 2);
    end = in.find("\r\n");
  }
  out.trailer_bytes = trailer;
  return out;
}

// libFuzzer's timeout alarm interrupts blocking calls, and one on a socket
// with a receive timeout is not restarted: each call is retried on EINTR,
// so an alarm never reads as a missing answer.
std::string exchange(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on by itself; writable once it is done.
    pollfd p{fd, POLLOUT, 0};
    int err = errno == EINTR ? 0 : errno;
    while (err == 0 && ::poll(&p, 1, -1) < 0) err = errno == EINTR ? 0 : errno;
    socklen_t len = sizeof err;
    if (err == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) velk::fuzz::fail("connect");
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t sent = 0; sent < request.size();) {
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[8192];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velk::fuzz::check;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string request =
      "POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(in);
  auto answer = exchange(request);
  check(answer.rfind("HTTP/1.1 ", 0) == 0, "every request gets an answer", std::string(in.substr(0, 200)));
  int status = std::atoi(answer.substr(9, 3).c_str());
  check(status == 200 || status == 400 || status == 413, "status", answer.substr(0, 100));
  if (status != 200) return 0;
  auto plain = plain_decode(in);
  check(plain.has_value(), "a served body is well framed", std::string(in.substr(0, 200)));
  auto sep = answer.find("\r\n\r\n");
  check(sep != std::string::npos && answer.substr(sep + 4) == plain->body, "the served body is the framed one");
  check(plain->longest_extension <= kExtensionLimit, "extensions within their bound");
  check(plain->trailer_bytes <= kHeaderLimit + 4096, "trailers within the header limit");
  return 0;
}
