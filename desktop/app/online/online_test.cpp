// The online globals through desk-online against our own control plane on
// loopback TLS (kelm/testkit's FakeAccount), the kelm of this build and a
// stand-in kelm script, on a private HOME and kelm home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop/core/files.hpp"
#include "desktop/core/net.hpp"
#include "desktop/core/process.hpp"
#include "kelm/testkit/fake_account.hpp"

namespace {

using namespace varlith::core;
namespace fs = std::filesystem;
namespace tk = kelm::testkit;
using namespace std::chrono_literals;
using kelm::Json;

// Runs desk-online as a separate process for each call of online(), so its globals start anew
// while the files in the two homes carry over between calls of one test.
class Online : public ::testing::Test {
 protected:
  tk::AccountEnv env;
  fs::path home, kelm_home;

  void SetUp() override {
    kelm_home = env.home.path;
    // A sibling of the kelm home and not a folder inside it, which is why TearDown removes it
    // separately.
    home = kelm_home.string() + "-user";
    fs::create_directories(home / ".local" / "bin");
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed removal cannot fail the test.
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // Takes the same path as stand_in_kelm, so a test uses one of the two; a link cannot be created
  // where a file exists.
  void use_kelm(const fs::path& program) { fs::create_symlink(program, home / ".local" / "bin" / "kelm"); }
  // Writes a shell script that answers --version itself and runs the given lines for other calls,
  // with the arguments in $1, $2 and so on. The stream is a temporary, closed at the end of its
  // statement, so the script is complete before it is made executable.
  void stand_in_kelm(const std::string& plugin_script) {
    auto p = home / ".local" / "bin" / "kelm";
    std::ofstream(p) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 99.0.0; exit 0; fi\n" << plugin_script;
    fs::permissions(p, fs::perms::owner_all);
  }

  // The answer lines of desk-online with the log lines before them.
  std::vector<std::string> online(const std::vector<std::string>& commands) {
    auto input = home / "commands";
    {
      std::ofstream f(input);
      for (auto& c : commands) f << c << "\n";
    }
    Command c;
    c.program = "/bin/sh";
    // The word after the script becomes $0, so the shell opens the command file as standard input
    // and then turns into desk-online. The exit status checked below is therefore the program's
    // own.
    c.args = {"-c", "exec \"$0\" < \"$IN\"", DESK_ONLINE};
    c.env = {{"VARLITH_HOME", kelm_home.string()}, {"HOME", home.string()}, {"SHELL", "/bin/sh"},
             {"IN", input.string()}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}};
    c.dir = home.string();
    auto r = run_blocking(run_command(std::move(c), 120s));
    EXPECT_TRUE(r && r->finished);
    if (!r || !r->finished) return {};
    EXPECT_TRUE(r->finished->status.success()) << r->finished->err;
    std::vector<std::string> lines;
    std::string line;
    // Text counts as a line once its newline has come; a rest without one is dropped.
    for (char ch : r->finished->out) {
      if (ch == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    return lines;
  }
  // Counts exact matches of method and path since the fake account was set up or its list cleared,
  // over all runs of the test. It takes the lock itself, so a caller must not hold it.
  int count(const std::string& request) {
    std::lock_guard l(env.fake.mu);
    return int(std::count(env.fake.requests.begin(), env.fake.requests.end(), request));
  }
  // A file that cannot be read gives an empty string, so a search in it fails the test instead of
  // throwing.
  std::string settings_file() { return read_file(kelm_home / "desktop" / "settings.json").value_or(""); }
};

// Keeps the order of iteration, so a comparison with a list also checks the order in which the
// keys went out.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}
bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Its commands' mistakes are answered in the one line a command gets.
TEST_F(Online, ABadCommandIsAnsweredNotAnAbort) {
  // No sign-in is needed: the first three fail before they reach the sync, and the fourth shows
  // that the program is still answering.
  auto lines = online({"advance x", "nosuch", "set nosuch 1", "dump sync"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"error":"bad argument: stoll"})");
  EXPECT_EQ(lines[1], R"({"error":"unknown command"})");
  EXPECT_EQ(lines[2], R"({"error":"no such key"})");
  EXPECT_TRUE(lines[3].starts_with("{\"subject\":")) << lines[3];
}

TEST_F(Online, AnEmptyAccountReceivesTheDesktopsTenKeys) {
  env.fake.signIn();
  // The pull finds no update time, which makes the program push its own settings: one GET, then
  // one PUT.
  online({"sync start force", "settle"});
  EXPECT_EQ(count("GET /api/settings"), 1);
  EXPECT_EQ(count("PUT /api/settings"), 1);
  // Taken after the counts, which lock the same mutex.
  std::lock_guard l(env.fake.mu);
  const Json& t = env.fake.settings["terminal"];
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"fontFamily", "fontSize", "lineHeight", "theme", "cursor",
                                                  "cursorBlink", "scrollback", "copyOnSelect", "optionAsMeta", "themes"}));
  // Checks the type as well as the value: 13 has to travel as 13.0 and not as an integer.
  EXPECT_TRUE(t["fontSize"].is_number_float());
  EXPECT_EQ(t["fontSize"].get<double>(), 13.0);
  EXPECT_EQ(t["lineHeight"].get<double>(), 1.45) << "the float32 goes out as its shortest text";
}

