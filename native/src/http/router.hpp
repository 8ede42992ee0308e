#pragma once
// Routes and layers. A layer answers early or awaits `next` and adjusts the
// answer; the router is the innermost `next`, fallback included, so every
// request meets every layer.

#include "http/message.hpp"

#include <functional>
#include <string>
#include <vector>

namespace velk::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Next = Handler;
// `next` is the router's own inner chain, which lives as long as the router:
// a layer may hold on to the reference until its answer is made.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Next&)>;

class Router {
 public:
  // `pattern` is an exact path, or a prefix ending in "/*name" that matches
  // any non-empty rest (given to the handler as params[name]).
  Router& route(std::string pattern, std::vector<std::string> methods, Handler handler);

  // Layers from the outermost to the innermost.
  Router& layers(std::vector<Layer> outer_to_inner);

  boost::asio::awaitable<Response> handle(Request& req) const;

  // Routing alone, without layers (GET answers HEAD, 404 and 405 rules).
  boost::asio::awaitable<Response> dispatch(Request& req) const;

 private:
  struct Route {
    std::string prefix;     // exact path, or the prefix before the wildcard
    std::string param;      // wildcard name; empty for an exact route
    std::vector<std::string> methods;
    Handler handler;
  };
  const Route* match(const std::string& path) const;
  void rebuild();

  std::vector<Route> routes_;
  std::vector<Layer> layers_;
  Next chain_;
};

}  // namespace velk::http
