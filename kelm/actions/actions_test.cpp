// The CI client against real git on local checkouts whose remotes are never
// contacted, and a stand-in for gh that answers like gh (GitHub cannot be
// reached from a test); the signed-out case runs the real gh.
#include "kelm/actions/actions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kelm/testkit/gh_standin.hpp"

namespace kelm::actions {
namespace {

using namespace std::chrono_literals;
using testkit::GhStandIn;

// Every program a test's client runs, in order.
class Recording : public Runner {
 public:
  // Each call is noted and then passed on to the real runner, so tests can inspect command lines
  // while the programs still run for real.
  Output Run(const mux::Ctx& ctx, const std::string& dir, const std::string& name, std::size_t max,
             const std::vector<std::string>& args) override {
    {
      // The lock covers the note alone. Holding it across real.Run would make calls from several
      // threads wait for one another.
      std::lock_guard lock(mu);
      // Keeps the base name alone, so a program found as /usr/bin/git is noted as "git ...", the
      // prefix that AtNamesARepository looks for.
      std::string line = std::filesystem::path(name).filename().string();
      for (const auto& a : args) line += " " + a;
      lines.push_back(line);
    }
    return real.Run(ctx, dir, name, max, args);
  }
  std::mutex mu;
  std::vector<std::string> lines;
  ExecRunner real;
};

// signedOut prints this with a newline after it, while the tests expect Detail without one.
// RealGhSignedOut holds the real gh to the same words.
const char* const kSignedOut = "You are not logged into any GitHub hosts. Run gh auth login to authenticate.";

// The members are built in the order they are declared: env needs gh, and root needs env, so gh
// has to stay ahead of both.
class CiActions : public ::testing::Test {
 protected:
  GhStandIn gh;
  testkit::GhEnv env{gh};
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  Actions a;
  mux::Ctx ctx;
  std::string root = env.home() + "/work/repo";

  // Only the client a records. Clients that a test builds itself, such as bare and fresh, leave
  // nothing in rec->lines.
  void SetUp() override { a.Runner = rec; }
  // The printed text names github.com whichever host is asked about. The ghe.example case still
  // comes out as "ok", so the host in that text does not matter.
  void signedIn(const std::string& host = "github.com") {
    gh.answer("auth status --hostname " + host, {"github.com\n  ✓ Logged in to github.com as someone\n", 0, ""});
  }
  void signedOut(const std::string& host = "github.com") {
    gh.answer("auth status --hostname " + host, {"", 1, std::string(kSignedOut) + "\n"});
  }
  // A client whose lookup finds no gh: PATH holds git alone.
  void noGh() {
    // PATH changes for the whole process, so clients built after this call are affected too.
    // create_symlink throws if the link is already there, so call this at most once in a test.
    std::string only = env.home() + "/only-git";
    std::filesystem::create_directories(only);
    std::filesystem::create_symlink("/usr/bin/git", only + "/git");
    ::setenv("PATH", only.c_str(), 1);
    // This empties the list of a alone. A client built later needs its own GhFolders emptied, as
    // bare and fresh do.
    a.GhFolders = {};
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  Where located() {
    Where w = a.Locate(ctx, root);
    EXPECT_EQ(w.State, "ok");
    return w;
  }
};

TEST_F(CiActions, ExecRunnerCapsOutputAndSetsTheFixedEnvironment) {
  ExecRunner r;
  std::string marker = env.home() + "/ran-to-the-end";
  // 300000 bytes are more than a Linux pipe holds by default (64 KiB). If the runner stopped
  // reading after its 10 bytes, the pipeline could not finish normally and the marker might never
  // be written.
  Output o = r.Run(ctx, "", "sh", 10, {"-c", "head -c 300000 /dev/zero | tr '\\0' x; echo done > " + marker});
  ASSERT_TRUE(o.ok()) << o.err->message();
  EXPECT_EQ(o.out, std::string(10, 'x'));
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the rest of the output is read, not left to block the program";

  ::setenv("PAGER", "less", 1);
  ::setenv("GH_PAGER", "less", 1);
  // The test has just set both pagers to less, so "cat cat" in the output shows that the runner's
  // values win over inherited ones. The pwd shows that dir became the working directory.
  o = r.Run(ctx, env.home(), "sh", 4096, {"-c", "pwd; echo $PAGER $GH_PAGER $GIT_OPTIONAL_LOCKS $NO_COLOR $GH_PROMPT_DISABLED"});
  ::unsetenv("PAGER");
  ::unsetenv("GH_PAGER");
  EXPECT_EQ(o.out, env.home() + "\ncat cat 0 1 1\n");

  // Stderr is trimmed at its ends only: the two leading spaces go, but the space before "second"
  // stays. errLine then takes the first line alone, and output printed before the failing exit is
  // still returned.
  o = r.Run(ctx, "", "sh", 4096, {"-c", "echo partial; printf '  it broke\\n second\\n' >&2; exit 3"});
  ASSERT_TRUE(o.err && o.err->exit());
  EXPECT_EQ(o.out, "partial\n");
  EXPECT_EQ(o.err->exit()->Code, 3);
  EXPECT_EQ(o.err->exit()->Stderr, "it broke\n second");
  EXPECT_EQ(errLine(*o.err), "it broke");
  // With nothing on stderr, the message falls back to the exit status.
  o = r.Run(ctx, "", "sh", 4096, {"-c", "exit 4"});
  EXPECT_EQ(o.err->message(), "exit status 4");

  // A program that never started has no exit status, so err is set but exit() is empty. Callers
  // must check exit() before reading its Code.
  o = r.Run(ctx, "", env.home() + "/no-such-program", 4096, {});
  ASSERT_TRUE(o.err);
  EXPECT_FALSE(o.err->exit());
}

TEST_F(CiActions, ExecRunnerEndsAtItsDeadlineAndOnAStop) {
  ExecRunner r;
  // Far shorter than the 30 s sleep, so only the deadline can end the program.
  r.Timeout = 300ms;
  Output o = r.Run(ctx, "", "sh", 4096, {"-c", "echo early; sleep 30"});
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err->is(TimedOut()));
  EXPECT_EQ(o.out, "") << "a program that timed out gives no output";

