// Raw request bytes through the whole proxy router, in memory: every answer
// must be a well-formed HTTP response, and no secret may reach the log.
//
// One application is connected with fixed credentials. A request whose
// X-Request-Signature is "sign-me" gets the right signature put in by this
// harness, so inputs reach the layers and routes behind authentication too.

#include "fuzz_support.hpp"

#include "http/message.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "proxy/middleware/auth.hpp"
#include "proxy/server.hpp"
#include "proxy/signing.hpp"
#include "proxy/state.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace velk;

constexpr std::uint64_t kUnixNow = 1700000000;
constexpr const char* kAppId = "fuzz-app";
constexpr const char* kToken = "fuzz-token";
constexpr const char* kSecret = "5ec4e75ec4e75ec4e75ec4e75ec4e75ec4e75ec4e75ec4e75ec4e75ec4e75ec4";

// The monotonic clock moves one second per input, so rate-limit windows roll
// over during a run instead of refusing everything after the first hundred.
class FuzzClock final : public proxy::Clock {
 public:
  proxy::Instant now() const override {
    return proxy::Instant{} + std::chrono::hours(1000) + std::chrono::seconds(ticks_.load());
  }
  std::uint64_t unix_secs() const override { return kUnixNow; }
  void tick() { ++ticks_; }

 private:
  std::atomic<std::int64_t> ticks_{0};
};

struct Harness {
  std::shared_ptr<FuzzClock> clock = std::make_shared<FuzzClock>();
  std::shared_ptr<proxy::ProxyState> state = std::make_shared<proxy::ProxyState>(clock);
  std::shared_ptr<http::Router> router = proxy::create_router(state);
  runtime::Runtime rt{2};
  // The input whose lines the sink sees. A loop writes its lines after the
  // pass that logged them, which may be after the answer is back, so an input
  // ends only once the log is flushed: each line meets its own input.
  std::mutex input_mu;
  std::string current_input;

  Harness() {
    log::Config cfg;
    cfg.colors = false;
    cfg.filter = *log::Filter::parse("trace").first;
    log::reset_for_tests(cfg);
    // Lines are formatted (that is fuzzed too) and checked, then dropped.
    log::set_sink([this](std::string_view line) {
      std::lock_guard guard(input_mu);
      if (line.find(kSecret) != std::string_view::npos &&
          current_input.find(kSecret) == std::string::npos) {
        velk::fuzz::fail("signing secret in the log", line);
      }
    });
    runtime::block_on(rt.executor(), connect_app(state));
  }

  static runtime::Task<void> connect_app(std::shared_ptr<proxy::ProxyState> st) {
    proxy::ConnectedApp app;
    app.app_id = kAppId;
    app.app_name = "Fuzz";
    app.instance_id = "fuzz-instance";
    app.local_token = kToken;
    app.signing_secret = kSecret;
    app.signing_key = proxy::SigningKey::make(kSecret);
    app.expires_at = kUnixNow + 28800;
    app.connected_at = st->clock().now();
    app.last_activity = app.connected_at;
    {
      auto apps = co_await st->connected_apps.write();
      (*apps)[kAppId] = app;
    }
    auto tokens = co_await st->app_ids_by_token.write();
    (*tokens)[kToken] = kAppId;
  }
};

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

http::Request to_request(const bhttp::request<bhttp::string_body>& msg, bool chunked) {
  http::Request req;
  req.method = std::string(msg.method_string());
  req.set_target(std::string(msg.target()));
  req.version = msg.version();
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.peer_address = "127.0.0.1";
  req.peer_port = 50000;
  if (auto cl = msg.find(bhttp::field::content_length); cl != msg.end()) {
    std::uint64_t n = 0;
    auto v = cl->value();
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (e == std::errc() && p == v.data() + v.size()) req.content_length = n;
  }
  req.chunked = chunked;
  req.set_body(msg.body());
  return req;
}

void sign_if_asked(http::Request& req) {
  auto sig = req.headers.get("x-request-signature");
  if (!sig || *sig != "sign-me") return;
  auto ts = req.headers.get("x-request-timestamp");
  std::string timestamp = ts ? std::string(*ts) : std::to_string(kUnixNow);
  std::string path_text = req.path;
  if (req.query) path_text += "?" + *req.query;
  auto payload = proxy::signature_payload(timestamp, req.method, path_text, proxy::sha256_hex(req.body()));
  req.headers.set("x-request-signature", proxy::hmac_sha256_hex(kSecret, payload));
}

runtime::Task<void> handle(std::shared_ptr<http::Router> router, http::Request* req, http::Response* out) {
  *out = co_await router->handle(*req);
}

void check_response(const http::Request& req, http::Response& res) {
  using velk::fuzz::check;
  check(res.status >= 100 && res.status <= 599, "status in range", std::to_string(res.status));
  bool has_type = false;
  for (const auto& [name, value] : res.headers.fields()) {
    check(!name.empty(), "header name not empty");
    for (char c : name) check(velk::fuzz::is_token_char(c), "header name is a token", name);
    check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, "header value on one line",
          name + ": " + value);
    if (http::iequals(name, "content-type")) has_type = true;
  }
  if (!res.body.empty()) check(has_type, "a body carries a content type", res.body.substr(0, 200));
  if (res.status == 405) check(res.headers.has("allow"), "405 names the allowed methods");
  if (auto type = res.headers.get("content-type"); type && *type == "application/json" && !res.body.empty()) {
    check(nlohmann::json::accept(res.body), "JSON answers parse", res.body.substr(0, 200));
  }
  if (req.method == "HEAD" && res.status < 300) check(res.head_only, "HEAD answers carry no body");

  // What the server would write must read back as the same answer.
  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), req.version};
  for (const auto& [n, v] : res.headers.fields()) msg.insert(n, v);
  msg.body() = res.head_only ? std::string() : res.body;
  msg.prepare_payload();
  std::string wire = [&] {
    std::ostringstream os;
    os << msg;
    return os.str();
  }();
  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(asio::buffer(wire), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  check(!ec && parser.is_done(), "the written answer parses", wire.substr(0, 300) + " / " + ec.message());
  check(parser.get().result_int() == static_cast<unsigned>(res.status), "status survives the wire");
  check(parser.get().body() == msg.body(), "body survives the wire");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& h = harness();
  h.clock->tick();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard guard(h.input_mu);
    h.current_input.assign(rest);
  }
  // Pipelined requests on one connection, as the server reads them.
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(h.state->max_body_size);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    if (ec || !parser.is_done()) break;  // the server answers 400/431 or waits for more
    rest.remove_prefix(used);

    http::Request req = to_request(parser.get(), parser.chunked());
    sign_if_asked(req);
    http::Response res;
    runtime::block_on(h.rt.executor(), handle(h.router, &req, &res));
    check_response(req, res);
    if (!parser.get().keep_alive()) break;
  }
  log::flush();
  return 0;
}
