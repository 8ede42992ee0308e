#include "http/server.hpp"

#include "http/extract.hpp"
#include "test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <vector>

using namespace velk;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Requests to "/wait" whose wait was cut short: their client left.
std::atomic<int> g_abandoned_waits{0};

boost::asio::awaitable<http::Response> echo(http::Request& req) {
  if (req.path == "/refuse") co_return http::Response::text(403, "refused unread");
  // A large answer: as many patterned bytes as the query says.
  if (req.path == "/big") co_return http::Response::text(200, test::patterned(std::stoul(req.query.value_or("0"))));
  auto read = co_await req.read_body(1024);
  if (req.path == "/wait") {
    // As long as the query says, in milliseconds (as a slow upstream would take).
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::milliseconds(std::stoi(req.query.value_or("30000"))));
    auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) ++g_abandoned_waits;
  }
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

// Reads from `sock` until the peer closes; returns what arrived. `end`
// gets what ended the reading (eof for a close, else a timeout or reset).
std::string read_all(asio::ip::tcp::socket& sock, boost::system::error_code* end = nullptr) {
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  if (end) *end = ec;
  return out;
}

// A connected socket whose reads give up after `timeout`.
asio::ip::tcp::socket connect_with_timeout(asio::io_context& io, std::uint16_t port, int timeout_secs = 3) {
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{timeout_secs, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return sock;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

constexpr std::size_t kMiB = 1024 * 1024;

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

TEST(HttpServer, ChunkExtensionsAndTrailersAreBounded) {
  SmallServer s({});
  const std::string head = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Within the bounds: served, extensions and trailer dropped.
  auto fine = test::raw_request(s.port, head + "3;name=\"v\"\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "POST /c abc");

  const struct {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"one extension past 4 KiB", "1;x=" + std::string(5000, 'a') + "\r\nz\r\n0\r\n\r\n", 400},
      {"a chunk-size line past the buffer", "1;x=" + std::string(80000, 'a') + "\r\nz\r\n0\r\n\r\n", 400},
      {"a trailer section past the header limit", "0\r\nX-T: " + std::string(80000, 'a') + "\r\n\r\n", 400},
      // Small extensions on every chunk add up against the body limit (1024).
      {"extensions past the body limit", [] {
         std::string b;
         for (int i = 0; i < 20; ++i) b += "1;e=" + std::string(100, 'b') + "\r\nz\r\n";
         return b + "0\r\n\r\n";
       }(), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(test::raw_request(s.port, head + c.body).status, c.status);
  }
}

TEST(HttpServer, EndlessChunkFramingStaysOutOfMemory) {
  SmallServer s({});
  const std::string head = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string filler(kMiB, 'a');
  struct {
    const char* what;
    std::string opening;
  } floods[] = {{"extension", "1;x="}, {"trailer", "0\r\nX-T: "}};
  for (const auto& f : floods) {
    SCOPED_TRACE(f.what);
    test::PeakGrowth growth;
    auto r = test::flood_request(s.port, head + f.opening, filler, 300 * kMiB);
    EXPECT_EQ(r.status, 400);
    if (test::PeakGrowth::measurable()) EXPECT_LT(growth.mib(), 100u);
    EXPECT_EQ(test::request(s.port, {"GET", "/after"}).status, 200);
  }
}

TEST(HttpServer, ConnectionCloseKeepAliveAndPipelining) {
  SmallServer s({});
  asio::io_context io;
  {
    // Closed at once after a request with a body that asked for it.
    auto sock = connect_with_timeout(io, s.port);
    asio::write(sock, asio::buffer(std::string(
                          "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")));
    auto got = read_all(sock);
    EXPECT_NE(got.find("POST /b hello"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
  {
    // Requests sent together are answered in order, bodiless ones whose
    // handler looked for a body included.
    auto sock = connect_with_timeout(io, s.port);
    asio::write(sock, asio::buffer(std::string("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                                               "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    auto got = read_all(sock);
    EXPECT_EQ(count_of(got, "HTTP/1.1 200"), 3u) << got;
    auto one = got.find("GET /1 "), two = got.find("POST /2 ab"), three = got.find("GET /3 ");
    EXPECT_TRUE(one < two && two < three && three != std::string::npos) << got;
  }
}

TEST(HttpServer, LenientFramingIsRefused) {
  SmallServer s({});
  asio::io_context io;
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"identity coding",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a coding before chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"two Host headers", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sock = connect_with_timeout(io, s.port);
    asio::write(sock, asio::buffer(c.request));
    auto got = read_all(sock);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
    EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
  }
}

TEST(HttpServer, ExpectContinue) {
  SmallServer s({});
  asio::io_context io;
  {
    auto sock = connect_with_timeout(io, s.port);
    asio::write(sock, asio::buffer(std::string(
                          "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")));
    pollfd ready{sock.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 3000), 1) << "no interim answer";
    char buf[256];
    boost::system::error_code ec;
    auto n = sock.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(sock, asio::buffer(std::string("hello")));
    sock.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto got = read_all(sock);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("POST /e hello"), std::string::npos) << got;
  }
  {
    // Refused before the body: the refusal, without a 100 first.
    auto sock = connect_with_timeout(io, s.port);
    asio::write(sock, asio::buffer(std::string(
                          "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")));
    auto got = read_all(sock);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  }
}

TEST(HttpServer, AtTheConnectionCapTheOldestIdleMakesRoom) {
  http::ServerOptions o;
  o.max_connections = 4;
  SmallServer s(o);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect_with_timeout(io, s.port));
    // One at a time, so their ages differ.
    for (int k = 0; k < 100 && s.server->connections() < idle.size(); ++k) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(test::request(s.port, {"GET", "/new"}).status, 200);
  // Closed by the server (well before any timeout), without a byte.
  pollfd closed{idle.front().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 2000), 1);
  EXPECT_EQ(read_all(idle.front()), "");
  // The others are still served.
  asio::write(idle.back(), asio::buffer(std::string("GET /kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  EXPECT_NE(read_all(idle.back()).find("GET /kept"), std::string::npos);
}

TEST(Extract, NestingIsLimited) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(http::parse_json(nested(512, '[', ']')).value);
  auto deep = http::parse_json(nested(513, '[', ']'));
  EXPECT_FALSE(deep.value);
  EXPECT_EQ(deep.error, "parse error at line 1, column 513: nesting deeper than 512 levels");
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  EXPECT_FALSE(http::parse_json_strict(objects).value);
  // Brackets inside strings do not count; escaped quotes do not end them.
  EXPECT_TRUE(http::parse_json("[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]").value);
  // A hundred thousand levels are refused, not a crash.
  EXPECT_FALSE(http::parse_json(nested(100000, '[', ']')).value);
}

TEST(Extract, ANulByteOutsideAStringIsNotJson) {
  for (const auto& v : test::with_nul_outside_strings(R"({"a":[1,"x"],"b":{}})")) {
    SCOPED_TRACE(v.name);
    for (const auto& parsed : {http::parse_json(v.text), http::parse_json_strict(v.text)}) {
      EXPECT_FALSE(parsed.value);
      EXPECT_FALSE(parsed.duplicate);
      EXPECT_FALSE(parsed.too_deep);
      EXPECT_EQ(parsed.error.rfind("parse error", 0), 0u) << parsed.error;
    }
  }
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string error;
  } reasons[] = {
      {"{\"a\":1}\0{\"b\":2}"s, "parse error at line 1, column 8: NUL byte outside a string"},
      {"[1,\n 2] \0"s, "parse error at line 2, column 5: NUL byte outside a string"},
      // The first fault in the text is the one named.
      {"2\0]"s + std::string(600, '['), "parse error at line 1, column 2: NUL byte outside a string"},
      {std::string(513, '[') + "\0"s, "parse error at line 1, column 513: nesting deeper than 512 levels"},
      // A syntax error before the NUL or the deep bracket comes first.
      {"{\"app_name\":}\0"s,
       "parse error at line 1, column 13: syntax error while parsing value - unexpected '}'; expected '[', '{', or "
       "a literal"},
      {"x"s + std::string(600, '['), "parse error at line 1, column 1: syntax error while parsing value - invalid "
                                     "literal; last read: 'x'"},
      {"[1e999]\0"s, "number overflow parsing '1e999'"},
      // Text that merely ends early at the NUL has the NUL as its fault.
      {"{\"a\":\0}"s, "parse error at line 1, column 6: NUL byte outside a string"},
      {"[tru\0e]"s, "parse error at line 1, column 5: NUL byte outside a string"},
  };
  for (const auto& c : reasons) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(http::parse_json(c.text).error, c.error);
    EXPECT_EQ(http::parse_json_strict(c.text).error, c.error);
  }
  // Inside a string it is a control character, as the library says.
  auto in_string = http::parse_json("[\"a\0b\"]"s);
  EXPECT_FALSE(in_string.value);
  EXPECT_NE(in_string.error.find("control character U+0000"), std::string::npos) << in_string.error;
  // Escaped, it is text.
  auto escaped = http::parse_json(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.value) << escaped.error;
  EXPECT_EQ((*escaped.value)[0].get<std::string>(), "a\0b"s);
}

TEST(Extract, DuplicateKeysOnlyAmongARecordsOwnFields) {
  const std::vector<std::string> lists = {"messages"};
  const struct {
    const char* text;
    bool refused;
  } cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"messages":[],"tools":[{"type":"function","type":"x"}]})", false},
      {R"({"messages":[{"role":"user","role":"x"}]})", true},
      {R"({"messages":[{"role":"user","tool_calls":[{"id":1,"id":2}]}]})", false},
      {R"({"other":[{"k":1,"k":2}],"messages":[]})", false},
      {R"({"messages":[],"messages":[]})", true},
      {R"([{"a":1,"a":2}])", false},
      {R"({"":1,"":2})", true},
      {R"({"":1,"a":2,"":3})", true},
      {R"({"messages":[{"":1,"":2}]})", true},
      {R"({"":1,"b":2})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = http::parse_json_strict(c.text, lists);
    EXPECT_EQ(!parsed.value, c.refused) << parsed.error;
    EXPECT_EQ(parsed.duplicate, c.refused);
  }
}

TEST(HttpServer, AClientThatLeavesEndsItsRequest) {
  http::ServerOptions o;
  o.watch_client = [](const http::Request& r) { return r.path == "/wait"; };
  SmallServer s(o);
  asio::io_context io;
  const std::string waiting = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    void (*leave)(asio::ip::tcp::socket&);
  } cases[] = {
      {"close", waiting, [](asio::ip::tcp::socket& c) { c.close(); }},
      {"reset", waiting,
       [](asio::ip::tcp::socket& c) {
         c.set_option(asio::socket_base::linger(true, 0));
         c.close();
       }},
      // As with common proxies: a shutdown of the sending side cannot be
      // told from a close.
      {"half-close", waiting, [](asio::ip::tcp::socket& c) { c.shutdown(asio::ip::tcp::socket::shutdown_send); }},
      {"close after its body", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
       [](asio::ip::tcp::socket& c) { c.close(); }},
      {"close after a pipelined request", waiting + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n",
       [](asio::ip::tcp::socket& c) { c.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int abandoned = g_abandoned_waits.load();
    auto sock = connect_with_timeout(io, s.port);
    asio::write(sock, asio::buffer(c.request));
    for (int k = 0; k < 200 && s.server->connections() == 0; ++k) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // the handler is waiting now
    c.leave(sock);
    // The handler is cancelled and the slot freed well before its wait ends.
    for (int k = 0; k < 500 && (g_abandoned_waits.load() == abandoned || s.server->connections() != 0); ++k) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(g_abandoned_waits.load(), abandoned + 1);
    EXPECT_EQ(s.server->connections(), 0u);
  }

  // A client that stays is answered, and what it pipelined meanwhile too,
  // in order.
  auto stays = connect_with_timeout(io, s.port, 10);
  asio::write(stays, asio::buffer(std::string("GET /wait?300 HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(100ms);
  asio::write(stays, asio::buffer(std::string("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  auto got = read_all(stays);
  EXPECT_EQ(count_of(got, "HTTP/1.1 200"), 2u) << got;
  const auto first = got.find("GET /wait?300 "), second = got.find("GET /after ");
  EXPECT_TRUE(first < second && second != std::string::npos) << got;
}

namespace {

// A connection with a small receive buffer that pipelines `request` over and
// over and never reads, until the server stops taking more (or `max_bytes`
// went out, or the server closed it); the bytes sent.
std::size_t pipeline_without_reading(asio::ip::tcp::socket& s, std::uint16_t port, const std::string& request,
                                     std::size_t max_bytes) {
  s.open(asio::ip::tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string batch;
  while (batch.size() < 64 * 1024) batch += request;
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sent < max_bytes && std::chrono::steady_clock::now() < deadline) {
    const auto n = ::send(s.native_handle(), batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // Nothing taken for a while: the server has stopped reading.
    pollfd p{s.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 300) <= 0) break;
  }
  return sent;
}

}  // namespace

TEST(HttpServer, PipeliningClientsThatNeverReadCannotHoldTheCap) {
  http::ServerOptions o;
  o.max_connections = 8;
  // Without eviction the stuck writers would free the cap only when this
  // runs out, well after the new client below was served.
  o.write_timeout = 30s;
  SmallServer s(o);
  asio::io_context io;
  // Large answers (the echo of a long target) fill the buffers in a few
  // hundred requests.
  const std::string request = "GET /" + std::string(7000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr std::size_t kBound = 256 * kMiB;
  // More than the cap, as an attacker would: those not taken yet wait in the
  // listen queue, ahead of the client below.
  std::vector<asio::ip::tcp::socket> flood;
  for (std::size_t i = 0; i < o.max_connections + 4; ++i) {
    // Answers wait behind the unread ones: the server stops reading instead
    // of queueing them.
    EXPECT_LT(pipeline_without_reading(flood.emplace_back(io), s.port, request, kBound), kBound) << i;
  }
  EXPECT_LE(s.server->connections(), o.max_connections);

  const auto start = std::chrono::steady_clock::now();
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), s.port});
  asio::write(client, asio::buffer(std::string("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string got;
  char buf[4096];
  for (pollfd p{client.native_handle(), POLLIN, 0}; ::poll(&p, 1, 30000) == 1;) {
    const auto n = ::recv(client.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  // Served through the stall limit's evictions, not the write timeout's
  // (on a loaded machine a sanitizer build takes seconds for the former).
  EXPECT_LT(std::chrono::steady_clock::now() - start, o.write_timeout / 2);
  // The room was made by closing stuck ones (their unread answers may still
  // sit in their buffers, so the state tells, not a read).
  std::size_t closed = 0;
  for (auto& f : flood) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(f.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        info.tcpi_state != TCP_ESTABLISHED) {
      ++closed;
    }
  }
  EXPECT_GE(closed, 1u);
}

namespace {

// The body of "/big?`size`" read at `rate` after `pause`, as far as it came.
std::string read_big_paced(std::uint16_t port, std::size_t size, std::size_t rate, std::chrono::milliseconds pause,
                           std::chrono::seconds limit, int receive_buffer = 0) {
  const auto got = test::read_paced(
      port, "GET /big?" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", rate, pause,
      limit, receive_buffer);
  const auto body = got.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : got.substr(body + 4);
}

// Where `body` first differs from the answer "/big?`size`" gives, or npos.
std::size_t first_wrong_byte(const std::string& body, std::size_t size) {
  const auto expected = test::patterned(size);
  const auto at = std::mismatch(body.begin(), body.end(), expected.begin(), expected.end());
  return at.first == body.end() && at.second == expected.end() ? std::string::npos
                                                                : static_cast<std::size_t>(at.first - body.begin());
}

}  // namespace

TEST(HttpServer, TheWriteTimeoutBoundsATimeWithoutProgressNotAWholeAnswer) {
  http::ServerOptions o;
  o.write_timeout = 2s;
  SmallServer s(o);

  // One that takes nothing of a large answer is closed once the bound has
  // passed without progress.
  const int stalled = test::connect_loopback(s.port, 16 * 1024);
  ASSERT_GE(stalled, 0);
  const std::string request = "GET /big?" + std::to_string(8 * kMiB) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::send(stalled, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  for (int k = 0; k < 3000 && s.server->connections() == 0; ++k) std::this_thread::sleep_for(10ms);
  for (int k = 0; k < 3000 && s.server->connections() != 0; ++k) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server->connections(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, o.write_timeout);
  ::close(stalled);

  // A steady reader takes four times the bound for its answer, with bytes
  // moving all along: it gets every one.
  const auto body = read_big_paced(s.port, 4 * kMiB, 1024 * 1024 / 2, 0ms, 40s, 64 * 1024);
  EXPECT_EQ(body.size(), 4 * kMiB);
  EXPECT_EQ(first_wrong_byte(body, 4 * kMiB), std::string::npos);
}

TEST(HttpServer, SteadySlowReadersKeepTheirAnswersThroughAFloodOfIdleConnections) {
  http::ServerOptions o;
  // A small cap turns over fast even when a sanitizer slows accepting: the
  // stopped reader below becomes the oldest soon after the stall limit.
  o.max_connections = 64;
  SmallServer s(o);
  // The flood keeps what it opened, so a new connection gets in only by an
  // eviction: closing its oldest would free the slots the server holds and
  // spare the stopped reader below.
  test::IdleFlood flood(s.port, 800, 5000);
  for (int k = 0; k < 2000 && s.server->connections() < o.max_connections; ++k) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.server->connections(), o.max_connections);

  const struct {
    std::size_t rate;
    std::size_t size;
  } readers[] = {
      {256 * 1024, 5 * kMiB},
      {512 * 1024, 6 * kMiB},
      {kMiB, 8 * kMiB},
      {2 * kMiB, 12 * kMiB},
  };
  std::vector<std::future<std::string>> got;
  for (const auto& r : readers) {
    got.push_back(std::async(std::launch::async, [&] { return read_big_paced(s.port, r.size, r.rate, 0ms, 40s); }));
  }
  // One that stops reading for well past the stall limit is closed. Its
  // kernel takes little while it waits, so whatever it gets arrives after
  // the pause, and a busy machine cannot make the pause look short.
  auto stopped = std::async(std::launch::async,
                            [&] { return read_big_paced(s.port, 8 * kMiB, 64 * kMiB, 8s, 20s, 16 * 1024); });
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(readers[i].rate);
    const auto body = got[i].get();
    EXPECT_EQ(body.size(), readers[i].size);
    EXPECT_EQ(first_wrong_byte(body, readers[i].size), std::string::npos);
  }
  EXPECT_LT(stopped.get().size(), 8 * kMiB);
  EXPECT_GT(flood.opened(), 1000u);
}

TEST(HttpServer, PipelinedPartialHeadsCannotHoldTheCap) {
  http::ServerOptions o;
  SmallServer s(o);
  asio::io_context io;
  // Each waits for the rest of its second head, long before the header
  // timeout: at the cap they are idle, the oldest closed first.
  std::vector<asio::ip::tcp::socket> begun;
  for (std::size_t i = 0; i < o.max_connections + 8; ++i) {
    begun.push_back(connect_with_timeout(io, s.port));
    asio::write(begun.back(), asio::buffer(std::string("GET /first HTTP/1.1\r\nHost: x\r\n\r\nG")));
  }

  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), s.port});
  asio::write(client, asio::buffer(std::string("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  pollfd answered{client.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 10000), 1) << "not answered while the others wait for their heads";
  EXPECT_NE(read_all(client).find("GET /new"), std::string::npos);

  // The room was made by closing as many of them as came past the cap, each
  // after its first answer or before its first head; the rest are open.
  std::size_t closed = 0;
  asio::ip::tcp::socket* open = nullptr;
  for (auto& b : begun) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(b.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || errno != EAGAIN) {
      ++closed;
    } else {
      open = &b;
    }
  }
  EXPECT_EQ(closed, begun.size() + 1 - o.max_connections);
  // One still open kept the byte it sent, and is served once its head is whole.
  ASSERT_NE(open, nullptr);
  asio::write(*open, asio::buffer(std::string("ET /kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  EXPECT_NE(read_all(*open).find("GET /kept"), std::string::npos);
}

namespace {

// How a connection of the churn below ends: what it sends, whether it
// waits for some of an answer, whether it resets instead of closing.
struct Ending {
  std::string sends;
  bool reads;
  bool resets;
};

const Ending kEndings[] = {
    {"", false, false},  // closes idle
    {"", false, true},   // resets idle
    {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, false},  // asks and closes
    {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, false},                       // asks, reads, closes
    {"GET /a HTTP/1.1\r\nHo", false, false},                                   // begins a head
    {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGE", false, true},  // asks, begins the next, resets
};

void end_connection(int fd, const Ending& e) {
  if (!e.sends.empty()) ::send(fd, e.sends.data(), e.sends.size(), MSG_NOSIGNAL);
  if (e.reads) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, 2000) == 1) (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  }
  if (e.resets) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
}

// Keeps `keep` connections open, opening new ones as fast as they are taken
// and ending one each time in one of kEndings' ways, until `until`. Mostly
// the oldest ends, the one the cap would close, and mostly by closing while
// idle: its end then races its eviction.
void churn(std::uint16_t port, std::size_t keep, unsigned seed, std::chrono::steady_clock::time_point until) {
  std::mt19937 rng(seed);
  std::deque<int> open;
  while (std::chrono::steady_clock::now() < until) {
    if (const int fd = test::connect_loopback(port); fd >= 0) open.push_back(fd);
    if (open.size() <= keep) continue;
    const std::size_t at = rng() % 4 ? 0 : rng() % open.size();
    const Ending& ending = at == 0 && rng() % 4 ? kEndings[0] : kEndings[rng() % std::size(kEndings)];
    end_connection(open[at], ending);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
  }
  for (int fd : open) ::close(fd);
}

}  // namespace

TEST(HttpServer, TheCapStaysExactWhileConnectionsEndDuringEvictions) {
  http::ServerOptions o;
  SmallServer s(o);
  constexpr unsigned kThreads = 8;
  const auto until = std::chrono::steady_clock::now() + 8s;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back(churn, s.port, (o.max_connections + 64) / kThreads, t + 1, until);
  }
  for (auto& t : threads) t.join();

  // Every one has ended: no slot is still counted.
  for (int k = 0; k < 2000 && s.server->connections() != 0; ++k) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.server->connections(), 0u);

  // The cap admits exactly as many as before, each served, none closed.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (std::size_t i = 0; i < o.max_connections; ++i) {
    held.push_back(connect_with_timeout(io, s.port));
    asio::write(held.back(), asio::buffer(std::string("GET /held HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  std::size_t answered = 0;
  for (auto& h : held) {
    std::string got;
    char buf[512];
    for (pollfd p{h.native_handle(), POLLIN, 0}; got.find("GET /held") == std::string::npos;) {
      if (::poll(&p, 1, 5000) != 1) break;
      const auto n = ::recv(h.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.find("GET /held") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, o.max_connections);
  EXPECT_EQ(s.server->connections(), o.max_connections);
}
