/*
 * Sends requests to a running proxy on a local port and checks the answers and log lines. The
 * fixture tests cover routing, the cross-origin and signing layers, the body limit and connection
 * reuse. The start-up tests poll the state's proxy_serving flag and the captured log, since the
 * server runs alongside the test. Two tables pin down which Origin and Host values are accepted.
 */
#include "proxy/server.hpp"

#include "http/server.hpp"
#include "proxy/middleware/security.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace velk;
using namespace std::chrono_literals;

namespace {
// GoogleTest builds a new fixture object for each test, so each TEST_F gets its own proxy and its
// own ProxyState.
struct ServerFixture : ::testing::Test {
  test::ProxyServer p = test::start_proxy(std::make_shared<proxy::ProxyState>());
};
}  // namespace

TEST_F(ServerFixture, HealthGetHeadPost) {
  auto get = test::request(p.port, {"GET", "/health"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "application/json");
  EXPECT_EQ(get.body, R"({"status":"ok","version":"0.1.0"})");

  auto head = test::request(p.port, {"HEAD", "/health"});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  auto post = test::request(p.port, {"POST", "/health"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  EXPECT_TRUE(post.body.empty());
}

TEST_F(ServerFixture, PreflightAnsweredByCrossOriginLayer) {
  auto r = test::request(p.port, {"OPTIONS", "/pair/init", {{"Origin", "http://localhost:3000"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,PATCH,OPTIONS");
  EXPECT_EQ(r.header("access-control-allow-headers"),
            "content-type,x-app-id,x-local-token,x-request-signature,x-request-timestamp");
  EXPECT_EQ(r.header("vary"), "origin,access-control-request-method,access-control-request-headers");

  // A foreign origin just gets no allow-origin header, which makes a browser withhold the answer
  // from the page. Vary is still sent, so a cache keeps answers for different origins apart.
  auto other = test::request(p.port, {"GET", "/health", {{"Origin", "http://evil.example"}}});
  EXPECT_FALSE(other.has_header("access-control-allow-origin"));
  EXPECT_TRUE(other.has_header("vary"));

  // A preflight to a signed route meets the authentication layer first.
  auto api = test::request(p.port, {"OPTIONS", "/api/status", {{"Origin", "http://localhost"}}});
  // The origin is an allowed one, so the missing header comes from the order of the layers.
  EXPECT_EQ(api.status, 401);
  EXPECT_FALSE(api.has_header("access-control-allow-origin"));
}

TEST_F(ServerFixture, UnmatchedPathWithoutHeadersIsRefusedBySigning) {
  // An unknown path gives 401, not 404, because the signing check answers before the router's
  // result can.
  auto r = test::request(p.port, {"GET", "/nothing-here"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // Merely beginning with a public path passes unchecked, then 404.
  EXPECT_EQ(test::request(p.port, {"GET", "/healthcheck"}).status, 404);
  EXPECT_EQ(test::request(p.port, {"GET", "/pair/initiate"}).status, 404);
}

TEST_F(ServerFixture, DeclaredBodyOverTheLimit) {
  // 10485761 is 10 * 1024 * 1024 + 1. No body bytes follow, so the refusal has to come from the
  // declared length alone.
  std::string raw =
      "POST /pair/init HTTP/1.1\r\nHost: localhost:8443\r\nContent-Type: application/json\r\n"
      "Content-Length: 10485761\r\nConnection: close\r\n\r\n";
  auto r = test::raw_request(p.port, raw);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "length limit exceeded");
}

TEST_F(ServerFixture, KeepAliveServesSeveralRequests) {
  // HTTP/1.1 keeps a connection open by default; only the last request asks for it to be closed.
  std::string one = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string last = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // The second answer would not come back if the connection had been closed.
  auto r = test::raw_request(p.port, one + one + last);
  EXPECT_EQ(r.status, 200);
}

TEST(ProxyServerStart, PortTakenLogsAndRunsOn) {
  auto blocker = test::start_proxy(std::make_shared<proxy::ProxyState>());
  auto state = std::make_shared<proxy::ProxyState>();
  // Capturing has to begin before the start is spawned, or an early failure line could be missed.
  test::LogCapture logs;
  proxy::ServeOptions o;
  o.address = "127.0.0.1:" + std::to_string(blocker.port);
  proxy::spawn_proxy_start(test::test_runtime().executor(), state, o);
  // Waits at most 200 * 5 ms, about one second, and stops as soon as the line appears.
  for (int i = 0; i < 200 && logs.all().find("Failed to start") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  auto all = logs.all();
  EXPECT_NE(all.find("ERROR velk_app: Failed to start proxy server: Address already in use"), std::string::npos)
      << all;
  EXPECT_FALSE(state->proxy_serving.load());
}

TEST(ProxyServerStart, ServingFailureIsNoLongerRunning) {
  auto state = std::make_shared<proxy::ProxyState>();
  test::LogCapture logs;
  auto p = test::start_proxy(state);
  EXPECT_TRUE(state->proxy_serving.load());
  // ASSERT ends the test here, since waiting for the flag is pointless if the listener still
  // works.
  ASSERT_TRUE(test::break_listener(p.port));
  for (int i = 0; i < 200 && state->proxy_serving.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(state->proxy_serving.load());
  // The log is read as soon as the flag drops, so the server must write its error before clearing
  // the flag.
  EXPECT_EQ(logs.count("ERROR velk_app::proxy::server: Server error: "), 1u) << logs.all();
}

TEST(Origin, Table) {
  // The port is optional, but a colon needs digits after it: 65535 passes, while 123456 and an
  // empty port fail. Case, scheme and a trailing slash count too.
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:3000", true},  {"https://127.0.0.1", true},      {"http://127.0.0.1:8443", true},
      {"http://localhost", true},       {"https://localhost:65535", true}, {"http://localhost.evil.com", false},
      {"http://localhost:80a", false},  {"http://localhost/", false},      {"http://LOCALHOST", false},
      {"null", false},                  {"http://localhost:123456", false}, {"http://localhost:", false},
      {"ftp://localhost", false},       {"http://127.0.0.1.nip.io", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(proxy::is_allowed_origin(c.origin), c.allowed);
  }
  EXPECT_FALSE(proxy::is_allowed_origin("http://localhost\x7f"));
}

TEST(HostCheck, Table) {
  // The IPv6 rows differ from the others: with brackets the port is required, and without a port
  // only the bare ::1 passes.
  const struct {
    const char* host;  // nullptr: no header
    int status;
  } cases[] = {
      {"localhost:8443", 200}, {"127.0.0.1:8443", 200}, {"[::1]:8443", 200}, {"localhost", 200},
      {"127.0.0.1", 200},      {"::1", 200},            {"LOCALHOST:8443", 403}, {"localhost:8080", 403},
      {"[::1]", 403},          {"localhost.:8443", 403}, {"evil.com", 403},   {nullptr, 403},
  };
  auto p = test::start_proxy(std::make_shared<proxy::ProxyState>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(none)");
    std::string raw = "GET /health HTTP/1.1\r\n";
    if (c.host) raw += std::string("Host: ") + c.host + "\r\n";
    raw += "Connection: close\r\n\r\n";
    // A new capture for each row keeps an earlier rejection from satisfying this one.
    test::LogCapture logs;
    auto r = test::raw_request(p.port, raw);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Invalid Host header - only localhost connections allowed");
      // The newline pins the end of the value. Without it, the empty value of the row with no
      // header would match any rejection line.
      auto expected = std::string("Rejected request with invalid Host header: ") + (c.host ? c.host : "") + "\n";
      auto all = logs.all();
      EXPECT_NE(all.find(expected), std::string::npos) << all;
    }
  }
}
