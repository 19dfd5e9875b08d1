/*
 * Tests Pages through real HTTP requests: the fixture writes a pages folder to disk, starts a
 * server on a loopback port, and the tests compare status, headers and body. SetUp() fills opts
 * and calls start(), which hands a copy to a new Pages, so a test that changes opts must call
 * start() again before its next request. Changes to the files need no restart. config() cuts the
 * JSON back out of a page so its keys can be compared. The last test calls the content type
 * functions directly, without a server.
 */
#include "kelm/pages/pages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kelm/base/http_client.hpp"
#include "kelm/cmdicon/cmdicon.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm::pages;
using kelm::Json;
namespace fs = std::filesystem;

// ASSERT_TRUE returns only from this helper. After a failed write the calling test carries on,
// already marked as failed.
void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(kelm::write_file_atomic(p.string(), data));
}

// Two placeholders, so that a test can tell replacing the first from replacing both.
constexpr std::string_view kTerminal =
    "<!doctype html><script>var c = \"__VARLITH_CONFIG__\"; var d = \"__VARLITH_CONFIG__\";</script>";
// Twenty bytes, each different: offsets 0 to 9 hold their own digit and 10 to 19 hold a to j, so a
// range can be checked by eye.
constexpr std::string_view kData = "0123456789abcdefghij";

// A documents service that finds the notes named "n1".
struct FakeDocs final : Routes, VaultNoteAbility {
  // Declines every request, because the vault page uses this object only for its note lookup.
  bool ServeHTTP(ResponseWriter&, Request&) override { return false; }
  std::optional<std::string> VaultNote(const std::string& scope, const std::string& note) override {
    if (note != "n1") return std::nullopt;
    // The scope is put into the text so that a test can see it was passed on: "[proj] n1", or "[]
    // n1" when the address has none.
    return "[" + scope + "] " + note;
  }
};

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = kelm::testkit::tempTemplate("kelm-pages");
    // mkdtemp() writes the chosen name into the template itself, so tmpl holds the real folder
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    dist = root / "dist";
    put(dist / "terminal.html", kTerminal);
    put(dist / "sessions.html", "<script>var c = \"__VARLITH_CONFIG__\";</script>");
    put(dist / "vault.html", "<script>var c = \"__VARLITH_CONFIG__\";</script>");
    put(dist / "assets/app.js", "console.log('hi');\n");
    // The hidden files and the name with two dots really exist, so a 404 for them comes from the
    // path rules and not from a missing file.
    put(dist / "assets/.hidden.js", "hidden");
    put(dist / "assets/font.woff2", "wOF2 font");
    // Has the same bytes as the font above, so a difference in the answer's headers can only come
    // from the path.
    put(dist / "assets/vault/font.woff2", "wOF2 font");
    put(dist / "manifest.webmanifest", "{}");
    put(dist / "data.bin", kData);
    // No extension, so the type has to be found from the PNG signature in the first eight bytes.
    put(dist / "blob", std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
    put(dist / ".secret", "hidden");
    put(dist / "a..b.txt", "dots");
    put(root / "outside/secret.txt", "outside");
    fs::create_directories(dist / "assets/sub");
    // A link's target is relative to the link's own folder. This one leads out of dist and must be
    // refused; alias.js below stays inside and must be served.
    fs::create_symlink("../outside/secret.txt", dist / "escape.txt");
    fs::create_symlink("app.js", dist / "assets/alias.js");
    // No one writes to this pipe, so a blocking open for reading would wait for ever and the
    // request would hang.
    ASSERT_EQ(::mkfifo((dist / "pipe").c_str(), 0600), 0);

    opts.DistDir = dist.string();
    opts.DefaultSession = "main";
    opts.Build = "start";
    // The "build" value here is expected to be overwritten by page(). The markup characters in
    // "muxLabel" are there to show the escaping.
    opts.Config = Json{{"build", "start"},
                       {"mux", "tmux"},
                       {"muxLabel", "<tmux> & co"},
                       {"persistent", true},
                       {"actions", {"split", "zoom"}},
                       {"control", "https://control.example"}};
    opts.SignOut = true;
    opts.Account = [] { return PageAccount{"ann@example.com", "https://pic.example/a.png"}; };
    start();
  }
  void TearDown() override {
    // The server goes first because its handler reads files below root.
    server.reset();
    fs::remove_all(root);
  }

  // (Re)starts the server with the current options.
  void start() {
    // The old server is gone before the new one starts. Each start takes another port, so base
    // must be rebuilt as well.
    server.reset();
    pages = std::make_shared<Pages>(opts);
    // The handler holds its own reference, so the Pages object lives as long as the server that
    // uses it.
    auto p = pages;
    server = std::make_unique<kelm::httpd::Server>([p](ResponseWriter& w, Request& r) {
      // ServeHTTP() gives false when no route answered. The 404 is then written here, with the
      // same text that Pages uses for its own misses.
      if (!p->ServeHTTP(w, r)) text(w, 404, "not found");
    });
    // Port 0 lets the system pick a free one, read back below, so test runs side by side do not
    // collide.
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }

  kelm::http::Response call(const std::string& path,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& method = "GET") {
    kelm::http::Request r;
    r.method = method;
    r.url = base + path;
    r.headers = std::move(headers);
    auto res = kelm::http::send(r);
    // A request that could not be sent is recorded as a failure, and an empty response is returned
    // so that the calling test can go on.
    EXPECT_TRUE(res) << path << ": " << res.error().message();
    return res ? *res : kelm::http::Response{};
  }

  // The configuration written in place of the first placeholder.
  static Json config(const std::string& body) {
    auto from = body.find("var c = ");
    // The object is taken to end at the first semicolon. A configuration value containing one
    // would cut the JSON short, so test values must avoid it.
    auto to = body.find(';', from);
    if (from == std::string::npos || to == std::string::npos) return nullptr;
    // "var c = " is 8 characters long, and the JSON starts right after it.
    from += 8;
    auto j = kelm::parse_json(body.substr(from, to - from));
    return j ? *j : Json(nullptr);
  }

  fs::path root, dist;
  PagesOptions opts;
  std::shared_ptr<Pages> pages;
  std::unique_ptr<kelm::httpd::Server> server;
  std::string base;
};

