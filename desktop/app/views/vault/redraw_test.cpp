// A redraw of the vault view with nothing changed, in this process: it
// parses no text (the note's blocks and inline spans, its embeds' blocks and
// sections, its Markdown) and builds no link lookups; a change parses again
// what it changed. And the poll that finds the disk as it was refreshes
// nothing on the UI thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/test_jobs.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "desktop/vault/links.hpp"
#include "desktop/vault/md/inline.hpp"
#include "desktop/vault/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varlith::vault_view;

struct Redraw {
  desk_test::TempHome home{"vault-redraw"};
  fs::path root = home.dir() / "v";
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  std::optional<VaultViewEntity> view;

  Redraw() {
    fs::create_directories(root);
    std::ofstream(root / "a.md") << "---\ntags: [x]\n---\n# Plan with [[b]] and #tag\n\n"
                                    "Some *text* in **Markdown**.\n\n"
                                    "- one [[b#Part]]\n- two ==marked== #other\n\n"
                                    "> [!note] A callout\n> with [[nowhere]] inside\n\n"
                                    "![[b#Part]]\n\n![[b]]\n\n![[c]]\n";
    std::ofstream(root / "b.md") << "# Intro\n\nfirst\n\n# Part\n\nthe part, see [[a]]\n";
    std::ofstream(root / "c.md") << "plain words\n";
    w = &t.open([this](ui::AppWindow& in) { return view ? render_vault_view(*view, in) : ui::div(); }, {1200, 800});
    view = new_vault_view(root, std::string("a"), false, false, *w, t.exec);
    frame();
  }
  ~Redraw() { view.reset(); }

  // A frame, once the view's change scan in its job is in.
  void frame() {
    w->refresh();
    t.run_until_idle();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (v().scan_pending && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t.run_until_idle();
    }
    w->refresh();
    t.run_until_idle();
  }
  const VaultView& v() { return view->read(t.app); }
  // The Markdown the frame drew, by element id, as each was parsed.
  std::map<std::string, std::shared_ptr<const kit::MdDocument>> markdown() {
    std::map<std::string, std::shared_ptr<const kit::MdDocument>> out;
    for (const auto& n : w->nodes())
      if (n.element->id_.starts_with("md-")) out[n.element->id_] = kit::markdown_document(*w, n.element->id_);
    return out;
  }
};

TEST(VaultRedraw, ARedrawWithNothingChangedParsesNothing) {
  Redraw r;
  ASSERT_TRUE(r.w->find("em-a.md-4")) << "the embeds are drawn";
  EXPECT_TRUE(r.w->find("bl-0")) << "and the right column with them";
  auto drawn = r.markdown();
  ASSERT_FALSE(drawn.empty());
  std::size_t parses = vault::md::parse_count();
  std::size_t lookups = r.v().resolver->made;
  for (int i = 0; i < 3; i++) r.frame();
  EXPECT_EQ(vault::md::parse_count(), parses) << "no text parsed again";
  EXPECT_EQ(r.v().resolver->made, lookups) << "no link lookups built again";
  EXPECT_EQ(r.markdown(), drawn) << "each Markdown block parsed once";

  // An edit parses the note again; its embeds stay as they were read.
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) {
    v.tabs[0].text += "\nmore\n";
    cx.notify();
  });
  r.frame();
  EXPECT_GT(vault::md::parse_count(), parses);
  parses = vault::md::parse_count();
  r.frame();
  EXPECT_EQ(vault::md::parse_count(), parses);

  // A new revision with the same notes and files keeps the lookups; a note
  // that comes builds them again once.
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) {
    v.revision++;
    cx.notify();
  });
  r.frame();
  EXPECT_EQ(r.v().resolver->made, lookups);
  std::ofstream(r.root / "d.md") << "new\n";
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) { poll_vault(v, cx); });
  r.frame();
  r.frame();
  EXPECT_EQ(r.v().resolver->made, lookups + 1);
}

// The poll's two seconds on the test clock, and the scan's job answered.
void poll(Redraw& r) {
  r.t.exec.advance(ui::Millis(2000));
  r.t.run_until_idle();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (r.v().scan_pending && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.t.run_until_idle();
  }
  ASSERT_FALSE(r.v().scan_pending);
}

// The paths of the Files tree's rows.
std::vector<std::string> tree_paths(const VaultView& v) {
  std::vector<std::string> out;
  for (const auto& row : internal::files_of(v).rows) out.push_back(row.path);
  return out;
}

