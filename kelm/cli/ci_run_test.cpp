// kelm ci as a user runs it: the real kelm program in real git checkouts
// whose remotes are never contacted, with a stand-in for gh first on PATH
// (GitHub cannot be reached from a test) and the real gh for the signed-out case.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/colours_test.hpp"
#include "kelm/testkit/gh_standin.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
using testkit::GhStandIn;

using kelm::clitest::B, kelm::clitest::D, kelm::clitest::Rd, kelm::clitest::G, kelm::clitest::Y, kelm::clitest::R;

std::string json(const Json& j) { return j.dump(); }

// An empty conclusion, start or end becomes JSON null, the form for a step that has not got that
// far or was skipped.
Json step(int n, const char* name, const char* status, const char* conclusion, const char* start, const char* end) {
  return Json{{"number", n},
              {"name", name},
              {"status", status},
              {"conclusion", *conclusion ? Json(conclusion) : Json(nullptr)},
              {"started_at", *start ? Json(start) : Json(nullptr)},
              {"completed_at", *end ? Json(end) : Json(nullptr)}};
}

// The run id and job id also build html_url, which the command prints under the job's name.
// completed_at stays null even for an ended job; the tests judge the end by status.
Json job(int64_t id, int64_t run, const char* name, const char* status, const char* conclusion, Json steps) {
  return Json{{"id", id},
              {"run_id", run},
              {"name", name},
              {"status", status},
              {"conclusion", *conclusion ? Json(conclusion) : Json(nullptr)},
              {"started_at", "2024-05-01T12:00:00Z"},
              {"completed_at", nullptr},
              {"html_url", "https://github.com/Owner/Repo/actions/runs/" + std::to_string(run) + "/job/" + std::to_string(id)},
              {"runner_name", nullptr},
              {"runner_group_name", nullptr},
              {"labels", Json::array()},
              {"steps", steps}};
}

// head_sha is a fixed "x", because the commit is selected by the query in commitRuns() and not by
// this field. start fills both the creation and the start time, and start to updated is the
// duration shown for a completed run.
Json run(int64_t id, int number, const char* name, const char* status, const char* conclusion, const char* start,
         const char* updated) {
  return Json{{"id", id},
              {"run_number", number},
              {"run_attempt", 1},
              {"name", name},
              {"path", ".github/workflows/ci.yml"},
              {"display_title", "A change"},
              {"head_branch", "main"},
              {"head_sha", "x"},
              {"event", "push"},
              {"status", status},
              {"conclusion", *conclusion ? Json(conclusion) : Json(nullptr)},
              {"created_at", start},
              {"run_started_at", start},
              {"updated_at", updated},
              {"html_url", "https://github.com/Owner/Repo/actions/runs/" + std::to_string(id)}};
}

// A failed job of five steps: its log has lines for every step, an error
// marker, the end of a group and a clipboard write hidden in the failed step.
Json failedJob() {
  // The name carries a title-setting escape sequence, which must be gone from the output: the
  // tests expect "test (linux)". Upload has neither start nor end, as a skipped step.
  return job(501, 50, "test \x1b]0;title\x07(linux)", "completed", "failure",
             Json::array({step(1, "Set up job", "completed", "success", "2024-05-01T12:00:00Z", "2024-05-01T12:00:02Z"),
                          step(2, "Checkout", "completed", "success", "2024-05-01T12:00:02Z", "2024-05-01T12:00:04Z"),
                          step(3, "Run tests", "completed", "failure", "2024-05-01T12:00:04Z", "2024-05-01T12:01:10Z"),
                          step(4, "Upload", "completed", "skipped", "", ""),
                          step(5, "Complete job", "completed", "success", "2024-05-01T12:01:10Z", "2024-05-01T12:01:11Z")}));
}
// Starts with a byte order mark and ends its lines in CRLF, none of which may show in the output.
// The timestamps tie lines to steps: 12:00:04.2 lies after the start of "Run tests" at 12:00:04,
// and 12:01:10.5 after that of "Complete job" at 12:01:10.
const char* const kFailedLog =
    "\xEF\xBB\xBF" "2024-05-01T12:00:00.5Z Current runner version: '2.316.0'\r\n"
    "2024-05-01T12:00:02.1Z ##[group]Run actions/checkout@v4\r\n"
    "2024-05-01T12:00:03.0Z ##[endgroup]\r\n"
    "2024-05-01T12:00:04.2Z ##[group]Run make test\r\n"
    "2024-05-01T12:00:04.3Z ##[endgroup]\r\n"
    "2024-05-01T12:01:09.0Z FAIL parser_test \x1b]52;c;cm0gLXJmIH4=\x07(3 failures)\r\n"
    "2024-05-01T12:01:09.1Z ##[error]Process completed with exit code 2.\r\n"
    "2024-05-01T12:01:10.5Z Cleaning up orphan processes\r\n";