  std::stop_source stop;
  // Keeps the default timeout, so an end after about 200 ms can only come from the stop.
  ExecRunner patient;
  auto start = std::chrono::steady_clock::now();
  // Declared after stop, so it is destroyed, and thereby joined, before the stop source its lambda
  // refers to.
  std::jthread asker([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  o = patient.Run(mux::Ctx(stop.get_token()), "", "sh", 4096, {"-c", "sleep 30"});
  EXPECT_TRUE(o.err && o.err->is(TimedOut()));
  // Well before the 20 s the runner would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The token was stopped before the call, so even a program that would succeed at once reports
  // TimedOut.
  EXPECT_TRUE(r.Run(mux::Ctx(stop.get_token()), "", "true", 10, {}).err->is(TimedOut()));
}

TEST_F(CiActions, FourGhCallsAtATime) {
  // A Slot keeps its place for as long as it lives. Moving each one in here keeps all four taken
  // after the loop body ends.
  std::vector<Actions::Slot> held;
  for (int i = 0; i < 4; ++i) {
    auto s = a.limit(ctx);
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  // All four places are taken, so this waits its full 200 ms and then fails with the same TimedOut
  // that a slow program gives.
  auto fifth = a.limit(ctx.with_timeout(200ms));
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(fifth.error().is(TimedOut()));
  // Destroying one Slot frees its place. The next call gets it, with 10 s as a generous bound for
  // slow machines.
  held.pop_back();
  EXPECT_TRUE(a.limit(ctx.with_timeout(10s)));
}

TEST_F(CiActions, LocateRanksRemotesAndChecksTheSignIn) {
  // origin wins, and upstream ranks before fork although it is listed later. mirror is dropped
  // because it names the same repository as origin once case is ignored, and local is dropped
  // because a path has no host. That leaves two others.
  testkit::checkout(root, {{"fork", "git@github.com:me/repo.git"},
                           {"origin", "git@GitHub.com:Owner/Repo.git"},
                           {"upstream", "https://github.com/Up/Repo/"},
                           {"mirror", "https://GITHUB.com/owner/repo"},
                           {"local", "/srv/git/repo.git"}});
  signedIn();
  // The slash at the end must not show up in Root.
  Where w = a.Locate(ctx, root + "/");
  EXPECT_EQ(w.State, "ok");
  EXPECT_EQ(w.Root, root);
  EXPECT_EQ(w.Branch, "main");
  ASSERT_TRUE(w.repo);
  EXPECT_EQ(w.repo->Slug(), "Owner/Repo");
  EXPECT_EQ(w.gh, gh.gh());
  ASSERT_EQ(w.others.size(), 2u);
  EXPECT_EQ(w.others[0].Name, "upstream");
  EXPECT_EQ(w.others[1].Name, "fork");

  // The branch's own remote comes first; "." (a local branch) changes nothing.
  testkit::git(root, {"config", "branch.main.remote", "upstream"});
  EXPECT_EQ(a.Locate(ctx, root).repo->Slug(), "Up/Repo");
  testkit::git(root, {"config", "branch.main.remote", "."});
  EXPECT_EQ(a.Locate(ctx, root).repo->Slug(), "Owner/Repo");
  // Three Locate calls came before this line, yet gh was asked only once.
  EXPECT_EQ(gh.count("auth status --hostname github.com"), 1) << "the sign-in answer is kept for a minute";
}

TEST_F(CiActions, ARemoteNamedLikeAnOptionNeverReachesGit) {
  testkit::checkout(root, {{"origin", "git@github.com:o/r.git"}});
  // Appending to the config file gets these names in without passing them through git's own
  // command line.
  std::ofstream(root + "/.git/config", std::ios::app)
      << "[remote \"-c\"]\n\turl = git@github.com:evil/r.git\n[branch \"main\"]\n\tremote = --upload-pack=touch\n";
  signedIn();
  Where w = a.Locate(ctx, root);
  EXPECT_EQ(w.State, "ok");
  EXPECT_EQ(w.repo->Slug(), "o/r");
  // " -- -" would show a name with a leading dash handed over even behind the end-of-options mark,
  // and "upload-pack" would show the branch's remote used as an argument.
  for (const auto& l : rec->lines) {
    EXPECT_EQ(l.find(" -- -"), std::string::npos) << l;
    EXPECT_EQ(l.find("upload-pack"), std::string::npos) << l;
  }
}

TEST_F(CiActions, LocateStates) {
  // The home folder is no checkout. The exact text also checks that empty fields are left out of
  // the JSON.
  EXPECT_EQ(to_json(a.Locate(ctx, env.home())).dump(), R"({"state":"not-git"})");

  testkit::checkout(root, {{"origin", "git@gitlab.example:o/r.git"}});
  // A detached HEAD is on no branch, which is why Branch is expected to be empty below.
  testkit::git(root, {"checkout", "-q", "--detach"});
  signedOut("gitlab.example");
  Where w = a.Locate(ctx, root);
  EXPECT_EQ(w.State, "not-github") << "a refused sign-in counts only on GitHub's own host";
  EXPECT_EQ(w.Branch, "");

  // With a github.com remote present, the refused sign-in becomes the answer. repo is still filled
  // in, so a caller can say which repository needs it.
  testkit::git(root, {"remote", "add", "github", "git@github.com:o/r.git"});
  signedOut();
  w = a.Locate(ctx, root);
  EXPECT_EQ(w.State, "no-auth");
  EXPECT_EQ(w.Detail, kSignedOut);
  EXPECT_EQ(w.repo->Slug(), "o/r");
  w = a.Locate(ctx, root);
  EXPECT_EQ(w.State, "no-auth");
  EXPECT_EQ(w.Detail, "") << "a cached answer has no detail";

  noGh();
  // A new client, because a has already found gh and holds a cached sign-in answer.
  Actions bare;
  bare.GhFolders = {};
  EXPECT_EQ(bare.Locate(ctx, root).State, "no-gh");
  // Only the gitlab.example remote is left, and without gh there is nothing to ask about that
  // host.
  testkit::git(root, {"remote", "remove", "github"});
  Actions fresh;
  fresh.GhFolders = {};
  w = fresh.Locate(ctx, root);
  EXPECT_EQ(w.State, "not-github") << "without gh only GitHub's own host counts";
  EXPECT_FALSE(w.repo);
}

// At works from the text alone. Root is handed back as given, Branch stays empty, and no git
// command may run.
TEST_F(CiActions, AtNamesARepository) {
  signedIn();
  signedIn("ghe.example");
  struct Case {
    const char* spec;
    const char* state;
    const char* arg;
  };
  // Outer slashes are dropped and the host is lowercased, so "/GHE.Example/o/r/" gives
  // "ghe.example/o/r", while github.com is left out of Arg. Too few or too many parts, an empty
  // part, ".." or a "?" leave repo unset, shown here as a null arg.
  const Case cases[] = {
      {"o/r", "ok", "o/r"},
      {"/GHE.Example/o/r/", "ok", "ghe.example/o/r"},
      {"o", "not-github", nullptr},
      {"a/b/c/d", "not-github", nullptr},
      {"o//r", "not-github", nullptr},
      {"../r", "not-github", nullptr},
      {"o/r?x", "not-github", nullptr},
  };
  for (const auto& c : cases) {
    Where w = a.At(ctx, c.spec, "/here");
    EXPECT_EQ(w.State, c.state) << c.spec;
    EXPECT_EQ(w.Root, "/here");
    EXPECT_EQ(w.Branch, "");
    EXPECT_EQ(w.repo ? w.repo->Arg() : "", c.arg ? c.arg : "") << c.spec;
  }
  noGh();
  Actions bare;
  bare.GhFolders = {};
  EXPECT_EQ(bare.At(ctx, "o/r", "/here").State, "no-gh");
  for (const auto& l : rec->lines) EXPECT_FALSE(l.starts_with("git ")) << l;
}

TEST_F(CiActions, RealGhSignedOut) {
  if (!std::filesystem::exists("/usr/bin/gh")) GTEST_SKIP() << "gh is not installed";
  a.Gh = "/usr/bin/gh";
  Where w = a.At(ctx, "o/r", root);
  EXPECT_EQ(w.State, "no-auth");
  EXPECT_EQ(w.Detail, kSignedOut);
}

TEST_F(CiActions, HeadAndWhetherItIsPushed) {
  // Outside a checkout, head gives an empty Sha instead of failing.
  EXPECT_EQ(a.head(ctx, env.home()).Sha, "");
  std::string sha = testkit::checkout(root, {{"origin", "git@github.com:o/r.git"}});
  // Having a remote is not enough to count as pushed; that changes only once testkit::pushed has
  // run.
  Head h = a.head(ctx, root);
  EXPECT_EQ(h.Sha, sha);
  EXPECT_FALSE(h.Pushed);
  testkit::pushed(root);
  EXPECT_TRUE(a.head(ctx, root).Pushed);
}

// A queued run as gh prints it: no conclusion yet, and a start time in year 1 that must be read as
// empty. The commit has 16 characters so that the cut to 7 can be seen.
const char* const kRunList = R"([{"attempt":1,"conclusion":"","createdAt":"2024-05-01T12:00:00Z","databaseId":11,
  "displayTitle":"t","event":"push","headBranch":"main","headSha":"0123456789abcdef","number":4,
  "startedAt":"0001-01-01T00:00:00Z","status":"queued","updatedAt":"2024-05-01T12:00:00Z","url":"u",
  "workflowName":"CI"}])";

TEST_F(CiActions, RunListsAreSharedForFiveSecondsAndForgotten) {
  testkit::checkout(root, {{"origin", "git@github.com:o/r.git"}});
  signedIn();
  // The stars let one answer serve any limit, with or without a branch at the end. The list of
  // fields must match exactly.
  gh.answer("run list -R o/r -L * --json databaseId,number,attempt,workflowName,displayTitle,headBranch,headSha,"
            "event,status,conclusion,createdAt,startedAt,updatedAt,url*",
            {kRunList});
  gh.answer("run rerun 11 -R o/r --failed", {"", 1, "HTTP 403: Must have admin rights to Repository.\n"});
  Where w = located();
  auto runs = a.Runs(ctx, "", 0, w);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Sha, "0123456");
  EXPECT_EQ((*runs)[0].StartedAt, "");
  // The limit is brought into range: 0 became 30 above, and 500 becomes 100 here. The next call,
  // for 30, is answered from the cache, and "main" is cached apart from the list without a branch.
  // Four calls thus make three gh runs.
  EXPECT_TRUE(a.Runs(ctx, "", 500, w));
  EXPECT_TRUE(a.Runs(ctx, "", 30, w));
  EXPECT_TRUE(a.Runs(ctx, "main", 100, w));
  std::vector<std::string> lists;
  for (const auto& c : gh.calls())
    if (c.args.starts_with("run list")) lists.push_back(c.args.substr(0, c.args.find(" --json")) + (c.args.ends_with("-b main") ? " -b main" : ""));
  EXPECT_EQ(lists, (std::vector<std::string>{"run list -R o/r -L 30", "run list -R o/r -L 100", "run list -R o/r -L 100 -b main"}));

