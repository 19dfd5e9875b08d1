/*
 * Checks account parsing, number conversion, the merging of feed, poll and rollout readings, and
 * the polling switch against real files in a temporary home. Fixture supplies that home and a
 * clock frozen at one instant, and it names its files with the program's own path functions, so
 * writer and reader are tested together. Within a test the steps build on each other: files left
 * by one step are input to the next, so their order matters.
 */
#include "kelm/usage/usage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/usage/account.hpp"

namespace kelm::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
// This instant is 2027-01-15T08:00:00Z, which the timestamps in the Codex test are written around.
// The millisecond constant below must stay equal to it.
const auto kReportTestNow = system_clock::time_point(milliseconds(1'800'000'000'000));
const int64_t kReportTestNowMs = 1'800'000'000'000;

// A three-part token with these claims and no real signature.
std::string unsignedToken(const Json& claims) {
  // Encodes the claims as URL-safe base64 without padding.
  std::string payload = claims.dump();
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string b64;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : payload) {
    // Old bits run off the top of acc unharmed, as only the lowest bits, fewer than 14, are still
    // read.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) b64 += abc[(acc >> (bits -= 6)) & 63];
  }
  // Pads the last group with zero bits. A single byte leaves 2 bits over, which are shifted left
  // by 4 to fill one more character.
  if (bits) b64 += abc[(acc << (6 - bits)) & 63];
  return "eyJhbGciOiJub25lIn0." + b64 + ".c2ln";
}

// A failed assertion here returns from put alone; the test is marked as failed but goes on.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(write_file_atomic(path, text, 0600));
}

// A fresh home, environment and fixed clock for each test. ClaudeFeed is left unset, so tests that
// need a feed answer set it themselves.
struct Fixture {
  testkit::TempUserHome user;
  Env env;
  Fixture() {
    env = DefaultEnv(user.path + "/.varlith");
    env.Now = [] { return kReportTestNow; };
  }
  std::string usage(const std::string& name) const { return env.StateDir + "/usage/" + name; }
  static Json window(const std::string& id, const std::string& kind, int64_t minutes, double used, int64_t resetsAt) {
    return Json{{"id", id}, {"kind", kind}, {"minutes", minutes}, {"usedPercent", used}, {"resetsAt", resetsAt}};
  }
  // Writes a statusline record with one window that resets an hour after the fixed clock, so
  // applyResets leaves it alone. An empty configDir is left out of the record, as toJSON does for
  // polls.
  void feed(const std::string& configDir, int64_t at, double used = 40) {
    Json rec = Json::object();
    if (!configDir.empty()) rec["configDir"] = configDir;
    rec["observedAt"] = at;
    rec["windows"] = Json::array({window("five_hour", "session", 300, used, kReportTestNowMs + 3600000)});
    put(claudeFile(env.StateDir, configDir), rec.dump());
  }
  // The window matches that of feed except for the default 70 against 40, so the percentage shows
  // which source was read.
  void poll(const std::string& configDir, int64_t at, double used = 70) {
    PollRecord p{"claude", configDir, at, "", {Window{"five_hour", "session", "", 300, used, kReportTestNowMs + 3600000}}, {}};
    put(pollFile("claude", configDir, env), toJSON(p).dump());
  }
};

