/*
 * Checks how gh's JSON and log text become records, and how records become the JSON that callers
 * receive. Each test feeds literal text to a reader or to ParseLog and compares fields or the
 * dumped string, so no gh process is needed. Between them they pin down which empty fields vanish
 * from the output, how null input is read, and where logs are cut.
 */
#include "kelm/actions/records.hpp"

#include <gtest/gtest.h>

namespace kelm::actions {
namespace {

Json parse(const char* s) { return Json::parse(s); }

TEST(Records, RunFromListAndRest) {
  // The ID does not fit in 32 bits, so a reader that narrows it fails here. The 40-digit sha must
  // come out as its first seven digits, and the year 0001 start, a zero time, must be read as not
  // started.
  actions::Run l = internal::runFromList(parse(R"({"databaseId":9876543210123,"number":7,"attempt":2,"workflowName":"CI",
    "displayTitle":"Fix","headBranch":"main","headSha":"0123456789abcdef0123456789abcdef01234567","event":"push",
    "status":"queued","conclusion":"","createdAt":"2024-05-01T12:00:00Z","startedAt":"0001-01-01T00:00:00Z",
    "updatedAt":"2024-05-01T12:00:05Z","url":"https://github.com/o/r/actions/runs/1"})"));
  EXPECT_EQ(l.ID, 9876543210123);
  EXPECT_EQ(l.Sha, "0123456");
  EXPECT_EQ(l.StartedAt, "");
  Json j = to_json(l);
  // An empty field is left out altogether, so callers test for the key and not for an empty
  // string.
  EXPECT_FALSE(j.contains("startedAt"));
  EXPECT_FALSE(j.contains("conclusion"));
  EXPECT_EQ(j["attempt"], 2);

  // A null branch or conclusion reads as empty instead of throwing. The path has slashes after its
  // "@", so cutting at the last "/" first would give "main" and not "ci.yml".
  actions::Run r = internal::runFromRest(parse(R"({"id":5,"run_number":3,"run_attempt":1,"name":"Build",
    "path":".github/workflows/ci.yml@refs/heads/main","display_title":"T","head_branch":null,"head_sha":"abc",
    "event":"push","status":"completed","conclusion":null,"created_at":"2024-05-01T12:00:00Z",
    "run_started_at":"2024-05-01T12:00:01Z","updated_at":"2024-05-01T12:01:00Z","html_url":"u"})"));
  EXPECT_EQ(r.file, "ci.yml");
  EXPECT_EQ(r.Sha, "abc");
  EXPECT_EQ(r.Branch, "");
  EXPECT_EQ(r.Conclusion, "");
  EXPECT_EQ(r.StartedAt, "2024-05-01T12:00:01Z");
  EXPECT_EQ(workflowFile("ci.yml"), "ci.yml");
}

TEST(Records, JobStepNowAndRunner) {
  struct Case {
    const char* json;
    const char* kind;
    int64_t step;  // 0: no step now
  };
  // In order: hosted by group name; hosted by runner name, with the first queued step taken
  // because none is in progress; a name that only resembles the hosted prefix, with no step left;
  // a completed job, whose step in progress is ignored; and nulls throughout. The steps carry no
  // number, so the expected 2 is a position in the list.
  const Case cases[] = {
      {R"({"status":"in_progress","runner_group_name":"GitHub Actions","runner_name":"x",
           "steps":[{"status":"completed"},{"status":"in_progress","name":"b"},{"status":"queued"}]})",
       "hosted", 2},
      {R"({"status":"in_progress","runner_name":"GitHub Actions 12","runner_group_name":null,
           "steps":[{"status":"completed"},{"status":"queued","name":"b"},{"status":"queued"}]})",
       "hosted", 2},
      {R"({"status":"in_progress","runner_name":"GitHub ActionsX","steps":[{"status":"completed"}]})", "self-hosted",
       0},
      {R"({"status":"completed","runner_group_name":"Default","steps":[{"status":"in_progress"}]})", "self-hosted", 0},
      {R"({"status":"queued","runner_name":null,"runner_group_name":null,"labels":null,"steps":null})", "", 0},
  };
  for (const auto& c : cases) {
    Job j = internal::jobFromRest(parse(c.json));
    EXPECT_EQ(j.Runner.Kind, c.kind) << c.json;
    EXPECT_EQ(j.Now ? j.Now->Number : 0, c.step) << c.json;
    if (j.Now) {
      EXPECT_EQ(j.Now->Of, 3);
      EXPECT_EQ(j.Now->Name, "b");
    }
    Json out = to_json(j);
    // Even null labels and steps must be written as arrays, so that callers can loop over them
    // unchecked.
    EXPECT_TRUE(out["steps"].is_array());
    EXPECT_TRUE(out["runner"]["labels"].is_array());
    EXPECT_EQ(out.contains("step"), c.step != 0);
  }
}

