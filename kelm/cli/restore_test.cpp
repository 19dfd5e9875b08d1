/*
 * Pins down the exact wording the restore command shows: the summary line, the line for each pane,
 * the length of a printed time, and the notice after an automatic restore. The first test calls
 * the text functions directly with hand-built values. The second goes through a store on disk,
 * because the notice depends on a saved marker and on whether that marker has already been shown.
 */
#include "kelm/cli/restore.hpp"

#include <gtest/gtest.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/cli/colours_test.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace kelm::cli;

using kelm::clitest::D, kelm::clitest::Y, kelm::clitest::R;

TEST(RestoreCommand, SummariesAndPaneLines) {
  struct Case {
    int run, typed, noRecord, shown;
    bool would;
    std::string text;
  } cases[] = {
      {0, 0, 0, 0, false, "resumed 0 agents"},
      {1, 0, 0, 0, true, "would resume 1 agent"},
      {2, 3, 1, 1, false,
       "resumed 2 agents; typed at their prompt 3 (1 with no record of their conversation here); 1 other program left for "
       "you to start again"},
      {0, 1, 0, 2, true, "would resume 0 agents; would only type 1; 2 other programs left for you to start again"},
  };
  for (const auto& c : cases) EXPECT_EQ(resumeSummary(c.run, c.typed, c.noRecord, c.shown, c.would), c.text);

  restore::Pane p;
  p.command = "htop";
  restore::Decision run{"run", "claude --resume x", "", false, {"--foo", "--bar"}};
  EXPECT_EQ(paneLine("s", "w", p, run),
            "    " + D + "s:w" + R + "  would run: claude --resume x\n" + D + "      left out: --foo --bar" + R + "\n");
  restore::Decision typed{"type", "codex resume --last", "no conversation id in the snapshot", false, {}};
  EXPECT_EQ(paneLine("s", "w", p, typed),
            D + "    s:w  typed, not run: codex resume --last — no conversation id in the snapshot" + R + "\n");
  EXPECT_EQ(paneLine("s", "w", p, {"command", "", "", false, {}}),
            D + "    s:w  was running \"htop\" — shown, not started" + R + "\n");
  // The arguments replace the command name in the text rather than follow it, so the line reads
  // "htop -d 5" and not "htop htop -d 5".
  p.args = "htop -d 5";
  EXPECT_EQ(paneLine("s", "w", p, {"command", "", "", false, {}}),
            D + "    s:w  was running \"htop -d 5\" — shown, not started" + R + "\n");
  EXPECT_EQ(paneLine("s", "w", p, {}), "");

  // Only lengths are compared, so the test holds at any hour: 8 characters for the present moment,
  // 16 for 24 hours earlier.
  int64_t now = unix_millis();
  EXPECT_EQ(when(now).size(), 8u);
  EXPECT_EQ(when(now - int64_t(24) * 3600 * 1000).size(), 16u);
}

TEST(RestoreCommand, TheNoteAfterAnAutomaticRestoreIsGivenOnce) {
  // The temporary home has to exist first, since the store's path is built inside it and
  // restoreNotice() takes no path of its own.
  testkit::TempUserHome home;
  restore::Store store{home.path + "/.varlith/snapshots", 0};
  EXPECT_EQ(restoreNotice(), "") << "no marker";
  struct Case {
    int resumed, waiting, agents;
    std::string tail;
  } cases[] = {
      {2, 2, 4, "; 2 agents resumed, 2 more at its prompt"},
      {1, 0, 1, "; 1 agent resumed"},
      {0, 1, 3, "; 3 agents waiting at its prompt to resume"},
      {0, 0, 0, ""},
  };
  // Each round saves a fresh marker over one already shown, which makes the notice due again. In
  // the third case nothing was resumed, so the tail counts the 3 agents and not the 1 waiting.
  for (const auto& c : cases) {
    restore::Marker m;
    m.autoRestore = true;
    m.stoppedAt = unix_millis();
    m.sessions = {"work", "notes"};
    m.resumed = c.resumed;
    m.waiting = c.waiting;
    m.agents = c.agents;
    ASSERT_TRUE(store.SetMarker(m));
    std::string note = restoreNotice();
    EXPECT_TRUE(note.starts_with(Y + "  tmux stopped at ")) << note;
    EXPECT_NE(note.find(" — kelm restored 2 sessions (work, notes)" + c.tail + R + "\n" + D +
                        "  other programs were not started again; kelm restore --list shows the snapshots" + R + "\n"),
              std::string::npos)
        << note;
    EXPECT_TRUE(store.Marker()->shown);
    EXPECT_EQ(restoreNotice(), "") << "once";
  }
  restore::Marker manual;
  manual.sessions = {"work"};
  ASSERT_TRUE(store.SetMarker(manual));
  EXPECT_EQ(restoreNotice(), "") << "never after a restore the user asked for";
}

}  // namespace
