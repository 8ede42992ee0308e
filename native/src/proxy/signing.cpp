/*
 * Computes SHA-256 digests and HMAC signatures through OpenSSL. Making a key hashes its two padded
 * blocks into stored contexts; signing copies those into the thread's working context and finishes
 * there, so the stored ones stay as they were and one key can sign many messages. Both hashing
 * routines borrow the same per-thread context and run to their end without suspending, so their
 * uses never interleave. An OpenSSL failure surfaces as an exception.
 */
#include "proxy/signing.hpp"

#include "proxy/random.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <new>
#include <stdexcept>

namespace velk::proxy {

namespace {

constexpr std::size_t kBlock = 64;  // SHA-256 block size

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetched once: implicit fetches by name cost a provider lookup each time.
const EVP_MD* sha256() {
  // If the fetch throws, the static stays uninitialised and the next call tries again.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) throw std::runtime_error("SHA-256 unavailable");
    return m;
  }();
  return md;
}

MdCtx new_ctx() {
  MdCtx c(EVP_MD_CTX_new());
  if (!c) throw std::bad_alloc();
  return c;
}

// These OpenSSL calls answer 1 on success; anything else becomes an exception, so a half-made
// digest is never returned.
void check(int ok) {
  if (ok != 1) throw std::runtime_error("SHA-256 failed");
}

// A working context per thread, so signing allocates nothing of its own.
EVP_MD_CTX* scratch() {
  thread_local MdCtx c = new_ctx();
  return c.get();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_MD_CTX* c = scratch();
  // Init resets whatever the previous use on this thread left in the context.
  check(EVP_DigestInit_ex(c, sha256(), nullptr));
  check(EVP_DigestUpdate(c, bytes.data(), bytes.size()));
  check(EVP_DigestFinal_ex(c, md.data(), &len));
  return to_lower_hex(md.data(), len);
}

struct SigningKey::Impl {
  MdCtx inner = new_ctx();  // after hashing key ^ ipad
  MdCtx outer = new_ctx();  // after hashing key ^ opad
};

SigningKey::SigningKey(std::string_view key) : impl_(std::make_unique<Impl>()) {
  std::array<unsigned char, kBlock> k{};
  // HMAC needs a key of exactly one block. A 64-byte key is used as it is, a 65-byte one is
  // replaced by its 32-byte digest, and the zeros already in `k` fill the rest.
  if (key.size() > kBlock) {
    unsigned int len = 0;
    check(EVP_Digest(key.data(), key.size(), k.data(), &len, sha256(), nullptr));
  } else {
    for (std::size_t i = 0; i < key.size(); ++i) k[i] = static_cast<unsigned char>(key[i]);
  }
  std::array<unsigned char, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  check(EVP_DigestInit_ex(impl_->inner.get(), sha256(), nullptr));
  check(EVP_DigestUpdate(impl_->inner.get(), pad.data(), pad.size()));
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  check(EVP_DigestInit_ex(impl_->outer.get(), sha256(), nullptr));
  check(EVP_DigestUpdate(impl_->outer.get(), pad.data(), pad.size()));
  // A plain fill of arrays about to go out of scope could be optimised away; this wipe is not.
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

// Defined here because `unique_ptr` needs the complete `Impl` to delete it.
SigningKey::~SigningKey() = default;

std::shared_ptr<const SigningKey> SigningKey::make(std::string_view key) {
  return std::make_shared<const SigningKey>(key);
}

std::string SigningKey::sign_hex(std::string_view message) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_MD_CTX* c = scratch();
  check(EVP_MD_CTX_copy_ex(c, impl_->inner.get()));
  check(EVP_DigestUpdate(c, message.data(), message.size()));
  check(EVP_DigestFinal_ex(c, md.data(), &len));
  check(EVP_MD_CTX_copy_ex(c, impl_->outer.get()));
  // The inner digest (32 bytes) is absorbed before the final call below overwrites `md`, so one
  // buffer serves both.
  check(EVP_DigestUpdate(c, md.data(), len));
  check(EVP_DigestFinal_ex(c, md.data(), &len));
  return to_lower_hex(md.data(), len);
}

}  // namespace velk::proxy
