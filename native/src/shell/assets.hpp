#pragma once
// Serving the embedded pages: lookup with fallback, decompression, content
// type, and the Content-Security-Policy of HTML pages with a fresh nonce.

#include "shell/app_context.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::shell {

inline constexpr std::string_view kScriptNoncePlaceholder = "__VELK_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELK_STYLE_NONCE__";

struct ServedAsset {
  std::string path;  // the embedded path that answered
  std::string content_type;
  std::string body;
  std::string csp;  // set for HTML pages only
};

// path, path + ".html", path + "/index.html", else "/index.html".
const EmbeddedFile* find_asset(std::span<const EmbeddedFile> files, std::string_view path,
                               bool* fell_back = nullptr);

std::optional<std::string> brotli_decompress(std::string_view packed, std::size_t size);

std::string content_type_for(std::string_view path, std::string_view bytes);

// 16 random bytes as lower-case hex.
std::string random_nonce();

// The policy header; `script_nonce` always, `style_nonce` when not empty.
std::string csp_header(const AppContext& ctx, std::string_view script_nonce,
                       std::string_view style_nonce);

// Serves `path` (percent-encoded as requested). HTML pages get their nonce
// placeholders replaced by fresh nonces and the matching policy. Nullopt only
// when the table has no start page or an entry does not decompress.
std::optional<ServedAsset> serve_asset(const AppContext& ctx, std::string_view path);

}  // namespace velk::shell
