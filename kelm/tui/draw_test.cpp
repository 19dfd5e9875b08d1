// Frames built in memory at the sizes that change the layout, compared line
// by line, and the formatters the views write their cells with.

#include "kelm/tui/draw.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "kelm/base/format.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/cells.hpp"
#include "kelm/tui/ci.hpp"
#include "kelm/tui/figures.hpp"
#include "kelm/tui/records.hpp"
#include "kelm/tui/usage_view.hpp"
#include "kelm/tui/viewnames.hpp"

namespace kelm::tui {
namespace {

using namespace std::chrono_literals;

// A view with as many hints as a case needs.
class HintsView : public View {
 public:
  explicit HintsView(int n) : n_(n) {}
  std::vector<std::string> header() const override { return {"NAME"}; }
  // Keys are single letters counted up from 'a', so n_ has to stay at 26 or below for them to
  // remain letters. With n_ at 3 the hints are a, b and c, labelled "hint 0" to "hint 2".
  std::vector<Hint> hints() const override {
    std::vector<Hint> h;
    for (int i = 0; i < n_; ++i) h.push_back({std::string(1, char('a' + i)), "hint " + std::to_string(i)});
    return h;
  }
  bool key(App&, const std::string&, const Row*) const override { return false; }
  std::vector<Row> rows(App&) const override { return {}; }
  std::string scope() const override { return "test"; }
  std::string title() const override { return "Hints"; }