// The records' texts as callers receive them: a key renamed or moved in a
// record's table changes the text.
TEST(Records, WireTextsOfARunDetailAndALogLine) {
  RunDetail d;
  // The values fill Run by position, so reordering its members breaks this line. The last one, the
  // file name, must not appear in the text below.
  d.run = actions::Run{1, 2, 3, "CI", "T", "main", "abc1234", "push", "completed", "failure", "c", "s", "u", "https://x", "ci.yml"};
  Job job;
  job.ID = 4, job.Name = "build", job.Status = "in_progress", job.Conclusion = "", job.StartedAt = "s";
  job.CompletedAt = "e", job.URL = "j";
  job.Steps = {Step{1, "a", "completed", "success", "s1", "e1"}, Step{2, "b", "in_progress", "", "", ""}};
  job.Runner = RunnerInfo{"hosted", "r", "GitHub Actions", {"ubuntu-latest"}};
  job.Now = StepNow{2, "b", 2};
  // The default job shows which keys stay when there is nothing to tell: id, name, status, steps
  // and runner, but no "step".
  d.Jobs = {job, Job{}};
  EXPECT_EQ(to_json(d).dump(),
            R"({"id":1,"number":2,"attempt":3,"workflow":"CI","title":"T","branch":"main","sha":"abc1234",)"
            R"("event":"push","status":"completed","conclusion":"failure","createdAt":"c","startedAt":"s",)"
            R"("updatedAt":"u","url":"https://x","jobs":[{"id":4,"name":"build","status":"in_progress",)"
            R"("startedAt":"s","completedAt":"e","url":"j","steps":[{"number":1,"name":"a","status":"completed",)"
            R"("conclusion":"success","startedAt":"s1","completedAt":"e1"},{"number":2,"name":"b",)"
            R"("status":"in_progress"}],"runner":{"kind":"hosted","name":"r","group":"GitHub Actions",)"
            R"("labels":["ubuntu-latest"]},"step":{"number":2,"name":"b","of":2}},{"id":0,"name":"","status":"",)"
            R"("steps":[],"runner":{"kind":"","name":"","group":"","labels":[]}}]})");
  EXPECT_EQ(to_json(actions::Run{}).dump(), R"({"id":0,"workflow":"","title":"","status":""})");
  EXPECT_EQ(to_json(LogLine{"j", "s", "t"}).dump(), R"({"job":"j","step":"s","text":"t"})");
}

TEST(ParseLog, LinesOfFailedSteps) {
  // The first line carries a byte order mark, a timestamp, colour codes and a doubled carriage
  // return, all to be stripped. The literal is split after \xBF because the digits of the year
  // would otherwise extend the hex escape. The second line has one tab instead of two, so it is
  // kept whole as text, and blank lines give no record.
  auto [lines, cut] = ParseLog(
      "build\tRun tests\t\xEF\xBB\xBF" "2024-05-01T12:00:00.1234567Z \x1b[31mFAIL\x1b[0m x\r\r\n"
      "one\ttab only\n"
      "\n\n",
      400);
  EXPECT_FALSE(cut);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Job, "build");
  EXPECT_EQ(lines[0].Step, "Run tests");
  EXPECT_EQ(lines[0].Text, "FAIL x");
  EXPECT_EQ(lines[1].Job, "");
  EXPECT_EQ(lines[1].Text, "one\ttab only");

  auto [none, noCut] = ParseLog("", 400);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(noCut);

  auto [last, wasCut] = ParseLog("a\nb\nc\n", 2);
  EXPECT_TRUE(wasCut);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].Text, "b");

  // 998 bytes, then a three-byte character across the 1000-byte cut.
  std::string text = std::string(998, 'x') + "€";
  // The text is 1001 bytes, and a cut at 1000 would split the last character. It has to go as a
  // whole, leaving 998 bytes and the ellipsis.
  auto [longOne, c2] = ParseLog(text, 400);
  EXPECT_EQ(longOne[0].Text, std::string(998, 'x') + "…");
  auto [exact, c3] = ParseLog(std::string(1000, 'y'), 400);
  EXPECT_EQ(exact[0].Text, std::string(1000, 'y'));
}

}  // namespace
}  // namespace kelm::actions
