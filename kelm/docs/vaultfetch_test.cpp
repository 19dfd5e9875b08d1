// The vault's fetch for plugins against a remote server on loopback that
// speaks real HTTP. The shipped dial check refuses loopback; this program
// links its own (fetch.hpp's seam), which lets through the fake servers'
// ports alone and judges every other address as the shipped one does.
#include "kelm/docs/vaultfetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "kelm/base/base64.hpp"
#include "kelm/docs/fetch.hpp"
#include "kelm/docs/service.hpp"
#include "kelm/docs/testseam.hpp"
#include "kelm/docs/vault.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::docs;
namespace fs = std::filesystem;

namespace {
std::mutex seamMu;
std::set<int> openPorts;           // loopback ports the fetch may reach
std::vector<std::string> mapped;   // libcurl connect-to entries
}  // namespace

namespace kelm::docs::seam {
bool dialAllowed(const sockaddr* a, socklen_t) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    std::lock_guard lk(seamMu);
    if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && openPorts.contains(ntohs(in->sin_port))) return true;
    return ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && publicIP(text);
  }
  if (a->sa_family == AF_INET6)
    return ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text) &&
           publicIP(text);
  return false;
}
std::vector<std::string> connectTo() {
  std::lock_guard lk(seamMu);
  return mapped;
}
}  // namespace kelm::docs::seam

namespace kelm::docs::testseam {
void openPort(int port) {
  std::lock_guard lk(seamMu);
  openPorts.insert(port);
}
void closePort(int port) {
  std::lock_guard lk(seamMu);
  openPorts.erase(port);
}
void mapHost(const std::string& host, int port) {
  std::lock_guard lk(seamMu);
  mapped.push_back(host + ":443:127.0.0.1:" + std::to_string(port));
}
void unmapAll() {
  std::lock_guard lk(seamMu);
  mapped.clear();
}
}  // namespace kelm::docs::testseam

namespace {

Json fetchBody(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

// What the remote server saw of the last request.
struct Seen {
  std::string method, path, host, ua, cookie, token, custom;
  std::size_t bodySize = 0;
};

struct Remote {
  std::mutex mu;
  Seen last;
  testkit::Served served{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    {
      std::lock_guard lk(mu);
      last = {r.method,
              r.path,
              r.header.get("host"),
              r.header.get("user-agent"),
              r.header.get("cookie"),
              r.header.get("x-varlith-token"),
              r.header.get("x-plugin"),
              r.body.size()};
    }
    if (r.path.starts_with("/hop/")) {
      int n = std::stoi(r.path.substr(5));
      if (n == 0) return httpd::text(w, 200, "landed");
      w.header().set("location", "/hop/" + std::to_string(n - 1));
      return httpd::text(w, 302, "");
    }
    if (r.path == "/to") {
      w.header().set("location", r.query.get("u"));
      return httpd::text(w, 302, "");
    }
    if (r.path == "/big") return httpd::text(w, 200, std::string(20971521, 'b'));
    w.header().add("set-cookie", "a=1");
    w.header().set("x-answer", "yes");
    httpd::text(w, 404, "not here");
  }, bigBodies()};
  Remote() { testseam::openPort(served.server->port()); }
  ~Remote() { testseam::closePort(served.server->port()); }
  std::string url(const std::string& path) { return served.url(path); }
  Seen seen() {
    std::lock_guard lk(mu);
    return last;
  }
  static httpd::ServerOptions bigBodies() {
    httpd::ServerOptions so;
    so.body_limit = [](const httpd::Request&) { return std::size_t(8 << 20); };
    return so;
  }
};

struct Fetch : ::testing::Test {
  std::string dir = testkit::tempDir("kelm-vaultfetch");
  std::shared_ptr<Service> service;
  std::unique_ptr<testkit::Served> served;
  Remote remote;

  void SetUp() override {
    ASSERT_TRUE(VaultIndex::fresh().save(dir));
    ServiceOptions o;
    o.Store = Store::Open(dir);
    service = std::make_shared<Service>(std::move(o));
    served = std::make_unique<testkit::Served>(service, Remote::bigBodies());
  }
  void TearDown() override {
    served.reset();
    fs::remove_all(dir);
  }
  http::Response fetch(const Json& req, std::vector<std::pair<std::string, std::string>> h = {}) {
    return served->call("POST", "/api/docs/vault/http", req.dump(), std::move(h));
  }
};

}  // namespace

