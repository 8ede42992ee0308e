#include "http/client.hpp"

#include "http/message.hpp"

#include "log/log.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace velk::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velk_app::http::client";

// Bytes curl hands over per write callback at most (its receive buffer).
constexpr long kReceiveBuffer = 128 * 1024;

// Reserve at most this much up front from a Content-Length; larger bodies
// grow as they arrive.
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;


std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= '0' && c <= '9') continue;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

// Visible characters, spaces, tabs and obs-text; no other control bytes.
bool is_sendable_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      log::error(kTarget, "curl_global_init failed: {}", curl_easy_strerror(rc));
    }
  });
}

ClientErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return ClientErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ClientErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ClientErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return ClientErrorKind::TooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return ClientErrorKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return ClientErrorKind::Io;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // an HTTP/0.9 answer; a redirect to another scheme
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return ClientErrorKind::Protocol;
    case CURLE_ABORTED_BY_CALLBACK:
      return ClientErrorKind::Cancelled;
    default:
      return ClientErrorKind::Other;
  }
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string_view d = trim_ows(detail);
    if (!d.empty() && d != text) {
      text += ": ";
      text += d;
    }
  }
  return text;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(ss).str();
  return true;
}

// The CA bundle curl trusts by default (its built-in path).
const std::string& system_ca_file() {
  static const std::string path = [] {
    curl_global_once();
    std::string p = "/etc/ssl/certs/ca-certificates.crt";
    if (CURL* h = curl_easy_init()) {
      char* built_in = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &built_in) == CURLE_OK && built_in != nullptr &&
          *built_in != '\0') {
        p = built_in;
      }
      curl_easy_cleanup(h);
    }
    return p;
  }();
  return path;
}

// The bundle to hand to curl when `SSL_CERT_FILE` adds trust: the system
// bundle followed by the extra one. Empty: curl's defaults alone.
std::string trust_bundle() {
  const char* extra = std::getenv("SSL_CERT_FILE");
  if (extra == nullptr || *extra == '\0') return {};
  const std::string& system = system_ca_file();
  std::error_code ec;
  if (std::filesystem::equivalent(extra, system, ec)) return {};
  std::string extra_pem;
  if (!read_file(extra, extra_pem)) {
    log::warn(kTarget, "SSL_CERT_FILE {} cannot be read; trusting the system store only", extra);
    return {};
  }
  std::string bundle;
  if (!read_file(system, bundle)) {
    log::warn(kTarget, "System CA bundle {} cannot be read; trusting SSL_CERT_FILE only", system);
  }
  bundle.reserve(bundle.size() + 1 + extra_pem.size());
  bundle += '\n';
  bundle += extra_pem;
  return bundle;
}

}  // namespace

std::string_view kind_name(ClientErrorKind kind) {
  switch (kind) {
    case ClientErrorKind::InvalidUrl: return "InvalidUrl";
    case ClientErrorKind::InvalidHeader: return "InvalidHeader";
    case ClientErrorKind::Connect: return "Connect";
    case ClientErrorKind::Tls: return "Tls";
    case ClientErrorKind::Timeout: return "Timeout";
    case ClientErrorKind::TooManyRedirects: return "TooManyRedirects";
    case ClientErrorKind::Io: return "Io";
    case ClientErrorKind::Protocol: return "Protocol";
    case ClientErrorKind::Cancelled: return "Cancelled";
    case ClientErrorKind::Other: return "Other";
  }
  return "Other";
}

std::optional<std::string_view> ClientHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> ClientHead::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

namespace detail {

struct Transfer;

// The curl thread: one multi handle for the process. Everything that touches
// the multi handle, a client's share handle or an easy handle that is (or has
// been) in the multi runs here, as a posted command.
class Engine {
 public:
  static Engine& get() {
    static Engine* engine = [] {
      curl_global_once();
      auto* e = new Engine();  // never destroyed: stopped at exit instead
      std::atexit([] { get().shutdown(); });
      return e;
    }();
    return *engine;
  }

  // Runs `fn` on the curl thread. Dropped once the engine has stopped.
  void post(std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      if (stopping_) return;
      queue_.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi_);
  }