// The poll's scan walks the disk, reads and brings the link index to what
// it found in its job: the UI thread lists no folder, reads no file and
// resolves no link for it, and takes what it found only when it found a
// change (a new note here, which it does not read either).
TEST(VaultRedraw, TheQuietPollRefreshesNothingOnTheUiThread) {
  Redraw r;
  vault::ThreadIo io = vault::io_on_this_thread();
  vault::LinkWork links = vault::link_work_on_this_thread();
  ASSERT_EQ(r.v().backlinks_cache->total, 1u) << "b links to a";
  std::size_t refreshes = r.v().refreshes;
  std::uint64_t revision = r.v().revision;
  std::size_t scans = r.v().scans;
  for (int i = 0; i < 3; i++) poll(r);
  EXPECT_EQ(r.v().scans, scans + 3);
  EXPECT_EQ(r.v().refreshes, refreshes) << "the disk as it was: the vault is not refreshed";
  EXPECT_EQ(r.v().revision, revision);
  EXPECT_EQ(vault::io_on_this_thread().listings, io.listings) << "no folder listed on the UI thread";
  EXPECT_EQ(vault::io_on_this_thread().reads, io.reads) << "no file read on the UI thread";

  std::ofstream(r.root / "d.md") << "new [[a]]\n";
  poll(r);
  EXPECT_EQ(r.v().refreshes, refreshes + 1);
  EXPECT_TRUE(r.v().vault->notes.contains("d.md"));
  EXPECT_GT(r.v().revision, revision);
  EXPECT_EQ(r.v().scan->reads, 1u) << "the new note, read in the scan's job";
  poll(r);
  EXPECT_EQ(r.v().refreshes, refreshes + 1);
  EXPECT_EQ(vault::io_on_this_thread().listings, io.listings);

  // A note's new time alone is a change.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (r.root / "c.md").c_str(), times, 0), 0);
  poll(r);
  EXPECT_EQ(r.v().refreshes, refreshes + 2);

  r.frame();
  EXPECT_EQ(r.v().backlinks_cache->total, 2u) << "the new note's link, in the index its job built";
  EXPECT_EQ(tree_paths(r.v()), (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md"}));
  EXPECT_TRUE(r.w->find("n-d.md"));
  EXPECT_EQ(vault::io_on_this_thread().listings, io.listings);
  EXPECT_EQ(vault::link_work_on_this_thread().resolved, links.resolved) << "no link resolved on the UI thread";
  EXPECT_EQ(vault::link_work_on_this_thread().lookups, links.lookups) << "no lookups built on the UI thread";
}

// A scan whose answer comes after the view changed the vault itself (a new
// note) only gives the next scan its start, and that scan starts at once:
// the note made here and the notes that came on disk meanwhile are all in
// the vault, its tree and its link index once it is in.
TEST(VaultRedraw, NotesThatComeWhileTheScanRunsAreNotLost) {
  Redraw r;
  auto pool = std::make_shared<ManualPool>();
  r.view->update(r.t.app, [&](VaultView& v, Cx&) { v.jobs = pool; });
  std::ofstream(r.root / "d.md") << "[[a]]\n";
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) { poll_when_changed(v, cx); });
  ASSERT_EQ(pool->queued.size(), 1u);
  pool->run(0);  // its walk saw d.md, and no more
  std::optional<std::string> made;
  r.view->update(r.t.app, [&](VaultView& v, Cx& cx) { made = create_note_here(v, "made", cx); });
  ASSERT_TRUE(made);
  std::ofstream(r.root / "e.md") << "see [[a]]\n";
  r.t.run_until_idle();
  ASSERT_EQ(pool->queued.size(), 1u) << "the scan starts again at once";
  EXPECT_NE(r.v().resolver->revision, std::optional<std::uint64_t>(r.v().revision)) << "its index is not the vault's";
  pool->run(0);
  r.t.run_until_idle();
  EXPECT_TRUE(pool->queued.empty());
  EXPECT_FALSE(r.v().scan_pending);
  EXPECT_EQ(r.v().resolver->revision, std::optional<std::uint64_t>(r.v().revision));
  for (const std::string& path : {std::string("d.md"), std::string("e.md"), *made})
    EXPECT_TRUE(r.v().vault->notes.contains(path)) << path;
  EXPECT_EQ(tree_paths(r.v()), (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md", "e.md", *made}));
  EXPECT_EQ(internal::link_index(r.v()).backlinks("a.md").total, 3u) << "b, d and e link to a";
}

// A note renamed here is in the vault, its tree and the switcher in the
// frame the rename asks for, with no folder listed on the UI thread; a note
// another program changed meanwhile is left to the scan, which then reads
// it again into its open tab.
TEST(VaultRedraw, AnOwnRenameShowsAtOnceAndAChangeFromOutsideMeanwhileIsNotLost) {
  Redraw r;
  auto pool = std::make_shared<ManualPool>();
  r.view->update(r.t.app, [&](VaultView& v, Cx& cx) {
    v.jobs = pool;
    open_note(v, "b.md", true, cx);
    open_note(v, "c.md", true, cx);
  });
  r.frame();
  std::ofstream(r.root / "b.md") << "changed elsewhere #later\n";
  struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (r.root / "b.md").c_str(), later, 0), 0);
  std::size_t listed = vault::io_on_this_thread().listings;
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) {
    begin_title_edit(v, cx);
    commit_title_edit(v, "c renamed", cx);
    open_switcher(v, cx);
  });
  r.w->refresh();
  r.t.run_until_idle();
  EXPECT_EQ(vault::io_on_this_thread().listings, listed) << "no folder listed on the UI thread";
  ASSERT_EQ(pool->queued.size(), 1u) << "the scan waits in its job";
  EXPECT_EQ(r.v().active_tab()->path, "c renamed.md");
  EXPECT_EQ(tree_paths(r.v()), (std::vector<std::string>{"a.md", "b.md", "c renamed.md"}));
  EXPECT_TRUE(r.w->find("n-c renamed.md"));
  EXPECT_FALSE(r.w->find("n-c.md"));
  std::vector<std::string> picks;
  for (const auto& m : switcher_matches(r.v()).second) picks.push_back(m.path);
  EXPECT_NE(std::find(picks.begin(), picks.end(), "c renamed.md"), picks.end());
  EXPECT_EQ(std::find(picks.begin(), picks.end(), "c.md"), picks.end());
  EXPECT_EQ(r.v().tabs.at(1).text, "# Intro\n\nfirst\n\n# Part\n\nthe part, see [[a]]\n");
  while (!pool->queued.empty()) {
    pool->run(0);
    r.t.run_until_idle();
  }
  EXPECT_EQ(r.v().tabs.at(1).text, "changed elsewhere #later\n") << "the open tab follows its note";
  EXPECT_EQ(r.v().vault->notes.at("b.md").tags, std::vector<std::string>{"later"});
  EXPECT_TRUE(r.v().vault->notes.contains("c renamed.md"));
  EXPECT_FALSE(r.v().vault->notes.contains("c.md"));
}