TEST_F(PagesTest, PagesCarryTheirConfiguration) {
  struct Case {
    std::string path;
    std::string session;  // empty: no "session" key
  } cases[] = {
      {"/", "main"}, {"/index.html", "main"}, {"/s/work/", "work"}, {"/s/work", "work"}, {"/s/a%2Db", "a-b"},
      {"/sessions", ""},
  };
  // The expected id is that of the file before replacement. The sessions page carries it too,
  // since the id always describes terminal.html.
  const std::string build = BuildIDOf(kTerminal);
  for (const auto& c : cases) {
    auto res = call(c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8") << c.path;
    EXPECT_EQ(res.header("cache-control"), "no-store") << c.path;
    EXPECT_EQ(res.header("referrer-policy"), "no-referrer") << c.path;
    // No value can close the script element.
    EXPECT_EQ(res.body.find("<tmux>"), std::string::npos) << c.path;
    // The escapes are looked for in the raw body, because parsing the JSON turns them back into
    // the plain characters.
    EXPECT_NE(res.body.find("\\u003ctmux\\u003e \\u0026 co"), std::string::npos) << c.path;
    Json cfg = config(res.body);
    ASSERT_TRUE(cfg.is_object()) << c.path << ": " << res.body;
    Json want = Json{{"build", build},
                     {"mux", "tmux"},
                     {"muxLabel", "<tmux> & co"},
                     {"persistent", true},
                     {"actions", {"split", "zoom"}},
                     {"control", "https://control.example"},
                     {"signOut", true},
                     {"account", {{"who", "ann@example.com"}, {"picture", "https://pic.example/a.png"}}}};
    if (!c.session.empty()) want["session"] = c.session;
    EXPECT_EQ(cfg, want) << c.path;
    // Comparing the text pins the order too: the base keys with "build" overwritten in its place,
    // then "signOut", "account" and the page's own "session".
    EXPECT_EQ(cfg.dump(), want.dump()) << "key order, " << c.path;
  }
  // Only the first placeholder is replaced.
  EXPECT_NE(call("/").body.find("var d = \"__VARLITH_CONFIG__\""), std::string::npos);
}

TEST_F(PagesTest, AccountOnlyWhileSignedIn) {
  opts.SignOut = false;
  opts.Account = [] { return std::optional<PageAccount>(); };
  start();
  Json cfg = config(call("/sessions").body);
  // The key is present even when false, whereas "account" is left out altogether when there is
  // none.
  EXPECT_EQ(cfg["signOut"], false);
  EXPECT_FALSE(cfg.contains("account"));

  // An empty picture must leave the key out, not send an empty string.
  opts.Account = [] { return PageAccount{"subject-1", ""}; };
  start();
  EXPECT_EQ(config(call("/sessions").body)["account"], (Json{{"who", "subject-1"}}));
}

TEST_F(PagesTest, SessionNamesGoThroughTheCheck) {
  // "%zz" cannot be unescaped, while "a b" and "a/b" unescape but fail the name rule. All four
  // match as session paths, so the answer is 400 and not the 404 of a missing file.
  for (const char* path : {"/s/a%20b/", "/s/a%20b", "/s/%zz/", "/s/a%2Fb"}) {
    auto res = call(path);
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_EQ(res.body, "bad session name") << path;
    EXPECT_EQ(res.header("content-type"), "text/plain;charset=utf-8") << path;
  }
  // A multiplexer without sessions answers every name with the default one.
  opts.Session = [](const std::string&) { return std::pair<std::string, bool>{"main", true}; };
  start();
  auto res = call("/s/a%20b/");
  EXPECT_EQ(res.status, 200);
  // The page must carry the name the check returned, not the one in the address.
  EXPECT_EQ(config(res.body)["session"], "main");
}

TEST_F(PagesTest, VaultPage) {
  EXPECT_EQ(call("/vault").status, 404) << "no documents service";

  opts.Docs = std::make_shared<FakeDocs>();
  // The documents service is now present, so the 404 that follows can only be due to the empty
  // action list.
  opts.Config["actions"] = Json::array();
  start();
  auto none = call("/vault/");
  EXPECT_EQ(none.status, 404) << "no multiplexer actions";
  EXPECT_EQ(none.body, "not found");

  opts.Config["actions"] = {"split"};
  start();
  // An unknown theme, a mobile value other than "1" and a note that is not found each drop their
  // key, and the page still answers 200.
  struct Case {
    std::string query;
    Json own;
  } cases[] = {
      {"", Json{{"vault", true}}},
      {"?scope=proj&theme=blue&mobile=true&note=n1", Json{{"vault", true}, {"scope", "proj"}, {"note", "[proj] n1"}}},
      {"?theme=dark&mobile=1&note=n1", Json{{"vault", true}, {"theme", "dark"}, {"mobile", true}, {"note", "[] n1"}}},
      {"?theme=light&note=unknown", Json{{"vault", true}, {"theme", "light"}}},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/vault", "/vault/"}) {
      auto res = call(path + c.query);
      EXPECT_EQ(res.status, 200) << path << c.query;
      Json cfg = config(res.body);
      // Collects just the keys the vault page adds, so the base configuration does not have to be
      // repeated in each case.
      Json own;
      for (const char* k : {"vault", "scope", "theme", "mobile", "note"})
        if (cfg.contains(k)) own[k] = cfg[k];
      EXPECT_EQ(own, c.own) << path << c.query;
    }
  }
}