  bool on_curl_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Curl thread: starts `t` (its easy handle is ready).
  void add(const std::shared_ptr<Transfer>& t);
  // Curl thread: takes `t` out of the multi handle and frees its easy handle.
  void retire(Transfer& t);

 private:
  Engine() : multi_(curl_multi_init()) {
    thread_ = std::thread([this] { run(); });
  }

  void shutdown() {
    {
      std::lock_guard g(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable() && !on_curl_thread()) thread_.join();
  }

  void run();
  void drain_messages();

  CURLM* multi_;
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // curl thread only
  std::thread thread_;
};

struct ClientCore {
  explicit ClientCore(ClientOptions o) : options(std::move(o)), ca_bundle(trust_bundle()) {
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~ClientCore() {
    // Every transfer of this client has left the multi handle (each holds
    // the core until then); the share and its open connections go on the
    // curl thread, which is the only one that ever used them.
    if (share == nullptr) return;
    Engine::get().post([s = share] { curl_share_cleanup(s); });
  }

  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const ClientOptions options;
  const std::string ca_bundle;  // empty: curl's default trust
  CURLSH* share = nullptr;
};

struct Waiter {
  asio::any_completion_handler<void()> handler;
  asio::any_io_executor executor;
};

void fire(std::optional<Waiter> w) {
  if (!w) return;
  auto ex = std::move(w->executor);
  asio::post(ex, std::move(w->handler));
}

struct Transfer : std::enable_shared_from_this<Transfer> {
  explicit Transfer(std::shared_ptr<ClientCore> c) : core(std::move(c)) { errbuf[0] = '\0'; }

