// The vault view's columns over 5,000 notes, in this process: each list
// builds only the rows in view and reaches its far rows by scrolling, and a
// frame with nothing changed makes none of the columns' lists again.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>
#include <optional>

#include <fmt/format.h>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "desktop/vault/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varlith::vault_view;

// Rows a list may build for a view of at most 800 px: the rows in view (22
// px or more each), its margins above and below, and one cut in two.
constexpr std::size_t kRowsInView = 800 / 22 + 2 * 4 + 2;

// 200 folders of 25 notes, each with a tag of its own, the word "ideas" and
// a link to hub.md, which is open in a window wide enough for the right
// column.
struct Columns {
  desk_test::TempHome home{"vault-columns"};
  fs::path root = home.dir() / "v";
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  std::optional<VaultViewEntity> view;

  Columns() {
    for (int f = 0; f < 200; f++) {
      fs::create_directories(root / fmt::format("folder {}", f));
      for (int n = 0; n < 25; n++)
        std::ofstream(root / fmt::format("folder {}", f) / fmt::format("note {}.md", n))
            << fmt::format("# Note {}-{}\n\nSome ideas #t{}-{} for [[hub]].\n", f, n, f, n);
    }
    std::ofstream(root / "hub.md") << "# Hub\n";
    w = &t.open([this](ui::AppWindow& in) { return view ? render_vault_view(*view, in) : ui::div(); }, {1200, 800});
    view = new_vault_view(root, std::string("hub"), false, false, *w, t.exec);
    frame();
  }
  ~Columns() { view.reset(); }

  // A frame, once the view's scan and search in their jobs are in.
  void frame() {
    w->refresh();
    t.run_until_idle();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((v().scan_pending || v().search.pending) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t.run_until_idle();
    }
    w->refresh();
    t.run_until_idle();
  }
  template <class F>
  void with(F f) {
    view->update(t.app, [&](VaultView& v, Cx& cx) { f(v, cx); });
    frame();
  }
  const VaultView& v() { return view->read(t.app); }
  // The wheel down until the list shows its last row: a list of rows of
  // their own heights learns them as it goes, so its end is a few turns on.
  void to_end(const std::string& id, const ui::ScrollHandle& handle) {
    for (int i = 0; i < 10 && handle.rows().last + 1 < handle.rows().count; i++) t.scroll(id, {0, -1e6f});
  }
  const ColumnsCache& columns() { return *v().columns; }
  // The texts drawn inside the element.
  std::string text_in(const std::string& id) {
    const ui::FrameNode* n = w->find(id);
    if (!n) return "";
    const auto& nodes = w->nodes();
    std::string out;
    for (std::size_t i = std::size_t(n - nodes.data()); i < n->end; i++) out += nodes[i].element->text;
    return out;
  }
};

TEST(VaultColumns, TheFilesTreeOfFiveThousandNotesBuildsTheRowsInView) {
  Columns c;
  c.with([](VaultView& v, Cx&) {
    for (int f = 0; f < 200; f++) v.expanded_folders.insert(fmt::format("folder {}", f));
  });
  const auto& rows = c.columns().files_scroll.rows();
  EXPECT_EQ(rows.count, 200u + 5000u + 1u) << "every folder open: its row and its notes', then hub.md";
  EXPECT_LE(rows.built, kRowsInView);
  EXPECT_TRUE(c.w->find("f-folder 0"));
  EXPECT_FALSE(c.w->find("n-hub.md")) << "the last row, far below";

  c.t.scroll("files", {0, -1e6f});
  EXPECT_LE(c.columns().files_scroll.rows().built, kRowsInView);
  ASSERT_TRUE(c.w->find("n-hub.md"));
  EXPECT_FALSE(c.w->find("f-folder 0"));
  EXPECT_FALSE(c.t.click("n-folder 0/note 0.md"));
  EXPECT_EQ(c.v().active_tab()->path, "hub.md") << "a row out of view is not there to click";
  c.t.click("n-hub.md", nullptr);
  EXPECT_EQ(c.v().tabs.size(), 1u);

  for (int i = 0; i < 3; i++) c.frame();
  EXPECT_EQ(c.columns().trees_made, 1u) << "the tree is made once per revision";
  c.with([](VaultView& v, Cx&) { v.revision++; });
  EXPECT_EQ(c.columns().trees_made, 1u) << "the same notes and folders keep it";
  std::ofstream(c.root / "folder 9" / "new.md") << "new\n";
  c.with([](VaultView& v, Cx& cx) { poll_vault(v, cx); });
  EXPECT_EQ(c.columns().trees_made, 2u) << "a note that comes makes it again";
}