TEST(PublicIP, RefusesThisMachineAndItsNetworks) {
  struct Case {
    const char* ip;
    bool ok;
  } cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},           {"2606:4700::1111", true},
      {"172.32.0.1", true},       {"100.128.0.1", true},       {"198.20.0.1", true},
      {"127.0.0.1", false},       {"127.255.0.9", false},      {"10.0.0.5", false},
      {"172.16.0.1", false},      {"172.31.255.255", false},   {"192.168.1.1", false},
      {"169.254.169.254", false}, {"224.0.0.1", false},        {"239.1.1.1", false},
      {"0.0.0.0", false},         {"0.1.2.3", false},          {"100.64.1.1", false},
      {"100.127.255.255", false}, {"192.0.0.8", false},        {"198.18.0.1", false},
      {"198.19.255.255", false},  {"240.0.0.1", false},        {"255.255.255.255", false},
      {"::1", false},             {"::", false},               {"fc00::1", false},
      {"fd12:3456::1", false},    {"fe80::1", false},          {"ff02::1", false},
      {"ff0e::1", false},         {"::ffff:127.0.0.1", false}, {"::ffff:10.1.2.3", false},
      {"::ffff:8.8.8.8", true},   {"::127.0.0.1", false},      {"::8.8.8.8", true},
      {"64:ff9b::7f00:1", false}, {"64:ff9b::808:808", true},  {"2002:c0a8:0101::1", false},
      {"2002:0808:0808::1", true}, {"2001:0:4136:e378::1", false}, {"", false},
      {"example.com", false},     {"fe80::1%lo", false},       {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(publicIP(c.ip), c.ok) << c.ip;
}

TEST(SameOrigin, OnlyTheAgentsOwnPage) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {{}, true},
      {{{"origin", ""}}, true},
      {{{"origin", "http://box:7681"}}, true},
      {{{"origin", "http://BOX:7681"}, {"sec-fetch-site", "same-origin"}}, true},
      {{{"sec-fetch-site", "none"}}, true},
      {{{"origin", "http://evil.example"}}, false},
      {{{"origin", "http://box:7682"}}, false},
      {{{"origin", "null"}}, false},
      {{{"sec-fetch-site", "cross-site"}}, false},
      {{{"sec-fetch-site", "same-site"}, {"origin", "http://box:7681"}}, false},
      // The agent's token is no pass: a plugin's page may hold it.
      {{{"x-varlith-token", "t"}, {"origin", "http://evil.example"}}, false},
  };
  for (const auto& c : cases) {
    httpd::Request r;
    r.host = "box:7681";
    for (const auto& [k, v] : c.headers) r.header.add(k, v);
    EXPECT_EQ(docs::sameOrigin(r), c.ok) << (c.headers.empty() ? "none" : c.headers[0].second);
  }
}

TEST_F(Fetch, RefusesThisMachineItsNetworksAndRedirectsThere) {
  std::string unopened = "http://127.0.0.1:" + std::to_string(remote.served.server->port() + 1) + "/";
  for (std::string url : {std::string("http://127.0.0.1:1/"), std::string("http://localhost:1/"),
                          std::string("http://10.0.0.5/"), std::string("http://100.64.1.1/"),
                          std::string("http://192.168.7.7/"), std::string("http://[::ffff:127.0.0.1]:1/"),
                          std::string("http://[64:ff9b::7f00:1]:1/"), std::string("http://[::1]:1/"), unopened,
                          remote.url("/to?u=http://10.0.0.5/x"), remote.url("/to?u=http://localhost:1/")}) {
    auto r = fetch({{"url", url}});
    EXPECT_EQ(r.status, 502) << url;
    EXPECT_EQ(fetchBody(r)["error"],
              "fetch: only a public address: kelm does not fetch from this machine or its networks for a plugin")
        << url << " " << r.body;
  }
}

