// desk-vault as a user runs it, on temporary folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include "desktop/vault/vault_test_folder.hpp"
#include "kelm/base/subprocess.hpp"

namespace vault {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;

struct Ran {
  int code;
  std::string out, err;
};

// Runs the built program once and waits for it. One line feed is cut from each stream, the one
// that print and fail add, so expectations can be written without it.
Ran desk(std::vector<std::string> args, std::string input = "") {
  kelm::RunOptions o;
  o.argv = {DESK_VAULT};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.input = std::move(input);
  o.timeout = std::chrono::seconds(100);
  auto r = kelm::run(o);
  // The code -1 cannot be mistaken for one of the program's own statuses.
  if (!r) return {-1, "", "could not start"};
  if (r->out.ends_with('\n')) r->out.pop_back();
  if (r->err.ends_with('\n')) r->err.pop_back();
  return {r->exit_code, r->out, r->err};
}

// For calls that must succeed. A failure is recorded with the program's error text, and the test
// goes on to compare the output.
std::string md(std::vector<std::string> args, std::string input) {
  args.insert(args.begin(), "md");
  Ran r = desk(args, std::move(input));
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(DeskVault, TextFunctions) {
  // Covers carriage returns, "..." as the closing line, quotes that are removed and an empty list
  // item that is dropped.
  EXPECT_EQ(md({"front_matter"}, "---\r\ntags: [a, 'b', , \"c\"]\r\n...\r\nBody"),
            R"({"entries":[{"key":"tags","values":["a","b","c"],"is_list":true}],"body_start_line":3})");
  EXPECT_EQ(md({"blocks"}, "a\n\n# H\nb"),
            R"([{"block":{"kind":"Markdown","text":"a\n"},"first_line":0,"end_line":1},)"
            R"({"block":{"kind":"Heading","text":{"text":"H","spans":[]},"lower_text":"h","level":1},"first_line":2,"end_line":3},)"
            R"({"block":{"kind":"Markdown","text":"b\n"},"first_line":3,"end_line":4}])");
  // Spans are cut where the set of styles changes: "a " is bold (0 to 2), "b" is bold and italic
  // as two spans over 2 to 3, and " c" is bold again (3 to 5).
  EXPECT_EQ(md({"inline"}, "**a *b* c**"),
            R"({"text":"a b c","spans":[{"start":0,"end":2,"kind":{"kind":"Bold"}},{"start":2,"end":3,"kind":{"kind":"Bold"}},)"
            R"({"start":2,"end":3,"kind":{"kind":"Italic"}},{"start":3,"end":5,"kind":{"kind":"Bold"}}]})");
  // Without a title the kind stands in for it, with a capital; a space as fold means that no fold
  // sign was given.
  EXPECT_EQ(md({"callout"}, "[!WARNING]\n"), R"({"kind":"warning","fold":" ","title":"Warning"})");
  EXPECT_EQ(md({"callout"}, "plain"), "null");
  EXPECT_EQ(md({"sanitize"}, "a\\b//c/\n"), R"("a/b/c")");
  EXPECT_EQ(md({"sanitize"}, "a/../b"), "null");
  EXPECT_EQ(md({"prefixes"}, "a/b/c"), R"(["a","a/b","a/b/c"])");
  EXPECT_EQ(md({"title_valid"}, "a/b"), "false");
  EXPECT_EQ(md({"wiki_target"}, "Note#Part|Shown"), R"({"target":"Note","heading":"Part","alias":"Shown"})");
  EXPECT_EQ(md({"section", "b"}, "# a\nx\n# b\ny\n"), R"("# b\ny\n")");
  EXPECT_EQ(md({"tags"}, "---\ntags: [x]\n---\n#a [[l]]\n"), R"(["x","a"])");
  EXPECT_EQ(md({"links"}, "![[l#h|a]]"), R"([{"target":"l","heading":"h","alias":"a","line":0,"embed":true}])");
  EXPECT_EQ(md({"outline"}, "# a\n\n## b"), R"([{"text":"a","level":1,"block_index":0},{"text":"b","level":2,"block_index":1}])");
  EXPECT_EQ(md({"splice", "1", "2", "y"}, "a\nb"), R"("a\ny")");
  EXPECT_EQ(md({"lines", "0", "3"}, "a\nb\n\nc\n"), R"("a\nb")");
  EXPECT_EQ(desk({"md", "nothing"}).code, 2);
  EXPECT_EQ(desk({"md", "lines", "x", "1"}).code, 2);
}

// Two million opening brackets and none that closes. A parser that recursed for each bracket would
// run out of stack, and one that searched the rest of the line each time would run into the
// timeout in desk.
TEST(DeskVault, AMillionBracketsComeBack) {
  std::string line(2'000'000, '[');
  Ran r = desk({"md", "inline"}, line);
  EXPECT_EQ(r.code, 0);
  // A bracket needs no escape in JSON, so the output is as long as the input plus the empty
  // wrapper.
  EXPECT_EQ(r.out.size(), line.size() + std::string(R"({"text":"","spans":[]})").size());
  EXPECT_EQ(desk({"md", "blocks"}, line).code, 0);
  EXPECT_EQ(desk({"md", "links"}, line).out, "[]");
}

TEST(DeskVault, ResolveAndRename) {
  TestFolder f;
  f.write("projects/Plan.md", "");
  f.write("archive/Plan.md", "");
  f.write("a/Plan.md", "");
  std::string root = f.root.string();
  // Three notes fit the name; the one in the folder of the linking note wins.
  EXPECT_EQ(desk({"resolve", root, "projects/x.md", "Plan"}).out, R"("projects/Plan.md")");
  // The path is taken from the folder a/b, so ".." leads to a.
  EXPECT_EQ(desk({"resolve", root, "a/b/n.md", "../Plan"}).out, R"("a/Plan.md")");
  // Leaves two candidates at the same depth, neither of them in inbox, so the choice between
  // equals is tested.
  fs::remove(f.root / "a/Plan.md");
  EXPECT_EQ(desk({"resolve", root, "inbox/x.md", "Plan"}).out, R"("archive/Plan.md")");

  TestFolder g;
  g.write("Plan.md", "");
  g.write("inbox/n.md", "See [[Plan|the plan]] and [[Plan#Goals]]\r\n");
  g.write("a/b/n.md", "[x](../../Plan.md)\n");
  g.write("b.md", "b");
  g.write("c.md", "c");
  // Differs from Plan.md only in case, so this test needs a file system that tells the two apart.
  g.write("plan.md", "lower");
  std::string r2 = g.root.string();
  Ran r = desk({"rename", r2, "Plan.md", "Projects Plan.md"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"(["a/b/n.md","inbox/n.md"])");
  // Alias, heading and the carriage return must come through the rewrite unchanged.
  EXPECT_EQ(g.read("inbox/n.md"), "See [[Projects Plan|the plan]] and [[Projects Plan#Goals]]\r\n");
  r = desk({"rename", r2, "Projects Plan.md", "a/c/Plan New.md"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The relative link is worked out again from a/b to a/c, and the space in the name is written as
  // %20.
  EXPECT_EQ(g.read("a/b/n.md"), "[x](../c/Plan%20New.md)\n");
  // The first rename took Plan.md away; it is put back so that renaming plan.md to it must
  // collide.
  g.write("Plan.md", "upper");
  r = desk({"rename", r2, "b.md", "c.md"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\u201C" "c.md\u201D is taken");
  r = desk({"rename", r2, "plan.md", "Plan.md"});
  EXPECT_EQ(r.err, "\u201CPlan.md\u201D is taken");
  // Neither refused rename may have touched a file: the four contents are "b", "c", "lower" and
  // "upper".
  EXPECT_EQ(g.read("b.md") + g.read("c.md") + g.read("plan.md") + g.read("Plan.md"), "bclowerupper");
}

TEST(DeskVault, PathsOutsideAreRefused) {
  TestFolder f, outside;
  outside.write("x.md", "far");
  fs::create_directory_symlink(outside.root, f.root / "out");
  std::string root = f.root.string();
  // Three ways out of the vault: climbing with "..", an absolute path, and a linked folder inside
  // the root.
  for (std::string p : {"../x.md", "/tmp/x.md", "out/x.md"}) {
    Ran r = desk({"read", root, p});
    EXPECT_EQ(r.code, 1) << p;
    EXPECT_EQ(r.err, "not a path in the vault") << p;
    r = desk({"save", root, p}, "x");
    EXPECT_EQ(r.err, "not a path in the vault") << p;
  }
  for (std::string folder : {"..", "out"}) EXPECT_EQ(desk({"create", root, folder, "N"}, "x").err, "not a path in the vault");
  EXPECT_EQ(outside.read("x.md"), "far");
  EXPECT_FALSE(outside.exists("N.md"));
  // The folder ".." would have put the note beside the root.
  EXPECT_FALSE(fs::exists(f.root.parent_path() / "N.md"));
}

TEST(DeskVault, TrashCreateSaveAndIndex) {
  TestFolder f;
  f.write("x/plan.md", "1");
  f.write("y/plan.md", "2");
  f.write("plan.md", "3");
  std::string root = f.root.string();
  for (std::string p : {"x/plan.md", "y/plan.md", "plan.md"}) EXPECT_EQ(desk({"trash", root, p}).out, "null");
  // Notes of the same name share one flat folder, so the second and third get a number in front,
  // in the order they were trashed.
  EXPECT_EQ(f.read(".trash/plan.md") + f.read(".trash/1 plan.md") + f.read(".trash/2 plan.md"), "123");
  EXPECT_EQ(desk({"create", root, "", " "}, "a").out, R"("Untitled.md")");
  EXPECT_EQ(desk({"create", root, "", ""}, "b").out, R"("Untitled 1.md")");
  Ran bad = desk({"create", root, "", "a/b"}, "");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "\u201C" "a/b\u201D cannot be a note's name");

  Ran read = desk({"read", root, "Untitled.md"});
  ASSERT_EQ(read.code, 0);
  // {"text":"a","modified":[s,ns]}
  std::string times = read.out.substr(read.out.find('[') + 1);
  // For [12,34] the rest is "12,34]}", which splits into "12" and "34".
  std::string s = times.substr(0, times.find(',')), ns = times.substr(times.find(',') + 1);
  ns = ns.substr(0, ns.find(']'));
  // Seven seconds ahead, so the time differs even where the file system keeps coarse times. The
  // two entries are the access and the modification time.
  struct timespec later[2] = {{std::stoll(s) + 7, 0}, {std::stoll(s) + 7, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.root / "Untitled.md").c_str(), later, 0), 0);
  Ran stale = desk({"save", root, "Untitled.md", "--expected", s, ns}, "new");
  EXPECT_EQ(stale.code, 3);
  EXPECT_EQ(stale.err, "the note changed on disk since it was opened");
  EXPECT_EQ(f.read("Untitled.md"), "a");

  f.write("secret.md", "s");
  ::chmod((f.root / "secret.md").c_str(), 0600);
  f.write("target.txt", "keep");
  // A link waits under a name that a temporary file of the save could have. Writing through it
  // would change target.txt, which is checked below.
  fs::create_symlink(f.root / "target.txt", f.root / ".secret.md.tmp");
  EXPECT_EQ(desk({"save", root, "secret.md"}, "t").code, 0);
  struct stat st;
  ASSERT_EQ(::stat((f.root / "secret.md").c_str(), &st), 0);
  // The new contents must not widen the access rights the note had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.read("target.txt"), "keep");
  EXPECT_EQ(f.read("secret.md"), "t");

  // Opening a pipe that has no writer normally blocks, so this shows that indexing does not hang.
  // The pipe is then listed among the files, not the notes.
  ASSERT_EQ(::mkfifo((f.root / "pipe.md").c_str(), 0600), 0);
  // Leading "#" signs are stripped, a lone "#" is dropped and the second x is merged; tags from
  // the body follow.
  f.write("tagged.md", "---\ntags: [#x, ##y, #, x]\n---\n#a #b\n");
  Ran index = desk({"index", root});
  EXPECT_EQ(index.code, 0);
  EXPECT_NE(index.out.find(R"("files":["pipe.md","target.txt"])"), std::string::npos) << index.out;
  EXPECT_NE(index.out.find(R"("tags":["x","y","a","b"])"), std::string::npos) << index.out;
}

TEST(DeskVault, TagsAndGraph) {
  TestFolder f;
  f.write("a.md", "#project/alpha/ui [[b]]");
  f.write("b.md", "[[a]]");
  std::string root = f.root.string();
  // A nested tag also counts under each of its parents.
  EXPECT_EQ(desk({"tags", root}).out,
            R"({"project":["a.md"],"project/alpha":["a.md"],"project/alpha/ui":["a.md"]})");
  EXPECT_EQ(desk({"graph", root}).out, R"({"nodes":["a.md","b.md"],"edges":[[0,1],[1,0]]})");
  EXPECT_EQ(desk({"search", root, "alpha"}).out, R"([{"path":"a.md","snippet":"#project/alpha/ui [[b]]","line":0}])");
  EXPECT_EQ(desk({"backlinks", root, "a.md"}).out, R"([{"path":"b.md","snippet":"[[a]]","line":0}])");
  Ran tree = desk({"tree", root});
  EXPECT_EQ(tree.code, 0);
  // Only the beginning is compared, because the rows go on with file times that change from run to
  // run.
  EXPECT_TRUE(tree.out.starts_with(R"({"root":{"path":"","name":"","children":[],"items":[0,1]},"rows":[{"path":"a.md")"))
      << tree.out;
  Ran missing = desk({"index", (f.root / "none").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "reading " + (f.root / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vault
