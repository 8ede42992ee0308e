#include "shell/plugins/updater.hpp"

#include "http/client.hpp"
#include "http/extract.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/base64.hpp"
#include "shell/semver.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace velk::shell {

namespace {
constexpr std::string_view kTarget = "velk_app::shell::updater";
using json = nlohmann::json;

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}
}  // namespace

std::string_view build_target() {
#ifdef __APPLE__
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  replace_all(out, "{{current_version}}", current_version);
  return out;
}

std::variant<UpdateManifest, std::string> parse_manifest(std::string_view body) {
  auto parsed = http::parse_json(body);
  auto doc = parsed.value ? std::move(*parsed.value) : json();
  if (!doc.is_object()) return std::string("Invalid update manifest: not a JSON object");
  UpdateManifest m;
  for (auto [key, field, required] :
       {std::tuple{"version", &m.version, true}, std::tuple{"url", &m.url, true},
        std::tuple{"signature", &m.signature, true}, std::tuple{"notes", &m.notes, false},
        std::tuple{"pub_date", &m.pub_date, false}}) {
    if (!doc.contains(key) || doc[key].is_null()) {
      if (required) return fmt::format("Invalid update manifest: missing field `{}`", key);
      continue;
    }
    if (!doc[key].is_string()) return fmt::format("Invalid update manifest: `{}` must be a string", key);
    *field = doc[key].get<std::string>();
  }
  if (!SemVer::parse(m.version))
    return fmt::format("Invalid update manifest: `{}` is not a semantic version", m.version);
  return m;
}

