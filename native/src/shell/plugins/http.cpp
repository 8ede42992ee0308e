#include "shell/plugins/http.hpp"

#include "http/client.hpp"
#include "http/message.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/base64.hpp"
#include "shell/policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace velk::shell {

namespace {
constexpr std::string_view kTarget = "velk_app::shell::http";
constexpr int kMaxRedirects = 10;
using json = nlohmann::json;

// Redirects are followed here, hop by hop, rather than by the client: every
// hop meets the scope check that the first URL meets before anything is sent
// to it.
http::ClientOptions client_options() {
  http::ClientOptions o;
  o.follow_redirects = false;
  return o;
}
}  // namespace

struct HttpPlugin::Impl {
  struct Entry {
    http::ClientRequest request;
    std::shared_ptr<http::ClientStream> stream;  // once sent
    bool cancelled = false;
  };

  std::vector<std::string> scope;
  http::Client client{client_options()};
  std::mutex mu;
  std::uint64_t next_rid = 1;
  std::unordered_map<std::uint64_t, Entry> entries;

  std::shared_ptr<http::ClientStream> stream_of(std::uint64_t rid) {
    std::lock_guard lock(mu);
    auto it = entries.find(rid);
    return it == entries.end() ? nullptr : it->second.stream;
  }
  void erase(std::uint64_t rid) {
    std::lock_guard lock(mu);
    entries.erase(rid);
  }
};

namespace {

using Impl = HttpPlugin::Impl;

std::optional<std::uint64_t> rid_of(const json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
  return args["rid"].get<std::uint64_t>();
}

std::string bad_args(const char* op, const char* key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, op, op, key);
}

