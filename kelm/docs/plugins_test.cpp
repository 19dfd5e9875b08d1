// Community plugins and the vault settings against fake GitHub hosts: one
// loopback server behind TLS with a certificate for GitHub's names, which
// the fetch's test seam maps those names to.
#include "kelm/docs/plugins.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "kelm/docs/testseam.hpp"
#include "kelm/docs/vault.hpp"
#include "kelm/docs/vaultapi.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tls.hpp"

using namespace kelm;
using namespace kelm::docs;
namespace fs = std::filesystem;

namespace {

// Parsing does not throw on a body that is not JSON: it gives a discarded value, so the failure
// shows up in the check that reads it.
Json pluginsTestBody(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

// One list feeds both the certificate's names and the host mapping, so a host added here is
// covered by both.
const std::vector<std::string> kHosts = {"raw.githubusercontent.com", "api.github.com", "github.com",
                                         "objects.githubusercontent.com"};
// Keys of FakeGitHub's maps are the host directly followed by the path, without scheme or port, as
// the handler builds them.
const std::string kCatalog = "raw.githubusercontent.com/obsidianmd/obsidian-releases/HEAD/community-plugins.json";
const std::string kStats = "raw.githubusercontent.com/obsidianmd/obsidian-releases/HEAD/community-plugin-stats.json";

// GitHub's hosts: files by host and path, each with its status and, for a
// redirect, its location; and a count of requests per file.
struct FakeGitHub {
  struct File {
    int status = 200;
    std::string body, location;
  };
  // Guards files and hits: the server's handler reads and counts while the test's own thread puts
  // files and asks for counts.
  std::mutex mu;
  std::map<std::string, File> files;
  std::map<std::string, int> hits;
  // Member order matters from here on. The handler uses the mutex and both maps, so they are
  // declared first and outlive the server; front needs the certificate and the server's port, so
  // it comes last.
  testkit::Served served{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string key = r.host.substr(0, r.host.find(':')) + r.path;
    std::lock_guard lk(mu);
    // Counted before the lookup, so a request that ends in 404 counts as well. A count of 0
    // therefore means the file was never asked for.
    ++hits[key];
    auto it = files.find(key);
    if (it == files.end()) return httpd::text(w, 404, "Not Found");
    if (!it->second.location.empty()) w.header().set("location", it->second.location);
    httpd::text(w, it->second.status, it->second.body);
  }};
  testkit::TestCA ca = testkit::TestCA::Make(kHosts);
  testkit::TlsFront front{ca, served.server->port()};

  // The environment variable makes OpenSSL's default verification trust the test's own authority.
  // It and the seam's mappings are set for the whole process, so two of these must not live at the
  // same time.
  FakeGitHub() {
    ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
    testseam::openPort(front.port());
    for (const auto& h : kHosts) testseam::mapHost(h, front.port());
  }
  ~FakeGitHub() {
    testseam::unmapAll();
    testseam::closePort(front.port());
    ::unsetenv("SSL_CERT_FILE");
  }
  // Replaces the whole entry, so status and location fall back to 200 and none unless given again.
  // After a put with 500, a plain put of the same key answers 200.
  void put(const std::string& key, std::string b, int status = 200, std::string location = "") {
    std::lock_guard lk(mu);
    files[key] = {status, std::move(b), std::move(location)};
  }
  // A key nobody requested is inserted with 0 and reads as 0.
  int count(const std::string& key) {
    std::lock_guard lk(mu);
    return hits[key];
  }
};

std::string manifest(const std::string& id, const std::string& version = "1.0.0") {
  return Json{{"id", id}, {"name", "Name " + id}, {"version", version}, {"minAppVersion", "1.0.0"},
              {"description", "d"}, {"author", "a"}, {"isDesktopOnly", false}}
      .dump();
}

// The members, gh among them, are built before SetUp runs, so the fake hosts are mapped before the
// service exists. Each test gets a new service, and with it an empty catalog cache.
struct PluginsTest : ::testing::Test {
  std::string dir = testkit::tempDir("kelm-plugins");
  std::shared_ptr<Service> service;
  std::unique_ptr<testkit::Served> served;
  FakeGitHub gh;