 private:
  int n_;
};

// One machine and one plan limit with fixed figures. The header texts the tests compare, such as
// "12%" and "2.0G/8.0G", come from these values, so a change here changes the expected lines too.
std::shared_ptr<Snap> claudeAtHalf() {
  auto s = std::make_shared<Snap>();
  s->version = {"pc1", "tmux", "", "1.2.3", "Debian GNU/Linux 12"};
  UsageAgent a;
  a.agent = "claude";
  a.plan = "max";
  // The 30 seconds beyond three hours give the test time to run. The reset text drops part
  // minutes, so without them a few milliseconds would already turn "in 3h00m" into "in 2h59m".
  a.windows.push_back({"five_hour", "session", "", 300, 50.0, unix_millis() + 3 * 3600 * 1000 + 30000});
  s->usage.agents.push_back(a);
  s->metrics.memTotal = int64_t(8) << 30;
  s->metrics.samples.push_back({1, 12.0, 0.5, int64_t(2) << 30, 0, 0, 0, 0});
  return s;
}

// An App with a set size, snapshot and first page. Tests may change app between calls of lines(),
// as each call renders again.
struct Frame {
  App app{1, "token", "work", "/bin/false"};
  Frame(int w, int h, ViewPtr v = std::make_shared<UsageView>()) {
    app.w = w;
    app.h = h;
    app.snap = claudeAtHalf();
    app.switchTo(std::move(v));
  }
  // Checks the size while the colour codes are still in the lines, then strips them so that tests
  // compare plain text. Every test that calls this also checks that the frame has h lines of w
  // cells.
  std::vector<std::string> lines() {
    auto l = render(app);
    EXPECT_EQ(int(l.size()), app.h);
    for (std::size_t i = 0; i < l.size(); ++i) EXPECT_EQ(int(visibleCells(l[i])), app.w) << "line " << i + 1;
    for (auto& x : l) x = stripAnsi(x);
    return l;
  }
};

// Takes a string, not a char, because the box and block glyphs are several bytes long in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Frame, EightyByTwentyFour) {
  Frame f(80, 24);
  auto k = hintLayout(f.app, 80, 10);
  // The two figure columns take 38 + 40 = 78 of the 80 cells. The two left over hold neither a
  // hint column nor the logo, hence 0 and -1 below.
  EXPECT_EQ(k.machineWidth, 38);
  EXPECT_EQ(k.usageWidth, 40);
  EXPECT_EQ(k.columns, 0);
  EXPECT_EQ(k.logoRoom, -1);
  EXPECT_EQ(headerRows(f.app), 6);
  // Of 24 lines the header takes 6, the box's borders 2, the column titles 1 and the footer 1,
  // which leaves 14. They are l[8] to l[21].
  EXPECT_EQ(bodyRows(f.app), 14);
  auto l = f.lines();
  EXPECT_TRUE(l[0].starts_with("Host:  pc1")) << l[0];
  EXPECT_NE(l[0].find("claude 5 hours  █████░░░░░  50% in 3h00m"), std::string::npos) << l[0];
  EXPECT_TRUE(l[2].starts_with("Share: work · tmux")) << l[2];
  EXPECT_TRUE(l[3].starts_with("CPU:   █░░░░░░░░░  12% load 0.5")) << l[3];
  EXPECT_TRUE(l[4].starts_with("MEM:   ███░░░░░░░  25% 2.0G/8.0G")) << l[4];
  EXPECT_NE(l[1].find("Agents: 0 working 0 waiting 0 idle"), std::string::npos) << l[1];
  EXPECT_NE(l[2].find("Guard:  off"), std::string::npos) << l[2];
  // The title with its spaces is 23 cells wide, leaving 55 of the 78 between the corners. The odd
  // cell goes to the right: 27 dashes before the title, 28 after.
  EXPECT_EQ(l[6], "┌" + repeat("─", 27) + " Usage(plan limits)[1] " + repeat("─", 28) + "┐");
  EXPECT_TRUE(l[7].starts_with("│ AGENT  PLAN ACCOUNT LIMIT   USED GAUGE                RESETS   GUARD")) << l[7];
  EXPECT_TRUE(l[8].starts_with("│ claude max          5 hours 50%  ██████████░░░░░░░░░░ in 3h00m")) << l[8];
  EXPECT_EQ(l[22], "└" + repeat("─", 78) + "┘");
  EXPECT_TRUE(l[23].starts_with(" <usage>  ")) << l[23];
}

// A view's note stands in its first column, the others empty: it takes the
// line's room, not the first column's.
TEST(Frame, NotesInATableTakeTheLine) {
  struct Case {
    std::string view, note;
  } cases[] = {
      {"ci", "no CI runs in this machine's checkouts (or gh is not signed in)"},
      {"docs", "this kelm keeps its documents flat, not as a vault yet: kelm doc migrate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    Frame f(80, 24, makeView(c.view));
    f.app.vault.loaded = true;
    f.app.vault.note = "this kelm keeps its documents flat, not as a vault yet: kelm doc migrate";
    auto l = f.lines();
    bool whole = false;
    // The note has to stand unbroken on one line. The longer one is 72 cells, which fits the 78
    // inside the box but would be cut if it were held to the first column's width.
    for (const auto& line : l) whole = whole || line.find(c.note) != std::string::npos;
    EXPECT_TRUE(whole) << testing::PrintToString(l);
  }
}

TEST(Frame, OneTwentyWideHasTheShortLogo) {
  Frame f(120, 30);
  auto k = hintLayout(f.app, 120, 10);
  EXPECT_EQ(k.usageWidth, 46);
  EXPECT_EQ(k.columns, 1);
  // Ten cells are enough for the six of "kelm>_" but far from the 56 of the banner, so the short
  // logo is drawn.
  EXPECT_EQ(k.logoRoom, 10);
  EXPECT_EQ(headerRows(f.app), 6);
  auto l = f.lines();
  EXPECT_TRUE(l[0].ends_with("kelm>_")) << l[0];
  EXPECT_NE(l[0].find("<g> guard on/off"), std::string::npos) << l[0];
}

TEST(Frame, TwoHundredByFortyHasTheBanner) {
  Frame f(200, 40, std::make_shared<HintsView>(6));
  auto k = hintLayout(f.app, 200, 10);
  // Six hints come from the page and twelve are added to them. Ten rows to a column make two
  // columns for the 18.
  EXPECT_EQ(k.hints.size(), 18u);
  EXPECT_EQ(k.columns, 2);
  EXPECT_EQ(k.logoRoom, 72);
  EXPECT_EQ(headerRows(f.app), 10);
  auto l = f.lines();
  auto b = banner();
  // The banner fills the first nine header rows at the right edge, and the version takes the
  // tenth.
  for (int j = 0; j < 9; ++j) EXPECT_TRUE(l[std::size_t(j)].ends_with(stripAnsi(b[std::size_t(j)]))) << j;
  EXPECT_TRUE(l[9].ends_with(" 1.2.3")) << l[9];
  // Columns fill top to bottom: the eleventh hint heads the second column.
  EXPECT_NE(l[0].find("<a> hint 0        <4> machines"), std::string::npos) << l[0];
  // The eighth row pairs hint 8 with hint 18, the last one, so this also shows that no hint was
  // lost at the end of the second column.
  EXPECT_NE(l[7].find("<1> sessions      <?> help"), std::string::npos) << l[7];
  EXPECT_TRUE(l[10].starts_with("┌")) << l[10];
}

// At 15 lines the header goes away whole and the box starts on the first line. At 18 lines the
// header is back with all six rows.
TEST(Frame, LowTerminals) {
  Frame low(80, 15);
  EXPECT_EQ(headerRows(low.app), 0);
  auto l = low.lines();
  EXPECT_TRUE(l[0].starts_with("┌")) << l[0];
  Frame mid(80, 18);
  EXPECT_EQ(headerRows(mid.app), 6);
  // Called for the line count and width checks inside lines(); the text itself is not compared.
  mid.lines();
}

TEST(Frame, PromptFooterAndHelp) {
  Frame f(80, 24);
  f.app.mode = modeFilter;
  f.app.input = "cl";
  auto l = f.lines();
  EXPECT_TRUE(l[6].starts_with(" /cl█")) << l[6];
  // The prompt line is taken from the table, not from the header: 14 rows become 13, and the box
  // starts one line lower.
  EXPECT_EQ(bodyRows(f.app), 13);
  f.app.mode = modeConfirm;
  f.app.label = "kill work";
  EXPECT_TRUE(f.lines()[6].starts_with(" kill work (y/N)"));
  // Back to normal before the help page is drawn. Otherwise the prompt would still hold l[6],
  // where the box's top border is expected below.
  f.app.mode = modeNormal;

  f.app.pushHelp();
  l = f.lines();
  EXPECT_TRUE(l[6].starts_with("┌")) << l[6];
  EXPECT_NE(l[6].find(" Help(keys) "), std::string::npos) << l[6];
  EXPECT_TRUE(l[23].starts_with(" <usage>   <help> ")) << l[23];
  auto help = f.app.stack.back().pg->lines;
  EXPECT_EQ(help[5], "  0    :nodes");
  EXPECT_EQ(help[13], "  8    :ci");
  // The help ends with the keys of the page it was opened from, here the usage page with its
  // single key.
  EXPECT_EQ(help[help.size() - 2], "USAGE KEYS");
  EXPECT_EQ(help.back(), "  g          guard on/off");

  // Drops the help page and leaves the usage page, so that the footer checks below run on the
  // first page again.
  f.app.stack.resize(1);
  // The snapshot is copied, changed and put in place of the old one, so the one the app holds is
  // not written to.
  auto snap = std::make_shared<Snap>(*f.app.snap);
  snap->err = Error("connection refused");
  f.app.snap = snap;
  EXPECT_NE(f.lines()[23].find("the share does not answer: connection refused"), std::string::npos);
  // The snapshot still carries its error here. A flash message takes the error's place in the
  // footer, which the last check confirms by the error's absence.
  f.app.flashMsg("done", false);
  EXPECT_NE(f.lines()[23].find("done"), std::string::npos);
  EXPECT_EQ(f.lines()[23].find("does not answer"), std::string::npos);
}

// Where the header has no room for every key, the footer lists the page's
// own keys in short form, and "? help" at least, beside the message.
TEST(Frame, FooterHintsWhereTheHeaderHasNoRoom) {
  // Each case names texts the last line must hold and texts it must not. Cases without absent
  // texts leave open what else is shown. In the 40-cell case the message may be shortened and page
  // hints dropped, but "? help" has to stay.
  struct Case {
    int w, h, hints;
    std::string flash;
    std::vector<std::string> want, absent;
  } cases[] = {
      {80, 24, 3, "", {"a hint 0  b hint 1  c hint 2  ? help"}, {}},
      {100, 24, 3, "", {"? help"}, {}},
      {119, 30, 3, "", {"? help"}, {}},
      // One column of six rows: the page's keys are up there, help is not.
      {120, 30, 3, "", {"? help"}, {"a hint 0  "}},
      {80, 15, 2, "", {"a hint 0  b hint 1  ? help"}, {}},
      {40, 24, 3, "made session work", {"made session", "? help"}, {"c hint 2"}},
      {24, 24, 3, "a message much too long to fit", {"? help"}, {}},
      {200, 40, 6, "", {}, {"? help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Frame f(c.w, c.h, std::make_shared<HintsView>(c.hints));
    if (!c.flash.empty()) f.app.flashMsg(c.flash, false);
    auto last = f.lines().back();
    for (const auto& w : c.want) EXPECT_NE(last.find(w), std::string::npos) << last;
    for (const auto& a : c.absent) EXPECT_EQ(last.find(a), std::string::npos) << last;
  }
  // A pager page lists its own keys.
  Frame f(80, 24);
  f.app.pushHelp();
  EXPECT_NE(f.lines().back().find("j/k scroll  r reload  ? help"), std::string::npos) << f.lines().back();
}

// Agents that finished their turn count: in the header and in a session's
// summary, in grey.
TEST(Frame, DoneAgentsCount) {
  Frame f(100, 24);
  auto snap = std::make_shared<Snap>(*f.app.snap);
  AgentSession s;
  s.name = "work";
  s.working = 1;
  s.done = 2;
  snap->agents.sessions.push_back(s);
  f.app.snap = snap;
  // The counts for waiting and idle appear even at 0, while done is listed because it is above 0.
  // This text is 41 cells long and fits at 100 columns.
  EXPECT_NE(f.lines()[1].find("Agents: 1 working 0 waiting 0 idle 2 done"), std::string::npos) << f.lines()[1];
  // Both counts are listed, but the colour is that of the first: 116 for working. With working at
  // 0 the grey 245 of done comes through.
  EXPECT_EQ(agentSummary(&s), (std::pair<std::string, int>{"1 working, 2 done", 116}));
  s.working = 0;
  EXPECT_EQ(agentSummary(&s), (std::pair<std::string, int>{"2 done", 245}));
  // The agent's answer names the count "done".
  auto decoded = decodeAgents(Json::parse(R"({"sessions":[{"name":"work","done":3,"idle":1}],"panes":[]})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->sessions.size(), 1u);
  EXPECT_EQ(decoded->sessions[0].done, 3);
}

// The header's agents line at 80 columns keeps every count that is not 0,
// done included, in fewer words when the full ones do not fit.
TEST(Frame, TheAgentsLineKeepsItsCountsWhenNarrow) {
  // At 80 columns the usage column has 40 cells. One working and two done would need 41 with the
  // zero counts written out, so those are dropped. One each of working, waiting and idle with two
  // done is 41 without any zero, so the words become "work" and "wait" and the line shrinks to 35.
  struct Case {
    int width;
    int64_t working, waiting, idle, done;
    std::string line;
  } cases[] = {
      {100, 1, 1, 1, 2, "Agents: 1 working 1 waiting 1 idle 2 done"},
      {80, 0, 0, 0, 0, "Agents: 0 working 0 waiting 0 idle"},
      {80, 1, 0, 0, 2, "Agents: 1 working 2 done"},
      {80, 1, 1, 1, 2, "Agents: 1 work 1 wait 1 idle 2 done"},
      {80, 12, 3, 0, 10, "Agents: 12 working 3 waiting 10 done"},
      {80, 12, 3, 14, 10, "Agents: 12 work 3 wait 14 idle 10 done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Frame f(c.width, 24);
    auto snap = std::make_shared<Snap>(*f.app.snap);
    AgentSession s;
    s.name = "work";
    s.working = c.working;
    s.waiting = c.waiting;
    s.idle = c.idle;
    s.done = c.done;
    snap->agents.sessions.push_back(s);
    f.app.snap = snap;
    std::string line = f.lines()[1];
    auto at = line.find("Agents:");
    // An assertion that ends the test, because substr with npos as its start would throw.
    ASSERT_NE(at, std::string::npos) << line;
    // The count ends the usage column: the next column or the line's end follows.
    EXPECT_EQ(line.substr(at, c.line.size()), c.line) << line;
    std::string after = line.substr(at + c.line.size());
    EXPECT_TRUE(after.empty() || after[0] == ' ') << line;
  }
}

// The environment belongs to the whole process, so the variable is removed right after the first
// call. The second call then gives the coloured form to compare with, and later tests do not
// inherit the setting.
TEST(Frame, NoColorTakesTheColoursOutOfTheLogoOnly) {
  ::setenv("NO_COLOR", "", 1);
  auto plain = logo(10, 6, "1.0");
  ::unsetenv("NO_COLOR");
  auto coloured = logo(10, 6, "1.0");
  EXPECT_EQ(plain, std::vector<std::string>{"kelm>_"});
  EXPECT_NE(coloured[0], "kelm>_");
  // Five cells are one too few for the wordmark, which is left out, not cut.
  EXPECT_TRUE(logo(5, 6, "1.0").empty());
  // Sixty cells and ten rows are enough for the banner's nine rows and the version line, which is
  // padded to the same 56 cells.
  auto big = logo(60, 10, "1.0");
  EXPECT_EQ(big.size(), 10u);
  EXPECT_EQ(visibleCells(big[9]), 56u);
}

TEST(Figures, Formatters) {
  // One reading of the clock is used for all ages below, so the results do not depend on how long
  // the test runs.
  auto now = std::chrono::system_clock::now();
  int64_t ms = unix_millis(now);
  EXPECT_EQ(ago(ms - 59'000, now), "59s");
  EXPECT_EQ(ago(ms - 61 * 60'000, now), "1h");
  EXPECT_EQ(ago(ms - 47 * 3'600'000LL, now), "47h");
  EXPECT_EQ(ago(ms - 49 * 3'600'000LL, now), "2d");
  // A time ahead of now, as with two clocks that differ, reads as "0s" and not as a negative age.
  EXPECT_EQ(ago(ms + 10'000, now), "0s");
  EXPECT_EQ(ago(0, now), "");
  EXPECT_EQ(gib(1536), "1K");
  EXPECT_EQ(gib(5 << 20), "5M");
  EXPECT_EQ(gib(int64_t(3) << 29), "1.5G");
  EXPECT_EQ(gib(int64_t(2) << 40), "2.0T");
  EXPECT_EQ(stripAnsi(bar(10, 80)), "████████░░");
  EXPECT_TRUE(bar(10, 80).starts_with(fg(214)));
  // A percentage above 100 fills the gauge and no further. The grey code is still written although
  // no light cell follows it.
  EXPECT_EQ(bar(10, 120), fg(203) + repeat("█", 10) + fg(245) + std::string(kReset));
  // On a scale up to 100 the middle value lands on 3.5 of 7 and rounds up to level 4, the fifth
  // glyph.
  EXPECT_EQ(spark({0, 50, 100}, 60, 100), "▁▅█");
  EXPECT_EQ(spark({5, 5, 5}, 60, 0), "▅▅▅");
  EXPECT_EQ(spark({1, 2, 3, 4}, 2, 0), "▁█");
  AgentSession s;
  s.idle = 2;
  s.working = 1;
  EXPECT_EQ(agentSummary(&s), (std::pair<std::string, int>{"1 working, 2 idle", 116}));
  EXPECT_EQ(agentSummary(nullptr), (std::pair<std::string, int>{"", 51}));
  AgentPane p;
  p.since = ms - 5000;
  // Without a turn start the age counts from since. Once turnStartedAt is set it wins, although
  // since is the later time.
  EXPECT_EQ(turnAge(&p, now), "5s");
  p.turnStartedAt = ms - 120'000;
  EXPECT_EQ(turnAge(&p, now), "2m");
  EXPECT_EQ(plural(1, "item"), "1 item");
  EXPECT_EQ(plural(0, "item"), "0 items");
}

// The second and fourth windows have the same length, but only the one of kind "weekly" is called
// so; the other is named by its days.
TEST(Figures, LimitTexts) {
  struct Case {
    UsageWindow w;
    const char* name;
  } cases[] = {
      {{"seven_day_opus", "weekly", "Opus", 10080, 0, 0}, "weekly opus"},
      {{"seven_day", "weekly", "", 10080, 0, 0}, "weekly"},
      {{"five_hour", "session", "", 300, 0, 0}, "5 hours"},
      {{"x", "", "", 10080, 0, 0}, "7 days"},
      {{"x", "", "", 90, 0, 0}, "1h"},
      {{"odd", "", "", 0, 0, 0}, "odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(limitName(c.w), c.name);
  EXPECT_EQ(gaugeText(20, 47.5), repeat("█", 10) + repeat("░", 10));
  EXPECT_EQ(gaugeText(20, 150), repeat("█", 20));
  EXPECT_EQ(gaugeText(20, -5), repeat("░", 20));
  auto now = std::chrono::system_clock::now();
  int64_t ms = unix_millis(now);
  EXPECT_EQ(resets(ms + (3 * 60 + 7) * 60'000 + 30'000, now), "in 3h07m");
  std::string far = resets(ms + 25 * 3'600'000LL, now);
  // Only the shape of "Tue 09:05" is checked, since the day and the hour depend on the time zone
  // the test runs in.
  EXPECT_EQ(far.size(), 9u) << far;
  EXPECT_EQ(far[3], ' ');
  EXPECT_EQ(far[6], ':');
  EXPECT_EQ(resets(0, now), "");
}

CiRun drawnRun(int64_t id, std::string branch, std::string status, std::string conclusion, std::string created) {
  CiRun r;
  r.id = id;
  r.workflow = "build";
  r.branch = std::move(branch);
  r.status = std::move(status);
  r.conclusion = std::move(conclusion);
  r.createdAt = std::move(created);
  // The address ends in the id, so a test can tell from a URL which run was picked.
  r.url = "https://example.test/run/" + std::to_string(id);
  return r;
}

TEST(Ci, MarksRowsAndTimes) {
  using std::chrono::milliseconds;
  SysTime t1000{milliseconds(1000)}, t1250{milliseconds(1250)};
  CiRun r = drawnRun(1, "main", "in_progress", "", "");
  // The mark of a running job turns with the clock: 250 ms later the next glyph is shown.
  EXPECT_EQ(ciMark(&r, t1000).first, "◐ build");
  EXPECT_EQ(ciMark(&r, t1250).first, "◓ build");
  r.status = "completed";
  // Completed without a conclusion gives no mark at all, neither success nor failure.
  EXPECT_EQ(ciMark(&r, t1000), (std::pair<std::string, std::string>{"", ""}));
  r.conclusion = "cancelled";
  EXPECT_EQ(ciMark(&r, t1000), (std::pair<std::string, std::string>{"· build cancelled", fg(245)}));
  r.conclusion = "timed_out";
  EXPECT_EQ(ciMark(&r, t1000).first, "✗ build");
  r.conclusion = "success";
  EXPECT_EQ(ciMark(&r, t1000).first, "✓ build");
  EXPECT_EQ(ciMark(nullptr, t1000).first, "");

  r.startedAt = "2026-01-01T10:00:00Z";
  r.updatedAt = "2026-01-01T10:59:59.6Z";
  // 59 minutes and 59.6 seconds are rounded to whole seconds first, so this reads "1h00m" and not
  // "59m59s".
  EXPECT_EQ(took(r), "1h00m");
  r.updatedAt = "2026-01-01T10:03:05Z";
  EXPECT_EQ(took(r), "3m05s");
  r.startedAt = "soon";
  EXPECT_EQ(took(r), "");

  Snap s;
  CiCheckout a{"ok", "me/app", "main", "https://example.test/app", {}};
  for (int i = 0; i < 12; ++i)
    a.runs.push_back(
        drawnRun(100 + i, "main", "completed", "success", "2026-01-01T09:0" + std::to_string(i % 10) + ":00Z"));
  // The newest run of this checkout, but on another branch and last in the list.
  a.runs.push_back(drawnRun(200, "other", "completed", "success", "2026-01-01T12:00:00Z"));
  CiCheckout b = a;  // the same repository in a second window: its first five show once
  b.runs.assign(a.runs.begin(), a.runs.begin() + 5);
  b.runs.insert(b.runs.begin(), drawnRun(300, "main", "in_progress", "", "2026-01-01T10:00:00Z"));
  b.runs.push_back(drawnRun(301, "main", "completed", "failure", "2026-01-01T11:00:00Z"));
  s.ci["work|1"] = a;
  s.ci["work|2"] = b;
  auto rows = ciRows(s);
  // Runs 300 and 301 come from the second window and five from the first. The five runs both
  // windows hold are counted once, under work:1.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].run.id, 300);  // running sorts above a later finished run
  EXPECT_EQ(rows[0].where, "work:2");
  EXPECT_EQ(rows[1].run.id, 301);
  for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(rows[i].where, "work:1");

  EXPECT_EQ(ciURL(s, "work", 1), "https://example.test/run/100");
  // With no run on the checkout's branch there is no window run, and the URL falls back from the
  // run to the checkout's own. A window without a checkout, like 9, gives an empty text.
  s.ci["work|1"].branch = "feature";
  EXPECT_EQ(windowRun(s, "work", 1), nullptr);
  EXPECT_EQ(ciURL(s, "work", 1), "https://example.test/app");
  EXPECT_EQ(ciURL(s, "work", 9), "");
}

TEST(Ci, OpenCommandByPlace) {
  std::map<std::string, std::string> env;
  // Reads env by reference, so each entry set below counts from the next call on. An absent name
  // reads as an empty string.
  auto look = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
  const std::string u = "https://example.test";
  EXPECT_EQ(openCommand("linux", look, u), std::nullopt);
  env["DISPLAY"] = ":0";
  EXPECT_EQ(openCommand("linux", look, u), (std::vector<std::string>{"xdg-open", u}));
  EXPECT_EQ(openCommand("darwin", look, u), (std::vector<std::string>{"open", u}));
  EXPECT_EQ(openCommand("windows", look, u), (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", u}));
  EXPECT_EQ(openCommand("plan9", look, u), std::nullopt);
  // A session over SSH gives no command even where the system has one, as a browser would open on
  // the far machine.
  env["SSH_TTY"] = "/dev/pts/3";
  EXPECT_EQ(openCommand("darwin", look, u), std::nullopt);
}

}  // namespace
}  // namespace kelm::tui
