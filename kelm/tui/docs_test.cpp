// The documents view: the vault's tree from listings, the listing read once
// in a task, and a file's text in the pager, against a stand-in agent.

#include "kelm/tui/docs.hpp"

#include <gtest/gtest.h>

#include "kelm/tui/snapfix_test.hpp"
#include "kelm/tui/standin_test.hpp"
#include "kelm/tui/viewnames.hpp"

namespace kelm::tui {
namespace {

// The third value is the modification time. At 0 it leaves the MODIFIED cell empty, so the
// expected rows don't depend on the clock.
VaultEntry entry(std::string path, int64_t size = 0, bool folder = false) { return {std::move(path), folder, 0, size}; }
VaultEntry folder(std::string path) { return entry(std::move(path), 0, true); }

// Covers a dot at the start of a path, in a middle part and as a whole name (".md"), besides the
// empty path.
TEST(DocsView, HiddenEntriesGoAndFoldersComeFirst) {
  auto shown = visibleEntries({folder(".obsidian"), entry(".obsidian/a.json"), folder("notes"),
                               entry("notes/Plan.md", 1024), entry(""), entry(".md"), entry("md", 3),
                               entry("notes/.kelm/index.json"), entry("Gamma.md"), entry("beta.md"),
                               folder("archive/"), entry("x.md", 1023)});
  std::map<std::string, bool> folded;
  auto rows = vaultRows(shown, folded);
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"d:archive/", "d:notes", "f:beta.md", "f:Gamma.md", "f:md", "f:x.md"}));
  // The trailing slash stays in the id but is not doubled in the name. A folder without entries
  // still gets the closed mark.
  EXPECT_EQ(joined(rows[0]), "▸ archive/|0 items|");
  EXPECT_FALSE(rows[0].kids);
  EXPECT_EQ(joined(rows[1]), "▸ notes/|1 item|");
  EXPECT_EQ(rows[1].color, fg(51));
  EXPECT_TRUE(rows[1].kids);
  EXPECT_EQ(joined(rows[2]), "  beta|0 B|");
  // "md" has no dot, so nothing is cut from it.
  EXPECT_EQ(joined(rows[4]), "  md|3 B|");
  EXPECT_EQ(joined(rows[5]), "  x|1023 B|");
  EXPECT_EQ(rows[5].color, fg(255));

  // false means not folded, so the folder opens and its one file makes the seventh row.
  folded["d:notes"] = false;
  rows = vaultRows(shown, folded);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(joined(rows[2]), "└─   Plan|1.0 KB|");
  EXPECT_EQ(rows[2].parent, "d:notes");
}

TEST(DocsView, DeeperFoldersCarryTheirLines) {
  std::map<std::string, bool> folded{{"d:a", false}, {"d:a/b", false}};
  auto rows = vaultRows({folder("a"), folder("a/b"), entry("a/b/c.md"), entry("a/z.md"), folder("y")}, folded);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.cells[0]);
  // b is not the last entry in a, so the line runs on beside c. z is the last and gets the corner;
  // y is on the first level and has no branch.
  EXPECT_EQ(names, (std::vector<std::string>{"▾ a/", "├─ ▾ b/", "│  └─   c", "└─   z", "▸ y/"}));
}

TEST(DocsView, SizesAndSourceLines) {
  EXPECT_EQ(sizeText(1023), "1023 B");
  EXPECT_EQ(sizeText(1024), "1.0 KB");
  EXPECT_EQ(sizeText(1572864), "1.5 MB");
  EXPECT_EQ(sizeText(0), "0 B");
  using L = std::vector<std::string>;
  EXPECT_EQ(sourceLines("a\tb\n\tc\n\n\n"), (L{"a    b", "    c"}));
  // The explicit length keeps the NUL and what follows it; a plain literal would end at "a".
  EXPECT_EQ(sourceLines(std::string("a\0b", 3)), L{"(not text: 3 B)"});
  // 0xc3 opens a two-byte sequence whose second byte is not there.
  EXPECT_EQ(sourceLines("caf\xc3"), L{"(not text: 4 B)"});
  EXPECT_EQ(sourceLines("é\n\nx"), (L{"é", "", "x"}));
  EXPECT_EQ(escapePath("notes/My Plan #2?.md"), "notes/My%20Plan%20%232%3F.md");
}

