#pragma once
// The updater plug-in ("updater"): checks the update endpoint, downloads a
// newer version, verifies its Ed25519 signature and replaces the executable.

#include "shell/plugins/plugin.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::shell {

// What this build runs on: "linux" or "darwin"; "x86_64" or "aarch64".
std::string_view build_target();
std::string_view build_arch();

// Fills {{target}}, {{arch}} and {{current_version}}.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 Ed25519 signature of the download
};

// The manifest, or why it is unusable.
std::variant<UpdateManifest, std::string> parse_manifest(std::string_view body);

// True when `signature` (base64) is `pubkey`'s (base64 of the 32 raw bytes)
// Ed25519 signature of `data`.
bool verify_signature(std::string_view data, std::string_view signature, std::string_view pubkey);

// Writes `bytes` next to `executable` and renames it over; the error text on
// failure, with the old file left as it was.
std::optional<std::string> replace_executable(const std::filesystem::path& executable,
                                              std::string_view bytes);

std::filesystem::path current_executable();

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  std::filesystem::path executable;
  // Called once an update is installed; starts the new program.
  std::function<void()> restart;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void register_into(PluginRegistry& registry);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velk::shell
