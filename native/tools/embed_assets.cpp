// Build-time tool: brotli-compresses the pages, computes the 'sha256-…'
// digest of every script and writes the asset table as C++.
//
//   embed_assets --out FILE.cpp
//     [--dir MOUNT=DIR]...     every file under DIR, served at MOUNT/<relative path>
//     [--file PATH=FILE]...    one file, served at PATH
//     [--text NAME=FILE]...    a text constant (the shell's own page scripts)
//     [--define KEY=VALUE]...  replaces %KEY% in HTML files
//     [--icon FILE]            32x32 PNG, embedded as raw RGBA pixels

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_script(const std::string& path) { return ends_with(path, ".js") || ends_with(path, ".mjs"); }
bool is_html(const std::string& path) { return ends_with(path, ".html") || ends_with(path, ".htm"); }

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string digest(const std::string& raw) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), md);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string bytes_literal(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 5);
  char buf[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
    if (i % 24 == 23) out += '\n';
  }
  return out;
}

std::string string_literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c >= 0x20 && c < 0x7f && c != '?') out += static_cast<char>(c);
    else { char buf[8]; std::snprintf(buf, sizeof buf, "\\%03o", c); out += buf; }
  }
  return out + "\"";
}

std::pair<std::string, std::string> split_pair(const std::string& arg, const char* flag) {
  auto eq = arg.find('=');
  if (eq == std::string::npos) fail(std::string(flag) + " expects A=B, got " + arg);
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

std::string decode_icon(const fs::path& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, p.c_str())) fail("cannot read icon " + p.string());
  image.format = PNG_FORMAT_RGBA;
  if (image.width != 32 || image.height != 32) fail("the window icon must be 32x32");
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) fail("cannot decode icon");
  return rgba;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  std::map<std::string, fs::path> files;  // served path -> source
  std::vector<std::pair<std::string, fs::path>> texts;
  std::vector<std::pair<std::string, std::string>> defines;
  fs::path icon;

  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) fail("missing value after " + flag);
    std::string value = argv[++i];
    if (flag == "--out") {
      out_path = value;
    } else if (flag == "--dir") {
      auto [mount, dir] = split_pair(value, "--dir");
      if (!fs::is_directory(dir)) fail("not a folder: " + dir);
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        auto rel = fs::relative(entry.path(), dir).generic_string();
        files[mount + "/" + rel] = entry.path();
      }
    } else if (flag == "--file") {
      auto [path, file] = split_pair(value, "--file");
      files[path] = file;
    } else if (flag == "--text") {
      texts.push_back(split_pair(value, "--text"));
    } else if (flag == "--define") {
      defines.push_back(split_pair(value, "--define"));
    } else if (flag == "--icon") {
      icon = value;
    } else {
      fail("unknown option " + flag);
    }
  }
  if (out_path.empty()) fail("--out is required");

  std::ostringstream src;
  src << "// Generated by embed_assets. Do not edit.\n#include \"shell/embedded.hpp\"\n\n"
         "namespace velk::shell {\nnamespace {\n";
  std::ostringstream table;
  int n = 0;
  for (const auto& [path, source] : files) {
    std::string raw = read_file(source);
    if (is_html(path)) {
      for (const auto& [key, val] : defines) {
        const std::string needle = "%" + key + "%";
        for (size_t at = raw.find(needle); at != std::string::npos; at = raw.find(needle, at + val.size()))
          raw.replace(at, needle.size(), val);
      }
    }
    std::string packed = compress(raw);
    src << "const unsigned char f" << n << "[] = {\n" << bytes_literal(packed) << "0};\n";
    table << "    {" << string_literal(path) << ", {reinterpret_cast<const char*>(f" << n << "), "
          << packed.size() << "}, " << raw.size() << ", "
          << string_literal(is_script(path) ? digest(raw) : "") << "},\n";
    ++n;
  }
  std::string rgba = icon.empty() ? std::string() : decode_icon(icon);
  src << "const unsigned char icon_rgba[] = {\n" << bytes_literal(rgba) << "0};\n";
  src << "const EmbeddedFile table[] = {\n" << table.str() << "};\n";
  src << "}  // namespace\n\n";
  src << "std::span<const EmbeddedFile> embedded_files() { return {table, " << n << "}; }\n\n";
  src << "std::string_view embedded_text(std::string_view name) {\n";
  for (const auto& [name, file] : texts)
    src << "  if (name == " << string_literal(name) << ") return " << string_literal(read_file(file))
        << ";\n";
  src << "  return {};\n}\n\n";
  src << "RgbaIcon embedded_window_icon() { return {" << (rgba.empty() ? 0 : 32) << ", "
      << (rgba.empty() ? 0 : 32) << ", {icon_rgba, " << rgba.size() << "}}; }\n\n";
  src << "}  // namespace velk::shell\n";

  // Only rewrite when the text changed, so an unchanged table does not rebuild.
  std::string text = src.str();
  if (fs::exists(out_path) && read_file(out_path) == text) return 0;
  std::ofstream out(out_path, std::ios::binary);
  out << text;
  if (!out) fail("cannot write " + out_path);
  return 0;
}
