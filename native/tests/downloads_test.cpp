#include "proxy/downloads.hpp"

#include "platform/platform.hpp"
#include "standin.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace velk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using proxy::Outcome;

namespace {

// Sets an environment variable for one scope (nullopt: unset).
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path temp_dir(const std::string& tag) {
  auto base = fs::temp_directory_path() / ("velk-" + tag + "-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(std::random_device{}()));
  fs::create_directories(base);
  return base;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A home folder of its own, with a Downloads folder in it.
class Downloads : public ::testing::Test {
 protected:
  Downloads() : home_(temp_dir("home")), home_env_("HOME", home_.string()) { fs::create_directory(downloads()); }
  ~Downloads() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path downloads() const { return home_ / "Downloads"; }

  Outcome download(const std::string& url, const std::string& token = "tok-secret") {
    return test::run([&] { return proxy::download_file(url, token); });
  }

  fs::path home_;
  EnvVar home_env_;
  test::StandIn server_;
};

test::Reply attachment(std::string name, std::string body) {
  auto r = test::Reply::text(200, std::move(body), "application/octet-stream");
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return r;
}

}  // namespace

TEST(DownloadName, FromContentDisposition) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {R"(attachment; filename="report.csv")", "report.csv"},
      {R"(attachment; filename="report.csv"; size=120)", "download"},
      {R"(attachment; filename=report.csv)", "download"},
      {R"(attachment; filename*=UTF-8''r%C3%A9.csv)", "download"},
      {R"(inline; filename*=UTF-8''r.csv; filename="r.csv")", "r.csv"},
      {R"(attachment; FILENAME="a.txt")", "download"},
      {std::nullopt, "download"},
      {"", "download"},
      {R"(attachment; filename="")", "download"},
      {R"(attachment; filename="../../x.sh")", "x.sh"},
      {R"(attachment; filename="/tmp/x")", "x"},
      {R"(attachment; filename="a/..")", "download"},
      {R"(attachment; filename=".")", "download"},
      {R"(attachment; filename="dir/")", "download"},
      {"attachment; filename=\"r\xC3\xA9.csv\"", "download"},
      {"attachment; filename=\"a\x01.txt\"", "download"},
      {"attachment; filename=\"a\tb.txt\"", "a\tb.txt"},
      {R"(attachment; filename="a"; filename="b")", "download"},
      {R"(attachment; filename="say "hi".txt")", R"(say "hi".txt)"},
      {R"(attachment; filename=".env")", ".env"},
  };
  for (const auto& [value, name] : cases) {
    SCOPED_TRACE(value.value_or("<none>"));
    EXPECT_EQ(proxy::download_file_name(value), name);
  }
}

TEST(DownloadName, NextFreeName) {
  auto dir = temp_dir("names");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README (1)"}, {".env", ".env (1)"},
      {"notes.", "notes (1)."},                 {"download", "download (1)"}, {"..x", ". (1).x"},
  };
  for (const auto& [name, next] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(proxy::free_file_name(dir, name), name);
    std::ofstream(dir / name) << "x";
    EXPECT_EQ(proxy::free_file_name(dir, name), next);
  }
  // A folder counts as taken; a link whose target is missing does not.
  fs::create_directory(dir / "r.csv");
  fs::create_directory(dir / "r (1).csv");
  EXPECT_EQ(proxy::free_file_name(dir, "r.csv"), "r (2).csv");
  fs::create_symlink(dir / "missing", dir / "dangling.txt");
  EXPECT_EQ(proxy::free_file_name(dir, "dangling.txt"), "dangling.txt");
  fs::remove_all(dir);
}

