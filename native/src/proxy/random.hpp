#pragma once
// Random values for codes, tokens, secrets and identifiers.

#include <cstdint>
#include <string>

namespace velk::proxy {

std::uint32_t random_u32();               // CSPRNG
std::string random_hex(std::size_t bytes);  // CSPRNG, lower-case hex
std::string uuid_v4();                    // OS entropy source, hyphenated lower case
std::string to_lower_hex(const unsigned char* data, std::size_t n);

}  // namespace velk::proxy