TEST_F(Online, ABurstOfChangesMakesOnePushAfterTheLastOne) {
  env.fake.signIn();
  // The changes fall at 0, 300 and 600 ms after the first exchange. Advancing 799 reaches 1399,
  // one short of the 800 ms pause after the third; the last advance reaches 1400 and the push
  // starts.
  auto lines = online({"sync start force", "settle", "set fontSize 14", "advance 300", "set fontSize 15",
                       "advance 300", "set fontSize 16", "advance 799", "settle", "dump sync", "advance 1", "settle",
                       "dump sync"});
  // One PUT fills the empty account at the start and one carries the whole burst.
  EXPECT_EQ(count("PUT /api/settings"), 2);
  std::lock_guard l(env.fake.mu);
  EXPECT_EQ(env.fake.settings["terminal"]["fontSize"], 16.0);
  ASSERT_GE(lines.size(), 2u);
  // Counted from the end: the last dump, settle, advance 1, then the first dump. This relies on no
  // log line falling among these four.
  EXPECT_TRUE(Json::parse(lines[lines.size() - 4])["pending"].get<bool>()) << "799 ms after the third: still waiting";
  EXPECT_FALSE(Json::parse(lines.back())["pending"].get<bool>());
}

TEST_F(Online, AnAccountsCopyIsTakenWithoutAPush) {
  env.fake.signIn();
  // With an update time present the account counts as filled, so its 16 replaces the local 13.
  env.fake.settings = {{"terminal", {{"fontSize", 16}}}, {"updatedAt", 5}};
  online({"sync start force", "settle"});
  EXPECT_NE(settings_file().find("\"fontSize\": 16.0"), std::string::npos) << settings_file();
  // Writing the 16 into the settings wakes the observer, which finds them equal to synced and
  // sends nothing.
  EXPECT_EQ(count("PUT /api/settings"), 0);
  // A second start within 60 s asks nothing; a forced one does.
  online({"sync start force", "settle", "sync start", "settle"});
  // One GET from the first run and one from the forced start of the second. The unforced start
  // adds none, as the new process has just made an exchange.
  EXPECT_EQ(count("GET /api/settings"), 2);
}

