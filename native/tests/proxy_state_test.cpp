/*
 * Checks the rate limit, activity records and credential expiry kept in the proxy state, plus the
 * conversion to whole seconds. The fixture's hand-driven clock lets window and expiry edges be hit
 * exactly, without sleeping. Tests fill and inspect the tables directly through unsafe_get, while
 * test::run carries out the state's own calls and hands back their results.
 */
#include "proxy/state.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace velk;
using namespace std::chrono_literals;

namespace {
struct StateFixture : ::testing::Test {
  // Must stay declared above state: members are initialised in declaration order, and state is
  // built from this clock.
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<proxy::ProxyState> state = std::make_shared<proxy::ProxyState>(clock);
  bool allow(const std::string& key) {
    return test::run([&]() { return state->check_rate_limit(key); });
  }
};
}  // namespace

TEST_F(StateFixture, HundredPerWindowThenRefused) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(allow("app")) << i;
  EXPECT_FALSE(allow("app"));
  EXPECT_TRUE(allow("pairing_localhost"));  // keys count apart
  EXPECT_TRUE(allow("other"));
}

TEST_F(StateFixture, WindowEdges) {
  EXPECT_TRUE(allow("k"));
  // Starts at 1 because the call above already used one of the 100 places.
  for (int i = 1; i < 100; ++i) allow("k");
  clock->advance(59s);
  EXPECT_FALSE(allow("k"));  // refusal does not push the window
  clock->advance(1s);
  EXPECT_FALSE(allow("k"));  // exactly 60 s: still the old window
  clock->advance(1ms);
  EXPECT_TRUE(allow("k"));   // a new window that began with this request
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(allow("k"));
  EXPECT_FALSE(allow("k"));
}

TEST_F(StateFixture, RecordActivityCountsAndMovesLastActivity) {
  auto start = clock->now();
  state->connected_apps.unsafe_get()["a"] = proxy::ConnectedApp{"a", "App", "i", "t", "s", start, start, 0, 0};
  clock->advance(5s);
  test::run([&]() { return state->record_activity("a"); });
  test::run([&]() { return state->record_activity("a"); });
  // An unknown id must be ignored, not added; the size check at the end proves it.
  test::run([&]() { return state->record_activity("missing"); });
  const auto& app = state->connected_apps.unsafe_get()["a"];
  EXPECT_EQ(app.request_count, 2u);
  EXPECT_EQ(app.last_activity, start + 5s);
  EXPECT_EQ(state->connected_apps.unsafe_get().size(), 1u);
}

TEST_F(StateFixture, ExpirySweepRemovesEveryExpiredAppFromAllTables) {
  clock->set_unix(1000);
  auto now = clock->now();
  // Enters one app in all three tables, keyed by id, token and instance, so the sweep has to clean
  // each of them.
  auto add = [&](std::string id, std::uint64_t expires) {
    state->connected_apps.unsafe_get()[id] =
        proxy::ConnectedApp{id, "name-" + id, "inst-" + id, "tok-" + id, "sec", now, now, 0, expires};
    state->app_ids_by_token.unsafe_get()["tok-" + id] = id;
    state->approved_instances.unsafe_get()["inst-" + id] = id;
  };
  add("old1", 999);
  add("old2", 10);
  add("edge", 1000);  // expires_at == now still valid
  test::LogCapture logs;
  test::run([&]() { return state->remove_expired_apps(); });
  EXPECT_EQ(state->connected_apps.unsafe_get().size(), 1u);
  EXPECT_TRUE(state->connected_apps.unsafe_get().count("edge"));
  EXPECT_EQ(state->app_ids_by_token.unsafe_get().size(), 1u);
  EXPECT_EQ(state->approved_instances.unsafe_get().size(), 1u);
  EXPECT_NE(logs.all().find("Credentials expired for app: name-old1 (old1)"), std::string::npos);
  EXPECT_TRUE(test::run([&]() { return state->credentials_valid("edge"); }));
  // Moves the wall clock to 1001, one second past the expiry of 1000, where the credentials stop
  // being valid.
  clock->advance_unix(1);
  EXPECT_FALSE(test::run([&]() { return state->credentials_valid("edge"); }));
}

TEST(NowSecs, WholeSecondsOfTheWallClock) {
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto n = proxy::now_secs();
  EXPECT_GE(n, before);
  // Allows for the second ticking over between the two clock reads.
  EXPECT_LE(n, before + 1);
  // Fractions are cut off, not rounded: 299.5 s gives 299. A negative span gives 0 instead of
  // wrapping to a huge unsigned number.
  EXPECT_EQ(proxy::whole_secs(std::chrono::milliseconds(299500)), 299u);
  EXPECT_EQ(proxy::whole_secs(-1s), 0u);
}