TEST_F(Downloads, SavesTheBodyAndSendsTheToken) {
  test::LogCapture logs;
  std::string body("bin\0ary\xFF", 8);
  body += std::string(300000, 'z');
  server_.on("/api/pipelines/files/7/download", attachment("report.csv", body));
  auto before = proxy::now_secs();
  auto out = download(server_.url("/api/pipelines/files/7/download?x=1"));
  ASSERT_TRUE(out.ok) << out.value.dump();
  auto expected = (downloads() / "report.csv").string();
  EXPECT_EQ(out.value, expected);
  EXPECT_EQ(read_file(expected), body);
  EXPECT_NE(logs.all().find("File saved to: " + expected), std::string::npos);
  EXPECT_EQ(logs.all().find("tok-secret"), std::string::npos);

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/pipelines/files/7/download?x=1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-secret");
  auto ts = std::stoull(reqs[0].header("x-request-timestamp").value_or("0"));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, proxy::now_secs());
  EXPECT_FALSE(reqs[0].has_header("user-agent"));
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(Downloads, CollisionsTakeTheNextFreeName) {
  server_.on("/a", attachment("a.txt", "new"));
  server_.on("/env", attachment(".env", "E"));
  server_.on("/plain", test::Reply::text(200, "no header"));
  std::ofstream(downloads() / "a.txt") << "old";
  EXPECT_EQ(download(server_.url("/a")).value, (downloads() / "a (1).txt").string());
  EXPECT_EQ(download(server_.url("/a")).value, (downloads() / "a (2).txt").string());
  EXPECT_EQ(read_file(downloads() / "a.txt"), "old");
  EXPECT_EQ(read_file(downloads() / "a (2).txt"), "new");
  EXPECT_EQ(download(server_.url("/env")).value, (downloads() / ".env").string());
  EXPECT_EQ(download(server_.url("/env")).value, (downloads() / ".env (1)").string());
  EXPECT_EQ(download(server_.url("/plain")).value, (downloads() / "download").string());
  EXPECT_EQ(download(server_.url("/plain")).value, (downloads() / "download (1)").string());
}

TEST_F(Downloads, NamesNeverLeaveTheDownloadsFolder) {
  auto outside = temp_dir("outside");
  server_.on("/up", attachment("../../x.sh", "u"));
  server_.on("/abs", attachment((outside / "abs.txt").string(), "a"));
  server_.on("/link", attachment("link.txt", "l"));
  // A dangling link in the folder must not be written through.
  fs::create_symlink(outside / "target.txt", downloads() / "link.txt");

  EXPECT_EQ(download(server_.url("/up")).value, (downloads() / "x.sh").string());
  EXPECT_EQ(download(server_.url("/abs")).value, (downloads() / "abs.txt").string());
  EXPECT_EQ(download(server_.url("/link")).value, (downloads() / "link (1).txt").string());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(entries(downloads()), (std::set<std::string>{"x.sh", "abs.txt", "link.txt", "link (1).txt"}));
  fs::remove_all(outside);
}

