/*
 * Exercises a proxy over loop-back HTTP and through the command dispatcher, following a pairing
 * from init through approval and one-time collection to signed requests, expiry and revocation.
 * Fixture tests share one ProxyState with the running server, so they can plant or inspect entries
 * directly, and a manual clock they advance to reach the edges of each time window. Credentials
 * come only at the end of the chain init, approve, poll, and successful inits use up a per-address
 * allowance that longer tests must reset. Plain tests cover the code format, timestamp parsing,
 * HMAC signing and argument errors without a server, while raw-socket helpers send chunked or
 * unfinished bodies.
 */
#include "proxy/handlers/pairing.hpp"

#include "proxy/commands.hpp"
#include "proxy/middleware/auth.hpp"
#include "proxy/random.hpp"
#include "proxy/signing.hpp"
#include "shell/dispatcher.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

using namespace velk;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Members are built in the order declared: the state needs the clock and the server needs the
// state. Keep that order, or a member would be used before it is constructed.
struct PairingFixture : ::testing::Test {
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<proxy::ProxyState> state = std::make_shared<proxy::ProxyState>(clock);
  test::ProxyServer p = test::start_proxy(state);

  // The reset takes no state argument: attempt counts are kept apart from ProxyState, so a fresh
  // state does not clear them. Without this call, inits made by an earlier test would count
  // against the five allowed here.
  PairingFixture() { proxy::reset_pairing_attempts(); }

  // Each accepted call uses one of the five attempts in the 300-second window, so a sixth in the
  // same window is answered 429 unless the clock is advanced or the attempts are reset.
  test::HttpReply init(const std::string& name, const std::string& instance) {
    return test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}},
                                  json{{"app_name", name}, {"instance_id", instance}}.dump()});
  }
  test::HttpReply poll(const std::string& query) { return test::request(p.port, {"GET", "/pair/poll" + query}); }
  // An empty `ts` stands for the manual clock's current time. The targets used with this helper
  // have no route, so 404 means the signature was accepted and the router was reached, while 401
  // means the request was refused before that.
  test::HttpReply signed_get(const test::Credentials& c, const std::string& target, std::string ts = "") {
    if (ts.empty()) ts = std::to_string(clock->unix_secs());
    return test::request(p.port, {"GET", target, test::signed_headers(c, "GET", target, "", ts)});
  }
  // Calls the approval coroutine directly, without the dispatcher. The outcome's `value` holds the
  // new app id on success and the error text on failure, so tests look at `ok` or compare the
  // text.
  proxy::Outcome approve(const std::string& code) {
    return test::run([&]() { return proxy::approve_pairing(state, code); });
  }
  proxy::Outcome command(std::function<boost::asio::awaitable<proxy::Outcome>()> f) {
    return test::run(f);
  }
};

// Invokes a command through the dispatcher and waits for its answer.
std::pair<bool, nlohmann::ordered_json> invoke(std::shared_ptr<proxy::ProxyState> state, const std::string& name,
                                               json args) {
  // The callback refers to this local promise, so the function has to block in get() until the
  // answer is set. For an unknown name it returns earlier, since waiting for an answer that never
  // comes would hang the test.
  std::promise<std::pair<bool, nlohmann::ordered_json>> done;
  bool handled = shell::invoke_handler(state, name, std::move(args),
                                       [&](bool ok, nlohmann::ordered_json v) { done.set_value({ok, std::move(v)}); });
  if (!handled) return {false, "Command " + name + " not found"};
  return done.get_future().get();
}

}  // namespace

// Each step feeds the next: the code from init is needed to approve, the app id from approval must
// match the one collected, and the collected credentials sign the final request.
TEST_F(PairingFixture, RoadFromInitToSignedRequest) {
  auto r = init("Excel Add-in", "inst-1");
  ASSERT_EQ(r.status, 200);
  auto body = json::parse(r.body);
  auto code = body["pairing_code"].get<std::string>();
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(body["expires_in_seconds"], 300);
  // Position 2 is just after the opening brace and quote, so this holds only when pairing_code is
  // the first key. Parsing into `json` would lose that, which is why the raw text is searched.
  EXPECT_EQ(r.body.find("pairing_code"), 2u);  // key order as written

  EXPECT_EQ(poll("?instance_id=inst-1").body, R"({"status":"pending"})");

  auto pending = invoke(state, "get_pending_pairings", json::object());
  ASSERT_TRUE(pending.first);
  ASSERT_EQ(pending.second.size(), 1u);
  EXPECT_EQ(pending.second[0].dump(), R"({"instance_id":"inst-1","app_name":"Excel Add-in","pairing_code":")" + code +
                                         R"(","seconds_remaining":300})");

  auto approved = invoke(state, "approve_pairing", {{"pairingCode", code}});
  ASSERT_TRUE(approved.first) << approved.second.dump();
  auto app_id = approved.second.get<std::string>();

  // The first poll after approval hands over the credentials and takes the entry away, so the same
  // poll a few lines down finds nothing and gets 404.
  auto first = poll("?instance_id=inst-1");
  ASSERT_EQ(first.status, 200);
  auto creds = json::parse(first.body);
  EXPECT_EQ(creds["status"], "approved");
  EXPECT_EQ(creds["app_id"], app_id);
  test::Credentials c{creds["app_id"], creds["local_token"], creds["signing_secret"]};
  EXPECT_EQ(poll("?instance_id=inst-1").status, 404);

  // Passing the layer means the router answers (no route here: 404).
  EXPECT_EQ(signed_get(c, "/signed-probe").status, 404);
  auto apps = invoke(state, "get_connected_apps", json::object()).second;
  // One signed probe gives a count of 1 even though it was answered 404, and the earlier init and
  // poll requests add nothing. The listing must also leave out the token.
  EXPECT_EQ(apps[0]["request_count"], 1);
  EXPECT_EQ(apps[0].dump().find("local_token"), std::string::npos);
}

