// The store in vault mode on real folders: where notes are placed and named,
// their kelm-* front matter, finding a moved note again, notes made by hand,
// and a damaged index or linked folder that must not reach outside the vault.
#include "kelm/docs/vault.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/docs/frontmatter.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::docs;
namespace fs = std::filesystem;

namespace {

// Parent folders come first because an ofstream creates none and would fail without a word. A file
// already there is replaced whole, so the tests also use this to play an edit made in another
// program.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be read becomes a marker text, so a comparison fails with something readable
// instead of ending the test run.
std::string slurp(const std::string& path) { return read_file(path).value_or("<missing>"); }

// A vault with a fresh index, its store on a clock the test moves.
struct TempVault {
  // Declared before the vault's path, which is built from it. The folder above the vault also
  // holds what the safety and adoption tests place outside the vault.
  std::string dir = testkit::tempDir("kelm-vault");
  std::string vault = dir + "/vault";
  int64_t clock = 1'700'000'000'000;
  std::shared_ptr<Store> store;
  explicit TempVault(VaultIndex idx = VaultIndex::fresh()) {
    // The index is saved before the store is opened, so the store starts from the index a test
    // hands in, damaged or not.
    EXPECT_TRUE(idx.save(vault));
    open();
  }
  ~TempVault() { fs::remove_all(dir); }
  void open() {
    store = Store::Open(vault);
    // The store asks for the time through this object, so moving the clock field is enough to pass
    // time. The lambda holds a bare pointer, so a TempVault must not be copied or moved.
    store->now = [this] { return clock; };
  }
  // A failed add is recorded and gives an empty Meta, so the test goes on and its later checks run
  // against an empty id.
  Meta add(const std::string& title, const std::string& session = "", const std::string& window = "",
           const std::string& source = "web", const std::string& name = "") {
    NewDoc d;
    d.title = title;
    d.content = "# " + title + "\ntext";
    d.session = session;
    d.windowName = window;
    d.source = source;
    d.name = name;
    // One millisecond passes before each add, so no two documents made through this helper share a
    // time.
    clock += 1;
    auto r = store->add(false, d);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->meta : Meta{};
  }
  // Reads the index from disk, not from the store's memory, so it also proves that the index was
  // saved. An unknown id gives an empty path; the entry this lookup adds goes into a temporary
  // copy.
  std::string note(const std::string& id) { return readIndex(vault).value_or(VaultIndex{}).docs[id]; }
  // Listing is what makes the store look for new notes, so a call does the adopting as well as the
  // counting. Documents made with add have another source and are left out.
  std::vector<Meta> byHand() {
    std::vector<Meta> out;
    for (auto& m : store->List())
      if (m.source == "vault") out.push_back(m);
    return out;
  }
};

}  // namespace

TEST(VaultNames, SafeNamesAndYamlValues) {
  struct {
    std::string in, want;
  } names[] = {
      {"a/b", "a-b"}, {".hidden", "-hidden"}, {"  plan  ", "plan"}, {"a:b*c?\"<>|\\", "a-b-c------"},
      {std::string("x\x01y\x7f", 4), "x-y-"}, {"", ""},
  };
  // Each forbidden character becomes one dash and runs are not merged: the six characters after
  // the c give six dashes. Spaces at the ends are cut, and a leading dot is replaced so the name
  // is not hidden.
  for (const auto& c : names) EXPECT_EQ(SafeName(c.in), c.want) << c.in;
  std::string accents;
  // The limit counts bytes, not letters: 300 letters of two bytes are 600 bytes, and the 200 that
  // are kept hold 100 whole letters.
  for (int i = 0; i < 300; ++i) accents += "é";
  std::string cut = SafeName(accents);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut, accents.substr(0, 200));

  struct {
    std::string in, want;
  } values[] = {
      {"main", "main"},        {"my editor", "my editor"}, {"Ünïcode_2", "Ünïcode_2"}, {"yes", "\"yes\""},
      {"Off", "\"Off\""},      {"3", "\"3\""},             {"a:b", "\"a:b\""},          {" x", "\" x\""},
      {"<&>", "\"<&>\""},      {"-x", "\"-x\""},           {"", "\"\""},
  };
  // Quoted are the values YAML would read as something other than this text: yes and Off as
  // booleans, 3 as a number, a leading dash or a colon as structure. Inner spaces and accented
  // letters need no quotes.
  for (const auto& c : values) EXPECT_EQ(yamlValue(c.in), c.want) << c.in;
}

