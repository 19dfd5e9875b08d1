// Stop reasons, limit lines and reset times, against tables of cases.

#include <gtest/gtest.h>

#include "kelm/orch/stops.hpp"
#include "kelm/orch/zones.hpp"

using namespace kelm::orch;

namespace {

// A moment given as a local time in a zone.
int64_t at(const std::string& zone, int y, int mo, int d, int h, int mi) {
  // The zone and time must be ones momentOf can resolve, as its result is read without a check.
  return *momentOf(LocalTime{y, mo, d, h, mi, 0}, zone);
}

}  // namespace

// Lines that name a zone must be read in it and the others in now.zone, so the moments are built
// from Berlin time while now.zone is UTC. An expected 0 stands for a line whose time cannot be
// read.
TEST(Stops, ResetTimes) {
  const std::string berlin = "Europe/Berlin";
  // 10:00 in Berlin on 16 Dec 2026 (UTC+1).
  ZonedTime now{at(berlin, 2026, 12, 16, 10, 0), "UTC"};
  // An hour past 3pm in Berlin, so the same "resets 3pm" line that gives the 16th for now gives
  // the 17th here.
  ZonedTime late{at(berlin, 2026, 12, 16, 16, 0), "UTC"};
  // Noon close to the year's end: "Jan 5" and "sept 30" must roll into 2027, while 1am of the same
  // day, 11 hours past, must stay in 2026.
  ZonedTime dec{at("UTC", 2026, 12, 28, 12, 0), "UTC"};
  struct Case {
    const char* line;
    ZonedTime now;
    int64_t want;
  } cases[] = {
      {"limit |1767225600 ", now, 1767225600000LL},
      {"try again in 2 hours and 30 minutes.", now, now.ms + 9000 * 1000LL},
      {"try again in 1d 3h 5m", now, now.ms + (86400 + 3 * 3600 + 300) * 1000LL},
      {"try again in a while", now, 0},
      {"resets 3pm (Europe/Berlin)", now, at(berlin, 2026, 12, 16, 15, 0)},
      {"resets 3pm (Europe/Berlin)", late, at(berlin, 2026, 12, 17, 15, 0)},
      {"resets at 12am", now, at("UTC", 2026, 12, 17, 0, 0)},
      {"resets 12pm", now, at("UTC", 2026, 12, 16, 12, 0)},
      {"resets 9:05pm.", now, at("UTC", 2026, 12, 16, 21, 5)},
      {"resets Jan 5, 9am", dec, at("UTC", 2027, 1, 5, 9, 0)},
      {"resets Dec 28 at 1am", dec, at("UTC", 2026, 12, 28, 1, 0)},
      {"try again at sept 30 at 11am", dec, at("UTC", 2027, 9, 30, 11, 0)},
      {"resets 3pm (PST)", now, 0},
      {"resets 15:00", now, 0},
      {"resets 13pm", now, 0},
      {"resets ma 5 3pm", now, 0},
      {"nothing here", now, 0},
  };
  for (auto& c : cases) EXPECT_EQ(resetsOf(c.line, c.now), c.want) << c.line;
  EXPECT_EQ(monthOf("sep"), 9);
  EXPECT_EQ(monthOf("September"), 9);
  EXPECT_EQ(monthOf("mar"), 3);
  // Fits both March and May, so no month may be returned.
  EXPECT_FALSE(monthOf("ma"));
}