// Each altered header set starts from a valid one and changes a single entry, so the expected text
// shows which check refused it. The tests rely on the header order of signed_headers: index 1 is
// the local token and index 3 the signature.
TEST_F(PairingFixture, SignedRequestRefusals) {
  auto c = test::pair_app(p.port, state, "A", "inst-a");
  auto other = test::pair_app(p.port, state, "B", "inst-b");
  auto now = std::to_string(clock->unix_secs());
  auto headers = [&](test::Credentials cr, std::string ts) { return test::signed_headers(cr, "GET", "/x", "", ts); };

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* text;
  };
  auto wrong_sig = headers(c, now);
  // Swapping to 'b' when the digit is already 'a' guarantees a changed signature that is still
  // lower-case hex of the right length, so only the comparison can refuse it.
  wrong_sig[3].second[0] = wrong_sig[3].second[0] == 'a' ? 'b' : 'a';
  auto upper = headers(c, now);
  for (auto& ch : upper[3].second) ch = static_cast<char>(std::toupper(ch));
  auto foreign_token = headers(c, now);
  foreign_token[1].second = other.local_token;
  auto empty_sig = headers(c, now);
  empty_sig[3].second = "";
  auto no_headers = std::vector<std::pair<std::string, std::string>>{};
  // A real token under an unknown id still gets the expired answer and not "Invalid credentials",
  // so the id is looked up before the token is compared.
  auto never_paired = headers(test::Credentials{"00000000-0000-4000-8000-000000000000", c.local_token, "s"}, now);

  // The accepted window is lopsided and includes both ends: up to 300 seconds old and up to 60
  // ahead. At 301 and 61 the request is refused, and the checks after the loop confirm that 300
  // and 60 pass.
  std::vector<Case> cases = {
      {"wrong signature", wrong_sig, 401, "Invalid request signature"},
      {"upper-case signature", upper, 401, "Invalid request signature"},
      {"empty signature", empty_sig, 401, "Invalid request signature"},
      {"expired timestamp", headers(c, std::to_string(clock->unix_secs() - 301)), 401, "Request timestamp expired"},
      {"future timestamp", headers(c, std::to_string(clock->unix_secs() + 61)), 401, "Request timestamp in future"},
      {"another app's token", foreign_token, 401, "Invalid credentials"},
      {"never paired", never_paired, 401, "Credentials expired. Please re-pair."},
      {"no headers", no_headers, 401,
       "Missing required auth headers (X-App-ID, X-Local-Token, X-Request-Timestamp, X-Request-Signature)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = test::request(p.port, {"GET", "/x", k.headers});
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.text);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // The edges of the window pass.
  EXPECT_EQ(signed_get(c, "/x", std::to_string(clock->unix_secs() - 300)).status, 404);
  EXPECT_EQ(signed_get(c, "/x", std::to_string(clock->unix_secs() + 60)).status, 404);
  // The timestamp is signed as the text that was sent, plus sign included, and turned into a
  // number separately. Signing the parsed number instead would make this request fail.
  EXPECT_EQ(signed_get(c, "/x", "+" + std::to_string(clock->unix_secs())).status, 404);

  // Revoked credentials.
  ASSERT_TRUE(invoke(state, "revoke_app", {{"appId", c.app_id}}).first);
  EXPECT_EQ(signed_get(c, "/x").body, "Credentials expired. Please re-pair.");
  // The first revocation removed the entry, so repeating it is an error and not a silent success.
  EXPECT_EQ(invoke(state, "revoke_app", {{"appId", c.app_id}}).second, "App not found");
}

TEST_F(PairingFixture, SignatureCoversQueryAndBody) {
  auto c = test::pair_app(p.port, state, "A", "inst-a");
  auto ts = std::to_string(clock->unix_secs());
  // A lone "?" is part of what is signed.
  auto h = test::signed_headers(c, "GET", "/x?", "", ts);
  EXPECT_EQ(test::request(p.port, {"GET", "/x?", h}).status, 404);
  // The headers are the ones just accepted for "/x?". Dropping only the question mark gives 401,
  // so the target must be signed exactly as it appears on the request line.
  EXPECT_EQ(test::request(p.port, {"GET", "/x", h}).status, 401);
  // The body digest: a different body breaks the signature.
  auto hp = test::signed_headers(c, "POST", "/x", "{\"a\":1}", ts);
  EXPECT_EQ(test::request(p.port, {"POST", "/x", hp, "{\"a\":1}"}).status, 404);
  EXPECT_EQ(test::request(p.port, {"POST", "/x", hp, "{\"a\":2}"}).status, 401);
}

TEST_F(PairingFixture, OversizedBodyIs413BeforeHeaders) {
  // 10 * 1024 * 1024 is 10485760, so this is one byte past 10 MiB. The request has no auth
  // headers, and getting 413 and not 401 shows that the size is checked first.
  std::string body(10485761, 'x');
  auto r = test::request(p.port, {"POST", "/api/anything", {}, body});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Request body too large");
}