TEST_F(PagesTest, BuildFollowsTheFileOnDisk) {
  EXPECT_EQ(pages->currentBuild(), BuildIDOf(kTerminal));
  const std::string edited = "<script>var c = \"__VARLITH_CONFIG__\";</script><!-- v2 -->";
  put(dist / "terminal.html", edited);
  EXPECT_EQ(pages->currentBuild(), BuildIDOf(edited));
  // The two pages get the id in different ways, one through currentBuild() and one from the bytes
  // being served, and must agree after an edit.
  EXPECT_EQ(config(call("/sessions").body)["build"], BuildIDOf(edited));
  EXPECT_EQ(config(call("/").body)["build"], BuildIDOf(edited));
  // Unreadable, the page's build id falls back to the one taken at start.
  fs::remove(dist / "terminal.html");
  // The id of the edited file is still in the cache, but a missing file is noticed before the
  // cache is consulted.
  EXPECT_EQ(pages->currentBuild(), "start");
  EXPECT_EQ(config(call("/sessions").body)["build"], "start");
  auto res = call("/");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "not found");
}

TEST_F(PagesTest, StaticFilesAndTheirCacheRules) {
  // Asked for by file name, terminal.html is served as it is on disk, placeholders included,
  // because this path does not go through page(). "/blob" and "/data.bin" get their types from
  // their bytes.
  struct Case {
    std::string path;
    std::string cache, type, cors;
    std::string body;  // empty: not compared
  } cases[] = {
      {"/assets/app.js", "public, max-age=31536000, immutable", "text/javascript; charset=utf-8", "",
       "console.log('hi');\n"},
      {"/assets/alias.js", "public, max-age=31536000, immutable", "text/javascript; charset=utf-8", "", ""},
      {"/assets/font.woff2", "public, max-age=31536000, immutable", "font/woff2", "", ""},
      {"/assets/vault/font.woff2", "public, max-age=31536000, immutable", "font/woff2", "*", ""},
      {"/terminal.html", "no-cache", "text/html; charset=utf-8", "", std::string(kTerminal)},
      {"//terminal.html", "no-cache", "text/html; charset=utf-8", "", ""},
      {"/manifest.webmanifest", "no-cache", "application/manifest+json", "", "{}"},
      {"/blob", "no-cache", "image/png", "", ""},
      {"/data.bin", "no-cache", "text/plain; charset=utf-8", "", std::string(kData)},
  };
  for (const auto& c : cases) {
    auto res = call(c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.header("cache-control"), c.cache) << c.path;
    EXPECT_EQ(res.header("content-type"), c.type) << c.path;
    EXPECT_EQ(res.header("access-control-allow-origin"), c.cors) << c.path;
    EXPECT_FALSE(res.header("last-modified").empty()) << c.path;
    EXPECT_FALSE(res.header("etag").empty()) << c.path;
    EXPECT_EQ(res.header("accept-ranges"), "bytes") << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.path;
    }
  }
  // HEAD must announce the length of the full content while sending none of it.
  auto head = call("/data.bin", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(kData.size()));
}

