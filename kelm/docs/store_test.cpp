// The store on real files in a temporary folder.
#include "kelm/docs/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::docs;
namespace fs = std::filesystem;

namespace {

// The store's folder is a child of dir, so a test can put link targets and other files beside it
// and one remove_all clears both. dir is declared before store because the store's initialiser
// reads it.
struct TempStore {
  std::string dir = testkit::tempDir("kelm-docs");
  Store store{dir + "/docs"};
  ~TempStore() { fs::remove_all(dir); }
  Meta add(const std::string& content, const std::string& folder = "", const std::string& title = "") {
    NewDoc d;
    d.content = content;
    d.folder = folder;
    d.title = title;
    d.source = "web";
    auto r = store.add(false, d);
    EXPECT_TRUE(r) << r.error().message();
    // A failed add is only recorded by EXPECT, so the test runs on with a blank Meta instead of
    // reading a value that is not there.
    return r ? r->meta : Meta{};
  }
  std::string file(const std::string& name) const { return dir + "/docs/" + name; }
};

// The permission bits of the entry itself, a link not followed. If lstat fails, st stays zeroed
// and the result is 0, which matches neither 0700 nor 0600.
int mode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return int(st.st_mode & 0777);
}

void age(const std::string& path, int seconds) {
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  // Access and modification time go back by the same amount, and AT_SYMLINK_NOFOLLOW would change
  // a link rather than its target.
  t[0].tv_sec -= seconds;
  t[1] = t[0];
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

TEST(DocStore, AddWritesTextAndRecordOwnerOnly) {
  TempStore s;
  NewDoc d;
  d.content = "# Plan\nx";
  // Empty parts and the spaces around names are dropped, so this becomes a/b; the path is then
  // that folder followed by the title.
  d.folder = " a // b ";
  d.source = "web";
  d.name = "/some/where/plan.md";
  auto r = s.store.add(true, d);
  ASSERT_TRUE(r) << r.error().message();
  const Meta& m = r->meta;
  EXPECT_FALSE(r->existed);
  EXPECT_TRUE(ValidID(m.id));
  EXPECT_EQ(m.title, "Plan");
  EXPECT_EQ(m.folder, "a/b");
  EXPECT_EQ(m.path, "a/b/Plan");
  EXPECT_EQ(m.version, 1);
  // Six bytes of heading, one newline and the x.
  EXPECT_EQ(m.size, 8);
  EXPECT_EQ(m.name, "plan.md");
  EXPECT_EQ(mode(s.dir + "/docs"), 0700);
  EXPECT_EQ(mode(s.file(m.id + ".md")), 0600);
  EXPECT_EQ(mode(s.file(m.id + ".json")), 0600);
  EXPECT_EQ(*read_file(s.file(m.id + ".md")), "# Plan\nx");
  std::string stored = *read_file(s.file(m.id + ".json"));
  EXPECT_NE(stored.back(), '\n');
  Json j = Json::parse(stored);
  // The path is worked out from folder and title when a record is read, so it has no key on disk.
  EXPECT_FALSE(j.contains("path"));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The keys are compared in the order they were written, which is not alphabetical, so this also
  // fails if Json stops keeping insertion order. Fields with nothing in them, such as session,
  // leave no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "source", "name", "createdAt", "version", "size",
                                            "fileName", "folder"}));
  auto got = s.store.Get(m.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "# Plan\nx");
  EXPECT_EQ(got->meta.path, "a/b/Plan");
}

namespace {
// The steps of every atomic write, in order, with the target's file name.
std::vector<std::string> syncSteps;
// The file name without its folder is enough to tell the writes apart. The steps gather in a
// namespace variable because a plain function cannot capture one of the test's.
int noteSyncStep(std::string_view step, const std::string& path) {
  syncSteps.push_back(std::string(step) + " " + fs::path(path).filename().string());
  return 0;
}
}  // namespace