  auto rerun = a.Rerun(ctx, 11, true, w);
  ASSERT_FALSE(rerun);
  EXPECT_EQ(rerun.error().exit()->Stderr, "HTTP 403: Must have admin rights to Repository.");
  // The list for 30 is still young enough to be shared, so a new gh call here can only mean that
  // the rerun emptied the cache.
  EXPECT_TRUE(a.Runs(ctx, "", 30, w));
  EXPECT_EQ(gh.calls().back().args.substr(0, 22), "run list -R o/r -L 30 ") << "a refused rerun still empties the cache";
}

TEST_F(CiActions, RestRecordsAndTheirFailures) {
  std::string sha = testkit::checkout(root, {{"origin", "git@github.com:o/r.git"}});
  signedIn();
  gh.answer("api --hostname github.com -X GET repos/o/r/actions/runs -f head_sha=" + sha + " -F per_page=50",
            {R"({"total_count":1,"workflow_runs":[{"id":7,"run_number":2,"name":"CI","path":".github/workflows/ci.yml",
               "status":"completed","conclusion":"failure","head_sha":")" + sha + R"("}]})"});
  // The nulls for times and runner names must be read without failing, as a job that no runner has
  // picked up can have them.
  gh.answer("api --hostname github.com -X GET repos/o/r/actions/runs/7/jobs -F per_page=100",
            {R"({"total_count":1,"jobs":[{"id":70,"run_id":7,"name":"build","status":"completed",
               "conclusion":"failure","started_at":null,"completed_at":null,"html_url":"j","runner_name":null,
               "runner_group_name":null,"labels":["ubuntu-latest"],"steps":[{"number":1,"name":"a",
               "status":"completed","conclusion":"failure","started_at":"2024-05-01T12:00:00Z","completed_at":null}]}]})"});
  gh.answer("api --hostname github.com -X GET repos/o/r/actions/runs/7", {R"({"id":7,"name":"CI"})"});
  // gh succeeds here but prints no JSON, which must come back as a failure and not as an empty
  // job.
  gh.answer("api --hostname github.com -X GET repos/o/r/actions/jobs/71", {"<html>rate limited</html>"});
  gh.answer("api --hostname github.com -X GET repos/o/r/actions/jobs/72",
            {"", 1, "gh: Not Found (HTTP 404)\n{\"message\":\"Not Found\"}\n"});
  Where w = located();
  auto runs = a.CommitRuns(ctx, sha, w);
  ASSERT_TRUE(runs) << runs.error().message();
  // The folder is cut from ".github/workflows/ci.yml". The board matches runs to workflow files by
  // this bare name.
  EXPECT_EQ((*runs)[0].file, "ci.yml");
  auto d = a.Detail(ctx, 7, w);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Jobs.size(), 1u);
  EXPECT_EQ(d->Jobs[0].Steps[0].Conclusion, "failure");
  EXPECT_EQ(d->Jobs[0].Runner.Labels, std::vector<std::string>{"ubuntu-latest"});
  EXPECT_EQ(d->Jobs[0].runID, 7);

  auto bad = a.Job(ctx, 71, w);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("gh printed something else: ")) << bad.error().message();
  auto missing = a.Job(ctx, 72, w);
  ASSERT_FALSE(missing);
  // gh prints the response body after its message; errLine keeps the first line only.
  EXPECT_EQ(errLine(missing.error()), "gh: Not Found (HTTP 404)");
  for (const auto& c : gh.calls()) {
    if (!c.args.starts_with("api")) continue;
    EXPECT_EQ(c.dir, root);
    for (const char* e : {"GH_PAGER=cat", "PAGER=cat", "GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "NO_COLOR=1",
                          "CLICOLOR=0", "GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "GH_SPINNER_DISABLED=1"})
      EXPECT_NE(c.env.find(e), std::string::npos) << e << " in " << c.env;
    EXPECT_EQ(c.env.find("GH_TOKEN"), std::string::npos);
  }
}

TEST_F(CiActions, Logs) {
  testkit::checkout(root, {{"origin", "git@github.com:o/r.git"}});
  signedIn();
  const std::string logs = "api --hostname github.com --allow-escape-sequences repos/o/r/actions/jobs/";
  gh.answer(logs + "1/logs", {"2024-05-01T12:00:00Z \x1b[31mred\x1b[0m\n"});
  // Jobs 2 and 3 are two ways of hearing that no log exists, and both become NoLogYet. The rate
  // limit of job 4 must stay an ordinary failure, or callers would take it for a log still to
  // come.
  gh.answer(logs + "2/logs", {"", 1, "gh: Not Found (HTTP 404)\n"});
  gh.answer(logs + "3/logs", {"", 1, "<Error><Code>BlobNotFound</Code></Error>\n"});
  gh.answer(logs + "4/logs", {"", 1, "HTTP 403: API rate limit exceeded for user ID 1.\n"});
  // gh releases before the flag (Debian's) refuse it and print logs unchanged.
  gh.answer(logs + "5/logs", {"", 1, "unknown flag: --allow-escape-sequences\n\nUsage:  gh api <endpoint> [flags]\n"});
  gh.answer("api --hostname github.com repos/o/r/actions/jobs/5/logs", {"old gh log\n"});
  gh.answer("run view 8 -R o/r --log-failed --job 80", {"", 1, "run 8 is still in progress; logs will be available when it is complete\n"});
  // 4 MiB in a single line without a newline, enough to reach the cap; hence the one entry
  // expected below.
  std::string big = std::string(4 << 20, 'x');
  gh.answer("run view 9 -R o/r --log-failed", {big});
  Where w = located();

  EXPECT_EQ(*a.JobLog(ctx, 1, w), "2024-05-01T12:00:00Z \x1b[31mred\x1b[0m\n");
  EXPECT_TRUE(a.JobLog(ctx, 2, w).error().is(NoLogYet()));
  EXPECT_TRUE(a.JobLog(ctx, 3, w).error().is(NoLogYet()));
  auto limited = a.JobLog(ctx, 4, w);
  EXPECT_FALSE(limited.error().is(NoLogYet()));
  EXPECT_EQ(limited.error().exit()->Code, 1);
  EXPECT_EQ(*a.JobLog(ctx, 5, w), "old gh log\n");

  EXPECT_TRUE(a.FailedLog(ctx, 8, 80, w).error().is(StillInProgress()));
  // Job 0 means the whole run: the matching answer has no --job, unlike the one for run 8.
  auto cut = a.FailedLog(ctx, 9, 0, w);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->first.size(), 1u);
  EXPECT_TRUE(cut->second) << "output that reached the cap is cut";
}

TEST_F(CiActions, AStopEndsAWaitingGhCall) {
  testkit::checkout(root, {{"origin", "git@github.com:o/r.git"}});
  signedIn();
  gh.answer("api --hostname github.com -X GET repos/o/r/actions/jobs/1", {"{}", 0, "", 30});
  // Signs in with the fixture's own ctx, so the stop can only hit the Job call below.
  Where w = located();
  std::stop_source stop;
  std::jthread asker([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto j = a.Job(mux::Ctx(stop.get_token()), 1, w);
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().is(TimedOut()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
}  // namespace kelm::actions
