/*
 * Runs the worktree functions against real git repositories and plain folders, and compares the
 * records and errors they return with what git and the file system then show. Most tests make a
 * checkout, change files in it as a worker would, and follow it through commit, merge and removal.
 * Others feed in bad names, oversized folders and altered records, and check that nothing was
 * written or removed. One test drives the built program and reads its JSON, and the last but one
 * checks the number formats alone.
 */
#include "kelm/orch/worktree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/paths.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/orch_git.hpp"

namespace kelm::orch {
namespace {

using namespace testgit;
namespace fs = std::filesystem;

bool isLink(const std::string& p) {
  struct stat st {};
  // lstat looks at the link itself, where stat would report on its target.
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool there(const std::string& p) {
  struct stat st {};
  // A link with a missing target counts as there, so a false answer means that nothing at all has
  // that name.
  return ::lstat(p.c_str(), &st) == 0;
}

void makeFiles(const std::string& dir, int n) {
  fs::create_directories(dir);
  // Each temporary stream creates an empty file and closes it at once, so such a folder grows in
  // files but stays at 0 bytes.
  for (int i = 0; i < n; ++i) std::ofstream(dir + "/f" + std::to_string(i));
}

TEST(Worktree, FromARepositorySubfolderWithIncludedFiles) {
  GitHome g;
  std::string repo = repoWithCommit(g.dir);
  // Committed, so that the checkout has a src folder for Dir to point at.
  write(repo + "/src/main.c", "int main;\n");
  write(repo + "/dir/inner", "x\n");
  // A link committed in place of a folder: in the checkout "conf" points
  // outside, while the user's own checkout has a real folder there now.
  std::string outside = g.dir + "/outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, repo + "/conf");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "src"});
  fs::remove(repo + "/conf");
  write(repo + "/conf/.env", "conf secret\n");
  write(repo + "/.env", "TOKEN=1\n");
  write(g.dir + "/key", "private key\n");
  // The link is named in the list below but leads to a file outside the repository.
  fs::create_symlink(g.dir + "/key", repo + "/key.env");
  write(g.dir + "/x", "outside the repository\n");
  // One entry for each case: a comment, a plain file, a link, a path that leaves the repository, a
  // tracked folder, a file whose folder is a link in the checkout, a pattern without a match and a
  // malformed one. None of them may make MakeWorktreeWith fail.
  write(repo + "/.worktreeinclude", "# files to copy\n.env\nkey.env\n../x\ndir\nconf/.env\n*.nothing\n[bad\n");
  std::string head = git(repo, {"rev-parse", "HEAD"});

  // Starting in a subfolder makes Dir differ from Path.
  auto w = MakeWorktreeWith(repo + "/src", "r-0123abcd", "alice", false);
  ASSERT_TRUE(w) << w.error().text();
  // Three bytes of the hash give the six hex digits of the folder name.
  std::string parent = "worktrees/proj-" + internal::shaHex(repo, 3);
  EXPECT_EQ(w->Path, g.home.path + "/" + parent + "/r-0123abcd-alice");
  EXPECT_EQ(w->Branch, "kelm/r-0123abcd/alice");
  EXPECT_EQ(w->Base, head);
  EXPECT_EQ(w->Dir, w->Path + "/src");
  EXPECT_EQ(w->ID, "r-0123abcd/alice");
  EXPECT_EQ(w->Repo, repo);
  EXPECT_EQ(w->TreeID(), "r-0123abcd/alice");
  EXPECT_EQ(w->BaseKind(), "commit");
  EXPECT_EQ(w->BaseLine(), "from commit " + head.substr(0, 8));
  // The new branch stands at the repository's commit, with nothing of its own yet.
  EXPECT_EQ(git(repo, {"rev-parse", "kelm/r-0123abcd/alice"}), head);
  EXPECT_EQ(slurp(w->Path + "/.env"), "TOKEN=1\n");
  EXPECT_FALSE(there(w->Path + "/key.env")) << "a link is never copied";
  EXPECT_FALSE(there(w->Path + "/x"));
  // This is where "../x" would land if it were simply joined to the checkout's path.
  EXPECT_FALSE(there(w->Path + "/../x"));
  EXPECT_TRUE(isLink(w->Path + "/conf"));
  EXPECT_FALSE(there(outside + "/.env")) << "a copy never lands through a link in the checkout";
  EXPECT_EQ(slurp(w->Path + "/dir/inner"), "x\n") << "tracked, so the checkout has it";
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(w->Path).parent_path().c_str(), &st), 0);
  // The parent folder is closed to other users, as the checkouts below it may hold copied secrets.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second worker: a sibling folder and its own branch; from the top, Dir is Path.
  auto b = MakeWorktreeWith(repo, "r-0123abcd", "bob", false);
  ASSERT_TRUE(b) << b.error().text();
  // The parent's name depends on the repository alone, so starting from src or from the top gives
  // the same one.
  EXPECT_EQ(fs::path(b->Path).parent_path(), fs::path(w->Path).parent_path());
  EXPECT_EQ(b->Dir, b->Path);
  EXPECT_EQ(b->Branch, "kelm/r-0123abcd/bob");

