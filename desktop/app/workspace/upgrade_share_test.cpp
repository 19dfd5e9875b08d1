// Updating kelm on this machine against a real share seen through a
// recording proxy, signed out, with the download server faked on loopback
// TLS: the offer after the version check, the machine menu, the card with
// the releases between the two versions, and a real update request that
// kelm itself ends as failed, its reason shown on the chip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/testkit/fake_download.hpp"
#include "kelm/testkit/tls.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using desk_test::soon;

class UpgradeShare : public desk_test::DeskShare {
 protected:
  // One authority for the process: the desktop's and kelm's clients read
  // the trusted certificates once.
  static const kelm::testkit::TestCA& ca() {
    static const kelm::testkit::TestCA c = kelm::testkit::TestCA::Make();
    return c;
  }
  std::unique_ptr<kelm::testkit::FakeDownload> files;
  std::unique_ptr<kelm::testkit::TlsFront> front;
  std::unique_ptr<desk_test::RecordingProxy> proxy;

  std::string base() const { return front->url("/"); }
  desk_test::Env with_download(desk_test::Env e) const {
    e["KELM_BASE_URL"] = base();
    e["SSL_CERT_FILE"] = ca().caFile;
    e["KELM_VERSION"] = std::nullopt;  // a pin would refuse the update
    return e;
  }

  void SetUp() override {
    files = std::make_unique<kelm::testkit::FakeDownload>();
    auto b = files->base();
    front = std::make_unique<kelm::testkit::TlsFront>(ca(), std::stoi(b.substr(b.rfind(':') + 1)));
    files->put("latest/version.txt", "0.4.12\n");
    files->put("changelog/kelm.json", json{{"releases", json::array({
                                                            {{"version", "0.4.12"},
                                                             {"date", "2026-12-15T10:00:00Z"},
                                                             {"title", "Faster starts"},
                                                             {"notes", "Starts **faster**."},
                                                             {"changes", {"one", "two"}}},
                                                            {{"version", "0.4.12-rc.1"}, {"date", "2026-12-10"}},
                                                            {{"version", "0.3.0"}, {"date", "2026-10-01"}, {"changes", {"three"}}},
                                                            {{"version", "0.1.0"}, {"date", "2026-01-01"}},
                                                        })}}
                                              .dump());
    // The share runs a copy of kelm, the program an update would replace.
    ASSERT_TRUE(make_folders("desk-upgrade"));
    fs::create_directories(dir / "bin");
    fs::copy_file(KELM_BIN, dir / "bin" / "kelm");
    fs::permissions(dir / "bin" / "kelm", fs::perms::owner_all);
    kelm::RunOptions o;
    o.argv = {(dir / "bin" / "kelm").string(), "--no-tunnel", "--session", "bars"};
    o.env = with_download(env());
    o.dir = dir.string();
    o.timeout = std::chrono::seconds(120);
    auto r = kelm::run(o);
    ASSERT_TRUE(r && r->ok()) << (r ? r->out + r->err : "");
    ASSERT_TRUE(agent_json().is_object());
    fs::create_directories(home / "desktop");
    std::ofstream(home / "desktop" / "client-id") << "dbars0000001\n";
    settle();
    proxy = desk_test::proxy_in_front(*this);
    std::ofstream(home / "desktop" / "settings.json") << json{{"uiMode", true}, {"sidebarOpen", true}}.dump();
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, with_download(env()), dir.string());
    ASSERT_TRUE(desk->started());
    send("resize 1280 800");
    send("activate on");
  }
  void TearDown() override {
    desk.reset();
    proxy.reset();
    stop_share();
    front.reset();
    files.reset();
  }

  // The agent's own answer, asked past the proxy with its token.
  json agent_get(const std::string& path) {
    auto rec = agent_json();
    kelm::http::Request rq;
    rq.url = "http://127.0.0.1:" + std::to_string(proxy->upstream()) + path;
    rq.headers = {{"x-varlith-token", rec.value("token", "")}};
    rq.timeout = std::chrono::seconds(30);
    auto r = kelm::http::send(rq);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Time passes on the window's clock by `step` ms a look, the real world's
  // answers landing between, until the test holds.
  bool after_passes(const std::function<bool()>& done, int step = 1000) {
    return soon([&] {
      send("advance " + std::to_string(step));
      send("wait 50");
      return done();
    });
  }
  std::string chip() { return text_under(elements(), "upg-local"); }
  json upgrades() { return state()["upgrades"]; }
};

