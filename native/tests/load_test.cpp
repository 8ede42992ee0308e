// Load and fault behaviour of the proxy server: idle and slow clients cannot
// pin it, and many concurrent commands and signed requests all finish.

#include "proxy/server.hpp"

#include "http/server.hpp"
#include "platform/platform.hpp"
#include "proxy/commands.hpp"
#include "proxy/handlers/pairing.hpp"
#include "proxy/handlers/proxy.hpp"
#include "proxy/upstream.hpp"
#include "shell/dispatcher.hpp"
#include "standin.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <thread>

using namespace velk;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Both ends of a thousand connections live in this process.
void raise_descriptor_limit() { platform::raise_open_files_limit(); }

// The connect blocks and throws on failure, so a test that can't reach its server ends there. `io`
// is never run; it only has to exist for the sockets, whose calls here are all synchronous.
tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// Waits up to `timeout` for the peer to close; true when it did.
bool closed_by_peer(tcp::socket& s, std::chrono::milliseconds timeout) {
  // A timeout and a failed `poll` both give false, so false means "no close seen", not "still
  // healthy". `poll` wakes for end of stream and for errors as well as for data.
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // Zero is an orderly close and -1 covers a reset, so both count as closed. If the peer sent data
  // instead, the answer is false and one byte of that data has been consumed.
  return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
}

// Sends one request on an open connection and reads the status line.
int status_on(tcp::socket& s, const std::string& target) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string got;
  char buf[512];
  boost::system::error_code ec;
  // Stops once the status line is complete, without waiting for headers or body. On an error or
  // end of stream the loop keeps what has arrived and leaves the decision to the length check.
  while (got.find("\r\n") == std::string::npos) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  // In "HTTP/1.1 200 OK" the first nine characters are the version and a blank, so `substr(9, 3)`
  // is "200". A shorter answer gives 0, which matches no expected status.
  return got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
}

// The proxy router on a server of our own, so timeouts can be short.
struct ShortTimeoutProxy {
  // Declaration order matters: the router is built from `state`, and `server` comes last so that
  // it is destroyed first, while the other two still exist.
  std::shared_ptr<proxy::ProxyState> state = std::make_shared<proxy::ProxyState>();
  std::shared_ptr<http::Router> router = proxy::create_router(state);
  std::unique_ptr<http::Server> server;

  explicit ShortTimeoutProxy(std::chrono::milliseconds header_timeout) {
    http::ServerOptions o;
    o.header_timeout = header_timeout;
    // The handler holds its own shared pointer to the router, so its lifetime does not hang on
    // this struct's member.
    auto r = router;
    server = std::make_unique<http::Server>(test::test_runtime().executor(),
                                            [r](http::Request& req) { return r->handle(req); }, o);
    // Port 0 lets the system pick a free port, which `port()` reports afterwards. A bind failure
    // throws out of the constructor, so a test never gets an object whose server isn't listening.
    auto ec = server->bind("127.0.0.1:0");
    if (ec) throw std::runtime_error(ec.message());
    server->serve();
  }
  std::uint16_t port() const { return server->port(); }
};

}  // namespace

// Holds 1100 connections open with both ends in this process, about 2200 descriptors, which is why
// the limit is raised before the first connect.
TEST(Load, HealthAnswersBesideAThousandIdleAndSlowClients) {
  raise_descriptor_limit();
  auto state = std::make_shared<proxy::ProxyState>();
  auto p = test::start_proxy(state);
  asio::io_context io;

  std::vector<tcp::socket> idle;
  // Keeping the sockets in the vector keeps them open. The order of opening is also the order in
  // the vector, so `front()` is the oldest connection and `back()` the newest idle one.
  for (int i = 0; i < 1000; ++i) idle.push_back(connect_to(io, p.port));
  // Slow clients: a head begun and never finished.
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(connect_to(io, p.port));
    // The text stops inside a header value, with no blank line to end the head, so the server
    // can't treat it as a whole request.
    asio::write(slow.back(), asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nX-Pad: ")));
  }

  for (int i = 0; i < 20; ++i) {
    auto r = test::request(p.port, {"GET", "/health"});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","version":"0.1.0"})");
  }
  // Past the connection cap the oldest idle ones made room; the newest are
  // still served.
  EXPECT_TRUE(closed_by_peer(idle.front(), 2000ms));
  // This connection is older than the hundred slow ones but newer than 999 idle ones, and it has
  // sent nothing until now.
  EXPECT_EQ(status_on(idle.back(), "/health"), 200);
}