TEST(VaultColumns, FiveThousandTagsAndThreeHundredHitsBuildTheRowsInView) {
  Columns c;
  c.t.click("Tags");
  ASSERT_EQ(c.v().sidebar_mode, SidebarMode::Tags);
  EXPECT_EQ(c.columns().tags_scroll.rows().count, 5000u);
  EXPECT_LE(c.columns().tags_scroll.rows().built, kRowsInView);
  EXPECT_TRUE(c.w->find("t-t0-0"));
  c.t.scroll("tags", {0, -1e6f});
  EXPECT_TRUE(c.w->find("t-t99-9")) << "the last tag in byte order";
  EXPECT_FALSE(c.w->find("t-t0-0"));
  for (int i = 0; i < 3; i++) c.frame();
  EXPECT_EQ(c.columns().tags_made, 1u) << "the index is made once per revision";

  c.t.click("t-t99-9");
  c.frame();
  ASSERT_EQ(c.v().sidebar_mode, SidebarMode::Search);
  EXPECT_EQ(c.v().search_hits.size(), 1u);
  c.with([](VaultView& v, Cx& cx) { set_search_query(v, "ideas", cx); });
  ASSERT_EQ(c.v().search_hits.size(), 300u) << "the hits drawn, of 5,000";
  EXPECT_EQ(c.v().search.rows, 5000u);
  const ui::ListState& hits = *c.columns().hit_rows;
  EXPECT_EQ(hits.count(), 1u + 300u + 1u) << "the count line, the hits drawn and the line for the rest";
  EXPECT_LE(hits.handle().rows().built, kRowsInView);
  EXPECT_TRUE(c.w->find("sl-0"));
  EXPECT_EQ(c.v().search.notes, 5000u);
  c.to_end("hits", hits.handle());
  EXPECT_TRUE(c.w->find("sl-299"));
  EXPECT_FALSE(c.w->find("sl-300"));
  EXPECT_FALSE(c.w->find("sl-0"));
  EXPECT_EQ(c.text_in("sh-more"), "… 4700 more not shown");

  c.with([](VaultView& v, Cx& cx) { set_search_query(v, "tag:t5-5", cx); });
  EXPECT_EQ(c.columns().hit_rows->count(), 2u);
  EXPECT_TRUE(c.w->find("sh-0")) << "a new search starts at its top";
}

TEST(VaultColumns, FiveThousandBacklinksBuildTheRowsInView) {
  Columns c;
  const ui::ListState& right = *c.columns().right_list;
  // The outline's head and row, the backlinks' head, 300 rows and the line
  // counting the rest, the outgoing links' head.
  EXPECT_EQ(right.count(), 2u + 1u + 300u + 1u + 1u);
  EXPECT_LE(right.handle().rows().built, kRowsInView);
  EXPECT_TRUE(c.w->find("bl-0"));
  EXPECT_FALSE(c.w->find("bl-299"));
  c.to_end("right-rows", right.handle());
  EXPECT_TRUE(c.w->find("bl-299"));
  EXPECT_FALSE(c.w->find("bl-0"));
}

// Every note links to hub.md, the note open: a change of another note
// resolves that note's links alone, and the frame after it, like opening a
// note, reads the files of the backlinks rows it draws and no others.
TEST(VaultColumns, AChangeResolvesTheChangedNotesLinksAndAFrameReadsTheRowsShown) {
  Columns c;
  ASSERT_TRUE(c.w->find("bl-0"));
  EXPECT_EQ(c.v().backlinks_cache->total, 5000u);
  auto resolved = [&] { return c.v().resolver->links->resolved(); };
  auto reads = [] { return vault::io_on_this_thread().reads; };
  std::size_t before = resolved(), read = reads(), refreshes = c.v().refreshes;
  // The note keeps its title: a title, as an alias, names a note to every link.
  std::ofstream(c.root / "folder 7" / "note 3.md") << "# Note 7-3\n\nchanged [[hub]]\n\nand [[folder 1/note 1]]\n";
  c.with([](VaultView& v, Cx& cx) { poll_when_changed(v, cx); });
  ASSERT_EQ(c.v().refreshes, refreshes + 1) << "the scan found the change";
  EXPECT_EQ(resolved(), before + 2) << "the changed note's two links, and none of the other notes'";
  EXPECT_EQ(c.v().backlinks_cache->total, 5000u);
  EXPECT_LE(reads() - read, kRowsInView) << "the snippets of the rows drawn";
  EXPECT_TRUE(c.w->find("bl-0"));
  EXPECT_EQ(c.columns().trees_made, 1u) << "a note's new time keeps the Files tree";

  c.with([](VaultView& v, Cx& cx) { open_note(v, "folder 3/note 3.md", false, cx); });
  before = resolved();
  read = reads();
  c.with([](VaultView& v, Cx& cx) { open_note(v, "hub.md", false, cx); });
  EXPECT_EQ(c.v().active_tab()->path, "hub.md");
  EXPECT_EQ(resolved(), before) << "opening a note resolves nothing";
  EXPECT_LE(reads() - read, 1 + kRowsInView) << "the note, and the snippets of the rows drawn";
  EXPECT_TRUE(c.w->find("bl-0"));
  EXPECT_EQ(c.text_in("bl-0"), "note 0Some ideas #t0-0 for [[hub]].");
}

