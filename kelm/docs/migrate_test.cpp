// Migration into the vault, undo and relayout on real folders: flat stores
// made by the store itself, layout-1 vaults built by hand.
#include "kelm/docs/migrate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include "kelm/base/paths.hpp"
#include "kelm/docs/frontmatter.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::docs;
namespace fs = std::filesystem;

namespace {

// Makes the missing parent folders first, so a test can name any path below its temp dir. An
// existing file is overwritten.
void migrateTestPut(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be read gives "<missing>", so a comparison fails with a readable value and the
// test runs on.
std::string migrateTestSlurp(const std::string& path) { return read_file(path).value_or("<missing>"); }

std::vector<std::string> recordsIn(const std::string& vault) {
  std::vector<std::string> out;
  if (fs::is_directory(vault + "/.kelm"))
    for (const auto& e : fs::directory_iterator(vault + "/.kelm")) {
      std::string n = e.path().filename().string();
      if (n.starts_with("migration-") || n.starts_with("relayout-")) out.push_back(n);
    }
  std::sort(out.begin(), out.end());
  return out;
}

// A flat store and the place for a vault below one temp dir. The vault's folder is not made here,
// so Migrate has to cope with a path that isn't there yet.
struct Home {
  std::string dir = testkit::tempDir("kelm-migrate");
  std::string flat = dir + "/docs", vault = dir + "/vault/machine";
  // A fixed time in Unix milliseconds. The tests pass it to Migrate as well, so the record names
  // don't depend on when they run.
  int64_t clock = 1'700'000'000'000;
  Store store{flat};
  Home() {
    // The store's clock reads this object through the captured pointer, so a Home must stay where
    // it was built and not be copied or moved.
    store.now = [this] { return clock; };
  }
  ~Home() { fs::remove_all(dir); }
  Meta add(const std::string& title, const std::string& content, const std::string& source = "cli") {
    NewDoc d;
    d.title = title;
    d.content = content;
    d.session = "main";
    d.windowName = "editor";
    d.pane = 1;
    d.source = source;
    // Each document gets its own time, 10 ms after the one before, which makes clear which of two
    // is the older.
    clock += 10;
    auto r = store.add(false, d);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and don't compile in a
    // function that returns one.
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->meta : Meta{};
  }
};

// A metadata record as the store keeps it.
void record(const std::string& vault, Meta m) {
  // The record goes straight into .kelm without passing through a Store, as a vault of the earlier
  // layout needs it. The file name is filled in when the caller gave none.
  m.version = 1;
  if (m.fileName.empty()) m.fileName = "x.md";
  migrateTestPut(vault + "/.kelm/" + m.id + ".json", StoredJSON(m).dump(2));
}

}  // namespace

TEST(Migrate, AnEmptyStoreGetsAnIndexAndNothingElse) {
  Home h;
  MigrateReport r;
  ASSERT_TRUE(Migrate(h.flat, h.vault, h.clock, r));
  // The whole JSON is compared, so this also holds that record and missing are left out when they
  // are empty.
  EXPECT_EQ(ToJSON(r), Json::parse(R"({"root":")" + h.vault + R"(","moved":0,"dirs":0,"numbered":0})"));
  auto idx = readIndex(h.vault);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->layout, 2);
  EXPECT_TRUE(fs::is_directory(h.vault + "/critic"));
  EXPECT_TRUE(recordsIn(h.vault).empty());
  MigrateReport again;
  // The vault is at layout 2 already, so Relayout succeeds, moves nothing and writes no record.
  ASSERT_TRUE(Relayout(h.vault, h.clock, again));
  EXPECT_EQ(again.moved, 0);
  EXPECT_TRUE(again.record.empty());
}

