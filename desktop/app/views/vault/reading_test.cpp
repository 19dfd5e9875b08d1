// The vault read in a job, in this process: the view is made at once, its
// columns say the vault is being read, and the window draws and takes keys
// until the vault is in; then the note asked for opens and what was typed
// meanwhile is answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "desktop/app/shell/keys.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "desktop/vault/links.hpp"
#include "desktop/vault/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varlith::vault_view;
using Clock = std::chrono::steady_clock;
// What this thread, the window's, has run: a frame's own work, which a busy
// machine's other processes do not lengthen as they do its wall time.
std::chrono::nanoseconds thread_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void put_note_file(const fs::path& p, std::string_view text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
}

// A window with the program's keys, and the view of one folder in it.
struct Reading {
  desk_test::TempHome home{"vault-reading"};
  fs::path root = home.dir() / "v";
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  std::optional<VaultViewEntity> view;

  Reading() {
    fs::create_directories(root);
    kit::init(t.app);
    varlith::bind_keys(t.app);
    w = &t.open([this](ui::AppWindow& in) { return view ? render_vault_view(*view, in) : ui::div(); }, {1200, 800});
  }
  ~Reading() { view.reset(); }

  void open(std::optional<std::string> note) { view = new_vault_view(root, std::move(note), false, false, *w, t.exec); }
  const VaultView& v() { return view->read(t.app); }
  void frame() {
    w->refresh();
    t.run_until_idle();
  }
  std::string search_text() { return v().search_input->read(t.app).text(); }
  // Frames until the vault, the scans and searches after it and the open
  // note's parse are in.
  void settle() {
    auto busy = [&] {
      const NoteTab* tab = v().active_tab();
      return v().scan_pending || v().search.pending || (tab && tab->reader->pending);
    };
    ASSERT_TRUE(desk_test::eventually(t, [&] {
      timed_frame();
      return !busy();
    }, std::chrono::minutes(1)));
    timed_frame();
  }
  // A frame, and the longest of those so timed, in the thread's own time.
  void timed_frame() {
    auto started = thread_time();
    frame();
    longest = std::max(longest, thread_time() - started);
  }
  std::chrono::nanoseconds longest{};
};

// 100,000 notes in 100 folders: the view is made before a note of them is
// read, draws the columns' placeholder and takes the search key and what is
// typed while they are read, and reads none of them on this, the UI thread.
// Once they are in, the note asked for is open and the Files tree lists the
// folders. A view closed while it reads them goes at once.
TEST(VaultReading, AHundredThousandNotesAreReadWhileTheWindowDrawsAndTakesKeys) {
  // Made and removed on a disk other programs write to, 100,000 files take
  // minutes; in memory, seconds. The view reads them alike.
  std::optional<desk_test::ScopedEnv> in_memory;
  if (fs::is_directory("/dev/shm")) in_memory.emplace("TMPDIR", "/dev/shm");
  desk_test::TempDir notes("vault-reading");
  in_memory.reset();
  ASSERT_TRUE(notes.ok());
  Reading r;
  r.root = notes.path();
  for (int f = 0; f < 100; f++) {
    fs::path folder = r.root / fmt::format("f{:02}", f);
    fs::create_directories(folder);
    for (int n = 0; n < 1000; n++)
      put_note_file(folder / fmt::format("n{}-{}.md", f, n),
                    n % 10 ? fmt::format("note {}\n", n) : fmt::format("see [[n{}-{}]]\n", f, n + 1));
  }
  put_note_file(r.root / "Plan.md", "the plan\n");
  vault::ThreadIo io = vault::io_on_this_thread();
  vault::LinkWork links = vault::link_work_on_this_thread();

  auto opened = Clock::now();
  r.open("Plan");
  ASSERT_FALSE(r.v().vault) << "the view waited for the vault to be read";
  r.frame();
  EXPECT_TRUE(r.w->find("reading-left"));
  EXPECT_TRUE(r.w->find("reading-center"));
  std::size_t frames = r.w->frames();
  r.t.key("ctrl-alt-f", r.w);
  r.t.type("p", r.w);
  r.frame();
  EXPECT_FALSE(r.v().vault) << "the notes were read before the keys were taken";
  EXPECT_GT(r.w->frames(), frames);
  EXPECT_EQ(r.v().sidebar_mode, SidebarMode::Search);
  EXPECT_EQ(r.search_text(), "p");
  EXPECT_TRUE(r.w->find("reading-center"));

  r.settle();
  auto read = Clock::now() - opened;
  ASSERT_TRUE(r.v().vault);
  EXPECT_EQ(r.v().vault->notes.size(), 100001u);
  EXPECT_EQ(r.v().vault->folders.size(), 100u);
  ASSERT_EQ(r.v().tabs.size(), 1u);
  EXPECT_EQ(r.v().tabs[0].path, "Plan.md");
  EXPECT_EQ(r.v().tabs[0].text, "the plan\n");
  EXPECT_FALSE(r.w->find("reading-left"));
  EXPECT_EQ(r.v().backlinks_cache->path, "Plan.md") << "the right column drawn for the note";

  vault::ThreadIo io_after = vault::io_on_this_thread();
  EXPECT_EQ(io_after.listings - io.listings, 0u) << "folders listed on the UI thread";
  EXPECT_EQ(io_after.reads - io.reads, 1u) << "files read on the UI thread: the open note alone";
  vault::LinkWork links_after = vault::link_work_on_this_thread();
  EXPECT_EQ(links_after.lookups - links.lookups, 0u);
  EXPECT_EQ(links_after.resolved - links.resolved, 0u) << "links resolved on the UI thread";

  r.frame();
  r.view->update(r.t.app, [](VaultView& v, Cx& cx) {
    v.sidebar_mode = SidebarMode::Files;
    cx.notify();
  });
  r.frame();
  EXPECT_TRUE(r.w->find("f-f00"));

  // A view closed while it reads the vault goes at once: the release
  // waits for its jobs, and the read stops.
  r.open(std::nullopt);
  r.frame();
  ASSERT_FALSE(r.v().vault);
  auto closing = Clock::now();
  r.view.reset();
  r.frame();
  EXPECT_LT(Clock::now() - closing, read / 4) << "the read took " << read.count() / 1000000 << " ms";
}

