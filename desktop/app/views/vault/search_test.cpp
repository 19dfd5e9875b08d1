// The sidebar search in this process: each query is answered in a job over
// the notes' texts as the change scan last read them, the UI thread reads
// no file for it, and only the answer to the query asked last is shown,
// whatever order the jobs end in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/test_jobs.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varlith::vault_view;

void set_time(const fs::path& p, std::int64_t seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// 40 notes of alpha lines, 10 of beta, one of both.
struct Search {
  desk_test::TempHome home{"vault-search"};
  fs::path root = home.dir() / "v";
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  std::optional<VaultViewEntity> view;

  Search() {
    for (int i = 0; i < 40; i++) write(fmt::format("a/n{:02}.md", i), "# Alpha\n\nsome alpha words\nand more ALPHA\n", 1000);
    for (int i = 0; i < 10; i++) write(fmt::format("b/n{}.md", i), "beta only\n", 1000);
    write("both.md", "alpha and beta\n", 1000);
    w = &t.open([this](ui::AppWindow& in) { return view ? render_vault_view(*view, in) : ui::div(); }, {1200, 800});
    view = new_vault_view(root, std::nullopt, false, false, *w, t.exec);
    // The vault is read in a job; the cases start from it read.
    settle();
  }
  ~Search() { view.reset(); }

  void write(const std::string& path, const std::string& text, std::int64_t seconds) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
    set_time(root / path, seconds);
  }
  const VaultView& v() { return view->read(t.app); }
  void type(const std::string& text) {
    view->update(t.app, [&](VaultView& v, Cx&) {
      v.search_input->update(t.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text(text, c); });
    });
    t.run_until_idle();
  }
  // Until the view's jobs on its own pool are in.
  void settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((v().scan_pending || v().search.pending) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t.run_until_idle();
    }
    ASSERT_FALSE(v().scan_pending || v().search.pending);
  }
  void poll() {
    t.exec.advance(ui::Millis(2000));
    t.run_until_idle();
    settle();
  }
  // The search the Parts describe, over the files as they are now.
  std::vector<vault::NoteHit> on_disk(const std::string& q) { return vault::search_vault(*v().vault, q); }
  std::size_t notes_of(const std::vector<vault::NoteHit>& hits) {
    std::set<std::string> paths;
    for (const auto& h : hits) paths.insert(h.path);
    return paths.size();
  }
};

// A keystroke reads no file on the UI thread: the first search has the
// scan read the notes in its job, later ones search what it read, and a
// file changed on disk is searched as it was until the poll's scan reads it
// (it alone) again.
TEST(VaultSearch, AnswersComeFromTheTextsTheScanKeepsUpToDate) {
  Search s;
  // Files read and folders listed on this, the UI thread, by one query
  // from its keystroke to its answer shown.
  auto ask = [&](const std::string& q) {
    vault::ThreadIo before = vault::io_on_this_thread();
    s.type(q);
    s.settle();
    vault::ThreadIo after = vault::io_on_this_thread();
    return after.reads - before.reads + after.listings - before.listings;
  };
  EXPECT_EQ(ask("alpha"), 0u);
  auto alpha = s.on_disk("alpha");
  ASSERT_EQ(alpha.size(), 40u * 3 + 1);
  EXPECT_EQ(s.v().search_hits, alpha);
  EXPECT_EQ(s.v().search.rows, alpha.size());
  EXPECT_EQ(s.v().search.notes, 41u);
  ASSERT_TRUE(s.v().scan && s.v().scan->texts);
  EXPECT_EQ(s.v().scan->reads, 51u) << "every note read once, in the scan's job";
  std::size_t scans = s.v().scans;
  EXPECT_EQ(ask("beta"), 0u);
  EXPECT_EQ(s.v().search_hits, s.on_disk("beta"));
  EXPECT_EQ(s.v().scans, scans) << "the vault as the scan left it: no scan for a keystroke";

  s.write("b/n3.md", "now gamma\n", 2000);
  EXPECT_EQ(ask("gamma"), 0u);
  EXPECT_TRUE(s.v().search_hits.empty()) << "the texts as the last scan read them";
  EXPECT_EQ(s.on_disk("gamma").size(), 1u);
  s.poll();
  EXPECT_EQ(s.v().scan->reads, 1u) << "only the changed note read again";
  EXPECT_EQ(ask("gamma "), 0u);
  EXPECT_EQ(s.v().search_hits, (std::vector<vault::NoteHit>{{"b/n3.md", "now gamma", 0}}));
  EXPECT_EQ(ask("beta"), 0u);
  EXPECT_EQ(s.v().search_hits, s.on_disk("beta"));
  EXPECT_EQ(s.v().search.notes, 10u);

  // A save by the view has the next search bring the texts up to it first.
  s.view->update(s.t.app, [](VaultView& v, Cx& cx) { open_note(v, "b/n4.md", false, cx); });
  s.view->update(s.t.app, [](VaultView& v, Cx& cx) {
    v.tabs[0].text = "delta now\n";
    save_tab_text(v, "b/n4.md", cx);
  });
  EXPECT_EQ(ask("delta"), 0u);
  EXPECT_EQ(s.v().search_hits, (std::vector<vault::NoteHit>{{"b/n4.md", "delta now", 0}}));
}

