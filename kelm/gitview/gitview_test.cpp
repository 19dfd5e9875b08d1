/*
 * Exercises the git status and diff readers on two levels. The first tests feed hand-written text
 * straight to the parsers, so odd records, quoting and size limits can be checked without running
 * git. The GitReal test then builds a repository in a temporary folder with real git commands and
 * compares the staged and unstaged views of it. Its steps depend on order: files are committed
 * before they are changed, so the diffs have a known base.
 */
#include "kelm/gitview/gitview.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::gitview {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

struct Repo {
  std::string dir = testkit::tempDir("kelm-gitview");
  Repo() { git({"init", "-q"}); }
  ~Repo() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void git(std::vector<std::string> args) {
    RunOptions o;
    // Identity and branch name go on the command line, so commits work on a machine without git
    // settings and the first branch is main, as the status test expects.
    o.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run(o);
    // ASSERT_TRUE returns from this helper alone; the test that called it carries on.
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  }
  void put(const std::string& rel, std::string_view data) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    ASSERT_TRUE(write_file_atomic(dir + "/" + rel, data));
  }
};

TEST(GitStatus, ParsesHeadersAndEntries) {
  // Records end in NUL, so the literal needs the s suffix: a plain C string would stop at the
  // first one. A rename spends two fields, the new path and then the old one.
  std::string out =
      "# branch.oid 1234567890abcdef\0# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -1\0"
      "1 .M N... 100644 100644 100644 aaa bbb with space.txt\0"
      "2 R. N... 100644 100644 100644 aaa bbb R100 new.txt\0old.txt\0"
      "u UU N... 100644 100644 100644 100644 a b c both.txt\0"
      "? fresh.txt\0! ignored\0"s;
  auto s = ParseStatus(out);
  EXPECT_EQ(s.head, "1234567");
  EXPECT_EQ(s.branch, "main");
  EXPECT_EQ(s.upstream, "origin/main");
  EXPECT_EQ(s.ahead, 3);
  EXPECT_EQ(s.behind, 1);
  // Five entries go in and four come out, because the ignored one is dropped.
  ASSERT_EQ(s.files.size(), 4u);
  EXPECT_EQ(s.files[0].path, "with space.txt");
  EXPECT_EQ(s.files[0].staged, "");
  EXPECT_EQ(s.files[0].unstaged, "M");
  EXPECT_EQ(s.files[1].path, "new.txt");
  EXPECT_EQ(s.files[1].from, "old.txt");
  EXPECT_EQ(s.files[1].staged, "R");
  EXPECT_TRUE(s.files[2].conflict);
  EXPECT_EQ(s.files[2].staged, "U");
  EXPECT_TRUE(s.files[3].untracked);
  EXPECT_FALSE(s.truncated);

  std::string many;
  for (int i = 0; i < 501; ++i) many += "? f" + std::to_string(i) + '\0';
  s = ParseStatus(many);
  EXPECT_EQ(s.files.size(), 500u);
  EXPECT_TRUE(s.truncated);
  s = ParseStatus("# branch.oid (initial)\0# branch.head (detached)\0"s);
  EXPECT_EQ(s.head, "");
  EXPECT_TRUE(s.detached);
}

TEST(GitDiff, HeaderPathsAndQuoting) {
  using namespace internal;
  EXPECT_EQ(gitHeaderPaths("a/x y.txt b/x y.txt"), std::pair("x y.txt"s, "x y.txt"s));
  EXPECT_EQ(gitHeaderPaths("a/old b/new"), std::pair("old"s, "new"s));
  EXPECT_EQ(gitHeaderPaths(R"("a/t\"q.txt" "b/t\"q.txt")"), std::pair("t\"q.txt"s, "t\"q.txt"s));
  EXPECT_EQ(gitHeaderPaths("nothing"), std::pair(""s, ""s));
  // Octal escapes stand for bytes: 303 is 0xC3 and 251 is 0xA9, together one UTF-8 character.
  EXPECT_EQ(unquote(R"("\303\251\t\\x")"), "\xC3\xA9\t\\x");
  EXPECT_EQ(unquote(R"("\9z")"), "9z");
  // The last quote closes the string although a backslash precedes it, and that backslash is kept.
  EXPECT_EQ(unquote(R"("a\")"), "a\\");
  EXPECT_EQ(unquote("plain"), "plain");
  EXPECT_EQ(diffPath("a/file.txt\t", "a/"), "file.txt");
  EXPECT_EQ(diffPath("/dev/null", "a/"), "");
  auto h = parseHunkHeader("@@ -1,3 +2 @@ int main()");
  EXPECT_EQ(h.oldStart, 1);
  EXPECT_EQ(h.oldLines, 3);
  EXPECT_EQ(h.newStart, 2);
  EXPECT_EQ(h.newLines, 1);
  EXPECT_EQ(parseHunkHeader("@@ broken").oldStart, 0);
}