// Two notes of one folder named alike but for case stand newer first: a
// new time alone puts them in their new order.
TEST(VaultColumns, NotesNamedAlikeButForCaseFollowTheirTimes) {
  desk_test::TempHome home{"vault-ties"};
  fs::path root = home.dir() / "v";
  fs::create_directories(root / "f");
  std::ofstream(root / "f" / "A.md") << "upper\n";
  std::ofstream(root / "f" / "a.md") << "lower\n";
  auto at = [&](const char* name, int minutes) {
    fs::last_write_time(root / "f" / name, fs::file_time_type::clock::now() + std::chrono::minutes(minutes));
  };
  at("A.md", -10);
  at("a.md", -5);
  ui::test::TestApp t;
  std::optional<VaultViewEntity> view;
  ui::AppWindow& w = t.open([&](ui::AppWindow& in) { return view ? render_vault_view(*view, in) : ui::div(); }, {1200, 800});
  view = new_vault_view(root, std::nullopt, false, false, w, t.exec);
  auto order = [&] {
    w.refresh();
    t.run_until_idle();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (view->read(t.app).scan_pending && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t.run_until_idle();
    }
    w.refresh();
    t.run_until_idle();
    const VaultView& v = view->read(t.app);
    const vault::FileTree& tree = v.columns->tree;
    std::vector<std::string> out;
    for (std::size_t i : tree.root.children.at(0).items) out.push_back(tree.rows[i].path);
    return out;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"f/a.md", "f/A.md"}));
  at("A.md", -1);
  view->update(t.app, [](VaultView& v, Cx& cx) { poll_vault(v, cx); });
  EXPECT_EQ(order(), (std::vector<std::string>{"f/A.md", "f/a.md"}));
  view.reset();
}

TEST(VaultColumns, TheSwitcherScoresTheNotesOncePerQueryAndRevision) {
  Columns c;
  c.with([](VaultView& v, Cx& cx) { open_switcher(v, cx); });
  for (int i = 0; i < 3; i++) c.frame();
  c.with([](VaultView& v, Cx& cx) { move_switcher_pick(v, 1, cx); });
  EXPECT_EQ(c.v().switcher_cache->made, 1u);
  EXPECT_EQ(c.v().switcher_pick, 1u);
  EXPECT_TRUE(c.w->find("pick-13"));
  EXPECT_FALSE(c.w->find("pick-14"));
  c.with([](VaultView& v, Cx&) {
    v.switcher_input->update(*v.app, [](kit::TextInput& in, ui::Context<kit::TextInput>& cx) {
      in.set_text("note 7", cx);
    });
  });
  EXPECT_EQ(c.v().switcher_cache->made, 2u);
  EXPECT_EQ(switcher_matches(c.v()).second.front().name, "note 7");

  // Ties go to the shorter path, then to the notes' order; a note that came
  // with a change of the vault is matched in any case.
  auto names = [&](const char* query) {
    c.with([&](VaultView& v, Cx&) {
      v.switcher_input->update(*v.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& cx) {
        in.set_text(query, cx);
      });
    });
    std::vector<std::string> out;
    for (auto& r : switcher_matches(c.v()).second) out.push_back(r.path);
    return out;
  };
  EXPECT_EQ(names("NOTE 24").front(), "folder 0/note 24.md");
  EXPECT_EQ(names("note 24").size(), 14u);
  EXPECT_EQ(names("note 24")[1], "folder 1/note 24.md");
  EXPECT_TRUE(names("ÉTÉ").empty());
  // A change of the vault lowers only the notes it brought or changed.
  const std::size_t lowered = c.v().switcher_cache->notes_lowered;
  EXPECT_GE(lowered, c.v().vault->notes.size());
  std::ofstream(c.root / "Été Plans.md") << "# Summer\n";
  c.with([](VaultView& v, Cx& cx) { poll_vault(v, cx); });
  EXPECT_EQ(names("été"), (std::vector<std::string>{"Été Plans.md"}));
  EXPECT_EQ(names("ÉTÉ PL"), (std::vector<std::string>{"Été Plans.md"}));
  EXPECT_EQ(c.v().switcher_cache->notes_lowered, lowered + 1);
  std::filesystem::remove(c.root / "folder 0" / "note 24.md");
  c.with([](VaultView& v, Cx& cx) { poll_vault(v, cx); });
  EXPECT_EQ(names("note 24")[0], "folder 1/note 24.md");
  EXPECT_EQ(names("été"), (std::vector<std::string>{"Été Plans.md"}));
  EXPECT_EQ(c.v().switcher_cache->notes_lowered, lowered + 1);
  EXPECT_EQ(c.v().switcher_cache->lowered.size(), c.v().vault->notes.size());
}

}  // namespace
