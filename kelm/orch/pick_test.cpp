// Picking one member of a fan in real panes and real worktrees, and the diff
// answer.

#include "kelm/orch/pick.hpp"

#include <gtest/gtest.h>

#include "kelm/testkit/orch_trees.hpp"

namespace kelm::orch {
namespace {

using namespace testtrees;
using testgit::slurp;
using testgit::write;

// A fixed id lets the tests load the saved run again and spell out tree ids such as
// r-0123abcd/alice.
const std::string kPickTestRun = "r-0123abcd";

class Picking : public TreesFixture {};

// Walks one fan through its whole life: the member list, a refused pick, a pick that commits, and
// two picks afterwards. The worker solo has no fan and must come through untouched.
TEST_F(Picking, AFanOfThree) {
  orch::Run run = newRun(kPickTestRun);
  addWorker(run, "a", "f1");
  addWorker(run, "b", "f1");
  addWorker(run, "c", "f1");
  addWorker(run, "solo");
  // The handlers look workers up in the stored run, so it has to be saved before the first
  // request.
  ASSERT_TRUE(run.Save());
  const auto& ws = run.Workers();
  std::string a = ws[0].id, b = ws[1].id, c = ws[2].id, solo = ws[3].id;
  // Copies are taken now, because the paths, branches and tree ids are still needed after the pick
  // has removed the trees of b and c.
  Worktree ta = *WorkerTree(ws[0]), tb = *WorkerTree(ws[1]), tc = *WorkerTree(ws[2]);
  write(ta.Path + "/a.txt", "from a\n");
  // A reader open on b's tree goes with b's worktree.
  std::string reader = newPane();
  // The pane option holds the tree's id, which ties this reader to b's worktree and to no other.
  ASSERT_TRUE(raw({"set-option", "-p", "-t", reader, "@kelm-ask", tb.TreeID()}));

  // The members, each with its own changes.
  auto d = get("/api/orch/diff?pane=" + query_escape(a));
  EXPECT_EQ(d["fan"], "f1");
  ASSERT_EQ(d["members"].size(), 3u);
  EXPECT_EQ(d["members"][0]["id"], a);
  // The new file in a was never added to git, and it still makes the member dirty.
  EXPECT_EQ(d["members"][0]["dirty"], true);
  EXPECT_EQ(d["members"][1]["dirty"], false);
  // The stat is present but empty for a member without changes, so the key can be relied on.
  EXPECT_EQ(d["members"][1]["stat"], "");
  EXPECT_EQ(d["members"][2]["name"], "c");
  EXPECT_EQ(d["members"][2]["branch"], tc.Branch);

  long status = 0;
  auto refused = post("/api/orch/pick", {{"pane", a}}, &status);
  EXPECT_EQ(status, 409);
  // The result is null because the refusal comes before any merge is tried.
  EXPECT_EQ(refused, (Json{{"error", a + " has changes not committed: ask it to commit, or pick with commit"},
                           {"result", nullptr}}));
  // A refused pick must not have closed the rest of the fan.
  EXPECT_TRUE(paneAlive(b));

  // Remembered so that the first parent of the merge commit can be compared with it below.
  std::string head = testgit::git(repo, {"rev-parse", "HEAD"});
  // The extra key shows that fields the handler does not know are ignored rather than refused.
  auto picked = post("/api/orch/pick", {{"pane", a}, {"commit", true}, {"unknown", 1}}, &status);
  ASSERT_EQ(status, 200) << picked.dump();
  EXPECT_EQ(picked["ok"], true);
  const Json& res = picked["result"];
  // Compared as a whole, so a clean merge must carry no conflicts key. The single commit is the
  // one the pick made itself from a's uncommitted file.
  EXPECT_EQ(res["merge"], (Json{{"merged", true}, {"into", "main"}, {"commits", 1}}));
  // The order is that of the workers in the run, without the picked one.
  EXPECT_EQ(res["closed"], (Json{b, c}));
  EXPECT_EQ(res["removed"], (Json{tb.Path, tc.Path}));
  EXPECT_EQ(res["trees"], (Json{tb.TreeID(), tc.TreeID()}));
  EXPECT_EQ(res["readers"], (Json{reader}));
  EXPECT_EQ(testgit::git(repo, {"rev-parse", "HEAD^1"}), head) << "a merge commit on main";
  // The second parent is the tip of a's branch, and its subject is built from the worker's name,
  // not its pane id.
  EXPECT_EQ(testgit::git(repo, {"log", "-1", "--format=%s", "HEAD^2"}), "kelm worker a");
  EXPECT_EQ(slurp(repo + "/a.txt"), "from a\n");
  EXPECT_FALSE(paneAlive(b));
  EXPECT_FALSE(paneAlive(c));
  EXPECT_FALSE(paneAlive(reader));
  EXPECT_TRUE(paneAlive(a));
  EXPECT_TRUE(paneAlive(solo));
  EXPECT_FALSE(fs::exists(tb.Path));
  EXPECT_FALSE(fs::exists(tc.Path));
  EXPECT_TRUE(fs::exists(ta.Path)) << "the picked worktree stays until it is cleaned";
  // Listing both branches prints nothing only if both were deleted along with their worktrees.
  EXPECT_EQ(testgit::git(repo, {"branch", "--list", tb.Branch, tc.Branch}), "");
  auto saved = Load(kPickTestRun);
  ASSERT_TRUE(saved);
  // Read back from disk: the picked worker and solo keep their worktree records, while b and c
  // have lost theirs.
  EXPECT_TRUE(WorkerTree(*saved->FindWorker(a)));
  EXPECT_FALSE(WorkerTree(*saved->FindWorker(b)));
  EXPECT_FALSE(WorkerTree(*saved->FindWorker(c)));
  EXPECT_TRUE(WorkerTree(*saved->FindWorker(solo)));

  // Picked again: nothing left to merge.
  auto again = post("/api/orch/pick", {{"pane", a}}, &status);
  // The branch is already contained in main, so the merge itself fails. Its result is still sent,
  // with merged false.
  EXPECT_EQ(status, 409);
  EXPECT_EQ(again["error"], ta.Branch + " has no commits that main does not have");
  EXPECT_EQ(again["result"]["merge"]["merged"], false);
  // The record of b remains without a worktree, hence a 409 from Pick and not the 404 of an
  // unknown pane.
  EXPECT_EQ(post("/api/orch/pick", {{"pane", b}}, &status)["error"], b + " has no worktree");
  EXPECT_EQ(status, 409);
}

// Closing a member and removing its worktree are separate steps. Here b loses its pane but keeps
// its files, its branch and its record, while the clean c loses everything.
TEST_F(Picking, ADirtyMemberKeepsItsWork) {
  orch::Run run = newRun(kPickTestRun);
  addWorker(run, "a", "f1");
  addWorker(run, "b", "f1");
  addWorker(run, "c", "f1");
  ASSERT_TRUE(run.Save());
  const auto& ws = run.Workers();
  std::string a = ws[0].id, b = ws[1].id, c = ws[2].id;
  Worktree ta = *WorkerTree(ws[0]), tb = *WorkerTree(ws[1]), tc = *WorkerTree(ws[2]);
  write(ta.Path + "/a.txt", "from a\n");
  // Committed by hand, so the pick passes without asking for a commit.
  ASSERT_TRUE(ta.Commit("kelm worker a"));
  // b is halfway through: a change to a tracked file and a new one, neither committed.
  write(tb.Path + "/README", "b was here\n");
  write(tb.Path + "/b-new.txt", "not yet added\n");

  long status = 0;
  auto picked = post("/api/orch/pick", {{"pane", a}}, &status);
  ASSERT_EQ(status, 200) << picked.dump();
  const Json& res = picked["result"];
  EXPECT_EQ(res["closed"], (Json{b, c}));
  EXPECT_EQ(res["removed"], (Json{tc.Path})) << "only the clean member's worktree goes";
  EXPECT_EQ(res["trees"], (Json{tc.TreeID()}));
  EXPECT_EQ(slurp(tb.Path + "/README"), "b was here\n");
  EXPECT_EQ(slurp(tb.Path + "/b-new.txt"), "not yet added\n");
  // The short format prints the bare name; the plain listing would put a mark before a branch that
  // is checked out in a worktree.
  EXPECT_EQ(testgit::git(repo, {"branch", "--list", "--format=%(refname:short)", tb.Branch}), tb.Branch);
  EXPECT_FALSE(fs::exists(tc.Path));
  EXPECT_EQ(testgit::git(repo, {"branch", "--list", tc.Branch}), "");
  auto saved = Load(kPickTestRun);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(WorkerTree(*saved->FindWorker(b))) << "the record still leads to b's work";
  EXPECT_FALSE(WorkerTree(*saved->FindWorker(c)));
}

// First a is merged with keep, which leaves b in place; then b's branch collides with what a
// brought into main.
TEST_F(Picking, KeepAndConflicts) {
  orch::Run run = newRun(kPickTestRun);
  addWorker(run, "a", "f1");
  addWorker(run, "b", "f1");
  ASSERT_TRUE(run.Save());
  std::string a = run.Workers()[0].id, b = run.Workers()[1].id;
  Worktree ta = *WorkerTree(run.Workers()[0]), tb = *WorkerTree(run.Workers()[1]);
  // Both members rewrite the same tracked file from the same base, so whichever is merged second
  // must conflict.
  write(ta.Path + "/README", "a's\n");
  write(tb.Path + "/README", "b's\n");
  ASSERT_TRUE(ta.Commit("kelm worker a"));
  ASSERT_TRUE(tb.Commit("kelm worker b"));

  long status = 0;
  auto kept = post("/api/orch/pick", {{"pane", a}, {"keep", true}}, &status);
  ASSERT_EQ(status, 200) << kept.dump();
  // Null and a missing key both mean an empty list here, depending on the field.
  EXPECT_EQ(kept["result"]["closed"], nullptr);
  EXPECT_EQ(kept["result"]["removed"], nullptr);
  EXPECT_FALSE(kept["result"].contains("trees"));
  EXPECT_TRUE(paneAlive(b));
  EXPECT_TRUE(fs::exists(tb.Path));

  std::string head = testgit::git(repo, {"rev-parse", "HEAD"});
  auto conflict = post("/api/orch/pick", {{"pane", b}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(conflict["error"], tb.Branch + " conflicts with main in README, so nothing was merged: have the worker "
                                           "merge main into its branch and resolve them, then merge again");
  EXPECT_EQ(conflict["result"]["merge"]["conflicts"], (Json{"README"}));
  // The head has not moved and the status below is empty, so the failed merge left neither a
  // commit nor a half-merged checkout in the project.
  EXPECT_EQ(testgit::git(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(testgit::git(repo, {"status", "--porcelain"}), "");
  // A conflict stops before the fan is cleared, so the other member is still running.
  EXPECT_TRUE(paneAlive(a));

  EXPECT_EQ(post("/api/orch/pick", {{"pane", "%999"}}, &status), (Json{{"error", "no such worker"}}));
  EXPECT_EQ(status, 404);
  // Valid JSON with a pane that does not exist, yet the answer is 400 and not 404: the body is too
  // long and is refused before any lookup.
  auto big = served->call("POST", "/api/orch/pick", "{\"pane\": \"" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  // A string is not taken for a boolean.
  EXPECT_EQ(served->call("POST", "/api/orch/pick", "{\"commit\": \"yes\"}").status, 400);
  EXPECT_EQ(served->call("GET", "/api/orch/pick").status, 405);
  EXPECT_EQ(served->call("POST", "/api/orch/diff").status, 405);
}

// The .env that kelm copied into the checkout (untracked in the project, not
// ignored) is kelm's, not the worker's: it is not work to commit, it never
// enters the branch, and the merge meets no copy of the project's own file.
TEST_F(Picking, KelmsCopiesStayOutOfTheCommit) {
  // The patterns and the files they name must exist before the worker is added, since its checkout
  // has the copies from the start.
  write(repo + "/.worktreeinclude", ".env\nconf/*.local\n");
  write(repo + "/.env", "TOKEN=secret\n");
  write(repo + "/conf/dev.local", "port=1\n");
  orch::Run run = newRun(kPickTestRun);
  addWorker(run, "solo");
  ASSERT_TRUE(run.Save());
  std::string pane = run.Workers()[0].id;
  Worktree t = *WorkerTree(run.Workers()[0]);
  ASSERT_EQ(slurp(t.Path + "/.env"), "TOKEN=secret\n");
  ASSERT_EQ(slurp(t.Path + "/conf/dev.local"), "port=1\n");

  long status = 0;
  // Even with commit set, the copies alone do not count as changes. No commit is made, and the
  // merge then finds nothing new.
  auto nothing = post("/api/orch/pick", {{"pane", pane}, {"commit", true}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(nothing["error"], t.Branch + " has no commits that main does not have") << nothing.dump();

  write(t.Path + "/work.txt", "done\n");
  // The worker's edit to the copied file stays behind, while work.txt beside it is committed.
  write(t.Path + "/.env", "TOKEN=changed by the worker\n");
  auto picked = post("/api/orch/pick", {{"pane", pane}, {"commit", true}}, &status);
  ASSERT_EQ(status, 200) << picked.dump();
  EXPECT_EQ(picked["result"]["merge"], (Json{{"merged", true}, {"into", "main"}, {"commits", 1}}));
  // Lists everything in the branch, so a copy that slipped into the commit would show up here.
  EXPECT_EQ(testgit::git(repo, {"ls-tree", "-r", "--name-only", t.Branch}), "README\nwork.txt");
  EXPECT_EQ(slurp(repo + "/work.txt"), "done\n");
  EXPECT_EQ(slurp(repo + "/.env"), "TOKEN=secret\n");
  // The copies are still untracked in the checkout. Git shows conf/ as one entry because nothing
  // in that folder is tracked.
  EXPECT_EQ(testgit::git(t.Path, {"status", "--porcelain"}), "?? .env\n?? conf/");
}

TEST_F(Picking, DiffAnswer) {
  orch::Run run = newRun(kPickTestRun);
  addWorker(run, "alice");
  // This worker gets no worktree and serves for the 404 at the end.
  addWorker(run, "plain", "", false);
  ASSERT_TRUE(run.Save());
  std::string alice = run.Workers()[0].id;
  Worktree t = *WorkerTree(run.Workers()[0]);
  // With its line break each line is 100 bytes, so the loop below stops at 31458 lines, or 3145800
  // bytes, just past 3 MiB and well over the limit.
  std::string line(99, 'x');
  std::string big;
  while (big.size() < (3u << 20)) big += line + "\n";
  write(t.Path + "/README", big);

  long status = 0;
  auto d = get("/api/orch/diff?pane=" + query_escape(alice), &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(d["diff"].get<std::string>().size(), maxDiffBytes);
  EXPECT_EQ(d["truncated"], true);
  EXPECT_FALSE(d.contains("fan"));
  EXPECT_FALSE(d.contains("members"));
  EXPECT_EQ(d["status"], " M README");
  EXPECT_EQ(d["tree"], kPickTestRun + "/alice");
  EXPECT_EQ(d["baseLine"], "from commit " + t.Base.substr(0, 8));
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // Pins the order of the keys too. Snapshot and summary are absent because they are empty, and
  // truncated comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"tree", "baseKind", "baseLine", "id", "name", "run", "branch", "base",
                                            "path", "repo", "status", "diff", "done", "truncated"}));

  write(t.Path + "/README", "short\n");
  // With the pane gone, only the tree id still leads to the worker.
  ASSERT_TRUE(raw({"kill-pane", "-t", alice}));
  auto byTree = get("/api/orch/diff?tree=" + kPickTestRun + "/alice", &status);
  ASSERT_EQ(status, 200) << "found by tree id with its pane gone";
  // A short diff drops the key altogether instead of sending false.
  EXPECT_FALSE(byTree.contains("truncated"));
  EXPECT_EQ(get("/api/orch/diff?pane=" + query_escape(run.Workers()[1].id), &status),
            (Json{{"error", "no worker with a worktree there"}}));
  EXPECT_EQ(status, 404);
}

}  // namespace
}  // namespace kelm::orch
