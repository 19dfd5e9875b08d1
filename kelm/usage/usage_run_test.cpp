// The usage pieces in the real program: the status-line entry as Claude Code
// runs it, and the background agent's usage service, alerts and the
// usage-high event the account's devices receive.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/signed_in_agent.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The percentage has two decimals and the reset time is a text in seconds, so both conversions
// show in the kept record: 12.34 becomes 12.3, and "1700000000" becomes 1700000000000 in
// milliseconds.
const std::string kInput = R"({"rate_limits":{"five_hour":{"utilization":12.34,"resets_at":"1700000000"}}})";

// Runs the program once with input on its stdin. VARLITH_HOME lies under the temporary user
// folder, so the files it writes land where the test looks and go away with that folder. A
// non-zero exit code is still a result, not an error; the second half of the test relies on that.
Result<RunResult> statusline(const std::string& user, const std::string& input) {
  RunOptions o;
  o.argv = {KELM_BIN, "statusline"};
  o.env = testkit::privateUserEnv(user);
  o.env["VARLITH_HOME"] = user + "/.varlith";
  o.input = input;
  return run(o);
}

TEST(UsageRun, StatuslineKeepsTheWindowsAndRunsTheChain) {
  std::string user = testkit::tempDir("kelm-statusline");
  auto r = statusline(user, kInput);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  std::string feed = user + "/.varlith/usage/claude-default.json";
  struct stat st{};
  ASSERT_EQ(::stat(feed.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode, leaving the permissions alone to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json rec = Json::parse(*read_file(feed));
  EXPECT_EQ(rec["windows"].dump(),
            R"([{"id":"five_hour","kind":"session","minutes":300,"usedPercent":12.3,"resetsAt":1700000000000}])");
  EXPECT_FALSE(rec.contains("configDir"));

  fs::create_directories(user + "/.varlith");
  // The entry is keyed by the Claude folder. Its command copies stdin to stdout and then exits
  // with 3, so the checks below show that the input reaches the command and that its output and
  // exit code both come back through the status line.
  ASSERT_TRUE(write_file_atomic(user + "/.varlith/statusline.json",
                                Json{{user + "/.claude", {{"command", "cat; exit 3"}, {"installedAt", 1}, {"previous", nullptr}}}}.dump(),
                                0600));
  r = statusline(user, kInput);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, kInput);
  fs::remove_all(user);
}

// A feed file of the default Claude profile with a five-hour window at 96 %.
void feedHigh(const std::string& home) {
  // Callers write this feed before they start the agent, because the first alert check runs at the
  // start. At 96 % the window is above both alert levels, 80 and 95.
  fs::create_directories(home + "/usage");
  // Three hours ahead, 10800000 ms, so the window has not passed its reset; a passed one would
  // read 0 % and raise no alert.
  int64_t reset = unix_millis() + 3 * 3600 * 1000;
  Json rec{{"observedAt", unix_millis()},
           {"windows", Json::array({{{"id", "five_hour"}, {"kind", "session"}, {"minutes", 300}, {"usedPercent", 96.0},
                                     {"resetsAt", reset}}})}};
  ASSERT_TRUE(write_file_atomic(home + "/usage/claude-default.json", rec.dump(), 0600));
}

TEST(UsageRun, TheAgentServesUsageAndRemembersItsAlerts) {
  testkit::AgentProcess a(KELM_BIN);
  feedHigh(a.home);
  a.start();
  auto version = Json::parse(testkit::call("GET", a.url("/api/version")).body);
  EXPECT_EQ(version["usage"], 1);
  EXPECT_EQ(version["usageGuard"], 1);
  auto u = testkit::call("GET", a.url("/api/usage"));
  ASSERT_EQ(u.status, 200) << u.body;
  Json j = Json::parse(u.body);
  EXPECT_EQ(j["levels"].dump(), "[80,95]");
  ASSERT_EQ(j["agents"].size(), 1u) << u.body;
  EXPECT_EQ(j["agents"][0]["windows"][0]["usedPercent"], 96.0);
  EXPECT_EQ(j["guard"]["agents"][0]["state"], "nodata");
  // The text "yes" is not a boolean and has to be refused; the real true that follows is accepted
  // and leaves guard.json behind.
  EXPECT_EQ(testkit::call("PUT", a.url("/api/usage/guard"), R"({"on":"yes"})").status, 400);
  auto on = testkit::call("PUT", a.url("/api/usage/guard"), R"({"on":true})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(fs::exists(a.home + "/usage/guard.json"));

  std::string alerts = a.home + "/usage/alerts.json";
  // The alerts are written in the background, not by a request, so the file has to be waited for.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(alerts); })) << a.out;
  Json told = Json::parse(*read_file(alerts));
  // One window gives two entries here, one for each level that 96 % has passed.
  ASSERT_EQ(told.size(), 2u) << told.dump();
  std::vector<std::string> keys;
  for (auto& [k, v] : told.items()) keys.push_back(k);
  EXPECT_TRUE(keys[0].starts_with("claude||five_hour|") && keys[0].ends_with("|80")) << keys[0];
  EXPECT_TRUE(keys[1].ends_with("|95")) << keys[1];
  // Time and text are both kept, as a rewrite with equal content would show only in the time.
  auto before = fs::last_write_time(alerts);
  std::string text = *read_file(alerts);

  // Started again with the same file: nothing new to tell, nothing written.
  std::string dir = a.dir;
  // SIGKILL leaves the agent no chance to write anything on its way out, and the wait makes sure
  // it is gone before another one uses the same folder.
  a.proc.kill(SIGKILL);
  a.proc.wait();
  testkit::AgentProcess again(KELM_BIN, dir);
  again.start();
  ASSERT_EQ(testkit::call("GET", again.url("/api/usage")).status, 200);
  std::this_thread::sleep_for(1s);  // the alert loop's first check runs at start
  EXPECT_EQ(*read_file(alerts), text);
  EXPECT_EQ(fs::last_write_time(alerts), before);
}

TEST(UsageRun, UsageHighReachesTheDevicesOnce) {
  testkit::SignedInAgent s(KELM_BIN);
  s.fake.addDevice("phone");
  feedHigh(s.agent.home);
  auto usageHigh = [&] {
    std::vector<Json> out;
    // The fake is filled while the test polls it, so the lock is held over the whole loop and the
    // caller gets copies.
    std::lock_guard lk(s.fake.mu);
    for (const auto& [event, devices] : s.fake.opened)
      for (const auto& [device, plain] : devices) {
        // With exceptions turned off, a text that does not parse gives a discarded value. The
        // is_object test must come before value(), which throws on anything but an object.
        Json j = Json::parse(plain, nullptr, false);
        if (device == "phone" && j.is_object() && j.value("type", "") == "usage-high") out.push_back(j);
      }
    return out;
  };
  s.start();
  ASSERT_TRUE(testkit::eventually([&] { return !usageHigh().empty(); })) << s.agent.out;
  auto events = usageHigh();
  // Two levels are passed at once, yet the phone gets a single event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].dump().find("Claude"), std::string::npos) << events[0].dump();
  EXPECT_NE(events[0].dump().find("5-hour"), std::string::npos) << events[0].dump();
  // The heartbeat carries the usage list.
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lk(s.fake.mu);
    for (const auto& b : s.fake.heartbeats)
      if (b.dump().find("\"five_hour\"") != std::string::npos) return true;
    return false;
  }));

  s.agent.proc.kill(SIGKILL);
  s.agent.proc.wait();
  // Counted once the old agent has ended, so any beat above this number comes from the new one.
  std::size_t beats = s.beats();
  s.start();
  // A beat after the restart: the new agent checked at its start and could
  // send; what it would send goes out soon after.
  ASSERT_TRUE(testkit::eventually([&] { return s.beats() >= beats + 1; })) << s.agent.out;
  // A second event that must not come cannot be polled for, so the test gives it three seconds to
  // appear.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(usageHigh().size(), 1u);
}

}  // namespace
}  // namespace kelm