bool verify_signature(std::string_view data, std::string_view signature, std::string_view pubkey) {
  auto sig = base64_decode(signature);
  auto key = base64_decode(pubkey);
  if (!sig || !key || sig->size() != 64 || key->size() != 32) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::string> replace_executable(const std::filesystem::path& executable,
                                              std::string_view bytes) {
  auto fail = [](const char* what) {
    return fmt::format("Failed to install update: {}: {}", what, std::strerror(errno));
  };
  std::string tmp = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  int fd = mkstemp(tmp.data());
  if (fd < 0) return fail("cannot create the new file");
  auto abandon = [&](const char* what) {
    auto text = fail(what);
    close(fd);
    unlink(tmp.c_str());
    return text;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("cannot write the new file");
    done += static_cast<size_t>(n);
  }
  struct stat st {};
  mode_t mode = stat(executable.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (fchmod(fd, mode | S_IXUSR) != 0) return abandon("cannot make the new file executable");
  if (fsync(fd) != 0) return abandon("cannot flush the new file");
  close(fd);
  if (rename(tmp.c_str(), executable.c_str()) != 0) {
    auto text = fail("cannot replace the executable");
    unlink(tmp.c_str());
    return text;
  }
  int dir = open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return std::nullopt;
}

std::filesystem::path current_executable() {
#ifdef __APPLE__
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return std::filesystem::canonical(buf);
  return {};
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
#endif
}

struct Updater::Impl {
  struct Pending {
    UpdateManifest manifest;
    std::optional<std::string> verified;  // the download, once its signature held
  };
  UpdaterOptions options;
  http::Client check_client{http::ClientOptions{.timeout = std::chrono::seconds(30), .https_redirects_only = true}};
  http::Client download_client{http::ClientOptions{.timeout = std::chrono::minutes(10), .https_redirects_only = true}};
  std::mutex mu;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, Pending> pending;
};

namespace {

using Impl = Updater::Impl;

runtime::Task<void> check(std::shared_ptr<Impl> impl, Reply reply) {
  std::string last_error = "Update check failed: no endpoint configured";
  for (const auto& endpoint : impl->options.endpoints) {
    std::string url = fill_endpoint(endpoint, build_target(), build_arch(), impl->options.current_version);
    if (!is_https(url)) {
      last_error = fmt::format("Update check failed: endpoint is not https: {}", url);
      continue;
    }
    auto res = co_await impl->check_client.send({.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}});
    if (!res) {
      last_error = fmt::format("Update check failed: {}", res.error().text);
      continue;
    }
    if (res->status == 204) {
      reply(true, nullptr);
      co_return;
    }
    if (res->status != 200) {
      last_error = fmt::format("Update check failed: the server answered {}", http::status_line(res->status));
      continue;
    }
    auto parsed = parse_manifest(res->body);
    if (auto* err = std::get_if<std::string>(&parsed)) {
      reply(false, *err);
      co_return;
    }
    auto& m = std::get<UpdateManifest>(parsed);
    if (!is_newer(impl->options.current_version, m.version)) {
      log::debug(kTarget, "No newer version: {} offered, {} running", m.version, impl->options.current_version);
      reply(true, nullptr);
      co_return;
    }
    if (!is_https(m.url)) {
      reply(false, fmt::format("Update URL is not https: {}", m.url));
      co_return;
    }
    log::info(kTarget, "Update {} available", m.version);
    json answer = {{"version", m.version}, {"current_version", impl->options.current_version},
                   {"notes", m.notes}, {"pub_date", m.pub_date}};
    {
      std::lock_guard lock(impl->mu);
      answer["rid"] = impl->next_rid;
      impl->pending[impl->next_rid++] = {std::move(m), std::nullopt};
    }
    reply(true, std::move(answer));
    co_return;
  }
  reply(false, last_error);
}

// Downloads and verifies; the error text, or nullopt once `verified` is set.
runtime::Task<std::optional<std::string>> download(std::shared_ptr<Impl> impl, std::uint64_t rid) {
  UpdateManifest m;
  {
    std::lock_guard lock(impl->mu);
    auto it = impl->pending.find(rid);
    if (it == impl->pending.end()) co_return std::string("Unknown update");
    if (it->second.verified) co_return std::nullopt;
    m = it->second.manifest;
  }
  if (!is_https(m.url)) co_return fmt::format("Update URL is not https: {}", m.url);
  auto res = co_await impl->download_client.send({.method = "GET", .url = m.url});
  if (!res) co_return fmt::format("Update download failed: {}", res.error().text);
  if (res->status != 200)
    co_return fmt::format("Update download failed: the server answered {}", http::status_line(res->status));
  if (!verify_signature(res->body, m.signature, impl->options.pubkey)) {
    log::warn(kTarget, "Update {} refused: its signature does not verify", m.version);
    co_return std::string("Update signature verification failed");
  }
  std::lock_guard lock(impl->mu);
  auto it = impl->pending.find(rid);
  if (it == impl->pending.end()) co_return std::string("Unknown update");
  it->second.verified = std::move(res->body);
  co_return std::nullopt;
}

std::optional<std::string> install(const std::shared_ptr<Impl>& impl, std::uint64_t rid) {
  std::string bytes;
  std::string version;
  {
    std::lock_guard lock(impl->mu);
    auto it = impl->pending.find(rid);
    if (it == impl->pending.end()) return std::string("Unknown update");
    if (!it->second.verified) return std::string("Update not downloaded");
    bytes = *it->second.verified;
    version = it->second.manifest.version;
  }
  if (impl->options.executable.empty()) return std::string("Failed to install update: the executable is unknown");
  if (auto err = replace_executable(impl->options.executable, bytes)) return err;
  log::info(kTarget, "Update {} installed; restarting", version);
  return std::nullopt;
}

runtime::Task<void> run_download(std::shared_ptr<Impl> impl, std::uint64_t rid, bool and_install, Reply reply) {
  if (auto err = co_await download(impl, rid)) {
    reply(false, *err);
    co_return;
  }
  if (and_install) {
    if (auto err = install(impl, rid)) {
      reply(false, *err);
      co_return;
    }
  }
  reply(true, nullptr);
  if (and_install && impl->options.restart) impl->options.restart();
}

std::optional<std::uint64_t> rid_of(const json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
  return args["rid"].get<std::uint64_t>();
}

std::string missing_rid(const char* op) {
  return fmt::format("invalid args `rid` for command `{}`: command {} missing required key rid", op, op);
}

}  // namespace

Updater::Updater(UpdaterOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Updater::~Updater() = default;

void Updater::register_into(PluginRegistry& registry) {
  auto impl = impl_;
  auto ex = [] { return runtime::global().executor(); };
  registry.add("updater", "check", [impl, ex](json, Reply reply) {
    runtime::spawn(ex(), check(impl, std::move(reply)), std::string(kTarget));
  });
  for (auto [op, and_install] : {std::pair{"download", false}, std::pair{"download_and_install", true}}) {
    registry.add("updater", op, [impl, ex, op = std::string(op), and_install](json args, Reply reply) {
      auto rid = rid_of(args);
      if (!rid) return reply(false, missing_rid(op.c_str()));
      runtime::spawn(ex(), run_download(impl, *rid, and_install, std::move(reply)), std::string(kTarget));
    });
  }
  registry.add("updater", "install", [impl](json args, Reply reply) {
    auto rid = rid_of(args);
    if (!rid) return reply(false, missing_rid("install"));
    if (auto err = install(impl, *rid)) return reply(false, *err);
    reply(true, nullptr);
    if (impl->options.restart) impl->options.restart();
  });
}

}  // namespace velk::shell
