// The worktree commands and fan-outs as a coordinator runs them: workers in
// real git worktrees (and a snapshot of a folder without git), merged, asked
// about, cleaned and picked, with the real kelm beside a real agent.

#include <gtest/gtest.h>

#include "kelm/testkit/orch_cli.hpp"
#include "kelm/testkit/orch_git.hpp"

namespace {

using namespace kelm;
using namespace kelm::testkit::orchcli;
using orch::testgit::git;
using orch::testgit::write;

// Adds to OrchRun what the worktree tests share: starting workers while playing their first turn,
// running kelm without tmux, and asking tmux and the run's file directly what happened, without
// relying on kelm's own output.
class OrchTrees : public OrchRun {
 protected:
  // kelm worker start from the coordinator; each worker named gets its first
  // turn reported once its task's pointer is in, in the order given.
  RunResult startCued(const std::vector<std::string>& args, const std::vector<std::string>& names,
                      std::vector<std::string>* panes = nullptr) {
    // The command runs on a thread of its own because the cues have to be given while it is still
    // working. Its lambda refers to args, so the result is collected before this function returns.
    auto starting = std::async(std::launch::async, [&] { return kelm(coord, args); });
    for (const auto& n : names) {
      std::string w = paneNamed(n);
      EXPECT_FALSE(w.empty()) << n;
      // Without a pane there is nothing to cue; the loop stops, and the command's own result is
      // still returned.
      if (w.empty()) break;
      // The cue must follow the task pointer: a turn reported earlier could not stand for one that
      // the task began. Ninety seconds is the limit for each worker.
      EXPECT_TRUE(within([&] { return transcript(w).find("Your task is in ") != std::string::npos; }, 90s)) << n;
      cue(w, "osc7501 state=working");
      if (panes) panes->push_back(w);
    }
    return starting.get();
  }
  // The kelm program outside tmux.
  RunResult outside(const std::vector<std::string>& args) { return runKelm(a.env(), args, a.dir); }
  std::string command(const std::string& pane) {
    // The name of the program running in the pane's foreground, which tells an agent run directly
    // from one under a shell.
    return a.runTmux({"display-message", "-p", "-t", pane, "#{pane_current_command}"});
  }
  bool alive(const std::string& pane) {
    // Newlines around both the list and the id make this a whole-line match; otherwise %1 would be
    // found inside %12.
    return ("\n" + a.runTmux({"list-panes", "-a", "-F", "#{pane_id}"}) + "\n").find("\n" + pane + "\n") !=
           std::string::npos;
  }
  // The run's record as it lies on disk, or a null Json if it cannot be read.
  Json record(const std::string& run) { return read_json(a.home + "/orch/" + run + "/run.json").value_or(Json()); }
};

// Takes one worktree through diff, merge, conflict, questions and removal. The steps build on each
// other: the conflict needs the earlier merge, and the refused removal needs the commit that the
// conflict left unmerged.
TEST_F(OrchTrees, AWorkersWorktreeFromDiffToClean) {
  std::string repo = orch::testgit::repoWithCommit(a.dir);
  // Taken before the worker starts, so it is the commit the worktree should branch from; the later
  // checks compare its first eight characters.
  std::string base = git(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(write_file_atomic(a.dir + "/t.md", "# Fix the login page\n"));
  auto started =
      startCued({"worker", "start", "--agent", "claude", "--task", "t.md", "--worktree", "--cwd", repo, "--json"},
                {"fix-the-login-page"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  Json s = parsed(started.out);
  std::string run = s["run"], w = s["id"], tree = s["tree"], path = s["worktree"];
  // No --name was given, so the name comes from the task's heading: "# Fix the login page" gives
  // fix-the-login-page.
  EXPECT_EQ(tree, run + "/fix-the-login-page");
  EXPECT_EQ(s["branch"], "kelm/" + tree);
  auto folder = [&] { return a.runTmux({"display-message", "-p", "-t", w, "#{pane_current_path}"}); };
  // Waits for the pane's folder to become the worktree instead of reading it once, since the pane
  // may still be starting.
  EXPECT_TRUE(kelm::testkit::eventually([&] { return folder() == path; })) << folder();
  EXPECT_EQ(opt(w, "@kelm-worktree"), "kelm/" + tree);

  // What it changed, by tree id outside tmux and by its name.
  write(path + "/README", "hello\nlogin\n");
  auto diff = outside({"worker", "diff", tree, "--json"});
  ASSERT_EQ(diff.exit_code, 0) << diff.out << diff.err;
  Json d = parsed(diff.out);
  // The exact key list, so a key added to or dropped from the JSON shows up here.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"base", "baseKind", "baseLine", "branch", "diff", "id", "path",
                                               "snapshot", "status", "tree"}));
  EXPECT_EQ(d["id"], w);
  EXPECT_EQ(d["baseKind"], "commit");
  EXPECT_EQ(d["baseLine"], "from commit " + base.substr(0, 8));
  EXPECT_EQ(d["snapshot"], 0);
  // The leading space is part of git's short status: the change is in the worktree and not staged.
  // It must survive any trimming on the way.
  EXPECT_EQ(d["status"], " M README");
  EXPECT_NE(d["diff"].get<std::string>().find("+login"), std::string::npos) << diff.out;
  auto byName = outside({"worker", "diff", "fix-the-login-page", "--stat"});
  // The status line has five spaces before M: four of indent and the one that belongs to the
  // status.
  EXPECT_TRUE(byName.out.starts_with("  " + tree + " (fix-the-login-page) on kelm/" + tree + ", from commit " +
                                     base.substr(0, 8) + ", in " + path + "\n  not committed:\n     M README\n"))
      << byName.out << byName.err;
  // The same diff that worked by tree id and by name is refused for a pane id here, because
  // finding its run means asking tmux.
  EXPECT_EQ(outside({"worker", "diff", w}).err, "  run this inside a tmux pane of a session kelm shares\n")
      << "a pane id needs tmux";
  // A flag in the place of the worker gives the usage line and is not looked up as a name.
  EXPECT_EQ(kelm(coord, {"worker", "diff", "--stat"}).err, "  kelm worker diff <id|tree>\n");
  EXPECT_EQ(outside({"worker", "diff", "r-00000000/nobody"}).err,
            "  no worktree r-00000000/nobody on this machine (kelm worker trees lists them)\n");

  // Merging: refused with work not committed, then committed with its task line.
  auto dirty = kelm(coord, {"worker", "merge", w});
  // README is changed but not committed at this point, so the merge stops before touching main.
  EXPECT_EQ(dirty.exit_code, 1);
  EXPECT_EQ(dirty.err, "  " + w +
                           " has changes not committed in its worktree: ask it to commit (kelm worker send), or add "
                           "--commit to commit them as they are\n");
  auto merged = kelm(coord, {"worker", "merge", w, "--commit"});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  // The one commit is the one that --commit has just made.
  EXPECT_EQ(merged.out, "  merged kelm/" + tree + " (1 commits) into main\n");
  // The subject joins the worker's name and the task line kept on its pane, which is there to read
  // because this merge was given the pane id inside tmux.
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s", "kelm/" + tree}), "kelm worker fix-the-login-page: Fix the login page");
  // The merge reaches the files of the checkout, not just its branch.
  EXPECT_EQ(orch::testgit::slurp(repo + "/README"), "hello\nlogin\n");
  // Merging again straight away has nothing to bring over, and that is reported as an error, not
  // as an empty success.
  auto nothing = outside({"worker", "merge", tree, "--json"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_EQ(parsed(nothing.out)["error"], "kelm/" + tree + " has no commits that main does not have") << nothing.out;

  // A conflict merges nothing: the checkout, index included, is as it was.
  write(path + "/README", "hello\nworker\n");
  git(path, {"commit", "-q", "-am", "worker's"});
  // Both sides now change the same second line of README, "login", in different ways, which git
  // cannot merge by itself.
  write(repo + "/README", "hello\nmain\n");
  git(repo, {"commit", "-q", "-am", "main's"});
  // Recorded after main's own commit, so the comparison below shows whether the failed merge moved
  // the branch.
  std::string head = git(repo, {"rev-parse", "HEAD"});
  auto conflict = outside({"worker", "merge", tree, "--json"});
  EXPECT_EQ(conflict.exit_code, 1);
  Json c = parsed(conflict.out);
  // The conflict arrives as data as well as in the message, so a caller need not parse the text
  // for the files.
  EXPECT_EQ(c["conflicts"], Json::array({"README"})) << conflict.out;
  EXPECT_EQ(c["merged"], false);
  EXPECT_EQ(c["into"], "main");
  EXPECT_EQ(c["error"], "kelm/" + tree +
                            " conflicts with main in README: nothing was merged. Have the worker bring its branch up to "
                            "date and resolve them: kelm worker send " + w +
                            " \"merge main into your branch, resolve README, commit\", then kelm worker merge " + w +
                            " again");
  // Empty output means no staged, changed or untracked files, so no half-finished merge is left
  // behind.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(orch::testgit::slurp(repo + "/README"), "hello\nmain\n");

  // A reading agent of a one-word program, under the server's /bin/sh: the
  // pane runs the agent itself, and a second question goes to the same pane.
  auto asked = kelm(coord, {"worker", "ask", tree, "--agent", "opencode", "--json"});
  ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
  Json q = parsed(asked.out);
  std::string reader = q["pane"];
  EXPECT_EQ(q["stage"], "asked") << asked.out;
  EXPECT_EQ(q["agent"], "opencode");
  EXPECT_EQ(q["reused"], false);
  // The program itself is in the foreground, with no shell left waiting around it.
  EXPECT_EQ(command(reader), "opencode");
  // This mark is what later lets "trees" name the reader and "clean" find it.
  EXPECT_EQ(opt(reader, "@kelm-ask"), tree);
  EXPECT_NE(transcript(reader).find("You are here to answer questions about the changes in this worktree"),
            std::string::npos);
  // Asked by name, with the question as two separate words and no --agent: the reader already open
  // answers, and the words arrive joined by a space.
  auto again = kelm(coord, {"worker", "ask", "fix-the-login-page", "what", "changed?"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Windows are numbered by tmux, so the expected number is read from it and not written into the
  // test.
  std::string window = a.runTmux({"display-message", "-p", "-t", reader, "#{window_index}"});
  EXPECT_TRUE(again.out.starts_with("  " + tree + ": asked in its window, s1 window " + window + " (" + reader +
                                    ")\n  its changes: "))
      << again.out;
  EXPECT_TRUE(within([&] { return transcript(reader).find("what changed?") != std::string::npos; }, 60s));

  auto trees = kelm(coord, {"worker", "trees"});
  // Three lines for the one tree: state and base, path, and the reader. The worker still counts as
  // working, although its branch has been merged once.
  EXPECT_EQ(trees.out, "  " + padTo(tree, 28) + " " + padTo(w, 9) + " working (commit " + base.substr(0, 8) + ")\n  " +
                           padTo("", 28) + " " + path + "\n  " + padTo("", 28) + " read by " + reader +
                           " (kelm worker ask " + tree + ")\n");
  Json listed = parsed(outside({"worker", "trees", "--json"}).out);
  ASSERT_EQ(listed["trees"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["trees"][0]["id"], tree);
  // The tree's entry still leads to the pane of the worker that owns it.
  EXPECT_EQ(listed["trees"][0]["pane"], w);

  // Removing: the unmerged branch needs --force, and the reader goes along.
  auto kept = outside({"worker", "clean", tree});
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(kept.err, "  git branch: error: the branch 'kelm/" + tree +
                          "' is not fully merged (changes not committed or not merged? --force removes them)\n");
  // The refusal must come before anything is deleted: the folder still has its file.
  EXPECT_TRUE(fs::exists(path + "/README"));
  auto clean = kelm(coord, {"worker", "clean", w, "--force"});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, "  removed " + path + "\n  closed " + reader + ", which was reading it\n");
  EXPECT_FALSE(fs::exists(path));
  // Closing the reader is checked in tmux too, not just in the printed line.
  EXPECT_FALSE(alive(reader));
  // The worker's entry remains in the record and loses only its worktree.
  EXPECT_FALSE(record(run)["workers"][0].contains("worktree")) << record(run).dump();
  EXPECT_EQ(outside({"worker", "trees"}).out, "  no worktrees (kelm worker start --worktree makes one)\n");
}

// A folder outside git is worked on in kelm's snapshot of it.
// A start whose agent is gone before its task was typed leaves neither its
// record nor an empty worktree, so the name is free for the next try; a
// worktree that came to hold commits meanwhile is kept, and said so.
TEST_F(OrchTrees, AFailedStartLeavesNothingThatHoldsItsName) {
  std::string repo = orch::testgit::repoWithCommit(a.dir);
  ASSERT_TRUE(write_file_atomic(a.dir + "/t.md", "Look at the logs\n"));
  // Each try asks for the same name, ui, and must fail; the caller judges what is left from the
  // JSON of the failure.
  auto attempt = [&] {
    auto r = kelm(coord, {"worker", "start", "--agent", "opencode", "--task", "t.md", "--name", "ui", "--worktree",
                          "--cwd", repo, "--json"});
    EXPECT_EQ(r.exit_code, 1);
    return parsed(r.out);
  };
  // The names still held in the run's record; an empty list means the failed worker was taken out.
  auto workers = [&](const std::string& run) {
    std::vector<std::string> names;
    Json rec = record(run);
    for (const auto& w : rec["workers"]) names.push_back(w.value("name", ""));
    return names;
  };
  // A script in the agent's place: it lives for a second and exits with 3 without ever taking a
  // task.
  ASSERT_TRUE(write_file_atomic(a.path + "/opencode", "#!/bin/sh\nsleep 1\nexit 3\n", 0755));
  // The second round is the real check. It gets the name ui only if the first one left nothing
  // behind that holds it.
  for (int i = 0; i < 2; ++i) {
    Json j = attempt();
    EXPECT_EQ(j["name"], "ui") << j.dump();
    std::string error = j.value("error", "");
    EXPECT_TRUE(error.starts_with("the worker's agent exited before taking the task (")) << j.dump();
    // Nothing was kept, so the error must not mention a worktree.
    EXPECT_EQ(error.find("worktree"), std::string::npos) << j.dump();
    EXPECT_FALSE(fs::exists(j.value("worktree", "?"))) << j.dump();
    // The branch has to go along with the folder, or the next try would find its name taken in
    // git.
    EXPECT_EQ(git(repo, {"branch", "--list", "kelm/*"}), "");
    EXPECT_EQ(workers(j["run"]), std::vector<std::string>{});
  }

  // This one commits before it exits. The commit is empty, so it is the commit itself, not a
  // changed file, that makes the worktree worth keeping.
  ASSERT_TRUE(write_file_atomic(a.path + "/opencode", "#!/bin/sh\ngit -c user.name=T -c user.email=t@example.invalid "
                                                      "commit -q --allow-empty -m started\nexit 3\n", 0755));
  Json kept = attempt();
  std::string path = kept.value("worktree", "");
  // The message gives the path and both ways on, merge or clean, because the user now has to
  // decide about the worktree.
  EXPECT_NE(kept.value("error", "").find("; its worktree " + path + " holds commits and is kept (kelm worker merge " +
                                         std::string(kept["tree"]) + ", or kelm worker clean "),
            std::string::npos)
      << kept.dump();
  EXPECT_TRUE(fs::exists(path));
  // The record keeps the worker as well, so those commands can still find its tree.
  EXPECT_EQ(workers(kept["run"]), std::vector<std::string>{"ui"});
}

// The folder is never made a git repository, so the worktree's base is a snapshot and the diff has
// to be made against that.
TEST_F(OrchTrees, ASnapshotOfAFolderWithoutGit) {
  std::string folder = a.dir + "/notes";
  write(folder + "/a.txt", "a\n");
  ASSERT_TRUE(write_file_atomic(a.dir + "/t.md", "Tidy the notes\n"));
  auto started = startCued(
      {"worker", "start", "--agent", "pi", "--task", "t.md", "--worktree", "--cwd", folder, "--json"}, {"tidy-the-notes"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  Json s = parsed(started.out);
  // For a snapshot the start reports a number here, where a tree based on a commit shows 0 in its
  // diff.
  ASSERT_TRUE(s["snapshot"].is_number()) << started.out;
  write(s["worktree"].get<std::string>() + "/a.txt", "a tidied\n");
  auto diff = outside({"worker", "diff", s["tree"].get<std::string>(), "--json"});
  ASSERT_EQ(diff.exit_code, 0) << diff.err;
  Json d = parsed(diff.out);
  EXPECT_EQ(d["baseKind"], "snapshot");
  // The diff must name the very snapshot the worker started from, not one taken later.
  EXPECT_EQ(d["snapshot"], s["snapshot"]);
  std::string line = d["baseLine"];
  // The middle of the line depends on when the test runs, so just its two ends are compared.
  EXPECT_TRUE(line.starts_with("from kelm's snapshot of ") && line.ends_with(" (not a git repository)")) << line;
  EXPECT_NE(d["diff"].get<std::string>().find("+a tidied"), std::string::npos);
}

// Follows a fan from its refused forms through start, listing and comparison to the pick, which
// merges one member and clears away the others.
TEST_F(OrchTrees, AFanAndItsPick) {
  std::string repo = orch::testgit::repoWithCommit(a.dir);
  ASSERT_TRUE(write_file_atomic(a.dir + "/t.md", "# Compare sorts\n"));
  // Bad arguments with their exact messages: counts just outside 2 to 8, a count that is no
  // number, an agent list with an empty entry and one holding nothing but blanks.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"--fan", "9", "--agent", "claude"}, "  --fan takes 2 to 8 workers\n"},
      {{"--fan", "1", "--agent", "claude"}, "  --fan takes 2 to 8 workers\n"},
      {{"--fan", "two", "--agent", "claude"}, "  --fan takes 2 to 8 workers\n"},
      {{"--fan", "2", "--agent", "claude,,gemini"}, "  --agent claude, codex, opencode or pi, or a list of them (claude,codex)\n"},
      {{"--fan", "2", "--agent", " , "}, "  --agent claude, codex, or a list of them (claude,codex)\n"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args{"worker", "start", "--task", "t.md"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto out = kelm(coord, args);
    // Elements 1 and 3 are the fan count and the agent list, which together name the failing case.
    EXPECT_EQ(out.exit_code, 1) << r.args[1] << r.args[3];
    EXPECT_EQ(out.err, r.err) << r.args[1] << r.args[3];
  }

  std::vector<std::string> m;
  // Three workers share a list of two agents, so the list starts over: claude, codex, claude. The
  // panes land in m in the order of the names.
  auto fan = startCued({"worker", "start", "--fan", "3", "--agent", "claude,codex", "--task", "t.md", "--cwd", repo},
                       {"compare-sorts-1", "compare-sorts-2", "compare-sorts-3"}, &m);
  ASSERT_EQ(fan.exit_code, 0) << fan.out << fan.err;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_NE(fan.out.find("  fan compare-sorts: " + m[0] + ", " + m[1] + ", " + m[2] +
                         ". Compare with kelm worker fan " + m[0] + ", pick one with kelm worker pick <id>\n"),
            std::string::npos)
      << fan.out;
  EXPECT_EQ(command(m[0]), "claude");
  EXPECT_EQ(command(m[1]), "codex");
  EXPECT_EQ(command(m[2]), "claude");
  // The mark on the pane holds the fan's name, which is the members' name without the number.
  EXPECT_EQ(opt(m[1], "@kelm-fan"), "compare-sorts");

  auto listed = kelm(coord, {"worker", "fan", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  Json l = parsed(listed.out);
  ASSERT_EQ(l["fans"]["compare-sorts"].size(), 3u) << listed.out;
  std::string run = l["run"];
  // Members are listed in start order, so index i is worker i + 1, and the middle one is the codex
  // worker.
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& member = l["fans"]["compare-sorts"][i];
    EXPECT_EQ(member["id"], m[i]);
    EXPECT_EQ(member["name"], "compare-sorts-" + std::to_string(i + 1));
    EXPECT_EQ(member["agent"], i == 1 ? "codex" : "claude");
    EXPECT_EQ(member["branch"], "kelm/" + run + "/compare-sorts-" + std::to_string(i + 1));
    // No member has written anything yet, so the stat is empty and none is dirty.
    EXPECT_EQ(member["stat"], "");
    EXPECT_EQ(member["dirty"], false);
  }

  // The first member's work, first only written, then committed.
  std::vector<std::string> paths;
  // Paths are taken in listing order, and the steps below rely on that order matching m: paths[0]
  // has to be the worktree of m[0].
  Json trees = parsed(outside({"worker", "trees", "--json"}).out);
  for (const auto& t : trees["trees"]) paths.push_back(t["path"].get<std::string>());
  ASSERT_EQ(paths.size(), 3u);
  write(paths[0] + "/sort.txt", "quick\n");
  // Any member's id selects its fan; here it is the second one. The stat counts commits, so the
  // new file shows as "no changes" with the note that something is not committed.
  auto shown = kelm(coord, {"worker", "fan", m[1]});
  EXPECT_EQ(shown.out, "  compare-sorts\n    " + padTo(m[0], 5) + " claude   working no changes (+ not committed)\n    " +
                           padTo(m[1], 5) + " codex    working no changes\n    " + padTo(m[2], 5) +
                           " claude   working no changes\n")
      << shown.out << shown.err;
  // The file is new to git, so it has to be added first; commit -a would pass it over.
  git(paths[0], {"add", "-A"});
  git(paths[0], {"commit", "-q", "-m", "quick sort"});
  // The same work, once committed, moves into the stat: one file with one line.
  EXPECT_NE(kelm(coord, {"worker", "fan"}).out.find(" claude   working 1 file changed, 1 insertion(+)\n"),
            std::string::npos);

  // A flag alone names no worker, so nothing is picked and the usage line is printed.
  EXPECT_EQ(kelm(coord, {"worker", "pick", "--commit"}).err, "  kelm worker pick <id> [--commit] [--keep]\n");
  auto picked = kelm(coord, {"worker", "pick", m[0]});
  ASSERT_EQ(picked.exit_code, 0) << picked.out << picked.err;
  // The pick reports the merge in the same words as "worker merge", then the members it closed.
  EXPECT_EQ(picked.out, "  merged kelm/" + run + "/compare-sorts-1 (1 commits) into main\n  closed " + m[1] + ", " +
                            m[2] + ", removed their worktrees\n");
  EXPECT_EQ(orch::testgit::slurp(repo + "/sort.txt"), "quick\n");
  // The picked worker keeps its pane and its worktree and can go on working; the other two lose
  // both.
  EXPECT_TRUE(alive(m[0]));
  EXPECT_FALSE(alive(m[1]));
  EXPECT_FALSE(alive(m[2]));
  EXPECT_TRUE(fs::exists(paths[0]));
  EXPECT_FALSE(fs::exists(paths[1]));
  EXPECT_FALSE(fs::exists(paths[2]));
  // The members not picked stay in the record as workers, without a worktree entry.
  Json rec = record(run);
  EXPECT_TRUE(rec["workers"][0].contains("worktree"));
  EXPECT_FALSE(rec["workers"][1].contains("worktree"));
  EXPECT_FALSE(rec["workers"][2].contains("worktree"));
  // Their branches are deleted too: the picked one is the only kelm branch left in the repository.
  EXPECT_EQ(git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/kelm/"}), "kelm/" + run + "/compare-sorts-1");
}

}  // namespace