TEST(UsageAccount, ClaudeAndCodexLogins) {
  Fixture f;
  // No login file exists yet, which must give no account rather than an error.
  EXPECT_FALSE(ClaudeAccount(f.user.path, ""));
  // A project's history may hold the same key deeper down: only the top-level one counts.
  Json claude{{"projects", {{"/p", {{"oauthAccount", {{"accountUuid", "decoy"}}}, {"list", {1, "x", nullptr}}}}}},
              {"oauthAccount",
               {{"accountUuid", "acc-1"}, {"organizationUuid", "org-1"}, {"emailAddress", "  jo@example.com "},
                {"organizationType", "claude_pro"}, {"organizationRateLimitTier", "default_claude_max_20x"}}}};
  put(f.user.path + "/.claude.json", claude.dump());
  put(f.user.path + "/work/.claude.json", claude.dump());
  auto a = ClaudeAccount(f.user.path, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id.size(), 16u);
  EXPECT_EQ(a->id, accountID({"claude", "acc-1", "org-1"}));
  EXPECT_EQ(a->label, "j***@example.com");
  EXPECT_EQ(a->plan, "Max 20x");
  // One account through two folders is one id; another organisation is another.
  EXPECT_EQ(ClaudeAccount(f.user.path, f.user.path + "/work")->id, a->id);
  EXPECT_NE(accountID({"claude", "acc-1", "org-2"}), a->id);
  // Three kinds of damage: text after the JSON, JSON cut off at 80 characters, and valid JSON
  // whose account is a string instead of an object.
  for (std::string bad : {claude.dump() + " trailing", claude.dump().substr(0, 80), std::string(R"({"oauthAccount":"x"})")}) {
    put(f.user.path + "/.claude.json", bad);
    EXPECT_FALSE(ClaudeAccount(f.user.path, "")) << bad;
  }
  // The structure is intact here; an empty account id alone is enough to mean no login.
  claude["oauthAccount"]["accountUuid"] = "";
  put(f.user.path + "/.claude.json", claude.dump());
  EXPECT_FALSE(ClaudeAccount(f.user.path, ""));

  std::string codex = f.user.path + "/.codex";
  Json claims{{"email", "ann@corp.io"},
              {kCodexAuthClaim, {{"chatgpt_account_id", "from-claims"}, {"chatgpt_plan_type", " PLUS "}}}};
  // The stored account_id is empty, so the id has to come from the token's claims.
  put(codex + "/auth.json", Json{{"tokens", {{"id_token", unsignedToken(claims)}, {"account_id", ""}}}}.dump());
  auto c = CodexAccount(codex);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, accountID({"codex", "from-claims"}));
  EXPECT_EQ(c->label, "a***@corp.io");
  EXPECT_EQ(c->plan, "Plus");
  // Now neither the stored id nor the token yields an account id.
  put(codex + "/auth.json", Json{{"tokens", {{"id_token", "not.a-token"}, {"account_id", ""}}}}.dump());
  EXPECT_FALSE(CodexAccount(codex));
}

TEST(UsageAccount, Texts) {
  struct Case {
    std::string in, want;
  };
  // The masked label keeps one whole character, even the two-byte "ü", and the domain after the
  // last @: "a@b@c" gives "a***@c". No @, or nothing before it, gives an empty label.
  for (const auto& c : std::vector<Case>{{"no-at", ""}, {"@x.io", ""}, {" ünï@x.io ", "ü***@x.io"}, {"a@b@c", "a***@c"}})
    EXPECT_EQ(MaskEmail(c.in), c.want) << c.in;
  // The rate-limit tier outranks the organisation type, so a team login with a 20x tier reads "Max
  // 20x".
  EXPECT_EQ(claudePlan("claude_team", "MAX_20X"), "Max 20x");
  EXPECT_EQ(claudePlan("claude_max", "max_5x"), "Max 5x");
  EXPECT_EQ(claudePlan("CLAUDE_ENTERPRISE", ""), "Enterprise");
  EXPECT_EQ(claudePlan("other", "other"), "");
  EXPECT_EQ(codexPlan(" PLUS "), "Plus");
  // Unknown Codex plans are passed on, trimmed and in lower case, while unknown Claude plans give
  // an empty text.
  EXPECT_EQ(codexPlan("team_pro"), "team_pro");
  EXPECT_EQ(codexPlan(" Weird "), "weird");
  EXPECT_EQ(codexPlan(""), "");
}

TEST(UsageReport, Numbers) {
  // 42.25 becomes 422.5, and round takes halves away from zero to 423, hence 42.3. 42.24 becomes
  // 422.4 and goes down to 42.2.
  for (auto [in, want] : std::vector<std::pair<double, double>>{{42.25, 42.3}, {42.24, 42.2}, {150, 100}, {-3, 0}})
    EXPECT_EQ(clampPercent(in), want) << in;
  struct Case {
    CodexWindow w;
    int64_t minutes;
    std::string kind;
    int64_t resetsAt;
  };
  // The rows cover a length within a minute of a session with a reset in seconds, the second
  // length key with a reset in milliseconds, a length just outside the weekly slack with a reset
  // 60 seconds after the reading, and a window with nothing but a percentage.
  auto at = kReportTestNow;
  for (const auto& c : std::vector<Case>{
           {{12.0, 299.5, {}, 1700000000.0, {}}, 300, "session", 1700000000000},
           {{12.0, {}, 10079.0, 1700000000000.0, {}}, 10080, "weekly", 1700000000000},
           {{12.0, 10078.5, {}, {}, 60.0}, 10078, "other", kReportTestNowMs + 60000},
           {{12.0, {}, {}, {}, {}}, 0, "other", 0},
       }) {
    auto w = codexWindowOut("primary", c.w, at);
    EXPECT_EQ(w.minutes, c.minutes);
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(w.resetsAt, c.resetsAt);
  }
}

