// Recipients and the wording of every typed line.

#include <gtest/gtest.h>

#include "kelm/orch/maillines.hpp"
#include "kelm/orch/stops.hpp"

using namespace kelm;
using namespace kelm::orch;

namespace {

// The tree is %1 over %2 over %3, with %2 done. %4 has a run of its own inside the first one, and
// %5 has its parent on another machine. The "bad" sent time of %3 and the missing field of %7 test
// the parser.
const char* kListing =
    "%1\tr-00000001\t\tcoordinator\t\t\t\t0\t\n"
    "%2\tr-00000001\t\tworker\t%1\tlead\t1\t0\t\n"
    "%3\tr-00000001\t\tworker\t%2\talice\t\tbad\t1\n"
    "%4\tr-00000002\tr-00000001\tcoordinator\t\tcoord-b\t\t17\t\n"
    "%5\tr-00000001\t\tworker\tpc/%9\tfar\t\t0\t\n"
    "%6\tr-00000001\t\tworker\t%5\tfarchild\t\t0\t\n"
    "%7\tr-1\tr-1\tworker\t%1\tseven\t\n";  // 7 fields: skipped

// The run is the one %1 leads in kListing, so the run check passes unless a case changes it.
Event event(std::string kind, std::string from, std::vector<std::string> up, std::string to = "") {
  Event e;
  e.kind = std::move(kind);
  e.run = "r-00000001";
  e.from = std::move(from);
  e.up = std::move(up);
  e.to = std::move(to);
  return e;
}

}  // namespace

TEST(MailLines, ParseAndOwners) {
  MailPanes panes = parseMailPanes(kListing);
  ASSERT_EQ(panes.size(), 6u);
  // "bad" is no number, so the time falls back to 0 and the rest of the line is still used.
  EXPECT_EQ(panes["%3"].Sent, 0);
  EXPECT_TRUE(panes["%3"].Adopted);
  EXPECT_EQ(panes["%4"].Sent, 17);
  EXPECT_EQ(panes["%1"].call(), "coordinator");
  EXPECT_EQ(panes["%3"].call(), "alice");
  EXPECT_EQ(callName(panes, "%9"), "");

  // %8 and %9 are neither followed nor listed; the cases use them as panes that are gone.
  std::set<std::string> followed{"%1", "%2", "%3", "%4", "%5", "%6"};
  auto owner = mailOwner(panes, [&](const std::string& p) {
    return std::pair<std::string, int64_t>(followed.count(p) ? "idle" : "", 1);
  });
  struct Case {
    const char* what;
    Event e;
    std::string want;
  } cases[] = {
      {"done past a parent that is done", event("done", "%3", {"%2"}), "%1"},
      {"the up chain guides past a pane gone from tmux", event("done", "%3", {"%8", "%1"}), "%1"},
      {"no up: from the to", event("idle", "%3", {}, "%2"), "%1"},
      {"the nearest live pane that is not done", event("done", "%6", {"%5"}), "%5"},
      {"a send to a done pane still goes there", event("send", "%1", {}, "%2"), "%2"},
      {"a send to a pane without an agent goes nowhere", event("send", "%1", {}, "%9"), ""},
      {"the in-run counts", event("idle", "%3", {"%4"}), "%4"},
      {"no addressee", event("idle", "%3", {}), ""},
  };
  for (auto& c : cases) EXPECT_EQ(owner(c.e), c.want) << c.what;
  // With %5 no longer followed, the walk from it climbs to its parent pc/%9 and ends at the slash.
  followed.erase("%5");
  EXPECT_EQ(owner(event("done", "%6", {"%5"})), "") << "the walk meets pc/%9";
  // %4 is live and addressed directly, but neither its run nor its in-run is r-00000003, so even a
  // send finds nobody.
  Event other = event("send", "%1", {}, "%4");
  other.run = "r-00000003";
  EXPECT_EQ(owner(other), "");
}

TEST(MailLines, Wording) {
  Event done = event("done", "%4", {"%2"}, "%2");
  done.fromName = "alice";
  done.toName = "lead";
  done.title = "the parser is fixed";
  done.outcome = "failed";
  // The recipient is the addressee %2 here, so "under lead" is left out; the next check sends the
  // same event to %1 and gets it.
  EXPECT_EQ(mailLine("%2", 0, done), "[kelm] worker alice (%4) is done and failed: the parser is fixed -- kelm worker read %4");
  EXPECT_EQ(mailLine("%1", 0, done),
            "[kelm] worker alice (%4, under lead) is done and failed: the parser is fixed -- kelm worker read %4");
  // Without a title the colon goes too, and a worker without a name is shown as "?".
  done.title.clear();
  done.outcome.clear();
  done.fromName.clear();
  EXPECT_EQ(mailLine("%2", 0, done), "[kelm] worker ? (%4) is done -- kelm worker read %4");

  Event idle = event("idle", "%4", {"%2"}, "%2");
  idle.fromName = "alice";
  EXPECT_EQ(mailLine("%2", 0, idle), "[kelm] worker alice (%4) ended its turn without kelm worker done -- kelm worker read %4");
  idle.stopReason = "cancelled";
  EXPECT_EQ(mailLine("%2", 0, idle),
            "[kelm] worker alice (%4) was interrupted at its pane, without kelm worker done -- kelm worker read %4");
  idle.stopReason = "error";
  EXPECT_EQ(mailLine("%2", 0, idle), "[kelm] worker alice (%4) stopped on an error -- kelm worker read %4");
  // The reason is quoted, so its own quotes come out escaped within the line.
  idle.why = "bad \"input\"";
  EXPECT_EQ(mailLine("%2", 0, idle),
            "[kelm] worker alice (%4) stopped on an error: \"bad \\\"input\\\"\" -- kelm worker read %4");
  // No reset time is set yet, which gives the general ending about the limit; the check after it
  // sets one a minute ahead.
  idle.stopReason = "_limit";
  idle.why = "You've hit your limit";
  EXPECT_EQ(mailLine("%2", 0, idle),
            "[kelm] worker alice (%4) stopped at its usage limit: \"You've hit your limit\" -- nothing to read; it "
            "takes work again once the limit resets");
  // One clock reading serves both the call and the expected text, so the two cannot fall on
  // different sides of a minute.
  ZonedTime now = zonedNow();
  idle.resetsAt = now.ms + 60'000;
  EXPECT_EQ(mailLine("%2", now.ms, idle),
            "[kelm] worker alice (%4) stopped at its usage limit: \"You've hit your limit\" -- nothing to read; it "
            "takes work again after " + ResetsLine(idle.resetsAt, now));

  EXPECT_EQ(pointerLine(1), "[kelm] 1 message for you -- kelm worker inbox");
  EXPECT_EQ(pointerLine(2), "[kelm] 2 messages for you -- kelm worker inbox");
}
