#include "http/server.hpp"

#include "http/extract.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace velk;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

boost::asio::awaitable<http::Response> echo(http::Request& req) {
  auto read = co_await req.read_body(1024);
  if (read.status == http::BodyRead::TooLarge) co_return http::Response::text(413, "too large");
  co_return http::Response::text(200, req.method + " " + req.target + " " + req.body());
}

struct SmallServer {
  std::shared_ptr<http::Server> server;
  std::uint16_t port = 0;
  explicit SmallServer(http::ServerOptions o) {
    server = std::make_shared<http::Server>(test::test_runtime().executor(), echo, o);
    EXPECT_FALSE(server->bind("127.0.0.1:0"));
    server->serve();
    port = server->port();
  }
};

// Reads from `sock` until the peer closes; returns what arrived.
std::string read_all(asio::ip::tcp::socket& sock) {
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

TEST(HttpServer, SlowHeadersAreCutOffWhileOthersAreServed) {
  http::ServerOptions o;
  o.header_timeout = 200ms;
  SmallServer s(o);
  asio::io_context io;
  asio::ip::tcp::socket slow(io);
  slow.connect({asio::ip::make_address("127.0.0.1"), s.port});
  asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));  // never finished
  auto r = test::request(s.port, {"GET", "/a"});
  EXPECT_EQ(r.status, 200);
  auto start = std::chrono::steady_clock::now();
  read_all(slow);  // the server gives up on it
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpServer, HeaderCapAndBadRequests) {
  http::ServerOptions o;
  o.header_limit = 2048;
  SmallServer s(o);
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n";
  EXPECT_EQ(test::raw_request(s.port, big).status, 431);
  EXPECT_EQ(test::raw_request(s.port, "NOT HTTP AT ALL\r\n\r\n").status, 400);
}

TEST(HttpServer, BodiesAndKeepAlive) {
  SmallServer s({});
  auto r = test::request(s.port, {"POST", "/p?q=1", {}, "hello"});
  EXPECT_EQ(r.body, "POST /p?q=1 hello");
  std::string chunked =
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  EXPECT_EQ(test::raw_request(s.port, chunked).body, "POST /c abcde");
  auto large = test::request(s.port, {"POST", "/l", {}, std::string(2000, 'x')});
  EXPECT_EQ(large.status, 413);
}

TEST(Extract, ContentTypesAndForms) {
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                          "application/vnd.api+json"}) {
    EXPECT_TRUE(http::is_json_content_type(yes)) << yes;
  }
  for (const char* no : {"text/json", "application/jsonx", "json", "", "text/plain"}) {
    EXPECT_FALSE(http::is_json_content_type(no)) << no;
  }
  auto pairs = http::parse_form("a=1&b=x+y%20z&c&&d=%zz&e=%E2%82%AC");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[1].second, "x y z");
  EXPECT_EQ(pairs[2].first, "c");
  EXPECT_EQ(pairs[3].second, "%zz");
  EXPECT_EQ(pairs[4].second, "\xE2\x82\xAC");
}