// The poll's job, with nothing changed since the walk before, walks
// nothing: the kernel tells of every change in the vault's folders, and
// the next poll finds it.
TEST(VaultRedraw, AQuietPollsJobWalksNothingAndTheNextPollFindsAChange) {
  Redraw r;
  auto pool = std::make_shared<ManualPool>();
  r.view->update(r.t.app, [&](VaultView& v, Cx&) { v.jobs = pool; });
  // The folders the poll's job listed.
  auto poll_here = [&] {
    std::size_t before = vault::io_on_this_thread().listings;
    r.view->update(r.t.app, [](VaultView& v, Cx& cx) { poll_when_changed(v, cx); });
    while (!pool->queued.empty()) {
      pool->run(0);
      r.t.run_until_idle();
    }
    return vault::io_on_this_thread().listings - before;
  };
  auto has = [&](const char* path) { return r.v().vault->notes.contains(path); };
  // A folder is watched after the walk that found it, so the walk after that one looks again.
  poll_here();
  poll_here();
  EXPECT_EQ(poll_here(), 0u) << "nothing changed: no folder listed";
  fs::create_directories(r.root / "new");
  std::ofstream(r.root / "new" / "n.md") << "[[a]]\n";
  EXPECT_GT(poll_here(), 0u);
  EXPECT_TRUE(has("new/n.md"));
  poll_here();
  EXPECT_EQ(poll_here(), 0u);
  std::ofstream(r.root / "new" / "m.md") << "m\n";
  poll_here();
  EXPECT_TRUE(has("new/m.md")) << "a note in the new folder";
  fs::rename(r.root / "c.md", r.root / "new" / "c2.md");
  poll_here();
  EXPECT_FALSE(has("c.md"));
  EXPECT_TRUE(has("new/c2.md"));
  fs::remove_all(r.root / "new");
  poll_here();
  EXPECT_FALSE(has("new/n.md")) << "a folder removed";
  EXPECT_EQ(r.v().vault->folders, std::vector<std::string>{});
}

// Frames until the active note's parse in its job is in.
void laid_out(Redraw& r) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (r.v().active_tab()->reader->pending && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.t.run_until_idle();
  }
  ASSERT_FALSE(r.v().active_tab()->reader->pending);
  r.frame();
}

