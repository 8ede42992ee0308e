#include "proxy/server.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace velk;

TEST(ProxyServer, HealthAnswersJson) {
  auto p = test::start_proxy(std::make_shared<proxy::ProxyState>());
  auto r = test::request(p.port, {"GET", "/health"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"status":"ok","version":"0.1.0"})");
}

TEST(ProxyServer, RouterInMemory) {
  auto router = proxy::create_router(std::make_shared<proxy::ProxyState>());
  auto res = test::run([&]() -> runtime::Task<http::Response> {
    http::Request req;
    req.method = "GET";
    req.set_target("/health");
    req.headers.add("host", "localhost");
    co_return co_await router->handle(req);
  });
  EXPECT_EQ(res.status, 200);
}
