// The vault API on real folders behind a real loopback server: the path rule
// against dots, links and the store's own folder; scopes; listings; file
// contents with their tags; the operations keeping the store in step; the
// change stream read as server-sent events; and read tokens.
#include "kelm/docs/vaultapi.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/docs/vault.hpp"
#include "kelm/testkit/raw.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::docs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Replaces a file's whole content and makes its parent folders first, since an ofstream creates
// none. Nothing is reported on failure, so a write that did not happen shows only in a later
// check.
void apiPut(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An unreadable file becomes the text "<missing>", so a comparison fails with a readable message
// instead of touching an empty optional.
std::string apiSlurp(const std::string& path) { return read_file(path).value_or("<missing>"); }

// With exceptions off, a body that is not JSON parses to a discarded value, so the parse itself
// does not throw.
Json body(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

// A migrated vault (an index at layout 2), with a folder beside it that no
// path may reach.
struct Vault : ::testing::Test {
  std::string dir = testkit::tempDir("kelm-vaultapi");
  // Both are built from dir, so dir has to stay declared before them: members are initialised in
  // declaration order.
  std::string vault = dir + "/vault", outside = dir + "/outside";
  std::shared_ptr<Store> store;
  std::shared_ptr<Service> service;
  std::unique_ptr<testkit::Served> served;

  void SetUp() override {
    // The index has to be on disk before open(): a store opened on a folder without one answers
    // every vault request as not migrated.
    ASSERT_TRUE(VaultIndex::fresh().save(vault));
    apiPut(outside + "/secret.md", "secret");
    open();
  }
  void TearDown() override {
    // The server stops before the service it calls is released, and the folder goes last, so no
    // request runs on removed files.
    served.reset();
    service.reset();
    fs::remove_all(dir);
  }
  // Starts, or restarts, the server on the same vault folder. A test calls it again to use other
  // options or to have the store read the folder afresh. The Store option is always overwritten,
  // and Name is set only when the caller left it empty.
  void open(ServiceOptions o = {}) {
    served.reset();
    store = Store::Open(vault);
    o.Store = store;
    if (!o.Name) o.Name = [] { return std::string("box"); };
    service = std::make_shared<Service>(std::move(o));
    httpd::ServerOptions so;
    // The server's limit is 64 KiB above the vault's, so a body of kMaxVaultFile + 1 bytes still
    // reaches the API and gets its own "larger than 20 MB" answer.
    so.body_limit = [](const httpd::Request&) { return kMaxVaultFile + 65536; };
    served = std::make_unique<testkit::Served>(service, std::move(so));
  }
  // The target is appended as it stands, so callers write the query and any percent-encoding
  // themselves; an empty target asks for the vault's information.
  http::Response call(const std::string& method, const std::string& target, const std::string& b = "",
                      std::vector<std::pair<std::string, std::string>> h = {}) {
    return served->call(method, "/api/docs/vault" + target, b, std::move(h));
  }
  // Adds a document straight through the store, without HTTP. Its note lands at
  // session/window/title.md. A failure is recorded and gives an empty Meta, so the test runs on
  // with an empty id.
  Meta add(const std::string& title, const std::string& session, const std::string& window) {
    NewDoc d;
    d.title = title;
    d.content = "# " + title + "\ntext";
    d.session = session;
    d.windowName = window;
    d.source = "cli";
    auto r = store->add(false, d);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->meta : Meta{};
  }
};

}  // namespace

TEST_F(Vault, ThePathRuleKeepsEveryPathInsideTheVault) {
  fs::create_directories(vault + "/s/w");
  fs::create_directories(vault + "/.obsidian");
  // Three kinds of link: a folder link that leaves the vault, a folder link that stays inside it,
  // and a file link that leaves it from within a real folder.
  fs::create_symlink(outside, vault + "/out");
  fs::create_symlink(vault + "/s", vault + "/in");
  fs::create_symlink(outside + "/secret.md", vault + "/s/leak.md");
  Scope whole = *scopeOf(vault, ""), s = *scopeOf(vault, "/s/");
  EXPECT_EQ(s.rel, "s");
  struct Case {
    // A reference, so whole and s have to outlive the table.
    const Scope& scope;
    std::string path;
    std::string vaultPath;  // empty: refused
  };
  // The expected value is relative to the vault, not the scope: "w/x.md" in scope s gives
  // "s/w/x.md". Paths under .obsidian are the exception, as they go to the vault's top folder from
  // any scope.
  const Case cases[] = {
      {whole, "notes/a.md", "notes/a.md"},  // not there yet: its nearest folder decides
      {whole, "a\\b.md", "a/b.md"},
      {whole, "/x.md/", "x.md"},
      {whole, "a//b", ""},
      {whole, "./a", ""},
      {whole, "a/../b", ""},
      {whole, "..", ""},
      {whole, ".kelm/index.json", ""},
      {whole, std::string("a\0b", 3), ""},
      {whole, "out/secret.md", ""},
      {whole, "out/new/x.md", ""},
      {whole, "out", ""},
      {whole, "in/w/x.md", "in/w/x.md"},  // a link that stays inside
      {whole, "s/leak.md", ""},
      {s, "w/x.md", "s/w/x.md"},
      {s, ".obsidian/app.json", ".obsidian/app.json"},
      {s, "../t.md", ""},
  };
  for (const auto& c : cases) {
    auto r = resolve(vault, c.scope, c.path);
    if (c.vaultPath.empty()) {
      ASSERT_FALSE(r) << c.path;
      // Every refusal carries the same message, so the answer does not tell which rule the path
      // broke.
      EXPECT_EQ(r.error().message(), "not a path in the vault");
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->vault, c.vaultPath) << c.path;
    }
  }
  EXPECT_EQ(resolve(vault, s, ".obsidian/app.json")->file, vault + "/.obsidian/app.json");

  // These folders are really made, so the refusals below come from the scope rule and not from a
  // missing folder.
  fs::create_directories(vault + "/critic");
  fs::create_directories(vault + "/.trash");
  fs::create_directories(vault + "/a/b/c");
  // A scope is at most two folders deep, so a/b/c fails while s/w passes. The link "in" is refused
  // as a scope although a path through it resolves.
  for (const char* bad : {"a/b/c", "critic", "s/critic", ".trash", "s/..", "in", "nope"})
    EXPECT_FALSE(scopeOf(vault, bad)) << bad;
  EXPECT_TRUE(scopeOf(vault, "s/w"));
}