TEST_F(PairingFixture, PerAppRateLimitCountsOnlyGoodSignatures) {
  auto c = test::pair_app(p.port, state, "A", "inst-a");
  auto bad = test::signed_headers(c, "GET", "/x", "", std::to_string(clock->unix_secs()));
  // Sixty-four zeros have the length of a hex SHA-256 digest, so these requests fail on the
  // comparison itself and not on a malformed header.
  bad[3].second = std::string(64, '0');
  for (int i = 0; i < 20; ++i) ASSERT_EQ(test::request(p.port, {"GET", "/x", bad}).status, 401);
  // The clock stands still, so all requests fall in one window. If the 20 bad ones counted, the
  // good request with i = 80 would already be over the limit of 100; instead all 100 pass and the
  // next is refused.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(signed_get(c, "/x").status, 404) << i;
  auto r = signed_get(c, "/x");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Rate limit exceeded");
}

TEST_F(PairingFixture, ExpiredCredentialsSweepEveryExpiredApp) {
  auto a = test::pair_app(p.port, state, "A", "inst-a");
  auto b = test::pair_app(p.port, state, "B", "inst-b");
  // 28800 seconds is the eight-hour life of credentials. The comparison is strict: at exactly
  // 28800 the app still passes, and one second later it does not.
  clock->advance_unix(28800);
  EXPECT_EQ(signed_get(a, "/x").status, 404);  // expires_at == now still passes
  clock->advance_unix(1);
  EXPECT_EQ(signed_get(a, "/x").body, "Credentials expired. Please re-pair.");
  // App b never sent a request after expiring, yet its entry is gone too: one refused request from
  // a sweeps all expired apps. The token index has to empty with the app map, or stale tokens
  // would stay behind.
  EXPECT_TRUE(state->connected_apps.unsafe_get().empty());
  EXPECT_TRUE(state->app_ids_by_token.unsafe_get().empty());
  (void)b;
}

TEST_F(PairingFixture, InitFieldChecks) {
  // 422 marks a body that does not fit the expected shape, 400 one that fits but has an
  // unacceptable value; an over-long app_name is the exception and gives 422. Lengths are counted
  // in bytes: 127 letters plus a two-byte character make 129, over the limit of 128. With both
  // fields empty, app_name is reported first.
  const struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"app_name":"","instance_id":""})", 400, "Missing app_name"},
      {R"({"app_name":"A","instance_id":""})", 400, "Missing instance_id"},
      {json{{"app_name", "A"}, {"instance_id", std::string(129, 'i')}}.dump(), 400, "instance_id too long"},
      {json{{"app_name", "A"}, {"instance_id", std::string(127, 'i') + "\xc3\xa9"}}.dump(), 400,
       "instance_id too long"},  // 129 bytes of UTF-8
      {R"({"instance_id":"x"})", 422, "Failed to deserialize the JSON body into the target type: missing field `app_name`"},
      {R"({"app_name":"A","app_name":"B","instance_id":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `app_name`"},
      {R"({"":1,"app_name":"A","instance_id":"x","":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field ``"},
      {json{{"app_name", std::string(257, 'n')}, {"instance_id", "x"}}.dump(), 422,
       "Failed to deserialize the JSON body into the target type: app_name too long"},
      {R"({"app_name":5,"instance_id":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}}, c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  auto no_type = test::request(p.port, {"POST", "/pair/init", {}, R"({"app_name":"A","instance_id":"x"})"});
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  auto not_json = test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}}, "{nope"});
  EXPECT_EQ(not_json.status, 400);
  // rfind with position 0 is a prefix test: it can match only at the start. The parser's own
  // wording after the prefix is left open.
  EXPECT_EQ(not_json.body.rfind("Failed to parse the request body as JSON: ", 0), 0u);
  // Refused field checks are not attempts; 128 bytes is accepted, and a
  // name of 256.
  for (int i = 0; i < 5; ++i) {
    // Adding i to 'a' gives five different ids, so each call is a new pairing. Five is the whole
    // allowance, so if any of the eleven refusals above had counted, one of these would be 429.
    ASSERT_EQ(init(std::string(256, 'n'), std::string(128, 'a' + static_cast<char>(i))).status, 200) << i;
  }
}

TEST_F(PairingFixture, InitBodyWithANulByteOutsideAStringIsNotJson) {
  const std::string record = R"({"app_name":"x","instance_id":"y"})";
  for (const auto& v : test::with_nul_outside_strings(record)) {
    SCOPED_TRACE(v.name);
    auto r = test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}}, v.text});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: parse error", 0), 0u) << r.body;
  }
  // A text already wrong before its NUL is refused for that first fault.
  const std::string wrong_first("{\"app_name\":}\0", 14);
  // The length of 14 is given by hand because building the string from the literal alone would
  // stop at the NUL. The text before it is 13 characters long and ends in the misplaced brace,
  // hence column 13 in the message below.
  auto r = test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}}, wrong_first});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "Failed to parse the request body as JSON: parse error at line 1, column 13: syntax error while parsing "
            "value - unexpected '}'; expected '[', '{', or a literal");
  // The damaged bodies all carried instance "y", so finding nothing here proves that a refused
  // body leaves no pending entry.
  EXPECT_EQ(poll("?instance_id=y").body, "No pairing found for this instance");
  // The record alone pairs.
  EXPECT_EQ(test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}}, record}).status, 200);
}

// The window runs 300 seconds from its first attempt, and the remaining time is cut to whole
// seconds. At 0.5 s, 299.5 remain and 299 is shown; at 299.5 s it shows 0 but still refuses; at
// 300 s a new window opens. Refused attempts do not extend it. The init that opens the new window
// and the four after it make five, so "k" is refused.
TEST_F(PairingFixture, AttemptWindowPerAddress) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(init("A", "i" + std::to_string(i)).status, 200);
  clock->advance(500ms);
  auto sixth = init("A", "i6");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, "Too many pairing attempts. Try again in 299 seconds.");
  clock->advance(299s);
  EXPECT_EQ(init("A", "i6").body, "Too many pairing attempts. Try again in 0 seconds.");
  clock->advance(500ms);
  EXPECT_EQ(init("A", "i6").status, 200);  // 300 s: a new window, attempts 1
  for (int i = 0; i < 4; ++i) ASSERT_EQ(init("A", "j" + std::to_string(i)).status, 200);
  EXPECT_EQ(init("A", "k").status, 429);
}

