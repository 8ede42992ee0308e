/*
 * Matches a request's path to a route and runs its handler inside the configured layers. Each
 * change to routes or layers rebuilds one stored chain, which handle then calls for each request.
 * That chain points back at this router, so the router must stay at its address, and route or
 * layers must have run before handle.
 */
#include "http/router.hpp"

#include <memory>

#include <boost/asio/use_awaitable.hpp>

namespace velk::http {

Router& Router::route(std::string pattern, std::vector<std::string> methods, Handler handler) {
  Route r;
  auto star = pattern.find("/*");
  if (star != std::string::npos) {
    r.prefix = pattern.substr(0, star + 1);
    r.param = pattern.substr(star + 2);
  } else {
    r.prefix = std::move(pattern);
  }
  r.methods = std::move(methods);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  rebuild();
  return *this;
}

Router& Router::layers(std::vector<Layer> outer_to_inner) {
  layers_ = std::move(outer_to_inner);
  rebuild();
  return *this;
}

void Router::rebuild() {
  Next next = [this](Request& req) { return dispatch(req); };
  // Each layer receives its inner chain by reference: a request copies no
  // part of the chain (and touches no reference count shared by the loops).
  struct Link {
    Layer layer;
    Next inner;
  };
  // Wraps from the innermost layer outwards, so the first layer in the list ends up outermost and
  // sees the request first.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    auto link = std::make_shared<const Link>(Link{*it, std::move(next)});
    next = [link](Request& req) { return link->layer(req, link->inner); };
  }
  chain_ = std::move(next);
}

const Router::Route* Router::match(const std::string& path) const {
  for (const auto& r : routes_) {
    if (r.param.empty()) {
      if (path == r.prefix) return &r;
    } else if (path.size() > r.prefix.size() && path.compare(0, r.prefix.size(), r.prefix) == 0) {
      return &r;
    }
  }
  return nullptr;
}

boost::asio::awaitable<Response> Router::handle(Request& req) const { return chain_(req); }

boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
  // The route is fixed by path before the method is checked, so a later route with the same path
  // is not tried and the answer is 405.
  const Route* r = match(req.path);
  if (!r) co_return Response::empty(404);
  bool head = req.method == "HEAD";
  bool allowed = false;
  std::string allow;
  for (const auto& m : r->methods) {
    if (m == req.method || (head && m == "GET")) allowed = true;
    if (!allow.empty()) allow += ',';
    allow += m;
    // Methods GET and POST give "GET,HEAD,POST".
    if (m == "GET") allow += ",HEAD";
  }
  if (!allowed) {
    auto res = Response::empty(405);
    res.headers.add("allow", allow);
    co_return res;
  }
  if (!r->param.empty()) req.params[r->param] = req.path.substr(r->prefix.size());
  auto res = co_await r->handler(req);
  // The body is kept, as the server takes the content length from its size.
  if (head) res.head_only = true;
  co_return res;
}

}  // namespace velk::http