// The answers of jobs that end late, after a newer query was asked, are
// dropped: both when the job ran before the newer query and when it ran
// after it. An input that empties the hits drops what was asked before.
TEST(VaultSearch, AnOlderSearchsLateAnswerDoesNotReplaceANewerOne) {
  Search s;
  s.type("both");
  s.settle();
  ASSERT_EQ(s.v().search_hits.size(), 1u);
  auto pool = std::make_shared<ManualPool>();
  s.view->update(s.t.app, [&](VaultView& v, Cx&) { v.jobs = pool; });
  auto alpha = s.on_disk("alpha"), beta = s.on_disk("beta");
  // alpha's job answers before beta is asked; its answer is applied after.
  s.type("alpha");
  ASSERT_EQ(pool->queued.size(), 1u);
  pool->run(0);
  s.view->update(s.t.app, [](VaultView& v, Cx& cx) { internal::search_now(v, "beta", cx); });
  s.t.run_until_idle();
  EXPECT_EQ(s.v().search_hits.size(), 1u) << "alpha's late answer is not shown";
  EXPECT_TRUE(s.v().search.pending);
  ASSERT_EQ(pool->queued.size(), 1u);
  pool->run(0);
  s.t.run_until_idle();
  EXPECT_EQ(s.v().search_hits, beta);
  EXPECT_FALSE(s.v().search.pending);

  // Asked in turn, answered in the other order.
  s.type("alpha");
  s.type("alpha and");
  ASSERT_EQ(pool->queued.size(), 2u);
  pool->run(1);
  s.t.run_until_idle();
  auto both = s.on_disk("alpha and");
  EXPECT_EQ(s.v().search_hits, both);
  pool->run(0);
  s.t.run_until_idle();
  EXPECT_EQ(s.v().search_hits, both) << "the older query's answer comes last and is dropped";

  // One character empties the hits at once; the query before it stays unanswered.
  s.type("beta");
  s.type("b");
  EXPECT_TRUE(s.v().search_hits.empty());
  EXPECT_FALSE(s.v().search.pending);
  pool->run(0);
  s.t.run_until_idle();
  EXPECT_TRUE(s.v().search_hits.empty());
  EXPECT_TRUE(pool->queued.empty());
}

// A query of many rows keeps those the column draws and counts the rest.
TEST(VaultSearch, AnAnswerKeepsTheRowsDrawnAndCountsTheRest) {
  Search s;
  for (int i = 0; i < 300; i++) s.write(fmt::format("c/m{:03}.md", i), "alpha one\nalpha two\n", 1000);
  s.poll();
  s.type("alpha");
  s.settle();
  auto alpha = s.on_disk("alpha");
  ASSERT_EQ(alpha.size(), 40u * 3 + 1 + 600);
  EXPECT_EQ(s.v().search_hits, std::vector<vault::NoteHit>(alpha.begin(), alpha.begin() + 300));
  EXPECT_EQ(s.v().search.rows, alpha.size());
  EXPECT_EQ(s.v().search.notes, s.notes_of(alpha));
}

// A query waits for the scan that reads the texts; when the folder cannot
// be read the query is answered with no hits and the notice says why.
TEST(VaultSearch, AQueryWhoseScanFailsIsAnsweredWithNothing) {
  Search s;
  fs::remove_all(s.root);
  s.type("alpha");
  s.settle();
  EXPECT_TRUE(s.v().search_hits.empty());
  EXPECT_FALSE(s.v().search.pending);
  ASSERT_TRUE(s.v().notice);
  EXPECT_TRUE(s.v().notice->starts_with("Could not read the vault: reading ")) << *s.v().notice;
}

}  // namespace