// A second init for a pending instance returns the existing entry unchanged: same code, same start
// time, and the first name kept. After 10.4 seconds 289.6 remain, reported as 289.
TEST_F(PairingFixture, RepeatedInitKeepsCodeAndLife) {
  auto first = json::parse(init("A", "same").body);
  clock->advance(10400ms);
  // Capture starts after the first init, so the only lines it could hold are from the repeated
  // one, which must log nothing.
  test::LogCapture logs;
  auto second = json::parse(init("Renamed", "same").body);
  EXPECT_EQ(second["pairing_code"], first["pairing_code"]);
  EXPECT_EQ(second["expires_in_seconds"], 289);
  EXPECT_TRUE(logs.all().empty());
  EXPECT_EQ(state->pending_pairings.unsafe_get()["same"].app_name, "A");
}

TEST_F(PairingFixture, PollStates) {
  EXPECT_EQ(poll("?instance_id=").body, "Missing instance_id");
  auto missing = poll("");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `instance_id`");
  EXPECT_EQ(poll("?instance_id=a&instance_id=b").body, "Failed to deserialize query string: duplicate field `instance_id`");
  EXPECT_EQ(poll("?instance_id=none").body, "No pairing found for this instance");

  init("A", "old");
  clock->advance(301s);
  EXPECT_EQ(poll("?instance_id=old").body, R"({"status":"expired"})");
  // An expired pairing stays in the map until the next init purges it. The pending list filters it
  // out and shows 0, while the status command counts stored entries and shows 1.
  EXPECT_EQ(invoke(state, "get_pending_pairings", json::object()).second.size(), 0u);
  EXPECT_EQ(invoke(state, "get_proxy_status", json::object()).second["pending_pairings"], 1);
  init("B", "new");  // purges the expired one
  EXPECT_EQ(poll("?instance_id=old").status, 404);

  // Revoked before collection: never delivered.
  auto code = json::parse(init("C", "c").body)["pairing_code"].get<std::string>();
  auto id = approve(code).value.get<std::string>();
  // Approval has already prepared credentials for instance "c", but revoking the app before they
  // are collected withdraws them too, so the poll must not find them.
  ASSERT_TRUE(test::run([&]() { return proxy::revoke_app(state, id); }).ok);
  EXPECT_EQ(poll("?instance_id=c").status, 404);
}

TEST_F(PairingFixture, ApprovalCodeChecks) {
  // The last entry is eight full-width digits. They are 24 bytes in UTF-8 and not ASCII digits, so
  // a check by characters or by a Unicode digit class would wrongly let them through.
  for (const char* bad : {"1234567", "123456789", "1234567a", "", "１２３４５６７８"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(approve(bad).value, "Invalid pairing code format");
  }
  EXPECT_EQ(approve("00000042").value, "Invalid or expired pairing code");
  state->pending_pairings.unsafe_get()["z"] = proxy::PendingPairing{"00000042", "Z", "z", clock->now()};
  auto ok = approve("00000042");
  ASSERT_TRUE(ok.ok);
  auto id = ok.value.get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // The id has the form of a version 4 UUID: 36 characters, with the version digit at index 14 and
  // the variant, one of 8, 9, a or b, at index 19.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);

  // Only an expired pairing holds the code: refused, and it stays.
  state->pending_pairings.unsafe_get()["e"] = proxy::PendingPairing{"11111111", "E", "e", clock->now() - 300s};
  // A pairing started exactly 300 seconds ago already counts as expired, unlike credentials, which
  // still pass at their exact expiry time. Approval refuses it but does not clean up.
  EXPECT_EQ(approve("11111111").value, "Invalid or expired pairing code");
  EXPECT_EQ(state->pending_pairings.unsafe_get().count("e"), 1u);

  auto apps = invoke(state, "get_connected_apps", json::object()).second;
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["connected_seconds_ago"], 0);
  EXPECT_EQ(apps[0]["expires_in_seconds"], 28800);
}

TEST(PairingCode, EightDigitsWithLeadingZeros) {
  // The number is reduced modulo 100,000,000 and padded with zeros: 100000042 becomes 42 and then
  // "00000042", and the largest 32-bit value 4294967295 keeps its last eight digits. The result is
  // therefore eight characters for these inputs, large or small.
  EXPECT_EQ(proxy::format_pairing_code(42), "00000042");
  EXPECT_EQ(proxy::format_pairing_code(100000042), "00000042");
  EXPECT_EQ(proxy::format_pairing_code(4294967295u), "94967295");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(proxy::generate_pairing_code().size(), 8u);
}

// Accepts decimal digits with an optional leading plus, and nothing else: no blanks, minus,
// fraction or hex prefix. The largest 64-bit value parses, and one more gives nullopt and does not
// wrap round to 0.
TEST(Timestamp, Parse) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"1700000000", 1700000000},   {"+1700000000", 1700000000}, {"0", 0},
      {"-1", std::nullopt},         {"1700000000 ", std::nullopt}, {" 1", std::nullopt},
      {"1.5", std::nullopt},        {"", std::nullopt},          {"+", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(proxy::parse_timestamp(c.text), c.value);
  }
}

