/*
 * Checks reading a pane's scrollback and switching one client's view into UI mode, first through
 * two pure helpers and then against a running tmux. The pure tests feed strings and numbers to
 * parseHistoryState and historyStart and need no server. The live tests build sessions and views,
 * call the Tmux methods, and compare the answers with what tmux itself reports through value and
 * raw. A pane's program writes on its own time, so the tests that read a screen wait with
 * eventually first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kelm/base/format.hpp"
#include "kelm/mux/capability.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
using kelm::testkit::eventually;
using kelm::testkit::TmuxServer;

TEST(TmuxHistory, ParseHistoryState) {
  // A double space and a tab each count as one separator, so this still splits into eight numbers.
  auto h = internal::parseHistoryState("80 24 0 1 1  120\t3 4");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Width, 80);
  EXPECT_EQ(h->Height, 24);
  EXPECT_FALSE(h->Alt);
  EXPECT_TRUE(h->Mouse);
  EXPECT_TRUE(h->InMode);
  EXPECT_EQ(h->HistorySize, 120);
  EXPECT_EQ(h->CursorX, 3);
  EXPECT_EQ(h->CursorY, 4);
  // Seven fields, nine fields, a lone "-", a letter and an empty answer: one bad field rejects the
  // whole answer, so no half-filled state comes back.
  for (auto bad : {"80 24 0 1 1 120 3", "80 24 0 1 1 120 3 4 5", "80 24 - 1 1 120 3 4", "80 24 0 1 1 120 3 x", ""})
    EXPECT_FALSE(internal::parseHistoryState(bad)) << quote(bad);
}

TEST(TmuxHistory, HistoryStart) {
  // The line count is clamped to 1..10000 before it is compared with the history: 20000 and 50000
  // give -10000, while 0 and -5 lines both become 1 and give -1.
  struct Case {
    long long history, lines, want;
  } cases[] = {
      {0, 2000, 0}, {20000, 50000, -10000}, {30, 2000, -30}, {100, 0, -1}, {100, -5, -1}, {100, 40, -40},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::historyStart(c.history, c.lines), c.want) << c.history << " " << c.lines;
}

class TmuxHistoryLive : public TmuxServer {};

TEST_F(TmuxHistoryLive, MoreLinesThanExistGiveWhatExistsAndTheScreen) {
  // Sixty numbers and a red line overflow the 24 rows, which pushes the first ones into
  // scrollback; cat then keeps the pane alive.
  newSession("work", {"sh", "-c", "seq 1 60; printf '\\033[31mred\\033[0m\\n'; exec cat"});
  newSession("other");
  std::string pane = value("=work:", "#{pane_id}");
  ASSERT_TRUE(eventually([&] { return value(pane, "#{history_size}") != "0"; }));
  std::string history = value(pane, "#{history_size}");

  auto h = tmux->PaneHistory(ctx, "work", pane, 2000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->String(), pane + " 80x24 alt=false mouse=false history=" + history);
  EXPECT_EQ(std::to_string(h->HistorySize), history);
  EXPECT_TRUE(h->Text.starts_with("1\n2\n3\n")) << h->Text.substr(0, 40);
  EXPECT_NE(h->Text.find("59\n60\n"), std::string::npos);
  EXPECT_NE(h->Text.find("\x1b[31mred"), std::string::npos) << "colours are kept";
  EXPECT_EQ(h->Pane, pane);
  EXPECT_EQ(Json(*h).dump().find("\"inMode\":false") != std::string::npos, true);

  auto few = tmux->PaneHistory(ctx, "work", pane, 5);
  ASSERT_TRUE(few);
  EXPECT_FALSE(few->Text.starts_with("1\n")) << "only five lines of scrollback";
  EXPECT_LT(few->Text.size(), h->Text.size());

  std::string otherPane = value("=other:", "#{pane_id}");
  EXPECT_FALSE(tmux->PaneHistory(ctx, "work", otherPane, 10)) << "a pane of another session";
  // The pane does exist in "work", but its prefix names another session, and that mismatch alone
  // is refused.
  EXPECT_FALSE(tmux->PaneHistory(ctx, "work", "other:" + pane, 10));
  EXPECT_TRUE(tmux->PaneHistory(ctx, "work", "work:" + pane, 10)) << "qualified with its own session";
  EXPECT_FALSE(tmux->PaneHistory(ctx, "bad name", pane, 10));
  EXPECT_FALSE(tmux->PaneHistory(ctx, "work", "1.0", 10));
}

TEST_F(TmuxHistoryLive, EmptyScrollbackGivesTheScreen) {
  newSession("work", {"sh", "-c", "echo hello; exec cat"});
  std::string pane = value("=work:", "#{pane_id}");
  ASSERT_TRUE(eventually([&] { return raw({"capture-pane", "-p", "-t", pane}).value_or("").starts_with("hello"); }));
  auto h = tmux->PaneHistory(ctx, "work", pane, 2000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->HistorySize, 0);
  EXPECT_TRUE(h->Text.starts_with("hello\n"));
  // With no history the capture starts at row 0, so there is one newline for each of the 24 screen
  // rows.
  EXPECT_EQ(std::count(h->Text.begin(), h->Text.end(), '\n'), 24) << "the visible screen only";
}

TEST_F(TmuxHistoryLive, UIModeChangesOnlyTheClientsView) {
  newSession("work");
  newView("work__ab12", "work");
  newView("work__cd34", "work");
  // Reads an option as set on the session itself: an empty answer means it is inherited, and "?"
  // keeps a failed command from passing as unset.
  auto local = [&](const std::string& s, const std::string& opt) {
    return std::string(trim(raw({"show-options", "-t", "=" + s + ":", opt}).value_or("?")));
  };
  ASSERT_TRUE(tmux->SetUIMode(ctx, "work", "ab12", true));
  EXPECT_EQ(local("work__ab12", "status"), "status off");
  EXPECT_EQ(local("work__ab12", "mouse"), "mouse on");
  EXPECT_EQ(local("work", "status"), "");
  EXPECT_EQ(local("work__cd34", "mouse"), "");
  // Turning the mode off removes the view's own values instead of writing opposite ones, so both
  // read as unset again.
  ASSERT_TRUE(tmux->SetUIMode(ctx, "work", "ab12", false));
  EXPECT_EQ(local("work__ab12", "status"), "");
  EXPECT_EQ(local("work__ab12", "mouse"), "");

  EXPECT_FALSE(tmux->SetUIMode(ctx, "work", "", true));
  EXPECT_FALSE(tmux->SetUIMode(ctx, "work", "AB", true));
  EXPECT_FALSE(tmux->SetUIMode(ctx, "bad name", "ab12", true));
  EXPECT_FALSE(tmux->SetUIMode(ctx, "work", "ab1", true)) << "no view yet, and no other view by prefix";
  EXPECT_EQ(local("work__ab12", "status"), "");
  // The view exists on this socket and the names are valid, so the refusal has to come from the
  // backend not being grouped.
  Tmux psmux(tmux->Command(), "", {socket, true});
  EXPECT_FALSE(psmux.SetUIMode(ctx, "work", "ab12", true));
  EXPECT_EQ(local("work__ab12", "status"), "");
}

}  // namespace
