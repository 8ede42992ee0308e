/*
 * Draws integers and hex strings from OpenSSL's generator and UUIDs from the kernel, and throws
 * when a source fails, so a caller never receives the zero-filled buffer as if it were random.
 */
#include "proxy/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace velk::proxy {

std::string to_lower_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

namespace {
void csprng(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("random generator failed");
}
}  // namespace

std::uint32_t random_u32() {
  std::array<unsigned char, 4> b{};
  csprng(b.data(), b.size());
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The argument counts bytes, not characters: 16 gives 32 digits.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  csprng(b.data(), b.size());
  return to_lower_hex(b.data(), b.size());
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues after the bytes it already has.
  while (got < b.size()) {
    auto n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("operating system entropy source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets version 4 and the variant bits, leaving 122 random bits: B7 in byte 6 becomes 47, F3 in
  // byte 8 becomes B3.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  auto hex = to_lower_hex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace velk::proxy