  ~Transfer() {
    // Only an easy handle that never reached the curl thread is left here.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (slist != nullptr) curl_slist_free_all(slist);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // ---- set-up (caller's thread, before the curl thread sees the handle) ----

  std::optional<ClientError> prepare(ClientRequest req);

  // Ends a transfer that never started.
  void fail_now(ClientError e) {
    std::unique_lock g(mu);
    ended = true;
    error = std::move(e);
  }

  // ---- curl thread ----

  static size_t on_header(char* data, size_t size, size_t n, void* ud) {
    const size_t len = size * n;
    static_cast<Transfer*>(ud)->header_line(std::string_view(data, len));
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* ud) {
    return static_cast<Transfer*>(ud)->body_bytes(data, size * n);
  }

  void header_line(std::string_view line) {
    if (head_published) return;  // trailers are not part of the head
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A status line starts a new head (interim 1xx, redirects).
      status = 0;
      reason.clear();
      parsed.clear();
      has_location = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        auto code = rest.substr(0, rest.find(' '));
        std::from_chars(code.data(), code.data() + code.size(), status);
        if (code.size() < rest.size()) reason = std::string(trim_ows(rest.substr(code.size() + 1)));
      }
      return;
    }
    if (line.empty()) {
      if (status >= 100 && status < 200) return;  // interim answer
      if (core->options.follow_redirects && status >= 300 && status < 400 && has_location) {
        return;  // curl follows this one
      }
      publish_head();
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!parsed.empty()) {
        auto more = trim_ows(line);
        if (!more.empty()) {
          parsed.back().second += ' ';
          parsed.back().second += more;
        }
      }
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name = line.substr(0, colon);
    auto value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "location") && !value.empty()) has_location = true;
    parsed.emplace_back(std::string(name), std::string(value));
  }

  void publish_head() {
    head_published = true;
    ClientHead h;
    h.status = status;
    h.reason = reason.empty() ? status_reason(status) : reason;
    h.headers = std::move(parsed);
    parsed.clear();
    char* final_url = nullptr;
    if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK &&
        final_url != nullptr) {
      h.final_url = final_url;
    }
    std::size_t expected = 0;
    if (auto cl = h.header("content-length")) {
      std::from_chars(cl->data(), cl->data() + cl->size(), expected);
    }
    std::optional<Waiter> w;
    {
      std::lock_guard g(mu);
      head = std::move(h);
      head_ready = true;
      expected_size = std::min(expected, kMaxReserve);
      w = std::exchange(waiter, std::nullopt);
    }
    fire(std::move(w));
  }

  size_t body_bytes(const char* data, size_t n) {
    if (!head_published) publish_head();
    std::optional<Waiter> w;
    {
      std::lock_guard g(mu);
      if (cancelled) return n;
      if (collect) {
        if (collected.empty() && expected_size > 0) collected.reserve(expected_size);
        collected.append(data, n);
        return n;
      }
      if (buffered >= core->options.stream_buffer_limit) {
        paused = true;  // curl keeps these bytes and hands them over again on resume
        return CURL_WRITEFUNC_PAUSE;
      }
      chunks.emplace_back(data, n);
      buffered += n;
      peak = std::max(peak, buffered);
      w = std::exchange(waiter, std::nullopt);
    }
    fire(std::move(w));
    return n;
  }

  void finish(CURLcode code) {
    if (code == CURLE_OK && !head_published) publish_head();
    std::optional<ClientError> err;
    if (code != CURLE_OK) err = ClientError{kind_of(code), describe(code, errbuf), head_published};
    Engine::get().retire(*this);
    std::optional<Waiter> w;
    {
      std::lock_guard g(mu);
      if (ended) return;  // cancelled meanwhile
      ended = true;
      error = std::move(err);
      w = std::exchange(waiter, std::nullopt);
    }
    fire(std::move(w));
  }

  void resume_on_curl_thread() {
    {
      std::lock_guard g(mu);
      resume_pending = false;
      if (!paused || cancelled) return;
      paused = false;
    }
    if (!in_multi) return;
    // May hand over the held bytes right here (through body_bytes).
    const CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) log::debug(kTarget, "Resuming a transfer failed: {}", curl_easy_strerror(rc));
  }

  // ---- any thread ----

  void cancel() {
    std::optional<Waiter> w;
    {
      std::lock_guard g(mu);
      if (ended) return;
      ended = true;
      cancelled = true;
      error = ClientError{ClientErrorKind::Cancelled, "Request cancelled", head_ready};
      chunks.clear();
      buffered = 0;
      collected.clear();
      w = std::exchange(waiter, std::nullopt);
    }
    fire(std::move(w));
    Engine::get().post([self = shared_from_this()] {
      if (self->in_multi) Engine::get().retire(*self);
    });
  }

  // Called with `mu` held, after the reader took bytes out.
  void maybe_resume_locked() {
    if (!paused || resume_pending || buffered >= core->options.stream_buffer_limit) return;
    resume_pending = true;
    Engine::get().post([self = shared_from_this()] { self->resume_on_curl_thread(); });
  }

  // Suspends the calling coroutine until `ready()` (evaluated under `mu`).
  template <class Ready>
  asio::awaitable<void> wait(Ready ready) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard g(mu);
        if (ready()) co_return;
      }
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this, &ready, ex](auto handler) {
            std::unique_lock g(mu);
            if (ready()) {
              g.unlock();
              asio::post(ex, std::move(handler));
              return;
            }
            waiter.emplace(Waiter{std::move(handler), ex});
            // The type-erased handler carries its own cancellation state,
            // chained to the coroutine's slot; our handler goes there.
            auto slot = asio::get_associated_cancellation_slot(waiter->handler);
            if (slot.is_connected()) {
              slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto t = weak.lock()) t->cancel();
              });
            }
          },
          asio::use_awaitable);
    }
  }

  const std::shared_ptr<ClientCore> core;

  // Curl thread (and set-up before it).
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  std::string url;
  std::string body;  // the request body curl sends from (no copy)
  char errbuf[CURL_ERROR_SIZE];
  int status = 0;
  std::string reason;
  ClientHeaders parsed;
  bool has_location = false;
  bool head_published = false;
  bool in_multi = false;

  // Shared with the reader, under `mu`.
  mutable std::mutex mu;
  bool head_ready = false;
  ClientHead head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  std::size_t peak = 0;
  std::size_t expected_size = 0;
  bool collect = false;
  std::string collected;
  bool ended = false;
  bool cancelled = false;
  std::optional<ClientError> error;
  bool paused = false;
  bool resume_pending = false;
  std::optional<Waiter> waiter;
};

