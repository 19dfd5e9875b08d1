// The Ghosts tab against a real share through desk-workspace: a recording
// proxy in front of the agent answers the ghost scan and the clean-up in
// the agent's wire format (the share's own machine has no ghost shells to
// offer) and relays everything else.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The same start and age for each row, so that rows differ only in terminal and folder.
json ghost(const std::string& tty, const std::string& cwd) {
  return {{"tty", tty}, {"procs", 1}, {"startedAt", 1797760800000}, {"ageSec", 600}, {"cwd", cwd},
          {"argv", "-bash"}, {"pids", {101}}};
}
// `shells` stays 3 however many rows are passed, which is why the page later reads "1 ghost shell
// · 3 processes".
json scan(json ttys) {
  return {{"supported", true},
          {"ptys", {{"max", 4096}, {"used", 12}, {"approx", false}, {"full", false}, {"level", "ok"}}},
          {"ghosts", {{"scannedAt", 1797760800000}, {"ttys", std::move(ttys)}, {"shells", 3}}},
          {"error", ""}};
}
json outcome(const std::string& tty, const std::string& state) {
  return {{"tty", tty}, {"state", state}, {"pids", {101}}, {"left", json::array()}};
}

// Puts the proxy between the desk and the share, and reads the page back through the desk's
// commands. The proxy's record tells which requests really went out.
class GhostsShare : public desk_test::DeskShare {
 protected:
  std::unique_ptr<desk_test::RecordingProxy> proxy;
  const std::vector<std::string> ttys{"/dev/pts/31", "/dev/pts/32", "/dev/pts/33"};

  void SetUp() override {
    start_share("bars");
    proxy = desk_test::proxy_in_front(*this);
    // Returning nullopt hands the request on to the real share; only the two ghost routes are
    // answered here.
    proxy->answer_with([this](const desk_test::RecordingProxy::Seen& s) -> std::optional<std::pair<int, std::string>> {
      if (s.method == "GET" && s.target == "/api/ptys")
        return std::pair{200, scan({ghost(ttys[0], "/src/app"), ghost(ttys[1], "/src/app"), ghost(ttys[2], "/src/lib")})
                                  .dump()};
      if (s.method == "POST" && s.target == "/api/ptys/clean") {
        json body = json::parse(s.body, nullptr, false);
        // The dry run reports the second terminal as "changed", so only the first and third may be
        // sent in the real run.
        if (body["run"] == false)
          return std::pair{200, json{{"dryRun", true},
                                     {"freed", 0},
                                     {"ttys", {outcome(ttys[0], "would-clean"), outcome(ttys[1], "changed"),
                                               outcome(ttys[2], "would-clean")}}}
                                    .dump()};
        // Carries a scan taken after the cleaning, with the one terminal that was left alone, so
        // the page needs no second GET.
        return std::pair{200, json{{"dryRun", false},
                                   {"freed", 2},
                                   {"ttys", {outcome(ttys[0], "cleaned"), outcome(ttys[2], "cleaned")}},
                                   {"after", scan({ghost(ttys[1], "/src/app")})}}
                                  .dump()};
      }
      return std::nullopt;
    });
    // Started only now, when the proxy is in place and its answers are set, so that the desk's
    // first requests already meet them.
    start_desk();
    send("move 0 0 1280 800");
  }
  void TearDown() override {
    // The share stops before the proxy in front of it goes.
    stop_share();
    proxy.reset();
  }

