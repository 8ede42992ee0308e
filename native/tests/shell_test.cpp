#include "shell/policy.hpp"
#include "shell/rendering.hpp"

#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/base64.hpp"
#include "shell/plugins/http.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/semver.hpp"
#include "standin.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sys/stat.h>

namespace velk::shell {
namespace {

TEST(Version, OffersOnlyStrictlyNewer) {
  const struct { const char* current; const char* offered; bool newer; } cases[] = {
      {"0.1.0", "0.1.1", true},        {"0.1.0", "0.2.0", true},
      {"0.1.0", "1.0.0", true},        {"0.1.0", "0.1.0", false},
      {"0.1.0", "0.0.9", false},       {"0.1.0", "0.1.0+build.7", false},
      {"0.1.0", "0.1.1-rc.1", true},   {"0.1.1", "0.1.1-rc.1", false},
      {"0.1.0-rc.2", "0.1.0-rc.10", true}, {"0.1.0-alpha", "0.1.0-1", false},
      {"0.1.0", "junk", false},        {"0.1.0", "", false},
      {"0.1.0", "1.2", false},         {"0.1.0", "01.2.3", false},
      {"0.1.0", "v0.2.0", false},      {"0.1.0", "0.2.0-", false},
      {"0.1.0", "18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.offered);
    EXPECT_EQ(is_newer(c.current, c.offered), c.newer);
  }
}

TEST(Policy, HttpScopeAdmitsHttpsOnly) {
  const std::vector<std::string> scope = {"https://**"};
  const struct { const char* url; bool ok; } cases[] = {
      {"https://tenant.tessmar.cloud/api/health", true},
      {"HTTPS://tenant.tessmar.cloud/", true},
      {"https://127.0.0.1:9443/a/b?c=d", true},
      {"http://127.0.0.1:8000/api", false},
      {"ftp://example.test/", false},
      {"https:/missing-slash", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_in_scope(scope, c.url), c.ok);
  }
}

TEST(Policy, GlobStarsStopAtSlashesDoubleStarsDoNot) {
  EXPECT_TRUE(glob_match("https://*.example.test/*", "https://a.example.test/x"));
  EXPECT_FALSE(glob_match("https://*.example.test/*", "https://a.example.test/x/y"));
  EXPECT_TRUE(glob_match("https://*.example.test/**", "https://a.example.test/x/y"));
  EXPECT_FALSE(glob_match("https://?.test/", "https:///.test/"));
}

TEST(Policy, OpenerScope) {
  AppContext ctx = build_app_context();
  const std::string scope = find_permission(ctx, "shell")->scope.front();
  const struct { const char* url; bool ok; } cases[] = {
      {"https://example.test/x", true}, {"http://example.test", true},
      {"mailto:someone@example.test", true}, {"tel:12345", true},
      {"https://", false},              {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},   {"mailto:", false},
      {"velk://localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(open_in_scope(scope, c.url), c.ok);
  }
}

TEST(Policy, RoutesCommandsAndGatesPluginOperations) {
  AppContext ctx = build_app_context();
  const struct { const char* name; bool plugin; const char* refusal; } cases[] = {
      {"get_proxy_status", false, nullptr},
      {"plugin:http|fetch", true, nullptr},
      {"plugin:http|fetch_cancel_body", true, nullptr},
      {"plugin:shell|open", true, nullptr},
      {"plugin:updater|download_and_install", true, nullptr},
      {"plugin:shell|execute", true, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:window|close", true, "Command plugin:window|close not allowed by ACL"},
      {"plugin:http", true, "Command plugin:http not allowed by ACL"},
      {"plugin:HTTP|fetch", true, "Command plugin:HTTP|fetch not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation inv = route_invocation(ctx, c.name);
    EXPECT_EQ(inv.plugin_call, c.plugin);
    EXPECT_EQ(inv.refusal.has_value(), c.refusal != nullptr);
    if (c.refusal && inv.refusal) EXPECT_EQ(*inv.refusal, c.refusal);
  }
}

TEST(Policy, NavigationStaysUnlessTheShellStartedIt) {
  constexpr auto Allow = Navigation::Allow, Refuse = Navigation::Refuse, Open = Navigation::Open;
  const struct {
    const char* uri;
    bool link_click, driver_load;
    Navigation page, own;  // started by the page (or a drop, or a menu); by the shell
  } cases[] = {
      {"velk://localhost/", false, false, Refuse, Allow},
      {"velk://localhost/__test__/second.html", true, false, Refuse, Allow},
      {"velk://localhost", false, false, Refuse, Allow},
      {"VELK://localhost/next", false, false, Refuse, Allow},
      {"velk://localhost/#top", true, false, Refuse, Allow},
      {"about:blank", false, false, Refuse, Allow},
      {"velk://localhost/next", false, true, Allow, Allow},
      {"velk://localhost/", false, true, Allow, Allow},
      {"velk://localhost.evil.test/", false, false, Refuse, Refuse},
      {"velk://localhost.evil.test/", false, true, Refuse, Refuse},
      {"velk://other/", true, false, Refuse, Refuse},
      {"https://example.test/", true, false, Open, Open},
      {"http://example.test/", true, false, Open, Open},
      {"mailto:a@example.test", true, false, Open, Open},
      {"tel:123", true, false, Open, Open},
      {"https://example.test/dropped", false, false, Refuse, Refuse},
      {"mailto:a@example.test", false, false, Refuse, Refuse},
      {"data:text/html,x", true, false, Refuse, Refuse},
      {"file:///etc/passwd", true, false, Refuse, Refuse},
      {"file:///etc/passwd", false, true, Refuse, Refuse},
      {"javascript:alert(1)", true, false, Refuse, Refuse},
      {"blob:velk://localhost/5f0c", true, false, Refuse, Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    NavigationRequest nav{.uri = c.uri, .link_click = c.link_click, .driver_load = c.driver_load};
    OwnLoads none;
    EXPECT_EQ(decide_navigation(nav, none), c.page);
    OwnLoads own;
    own.expect(c.uri);
    EXPECT_EQ(decide_navigation(nav, own), c.own);
  }
}

TEST(Policy, EachOwnLoadLetsOneNavigationThrough) {
  OwnLoads own;
  own.expect("velk://localhost/");
  own.expect("velk://localhost/");
  own.expect("velk://localhost/reports");
  const struct { const char* uri; Navigation verdict; } steps[] = {
      {"velk://localhost/other", Navigation::Refuse},
      {"velk://localhost/", Navigation::Allow},
      {"velk://localhost/reports", Navigation::Allow},
      {"velk://localhost/", Navigation::Allow},
      {"velk://localhost/", Navigation::Refuse},
      {"velk://localhost/reports", Navigation::Refuse},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.uri);
    EXPECT_EQ(decide_navigation({.uri = step.uri}, own), step.verdict);
  }
}

TEST(Policy, AnEndedWebProcessIsReplacedThreeTimesAMinute) {
  using namespace std::chrono_literals;
  constexpr auto R = WebProcessEnds::Next::Reload, S = WebProcessEnds::Next::Stop;
  const auto t0 = WebProcessEnds::Clock::time_point{} + 1h;
  const struct { const char* name; std::vector<std::pair<std::chrono::seconds, WebProcessEnds::Next>> ends; } cases[] = {
      {"the fourth end within a minute stops", {{0s, R}, {1s, R}, {2s, R}, {3s, S}, {100s, S}}},
      {"ends a minute apart never stop", {{0s, R}, {60s, R}, {120s, R}, {180s, R}, {240s, R}}},
      {"the window slides", {{0s, R}, {30s, R}, {59s, R}, {60s, R}, {89s, S}}},
      {"slow, then a burst", {{0s, R}, {50s, R}, {100s, R}, {101s, R}, {102s, S}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebProcessEnds ends;
    for (const auto& [at, next] : c.ends) {
      SCOPED_TRACE(at.count());
      EXPECT_EQ(ends.ended(t0 + at), next);
      EXPECT_EQ(ends.stopped(), next == S);
    }
  }
  // Asked for again, the page gets its three reloads afresh.
  WebProcessEnds ends;
  for (int i = 0; i < 4; ++i) ends.ended(t0);
  ASSERT_TRUE(ends.stopped());
  ends.resume();
  EXPECT_FALSE(ends.stopped());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ends.ended(t0 + 1s), R);
  EXPECT_EQ(ends.ended(t0 + 2s), S);
}

TEST(Rendering, SoftwareGlPaintsWithoutItAndTheUsersVariablesStand) {
  using Env = std::map<std::string, std::string>;
  const GlProbe gpu{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", ""};
  const GlProbe llvmpipe{"llvmpipe (LLVM 15.0.6, 256 bits)", ""};
  const struct {
    const char* name;
    Env env;
    GlProbe gl;
    bool probed, without_gl, set_cpu, no_compositing;
    const char* message;
  } cases[] = {
      {"a GPU keeps GL", {}, gpu, true, false, false, false,
       "GL renderer Mesa Intel(R) UHD Graphics 620 (KBL GT2): painting with GL"},
      {"llvmpipe", {}, llvmpipe, true, true, true, true,
       "Software GL renderer llvmpipe (LLVM 15.0.6, 256 bits): painting on the CPU, no GL compositing"},
      {"softpipe", {}, {"softpipe", ""}, true, true, true, true,
       "Software GL renderer softpipe: painting on the CPU, no GL compositing"},
      {"swrast", {}, {"Mesa SWRast", ""}, true, true, true, true,
       "Software GL renderer Mesa SWRast: painting on the CPU, no GL compositing"},
      {"no GL at all", {}, {std::nullopt, "eglInitialize failed (EGL error 0x3001)"}, true, true, true, true,
       "No GL on this display (eglInitialize failed (EGL error 0x3001)): painting on the CPU, no GL compositing"},
      {"LIBGL_ALWAYS_SOFTWARE", {{"LIBGL_ALWAYS_SOFTWARE", "true"}}, gpu, true, true, true, true,
       "LIBGL_ALWAYS_SOFTWARE is set (GL renderer Mesa Intel(R) UHD Graphics 620 (KBL GT2)): painting on the CPU, "
       "no GL compositing"},
      {"LIBGL_ALWAYS_SOFTWARE=0", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, gpu, true, false, false, false,
       "GL renderer Mesa Intel(R) UHD Graphics 620 (KBL GT2): painting with GL"},
      {"the user's GPU painting stands", {{kCpuPaintingVar, "0"}}, llvmpipe, true, true, false, true,
       "Software GL renderer llvmpipe (LLVM 15.0.6, 256 bits): no GL compositing; "
       "WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 from the environment stands"},
      {"an empty setting is a setting", {{kNoCompositingVar, ""}}, llvmpipe, true, true, true, false,
       "Software GL renderer llvmpipe (LLVM 15.0.6, 256 bits): painting on the CPU; "
       "WEBKIT_DISABLE_COMPOSITING_MODE= from the environment stands"},
      {"the user's choice on a GPU", {{kNoCompositingVar, "1"}}, gpu, true, false, false, false,
       "GL renderer Mesa Intel(R) UHD Graphics 620 (KBL GT2): painting with GL; "
       "WEBKIT_DISABLE_COMPOSITING_MODE=1 from the environment stands"},
      {"both set: nothing to probe", {{kCpuPaintingVar, "1"}, {kNoCompositingVar, "0"}}, llvmpipe, false, false,
       false, false,
       "WebKit rendering as the environment sets it; WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 from the environment "
       "stands; WEBKIT_DISABLE_COMPOSITING_MODE=0 from the environment stands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int probes = 0;
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    RenderingChoice choice = choose_rendering(env, [&] { ++probes; return c.gl; });
    EXPECT_EQ(probes, c.probed ? 1 : 0);
    EXPECT_EQ(choice.without_gl, c.without_gl);
    EXPECT_EQ(choice.set_cpu_painting, c.set_cpu);
    EXPECT_EQ(choice.disable_compositing, c.no_compositing);
    EXPECT_EQ(choice.message, c.message);
  }
  for (const char* yes : {"1", "true", "TRUE", "yes", "y"}) EXPECT_TRUE(env_true(std::string_view(yes))) << yes;
  for (const char* no : {"0", "", "false", "no", "2", "on"}) EXPECT_FALSE(env_true(std::string_view(no))) << no;
  EXPECT_FALSE(env_true(std::nullopt));
}

TEST(Policy, ContextMenuKeepsTextEntriesAndTheirSeparators) {
  constexpr auto S = MenuEntry::Separator, T = MenuEntry::Text, O = MenuEntry::Other;
  using E = std::vector<MenuEntry>;
  using K = std::vector<std::size_t>;
  const struct { const char* name; E proposed; K kept; } cases[] = {
      {"empty", {}, {}},
      {"nothing of text", {O, O, S, O}, {}},
      {"only text", {T, T}, {0, 1}},
      {"separators around", {S, T, S}, {1}},
      {"between groups", {T, S, T}, {0, 1, 2}},
      {"two in a row", {T, S, S, T}, {0, 2, 3}},
      {"a dropped group between", {T, S, O, O, S, T}, {0, 4, 5}},
      {"a dropped group first", {O, S, T, T, S, O}, {2, 3}},
      {"a dropped entry inside a group", {T, O, T}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept_menu_entries(c.proposed), c.kept);
  }
}

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A small page set: a start page with both nonce placeholders, a folder page
// and a script.
struct Fixture {
  std::vector<std::string> packed;
  std::vector<std::string> raw = {
      "<html><script nonce=\"__VELK_SCRIPT_NONCE__\"></script></html>",
      "<html>docs</html>",
      "console.log(1)",
      "<html><style nonce=\"__VELK_STYLE_NONCE__\"></style><script nonce=\"__VELK_SCRIPT_NONCE__\" "
      "src=x nonce2=\"__VELK_SCRIPT_NONCE__\"></script></html>",
  };
  std::vector<EmbeddedFile> files;
  AppContext ctx = build_app_context();
  Fixture() {
    const char* paths[] = {"/docs/index.html", "/index.html", "/js/app.js", "/styled.html"};
    const int order[] = {1, 0, 2, 3};  // paths are sorted
    for (std::size_t i = 0; i < 4; ++i) packed.push_back(compress(raw[order[i]]));
    for (std::size_t i = 0; i < 4; ++i)
      files.push_back({paths[i], packed[i], raw[order[i]].size(), ""});
    ctx.embedded_assets = files;
  }
};

TEST(Assets, LookupAppendsHtmlThenIndexThenFallsBack) {
  Fixture f;
  const struct { const char* requested; const char* served; bool fell_back; } cases[] = {
      {"/index.html", "/index.html", false}, {"/", "/index.html", false},
      {"/index", "/index.html", false},      {"/docs", "/docs/index.html", false},
      {"/docs/", "/docs/index.html", false}, {"/js/app.js", "/js/app.js", false},
      {"/js/app", "/index.html", true},      {"/reports", "/index.html", true},
      {"/js/app.js/", "/index.html", true},  {"", "/index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    bool fell_back = false;
    const EmbeddedFile* file = find_asset(f.files, c.requested, &fell_back);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path, c.served);
    EXPECT_EQ(fell_back, c.fell_back);
  }
}

std::string nonce_in(const std::string& csp, const std::string& directive) {
  auto at = csp.find(directive + " ");
  auto end = csp.find(';', at);
  auto part = csp.substr(at, end == std::string::npos ? std::string::npos : end - at);
  auto n = part.find("'nonce-");
  if (n == std::string::npos) return "";
  return part.substr(n + 7, part.find('\'', n + 7) - n - 7);
}

TEST(Assets, PagesGetAFreshNonceInBodyAndPolicy) {
  Fixture f;
  auto first = serve_asset(f.ctx, "/");
  auto second = serve_asset(f.ctx, "/%69ndex.html");
  ASSERT_TRUE(first && second);
  std::string n1 = nonce_in(first->csp, "script-src"), n2 = nonce_in(second->csp, "script-src");
  EXPECT_EQ(n1.size(), 32u);
  EXPECT_NE(n1, n2);
  EXPECT_EQ(first->body, "<html><script nonce=\"" + n1 + "\"></script></html>");
  EXPECT_EQ(first->content_type, "text/html");
  // No style nonce unless the page asks: it would switch 'unsafe-inline' off.
  EXPECT_EQ(nonce_in(first->csp, "style-src"), "");

  auto styled = serve_asset(f.ctx, "/styled");
  ASSERT_TRUE(styled);
  std::string s = nonce_in(styled->csp, "style-src"), n = nonce_in(styled->csp, "script-src");
  EXPECT_FALSE(s.empty());
  EXPECT_NE(s, n);
  EXPECT_EQ(styled->body.find("__VELK_"), std::string::npos);
  EXPECT_NE(styled->body.find("nonce2=\"" + n + "\""), std::string::npos);

  auto script = serve_asset(f.ctx, "/js/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "console.log(1)");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_TRUE(script->csp.empty());
}

TEST(Assets, ABrokenEntryIsRefusedNotServed) {
  Fixture f;
  std::string junk = "not brotli";
  f.files[2] = {"/js/app.js", junk, 14, ""};
  f.ctx.embedded_assets = f.files;
  EXPECT_FALSE(serve_asset(f.ctx, "/js/app.js").has_value());
  EXPECT_TRUE(serve_asset(f.ctx, "/").has_value());
}

TEST(Assets, ContentTypeFromNameThenContent) {
  EXPECT_EQ(content_type_for("/styles.css", ""), "text/css");
  EXPECT_EQ(content_type_for("/icon.png", ""), "image/png");
  EXPECT_EQ(content_type_for("/LICENSE", "<!DOCTYPE html><p>"), "text/html");
  EXPECT_EQ(content_type_for("/blob", "\x89PNG...."), "image/png");
  EXPECT_EQ(content_type_for("/blob", "\x01\x02"), "application/octet-stream");
}

std::string sha256_source(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(AppContext, DigestsMatchTheEmbeddedScripts) {
  AppContext ctx = build_app_context();
  std::set<std::string> expected;
  for (const auto& file : ctx.embedded_assets) {
    auto raw = brotli_decompress(file.brotli, file.size);
    ASSERT_TRUE(raw) << file.path;
    bool script = file.path.ends_with(".js");
    EXPECT_EQ(!file.digest.empty(), script) << file.path;
    if (script) {
      EXPECT_EQ(file.digest, sha256_source(*raw)) << file.path;
      EXPECT_EQ(file.digest.size(), 53u);
      expected.insert(sha256_source(*raw));
    }
  }
  EXPECT_EQ(std::set<std::string>(ctx.script_digests.begin(), ctx.script_digests.end()), expected);
  EXPECT_TRUE(find_asset(ctx.embedded_assets, "/js/lib/purify.min.js"));
  EXPECT_TRUE(find_asset(ctx.embedded_assets, "/js/lib/marked.umd.js"));
  EXPECT_TRUE(ctx.start_page_digests.empty());
}

TEST(AppContext, Identity) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "VELK");
  EXPECT_EQ(ctx.version.to_string(), "0.1.0");
  EXPECT_EQ(ctx.identifier, "com.velk.app");
  EXPECT_EQ(ctx.main_window.label, "main");
  EXPECT_EQ(ctx.main_window.width, 480);
  EXPECT_EQ(ctx.main_window.min_height, 300);
  EXPECT_EQ(ctx.window_icon.rgba.size(), 4096u);
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/velk-desktop/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_FALSE(ctx.page_api_script.empty());
  EXPECT_FALSE(ctx.link_click_script.empty());
  std::vector<std::string> names;
  for (const auto& d : ctx.content_security_policy) names.push_back(d.first);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "connect-src", "style-src", "img-src"}));
}

TEST(Base64, RoundTripsAndRefusesJunk) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\0\xff\x10", 3)}) {
    SCOPED_TRACE(bytes.size());
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  for (const char* junk : {"a", "abc", "ab=c", "a===", "ab c", "!!!!", "=abc"}) {
    SCOPED_TRACE(junk);
    EXPECT_FALSE(base64_decode(junk));
  }
}

struct KeyPair {
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string pubkey() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    return base64_encode(std::string(reinterpret_cast<char*>(raw), n));
  }
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return base64_encode(std::string(reinterpret_cast<char*>(sig), n));
  }
};

TEST(Updater, SignatureMustMatchDataAndKey) {
  KeyPair ours, theirs;
  const std::string data = "the new program";
  const struct { std::string name, data, signature, key; bool ok; } cases[] = {
      {"good", data, ours.sign(data), ours.pubkey(), true},
      {"other data", data + "!", ours.sign(data), ours.pubkey(), false},
      {"other key", data, theirs.sign(data), ours.pubkey(), false},
      {"not base64", data, "%%%%", ours.pubkey(), false},
      {"short signature", data, base64_encode("short"), ours.pubkey(), false},
      {"bad key", data, ours.sign(data), base64_encode("short"), false},
      {"empty", data, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_signature(c.data, c.signature, c.key), c.ok);
  }
}

TEST(Updater, Manifest) {
  const struct { const char* body; const char* error; } cases[] = {
      {R"({"version":"0.2.0","url":"https://x/y","signature":"s","notes":"n","pub_date":"d"})", nullptr},
      {R"({"version":"0.2.0","url":"https://x/y","signature":"s"})", nullptr},
      {R"({"version":"0.2.0","url":"https://x/y","signature":"s","notes":null})", nullptr},
      {R"({"url":"https://x/y","signature":"s"})", "Invalid update manifest: missing field `version`"},
      {R"({"version":"0.2.0","signature":"s"})", "Invalid update manifest: missing field `url`"},
      {R"({"version":"0.2.0","url":"u"})", "Invalid update manifest: missing field `signature`"},
      {R"({"version":2,"url":"u","signature":"s"})", "Invalid update manifest: `version` must be a string"},
      {R"({"version":"two","url":"u","signature":"s"})", "Invalid update manifest: `two` is not a semantic version"},
      {"<html>", "Invalid update manifest: not a JSON object"},
      {"[]", "Invalid update manifest: not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_manifest(c.body);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<UpdateManifest>(parsed));
      EXPECT_EQ(std::get<UpdateManifest>(parsed).version, "0.2.0");
    }
  }
  const std::string manifest = R"({"version":"0.2.0","url":"https://x/y","signature":"s"})";
  for (const auto& v : test::with_nul_outside_strings(manifest)) {
    SCOPED_TRACE(v.name);
    auto parsed = parse_manifest(v.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), "Invalid update manifest: not a JSON object");
  }
}

TEST(Updater, EndpointNamesThisBuild) {
  AppContext ctx = build_app_context();
  std::string url = fill_endpoint(ctx.updater.endpoints[0], build_target(), build_arch(), ctx.version_text);
  EXPECT_TRUE(url.ends_with("/velk-desktop/linux/x86_64/0.1.0")) << url;
  EXPECT_TRUE(url.starts_with("https://"));
}

TEST(Updater, ReplacesTheExecutableWhole) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velk-replace-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path exe = dir / "velk";
  { std::ofstream(exe) << "old"; }
  fs::permissions(exe, fs::perms(0750));

  EXPECT_EQ(replace_executable(exe, "new program"), std::nullopt);
  std::ifstream in(exe);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new program");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  auto err = replace_executable(dir / "missing" / "velk", "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("Failed to install update: cannot create the new file")) << *err;
  fs::remove_all(dir);
}

// A page reading a large answer through the plug-in, as its stream is read:
// the page is away for a while after the first chunk, and the transfer
// pauses meanwhile on a connection it took from the pool.
TEST(HttpPlugin, APageReadingSlowlyGetsLargeAnswersWhole) {
  using namespace std::chrono_literals;
  test::TestCa ca;
  ca.trust_in_process();
  test::StandIn server(ca.issue_server_cert());
  const std::string large = test::patterned(3 << 20);
  server.on("/large", test::Reply::text(200, large, "application/octet-stream"));
  HttpPlugin plugin({"https://**"});
  PluginRegistry registry;
  plugin.register_into(registry);
  auto call = [&](const char* op, const nlohmann::json& args) {
    std::promise<std::pair<bool, nlohmann::ordered_json>> answered;
    (*registry.find("http", op))(args, [&](bool ok, nlohmann::ordered_json value) {
      answered.set_value({ok, std::move(value)});
    });
    return answered.get_future().get();
  };
  // Requests and reads go to the runtime's loops in turn, so only some
  // requests find a connection that one before left on their loop.
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    const auto away = i % 5 == 4 ? 1000ms : 20ms;
    SCOPED_TRACE("request " + std::to_string(i));
    auto [made, rid] = call("fetch", {{"clientConfig", {{"method", "GET"}, {"url", server.url("/large")}}}});
    ASSERT_TRUE(made) << rid.dump();
    auto [sent, head] = call("fetch_send", {{"rid", rid}});
    ASSERT_TRUE(sent) << head.dump();
    EXPECT_EQ(head["status"], 200);
    std::string got;
    for (bool first = true;; first = false) {
      auto [read, chunk] = call("fetch_read_body", {{"rid", rid}});
      ASSERT_TRUE(read) << chunk.dump();
      if (chunk["done"].get<bool>()) break;
      got += base64_decode(chunk["data"].get<std::string>()).value_or("(not base64)");
      if (first) std::this_thread::sleep_for(away);
    }
    EXPECT_EQ(got.size(), large.size());
    EXPECT_TRUE(got == large);
  }
  EXPECT_LT(server.connections(), std::size_t{kRequests});
}

}  // namespace
}  // namespace velk::shell
