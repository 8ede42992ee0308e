/*
 * Converts between bytes and padded base64 through OpenSSL's block functions, adding the strict
 * checks and length corrections those leave to the caller.
 */
#include "shell/base64.hpp"

#include <openssl/evp.h>

namespace velk::shell {

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that OpenSSL writes: 5
  // bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // OpenSSL counts padding as decoded zero bytes: `QQ==` gives 3, and taking off 2 leaves the
  // single byte `A`.
  size_t pad = (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  if (text.size() > 1 && text[text.size() - 2] == '=' && text.back() != '=') return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace velk::shell