TEST_F(Vault, InformationScopesAndRefusals) {
  fs::create_directories(vault + "/s/w");
  auto info = call("GET", "");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.header("cache-control"), "no-store");
  Json j = body(info);
  std::vector<std::string> keys;
  // Json keeps object keys sorted, so this compares the exact set of keys; a field added to the
  // answer has to be added here too.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dirs", "layout", "maxFile", "maxNote", "name", "readToken", "scope",
                                             "settings"}));
  EXPECT_EQ(j["layout"], 2);
  EXPECT_EQ(j["maxFile"], 20971520);
  EXPECT_EQ(j["name"], "box");
  EXPECT_EQ(j["settings"], Json({{"showBriefs", false}}));
  std::string token = j["readToken"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(service->ReadTokenOK(token));
  // A token of the right length that was never handed out is refused, as is the empty one.
  EXPECT_FALSE(service->ReadTokenOK("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(service->ReadTokenOK(""));
  // Inside a scope the name is the scope's last folder, "w", in place of the machine's "box", and
  // the folder list is left out.
  Json scoped = body(call("GET", "?scope=s/w"));
  EXPECT_FALSE(scoped.contains("dirs"));
  EXPECT_EQ(scoped["name"], "w");
  EXPECT_EQ(scoped["scope"], "s/w");

  for (const char* scope : {"critic", "a/b/c", ".trash", "nope"}) {
    auto r = call("GET", std::string("/snapshot?scope=") + scope);
    EXPECT_EQ(r.status, 404) << scope;
    EXPECT_EQ(body(r)["reason"], "no-scope") << scope;
  }
  // The encoded slash in the last path is decoded before the path rule is applied, so a/..%2Fb is
  // refused just as a/../b is.
  for (const char* path : {"/dir?path=a/../b", "/stat?path=.kelm/index.json", "/file/a/..%2Fb"}) {
    auto r = served->call("GET", std::string("/api/docs/vault") + path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "{\"error\":\"not a path in the vault\"}\n") << path;
  }
  // HEAD is not routed here, and /file without a path below it is no route either.
  EXPECT_EQ(call("HEAD", "").status, 404);
  EXPECT_EQ(body(call("GET", "/file"))["error"], "no such route");
  EXPECT_EQ(body(call("GET", "/plugin"))["error"], "no such route");

  // A flat store has no vault at all.
  fs::remove(vault + "/.kelm/index.json");
  // Reopened so that the store sees the folder without its index.
  open();
  // The scope asked for is itself a bad one, yet the reason is "not-migrated": the vault is
  // checked before the scope.
  auto flat = call("GET", "?scope=critic");
  EXPECT_EQ(flat.status, 404);
  EXPECT_EQ(body(flat)["reason"], "not-migrated");
  EXPECT_FALSE(service->VaultReady());
}

TEST_F(Vault, ListingsSnapshotAndStat) {
  apiPut(vault + "/s/w/Plan.MD", "# Plan\nx");
  // Long enough to pass the limit for texts in a snapshot: the entry keeps its sha256 but carries
  // no text.
  apiPut(vault + "/s/big.md", std::string(300000, 'a'));
  // The length is given because a plain literal would end at the zero byte. A note holding that
  // byte is listed without its text.
  apiPut(vault + "/s/bad.md", std::string("a\0b", 3));
  apiPut(vault + "/s/image.png", "png");
  // A scope's own .obsidian is left out of its snapshot; the entries under that name come from the
  // vault's top folder.
  apiPut(vault + "/s/.obsidian/own.json", "{}");
  apiPut(vault + "/.obsidian/app.json", "{}");
  apiPut(vault + "/.obsidian/plugins/x/manifest.json", "{}");
  fs::create_symlink(outside, vault + "/s/out");
  fs::create_symlink(vault + "/s/w", vault + "/s/link");
  Json snap = body(call("GET", "/snapshot?scope=s&text=1"));
  // Keyed by path, so the checks do not depend on the order in which the snapshot lists its
  // entries. Neither of the two links appears, not even the one that stays inside.
  std::map<std::string, Json> by;
  for (const auto& e : snap["entries"]) by[e["path"]] = e;
  std::vector<std::string> paths;
  for (auto& [p, e] : by) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{".obsidian", ".obsidian/app.json", ".obsidian/plugins",
                                              ".obsidian/plugins/x", ".obsidian/plugins/x/manifest.json", "bad.md",
                                              "big.md", "image.png", "w", "w/Plan.MD"}));
  EXPECT_EQ(by["w/Plan.MD"]["text"], "# Plan\nx");
  EXPECT_EQ(by["w/Plan.MD"]["sha256"], Hash("# Plan\nx"));
  EXPECT_TRUE(by["big.md"].contains("sha256"));
  EXPECT_FALSE(by["big.md"].contains("text"));
  EXPECT_FALSE(by["bad.md"].contains("text"));
  // Settings files get a hash although they are not notes; files under .obsidian/plugins and
  // images do not.
  EXPECT_TRUE(by[".obsidian/app.json"].contains("sha256"));
  EXPECT_FALSE(by[".obsidian/plugins/x/manifest.json"].contains("sha256"));
  EXPECT_FALSE(by["image.png"].contains("sha256"));
  EXPECT_EQ(snap["scope"], "s");

  Json top = body(call("GET", "/dir?scope=s"));
  EXPECT_EQ(top["files"], Json({"bad.md", "big.md", "image.png"}));
  // Arrays compare in order, so this also fixes .obsidian as coming after the scope's own folders.
  EXPECT_EQ(top["folders"], Json({"w", ".obsidian"}));
  // The slashes around the path are dropped, and the files come back as paths from the scope's
  // root, "s/w/Plan.MD", not as bare names.
  Json root = body(call("GET", "/dir?path=/s/w/"));
  EXPECT_EQ(root["files"], Json({"s/w/Plan.MD"}));
  EXPECT_EQ(root["folders"], Json::array());
  EXPECT_EQ(call("GET", "/dir?path=nope").status, 404);
  // A link is described as itself, not as its target: it leads to a folder and still reports
  // folder false.
  Json link = body(call("GET", "/stat?scope=s&path=link"));
  EXPECT_EQ(link["folder"], false);
  EXPECT_EQ(link["path"], "link");
  // A missing path is an answer here, the JSON null, where a listing of a missing folder is a 404.
  EXPECT_EQ(call("GET", "/stat?path=missing.md").body, "null\n");
  EXPECT_EQ(service->VaultNote("", "missing"), std::nullopt);
}