std::optional<ClientError> Transfer::prepare(ClientRequest req) {
  // The URL: absolute, http or https, with a host. curl's own parser would
  // guess a scheme for "example.com/x"; this one does not.
  {
    CURLU* u = curl_url();
    if (u == nullptr) return ClientError{ClientErrorKind::Other, "Out of memory"};
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* scheme = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme != nullptr ? scheme : "";
    curl_free(scheme);
    char* host = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_free(host);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      return ClientError{ClientErrorKind::InvalidUrl, std::string("Invalid URL: ") + curl_url_strerror(rc)};
    }
    if (s != "http" && s != "https") {
      return ClientError{ClientErrorKind::InvalidUrl, "Invalid URL: scheme " + s + " is not http or https"};
    }
  }
  if (!is_token(req.method)) {
    return ClientError{ClientErrorKind::Other, "Invalid HTTP method"};
  }

  bool has_accept = false, has_expect = false, has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) {
      return ClientError{ClientErrorKind::InvalidHeader, "Invalid header name: " + name};
    }
    if (!is_sendable_value(value)) {
      return ClientError{ClientErrorKind::InvalidHeader, "Invalid value for header " + name};
    }
    has_accept = has_accept || iequals(name, "accept");
    has_expect = has_expect || iequals(name, "expect");
    has_content_type = has_content_type || iequals(name, "content-type");
  }
  auto append = [this](const std::string& line) {
    curl_slist* next = curl_slist_append(slist, line.c_str());
    if (next == nullptr) return false;
    slist = next;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    // "Name:" would tell curl to remove the header; "Name;" sends it empty.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Entries without a value switch off curl's own headers.
  if (!has_accept) ok = ok && append("Accept:");
  if (!has_expect) ok = ok && append("Expect:");
  if (!has_content_type) ok = ok && append("Content-Type:");
  if (!ok) return ClientError{ClientErrorKind::Other, "Out of memory"};

  easy = curl_easy_init();
  if (easy == nullptr) return ClientError{ClientErrorKind::Other, "Failed to create a curl handle"};
  url = std::move(req.url);
  body = std::move(req.body);
  const ClientOptions& o = core->options;

  auto set = [this, &ok](CURLoption opt, auto value) {
    if (curl_easy_setopt(easy, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, o.https_redirects_only ? "https" : "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 throughout: reason phrases and header spelling as sent, and the
  // pause/resume path that the tests exercise.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, slist);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, o.max_redirects);
  set(CURLOPT_UNRESTRICTED_AUTH, o.strip_auth_on_cross_origin_redirect ? 0L : 1L);
  if (!o.user_agent.empty()) set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // Verification is always on; the only knob is extra trust.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!core->ca_bundle.empty()) {
    curl_blob blob{const_cast<char*>(core->ca_bundle.data()), core->ca_bundle.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_TCP_KEEPALIVE, 1L);

  const std::string& m = req.method;
  const bool body_method = m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (!body.empty() || body_method) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
    if (m != "POST") {
      set(CURLOPT_CUSTOMREQUEST, m.c_str());
      // Keep method and body on every redirect; only POST turns into GET
      // (on 301, 302 and 303), as browsers do.
      set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    }
  } else {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!ok) return ClientError{ClientErrorKind::Other, "Failed to configure the request"};
  return std::nullopt;
}

void Engine::add(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard g(t->mu);
    if (t->cancelled) return;
  }
  if (t->core->share != nullptr) curl_easy_setopt(t->easy, CURLOPT_SHARE, t->core->share);
  const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  if (rc != CURLM_OK) {
    std::optional<Waiter> w;
    {
      std::lock_guard g(t->mu);
      t->ended = true;
      t->error = ClientError{ClientErrorKind::Other, curl_multi_strerror(rc)};
      w = std::exchange(t->waiter, std::nullopt);
    }
    fire(std::move(w));
    return;
  }
  t->in_multi = true;
  active_.emplace(t->easy, t);
}

void Engine::retire(Transfer& t) {
  if (t.easy == nullptr) return;
  if (t.in_multi) curl_multi_remove_handle(multi_, t.easy);
  t.in_multi = false;
  CURL* easy = std::exchange(t.easy, nullptr);
  curl_easy_cleanup(easy);
  active_.erase(easy);  // may drop the last reference to `t`: nothing after this
}

void Engine::run() {
  pthread_setname_np(pthread_self(), "velk-curl");
  std::vector<std::function<void()>> batch;
  for (;;) {
    {
      std::lock_guard g(mu_);
      batch.swap(queue_);
      if (stopping_ && batch.empty()) break;
    }
    for (auto& fn : batch) fn();
    batch.clear();
    int running = 0;
    curl_multi_perform(multi_, &running);
    drain_messages();
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

void Engine::drain_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) {
      curl_multi_remove_handle(multi_, easy);
      continue;
    }
    std::shared_ptr<Transfer> t = it->second;  // keeps it alive through finish
    t->finish(code);
  }
}

}  // namespace detail