TEST(DocsView, ListingReadOnceThenTheTree) {
  StandIn agent;
  agent.quiet();
  agent.set("/api/docs/vault/snapshot",
            {{"entries", Json::array({{{"path", ".obsidian"}, {"folder", true}},
                                      {{"path", ".obsidian/a.json"}, {"size", 10}},
                                      {{"path", "notes"}, {"folder", true}},
                                      {{"path", "notes/My Plan.md"}, {"size", 1024}, {"mtime", 1}}})}});
  agent.setRaw("/api/docs/vault/file/notes/My Plan.md", "# Plan\n\tstep\n\n");
  SnapApp a(agent.port());
  a.show(makeView("docs"));
  EXPECT_EQ(a.app.topPage().v->title(), "Docs");
  auto rows = a.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(joined(rows[0]), "reading the vault…||");
  EXPECT_EQ(rows[0].color, fg(245));
  a.rows();  // a frame while the listing is under way asks nothing more
  // Lets the task finish and its result reach the app; before that the rows would still be the
  // placeholder.
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(agent.count("GET /api/docs/vault/snapshot"), 1);
  rows = a.rows();
  ASSERT_EQ(ids(rows), std::vector<std::string>{"d:notes"});
  // The cursor is on the closed "notes" folder, so enter unfolds it.
  a.keys({"enter"});
  rows = a.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].cells[0], "└─   My Plan");
  // j moves down to the file, and enter there opens the pager instead of folding.
  a.keys({"j", "enter"});
  auto pg = a.app.topPage().pg;
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->title, "Source");
  EXPECT_EQ(pg->scope, "notes/My Plan.md");
  EXPECT_TRUE(pg->wrap);
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(pg->lines, (std::vector<std::string>{"# Plan", "    step"}));
  EXPECT_EQ(agent.count("GET /api/docs/vault/file/notes/My%20Plan.md"), 1);

  // Back to the tree: the listing stays until ctrl-r, and the fold too.
  a.keys({"esc"});
  EXPECT_EQ(a.rows().size(), 2u);
  EXPECT_EQ(agent.count("GET /api/docs/vault/snapshot"), 1);
  a.keys({"ctrl-r"});
  EXPECT_EQ(a.rows()[0].cells[0], "reading the vault…");
  // Pressed while the second read is under way, this one starts no third: the count ends at 2.
  a.keys({"ctrl-r"});
  a.rows();
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.rows().size(), 2u);
  EXPECT_EQ(agent.count("GET /api/docs/vault/snapshot"), 2);
}

// The first two bodies are error answers, one of them with the migration text. The third is a 200
// whose "entries" is a number, so decoding fails, and that ends in the same kind of note.
TEST(DocsView, NotesInsteadOfTheTree) {
  StandIn agent;
  agent.quiet();
  struct Case {
    Json body;
    int status;
    std::string note;
  } cases[] = {
      {{{"error", "the documents are not in a vault yet (kelm doc migrate)"}, {"reason", "not-migrated"}},
       404,
       "this kelm keeps its documents flat, not as a vault yet: kelm doc migrate"},
      {{{"error", "boom"}}, 500, "the vault does not answer: boom"},
      {{{"entries", 3}}, 200, "the vault does not answer: json: cannot decode the value of \"entries\""},
  };
  for (const auto& c : cases) {
    agent.set("/api/docs/vault/snapshot", c.body, c.status);
    // A new app for each case begins with no listing loaded, so each answer is really asked for.
    SnapApp a(agent.port());
    a.show(makeView("vault"));
    a.rows();
    ASSERT_TRUE(a.settle());
    auto rows = a.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(joined(rows[0]), c.note + "||");
    EXPECT_EQ(rows[0].color, fg(214));
    // The note's row has an empty id, so enter is left unhandled.
    EXPECT_FALSE(a.app.topPage().v->key(a.app, "enter", &rows[0]));
  }
}

TEST(DocsView, AFileThatCannotBeReadKeepsThePager) {
  StandIn agent;
  agent.quiet();
  SnapApp a(agent.port());
  a.app.vault.loaded = true;
  a.app.vault.entries = {entry("gone.md", 5)};
  a.show(makeView("docs"));
  a.keys({"enter"});
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.app.flash, "no such path");
  EXPECT_TRUE(a.app.bad);
  // The failure shows as a flash message, and the pager pushed before the request is still on top.
  EXPECT_EQ(a.app.topPage().pg->title, "Source");
}

}  // namespace
}  // namespace kelm::tui
