#include "kelm/route/route.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/relay/relay.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = kelm::testkit::tempTemplate("kelm-route");
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Route, Parse) {
  for (const char* m : {"tailscale", "cloudflare", "relay", "cloud"}) EXPECT_EQ(*route::Parse(m), m);
  for (const char* bad : {"Tailscale", "", "relay "}) {
    auto r = route::Parse(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no route " + quote(bad) + ": tailscale, cloudflare, relay or cloud");
  }
}

TEST(Route, ChoiceAndRouteInForce) {
  TempDir d;
  std::string home = d.path + "/home";
  auto write = [&](const std::string& body) {
    fs::create_directories(home);
    ASSERT_TRUE(write_file_atomic(route::Path(home), body));
  };
  // Nothing chosen.
  EXPECT_FALSE(route::Chosen(home));
  EXPECT_EQ(route::Effective(home).mode, "cloudflare");
  EXPECT_EQ(route::Effective(home).note, "");

  ASSERT_TRUE(route::Save(home, "tailscale"));
  EXPECT_EQ(*read_file(route::Path(home)), "{\"mode\":\"tailscale\"}\n");
  struct stat st {};
  stat(route::Path(home).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(route::Chosen(home));
  EXPECT_FALSE(route::Save(home, "frob"));

  struct Case {
    std::string file;  // empty: no route.json
    bool relay;        // a usable relay.json
    std::string mode, note;
  } cases[] = {
      {"", false, "cloudflare", ""},
      {"", true, "relay", ""},
      {R"({"mode":"tailscale"})", false, "tailscale", ""},
      {R"({"mode":"cloud"})", false, "cloudflare", "varlith cloud comes with Premium, which is not available yet"},
      {R"({"mode":"relay"})", false, "cloudflare", "no relay set (kelm relay set <host>)"},
      {R"({"mode":"relay"})", true, "relay", ""},
      {R"({"mode":""})", false, "cloudflare",
       route::Path(home) + ": no route \"\": tailscale, cloudflare, relay or cloud"},
  };
  for (const auto& c : cases) {
    fs::remove(route::Path(home));
    ASSERT_TRUE(relay::Reset(home));
    if (!c.file.empty()) write(c.file);
    if (c.relay) {
      ASSERT_TRUE(relay::Save(home, "relay.example.com", "t"));
    }
    auto e = route::Effective(home);
    EXPECT_EQ(e.mode, c.mode) << c.file << c.relay;
    EXPECT_EQ(e.note, c.note) << c.file << c.relay;
  }
  // A relay with its token missing is no choice.
  fs::remove(route::Path(home));
  ASSERT_TRUE(relay::SaveRaw(home, "relay.example.com", ""));
  EXPECT_FALSE(route::Chosen(home));
  ASSERT_TRUE(relay::Save(home, "relay.example.com", "t"));
  EXPECT_TRUE(route::Chosen(home));
}

TEST(Route, TailscaleStatus) {
  struct Case {
    std::string body;
    bool parses, joined, https;
    std::string ip, dns;
  } cases[] = {
      {"not json", false, false, false, "", ""},
      {R"({"Self":{}})", false, false, false, "", ""},
      {R"({"BackendState":"Running"})", true, false, false, "", ""},
      {R"({"BackendState":"Running","CertDomains":["Box.Tail1.ts.net"],
           "Self":{"DNSName":"box.tail1.ts.net.","TailscaleIPs":["fd7a::1","100.101.1.2"]}})",
       true, true, true, "100.101.1.2", "box.tail1.ts.net"},
      {R"({"backendstate":"Stopped","self":{"dnsname":"box.ts.net.","tailscaleips":["100.64.0.9"]}})", true, false,
       false, "100.64.0.9", "box.ts.net"},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["::ffff:100.127.255.1","100.128.0.1"]}})", true, true,
       false, "100.127.255.1", ""},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.128.0.1"]}})", true, false, false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = route::parseStatus(c.body);
    ASSERT_EQ(bool(t), c.parses) << c.body;
    if (!t) continue;
    EXPECT_EQ(t->joined, c.joined) << c.body;
    EXPECT_EQ(t->https, c.https) << c.body;
    EXPECT_EQ(t->ip, c.ip) << c.body;
    EXPECT_EQ(t->dnsName, c.dns) << c.body;
  }
}

TEST(Route, DetectAsksTailscale) {
  TempDir d;
  std::string script = d.path + "/tailscale";
  ASSERT_TRUE(write_file_atomic(script,
                                "#!/bin/sh\n[ \"$1 $2\" = \"status --json\" ] || exit 2\n"
                                "echo '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"m.ts.net.\","
                                "\"TailscaleIPs\":[\"100.100.1.1\"]}}'\n",
                                0755));
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (d.path + ":" + oldPath).c_str(), 1);
  auto t = route::Detect();
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(t.joined);
  EXPECT_EQ(t.ip, "100.100.1.1");
  EXPECT_EQ(t.dnsName, "m.ts.net");
  EXPECT_EQ(t.Bin, script);
  EXPECT_EQ(t.to_json().dump(), R"({"joined":true,"ip":"100.100.1.1","dnsName":"m.ts.net","https":false})");
}

TEST(Route, FindTunnelURL) {
  struct Case {
    std::string log, want;
  } cases[] = {
      {"", ""},
      {"INF Requesting new quick Tunnel on https://api.trycloudflare.com...\n"
       "INF |  https://blue-sky-42.trycloudflare.com  |\n",
       "https://blue-sky-42.trycloudflare.com"},
      {"https://api.trycloudflare.com only\n", ""},
      {"relay url: http://127.0.0.1:9000/x\nhttps://a.trycloudflare.com", "http://127.0.0.1:9000"},
      {"tailscale url: https://m.tail1.ts.net\n", "https://m.tail1.ts.net"},
      {"tailscale url: https://m.ts.net\nrelay url: https://r.example", "https://r.example"},
      {"https://UPPER.trycloudflare.com https://low.trycloudflare.com", "https://low.trycloudflare.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(route::FindTunnelURL(c.log), c.want) << c.log;
}

TEST(Route, SnapshotRows) {
  TempDir d;
  std::string home = d.path + "/home";
  route::Tailnet off;
  auto s = route::Snapshot(home, route::TunnelStatus{}, off);
  EXPECT_EQ(s.to_json().dump(),
            R"({"mode":"cloudflare","tunnel":{"state":"off"},"tailnet":{"joined":false,"https":false},"options":[)"
            R"({"mode":"tailscale","available":false,"note":"this machine is not on a tailnet"},)"
            R"({"mode":"cloudflare","available":true,"note":"a new address each start; Cloudflare's free test service, no uptime promise"},)"
            R"({"mode":"relay","available":false,"note":"no relay set yet"},)"
            R"({"mode":"cloud","available":false,"note":"varlith cloud comes with Premium, which is not available yet","plan":"premium"}]})");
  ASSERT_TRUE(relay::Save(home, "relay.example.com", "t"));
  ASSERT_TRUE(route::Save(home, "relay"));
  route::Tailnet on;
  on.joined = true;
  on.https = true;
  s = route::Snapshot(home, route::TunnelStatus{}, on);
  EXPECT_EQ(s.mode, "relay");
  EXPECT_EQ(s.chosen, "relay");
  EXPECT_EQ(s.options[0].note, "only devices on the same tailnet can open it");
  EXPECT_TRUE(s.options[2].available);
  EXPECT_EQ(s.options[2].server, "relay.example.com");
  EXPECT_EQ(route::RouteStatus::from_json(s.to_json()).to_json(), s.to_json());
}

}  // namespace