TEST(VaultNames, FrontMatterIsCutForReadersAndWrittenFirst) {
  struct {
    std::string note, read;
  } cases[] = {
      {"---\ntitle: x\nkelm-id: abc\n---\nbody", "---\ntitle: x\n---\nbody"},
      {"---\nkelm-id: abc\nkelm-session: main\n---\nbody", "body"},
      {"---\n---\nbody", "---\n---\nbody"},
      {"---\ntitle: x\nbody without a closing line", "---\ntitle: x\nbody without a closing line"},
      {"---\nkelm-id: abc\n---\r\nbody", "---\nkelm-id: abc\n---\r\nbody"},
      {"no front matter", "no front matter"},
  };
  // A block left empty by taking out the kelm lines goes away whole, but one that was empty before
  // stays. Without an exact closing line there is no front matter: a missing one, or one ending in
  // a carriage return, leaves the note as it was.
  for (const auto& c : cases) EXPECT_EQ(stripFrontmatter(c.note).text, c.read) << c.note;
  // Values come back without their quotes and without a trailing carriage return, so what is read
  // equals what was meant.
  EXPECT_EQ(stripFrontmatter("---\nkelm-window: \"3\"\nkelm-pane: 2\r\n---\n").values,
            (std::map<std::string, std::string>{{"kelm-pane", "2"}, {"kelm-window", "3"}}));

  Meta m;
  m.id = "0123456789abcdef01234567";
  m.session = "main";
  m.window = 3;
  m.pane = 1;
  // The note's own empty block is not merged with the kelm lines. It follows them untouched, so
  // cutting the first block gives back the note as it was.
  EXPECT_EQ(withFrontmatter("---\n---\nbody", m),
            "---\nkelm-id: 0123456789abcdef01234567\nkelm-session: main\nkelm-window: 3\nkelm-pane: 1\n---\n---\n---\nbody");
  // The window number is still 3 here, and the name wins over it. The quotes keep a window named 3
  // apart from window number 3, which is written bare.
  m.windowName = "3";
  m.pane.reset();
  // Old kelm lines are dropped, even kelm-key, for which no new value is written; the person's own
  // tags line stays, after the new ones.
  EXPECT_EQ(withFrontmatter("---\ntags: a\nkelm-id: old\nkelm-key: k\n---\nbody", m),
            "---\nkelm-id: 0123456789abcdef01234567\nkelm-session: main\nkelm-window: \"3\"\ntags: a\n---\nbody");
  m.id = "012345678901234567890123";  // no letter: quoted, and read back as the id
  EXPECT_EQ(stripFrontmatter(withFrontmatter("x", m)).values["kelm-id"], m.id);
}