  // A link to a subfolder resolves to the same place in the checkout.
  fs::create_symlink(repo + "/src", g.dir + "/srclink");
  auto c = MakeWorktreeWith(g.dir + "/srclink", "r-0123abcd", "carol", false);
  ASSERT_TRUE(c) << c.error().text();
  // git and workDir both see through the link, so the subfolder is still found.
  EXPECT_EQ(c->Dir, c->Path + "/src");
}

TEST(Worktree, Refusals) {
  GitHome g;
  std::string empty = g.dir + "/empty";
  fs::create_directories(empty);
  // A repository without a commit has no HEAD to resolve, so there is nothing to start a branch
  // from.
  git(empty, {"init", "-q"});
  auto w = MakeWorktreeWith(empty, "r-0123abcd", "alice", false);
  ASSERT_FALSE(w);
  // Only the beginning is compared, because the rest is git's own wording.
  EXPECT_TRUE(w.error().text().starts_with("the repository has no commit to start from: git rev-parse: "))
      << w.error().text();

  std::string repo = repoWithCommit(g.dir);
  // The run id is too short here. The names after it fail for a leading dash and for a slash.
  EXPECT_FALSE(MakeWorktreeWith(repo, "r-123", "alice", false));
  EXPECT_FALSE(MakeWorktreeWith(repo, "r-0123abcd", "-x", false));
  EXPECT_FALSE(MakeWorktreeWith(repo, "r-0123abcd", "a/b", false));

  // Outside any repository the call goes on to the shadow path, and the refusal comes from there.
  auto gone = MakeWorktreeWith(g.dir + "/nothing", "r-0123abcd", "alice", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "no folder " + g.dir + "/nothing");
  write(g.dir + "/file", "x");
  // A plain file is refused with the same words as a missing folder.
  EXPECT_EQ(MakeWorktreeWith(g.dir + "/file", "r-0123abcd", "alice", false).error().text(), "no folder " + g.dir + "/file");
}

TEST(Worktree, ChangesCommitAndMerge) {
  GitHome g;
  std::string repo = repoWithCommit(g.dir);
  auto w = MakeWorktreeWith(repo, "r-0123abcd", "alice", false);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->Dirty(), false);
  auto [m0, e0] = w->Merge(false);
  ASSERT_FALSE(e0);
  EXPECT_EQ(e0.error().message(), "kelm/r-0123abcd/alice has no commits that main does not have");
  // The target is filled in although the merge was refused, so a caller can still name it.
  EXPECT_EQ(m0.Into, "main");

  write(w->Path + "/README", "hello\nworld\n");
  // An untracked file beside a changed one shows how Changes treats each of them.
  write(w->Path + "/new.txt", "new\n");
  EXPECT_EQ(w->Dirty(), true);
  auto ch = w->Changes(false);
  ASSERT_TRUE(ch) << ch.error().message();
  // The blank before the M must survive, which is why successful git output is trimmed at its end
  // only.
  EXPECT_EQ(ch->first, " M README\n?? new.txt");
  EXPECT_NE(ch->second.find("+world"), std::string::npos);
  EXPECT_EQ(ch->second.find("new.txt"), std::string::npos) << "untracked files are in the status only";
  ASSERT_TRUE(w->Commit("kelm worker alice"));
  EXPECT_EQ(w->Dirty(), false);
  // The output is the author "kelm worker" followed by the subject "kelm worker alice".
  EXPECT_EQ(git(w->Path, {"log", "-1", "--format=%an %s"}), "kelm worker kelm worker alice");
  auto st = w->Changes(true);
  ASSERT_TRUE(st);
  // The edits still count after the commit, because the diff is taken against the base and not
  // against the branch's last commit.
  EXPECT_NE(st->second.find("2 files changed"), std::string::npos) << st->second;

