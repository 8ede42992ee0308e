/*
 * Runs the local end of a browser sign-in and redeems the code it yields. A start ends the earlier
 * listener, binds a new server and fills three slots in the shared state: callback sender,
 * shutdown sender and callback receiver. The route handler takes the callback sender to deliver a
 * code or an error text; the wait takes the receiver and, once it has an outcome, fires the
 * shutdown that closes the server. Using a slot empties it, so each wait needs a start before it.
 * The token exchange is a separate step that touches none of these slots.
 */
#include "proxy/oauth_callback.hpp"

#include "http/client.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <utility>

namespace velk::proxy {

namespace {

namespace asio = boost::asio;
using runtime::OneShotReceiver;
using runtime::OneShotSender;
using runtime::RecvStatus;
using runtime::Signal;

constexpr const char* kHtml = "text/html; charset=utf-8";

// Invalid UTF-8 becomes U+FFFD, so every text we pass on is valid JSON text.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    // `min` is the smallest code point a sequence of this length may carry: C0 80 decodes to 0,
    // below 0x80, and is refused as overlong.
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    std::size_t k = 1;
    // Stops at the first byte that is not a continuation byte or at the end of the text, so `k`
    // counts the bytes that belong together.
    for (; len && k < len && i + k < s.size() && (byte(i + k) & 0xC0) == 0x80; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    if (len && k == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips the lead byte and the continuation bytes it did have: E2 82 41 gives one U+FFFD,
      // then "A". A byte that cannot lead a sequence moves on by one.
      i += len ? k : 1;
    }
  }
  return out;
}

http::Response html(std::string body) {
  http::Response res;
  res.status = 200;
  res.headers.set("content-type", kHtml);
  res.body = std::move(body);
  return res;
}

// Takes a slot's value out, leaving it empty; the lock is held only for that.
template <class T>
asio::awaitable<std::optional<T>> take(Locked<std::optional<T>>& slot) {
  // Whoever comes first gets the value; a second taker finds nullopt. The one-time behaviour of
  // the senders and the receiver rests on this.
  auto v = co_await slot.write();
  co_return std::exchange(*v, std::nullopt);
}

template <class T>
asio::awaitable<void> store(Locked<std::optional<T>>& slot, T value) {
  // Declared outside the locked block so that the replaced value's destructor, which may close a
  // channel, does not run while the slot is locked.
  std::optional<T> old;
  {
    auto v = co_await slot.write();
    old = std::exchange(*v, std::move(value));
  }
  // `old` is dropped here, after the lock.
}

// Works once per stored sender and does nothing on an empty slot, so a first start and a finished
// wait can both call it without checking.
asio::awaitable<void> fire_shutdown(ProxyState& state) {
  if (auto tx = co_await take(state.oauth_shutdown_tx)) tx->send(Signal{});
}

// The first callback uses up the sender. A reloaded redirect still gets its page, but no longer
// changes the outcome that the wait sees.
asio::awaitable<void> send_outcome(ProxyState& state, OAuthOutcome outcome) {
  if (auto tx = co_await take(state.oauth_callback_tx)) tx->send(std::move(outcome));
}

// Returns on a signal, on a closed channel and at the end of the lifetime alike; the status only
// picks the log line.
asio::awaitable<void> oauth_shutdown_signal(OneShotReceiver<Signal> shutdown, Duration lifetime) {
  auto r = co_await shutdown.recv(lifetime);
  if (r.status == RecvStatus::Timeout) {
    log::debug(kOAuthTarget, "OAuth listener: 5-minute timeout reached");
  } else {
    log::debug(kOAuthTarget, "OAuth listener: shutdown signal received");
  }
}

const char* kPageStyle =
    "body{font-family:-apple-system,BlinkMacSystemFont,sans-serif;display:flex;justify-content:center;"
    "align-items:center;min-height:100vh;margin:0;background:#1a1a2e;color:#eee}"
    ".card{background:#16213e;border-radius:12px;padding:40px;text-align:center;max-width:400px;"
    "box-shadow:0 4px 20px rgba(0,0,0,.3)}"
    ".mark{font-size:48px;margin-bottom:16px}"
    "h1{font-size:24px;margin:0 0 12px}"
    "p{color:#aaa;margin:0}";

// Puts its arguments into the page as raw HTML, so text from outside must be escaped before it
// gets here, as `oauth_callback` does with the error description.
std::string page(std::string_view title, std::string_view colour, std::string_view mark,
                 std::string_view message, std::string_view script) {
  std::string out;
  out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
  out += title;
  out += "</title>\n<style>";
  out += kPageStyle;
  out += "h1{color:";
  out += colour;
  out += "}</style>\n</head>\n<body>\n<div class=\"card\">\n";
  out += mark;
  out += "<h1>";
  out += title;
  out += "</h1>\n<p>";
  out += message;
  out += "</p>\n</div>\n";
  out += script;
  out += "</body>\n</html>\n";
  return out;
}

// One client for every exchange, made on first use (after any SSL_CERT_FILE
// a test sets) and kept for the process.
http::Client& token_client() {
  // Initialising a local static is thread-safe, so first calls that race still make one client. It
  // is never deleted, so no destructor runs at exit under an exchange still in progress.
  static auto* client = [] {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    o.https_redirects_only = true;
    return new http::Client(o);
  }();
  return *client;
}

}  // namespace

