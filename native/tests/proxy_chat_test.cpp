#include "proxy/handlers/chat.hpp"

#include "log/log.hpp"
#include "proxy/commands.hpp"
#include "proxy/middleware/auth.hpp"
#include "proxy/server.hpp"
#include "proxy/upstream.hpp"
#include "signed_calls.hpp"
#include "standin.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace {

using namespace velk;
using namespace std::chrono_literals;
using test::Call;
using test::Reply;
using test::StandIn;
using test::TestCa;

// Registering during static initialisation gets the environment in place before the first test
// runs, which matters because SetUp takes its TLS certificate from it. GoogleTest owns the object
// and deletes it, so nothing here may.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new test::UpstreamEnvironment);

// TearDown searches the whole captured log for this exact text, so it has to stay distinctive
// enough not to turn up in an ordinary log line.
constexpr const char* kToken = "eyJ.chat-user-token.sig";
constexpr const char* kChatLog = "velk_app::proxy::handlers::chat";

// The content type is part of the request because the route refuses other types with 415 before it
// looks at the body.
Call completion(std::string body) {
  return {"POST", "/chat/completions", {{"Content-Type", "application/json"}}, std::move(body)};
}


// A paired application, a stand-in Tessmar server (plain or TLS) and the
// proxy with a short-limit chat client.
class Chat : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      tessmar_ = std::make_unique<StandIn>(test::UpstreamEnvironment::ca().issue_server_cert());
    } else {
      tessmar_ = std::make_unique<StandIn>();
    }
    state_ = std::make_shared<proxy::ProxyState>(clock_);
    app_ = test::connect_app(state_);
    proxy_ = test::start_proxy_with(state_, {nullptr, &chat_client_});
  }
  // This runs even when a test stopped at a fatal assertion, so the token check covers the failure
  // paths as well as the successful ones.
  void TearDown() override {
    EXPECT_EQ(logs_.all().find(kToken), std::string::npos) << "the token reached the log";
    // Nothing here used the process-wide relay client.
    EXPECT_FALSE(proxy::tessmar_http_client().built());
  }

  StandIn& tessmar() { return *tessmar_; }
  // Writes straight into the state instead of going through set_tessmar_auth, and is called just
  // between requests, while none is in flight. The URL is a parameter so that a test can aim at a
  // closed port or add trailing slashes.
  void configure(std::string base_url) {
    state_->tessmar_access_token.unsafe_get() = kToken;
    state_->tessmar_base_url.unsafe_get() = std::move(base_url);
  }
  void configure() { configure(tessmar().url()); }
  // Signs with the credentials of the application paired in SetUp, so the answers seen by the
  // tests come from the chat routes and not from a refused signature.
  test::HttpReply call(Call c) { return test::signed_request(proxy_.port, *state_, app_, std::move(c)); }

  test::LogCapture logs_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::unique_ptr<StandIn> tessmar_;
  // The limit is well above the 10 seconds allowed for an interim status and the 5 seconds allowed
  // after a client leaves, so passing those checks cannot be the work of this timeout.
  proxy::UpstreamClient chat_client_{20s};
  std::shared_ptr<proxy::ProxyState> state_;
  test::AppCredentials app_;
  test::ProxyServer proxy_;
};

// The generator names the variants, so a failure reads as NotConfigured/Http or
// NotConfigured/Https rather than with a bare index.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Chat, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Https") : std::string("Http"); });

}  // namespace

