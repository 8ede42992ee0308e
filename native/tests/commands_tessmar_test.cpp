#include "proxy/commands.hpp"

#include "log/log.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace velk;
using proxy::Outcome;
using proxy::ProxyState;


struct Slots {
  std::optional<std::string> token, url, key;
};
Slots slots(ProxyState& s) {
  return {s.tessmar_access_token.unsafe_get(), s.tessmar_base_url.unsafe_get(), s.openai_api_key.unsafe_get()};
}

// Plain lines, every level: what a secret could leak into.
class PlainLogs : public ::testing::Environment {
 public:
  void SetUp() override { log::reset_for_tests({false, *log::Filter::parse("trace").first}); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PlainLogs);

}  // namespace


TEST(TessmarAuthCommands, SetValidatesAndStoresAsReceived) {
  const struct {
    std::string token, url;
    bool ok;
    std::string error;
  } cases[] = {
      {"tok-1", "https://tessmar.example.com", true, ""},
      {"tok-1", "http://", true, ""},  // nothing after the scheme is still a URL to the pages
      {"tok-1", "https://tessmar.example.com/ ", true, ""},  // stored untrimmed
      {"tok-1", "HTTPS://tessmar.example.com", false, "Base URL must start with http:// or https://"},
      {"tok-1", " https://tessmar.example.com", false, "Base URL must start with http:// or https://"},
      {"tok-1", "ftp://tessmar.example.com", false, "Base URL must start with http:// or https://"},
      {"tok-1", "", false, "Base URL cannot be empty"},
      {"", "", false, "Access token cannot be empty"},
      {"", "https://tessmar.example.com", false, "Access token cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " | " + c.url);
    auto state = std::make_shared<ProxyState>();
    state->tessmar_access_token.unsafe_get() = "earlier-token";
    state->tessmar_base_url.unsafe_get() = "https://earlier.example.com";
    test::LogCapture logs;
    auto out = test::run([&] { return proxy::set_tessmar_auth(state, c.token, c.url); });
    EXPECT_EQ(out.ok, c.ok);
    auto s = slots(*state);
    if (c.ok) {
      EXPECT_TRUE(out.value.is_null());
      EXPECT_EQ(s.token, c.token);
      EXPECT_EQ(s.url, c.url);
      EXPECT_NE(logs.all().find("Tessmar auth configured for: " + c.url), std::string::npos) << logs.all();
    } else {
      EXPECT_EQ(out.value, c.error);
      EXPECT_EQ(s.token, "earlier-token");
      EXPECT_EQ(s.url, "https://earlier.example.com");
      EXPECT_EQ(logs.all(), "");
    }
    EXPECT_EQ(logs.all().find("tok-1"), std::string::npos);
  }
}

TEST(TessmarAuthCommands, ClearAlwaysSucceedsAndLogs) {
  auto state = std::make_shared<ProxyState>();
  test::LogCapture logs;
  ASSERT_TRUE(test::run([&] { return proxy::set_tessmar_auth(state, "secret-token", "https://t.example"); }).ok);
  auto status = test::run([&] { return proxy::get_proxy_status(state); });
  EXPECT_EQ(status.value["has_tessmar_auth"], true);

  for (int i = 0; i < 2; ++i) {
    auto out = test::run([&] { return proxy::clear_tessmar_auth(state); });
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.value.is_null());
  }
  auto s = slots(*state);
  EXPECT_FALSE(s.token);
  EXPECT_FALSE(s.url);
  status = test::run([&] { return proxy::get_proxy_status(state); });
  EXPECT_EQ(status.value["has_tessmar_auth"], false);

  std::size_t cleared = 0;
  for (const auto& l : logs.lines()) {
    if (l.find("velk_app::proxy::commands: Tessmar auth cleared") != std::string::npos) ++cleared;
  }
  EXPECT_EQ(cleared, 2u);
  EXPECT_EQ(logs.all().find("secret-token"), std::string::npos);
}

TEST(OpenAiKeyCommands, SetTrimsAndChecksThePrefix) {
  const std::string format_error = "Invalid API key format (should start with sk-)";
  const struct {
    std::string given;
    std::optional<std::string> stored;  // nullopt: refused
    std::string error;
  } cases[] = {
      {"sk-abc123", "sk-abc123", ""},
      {"  sk-abc123\t\n", "sk-abc123", ""},
      // No-break space, ideographic space and a line separator are white space too.
      {"\u00a0sk-abc\u3000\u2028", "sk-abc", ""},
      {"sk-", "sk-", ""},
      {"sk- inner blank", "sk- inner blank", ""},
      {"SK-abc123", std::nullopt, format_error},
      {"abc123", std::nullopt, format_error},
      {"\u200bsk-abc", std::nullopt, format_error},  // zero-width space is not white space
      {"   ", std::nullopt, "API key cannot be empty"},
      {"", std::nullopt, "API key cannot be empty"},
      {"\u2003\u00a0", std::nullopt, "API key cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto state = std::make_shared<ProxyState>();
    test::LogCapture logs;
    auto out = test::run([&] { return proxy::set_openai_api_key(state, c.given); });
    EXPECT_EQ(slots(*state).key, c.stored);
    if (c.stored) {
      EXPECT_TRUE(out.ok);
      EXPECT_TRUE(out.value.is_null());
      EXPECT_NE(logs.all().find("OpenAI API key configured"), std::string::npos);
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.value, c.error);
    }
    if (c.stored && c.stored->size() > 3) EXPECT_EQ(logs.all().find(*c.stored), std::string::npos);
  }
}

TEST(OpenAiKeyCommands, StatusFollowsSetAndClear) {
  auto state = std::make_shared<ProxyState>();
  auto status = [&] { return test::run([&] { return proxy::get_openai_api_key_status(state); }).value; };
  EXPECT_EQ(status(), false);
  ASSERT_TRUE(test::run([&] { return proxy::set_openai_api_key(state, "sk-first"); }).ok);
  EXPECT_EQ(status(), true);
  // A refused key leaves the stored one in place.
  EXPECT_FALSE(test::run([&] { return proxy::set_openai_api_key(state, "nope"); }).ok);
  EXPECT_EQ(status(), true);
  EXPECT_EQ(slots(*state).key, "sk-first");

  test::LogCapture logs;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(test::run([&] { return proxy::clear_openai_api_key(state); }).ok);
  EXPECT_EQ(status(), false);
  EXPECT_FALSE(slots(*state).key);
  EXPECT_NE(logs.all().find("OpenAI API key cleared"), std::string::npos);
}
