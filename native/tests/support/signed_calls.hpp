#pragma once
// Connected applications and their signed requests, for suites that go
// through the proxy's authentication layer.

#include "proxy/server.hpp"
#include "proxy/state.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velk::test {

struct AppCredentials {
  std::string app_id;
  std::string local_token;
  std::string signing_secret;
};

// Adds a connected application to the tables (as an approval would, with
// its credentials already collected).
AppCredentials connect_app(const std::shared_ptr<proxy::ProxyState>& state, const std::string& app_name = "Test App");

// `call` with the headers `app` would sign it with, timestamped with the
// state's wall clock. The signed path is the call's target as sent.
Call signed_call(const proxy::ProxyState& state, const AppCredentials& app, Call call);
// Sends `call` signed so.
HttpReply signed_request(std::uint16_t port, const proxy::ProxyState& state, const AppCredentials& app, Call call);
// The same for several calls on one keep-alive connection (so on one loop).
std::vector<HttpReply> signed_requests_on_one_connection(std::uint16_t port, const proxy::ProxyState& state,
                                                         const AppCredentials& app, std::vector<Call> calls);

// The proxy's router on an ephemeral port, talking to the Tessmar server
// through the given clients.
ProxyServer start_proxy_with(std::shared_ptr<proxy::ProxyState> state, proxy::UpstreamClients upstream);

// For suites that talk to HTTPS stand-ins through the proxy: one test CA
// trusted by the process, no proxy from the environment, and every log level
// written plain so a leaked secret would be caught.
class UpstreamEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static TestCa& ca();
};

}  // namespace velk::test