// Compares dumped text, so key order counts as well as content; nlohmann's default object type
// sorts keys at every level. A null optional field is dropped, but a null model takes the default.
// A temperature goes through float: 0.7 becomes 0.699999988079071, 1 becomes 1.0, and 1e39, beyond
// the float range, becomes null. The largest max_tokens that passes is 4294967295, or 2^32 - 1.
TEST(ChatRelayBody, FieldsDefaultsAndOrder) {
  const struct {
    const char* name;
    std::string request;
    std::string relayed;
  } cases[] = {
      {"model defaults", R"({"messages":[]})", R"({"messages":[],"model":"gpt-4o"})"},
      {"null model defaults", R"({"messages":[],"model":null})", R"({"messages":[],"model":"gpt-4o"})"},
      {"nulls and unknown keys dropped",
       R"({"messages":[{"role":"user","content":null,"name":"x"}],"tools":null,"tool_choice":null,"stream":true,"extra":1})",
       R"({"messages":[{"role":"user"}],"model":"gpt-4o"})"},
      {"temperature widened", R"({"messages":[],"temperature":0.7})",
       R"({"messages":[],"model":"gpt-4o","temperature":0.699999988079071})"},
      {"temperature overflow", R"({"messages":[],"temperature":1e39})",
       R"({"messages":[],"model":"gpt-4o","temperature":null})"},
      {"integer temperature", R"({"messages":[],"temperature":1})",
       R"({"messages":[],"model":"gpt-4o","temperature":1.0})"},
      {"every field, keys sorted at every level",
       R"({"temperature":0.5,"tool_choice":{"type":"function","function":{"name":"f"}},"tools":[{"z":1,"a":2}],)"
       R"("model":"m1","max_tokens":4294967295,"messages":[{"tool_calls":[{"id":"c1","b":2,"a":1}],)"
       R"("tool_call_id":"t","role":"assistant","content":"hi"}],"client_tools":[{"y":0,"x":1}],"client_context":"ctx"})",
       R"({"client_context":"ctx","client_tools":[{"x":1,"y":0}],"max_tokens":4294967295,)"
       R"("messages":[{"content":"hi","role":"assistant","tool_call_id":"t","tool_calls":[{"a":1,"b":2,"id":"c1"}]}],)"
       R"("model":"m1","temperature":0.5,"tool_choice":{"function":{"name":"f"},"type":"function"},"tools":[{"a":2,"z":1}]})"},
      {"tool_choice text kept", R"({"messages":[],"tool_choice":"auto"})",
       R"({"messages":[],"model":"gpt-4o","tool_choice":"auto"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = nlohmann::json::parse(c.request);
    // The check returns an optional error, so an empty result means the request is accepted.
    // GoogleTest evaluates the streamed message just when the assertion fails, so the dereference
    // happens only when there is an error to print.
    ASSERT_FALSE(proxy::check_chat_request(parsed)) << *proxy::check_chat_request(parsed);
    EXPECT_EQ(proxy::build_relay_body(parsed).dump(), c.relayed);
  }
}

// The result is the double that exactly equals the nearest float. 3.4028235e38 lies slightly above
// FLT_MAX but still rounds to it, while 1e39 and -1e39 round out of range and give an empty
// optional, which the relayed body shows as null. -0.25 has an exact float form and comes back
// unchanged.
TEST(ChatRelayBody, Widening) {
  EXPECT_EQ(proxy::widen_temperature(0.7), static_cast<double>(0.7f));
  EXPECT_EQ(proxy::widen_temperature(3.4028235e38), static_cast<double>(FLT_MAX));  // rounds down to the largest
  EXPECT_FALSE(proxy::widen_temperature(1e39));
  EXPECT_FALSE(proxy::widen_temperature(-1e39));
  EXPECT_EQ(proxy::widen_temperature(-0.25), -0.25);
}

// A success with no value still carries "data":null, but neither kind of reply carries the other's
// key. The envelope keeps success first while the keys inside data are sorted, so {"b":1,"a":[2]}
// comes out with a before b.
TEST(ChatApiReply, AbsentFieldsLeftOut) {
  EXPECT_EQ(proxy::ApiReply::ok(nullptr).to_json(), R"({"success":true,"data":null})");
  EXPECT_EQ(proxy::ApiReply::ok(nlohmann::json::parse(R"({"b":1,"a":[2]})")).to_json(),
            R"({"success":true,"data":{"a":[2],"b":1}})");
  EXPECT_EQ(proxy::ApiReply::fail("no \"way\"").to_json(), R"({"success":false,"error":"no \"way\""})");
}