// Looks at each input character once, so the "&" of a reference just written is not escaped again:
// "<b>" becomes "&lt;b&gt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works byte by byte, so a non-ASCII character gets one escape per UTF-8 byte: C3 A9 becomes
// "%C3%A9". The unsigned type keeps `c >> 4` between 0 and 15, inside the digit table.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Browsers may refuse to let a script close a tab that no script opened; the message then tells
// the user to do it.
std::string oauth_success_page() {
  return page("Sign In Successful", "#2ecc71", "<div class=\"mark\">&#10003;</div>\n",
              "You can close this tab and return to the app.",
              "<script>setTimeout(function () { window.close(); }, 3000);</script>\n");
}

std::string oauth_failure_page(std::string_view escaped_message) {
  return page("Sign In Failed", "#e74c3c", "", escaped_message, "");
}

// Turns the redirect's query into one outcome for the wait and one page for the browser. An error
// wins over a code, a missing code is a failure of its own, and a missing state becomes an empty
// string. Both result pages go out with status 200.
asio::awaitable<http::Response> oauth_callback(std::shared_ptr<ProxyState> state, http::Request& req) {
  static const std::array<std::string_view, 4> kKeys = {"code", "state", "error", "error_description"};
  std::array<std::optional<std::string>, 4> fields;
  for (auto& [k, v] : http::parse_form(req.query.value_or(""))) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (k != kKeys[i]) continue;
      if (fields[i]) {
        // Leaves before an outcome is sent, so the callback sender stays in its slot and a later
        // well-formed redirect can still complete the sign-in.
        co_return http::Response::text(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", k));
      }
      fields[i] = utf8_lossy(v);
    }
  }
  auto& [code, st, error, description] = fields;

  if (error) {
    // With error=access_denied and no description, the wait gets "access_denied: Unknown error",
    // while the page shows only "Unknown error".
    auto desc = description.value_or("Unknown error");
    log::error(kOAuthTarget, "OAuth callback error: {} - {}", *error, desc);
    co_await send_outcome(*state, OAuthOutcome(fmt::format("{}: {}", *error, desc)));
    co_return html(oauth_failure_page(html_escape(desc)));
  }
  if (!code) {
    co_await send_outcome(*state, OAuthOutcome(std::string("No authorization code in callback")));
    co_return html(oauth_failure_page("No authorization code received."));
  }
  log::info(kOAuthTarget, "OAuth callback received successfully");
  co_await send_outcome(*state, OAuthOutcome(OAuthCallbackResult{std::move(*code), st.value_or("")}));
  co_return html(oauth_success_page());
}