TEST(Signature, PrecomputedKeyMatchesOneShotHmac) {
  // Keys shorter than, exactly and longer than one block (a long key is hashed first).
  const std::string keys[] = {"", "Jefe", std::string(64, 'k'), std::string(131, '\xaa'), proxy::random_hex(32)};
  // The last message has the shape of a real signing payload: timestamp, method, target and body
  // digest, one per line.
  const std::string messages[] = {"", "what do ya want for nothing?", std::string(1000, 'm'),
                                  "1700000000\nPOST\n/api/x?y=1\n" + proxy::sha256_hex("body")};
  for (const auto& key : keys) {
    // One prepared key signs all the messages in turn, so state left over from an earlier message
    // would show up as a mismatch with the one-shot function.
    auto signing = proxy::SigningKey::make(key);
    for (const auto& message : messages) {
      SCOPED_TRACE(key.size());
      SCOPED_TRACE(message.size());
      EXPECT_EQ(signing->sign_hex(message), proxy::hmac_sha256_hex(key, message));
      EXPECT_EQ(signing->sign_hex(message), proxy::hmac_sha256_hex(key, message));  // the key is not used up
    }
  }
}

TEST(Signature, PayloadAndPublicPaths) {
  EXPECT_EQ(proxy::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The four parts are joined by newlines with none at the end, and the timestamp keeps its plus
  // sign. A request without a body signs the digest of empty input.
  EXPECT_EQ(proxy::signature_payload("+1", "GET", "/a?", proxy::sha256_hex("")),
            "+1\nGET\n/a?\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(proxy::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Public paths match by their beginning, query included, which is why "/healthcheck" passes.
  // "/api/health" fails because the match is tied to the start, and "/pair" because only its init
  // and poll paths are public.
  for (const char* pub : {"/health", "/health?x", "/pair/init?a=1", "/pair/poll", "/healthcheck"}) {
    EXPECT_TRUE(proxy::is_public_path(pub)) << pub;
  }
  for (const char* priv : {"/api/health", "/pair", "/pairing", "/chat/status"}) {
    EXPECT_FALSE(proxy::is_public_path(priv)) << priv;
  }
  EXPECT_FALSE(proxy::constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(proxy::constant_time_equals("abc", "abd"));
  EXPECT_TRUE(proxy::constant_time_equals("abc", "abc"));
}

TEST(Dispatcher, NamesAndArgumentErrors) {
  auto state = std::make_shared<proxy::ProxyState>();
  // Names must match exactly: a capital letter or a leading blank makes the command unknown, and
  // the message repeats the name as given, which accounts for the two blanks in the second one.
  EXPECT_EQ(invoke(state, "Get_proxy_status", json::object()).second, "Command Get_proxy_status not found");
  EXPECT_EQ(invoke(state, " get_proxy_status", json::object()).second, "Command  get_proxy_status not found");
  EXPECT_EQ(shell::command_names(),
            (std::vector<std::string>{"get_pending_pairings", "get_connected_apps", "approve_pairing", "revoke_app",
                                      "set_tessmar_auth", "clear_tessmar_auth", "get_proxy_status",
                                      "set_openai_api_key", "get_openai_api_key_status", "clear_openai_api_key",
                                      "download_file", "reveal_file", "start_oauth_listener",
                                      "wait_for_oauth_callback", "exchange_oauth_code"}));
  // Keys are matched literally, so `app_id` does not stand in for `appId`, and null arguments
  // behave like an empty object. An error inside a structured argument names the outer argument
  // first and then the missing field.
  const struct {
    const char* name;
    json args;
    std::string text;
  } cases[] = {
      {"approve_pairing", json::object(),
       "invalid args `pairingCode` for command `approve_pairing`: command approve_pairing missing required key pairingCode"},
      {"approve_pairing", nullptr,
       "invalid args `pairingCode` for command `approve_pairing`: command approve_pairing missing required key pairingCode"},
      {"approve_pairing", {{"pairingCode", 12345678}},
       "invalid args `pairingCode` for command `approve_pairing`: invalid type: integer `12345678`, expected a string"},
      {"approve_pairing", {{"pairingCode", nullptr}},
       "invalid args `pairingCode` for command `approve_pairing`: invalid type: null, expected a string"},
      {"revoke_app", {{"app_id", "x"}},
       "invalid args `appId` for command `revoke_app`: command revoke_app missing required key appId"},
      // Arguments are read in table order: the first missing one is named.
      {"set_tessmar_auth", {{"baseUrl", "https://t"}},
       "invalid args `accessToken` for command `set_tessmar_auth`: command set_tessmar_auth missing required key accessToken"},
      {"set_tessmar_auth", {{"accessToken", "t"}},
       "invalid args `baseUrl` for command `set_tessmar_auth`: command set_tessmar_auth missing required key baseUrl"},
      {"download_file", {{"url", "https://x"}, {"token", 5}},
       "invalid args `token` for command `download_file`: invalid type: integer `5`, expected a string"},
      {"exchange_oauth_code", {{"req", {{"token_endpoint", "https://x"}}}},
       "invalid args `req` for command `exchange_oauth_code`: missing field `client_id`"},
      {"exchange_oauth_code", {{"req", "text"}},
       "invalid args `req` for command `exchange_oauth_code`: invalid type: string \"text\", expected struct TokenExchangeRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [ok, value] = invoke(state, c.name, c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, c.text);
  }
  // An argument the command does not take is ignored. No server was started for this state, so
  // `running` is false; the fixture test below covers the opposite case.
  auto status = invoke(state, "get_proxy_status", {{"appId", "ignored"}});
  ASSERT_TRUE(status.first);
  EXPECT_EQ(status.second.dump(),
            R"({"address":"http://127.0.0.1:8443","running":false,"has_tessmar_auth":false,"has_openai_key":false,"connected_apps":0,"pending_pairings":0})");
}

TEST_F(PairingFixture, ProxyStatusReportsServing) {
  EXPECT_EQ(invoke(state, "get_proxy_status", json::object()).second["running"], true);
}

// Eight approvals race for one code in each of 50 rounds. Looking up and removing the pending
// entry must act as one step, or two racers could both succeed and create two apps for one
// pairing.
TEST_F(PairingFixture, ConcurrentApprovalsOfOneCodeLetOneWin) {
  for (int round = 0; round < 50; ++round) {
    std::string code = fmt::format("{:08}", round);
    state->pending_pairings.unsafe_get().clear();
    {
      // The inner block ends the write access before the racers start. Held any longer, it would
      // make the approvals wait on this thread while this thread waits on them.
      auto pending = test::run([&]() { return state->pending_pairings.write(); });
      (*pending)["r" + std::to_string(round)] = proxy::PendingPairing{code, "R", "r" + std::to_string(round), clock->now()};
    }
    constexpr int kRacers = 8;
    std::atomic<int> wins{0}, losses{0};
    std::vector<std::promise<void>> done(kRacers);
    for (int i = 0; i < kRacers; ++i) {
      shell::invoke_handler(state, "approve_pairing", {{"pairingCode", code}}, [&, i](bool ok, nlohmann::ordered_json v) {
        // Any other error counts as neither a win nor a loss, so an unexpected message makes the
        // check on losses fail.
        if (ok) wins++;
        else if (v == "Invalid or expired pairing code") losses++;
        done[i].set_value();
      });
    }
    // Waiting for every promise comes before reading the counters, and it also keeps the locals
    // that the callbacks refer to alive until each one has reported.
    for (auto& d : done) d.get_future().wait();
    ASSERT_EQ(wins.load(), 1) << round;
    ASSERT_EQ(losses.load(), kRacers - 1);
  }
}

// Six pollers ask for the same approved pairing at once, and exactly one may get the credentials.
// A read followed by a separate removal would let several of them through.
TEST_F(PairingFixture, ConcurrentPollsDeliverOnce) {
  for (int round = 0; round < 10; ++round) {
    auto instance = "poll-" + std::to_string(round);
    auto code = json::parse(init("P", instance).body)["pairing_code"].get<std::string>();
    ASSERT_TRUE(approve(code).ok);
    std::atomic<int> delivered{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 6; ++i) {
      pollers.emplace_back([&] {
        auto r = poll("?instance_id=" + instance);
        if (r.status == 200 && r.body.find("approved") != std::string::npos) delivered++;
      });
    }
    for (auto& t : pollers) t.join();
    ASSERT_EQ(delivered.load(), 1) << round;
    // Each round spends one init, so without this reset the sixth round would be answered 429 and
    // have no code to approve.
    proxy::reset_pairing_attempts();
  }
}

TEST_F(PairingFixture, NoSecretReachesTheLog) {
  test::LogCapture logs;
  auto c = test::pair_app(p.port, state, "Secretive", "inst-s");
  signed_get(c, "/x");
  // Timestamp "1" forces a refusal, so the captured log covers success, a refused request,
  // revocation and use after revocation.
  auto bad = test::signed_headers(c, "GET", "/x", "", "1");
  test::request(p.port, {"GET", "/x", bad});
  ASSERT_TRUE(test::run([&]() { return proxy::revoke_app(state, c.app_id); }).ok);
  signed_get(c, "/x");
  auto all = logs.all();
  // These two lines must be present, because the checks for absent secrets below would also pass
  // on an empty log.
  EXPECT_NE(all.find("Approved pairing for 'Secretive'"), std::string::npos);
  EXPECT_NE(all.find("Credentials delivered (one-time) for instance"), std::string::npos);
  EXPECT_EQ(all.find(c.local_token), std::string::npos);
  EXPECT_EQ(all.find(c.signing_secret), std::string::npos);
}

namespace {
constexpr std::size_t kMiB = 1024 * 1024;

// Connects, sends `head` and then `body_bytes` of body, and waits a few
// seconds for an answer without closing: the connection is left open.
struct Parked {
  int fd = -1;
  std::string answer;
  // The connection stays open as long as the object lives. It is handed around by unique_ptr so
  // that one owner closes the descriptor; a copy would close it twice.
  ~Parked() {
    if (fd >= 0) ::close(fd);
  }
};
std::unique_ptr<Parked> park(std::uint16_t port, const std::string& head, std::size_t body_bytes) {
  auto out = std::make_unique<Parked>();
  out->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connection the answer stays empty, so the caller's check on the status line fails
  // and does not mistake it for a reply.
  if (::connect(out->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  // If the server stops reading, the send buffer fills and send would block. The two-second
  // timeout makes it fail instead, which ends the loop below and moves on to reading the answer.
  timeval tv{2, 0};
  ::setsockopt(out->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::send(out->fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string filler(kMiB, 'x');
  for (std::size_t sent = 0; sent < body_bytes;) {
    // The last piece is trimmed so that no more than `body_bytes` goes out: for 9 MiB less one
    // byte, the tail is one byte short of a full filler. send may also take less than offered, so
    // progress follows its result.
    auto n = ::send(out->fd, filler.data(), std::min(filler.size(), body_bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  pollfd p{out->fd, POLLIN, 0};
  char buf[4096];
  // Waits up to three seconds for the first bytes and reads once, at most 4096 bytes. That is
  // enough for the status line and a short error text, which is all the callers look at.
  if (::poll(&p, 1, 3000) == 1) {
    auto n = ::recv(out->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) out->answer.assign(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The length is whatever the caller declares, independent of what is really sent, so a test can
// promise more body than it delivers.
std::string signed_head(const std::vector<std::pair<std::string, std::string>>& headers, std::size_t length) {
  std::string head = "POST /api/reports HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nContent-Type: application/json\r\n";
  for (auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}
}  // namespace

TEST_F(PairingFixture, UnauthenticatedBodiesAreNotParked) {
  test::Credentials stranger{"never-paired", "token", std::string(64, 'a')};
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text;
  } cases[] = {
      {"no credentials", {},
       "Missing required auth headers (X-App-ID, X-Local-Token, X-Request-Timestamp, X-Request-Signature)"},
      {"unknown application", test::signed_headers(stranger, "POST", "/api/reports", "", std::to_string(clock->unix_secs())),
       "Credentials expired. Please re-pair."},
  };
  // Thirty connections of nearly 9 MiB each would take about 270 MiB if their bodies were kept,
  // far beyond the 150 allowed. They all stay open in `parked`, so nothing is released by a client
  // hanging up.
  test::PeakGrowth growth;
  std::vector<std::unique_ptr<Parked>> parked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 15; ++i) {
      // All of a 9 MiB body but its last byte: a reader would wait for it.
      parked.push_back(park(p.port, signed_head(c.headers, 9 * kMiB), 9 * kMiB - 1));
      EXPECT_EQ(parked.back()->answer.rfind("HTTP/1.1 401", 0), 0u) << parked.back()->answer.substr(0, 200);
      EXPECT_NE(parked.back()->answer.find(c.text), std::string::npos);
    }
  }
  if (test::PeakGrowth::measurable()) EXPECT_LT(growth.mib(), 150u);
  EXPECT_EQ(test::request(p.port, {"GET", "/health"}).status, 200);

  // A declared length past the limit is answered at once, body unsent.
  auto c = test::pair_app(p.port, state, "A", "inst-413");
  // 20 MiB is declared against a limit of 10 MiB and no body byte follows, so the answer can come
  // only from the Content-Length header.
  auto declared = park(p.port, signed_head(test::signed_headers(c, "POST", "/api/reports", "", "1"), 20 * kMiB), 0);
  EXPECT_EQ(declared->answer.rfind("HTTP/1.1 413", 0), 0u) << declared->answer;
  EXPECT_NE(declared->answer.find("Request body too large"), std::string::npos);
}

TEST_F(PairingFixture, AppNamesAndPendingPairingsAreBounded) {
  // Every loop-back source address is one address for the attempt window.
  for (int i = 0; i < 5; ++i) {
    auto r = test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}},
                                    json{{"app_name", "A"}, {"instance_id", "src" + std::to_string(i)}}.dump(),
                                    "127.0.0." + std::to_string(2 + i)});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // This source lies outside 127.0.0.x but is still refused as the sixth attempt, so the grouping
  // is wider than the last number of the address.
  auto sixth = test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}},
                                      json{{"app_name", "A"}, {"instance_id", "src6"}}.dump(), "127.1.2.3"});
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body.rfind("Too many pairing attempts. Try again in", 0), 0u) << sixth.body;

  // Huge names from many addresses are refused, not kept.
  test::PeakGrowth growth;
  const std::string huge = json{{"app_name", std::string(8 * kMiB, 'n')}, {"instance_id", "big"}}.dump();
  // Without a memory measurement two rounds are enough to check the status and text; the twelve
  // serve only the growth limit below.
  for (int i = 0; i < (test::PeakGrowth::measurable() ? 12 : 2); ++i) {
    auto r = test::request(p.port, {"POST", "/pair/init", {{"Content-Type", "application/json"}}, huge,
                                    "127.0.1." + std::to_string(1 + i)});
    // The attempts for loop-back addresses are already used up at this point, yet the answer is
    // 413 and not 429, so the size of the body is judged before the attempts are.
    ASSERT_EQ(r.status, 413) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
  // Kept, the names alone would take 96 MiB beside what reading them takes.
  if (test::PeakGrowth::measurable()) EXPECT_LT(growth.mib(), 140u);
  EXPECT_EQ(state->pending_pairings.unsafe_get().size(), 5u);
  EXPECT_EQ(test::request(p.port, {"GET", "/health"}).status, 200);

  // At most 100 pending pairings; one already pending is still answered.
  proxy::reset_pairing_attempts();
  auto& pending = state->pending_pairings.unsafe_get();
  // The loop counts the five pairings already stored, so with a limit of 100 it adds 95. The
  // attempts were reset just before, so that a 429 below comes from the full map and not from the
  // window; its text confirms which.
  for (int i = 0; pending.size() < proxy::MAX_PENDING_PAIRINGS; ++i) {
    auto id = "fill" + std::to_string(i);
    pending[id] = {"12345678", "Fill", id, clock->now()};
  }
  auto full = init("A", "one-too-many");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "Too many pending pairings");
  // "src0" is already pending, so answering it adds no entry and the limit does not apply.
  EXPECT_EQ(init("A", "src0").status, 200);
}

TEST_F(PairingFixture, BlindCrossSiteRequestsDoNotCount) {
  const std::vector<std::pair<std::string, std::string>> blind = {{"Sec-Fetch-Mode", "no-cors"},
                                                                  {"Sec-Fetch-Site", "cross-site"}};
  // None of these 150 refusals may use up an allowance: the permitted cases further down must
  // still reach the poll handler and get its 404 for an unknown instance, not a 429.
  for (int i = 0; i < 150; ++i) {
    auto r = test::request(p.port, {"GET", "/pair/poll?instance_id=x", blind});
    ASSERT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Cross-site browser requests are not allowed");
  }
  // The decision takes both headers together: "cors" from another site passes and "no-cors" does
  // not, while same-origin, "none" or missing headers pass. A navigation from a merely same-site
  // page is refused.
  const struct {
    const char* mode;
    const char* site;
    int status;
  } cases[] = {
      {"navigate", "same-site", 403}, {"no-cors", "same-site", 403}, {"cors", "cross-site", 404},
      {"navigate", "same-origin", 404}, {"no-cors", "none", 404},      {nullptr, nullptr, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? std::string(c.mode) + " " + c.site : "no headers");
    std::vector<std::pair<std::string, std::string>> h;
    if (c.mode) h = {{"Sec-Fetch-Mode", c.mode}, {"Sec-Fetch-Site", c.site}};
    EXPECT_EQ(test::request(p.port, {"GET", "/pair/poll?instance_id=x", h}).status, c.status);
  }
}

TEST_F(PairingFixture, LoggedValuesAreEscapedAndCut) {
  test::LogCapture logs;
  // The name carries a real newline and a real escape character. Written raw, it would start what
  // looks like a separate log record; escaped, both become visible text inside the one line.
  auto r = json::parse(init("Evil\n2026-01-01T00:00:00.000000Z  INFO velk_app: forged\x1b[2J", "esc").body);
  ASSERT_TRUE(approve(r["pairing_code"].get<std::string>()).ok);
  auto approved = logs.lines();
  auto line = std::find_if(approved.begin(), approved.end(),
                           [](const std::string& l) { return l.find("Approved pairing for") != std::string::npos; });
  ASSERT_NE(line, approved.end());
  EXPECT_NE(line->find("'Evil\\n2026-01-01T00:00:00.000000Z  INFO velk_app: forged\\u001b[2J'"), std::string::npos)
      << *line;
  EXPECT_EQ(logs.count("INFO velk_app: forged"), 1u);  // inside the one escaped line only

  const std::string long_path = "/x" + std::string(60000, 'p');
  EXPECT_EQ(test::request(p.port, {"GET", long_path}).status, 401);
  auto lines = logs.lines();
  auto missing = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Missing auth headers for path: /xppp") != std::string::npos;
  });
  ASSERT_NE(missing, lines.end());
  // The 60,000-character path is shortened before logging, so the whole line stays under 1300
  // bytes. The cut is marked with an ellipsis, the three bytes E2 80 A6 in UTF-8, which must be
  // the last thing on the line.
  EXPECT_LT(missing->size(), 1300u);
  EXPECT_NE(missing->find("ppp\xE2\x80\xA6\n"), std::string::npos);
}

namespace {

// Each piece is preceded by its size in hex, and a zero-sized chunk ends the body. With pieces of
// 1000, a body of 16384 bytes becomes sixteen chunks marked 3e8 and one of 384 marked 180. `piece`
// must not be 0, or the loop would never advance.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    auto part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

// Stops short of the blank line, so each case can add its own Content-Length or Transfer-Encoding
// before ending the header.
const char* const kInitHead = "POST /pair/init HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nContent-Type: application/json\r\n";

}  // namespace

TEST_F(PairingFixture, InitBodyIsCappedAt16KiB) {
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  // A record padded with blanks to a given length.
  auto padded = [](std::size_t length) {
    std::string body = R"({"app_name":"A","instance_id":"pad"})";
    return body + std::string(length - body.size(), ' ');
  };
  // This comes to 240,001 bytes: 80,000 pairs of braces, 79,999 commas and two brackets. It is
  // valid JSON that would be costly to build as a tree, so it should be refused by size before
  // parsing.
  std::string empties = "[";
  for (int i = 0; i < 80000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";

  const struct {
    const char* what;
    std::string body;
    bool chunked;
    int status;
  } cases[] = {
      {"16 KiB declared", padded(proxy::MAX_PAIR_INIT_BODY), false, 200},
      {"16 KiB chunked", padded(proxy::MAX_PAIR_INIT_BODY), true, 200},
      {"a byte more, declared", padded(proxy::MAX_PAIR_INIT_BODY + 1), false, 413},
      {"a byte more, chunked", padded(proxy::MAX_PAIR_INIT_BODY + 1), true, 413},
      {"80,000 empty objects, declared", empties, false, 413},
      {"80,000 empty objects, chunked", empties, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the attempts before each case leaves the body size as the only reason for a
    // refusal.
    proxy::reset_pairing_attempts();
    std::string raw = kInitHead;
    if (c.chunked) {
      raw += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked(c.body, 1000);
    } else {
      raw += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", c.body.size()) + c.body;
    }
    // Measured in real time, since the fixture's clock moves only by hand. Five seconds is a
    // generous ceiling that catches a server stuck waiting or slowly parsing a body it should have
    // refused.
    auto start = std::chrono::steady_clock::now();
    auto r = test::raw_request(p.port, raw);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 413) EXPECT_EQ(r.body, too_large);
  }

  // A declared length past the cap is answered before any of the body is sent.
  auto declared = park(p.port, fmt::format("{}Content-Length: {}\r\n\r\n", kInitHead, proxy::MAX_PAIR_INIT_BODY + 1), 0);
  EXPECT_EQ(declared->answer.rfind("HTTP/1.1 413", 0), 0u) << declared->answer;
  EXPECT_NE(declared->answer.find(too_large), std::string::npos);
  EXPECT_EQ(test::request(p.port, {"GET", "/health"}).status, 200);
}