TEST_F(PagesTest, PathsOutsideTheFolderOrHiddenAreRefused) {
  // Escaped dots and slashes, hidden names, a link leading out, a zero byte, folders and a pipe
  // are each tried. "/assets%2Fapp.js" would lead to a real file and is still refused, because of
  // its escaped slash.
  for (const char* path : {
           "/assets/%2e%2e/%2e%2e/outside/secret.txt",
           "/%2e%2e/outside/secret.txt",
           "/assets/%2E%2E%2Fterminal.html",
           "/assets/..%2F..%2Foutside%2Fsecret.txt",
           "/assets%2Fapp.js",
           "/assets/sub%2f..%2fapp.js",
           "/a..b.txt",
           "/escape.txt",
           "/.secret",
           "/assets/.hidden.js",
           "/assets/%2e/app.js",
           "/assets/app.js%00.png",
           "/assets/",
           "/assets/sub",
           "/pipe",
           "/missing.js",
           "/assets/missing.js",
       }) {
    auto res = call(path);
    EXPECT_EQ(res.status, 404) << path;
    // A refused path and a missing file get the same answer, so it does not reveal whether
    // something exists there.
    EXPECT_EQ(res.body, "not found") << path;
  }
}

TEST_F(PagesTest, RangeRequests) {
  const std::string size = std::to_string(kData.size());
  // With 20 bytes, "-3" means 20 - 3 = 17 up to 19, and an end past the file is cut to 19. Ranges
  // that select nothing or cannot be read give 416, but an unknown unit is ignored. "0-15,5-19"
  // asks for 16 + 15 = 31 bytes, so the whole file is sent instead.
  struct Case {
    std::string range;
    long status;
    std::string contentRange, body;
  } cases[] = {
      {"bytes=2-5", 206, "bytes 2-5/" + size, "2345"},
      {"bytes=-3", 206, "bytes 17-19/" + size, "hij"},
      {"bytes=15-", 206, "bytes 15-19/" + size, "fghij"},
      {"bytes=15-100", 206, "bytes 15-19/" + size, "fghij"},
      {"bytes=-100", 206, "bytes 0-19/" + size, std::string(kData)},
      {"bytes= 2-5 ,", 206, "bytes 2-5/" + size, "2345"},
      {"bytes=100-", 416, "bytes */" + size, "range not satisfiable"},
      {"bytes=20-21", 416, "bytes */" + size, "range not satisfiable"},
      {"bytes=-0", 416, "bytes */" + size, "range not satisfiable"},
      {"bytes=5-2", 416, "bytes */" + size, "range not satisfiable"},
      {"bytes=x", 416, "bytes */" + size, "range not satisfiable"},
      {"bytes=", 416, "bytes */" + size, "range not satisfiable"},
      {"items=0-1", 200, "", std::string(kData)},
      {"bytes=0-15,5-19", 200, "", std::string(kData)},  // more than the whole file
  };
  for (const auto& c : cases) {
    auto res = call("/data.bin", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.header("content-range"), c.contentRange) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
  }

  // Two ranges of two bytes stay well below the file's size, so they come back as separate parts.
  auto multi = call("/data.bin", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server chooses the boundary, so the expected body is built from the one it announced.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/20\r\n\r\n01\r\n--" +
                            boundary +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 4-5/20\r\n\r\n45\r\n--" +
                            boundary + "--\r\n");

  std::string etag = call("/data.bin").header("etag");
  std::string modified = call("/data.bin").header("last-modified");
  EXPECT_EQ(call("/data.bin", {{"Range", "bytes=0-1"}, {"If-Range", etag}}).body, "01");
  EXPECT_EQ(call("/data.bin", {{"Range", "bytes=0-1"}, {"If-Range", modified}}).body, "01");
  // A tag that no longer matches must bring the whole file, or a client could join pieces of two
  // different contents.
  auto changed = call("/data.bin", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, kData);
}