asio::awaitable<void> run_oauth_listener(std::shared_ptr<http::Server> server, std::uint16_t port,
                                         OneShotReceiver<Signal> shutdown, Duration lifetime) {
  // The listener ends at the shutdown signal (or its lifetime's end), or
  // when serving fails; whichever comes first reports here.
  struct End {
    // Makes the two reporters take turns on the one sender, as the serving callback and the
    // spawned wait may run on different threads.
    std::mutex mu;
    OneShotSender<std::optional<std::string>> tx;
    void report(std::optional<std::string> failure) {
      std::lock_guard g(mu);
      tx.send(std::move(failure));  // only the first report counts
    }
  };
  auto [end_tx, end_rx] = runtime::oneshot<std::optional<std::string>>();
  // Shared, because the serve callback and the spawned coroutine both hold it and either may
  // outlive this function.
  auto end = std::make_shared<End>();
  end->tx = std::move(end_tx);
  server->serve([end](const std::string& what) { end->report(what); });
  // The lambda captures nothing and takes what it needs as parameters. Those are kept in the
  // coroutine's frame, whereas captures would vanish with the temporary lambda object while the
  // coroutine still runs.
  runtime::spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<End> e, OneShotReceiver<Signal> rx, Duration life) -> asio::awaitable<void> {
        co_await oauth_shutdown_signal(std::move(rx), life);
        e->report(std::nullopt);
      }(end, std::move(shutdown), lifetime),
      kOAuthTarget);

  auto ended = co_await end_rx.recv();
  // The outer value is empty if no report came, the inner one after a normal end; only a text
  // inside both is a serving error.
  if (ended.value && *ended.value) log::error(kOAuthTarget, "OAuth listener error: {}", **ended.value);
  // Stops accepting; connections already open finish on their own.
  server->close();
  log::info(kOAuthTarget, "OAuth listener on port {} stopped", port);
}

// Replaces the earlier listener with a new one. The old one is told to stop before the new server
// binds, and the slots are filled only after binding, so a failed bind stores nothing new.
asio::awaitable<Outcome> start_oauth_listener(std::shared_ptr<ProxyState> state, Duration lifetime) {
  co_await fire_shutdown(*state);
  // A wait still pending on the earlier listener now sees its channel closed.
  (void)co_await take(state->oauth_callback_tx);

  auto router = std::make_shared<http::Router>();
  router->route("/", {"GET"}, [state](http::Request& r) { return oauth_callback(state, r); });
  http::ServerOptions opts;
  opts.log_target = kOAuthTarget;
  auto ex = co_await asio::this_coro::executor;
  auto server = std::make_shared<http::Server>(
      ex, [router](http::Request& r) { return router->handle(r); }, opts);
  if (auto ec = server->bind(kOAuthBindAddress)) {
    co_return Outcome::failure(fmt::format("Failed to bind listener: {}", ec.message()));
  }
  // The bind address asks for port 0, so the system picks the number and it is known only after
  // the bind.
  auto port = server->port();
  if (port == 0) co_return Outcome::failure("Failed to get port: the listener has no local address");

  auto [result_tx, result_rx] = runtime::oneshot<OAuthOutcome>();
  auto [shutdown_tx, shutdown_rx] = runtime::oneshot<Signal>();
  // Both senders are stored before the listener is spawned; otherwise an early redirect would find
  // an empty slot and its outcome would be lost.
  co_await store(state->oauth_callback_tx, std::move(result_tx));
  co_await store(state->oauth_shutdown_tx, std::move(shutdown_tx));
  runtime::spawn(ex, run_oauth_listener(server, port, std::move(shutdown_rx), lifetime), kOAuthTarget);
  log::info(kOAuthTarget, "OAuth listener started on http://127.0.0.1:{}", port);
  // Also drops a receiver from an earlier start that no wait ever took.
  co_await store(state->oauth_callback_rx, std::move(result_rx));
  co_return Outcome::success(port);
}

// Takes the receiver out of its slot, so one start serves one wait: a second wait, even after a
// timeout, is told that no listener is active.
asio::awaitable<Outcome> wait_for_oauth_callback(std::shared_ptr<ProxyState> state, Duration deadline) {
  auto rx = co_await take(state->oauth_callback_rx);
  if (!rx) co_return Outcome::failure("No OAuth listener active. Call start_oauth_listener first.");
  auto r = co_await rx->recv(deadline);
  // Closed means the sender went away unused, which is what a newer start causes by emptying the
  // callback slot.
  if (r.status == RecvStatus::Closed) {
    co_return Outcome::failure("OAuth listener was shut down before receiving callback.");
  }
  if (r.status == RecvStatus::Timeout) {
    // The shutdown is not fired on this path; the listener ends by its own lifetime or at the next
    // start.
    rx.reset();
    co_return Outcome::failure("Authentication timed out (5 minutes). Please try again.");
  }
  // An error text ends the listener as well: the callback sender is used up, so no later redirect
  // could be delivered.
  co_await fire_shutdown(*state);
  if (auto* err = std::get_if<std::string>(&*r.value)) co_return Outcome::failure(*err);
  auto& result = std::get<OAuthCallbackResult>(*r.value);
  nlohmann::ordered_json out;
  out["code"] = result.code;
  out["state"] = result.state;
  co_return Outcome::success(std::move(out));
}

