#pragma once
// HMAC-SHA-256 under one fixed key. The key's inner and outer pad states are
// hashed once, when the key is made; each signature then hashes only its
// message and the inner digest.

#include <memory>
#include <string>
#include <string_view>

namespace velk::proxy {

// The SHA-256 digest of `bytes`, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

class SigningKey {
 public:
  explicit SigningKey(std::string_view key);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The HMAC of `message`, as 64 lower-case hexadecimal characters.
  std::string sign_hex(std::string_view message) const;

  static std::shared_ptr<const SigningKey> make(std::string_view key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::proxy