// Two documents share the title Plan. The older keeps Plan.md and the newer becomes "Plan (1).md",
// which is the one numbered name in the report.
TEST(Migrate, IntoTheVaultAndBackOut) {
  Home h;
  Meta older = h.add("Plan", "# Plan\nfirst");
  Meta newer = h.add("Plan", "---\ntags: a\n---\n# Plan\nsecond");
  // Making a folder gives the flat store a folders.json, which has to travel with the documents in
  // both directions.
  ASSERT_TRUE(h.store.MakeFolder("notes"));
  // An earlier kelm left a hard link to a flat text in the vault.
  fs::create_directories(h.vault + "/main/old");
  fs::create_hard_link(h.flat + "/" + older.id + ".md", h.vault + "/main/old/Plan.md");

  MigrateReport r;
  auto done = Migrate(h.flat, h.vault, h.clock, r);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(r.moved, 2);
  EXPECT_EQ(r.numbered, 1);
  EXPECT_EQ(r.dirs, 2);
  // The part after "migration-" is a date of 8 digits, a time of 6 and the milliseconds, taken
  // from the time passed to Migrate.
  static const RE2 name(R"(.*/\.kelm/migration-\d{8}-\d{6}\.\d{3}\.json)");
  EXPECT_TRUE(RE2::FullMatch(r.record, name)) << r.record;
  EXPECT_FALSE(fs::exists(h.vault + "/main/old"));
  // A text without front matter gets a new block with the kelm keys alone.
  EXPECT_EQ(migrateTestSlurp(h.vault + "/main/editor/Plan.md"),
            "---\nkelm-id: " + older.id + "\nkelm-session: main\nkelm-window: editor\nkelm-pane: 1\n---\n# Plan\nfirst");
  // A text with front matter of its own keeps one block: the kelm keys go in at its top and "tags:
  // a" follows them.
  EXPECT_EQ(migrateTestSlurp(h.vault + "/main/editor/Plan (1).md"), "---\nkelm-id: " + newer.id +
                                                            "\nkelm-session: main\nkelm-window: editor\nkelm-pane: 1\n"
                                                            "tags: a\n---\n# Plan\nsecond");
  EXPECT_FALSE(fs::exists(h.flat + "/" + older.id + ".md"));
  EXPECT_FALSE(fs::exists(h.flat + "/" + older.id + ".json"));
  EXPECT_TRUE(fs::exists(h.vault + "/.kelm/" + older.id + ".json"));
  EXPECT_TRUE(fs::exists(h.vault + "/.kelm/folders.json"));
  Json rec = Json::parse(migrateTestSlurp(r.record));
  EXPECT_EQ(rec["moves"].size(), 2u);
  EXPECT_EQ(rec["moves"][0]["from"], h.flat + "/" + older.id + ".md");
  EXPECT_EQ(rec["folders"], true);

  // The store on the vault reads them as before, and a second run moves nothing.
  auto vault = Store::Open(h.vault);
  ASSERT_TRUE(vault->vaultMode());
  auto got = vault->Get(newer.id);
  ASSERT_TRUE(got);
  // Get takes the kelm keys out again, so a reader sees the text as it was added.
  EXPECT_EQ(got->content, "---\ntags: a\n---\n# Plan\nsecond");
  MigrateReport twice;
  ASSERT_TRUE(Migrate(h.flat, h.vault, h.clock + 1, twice));
  EXPECT_EQ(twice.moved, 0);
  // A note written into the vault by hand, with no kelm-id and an upper-case ending. List counts
  // it as the third document, and Undo must leave it where it is.
  migrateTestPut(h.vault + "/ideas.MD", "# Ideas");
  EXPECT_EQ(vault->List().size(), 3u);

  MigrateReport back;
  auto undone = Undo(h.flat, h.vault, back);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(back.moved, 2);
  EXPECT_EQ(migrateTestSlurp(h.flat + "/" + older.id + ".md"), "# Plan\nfirst");
  EXPECT_EQ(migrateTestSlurp(h.flat + "/" + newer.id + ".md"), "---\ntags: a\n---\n# Plan\nsecond");
  EXPECT_TRUE(fs::exists(h.flat + "/" + older.id + ".json"));
  EXPECT_TRUE(fs::exists(h.flat + "/folders.json"));
  EXPECT_EQ(migrateTestSlurp(h.vault + "/ideas.MD"), "# Ideas");
  EXPECT_FALSE(fs::exists(h.vault + "/main"));
  EXPECT_FALSE(fs::exists(h.vault + "/.kelm/index.json"));
  // Undo renames the record instead of deleting it. The first 29 characters are "migration-" (10),
  // the date (8), a dash, the time (6), a dot and the milliseconds (3); ".undone.json" then
  // replaces ".json".
  EXPECT_EQ(recordsIn(h.vault), std::vector<std::string>{base_name(r.record).substr(0, 29) + ".undone.json"});
  EXPECT_EQ(Store(h.flat).List().size(), 2u);
  // The first Undo took the index and the notes away, so a second one has nothing to bring back
  // and says so.
  MigrateReport none;
  EXPECT_TRUE(Undo(h.flat, h.vault, none).error().is(ErrNotInVault()));
}