// A document and its record reach the disk, and so do their names, before
// the store answers: a crash after an add loses neither.
TEST(DocStore, AddSyncsFileAndFolder) {
  TempStore s;
  syncSteps.clear();
  kelm::set_atomic_step_hook(noteSyncStep);
  Meta m = s.add("# Kept\nx");
  // The hook outlives the test unless it is taken off, so that happens before the first ASSERT,
  // which could return early.
  kelm::set_atomic_step_hook(nullptr);
  for (const std::string& name : {m.id + ".md", m.id + ".json"}) {
    auto at = std::find(syncSteps.begin(), syncSteps.end(), "sync file " + name);
    ASSERT_NE(at, syncSteps.end()) << name;
    // Guards the reads of at[1] and at[2]. The three steps must be neighbours: the contents are
    // synced before the rename, so the name cannot come to stand for text that is not on disk, and
    // the folder after it, so the name itself lasts.
    ASSERT_LT(at + 2, syncSteps.end());
    EXPECT_EQ(at[1], "rename " + name);
    EXPECT_EQ(at[2], "sync folder " + name);
  }
}

TEST(DocStore, AddRefusesWhatCannotBeADocument) {
  TempStore s;
  // A null err marks input the store must accept. The 2,097,152 spaces are over the size limit too
  // and still give ErrEmpty, so blankness decides first. The runs of 1,048,577 and 1,048,576
  // letters stand on either side of the limit, and the explicit length 3 keeps the NUL inside its
  // string.
  struct Case {
    std::string content, folder;
    const Error* err;
  } cases[] = {
      {std::string(2 << 20, ' '), "", &ErrEmpty()},
      {std::string(1048577, 'a'), "", &ErrTooLarge()},
      {std::string("a\0b", 3), "", &ErrNotUTF8()},
      {"x", "critic/x", &ErrCriticFolder()},
      {"x", "1/2/3/4/5/6/7/8/9", &ErrNotFolder()},
      {std::string(1048576, 'a'), "", nullptr},
      {"x", "critic", nullptr},
  };
  for (const auto& c : cases) {
    NewDoc d;
    d.content = c.content;
    d.folder = c.folder;
    auto r = s.store.add(false, d);
    if (!c.err) EXPECT_TRUE(r) << c.folder << " " << r.error().message();
    else EXPECT_TRUE(!r && r.error().is(*c.err)) << c.folder << " " << c.content.size();
  }
  // Just the two accepted cases are listed: a refused add leaves no record behind.
  EXPECT_EQ(s.store.List().size(), 2u);
}

TEST(DocStore, DedupeByOriginAndDigestOnly) {
  TempStore s;
  NewDoc d;
  d.content = "one";
  // The origin is cleaned before it is stored and compared, so x/.. drops out.
  d.origin = "/tmp/x/../notes.md";
  auto first = s.store.add(true, d);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->meta.origin, "/tmp/notes.md");
  EXPECT_EQ(first->meta.sha256, Hash("one"));
  auto again = s.store.add(true, d);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->meta.id, first->meta.id);
  // The same origin with other text is a new document, not a new version of the first.
  d.content = "two";
  auto changed = s.store.add(true, d);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->existed);
  // A relative origin is dropped, since it names no one file. With nothing to match on, the same
  // text added twice makes two documents.
  NewDoc rel;
  rel.content = "one";
  rel.origin = "notes.md";
  auto a = s.store.add(true, rel), b = s.store.add(true, rel);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->meta.origin.empty());
  EXPECT_FALSE(b->existed);
  // These are first, changed, a and b; the add behind again made nothing.
  EXPECT_EQ(s.store.List().size(), 4u);
}

