// Start-up against a real share: desk-workspace on its manual clock, the
// download server faked on loopback TLS. What's new opens only after an
// update, with the releases not yet seen; the automatic update check runs
// only while the person wants it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/share.hpp"
#include "kelm/testkit/fake_download.hpp"
#include "kelm/testkit/tls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The versions stand out of order, so the newest-first cards that the first test expects cannot
// come from the feed's own order.
json feed() {
  json releases = json::array();
  for (auto v : {"0.1.6", "0.2.0", "0.1.9", "0.1.5", "0.1.4"})
    releases.push_back({{"version", v}, {"date", "2026-12-01"}, {"changes", {std::string("Change in ") + v}}});
  return {{"releases", releases}};
}

// SetUp starts only the share and fills the server. The desktop itself first runs when a test
// calls restart(), which lays out the settings and then calls start(), so a test must call it
// before it sends anything.
class WhatsNewShare : public desk_test::DeskShare {
 protected:
  kelm::testkit::TestCA ca = kelm::testkit::TestCA::Make();
  kelm::testkit::FakeDownload server;
  // Optional because the TLS front needs the server's port, which is read from server.base() in
  // SetUp.
  std::optional<kelm::testkit::TlsFront> tls;

  void SetUp() override {
    start_share("bars");
    std::string base = server.base();
    tls.emplace(ca, std::stoi(base.substr(base.rfind(':') + 1)));
    server.put("changelog/desktop.json", feed().dump());
    server.put("apps/desktop/latest/version.txt", "0.2.0\n");
  }
  void TearDown() override { stop_share(); }

  fs::path desktop() { return home / "desktop"; }
  void write_settings(json s) {
    fs::create_directories(desktop());
    std::ofstream(desktop() / "settings.json") << s.dump(2);
  }
  // Parsing with exceptions off turns a missing or half-written file into a discarded value where
  // it would otherwise throw.
  json settings() {
    std::ifstream in(desktop() / "settings.json");
    return json::parse(in, nullptr, false);
  }
  void start() {
    auto e = env();
    e["KELM_BASE_URL"] = tls->url("");
    e["SSL_CERT_FILE"] = ca.caFile;
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, e, dir.string());
    ASSERT_TRUE(desk->started());
    send("move 0 0 1280 800");
  }
  // The old desk is dropped before its files are removed. server.reset() comes before start(), so
  // app_hits() counts the reads of this start alone, while the files put in SetUp are still served
  // afterwards.
  void restart(json s, bool used_before) {
    desk.reset();
    for (auto f : {"window.json", "tabs.json", "settings.json"}) fs::remove(desktop() / f);
    // The presence of window.json is what tells a later start from a first one; its content may be
    // empty.
    if (used_before) std::ofstream(desktop() / "window.json") << "{}";
    if (!s.is_null()) write_settings(std::move(s));
    server.reset();
    start();
  }
  // The desktop's own reads: the changelog and the update files (kelm's
  // release check reads the same server).
  int app_hits() { return server.hits_of("changelog/desktop") + server.hits_of("apps/desktop/"); }
  // Each text is closed with a bar, so a search for "|0.1.9|" matches one whole text and not a
  // part of a longer one.
  std::string texts() {
    auto lines = send("dump");
    std::string out;
    if (lines.empty()) return out;
    for (auto& e : lines[0]["elements"])
      if (e.contains("text") && e["path"].get<std::string>().find("whats-new-page") != std::string::npos)
        out += e["text"].get<std::string>() + "|";
    return out;
  }
  std::vector<std::string> tab_kinds() {
    std::vector<std::string> out;
    json s = state();
    for (auto& t : s["tabs"]) out.push_back(t["kind"]);
    return out;
  }
};

