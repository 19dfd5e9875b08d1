// Listing worktrees, and readers opened in real tmux windows to answer
// questions about them.

#include "kelm/orch/trees.hpp"

#include <gtest/gtest.h>

#include "kelm/testkit/orch_trees.hpp"

namespace kelm::orch {
namespace {

using namespace testtrees;
using testgit::slurp;
using testgit::write;

// Must keep the form ValidTreeID accepts: FindTree loads the run from the first 10 characters of a
// tree id, and takes text of another form for a pane id.
const std::string kRun = "r-0123abcd";

// Inside these tests the name Trees means this class and hides the listing function, so the list
// is read through the HTTP route. Run needs its orch:: for a like reason: testing::Test has a
// member of that name.
class Trees : public TreesFixture {};

TEST_F(Trees, ListedNewestRunFirstInWorkerOrder) {
  EXPECT_EQ(get("/api/orch/trees"), (Json{{"trees", Json::array()}}));
  // The counter sees the adopter's own tmux calls, and serveTrees skips the scan for reader marks
  // when there are no trees.
  EXPECT_EQ(tmuxCalls, 0) << "nothing to fill in, nothing asked of tmux";

  orch::Run older = newRun("r-00000001", 1000);
  addWorker(older, "gone");
  addWorker(older, "plain", "", false);
  ASSERT_TRUE(older.Save());
  // The folder goes but the run's record stays, so the tree is still listed, marked missing.
  // "plain" has no worktree record, which leaves three trees from four workers.
  fs::remove_all(WorkerTree(older.Workers()[0])->Path);
  orch::Run newer = newRun(kRun, 2000);
  Worker& b = addWorker(newer, "bob", "f1");
  // b refers into the run's worker list, so it is filled in before the next addWorker pushes onto
  // that list.
  b.summary = "did the thing";
  b.done = true;
  addWorker(newer, "alice");
  ASSERT_TRUE(newer.Save());

  auto trees = get("/api/orch/trees")["trees"];
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[0]["id"], kRun + "/bob");
  EXPECT_EQ(trees[1]["id"], kRun + "/alice");
  EXPECT_EQ(trees[2]["id"], "r-00000001/gone");
  EXPECT_EQ(trees[2]["missing"], true);
  EXPECT_FALSE(trees[0].contains("missing"));
  std::vector<std::string> keys;
  for (auto& [k, v] : trees[0].items()) keys.push_back(k);
  // The order is the one ToJSON writes in. Snapshot, asker and missing are absent because unset
  // optional fields are left out, not sent as 0, "" or false.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "run", "worker", "pane", "agent", "branch", "base", "baseKind",
                                            "path", "dir", "repo", "done", "summary", "fan"}));
  EXPECT_EQ(trees[0]["baseKind"], "commit");

  // By tree id, or by the worker's pane; a worker without a worktree is none.
  auto byId = FindTree(kRun + "/alice");
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->second.name, "alice");
  auto byPane = FindTree(newer.Workers()[0].id);
  ASSERT_TRUE(byPane);
  EXPECT_EQ(byPane->second.name, "bob");
  // This pane does belong to a worker; it is the lack of a worktree record that makes FindTree
  // return nothing.
  EXPECT_FALSE(FindTree(older.Workers()[1].id));
  EXPECT_FALSE(FindTree(kRun + "/nobody"));

  long status = 0;
  auto gone = post("/api/orch/ask", {{"tree", "r-00000001/gone"}}, &status);
  // Ask finds the record first and then fails to stat the folder, hence 410 here, against 404
  // below where no record matches.
  EXPECT_EQ(status, 410);
  EXPECT_EQ(gone["error"], "the worktree " + WorkerTree(older.Workers()[0])->Path + " is not there any more");
  auto none = post("/api/orch/ask", {{"tree", kRun + "/nobody"}}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(none["error"], "no worktree " + kRun + "/nobody on this machine (kelm worker trees lists them)");
}