  // Dry runs and real runs alike, in the order they arrived.
  std::vector<desk_test::RecordingProxy::Seen> cleans() {
    std::vector<desk_test::RecordingProxy::Seen> out;
    for (auto& s : proxy->seen())
      if (s.target == "/api/ptys/clean") out.push_back(s);
    return out;
  }
  std::size_t scans() {
    std::size_t n = 0;
    for (auto& s : proxy->seen()) n += s.method == "GET" && s.target == "/api/ptys";
    return n;
  }
  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  bool has_id(const std::string& id) {
    for (auto& e : elements())
      if (e["id"] == id) return true;
    return false;
  }
  // Joins the texts whose element path contains `id`, each ended by "|". It is a substring match,
  // so a short id also takes in longer ones that contain it.
  std::string texts_under(const std::string& id) {
    std::string out;
    for (auto& e : elements())
      if (e.contains("text") && e["path"].get<std::string>().find(id) != std::string::npos)
        out += e["text"].get<std::string>() + "|";
    return out;
  }
  // Settles before each look and gives up after 30 seconds.
  bool shows(const std::string& id) {
    return desk_test::eventually([&] {
      send("settle");
      return has_id(id);
    }, 30s);
  }
};

TEST_F(GhostsShare, CleanUpAllAsksFirstAndCleansOnlyWhatTheDryRunNamed) {
  // The terminal's "Review ghost shells" opens the machine's tab, which scans.
  send("call ghosts_request local");
  ASSERT_TRUE(shows("ghost-clean-all")) << elements().dump();
  EXPECT_EQ(scans(), 1u);
  EXPECT_NE(texts_under("ghosts").find("3 ghost shells · 3 processes"), std::string::npos) << texts_under("ghosts");
  // The first openings explain what ghost shells are, and count themselves.
  EXPECT_NE(texts_under("ghosts").find("Shells kelm started for windows that are gone."), std::string::npos);
  {
    // Read from the file on disk, so the count must have been saved and not just held in memory.
    std::ifstream in(home / "desktop" / "settings.json");
    EXPECT_EQ(json::parse(in, nullptr, false)["ghostIntroSeen"], 1);
  }

  // The ordered form keeps "ttys" before "run", so that bodies can be compared as plain text.
  const std::string asked = nlohmann::ordered_json{{"ttys", ttys}, {"run", false}}.dump();
  send("click ghost-clean-all");
  ASSERT_TRUE(shows("ghost-confirm"));
  ASSERT_EQ(cleans().size(), 1u);
  EXPECT_EQ(cleans()[0].method, "POST");
  EXPECT_EQ(cleans()[0].body, asked);
  // Three terminals were asked about, but the title counts the two that would be cleaned.
  EXPECT_NE(texts_under("ghost-confirm").find("Clean up all 2 ghost shells?"), std::string::npos)
      << texts_under("ghost-confirm");

  // Enter closes the dialog and cleans nothing.
  send("key enter");
  send("settle");
  EXPECT_FALSE(has_id("ghost-confirm"));
  // Still the one dry run: no request followed the key.
  EXPECT_EQ(cleans().size(), 1u);

  // Opening the dialog again asks anew, so the clean-ups now number two, and the run itself makes
  // three.
  send("click ghost-clean-all");
  ASSERT_TRUE(shows("ghost-run"));
  send("click ghost-run");
  ASSERT_TRUE(shows("ghost-notice"));
  ASSERT_EQ(cleans().size(), 3u);
  EXPECT_EQ(cleans()[1].body, asked);
  // The run names only the "would-clean" terminals of the dry run, not everything in the list.
  EXPECT_EQ(cleans()[2].body, nlohmann::ordered_json({{"ttys", {ttys[0], ttys[2]}}, {"run", true}}).dump());
  EXPECT_EQ(texts_under("ghost-notice"), "Cleaned up 2 · 2 terminals freed|");
  EXPECT_NE(texts_under("ghosts").find("1 ghost shell · 3 processes"), std::string::npos) << "the answer's own scan";
  EXPECT_EQ(scans(), 1u) << "no rescan after an answer that carried one";

  // The notice is still there after 4.9 seconds and gone after 5.1, which brackets its lifetime
  // without depending on the exact moment.
  send("advance 4900");
  EXPECT_TRUE(has_id("ghost-notice"));
  send("advance 200");
  EXPECT_FALSE(has_id("ghost-notice"));
}

}  // namespace
