// Soak of the proxy's pooled upstream connections over HTTPS: many local
// clients send signed requests through the proxy's router to a stand-in
// Tessmar server that closes its idle connections every 7 s (close_notify,
// its FIN later) and every 20 s writes an answer nobody asked for on each
// idle connection. Every answer must belong to its request, and every
// write must reach the server at most once.
//
//   pool_soak [seconds (900)] [clients (24)]
//
// Prints the figures; exits 1 when an answer was wrong, a write arrived
// twice, or most requests never reached the server (the figures would then
// be of the proxy's refusals, not of the pool). Not part of `make test`
// (see docs/benchmarks.md).

#include "log/log.hpp"
#include "proxy/server.hpp"
#include "proxy/state.hpp"
#include "proxy/upstream.hpp"
#include "signed_calls.hpp"
#include "standin.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velk;
using namespace std::chrono_literals;

constexpr std::size_t kLargeAnswer = 4 << 20;

// An answer the server sends unasked; taken for a request's, it shows as
// one with another id.
const std::string kUnasked =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"id\":\"unasked\"}";

struct Figures {
  std::atomic<std::uint64_t> requests{0}, answered{0}, wrong{0}, unasked_taken{0}, bad_gateway{0}, limited{0},
      other_status{0}, large{0}, writes{0}, send_errors{0};
};

// The rate limit's minute passes every millisecond, on its own: no
// application meets its limit, and nothing the soak does (a slow close or
// write round) can hold the window back. The signatures' wall clock stays.
class RushedClock final : public proxy::Clock {
 public:
  proxy::Instant now() const override { return origin_ + (std::chrono::steady_clock::now() - origin_) * 60000; }
  std::uint64_t unix_secs() const override { return 1700000000; }

 private:
  const proxy::Instant origin_ = std::chrono::steady_clock::now();
};

// How long the server's close or write rounds took.
struct Rounds {
  std::uint64_t count = 0;
  double total_ms = 0, longest_ms = 0;

  template <class F>
  std::size_t time(F round) {
    const auto began = std::chrono::steady_clock::now();
    const std::size_t n = round();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ++count;
    total_ms += ms;
    longest_ms = std::max(longest_ms, ms);
    return n;
  }
  double mean_ms() const { return count ? total_ms / static_cast<double>(count) : 0; }
};

unsigned long long ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// The id a request carries: the last path segment, or for a write the one
// in its body ({"id":"..."}).
std::string id_of(const test::RecordedRequest& r) {
  if (r.method != "POST") return r.path.substr(r.path.rfind('/') + 1);
  const std::string key = "{\"id\":\"";
  if (r.body.rfind(key, 0) != 0 || r.body.size() < key.size() + 2) return {};
  return r.body.substr(key.size(), r.body.size() - key.size() - 2);
}