TEST_F(Trees, AReaderIsOpenedAskedAndReused) {
  orch::Run run = newRun(kRun);
  Worker& alice = addWorker(run, "alice");
  ASSERT_TRUE(run.Save());
  Worktree wt = *WorkerTree(alice);
  write(wt.Path + "/README", "hello\nchanged\n");
  // Counted after addWorker, which opens a window for the worker's own pane, so a later difference
  // of one is the reader's window.
  int windows = windowCount();

  long status = 0;
  auto a = post("/api/orch/ask", {{"tree", kRun + "/alice"}, {"question", "  what broke?  "}}, &status);
  ASSERT_EQ(status, 200) << a.dump();
  std::string file = wt.Path + "/.kelm/" + kRun + "/ask/alice.md";
  EXPECT_EQ(a["tree"], kRun + "/alice");
  EXPECT_EQ(a["session"], "s1");
  EXPECT_EQ(a["agent"], "claude");
  EXPECT_EQ(a["reused"], false);
  EXPECT_EQ(a["file"], file);
  // Ask answers before anything is typed: a detached thread delivers the text, and its progress is
  // read by polling the stage.
  EXPECT_EQ(a["stage"], "deliver");
  std::string pane = a["pane"];
  EXPECT_EQ(value(pane, "#{window_name}"), "ask-alice");
  EXPECT_EQ(std::to_string(a["window"].get<int64_t>()), value(pane, "#{window_index}"));
  // This mark on the pane is what a later Ask searches for to find the open reader.
  EXPECT_EQ(value(pane, "#{@kelm-ask}"), kRun + "/alice");
  EXPECT_EQ(windowCount(), windows + 1);

  std::string changes = slurp(file);
  EXPECT_TRUE(changes.starts_with("# What alice changed\n\nWorktree " + wt.Path + " (id " + kRun +
                                  "/alice), branch kelm/" + kRun + "/alice, from commit " + wt.Base.substr(0, 8) +
                                  ".\n\n## Not committed (git status --short)\n\n```\n M README\n```\n"))
      << changes;
  EXPECT_NE(changes.find("```diff\n"), std::string::npos);
  EXPECT_NE(changes.find("+changed"), std::string::npos);
  // askFile writes the text to the run folder and again inside the worktree, and returns the path
  // of the copy when one was made.
  EXPECT_EQ(slurp(RunDir(kRun) + "/ask/alice.md"), changes);

  // The typed log can be compared once the stage is "asked", which is set after delivery was
  // confirmed.
  ASSERT_TRUE(within([&] { return get("/api/orch/ask?pane=" + query_escape(pane))["stage"] == "asked"; }));
  EXPECT_EQ(get("/api/orch/ask?pane=" + query_escape(pane)), (Json{{"pane", pane}, {"stage", "asked"}, {"error", ""}}));
  EXPECT_EQ(slurp(git->dir + "/args-claude"), "--permission-mode plan\n");
  EXPECT_TRUE(within([&] { return value(pane, "#{pane_current_path}") == wt.Dir; })) << value(pane, "#{pane_current_path}");
  std::string expected = "You are here to answer questions about the changes in this worktree, not to change it: do "
                         "not edit, commit or merge anything. It is worker alice's worktree " +
                         wt.Path + ", branch kelm/" + kRun + "/alice, from commit " + wt.Base.substr(0, 8) +
                         ". What it changed (files not committed, then the diff) is in " + file +
                         " ; read that first. Then answer this: what broke?";
  EXPECT_EQ(taken("claude"), std::vector<std::string>{expected});

  auto trees = get("/api/orch/trees")["trees"];
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0]["asker"], pane);

  // Again: the same reader, told to read the rewritten file again.
  write(wt.Path + "/more.txt", "more\n");
  auto b = post("/api/orch/ask", {{"tree", alice.id}, {"question", "and now?"}, {"agent", "codex"}}, &status);
  ASSERT_EQ(status, 200) << b.dump();
  EXPECT_EQ(b["pane"], pane);
  EXPECT_EQ(b["reused"], true);
  // "codex" passes the table check but starts nothing, since a reader is already open. Agent is
  // filled in just when a reader is started, so it stays empty here.
  EXPECT_EQ(b["agent"], "");
  EXPECT_EQ(b["session"], "s1");
  EXPECT_EQ(b["window"], a["window"]);
  EXPECT_EQ(windowCount(), windows + 1);
  EXPECT_NE(slurp(file).find("?? more.txt"), std::string::npos);
  std::string again = "What the worktree has changed, as of now, is in " + file + " again (it may have moved on). and now?";
  // The second Ask replaced the pane's entry with a new one at "deliver" before it answered, so
  // this "asked" cannot be left over from the first question.
  ASSERT_TRUE(within([&] { return get("/api/orch/ask?pane=" + query_escape(pane))["stage"] == "asked"; }));
  EXPECT_EQ(taken("claude"), (std::vector<std::string>{expected, again}));

  // Nothing asked of an open reader: nothing typed, asked at once.
  auto c = post("/api/orch/ask", {{"tree", kRun + "/alice"}}, &status);
  ASSERT_EQ(status, 200);
  // Ask returns before starting a delivery thread, though the changes file has been rewritten by
  // then.
  EXPECT_EQ(c["stage"], "asked");
}