TEST_F(Vault, FileContentsTagsAndConditions) {
  std::vector<std::pair<std::string, std::string>> client = {{"x-vault-client", "c1"}};
  auto made = call("PUT", "/file/notes/a.md", "hello", client);
  ASSERT_EQ(made.status, 200) << made.body;
  // The tag is the content's hash in quotes. It comes back in the header, while the entry in the
  // body has no sha256.
  std::string tag = "\"" + Hash("hello") + "\"";
  EXPECT_EQ(made.header("etag"), tag);
  Json e = body(made);
  EXPECT_EQ(e["path"], "notes/a.md");
  EXPECT_EQ(e["size"], 5);
  EXPECT_FALSE(e.contains("sha256"));
  auto got = call("GET", "/file/notes/a.md");
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.header("content-security-policy"), "sandbox");
  EXPECT_EQ(got.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.header("cache-control"), "private, no-cache");
  auto same = call("GET", "/file/notes/a.md", "", {{"if-none-match", tag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // A stale tag changes nothing, and the refusal carries the current hash in both body and header,
  // so a client can tell what it missed without another read.
  auto stale = call("PUT", "/file/notes/a.md", "mine", {{"if-match", "\"" + Hash("other") + "\""}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body, "{\"error\":\"changed on the machine\",\"sha256\":\"" + Hash("hello") + "\"}\n");
  EXPECT_EQ(stale.header("etag"), tag);
  // A tag with the weak prefix W/ matches like the plain one.
  EXPECT_EQ(call("PUT", "/file/notes/a.md", "next", {{"if-match", "W/" + tag}}).status, 200);
  // A tag can never match a file that is not there, whereas the "*" in the next request creates
  // one.
  EXPECT_EQ(call("PUT", "/file/none.md", "x", {{"if-match", tag}}).status, 412);
  EXPECT_EQ(call("PUT", "/file/star.md", "x", {{"if-match", "*"}}).status, 200);
  EXPECT_EQ(call("POST", "/file/log.txt?append=1", "a").status, 200);
  EXPECT_EQ(call("POST", "/file/log.txt?append=1", "b").status, 200);
  EXPECT_EQ(apiSlurp(vault + "/log.txt"), "ab");
  // Only the exact value 1 appends. With "true" the POST replaces the content, so "ab" becomes "c"
  // and not "abc".
  EXPECT_EQ(call("POST", "/file/log.txt?append=true", "c").status, 200);
  EXPECT_EQ(apiSlurp(vault + "/log.txt"), "c");
  // The path is decoded exactly once: %25 becomes a single percent sign in the file's name.
  EXPECT_EQ(call("PUT", "/file/100%25.md", "pct").status, 200);
  EXPECT_EQ(apiSlurp(vault + "/100%.md"), "pct");

  struct Type {
    std::string name, type;
  };
  // The type follows the name's extension, in any letter case, and not the content, which is the
  // same script each time. HTML and scripts get types a browser does not render or run, and
  // nosniff keeps it from guessing.
  for (const auto& t : std::vector<Type>{{"x.html", "application/octet-stream"},
                                         {"i.PNG", "image/png"},
                                         {"s.js", "text/plain; charset=utf-8"},
                                         {"none", "application/octet-stream"}}) {
    apiPut(vault + "/" + t.name, "<script>1</script>");
    auto r = call("GET", "/file/" + t.name);
    EXPECT_EQ(r.header("content-type"), t.type) << t.name;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << t.name;
  }
  apiPut(vault + "/.obsidian/plugins/p/main.js", "x");
  // Plugin files may be cached for a day, 86400 seconds, while ordinary files have to be
  // revalidated on each use.
  EXPECT_EQ(call("GET", "/file/.obsidian/plugins/p/main.js").header("cache-control"), "private, max-age=86400");

  std::string attachment(2 << 20, '\0');
  // Since 7 is odd, i * 7 cut to a byte runs through all 256 values, for example 259 becomes 3 at
  // i = 37. The 2 MiB therefore hold zero bytes and invalid UTF-8, which have to come back
  // unchanged.
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = char(i * 7);
  ASSERT_EQ(call("PUT", "/file/img/big.bin", attachment).status, 200);
  EXPECT_EQ(apiSlurp(vault + "/img/big.bin"), attachment);
  // A file of exactly the limit is still served whole; one byte more, as in over.bin below, is
  // refused for reading and writing, and the refused PUT leaves the old file in place.
  apiPut(vault + "/edge.bin", std::string(kMaxVaultFile, 'a'));
  http::Request whole;
  whole.url = served->url("/api/docs/vault/file/edge.bin");
  // The client's own cap on the answer is set to the same size, so the whole body fits.
  whole.max_body = kMaxVaultFile;
  auto edge = http::send(whole);
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->status, 200);
  EXPECT_EQ(edge->body.size(), kMaxVaultFile);
  apiPut(vault + "/over.bin", std::string(kMaxVaultFile + 1, 'a'));
  EXPECT_EQ(body(call("GET", "/file/over.bin"))["error"], "larger than 20 MB");
  EXPECT_EQ(body(call("PUT", "/file/over.bin", std::string(kMaxVaultFile + 1, 'b')))["error"], "larger than 20 MB");
  EXPECT_EQ(apiSlurp(vault + "/over.bin").size(), kMaxVaultFile + 1);
  // A link out of the vault fails the path rule with 400. The link made next stays inside, so its
  // path is accepted, but a link is not read as a file.
  fs::create_symlink(outside + "/secret.md", vault + "/notes/ln.md");
  EXPECT_EQ(call("GET", "/file/notes/ln.md").status, 400);
  fs::create_symlink(vault + "/star.md", vault + "/notes/inner.md");
  EXPECT_EQ(body(call("GET", "/file/notes/inner.md"))["error"], "no such file");
  EXPECT_EQ(call("PATCH", "/file/star.md").status, 405);
}

// An append that would pass the limit, and a file too large to read, whose
// content is never taken for no content: each answers 413 and leaves the file.
TEST_F(Vault, WritesPastTheLimitLeaveTheFile) {
  // near.log would end at 20971518 + 4 = 20971522, two bytes too many; full.log ends at exactly
  // 20971520 and is allowed. huge.md sends the hash of empty content, which would match if the
  // unread file counted as empty. swap.md has no condition, so the oversized file is simply
  // replaced.
  struct Case {
    std::string name;
    std::size_t size;
    std::string method, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {"near.log", kMaxVaultFile - 2, "POST", "?append=1", "abcd", {}, 413},
      {"full.log", kMaxVaultFile - 4, "POST", "?append=1", "abcd", {}, 200},
      {"huge.log", kMaxVaultFile + 1, "POST", "?append=1", "abcd", {}, 413},
      {"huge.md", kMaxVaultFile + 1, "PUT", "", "abcd", {{"if-match", "\"" + Hash("") + "\""}}, 413},
      {"swap.md", kMaxVaultFile + 1, "PUT", "", "abcd", {}, 200},
  };
  for (const auto& c : cases) {
    std::string before(c.size, 'a');
    apiPut(vault + "/" + c.name, before);
    auto r = call(c.method, "/file/" + c.name + c.query, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    std::string now = apiSlurp(vault + "/" + c.name);
    if (c.status == 413) {
      EXPECT_EQ(body(r)["error"], "larger than 20 MB") << c.name;
      // Compared as a bool so that a failure prints the size and not two 20 MB strings.
      EXPECT_TRUE(now == before) << c.name << " changed to " << now.size() << " bytes";
    } else {
      EXPECT_EQ(now.size(), c.method == "PUT" ? c.body.size() : kMaxVaultFile) << c.name;
    }
  }
}

TEST_F(Vault, OperationsKeepTheStoreInStep) {
  Meta plan = add("Plan", "main", "editor");
  std::string at = "main/editor/Plan.md";
  ASSERT_TRUE(fs::exists(vault + "/" + at));
  // A note is found by title or by id, and its path is given relative to the scope; outside the
  // scope there is no answer.
  EXPECT_EQ(service->VaultNote("", "Plan"), at);
  EXPECT_EQ(service->VaultNote("main", plan.id), "editor/Plan.md");
  EXPECT_EQ(service->VaultNote("other", "Plan"), std::nullopt);

  // A document's note written here is an update of the document.
  auto put1 = call("PUT", "/file/" + at, "# Plan\nnew text");
  ASSERT_EQ(put1.status, 200) << put1.body;
  auto doc = store->Get(plan.id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->meta.version, 2);
  // The store's content has no front matter, while the file on disk starts with the document's id.
  EXPECT_EQ(doc->content, "# Plan\nnew text");
  std::string onDisk = apiSlurp(vault + "/" + at);
  EXPECT_TRUE(onDisk.starts_with("---\nkelm-id: " + plan.id)) << onDisk;
  // The tag is the hash of the file with its front matter, not of the bytes sent, so a client has
  // to take it from the answer.
  EXPECT_EQ(put1.header("etag"), "\"" + Hash(onDisk) + "\"");
  // Invalid UTF-8 is refused for a document's note, and the file stays as it was. A file that
  // belongs to no document, such as loose.md, takes any bytes.
  auto bad = call("PUT", "/file/" + at, "\xff\xfe");
  EXPECT_EQ(bad.status, 415);
  EXPECT_EQ(apiSlurp(vault + "/" + at), onDisk);
  EXPECT_EQ(call("PUT", "/file/loose.md", "\xff\xfe").status, 200);

  // Renamed and copied: the document follows its note; the copy is a note of its own.
  auto op = [&](const std::string& name, const Json& b) { return call("POST", "/" + name, b.dump()); };
  // The target's missing parent folder, Archive, is made on the way.
  EXPECT_EQ(op("rename", {{"from", "main"}, {"to", "Archive/main"}}).status, 200);
  EXPECT_EQ(readIndex(vault)->docs[plan.id], "Archive/main/editor/Plan.md");
  EXPECT_EQ(store->Get(plan.id)->content, "# Plan\nnew text");
  // Archive exists by now, so the rename is refused; it neither replaces the folder nor moves the
  // file into it.
  EXPECT_EQ(op("rename", {{"from", "loose.md"}, {"to", "Archive"}}).status, 409);
  EXPECT_EQ(op("copy", {{"from", "Archive/main/editor/Plan.md"}, {"to", "copy.md"}}).status, 200);
  // The copy loses the front matter. With the id kept, two files would claim the same document.
  EXPECT_EQ(apiSlurp(vault + "/copy.md"), "# Plan\nnew text");
  fs::create_symlink(outside, vault + "/Archive/main/editor/ln");
  // The target lies inside the source. The copy must not take in what it is making, so there is no
  // again/again, and the link below Archive is skipped.
  EXPECT_EQ(op("copy", {{"from", "Archive"}, {"to", "Archive/again"}}).status, 200);
  EXPECT_TRUE(fs::exists(vault + "/Archive/again/main/editor/Plan.md"));
  EXPECT_FALSE(fs::exists(vault + "/Archive/again/main/editor/ln"));
  EXPECT_FALSE(fs::exists(vault + "/Archive/again/again"));
  EXPECT_EQ(op("mkdir", {{"path", "empty/inner"}}).status, 200);
  EXPECT_TRUE(fs::is_directory(vault + "/empty/inner"));
  EXPECT_EQ(op("mkdir", {{"path", 3}}).status, 400);
  EXPECT_EQ(op("mkdir", {{"path", "../x"}}).status, 400);
  // Nothing here is a link called "out", so the name is an ordinary one and the folder is made.
  EXPECT_EQ(op("mkdir", {{"path", "out"}}).status, 200);

  // Trashed twice: numbered after the extension, out of the store.
  EXPECT_EQ(op("trash", {{"path", "copy.md"}}).status, 200);
  apiPut(vault + "/copy.md", "again");
  EXPECT_EQ(op("trash", {{"path", "copy.md"}}).status, 200);
  EXPECT_EQ(apiSlurp(vault + "/.trash/copy.md"), "# Plan\nnew text");
  // The second copy.md does not overwrite the first in the trash; the number follows the whole
  // name, extension included.
  EXPECT_EQ(apiSlurp(vault + "/.trash/copy.md 1"), "again");
  // A trash folder that leads out of the vault takes nothing.
  fs::create_directories(vault + "/s");
  fs::create_symlink(outside, vault + "/s/.trash");
  apiPut(vault + "/s/x.md", "x");
  // In a scope the trash is the scope's own folder, s/.trash, which here is the link. The
  // operation is refused before the file moves.
  EXPECT_EQ(call("POST", "/trash?scope=s", Json{{"path", "x.md"}}.dump()).status, 400);
  EXPECT_TRUE(fs::exists(vault + "/s/x.md"));
  EXPECT_FALSE(fs::exists(outside + "/x.md"));

  // A DELETE of its note takes the document with it.
  auto gone = call("DELETE", "/file/Archive/main");
  // The path is a folder: the document whose note lies below it leaves the store, its file in
  // .kelm and the index.
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(store->Get(plan.id));
  EXPECT_FALSE(fs::exists(vault + "/.kelm/" + plan.id + ".json"));
  EXPECT_FALSE(readIndex(vault)->docs.contains(plan.id));
  // Deleting what is not there succeeds, so a repeated DELETE does no harm.
  EXPECT_EQ(call("DELETE", "/file/nothing-here").status, 200);
}

// A folder of the vault flipped, as fast as the system allows, between the
// real folder and a link to the outside folder while writes of every kind
// run through it: each lands inside the vault or is refused, and the outside
// folder keeps only what it had.
TEST_F(Vault, AFolderSwappedForALinkTakesNoWriteOutside) {
  Meta plan = add("Plan", "s", "w");
  ASSERT_TRUE(fs::exists(vault + "/s/w/Plan.md"));
  apiPut(vault + "/a.md", "hand-made");
  std::string real = vault + "/s", link = vault + "/flip";
  fs::create_symlink(outside, link);
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step, so "s" is never missing: at each
  // moment it is either the real folder or the link.
  std::thread flipper([&] {
    while (!done) ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  auto op = [&](const std::string& name, const Json& b) { return call("POST", "/" + name, b.dump()).status; };
  int wrote = 0;
  for (int i = 0; i < 3000; ++i) {
    // Later cases use files made three steps earlier: i = 0 writes n-0, i = 3 renames it to r-3,
    // and i = 6 trashes r-3; likewise i = 5 deletes the c-2 copied at i = 2. Cases 0 to 2 do not
    // use it, so its negative start does not matter.
    std::string n = std::to_string(i), before = std::to_string(i - 3);
    int status = 0;
    switch (i % 7) {
      case 0: status = call("PUT", "/file/s/w/n-" + n + ".md", "note " + n).status; break;
      case 1: status = op("mkdir", {{"path", "s/d-" + n + "/e"}}); break;
      case 2: status = op("copy", {{"from", "a.md"}, {"to", "s/w/c-" + n + ".md"}}); break;
      case 3: status = op("rename", {{"from", "s/w/n-" + before + ".md"}, {"to", "s/w/r-" + n + ".md"}}); break;
      case 4: status = call("POST", "/file/s/w/Plan.md?append=1", "\nline " + n).status; break;
      case 5: status = call("DELETE", "/file/s/w/c-" + before + ".md").status; break;
      case 6: status = op("trash", {{"path", "s/w/r-" + before + ".md"}}); break;
    }
    // A source the flips hide meanwhile is a missing one.
    ASSERT_TRUE(status == 200 || status == 400 || status == 404 || status == 500) << i << ": " << status;
    wrote += status == 200;
  }
  done = true;
  flipper.join();
  // After an odd number of swaps the real folder sits under the name "flip". One more exchange
  // puts it back, so the last check looks at the real s.
  if (fs::is_symlink(real)) ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  // Without one success the run would prove nothing, since refusing every request also leaves the
  // outside folder untouched.
  EXPECT_GT(wrote, 0);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(outside)) left.push_back(e.path().string());
  // Folders are listed as well as files, so a directory made outside by mkdir would show up here
  // too.
  EXPECT_EQ(left, std::vector<std::string>{outside + "/secret.md"});
  EXPECT_EQ(apiSlurp(outside + "/secret.md"), "secret");
  EXPECT_TRUE(fs::exists(vault + "/s/w/Plan.md"));
}

TEST_F(Vault, OwnerPathsAndTheWriteCheck) {
  ServiceOptions o;
  // Request headers stand for the caller's rights: x-owner of 1 is the owner, and anyone may write
  // unless x-ro is 1.
  o.IsOwner = [](const httpd::Request& r) { return r.header.get("x-owner") == "1"; };
  o.CanWrite = [](const httpd::Request& r) { return r.header.get("x-ro") != "1"; };
  open(std::move(o));
  apiPut(vault + "/.obsidian/app.json", "{}");
  // Reading settings needs no owner; only changing them does.
  EXPECT_EQ(call("GET", "/file/.obsidian/app.json").status, 200);
  auto refused = call("PUT", "/file/.obsidian/app.json", "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body(refused)["error"], "settings and plugins are the owner's");
  // The owner rule looks at every part of the path, so a .trash below another folder counts as
  // well.
  EXPECT_EQ(call("PUT", "/file/a/.trash/x.md", "x").status, 403);
  EXPECT_EQ(call("PUT", "/file/.obsidian/app.json", "{}", {{"x-owner", "1"}}).status, 200);
  EXPECT_EQ(body(call("PUT", "/file/a.md", "x", {{"x-ro", "1"}}))["error"], "read-only");
}

TEST_F(Vault, TheChangeStreamTellsEachScopeItsChanges) {
  fs::create_directories(vault + "/s");
  fs::create_directories(vault + "/t");
  // A raw client is used because the stream's answer does not end; the tests wait for pieces of
  // text as they arrive.
  auto sse = [&](const std::string& scope) {
    return std::make_unique<testkit::RawClient>(
        served->server->port(),
        "GET /api/docs/vault/stream?scope=" + scope + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
  };
  auto all = sse(""), inS = sse("s");
  ASSERT_TRUE(all->read_until("event: hello\nid: 0\ndata: {\"every\":2000,\"scope\":\"\"}\n\n")) << all->got;
  ASSERT_TRUE(inS->read_until("data: {\"every\":2000,\"scope\":\"s\"}\n\n")) << inS->got;
  // Both streams have to be registered before the first write, or its event could pass one of them
  // by.
  ASSERT_TRUE(testkit::eventually([&] { return service->vault().net().streams() == 2; }));

  // The client's name from the request comes back in the event, which lets a client recognise its
  // own change.
  ASSERT_EQ(call("PUT", "/file/s/x.md", "x", {{"x-vault-client", "c1"}}).status, 200);
  ASSERT_TRUE(all->read_until("\"path\":\"s/x.md\"")) << all->got;
  EXPECT_NE(all->got.find("{\"kind\":\"create\",\"entry\":{\"path\":\"s/x.md\",\"folder\":false"), std::string::npos)
      << all->got;
  EXPECT_NE(all->got.find("\"client\":\"c1\"}"), std::string::npos) << all->got;
  // The same change, told to scope s, has its path cut to "x.md".
  ASSERT_TRUE(inS->read_until("\"path\":\"x.md\"")) << inS->got;

  // Written from outside: no client, found by the next scan; .kelm never.
  apiPut(vault + "/.kelm/hidden.json", "{}");
  apiPut(vault + "/t/y.md", "y");
  // Scans run every 2000 ms, so 5000 ms leaves room for two of them.
  ASSERT_TRUE(all->read_until("\"path\":\"t/y.md\"", 5000ms)) << all->got;
  // Earlier events do name a client, so only the text from this path on is searched. The hidden
  // file was written before y.md, so the scan that found y.md had it in reach as well.
  std::string tail = all->got.substr(all->got.find("t/y.md"));
  EXPECT_EQ(tail.find("client"), std::string::npos) << tail;
  EXPECT_EQ(all->got.find(".kelm"), std::string::npos) << all->got;

  // A rename reaches the stream as a delete of the old path, with its times zeroed, and an event
  // for the new one.
  ASSERT_EQ(call("POST", "/rename", Json{{"from", "s/x.md"}, {"to", "s/z.md"}}.dump()).status, 200);
  ASSERT_TRUE(inS->read_until("\"path\":\"z.md\"")) << inS->got;
  EXPECT_NE(inS->got.find("{\"kind\":\"delete\",\"entry\":{\"path\":\"x.md\",\"folder\":false,\"ctime\":0"),
            std::string::npos)
      << inS->got;
  EXPECT_EQ(inS->got.find("y.md"), std::string::npos) << inS->got;

  // Every stream closed: the loop stops, and a mark made then is not kept.
  all.reset();
  inS.reset();
  // Polled, because the server notices a closed connection in its own time.
  ASSERT_TRUE(testkit::eventually([&] { return service->vault().net().streams() == 0; }));
}

TEST(VaultTokens, LiveAnHourAndAreCapped) {
  // Tokens live in memory and need no vault, so a folder that does not exist will do.
  VaultNet net("/nonexistent");
  int64_t clock = 1000;
  // The clock is replaced and counts milliseconds, so an hour passes without waiting.
  net.now = [&] { return clock; };
  std::string first = net.readToken();
  EXPECT_EQ(first.size(), 32u);
  // The last valid moment: at an age of 3599999 ms the token still counts, and at 3600000 ms it
  // does not.
  clock += 3600 * 1000 - 1;
  EXPECT_TRUE(net.ReadTokenOK(first));
  clock += 1;
  EXPECT_FALSE(net.ReadTokenOK(first));
  std::vector<std::string> made;
  // One more than the cap, so exactly the oldest of these is dropped: made[0] fails while made[1]
  // still holds.
  for (std::size_t i = 0; i < VaultNet::kMaxTokens + 1; ++i) made.push_back(net.readToken());
  EXPECT_FALSE(net.ReadTokenOK(made.front()));
  EXPECT_TRUE(net.ReadTokenOK(made[1]));
  EXPECT_TRUE(net.ReadTokenOK(made.back()));
}

TEST(VaultChanges, ScansCompareAndScopesFilter) {
  std::map<std::string, Entry> before = {
      {"s", {"s", true, 1, 4096, "", std::nullopt}},
      {"s/a.md", {"s/a.md", false, 1, 3, "", std::nullopt}},
      {"s/same.md", {"s/same.md", false, 1, 3, "", std::nullopt}},
      {"t/b.md", {"t/b.md", false, 1, 3, "", std::nullopt}},
  };
  auto after = before;
  after["s"].mtime = 9;            // a folder's time: no change
  // The time stays the same and only the size goes from 3 to 4, which is enough for a modify.
  after["s/a.md"].size = 4;        // modified
  after.erase("t/b.md");           // deleted
  after[".obsidian/app.json"] = {".obsidian/app.json", false, 2, 2, "", std::nullopt};
  after["s/.obsidian/own.json"] = {"s/.obsidian/own.json", false, 2, 2, "", std::nullopt};
  // The map gives the client behind a path's change. Paths that are not in it get an empty client,
  // as the other three do.
  auto changes = compareScans(before, after, {{"s/a.md", "c1"}});
  std::vector<std::string> seen;
  for (const auto& c : changes) seen.push_back(c.kind + " " + c.entry.path + " " + c.client);
  // Deletes come last; the order inside each group is the scan's.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), "delete t/b.md ");
  // The sort leaves out the last element so that the delete keeps its place, which was just
  // checked.
  std::sort(seen.begin(), seen.end() - 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"create .obsidian/app.json ", "create s/.obsidian/own.json ",
                                             "modify s/a.md c1", "delete t/b.md "}));
  // A delete carries no times or size, though the earlier entry had them, and an empty client is
  // left out of the JSON.
  EXPECT_EQ(ToJSON(changes.back()).dump(),
            R"({"kind":"delete","entry":{"path":"t/b.md","folder":false,"ctime":0,"mtime":0,"size":0}})");
  std::vector<std::string> inS;
  // For scope s, s/a.md becomes a.md and the top .obsidian passes with its path unchanged. The
  // scope's own .obsidian and the change in t are dropped, so two of the four remain.
  for (const auto& c : scopeChanges(changes, "s")) inS.push_back(c.entry.path);
  EXPECT_EQ(inS, (std::vector<std::string>{".obsidian/app.json", "a.md"}));
  EXPECT_EQ(scopeChanges(changes, "").size(), changes.size());
}
