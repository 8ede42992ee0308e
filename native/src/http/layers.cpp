/*
 * Builds two layers that wrap a router's inner chain. The body limit refuses on the declared
 * length alone and reads nothing; what it leaves in the request's body_cap is applied later by
 * Request::read_body. The cross-origin layer decides on the origin before the inner chain runs and
 * writes its headers once the answer is back.
 */
#include "http/layers.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

namespace velk::http {

namespace {

boost::asio::awaitable<Response> limit_body(std::size_t max, Request& req, const Next& next) {
  if (req.content_length && *req.content_length > max) {
    co_return Response::text(413, "length limit exceeded");
  }
  std::size_t cap = req.content_length ? static_cast<std::size_t>(*req.content_length) : max;
  // Taking the minimum means stacked limits only tighten: with max 1000 and a declared length of
  // 200 the cap becomes 200, and an earlier cap of 100 stays 100.
  req.body_cap = std::min({req.body_cap, cap, max});
  co_return co_await next(req);
}

boost::asio::awaitable<Response> apply_cors(const CorsOptions& o, Request& req, const Next& next) {
  std::optional<std::string> allowed_origin;
  if (auto origin = req.headers.get("origin"); origin && o.allow_origin && o.allow_origin(*origin)) {
    // Copied because the view points into the request's headers, which inner code may change
    // before the answer returns.
    allowed_origin = std::string(*origin);
  }
  Response res;
  if (req.method == "OPTIONS") {
    res = Response::empty(200);
    if (allowed_origin) res.headers.add("access-control-allow-origin", *allowed_origin);
    res.headers.add("vary", o.vary);
    res.headers.add("access-control-allow-methods", o.allow_methods);
    res.headers.add("access-control-allow-headers", o.allow_headers);
    co_return res;
  }
  res = co_await next(req);
  // Replaces an allow-origin set further in, whereas vary is added beside existing ones.
  if (allowed_origin) res.headers.set("access-control-allow-origin", *allowed_origin);
  res.headers.add("vary", o.vary);
  co_return res;
}

}  // namespace

Layer body_limit_layer(std::size_t max) {
  return [max](Request& req, const Next& next) { return limit_body(max, req, next); };
}

Layer cors_layer(CorsOptions options) {
  // The options live in the layer, which lives as long as the router.
  return [o = std::move(options)](Request& req, const Next& next) { return apply_cors(o, req, next); };
}

}  // namespace velk::http