class CiRun : public ::testing::Test {
 protected:
  GhStandIn gh;
  testkit::GhEnv env{gh};
  std::string root = env.home() + "/src/repo";
  std::string sha;

  // Runs the built program to its end in dir. If it cannot be run, the test is marked failed and
  // an empty result comes back, so the later checks report and do not crash.
  RunResult kelm(std::vector<std::string> args, const std::string& dir) {
    RunOptions o;
    o.argv = {KELM_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir;
    o.timeout = 120s;
    auto r = kelm::run(o);
    EXPECT_TRUE(r);
    return r ? *r : RunResult{};
  }
  // Sets sha, which commitRuns() puts into its query, so it must come before runs(). The remote
  // spells the host as GitHub.com while the expected gh calls say github.com, so each test that
  // uses it also covers the change to lower case.
  void repo(bool isPushed = true) {
    sha = testkit::checkout(root, {{"origin", "git@GitHub.com:Owner/Repo.git"}});
    if (isPushed) testkit::pushed(root);
    gh.answer("auth status --hostname github.com", {"github.com\n  ✓ Logged in to github.com\n"});
  }
  // The exact arguments the command must pass to gh. The answer is registered under this string,
  // so a change to the query in the program has to be made here as well.
  std::string commitRuns() const {
    return "api --hostname github.com -X GET repos/Owner/Repo/actions/runs -f head_sha=" + sha + " -F per_page=50";
  }
  // total_count equals the length of the list, so the answer is complete in a single page.
  void runs(const Json& list) { gh.answer(commitRuns(), {json(Json{{"total_count", list.size()}, {"workflow_runs", list}})}); }
  void jobs(int64_t run, const Json& list) {
    gh.answer("api --hostname github.com -X GET repos/Owner/Repo/actions/runs/" + std::to_string(run) + "/jobs -F per_page=100",
              {json(Json{{"total_count", list.size()}, {"jobs", list}})});
  }
  // The log call differs from the other queries: it carries --allow-escape-sequences, and neither
  // a method nor fields.
  std::string logCall(int64_t id) const {
    return "api --hostname github.com --allow-escape-sequences repos/Owner/Repo/actions/jobs/" + std::to_string(id) + "/logs";
  }
  std::string jobCall(int64_t id) const {
    return "api --hostname github.com -X GET repos/Owner/Repo/actions/jobs/" + std::to_string(id);
  }
};

TEST_F(CiRun, WrongWordsAndPlacesWithoutACheckout) {
  // The home directory itself is no checkout; the repository lies below it, at root.
  auto r = kelm({"ci"}, env.home());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "  not a git checkout\n");
  r = kelm({"ci", "frob"}, env.home());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("kelm ci — ")) << r.err;
  // Each value fails another part of the check: 0 is below 1, abc and -3 hold something other than
  // digits, and the row of nines is longer than 18 digits.
  for (const char* bad : {"0", "abc", "-3", "99999999999999999999999"}) {
    r = kelm({"ci", "log", "--job", bad}, env.home());
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_EQ(r.err, "  --job takes a job id\n") << bad;
  }
  struct Case {
    const char* spec;
    const char* err;
  };
  gh.answer("auth status --hostname github.com", {"ok\n"});
  // The first two names do not have the form owner/repo. The third does, but without a checkout
  // there is no commit to ask about.
  for (const Case& c : {Case{"o", "  not a GitHub repository\n"}, Case{"a/b/c/d", "  not a GitHub repository\n"},
                        Case{"o/r", "  no commit checked out\n"}}) {
    r = kelm({"ci", "-R", c.spec}, env.home());
    EXPECT_EQ(r.exit_code, 1) << c.spec;
    EXPECT_EQ(r.err, c.err) << c.spec;
  }
  // A single call in the whole test shows that the wrong words, the bad ids and the malformed
  // names were all refused before gh was started; only o/r got as far as the sign-in check.
  EXPECT_TRUE(gh.calls().size() == 1 && gh.calls()[0].args == "auth status --hostname github.com");
}

