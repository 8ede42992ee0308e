// Native half of `make bench` (bench/run.py drives it):
//
//   velk_bench serve --workers N --apps N --creds FILE --port-file FILE [--upstream URL]
//     Serves the proxy router on 127.0.0.1 (ephemeral port), set up as the
//     application's server, with N workers and N connected applications,
//     whose credentials go to FILE, one "app_id local_token signing_secret"
//     line each; with an upstream, the Tessmar slots point at it. Runs until
//     SIGTERM.
//
//   velk_bench auth [--seconds S]
//     Per-request cost of the authentication layer against a bare SHA-256 of
//     the same body, for 1 KiB, 1 MiB and 10 MiB; one JSON line per size.

#include "http/server.hpp"
#include "log/log.hpp"
#include "proxy/middleware/auth.hpp"
#include "proxy/random.hpp"
#include "proxy/signing.hpp"
#include "proxy/server.hpp"
#include "proxy/state.hpp"
#include "runtime/runtime.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, std::string> parse_flags(int argc, char** argv, int from) {
  std::map<std::string, std::string> out;
  for (int i = from; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  return out;
}

std::string flag(const std::map<std::string, std::string>& f, const std::string& name, std::string fallback) {
  auto it = f.find(name);
  return it == f.end() ? fallback : it->second;
}

runtime::Task<std::vector<proxy::ConnectedApp>> connect_apps(std::shared_ptr<proxy::ProxyState> state, int n) {
  std::vector<proxy::ConnectedApp> made;
  for (int i = 0; i < n; ++i) {
    proxy::ConnectedApp app;
    app.app_id = proxy::uuid_v4();
    app.app_name = "bench " + std::to_string(i);
    app.instance_id = "bench-" + std::to_string(i);
    app.local_token = proxy::random_hex(32);
    app.signing_secret = proxy::random_hex(32);
    app.signing_key = proxy::SigningKey::make(app.signing_secret);
    app.expires_at = state->clock().unix_secs() + 28800;
    app.connected_at = state->clock().now();
    app.last_activity = app.connected_at;
    made.push_back(app);
  }
  {
    auto apps = co_await state->connected_apps.write();
    for (const auto& a : made) (*apps)[a.app_id] = a;
  }
  {
    auto tokens = co_await state->app_ids_by_token.write();
    for (const auto& a : made) (*tokens)[a.local_token] = a.app_id;
  }
  co_return made;
}

runtime::Task<void> set_upstream(std::shared_ptr<proxy::ProxyState> state, std::string url) {
  {
    auto token = co_await state->tessmar_access_token.write();
    *token = "bench-access-token";
  }
  auto base = co_await state->tessmar_base_url.write();
  *base = url;
}