TEST_F(Downloads, ConcurrentDownloadsOfOneNameNeverOverwrite) {
  server_.on("/same", attachment("same.bin", "payload"));
  constexpr int kCount = 8;
  std::vector<std::thread> threads;
  std::vector<Outcome> outs(kCount);
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] { outs[i] = download(server_.url("/same")); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (auto& o : outs) {
    ASSERT_TRUE(o.ok) << o.value.dump();
    paths.insert(o.value.get<std::string>());
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(entries(downloads()).size(), static_cast<std::size_t>(kCount));
}

TEST_F(Downloads, Failures) {
  server_.on("/missing", test::Reply::text(404, "no such file"));
  server_.on("/ok", attachment("ok.txt", "fine"));

  auto out = download(server_.url("/missing"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "Download failed: HTTP 404 Not Found");

  for (const auto& url : {std::string("not a url"), std::string("/api/relative")}) {
    out = download(url);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value.get<std::string>().rfind("Request failed: ", 0), 0u) << out.value.dump();
  }
  EXPECT_TRUE(fs::is_empty(downloads()));

  fs::remove(downloads());
  out = download(server_.url("/ok"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "Failed to save file: No such file or directory");
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(Downloads, BodyCutShortFailsAndWritesNothing) {
  auto reply = attachment("cut.bin", std::string(200000, 'c'));
  reply.fault = test::Fault::ResetMidBody;
  server_.on("/cut", reply);
  auto out = download(server_.url("/cut"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value.get<std::string>().rfind("Failed to read response: ", 0), 0u) << out.value.dump();
  EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(Downloads, OverHttps) {
  test::TestCa ca;
  ca.trust_in_process();
  test::StandIn tls(ca.issue_server_cert());
  tls.on("/f", attachment("secure.txt", "tls body"));
  auto out = download(tls.url("/f"));
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(read_file(out.value.get<std::string>()), "tls body");
}

TEST(DownloadsFolder, FromHomeOrTheUserDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  auto account = fs::path(pw->pw_dir) / "Downloads";
  {
    EnvVar home("HOME", "/some/home");
    EXPECT_EQ(platform::downloads_dir(), fs::path("/some/home/Downloads"));
  }
  {
    EnvVar home("HOME", "");
    EXPECT_EQ(platform::downloads_dir(), account);
  }
  {
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(platform::downloads_dir(), account);
  }
}

namespace {

// A stand-in desktop: no session bus, and an `xdg-open` first on PATH that
// records each argument it gets on a line of its own.
class Reveal : public ::testing::Test {
 protected:
  Reveal()
      : dir_(temp_dir("reveal")),
        bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()),
        path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"),
        record_env_("VELK_TEST_RECORD", (dir_ / "argv").string()) {
    fs::create_directory(dir_ / "bin");
    auto script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VELK_TEST_RECORD.tmp\"\n"
                             "mv \"$VELK_TEST_RECORD.tmp\" \"$VELK_TEST_RECORD\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~Reveal() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Outcome reveal(const std::string& path) {
    return test::run([&] { return proxy::reveal_file(path); });
  }

  std::optional<std::string> recorded() const {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(dir_ / "argv")) return read_file(dir_ / "argv");
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  fs::path dir_;
  EnvVar bus_, path_, record_env_;
};

}  // namespace

TEST_F(Reveal, MissingPathStartsNothing) {
  for (const auto& p : {(dir_ / "nope.txt").string(), std::string(), std::string("relative/nope")}) {
    auto out = reveal(p);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "File not found");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
}

TEST_F(Reveal, WithoutAFileManagerOpensTheFolderAsOneArgument) {
  auto folder = dir_ / "my files; $(touch pwned)";
  fs::create_directory(folder);
  std::ofstream(folder / "report.csv") << "x";
  auto out = reveal((folder / "report.csv").string());
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(recorded(), folder.string() + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(folder / "pwned"));
}

TEST_F(Reveal, AFolderOpensItsParent) {
  fs::create_directory(dir_ / "shown");
  auto out = reveal((dir_ / "shown").string() + "/");
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(recorded(), dir_.string() + "\n");
}

TEST_F(Reveal, NoProgramToStart) {
  EnvVar path("PATH", (dir_ / "empty").string());
  std::ofstream(dir_ / "f.txt") << "x";
  auto out = reveal((dir_ / "f.txt").string());
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "Failed to reveal file: No such file or directory");
}

// What the process sets for its own helpers (the web process's painting)
// must not reach the programs it opens, nor itself started again.
TEST(SpawnDetached, ChildrenGetTheEnvironmentLessOurOwnVariables) {
  auto dir = temp_dir("spawn-env");
  EnvVar user("VELK_TEST_USERS_VAR", "kept");
  platform::set_own_env("VELK_TEST_OWN_VAR", "ours");
  EXPECT_STREQ(std::getenv("VELK_TEST_OWN_VAR"), "ours");
  auto out = (dir / "env").string();
  ASSERT_EQ(platform::spawn_detached({"sh", "-c", "env > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out}), std::nullopt);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::string env = "\n" + read_file(out);
  EXPECT_NE(env.find("\nVELK_TEST_USERS_VAR=kept\n"), std::string::npos);
  EXPECT_EQ(env.find("VELK_TEST_OWN_VAR"), std::string::npos);
  EXPECT_NE(env.find("\nPATH="), std::string::npos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
