/*
 * Tests the vault library on real folders: a test typically fills a TestFolder, opens it as a
 * Vault, changes the disk or runs an operation, and compares index, files and error text with what
 * it expects. The name, link and entry tests at the top work on plain strings. A change made
 * straight on disk reaches a Vault only through a refresh or an applied scan, so the order of
 * write, set_time, open and refresh is part of what is tested. Several tests hold two routes to
 * one answer against each other: scan and refresh, link index and resolving every link,
 * search_scan and search_vault. Expected path lists are in byte order, capitals before small
 * letters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "desktop/core/log.hpp"
#include "desktop/vault/links.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/rename.hpp"
#include "desktop/vault/resolve.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/store.hpp"
#include "desktop/vault/vault_test_folder.hpp"
#include "desktop/vault/views.hpp"

namespace vault {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;
using Strings = std::vector<std::string>;

// A failed open marks the test failed but still gives an empty Vault, so the caller runs on and
// its later checks may fail as well; the first message is the one to read.
Vault open(const TestFolder& f) {
  auto v = open_vault(f.root);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().chain());
  return v ? std::move(*v) : Vault{};
}

// Sets a file's modification time to a fixed moment, so a test never
// depends on the clock's resolution.
void set_time(const fs::path& p, std::int64_t seconds, long nanos = 0) {
  // utimensat takes a pair, access time first and modification time second, and both get the same
  // moment. AT_SYMLINK_NOFOLLOW sets the time of a link itself and leaves its target's alone. A
  // failed ASSERT ends only this helper; the calling test goes on.
  struct timespec ts[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// The map walks its keys in byte order, so the result can be compared with a literal list without
// sorting.
Strings keys(const Vault& v) {
  Strings out;
  for (auto& [k, e] : v.notes) out.push_back(k);
  return out;
}

// Note names, titles and links.

TEST(Names, TitlesNamesAndPaths) {
  // Refused are blank titles, a leading dot, characters that have a meaning in paths or in wiki
  // links, and control characters, with 0x7F among them.
  for (std::string bad : {"", "   ", ".x", "a/b", "a:b", "a#b", "a^b", "a[b", "a]b", "a|b", "a\\b", "a\tb", "a\x7F"})
    EXPECT_FALSE(is_valid_note_title(bad)) << bad;
  // Blanks around a title do not spoil it: CreateNamesAndTitles below gets "Plan.md" from "  Plan
  // ".
  for (std::string good : {"Plan 2 - (draft)", "  Plan  ", "\u65E5\u8A18", "caf\u00E9"})
    EXPECT_TRUE(is_valid_note_title(good)) << good;
  EXPECT_EQ(note_name("Plan.md"), "Plan");
  // The extension is matched without regard to case and goes together with the folders, while one
  // that is not a note's stays, as in "notes.txt".
  EXPECT_EQ(note_name("a/b/Plan.MD"), "Plan");
  EXPECT_EQ(note_name("a/notes.txt"), "notes.txt");
  EXPECT_EQ(normalize_vault_path("a/./b//c/"), "a/b/c");
  // A ".." takes away the component before it. In "a/../../b" the first one removes "a" and the
  // second finds nothing left, so the path climbs out and gives nullopt; an empty path is the
  // vault folder itself and gives "".
  EXPECT_EQ(normalize_vault_path("a/../b"), "b");
  EXPECT_EQ(normalize_vault_path("../a"), std::nullopt);
  EXPECT_EQ(normalize_vault_path("a/../../b"), std::nullopt);
  EXPECT_EQ(normalize_vault_path(""), "");
  EXPECT_EQ(file_name_of("/a/b.md"), "b.md");
  // A byte that is not UTF-8 comes out as U+FFFD, so the result is text to show and cannot be used
  // to find the file again.
  EXPECT_EQ(file_name_of("/a/\xFF.md"), "\uFFFD.md");
  EXPECT_EQ(file_name_of("/"), "");
  EXPECT_EQ(display_file_name("/home/me/notes"), "notes");
  // Where a path has no last name of its own, as "/" or "a/..", the whole text is shown, while
  // file_name_of gives an empty text for "/".
  EXPECT_EQ(display_file_name("/"), "/");
  EXPECT_EQ(display_file_name("a/.."), "a/..");
}

// A Markdown link counts only when it leads to a note: the http address and z's picture are passed
// over, while the wiki embed of pic.png is kept. The target is percent-decoded ("Other%20note.md"
// gives "Other note.md"), but the heading stays as written ("Part%202"). Links in the front matter
// count too.
TEST(Names, NoteLinks) {
  struct Case {
    std::string text;
    // In order: target, heading, alias, the line counted from 0 with the front matter included,
    // and whether a "!" in front makes it an embed.
    std::vector<NoteLink> want;
  };
  // Code hides links. An unclosed backtick hides them to the end of its own line only, so [[c]] is
  // lost and [[e]] on the next line counts. A fence is closed by a run of its own character at
  // least as long as the opening one: "~~~" does not end "```", and "````" is ended by "`````" but
  // not by "```".
  const std::vector<Case> cases = {
      {"x [[A]] and [[B#H|Alias]]\n", {{"A", "", "", 0, false}, {"B", "H", "Alias", 0, false}}},
      {"a\n![[pic.png]]", {{"pic.png", "", "", 1, true}}},
      {"[[a[b]] [[c]]", {{"c", "", "", 0, false}}},
      {"[[]] [[d]] [[ no close", {{"d", "", "", 0, false}}},
      {"`[[a]]` [[b]]\n` [[c]]\n[[e]]", {{"b", "", "", 0, false}, {"e", "", "", 2, false}}},
      {"```\n[[a]]\n~~~\n[[b]]\n  ```\n[[c]]", {{"c", "", "", 5, false}}},
      {"````\n```\n[[a]]\n`````\n[[b]]", {{"b", "", "", 4, false}}},
      {"\t~~~x\n[[a]]\n~~~\n[[b]]", {{"b", "", "", 3, false}}},
      {"[x](Other%20note.md#Part%202) [y](http://a/b.md) [z](p.png) [w]( a.MD )",
       {{"Other note.md", "Part%202", "", 0, false}, {"a.MD", "", "", 0, false}}},
      {"[t](a.md \"Title\")", {{"a.md", "", "", 0, false}}},
      {"---\nup: \"[[Top]]\"\n---\r\nbody [[x]]\r\n", {{"Top", "", "", 1, false}, {"x", "", "", 3, false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(note_links(c.text), c.want) << c.text;
  // A line of openers with no closer is scanned once, not once per opener.
  std::string hostile(300000, '[');
  // This makes a line of 600,000 bytes: 300,000 brackets, then 150,000 pairs that each open a
  // destination without closing it. A scan to the end of the line from each of the first 300,000
  // brackets would take more than 10^11 steps, so a regression shows as a test that hardly ends
  // and not as a failed check.
  for (int i = 0; i < 150000; ++i) hostile += "](";
  EXPECT_TRUE(note_links(hostile).empty());
}

TEST(Entries, BuildNoteEntry) {
  // The keys "aliases" and "alias" both add to the list, in the order they stand; "Alias" with a
  // capital is another key and adds nothing.
  NoteEntry e = build_note_entry("a/b/c.md", std::nullopt,
                                 "---\naliases: [One, Two]\nalias: Three\nAlias: No\ntags: [t]\n---\n#u [[x]]\n");
  EXPECT_EQ(e.folder, "a/b");
  EXPECT_EQ(e.name, "c");
  // `modified` holds whole seconds without a sign: 0 stands both for an unknown time and for one
  // before the epoch (FileTime{-5, 0} below), and the nanoseconds are dropped, so {7, 9} gives 7.
  // Only `mtime` keeps the exact time and tells an unknown one apart.
  EXPECT_EQ(e.modified, 0u);
  EXPECT_EQ(e.mtime, std::nullopt);
  EXPECT_EQ(e.aliases, (Strings{"One", "Two", "Three"}));
  EXPECT_EQ(e.title, "") << "a tag is no heading";
  // An empty title is passed over and the next one taken; a run of blanks inside it becomes one
  // space. The heading "# H" is not used once the front matter has a title.
  EXPECT_EQ(build_note_entry("r.md", {}, "---\ntitle: ''\ntitle: ' A\t b '\n---\n# H\n").title, "A b");
  // "###" without text and a line of seven "#" are no headings, so the title comes from the third
  // candidate, which may be indented by a space.
  EXPECT_EQ(build_note_entry("r.md", {}, "x\n  ###\n####### seven\n ## Two  words\n").title, "Two words");
  EXPECT_EQ(e.tags, (Strings{"t", "u"}));
  ASSERT_EQ(e.links.size(), 1u);
  EXPECT_EQ(e.links[0].line, 6u);
  EXPECT_EQ(build_note_entry("r.md", FileTime{-5, 0}, "").modified, 0u);
  EXPECT_EQ(build_note_entry("r.md", FileTime{7, 9}, "").modified, 7u);
  EXPECT_EQ(build_note_entry("r.md", {}, "").folder, "");
  EXPECT_EQ(build_note_entry("/r.md", {}, "").folder, "");
}

// The store and its refresh.

TEST(Refresh, ListsNotesFilesAndFolders) {
  TestFolder f;
  Vault v = open(f);
  EXPECT_TRUE(v.notes.empty() && v.files.empty() && v.folders.empty());
  // refresh_vault tells whether anything changed. A Result that holds an error equals neither true
  // nor false, so such a comparison also fails when the refresh does.
  EXPECT_EQ(refresh_vault(v), false);
  // Plan.MD and plan.md are two notes only on a file system that tells case apart; this test needs
  // one.
  f.write("Plan.MD", "a");
  f.write("plan.md", "b");
  f.write("plan.markdown", "c");
  f.write(".config/app.json", "{}");
  f.write(".trash/old.md", "x");
  f.write("notes/.hidden.md", "x");
  f.write("notes/deep/n.md", "#t");
  // These two bytes are not UTF-8. The note must still be listed, with no tags and no links, and
  // must not make the refresh fail.
  f.write("bad.md", "\xFF\xFE");
  fs::create_directories(f.root / "elsewhere/inside");
  f.write("elsewhere/inside/x.md", "x");
  fs::create_directory_symlink(f.root / "elsewhere", f.root / "linked");
  fs::create_symlink(f.root / "plan.md", f.root / "alias.md");
  // A link is read through: one to nothing is a note that cannot be read,
  // one to a folder or a pipe is another file.
  fs::create_symlink(f.root / "nowhere.md", f.root / "dangling.md");
  fs::create_directory_symlink(f.root / "notes", f.root / "folder.md");
  // A plain open of a pipe for reading waits until something writes to it, so a refresh that read
  // pipe.md as a note could hang here.
  ASSERT_EQ(::mkfifo((f.root / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink(f.root / "pipe.md", f.root / "to pipe.md");
  EXPECT_EQ(refresh_vault(v), true);
  // Names that begin with a dot are in none of the lists. A linked folder is not walked, so x.md
  // appears once, under "elsewhere", and "linked" is listed among the other files; a link to a
  // note, such as alias.md, is a note.
  EXPECT_EQ(keys(v), (Strings{"Plan.MD", "alias.md", "bad.md", "dangling.md", "elsewhere/inside/x.md", "notes/deep/n.md",
                              "plan.md"}));
  EXPECT_EQ(v.notes["dangling.md"].tags.size() + v.notes["dangling.md"].links.size(), 0u);
  EXPECT_EQ(v.files, (Strings{"folder.md", "linked", "pipe.md", "plan.markdown", "to pipe.md"}));
  EXPECT_EQ(v.folders, (Strings{"elsewhere", "elsewhere/inside", "notes", "notes/deep"}));
  EXPECT_EQ(v.notes["bad.md"].links.size() + v.notes["bad.md"].tags.size(), 0u);
  EXPECT_EQ(v.notes["notes/deep/n.md"].tags, Strings{"t"});
  EXPECT_EQ(refresh_vault(v), false);

  // The text stays the same: a new time alone makes the refresh answer true.
  set_time(f.root / "plan.md", 1'000'000, 5);
  EXPECT_EQ(refresh_vault(v), true);
  EXPECT_EQ(v.notes["plan.md"].mtime, (FileTime{1'000'000, 5}));
  EXPECT_EQ(v.notes["plan.md"].modified, 1'000'000u);
  // A rename leaves the file's modification time as it was, so this is seen by comparing the list
  // of names and not by a time.
  fs::rename(f.root / "plan.markdown", f.root / "b.txt");
  EXPECT_EQ(refresh_vault(v), true);
  EXPECT_EQ(v.files, (Strings{"b.txt", "folder.md", "linked", "pipe.md", "to pipe.md"}));
}

TEST(Refresh, KeepsEntriesWhoseTimeStaysAndFailsWhole) {
  TestFolder f;
  f.write("a.md", "#one");
  set_time(f.root / "a.md", 5000);
  Vault v = open(f);
  // Same time, new text: the entry is kept (only the time tells a change).
  f.write("a.md", "#two");
  set_time(f.root / "a.md", 5000);
  EXPECT_EQ(refresh_vault(v), false);
  EXPECT_EQ(v.notes["a.md"].tags, Strings{"one"});
  std::string big(kMaxNoteSize + 1, 'x');
  // With the tag in front the text is 16,777,222 bytes, over the limit of 16,777,216. As the tag
  // stands at the very start, an empty tag list shows that nothing of the note was indexed, not
  // merely that its end was cut off.
  f.write("big.md", "#big " + big);
  EXPECT_EQ(refresh_vault(v), true);
  EXPECT_TRUE(v.notes.at("big.md").tags.empty());
  Vault before = v;
  // With the root gone the walk cannot begin. The refresh has to fail and leave the old index
  // standing, not report a vault that has lost all its notes.
  fs::remove_all(f.root);
  auto r = refresh_vault(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "reading " + f.root.string() + ": No such file or directory");
  EXPECT_EQ(keys(v), keys(before));
  EXPECT_FALSE(open_vault(f.root));
}

// Note files.

TEST(NoteFiles, SaveChecksTheTimeItWasReadWith) {
  TestFolder f;
  f.write("plan.md", "one");
  set_time(f.root / "plan.md", 1000);
  Vault v = open(f);
  auto read = read_note(v, "plan.md");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "one");
  EXPECT_EQ(read->modified, (FileTime{1000, 0}));
  // The time on disk is still the 1000 s the note was read with, so the save goes through. It also
  // indexes the new text at once: the tag is there below without a refresh.
  auto saved = save_note(v, "plan.md", "two #t", read->modified);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(f.read("plan.md"), "two #t");
  EXPECT_EQ(v.notes["plan.md"].tags, Strings{"t"});
  EXPECT_FALSE(f.exists(".plan.md.tmp"));
  // The first save moved the time on; the old one is stale now.
  set_time(f.root / "plan.md", 2000);
  auto stale = save_note(v, "plan.md", "three", read->modified);
  ASSERT_FALSE(stale);
  // A stale save has its own kind of error, so a caller can tell it from a failed write. The time
  // is compared before anything is written, and the file keeps "two #t".
  EXPECT_TRUE(stale.error().is_conflict());
  EXPECT_EQ(stale.error().chain(), "the note changed on disk since it was opened");
  EXPECT_EQ(f.read("plan.md"), "two #t");
  // A touch alone is a change.
  auto again = read_note(v, "plan.md");
  // The second is the same and only one nanosecond is added, so a check that compared whole
  // seconds would let the next save through.
  set_time(f.root / "plan.md", 2000, 1);
  EXPECT_TRUE(save_note(v, "plan.md", "two #t", again->modified).error().is_conflict());
  // Without an expected time nothing is compared, and the save overwrites whatever is on disk.
  EXPECT_TRUE(save_note(v, "plan.md", "forced", std::nullopt));
  // A missing note has no time to conflict with, so the save makes it again whatever `expected`
  // says; the text of a note deleted while it was open can still be written.
  fs::remove(f.root / "plan.md");
  EXPECT_TRUE(save_note(v, "plan.md", "back", FileTime{1, 1}));
  EXPECT_EQ(f.read("plan.md"), "back");
  // save_note makes no missing folders, unlike create_note, so a note whose folder is gone fails
  // with the system's error.
  auto gone = save_note(v, "missing/x.md", "x", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().chain(), "writing missing/x.md: No such file or directory");
}

TEST(NoteFiles, SaveKeepsModeAndNeverWritesThroughAPlantedLink) {
  TestFolder f;
  f.write("plan.md", "secret");
  ::chmod((f.root / "plan.md").c_str(), 0600);
  f.write("victim.txt", "untouched");
  // The link stands where the save's temporary file would be. A write that followed it would put
  // the new text into victim.txt and leave plan.md as it was.
  fs::create_symlink(f.root / "victim.txt", f.root / ".plan.md.tmp");
  Vault v = open(f);
  ASSERT_TRUE(save_note(v, "plan.md", "new", std::nullopt));
  struct stat st;
  ASSERT_EQ(::stat((f.root / "plan.md").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. A replacement file with a default
  // mode such as 0644 would open a private note to other users, so the old 0600 has to be carried
  // over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(f.read("victim.txt"), "untouched");
  EXPECT_EQ(f.read("plan.md"), "new");
  EXPECT_FALSE(f.exists(".plan.md.tmp"));
}

TEST(NoteFiles, LinkedNotesAreSavedAtTheirTargetOnlyInsideTheVault) {
  TestFolder f, outside;
  f.write("real/target.md", "t");
  fs::create_symlink(f.root / "real/target.md", f.root / "link.md");
  outside.write("far.md", "far");
  fs::create_symlink(outside.root / "far.md", f.root / "far.md");
  Vault v = open(f);
  ASSERT_TRUE(save_note(v, "link.md", "through", std::nullopt));
  EXPECT_EQ(f.read("real/target.md"), "through");
  // A save that put a new file in place of link.md would turn the link into a separate note and
  // leave its target with the old text.
  EXPECT_TRUE(fs::is_symlink(f.root / "link.md"));
  // A note that is itself a link out of the vault can be read but not saved. A path that goes
  // through a linked folder, as in the next test, is refused for reading as well.
  EXPECT_EQ(read_note(v, "far.md")->text, "far");
  auto refused = save_note(v, "far.md", "x", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "not a path in the vault");
  EXPECT_EQ(outside.read("far.md"), "far");
}

TEST(NoteFiles, PathsOutsideTheVaultAreRefused) {
  TestFolder f, outside;
  outside.write("x.md", "outside");
  fs::create_directory_symlink(outside.root, f.root / "out");
  f.write("in.md", "in");
  Vault v = open(f);
  // The paths leave the vault in different ways: by "..", by an absolute path, and through the
  // linked folder. "out/new.md" does not exist yet, so its refusal has to come from the folder it
  // would be in and not from the file.
  for (std::string p : {"../x.md", "/tmp/x.md", "out/x.md", "a/../../x.md", "out/new.md"}) {
    auto r = read_note(v, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().chain(), "not a path in the vault") << p;
    auto s = save_note(v, p, "x", std::nullopt);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().chain(), "not a path in the vault") << p;
    EXPECT_EQ(trash_note(v, p).error().chain(), "not a path in the vault") << p;
  }
  // create_note makes missing folders, so it must check the place before it makes any: with
  // "out/sub" a late check would already have left "sub" in the outside folder, which is looked
  // for below.
  for (std::string folder : {"..", "out", "out/sub", "/tmp"}) {
    auto c = create_note(v, folder, "New", "x");
    ASSERT_FALSE(c) << folder;
    EXPECT_EQ(c.error().chain(), "not a path in the vault") << folder;
  }
  EXPECT_EQ(outside.read("x.md"), "outside");
  EXPECT_FALSE(outside.exists("New.md"));
  EXPECT_FALSE(outside.exists("sub"));
  EXPECT_EQ(rename_note(v, "in.md", "out/in.md").error().chain(), "not a path in the vault");
  EXPECT_EQ(rename_note(v, "in.md", "../in.md").error().chain(), "not a path in the vault");
  // An empty path is the vault folder itself and names no file to move to.
  EXPECT_EQ(rename_note(v, "in.md", "").error().chain(), "not a path in the vault");
  EXPECT_TRUE(f.exists("in.md"));
}

TEST(NoteFiles, ReadFailures) {
  TestFolder f;
  f.write("bad.md", "\xC3");
  // One byte more than the limit, the smallest size that is refused.
  f.write("big.md", std::string(kMaxNoteSize + 1, 'x'));
  ASSERT_EQ(::mkfifo((f.root / "pipe.md").c_str(), 0600), 0);
  // The open passes although these files cannot be read as notes; the reason for each comes out
  // only when read_note asks for that one.
  Vault v = open(f);
  EXPECT_EQ(read_note(v, "bad.md").error().chain(), "reading bad.md: stream did not contain valid UTF-8");
  EXPECT_EQ(read_note(v, "big.md").error().chain(), "reading big.md: larger than 16 MiB");
  EXPECT_EQ(read_note(v, "pipe.md").error().chain(), "reading pipe.md: not a regular file");
  EXPECT_EQ(read_note(v, "none.md").error().chain(), "reading none.md: No such file or directory");
}

TEST(NoteFiles, CreateNamesAndTitles) {
  TestFolder f;
  Vault v = open(f);
  // A blank title becomes "Untitled", and a name that is taken gets the first free number, from 1.
  // Numbers count within a folder, so the note in a/b starts again without one.
  EXPECT_EQ(create_note(v, "", "   ", "a"), "Untitled.md");
  EXPECT_EQ(create_note(v, "", "", "b"), "Untitled 1.md");
  EXPECT_EQ(create_note(v, "", "\t", "c"), "Untitled 2.md");
  EXPECT_EQ(f.read("Untitled 1.md"), "b");
  EXPECT_EQ(create_note(v, "a/b", "", "#x"), "a/b/Untitled.md");
  EXPECT_EQ(v.notes.at("a/b/Untitled.md").tags, Strings{"x"});
  // Both folders made on the way to the note are listed, not only the one that holds it.
  EXPECT_EQ(v.folders, (Strings{"a", "a/b"}));
  EXPECT_EQ(create_note(v, "", "  Plan ", ""), "Plan.md");
  for (std::string bad : {"a/b", ".hidden", "a|b", "a\tb"}) {
    auto r = create_note(v, "", bad, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "\u201C" + std::string(md::text::trim(bad)) + "\u201D cannot be a note's name");
  }
  // Three untitled notes in the root, one in a/b and Plan.md make five; the refused titles added
  // nothing.
  EXPECT_EQ(v.notes.size(), 5u);
}

// A note made here leaves every other change on disk for the next refresh
// to tell of: a note another program changed meanwhile is read again then.
TEST(NoteFiles, CreateLeavesOtherChangesToTheNextRefresh) {
  TestFolder f;
  set_time(f.write("open.md", "before"), 1000);
  Vault v = open(f);
  // The change falls between the open and the creation. If create_note refreshed the whole vault
  // it would take in this note's new time, and the refresh below would answer false, so a caller
  // relying on that answer would never hear of the change.
  set_time(f.write("open.md", "after #changed"), 2000);
  ASSERT_EQ(create_note(v, "a/b", "New", "x"), "a/b/New.md");
  auto changed = refresh_vault(v);
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_TRUE(*changed) << "the change to open.md was taken in unseen";
  EXPECT_EQ(v.notes.at("open.md").tags, Strings{"changed"});
  EXPECT_EQ(v.folders, (Strings{"a", "a/b"}));
  // What the creation put in the index is what a refresh finds.
  ASSERT_EQ(create_note(v, "a/c/d", "Other", ""), "a/c/d/Other.md");
  EXPECT_EQ(v.folders, (Strings{"a", "a/b", "a/c", "a/c/d"}));
  changed = refresh_vault(v);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

// A note moved or trashed here goes into the index as a walk lists it and
// nothing else does: a note another program changed meanwhile is read
// again by the next refresh, which then finds the rest as it stands.
TEST(NoteFiles, MovesHereLeaveOtherChangesToTheNextRefresh) {
  struct Case {
    const char* name;
    std::function<Result<void>(Vault&)> op;
  };
  // rename_note gives the list of rewritten notes and trash_note gives nothing; the wrapper drops
  // the list so that one table can hold both. The captured pointers name string literals, which
  // live as long as the program.
  auto renamed = [](const char* from, const char* to) {
    return [=](Vault& v) -> Result<void> {
      auto r = rename_note(v, from, to);
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    };
  };
  auto trashed = [](const char* path) { return [=](Vault& v) { return trash_note(v, path); }; };
  // The cases differ in which list a path leaves and which it enters. A move to a hidden place
  // takes the note out of the index, yet new visible folders on the way must be listed:
  // "b/c/.n.md" adds "b" and "b/c", and "b/.h/n.md" adds only "b".
  const Case cases[] = {
      {"a rename in its folder", renamed("a/n.md", "a/m.md")},
      {"a rename into new folders", renamed("a/n.md", "b/c/n.md")},
      {"a rename that rewrites a link", renamed("linked.md", "a/linked 2.md")},
      {"a note renamed to another file", renamed("a/n.md", "a/n.txt")},
      {"a file renamed to a note", renamed("pic.png", "pic.md")},
      {"a rename that only changes case", renamed("a/n.md", "a/N.MD")},
      {"a rename into a hidden folder", renamed("a/n.md", ".hidden/n.md")},
      {"a rename to a hidden name in new folders", renamed("a/n.md", "b/c/.n.md")},
      {"a rename into a hidden folder in a new one", renamed("a/n.md", "b/.h/n.md")},
      {"a link moved away from what it names", renamed("link.md", "a/link.md")},
      {"a note to the trash", trashed("a/n.md")},
      {"another file to the trash", trashed("pic.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder f;
    set_time(f.write("open.md", "before"), 1000);
    f.write("a/n.md", "# N #tag\n[[linked]]\n");
    f.write("linked.md", "linked\n");
    f.write("pic.png", "png");
    // The target is relative and is read from the folder the link stands in. Moved to "a", the
    // link names a/pic.png, which does not exist, so an entry that was another file becomes a note
    // that cannot be read.
    fs::create_symlink("pic.png", f.root / "link.md");
    Vault v = open(f);
    set_time(f.write("open.md", "after #changed"), 2000);
    ASSERT_TRUE(c.op(v));
    // A fresh open of the same folder is the measure: what the operation put into the index must
    // equal what a full walk finds.
    Vault walked = open(f);
    EXPECT_EQ(v.folders, walked.folders);
    EXPECT_EQ(v.files, walked.files);
    ASSERT_EQ(v.notes.size(), walked.notes.size());
    for (const auto& [path, entry] : walked.notes) {
      ASSERT_TRUE(v.notes.contains(path)) << path;
      // The walked vault has the new open.md and the vault under test must still have the old one.
      // Equal entries would mean that the operation had taken in the change without telling.
      if (path == "open.md") EXPECT_NE(v.notes.at(path), entry) << "taken in unseen";
      else EXPECT_EQ(v.notes.at(path), entry) << path;
    }
    auto changed = refresh_vault(v);
    ASSERT_TRUE(changed) << changed.error().chain();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(v.notes.at("open.md").tags, Strings{"changed"});
  }
}

TEST(NoteFiles, TrashIsFlatAndNumbered) {
  TestFolder f;
  f.write("x/plan.md", "1");
  f.write("y/plan.md", "2");
  f.write("plan.md", "3");
  Vault v = open(f);
  ASSERT_TRUE(trash_note(v, "x/plan.md"));
  ASSERT_TRUE(trash_note(v, "y/plan.md"));
  ASSERT_TRUE(trash_note(v, "plan.md"));
  EXPECT_EQ(f.read(".trash/plan.md"), "1");
  // The number goes in front of the name, so the extension stays as it was. The folder a note came
  // from is not kept, which is why three notes called plan.md meet here.
  EXPECT_EQ(f.read(".trash/1 plan.md"), "2");
  EXPECT_EQ(f.read(".trash/2 plan.md"), "3");
  EXPECT_TRUE(v.notes.empty());
  auto missing = trash_note(v, "none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "moving none.md to the trash: No such file or directory");
  // A .trash that is no real folder is refused.
  TestFolder g, elsewhere;
  g.write("n.md", "n");
  // Through this link a trashed note would leave the vault, so the move is refused and the note
  // stays where it is.
  fs::create_directory_symlink(elsewhere.root, g.root / ".trash");
  Vault w = open(g);
  EXPECT_EQ(trash_note(w, "n.md").error().chain(), "not a path in the vault");
  EXPECT_TRUE(g.exists("n.md"));
}

// Resolving links.

TEST(Resolve, Targets) {
  TestFolder f;
  for (std::string p : {"projects/Plan.md", "archive/Plan.md", "Projects2/PLAN2.md", "deep/er/Plan.md", "assets/diagram.png",
                        "Notes 2.0.md", "samefolder123/plan", "samefolder123/plan.md", "topfolder/Plan.md",
                        "topfolder/Plan.md.md",
                        "x/Plan.md.md", "people/Pat Miller.md", "Concepts/G.I. Joe fallacy.md", "assets/diagram.png.md"})
    f.write(p, "");
  f.write("people/Pat Miller.md", "---\naliases: [PM]\n---\n");
  // This alias equals the name of "Notes 2.0.md"; the link "Notes 2.0" must still lead to the note
  // that has the name.
  f.write("v2.md", "---\nalias: Notes 2.0\n---\n");
  // Titles a note gives itself, tried after its path, name and aliases.
  f.write("topics/cc.md", "---\ntitle: \"Cloud Computing\"\n---\n# Something else\n");
  // There is no title in the front matter, so the first heading is the title, whatever its level,
  // with its blanks reduced to "Release plan". The later heading does not count.
  f.write("h/heads.md", "---\nstatus: draft\n---\ntext\n##  Release   plan \n# Later\n");
  f.write("t/other.md", "# Plan\n");
  f.write("t/acronym.md", "# PM\n");
  Vault v = open(f);
  struct Case {
    // `from` need not be a note in the vault: inbox/x.md does not exist, and only its folder bears
    // on the answer. A blank target is the exception, as it means the linking note itself, so
    // "a/n.md" gives nothing and "deep/er/Plan.md" gives itself.
    std::string from, target;
    std::optional<std::string> want;
  };
  // Among notes of one name the one in the linking note's folder wins: "Plan" from projects/x.md
  // is projects/Plan.md, while from inbox/x.md it is archive/Plan.md, the first of the candidates
  // by bytes. A file that has the exact name goes before a note found by adding ".md": "plan"
  // gives samefolder123/plan, and "x/Plan.md" gives x/Plan.md.md only because x/Plan.md does not
  // exist.
  const std::vector<Case> cases = {
      {"a/n.md", "", std::nullopt},
      {"deep/er/Plan.md", "  ", "deep/er/Plan.md"},
      {"projects/x.md", "Plan", "projects/Plan.md"},
      {"inbox/x.md", "Plan", "archive/Plan.md"},
      {"q.md", "plan2", "Projects2/PLAN2.md"},
      {"q.md", "projects/Plan", "projects/Plan.md"},
      {"q.md", "/projects/Plan", "projects/Plan.md"},
      {"q.md", "Projects/plan", "projects/Plan.md"},
      {"deep/er/b/n.md", "../Plan", "deep/er/Plan.md"},
      {"q.md", "diagram.png", "assets/diagram.png"},
      {"q.md", "assets/diagram.png", "assets/diagram.png"},  // a file's extension is not a note's name
      {"q.md", "Notes 2.0", "Notes 2.0.md"},               // any other dot is
      {"Concepts/n.md", "./G.I. Joe fallacy", "Concepts/G.I. Joe fallacy.md"},
      {"q.md", "G.I. Joe fallacy", "Concepts/G.I. Joe fallacy.md"},
      {"samefolder123/n.md", "plan", "samefolder123/plan"},
      {"topfolder/n.md", "Plan.md", "topfolder/Plan.md"},
      {"q.md", "x/Plan.md", "x/Plan.md.md"},
      {"q.md", "pm", "people/Pat Miller.md"},
      {"q.md", "Cloud Computing", "topics/cc.md"},
      {"q.md", "cloud computing.md", "topics/cc.md"},
      {"q.md", "Something else", std::nullopt},  // the front matter's title is the title
      {"q.md", "topics/Cloud Computing", std::nullopt},  // a path names a file, never a title
      {"q.md", "release plan", "h/heads.md"},
      {"t/x.md", "Plan", "archive/Plan.md"},  // a name before a title, even in the same folder
      {"t/x.md", "PM", "people/Pat Miller.md"},  // and an alias
      {"q.md", "///", std::nullopt},
      {"q.md", "nothing", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_link(v, NoteLink{c.target, "", "", 0, false}, c.from), c.want) << c.from << " " << c.target;
}

// Search, backlinks and outline.

TEST(Search, TermsTagsAndPaths) {
  TestFolder f;
  f.write("daily/2024.md", "---\ntags: [work/meetings]\n---\nplan the day\nnothing\nPLAN again\n");
  f.write("Daily/b.md", "#workshop plan\n");
  f.write("work.md", "#work\n" + std::string(300, 'x') + " plan\n");
  f.write("colon.md", "foo:bar here\n");
  Vault v = open(f);
  EXPECT_TRUE(search_vault(v, "").empty());
  // The ideographic space U+3000 counts as a blank too, and a query of blanks finds nothing
  // instead of everything.
  EXPECT_TRUE(search_vault(v, " \t\u3000").empty());
  EXPECT_EQ(search_vault(v, "#Work"), (std::vector<NoteHit>{{"daily/2024.md", "", 0}, {"work.md", "", 0}}));
  auto plan = search_vault(v, "tag:work plan");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0], (NoteHit{"daily/2024.md", "plan the day", 3}));
  EXPECT_EQ(plan[1], (NoteHit{"daily/2024.md", "PLAN again", 5}));
  EXPECT_EQ(plan[2].path, "work.md");
  // A snippet is cut to 160 characters from the start of its line, so the word that matched, after
  // 300 x's, is not in it.
  EXPECT_EQ(plan[2].snippet, std::string(160, 'x'));
  EXPECT_EQ(search_vault(v, "path:daily"), (std::vector<NoteHit>{{"Daily/b.md", "", 0}, {"daily/2024.md", "", 0}}));
  // A word with a prefix that is not known is still searched for, and finds the note as a whole,
  // without a snippet.
  EXPECT_EQ(search_vault(v, "foo:bar"), (std::vector<NoteHit>{{"colon.md", "", 0}}));
  // "path:" with nothing after it holds for every path, so all four notes are found.
  EXPECT_EQ(search_vault(v, "path:").size(), 4u);
}

// The answer of the scan's texts cut to `limit` rows, held to search_vault's
// whole answer: its first rows, and the count of its rows and their notes.
void expect_answer(const Vault& v, const VaultScan& scan, const std::string& q) {
  std::vector<NoteHit> whole = search_vault(v, q);
  std::set<std::string> notes;
  // A set, because one note can give several rows and must be counted once.
  for (const auto& h : whole) notes.insert(h.path);
  // The largest size_t stands for no limit. With 0 there are no rows to show, yet both counts must
  // still be those of the whole answer.
  for (std::size_t limit : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(-1)}) {
    SearchAnswer a = search_scan(scan, q, limit);
    // Without the min, a limit above the number of rows would move the iterator past the end.
    std::vector<NoteHit> first(whole.begin(), whole.begin() + std::ptrdiff_t(std::min(limit, whole.size())));
    EXPECT_EQ(a.hits, first) << q << " at most " << limit;
    EXPECT_EQ(a.rows, whole.size()) << q;
    EXPECT_EQ(a.notes, notes.size()) << q;
  }
}

TEST(Search, TheScansTextsAnswerAsTheSearchAndOnlyWhatChangedIsRead) {
  TestFolder f;
  f.write("daily/2024.md", "---\ntags: [work/meetings]\n---\nplan the day\nnothing\nPLAN again\n");
  f.write("Daily/b.md", "#workshop plan\n");
  f.write("work.md", "#work\n" + std::string(300, 'x') + " plan\n");
  f.write("colon.md", "foo:bar here\n");
  // Capital sigma has two small forms, σ and, at the end of a word, ς, and a query below ends in
  // ς. The other lines bring a CRLF, blank lines and a line longer than a snippet. What is asked
  // is that both searches agree on them.
  f.write("greek.md", "ΟΔΥΣΣΕΥΣ ΚΑΙ ΠΗΝΕΛΟΠΗ\nΣΟΦΙΑ\r\n\n   \t\n  last " + std::string(400, 'z') + "\n");
  f.write("many.md", "ideas plan\nno\r\nideas and ideas\nplan\n\nIdeas\nlast ideas");
  f.write("empty.md", "");
  // With one fixed time for all seven notes, the later 6000 on work.md is a change on any file
  // system, however coarse its clock.
  for (const char* name : {"daily/2024.md", "Daily/b.md", "work.md", "colon.md", "greek.md", "many.md", "empty.md"})
    set_time(f.root / name, 5000);
  Vault v = open(f);
  auto seed = scan_of(v);
  auto first = scan_vault(f.root, seed, false);
  ASSERT_TRUE(first);
  // Shared pointers compare by address, so equality means that scan_vault gave back the very scan
  // it was handed and not a new one with the same contents.
  EXPECT_EQ(*first, seed) << "the disk as the vault has it: nothing read without texts";
  auto scan = scan_vault(f.root, *first, true);
  ASSERT_TRUE(scan);
  // The times have not changed, but the scan before has no texts, so asking for them reads all
  // seven notes once.
  EXPECT_EQ((*scan)->reads, 7u);
  const char* queries[] = {"", " \t\u3000", "#Work", "tag:work plan", "path:daily", "foo:bar", "path:", "plan",
                           "οδυσσευς", "σοφια", "last", "zzz", "x plan", "nowhere", "ideas", "ideas plan",
                           "plan ideas no", "s"};
  for (const char* q : queries) expect_answer(v, **scan, q);
  auto again = scan_vault(f.root, *scan, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *scan) << "nothing changed: the same scan, nothing read";

  f.write("work.md", "now about ideas\n");
  set_time(f.root / "work.md", 6000);
  fs::remove(f.root / "colon.md");
  // The vault has to follow the disk before the answers are compared, because expect_answer takes
  // search_vault on it as the measure.
  ASSERT_EQ(refresh_vault(v), true);
  auto next = scan_vault(f.root, *scan, true);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->reads, 1u) << "only the changed note is read again";
  for (const char* q : {"ideas", "plan", "foo:bar", "#work"}) expect_answer(v, **next, q);
  EXPECT_EQ(search_scan(**next, "about", 10).hits, (std::vector<NoteHit>{{"work.md", "now about ideas", 0}}));
}

// The link index's backlinks, snippets read as the view reads them.
std::vector<NoteHit> indexed_backlinks(const LinkIndex& index, const Vault& v, std::string_view path) {
  auto answer = index.backlinks(path);
  EXPECT_EQ(answer.total, answer.rows.size());
  // The index's rows come with an empty snippet, so each is filled in here before it is compared
  // with note_backlinks, whose rows have theirs.
  for (NoteHit& r : answer.rows) r.snippet = backlink_snippet(v, r.path, r.line);
  return answer.rows;
}

// A vault brought up by the scan is the vault the refresh makes, step by
// step, with the same answer to whether anything changed, whether the scan
// is applied whole or by what it found changed; the link index brought to
// each scan has the refreshed vault's backlinks. A failed scan leaves the
// vault alone.
TEST(Refresh, TheScanAppliedIsTheRefresh) {
  TestFolder f;
  // Three vaults of one folder, each kept up by its own route: the refresh, the whole scan, and
  // only the scan's changes. They have to stay equal after every step.
  Vault by_refresh = open(f), by_scan = open(f), by_changes = open(f);
  auto last = scan_of(by_scan);
  LinkIndex links;
  // Run after each change on disk. It ends by making this scan the `last` of the next step; an
  // ASSERT that fails leaves only the lambda, with `last` as it was.
  auto step = [&](const char* what) {
    auto changed = refresh_vault(by_refresh);
    ASSERT_TRUE(changed) << what;
    auto scan = scan_vault(f.root, last, false);
    ASSERT_TRUE(scan) << what;
    EXPECT_EQ(apply_scan(by_scan, **scan), *changed) << what;
    // When nothing was found the scan is `last` itself, and its lists of changes describe an
    // earlier step that by_changes has already taken in.
    if (*scan != last) {
      EXPECT_EQ(apply_scan_changes(by_changes, **scan), *changed) << what;
    }
    for (const Vault* v : {&by_scan, &by_changes}) {
      EXPECT_EQ(v->notes, by_refresh.notes) << what;
      EXPECT_EQ(v->files, by_refresh.files) << what;
      EXPECT_EQ(v->folders, by_refresh.folders) << what;
    }
    FileTree tree = file_tree(**scan), want = file_tree(by_refresh);
    EXPECT_EQ(tree.rows, want.rows) << what;
    EXPECT_EQ(tree.root, want.root) << what;
    links.update(**scan);
    for (const auto& [path, entry] : by_refresh.notes)
      EXPECT_EQ(indexed_backlinks(links, by_refresh, path), note_backlinks(by_refresh, path)) << what << ": " << path;
    last = *scan;
  };
  step("empty");
  f.write("Plan.MD", "a [[b]] [[plan]]");
  f.write("plan.md", "#b [[Plan.MD]] [[b.txt]]");
  f.write("plan.markdown", "c");
  f.write(".trash/old.md", "x");
  f.write("notes/deep/n.md", "#t");
  f.write("bad.md", "\xFF\xFE");
  fs::create_symlink(f.root / "plan.md", f.root / "alias.md");
  step("made");
  // Holding on to this scan keeps its address in use, so the equality checked after the next step
  // cannot come from a new scan at the same place in memory.
  auto made = last;
  step("as it was");
  EXPECT_EQ(last, made) << "nothing read, nothing made";
  set_time(f.root / "plan.md", 1'000'000, 5);
  step("a new time");
  // alias.md links to plan.md, and still one read is expected: a new time on the target does not
  // make the link's note be read again.
  EXPECT_EQ(last->reads, 1u) << "only the note whose time changed";
  fs::rename(f.root / "plan.markdown", f.root / "b.txt");
  step("a file renamed");
  fs::remove(f.root / "Plan.MD");
  step("a note gone");
  // The vault's own change (a save) that the scan has not seen: the scan
  // reads the note and the vault keeps its entry.
  ASSERT_TRUE(save_note(by_scan, "notes/deep/n.md", "#saved", std::nullopt));
  ASSERT_EQ(refresh_vault(by_refresh), true);
  auto saved = scan_vault(f.root, last, false);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->reads, 1u);
  // The save already put the note into by_scan with its new time, so applying the scan changes
  // nothing there. by_refresh had not seen the save, and its refresh above answers true.
  EXPECT_EQ(apply_scan(by_scan, **saved), false) << "the vault had the saved note's entry";
  EXPECT_EQ(by_scan.notes, by_refresh.notes);
  EXPECT_EQ(by_scan.notes.at("notes/deep/n.md").tags, Strings{"saved"});
  last = *saved;
  Vault before = by_scan;
  fs::remove_all(f.root);
  auto r = scan_vault(f.root, last, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "reading " + f.root.string() + ": No such file or directory");
  EXPECT_EQ(by_scan.notes, before.notes);
}

// Each change on its own, after a scan that found the vault as it is: the
// scan finds it (and is what a refresh finds), and the scan after that,
// with nothing changed, is the last one again.
TEST(Refresh, EveryChangeIsFoundAndAQuietScanIsTheLastOne) {
  TestFolder f;
  f.write("a.md", "[[b]]");
  f.write("folder/b.md", "#t");
  f.write("folder/c.txt", "x");
  Vault by_refresh = open(f);
  auto last = scan_vault(f.root, scan_of(by_refresh), false);
  ASSERT_TRUE(last);
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases run in this order on one folder, each starting from what the one before left: a.md
  // becomes A.MD, moves into "folder" and is then under "folder 2". They cannot be reordered or
  // run alone. The names that are not UTF-8 need a file system that takes any bytes.
  std::vector<Case> cases = {
      {"an empty folder made", [&] { fs::create_directory(f.root / "empty"); }},
      {"an empty folder gone", [&] { fs::remove(f.root / "empty"); }},
      {"a note's time", [&] { set_time(f.root / "folder/b.md", 2'000'000, 1); }},
      {"a note's time by a nanosecond", [&] { set_time(f.root / "folder/b.md", 2'000'000, 2); }},
      {"a file renamed", [&] { fs::rename(f.root / "folder/c.txt", f.root / "folder/d.txt"); }},
      {"a note renamed", [&] { fs::rename(f.root / "a.md", f.root / "A.MD"); }},
      {"a note moved to another folder", [&] { fs::rename(f.root / "A.MD", f.root / "folder/A.MD"); }},
      {"a folder renamed", [&] { fs::rename(f.root / "folder", f.root / "folder 2"); }},
      {"a note made", [&] { f.write("folder 2/e.md", "e"); }},
      {"a note gone", [&] { fs::remove(f.root / "folder 2/e.md"); }},
      {"a note whose name is not UTF-8", [&] { f.write("\xFFx.md", "x"); }},
      {"a file whose name is not UTF-8", [&] { f.write("\xFEy.txt", "y"); }},
      {"a folder whose name is not UTF-8", [&] { f.write("\xFDz/in.md", "z"); }},
      {"a note turned into a folder", [&] {
         // The file must go before a folder can take its name. The path then moves from the notes
         // to the folders although it ends in ".md", and the note inside it has to be found.
         fs::remove(f.root / "folder 2/b.md");
         f.write("folder 2/b.md/n.md", "n");
       }},
  };
  for (const Case& c : cases) {
    c.change();
    ASSERT_EQ(refresh_vault(by_refresh), true) << c.what;
    auto scan = scan_vault(f.root, *last, false);
    ASSERT_TRUE(scan) << c.what;
    EXPECT_NE(*scan, *last) << c.what;
    // The copy has already been refreshed, so applying the scan to it must change nothing. A true
    // here means that the scan and the refresh saw different things.
    Vault by_scan = by_refresh;
    EXPECT_EQ(apply_scan(by_scan, **scan), false) << c.what << ": the scan is the refresh";
    EXPECT_EQ(by_scan.notes, by_refresh.notes) << c.what;
    EXPECT_EQ((*scan)->files, by_refresh.files) << c.what;
    EXPECT_EQ((*scan)->folders, by_refresh.folders) << c.what;
    auto quiet = scan_vault(f.root, *scan, false);
    ASSERT_TRUE(quiet) << c.what;
    EXPECT_EQ(*quiet, *scan) << c.what << ": nothing changed since";
    last = *scan;
  }
}

TEST(Search, BacklinksAndOutline) {
  TestFolder f;
  f.write("P.md", "[[P]] self\n");
  f.write("a.md", "x\n  [[P]] and [[P#h]]  \n[[P|again]]\n");
  f.write("b.md", "[y](P.md) " + std::string(300, 'y') + "\n");
  f.write("c.md", "[[nothing]]\n");
  Vault v = open(f);
  // P.md's link to itself is no backlink, and the two links on one line of a.md make one row. The
  // snippet is trimmed but not cut as in the search: b.md's line comes back with all its 310
  // characters.
  EXPECT_EQ(note_backlinks(v, "P.md"), (std::vector<NoteHit>{{"a.md", "[[P]] and [[P#h]]", 1},
                                                             {"a.md", "[[P|again]]", 2},
                                                             {"b.md", "[y](P.md) " + std::string(300, 'y'), 0}}));
  auto blocks = md::note_blocks("# A\ntext\n\n- l\n\n## B\n");
  EXPECT_EQ(note_outline(blocks), (std::vector<OutlineEntry>{{"A", 1, 0}, {"B", 2, 3}}));
}

TEST(LinkIndex, FollowsEveryChangeAndResolvesOnlyTheChangedNotesLinks) {
  TestFolder f;
  f.write("P.md", "[[P]] self\n");
  f.write("a.md", "x\n  [[P]] and [[P#h]]  \n[[P|again]]\n");
  f.write("b.md", "[y](P.md) " + std::string(300, 'y') + "\n");
  f.write("c.md", "[[nothing]] [[Q]]\n");
  f.write("d/e.md", "[[Q]] [[P]]\n");
  f.write("Q.md", "# Q\n");
  Vault v = open(f);
  LinkIndex index;
  index.update(v);
  std::size_t links = 0;
  for (const auto& [path, entry] : v.notes) links += entry.links.size();
  // The first update resolves each link once, nine here, counting links that lead nowhere and the
  // note's link to itself.
  EXPECT_EQ(index.resolved(), links);
  auto agree = [&](const std::string& step) {
    for (const auto& [path, entry] : v.notes)
      EXPECT_EQ(indexed_backlinks(index, v, path), note_backlinks(v, path)) << step << ": " << path;
  };
  agree("opened");
  // Two rows from a.md and one each from b.md and d/e.md; P.md's link to itself adds none.
  EXPECT_EQ(index.backlinks("P.md").total, 4u);
  // The limit cuts the rows and not the total, so a caller can show a few and still tell how many
  // there are.
  auto first = index.backlinks("P.md", 2);
  EXPECT_EQ(first.total, 4u);
  EXPECT_EQ(first.rows, (std::vector<NoteHit>{{"a.md", "", 1}, {"a.md", "", 2}}));

  struct Step {
    std::string name;
    std::function<void()> change;
    bool every_link;  // a note, file or alias came or went
  };
  // The steps build on each other in this order. "P.md", for one, can be trashed only after the
  // steps that still link to it.
  std::vector<Step> steps = {
      {"a note's links change", [&] { ASSERT_TRUE(save_note(v, "c.md", "[[P]]\n[[Q]] [[Q]]\n", std::nullopt)); }, false},
      {"a note no longer links", [&] { ASSERT_TRUE(save_note(v, "a.md", "none\n", std::nullopt)); }, false},
      {"a nearer note of the name comes", [&] {
         f.write("d/Q.md", "near\n");
         ASSERT_TRUE(refresh_vault(v));
       }, true},
      {"an alias comes", [&] { ASSERT_TRUE(save_note(v, "Q.md", "---\naliases: [nothing]\n---\n", std::nullopt)); }, true},
      {"a title comes", [&] { ASSERT_TRUE(save_note(v, "b.md", "---\ntitle: Q\n---\n", std::nullopt)); }, true},
      {"a linked note goes", [&] { ASSERT_TRUE(trash_note(v, "P.md")); }, true},
      {"a file comes", [&] {
         f.write("pic.png", "x");
         ASSERT_TRUE(refresh_vault(v));
       }, true},
  };
  for (const Step& s : steps) {
    s.change();
    // Both counters are running totals over the life of the index, so each step is judged by how
    // much they grow.
    std::size_t resolved = index.resolved(), made = index.lookups_made();
    index.update(v);
    agree(s.name);
    // A note, file, alias or title that comes or goes can change where any link leads, so the
    // lookup tables are made again, once. A change to a note's links alone leaves them as they
    // are.
    if (s.every_link) {
      EXPECT_EQ(index.lookups_made(), made + 1) << s.name;
    } else {
      EXPECT_EQ(index.lookups_made(), made) << s.name;
      // Only the saved note's own links were resolved again.
      std::size_t saved = s.name == "a note's links change" ? v.notes.at("c.md").links.size() : v.notes.at("a.md").links.size();
      // The new c.md has three links, so the count grows by 3; the new a.md has none, so it stays
      // the same.
      EXPECT_EQ(index.resolved(), resolved + saved) << s.name;
    }
    std::size_t after = index.resolved();
    index.update(v);
    EXPECT_EQ(index.resolved(), after) << s.name << ": nothing changed, nothing resolved";
  }
}

// Renames.

TEST(Rename, RewritesLinksInEveryLinkingNote) {
  TestFolder f;
  f.write("Plan.md", "# Plan\n");
  f.write("inbox/n.md", "See [[Plan|the plan]] and [[Plan#Goals]]\r\nnext [[Plan]]\r\n");
  f.write("a/b/n.md", "[x](../../Plan.md) and [y](../../Plan.md#Top)\n");
  f.write("other.md", "no links\n");
  Vault v = open(f);
  auto r = rename_note(v, "Plan.md", "Projects Plan.md");
  ASSERT_TRUE(r) << r.error().chain();
  // The answer names the notes whose links were rewritten, not the renamed note.
  EXPECT_EQ(*r, (Strings{"a/b/n.md", "inbox/n.md"}));
  // Only the target changes: the alias, the heading and the CRLF line ends stay as they were.
  EXPECT_EQ(f.read("inbox/n.md"), "See [[Projects Plan|the plan]] and [[Projects Plan#Goals]]\r\nnext [[Projects Plan]]\r\n");
  EXPECT_EQ(f.read("a/b/n.md"), "[x](../../Projects%20Plan.md) and [y](../../Projects%20Plan.md#Top)\n");
  EXPECT_TRUE(v.notes.contains("Projects Plan.md"));
  EXPECT_FALSE(v.notes.contains("Plan.md"));
  r = rename_note(v, "Projects Plan.md", "a/c/Plan New.md");
  ASSERT_TRUE(r) << r.error().chain();
  // A Markdown link is a path from the linking note's folder, so it changes from "../../" to
  // "../c/" with the move and has its spaces as %20. The wiki links below need only the name,
  // since no other note has it.
  EXPECT_EQ(f.read("a/b/n.md"), "[x](../c/Plan%20New.md) and [y](../c/Plan%20New.md#Top)\n");
  EXPECT_EQ(f.read("inbox/n.md"), "See [[Plan New|the plan]] and [[Plan New#Goals]]\r\nnext [[Plan New]]\r\n");
  // A rename to the path the note already has is no error and rewrites nothing.
  EXPECT_EQ(rename_note(v, "a/c/Plan New.md", "a/c/Plan New.md"), Strings{});
}

// A rename given the link index resolves the links of the notes it names
// alone, and rewrites what resolving every link rewrites, whatever changed
// in the vault since the index was brought up.
TEST(Rename, WithTheLinkIndexRewritesWhatResolvingEveryLinkDoes) {
  struct Case {
    const char* name;
    // Runs after the index was brought up and before the rename, so the index is behind the vault
    // when rename_note gets it.
    std::function<void(Vault&)> since;
  };
  const Case cases[] = {
      {"nothing changed", [](Vault&) {}},
      {"a note saved to link to it", [](Vault& v) { ASSERT_TRUE(save_note(v, "other.md", "now [[Plan]]\n", std::nullopt)); }},
      {"a linking note saved without", [](Vault& v) { ASSERT_TRUE(save_note(v, "inbox/n.md", "gone\n", std::nullopt)); }},
      {"a note made that links", [](Vault& v) { ASSERT_TRUE(create_note(v, "", "Fresh", "[[Plan]]\n")); }},
      {"a note of the same name made", [](Vault& v) { ASSERT_TRUE(create_note(v, "z", "Plan", "")); }},
      // The unchanged x.md's [[P]] then leads to it.
      {"the note saved with an alias", [](Vault& v) {
         ASSERT_TRUE(save_note(v, "Plan.md", "---\naliases: [P]\n---\n# Plan\n", std::nullopt));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two folders with the same contents take the same steps; the one renamed without an index
    // resolves every link and is the measure for the other.
    TestFolder with, without;
    for (TestFolder* f : {&with, &without}) {
      f->write("Plan.md", "# Plan\nsee [[Plan#Top]]\n");
      f->write("inbox/n.md", "See [[Plan|the plan]]\n");
      f->write("a/b/n.md", "[x](../../Plan.md)\n");
      f->write("other.md", "no links\n");
      f->write("x.md", "[[P]]\n");
      // An hour back, so that a save here has another time on any file
      // system's clock.
      for (const char* p : {"Plan.md", "inbox/n.md", "a/b/n.md", "other.md", "x.md"})
        fs::last_write_time(f->root / p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    Vault v = open(with), w = open(without);
    LinkIndex index;
    index.update(v);
    c.since(v);
    c.since(w);
    auto r = rename_note(v, "Plan.md", "Goals.md", &index);
    auto s = rename_note(w, "Plan.md", "Goals.md");
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(*r, *s);
    EXPECT_EQ(keys(v), keys(w));
    for (const std::string& path : keys(w)) EXPECT_EQ(with.read(path), without.read(path)) << path;
  }
}

// A note of the new name that another program made since the vault was
// last walked keeps the rewritten links on the renamed note: they say its
// path, as after a walk.
TEST(Rename, ANoteOfTheNewNameMadeElsewhereKeepsTheLinksOnTheRenamedOne) {
  for (bool with_index : {true, false}) {
    SCOPED_TRACE(with_index ? "with the link index" : "resolving every link");
    TestFolder f;
    f.write("b/c/Plan.md", "# Plan\n");
    f.write("x.md", "see [[Plan]]\n");
    Vault v = open(f);
    LinkIndex index;
    index.update(v);
    // Written straight to disk after the open, so neither the vault nor the index knows of it when
    // the rename begins.
    f.write("Goals.md", "made elsewhere\n");
    auto r = rename_note(v, "b/c/Plan.md", "b/c/Goals.md", with_index ? &index : nullptr);
    ASSERT_TRUE(r) << r.error().chain();
    // From x.md in the root a bare [[Goals]] would lead to the new Goals.md in the same folder, so
    // the link has to say the whole path.
    EXPECT_EQ(f.read("x.md"), "see [[b/c/Goals]]\n");
  }
}

TEST(Rename, NamesTakenAndSelfLinks) {
  TestFolder f;
  f.write("b.md", "b");
  f.write("c.md", "c");
  f.write("plan.md", "lower");
  f.write("Plan.md", "upper");
  f.write("x/Dup.md", "");
  f.write("self.md", "[[self]]\n");
  f.write("from.md", "[[self]] [[b]]\n");
  Vault v = open(f);
  EXPECT_EQ(rename_note(v, "b.md", "c.md").error().chain(), "\u201Cc.md\u201D is taken");
  // The names differ only in case, and both files exist, so this is refused like any other taken
  // name. "PLAN.md" below is free and is accepted.
  EXPECT_EQ(rename_note(v, "plan.md", "Plan.md").error().chain(), "\u201CPlan.md\u201D is taken");
  // The four texts joined show at once that neither refused rename overwrote or moved anything.
  EXPECT_EQ(f.read("b.md") + f.read("c.md") + f.read("plan.md") + f.read("Plan.md"), "bclowerupper");
  auto r = rename_note(v, "plan.md", "PLAN.md");
  ASSERT_TRUE(r);
  EXPECT_TRUE(f.exists("PLAN.md"));
  r = rename_note(v, "self.md", "deep/er/self2.md");
  ASSERT_TRUE(r) << r.error().chain();
  // The renamed note is among the rewritten ones because it links to itself, and it is named by
  // its new path. It comes after from.md, which is the order of the old paths.
  EXPECT_EQ(*r, (Strings{"from.md", "deep/er/self2.md"}));
  EXPECT_EQ(f.read("deep/er/self2.md"), "[[self2]]\n");
  EXPECT_EQ(f.read("from.md"), "[[self2]] [[b]]\n");
  // A name another note has too: the link takes the whole path.
  r = rename_note(v, "b.md", "y/Dup.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(f.read("from.md"), "[[self2]] [[y/Dup]]\n");
  EXPECT_EQ(rename_note(v, "missing.md", "m2.md").error().chain(), "moving missing.md: No such file or directory");
}

TEST(Rename, AnUnreadableLinkingNoteIsSkippedWithAWarning) {
  TestFolder f;
  f.write("t.md", "");
  f.write("bad.md", "[[t]]\n");
  Vault v = open(f);
  // The index was built while the note could be read, so it still holds the link to t.md. The
  // rename therefore tries to rewrite this note and only then finds that it cannot be read.
  f.write("bad.md", "[[t]] \xFF\n");
  set_time(f.root / "bad.md", 1);
  std::vector<std::string> lines;
  varlith::core::set_log_sink([&](varlith::core::Level level, std::string_view target, std::string_view line) {
    if (level == varlith::core::Level::Warn && target == "vault") lines.emplace_back(line);
  });
  auto r = rename_note(v, "t.md", "u.md");
  // The sink writes to the local `lines`, so it is taken out before the first ASSERT can leave the
  // test; left in place it would refer to a vector that is gone.
  varlith::core::set_log_sink({});
  ASSERT_TRUE(r);
  // The skipped note is not in the answer, although the rename itself succeeded.
  EXPECT_TRUE(r->empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "not rewriting the links of bad.md: reading bad.md: stream did not contain valid UTF-8");
}

// Tags, tree and graph.

TEST(Views, TagsTreeAndGraph) {
  TestFolder empty;
  Vault e = open(empty);
  EXPECT_TRUE(tag_index(e).empty());
  FileTree t0 = file_tree(e);
  EXPECT_TRUE(t0.rows.empty() && t0.root.children.empty() && t0.root.items.empty());
  EXPECT_TRUE(link_graph(e).nodes.empty() && link_graph(e).edges.empty());

  TestFolder f;
  f.write("a.md", "#x #x/y [[b]] [[b]] [[a]] [[none]]\n");
  f.write("b.md", "#project/alpha/ui #d//e [[a]]\n");
  f.write("sub/c.md", "[[a]]\n");
  fs::create_directories(f.root / "empty");
  Vault v = open(f);
  auto tags = tag_index(v);
  EXPECT_EQ(tags["x"], Strings{"a.md"});
  EXPECT_EQ(tags["x/y"], Strings{"a.md"});
  // A nested tag is listed under each of its parents too, so a note with project/alpha/ui is found
  // under "project" and "project/alpha".
  EXPECT_EQ(tags["project"], Strings{"b.md"});
  EXPECT_EQ(tags["project/alpha"], Strings{"b.md"});
  EXPECT_EQ(tags["project/alpha/ui"], Strings{"b.md"});
  // An empty part between two slashes is kept: "#d//e" cut before its second slash gives the
  // parent "d/".
  EXPECT_EQ(tags["d/"], Strings{"b.md"});
  LinkGraph g = link_graph(v);
  EXPECT_EQ(g.nodes, (Strings{"a.md", "b.md", "sub/c.md"}));
  // Each pair holds positions in `nodes`, from and to. a.md links to b.md twice, to itself and to
  // nothing that exists, and gives the one edge 0 to 1.
  EXPECT_EQ(g.edges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 0}, {2, 0}}));
  FileTree t = file_tree(v);
  ASSERT_EQ(t.rows.size(), 3u);
  ASSERT_EQ(t.root.children.size(), 2u);
  // A folder without notes is still in the tree.
  EXPECT_EQ(t.root.children[0].name, "empty");
  // The items are positions in `rows`, so the folder's 2 is sub/c.md, and the root's 0 and 1 are
  // a.md and b.md.
  EXPECT_EQ(t.root.children[1].items, std::vector<std::size_t>{2});
  EXPECT_EQ(t.root.items, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace vault