  auto [m, e] = w->Merge(false);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(m.Merged);
  EXPECT_EQ(m.Commits, 1);
  EXPECT_EQ(ToJSON(m).dump(), R"({"merged":true,"into":"main","commits":1})");
  // The line holds the commit and its two parents: three hashes of 40 digits and two blanks, 122
  // characters. A commit with one parent would give 81.
  EXPECT_EQ(git(repo, {"rev-list", "--parents", "-1", "HEAD"}).size(), 3 * 40 + 2) << "a merge commit";
  EXPECT_EQ(slurp(repo + "/new.txt"), "new\n");

  // Removing: a worktree with changes stays unless forced; the branch goes.
  write(w->Path + "/more", "x");
  // The branch is merged by now, so the test for that passes and the refusal comes from git, over
  // the untracked file.
  auto r = w->Remove(false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git worktree: ")) << r.error().message();
  // force drops the untracked file together with the checkout.
  ASSERT_TRUE(w->Remove(true, false));
  EXPECT_FALSE(there(w->Path));
  EXPECT_EQ(git(repo, {"branch", "--list", "kelm/*"}), "");
}

TEST(Worktree, ConflictingMergeLeavesTheRepositoryAsItWas) {
  GitHome g(false);  // no identity: merges and snapshots take kelm's own
  std::string repo = repoWithCommit(g.dir);
  auto w = MakeWorktreeWith(repo, "r-0123abcd", "alice", false);
  ASSERT_TRUE(w);
  write(w->Path + "/README", "theirs\n");
  // Works without a configured identity because Commit passes its own.
  ASSERT_TRUE(w->Commit("kelm worker alice"));
  write(repo + "/README", "ours\n");
  git(repo, {"commit", "-q", "-am", "ours"});
  std::string head = git(repo, {"rev-parse", "HEAD"});
  auto [m, e] = w->Merge(false);
  // A conflict comes back without an error. Merged and the list of files tell the caller what
  // happened.
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(m.Merged);
  EXPECT_EQ(m.Conflicts, std::vector<std::string>{"README"});
  // The same commit, a clean status and the user's own text together show that the merge was fully
  // undone.
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(slurp(repo + "/README"), "ours\n");

  // Without conflicts the merge commit takes the fallback identity.
  auto b = MakeWorktreeWith(repo, "r-0123abcd", "bob", false);
  ASSERT_TRUE(b);
  // bob's branch starts at the newest commit and adds a file the repository does not have, so
  // nothing can conflict.
  write(b->Path + "/b.txt", "b\n");
  ASSERT_TRUE(b->Commit("kelm worker bob"));
  auto [mb, eb] = b->Merge(false);
  ASSERT_TRUE(eb) << eb.error().message();
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%an <%ae>"}), std::string("kelm <") + internal::localAddress + ">");
}

TEST(Worktree, ShadowOfAFolderOutsideGit) {
  GitHome g;
  std::string folder = g.dir + "/notes";
  write(folder + "/a.txt", "a\n");
  write(folder + "/sub/b.txt", "b\n");
  // Stands for the bulky folders that a snapshot leaves out.
  write(folder + "/node_modules/m.js", "m\n");
  auto w = MakeWorktreeWith(folder, "r-0123abcd", "alice", false);
  ASSERT_TRUE(w) << w.error().text();
  // Six bytes give the 12 hex digits that ownShadow expects in a shadow's path.
  std::string hex12 = internal::shaHex(folder, 6);
  EXPECT_EQ(w->Shadow, g.home.path + "/shadow/" + hex12 + "/git");
  EXPECT_EQ(w->Repo, folder);
  EXPECT_EQ(w->BaseKind(), "snapshot");
  EXPECT_GT(w->Snapshot, 0);
  EXPECT_TRUE(w->BaseLine().starts_with("from kelm's snapshot of " + folder + " at "));
  EXPECT_TRUE(w->BaseLine().ends_with(" (not a git repository)"));
  std::string exclude = slurp(w->Shadow + "/info/exclude");
  // The text is compared as it stands, so changing the list of excluded files means changing this
  // test.
  EXPECT_TRUE(exclude.starts_with("# kelm leaves these out of a snapshot (internal/orch/shadow)\n.git/\n/.kelm/\n"));
  EXPECT_TRUE(exclude.ends_with("*.a\n.DS_Store\n"));
  // The shadow keeps the path of its folder in a file next to the git folder.
  EXPECT_EQ(slurp(g.home.path + "/shadow/" + hex12 + "/folder"), folder + "\n");
  EXPECT_EQ(slurp(w->Path + "/sub/b.txt"), "b\n");
  EXPECT_FALSE(there(w->Path + "/node_modules")) << "left out of the snapshot";
  // The keys keep the order in which they were put in. Sorted ones would begin with "base".
  EXPECT_EQ(ToJSON(*w).begin().key(), "repo");
  EXPECT_TRUE(ToJSON(*w).contains("snapshot"));
  auto back = WorktreeFromJSON(ToJSON(*w));
  ASSERT_TRUE(back);
  // Compares the record before and after a trip through JSON, with the shadow's extra fields set.
  EXPECT_EQ(ToJSON(*back), ToJSON(*w));

  // Unchanged: the same snapshot; a subfolder reuses the outer shadow.
  auto b = MakeWorktreeWith(folder + "/sub", "r-0123abcd", "bob", false);
  ASSERT_TRUE(b) << b.error().text();
  // The same base shows that no second snapshot was made of an unchanged folder.
  EXPECT_EQ(b->Base, w->Base);
  EXPECT_EQ(b->Repo, folder);
  EXPECT_EQ(b->Shadow, w->Shadow);
  // Repo is the outer folder, so the starting subfolder shows up in Dir alone.
  EXPECT_EQ(b->Dir, b->Path + "/sub");

  // Merging writes the worker's change into the folder itself.
  write(w->Path + "/a.txt", "a changed\n");
  ASSERT_TRUE(w->Commit("kelm worker alice"));
  auto [m, e] = w->Merge(false);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(m.Merged);
  // For a shadow the target is the folder's path, not the name of a branch the user has never
  // seen.
  EXPECT_EQ(m.Into, folder);
  EXPECT_EQ(slurp(folder + "/a.txt"), "a changed\n");

  // The shadow goes with its last worktree, not before; a kept branch keeps it.
  ASSERT_TRUE(w->Remove(true, false));
  // bob's checkout still uses the shadow, so removing alice's must leave it in place.
  EXPECT_TRUE(there(w->Shadow + "/HEAD"));
  // Keeping the branch makes Remove return before it considers deleting the shadow.
  ASSERT_TRUE(b->Remove(true, true));
  EXPECT_TRUE(there(w->Shadow + "/HEAD"));
  auto c = MakeWorktreeWith(folder, "r-0123abcd", "carol", false);
  ASSERT_TRUE(c);
  // carol's is the last checkout, so the list of kept branches is what holds the shadow here.
  ASSERT_TRUE(c->Remove(true, false));
  EXPECT_TRUE(there(w->Shadow + "/HEAD")) << "bob's kept branch lives in the shadow";
}

TEST(Worktree, LastShadowWorktreeTakesTheShadowAlong) {
  GitHome g;
  std::string folder = g.dir + "/empty";
  fs::create_directories(folder);
  // A worktree needs a commit to start from, so one is made even though there are no files.
  auto w = MakeWorktreeWith(folder, "r-0123abcd", "alice", false);
  ASSERT_TRUE(w) << w.error().text() << " (an empty folder still gets its first snapshot)";
  // Works without force, since the branch never moved from the snapshot and so counts as merged.
  ASSERT_TRUE(w->Remove(false, false));
  // The folder around the git folder must be gone as well.
  EXPECT_FALSE(there(fs::path(w->Shadow).parent_path()));
}

TEST(Worktree, SnapshotLimits) {
  GitHome g;
  std::string big = g.dir + "/big";
  // One file over the limit of 20,000. The files are empty, so the size limit plays no part.
  makeFiles(big, 20001);
  auto w = MakeWorktreeWith(big, "r-0123abcd", "alice", false);
  ASSERT_FALSE(w);
  // The refusal carries its numbers as well as its text, so a caller can tell it from other
  // failures.
  ASSERT_TRUE(w.error().tooBig);
  EXPECT_EQ(w.error().tooBig->Files, 20001);
  EXPECT_EQ(w.error().text(),
            big + " is not in a git repository, so kelm would snapshot it to make the worktree: that is 20,001 "
                  "files, 0 B, more than the 20,000 files or 2.0 GiB it takes unasked. Start in a smaller folder, "
                  "leave things out with a .gitignore there, or add --any-size");
  // A refused folder leaves no shadow behind.
  EXPECT_FALSE(there(g.home.path + "/shadow/" + internal::shaHex(big, 6)));

  std::string fits = g.dir + "/fits";
  // Exactly 20,000 files are still accepted, so the limit itself is allowed.
  makeFiles(fits, 20000);
  auto ok = MakeWorktreeWith(fits, "r-0123abcd", "alice", false);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(there(ok->Path + "/f19999"));
}

TEST(Worktree, RecordsFromElsewhereAreRefused) {
  GitHome g;
  std::string repo = repoWithCommit(g.dir);
  auto w = MakeWorktreeWith(repo, "r-0123abcd", "alice", false);
  ASSERT_TRUE(w);
  // Each case alters the base or the branch of a good record: an option as the base, a short hash,
  // an option as the branch, a branch that is not kelm's, dots in the name, and a well-formed
  // branch that belongs to another worker.
  struct Case {
    std::string base, branch;
  } bad[] = {
      {"--output=" + g.dir + "/written", w->Branch},
      {w->Base.substr(0, 8), w->Branch},
      {w->Base, "--delete"},
      {w->Base, "main"},
      {w->Base, "kelm/r-0123abcd/../main"},
      {w->Base, "kelm/r-0123abcd/bob"},
  };
  for (const auto& c : bad) {
    // The copy keeps alice's ID, so the last case fails just because its branch does not match
    // that ID.
    Worktree t = *w;
    t.Base = c.base;
    t.Branch = c.branch;
    EXPECT_FALSE(t.Changes(false)) << c.base << " " << c.branch;
    EXPECT_FALSE(t.Merge(false).second);
    // Asked with force, so that nothing but the check of the record stands between the call and
    // the removal.
    EXPECT_FALSE(t.Remove(true, false));
  }
  // git diff would create this file if the first base were passed on as an option.
  EXPECT_FALSE(there(g.dir + "/written"));
  EXPECT_TRUE(there(w->Path));

  std::string s = ShadowsDir();
  EXPECT_TRUE(internal::ownShadow(s + "/0123456789ab/git"));
  // The paths climb out with "..", use upper-case digits, end in a slash, lie outside the shadows
  // folder or have too few digits. The first even starts like a good one.
  for (const std::string& other : {s + "/0123456789ab/../../x/git", s + "/../x/git", s + "/0123456789AB/git",
                                   s + "/0123456789ab/git/", g.dir + "/0123456789ab/git", s + "/abc/git"})
    EXPECT_FALSE(internal::ownShadow(other)) << other;
}

// The driver prints the record made, or the refusal with status 1.
TEST(Worktree, Driver) {
  GitHome g;
  std::string repo = repoWithCommit(g.dir);
  write(repo + "/src/a.c", "a\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "src"});
  // Runs the program and returns its exit code with the JSON it printed. The code is -1 when it
  // could not be run, and output that is not JSON gives a discarded value instead of an exception.
  auto drive = [](std::vector<std::string> args) {
    RunOptions o;
    o.argv = {KELM_ORCH_BIN, "worktree"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(120);
    auto r = run(o);
    EXPECT_TRUE(r);
    return std::pair{r ? r->exit_code : -1, r ? Json::parse(r->out, nullptr, false) : Json()};
  };
  auto [code, w] = drive({repo + "/src", "r-0123abcd", "alice"});
  ASSERT_EQ(code, 0) << w.dump();
  EXPECT_EQ(w["path"], g.home.path + "/worktrees/proj-" + internal::shaHex(repo, 3) + "/r-0123abcd-alice");
  EXPECT_EQ(w["branch"], "kelm/r-0123abcd/alice");
  EXPECT_EQ(w["base"], git(repo, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(w["dir"].get<std::string>().ends_with("/src"));
  EXPECT_EQ(w["id"], "r-0123abcd/alice");
  std::vector<std::string> keys;
  for (auto& [k, v] : w.items()) keys.push_back(k);
  // Fixes the order of the keys, and that a worktree of a git repository has no shadow or snapshot
  // field.
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "path", "branch", "base", "dir", "id"}));

  std::string big = g.dir + "/big";
  makeFiles(big, 20001);
  auto [bc, refusal] = drive({big, "r-0123abcd", "bob"});
  EXPECT_EQ(bc, 1);
  // Searches for the part with the numbers, because the message begins with the folder's path.
  EXPECT_NE(refusal["error"].get<std::string>().find(
                "that is 20,001 files, 0 B, more than the 20,000 files or 2.0 GiB it takes unasked"),
            std::string::npos);
  // The counts are also given as numbers, so a reader need not take them out of the message.
  EXPECT_EQ(refusal["files"], 20001);
  EXPECT_EQ(refusal["bytes"], 0);
  // The same run and name work again, so the refusal left nothing in the way.
  auto [ac, any] = drive({big, "r-0123abcd", "bob", "--any-size"});
  EXPECT_EQ(ac, 0) << any.dump();
  EXPECT_EQ(any["shadow"], g.home.path + "/shadow/" + internal::shaHex(big, 6) + "/git");
}

TEST(Worktree, Formats) {
  // The pairs sit around the places where the text changes: 999 and 1,023 for the comma, 1023 and
  // 1024 for the first unit. 20000 / 1024 is 19.53, shown as 19.5, and the last row shows that TiB
  // is the largest unit, 3 x 1024 of them.
  struct {
    int64_t n;
    const char* count;
    const char* bytes;
  } cases[] = {{0, "0", "0 B"},
               {999, "999", "999 B"},
               {1023, "1,023", "1023 B"},
               {1024, "1,024", "1.0 KiB"},
               {1536, "1,536", "1.5 KiB"},
               {20000, "20,000", "19.5 KiB"},
               {1234567, "1,234,567", "1.2 MiB"},
               {int64_t(2) << 30, "2,147,483,648", "2.0 GiB"},
               {int64_t(3) << 50, "3,377,699,720,527,872", "3072.0 TiB"}};
  for (const auto& c : cases) {
    EXPECT_EQ(count(c.n), c.count);
    EXPECT_EQ(Bytes(c.n), c.bytes);
  }
}

// A branch that is not merged is refused before anything is removed, so the
// worktree and the record of it stay true; a folder deleted by hand is only
// forgotten.
TEST(Worktree, RemovalThatGitWouldRefuseHalfWay) {
  GitHome g;
  std::string repo = repoWithCommit(g.dir);
  auto w = MakeWorktreeWith(repo, "r-0123abcd", "alice", false);
  ASSERT_TRUE(w) << w.error().text();
  write(w->Path + "/work.txt", "work\n");
  // A commit that the repository's HEAD does not have is what makes the branch unmerged.
  ASSERT_TRUE(w->Commit("kelm worker alice"));
  auto r = w->Remove(false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git branch: error: the branch 'kelm/r-0123abcd/alice' is not fully merged");
  // The worker's file is still there, so the refusal came before the checkout was touched.
  EXPECT_TRUE(there(w->Path + "/work.txt"));
  ASSERT_TRUE(w->Remove(false, true)) << "a kept branch needs no merge";
  EXPECT_FALSE(there(w->Path));
  // The branch, and with it the worker's commit, outlives the checkout.
  EXPECT_EQ(git(repo, {"branch", "--list", "kelm/*"}), "kelm/r-0123abcd/alice");

  auto b = MakeWorktreeWith(repo, "r-0123abcd", "bob", false);
  ASSERT_TRUE(b) << b.error().text();
  // Deletes the folder without telling git, so Remove has to take the path that prunes.
  fs::remove_all(b->Path);
  ASSERT_TRUE(b->Remove(true, false));
  // git no longer lists the worktree, which also lets it delete the branch checked below.
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find(b->Path), std::string::npos);
  EXPECT_EQ(git(repo, {"branch", "--list", "kelm/r-0123abcd/bob"}), "");
}

}  // namespace
}  // namespace kelm::orch