// Two agents of one home, each with a store of its own on the same folder,
// add the same file at once: one makes the document, the other finds it.
TEST(DocStore, TwoStoresOfOneFolderAddATwinOnce) {
  TempStore s;
  Store other(s.store.dir());
  for (int round = 0; round < 20; ++round) {
    NewDoc d;
    d.content = "text " + std::to_string(round);
    d.origin = "/tmp/notes-" + std::to_string(round) + ".md";
    // Both threads wait here until the other has arrived, so that the two adds overlap as far as
    // possible. Without the latch the first could be done before the second starts.
    std::latch go(2);
    // Placeholders that count as failures, so an add that did not run would stop the test at the
    // ASSERT below.
    Result<Store::Added> a = fail("not run"), b = fail("not run");
    std::thread ta([&] {
      go.arrive_and_wait();
      a = s.store.add(true, d);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      b = other.add(true, d);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b) << round;
    // Exactly one side may report an existing document. Two false values would mean a twin was
    // made, two true ones that nobody made it.
    EXPECT_NE(a->existed, b->existed) << "round " << round;
    EXPECT_EQ(a->meta.id, b->meta.id) << "round " << round;
  }
  // A third store reads the folder afresh: 40 adds in 20 rounds leave 20 documents.
  EXPECT_EQ(Store(s.store.dir()).List().size(), 20u);
}

TEST(DocStore, CopyTakesWhereTheOriginalCameFrom) {
  TempStore s;
  NewDoc d;
  d.content = "x";
  d.session = "main";
  d.window = 2;
  d.pane = 1;
  d.paneId = "%4";
  d.agent = "claude";
  d.folder = "plans";
  auto orig = s.store.add(false, d);
  ASSERT_TRUE(orig);
  NewDoc copy;
  copy.content = "y";
  // The copy names no session, window or folder of its own, so what it shows below can only come
  // from the original's record.
  copy.copyOf = orig->meta.id;
  auto c = s.store.add(false, copy);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->meta.session, "main");
  EXPECT_EQ(c->meta.window, 2);
  EXPECT_EQ(c->meta.paneId, "%4");
  EXPECT_EQ(c->meta.folder, "plans");
  // Well formed, but no document has it. The add still succeeds and just leaves the place empty.
  copy.copyOf = "0123456789abcdef01234567";
  auto plain = s.store.add(false, copy);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->meta.session.empty());
}

TEST(DocStore, UpdateChecksTheVersion) {
  TempStore s;
  Meta m = s.add("# One");
  // A blank title keeps the old one, and the 1 is the version the caller believes it is changing.
  auto u = s.store.Update(m.id, "  ", "two", 1);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->version, 2);
  EXPECT_EQ(u->title, "One");
  EXPECT_GT(u->updatedAt, 0);
  Meta current;
  // The document is at version 2 by now, so an update based on 1 is refused. The stored record
  // comes back through current, and the text on disk stays "two".
  auto stale = s.store.Update(m.id, "New", "three", 1, &current);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrChanged()));
  EXPECT_EQ(current.version, 2);
  EXPECT_EQ(*read_file(s.file(m.id + ".md")), "two");
  // Version 0 skips the check, so this goes through whatever the document's version is.
  auto any = s.store.Update(m.id, "New", "four", 0);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->version, 3);
  EXPECT_EQ(any->title, "New");
  EXPECT_NE(any->fileName.find("new"), std::string::npos);
  EXPECT_TRUE(s.store.Update("0123456789ABCDEF01234567", "", "x", 0).error().is(ErrNoDoc()));
}

TEST(DocStore, RecordsAreNormalisedOrHiddenOnReading) {
  TempStore s;
  Meta m = s.add("x");
  Json j = Json::parse(*read_file(s.file(m.id + ".json")));
  // Edits the record behind the store's back. On reading, version 0 becomes 1, a folder that fails
  // the rules becomes the top, and a missing fileName is made again.
  j["version"] = 0;
  j["folder"] = "a/../b";
  j.erase("fileName");
  ASSERT_TRUE(write_file_atomic(s.file(m.id + ".json"), j.dump(), 0600));
  auto got = s.store.Get(m.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta.version, 1);
  EXPECT_EQ(got->meta.folder, "");
  EXPECT_FALSE(got->meta.fileName.empty());
  // A record under another id's name, an upper-case name and an undecodable one are not documents.
  Meta other = s.add("y");
  fs::copy_file(s.file(other.id + ".json"), s.file("aaaaaaaaaaaaaaaaaaaaaaaa.json"));
  fs::copy_file(s.file(other.id + ".json"), s.file("AAAAAAAAAAAAAAAAAAAAAAAA.json"));
  std::ofstream(s.file("bbbbbbbbbbbbbbbbbbbbbbbb.json")) << "{\"id\": 5}";
  // Still only m and other: none of the three planted records counts.
  EXPECT_EQ(s.store.List().size(), 2u);
  EXPECT_TRUE(s.store.Get("aaaaaaaaaaaaaaaaaaaaaaaa").error().is(ErrNoDoc()));
  // A record whose text is gone lists, is not found, and deletes.
  fs::remove(s.file(other.id + ".md"));
  EXPECT_EQ(s.store.List().size(), 2u);
  EXPECT_TRUE(s.store.Get(other.id).error().is(ErrNoDoc()));
  EXPECT_TRUE(s.store.Delete(other.id));
  EXPECT_EQ(s.store.List().size(), 1u);
}

