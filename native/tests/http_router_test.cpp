/*
 * Checks request routing and the running time of strict JSON reading. The router tests build a
 * fresh router, push one request at a time through its coroutine handler and inspect the finished
 * response. The reading test builds large JSON texts of about equal size but different shapes,
 * times the parse of each, and compares it with a flat array of numbers timed first in the same
 * process.
 */
#include "http/router.hpp"

#include "http/extract.hpp"
#include "http/layers.hpp"
#include "test_support.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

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

// The header is added only after next has finished, so the layer closest to the handler writes
// first. The name is taken by value because the coroutine keeps its own copy, which outlives the
// temporary made from the caller's literal.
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
  // Registering GET also admits HEAD, which is why Allow shows it right after GET. The query
  // string plays no part in matching, and *path needs at least one character, so "/velk/app/" is a
  // 404 rather than a 405.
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
  // "/missing" has no route, yet must carry both tags: layers also wrap the not-found answer.
  for (const char* target : {"/a", "/missing"}) {
    auto res = call(r, "GET", target);
    auto tags = res.headers.get_all("x-layer");
    ASSERT_EQ(tags.size(), 2u) << target;
    EXPECT_EQ(tags[0], "inner");
    EXPECT_EQ(tags[1], "outer");
  }
}

namespace {

// `open`, then `item` repeated (comma-separated) until the text is about
// `bytes` long, then `close`; `item` may hold "#", replaced by the index.
std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
  std::string out(open);
  out.reserve(bytes + 64);
  // Length is tested before each item, so the text ends on a whole item and may overshoot
  // slightly. With "[", "0", "]" and 4 bytes it grows "[0", "[0,0", then closes as "[0,0]".
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    auto hash = item.find('#');
    if (hash == std::string_view::npos) {
      out += item;
    } else {
      // Only the first "#" is replaced; the index keeps the keys of a wide object distinct.
      out += item.substr(0, hash);
      out += std::to_string(i);
      out += item.substr(hash + 1);
    }
  }
  out += close;
  return out;
}

double seconds_to_read(const std::string& text, std::size_t* items) {
  auto start = std::chrono::steady_clock::now();
  auto parsed = http::parse_json_strict(text, {"messages"});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(parsed.value) << parsed.error;
  // The expectation above does not stop the test, so a failed parse must be kept from being
  // dereferenced; items then stays unchanged.
  if (parsed.value) {
    const auto& v = *parsed.value;
    *items = v.contains("messages") ? v["messages"].size() : v.size();
  }
  return took;
}

}  // namespace

// The unoptimised sanitizer build reads about ten times slower; a fifth of
// the size still takes hours there with a rescan per item.
constexpr bool slow_build() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

TEST(Extract, ReadingTakesTimeInProportionToTheBodysSize) {
  constexpr std::size_t kBytes = (slow_build() ? 2 : 10) << 20;
  std::size_t numbers = 0;
  // The baseline makes the limit follow the machine's speed: 0.1 s here allows each shape 4 s.
  const double flat = seconds_to_read(repeated("[", "0", "]", kBytes), &numbers);
  const struct {
    const char* name;
    std::string text;
  } shapes[] = {
      {"many empty objects", repeated("[", "{}", "]", kBytes)},
      {"many one-key objects", repeated("[", R"({"a":1})", "]", kBytes)},
      {"records of a record list", repeated(R"({"messages":[)", R"({"role":"u"})", "]}", kBytes)},
      {"long array of arrays", repeated("[", "[]", "]", kBytes)},
      {"wide object", repeated("{", R"("k#":0)", "}", kBytes)},
      {"wide object of objects", repeated("{", R"("k#":{})", "}", kBytes)},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::size_t items = 0;
    const double took = seconds_to_read(shape.text, &items);
    std::printf("%-26s %8zu items %7.3f s (flat numbers %7.3f s)\n", shape.name, items, took, flat);
    // Guards against a fast but incomplete read. The longest items take about 13 bytes with their
    // comma, well under 20.
    EXPECT_GT(items, kBytes / 20);
    // Each item's own allocations make these dearer than bare numbers; a
    // rescan per item would take hours at this size.
    EXPECT_LT(took, 30 * flat + 1.0);
  }
}