TEST(Stops, LimitLinesAndJudgements) {
  ZonedTime now{at("Europe/Berlin", 2026, 12, 16, 10, 0), "UTC"};
  // The matching line is the second, indented and behind a bullet. The expected text has lost
  // both, but keeps the middle dot inside the message.
  auto l = LimitIn("some output\n  \u23FA You've hit your limit \u00B7 resets 3pm (Europe/Berlin)\n", now);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->line, "You've hit your limit \u00B7 resets 3pm (Europe/Berlin)");
  EXPECT_EQ(l->resetsAt, at("Europe/Berlin", 2026, 12, 16, 15, 0));
  EXPECT_TRUE(LimitIn("\u2502 Claude usage limit reached|1767225600", now));
  EXPECT_TRUE(LimitIn("You have exhausted your daily quota", now));
  // The full stop between "your" and "limit" ends the sentence, and the pattern does not reach
  // across it.
  EXPECT_FALSE(LimitIn("You've hit your. limit", now));
  // Speaks of a limit but does not start like one of the known messages.
  EXPECT_FALSE(LimitIn("the limit was reached", now));

  // Builds a turn from the three fields JudgeStop reads: answer, error and interruption.
  auto turn = [](std::string answer, std::string error = "", bool interrupted = false) {
    TurnEnd t;
    t.Known = true;
    t.Answer = std::move(answer);
    t.Error = std::move(error);
    t.Interrupted = interrupted;
    return t;
  };
  TurnEnd answered = turn("the answer"), silent = turn(""), failed = turn("", "boom\nmore");
  // Has both an answer and a limit in its error, to show that the error is looked at first.
  TurnEnd quota = turn("an answer", "Quota exceeded for today");
  std::string limitScreen = "\u23FA You've hit your limit";
  // The cases pin the order of the rules: the same limit screen gives "end_turn" with an answer
  // and "_limit" without one, and an error of two lines is cut to its first, "boom".
  struct Case {
    const char* what;
    std::string state, source, screen;
    TurnEnd turn;
    std::string reason, why;
  } cases[] = {
      {"a limit in the turn's error beats its answer", "done", "", "", quota, "_limit", "Quota exceeded for today"},
      {"an answer: the screen is not read", "done", "", limitScreen, answered, "end_turn", ""},
      {"no answer: the screen's limit", "done", "", limitScreen, silent, "_limit", "You've hit your limit"},
      {"an error's first line", "done", "", "", failed, "error", "boom"},
      {"an error state without an error", "error", "", "", silent, "error", ""},
      {"interrupted at the pane", "idle", "interrupt", "", silent, "cancelled", ""},
      {"interrupted turn", "done", "", "", turn("", "", true), "cancelled", ""},
      {"a plain end", "done", "", "", answered, "end_turn", ""},
  };
  for (auto& c : cases) {
    auto j = JudgeStop(c.state, c.source, c.screen, now, c.turn);
    EXPECT_EQ(j.reason, c.reason) << c.what;
    EXPECT_EQ(j.why, c.why) << c.what;
  }
}

TEST(Stops, LinesAndShownTimes) {
  std::string screen;
  for (int i = 0; i < 40; ++i) screen += i < 20 ? "line " + std::to_string(i) + "\n" : "  \n";
  std::string want;
  for (int i = 5; i < 20; ++i) want += (i > 5 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(bottomLines(screen, 15), want);
  EXPECT_EQ(firstLineOf("  one\ntwo "), "one");

  // 10:00 in Berlin on 4 March is 18:00 in Tokyo the same day, whereas 23:30 in Berlin is 07:30 on
  // 5 March there, which is why the last check expects a date.
  ZonedTime now{at("Europe/Berlin", 2026, 3, 4, 10, 0), "Europe/Berlin"};
  // Already past at 10:00, yet shown without a date: only the calendar day matters.
  EXPECT_EQ(ResetsLine(at("Europe/Berlin", 2026, 3, 4, 9, 5), now), "09:05");
  EXPECT_EQ(ResetsLine(at("Europe/Berlin", 2026, 3, 5, 9, 5), now), "Mar 5 09:05");
  EXPECT_EQ(ResetsLine(0, now), "");
  // The same moment in another zone is another day.
  EXPECT_EQ(ResetsLine(at("Europe/Berlin", 2026, 3, 4, 23, 30), ZonedTime{now.ms, "Asia/Tokyo"}), "Mar 5 07:30");
}