// A long note is parsed in a job: until it is in, the pane says it is
// being laid out and the view answers (here the switcher opens and closes);
// then the blocks are drawn, the same blocks the parse on the UI thread
// makes. A short note is parsed at once.
TEST(VaultRedraw, ALongNoteIsParsedOffTheUiThread) {
  Redraw r;
  std::string text = "# Long\n\n";
  while (text.size() < 200000) text += "A paragraph with **bold** words, [[a]] and #tag.\n\n";
  std::ofstream(r.root / "long.md") << text;
  poll(r);
  EXPECT_EQ(r.v().active_tab()->reader->jobs, 0u) << "the short note was parsed in the frame";
  // The job waits for the pool's two threads until the test lets them go
  // (at the latest when it ends, before the view and its pool).
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> open = p.get_future().share();
    bool done = false;
    void release() {
      if (!done) p.set_value();
      done = true;
    }
    ~Gate() { release(); }
  } gate;
  r.view->update(r.t.app, [&](VaultView& v, Cx&) {
    for (int i = 0; i < 2; i++) v.embeds->pool->submit([open = gate.open] { open.wait(); });
  });
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) { open_note(v, "long.md", false, cx); });
  r.frame();
  const ReaderState& reader = *r.v().active_tab()->reader;
  EXPECT_EQ(reader.jobs, 1u);
  EXPECT_TRUE(reader.pending);
  EXPECT_TRUE(r.w->find("laying-out"));
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) { open_switcher(v, cx); });
  r.frame();
  EXPECT_TRUE(r.v().switcher_input) << "the view answers while the note is parsed";
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) { dismiss_overlays(v, cx); });
  r.frame();
  EXPECT_TRUE(r.w->find("laying-out"));
  gate.release();
  laid_out(r);
  EXPECT_FALSE(r.w->find("laying-out"));
  EXPECT_TRUE(r.w->find("rt-long.md-0h")) << "the note's heading drawn";
  EXPECT_EQ(reader.jobs, 1u) << "one job for the text";
  ReaderParse here = parse_for_reader(text);
  EXPECT_EQ(reader.blocks, here.blocks);
  EXPECT_EQ(reader.continued, here.continued);
  EXPECT_EQ(reader.front_matter, here.front_matter);
}

// A long note read and in the editor: a frame lays out what is in view of
// it, not all of it. Read, its long paragraph is drawn a piece at a time
// and the heading after it is still found; in the editor, the rows the
// pane holds, from the note's start.
TEST(VaultRedraw, ALongNoteIsLaidOutAsFarAsItIsShown) {
  Redraw r;
  std::string text;
  while (text.size() < 300000) text += "many words of one long paragraph ";
  text += "\n\n# End\n\n";
  for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i) + "\n";
  std::ofstream(r.root / "long.md") << text;
  poll(r);
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) { open_note(v, "long.md", false, cx); });
  r.frame();
  laid_out(r);
  auto drawn = [&](std::string_view prefix, std::string_view suffix = "") {
    std::vector<std::string> ids;
    for (const auto& n : r.w->nodes())
      if (n.element->id_.starts_with(prefix) && n.element->id_.ends_with(suffix)) ids.push_back(n.element->id_);
    return ids;
  };
  auto pieces = drawn("md-long.md-");
  EXPECT_GE(pieces.size(), 1u);
  EXPECT_GT(r.v().active_tab()->reader->blocks.size(), 18u) << "the paragraph cut into pieces";
  EXPECT_LE(pieces.size(), 8u) << "only the pieces in view";
  EXPECT_LT(r.t.app.text().cached_lines(), 1500u) << "lines shaped for the frame";
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) {
    jump_to_heading(v, "End");
    cx.notify();
  });
  r.frame();
  r.frame();
  EXPECT_EQ(drawn("rt-long.md-", "h").size(), 1u) << "the heading after the paragraph";

  r.view->update(r.t.app, [](VaultView& v, Cx& cx) { toggle_mode(v, cx); });
  r.frame();
  r.frame();
  const NoteTab& tab = *r.v().active_tab();
  ASSERT_TRUE(tab.editing && tab.editor);
  EXPECT_EQ(tab.editor->read(r.t.app).caret(), 0u) << "the editor opens at the note's start";
  EXPECT_LT(tab.editor->read(r.t.app).rows_shown(), 100) << "the rows of the pane";
  EXPECT_LT(r.t.app.text().cached_lines(), 1500u) << "lines shaped for the editor's frame";
}

}  // namespace