// The texts are looked at before the first move: A is intact, yet it stays too, and no record is
// left for a run that moved nothing.
TEST(Migrate, AMissingFlatTextStopsBeforeAnythingMoves) {
  Home h;
  Meta a = h.add("A", "a");
  Meta b = h.add("B", "b");
  fs::remove(h.flat + "/" + b.id + ".md");
  MigrateReport r;
  EXPECT_FALSE(Migrate(h.flat, h.vault, h.clock, r));
  EXPECT_EQ(r.moved, 0);
  EXPECT_TRUE(fs::exists(h.flat + "/" + a.id + ".md"));
  EXPECT_TRUE(recordsIn(h.vault).empty());
}

// The link sits between two good documents. A is moved, B stops the run and C isn't reached, so
// the index must describe a vault that is only partly filled.
TEST(Migrate, ALinkedFlatTextStopsTheRunWithTheMovedOnesIndexed) {
  Home h;
  Meta a = h.add("A", "a");
  Meta b = h.add("B", "b");
  Meta c = h.add("C", "c");
  std::string linked = h.flat + "/" + b.id + ".md";
  migrateTestPut(h.dir + "/elsewhere.md", "b");
  fs::remove(linked);
  fs::create_symlink(h.dir + "/elsewhere.md", linked);

  MigrateReport r;
  auto done = Migrate(h.flat, h.vault, h.clock, r);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), linked + " is a link: move or remove it, then run kelm doc migrate again");
  EXPECT_EQ(r.moved, 1);
  auto idx = readIndex(h.vault);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->docs, (std::map<std::string, std::string>{{a.id, "main/editor/A.md"}}));
  EXPECT_EQ(idx->dirs["main"]["editor"], "editor");
  // The name of the failed move must not stay reserved. Otherwise the next run would find b.md
  // taken and number the note.
  EXPECT_FALSE(idx->names["main/editor"].contains("b.md"));
  auto vault = Store::Open(h.vault);
  ASSERT_TRUE(vault->vaultMode());
  auto got = vault->Get(a.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->meta.vaultFolder, "main/editor");

  // Once the link is out of the way the next run goes on, under the names it wanted.
  fs::remove(linked);
  migrateTestPut(linked, "b");
  MigrateReport again;
  // Records are named by the time of the run, so the second run gets a later one. A is in the
  // vault already, which leaves two to move.
  done = Migrate(h.flat, h.vault, h.clock + 1, again);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(again.moved, 2);
  idx = readIndex(h.vault);
  EXPECT_EQ(idx->docs, (std::map<std::string, std::string>{
                           {a.id, "main/editor/A.md"}, {b.id, "main/editor/B.md"}, {c.id, "main/editor/C.md"}}));
  EXPECT_EQ(Store::Open(h.vault)->List().size(), 3u);
}

TEST(Migrate, UndoWithoutAnIndexFindsTheNotesByTheirIds) {
  Home h;
  Meta a = h.add("A", "a");
  MigrateReport r;
  ASSERT_TRUE(Migrate(h.flat, h.vault, h.clock, r));
  // With the index gone and the note in another folder, the kelm-id in its front matter is what
  // still ties it to its document.
  fs::remove(h.vault + "/.kelm/index.json");
  fs::create_directories(h.vault + "/Archive");
  fs::rename(h.vault + "/main/editor/A.md", h.vault + "/Archive/A.md");
  MigrateReport back;
  auto undone = Undo(h.flat, h.vault, back);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(back.moved, 1);
  EXPECT_EQ(migrateTestSlurp(h.flat + "/" + a.id + ".md"), "a");
}

// A vault of the earlier layout: one folder per pane below the window's.
struct Layout1 {
  std::string dir = testkit::tempDir("kelm-relayout");
  std::string vault = dir + "/vault";
  // Built up in memory by note(). A test has to save it into the vault before it calls Relayout.
  VaultIndex idx;
  int64_t at = 1'700'000'000'000;
  Layout1() {
    idx.layout = 1;
    idx.dirs[""]["main"] = "main";
    idx.dirs["main"]["editor"] = "editor";
    // The outer key is the parent folder, the inner one the pane's id, and the value the folder's
    // name on disk.
    idx.dirs["main/editor"]["%3"] = "pane 3";
    idx.names["main/editor/pane 3"]["plan.md"] = 2;
  }
  ~Layout1() { fs::remove_all(dir); }
  std::string note(const std::string& title, const std::string& path, const std::string& source = "cli",
                   const std::string& name = "") {
    Meta m;
    // Each note takes a new millisecond for its id. Afterwards at is the time of the last note,
    // and the tests pass it on as the time of the run.
    m.id = newID(++at);
    m.title = title;
    m.session = "main";
    m.windowName = "editor";
    m.source = source;
    m.name = name;
    m.createdAt = at;
    record(vault, m);
    migrateTestPut(vault + "/" + path, "---\nkelm-id: " + m.id + "\n---\n# " + title);
    idx.docs[m.id] = path;
    return m.id;
  }
};