// Reads { clientConfig: { method, url, headers: [[name, value]], data } }.
std::variant<http::ClientRequest, std::string> read_request(const json& args,
                                                            const std::vector<std::string>& scope) {
  if (!args.is_object() || !args.contains("clientConfig") || !args["clientConfig"].is_object())
    return bad_args("fetch", "clientConfig");
  const json& cfg = args["clientConfig"];
  if (!cfg.contains("url") || !cfg["url"].is_string()) return std::string("fetch: url must be a string");
  http::ClientRequest req;
  req.url = cfg["url"].get<std::string>();
  if (!url_in_scope(scope, req.url)) return scope_text(req.url);
  if (cfg.contains("method") && cfg["method"].is_string()) req.method = cfg["method"].get<std::string>();
  if (req.method.empty()) return std::string("fetch: method must not be empty");
  if (cfg.contains("headers") && !cfg["headers"].is_null()) {
    if (!cfg["headers"].is_array()) return std::string("fetch: headers must be a list of pairs");
    for (const auto& pair : cfg["headers"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::string("fetch: headers must be a list of pairs");
      req.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (cfg.contains("data") && !cfg["data"].is_null()) {
    if (!cfg["data"].is_string()) return std::string("fetch: data must be base64 text");
    auto body = base64_decode(cfg["data"].get<std::string>());
    if (!body) return std::string("fetch: data must be base64 text");
    req.body = std::move(*body);
  }
  return req;
}

json head_json(const http::ClientHead& head, std::uint64_t rid) {
  json headers = json::array();
  for (const auto& [name, value] : head.headers) headers.push_back({name, value});
  return {{"status", head.status}, {"statusText", head.reason}, {"url", head.final_url},
          {"headers", std::move(headers)}, {"rid", rid}};
}

struct Curlu {
  CURLU* u = curl_url();
  Curlu() = default;
  Curlu(const Curlu&) = delete;
  Curlu& operator=(const Curlu&) = delete;
  ~Curlu() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (u == nullptr || curl_url_get(u, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  }
};

// `location` resolved against `base`; nullopt when it names no URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  Curlu url;
  if (url.u == nullptr || curl_url_set(url.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url.get(CURLUPART_URL);
}

std::optional<std::array<std::string, 3>> origin_of(const std::string& address) {
  Curlu url;
  if (url.u == nullptr || curl_url_set(url.u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url.get(CURLUPART_SCHEME), host = url.get(CURLUPART_HOST),
       port = url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return std::array<std::string, 3>{*scheme, *host, port.value_or("")};
}

void drop_headers(http::ClientHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return http::iequals(h.first, n); });
  });
}

// The request for the next hop, as a browser's fetch makes it: 303, and 301
// or 302 after a POST, turn into a GET without the body; another origin does
// not get the credentials meant for this one.
void follow(int status, http::ClientRequest& req, std::string next) {
  const bool to_get = status == 303 ? req.method != "GET" && req.method != "HEAD"
                                    : (status == 301 || status == 302) && req.method == "POST";
  if (to_get) {
    req.method = "GET";
    req.body.clear();
    drop_headers(req.headers, {"content-type", "content-encoding", "content-language", "content-location"});
  }
  auto from = origin_of(req.url), to = origin_of(next);
  if (!from || !to || *from != *to) drop_headers(req.headers, {"authorization", "cookie"});
  req.url = std::move(next);
}

std::optional<std::string> redirect_location(const http::ClientHead& head) {
  static constexpr std::array<int, 5> kRedirects = {301, 302, 303, 307, 308};
  if (std::find(kRedirects.begin(), kRedirects.end(), head.status) == kRedirects.end()) return std::nullopt;
  auto location = head.header("location");
  if (!location || location->empty()) return std::nullopt;
  return std::string(*location);
}

runtime::Task<void> send(std::shared_ptr<Impl> impl, std::uint64_t rid, Reply reply) {
  auto fail = [&](std::string text) {
    impl->erase(rid);
    reply(false, std::move(text));
  };
  http::ClientRequest req;
  for (int hops = 0;; ++hops) {
    std::shared_ptr<http::ClientStream> stream;
    {
      std::lock_guard lock(impl->mu);
      auto it = impl->entries.find(rid);
      if (it == impl->entries.end() || it->second.cancelled) {
        impl->entries.erase(rid);
        reply(false, "Request cancelled");
        co_return;
      }
      if (hops == 0) {
        if (it->second.stream) {
          reply(false, "the request was sent already");
          co_return;
        }
        req = std::move(it->second.request);
      }
      stream = std::make_shared<http::ClientStream>(impl->client.start(req));
      it->second.stream = stream;
    }
    auto head = co_await stream->head();
    if (!head) {
      log::debug(kTarget, "Request failed: {}", head.error().text);
      fail(head.error().kind == http::ClientErrorKind::Cancelled ? std::string("Request cancelled")
                                                                  : head.error().text);
      co_return;
    }
    auto location = redirect_location(*head);
    if (!location) {
      reply(true, head_json(*head, rid));
      co_return;
    }
    stream->cancel();
    if (hops == kMaxRedirects) {
      fail(fmt::format("Number of redirects hit maximum amount: Maximum ({}) redirects followed", kMaxRedirects));
      co_return;
    }
    auto next = resolve_location(req.url, *location);
    if (!next || !url_in_scope(impl->scope, *next)) {
      log::debug(kTarget, "Redirect refused: {}", next.value_or(*location));
      fail(scope_text(next.value_or(*location)));
      co_return;
    }
    follow(head->status, req, std::move(*next));
  }
}

runtime::Task<void> read_body(std::shared_ptr<Impl> impl, std::uint64_t rid, Reply reply) {
  auto stream = impl->stream_of(rid);
  if (!stream) {
    reply(false, "unknown response body");
    co_return;
  }
  auto chunk = co_await stream->next_chunk();
  if (!chunk) {
    impl->erase(rid);
    reply(false, chunk.error().kind == http::ClientErrorKind::Cancelled ? std::string("Request cancelled")
                                                                          : chunk.error().text);
    co_return;
  }
  if (!chunk->has_value()) {
    impl->erase(rid);
    reply(true, json{{"done", true}});
    co_return;
  }
  reply(true, json{{"done", false}, {"data", base64_encode(**chunk)}});
}

}  // namespace

HttpPlugin::HttpPlugin(std::vector<std::string> scope) : impl_(std::make_shared<Impl>()) {
  impl_->scope = std::move(scope);
}

HttpPlugin::~HttpPlugin() = default;

void HttpPlugin::register_into(PluginRegistry& registry) {
  auto impl = impl_;
  registry.add("http", "fetch", [impl](json args, Reply reply) {
    auto req = read_request(args, impl->scope);
    if (auto* err = std::get_if<std::string>(&req)) return reply(false, *err);
    std::lock_guard lock(impl->mu);
    std::uint64_t rid = impl->next_rid++;
    impl->entries[rid].request = std::move(std::get<http::ClientRequest>(req));
    reply(true, rid);
  });
  registry.add("http", "fetch_send", [impl](json args, Reply reply) {
    auto rid = rid_of(args);
    if (!rid) return reply(false, bad_args("fetch_send", "rid"));
    runtime::spawn(runtime::global().executor(), send(impl, *rid, std::move(reply)), std::string(kTarget));
  });
  registry.add("http", "fetch_read_body", [impl](json args, Reply reply) {
    auto rid = rid_of(args);
    if (!rid) return reply(false, bad_args("fetch_read_body", "rid"));
    runtime::spawn(runtime::global().executor(), read_body(impl, *rid, std::move(reply)),
                   std::string(kTarget));
  });
  auto cancel = [impl](const char* op) {
    return [impl, op](json args, Reply reply) {
      auto rid = rid_of(args);
      if (!rid) return reply(false, bad_args(op, "rid"));
      std::shared_ptr<http::ClientStream> stream;
      {
        std::lock_guard lock(impl->mu);
        auto it = impl->entries.find(*rid);
        if (it != impl->entries.end()) {
          stream = it->second.stream;
          it->second.cancelled = true;
          // Not sent yet: nothing else will come for it.
          if (!stream) impl->entries.erase(it);
        }
      }
      if (stream) stream->cancel();
      reply(true, nullptr);
    };
  };
  registry.add("http", "fetch_cancel", cancel("fetch_cancel"));
  registry.add("http", "fetch_cancel_body", [impl, inner = cancel("fetch_cancel_body")](json args, Reply reply) {
    auto rid = rid_of(args);
    inner(args, std::move(reply));
    if (rid) impl->erase(*rid);
  });
}

}  // namespace velk::shell