TEST(UsageReport, FeedAndPollFiles) {
  Fixture f;
  // Nothing here at all: no Claude record.
  EXPECT_TRUE(Read(f.env).agents.empty());
  // The Claude folder alone, with no records, is enough for an agent to appear.
  fs::create_directories(f.env.ClaudeDir);
  auto setup = Read(f.env);
  ASSERT_EQ(setup.agents.size(), 1u);
  EXPECT_EQ(setup.agents[0].state, "setup");
  // The exact text shows that unset fields are left out while the empty window list is written.
  EXPECT_EQ(toJSON(setup.agents[0]).dump(), R"({"agent":"claude","state":"setup","windows":[]})");
  f.env.ClaudeFeed = [] { return true; };
  EXPECT_EQ(Read(f.env).agents[0].state, "waiting");

  // Equal times: the feed wins; a poll a millisecond newer wins.
  f.feed("", kReportTestNowMs - 1000);
  f.poll("", kReportTestNowMs - 1000);
  auto r = Read(f.env);
  ASSERT_EQ(r.agents.size(), 1u);
  EXPECT_EQ(r.agents[0].source, "statusline");
  EXPECT_EQ(r.agents[0].windows[0].usedPercent, 40);
  // Replaces the first poll in the same file; one millisecond is enough to turn the choice.
  f.poll("", kReportTestNowMs - 999);
  r = Read(f.env);
  EXPECT_EQ(r.agents[0].source, "poll");
  EXPECT_EQ(r.agents[0].windows[0].usedPercent, 70);

  // A second profile known only from a poll; with the feed gone from the
  // settings the feed record says so and the poll one keeps its source.
  std::string work = f.user.path + "/profiles/work";
  // Newer than the default profile's poll from the step above, so the feed is the source again and
  // can be marked as off.
  f.feed("", kReportTestNowMs);
  f.poll(work, kReportTestNowMs);
  f.env.ClaudeFeed = [] { return false; };
  r = Read(f.env);
  // Profiles with a feed record come before those known only from a poll.
  ASSERT_EQ(r.agents.size(), 2u);
  EXPECT_EQ(r.agents[0].source, "statusline-off");
  EXPECT_EQ(r.agents[0].profile, "");
  EXPECT_EQ(r.agents[1].source, "poll");
  EXPECT_EQ(r.agents[1].profile, "work");
  // The profile key adds exactly 12 characters to the fixed parts of the name.
  EXPECT_EQ(fs::path(pollFile("claude", work, f.env)).filename().string().size(),
            std::string("poll-claude-.json").size() + 12);

  // A reset time that has come: 0 % and reset; no reset time never resets.
  Json rec{{"observedAt", kReportTestNowMs},
           {"windows", Json::array({Fixture::window("five_hour", "session", 300, 50, kReportTestNowMs),
                                    Fixture::window("seven_day", "weekly", 10080, 50, 0)})}};
  // Overwrites the default feed record. Its time is still later than that profile's poll, so these
  // two windows are the ones read.
  put(claudeFile(f.env.StateDir, ""), rec.dump());
  auto ws = Read(f.env).agents[0].windows;
  EXPECT_TRUE(ws[0].reset);
  EXPECT_EQ(ws[0].usedPercent, 0);
  EXPECT_FALSE(ws[1].reset);
  EXPECT_EQ(ws[1].usedPercent, 50);
  // Pins the key order, and 0.0 shows that the percentage is written as a floating-point number
  // even when whole.
  EXPECT_EQ(toJSON(ws[0]).dump(), R"({"id":"five_hour","kind":"session","minutes":300,"usedPercent":0.0,"resetsAt":1800000000000,"reset":true})");
}