TEST(Load, HeaderTimeoutCutsOffIdleAndTricklingClients) {
  ShortTimeoutProxy p(300ms);
  asio::io_context io;

  auto idle = connect_to(io, p.port());
  // Five seconds is only the upper bound; `poll` returns as soon as the close arrives, normally
  // after about 300 ms.
  EXPECT_TRUE(closed_by_peer(idle, 5s));

  // One byte every 20 ms keeps the socket busy; the deadline is for the whole
  // head, not per read, so the client is still cut off.
  auto trickle = connect_to(io, p.port());
  // At 20 ms a byte the 4000 bytes of padding alone would take 80 seconds, so the loop can't run
  // out of head before its own 5 s limit ends it.
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nX-Pad: " + std::string(4000, 'a');
  auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  bool closed = false;
  while (sent < head.size() && std::chrono::steady_clock::now() - start < 5s) {
    // `MSG_NOSIGNAL` turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test process instead of setting `closed`.
    if (::send(trickle.native_handle(), head.data() + sent, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    ++sent;
    // Doubles as the pause between bytes: it waits up to 20 ms and returns early when the server
    // closes.
    if (closed_by_peer(trickle, 20ms)) {
      closed = true;
      break;
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  // `start` is taken after the connect, so the server's 300 ms may already have been running; the
  // bound of 250 ms leaves room for that. The upper bound lies below the loop's 5 s limit, so a
  // loop that merely ran out of time fails here too.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 4s);

  auto r = test::request(p.port(), {"GET", "/health"});
  EXPECT_EQ(r.status, 200);
}

namespace {

// Counts answers and lets the test wait for all of them with a deadline, so a
// deadlock fails the test instead of hanging it.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void done() {
    std::lock_guard g(mu_);
    // The count changes and the wake-up is sent under the mutex, so a waiter can't slip between
    // the two and miss it. A waiter also needs the mutex to return, so it can't leave before `cv_`
    // has been used.
    if (--left_ == 0) cv_.notify_all();
  }
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock g(mu_);
    // The predicate covers answers that all came before the wait began as well as spurious
    // wake-ups. The result is false only when the time ran out with answers still due.
    return cv_.wait_for(g, timeout, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

}  // namespace

TEST(Load, ConcurrentCommandsAndSignedRequestsAllFinish) {
  // The state and the signing code below read the same clock object, so the timestamps in the
  // signed headers agree with the time the proxy sees.
  auto clock = std::make_shared<test::ManualClock>();
  auto state = std::make_shared<proxy::ProxyState>(clock);
  auto p = test::start_proxy(state);

  // This gives 16 × 25 = 400 signed requests, run beside 20 approvals and their revocations.
  constexpr int kApps = 16, kPerApp = 25, kPending = 20;
  std::vector<test::Credentials> apps;
  for (int i = 0; i < kApps; ++i) {
    proxy::reset_pairing_attempts();
    apps.push_back(test::pair_app(p.port, state, "App " + std::to_string(i), "load-" + std::to_string(i)));
  }
  test::run([&]() -> runtime::Task<void> {
    auto pending = co_await state->pending_pairings.write();
    for (int i = 0; i < kPending; ++i) {
      // The codes stand for 10000000 to 10000019. The approval loop below builds them again from
      // the same numbers, so both places must change together.
      auto code = proxy::format_pairing_code(static_cast<std::uint32_t>(10000000 + i));
      (*pending)["wave-" + std::to_string(i)] = {code, "Wave " + std::to_string(i), "wave-" + std::to_string(i),
                                                 clock->now()};
    }
  });

  // Signed requests: one client thread per application.
  std::atomic<int> passed_auth{0};
  std::vector<std::future<void>> clients;
  for (int i = 0; i < kApps; ++i) {
    // `std::launch::async` forces a real thread. A deferred task would make `wait_for` below
    // report `deferred` rather than `ready`. `i` is captured by value because the loop goes on
    // changing it.
    clients.push_back(std::async(std::launch::async, [&, i] {
      for (int k = 0; k < kPerApp; ++k) {
        // The query takes part in the signed target, so a client's 25 requests differ even if the
        // clock gives them the same timestamp.
        const std::string target = "/load/probe?n=" + std::to_string(k);
        auto ts = std::to_string(clock->unix_secs());
        auto r = test::request(p.port, {"GET", target, test::signed_headers(apps[i], "GET", target, "", ts)});
        if (r.status == 404) ++passed_auth;  // through every layer to the router
      }
    }));
  }

  // Meanwhile the desktop commands, through the dispatcher as the shell calls them.
  std::mutex ids_mu;
  std::vector<std::string> approved_ids;
  std::atomic<int> failures{0};
  // Sends one command and counts its answer on `cd`. The callback may run after this lambda has
  // returned, so it copies `name`, while `cd` is held by reference and must outlive the answer.
  auto fire = [&](Countdown& cd, const std::string& name, nlohmann::json args) {
    bool known = shell::invoke_handler(state, name, std::move(args), [&, name](bool ok, nlohmann::ordered_json v) {
      if (!ok) ++failures;
      if (ok && name == "approve_pairing") {
        std::lock_guard g(ids_mu);
        approved_ids.push_back(v.get<std::string>());
      }
      // Has to come after the id is stored. Once `first.wait` succeeds, all approvals have
      // finished with `approved_ids`, so the test can walk through it without taking `ids_mu`.
      cd.done();
    });
    // A failed ASSERT leaves only this lambda, not the test; the test goes on to the next command.
    ASSERT_TRUE(known) << name;
  };
  // 20 approvals plus three queries in each of 100 rounds make 320 answers. The approvals fall
  // into the first 20 rounds, mixed with reads of the same tables.
  Countdown first(kPending + 300);
  for (int i = 0; i < 100; ++i) {
    if (i < kPending) fire(first, "approve_pairing", {{"pairingCode", proxy::format_pairing_code(10000000 + i)}});
    fire(first, "get_connected_apps", nlohmann::json::object());
    fire(first, "get_pending_pairings", nlohmann::json::object());
    fire(first, "get_proxy_status", nlohmann::json::object());
  }
  ASSERT_TRUE(first.wait(120s)) << "commands did not finish";
  // 20 revocations plus 100 queries. The number presumes that all 20 approvals delivered an id;
  // with 19 ids only 119 answers could come and the wait would time out.
  Countdown second(kPending + 100);
  for (const auto& id : approved_ids) fire(second, "revoke_app", {{"appId", id}});
  for (int i = 0; i < 100; ++i) fire(second, "get_connected_apps", nlohmann::json::object());
  ASSERT_TRUE(second.wait(120s)) << "revocations did not finish";

  for (auto& c : clients) ASSERT_EQ(c.wait_for(120s), std::future_status::ready) << "signed requests did not finish";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(approved_ids.size(), static_cast<std::size_t>(kPending));
  EXPECT_EQ(passed_auth.load(), kApps * kPerApp);

  // No count was lost and the revoked applications left every table.
  test::run([&]() -> runtime::Task<void> {
    auto connected = co_await state->connected_apps.read();
    EXPECT_EQ(connected->size(), static_cast<std::size_t>(kApps));
    // `at` throws if a paired application has gone missing. A count of exactly 25 shows that
    // concurrent updates were not lost and that pairing itself was not counted.
    for (const auto& c : apps) EXPECT_EQ(connected->at(c.app_id).request_count, static_cast<std::uint64_t>(kPerApp));
  });
  test::run([&]() -> runtime::Task<void> {
    auto tokens = co_await state->app_ids_by_token.read();
    EXPECT_EQ(tokens->size(), static_cast<std::size_t>(kApps));
  });
}

// Upstream faults through the forwarding route: each gets its 502 text, and
// the proxy goes on serving.

TEST(Load, UpstreamFaultsGive502AndTheProxyStaysUp) {
  auto clock = std::make_shared<test::ManualClock>();
  auto state = std::make_shared<proxy::ProxyState>(clock);
  auto p = test::start_proxy(state);
  proxy::reset_pairing_attempts();
  auto app = test::pair_app(p.port, state, "Faults", "faults-1");
  test::StandIn upstream;
  test::run([&]() -> runtime::Task<void> {
    {
      // The inner scope gives up the write access to the token before the one to the base URL is
      // requested, so the two are not held together.
      auto token = co_await state->tessmar_access_token.write();
      *token = "access-token";
    }
    auto base = co_await state->tessmar_base_url.write();
    *base = upstream.url();
  });

  struct Case {
    test::Fault fault;
    const char* text;
  };
  // The text depends on how far the answer got: a reset in the middle of the body is a read
  // failure, while garbage or a bare close never yields a usable head.
  const Case cases[] = {
      {test::Fault::ResetMidBody, "Failed to read tessmar response"},
      {test::Fault::Garbage, "Failed to reach tessmar API"},
      {test::Fault::CloseWithoutAnswer, "Failed to reach tessmar API"},
  };
  for (const auto& c : cases) {
    // Leading blanks are legal JSON, so the 4098 bytes would be a valid answer if they arrived
    // whole. The length leaves a body that can break off in the middle.
    test::Reply reply = test::Reply::json(200, std::string(4096, ' ') + "{}");
    reply.fault = c.fault;
    upstream.on("/api/status", reply);
    auto ts = std::to_string(clock->unix_secs());
    auto r = test::request(p.port, {"GET", "/api/status", test::signed_headers(app, "GET", "/api/status", "", ts)});
    EXPECT_EQ(r.status, 502) << c.text;
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(test::request(p.port, {"GET", "/health"}).status, 200);
  }
  // The same route, state and application with a healthy upstream: the earlier faults must not
  // have left anything behind that spoils later forwarding.
  upstream.on("/api/status", test::Reply::json(200, R"({"ok":true})"));
  auto ts = std::to_string(clock->unix_secs());
  auto r = test::request(p.port, {"GET", "/api/status", test::signed_headers(app, "GET", "/api/status", "", ts)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
}

// A stalled upstream, with the forwarding client's time limit shortened.
TEST(Load, StalledUpstreamRunsIntoTheTimeLimit) {
  auto state = std::make_shared<proxy::ProxyState>();
  test::StandIn upstream;
  test::run([&]() -> runtime::Task<void> {
    {
      auto token = co_await state->tessmar_access_token.write();
      *token = "access-token";
    }
    auto base = co_await state->tessmar_base_url.write();
    *base = upstream.url();
  });
  // The client is handed straight to `proxy_request`, with no server or pairing in between, which
  // is how this test can use a limit of 300 ms.
  proxy::UpstreamClient client(300ms);

  struct Case {
    test::Fault fault;
    const char* text;
  };
  const Case cases[] = {
      {test::Fault::StallBeforeHead, "Failed to reach tessmar API"},
      {test::Fault::StallAfterHead, "Failed to read tessmar response"},
  };
  for (const auto& c : cases) {
    test::Reply reply = test::Reply::json(200, std::string(4096, ' ') + "{}");
    reply.fault = c.fault;
    upstream.on("/api/status", reply);
    http::Request req;
    req.method = "GET";
    req.set_target("/api/status");
    auto start = std::chrono::steady_clock::now();
    auto res = test::run([&]() { return proxy::proxy_request(state, req, client); });
    EXPECT_EQ(res.status, 502) << c.text;
    EXPECT_EQ(res.body, c.text);
    // Far above the 300 ms limit, to allow for a busy machine, yet low enough to show that the
    // call did not simply sit out a long stall.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

namespace {

constexpr const char* kChildVar = "VELK_LOAD_TEST_CHILD";
// Must stay below the 1100 connections the parent opens, or the limit would never be reached.
constexpr rlim_t kDesktopSoftLimit = 1024;

// This suite run again as a child process that serves the proxy under a
// desktop's usual soft limit of open files, so only the server's own
// descriptors count against it.
struct ProxyChild {
  pid_t pid = -1;
  // `out` is the read end of the child's standard output and `in` the write end of its standard
  // input. Both are named from the parent's side.
  int out = -1;
  int in = -1;
  std::uint16_t port = 0;

  ProxyChild() {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_parent[1], 1);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    // The child must not keep the parent's ends. If it held the write end of its own input, that
    // input would never end and the child would wait forever.
    posix_spawn_file_actions_addclose(&fa, to_parent[0]);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=LoadChild.ServesAtTheSoftLimit";
    std::string env = std::string(kChildVar) + "=1";
    // `argv` and `envp` want writable `char*`, so the strings are named locals that live until
    // `posix_spawn` has returned.
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    // After this the parent drops its copies of the child's ends. With the write end still open
    // here, reading `out` would never reach its end, even after the child had gone.
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_parent[1]);
    ::close(to_child[0]);
    out = to_parent[0];
    in = to_child[1];
    // The child names its port on a line of its own.
    std::string seen;
    char c;
    // Reads byte by byte past the test framework's own output until the port line is complete. If
    // the child ends first, `read` returns 0 and `port` stays 0, which the test checks.
    while (port == 0 && ::read(out, &c, 1) == 1) {
      seen += c;
      auto at = seen.find("VELK_PORT=");
      // Waits for the newline so that a half-read number such as "43" of "43210" isn't taken.
      // "VELK_PORT=" is ten characters long, hence the offset.
      if (c == '\n' && at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(seen.substr(at + 10)));
    }
  }
  ~ProxyChild() {
    ::close(in);  // the child ends when its input does
    std::string rest;
    char buf[4096];
    // Draining the output keeps the child from blocking on a full pipe while it prints its last
    // lines. The loop ends when the child has closed its side, and then it can be reaped.
    while (::read(out, buf, sizeof buf) > 0) {
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::size_t peak_resident_mib() const {
    std::ifstream in_status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in_status, line)) {
      // The kernel gives the value in KiB, so "VmHWM: 204800 kB" becomes 200. The child must still
      // be running, and a missing line gives 0.
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
    }
    return 0;
  }
};

}  // namespace

TEST(LoadChild, ServesAtTheSoftLimit) {
  if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs as the child of ConnectionsBeyondTheDescriptorLimit";
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // A soft limit above the hard one would be refused, hence the minimum. It is lowered before the
  // proxy starts, so the server works under it from its first descriptor.
  lim.rlim_cur = std::min<rlim_t>(kDesktopSoftLimit, lim.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto p = test::start_proxy(std::make_shared<proxy::ProxyState>());
  // The leading newline sets the marker apart from the framework's output. The flush is needed
  // because output to a pipe is buffered, and the parent waits for this line.
  std::printf("\nVELK_PORT=%u\n", static_cast<unsigned>(p.port));
  std::fflush(stdout);
  char c;
  // Blocks until the parent closes its end of the pipe, and so keeps `p` and its server alive for
  // just that long.
  while (::read(0, &c, 1) > 0) {
  }
}

TEST(Load, ConnectionsBeyondTheDescriptorLimit) {
  raise_descriptor_limit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);  // what start-up does
  if (lim.rlim_max < 2500) GTEST_SKIP() << "the hard limit leaves no room for the client side";

  ProxyChild child;
  ASSERT_NE(child.port, 0);
  asio::io_context io;
  std::vector<tcp::socket> idle;
  // 1100 connections against a soft limit of 1024: the child can't hold all of them open at once.
  for (int i = 0; i < 1100; ++i) idle.push_back(connect_to(io, child.port));
  // Renewed, as a client that keeps its pool warm would.
  for (int i = 0; i < 100; ++i) {
    // The new connection is made before the assignment closes the old one, so the server meets an
    // extra connection each time, not a free place.
    idle[static_cast<std::size_t>(i)] = connect_to(io, child.port);
  }
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    auto r = test::flood_request(child.port, health, "", 0);
    ASSERT_EQ(r.status, 200) << "request " << i;
    EXPECT_EQ(r.body, R"({"status":"ok","version":"0.1.0"})");
  }
  // Must be read before `child` is destroyed, since the figure comes from the live process.
  if (test::PeakGrowth::measurable()) EXPECT_LT(child.peak_resident_mib(), 300u);
}