// ---- ClientStream ----

ClientStream::ClientStream(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&& other) noexcept {
  if (this != &other) {
    cancel();
    t_ = std::move(other.t_);
  }
  return *this;
}
ClientStream::~ClientStream() { cancel(); }

void ClientStream::cancel() {
  if (t_) t_->cancel();
}

std::size_t ClientStream::peak_buffered() const {
  if (!t_) return 0;
  std::lock_guard g(t_->mu);
  return t_->peak;
}

namespace {
ClientError no_transfer() { return ClientError{ClientErrorKind::Other, "No request was started"}; }
}  // namespace

runtime::Task<ClientResult<ClientHead>> ClientStream::head() {
  auto t = t_;
  if (!t) co_return no_transfer();
  co_await t->wait([&t] { return t->head_ready || t->ended; });
  std::lock_guard g(t->mu);
  if (t->head_ready) co_return t->head;
  co_return *t->error;
}

runtime::Task<ClientResult<std::optional<std::string>>> ClientStream::next_chunk() {
  auto t = t_;
  if (!t) co_return no_transfer();
  co_await t->wait([&t] { return !t->chunks.empty() || t->ended; });
  std::lock_guard g(t->mu);
  if (!t->chunks.empty()) {
    std::string out = std::move(t->chunks.front());
    t->chunks.pop_front();
    if (!t->chunks.empty()) {
      out.reserve(t->buffered);
      for (auto& c : t->chunks) out += c;
      t->chunks.clear();
    }
    t->buffered = 0;
    t->maybe_resume_locked();
    co_return std::optional<std::string>(std::move(out));
  }
  if (t->error) co_return *t->error;
  co_return std::optional<std::string>();
}

runtime::Task<ClientResult<std::string>> ClientStream::read_all() {
  auto t = t_;
  if (!t) co_return no_transfer();
  {
    std::lock_guard g(t->mu);
    if (!t->collect) {
      t->collect = true;
      std::string all;
      all.reserve(std::max(t->expected_size, t->buffered));
      for (auto& c : t->chunks) all += c;
      t->chunks.clear();
      t->buffered = 0;
      t->collected = std::move(all);
      t->maybe_resume_locked();
    }
  }
  co_await t->wait([&t] { return t->ended; });
  std::lock_guard g(t->mu);
  if (t->error) co_return *t->error;
  co_return std::move(t->collected);
}

// ---- Client ----

Client::Client(ClientOptions options) {
  curl_global_once();
  detail::Engine::get();
  core_ = std::make_shared<detail::ClientCore>(std::move(options));
}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return core_->options; }

ClientStream Client::start(ClientRequest request) {
  auto t = std::make_shared<detail::Transfer>(core_);
  if (auto err = t->prepare(std::move(request))) {
    t->fail_now(std::move(*err));
    return ClientStream(std::move(t));
  }
  detail::Engine::get().post([t] { detail::Engine::get().add(t); });
  return ClientStream(std::move(t));
}

runtime::Task<ClientResult<ClientResponse>> Client::send(ClientRequest request) {
  ClientStream stream = start(std::move(request));
  auto head = co_await stream.head();
  if (!head) co_return head.error();
  auto body = co_await stream.read_all();
  if (!body) co_return body.error();
  ClientResponse res;
  static_cast<ClientHead&>(res) = std::move(*head);
  res.body = std::move(*body);
  co_return res;
}

// ---- reason phrases ----

std::string status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_line(int status) {
  std::string reason = status_reason(status);
  return std::to_string(status) + " " + (reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace velk::http
