#pragma once
// Generic layers: request-body limit and cross-origin rules.

#include "http/router.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velk::http {

// A declared Content-Length above `max` gets 413 "length limit exceeded";
// otherwise later body reads are capped at the declared length or `max`.
Layer body_limit_layer(std::size_t max);

struct CorsOptions {
  std::function<bool(std::string_view origin)> allow_origin;
  std::string allow_methods;  // sent as given
  std::string allow_headers;
  std::string vary;
};

// Adds allow-origin (for accepted origins) and vary to every answer, and
// answers any OPTIONS request itself as a preflight.
Layer cors_layer(CorsOptions options);

}  // namespace velk::http
