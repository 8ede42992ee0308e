#pragma once
// POST /pair/init and GET /pair/poll: how a local application asks for a
// pairing and collects its credentials, once.

#include "http/message.hpp"
#include "proxy/state.hpp"

#include <cstdint>
#include <string>

namespace velk::proxy {

inline constexpr std::size_t MAX_INSTANCE_ID_LEN = 128;
// The name is shown to the user and kept until approval; longer names are
// refused rather than stored.
inline constexpr std::size_t MAX_APP_NAME_LEN = 256;
inline constexpr std::size_t MAX_PENDING_PAIRINGS = 100;
// The record is two short texts; anyone on the machine may send one, so a
// body past this is refused rather than read up to the general limit.
inline constexpr std::size_t MAX_PAIR_INIT_BODY = 16 * 1024;

struct PairingAttempts {
  Instant window_start;
  std::uint32_t attempts = 0;
};

// The per-address attempt limit of pairing starts.
struct AttemptDecision {
  bool accepted;
  std::uint64_t retry_after_secs;
};
AttemptDecision check_pairing_attempt(const std::string& ip, Instant now);
void reset_pairing_attempts();  // tests

// Eight decimal digits, leading zeros kept, from a value of the CSPRNG.
std::string format_pairing_code(std::uint32_t random_value);
std::string generate_pairing_code();

boost::asio::awaitable<http::Response> pair_init(std::shared_ptr<ProxyState> state, http::Request& req);
boost::asio::awaitable<http::Response> pair_poll(std::shared_ptr<ProxyState> state, http::Request& req);

}  // namespace velk::proxy