TEST(VaultPlacement, NotesByWindowNumberedOnAClash) {
  TempVault v;
  std::string ids[3];
  for (auto& id : ids) id = v.add("Plan", "main", "editor").id;
  EXPECT_EQ(v.note(ids[0]), "main/editor/Plan.md");
  EXPECT_EQ(v.note(ids[1]), "main/editor/Plan (1).md");
  EXPECT_EQ(v.note(ids[2]), "main/editor/Plan (2).md");
  std::string text = slurp(v.vault + "/main/editor/Plan.md");
  EXPECT_EQ(text, "---\nkelm-id: " + ids[0] + "\nkelm-session: main\nkelm-window: editor\n---\n# Plan\ntext");
  auto got = v.store->Get(ids[1]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "# Plan\ntext");
  EXPECT_EQ(got->meta.name, "Plan (1).md");
  EXPECT_EQ(got->meta.vaultFolder, "main/editor");
  // The folder is part of the JSON form too, not only of the Meta in memory.
  EXPECT_EQ(ToJSON(got->meta)["vaultFolder"], "main/editor");
  // The record keeps the name it was made from (none), not the note's.
  ASSERT_TRUE(v.store->Update(ids[1], "", "# Plan\nagain", 0));
  EXPECT_FALSE(Json::parse(slurp(v.vault + "/.kelm/" + ids[1] + ".json")).contains("name"));

  EXPECT_EQ(v.note(v.add("A", "Work", "w").id), "Work/w/A.md");
  // Folder names are claimed without regard to case: Work is taken, so work becomes work (1). On a
  // file system that ignores case the two sessions would otherwise share one folder.
  EXPECT_EQ(v.note(v.add("B", "work", "w").id), "work (1)/w/B.md");
  EXPECT_EQ(v.note(v.add("C", "a/b", "w").id), "a-b/w/C.md");
  // The source can decide the folder: a brief goes to a hidden folder inside its window's folder,
  // while a critic's note goes to the top-level critic folder whatever its session and window.
  EXPECT_EQ(v.note(v.add("Brief", "main", "editor", "brief").id), "main/editor/.briefs/Brief.md");
  EXPECT_EQ(v.note(v.add("Top").id), "Top.md");
  EXPECT_EQ(v.note(v.add("Decision", "main", "editor", "critic").id), "critic/Decision.md");
  // A given name beats the title. Only its last path part is used, and the note's ending is added
  // even after another one, giving notes.txt.md.
  EXPECT_EQ(v.note(v.add("N", "main", "editor", "cli", "/x/notes.txt").id), "main/editor/notes.txt.md");
  EXPECT_EQ(v.note(v.add("H", "main", "editor", "cli", ".hidden").id), "main/editor/-hidden.md");
  NewDoc byIndex;
  byIndex.content = "x";
  byIndex.title = "Numbered";
  byIndex.session = "main";
  byIndex.window = 3;
  byIndex.source = "web";
  auto three = v.store->add(false, byIndex);
  ASSERT_TRUE(three);
  EXPECT_EQ(v.note(three->meta.id), "main/3/Numbered.md");
  EXPECT_NE(slurp(v.vault + "/main/3/Numbered.md").find("\nkelm-window: 3\n"), std::string::npos);

  auto idx = *readIndex(v.vault);
  // A note among the briefs belongs to the window folder above. Folders no session has claimed,
  // such as Archive, give an empty scope, as do critic and the vault's top.
  EXPECT_EQ(idx.scopeFolder("main/editor/.briefs/x.md"), "main/editor");
  EXPECT_EQ(idx.scopeFolder("critic/x.md"), "");
  EXPECT_EQ(idx.scopeFolder("x.md"), "");
  EXPECT_EQ(idx.scopeFolder("Archive/x.md"), "");
  // With this layout number even a path that was in scope a moment ago has none.
  idx.layout = 1;
  EXPECT_EQ(idx.scopeFolder("main/editor/x.md"), "");

  Meta fresh;
  fresh.session = "new one";
  fresh.windowName = "w:1";
  // This only foretells the folder: the next check shows that nothing was claimed in the index.
  // The second value tells a vault from a folder that has no index.
  EXPECT_EQ(FolderOf(v.vault, fresh), std::make_pair(std::string("new one/w-1"), true));
  EXPECT_FALSE(readIndex(v.vault)->dirs[""].contains("new one"));
  EXPECT_EQ(FolderOf(v.dir + "/nothing", fresh), std::make_pair(std::string("new one/w-1"), false));
}