TEST_F(WhatsNewShare, OpensAfterAnUpdateWithTheReleasesNotSeen) {
  restart({{"lastSeenVersion", "0.1.5"}, {"autoUpdate", false}}, true);
  send("advance 2100");
  // The changelog comes over a real socket, so the desk is settled again on each try until the tab
  // is there.
  ASSERT_TRUE(desk_test::eventually([&] {
    send("settle");
    auto k = tab_kinds();
    return std::find(k.begin(), k.end(), "whats_new") != k.end();
  }, 30s)) << state()["tabs"].dump();
  // The one read is the changelog; with autoUpdate off no update file is asked for.
  EXPECT_EQ(app_hits(), 1);
  std::string page = texts();
  auto at = [&](const std::string& s) { return page.find(s); };
  // Newer than 0.1.5 and not above the running 0.2.0 are 0.2.0, 0.1.9 and 0.1.6, which makes
  // three.
  EXPECT_NE(at("3 releases since v0.1.5|"), std::string::npos) << page;
  EXPECT_NE(at("0.2.0|You're on this one|"), std::string::npos) << page;
  EXPECT_LT(at("|0.2.0|"), at("|0.1.9|"));
  EXPECT_LT(at("|0.1.9|"), at("|0.1.6|"));
  EXPECT_LT(at("|0.1.6|"), at("EARLIER|"));
  EXPECT_LT(at("EARLIER|"), at("|0.1.5|"));
  EXPECT_LT(at("|0.1.5|"), at("|0.1.4|"));
  EXPECT_EQ(settings()["lastSeenVersion"], "0.2.0");

  // The automatic update check is off: its first turn at 30 s reads nothing.
  send("advance 30000");
  send("settle");
  EXPECT_EQ(app_hits(), 1);
}

TEST_F(WhatsNewShare, SeenOrFirstStartReadsNoChangelogAndTheLoopChecksWhenWanted) {
  restart({{"lastSeenVersion", "0.2.0"}}, true);
  send("advance 2100");
  send("settle");
  EXPECT_EQ(app_hits(), 0) << "0.2.0 already seen";
  // autoUpdate is on by default: 30 s in, one check reads version.txt and nudge.json.
  send("advance 30000");
  ASSERT_TRUE(desk_test::eventually([&] {
    send("settle");
    return app_hits() == 2;
  }, 30s)) << app_hits();
  // version.txt holds the running version, so there is no update to offer. SetUp puts no
  // nudge.json, and failures still has to be 0.
  auto u = send("update");
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(u[0]["update"]["app_update"]["state"], "none");
  EXPECT_EQ(u[0]["update"]["failures"], 0);

  // A null json writes no settings, and no window.json is left either, which makes this a first
  // start.
  restart(json(), false);
  send("advance 2100");
  send("settle");
  EXPECT_EQ(settings()["lastSeenVersion"], "0.2.0") << "a first start records the running version";
  EXPECT_EQ(app_hits(), 0);
  auto k = tab_kinds();
  EXPECT_EQ(std::find(k.begin(), k.end(), "whats_new"), k.end());
}

// autoUpdate is off, so the hits counted here come from the manual calls. Two calls in a row share
// one check: 2 hits, not 4.
TEST_F(WhatsNewShare, QuickManualChecksReadOnceAndAWordIsNoVersion) {
  restart({{"lastSeenVersion", "0.2.0"}, {"autoUpdate", false}}, true);
  send("call update_check manual");
  send("call update_check manual");
  ASSERT_TRUE(desk_test::eventually([&] {
    send("settle");
    auto u = send("update");
    return !u.empty() && u[0]["update"]["app_update"]["state"] == "up-to-date";
  }, 30s));
  EXPECT_EQ(app_hits(), 2) << "one version.txt, one nudge.json";
  // The word replaces the version from here on; the message quotes it without its line end.
  server.put("apps/desktop/latest/version.txt", "soon\n");
  send("call update_check manual");
  ASSERT_TRUE(desk_test::eventually([&] {
    send("settle");
    auto u = send("update");
    return !u.empty() && u[0]["update"]["app_update"]["state"] == "failed";
  }, 30s));
  auto u = send("update")[0]["update"];
  EXPECT_EQ(u["app_update"]["message"], "Could not check: not a version: \"soon\"");
  EXPECT_EQ(u["failures"], 1);
}

}  // namespace