TEST(Relayout, PaneFoldersBecomeWindowFolders) {
  Layout1 v;
  std::string plan = v.note("Plan", "main/editor/pane 3/Plan (1).md");
  std::string own = v.note("Notes", "main/editor/pane 3/My own name.md");
  std::string brief = v.note("Brief", "main/editor/pane 3/Brief.md", "brief");
  std::string stays = v.note("Stays", "main/editor/Stays.md");
  std::string gone = v.note("Gone", "main/editor/pane 3/Gone.md");
  // The index and the metadata still name this note, so Relayout must report it as missing.
  fs::remove(v.vault + "/main/editor/pane 3/Gone.md");
  ASSERT_TRUE(v.idx.save(v.vault));

  MigrateReport r;
  auto done = Relayout(v.vault, v.at, r);
  // The error comes after the work is done: the other notes are moved and the index is at layout 2
  // despite it.
  EXPECT_EQ(done.error().message(), "1 documents had no file in the vault; the rest were moved");
  // Of five notes, Plan, Notes and Brief move. Stays is in the window's folder already and Gone
  // has no file.
  EXPECT_EQ(r.moved, 3);
  EXPECT_EQ(r.missing, std::vector<std::string>{gone});
  auto idx = *readIndex(v.vault);
  EXPECT_EQ(idx.layout, 2);
  // The number goes, because Plan.md is free in the window's folder.
  EXPECT_EQ(idx.docs[plan], "main/editor/Plan.md");
  // A file name that doesn't come from the title is kept: the title here is Notes.
  EXPECT_EQ(idx.docs[own], "main/editor/My own name.md");
  EXPECT_EQ(idx.docs[brief], "main/editor/.briefs/Brief.md");
  EXPECT_EQ(idx.docs[stays], "main/editor/Stays.md");
  EXPECT_FALSE(fs::exists(v.vault + "/main/editor/pane 3"));
  EXPECT_FALSE(idx.dirs.contains("main/editor"));
  EXPECT_TRUE(fs::is_directory(v.vault + "/critic"));
  EXPECT_TRUE(RE2::FullMatch(r.record, R"(.*/\.kelm/relayout-\d{8}-\d{6}\.\d{3}\.json)")) << r.record;
  Json rec = Json::parse(migrateTestSlurp(r.record));
  EXPECT_EQ(rec["from"], v.vault);
  EXPECT_EQ(rec["moves"].size(), 3u);
  EXPECT_EQ(Store::Open(v.vault)->Get(plan)->meta.vaultFolder, "main/editor");
}

TEST(Relayout, AFailedMoveLeavesLayoutOneToRunAgain) {
  Layout1 v;
  std::string a = v.note("A", "main/editor/pane 3/A.md");
  std::string brief = v.note("Brief", "main/editor/pane 3/Brief.md", "brief");
  ASSERT_TRUE(v.idx.save(v.vault));
  // A file where the briefs' folder goes.
  migrateTestPut(v.vault + "/main/editor/.briefs", "in the way");
  MigrateReport r;
  EXPECT_FALSE(Relayout(v.vault, v.at, r));
  EXPECT_EQ(r.moved, 1);
  auto idx = *readIndex(v.vault);
  // The layout stays at 1 so that the next run goes on, while the path of the note that did move
  // is saved and it isn't moved twice.
  EXPECT_EQ(idx.layout, 1);
  EXPECT_EQ(idx.docs[a], "main/editor/A.md");
  EXPECT_EQ(idx.docs[brief], "main/editor/pane 3/Brief.md");
  EXPECT_TRUE(fs::exists(v.vault + "/main/editor/pane 3/Brief.md"));

  fs::remove(v.vault + "/main/editor/.briefs");
  MigrateReport again;
  auto done = Relayout(v.vault, v.at + 1, again);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(again.moved, 1);
  EXPECT_EQ(readIndex(v.vault)->docs[brief], "main/editor/.briefs/Brief.md");
  EXPECT_EQ(readIndex(v.vault)->docs[a], "main/editor/A.md");
  // One record for each run that moved something, the failed one included.
  EXPECT_EQ(recordsIn(v.vault).size(), 2u);
}