TEST(VaultFinding, AMovedNoteIsFoundAgainByItsID) {
  TempVault v;
  Meta m = v.add("Plan", "main", "editor");
  fs::create_directories(v.vault + "/Archive");
  fs::rename(v.vault + "/main/editor/Plan.md", v.vault + "/Archive/x.md");
  auto got = v.store->Get(m.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->content, "# Plan\ntext");
  EXPECT_EQ(got->meta.name, "x.md");
  // Archive belongs to no session or window, so the moved note has no vault folder, though the
  // index knows its path.
  EXPECT_EQ(got->meta.vaultFolder, "");
  EXPECT_EQ(v.note(m.id), "Archive/x.md");

  // Moved again at once: found again at once, however recent the last walk.
  fs::rename(v.vault + "/Archive/x.md", v.vault + "/Archive/y.md");
  v.clock += 1;
  auto again = v.store->Get(m.id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(v.note(m.id), "Archive/y.md");

  // A note that a walk did not find waits 2 s for the next one.
  std::string kept = slurp(v.vault + "/Archive/y.md");
  fs::remove(v.vault + "/Archive/y.md");
  v.clock += 1;
  EXPECT_TRUE(v.store->Get(m.id).error().is(ErrNoDoc()));
  // One made since that walk, and moved, is looked for at once.
  Meta other = v.add("Other");
  fs::rename(v.vault + "/Other.md", v.vault + "/Archive/Other.md");
  ASSERT_TRUE(v.store->Get(other.id));
  // The note is back, but the walk that looked for Other ran one millisecond after the one that
  // missed this note, and the wait counts from that later walk. At 1999 ms the note is still
  // missing; at 2000 ms it is found.
  put(v.vault + "/Archive/z.md", kept);
  v.clock += 1999;
  EXPECT_TRUE(v.store->Get(m.id).error().is(ErrNoDoc()));
  v.clock += 1;
  ASSERT_TRUE(v.store->Get(m.id));
  EXPECT_EQ(v.note(m.id), "Archive/z.md");

  // Two notes with one id: the later path in byte order wins.
  fs::copy_file(v.vault + "/Archive/z.md", v.vault + "/Archive/a.md");
  // The indexed path has to go, or there would be nothing to search for and the two copies would
  // not be compared.
  fs::remove(v.vault + "/Archive/z.md");
  put(v.vault + "/Zed/z.md", slurp(v.vault + "/Archive/a.md"));
  v.clock += 5000;
  ASSERT_TRUE(v.store->Get(m.id));
  EXPECT_EQ(v.note(m.id), "Zed/z.md");

  // A write always looks, however recent the last walk.
  fs::remove(v.vault + "/Archive/a.md");
  fs::rename(v.vault + "/Zed/z.md", v.vault + "/Zed/w.md");
  v.clock += 1;
  // Version 0 asks for no comparison, so the update goes through whatever the document's version
  // is.
  auto up = v.store->Update(m.id, "", "# Plan\nnew", 0);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(v.note(m.id), "Zed/w.md");
  EXPECT_EQ(stripFrontmatter(slurp(v.vault + "/Zed/w.md")).text, "# Plan\nnew");
}

TEST(VaultFinding, MovingIntoCriticAndBackOut) {
  TempVault v;
  Meta m = v.add("Plan", "main", "editor");
  auto in = v.store->Move(m.id, "critic", "");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(v.note(m.id), "critic/Plan.md");
  // Moving the last note out removes the emptied window folder and the session folder above it.
  EXPECT_FALSE(fs::exists(v.vault + "/main"));
  auto out = v.store->Move(m.id, "", "");
  ASSERT_TRUE(out) << out.error().message();
  // A name once claimed stays claimed.
  EXPECT_EQ(v.note(m.id), "main/editor/Plan (1).md");
  // The critic folder stays although its only note has left, unlike a session's emptied folder.
  EXPECT_TRUE(fs::exists(v.vault + "/critic"));
  ASSERT_TRUE(v.store->Delete(m.id));
  EXPECT_FALSE(fs::exists(v.vault + "/main"));
  EXPECT_FALSE(readIndex(v.vault)->docs.contains(m.id));
}

TEST(VaultAdoption, HandMadeNotesBecomeDocuments) {
  TempVault v;
  v.add("Plan", "main", "editor");
  // The folder main/2 comes from a window name made of digits. A note put there by hand is still
  // given window number 2, as the folder's name is read as a number.
  v.add("Other", "main", "2");
  put(v.vault + "/ideas.MD", "# Ideas\nsome");
  put(v.vault + "/main/editor/mine.md", "mine");
  put(v.vault + "/main/2/by number.md", "numbered");
  put(v.vault + "/main/editor/deeper/far.md", "far");
  // None of these is adopted.
  put(v.vault + "/critic/decision.md", "d");
  put(v.vault + "/.obsidian/x.md", "o");
  put(v.vault + "/.trash/x.md", "t");
  put(v.vault + "/.hidden.md", "h");
  put(v.vault + "/notes.txt", "txt");
  put(v.vault + "/empty.md", " \n");
  // An id in the front matter marks a note as some document's own, so it is not taken as hand-made
  // even though no record has that id.
  put(v.vault + "/claimed.md", "---\nkelm-id: 0123456789abcdef01234567\n---\nx");
  put(v.dir + "/outside/linked.md", "outside");
  fs::create_symlink(v.dir + "/outside/linked.md", v.vault + "/link.md");
  // Neither the linked file nor the notes behind the linked folder are adopted; otherwise files
  // outside the vault would become documents.
  fs::create_directory_symlink(v.dir + "/outside", v.vault + "/linked-folder");

  auto made = v.byHand();
  std::map<std::string, Meta> by;
  for (auto& m : made) by[m.name] = m;
  ASSERT_EQ(by.size(), 4u) << made.size();
  EXPECT_EQ(by["ideas.MD"].session, "");
  EXPECT_EQ(by["ideas.MD"].title, "Ideas");
  EXPECT_EQ(by["ideas.MD"].version, 1);
  EXPECT_EQ(by["mine.md"].session, "main");
  EXPECT_EQ(by["mine.md"].windowName, "editor");
  EXPECT_EQ(by["by number.md"].window, 2);
  // The note lies one folder deeper than its window, so it keeps the session but gets no window.
  EXPECT_EQ(by["far.md"].session, "main");
  EXPECT_EQ(by["far.md"].windowName, "");
  // Adoption writes nothing into the person's file: no kelm lines are added, unlike in a note the
  // store makes.
  EXPECT_EQ(slurp(v.vault + "/ideas.MD"), "# Ideas\nsome");
  auto got = v.store->Get(by["ideas.MD"].id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "# Ideas\nsome");

  // Within 2 s a new note waits for the next scan.
  put(v.vault + "/later.md", "later");
  v.clock += 1000;
  EXPECT_EQ(v.byHand().size(), 4u);
  v.clock += 1000;
  EXPECT_EQ(v.byHand().size(), 5u);
}

TEST(VaultAdoption, RenamedCopiedAndEditedNotes) {
  TempVault v;
  put(v.vault + "/a.md", "# A\nalpha");
  put(v.vault + "/b.md", "# B\nbeta");
  auto first = v.byHand();
  ASSERT_EQ(first.size(), 2u);
  std::map<std::string, std::string> id;
  for (auto& m : first) id[m.name] = m.id;

  // Renamed: the same document. Copied: two new ones, the old id left alone.
  fs::create_directories(v.vault + "/moved");
  fs::rename(v.vault + "/a.md", v.vault + "/moved/a2.md");
  fs::copy_file(v.vault + "/b.md", v.vault + "/b copy.md");
  fs::rename(v.vault + "/b.md", v.vault + "/b moved.md");
  v.clock += 2000;
  auto second = v.byHand();
  // Four are the moved a, the old b whose file is gone, and the two files with b's text. These
  // notes carry no id, so one new place for a known text is a rename, while two cannot be told
  // apart.
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(v.note(id["a.md"]), "moved/a2.md");
  EXPECT_EQ(v.note(id["b.md"]), "b.md");
  auto a = v.store->Get(id["a.md"]);
  ASSERT_TRUE(a);
  // A rename alone counts no new version.
  EXPECT_EQ(a->meta.version, 1);
  // Renamed twice within 2 s: still the same document.
  fs::rename(v.vault + "/moved/a2.md", v.vault + "/moved/a3.md");
  v.clock += 1;
  ASSERT_TRUE(v.store->Get(id["a.md"]));
  fs::rename(v.vault + "/moved/a3.md", v.vault + "/moved/a2.md");
  v.clock += 1;
  a = v.store->Get(id["a.md"]);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(v.note(id["a.md"]), "moved/a2.md");

  // Edited in the notes app: the next read counts a version, and an update
  // sent against the old one is refused.
  put(v.vault + "/moved/a2.md", "# A\nalpha, edited");
  v.clock += 10;
  a = v.store->Get(id["a.md"]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->content, "# A\nalpha, edited");
  EXPECT_EQ(a->meta.version, 2);
  // The edit is dated by the store's clock when the read notices it, not by the file's own time.
  EXPECT_EQ(a->meta.updatedAt, v.clock);
  EXPECT_TRUE(v.store->Update(id["a.md"], "", "# A\nmine", 1).error().is(ErrChanged()));
  ASSERT_TRUE(v.store->Update(id["a.md"], "", "---\ntags: x\n---\n# A\nmine", 2));
  // An update keeps a hand-made note free of kelm lines and writes the front matter it was sent as
  // it stands.
  EXPECT_EQ(slurp(v.vault + "/moved/a2.md"), "---\ntags: x\n---\n# A\nmine");
}

namespace {
std::atomic<int> adoptSyncs{0};
std::atomic<bool> failIndex{false};
// Called at the steps of an atomic write: a nonzero result makes the step fail with that error.
// Failing only the rename onto index.json leaves the old index in place while the records are
// still written.
int countSyncs(std::string_view step, const std::string& path) {
  if (step.starts_with("sync")) ++adoptSyncs;
  if (failIndex && step == "rename" && path.ends_with("index.json")) return EIO;
  return 0;
}
}  // namespace

// Hundreds of hand-made notes are adopted with the records written as one
// batch: the index's write is the only synced one (a synced write per record
// made adoption ten times slower). An adoption stopped before its index was
// saved leaves the old index, and the next one takes its records up again:
// one record per note, never two.
TEST(VaultAdoption, ABatchOfRecordsAndOneIndex) {
  TempVault v;
  constexpr int kNotes = 300;
  // Every note has a text of its own, since notes without an id are matched by their text.
  for (int i = 0; i < kNotes; ++i) put(v.vault + "/n/" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n");
  auto records = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(v.vault + "/.kelm"))
      n += e.path().extension() == ".json" && ValidID(e.path().stem().string());
    return n;
  };

  failIndex = true;
  set_atomic_step_hook(countSyncs);
  auto stopped = v.byHand();
  set_atomic_step_hook(nullptr);
  failIndex = false;
  // The failed save does not fail the listing: the adopted notes are all returned, and only the
  // index on disk lacks them.
  EXPECT_EQ(stopped.size(), std::size_t(kNotes));
  EXPECT_EQ(readIndex(v.vault)->docs.size(), 0u) << "the index on disk is the old one";
  std::map<std::string, std::string> before;
  for (auto& m : stopped) before[m.name] = m.id;

  // A new store knows only what is on disk, so the records of the stopped adoption are all it has
  // to go by.
  v.open();
  adoptSyncs = 0;
  set_atomic_step_hook(countSyncs);
  auto again = v.byHand();
  set_atomic_step_hook(nullptr);
  // Two syncs cover the index alone. With a synced write per record the count would be at least
  // 300.
  EXPECT_LE(adoptSyncs.load(), 2) << "the index's file and folder";
  ASSERT_EQ(again.size(), std::size_t(kNotes));
  EXPECT_EQ(records(), kNotes);
  for (auto& m : again) EXPECT_EQ(before[m.name], m.id) << m.name << " keeps the record written before";
  EXPECT_EQ(readIndex(v.vault)->docs.size(), std::size_t(kNotes));

  // New notes later: a batch of their own, the earlier ones untouched.
  for (int i = 0; i < 50; ++i) put(v.vault + "/m/" + std::to_string(i) + ".md", "# More " + std::to_string(i) + "\n");
  v.clock += 2000;
  adoptSyncs = 0;
  set_atomic_step_hook(countSyncs);
  EXPECT_EQ(v.byHand().size(), std::size_t(kNotes) + 50);
  set_atomic_step_hook(nullptr);
  EXPECT_LE(adoptSyncs.load(), 2);
  EXPECT_EQ(records(), kNotes + 50);
}