int serve(const std::map<std::string, std::string>& f) {
  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  log::install(log::config_from_env());
  runtime::Runtime rt(static_cast<unsigned>(std::stoi(flag(f, "--workers", "4"))));
  auto state = std::make_shared<proxy::ProxyState>();

  std::vector<proxy::ConnectedApp> apps;
  runtime::block_on(rt.executor(), [](auto st, int n, auto* out) -> runtime::Task<void> {
    *out = co_await connect_apps(st, n);
  }(state, std::stoi(flag(f, "--apps", "0")), &apps));
  if (auto up = flag(f, "--upstream", ""); !up.empty()) runtime::block_on(rt.executor(), set_upstream(state, up));

  std::ofstream creds(flag(f, "--creds", "/dev/null"));
  for (const auto& a : apps) creds << a.app_id << ' ' << a.local_token << ' ' << a.signing_secret << '\n';
  creds.close();

  auto router = proxy::create_router(state);
  // Set up as the application's, so the figures measure what ships.
  http::Server server(rt.executor(), [router](http::Request& req) { return router->handle(req); },
                      proxy::proxy_server_options());
  if (auto ec = server.bind("127.0.0.1:0")) {
    std::fprintf(stderr, "bind failed: %s\n", ec.message().c_str());
    return 1;
  }
  server.serve();
  {
    // Written whole, then renamed, so the driver never reads half a number.
    auto path = flag(f, "--port-file", "/dev/stdout");
    std::ofstream(path + ".tmp") << server.port() << '\n';
    std::rename((path + ".tmp").c_str(), path.c_str());
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server.close();
  rt.stop();
  return 0;
}

// The monotonic clock jumps forward on request, so the per-application rate
// limit opens a fresh window instead of refusing the run.
class JumpClock final : public proxy::Clock {
 public:
  proxy::Instant now() const override { return std::chrono::steady_clock::now() + std::chrono::seconds(jumped_.load()); }
  std::uint64_t unix_secs() const override { return proxy::now_secs(); }
  void jump() { jumped_ += 61; }

 private:
  std::atomic<std::int64_t> jumped_{0};
};

struct AuthRun {
  double auth_ns = 0;  // per request, best round
  double hash_ns = 0;
  std::uint64_t passed = 0;
};

runtime::Task<void> auth_rounds(std::shared_ptr<proxy::ProxyState> state, std::shared_ptr<JumpClock> clock,
                                proxy::ConnectedApp app, std::size_t size, double seconds, AuthRun* out) {
  std::string body(size, '\0');
  std::mt19937_64 rng(size);
  for (auto& c : body) c = static_cast<char>(rng());

  http::Request req;
  req.method = "POST";
  req.set_target("/api/execute");
  req.headers.add("Host", "localhost:8443");
  req.headers.add("Content-Type", "application/octet-stream");
  const std::string ts = std::to_string(clock->unix_secs());
  auto payload = proxy::signature_payload(ts, "POST", "/api/execute", proxy::sha256_hex(body));
  req.headers.add("X-App-ID", app.app_id);
  req.headers.add("X-Local-Token", app.local_token);
  req.headers.add("X-Request-Timestamp", ts);
  req.headers.add("X-Request-Signature", proxy::hmac_sha256_hex(app.signing_secret, payload));
  req.content_length = size;
  req.set_body(std::move(body));

  http::Next inner = [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::empty(200);
  };
  // Enough iterations per round for a few tens of milliseconds.
  const int per_round = static_cast<int>(std::clamp<std::size_t>((64u << 20) / std::max<std::size_t>(size, 1), 4, 20000));
  unsigned char md[SHA256_DIGEST_LENGTH];
  out->auth_ns = out->hash_ns = 1e300;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  clock->jump();  // a window of its own for this size
  int used_in_window = 0;
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      if (++used_in_window > 100) {
        clock->jump();
        used_in_window = 1;
      }
      auto res = co_await proxy::auth_middleware(state, req, inner);
      if (res.status == 200) ++out->passed;
    }
    auto t1 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      SHA256(reinterpret_cast<const unsigned char*>(req.body().data()), req.body().size(), md);
    }
    auto t2 = Clock::now();
    out->auth_ns = std::min(out->auth_ns, std::chrono::duration<double, std::nano>(t1 - t0).count() / per_round);
    out->hash_ns = std::min(out->hash_ns, std::chrono::duration<double, std::nano>(t2 - t1).count() / per_round);
  }
}

int auth(const std::map<std::string, std::string>& f) {
  const double seconds = std::stod(flag(f, "--seconds", "2"));
  runtime::Runtime rt(1);
  auto clock = std::make_shared<JumpClock>();
  auto state = std::make_shared<proxy::ProxyState>(clock);
  std::vector<proxy::ConnectedApp> apps;
  runtime::block_on(rt.executor(), [](auto st, auto* out) -> runtime::Task<void> {
    *out = co_await connect_apps(st, 1);
  }(state, &apps));
  for (std::size_t size : {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{10} << 20}) {
    AuthRun r;
    runtime::block_on(rt.executor(), auth_rounds(state, clock, apps[0], size, seconds, &r));
    std::printf("{\"size\": %zu, \"auth_ns\": %.1f, \"sha256_ns\": %.1f, \"passed\": %llu}\n", size, r.auth_ns,
                r.hash_ns, static_cast<unsigned long long>(r.passed));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velk_bench serve|auth [flags]\n");
    return 2;
  }
  auto flags = parse_flags(argc, argv, 2);
  if (std::strcmp(argv[1], "serve") == 0) return serve(flags);
  if (std::strcmp(argv[1], "auth") == 0) return auth(flags);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