TEST_F(CiRun, RunsOfTheCheckedOutCommit) {
  repo();
  // One run for each kind of mark. From 12:00:00 to 12:01:05 is "1m 5s" and to 12:00:09 is "9s".
  // The Lint name holds a clear-screen and a title sequence that must not reach the terminal.
  runs(Json::array({run(50, 12, "CI", "completed", "success", "2024-05-01T12:00:00Z", "2024-05-01T12:01:05Z"),
                    run(51, 3, "Lint \x1b[2J\x1b]0;x\x07", "completed", "failure", "2024-05-01T12:00:00Z", "2024-05-01T12:00:09Z"),
                    run(52, 8, "Deploy", "queued", "", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z")}));
  // The trailing slash is deliberate: gh is expected to run in root without it.
  auto r = kelm({"ci"}, root + "/");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Ends just before the queued run's time, which depends on the current clock; the next check
  // covers what follows it. "Lint  #3" has two spaces, one left over from the name once its escape
  // sequences are removed and one as the separator.
  std::string want = "  " + B + "Owner/Repo" + R + "  " + sha.substr(0, 7) + "  main\n" +
                     "  " + G + "✓" + R + " CI #12  success  " + D + "1m 5s" + R + "\n    " + D +
                     "https://github.com/Owner/Repo/actions/runs/50" + R + "\n" +
                     "  " + Rd + "✗" + R + " Lint  #3  failure  " + D + "9s" + R + "\n    " + D +
                     "https://github.com/Owner/Repo/actions/runs/51" + R + "\n" +
                     "  " + D + "·" + R + " Deploy #8  queued  " + D;
  EXPECT_TRUE(r.out.starts_with(want)) << r.out;
  // A run that has not ended counts from its start until now.
  EXPECT_TRUE(r.out.ends_with("m" + R + "\n    " + D + "https://github.com/Owner/Repo/actions/runs/52" + R + "\n")) << r.out;

  auto calls = gh.calls();
  ASSERT_FALSE(calls.empty());
  // The query for the runs comes last, after the sign-in check.
  EXPECT_EQ(calls.back().args, commitRuns());
  EXPECT_EQ(calls.back().dir, root);
  // These settings keep gh and git from paging, prompting, colouring or adding notices, any of
  // which could block the command or spoil the output it parses.
  for (const char* e : {"GH_PAGER=cat", "GIT_OPTIONAL_LOCKS=0", "PAGER=cat", "GIT_TERMINAL_PROMPT=0", "NO_COLOR=1",
                        "CLICOLOR=0", "GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "GH_SPINNER_DISABLED=1"})
    EXPECT_NE(calls.back().env.find(e), std::string::npos) << e;
}

TEST_F(CiRun, ACommitWithoutRuns) {
  // The commit exists only locally, so an empty list means something else than it does after the
  // push below, although gh gives the same answer both times.
  repo(false);
  runs(Json::array());
  auto r = kelm({"ci"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  " + D + "not pushed yet: no remote branch has " + sha.substr(0, 7) + R + "\n")) << r.out;
  testkit::pushed(root);
  r = kelm({"ci"}, root);
  EXPECT_TRUE(r.out.ends_with("  " + D + "no runs for this commit yet" + R + "\n")) << r.out;

  // A failing gh shows its own first line.
  gh.answer("api --hostname github.com -X GET repos/o/r/actions/runs *",
            {"", 1, "gh: API rate limit exceeded for user ID 1. (HTTP 403)\nmore\n"});
  r = kelm({"ci", "-R", "o/r"}, root);
  EXPECT_EQ(r.exit_code, 1);
  // The first "gh: " is the command's own prefix and the second belongs to gh's message. The line
  // "more" must not appear.
  EXPECT_EQ(r.err, "  " + Rd + "gh: gh: API rate limit exceeded for user ID 1. (HTTP 403)" + R + "\n");
}

TEST_F(CiRun, TheLogOfAFailedJob) {
  repo();
  gh.answer(jobCall(501), {json(failedJob())});
  // GitHub has no log at first; the command waits and asks again.
  gh.answerEach(logCall(501), {{"", 1, "gh: Not Found (HTTP 404)\n"}, {kFailedLog}});
  auto r = kelm({"ci", "log", "--job", "501"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The skipped step is left out of the count, so five steps become 1/4 to 4/4. Only the failed
  // step shows its lines, and it took 66 seconds, from 12:00:04 to 12:01:10, hence "1m 6s". The
  // erase sequence after "Fetching the log…" appears once, since waiting for the log prints
  // nothing.
  std::string want = B + "test (linux)" + R + "  " + D + "#501" + R + "\n" + D +
                     "https://github.com/Owner/Repo/actions/runs/50/job/501" + R + "\n" + D + "Fetching the log…" + R +
                     "\n\x1b[1F\x1b[J" +
                     "── 1/4 Set up job " + G + "✓" + R + " " + D + "2s" + R + "\n" +
                     "── 2/4 Checkout " + G + "✓" + R + " " + D + "2s" + R + "\n" +
                     "── 3/4 Run tests " + Rd + "✗" + R + " " + D + "1m 6s" + R + "\n" +
                     D + "▸ Run make test" + R + "\n" +
                     "FAIL parser_test (3 failures)\n" +
                     Rd + "Process completed with exit code 2." + R + "\n" +
                     "── 4/4 Complete job " + G + "✓" + R + " " + D + "1s" + R + "\n" +
                     D + "Only the failed steps are open: kelm ci log --job 501 --all for every line." + R + "\n";
  EXPECT_EQ(r.out, want);
  // One call for the 404 and one for the log.
  EXPECT_EQ(gh.count(logCall(501)), 2);

  // With --all the lines of the successful steps show as well, and the closing hint is dropped
  // because there is nothing more to open.
  r = kelm({"ci", "log", "--job", "501", "--all"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Current runner version"), std::string::npos);
  EXPECT_NE(r.out.find(D + "▸ Run actions/checkout@v4" + R + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("Cleaning up orphan processes\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Only the failed steps"), std::string::npos);
  EXPECT_EQ(r.out.find("\x1b]"), std::string::npos) << "no OSC sequence reaches the terminal";
}

TEST_F(CiRun, PickingTheJobOfThisCommit) {
  repo();
  // The failed run is listed first and the running one second, so the test would notice if pick()
  // settled for the first failed job it met.
  runs(Json::array({run(50, 1, "CI", "completed", "failure", "2024-05-01T12:00:00Z", "2024-05-01T12:01:11Z"),
                    run(60, 2, "E2E", "in_progress", "", "2024-05-01T12:00:00Z", "2024-05-01T12:00:30Z")}));
  jobs(50, Json::array({failedJob()}));
  // "Run suite" has no end, so its time runs until now and the check below stops right before it.
  // "Report" has not begun and shows no time.
  Json running = job(601, 60, "e2e", "in_progress", "",
                     Json::array({step(1, "Set up job", "completed", "success", "2024-05-01T12:00:00Z", "2024-05-01T12:00:02Z"),
                                  step(2, "Run suite", "in_progress", "", "2024-05-01T12:00:02Z", ""),
                                  step(3, "Report", "queued", "", "", "")}));
  // The finished lint job comes before the running one, so the running job must win over the first
  // in its own list too.
  jobs(60, Json::array({job(600, 60, "lint", "completed", "success", Json::array()), running}));
  auto r = kelm({"ci", "log"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(B + "e2e" + R + "  " + D + "#601" + R + "\n")) << r.out;
  EXPECT_NE(r.out.find("  " + G + "✓" + R + " 1/3 Set up job " + D + "2s" + R + "\n  " + Y + "⟳" + R + " 2/3 Run suite " + D),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  " + D + "·" + R + " 3/3 Report\n" + D +
                              "The log comes when the job ends (kelm ci log --follow waits for it)." + R + "\n"))
      << r.out;

  gh.answer(logCall(501), {kFailedLog});
  r = kelm({"ci", "log", "--failed"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(B + "test (linux)" + R)) << r.out;
  // The single call was made by the plain log command above. Run 60 has no conclusion yet, so
  // --failed passes over it without asking for its jobs.
  EXPECT_EQ(gh.count("api --hostname github.com -X GET repos/Owner/Repo/actions/runs/60/jobs -F per_page=100"), 1)
      << "--failed only reads failed runs";
}

TEST_F(CiRun, FollowingAJobUntilItEnds) {
  repo();
  Json done = failedJob();
  // The same job while its third step still runs. Index 2 is step number 3, "Run tests".
  Json going = done;
  going["status"] = "in_progress";
  going["conclusion"] = nullptr;
  going["steps"][2]["status"] = "in_progress";
  going["steps"][2]["conclusion"] = nullptr;
  going["steps"][2]["completed_at"] = nullptr;
  // The first answer serves the read before following starts, the second the refresh about 3 s
  // later, and the third ends the job at the refresh after that.
  gh.answerEach(jobCall(501), {{json(going)}, {json(going)}, {json(done)}});
  gh.answer(logCall(501), {kFailedLog});
  auto r = kelm({"ci", "log", "--job", "501", "--follow"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Six lines on screen: five steps and the note, redrawn in place.
  EXPECT_NE(r.out.find("\x1b[6F\x1b[J"), std::string::npos);
  // This is the second spinner frame, so finding it proves that the steps were drawn more than
  // once. While following, the skipped step is counted, hence 3/5 here and 3/4 in the log.
  EXPECT_NE(r.out.find(Y + "⠙" + R + " 3/5 Run tests"), std::string::npos) << "the running step turns";
  EXPECT_NE(r.out.find("The log comes when the job ends." + R + "\n"), std::string::npos);
  // Everything after the last frame, which must be the log. The closing hint says "--job 501"
  // without the "#", so "#501" would match only a repeated header.
  auto tail = r.out.substr(r.out.rfind("The log comes when the job ends."));
  EXPECT_NE(tail.find(Rd + "Process completed with exit code 2." + R), std::string::npos) << tail;
  EXPECT_EQ(tail.find("#501"), std::string::npos) << "no second header";
}

TEST_F(CiRun, AnInterruptEndsFollowingQuietly) {
  repo();
  Json going = failedJob();
  // Changing the status is enough, since following looks at nothing else to decide whether the job
  // has ended. The answer stays the same, so only the interrupt can end the command.
  going["status"] = "in_progress";
  gh.answer(jobCall(501), {json(going)});
  RunOptions o;
  // Started without waiting for its end, because the signal has to arrive while it runs.
  o.argv = {KELM_BIN, "ci", "log", "--job", "501", "--follow"};
  o.dir = root;
  auto p = kelm::start(o);
  ASSERT_TRUE(p);
  std::string seen;
  // Appends what arrives within ms milliseconds to seen; false on a timeout, at the end of the
  // output and on an error.
  auto readSome = [&](int ms) {
    pollfd fd{p->output_fd(), POLLIN, 0};
    if (::poll(&fd, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(p->output_fd(), buf, sizeof buf);
    if (n > 0) seen.append(buf, std::size_t(n));
    return n > 0;
  };
  // Waits up to about a minute for the first frame. By then the program has taken over SIGINT,
  // which it does before it prints, so the signal cannot kill it outright.
  for (int i = 0; i < 600 && seen.find("The log comes when the job ends.") == std::string::npos; ++i) readSome(100);
  ASSERT_NE(seen.find("The log comes when the job ends."), std::string::npos) << seen;
  p->kill(SIGINT);
  // Reads on until the output closes, so that the program cannot get stuck on a full pipe, and
  // gives up after 30 s of silence.
  while (readSome(30000)) {
  }
  int status = p->wait();
  // A process killed by the signal would not count as exited, so this tells a quiet end from a
  // plain death by SIGINT. The code is 0 because log() turns an interrupted follow into success.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(seen.find("gh:"), std::string::npos) << seen;
}

TEST_F(CiRun, RealGhSignedOut) {
  if (!std::filesystem::exists("/usr/bin/gh")) GTEST_SKIP() << "gh is not installed";
  testkit::checkout(root, {{"origin", "git@github.com:o/r.git"}});
  std::string path = std::getenv("PATH");
  ::setenv("PATH", path.substr(path.find(':') + 1).c_str(), 1);  // the stand-in off PATH
  auto r = kelm({"ci"}, root);
  EXPECT_EQ(r.exit_code, 1);
  // The second line is what gh itself said, shown dimmed below the command's own advice.
  EXPECT_EQ(r.err, "  gh is not signed in. Run gh auth login.\n  " + D +
                       "You are not logged into any GitHub hosts. Run gh auth login to authenticate." + R + "\n");
  // No recorded call confirms that the real gh answered.
  EXPECT_TRUE(gh.calls().empty());
}

}  // namespace