TEST(VaultLinks, PathsAndNoteNamesResolveBeforeTitles) {
  TempVault v;
  Meta plan = v.add("Plan", "main", "editor");
  put(v.vault + "/index.md",
      "# Index\n[[./Concepts/x|label]]\n[[Concepts/x]]\n[[logic]]\n[[./G.I. Joe fallacy]]\n[[concepts/X]]\n"
      "[[Only a heading]]\n[[Plan]]\n[[nowhere/x]]\n[[../x]]");
  put(v.vault + "/Concepts/x.md", "# X thing\n[[../logic]]\n[[./y]]\n[[x]]\n[[/index]]");
  put(v.vault + "/Concepts/y.md", "# Y\ny");
  put(v.vault + "/Other/x.md", "# Another x\nx");
  put(v.vault + "/logic.md", "# Reasoning\nabout logic");
  put(v.vault + "/other.md", "# logic\nits heading is logic");
  put(v.vault + "/G.I. Joe fallacy.md", "# GI\nfallacy");
  put(v.vault + "/h.md", "# Only a heading\nh");
  std::map<std::string, std::string> id;
  for (auto& m : v.byHand()) id[v.note(m.id)] = m.id;
  ASSERT_EQ(id.size(), 8u);
  // Plan was made through the store, so it is not among the eight notes made by hand and is added
  // here.
  id["main/editor/Plan.md"] = plan.id;

  auto targets = [&](const std::string& from) {
    std::vector<std::string> out;
    auto set = v.store->LinksOf(id[from]);
    EXPECT_TRUE(set) << set.error().message();
    if (set)
      for (const auto& l : set->links) out.push_back(l.to ? v.note(l.to->id) : "-");
    return out;
  };
  // The file logic.md wins over other.md, whose heading is logic; a heading counts only when no
  // file has the name, as for h.md. Case is ignored in concepts/X. A path is not cut down to its
  // last part, so nowhere/x finds nothing although two files are named x, and ../x leads above the
  // vault.
  EXPECT_EQ(targets("index.md"),
            (std::vector<std::string>{"Concepts/x.md", "Concepts/x.md", "logic.md", "G.I. Joe fallacy.md",
                                      "Concepts/x.md", "h.md", "main/editor/Plan.md", "-", "-"}));
  // Here ./ and ../ start from the note's own folder and a leading slash from the vault's top. A
  // bare x gives the one in Concepts, not the one in Other.
  EXPECT_EQ(targets("Concepts/x.md"),
            (std::vector<std::string>{"logic.md", "Concepts/y.md", "Concepts/x.md", "index.md"}));
  auto found = v.store->ResolveFrom("Concepts/y", "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, id["Concepts/y.md"]);
  // The path comes back whole, with its ending; VaultAPI::VaultNote then cuts the scope's folder
  // off its front.
  EXPECT_EQ(v.store->vaultFile("logic"), "logic.md");
}

TEST(VaultSafety, ADamagedIndexAndLinkedFoldersStayOutside) {
  VaultIndex idx = VaultIndex::fresh();
  std::string id = newID(1'700'000'000'000);
  idx.docs[id] = "../outside.md";
  idx.docs["0123456789abcdef01234567"] = "/etc/passwd";
  idx.docs["0123456789abcdef01234568"] = "a//b.md";
  idx.dirs[""]["main"] = "..";
  TempVault v(idx);
  auto loaded = readIndex(v.vault);
  // Bad entries do not make the index unreadable: they are gone, and the rest loads. A path that
  // climbs out, an absolute one and one with an empty part are all dropped.
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->docs.empty());
  EXPECT_TRUE(loaded->dirs[""].empty());

  put(v.dir + "/outside.md", "# Outside\nkeep me");
  Meta m;
  m.id = id;
  m.title = "Outside";
  m.source = "vault";
  m.version = 1;
  m.createdAt = 1;
  // Now the record exists while the index has no path for it. Getting it must report no document,
  // and deleting it must succeed without touching the file outside.
  put(v.vault + "/.kelm/" + id + ".json", StoredJSON(m).dump());
  v.open();
  EXPECT_TRUE(v.store->Get(id).error().is(ErrNoDoc()));
  ASSERT_TRUE(v.store->Delete(id));
  EXPECT_EQ(slurp(v.dir + "/outside.md"), "# Outside\nkeep me");

  // The sweep removes leftovers in the vault, never in a folder it links to.
  put(v.dir + "/elsewhere/.tmp-old", "x");
  put(v.vault + "/main/.tmp-old", "x");
  fs::create_directory_symlink(v.dir + "/elsewhere", v.vault + "/linked");
  for (auto p : {v.dir + "/elsewhere/.tmp-old", v.vault + "/main/.tmp-old"}) {
    // Both leftovers get the same very old time, so age cannot explain why one goes and the other
    // stays; only the link can.
    struct timespec t[2] = {{1, 0}, {1, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
  // The leftovers were put there after the store was opened, so it is this add that sets off the
  // sweep.
  v.add("Plan");
  EXPECT_FALSE(fs::exists(v.vault + "/main/.tmp-old"));
  EXPECT_TRUE(fs::exists(v.dir + "/elsewhere/.tmp-old"));
}

TEST(VaultPlacement, EnsureCriticClaimsTheName) {
  VaultIndex idx;
  TempVault v(idx);
  ASSERT_TRUE(v.store->EnsureCritic());
  EXPECT_TRUE(fs::is_directory(v.vault + "/critic"));
  // The name is claimed in the index along with the folder, which is why the session of that name
  // below gets a numbered one.
  EXPECT_EQ(readIndex(v.vault)->names[""]["critic"], 1);
  EXPECT_EQ(slurp(v.vault + "/.kelm/folders.json"), "[\n  \"critic\"\n]");
  // A session called critic gets a folder of its own.
  EXPECT_EQ(v.note(v.add("P", "critic", "w").id), "critic (1)/w/P.md");
}