// A frame, or a key and the frame it makes, for the note of links below, in
// the window thread's own time: 10 ms in a release build, 200 ms in the
// sanitizers'; whole seconds (2.3 in a release build) where the reader lays
// out the note's one paragraph whole.
#ifdef __SANITIZE_ADDRESS__
constexpr auto kKeyAnswered = std::chrono::seconds(5);
#else
constexpr auto kKeyAnswered = std::chrono::milliseconds(100);
#endif

// A note of 1 MiB of wiki links, one paragraph the reader takes for a list
// item of 96,335 links: the keys are answered while the vault is read (and
// the query they typed once it is in), and once the note is drawn a frame
// lays out the pieces of it in view, not the whole paragraph, so a key is
// answered at once.
TEST(VaultReading, ANoteOfAMebibyteOfLinksAnswersAKeyAtOnce) {
  Reading r;
  std::string links;
  for (int i = 0; links.size() + fmt::formatted_size("[[n{}]] ", i) < (1u << 20); i++)
    links += fmt::format("[[n{}]] ", i);
  links.resize((1u << 20) - 1, ' ');
  links += "\n";
  put_note_file(r.root / "Links.md", links);

  r.open("Links");
  ASSERT_FALSE(r.v().vault) << "the view waited for the note to be read";
  r.frame();
  r.t.key("ctrl-alt-f", r.w);
  r.t.type("n7", r.w);
  r.frame();
  EXPECT_FALSE(r.v().vault) << "the note was read before the keys were taken";
  EXPECT_EQ(r.v().sidebar_mode, SidebarMode::Search);
  EXPECT_EQ(r.search_text(), "n7");

  r.settle();
  ASSERT_EQ(r.v().search_hits.size(), 1u) << "the query typed while the note was read";
  EXPECT_EQ(r.v().search_hits[0].path, "Links.md");
  ASSERT_EQ(r.v().tabs.size(), 1u);
  const ReaderState& reader = *r.v().active_tab()->reader;
  ASSERT_TRUE(reader.rows);
  EXPECT_GT(reader.blocks.size(), 40u) << "the paragraph cut into pieces";
  EXPECT_TRUE(r.w->find("rt-Links.md-0r0")) << "its first piece drawn";
  EXPECT_LT(r.longest, kKeyAnswered) << "the longest frame while the note was read and drawn";
  r.t.key("escape", r.w);
  auto started = thread_time();
  r.t.key("ctrl-alt-f", r.w);
  r.frame();
  EXPECT_LT(thread_time() - started, kKeyAnswered);
  EXPECT_TRUE(r.w->is_focused(r.v().search_input->read(r.t.app).focus_handle())) << "the key taken";
}

// Opening fails in the job as it failed before: the notice says why, and
// the graph asked for opens all the same.
TEST(VaultReading, AFolderThatCannotBeReadIsToldOnceTheJobIsIn) {
  Reading r;
  put_note_file(r.root / "file", "x");
  r.root /= "file";
  r.view = new_vault_view(r.root, std::string("Plan"), false, true, *r.w, r.t.exec);
  r.settle();
  EXPECT_FALSE(r.v().vault);
  ASSERT_TRUE(r.v().notice);
  EXPECT_EQ(*r.v().notice, fmt::format("Could not open it: {} is not a folder", r.root.string()));
  ASSERT_EQ(r.v().tabs.size(), 1u);
  EXPECT_TRUE(r.v().tabs[0].is_graph());
  EXPECT_FALSE(r.w->find("reading-center"));
}

}  // namespace
