#include "http/router.hpp"

#include "http/layers.hpp"
#include "test_support.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

using namespace velk;
using http::Request;
using http::Response;

namespace {

boost::asio::awaitable<Response> ok_handler(Request&) { co_return Response::text(200, "ok"); }

Response call(const http::Router& router, std::string method, std::string target) {
  return test::run([&]() -> runtime::Task<Response> {
    Request req;
    req.method = method;
    req.set_target(target);
    co_return co_await router.handle(req);
  });
}

boost::asio::awaitable<Response> tag(std::string name, Request& req, const http::Next& next) {
  auto res = co_await next(req);
  res.headers.add("x-layer", name);
  co_return res;
}

}  // namespace

TEST(Router, RoutesMethodsAndFallback) {
  http::Router r;
  r.route("/health", {"GET"}, ok_handler)
      .route("/velk/app/*path", {"GET", "POST", "PUT", "DELETE"}, ok_handler);
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/health", 200, ""},
      {"HEAD", "/health", 200, ""},
      {"POST", "/health", 405, "GET,HEAD"},
      {"GET", "/health?x=1", 200, ""},
      {"GET", "/healthz", 404, ""},
      {"GET", "/velk/app/query", 200, ""},
      {"PATCH", "/velk/app/query", 405, "GET,HEAD,POST,PUT,DELETE"},
      {"GET", "/velk/app/", 404, ""},
      {"GET", "/nope", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = call(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(std::string(res.headers.get("allow").value_or("")), c.allow);
    if (c.status != 200) EXPECT_TRUE(res.body.empty());
  }
  EXPECT_TRUE(call(r, "HEAD", "/health").head_only);
}

TEST(Router, LayersWrapTheFallbackInOrder) {
  http::Router r;
  r.route("/a", {"GET"}, ok_handler);
  r.layers({[](Request& q, const http::Next& n) { return tag("outer", q, n); },
            [](Request& q, const http::Next& n) { return tag("inner", q, n); }});
  for (const char* target : {"/a", "/missing"}) {
    auto res = call(r, "GET", target);
    auto tags = res.headers.get_all("x-layer");
    ASSERT_EQ(tags.size(), 2u) << target;
    EXPECT_EQ(tags[0], "inner");
    EXPECT_EQ(tags[1], "outer");
  }
}
