/*
 * Checks the log functions on literal texts, from splitting and cleaning to headers and durations.
 * The split and render tests build steps with the helper below, run SplitLog and compare the
 * groups or the finished lines. Expected texts spell out their escape sequences, so a changed
 * colour or reset fails a test.
 */
#include "kelm/actions/joblog.hpp"

#include <gtest/gtest.h>

namespace kelm::actions {
namespace {

using namespace std::chrono_literals;

// The step is always completed, and without an end its header shows no duration.
Step step(int n, const char* name, const std::string& start, const char* conclusion = "success",
          const char* end = "") {
  return Step{n, name, "completed", conclusion, start, end};
}

TEST(SplitLog, DealsLinesToStepsByTime) {
  std::vector<Step> steps = {
      step(1, "Set up", "2024-05-01T12:00:00Z"),
      step(2, "Checkout", "2024-05-01T12:00:05Z"),
      step(3, "Same second", "2024-05-01T12:00:05Z"),
      step(4, "Never ran", ""),
      step(5, "Test", "2024-05-01T12:00:10.000Z"),
  };
  // Covers a byte order mark, both line ends, a stamp before every start, a line without a stamp
  // and two stamps that give no time. The newlines at the end must not add empty lines.
  std::string log =
      "\xEF\xBB\xBF" "2024-05-01T11:59:59.5Z before the first\r\n"
      "2024-05-01T12:00:04.900Z set up\n"
      "2024-05-01T12:00:05.100Z checking out\n"
      "continued without a stamp\n"
      "2024-05-01T12:00:09.9999999Z still checking out\n"
      "2024-05-01T12:00:10Z testing\n"
      "2024-05-01T12:00:11.1234567891Z too many digits keeps the step\n"
      "2024-13-01T12:00:00Z no such month\n\n\n";
  auto logs = SplitLog(log, steps);
  // Four groups for five steps, as the one without a start time gets none. An assertion, because
  // the lines below index up to 3.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].Step->Name, "Set up");
  EXPECT_EQ(logs[0].Lines, (std::vector<std::string>{"before the first", "set up"}));
  EXPECT_TRUE(logs[1].Lines.empty()) << "lines of a shared second go to the later step";
  EXPECT_EQ(logs[2].Step->Name, "Same second");
  EXPECT_EQ(logs[2].Lines,
            (std::vector<std::string>{"checking out", "continued without a stamp", "still checking out"}));
  EXPECT_EQ(logs[3].Step->Name, "Test");
  EXPECT_EQ(logs[3].Lines,
            (std::vector<std::string>{"testing", "too many digits keeps the step", "no such month"}));
}

TEST(SplitLog, WithoutStartTimesEveryLineIsOneGroup) {
  auto logs = SplitLog("2024-05-01T12:00:00Z a\nb\n", {step(1, "x", "")});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_FALSE(logs[0].Step);
  EXPECT_EQ(logs[0].Lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitLog("", {})[0].Lines.empty());
  // Rendered whole, without headers.
  EXPECT_EQ(RenderLog(logs, false), (std::vector<std::string>{"a", "b"}));
}

TEST(TermLine, MarkersAndWhatElseReachesTheTerminal) {
  struct Case {
    const char* in;
    const char* out;  // null: dropped
  };
  // Literals are split after some escapes, as in "\x07" "b", because a hex escape would otherwise
  // take the following letter as another digit.
  const Case cases[] = {
      {"##[error]boom", "\x1b[31mboom\x1b[0m"},
      {"##[warning]careful", "\x1b[33mcareful\x1b[0m"},
      {"##[debug]noise", "\x1b[2mnoise\x1b[0m"},
      {"##[group]Run make", "\x1b[2m▸ Run make\x1b[0m"},
      {"##[command]make test", "$ make test"},
      {"##[endgroup]", nullptr},
      {"##[notice]kept as is", "##[notice]kept as is"},
      {"##[error no close", "##[error no close"},
      {"plain\twith a tab", "plain\twith a tab"},
      // Colours stay; nothing else written by a workflow reaches the terminal.
      {"\x1b[1;31mred\x1b[0m \x1b[38:5:1mx\x1b[m", "\x1b[1;31mred\x1b[0m \x1b[38:5:1mx\x1b[m"},
      {"a\x1b]52;c;aGk=\x07" "b", "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"a\x1b[2J\x1b[H\x1b[?1049h\x1b[>5mb", "ab"},
      {"a\x1b" "cb\x1b(0c", "abc"},
      {"a\rb\x08\x07\x7f" "c\x1b", "abc"},
      {"a\xc2\x9b" "2Jb\x9b" "c é", "a2Jbc é"},
      {"a\x1b]8;;http://x unfinished", "a"},
      {"\x1b]0;x\x07##[error]hidden marker", "\x1b[31mhidden marker\x1b[0m"},
  };
  for (const auto& c : cases) {
    auto t = TermLine(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    // Stops here when the line was dropped, since the next check reads the value.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(*t, c.out) << c.in;
  }
}

TEST(RenderLog, HeadersForEveryStepLinesOfTheFailedOnes) {
  std::vector<Step> steps;
  for (int i = 1; i <= 5; ++i) {
    std::string start = "2024-05-01T12:00:0" + std::to_string(i) + "Z";
    const char* conclusion = i == 3 ? "failure" : i == 4 ? "skipped" : "success";
    // The first name carries a title sequence that must not reach the header. Only step 3 has an
    // end: from 12:00:03 to 12:01:35 is 92 seconds, shown as "1m 32s".
    steps.push_back(step(i, i == 1 ? "Set \x1b]0;up\x07up" : "s", start, conclusion, i == 3 ? "2024-05-01T12:01:35Z" : ""));
  }
  std::string log;
  for (int i = 1; i <= 5; ++i) log += "2024-05-01T12:00:0" + std::to_string(i) + "Z line " + std::to_string(i) + "\n";
  // These lines come after those of step 5 but carry the time of step 3, so the split has to go
  // back to an earlier group.
  log += "2024-05-01T12:00:03Z ##[error]it broke\n2024-05-01T12:00:03Z ##[endgroup]\n";
  auto logs = SplitLog(log, steps);
  auto lines = RenderLog(logs, false);
  std::vector<std::string> want = {
      "── 1/5 Set up \x1b[32m✓\x1b[0m",
      "── 2/5 s \x1b[32m✓\x1b[0m",
      "── 3/5 s \x1b[31m✗\x1b[0m \x1b[2m1m 32s\x1b[0m",
      "line 3",
      "\x1b[31mit broke\x1b[0m",
      "── 4/5 s \x1b[2m–\x1b[0m",
      "── 5/5 s \x1b[32m✓\x1b[0m",
  };
  EXPECT_EQ(lines, want);
  // Five headers, the five numbered lines and the error line; the end of the group is dropped.
  EXPECT_EQ(RenderLog(logs, true).size(), 5u + 6u);
}

TEST(StepHeader, Marks) {
  Step s{1, "n", "in_progress", "", "2024-05-01T12:00:00Z", ""};
  EXPECT_EQ(StepHeader(1, 2, s), "── 1/2 n ⟳");
  s.Status = "queued";
  EXPECT_EQ(StepHeader(2, 2, s), "── 2/2 n \x1b[2m·\x1b[0m");
  // Gives a failed conclusion other than "failure" its red mark as well.
  s = {1, "n", "completed", "timed_out", "2024-05-01T12:00:00Z", "2024-05-01T11:00:00Z"};
  EXPECT_EQ(StepHeader(1, 1, s), "── 1/1 n \x1b[31m✗\x1b[0m") << "an end before the start has no duration";
}

TEST(Duration, RoundsToSecondsThenPicksUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Holds both sides of the half second and the steps to the next unit: 3599.6 s rounds to 3600
  // and reads "1h 0m". From an hour on the seconds are left out, so 7530 s reads "2h 5m".
  const Case cases[] = {
      {0s, "0s"},           {59400ms, "59s"},       {59500ms, "1m 0s"},         {61s, "1m 1s"},
      {3599600ms, "1h 0m"}, {2h + 5min + 30s, "2h 5m"}, {500ms, "1s"},           {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.d), c.text) << c.d.count();
  // Fractions count here, unlike in the stamps of log lines: 59.5 s rounds up to a minute.
  EXPECT_EQ(Took("2024-05-01T12:00:00Z", "2024-05-01T12:00:59.5Z"), "1m 0s");
  EXPECT_EQ(Took("", "2024-05-01T12:00:00Z"), "");
  EXPECT_EQ(Took("2024-05-01T12:00:01Z", "2024-05-01T12:00:00Z"), "");
}

}  // namespace
}  // namespace kelm::actions