TEST(UsageReport, CodexRolloutsAndPoll) {
  Fixture f;
  std::string codex = f.env.CodexDir;
  // Without this folder readCodex would return nothing instead of a waiting agent.
  fs::create_directories(codex);
  Json claims{{kCodexAuthClaim, {{"chatgpt_account_id", "acct"}, {"chatgpt_plan_type", "pro"}}}};
  put(codex + "/auth.json", Json{{"tokens", {{"id_token", unsignedToken(claims)}}}}.dump());
  auto w = readCodex(f.env);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->state, "waiting");
  EXPECT_EQ(w->source, "session-file");
  EXPECT_TRUE(w->windows.empty());
  ASSERT_TRUE(w->account);
  EXPECT_EQ(w->plan, "");  // the account's plan comes only with a reading

  // A real day folder and one whose names are no date: both are searched.
  auto line = [](const std::string& ts, const Json& limits) {
    return Json{{"timestamp", ts}, {"payload", {{"type", "token_count"}, {"rate_limits", limits}}}}.dump() + "\n";
  };
  // The day folder is named in local time because codexFiles turns folder names back into times
  // with mktime.
  std::time_t t = kReportTestNowMs / 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char day[32];
  std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
  std::string old = codex + "/sessions/" + day + "/rollout-a.jsonl";
  // Longer than the 512 KiB tail, so reading starts inside this line and must recover at the next
  // one.
  std::string junk(600 * 1024, 'x');
  // The later line replaces the earlier one as a whole. It has no primary window, so the 5 percent
  // reading must not appear beside the secondary one.
  put(old, junk + "\n" + line("2027-01-15T08:00:00Z", {{"primary", {{"used_percent", 5}, {"window_minutes", 300}}}}) +
               line("2027-01-15T08:00:01.5Z", {{"secondary", {{"used_percent", 33.33}, {"window_minutes", 10080}}},
                                                {"plan_type", "team"}}));
  std::string odd = codex + "/sessions/x/y/z/rollout-b.jsonl";
  // The 99 percent would show up if the older file were chosen.
  put(odd, line("2027-01-15T07:00:00Z", {{"primary", {{"used_percent", 99}}}}));
  // Modification times decide the order; the odd folder's file is older.
  auto setTime = [](const std::string& p, int64_t ms) {
    // utime takes whole seconds, so the offsets used are multiples of 1000 ms.
    struct utimbuf u{std::time_t(ms / 1000), std::time_t(ms / 1000)};
    ASSERT_EQ(::utime(p.c_str(), &u), 0);
  };
  setTime(old, kReportTestNowMs - 60000);
  setTime(odd, kReportTestNowMs - 120000);
  auto files = codexFiles(codex, kReportTestNow - hours(24 * 21));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], old);
  w = readCodex(f.env);
  EXPECT_EQ(w->state, "ok");
  // The log says "team" while the login says "pro", so this shows that the log's plan goes first.
  EXPECT_EQ(w->plan, "Team");
  ASSERT_EQ(w->windows.size(), 1u);
  EXPECT_EQ(w->windows[0].id, "secondary");
  EXPECT_EQ(w->windows[0].usedPercent, 33.3);
  EXPECT_EQ(w->observedAt, unix_millis(*parse_rfc3339("2027-01-15T08:00:01.5Z")));
  // Older than 21 days: not read at all.
  setTime(old, kReportTestNowMs - int64_t(22) * 86400000);
  setTime(odd, kReportTestNowMs - int64_t(22) * 86400000);
  EXPECT_TRUE(codexFiles(codex, kReportTestNow - hours(24 * 21)).empty());

  // A poll newer than the rollout takes over.
  PollRecord p{"codex", "", kReportTestNowMs, "", {Window{"primary", "session", "", 300, 12, 0}}, {}};
  put(pollFile("codex", "", f.env), toJSON(p).dump());
  w = readCodex(f.env);
  EXPECT_EQ(w->source, "poll");
  EXPECT_EQ(w->plan, "Pro");
}

TEST(UsageReport, PollSwitchAndWrites) {
  Fixture f;
  EXPECT_FALSE(PollOff(f.env));
  // No usage folder has been made by the test yet, so the call has to create it; the modes below
  // belong to the folder and the file it wrote.
  ASSERT_TRUE(SetPoll(false, f.env));
  EXPECT_TRUE(PollOff(f.env));
  EXPECT_EQ(*read_file(f.usage("poll.json")), R"({"off":true})");
  struct stat st{};
  ASSERT_EQ(::stat(f.usage("poll.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.env.StateDir + "/usage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An unreadable switch counts as polling on, and switching on afterwards removes the damaged
  // file.
  put(f.usage("poll.json"), "{not json");
  EXPECT_FALSE(PollOff(f.env));
  ASSERT_TRUE(SetPoll(true, f.env));
  ASSERT_TRUE(SetPoll(true, f.env));  // already gone: fine
  EXPECT_FALSE(fs::exists(f.usage("poll.json")));
  // A failed write leaves the old file.
  put(f.usage("x.json"), "old");
  // The hook returns an error number to make a step fail and 0 to let it pass. Failing at the
  // rename means the new bytes do not reach the final name.
  kelm::set_atomic_step_hook([](std::string_view step, const std::string&) { return step == "rename" ? EIO : 0; });
  EXPECT_FALSE(writeFile(f.usage("x.json"), "new"));
  // Cleared so that later atomic writes do not fail as well.
  kelm::set_atomic_step_hook(nullptr);
  EXPECT_EQ(*read_file(f.usage("x.json")), "old");
}

}  // namespace
}  // namespace kelm::usage