TEST(GitDiff, LimitsPerFileAndUntracked) {
  std::string text = "diff --git a/big.txt b/big.txt\nnew file mode 100644\n--- /dev/null\n+++ b/big.txt\n@@ -0,0 +1,5000 @@\n";
  for (int i = 0; i < 5000; ++i) text += "+line\n";
  auto [files, cut] = ParseDiff(text);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(cut);
  EXPECT_EQ(files[0].status, "added");
  // Additions are counted past the limit, 5000 here, while only 3000 lines are stored.
  EXPECT_EQ(files[0].additions, 5000);
  EXPECT_TRUE(files[0].truncated);
  EXPECT_EQ(files[0].hunks.at(0).lines.size(), 3000u);

  std::string body;
  for (int i = 0; i < 5000; ++i) body += "l\r\n";
  auto f = AddedFile("u.txt", body, "");
  // Unlike ParseDiff, AddedFile counts just the lines it keeps; the hunk header still gives all
  // 5000.
  EXPECT_EQ(f.additions, 3000);
  EXPECT_TRUE(f.truncated);
  EXPECT_EQ(f.hunks.at(0).newLines, 5000);
  EXPECT_EQ(f.hunks.at(0).header, "@@ -0,0 +1,5000 @@");
  EXPECT_EQ(f.hunks.at(0).lines[0].text, "l");
  f = AddedFile("p.png", "", "binary");
  EXPECT_TRUE(f.binary);
  EXPECT_TRUE(f.hunks.empty());
}

TEST(GitReal, StatusAndDiffOfACheckout) {
  Repo r;
  Git g;
  auto s = g.Status(soon(), r.dir);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->head, "");  // before the first commit
  EXPECT_EQ(s->branch, "main");
  r.put("a.txt", "one\ntwo\nthree\n");
  r.put("old name.txt", "keep\nthese\nlines\nhere\n");
  r.put("bin.dat", "\0\1\2"s);
  r.git({"add", "."});
  r.git({"commit", "-q", "-m", "first"});
  r.put("a.txt", "one\n2\nthree\n");
  // git mv stages the rename at once, while the edits around it stay unstaged. That split is what
  // separates the two Diff calls below.
  r.git({"mv", "old name.txt", "new \"name\".txt"});
  r.put("bin.dat", "\0\1\3"s);
  r.put("fresh.txt", "new file\n");
  r.put(".env", "SECRET=1\n");
  EXPECT_EQ(g.Root(soon(), r.dir + "/"), r.dir);
  EXPECT_EQ(g.Root(soon(), "/"), "");

  std::map<std::string, std::pair<std::string, std::string>> seen;
  // The callback supplies an untracked file's text, or a reason to hide it as the second value.
  auto d = g.Diff(soon(), r.dir, false, "", [&](const std::string& rel) {
    return std::pair<std::string, std::string>(rel == ".env" ? "" : "new file\n", rel == ".env" ? "secret" : "");
  });
  ASSERT_TRUE(d) << d.error().message();
  std::map<std::string, DiffFile> by;
  for (auto& f : d->files) by[f.path] = f;
  ASSERT_TRUE(by.count("a.txt"));
  const auto& a = by["a.txt"];
  EXPECT_EQ(a.status, "modified");
  EXPECT_EQ(a.additions, 1);
  EXPECT_EQ(a.deletions, 1);
  ASSERT_EQ(a.hunks.size(), 1u);
  std::vector<std::string> kinds;
  for (const auto& l : a.hunks[0].lines) kinds.push_back(l.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"context", "del", "add", "context"}));
  EXPECT_EQ(a.hunks[0].lines[1].old, 2);
  EXPECT_EQ(a.hunks[0].lines[2].now, 2);
  EXPECT_TRUE(by["bin.dat"].binary);
  EXPECT_EQ(by["bin.dat"].hidden, "binary");
  EXPECT_EQ(by["fresh.txt"].status, "untracked");
  EXPECT_EQ(by[".env"].hidden, "secret");
  // The rename is staged: only the staged diff shows it, with untracked files left out.
  auto st = g.Diff(soon(), r.dir, true, "", [](const std::string&) { return std::pair<std::string, std::string>(); });
  ASSERT_TRUE(st);
  ASSERT_EQ(st->files.size(), 1u);
  EXPECT_EQ(st->files[0].status, "renamed");
  EXPECT_EQ(st->files[0].from, "old name.txt");
  EXPECT_EQ(st->files[0].path, "new \"name\".txt");

  testkit::TempFolder plain("kelm-notrepo");
  auto notRepo = g.Status(soon(), plain.path);
  ASSERT_FALSE(notRepo);
  EXPECT_TRUE(notRepo.error().is(ErrNotCheckout()));
}

TEST(GitPaths, CleanRel) {
  EXPECT_EQ(cleanRel("a/b.txt"), "a/b.txt");
  EXPECT_FALSE(cleanRel("../x"));
  EXPECT_FALSE(cleanRel(".."));
  // Passes whether the dot segment is removed or the path refused; only an unchanged result fails.
  EXPECT_NE(cleanRel("a/./b"), "a/./b");
}

}  // namespace
}  // namespace kelm::gitview