TEST_P(Chat, NotConfigured) {
  // The fallback would answer a stray request normally, so a relay that went out without full
  // configuration shows up in the request count rather than as a connection error.
  tessmar().fallback([](const auto&) { return Reply::json(200, "{}"); });
  const std::string refused = R"({"success":false,"error":"Tessmar API not configured. Please log in to the desktop app."})";
  const struct {
    std::optional<std::string> token, url;
  } cases[] = {{std::nullopt, std::nullopt}, {kToken, std::nullopt}, {std::nullopt, "https://t.example"}};
  for (const auto& c : cases) {
    state_->tessmar_access_token.unsafe_get() = c.token;
    state_->tessmar_base_url.unsafe_get() = c.url;
    auto r = call(completion(R"({"messages":[]})"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, refused);
    auto s = call({"GET", "/chat/status"});
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, R"({"configured":false})");
  }
  // Three cases, one error line each: the completion call logs it and the status call must not, or
  // the count would be higher.
  EXPECT_EQ(logs_.count("ERROR velk_app::proxy::handlers::chat: Tessmar API not configured - user needs to log in"),
            3u);
  EXPECT_EQ(tessmar().request_count(), 0u);

  // The states above were written by hand; here the real setter and clearer must move the status
  // route between true and false. Each has to report ok before the status is read.
  ASSERT_TRUE(test::run([&] { return proxy::set_tessmar_auth(state_, kToken, tessmar().url()); }).ok);
  EXPECT_EQ(call({"GET", "/chat/status"}).body, R"({"configured":true})");
  ASSERT_TRUE(test::run([&] { return proxy::clear_tessmar_auth(state_); }).ok);
  EXPECT_EQ(call({"GET", "/chat/status"}).body, R"({"configured":false})");
}