TEST_F(PagesTest, ConditionalRequests) {
  auto first = call("/assets/app.js");
  std::string etag = first.header("etag"), modified = first.header("last-modified");
  ASSERT_FALSE(etag.empty());
  // If-None-Match accepts a list, a weak "W/" tag and "*". A date that cannot be read is ignored,
  // which gives a normal 200, while a failed If-Match or If-Unmodified-Since gives 412.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "\"x\", W/" + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"x\""}}, 200},
      {{{"If-Modified-Since", modified}}, 304},
      {{{"If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      // A tag that does not match outweighs the date.
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", modified}}, 200},
      {{{"If-Match", etag}}, 200},
      {{{"If-Match", "\"x\""}}, 412},
      {{{"If-Unmodified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}, 412},
  };
  for (const auto& c : cases) {
    auto res = call("/assets/app.js", c.headers);
    EXPECT_EQ(res.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
    // A 304 repeats the tag and the cache rule for the copy the browser holds, but carries no body
    // and no content type.
    if (c.status == 304) {
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(res.header("etag"), etag);
      EXPECT_EQ(res.header("content-type"), "");
      EXPECT_EQ(res.header("cache-control"), "public, max-age=31536000, immutable");
    }
  }
  // Editing the file gives it a new tag.
  put(dist / "assets/app.js", "console.log('changed');\n");
  EXPECT_EQ(call("/assets/app.js", {{"If-None-Match", etag}}).status, 200);
}

TEST_F(PagesTest, CommandIcons) {
  auto res = call("/icons/claude.svg");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "image/svg+xml");
  EXPECT_EQ(res.header("cache-control"), "public, max-age=604800");
  EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(res.body, *kelm::cmdicon::SVG("claude"));
  // "/icons/.svg" is exactly 11 characters and leaves an empty id. The escaped climb is looked up
  // as an icon id, not followed as a path, and finds nothing.
  for (const char* path : {"/icons/no-such-icon.svg", "/icons/.svg", "/icons/%2e%2e%2fclaude.svg"}) {
    auto miss = call(path);
    EXPECT_EQ(miss.status, 404) << path;
    EXPECT_EQ(miss.body, "not found") << path;
  }
}

TEST(Sniff, ContentTypes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of literals with zero bytes, which would otherwise end at the
  // first one. The mp4 literal is split after \x18 because the f of "ftyp" would be read as
  // another hex digit.
  struct Case {
    std::string_view bytes, type;
  } cases[] = {
      {" \n<HtMl lang=en>", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<abc>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42mp41"sv, "video/mp4"},
      {"wOF2\x00\x01"sv, "font/woff2"},
      {"\xEF\xBB\xBFhi"sv, "text/plain; charset=utf-8"},
      {"plain words\r\n\x1b[0m"sv, "text/plain; charset=utf-8"},
      {"bin\x00\x01"sv, "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.bytes), c.type) << c.bytes;
  // Upper case must match the table's lower-case entries, and an unknown extension gives an empty
  // string instead of a general type.
  EXPECT_EQ(ContentTypeFor(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor(".nope"), "");
}

}  // namespace
