// The run log's texts: local times around midnight, the handoff labels'
// sides and their fall-backs, turn ends, kinds, links, names and notices.
#include <gtest/gtest.h>

#include <ctime>

#include "desktop/app/views/graph/runlog.hpp"

namespace {

using namespace varlith::runlog;

// Unix milliseconds of a local time `days` from today.
std::int64_t local_ms(int days, int h, int m, int s) {
  // The day offset may leave tm_mday outside the month, and mktime normalises it: with days = -1
  // on the 1st, mday is 0 and the result is the last day of the month before.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = s;
  // A negative flag makes mktime find out whether daylight saving holds on the target day. Keeping
  // today's flag would put the result an hour off when the clocks change between the two days.
  tm.tm_isdst = -1;
  return std::int64_t(std::mktime(&tm)) * 1000;
}

// Builds the date part of an expected text from the instant itself, since the tests run relative
// to today and the month and day can't be written as constants.
std::string month_day(std::int64_t ms, const char* pattern) {
  std::time_t t = ms / 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

TEST(RunLog, TimesAroundLocalMidnight) {
  // Five seconds past midnight, so that 00:00:01 is four seconds back but the same day, while
  // 23:59:58 is only seven seconds back and already another day. The calendar day has to decide
  // the form, not the time elapsed.
  auto now = local_ms(0, 0, 0, 5);
  auto yesterday = local_ms(-1, 23, 59, 58);
  EXPECT_EQ(format_event_time(local_ms(0, 0, 0, 1), now), "00:00:01");
  EXPECT_EQ(format_event_time(yesterday, now), month_day(yesterday, "%m-%d") + " 23:59");
  // Still inside the second 23:59:58, so the extra milliseconds must not round the label up into
  // the next minute or day.
  EXPECT_EQ(format_event_time(yesterday + 999, now), month_day(yesterday, "%m-%d") + " 23:59");

  // Zero and negative instants mean no reset time here, although -5 ms does have a local time of
  // its own.
  EXPECT_EQ(format_reset_time(0, now), "");
  EXPECT_EQ(format_reset_time(-5, now), "");
  // The 30 seconds are dropped, not rounded: 17:04:30 reads as 17:04.
  EXPECT_EQ(format_reset_time(local_ms(0, 17, 4, 30), now), "17:04");
  auto tomorrow = local_ms(1, 9, 5, 0);
  // A fixed table, because strftime's %b follows the locale and the label's month names are
  // English in any locale. std::to_string below gives the day without a leading zero, while the
  // hour keeps its own.
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = tomorrow / 1000;
  std::tm tm{};
  localtime_r(&tt, &tm);
  EXPECT_EQ(format_reset_time(tomorrow, now), std::string(months[tm.tm_mon]) + " " + std::to_string(tm.tm_mday) + " 09:05");
  // The far ends of the range still have a local form here (the year fits
  // the C library's int): another day, no overflow on the way.
  EXPECT_EQ(format_event_time(INT64_MAX, now).size(), 11u);
  // Eleven characters are the "%m-%d %H:%M" form, 5 + 1 + 5. INT64_MIN milliseconds lie about 292
  // million years back, so the year still fits tm_year.
  EXPECT_EQ(format_event_time(INT64_MIN, now).size(), 11u);
  // The extreme value is now the reference instant: the event must still count as on another day
  // and take the dated form.
  EXPECT_EQ(format_event_time(now, INT64_MIN).size(), 11u);
}

TEST(RunLog, TurnEndsAndKinds) {
  // Noon leaves 15:30 on the same local day, so the usage limit's reset shows as a bare time
  // without a date.
  auto now = local_ms(0, 12, 0, 0);
  struct Case {
    std::string kind, reason;
    std::int64_t resets;
    std::string detail;
  } cases[] = {
      {"idle", "error", 0, "stopped on an error"},
      {"idle", "cancelled", 0, "was interrupted at its pane"},
      {"idle", "_limit", 0, "stopped at its usage limit"},
      {"idle", "_limit", local_ms(0, 15, 30, 0), "stopped at its usage limit until 15:30"},
      {"idle", "limit", local_ms(0, 15, 30, 0), "ended its turn without kelm worker done"},
      {"idle", "", 0, "ended its turn without kelm worker done"},
      {"delivered", "", 0, "the line"},
      {"send", "", 0, "the title"},
  };
  // Each event carries both a text and a title, so the detail shows which field its kind picks:
  // "delivered" the text, "send" the title, "idle" neither. Among the idle cases "limit" without
  // the underscore is no known reason and gets the plain ending, even with a reset time set.
  for (auto& c : cases) {
    OrchEvent e;
    e.kind = c.kind, e.stopReason = c.reason, e.resetsAt = c.resets, e.text = "the line", e.title = "the title";
    EXPECT_EQ(event_detail(e, now), c.detail) << c.kind << " " << c.reason;
  }
  // The outcome has three values: only an explicit false marks a failure, and an absent one leaves
  // the kind bare. A delivered event reads "told" even when its outcome is false.
  struct Kind {
    std::string kind;
    std::optional<bool> ok;
    std::string label;
  } kinds[] = {{"delivered", false, "told"}, {"delivered", std::nullopt, "told"}, {"send", false, "send ✗"},
               {"send", true, "send"},       {"adopt", std::nullopt, "adopt"}};
  for (auto& k : kinds) {
    OrchEvent e;
    e.kind = k.kind, e.ok = k.ok;
    EXPECT_EQ(event_kind_label(e), k.label);
  }
}

TEST(RunLog, HandoffLabels) {
  Names panes{{"%4", "w1"}}, machines{{"studio", "Studio"}};
  // With no names given, the reference itself supplies both halves: "main-pc/%12" splits into the
  // pane "%12" and the machine "main-pc". In the next check the machine's half is looked up and
  // "studio" becomes "Studio".
  EXPECT_EQ(party_label("main-pc/%12", "", std::nullopt, {}, {}), "%12 · main-pc");
  EXPECT_EQ(party_label("studio/%2", "", std::nullopt, {}, machines), "%2 · Studio");
  EXPECT_EQ(party_label("%4", "", std::string("studio"), panes, machines), "w1 · Studio");
  // An empty machine counts as none, so no " · " is left hanging after the name.
  EXPECT_EQ(party_label("%4", "", std::string(""), panes, machines), "w1");

  // Starts from a default event, so a case sets only the fields it is about and the rest test the
  // fall-backs.
  auto ev = [](auto f) {
    OrchEvent e;
    f(e);
    return e;
  };
  using varlith::core::Side;
  // The sender falls back in steps: an event with nothing set reads "kelm", then `by` is used,
  // looked up among the machine names ("studio" gives "Studio"). The event's own machine belongs
  // to the recipient's side, as in "%1 → w1 · Studio". A side with neither name nor pane is shown
  // by its machine alone, without repeating it after a dot.
  struct Case {
    OrchEvent e;
    std::string label;
  } cases[] = {
      {ev([](OrchEvent&) {}), "kelm"},
      {ev([](OrchEvent& e) { e.by = "app"; }), "app"},
      {ev([](OrchEvent& e) { e.by = "studio"; }), "Studio"},
      {ev([](OrchEvent& e) { e.from = "%1", e.fromName = "lead"; }), "lead"},
      {ev([](OrchEvent& e) { e.from = "%1", e.to = "%4", e.machine = "studio"; }), "%1 → w1 · Studio"},
      // A machine-qualified sender: the plain recipient gets no machine.
      {ev([](OrchEvent& e) { e.from = "main-pc/%3", e.to = "%4", e.machine = "studio"; }), "%3 · main-pc → w1"},
      // `to` before `recipient`, `sender` before `from`.
      {ev([](OrchEvent& e) {
         e.from = "%1", e.to = "%4";
         e.sender = Side{"boss", "%9", ""};
         e.recipient = Side{"other", "%8", ""};
       }),
       "boss → w1"},
      {ev([](OrchEvent& e) { e.by = "app", e.recipient = Side{"", "", "studio"}; }), "app → Studio"},
      {ev([](OrchEvent& e) { e.sender = Side{"", "", "studio"}, e.recipient = Side{"w2", "%5", "studio"}; }),
       "Studio → w2 · Studio"},
  };
  for (auto& c : cases) EXPECT_EQ(handoff_label(c.e, panes, machines), c.label);
}

TEST(RunLog, LinksNamesAndLabels) {
  // The run and hash are the same for every event, so they turn up only in the links that carry
  // them: the run in a sent target, the hash in a document.
  auto ev = [](std::string kind, std::string doc, std::string file, std::string sent, std::string text) {
    OrchEvent e;
    e.kind = kind, e.doc = doc, e.file = file, e.sent = sent, e.text = text, e.run = "r1", e.sha256 = "ab";
    return e;
  };
  // The kind is looked at before the document and the file: both are set here, yet a delivered
  // event links to its typed line. With an empty text it links to nothing rather than falling
  // through to them.
  EXPECT_EQ(event_link(ev("delivered", "d", "f", "", "hi")), EventLink(link::TypedLine{}));
  EXPECT_EQ(event_link(ev("delivered", "d", "f", "", "")), EventLink(link::Nothing{}));
  EXPECT_EQ(event_link(ev("send", "", "", "", "")), EventLink(link::Nothing{}));
  // Both a file and a sent text are set, and the file wins.
  EXPECT_EQ(event_link(ev("send", "", "a.md", "s.txt", "")), EventLink(link::ToTarget{FileTarget{"a.md"}}));
  EXPECT_EQ(event_link(ev("send", "", "", "s.txt", "")), EventLink(link::ToTarget{SentTarget{"r1", "s.txt"}}));
  EXPECT_EQ(event_link(ev("send", "d1", "", "", "")), EventLink(link::Doc{"d1", "ab", std::nullopt}));
  // A document doesn't hide the sent text: the link carries it as the optional target, which the
  // case above leaves empty.
  EXPECT_EQ(event_link(ev("send", "d1", "", "s.txt", "")), EventLink(link::Doc{"d1", "ab", SentTarget{"r1", "s.txt"}}));

  using varlith::core::Side;
  std::vector<OrchEvent> events(4);
  events[0].sender = Side{"side-name", "%1", ""};
  events[0].recipient = Side{"remote", "%7", "studio"};
  events[1].from = "%1", events[1].fromName = "lead";
  events[2].from = "%1", events[2].fromName = "lead2", events[2].to = "%2", events[2].toName = "w1";
  events[3].sender = Side{"late", "%2", ""};
  events[3].recipient = Side{"r3", "%3", ""};
  // "%1" first gets "side-name" from a side, then "lead" and "lead2" from the events' own names,
  // the last one staying. "%2" keeps "w1" because the later side name "late" may only fill a gap,
  // and "%3" is such a gap. "%7" is left out, as its side is on the machine "studio".
  EXPECT_EQ(collect_pane_names(events), (Names{{"%1", "lead2"}, {"%2", "w1"}, {"%3", "r3"}}));

  // The two lengths around the limit: 80 characters stay whole, 81 (78 + 2 + 1) are cut. The cut
  // falls by the space after the y's, and the expected label has no space before its "…".
  std::string long80(80, 'x'), long81 = std::string(78, 'y') + " z" + "q";
  std::map<std::string, std::string> objectives{{"a", "\n  \n  fix the build  \nmore"}, {"b", " \t\n "},
                                                {"c", long80}, {"d", long81}};
  // The label is the first line that isn't blank, trimmed. An objective of blanks only, or an id
  // without an objective, gives the id back.
  EXPECT_EQ(varlith::runlog_label("a", objectives), "fix the build");
  EXPECT_EQ(varlith::runlog_label("b", objectives), "b");
  EXPECT_EQ(varlith::runlog_label("zz", objectives), "zz");
  EXPECT_EQ(varlith::runlog_label("c", objectives), long80);
  EXPECT_EQ(varlith::runlog_label("d", objectives), std::string(78, 'y') + "…");
}

TEST(RunLog, HistoryNotices) {
  // The three agents differ in what the message needs: which machine it speaks of, and the
  // version, where an empty one is worded as "an old one".
  AgentCapability old_here{"0.9", false, true}, old_there{"", false, false}, fresh{"1.2", true, true};
  std::string here = "This machine's kelm agent (0.9) does not record a run's history; kelm upgrade, then restart kelm";
  std::string there =
      "That machine's kelm agent (an old one) does not record a run's history; kelm upgrade there, then restart kelm";
  // The cases fix the order of precedence. Shown events win over an old agent, and so does having
  // no run in view. An old agent comes before both "nothing yet" and a local program lacking the
  // command, while the state Other ignores the agent.
  struct Case {
    HistoryState state;
    bool run;
    std::size_t shown;
    std::optional<AgentCapability> agent;
    HistoryNotice notice;
  } cases[] = {
      {state::Loaded{true}, true, 3, old_here, {Notice::ShowEvents, ""}},
      {state::Loaded{true}, true, 0, std::nullopt, {Notice::NothingShown, ""}},
      {state::Loaded{false}, false, 0, old_here, {Notice::NoRun, ""}},
      {state::Loaded{false}, true, 0, old_here, {Notice::AgentTooOld, here}},
      {state::Loaded{false}, true, 0, old_there, {Notice::AgentTooOld, there}},
      {state::Loaded{false}, true, 0, fresh, {Notice::NothingYet, ""}},
      {state::NoHistoryCommand{"kelm 0.8.1"}, true, 0, std::nullopt, {Notice::LocalKelmTooOld, "kelm 0.8.1"}},
      {state::NoHistoryCommand{"kelm 0.8.1"}, true, 0, old_there, {Notice::AgentTooOld, there}},
      {state::Other{}, true, 0, old_here, {Notice::Other, ""}},
  };
  for (auto& c : cases) EXPECT_EQ(history_notice(c.state, c.run, c.shown, c.agent), c.notice) << int(c.notice.notice);
  // The numbers themselves are checked, so giving an enumerator another value fails here even if
  // the cases above still pass.
  EXPECT_EQ(int(Notice::NoRun), 0);
  EXPECT_EQ(int(Notice::LocalKelmTooOld), 4);
}

}  // namespace