TEST(DocStore, SameMillisecondListsLargerIDFirst) {
  TempStore s;
  // With the clock fixed both ids share their first 12 digits, which hold the time. The remaining
  // digits decide the order, and either document may have the larger ones, hence the max below.
  s.store.now = [] { return int64_t(1741357320000); };
  Meta a = s.add("a"), b = s.add("b");
  auto list = s.store.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, std::max(a.id, b.id));
  EXPECT_EQ(a.id.substr(0, 12), b.id.substr(0, 12));
}

TEST(DocStore, SweepRemovesOnlyOldLeftovers) {
  TempStore s;
  // Creates the store's folder, without which the streams below could not open their files.
  s.add("first");
  std::ofstream(s.file(".tmp-young")) << "x";
  std::ofstream(s.file(".tmp-old")) << "x";
  std::ofstream(s.file("old-but-mine")) << "x";
  // The limit is one hour, tested a minute to each side. The third file is old enough but lacks
  // the .tmp- prefix, so age alone is not a reason to remove it.
  age(s.file(".tmp-young"), 59 * 60);
  age(s.file(".tmp-old"), 61 * 60);
  age(s.file("old-but-mine"), 61 * 60);
  // Adding a document is what sets off the sweep.
  s.add("second");
  EXPECT_TRUE(fs::exists(s.file(".tmp-young")));
  EXPECT_FALSE(fs::exists(s.file(".tmp-old")));
  EXPECT_TRUE(fs::exists(s.file("old-but-mine")));
}

TEST(DocStore, NeverWritesThroughALink) {
  TempStore s;
  Meta m = s.add("x");
  std::string target = s.dir + "/elsewhere.md";
  std::ofstream(target) << "keep";
  fs::remove(s.file(m.id + ".md"));
  fs::create_symlink(target, s.file(m.id + ".md"));
  // The refusal must leave three things alone: the target's text, the link itself and, through
  // them, whatever a person keeps outside the store.
  auto u = s.store.Update(m.id, "", "changed", 0);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), m.id + ".md is a link");
  EXPECT_EQ(*read_file(target), "keep");
  EXPECT_TRUE(fs::is_symlink(s.file(m.id + ".md")));
  // Nor is a linked text read.
  EXPECT_TRUE(s.store.Get(m.id).error().is(ErrNoDoc()));
  auto r = readRegular(s.file(m.id + ".md"), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), m.id + ".md is not a regular file");
  // A store folder that is a link is refused.
  std::string linked = s.dir + "/linked";
  fs::create_symlink(s.dir + "/docs", linked);
  Store viaLink(linked);
  NewDoc d;
  d.content = "x";
  auto refused = viaLink.add(false, d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), linked + " is not a directory");
}