  void SetUp() override {
    ASSERT_TRUE(VaultIndex::fresh().save(dir));
    ServiceOptions o;
    o.Store = Store::Open(dir);
    service = std::make_shared<Service>(std::move(o));
    served = std::make_unique<testkit::Served>(service);
    // The second entry has a key the catalog does not know, which must be dropped and must not
    // spoil the entry.
    gh.put(kCatalog, Json::array({{{"id", "tasks"}, {"name", "Tasks"}, {"author", "o"}, {"description", "t"},
                                   {"repo", "owner/tasks"}},
                                  {{"id", "calm"}, {"name", "Calm"}, {"author", "c"}, {"description", "c"},
                                   {"repo", "c/calm"}, {"extra", 1}}})
                         .dump());
    // Only tasks has usable stats: its per-version number is to be ignored, and calm's value is a
    // string where an object belongs.
    gh.put(kStats, R"({"tasks":{"downloads":1234,"updated":1700000000000,"1.0.0":5},"calm":"odd"})");
  }
  // The server goes before the directory, so no request is being answered from files that are
  // being removed.
  void TearDown() override {
    served.reset();
    fs::remove_all(dir);
  }
  // The same object the served requests use, so a clock set on it governs the next call.
  Plugins& plugins() { return service->vault().plugins(); }
  http::Response call(const std::string& method, const std::string& target, const std::string& b = "",
                      std::vector<std::pair<std::string, std::string>> h = {}) {
    return served->call(method, "/api/docs/vault" + target, b, std::move(h));
  }
};

}  // namespace

TEST_F(PluginsTest, TheCatalogIsFetchedOnceAnHour) {
  auto r = call("GET", "/plugins");
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = pluginsTestBody(r);
  // The JSON type keeps insertion order, so the first key and the exact dumps below pin the order
  // of the fields too.
  EXPECT_EQ(a.begin().key(), "at");
  EXPECT_EQ(a["installed"], Json::object());
  ASSERT_EQ(a["plugins"].size(), 2u);
  EXPECT_EQ(a["plugins"][0].dump(),
            R"({"id":"tasks","name":"Tasks","author":"o","description":"t","repo":"owner/tasks","downloads":1234,"updated":1700000000000})");
  // Without usable stats the entry has neither downloads nor updated, rather than zeros.
  EXPECT_EQ(a["plugins"][1].dump(), R"({"id":"calm","name":"Calm","author":"c","description":"c","repo":"c/calm"})");
  int64_t at = a["at"];
  EXPECT_GT(at, 0);
  // The same fetch time and counts still at 1 show that the second GET was answered from the
  // cache.
  EXPECT_EQ(pluginsTestBody(call("GET", "/plugins"))["at"], at);
  EXPECT_EQ(gh.count(kCatalog), 1);
  EXPECT_EQ(gh.count(kStats), 1);

  // An hour on, the next GET fetches again; a failed fetch caches nothing.
  auto later = std::chrono::system_clock::now() + std::chrono::minutes(61);
  // 61 minutes is just past the one hour of kCatalogLife. The clock returns a fixed moment, so it
  // does not move on between the following calls.
  plugins().now = [later] { return later; };
  gh.put(kCatalog, "oops", 500);
  auto down = call("GET", "/plugins");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(pluginsTestBody(down)["error"], "the plugin catalog: HTTP 500");
  // A 200 whose body does not parse fails like an HTTP error, with the same prefix in the message.
  gh.put(kCatalog, "not json");
  EXPECT_TRUE(pluginsTestBody(call("GET", "/plugins"))["error"].get<std::string>().starts_with("the plugin catalog: "));
  gh.put(kCatalog, R"([{"id":"one","repo":"a/one"}])");
  // Broken stats do not fail the catalog: the entry still comes, with its missing text fields
  // empty and no numbers.
  gh.put(kStats, "not json");
  Json again = pluginsTestBody(call("GET", "/plugins"));
  EXPECT_EQ(again["plugins"].dump(), R"([{"id":"one","name":"","author":"","description":"","repo":"a/one"}])");
  // One fetch at the start, then the 500, the unparsable body and the good one make 4. Had either
  // failure been cached, the count would be lower.
  EXPECT_EQ(gh.count(kCatalog), 4);
}

