#pragma once
// Standard base64 (with padding), as the page API carries bytes.

#include <optional>
#include <string>
#include <string_view>

namespace velk::shell {

std::string base64_encode(std::string_view bytes);
// Nullopt for text that is not standard padded base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velk::shell
