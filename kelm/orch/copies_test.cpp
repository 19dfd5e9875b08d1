/*
 * Runs the copy functions against real git repositories and linked worktrees in a temporary home.
 * The cases follow a copy through its life: where it is placed, how it is noted, when it is
 * removed and when it is written back. They also pin down what must be left alone, namely links,
 * files edited by others and notes of a foreign form. Expected paths are spelled out in full, so a
 * change of layout shows up here.
 */
#include "kelm/orch/copies.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kelm/orch/runs.hpp"
#include "kelm/testkit/orch_git.hpp"
#include "kelm/orch/worktree.hpp"

namespace kelm::orch {
namespace {

using namespace testgit;
namespace fs = std::filesystem;

const std::string run = "r-0123abcd";

// lstat does not follow a link, so a dangling one still counts as there.
bool copiesTestThere(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Copies, WhereTheyGo) {
  GitHome g;
  write(g.dir + "/plain/x", "x");
  EXPECT_EQ(ProjectCopy(g.dir + "/plain", run, "task.md", "t"), "") << "not in git";

  std::string repo = repoWithCommit(g.dir);
  write(repo + "/src/x", "x");
  std::string exclude = repo + "/.git/info/exclude";
  std::string before = slurp(exclude);
  // The worker folder is a subfolder, yet the copy belongs under the repository's top-level .git.
  std::string c = ProjectCopy(repo + "/src", run, "task.md", "the task\n");
  EXPECT_EQ(c, repo + "/.git/kelm/" + run + "/task.md");
  EXPECT_EQ(slurp(c), "the task\n");
  EXPECT_EQ(slurp(exclude), before) << "inside the git folder nothing needs excluding";
  struct stat st {};
  ASSERT_EQ(::stat(c.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One name for each refusal: leading up, absolute, empty, and ".." in the middle.
  for (std::string rel : {"../up.md", "/abs.md", "", "a/../../b"})
    EXPECT_EQ(ProjectCopy(repo, run, rel, "x"), "") << rel;
  EXPECT_EQ(ProjectCopy(repo, "r-xyz", "task.md", "x"), "");
  EXPECT_EQ(ProjectCopy("", run, "task.md", "x"), "");

  // A linked worktree: .kelm at its top, excluded once however many copies.
  auto w = MakeWorktreeWith(repo, run, "alice", false);
  ASSERT_TRUE(w) << w.error().text();
  std::string t = ProjectCopy(w->Dir, run, "task.md", "one");
  std::string s = ProjectCopy(w->Dir, run, "sent/notes.md", "two");
  // The second write of task.md must replace the first and give the same path, and it adds another
  // line to the notes.
  std::string t2 = ProjectCopy(w->Dir, run, "task.md", "one again");
  EXPECT_EQ(t, w->Path + "/.kelm/" + run + "/task.md");
  EXPECT_EQ(s, w->Path + "/.kelm/" + run + "/sent/notes.md");
  EXPECT_EQ(t2, t);
  EXPECT_EQ(slurp(t), "one again");
  EXPECT_EQ(countOf(slurp(exclude), "/.kelm/\n"), 1);
  EXPECT_NE(slurp(exclude).find("# kelm: copies of workers' tasks, inside their worktree (kelm worker start)\n"),
            std::string::npos);
  EXPECT_EQ(git(w->Path, {"status", "--porcelain"}), "") << "git does not see the copies";

  auto notes = readCopies(RunDir(run));
  // Four copies succeeded, one in the main repository and three in the worktree. Two of them share
  // a path, so three notes remain, in the order they were first written.
  ASSERT_EQ(notes.size(), 3u) << "a copy written twice is read once";
  EXPECT_EQ(notes[0].path, c);
  EXPECT_EQ(notes[1].path, t);
  EXPECT_EQ(notes[1].rel, "task.md");
  EXPECT_EQ(notes[2].rel, "sent/notes.md");
}

TEST(Copies, NeverThroughALink) {
  GitHome g;
  std::string repo = repoWithCommit(g.dir);
  std::string elsewhere = g.dir + "/elsewhere";
  fs::create_directories(elsewhere);
  // The link is committed so that the worktree's checkout has it exactly where ProjectCopy wants
  // its .kelm folder.
  fs::create_symlink(elsewhere, repo + "/.kelm");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "a .kelm link"});
  auto w = MakeWorktreeWith(repo, run, "alice", false);
  ASSERT_TRUE(w);
  EXPECT_EQ(ProjectCopy(w->Dir, run, "task.md", "t"), "");
  // An empty result alone would not prove that nothing had been written through the link first.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(Copies, ArchivingRemovesAndUnarchivingRestores) {
  GitHome g;
  std::string repo = repoWithCommit(g.dir);
  auto w = MakeWorktreeWith(repo, run, "alice", false);
  ASSERT_TRUE(w);
  std::string dir = RunDir(run);
  // removeCopies compares with the run folder's own files and ProjectCopy does not create those,
  // so the test writes them with the same content.
  write(dir + "/task.md", "task\n");
  write(dir + "/sent/a.md", "a\n");
  write(dir + "/sent/b.md", "b\n");
  std::string task = ProjectCopy(w->Dir, run, "task.md", "task\n");
  std::string a = ProjectCopy(w->Dir, run, "sent/a.md", "a\n");
  std::string b = ProjectCopy(w->Dir, run, "sent/b.md", "b\n");
  ASSERT_FALSE(task.empty());
  // The edit makes b differ from the run's file. It must survive, and with it the folders above
  // it.
  write(b, "b, edited by the worker\n");

  removeCopies(run, dir);
  EXPECT_FALSE(copiesTestThere(task));
  EXPECT_FALSE(copiesTestThere(a));
  EXPECT_EQ(slurp(b), "b, edited by the worker\n") << "an edited copy stays";
  EXPECT_TRUE(copiesTestThere(w->Path + "/.kelm/" + run + "/sent"));

  // A different file now stands where the task copy was. Restoring must bring back a alone and
  // keep this file and the edited b.
  write(task, "someone else's\n");
  restoreCopies(run);
  EXPECT_EQ(slurp(task), "someone else's\n") << "never overwritten";
  EXPECT_EQ(slurp(a), "a\n");
  EXPECT_EQ(slurp(b), "b, edited by the worker\n");

  // Everything unchanged: the folders go too, up to and with .kelm.
  write(task, "task\n");
  // With a restored above, all three copies equal the run's files again. Removing the last of them
  // empties sent, then the run's folder, then .kelm.
  write(b, "b\n");
  removeCopies(run, dir);
  EXPECT_FALSE(copiesTestThere(w->Path + "/.kelm"));

  // A link put in along the way stops the removal.
  restoreCopies(run);
  ASSERT_TRUE(copiesTestThere(a));
  std::string moved = g.dir + "/moved";
  fs::rename(w->Path + "/.kelm/" + run + "/sent", moved);
  // Read through the link, a.md still has the right bytes, so the content check would let it go.
  // Only the walk that refuses links keeps the moved file.
  fs::create_symlink(moved, w->Path + "/.kelm/" + run + "/sent");
  removeCopies(run, dir);
  EXPECT_TRUE(copiesTestThere(moved + "/a.md"));

  // The repository gone: nothing is written back.
  ASSERT_TRUE(w->Remove(true, false));
  // The notes still name paths under the removed worktree, and restoring must not build that
  // folder anew.
  restoreCopies(run);
  EXPECT_FALSE(copiesTestThere(w->Path));
}

TEST(Copies, OnlyNotesOfOurForm) {
  // Two accepted forms come first. The rest each break one rule: "kelm" outside .git, another base
  // name, another run, "..", a relative path, a doubled slash, an empty rel, and no base at all.
  struct {
    std::string path, rel;
    std::optional<std::string> base;
  } cases[] = {
      {"/w/.kelm/" + run + "/task.md", "task.md", "/w/.kelm"},
      {"/w/.git/kelm/" + run + "/sent/a.md", "sent/a.md", "/w/.git/kelm"},
      {"/w/kelm/" + run + "/task.md", "task.md", std::nullopt},
      {"/w/other/" + run + "/task.md", "task.md", std::nullopt},
      {"/w/.kelm/r-00000000/task.md", "task.md", std::nullopt},
      {"/w/.kelm/" + run + "/../task.md", "../task.md", std::nullopt},
      {"w/.kelm/" + run + "/task.md", "task.md", std::nullopt},
      {"/w//.kelm/" + run + "/task.md", "task.md", std::nullopt},
      {"/w/.kelm/" + run + "/task.md", "", std::nullopt},
      {"/" + run + "/task.md", "task.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(copyBase(c.path, c.rel, run), c.base) << c.path;
}

}  // namespace
}  // namespace kelm::orch
