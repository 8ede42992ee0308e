#pragma once
// Shared helpers of the C++ suites: a runtime, the proxy on an ephemeral
// port, a manual clock, and a small blocking HTTP client over loopback.

#include "http/server.hpp"
#include "proxy/state.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::test {

// A clock that moves only when told to.
class ManualClock final : public proxy::Clock {
 public:
  ManualClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)) {}
  proxy::Instant now() const override {
    std::lock_guard g(mu_);
    return now_;
  }
  std::uint64_t unix_secs() const override { return unix_.load(); }
  void advance(proxy::Duration d) {
    std::lock_guard g(mu_);
    now_ += d;
  }
  void set_unix(std::uint64_t s) { unix_.store(s); }
  void advance_unix(std::uint64_t s) { unix_ += s; }

 private:
  mutable std::mutex mu_;
  proxy::Instant now_;
  std::atomic<std::uint64_t> unix_{1700000000};
};

runtime::Runtime& test_runtime();

// Runs a coroutine to its end on the test runtime.
template <class F>
auto run(F&& make_task) {
  using T = typename decltype(make_task())::value_type;
  if constexpr (std::is_void_v<T>) {
    runtime::block_on(test_runtime().executor(), make_task());
  } else {
    std::optional<T> out;
    runtime::block_on(test_runtime().executor(),
                      [](auto task, std::optional<T>* dst) -> runtime::Task<void> { dst->emplace(co_await std::move(task)); }(
                          make_task(), &out));
    return std::move(*out);
  }
}

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
  bool has_header(const std::string& name) const;
};

// Sends raw request bytes and reads one answer (the connection is then closed),
// from the loop-back `source` address when one is given.
HttpReply raw_request(std::uint16_t port, const std::string& bytes, const std::string& source = "");

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host added unless given
  std::string body;
  std::string source;  // local address to send from; empty: any
};
HttpReply request(std::uint16_t port, const Call& call);
// The calls one after another on one keep-alive connection, each answer read
// before the next call is sent.
std::vector<HttpReply> requests_on_one_connection(std::uint16_t port, const std::vector<Call>& calls);
// The same one call at a time, so a test can act between them; every call
// is served on the loop that accepted the connection.
class KeepAliveConnection {
 public:
  explicit KeepAliveConnection(std::uint16_t port);
  ~KeepAliveConnection();
  KeepAliveConnection(const KeepAliveConnection&) = delete;
  KeepAliveConnection& operator=(const KeepAliveConnection&) = delete;
  HttpReply send(const Call& call);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy's router served on an ephemeral loopback port.
struct ProxyServer {
  std::shared_ptr<proxy::ProxyState> state;
  std::shared_ptr<http::Server> server;
  std::uint16_t port = 0;
};
ProxyServer start_proxy(std::shared_ptr<proxy::ProxyState> state);

// Shuts down the listening socket on 127.0.0.1:`port` of this process under
// its server, which then never accepts again. False when there is none.
bool break_listener(std::uint16_t port);
// Peak resident memory of this process (VmHWM), in bytes; the reset brings
// the peak down to what is resident now, so a test measures its own.
std::size_t peak_resident_bytes();
void reset_peak_resident();
// CPU time this process has used so far (every thread, user and system).
std::chrono::microseconds process_cpu_time();
// Polls `done` until it holds or `timeout` runs out; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Descriptors of this process on a TCP connection to `remote_port` that the
// peer has closed and this side has not (CLOSE_WAIT).
std::size_t close_wait_descriptors(std::uint16_t remote_port);
// The growth of that peak since it was made.
class PeakGrowth {
 public:
  PeakGrowth() : base_((reset_peak_resident(), peak_resident_bytes())) {}
  std::size_t mib() const { return (peak_resident_bytes() - base_) >> 20; }
  // Under a sanitizer, shadow memory and the quarantine of freed blocks stay
  // resident, so the peak says nothing about what the code holds.
  static constexpr bool measurable() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    return true;
  }

 private:
  std::size_t base_;
};

// Sends `head`, then `filler` over and over (up to `max_bytes` in all, while
// the server still takes it), then reads one answer, waiting at most ten
// seconds for it; status 0 when none came.
HttpReply flood_request(std::uint16_t port, const std::string& head, const std::string& filler,
                        std::size_t max_bytes);

// `size` bytes of a-z over and over, so that a byte lost, doubled or
// moved shows; quick to make even in an unoptimised build.
std::string patterned(std::size_t size);

// A blocking socket connected to 127.0.0.1:`port`, or -1.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

// Opens connections that send nothing, `per_second` of them, keeping the
// newest `keep` open (a server at its cap closes older ones), until it goes
// out of scope.
class IdleFlood {
 public:
  IdleFlood(std::uint16_t port, int per_second, std::size_t keep);
  ~IdleFlood();
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  std::size_t opened() const { return opened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

// Sends `request` and reads the answer at `rate` bytes a second, as a client
// that takes a download slowly, after a pause of `pause` once it begins;
// what arrived (head and body) before the server closed or `limit` passed.
// A `receive_buffer` (bytes) other than 0 bounds what the client's kernel
// takes for it while it pauses.
std::string read_paced(std::uint16_t port, const std::string& request, std::size_t rate,
                       std::chrono::milliseconds pause, std::chrono::seconds limit, int receive_buffer = 0);

// `json_text` (one JSON value) with a NUL byte outside its strings: after it,
// followed by more text, among blanks after it, before it, and after its
// first byte. The JSON library alone reads the first three as the value.
struct NamedText {
  std::string name, text;
};
std::vector<NamedText> with_nul_outside_strings(const std::string& json_text);

// Collects finished log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::string all() const;
  // How many lines hold `needle`.
  std::size_t count(const std::string& needle) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velk::test

namespace velk::test {

struct Credentials {
  std::string app_id;
  std::string local_token;
  std::string signing_secret;
};

// The four signed-request headers for one request.
std::vector<std::pair<std::string, std::string>> signed_headers(const Credentials& c, const std::string& method,
                                                                const std::string& target, const std::string& body,
                                                                const std::string& timestamp);

// Pairs an application through the real endpoints and the approval command.
Credentials pair_app(std::uint16_t port, const std::shared_ptr<proxy::ProxyState>& state,
                     const std::string& app_name, const std::string& instance_id);

}  // namespace velk::test
