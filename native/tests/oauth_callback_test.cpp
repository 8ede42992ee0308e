#include "proxy/oauth_callback.hpp"

#include "http/extract.hpp"
#include "log/log.hpp"
#include "standin.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <thread>


using namespace velk;
using namespace std::chrono_literals;
using proxy::Outcome;
using proxy::ProxyState;

namespace {

using StatePtr = std::shared_ptr<ProxyState>;

// Debug lines on, captured for the life of the fixture.
class OAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Config c;
    c.colors = false;
    // The parse result is dereferenced without a check, so the literal must be a valid filter.
    c.filter = *log::Filter::parse("debug").first;
    log::reset_for_tests(c);
  }
  // Puts the default config back so that debug output and its filter don't carry over into tests
  // that run later in the same process.
  void TearDown() override { log::reset_for_tests(log::Config{}); }

  // Polls the captured log every 5 ms, because the listener can write a line after the HTTP reply
  // has already reached the test. The do-while checks at least once, even with a zero limit.
  bool logged(const std::string& text, std::chrono::milliseconds within = 5s) const {
    auto until = std::chrono::steady_clock::now() + within;
    do {
      if (logs_.all().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  test::LogCapture logs_;
};

// Whether each hand-over slot of a ProxyState is filled. The defaulted comparison and the stream
// operator let a failed EXPECT_EQ print all three flags.
struct Slots {
  bool tx, rx, shutdown;
  bool operator==(const Slots&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Slots& s) {
  return os << "{tx=" << s.tx << " rx=" << s.rx << " shutdown=" << s.shutdown << "}";
}

// Reads the slots one after the other. Each read result is a temporary that is gone at the end of
// its statement, so this is not one atomic snapshot; a callback running at the same time could
// fall between two reads.
Slots slots(const StatePtr& s) {
  return test::run([&]() -> runtime::Task<Slots> {
    bool tx = (co_await s->oauth_callback_tx.read())->has_value();
    bool rx = (co_await s->oauth_callback_rx.read())->has_value();
    bool sd = (co_await s->oauth_shutdown_tx.read())->has_value();
    co_return Slots{tx, rx, sd};
  });
}

std::uint16_t start(const StatePtr& s, proxy::Duration lifetime = proxy::kOAuthListenerLifetime) {
  auto out = test::run([&] { return proxy::start_oauth_listener(s, lifetime); });
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
  // After a failed start the next line still runs, and converting an error text to a number
  // throws.
  EXPECT_TRUE(out.ok) << out.value.dump();
  return out.value.get<std::uint16_t>();
}

// A wait running in the background.
std::future<Outcome> wait_async(const StatePtr& s, proxy::Duration deadline = 10s) {
  // The coroutine and this function both need the promise, and this function returns first, so it
  // is held by shared_ptr.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto fut = promise->get_future();
  // State, deadline and promise go in as parameters, not captures. Parameters are copied into the
  // coroutine frame, while the lambda object is a temporary that dies at the end of this
  // statement, so captures would dangle once the coroutine suspends.
  runtime::spawn(test::test_runtime().executor(),
                 [](StatePtr st, proxy::Duration d, std::shared_ptr<std::promise<Outcome>> p) -> runtime::Task<void> {
                   p->set_value(co_await proxy::wait_for_oauth_callback(st, d));
                 }(s, deadline, promise));
  return fut;
}

// Blocks the calling thread until a result, an error or the deadline; use wait_async when the test
// has to act during the wait.
Outcome wait(const StatePtr& s, proxy::Duration deadline = 10s) {
  return test::run([&] { return proxy::wait_for_oauth_callback(s, deadline); });
}

test::HttpReply callback(std::uint16_t port, const std::string& target) {
  return test::request(port, {"GET", target, {{"Host", "localhost:" + std::to_string(port)}}});
}

// Tells whether a TCP connect to the port succeeds. The socket closes on return without sending a
// request, so probing doesn't use up the callback.
bool accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Retries for up to 5 seconds, because the port closes some time after the wait has answered or
// the shutdown was signalled.
bool stops_accepting(std::uint16_t port) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (!accepts(port)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits for a background wait to block on its receiver (its slot emptied).
void until_waiting(const StatePtr& s) {
  // Needs a started listener: without one the receiver slot is already empty and this returns at
  // once. It gives up silently after 5 seconds, leaving the failure to the checks that follow.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (slots(s).rx && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST_F(OAuth, SlotsFollowTheHandOverStepByStep) {
  auto s = std::make_shared<ProxyState>();
  EXPECT_EQ(slots(s), (Slots{false, false, false}));

  auto port = start(s);
  EXPECT_EQ(slots(s), (Slots{true, true, true}));
  EXPECT_TRUE(logged(fmt::format("OAuth listener started on http://127.0.0.1:{}", port)));

  auto page = callback(port, "/?code=SECRETCODE42&state=st-1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Sign In Successful</title>"), std::string::npos);
  EXPECT_NE(page.body.find("&#10003;"), std::string::npos);
  EXPECT_NE(page.body.find("You can close this tab and return to the app."), std::string::npos);
  EXPECT_NE(page.body.find("3000"), std::string::npos);
  // The callback took the sender out, while the receiver and the shutdown sender stay until a wait
  // collects the result.
  EXPECT_EQ(slots(s), (Slots{false, true, true}));

  // A result sent before the wait stays in the channel: the wait answers at once.
  auto out = wait(s);
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value.dump(), R"({"code":"SECRETCODE42","state":"st-1"})");
  EXPECT_EQ(slots(s), (Slots{false, false, false}));

  EXPECT_TRUE(logged("OAuth listener: shutdown signal received"));
  EXPECT_TRUE(logged(fmt::format("OAuth listener on port {} stopped", port)));
  EXPECT_TRUE(stops_accepting(port));
  EXPECT_TRUE(logged("OAuth callback received successfully"));
  // Checked last, after the expected lines have been seen, so that the absence of the code covers
  // the whole exchange.
  EXPECT_EQ(logs_.all().find("SECRETCODE42"), std::string::npos) << "the code must never be logged";
}

TEST_F(OAuth, PendingWaitSeesTheResultAndEmptiesTheRxSlot) {
  auto s = std::make_shared<ProxyState>();
  auto port = start(s);
  auto pending = wait_async(s);
  until_waiting(s);
  // The opposite picture to a callback without a wait: the receiver is taken, the sender is still
  // there for the browser's request.
  EXPECT_EQ(slots(s), (Slots{true, false, true}));
  callback(port, "/?code=c1");
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto out = pending.get();
  EXPECT_EQ(out.value.dump(), R"({"code":"c1","state":""})");
  // The shutdown slot is already empty when the wait's answer arrives, so no polling is needed
  // here.
  EXPECT_EQ(slots(s), (Slots{false, false, false}));
  EXPECT_TRUE(stops_accepting(port));
}

TEST_F(OAuth, SecondStartStopsTheFirstListenerAndClosesItsWait) {
  auto s = std::make_shared<ProxyState>();
  auto first = start(s);
  auto pending = wait_async(s);
  until_waiting(s);

  // Starting again replaces the slots and ends the first listener. The pending wait holds the old
  // receiver, so it ends with an error instead of hanging until its 10 second deadline.
  auto second = start(s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto out = pending.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "OAuth listener was shut down before receiving callback.");
  EXPECT_TRUE(logged("OAuth listener: shutdown signal received"));
  EXPECT_TRUE(logged(fmt::format("OAuth listener on port {} stopped", first)));
  EXPECT_TRUE(stops_accepting(first));

  // The new listener serves and its result reaches the next wait.
  EXPECT_NE(second, first);
  // The first wait has ended by now, and its ending must not have emptied the slots that belong to
  // the second listener.
  EXPECT_EQ(slots(s), (Slots{true, true, true}));
  callback(second, "/?code=c2&state=x");
  EXPECT_EQ(wait(s).value.dump(), R"({"code":"c2","state":"x"})");
}

TEST_F(OAuth, WaitWithoutListenerAndASecondConcurrentWait) {
  auto s = std::make_shared<ProxyState>();
  const std::string none = "No OAuth listener active. Call start_oauth_listener first.";
  auto out = wait(s);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, none);

  auto port = start(s);
  auto pending = wait_async(s);
  until_waiting(s);
  // The pending wait has taken the receiver, so a second one finds the slot empty and gets the
  // same text as with no listener at all, although one is running. The first wait must be
  // unaffected.
  EXPECT_EQ(wait(s).value, none);
  callback(port, "/?code=c");
  EXPECT_TRUE(pending.get().ok);
}

TEST_F(OAuth, CallbackQueries) {
  struct Case {
    std::string target;
    bool ok;
    std::string answer;    // the wait's result JSON or error text
    std::string shown;     // in the page
    // Expected both as the page's h1 and as its title.
    std::string heading;
  };
  // The rows fix the order of precedence: an error wins even when a code is present, then a
  // missing code is an error, and a missing state becomes an empty string. Values are
  // form-decoded, so a+b%2Fc%3D gives "a b/c=". An unknown key may repeat. The wait gets the raw
  // error text, while the page shows it HTML-escaped.
  const std::vector<Case> cases = {
      {"/?code=abc&state=s1", true, R"({"code":"abc","state":"s1"})", "You can close this tab", "Sign In Successful"},
      {"/?code=abc", true, R"({"code":"abc","state":""})", "You can close this tab", "Sign In Successful"},
      {"/?code=a+b%2Fc%3D&state=x%26y&other=1&other=2", true, R"({"code":"a b/c=","state":"x&y"})",
       "You can close this tab", "Sign In Successful"},
      {"/?error=access_denied&error_description=User%20cancelled&code=abc", false, "access_denied: User cancelled",
       "<p>User cancelled</p>", "Sign In Failed"},
      {"/?error=access_denied", false, "access_denied: Unknown error", "<p>Unknown error</p>", "Sign In Failed"},
      {"/?error=e&error_description=%3Cscript%3Ealert(1)%3C%2Fscript%3E%26%22%27", false,
       "e: <script>alert(1)</script>&\"'", "<p>&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#x27;</p>",
       "Sign In Failed"},
      {"/?state=only", false, "No authorization code in callback", "<p>No authorization code received.</p>",
       "Sign In Failed"},
      {"/", false, "No authorization code in callback", "<p>No authorization code received.</p>", "Sign In Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case gets its own state and listener, because one callback uses up the sender.
    auto s = std::make_shared<ProxyState>();
    auto port = start(s);
    auto page = callback(port, c.target);
    // A failed sign-in is still a 200 page; the failure shows in the page text and in the wait's
    // result.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(c.shown), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<h1>" + c.heading + "</h1>"), std::string::npos);
    EXPECT_NE(page.body.find("<title>" + c.heading + "</title>"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
    // A failure page must stay open so that the user can read the reason.
    if (!c.ok) EXPECT_EQ(page.body.find("window.close"), std::string::npos);
    auto out = wait(s);
    EXPECT_EQ(out.ok, c.ok);
    // A success value is a JSON object and is compared as its dump; an error is a JSON string,
    // whose dump would add quotes and escapes, so the plain text is taken.
    EXPECT_EQ(out.ok ? out.value.dump() : out.value.get<std::string>(), c.answer);
    // Once a value arrived, error or not, the listener stops.
    EXPECT_TRUE(stops_accepting(port));
  }
  EXPECT_TRUE(logged("OAuth callback error: access_denied - Unknown error"));
}

// No wait has run yet, so the listener is still serving after the first callback. The second
// request finds the sender gone: it gets a page built from its own query, but the stored result
// remains the first one.
TEST_F(OAuth, LaterCallbacksOnlyGetTheirPage) {
  auto s = std::make_shared<ProxyState>();
  auto port = start(s);
  callback(port, "/?code=first");
  auto second = callback(port, "/?error=late&error_description=later");
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("<p>later</p>"), std::string::npos);
  EXPECT_EQ(slots(s), (Slots{false, true, true}));
  EXPECT_EQ(wait(s).value.dump(), R"({"code":"first","state":""})");
}

TEST_F(OAuth, RefusedRequestsSendNothing) {
  auto s = std::make_shared<ProxyState>();
  auto port = start(s);
  // A repeated code is refused outright instead of picking "a" or "b", unlike the repeated unknown
  // key in CallbackQueries.
  auto dup = callback(port, "/?code=a&code=b");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `code`");
  EXPECT_EQ(test::request(port, {"POST", "/?code=a"}).status, 405);
  EXPECT_EQ(callback(port, "/other?code=a").status, 404);
  // After the 400, 405 and 404 the sender is still in place, so a proper callback could still be
  // delivered.
  EXPECT_EQ(slots(s), (Slots{true, true, true}));

  auto out = wait(s, 30ms);
  EXPECT_FALSE(out.ok);
  // The message is fixed text: it says 5 minutes even though this wait had 30 ms.
  EXPECT_EQ(out.value, "Authentication timed out (5 minutes). Please try again.");
  // A timed-out wait leaves the listener to its own timer.
  EXPECT_EQ(slots(s), (Slots{true, false, true}));
  EXPECT_TRUE(accepts(port));
}

TEST_F(OAuth, ListenerStopsByItselfAtTheEndOfItsLifetime) {
  auto s = std::make_shared<ProxyState>();
  // A 40 ms lifetime makes the listener's own timer fire during the test; the log line names 5
  // minutes all the same.
  auto port = start(s, 40ms);
  EXPECT_TRUE(logged("OAuth listener: 5-minute timeout reached"));
  EXPECT_TRUE(logged(fmt::format("OAuth listener on port {} stopped", port)));
  EXPECT_TRUE(stops_accepting(port));
  // Its sender is still in the slot; nothing can reach it, so the wait times out.
  EXPECT_EQ(slots(s), (Slots{true, true, true}));
  EXPECT_EQ(wait(s, 30ms).value, "Authentication timed out (5 minutes). Please try again.");
  // The next start drops the stale sender and serves again.
  auto next = start(s);
  callback(next, "/?code=again");
  EXPECT_EQ(wait(s).value.dump(), R"({"code":"again","state":""})");
}

TEST_F(OAuth, ListenerStopsWhenServingFails) {
  auto s = std::make_shared<ProxyState>();
  auto port = start(s);
  // The listener's socket is made to fail from outside, so serving ends through the error path,
  // without a shutdown signal or timeout.
  ASSERT_TRUE(test::break_listener(port));
  EXPECT_TRUE(logged(fmt::format("ERROR {}: OAuth listener error: ", proxy::kOAuthTarget)));
  EXPECT_TRUE(logged(fmt::format("OAuth listener on port {} stopped", port)));
  // The failure is to be reported under the OAuth log target alone, without the generic server
  // messages as well.
  EXPECT_EQ(logs_.count("Server error"), 0u);
  EXPECT_EQ(logs_.count("Accept failed"), 0u);
  // No result was sent: the wait runs out.
  EXPECT_EQ(wait(s, 30ms).value, "Authentication timed out (5 minutes). Please try again.");
  // A failed listener must not block the next start, which fills the slots anew.
  auto next = start(s);
  callback(next, "/?code=again");
  EXPECT_EQ(wait(s).value.dump(), R"({"code":"again","state":""})");
}

TEST(OAuthHelpers, EscapingAndFormEncoding) {
  EXPECT_EQ(proxy::html_escape(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;&#x27;&lt;/a&gt;");
  // Space becomes a plus, and a real plus becomes %2B, so the two stay apart. Of the punctuation
  // here, * - . _ pass unchanged while ~ is escaped. Encoding works byte by byte: the two UTF-8
  // bytes C3 A9 become %C3%A9.
  EXPECT_EQ(proxy::form_urlencode("aZ09*-._ ~+/=&%\xC3\xA9"), "aZ09*-._+%7E%2B%2F%3D%26%25%C3%A9");
}

namespace {

// The identity provider's token endpoint, over HTTPS with a test CA.
test::StandIn& token_endpoint() {
  static test::TestCa* ca = [] {
    auto* c = new test::TestCa();
    c->trust_in_process();
    return c;
  }();
  static auto* standin = new test::StandIn(ca->issue_server_cert());
  return *standin;
}

proxy::TokenExchangeRequest exchange_request(std::string endpoint) {
  // The code and verifier contain + / = & and ~, which would be altered or split the form body if
  // they were sent unescaped.
  return {std::move(endpoint), "client-1", "c0de+/=&x", "http://localhost:4711", "verif-ier_~"};
}

Outcome exchange(proxy::TokenExchangeRequest req) {
  // Capturing the request by reference is fine because test::run returns after the task has
  // finished, while req is still alive.
  return test::run([&] { return proxy::exchange_oauth_code(req); });
}

}  // namespace

TEST(OAuthExchange, SendsTheFiveFormPairsAndNothingElse) {
  test::LogCapture logs;
  auto& idp = token_endpoint();
  idp.clear_requests();
  idp.on("/tenant/oauth2/v2.0/token",
         test::Reply::json(200, R"({"access_token":"AT","id_token":"IT","refresh_token":"RT",)"
                                R"("token_type":"bearer","expires_in":3599,"scope":"x"})"));
  auto out = exchange(exchange_request(idp.url("/tenant/oauth2/v2.0/token")));
  ASSERT_TRUE(out.ok) << out.value.dump();
  // Compared as text, so key order counts too. The extra scope field from the answer is left out.
  EXPECT_EQ(out.value.dump(),
            R"({"access_token":"AT","id_token":"IT","refresh_token":"RT","token_type":"bearer","expires_in":3599})");

  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/tenant/oauth2/v2.0/token");
  EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
  for (const char* h : {"origin", "authorization", "cookie", "referer"}) EXPECT_FALSE(r.has_header(h)) << h;
  auto pairs = http::parse_form(r.body);
  std::map<std::string, std::string> form(pairs.begin(), pairs.end());
  // The size is checked on the list, because the map would merge a repeated key and hide it.
  EXPECT_EQ(pairs.size(), 5u);
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"client_id", "client-1"},
                                                      {"grant_type", "authorization_code"},
                                                      {"code", "c0de+/=&x"},
                                                      {"redirect_uri", "http://localhost:4711"},
                                                      {"code_verifier", "verif-ier_~"}}));
  // Just the leading part of the code and verifier is searched for, so that an escaped copy such
  // as c0de%2B would be found as well.
  for (const char* secret : {"c0de", "verif-ier", "AT", "IT", "RT"}) {
    EXPECT_EQ(logs.all().find(secret), std::string::npos) << secret;
  }
}

TEST(OAuthExchange, TokenAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    bool ok;
    std::string answer;  // result JSON or error text
  };
  const std::string json = "application/json";
  // Both tokens must be strings, or the exchange fails. The other fields are lenient: a wrong type
  // falls back to null, or to "Bearer" for token_type. So expires_in of "3600", 3599.5 or -1
  // becomes null, while 0 is kept. For an error status, error_description is preferred over error;
  // JSON with neither as a string gives the bare message, and a body that isn't JSON is quoted
  // after a colon, even when empty.
  const std::vector<Case> cases = {
      {200, R"({"access_token":"a","id_token":"i"})", json, true,
       R"({"access_token":"a","id_token":"i","refresh_token":null,"token_type":"Bearer","expires_in":null})"},
      {201, R"({"access_token":"a","id_token":"i","expires_in":"3600","refresh_token":7,"token_type":null})", json,
       true, R"({"access_token":"a","id_token":"i","refresh_token":null,"token_type":"Bearer","expires_in":null})"},
      {200, R"({"access_token":"a","id_token":"i","expires_in":3599.5})", json, true,
       R"({"access_token":"a","id_token":"i","refresh_token":null,"token_type":"Bearer","expires_in":null})"},
      {200, R"({"access_token":"a","id_token":"i","expires_in":-1})", json, true,
       R"({"access_token":"a","id_token":"i","refresh_token":null,"token_type":"Bearer","expires_in":null})"},
      {200, R"({"access_token":"a","id_token":"i","expires_in":0})", json, true,
       R"({"access_token":"a","id_token":"i","refresh_token":null,"token_type":"Bearer","expires_in":0})"},
      {200, R"({"access_token":"a"})", json, false, "Missing id_token"},
      {200, R"({"id_token":"i"})", json, false, "Missing access_token"},
      {200, R"({"access_token":5,"id_token":"i"})", json, false, "Missing access_token"},
      {200, R"(["access_token"])", json, false, "Missing access_token"},
      {400, R"({"error":"invalid_grant"})", json, false, "invalid_grant"},
      {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: The code has expired."})", json, false,
       "AADSTS70008: The code has expired."},
      {401, R"({"error":{"code":1},"error_description":null})", json, false, "Token exchange failed"},
      {400, "bad request, sorry", "text/plain", false, "Token exchange failed: bad request, sorry"},
      {503, "", "text/plain", false, "Token exchange failed: "},
  };
  auto& idp = token_endpoint();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.body);
    // Each case has its own path, so an answer can't be mixed up with that of another case.
    auto path = "/answer/" + std::to_string(i);
    idp.on(path, test::Reply::text(c.status, c.body, c.content_type));
    auto out = exchange(exchange_request(idp.url(path)));
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.ok ? out.value.dump() : out.value.get<std::string>(), c.answer);
  }

  idp.on("/not-json", test::Reply::text(200, "<html>oops</html>", "text/html"));
  auto out = exchange(exchange_request(idp.url("/not-json")));
  EXPECT_FALSE(out.ok);
  // Only the start is compared; the parser's own wording follows it.
  EXPECT_EQ(out.value.get<std::string>().rfind("Failed to parse token response: ", 0), 0u) << out.value.dump();

  // A NUL byte outside a string: a token answer is refused, an error answer
  // is quoted as text that is not JSON.
  const struct {
    int status;
    const char* record;
  } nul_answers[] = {{200, R"({"access_token":"a","id_token":"i"})"}, {400, R"({"error":"invalid_grant"})"}};
  for (const auto& a : nul_answers) {
    for (const auto& v : test::with_nul_outside_strings(a.record)) {
      SCOPED_TRACE(std::to_string(a.status) + " " + v.name);
      // The path is reused, so the newest registration has to replace the one before it.
      idp.on("/nul", test::Reply::json(a.status, v.text));
      auto answer = exchange(exchange_request(idp.url("/nul")));
      EXPECT_FALSE(answer.ok);
      auto text = answer.value.get<std::string>();
      if (a.status == 200) {
        EXPECT_EQ(text.rfind("Failed to parse token response: parse error", 0), 0u) << text;
      } else {
        // The body must come back whole: std::string compares by length, so text cut off at the
        // NUL would fail here.
        EXPECT_EQ(text, "Token exchange failed: " + v.text);
      }
    }
  }
}

TEST(OAuthExchange, RequestFailures) {
  // Called for its side effect: it puts the test CA in place when this test runs first or alone.
  token_endpoint();
  // Port 0 lets the system choose a free port. The acceptor closes when the lambda returns, so a
  // connection to that port should be refused.
  std::uint16_t closed_port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  // One address that refuses the connection and one that can't be parsed; both must be reported
  // with the same prefix.
  for (const auto& url : {fmt::format("https://127.0.0.1:{}/token", closed_port), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto out = exchange(exchange_request(url));
    EXPECT_FALSE(out.ok);
    auto text = out.value.get<std::string>();
    EXPECT_EQ(text.rfind("Token exchange request failed: ", 0), 0u) << text;
    // Some cause has to follow the prefix, but its wording is left open.
    EXPECT_GT(text.size(), std::string("Token exchange request failed: ").size());
  }
}