TEST_F(UpgradeShare, TheOfferTheCardAndAnUpdateKelmEndsAsFailed) {
  // After the tick's second pass this machine's version and the newest
  // release are known: the chip offers it, and so does the menu.
  ASSERT_TRUE(after_passes([&] { return chip() == "↑ v0.4.12|"; }, 3000)) << chip();
  send("rclick machine-local");
  auto els = elements();
  EXPECT_EQ(text_under(els, "machine-menu"), "Update kelm to v0.4.12…|") << els.dump();
  ASSERT_TRUE(element(els, "machine-menu-update"));

  // The card: the releases after 0.1.0 up to the target, newest first.
  send("click machine-menu-update 1");
  ASSERT_TRUE(soon([&] {
    send("wait 50");
    return element(elements(), "upgrade-card").has_value();
  }));
  els = elements();
  EXPECT_FALSE(element(els, "machine-menu"));
  std::string host = agent_get("/api/version").value("hostname", "");
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(text_under(els, "upgrade-title"), "Update kelm on " + host + " to v0.4.12?|");
  std::string notes = text_under(els, "upgrade-notes");
  auto at = [&](const std::string& s) { return notes.find(s); };
  EXPECT_NE(at("WHAT'S NEW|"), std::string::npos) << notes;
  ASSERT_NE(at("0.4.12|"), std::string::npos) << notes;
  ASSERT_NE(at("0.4.12-rc.1|"), std::string::npos) << notes;
  ASSERT_NE(at("0.3.0|"), std::string::npos) << notes;
  EXPECT_LT(at("0.4.12|"), at("0.4.12-rc.1|"));
  EXPECT_LT(at("0.4.12-rc.1|"), at("0.3.0|"));
  EXPECT_EQ(at("0.1.0|"), std::string::npos) << notes;
  EXPECT_NE(at("2026-12-15|"), std::string::npos) << notes;
  EXPECT_NE(at("Faster starts|"), std::string::npos) << notes;
  EXPECT_TRUE(element(els, "upgrade-notes-0.4.12"));
  // The notes' changes fold behind their toggle; 0.3.0 has no notes, so
  // its changes show without one.
  EXPECT_EQ(text_under(els, "upgrade-changes-0.4.12"), "▸ 2 changes|");
  EXPECT_FALSE(element(els, "upgrade-changes-0.3.0"));
  EXPECT_EQ(at("one|"), std::string::npos) << notes;
  EXPECT_NE(at("three|"), std::string::npos) << notes;
  send("click upgrade-changes-0.4.12 1");
  EXPECT_EQ(text_under(elements(), "upgrade-changes-0.4.12"), "▾ 2 changes|");
  EXPECT_NE(text_under(elements(), "upgrade-notes").find("one|"), std::string::npos);
  send("click upgrade-changes-0.4.12 1");
  EXPECT_EQ(text_under(elements(), "upgrade-changes-0.4.12"), "▸ 2 changes|");
  send("click upgrade-cancel 1");
  EXPECT_FALSE(element(elements(), "upgrade-card"));
  // The card takes the keys while it is open: Escape closes it too.
  auto open_card = [&] {
    send("rclick machine-local");
    send("click machine-menu-update 1");
    return soon([&] {
      send("wait 50");
      return element(elements(), "upgrade-go").has_value();
    });
  };
  ASSERT_TRUE(open_card());
  send("key escape");
  EXPECT_FALSE(element(elements(), "upgrade-card"));
  EXPECT_EQ(proxy->count("/api/upgrade"), 0u);

  // Opened again and confirmed: one request to the real agent, with {}.
  ASSERT_TRUE(open_card());
  send("click upgrade-go 1");
  EXPECT_FALSE(element(elements(), "upgrade-card"));
  // kelm's update finds no installer on the download server and stops; the
  // watch reads its record until it says so.
  ASSERT_TRUE(after_passes([&] { return upgrades()["local"]["state"] == "failed"; })) << state().dump();
  json record = agent_get("/api/upgrade");
  ASSERT_EQ(record.value("state", ""), "failed") << record.dump();
  std::string reason = record.value("reason", "");
  ASSERT_FALSE(reason.empty()) << record.dump();
  EXPECT_EQ(upgrades()["local"]["text"], reason + " · still running v0.1.0") << record.dump();
  std::size_t posts = 0;
  for (auto& s : proxy->seen())
    if (s.method == "POST" && s.target == "/api/upgrade") {
      posts++;
      EXPECT_EQ(json::parse(s.body, nullptr, false), json::object()) << s.body;
    }
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(chip(), "Update failed|");

  // A click on the chip takes the state away.
  send("click upg-local 1");
  EXPECT_EQ(upgrades(), json::object());
  EXPECT_NE(chip(), "Update failed|");
}

}  // namespace