TEST_F(PluginsTest, AnUnreachableCatalogAnswers502) {
  // Drops the fixture's mappings and sends the catalog's host to port 1, where no server of this
  // test listens, so the failure comes without any HTTP status.
  testseam::unmapAll();
  testseam::mapHost("raw.githubusercontent.com", 1);
  testseam::openPort(1);
  auto r = call("GET", "/plugins");
  // The fixture closes only its own front's port, so this one is closed here, ahead of the checks.
  testseam::closePort(1);
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(pluginsTestBody(r)["error"].get<std::string>().starts_with("the plugin catalog: ")) << r.body;
}

TEST_F(PluginsTest, InstallsTheCatalogsRepositoryFromItsBestRelease) {
  // The newest release is a draft, the next one holds another plugin's
  // manifest, and the latest-release download redirects to GitHub's
  // object host.
  gh.put("api.github.com/repos/owner/tasks/releases",
         Json::array({{{"tag_name", "2.0"}, {"draft", true}, {"prerelease", false},
                       {"assets", {{{"name", "manifest.json"},
                                    {"browser_download_url", "https://github.com/owner/tasks/releases/download/2.0/manifest.json"}}}}},
                      {{"tag_name", "1.9"}, {"draft", false}, {"prerelease", false},
                       {"assets", {{{"name", "manifest.json"},
                                    {"browser_download_url", "https://github.com/owner/tasks/releases/download/1.9/manifest.json"}}}}}})
             .dump());
  // This manifest would match the plugin asked for, so only the draft flag rules the release out.
  // The count of 0 at the end shows it was not even requested.
  gh.put("github.com/owner/tasks/releases/download/2.0/manifest.json", manifest("tasks", "2.0"));
  // A manifest with the wrong id must make the install move on to the next base, not fail.
  gh.put("github.com/owner/tasks/releases/download/1.9/manifest.json", manifest("other"));
  gh.put("github.com/owner/tasks/releases/latest/download/manifest.json", "", 302,
         "https://objects.githubusercontent.com/t/manifest.json");
  gh.put("objects.githubusercontent.com/t/manifest.json", manifest("tasks", "1.8"));
  gh.put("github.com/owner/tasks/releases/latest/download/main.js", "console.log('tasks')");
  std::string folder = dir + "/.obsidian/plugins/tasks";
  fs::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the old stylesheet is on disk
  // before the install starts.
  std::ofstream(folder + "/styles.css") << "old";

  // The blanks around the id are trimmed before it is compared with the catalog and used as the
  // folder's name.
  auto r = call("POST", "/plugins", R"({"id":" tasks ","repo":"owner/tasks"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(pluginsTestBody(r)["ok"], true);
  EXPECT_EQ(pluginsTestBody(r)["manifest"]["version"], "1.8");
  EXPECT_EQ(read_file(folder + "/main.js").value_or(""), "console.log('tasks')");
  // The manifest is stored byte for byte as downloaded, not written anew from the decoded fields.
  EXPECT_EQ(read_file(folder + "/manifest.json").value_or(""), manifest("tasks", "1.8"));
  // The release has no styles.css, so the one left from an earlier install must go.
  EXPECT_FALSE(fs::exists(folder + "/styles.css"));
  EXPECT_EQ(gh.count("github.com/owner/tasks/releases/download/2.0/manifest.json"), 0);

  // Listed by its manifest's id, whatever the folder is called.
  fs::rename(folder, dir + "/.obsidian/plugins/renamed");
  // A folder without a manifest is left out of the list and causes no error.
  fs::create_directories(dir + "/.obsidian/plugins/empty");
  Json inst = pluginsTestBody(call("GET", "/plugins"))["installed"];
  EXPECT_EQ(inst.size(), 1u) << inst.dump();
  EXPECT_EQ(inst["tasks"]["name"], "Name tasks");
}

TEST_F(PluginsTest, RefusesWhatIsNotTheCatalogsOrGitHubs) {
  // No release list is served for calm, so the install falls back to the latest release. Its
  // manifest is good, and only main.js leads elsewhere.
  gh.put("github.com/c/calm/releases/latest/download/manifest.json", manifest("calm"));
  gh.put("github.com/c/calm/releases/latest/download/main.js", "", 302, "https://evil.example.com/main.js");
  // Errors of the install itself answer 502, even for a malformed id, while a body that cannot be
  // accepted answers 400. The last body is valid JSON, an empty object padded to 5002 bytes.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"id":"Bad Id","repo":"x/y"})", 502, "not a plugin id and repository"},
      {R"({"id":"tasks","repo":"noslash"})", 502, "not a plugin id and repository"},
      {R"({"id":"tasks","repo":"evil/tasks"})", 502, "evil/tasks is not the catalog's repository of \"tasks\""},
      {R"({"id":"nothere","repo":"a/b"})", 502, "a/b is not the catalog's repository of \"nothere\""},
      {R"({"id":"tasks","repo":"owner/tasks"})", 502, "owner/tasks: no release whose manifest.json is plugin \"tasks\"'s"},
      {R"({"id":"calm","repo":"c/calm"})", 502, "c/calm: main.js: redirect off GitHub: evil.example.com"},
      {R"({"id":1})", 400, "bad body"},
      {"{" + std::string(5000, ' ') + "}", 400, "bad body"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/plugins", c.body);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(pluginsTestBody(r)["error"], c.error);
  }
  // The manifest had already been accepted when main.js failed, yet no folder is left behind.
  EXPECT_FALSE(fs::exists(dir + "/.obsidian/plugins/calm"));

  // A foreign Origin is refused even for a GET, and even with a token header.
  auto foreign = call("GET", "/plugins", "", {{"origin", "http://evil.example"}, {"x-varlith-token", "t"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(pluginsTestBody(foreign)["error"], "the owner's page only");
  EXPECT_EQ(call("PUT", "/plugins", "{}").status, 405);

  fs::create_directories(dir + "/.obsidian/plugins/calm");
  // An id that would lead out of the plugins folder is refused by its form.
  auto bad = call("DELETE", "/plugins?id=../x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(pluginsTestBody(bad)["error"], "not a plugin id");
  EXPECT_EQ(pluginsTestBody(call("DELETE", "/plugins?id=calm"))["ok"], true);
  EXPECT_FALSE(fs::exists(dir + "/.obsidian/plugins/calm"));
  // Removing a plugin that is already gone succeeds, so a DELETE can be repeated.
  EXPECT_EQ(pluginsTestBody(call("DELETE", "/plugins?id=calm"))["ok"], true);
}

TEST_F(PluginsTest, SettingsAreTheVaultsOwnFile) {
  // No settings file has been written yet, so the defaults are read.
  EXPECT_EQ(pluginsTestBody(call("GET", "/settings")).dump(), R"({"showBriefs":false})");
  auto put = call("PUT", "/settings", R"({"showBriefs":true})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(pluginsTestBody(put).dump(), R"({"showBriefs":true})");
  EXPECT_EQ(read_file(dir + "/.kelm/settings.json").value_or(""), "{\n  \"showBriefs\": true\n}");
  // A field missing from the body keeps its stored value: the empty object leaves showBriefs true.
  EXPECT_EQ(pluginsTestBody(call("PATCH", "/settings", "{}")).dump(), R"({"showBriefs":true})");
  EXPECT_EQ(pluginsTestBody(call("GET", ""))["settings"]["showBriefs"], true);
  // A number is not taken for a boolean, and below, an array is not taken for an empty set of
  // changes.
  EXPECT_EQ(pluginsTestBody(call("PATCH", "/settings", R"({"showBriefs":1})"))["error"], "bad body");
  EXPECT_EQ(pluginsTestBody(call("PATCH", "/settings", "[]"))["error"], "bad body");
  EXPECT_EQ(call("POST", "/settings", "{}").status, 405);
  // An undecodable file reads as the defaults, so the true saved before is gone and the GET still
  // succeeds.
  std::ofstream(dir + "/.kelm/settings.json") << "garbage";
  EXPECT_EQ(pluginsTestBody(call("GET", "/settings")).dump(), R"({"showBriefs":false})");
}