// The upstream's 201 reaches the local caller as a plain 200, with the answer wrapped in data and
// its keys sorted. On the way out, stream and the message's unknown x are removed and the default
// model is added.
TEST_P(Chat, WhatReachesTessmarByteForByte) {
  tessmar().on("/api/ai/chat", Reply{201, "", {{"Content-Type", "application/json"}, {"X-Other", "1"}},
                                     R"({"choices":[{"message":{"role":"assistant","content":"Hi"}}],"id":"c"})"});
  // The base URL ends in slashes on purpose: the target must still arrive as /api/ai/chat, with no
  // doubled slash in front.
  configure(tessmar().url("//"));
  auto r = call(completion(
      R"({"messages":[{"role":"user","content":"Hello","x":1}],"stream":true,"temperature":0.7,"max_tokens":64})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"success":true,"data":{"choices":[{"message":{"content":"Hi","role":"assistant"}}],"id":"c"}})");

  ASSERT_EQ(tessmar().request_count(), 1u);
  auto got = tessmar().requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/ai/chat");
  const std::string relayed =
      R"({"max_tokens":64,"messages":[{"content":"Hello","role":"user"}],"model":"gpt-4o","temperature":0.699999988079071})";
  EXPECT_EQ(got.body, relayed);
  auto headers = got.headers;
  // Sorting makes the comparison independent of sending order, but the list is compared whole, so
  // one extra, missing or differently spelled header fails. The expected entries must therefore
  // stay in alphabetical order.
  std::sort(headers.begin(), headers.end());
  test::HeaderList expected = {
      {"Authorization", std::string("Bearer ") + kToken},
      {"Content-Length", std::to_string(relayed.size())},
      {"Content-Type", "application/json"},
      {"Host", "127.0.0.1:" + std::to_string(tessmar().port())},
      {"User-Agent", "VELK-Desktop/1.0"},
  };
  EXPECT_EQ(headers, expected);
  EXPECT_NE(logs_.all().find("INFO velk_app::proxy::handlers::chat: Chat completion request received"),
            std::string::npos);
  EXPECT_NE(logs_.all().find("Sending request to Tessmar API /api/ai/chat with model: gpt-4o"), std::string::npos);
  // The log keeps the upstream's own status even though the caller was given 200.
  EXPECT_NE(logs_.all().find("Tessmar API response status: 201 Created"), std::string::npos);
  // Neither the conversation nor the answer is logged.
  EXPECT_EQ(logs_.all().find("Hello"), std::string::npos);
  EXPECT_EQ(logs_.all().find("choices"), std::string::npos);
}

// A JSON answer with a 2xx status becomes 200. Other statuses pass through with an error text
// taken from detail if it is a string, else from error, else a fixed phrase:
// {"detail":[1],"error":"Quota exceeded"} gives "Quota exceeded". An answer that is not JSON
// becomes 502 whatever its status, which is why an empty 204 counts as a failure.
TEST_P(Chat, TessmarAnswers) {
  Reply no_content;
  no_content.status = 204;
  const std::string parse_prefix = R"({"success":false,"error":"Failed to parse Tessmar API response: )";
  const struct {
    const char* name;
    Reply reply;
    int status;
    std::string body;  // exact, or a prefix when `prefix_only`
    // Set where the message ends in the parser's own wording, which the test leaves open.
    bool prefix_only = false;
  } cases[] = {
      {"404 with detail", Reply::json(404, R"({"detail":"Model not found","error":"other"})"), 404,
       R"({"success":false,"error":"Model not found"})"},
      {"422 with array detail", Reply::json(422, R"({"detail":[{"loc":["body"],"msg":"bad"}]})"), 422,
       R"({"success":false,"error":"Unknown Tessmar API error"})"},
      {"422 with array detail and error", Reply::json(422, R"({"detail":[1],"error":"Quota exceeded"})"), 422,
       R"({"success":false,"error":"Quota exceeded"})"},
      {"500 with an array", Reply::json(500, R"(["boom"])"), 500,
       R"({"success":false,"error":"Unknown Tessmar API error"})"},
      {"401 with error", Reply::json(401, R"({"error":"Token expired"})"), 401,
       R"({"success":false,"error":"Token expired"})"},
      {"201 is a success", Reply::json(201, R"({"ok":1})"), 200, R"({"success":true,"data":{"ok":1}})"},
      {"null body", Reply::json(200, "null"), 200, R"({"success":true,"data":null})"},
      {"204 has no JSON", no_content, 502, parse_prefix, true},
      {"HTML error page", Reply::text(502, "<html>Bad gateway</html>", "text/html"), 502, parse_prefix, true},
      {"200 not JSON", Reply::text(200, "{\"a\":", "application/json"), 502, parse_prefix, true},
  };
  configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessmar().on("/api/ai/chat", c.reply);
    auto r = call(completion(R"({"messages":[{"role":"user","content":"q"}]})"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    if (c.prefix_only) {
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << r.body;
      // After the reason come two closing characters, the quote and the brace, so a body more than
      // two longer than the prefix has at least one character of reason in it.
      EXPECT_GT(r.body.size(), c.body.size() + 2) << "the reason is missing: " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_NE(logs_.all().find("ERROR velk_app::proxy::handlers::chat: Tessmar API error: Model not found"),
            std::string::npos);
  EXPECT_NE(logs_.all().find("ERROR velk_app::proxy::handlers::chat: Failed to parse Tessmar API response: "),
            std::string::npos);
}

// Both failures give 502, and the message tells them apart: once a response head has arrived, a
// broken body is a parse failure, while no connection at all is a failure to reach the upstream.
TEST_P(Chat, ExchangeFailures) {
  configure();
  Reply reset;
  reset.headers = {{"Content-Type", "application/json"}, {"Content-Length", "40"}};
  reset.body = R"({"choices":[],"padding":"xxxxxxxxxxxxxx"})";
  reset.fault = test::Fault::ResetMidBody;
  tessmar().on("/api/ai/chat", reset);
  auto r = call(completion(R"({"messages":[]})"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind(R"({"success":false,"error":"Failed to parse Tessmar API response: )", 0), 0u) << r.body;

  std::string gone_url;
  {
    StandIn gone;
    gone_url = gone.url();
  }
  configure(gone_url);
  r = call(completion(R"({"messages":[]})"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind(R"({"success":false,"error":"Failed to reach Tessmar API: )", 0), 0u) << r.body;
  EXPECT_NE(logs_.all().find("ERROR velk_app::proxy::handlers::chat: Tessmar API request failed: "),
            std::string::npos);
}

TEST_P(Chat, TessmarTooSlow) {
  // A short limit stands in for the product's 120 seconds.
  proxy::UpstreamClient quick(1500ms);
  auto quick_proxy = test::start_proxy_with(state_, {nullptr, &quick});
  // Uses the fixture's state and credentials but the second proxy's port, so the short limit is
  // the one thing that differs from call().
  auto via_quick = [&] { return test::signed_request(quick_proxy.port, *state_, app_, completion(R"({"messages":[]})")); };
  configure();

  // Warm the client's connection so the limit is spent on the answer alone. Under
  // sanitizers a TLS handshake alone can outlast the short limit, so a few tries.
  tessmar().on("/api/ai/chat", Reply::json(200, "{}"));
  int tries = 1;
  while (via_quick().status != 200 && tries < 5) ++tries;
  ASSERT_LT(tries, 5) << "the warm-up never got through";

  // The head came in time, the body did not: the answer could not be read.
  Reply stalled;
  stalled.headers = {{"Content-Type", "application/json"}, {"Content-Length", "40"}};
  stalled.body = R"({"choices":[],"padding":"xxxxxxxxxxxxxx"})";
  stalled.fault = test::Fault::StallAfterHead;
  tessmar().on("/api/ai/chat", stalled);
  auto r = via_quick();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind(R"({"success":false,"error":"Failed to parse Tessmar API response: )", 0), 0u) << r.body;

  // No head in time: Tessmar was not reached.
  Reply slow = Reply::json(200, "{}");
  // Ten seconds against a limit of 1.5 means the client gives up long before the head is sent.
  slow.delay_before_head = 10s;
  tessmar().on("/api/ai/chat", slow);
  r = via_quick();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind(R"({"success":false,"error":"Failed to reach Tessmar API: )", 0), 0u) << r.body;
}

// Refusals come in layers: a wrong content type gives 415, broken JSON gives 400, and sound JSON
// of the wrong shape gives 422 with the path of the offending field, such as messages[0].content.
// They are plain text, not the success/error envelope. The duplicate model has to be caught while
// reading, since a parsed nlohmann object holds one value per key. 4294967296 is one past the
// largest u32.
TEST_P(Chat, BodiesThatAreNotChatRequests) {
  tessmar().fallback([](const auto&) { return Reply::json(200, "{}"); });
  configure();
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const struct {
    std::string content_type, body;
    int status;
    std::string text;  // expected body (prefix for 400)
  } cases[] = {
      {"text/plain", R"({"messages":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"messages":)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({})", 422, shape + "missing field `messages`"},
      {"application/json", R"({"messages":{}})", 422, shape + "messages: invalid type: map, expected a sequence"},
      {"application/json", R"({"messages":[{"content":"x"}]})", 422, shape + "messages[0]: missing field `role`"},
      {"application/json", R"({"messages":[{"role":"user","content":["x"]}]})", 422,
       shape + "messages[0].content: invalid type: sequence, expected a string"},
      {"application/json", R"({"messages":["hi"]})", 422,
       shape + "messages[0]: invalid type: string \"hi\", expected struct ChatMessage"},
      {"application/json", R"({"messages":[],"max_tokens":-1})", 422,
       shape + "max_tokens: invalid value: integer `-1`, expected u32"},
      {"application/json", R"({"messages":[],"max_tokens":1.5})", 422,
       shape + "max_tokens: invalid type: floating point `1.5`, expected u32"},
      {"application/json", R"({"messages":[],"max_tokens":4294967296})", 422,
       shape + "max_tokens: invalid value: integer `4294967296`, expected u32"},
      {"application/json", R"({"messages":[],"model":"a","model":"b"})", 422, shape + "duplicate field `model`"},
      {"application/json", R"([])", 422, shape + "invalid type: sequence, expected struct ChatRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call({"POST", "/chat/completions", {{"Content-Type", c.content_type}}, c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    if (c.status == 400) {
      EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text);
    }
  }
  EXPECT_EQ(tessmar().request_count(), 0u);
  EXPECT_EQ(logs_.count(kChatLog), 0u);
  // A +json type with a charset is JSON.
  auto ok = call({"POST", "/chat/completions", {{"Content-Type", "Application/Vnd.Chat+JSON; charset=utf-8"}},
                  R"({"messages":[]})"});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_P(Chat, DeprecatedApiKeyRoute) {
  // A value already in place lets the test tell "left alone" from "overwritten" or "cleared".
  state_->openai_api_key.unsafe_get() = "sk-kept";
  const std::string key_body = R"({"api_key":"sk-never-stored"})";
  auto r = call({"POST", "/chat/api-key", {{"Content-Type", "application/json"}}, key_body});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"message":"OpenAI key is no longer required. Chat routes through Tessmar API.","success":true})");
  EXPECT_EQ(state_->openai_api_key.unsafe_get(), "sk-kept");
  EXPECT_NE(logs_.all().find("WARN velk_app::proxy::handlers::chat: set_api_key called but OpenAI key is deprecated "
                             "- chat now uses Tessmar API"),
            std::string::npos);
  EXPECT_EQ(logs_.all().find("sk-never-stored"), std::string::npos);

  // The key is ignored but the body is still checked: a missing or non-string api_key is refused
  // with 422 instead of getting the deprecation message.
  for (const char* bad : {R"({})", R"({"api_key":42})"}) {
    auto refused = call({"POST", "/chat/api-key", {{"Content-Type", "application/json"}}, bad});
    EXPECT_EQ(refused.status, 422) << bad;
  }
  EXPECT_EQ(call({"GET", "/chat/api-key"}).status, 405);
  EXPECT_EQ(call({"GET", "/chat/completions"}).status, 405);
}

namespace {
// Depth 3 gives [[[]]]. The text is built by filling, without recursion, so even a million levels
// cost just two million bytes here.
std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
}  // namespace

// Depth is limited during parsing, so 100000 levels are refused at the 512 limit with 400 before
// the shape is checked or anything is relayed. Without a limit, code that recurses once per level
// could exhaust the stack. The same nesting is tried in a top-level field and inside a message.
TEST_P(Chat, DeeplyNestedValuesAreRefusedNotACrash) {
  configure();
  tessmar().on("/api/ai/chat", Reply::json(200, R"({"ok":true})"));
  const std::string prefix = "Failed to parse the request body as JSON: parse error at line 1, column ";
  for (const std::string& body :
       {R"({"messages":[],"tools":)" + nested_array(100000) + "}",
        R"({"messages":[{"role":"assistant","tool_calls":)" + nested_array(100000) + "}]}"}) {
    auto r = call(completion(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
    EXPECT_NE(r.body.find("nesting deeper than 512 levels"), std::string::npos) << r.body;
  }
  EXPECT_EQ(tessmar().request_count(), 0u);

  // A hostile answer nested a million levels.
  tessmar().on("/api/ai/chat", Reply::json(200, nested_array(1000000)));
  auto r = call(completion(R"({"messages":[{"role":"user","content":"q"}]})"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind(R"({"success":false,"error":"Failed to parse Tessmar API response: parse error)", 0), 0u)
      << r.body;
  // The proxy must go on serving other requests after refusing such an answer.
  EXPECT_EQ(test::request(proxy_.port, {"GET", "/health"}).status, 200);
}

// nlohmann's lexer takes a NUL byte as the end of input, so a complete value followed by NUL and
// more text could pass as valid JSON unless it is refused separately. The rule is checked in both
// directions: 502 for an upstream answer, 400 for a local request.
TEST_P(Chat, ANulByteOutsideAStringIsNotJson) {
  configure();
  const std::string answer_refused = R"({"success":false,"error":"Failed to parse Tessmar API response: parse error)";
  for (const auto& v : test::with_nul_outside_strings(R"({"choices":[{"message":{"content":"hi"}}]})")) {
    SCOPED_TRACE("answer " + v.name);
    tessmar().on("/api/ai/chat", Reply::json(200, v.text));
    auto r = call(completion(R"({"messages":[{"role":"user","content":"q"}]})"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.rfind(answer_refused, 0), 0u) << r.body;
  }
  // The first loop has already produced upstream requests, so the second is measured against this
  // count: refused requests must add none.
  const auto sent = tessmar().request_count();
  for (const auto& v : test::with_nul_outside_strings(R"({"messages":[{"role":"user","content":"q"}]})")) {
    SCOPED_TRACE("request " + v.name);
    auto r = call(completion(v.text));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: parse error", 0), 0u) << r.body;
  }
  EXPECT_EQ(tessmar().request_count(), sent);
}

// The contents of tools are relayed as a free-form value, so a repeated key there is no error.
// Duplicates are refused just where the relay knows the record's fields.
TEST_P(Chat, DuplicateKeysInsideValuesPassOn) {
  configure();
  tessmar().on("/api/ai/chat", Reply::json(200, R"({"ok":true})"));
  auto r = call(completion(R"({"messages":[],"tools":[{"type":"function","type":"x"}]})"));
  EXPECT_EQ(r.status, 200) << r.body;
  // Among the record's own fields (and a message's) they are still refused.
  for (const char* body : {R"({"messages":[],"messages":[]})", R"({"messages":[{"role":"user","role":"x"}]})"}) {
    auto refused = call(completion(body));
    EXPECT_EQ(refused.status, 422);
    EXPECT_NE(refused.body.find("duplicate field"), std::string::npos) << refused.body;
  }
}

// With a declared length the size is known from the head; without one, the relay can find out only
// by counting what arrives. Both must end in the same refusal.
TEST_P(Chat, OversizedAnswerIs502AndNotBuffered) {
  configure();
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "with Content-Length" : "until close");
    // Buffered whole it would be far past the bound below.
    tessmar().on("/api/ai/chat", Reply::oversized(400, declared));
    // Created before the call so that growth is measured from the state just before the answer
    // arrives. The bound is skipped where the platform offers no measurement.
    test::PeakGrowth growth;
    auto r = call(completion(R"({"messages":[{"role":"user","content":"q"}]})"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"success":false,"error":"Tessmar response too large"})");
    if (test::PeakGrowth::measurable()) EXPECT_LT(growth.mib(), 250u);
    EXPECT_EQ(test::request(proxy_.port, {"GET", "/health"}).status, 200);
  }
}

TEST_P(Chat, RedirectsAreNotFollowed) {
  configure();
  auto redirect = Reply::redirect(307, tessmar().url("/api/admin/users"));
  redirect.body = R"({"detail":"moved"})";
  // Appended rather than assigned, which keeps the headers that Reply::redirect has already set.
  redirect.headers.emplace_back("Content-Type", "application/json");
  tessmar().on("/api/ai/chat", redirect);
  auto r = call(completion(R"({"messages":[{"role":"user","content":"q"}]})"));
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.body, R"({"success":false,"error":"moved"})");
  EXPECT_EQ(tessmar().request_count(), 1u);
}

TEST_P(Chat, ATurnReachesTessmarAtMostOnceWhenAPooledConnectionDies) {
  // The second turn is read and its connection closed unanswered; a repeat
  // of it would be answered.
  auto turns = std::make_shared<int>(0);  // the stand-in's thread only
  tessmar().on("/api/ai/chat", [turns](const test::RecordedRequest&) {
    // Just the second request is dropped. A silent retry would be the third, get a 200 and hide
    // the loss, so both the 502 and the final count of two show that no retry took place. The
    // handler holds the counter by shared_ptr because it outlives this test's local variables.
    if (++*turns != 2) return Reply::json(200, R"({"choices":[]})");
    Reply closed;
    closed.fault = test::Fault::CloseWithoutAnswer;
    return closed;
  });
  configure();
  // On one local connection, so the second turn reuses the first's upstream one.
  auto answers = test::signed_requests_on_one_connection(
      proxy_.port, *state_, app_, {completion(R"({"messages":[]})"), completion(R"({"messages":[{"role":"user"}]})")});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 502);
  EXPECT_EQ(answers[1].body.rfind(R"({"success":false,"error":"Failed to reach Tessmar API: )", 0), 0u) << answers[1].body;
  EXPECT_EQ(tessmar().request_count(), 2u);
}

// Unlike the test above, the upstream closes between turns, before the second one is sent. The
// relay can therefore drop the dead connection and open a new one without risking a repeat, and
// the turn must succeed.
TEST_P(Chat, ATurnAfterTheServerClosedIdleConnectionsReachesItOnce) {
  using test::IdleClose;
  tessmar().on("/api/ai/chat", Reply::json(200, R"({"choices":[]})"));
  configure();
  const struct { const char* name; IdleClose how; } ways[] = {
      {"FIN", IdleClose::Fin},
      {"close_notify and a late FIN", IdleClose::CloseNotifyLateFin},
      {"close_notify with the FIN", IdleClose::CloseNotifyAndFin},
  };
  for (const auto [name, how] : ways) {
    // close_notify is a TLS alert, so those two ways exist only in the TLS variant.
    if (how != IdleClose::Fin && !GetParam()) continue;  // the same FIN over plain HTTP
    SCOPED_TRACE(name);
    // On one local connection, so the second turn comes from the loop that
    // keeps the first's upstream connection.
    test::KeepAliveConnection local(proxy_.port);
    const auto first = local.send(test::signed_call(*state_, app_, completion(R"({"messages":[]})")));
    ASSERT_EQ(first.status, 200);
    // Taken after the first answer, when the connections still open are idle ones. The close must
    // report the same number, or a live connection would be left to serve the next turn.
    const std::size_t pooled = tessmar().open_connections();
    ASSERT_EQ(tessmar().close_idle_connections(pooled, how), pooled);
    // The pause: the relay's side closes too, with no FIN needed, and no
    // descriptor is left in CLOSE_WAIT.
    EXPECT_TRUE(test::wait_until(
        [&] { return tessmar().open_connections() == 0 && test::close_wait_descriptors(tessmar().port()) == 0; },
        5s));

    // Drops the first turn from the record, so the count of one below covers the second turn
    // alone.
    tessmar().clear_requests();
    const auto turn =
        local.send(test::signed_call(*state_, app_, completion(R"({"messages":[{"role":"user","content":"q"}]})")));
    EXPECT_EQ(turn.status, 200) << turn.body;
    EXPECT_EQ(turn.body, R"({"success":true,"data":{"choices":[]}})");
    EXPECT_EQ(tessmar().request_count(), 1u);
  }
}

// A 1xx status only announces a later response, so a 101 cannot stand as the answer even when
// well-formed JSON follows it. The relay must refuse it whether the upstream then closes or keeps
// the connection open.
TEST_P(Chat, InterimStatusAsTheFinalAnswerIs502) {
  Reply switching;
  switching.fault = test::Fault::Garbage;
  switching.garbage = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                      "{\"choices\":[]}";
  Reply held = Reply::json(101, R"({"choices":[]})");  // and the connection kept open
  const std::string parse_failed =
      R"({"success":false,"error":"Failed to parse Tessmar API response: interim status 101 Switching Protocols as the final answer"})";
  const struct {
    const char* what;
    Reply reply;
    std::string body;
  } cases[] = {
      {"101, then closed", switching, parse_failed},
      {"101, connection held", held, parse_failed},
  };
  configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tessmar().on("/api/ai/chat", c.reply);
    auto before = logs_.count("ERROR velk_app::proxy::handlers::chat: Failed to parse Tessmar API response: interim");
    auto start = std::chrono::steady_clock::now();
    auto r = call(completion(R"({"messages":[{"role":"user","content":"q"}]})"));
    // With the connection held open, waiting for more would last until the client's 20-second
    // limit; finishing within 10 shows that the head alone decided the outcome.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Both cases log the same line, so each is measured as one more than the count taken before
    // its call.
    EXPECT_EQ(logs_.count("ERROR velk_app::proxy::handlers::chat: Failed to parse Tessmar API response: interim"),
              before + 1);
  }
  Reply early;
  early.fault = test::Fault::Garbage;
  // A 100 is a legitimate interim head and is passed over, but no final head follows. The outcome
  // is therefore a failure to reach the upstream, not a failure to parse.
  early.garbage = "HTTP/1.1 100 Continue\r\n\r\n";
  tessmar().on("/api/ai/chat", early);
  auto r = call(completion(R"({"messages":[]})"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind(R"({"success":false,"error":"Failed to reach Tessmar API: )", 0), 0u) << r.body;
}

// The request goes over a raw socket because the test must hang up while the answer is pending, so
// the signing that call() normally handles is done by hand here.
TEST_P(Chat, AClientThatLeavesEndsItsRelay) {
  Reply stalled;
  stalled.fault = test::Fault::StallBeforeHead;
  tessmar().on("/api/ai/chat", stalled);
  configure();
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
  // Comes from the state's clock, not the system's, and the same string goes into both the
  // signature and the header; if the two differed, the signature would not match.
  const std::string ts = std::to_string(state_->clock().unix_secs());
  const auto sig = proxy::hmac_sha256_hex(
      app_.signing_secret, proxy::signature_payload(ts, "POST", "/chat/completions", proxy::sha256_hex(body)));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), proxy_.port});
  boost::asio::write(client, boost::asio::buffer(
                                 "POST /chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\nX-App-ID: " + app_.app_id +
                                 "\r\nX-Local-Token: " + app_.local_token + "\r\nX-Request-Timestamp: " + ts +
                                 "\r\nX-Request-Signature: " + sig + "\r\n\r\n" + body));
  // Waits until the relay is really under way upstream. Closing earlier could end the request
  // before any upstream connection existed, and the zero counts below would prove nothing.
  ASSERT_TRUE(tessmar().wait_for_requests(1, 10s));
  client.close();
  // The relay's upstream connection closes too, long before its time limit.
  for (int i = 0; i < 250 && tessmar().open_connections() != 0; ++i) std::this_thread::sleep_for(20ms);
  // The loop above waits at most 250 times 20 ms, or 5 seconds, well inside the client's 20-second
  // limit, so a closed connection here is due to the caller leaving. The proxy must have let go of
  // the local connection as well.
  EXPECT_EQ(tessmar().open_connections(), 0u);
  EXPECT_EQ(proxy_.server->connections(), 0u);
}
