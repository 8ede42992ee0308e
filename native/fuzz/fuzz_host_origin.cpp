// The Host and origin tests against their definitions: a Host value passes
// only when it is one of six loop-back forms; an origin only when it is one of
// four loop-back bases, optionally with a port of one to five digits.

#include "fuzz_support.hpp"

#include "proxy/middleware/security.hpp"
#include "proxy/server.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool host_by_definition(std::string_view v) {
  for (std::string_view ok : {"localhost:8443", "127.0.0.1:8443", "[::1]:8443", "localhost", "127.0.0.1", "::1"}) {
    if (v == ok) return true;
  }
  return false;
}

bool origin_by_definition(std::string_view v) {
  for (std::string_view base : {"http://127.0.0.1", "http://localhost", "https://127.0.0.1", "https://localhost"}) {
    if (v == base) return true;
    if (v.size() < base.size() + 2 || v.substr(0, base.size()) != base || v[base.size()] != ':') continue;
    auto port = v.substr(base.size() + 1);
    if (port.size() > 5) continue;
    bool digits = true;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view v(reinterpret_cast<const char*>(data), size);
  velk::fuzz::check(velk::proxy::is_allowed_host(v) == host_by_definition(v), "Host test", std::string(v));
  velk::fuzz::check(velk::proxy::is_allowed_origin(v) == origin_by_definition(v), "origin test", std::string(v));
  return 0;
}