TEST_F(Online, FailedExchangesAreLoggedAndStayPending) {
  env.fake.signIn();
  // The request reaches the control plane and is refused there, so the failure comes back as an
  // error result and not as a lost job.
  env.fake.settingsStatus = 500;
  auto lines = online({"sync start force", "settle", "dump sync"});
  EXPECT_TRUE(has_line(lines, "log: info varlith_terminal::account_sync: account settings: control plane: HTTP 500"))
      << ::testing::PrintToString(lines);
  // A failed pull must not leave a state to compare with, or later local changes would be measured
  // against settings the account never gave.
  EXPECT_EQ(Json::parse(lines.back())["synced"], nullptr);
  // Signed out: nothing is asked.
  fs::remove(kelm_home / "auth.json");
  // The list still holds the GET of the first run, which would otherwise be counted here.
  env.fake.requests.clear();
  online({"sync start force", "settle"});
  EXPECT_EQ(count("GET /api/settings"), 0);
}

TEST_F(Online, SkillsOfTheRealKelm) {
  use_kelm(KELM_BIN);
  auto lines = online({"skills refresh force", "settle", "dump skills"});
  auto s = Json::parse(lines.back());
  EXPECT_EQ(s["status"], "Status") << lines.back();
  EXPECT_EQ(s["status_text"], "Not installed.");
  // The path reported is that of the link in the private home, not the binary it points to.
  EXPECT_EQ(s["program"], (home / ".local" / "bin" / "kelm").string());
}

TEST_F(Online, SkillsOfAKelmWithCodexOnlyAndAFailingInstall) {
  // The status call finds Codex alone, and another call ends with 3 without printing anything,
  // which makes the install fail.
  stand_in_kelm(
      "if [ \"$2\" = status ]; then printf '  plugin files: true\\n  Codex skills: true\\n'; exit 0; fi\n"
      "exit 3\n");
  // The first install comes before a check has found the program, so it just dismisses the card;
  // the second one runs.
  auto lines = online({"skills run install card", "dump skills", "skills refresh force", "settle", "dump skills",
                       "skills run install card", "settle", "dump skills"});
  ASSERT_GE(lines.size(), 3u);
  auto before = Json::parse(lines[1]);
  EXPECT_EQ(before["action"], nullptr) << "no program known yet: nothing starts";
  EXPECT_TRUE(before["card_dismissed"].get<bool>());
  // From the end: the last dump, settle, the warning logged by the install, the answer to the run,
  // then this dump.
  auto checked = Json::parse(lines[lines.size() - 5]);
  EXPECT_EQ(checked["status_text"],
            "Installed for Codex. Claude Code was not found on this computer, so it has not been given the plugin.");
  auto after = Json::parse(lines.back());
  EXPECT_EQ(after["outcome"]["message"], "kelm stopped with 3 and said nothing");
  EXPECT_FALSE(after["outcome"]["succeeded"].get<bool>());
  // Set by the second run, since the first returned before reaching it; a failed install does not
  // clear it.
  EXPECT_TRUE(after["from_card"].get<bool>());
  EXPECT_TRUE(has_line(lines, "log: warn varlith_terminal::skills: orchestration skills Install: "
                              "kelm stopped with 3 and said nothing"));
  // The dismissal is read from the file, so it is known to have been saved and not just held in
  // memory.
  EXPECT_NE(settings_file().find("\"skillsCardDismissed\": true"), std::string::npos);
}

TEST_F(Online, TheGuardResultSettlesLocalGuard) {
  // Three outcomes in turn, each followed by a dump. The error alone logs a line, so six answers
  // and one log line make the seven.
  auto lines = online({"guard on error boom", "dump guard", "guard off gone", "dump guard",
                       "guard on answer {\"on\":true,\"agents\":[]}", "dump guard"});
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "log: warn varlith_terminal::usage: usage guard on: boom");
  EXPECT_EQ(lines[2], R"({"report":null,"message":"kelm did not take it: boom","busy":false})");
  // The earlier message is replaced and not added to, and the report stays null because no guard
  // has been answered yet.
  EXPECT_EQ(lines[4], R"({"report":null,"message":"kelm could not be asked","busy":false})");
  // The message is null because the command clears it before applying, as the real switch does; a
  // good answer sets none.
  EXPECT_EQ(lines[6], R"({"report":{"on":true},"message":null,"busy":false})");
}

}  // namespace