// Posts the code as a form and reduces the answer to five fixed fields. access_token and id_token
// must be strings; the other three fall back to null or "Bearer".
asio::awaitable<Outcome> exchange_oauth_code(TokenExchangeRequest req) {
  // A null pointer marks the entry whose value is the fixed grant type. The other pointers lead
  // into `req`, which stays alive in this coroutine's frame.
  const std::pair<const char*, const std::string*> pairs[] = {
      {"client_id", &req.client_id},       {"grant_type", nullptr},
      {"code", &req.code},                 {"redirect_uri", &req.redirect_uri},
      {"code_verifier", &req.code_verifier},
  };
  std::string form;
  for (const auto& [name, value] : pairs) {
    if (!form.empty()) form += '&';
    form += form_urlencode(name);
    form += '=';
    form += form_urlencode(value ? std::string_view(*value) : std::string_view("authorization_code"));
  }
  http::ClientRequest creq;
  creq.method = "POST";
  creq.url = req.token_endpoint;
  creq.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  creq.body = std::move(form);

  auto stream = token_client().start(std::move(creq));
  auto head = co_await stream.head();
  if (!head) co_return Outcome::failure(fmt::format("Token exchange request failed: {}", head.error().text));
  // Read before the status is checked, since an error answer carries its reason in the body. A
  // failed read is reported only for a 2xx status; otherwise it counts as empty text.
  auto read = co_await stream.read_all();

  if (head->status < 200 || head->status > 299) {
    auto text = read ? utf8_lossy(*read) : std::string();
    auto parsed = http::parse_json(text);
    if (!parsed.value) co_return Outcome::failure(fmt::format("Token exchange failed: {}", text));
    const nlohmann::json& body = *parsed.value;
    if (body.is_object()) {
      // The longer description wins over the short error code. A value that is not a string is
      // passed over, down to the general message at the end.
      if (auto it = body.find("error_description"); it != body.end() && it->is_string()) {
        co_return Outcome::failure(it->get<std::string>());
      }
      if (auto it = body.find("error"); it != body.end() && it->is_string()) {
        co_return Outcome::failure(it->get<std::string>());
      }
    }
    co_return Outcome::failure("Token exchange failed");
  }

  if (!read) co_return Outcome::failure(fmt::format("Failed to parse token response: {}", read.error().text));
  auto parsed = http::parse_json(*read);
  if (!parsed.value) co_return Outcome::failure(fmt::format("Failed to parse token response: {}", parsed.error));
  const nlohmann::json& body = *parsed.value;
  // Gives null for a body that is no object, a missing key and a value that is not a string, so a
  // numeric access_token counts as missing. The pointer leads into `parsed` and is valid only as
  // long as that is.
  auto text_field = [&](const char* key) -> const nlohmann::json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &*it : nullptr;
  };
  auto access = text_field("access_token");
  if (!access) co_return Outcome::failure("Missing access_token");
  auto id = text_field("id_token");
  if (!id) co_return Outcome::failure("Missing id_token");
  nlohmann::ordered_json out;
  out["access_token"] = access->get<std::string>();
  out["id_token"] = id->get<std::string>();
  auto refresh = text_field("refresh_token");
  out["refresh_token"] = refresh ? nlohmann::ordered_json(refresh->get<std::string>()) : nullptr;
  auto type = text_field("token_type");
  out["token_type"] = type ? type->get<std::string>() : std::string("Bearer");
  // Stays null unless the server sends a non-negative integer: 3600 is kept, while -1, 3599.5 and
  // the string "3600" all give null.
  out["expires_in"] = nullptr;
  if (auto it = body.find("expires_in"); it != body.end()) {
    if (it->is_number_unsigned()) {
      out["expires_in"] = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      out["expires_in"] = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  co_return Outcome::success(std::move(out));
}

}  // namespace velk::proxy