TEST_F(Fetch, RefusesWhatAPluginMayNotAsk) {
  std::string url = remote.url("/x");
  std::string tooLong = base64Encode(std::string(5242881, 'x'));
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  } cases[] = {
      {Json{{"url", url}}.dump(), {{"origin", "http://evil.example"}, {"x-varlith-token", "t"}}, 403,
       "the owner's page only"},
      {Json{{"url", url}}.dump(), {{"sec-fetch-site", "cross-site"}}, 403, "the owner's page only"},
      {"{", {}, 400, "bad body"},
      {"[1]", {}, 400, "bad body"},
      {Json{{"url", url}, {"headers", {{"a", 1}}}}.dump(), {}, 400, "bad body"},
      {Json{{"url", "ftp://x"}}.dump(), {}, 400, "only an http(s) url"},
      {Json{{"url", "http://"}}.dump(), {}, 400, "only an http(s) url"},
      {Json{{"url", "not a url"}}.dump(), {}, 400, "only an http(s) url"},
      {Json{{"url", url}, {"method", "TRACE"}}.dump(), {}, 400, "method not allowed for a plugin"},
      {Json{{"url", url}, {"method", "connect"}}.dump(), {}, 400, "method not allowed for a plugin"},
      {Json{{"url", url}, {"method", "POST"}, {"body", "not base64!"}}.dump(), {}, 400, "bad or too large a body"},
      {Json{{"url", url}, {"method", "POST"}, {"body", "QQ="}}.dump(), {}, 400, "bad or too large a body"},
      {Json{{"url", url}, {"method", "POST"}, {"body", tooLong}}.dump(), {}, 400, "bad or too large a body"},
      {Json{{"url", url}, {"headers", {{"x-a", "1\r\nx-b: 2"}}}}.dump(), {}, 400, "invalid header field value for X-A"},
      {Json{{"url", url}, {"headers", {{"x-a\nx-b", "1"}}}}.dump(), {}, 400, "invalid header field name x-a\nx-b"},
  };
  for (const auto& c : cases) {
    auto r = served->call("POST", "/api/docs/vault/http", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(fetchBody(r)["error"], c.error) << r.body;
  }
  // Past the route's limit the body is cut off and does not decode.
  auto big = served->call("POST", "/api/docs/vault/http",
                          Json{{"url", url}, {"pad", std::string(kMaxFetchRequest, ' ')}}.dump());
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(fetchBody(big)["error"], "bad body");
}

TEST_F(Fetch, PassesTheAnswerBackAndTheAgentsCredentialsNever) {
  auto r = fetch({{"url", remote.url("/page")},
                  {"method", " patch "},
                  {"headers",
                   {{"Cookie", "agent=1"}, {"host", "evil.example"}, {"x-varlith-token", "secret"},
                    {"Authorization-Varlith", "x"}, {"connection", "upgrade"}, {"x-plugin", "p1"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = fetchBody(r);
  EXPECT_EQ(a.begin().key(), "body");
  EXPECT_EQ(a["status"], 404);
  EXPECT_EQ(base64Decode(a["body"].get<std::string>()).value_or(""), "not here");
  EXPECT_EQ(a["headers"]["x-answer"], "yes");
  EXPECT_FALSE(a["headers"].contains("set-cookie")) << a.dump();
  Seen s = remote.seen();
  EXPECT_EQ(s.method, "PATCH");
  EXPECT_EQ(s.host, "127.0.0.1:" + std::to_string(remote.served.server->port()));
  EXPECT_EQ(s.cookie, "");
  EXPECT_EQ(s.token, "");
  EXPECT_EQ(s.custom, "p1");
  EXPECT_EQ(s.ua, "Mozilla/5.0 (Macintosh) VarlithVault obsidian/1.8.7");

  ASSERT_EQ(fetch({{"url", remote.url("/page")}, {"headers", {{"User-Agent", "mine/1"}}}}).status, 200);
  EXPECT_EQ(remote.seen().ua, "mine/1");
  EXPECT_EQ(remote.seen().method, "GET");
}

TEST_F(Fetch, FollowsFourRedirectsAndOnlyOverHTTP) {
  auto four = fetch({{"url", remote.url("/hop/4")}});
  ASSERT_EQ(four.status, 200) << four.body;
  EXPECT_EQ(fetchBody(four)["status"], 200);
  EXPECT_EQ(base64Decode(fetchBody(four)["body"].get<std::string>()).value_or(""), "landed");
  auto five = fetch({{"url", remote.url("/hop/5")}});
  EXPECT_EQ(five.status, 502);
  EXPECT_EQ(fetchBody(five)["error"], "fetch: too many redirects");
  auto ftp = fetch({{"url", remote.url("/to?u=ftp://example.com/f")}});
  EXPECT_EQ(ftp.status, 502);
  EXPECT_EQ(fetchBody(ftp)["error"], "fetch: redirect off http(s)");
}

TEST_F(Fetch, SendsFiveMiBAndTakesTwentyMiB) {
  auto sent = fetch({{"url", remote.url("/x")}, {"method", "PUT"}, {"body", base64Encode(std::string(5242880, 'x'))}});
  ASSERT_EQ(sent.status, 200) << sent.body.substr(0, 200);
  EXPECT_EQ(remote.seen().bodySize, 5242880u);
  EXPECT_EQ(remote.seen().method, "PUT");
  auto big = fetch({{"url", remote.url("/big")}});
  EXPECT_EQ(big.status, 502);
  EXPECT_EQ(fetchBody(big)["error"], "the answer is larger than 20 MB");
}
