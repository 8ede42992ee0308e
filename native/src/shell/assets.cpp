/*
 * Turns a requested path into a ready response: the path is percent-decoded, matched against the
 * embedded table, unpacked and given a content type. HTML takes one more step, in which fresh
 * nonces are written into the page and repeated in its policy header, so the two must come from
 * the same call. Nothing is cached here; each request unpacks its file again.
 */
#include "shell/assets.hpp"

#include "http/message.hpp"
#include "log/log.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace velk::shell {

namespace {

constexpr std::string_view kTarget = "velk_app::shell::assets";

// Binary search, so `files` must be sorted by path in plain byte order; an unsorted table would
// miss entries that exist.
const EmbeddedFile* exact(std::span<const EmbeddedFile> files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}


bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string text, std::string_view needle, std::string_view value,
                        bool* found) {
  *found = false;
  // The search resumes behind the inserted value, so a value that contains the needle is not
  // replaced again. The needle must not be empty.
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + value.size())) {
    text.replace(at, needle.size(), value);
    *found = true;
  }
  return text;
}

}  // namespace

const EmbeddedFile* find_asset(std::span<const EmbeddedFile> files, std::string_view path,
                               bool* fell_back) {
  // Cleared first, so a caller's old value does not survive a direct hit.
  if (fell_back) *fell_back = false;
  std::string p(path);
  // Table paths are looked up with a leading slash, so `app.js` and `/app.js` find the same entry.
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  if (auto* f = exact(files, p)) return f;
  if (auto* f = exact(files, p + ".html")) return f;
  // Dropping one trailing slash avoids a double one: `/docs/` tries `/docs/index.html`. For `/`
  // the directory becomes empty and `/index.html` matches here, which does not count as a
  // fallback.
  std::string dir = ends_with(p, "/") ? p.substr(0, p.size() - 1) : p;
  if (auto* f = exact(files, dir + "/index.html")) return f;
  if (fell_back) *fell_back = true;
  return exact(files, "/index.html");
}

std::optional<std::string> brotli_decompress(std::string_view packed, std::size_t size) {
  std::string out(size, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t decoded = size;
  auto rc = BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()),
                                    &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // A stream that unpacks to fewer bytes than the table promises is refused too, otherwise the
  // body would end in zero bytes.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".css", "text/css"},            {".js", "text/javascript"},
      {".mjs", "text/javascript"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".ico", "image/x-icon"},
      {".webp", "image/webp"},         {".woff", "font/woff"},
      {".woff2", "font/woff2"},        {".txt", "text/plain"},
      {".wasm", "application/wasm"},   {".map", "application/json"},
  };
  // The match is case-sensitive, and the dot is part of each suffix, so `.mjs` is not taken for
  // `.js`. A name such as `A.PNG` goes on to the byte check below.
  for (const auto& [ext, type] : types)
    if (ends_with(path, ext)) return std::string(type);
  // No telling extension: look at the first bytes.
  auto head = bytes.substr(0, 64);
  auto starts = [&](std::string_view s) { return head.substr(0, s.size()) == s; };
  if (starts("<!DOCTYPE html") || starts("<!doctype html") || starts("<html")) return "text/html";
  if (starts("\x89PNG")) return "image/png";
  if (starts("{") || starts("[")) return "application/json";
  return "application/octet-stream";
}

std::string random_nonce() {
  unsigned char raw[16];
  // Throws instead of going on with a buffer that was not filled, because a predictable nonce
  // would protect nothing.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a nonce");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High half first: the byte 0xAF gives `af`, and 16 bytes give 32 characters.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string csp_header(const AppContext& ctx, std::string_view script_nonce,
                       std::string_view style_nonce) {
  std::string out;
  for (const auto& [name, sources] : ctx.content_security_policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    if (name == "script-src") {
      // Digests are appended as they stand, so each must already be a complete CSP source
      // expression.
      for (const auto& d : ctx.script_digests) out += " " + d;
      for (const auto& d : ctx.start_page_digests) out += " " + d;
      if (!script_nonce.empty()) out += " 'nonce-" + std::string(script_nonce) + "'";
    }
    if (name == "style-src" && !style_nonce.empty())
      out += " 'nonce-" + std::string(style_nonce) + "'";
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const AppContext& ctx, std::string_view path) {
  // Decoded before the lookup because the table is compared with plain names: `/a%20b.js` must be
  // searched as `/a b.js`.
  std::string requested = http::percent_decode(path);
  bool fell_back = false;
  const EmbeddedFile* file = find_asset(ctx.embedded_assets, requested, &fell_back);
  if (fell_back) log::debug(kTarget, "Asset `{}` not found; fallback to index.html", requested);
  if (!file) return std::nullopt;
  auto body = brotli_decompress(file->brotli, file->size);
  if (!body) return std::nullopt;

  ServedAsset out;
  out.path = std::string(file->path);
  out.content_type = content_type_for(file->path, *body);
  if (out.content_type == "text/html") {
    bool found = false;
    // Drawn anew for each HTML response; the same value goes into the page and into the header,
    // and inline scripts carrying it run only while the two agree.
    std::string script_nonce = random_nonce();
    *body = replace_all(std::move(*body), kScriptNoncePlaceholder, script_nonce, &found);
    // This second pass resets `found`, so below it tells only whether the style placeholder
    // occurred.
    std::string style_nonce = random_nonce();
    *body = replace_all(std::move(*body), kStyleNoncePlaceholder, style_nonce, &found);
    // A style nonce would switch off 'unsafe-inline', which the pages rely on.
    out.csp = csp_header(ctx, script_nonce, found ? style_nonce : "");
  }
  out.body = std::move(*body);
  return out;
}

}  // namespace velk::shell