// What the server answers to the request with `id`; a large one for ids
// that start with "large-".
std::string answer_for(const std::string& id, const std::string& pattern) {
  std::string out = "{\"id\":\"" + id + "\"}";
  if (id.rfind("large-", 0) == 0) out += pattern;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 900;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 24;
  if (seconds <= 0 || clients <= 0) {
    std::fprintf(stderr, "usage: pool_soak [seconds] [clients]\n");
    return 2;
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  log::reset_for_tests({false, *log::Filter::parse("error").first});

  test::TestCa ca;
  ca.trust_in_process();
  test::StandIn tessmar(ca.issue_server_cert());
  const std::string pattern = test::patterned(kLargeAnswer);
  // When the server last began to write unasked answers, and when each
  // request arrived: a request that crossed those writes on the way (sent
  // as the server wrote) cannot tell its answer from the unasked one.
  std::atomic<std::chrono::steady_clock::rep> unasked_at{0};
  std::mutex arrivals_mu;
  std::map<std::string, int> write_arrivals;
  std::map<std::string, std::chrono::steady_clock::time_point> arrived_at;  // each id that reached it
  tessmar.fallback([&](const test::RecordedRequest& r) {
    const std::string id = id_of(r);
    {
      std::lock_guard g(arrivals_mu);
      if (r.method == "POST") ++write_arrivals[id];
      arrived_at[id] = std::chrono::steady_clock::now();
    }
    return test::Reply::json(200, answer_for(id, pattern));
  });
  auto after_unasked = [&](const std::string& id) {
    std::lock_guard g(arrivals_mu);
    auto it = arrived_at.find(id);
    if (it == arrived_at.end()) return std::string("never arrived");
    const auto since = it->second - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(unasked_at.load()));
    return std::to_string(std::chrono::duration<double, std::milli>(since).count()) +
           " ms after the server began its last unasked writes";
  };

  auto state = std::make_shared<proxy::ProxyState>(std::make_shared<RushedClock>());
  state->tessmar_access_token.unsafe_get() = "eyJ.soak-token.sig";
  state->tessmar_base_url.unsafe_get() = tessmar.url();
  proxy::UpstreamClient upstream{30s};
  auto proxy = test::start_proxy_with(state, {&upstream, nullptr});
  std::vector<test::AppCredentials> apps;
  for (int i = 0; i < clients; ++i) apps.push_back(test::connect_app(state, "Soak " + std::to_string(i)));

  Figures fig;
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);

  Rounds close_rounds, write_rounds;  // the server's thread only, until it is joined
  std::thread server_events([&] {
    std::uint64_t closes = 0, unasked = 0;
    for (int tick = 1; !stop.load(); ++tick) {
      std::this_thread::sleep_until(start + std::chrono::seconds(tick));
      // Nothing here reads the records; they would only grow.
      tessmar.clear_requests();
      if (tick % 7 == 0) {
        closes += close_rounds.time([&] { return tessmar.close_idle_connections(0, test::IdleClose::CloseNotifyLateFin); });
      }
      if (tick % 20 == 0) {
        unasked_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
        unasked += write_rounds.time([&] { return tessmar.send_to_idle_connections(kUnasked); });
      }
      if (tick % 60 == 0) {
        std::printf("%4d s: %llu requests, %llu wrong, %llu 502, %llu 429; server closed %llu idle connections "
                    "(longest round %.0f ms), wrote on %llu (longest round %.0f ms)\n",
                    tick, ull(fig.requests.load()), ull(fig.wrong.load()), ull(fig.bad_gateway.load()),
                    ull(fig.limited.load()), ull(closes), close_rounds.longest_ms, ull(unasked),
                    write_rounds.longest_ms);
        std::fflush(stdout);
      }
    }
  });

  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::optional<test::KeepAliveConnection> local;
      for (std::uint64_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
        // A new local connection now and then: it lands on another loop.
        if (n % 10 == 0) local.emplace(proxy.port);
        const std::string id = (n % 10 == 3 ? "large-" : "") + std::to_string(c) + "-" + std::to_string(n);
        test::Call call;
        if (n % 4 == 1) {
          call.method = "POST";
          call.target = "/api/execute";
          call.headers = {{"Content-Type", "application/json"}};
          call.body = "{\"id\":\"" + id + "\"}";
          ++fig.writes;
        } else {
          call.target = "/api/reports/" + id;
        }
        test::HttpReply got;
        try {
          got = local->send(test::signed_call(*state, apps[c], call));
        } catch (const std::exception& e) {
          ++fig.send_errors;
          std::fprintf(stderr, "client %d: %s\n", c, e.what());
          local.emplace(proxy.port);
          continue;
        }
        ++fig.requests;
        if (got.status == 502) {
          ++fig.bad_gateway;
          std::fprintf(stderr, "502 for %s %s: %s\n", call.method.c_str(), id.c_str(), got.body.c_str());
        } else if (got.status == 429) {
          ++fig.limited;  // refused before the pool; one line per refusal would drown the rest
        } else if (got.status != 200) {
          ++fig.other_status;
          std::fprintf(stderr, "%d for %s %s: %s\n", got.status, call.method.c_str(), id.c_str(),
                       got.body.substr(0, 200).c_str());
        } else if (got.body != answer_for(id, pattern)) {
          ++fig.wrong;
          if (got.body == "{\"id\":\"unasked\"}") ++fig.unasked_taken;
          std::fprintf(stderr, "wrong answer for %s %s (%s): %s\n", call.method.c_str(), id.c_str(),
                       after_unasked(id).c_str(), got.body.substr(0, 80).c_str());
        } else {
          ++fig.answered;
          if (id.rfind("large-", 0) == 0) ++fig.large;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  stop.store(true);
  server_events.join();

  int written_twice = 0;
  std::uint64_t reached = 0;
  {
    std::lock_guard g(arrivals_mu);
    for (const auto& [id, n] : write_arrivals) written_twice += n > 1;
    reached = arrived_at.size();
  }
  const std::uint64_t sent = fig.requests.load() + fig.send_errors.load();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "pool soak: %.0f s, %d clients: %llu requests (%llu writes), %llu answered right (%llu of 4 MiB), "
      "%llu wrong answers (%llu of them the unasked one), %llu 502, %llu other statuses, "
      "%d writes that reached the server twice; "
      "%zu upstream connections\n",
      took, clients, ull(fig.requests.load()), ull(fig.writes.load()), ull(fig.answered.load()),
      ull(fig.large.load()), ull(fig.wrong.load()), ull(fig.unasked_taken.load()), ull(fig.bad_gateway.load()),
      ull(fig.other_status.load() + fig.limited.load()), written_twice, tessmar.connections());
  std::printf("apart: %llu of the requests were refused by the rate limit (429), %llu local sends failed; "
              "%llu requests reached the server\n",
              ull(fig.limited.load()), ull(fig.send_errors.load()), ull(reached));
  std::printf("server rounds: %llu closes of the idle connections, %.0f ms on average, %.0f ms the longest; "
              "%llu unasked writes, %.0f ms on average, %.0f ms the longest\n",
              ull(close_rounds.count), close_rounds.mean_ms(), close_rounds.longest_ms, ull(write_rounds.count),
              write_rounds.mean_ms(), write_rounds.longest_ms);
  const bool pool_measured = reached * 2 >= sent;
  if (!pool_measured) {
    std::printf("pool soak FAILED: only %llu of %llu requests reached the server; the figures are not of the pool\n",
                ull(reached), ull(sent));
  }
  std::fflush(stdout);
  // The runtime's loops still hold the proxy; leave without tearing it down.
  std::_Exit(fig.wrong.load() == 0 && written_twice == 0 && pool_measured ? 0 : 1);
}