TEST_F(Trees, OnlyKnownAgentsRead) {
  orch::Run run = newRun(kRun);
  Worker& bob = addWorker(run, "a-name-of-twenty-four-ch");
  bob.agent = "";
  ASSERT_TRUE(run.Save());
  int windows = windowCount();
  long status = 0;
  // The whole string is the key looked up in ReaderProgram's table, so a known name with arguments
  // or a path added misses just as "bash" does.
  for (std::string agent : {"sh -c 'touch /tmp/kelm-pwned'", "claude --dangerously-skip-permissions", "bash", "../claude"}) {
    auto r = post("/api/orch/ask", {{"tree", kRun + "/a-name-of-twenty-four-ch"}, {"agent", agent}}, &status);
    EXPECT_EQ(status, 400) << agent;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("no coding agent ")) << r.dump();
  }
  // The agent name is checked before the tree is even looked up, so a refusal opens no window.
  EXPECT_EQ(windowCount(), windows);

  auto g = post("/api/orch/ask", {{"tree", kRun + "/a-name-of-twenty-four-ch"}, {"agent", "gemini"}, {"session", "s2"}},
                &status);
  ASSERT_EQ(status, 200) << g.dump();
  EXPECT_EQ(g["agent"], "gemini");
  EXPECT_EQ(g["session"], "s2") << "a session that is not there is made";
  // The window name is cut to 24 characters: "ask-" takes 4, leaving 20 of the worker's 24.
  EXPECT_EQ(value(g["pane"], "#{window_name}"), "ask-a-name-of-twenty-fou");
  // A program of one word goes to tmux as the line "exec gemini"; the wrapper then echoes an empty
  // argument list, which is a bare newline.
  ASSERT_TRUE(within([&] { return slurp(git->dir + "/args-gemini") == "\n"; })) << "gemini alone, no arguments";
  // The chat service does not type into gemini: the question waits.
  EXPECT_EQ(get("/api/orch/ask?pane=" + query_escape(g["pane"].get<std::string>()))["stage"], "deliver");
  EXPECT_EQ(ReaderProgram("pi"), (std::vector<std::string>{"pi", "--tools", "read,grep,find,ls"}));
  EXPECT_TRUE(ReaderProgram("other").empty());

  auto bad = served->call("POST", "/api/orch/ask", "{\"tree\": 5}");
  EXPECT_EQ(bad.status, 400);
  // %25 decodes to a percent sign, so the pane asked about is %999.
  EXPECT_EQ(get("/api/orch/ask?pane=%25999", &status), (Json{{"error", "no question was put to %999"}}));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(served->call("PUT", "/api/orch/ask").status, 405);
  EXPECT_EQ(served->call("POST", "/api/orch/trees").status, 405);
}

TEST_F(Trees, AReaderThatLeavesFailsTheQuestion) {
  // An agent that is gone before anything can be typed into it.
  std::ofstream(bin + "/codex") << "#!/bin/sh\nsleep 3\n";
  orch::Run run = newRun(kRun);
  // The request names no agent, so the one recorded for the worker picks the program to start.
  addWorker(run, "alice").agent = "codex";
  ASSERT_TRUE(run.Save());
  long status = 0;
  auto a = post("/api/orch/ask", {{"tree", kRun + "/alice"}}, &status);
  // Opening the reader succeeds even though it soon exits; the failure shows up later, in the
  // stage.
  ASSERT_EQ(status, 200) << a.dump();
  std::string pane = a["pane"];
  ASSERT_TRUE(within([&] { return get("/api/orch/ask?pane=" + query_escape(pane))["stage"] == "failed"; }))
      << get("/api/orch/ask?pane=" + query_escape(pane)).dump() << " " << value(pane, "#{pane_id} #{pane_dead} #{pane_current_command}");
  // The tail after the colon is the status and error text of the last delivery try, kept by
  // deliverAsk for this message.
  EXPECT_EQ(get("/api/orch/ask?pane=" + query_escape(pane))["error"],
            "the reading agent exited before the question was typed: 409 refused");
}

TEST(TreesFile, ALargeDiffIsCut) {
  testgit::GitHome g;
  std::string repo = testgit::repoWithCommit(g.dir);
  // The run is never saved and %5 need not be a real pane: askFile works from the records it is
  // handed.
  orch::Run run;
  run.id = kRun;
  Worker w;
  w.id = "%5";
  w.name = "alice";
  w.summary = "wrote a lot";
  auto t = MakeWorktreeWith(repo, kRun, "alice", false);
  ASSERT_TRUE(t);
  SetWorkerTree(w, *t);
  // With its newline a line is 100 bytes, so the loop stops at 31458 lines, 3145800 bytes, well
  // over the 2097152 that maxDiffBytes allows.
  std::string line(99, 'x');
  std::string big;
  while (big.size() < (3u << 20)) big += line + "\n";
  write(t->Path + "/README", big);
  auto f = askFile(run, w);
  ASSERT_TRUE(f) << f.error().message();
  std::string text = slurp(*f);
  EXPECT_NE(text.find("\nIts worker's own summary: wrote a lot\n"), std::string::npos);
  // The cut note comes before the closing fence, so the diff block still ends properly.
  EXPECT_TRUE(text.ends_with("\n[cut at 2 MiB]\n\n```\n"));
  // The 4096 bytes leave room for the heading, status and notes around the diff; a file that had
  // the note but kept the whole diff would fail here.
  EXPECT_LT(text.size(), maxDiffBytes + 4096);

  // The worktree record is still good, so it is the name alone that is refused, before git is
  // asked or a file written.
  w.name = "../up";
  EXPECT_FALSE(askFile(run, w));
}

}  // namespace
}  // namespace kelm::orch