TEST(DocFolders, ListMakeRemoveMove) {
  TempStore s;
  EXPECT_TRUE(s.store.Folders().empty());
  s.add("x", "a/b/c");
  // One document in a/b/c is enough for its parents to be listed, though nobody made them.
  EXPECT_EQ(s.store.Folders(), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_TRUE(s.store.MakeFolder("critic"));
  EXPECT_TRUE(s.store.MakeFolder("critic/x").error().is(ErrCriticFolder()));
  EXPECT_TRUE(s.store.MakeFolder(" / ").error().is(ErrNotFolder()));
  EXPECT_EQ(*s.store.MakeFolder(" e / f "), "e/f");
  // Only folders made by hand are stored here. Those that exist through a document, such as a/b/c,
  // are not.
  EXPECT_EQ(Json::parse(*read_file(s.file("folders.json"))), Json::parse(R"(["critic","e/f"])"));
  EXPECT_TRUE(s.store.RemoveFolder("a").error().is(ErrFolderNotEmpty()));
  EXPECT_TRUE(s.store.RemoveFolder("zz").error().is(ErrNoFolder()));
  // e was never made itself and is listed only through e/f. Removing it takes e/f along, since no
  // document lies below.
  EXPECT_TRUE(s.store.RemoveFolder("e"));
  EXPECT_EQ(s.store.Folders(), (std::vector<std::string>{"a", "a/b", "a/b/c", "critic"}));
}

TEST(DocFolders, MoveFolderMovesWhatLiesBelow) {
  TempStore s;
  // ab starts with the same letter as a but does not lie below it, so it must stay where it is
  // through the moves of a.
  Meta a = s.add("1", "a"), ax = s.add("2", "a/x"), axy = s.add("3", "a/x/y"), ab = s.add("4", "ab");
  s.store.MakeFolder("b2");
  EXPECT_TRUE(s.store.MoveFolder("a", "a/b").error().is(ErrNotFolder()));
  EXPECT_TRUE(s.store.MoveFolder("a", "b2").error().is(ErrFolderThere()));
  EXPECT_TRUE(s.store.MoveFolder("zz", "q").error().is(ErrNoFolder()));
  EXPECT_TRUE(s.store.MoveFolder("critic", "q").error().is(ErrCriticFolder()));
  // Folders may be eight levels deep. a/x/y would lie two levels below the target, and 7 + 2 is 9;
  // the move to six levels further down ends at exactly 8 and passes.
  EXPECT_TRUE(s.store.MoveFolder("a", "1/2/3/4/5/6/7").error().is(ErrNotFolder()));
  // A move whose longest folder would reach 256 bytes is refused too.
  std::string longTo = std::string(64, 'l') + "/" + std::string(64, 'l') + "/" + std::string(64, 'l') + "/" +
                       std::string(60, 'l');
  ASSERT_TRUE(CleanFolder(longTo));
  // longTo is 255 bytes and valid by itself, but a/x/y would become 259. The check has to cover
  // the folders below, not just the target.
  EXPECT_TRUE(s.store.MoveFolder("a", longTo).error().is(ErrNotFolder()));
  auto n = s.store.MoveFolder("a", "b");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(s.store.Get(a.id)->meta.folder, "b");
  EXPECT_EQ(s.store.Get(ax.id)->meta.folder, "b/x");
  EXPECT_EQ(s.store.Get(axy.id)->meta.folder, "b/x/y");
  EXPECT_EQ(s.store.Get(ab.id)->meta.folder, "ab");
  // Moving changes where a document lies, not its text, so the version stays.
  EXPECT_EQ(s.store.Get(axy.id)->meta.version, 1);
  auto six = s.store.MoveFolder("b", "1/2/3/4/5/6");
  ASSERT_TRUE(six);
  EXPECT_EQ(s.store.Get(axy.id)->meta.folder, "1/2/3/4/5/6/x/y");
  EXPECT_EQ(*s.store.MoveFolder("ab", "ab"), 0);
}

TEST(DocFolders, MoveADocument) {
  TempStore s;
  Meta m = s.add("# Plan", "a");
  // An empty folder means the top, and a blank title keeps the one the document has.
  auto top = s.store.Move(m.id, "", "  ");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->folder, "");
  EXPECT_EQ(top->title, "Plan");
  EXPECT_EQ(top->path, "Plan");
  auto renamed = s.store.Move(m.id, "c", "Other");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->path, "c/Other");
  EXPECT_EQ(renamed->version, 1);
  EXPECT_NE(renamed->fileName.find("other"), std::string::npos);
  EXPECT_TRUE(s.store.Move(m.id, "critic/x", "").error().is(ErrCriticFolder()));
}

TEST(DocFolders, EnsureCriticListsItWhileEmpty) {
  TempStore s;
  EXPECT_TRUE(s.store.ListAll().folders.empty());
  ASSERT_TRUE(s.store.EnsureCritic());
  // The second call finds the folder already there and must succeed as well.
  ASSERT_TRUE(s.store.EnsureCritic());
  auto all = s.store.ListAll();
  EXPECT_TRUE(all.docs.empty());
  EXPECT_EQ(all.folders, std::vector<std::string>{"critic"});
}
