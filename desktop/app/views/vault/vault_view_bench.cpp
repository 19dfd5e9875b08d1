// The vault view's costs on 5,000 notes of 4 KB in 200 folders (or the
// count VAULT_BENCH_NOTES gives), each linking to one note: opening a note as
// a click does, and that note every note links to; the UI thread's part of
// a poll (taking the job's answer and the frames it asks for) that finds
// nothing, one changed note or one new note, each beside its job's time
// (the walk, and the link index and Files tree brought to what it found);
// the quiet poll's scan in its job and the whole walk a poll makes where
// the kernel's notifications are not to be had (each beside `find` over
// the folder), the refresh asked for now and a note renamed here (each the
// UI thread's part and the time to its answer), one search
// keystroke (the UI thread's part, and the time to its answer beside
// `grep -ril` in the same rounds) and the search of every file it replaced, the switcher's rows for one keystroke
// (and for the first after the vault changed),
// and saving a 1 MiB note (beside `cp`). The view's scans and searches run
// in jobs the benchmark runs itself, so each part is timed on its own.
// Then whole headless frames (build, layout, prepaint, paint): the 1 MiB
// note of one word, a 13 MB note of lines and a 10 MB line, each read and
// in the editor, the expanded Files tree, the Tags mode, the
// switcher open, the search results of a word in every note, the
// backlinks of a note every note links to, a note of 50 embeds cold and
// cached, a redraw with nothing changed of a 4 KB note and of a 16 KB note
// of links, tags and emphasis; and the graph's layout at 300, 2,000 and
// 2,001 notes (run in a job, off the UI thread).
// p50 and p99 are printed beside a 16.7 ms frame, and for each kind of
// frame the first one (what opening it costs) beside them, and for a note
// parsed in a job the frame that first draws its blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/test_jobs.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/ui/render/atlas.hpp"
#include "desktop/ui/render/scene.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varlith::vault_view;
using Clock = std::chrono::steady_clock;

// 25 notes a folder, 200 folders unless VAULT_BENCH_NOTES asks for another
// count of notes (50000: ten times as many).
int folders() {
  const char* notes = std::getenv("VAULT_BENCH_NOTES");
  int n = notes ? std::atoi(notes) : 0;
  return n >= 25 ? n / 25 : 200;
}

struct Fixture {
  std::shared_ptr<ManualPool> pool = std::make_shared<ManualPool>();
  fs::path root = kelm::testkit::tempDir("vault-bench");
  ui::test::TestApp t;
  ui::AppWindow* w = nullptr;
  std::optional<VaultViewEntity> view;

  Fixture() {
    std::string body;
    while (body.size() < 4000) body += "Some words of a note about plans, ideas and [[links]] with #tags.\n";
    for (int f = 0; f < folders(); f++)
      for (int n = 0; n < 25; n++) {
        fs::path p = root / fmt::format("folder {}", f) / fmt::format("note {}.md", n);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "# Note " << f << "-" << n << "\n" << body;
      }
    std::ofstream(root / "big.md") << std::string(1 << 20, 'x');
    {
      std::ofstream huge(root / "huge.md");
      for (int i = 0; huge.tellp() < 13 << 20; i++) huge << "Line " << i << " of a long log, with some words in it.\n";
    }
    std::ofstream(root / "line.md") << std::string(10 << 20, 'y');
    std::ofstream(root / "links.md") << "# Links\n";
    {
      // Written whole before the vault is opened, so the first poll finds no change.
      std::ofstream rich(root / "rich.md");
      for (int i = 0; rich.tellp() < 16 << 10; i++)
        rich << "A **bold** line with [[folder " << i % 200 << "/note 2|a link]], #tag" << i % 40
             << ", ==marked== and `code` and *more*.\n\n";
      std::ofstream embeds(root / "embeds.md");
      for (int i = 0; i < 50; i++) embeds << "![[folder " << i << "/note 1]]\n\n";
    }
    w = &t.open([this](ui::AppWindow& in) { return view ? render_vault_view(*view, in) : ui::div(); }, {1200, 800});
    view = new_vault_view(root, std::string("big.md"), false, false, *w, t.exec);
    with([&](VaultView& v, Cx&) { v.jobs = pool; });
  }
  // The jobs the view asked for, run, and their answers taken.
  void settle() {
    t.run_until_idle();
    while (!pool->queued.empty()) {
      pool->run(0);
      t.run_until_idle();
    }
  }
  ~Fixture() {
    view.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  template <class F>
  void with(F f) {
    view->update(t.app, [&](VaultView& v, Cx& cx) { f(v, cx); });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The notes count for the table of every view's frames: a second run at
// ten times as many stands under the first.
const bool sized = [] {
  benchmark::AddCustomContext("size", fmt::format("notes:{}", folders() * 25));
  return true;
}();

// Each round's time, and its p50 and p99 as counters.
template <class Setup, class Run>
void timed(benchmark::State& state, Setup setup, Run run) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    setup();
    state.ResumeTiming();
    auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["frame_ms"] = 16.7;
}

void run_program(std::vector<std::string> argv) {
  using namespace std::chrono_literals;
  auto r = kelm::run({.argv = std::move(argv), .timeout = 60000ms, .max_output = 64 << 20});
  benchmark::DoNotOptimize(r);
}

// One frame of the view as the test app draws it.
void frame(Fixture& f) {
  static ui::Atlas mono(ui::Atlas::Format::alpha8, 2048), color(ui::Atlas::Format::rgba8, 2048);
  ui::Scene scene;
  f.w->draw(scene, mono, color);
  benchmark::DoNotOptimize(scene);
}

// The view set up for one kind of frame, then framed.
void BM_Frame(benchmark::State& state, std::function<void(VaultView&, Cx&)> setup, bool cold) {
  auto& f = fixture();
  f.with([&](VaultView& v, Cx& cx) {
    dismiss_overlays(v, cx);
    v.expanded_folders.clear();
    v.sidebar_mode = SidebarMode::Files;
    for (auto& t : v.tabs) t.editing = false;
    // A note of 4 KB unless the case opens its own.
    open_note(v, "folder 0/note 0.md", false, cx);
    setup(v, cx);
  });
  f.settle();
  auto t0 = Clock::now();
  frame(f);
  double first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // A long note's parse runs in a job: the frame that draws its result is
  // the first of its blocks.
  auto pending = [&] {
    bool p = false;
    f.with([&](VaultView& v, Cx&) { p = v.active_tab() && v.active_tab()->reader->pending; });
    return p;
  };
  bool parsed_in_job = pending();
  while (pending()) f.t.run_until_idle();
  double swapped = 0;
  if (parsed_in_job) {
    auto t1 = Clock::now();
    frame(f);
    swapped = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  }
  timed(state, [&] { if (cold) f.with([](VaultView& v, Cx&) { v.embeds->notes.clear(); }); }, [&] { frame(f); });
  state.counters["first_ms"] = first;
  if (parsed_in_job) state.counters["parsed_frame_ms"] = swapped;
}

void open_big(VaultView& v, Cx& cx) { open_note(v, "big.md", false, cx); }

// Opening a note as a click does: the note read, its frame built and drawn
// (the frames the window draws while the view settles, then one more), the
// note each round one not shown just before, so nothing of the last frame
// is the new note's. With `backlinks` every other round opens the note every
// note links to.
void open_rounds(benchmark::State& state, bool backlinks) {
  auto& f = fixture();
  f.with([](VaultView& v, Cx& cx) {
    dismiss_overlays(v, cx);
    v.sidebar_mode = SidebarMode::Files;
    for (auto& t : v.tabs) t.editing = false;
  });
  f.settle();
  frame(f);
  std::vector<double> ms;
  std::uint64_t built = 0;
  int round = 0;
  for (auto _ : state) {
    round++;
    std::string path = fmt::format("folder {}/note {}.md", round % folders(), round % 25);
    if (backlinks) {
      f.with([&](VaultView& v, Cx& cx) { open_note(v, path, false, cx); });
      f.settle();
      frame(f);
      path = "links.md";
    }
    auto frames = f.w->frames();
    auto t0 = Clock::now();
    f.with([&](VaultView& v, Cx& cx) { open_note(v, path, false, cx); });
    f.settle();
    frame(f);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    built += f.w->frames() - frames;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["frame_ms"] = 16.7;
  state.counters["frames"] = double(built) / double(ms.size());
}
void BM_OpenNote(benchmark::State& state) { open_rounds(state, false); }
void BM_OpenBacklinks(benchmark::State& state) { open_rounds(state, true); }

// A graph of n notes, each linking to the next two.
vault::LinkGraph graph_of(std::size_t n) {
  vault::LinkGraph g;
  for (std::size_t i = 0; i < n; i++) g.nodes.push_back(fmt::format("n{}.md", i));
  for (std::size_t i = 0; i + 2 < n; i++) g.edges.push_back({i, i + 1}), g.edges.push_back({i, i + 2});
  return g;
}

void BM_GraphLayout(benchmark::State& state) {
  auto g = graph_of(std::size_t(state.range(0)));
  timed(state, [] {}, [&] { benchmark::DoNotOptimize(lay_out_graph(g, 1)); });
}

// One job of the view's pool, run here, and what the UI thread does with
// its answer: the time of each.
struct Split {
  double job_ms = 0, apply_ms = 0;
};
Split run_jobs(Fixture& f) {
  Split out;
  while (!f.pool->queued.empty()) {
    auto t0 = Clock::now();
    f.pool->run(0);
    auto t1 = Clock::now();
    f.t.run_until_idle();
    auto t2 = Clock::now();
    out.job_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.apply_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  return out;
}

// p50 and p99 of the rounds' times under a name.
void percentiles(benchmark::State& state, std::vector<double> ms, const std::string& name) {
  std::sort(ms.begin(), ms.end());
  state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
  state.counters[name + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The UI thread's part of a poll: starting the scan, and taking its answer
// (for a quiet poll, that nothing changed); the scan runs in its job. `act`
// is what asks for the scan (the poll's by default); without `on_ui_thread`
// the row is the time to the answer taken, the job's included.
template <class Setup, class Act>
void split_rounds(benchmark::State& state, Setup setup, Act act, bool on_ui_thread) {
  auto& f = fixture();
  f.settle();
  std::vector<double> ui_thread, answer, job;
  auto refreshes = [&] {
    std::size_t n = 0;
    f.with([&](VaultView& v, Cx&) { n = v.refreshes; });
    return n;
  };
  std::size_t refreshed = refreshes();
  for (auto _ : state) {
    setup();
    auto t0 = Clock::now();
    f.with([&](VaultView& v, Cx& cx) { act(v, cx); });
    double asked = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    Split s = run_jobs(f);
    answer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ui_thread.push_back(asked + s.apply_ms);
    job.push_back(s.job_ms);
  }
  std::vector<double>& row = on_ui_thread ? ui_thread : answer;
  std::sort(row.begin(), row.end());
  std::sort(job.begin(), job.end());
  state.counters["p50_ms"] = row[row.size() / 2];
  state.counters["p99_ms"] = row[std::min(row.size() - 1, row.size() * 99 / 100)];
  state.counters["frame_ms"] = 16.7;
  state.counters["scan_job_ms"] = job[job.size() / 2];
  // Of the rounds, those whose poll found a change.
  state.counters["found"] = double(refreshes() - refreshed) / double(state.iterations());
}

template <class Setup>
void poll_rounds(benchmark::State& state, Setup setup) {
  split_rounds(state, setup, [](VaultView& v, Cx& cx) { poll_when_changed(v, cx); }, true);
}

void BM_PollQuiet(benchmark::State& state) { poll_rounds(state, [] {}); }

// The scan in a poll's job, each round beside `find` over the folder: with
// `watched`, as the app's quiet poll runs it (the view's notifications of
// the folders say nothing changed); without, the whole walk, as the first
// poll after opening and every poll of a folder the notifications cannot
// be trusted for run it.
void scan_rounds(benchmark::State& state, bool watched) {
  auto& f = fixture();
  // The walks a watch makes while it comes to stand over every folder.
  for (int i = 0; i < 3; i++) {
    f.with([](VaultView& v, Cx& cx) { poll_when_changed(v, cx); });
    f.settle();
  }
  std::vector<double> find;
  std::size_t listed = vault::io_on_this_thread().listings;
  timed(
      state,
      [&] {
        auto t0 = Clock::now();
        run_program({"find", f.root.string()});
        find.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      },
      [&] {
        f.with([&](VaultView& v, Cx&) {
          benchmark::DoNotOptimize(vault::scan_vault(f.root, v.scan, v.search.texts, watched ? v.watch.get() : nullptr));
        });
      });
  percentiles(state, find, "find");
  // Folders listed a round: none when the watch says nothing changed.
  state.counters["listed"] = double(vault::io_on_this_thread().listings - listed) / double(state.iterations());
}
void BM_PollQuietScanBeside(benchmark::State& state) { scan_rounds(state, true); }
void BM_FullScanBeside(benchmark::State& state) { scan_rounds(state, false); }

// A poll that finds one changed note, not open: read in the job, its entry
// taken here.
void BM_PollOneChanged(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  poll_rounds(state, [&] { std::ofstream(f.root / "folder 7" / "note 3.md") << "changed " << round++ << "\n"; });
}

// A poll that finds a new note come from outside: a note came, so where
// every link leads may have changed.
void BM_PollNewNote(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  poll_rounds(state, [&] { std::ofstream(f.root / "folder 9" / fmt::format("arrived {}.md", round++)) << "[[note 1]]\n"; });
}

// The refresh asked for now, of a vault that did not change: the UI
// thread's part, and the time to its answer.
void BM_RefreshQuietOnTheUiThread(benchmark::State& state) {
  split_rounds(state, [] {}, [](VaultView& v, Cx& cx) { poll_vault(v, cx); }, true);
}
void BM_RefreshQuietAnswer(benchmark::State& state) {
  split_rounds(state, [] {}, [](VaultView& v, Cx& cx) { poll_vault(v, cx); }, false);
}

// A note no note links to renamed here as its title is edited, back and
// forth: the rename and what it put in the vault on the UI thread, with
// the scan's answer taken (the link index and the tree brought to it), or
// the time to that answer.
void rename_rounds(benchmark::State& state, bool on_ui_thread) {
  auto& f = fixture();
  const std::string path = "folder 3/note 7.md";
  f.with([&](VaultView& v, Cx& cx) {
    dismiss_overlays(v, cx);
    open_note(v, path, false, cx);
  });
  int round = 0;
  split_rounds(
      state, [] {},
      [&](VaultView& v, Cx& cx) {
        begin_title_edit(v, cx);
        commit_title_edit(v, round++ % 2 ? "note 7" : "note 7 renamed", cx);
      },
      on_ui_thread);
  // The rows after these find the note where it was.
  if (round % 2)
    f.with([&](VaultView& v, Cx& cx) {
      begin_title_edit(v, cx);
      commit_title_edit(v, "note 7", cx);
    });
  f.settle();
}
void BM_RenameOnTheUiThread(benchmark::State& state) { rename_rounds(state, true); }
void BM_RenameAnswer(benchmark::State& state) { rename_rounds(state, false); }

// A search keystroke: the handler here, the search of the notes' texts in
// its job, the answer taken here. Each round a query not asked before, as a
// keystroke's is, and `grep -ril` over the same files beside it. With
// `on_ui_thread` the row is the UI thread's part (the handler and taking
// the answer, with the frame it asks for), else the time to the answer
// beside grep's.
void search_rounds(benchmark::State& state, bool on_ui_thread) {
  auto& f = fixture();
  f.with([](VaultView& v, Cx& cx) { internal::search_now(v, "ideas", cx); });
  f.settle();
  std::vector<double> grep, answer, ui_thread, job;
  int round = 0;
  for (auto _ : state) {
    auto g = Clock::now();
    run_program({"grep", "-ril", "ideas", f.root.string()});
    grep.push_back(std::chrono::duration<double, std::milli>(Clock::now() - g).count());
    std::string q = round++ % 2 ? "ideas" : "ideas ";
    auto t0 = Clock::now();
    f.with([&](VaultView& v, Cx& cx) { internal::search_now(v, q, cx); });
    double asked = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    Split s = run_jobs(f);
    answer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ui_thread.push_back(asked + s.apply_ms);
    job.push_back(s.job_ms);
  }
  std::vector<double>& row = on_ui_thread ? ui_thread : answer;
  std::sort(row.begin(), row.end());
  state.counters["p50_ms"] = row[row.size() / 2];
  state.counters["p99_ms"] = row[std::min(row.size() - 1, row.size() * 99 / 100)];
  state.counters["frame_ms"] = 16.7;
  if (!on_ui_thread) percentiles(state, grep, "grep");
  std::sort(job.begin(), job.end());
  state.counters["search_job_ms"] = job[job.size() / 2];
  f.with([&](VaultView& v, Cx&) {
    state.counters["rows"] = double(v.search.rows);
    state.counters["hits_kept"] = double(v.search_hits.size());
  });
}

void BM_SearchKeystroke(benchmark::State& state) { search_rounds(state, true); }
void BM_SearchAnswerBeside(benchmark::State& state) { search_rounds(state, false); }

// The search the view ran before it had an index: every note read and
// every row made, on the UI thread.
void BM_SearchScan(benchmark::State& state) {
  auto& f = fixture();
  timed(state, [] {}, [&] {
    f.with([](VaultView& v, Cx&) { benchmark::DoNotOptimize(vault::search_vault(*v.vault, "ideas")); });
  });
}

void BM_GrepBeside(benchmark::State& state) {
  auto& f = fixture();
  timed(state, [] {}, [&] { run_program({"grep", "-ril", "ideas", f.root.string()}); });
}

void BM_SwitcherKeystroke(benchmark::State& state) {
  auto& f = fixture();
  f.with([](VaultView& v, Cx& cx) {
    open_switcher(v, cx);
    v.switcher_input->update(*v.app, [](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text("note 1", c); });
  });
  // Each round a query not scored before, as a keystroke's is.
  timed(
      state, [&] { f.with([](VaultView& v, Cx&) { v.switcher_cache->key.reset(); }); },
      [&] { f.with([](VaultView& v, Cx&) { benchmark::DoNotOptimize(switcher_matches(v)); }); });
}

// The first keystroke after the vault changed: a poll found one note
// changed, and the switcher's rows are made for a query not scored before.
void BM_SwitcherKeystrokeAfterAChange(benchmark::State& state) {
  auto& f = fixture();
  f.with([](VaultView& v, Cx& cx) {
    open_switcher(v, cx);
    v.switcher_input->update(*v.app, [](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text("note 1", c); });
  });
  std::uint64_t round = 0;
  timed(
      state,
      [&] {
        f.with([&](VaultView& v, Cx&) {
          v.vault->notes.begin()->second.modified = ++round;
          v.revision++;
        });
      },
      [&] { f.with([](VaultView& v, Cx&) { benchmark::DoNotOptimize(switcher_matches(v)); }); });
}

void BM_SaveOneMiB(benchmark::State& state) {
  auto& f = fixture();
  timed(state, [] {}, [&] { f.with([](VaultView& v, Cx& cx) { save_tab_text(v, "big.md", cx); }); });
}

void BM_CpBeside(benchmark::State& state) {
  auto& f = fixture();
  timed(state, [] {}, [&] { run_program({"cp", (f.root / "big.md").string(), (f.root / ".copy").string()}); });
}

// What the reader makes of a note's text: its front matter and blocks.
void BM_ReaderParse(benchmark::State& state, std::string name) {
  auto& f = fixture();
  std::string text;
  f.with([&](VaultView& v, Cx&) { text = vault::read_note(*v.vault, name)->text; });
  timed(state, [] {}, [&] {
    auto fm = vault::md::parse_front_matter(text);
    benchmark::DoNotOptimize(vault::md::note_blocks(fm.body));
  });
}
BENCHMARK_CAPTURE(BM_ReaderParse, one_word_1mib, std::string("big.md"))->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ReaderParse, rich_16kb, std::string("rich.md"))->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_PollQuiet)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PollQuietScanBeside)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FullScanBeside)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PollOneChanged)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PollNewNote)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RefreshQuietOnTheUiThread)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RefreshQuietAnswer)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RenameOnTheUiThread)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RenameAnswer)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SearchAnswerBeside)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SearchScan)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GrepBeside)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SwitcherKeystroke)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_SwitcherKeystrokeAfterAChange)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_SaveOneMiB)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CpBeside)->Unit(benchmark::kMillisecond)->Iterations(20);
// After the save rows: a note opened replaces the tab of the note they save.
BENCHMARK(BM_OpenNote)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_OpenBacklinks)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, read_1mib, open_big, false)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, edit_1mib, [](VaultView& v, Cx& cx) {
  open_big(v, cx);
  toggle_mode(v, cx);
}, false)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, read_13mb, [](VaultView& v, Cx& cx) { open_note(v, "huge.md", false, cx); }, false)
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_Frame, edit_13mb, [](VaultView& v, Cx& cx) {
  open_note(v, "huge.md", false, cx);
  toggle_mode(v, cx);
}, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_Frame, read_10mb_line, [](VaultView& v, Cx& cx) { open_note(v, "line.md", false, cx); }, false)
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_Frame, edit_10mb_line, [](VaultView& v, Cx& cx) {
  open_note(v, "line.md", false, cx);
  toggle_mode(v, cx);
}, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_Frame, files_expanded, [](VaultView& v, Cx&) {
  for (int i = 0; i < folders(); i++) v.expanded_folders.insert(fmt::format("folder {}", i));
}, false)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, tags, [](VaultView& v, Cx&) { v.sidebar_mode = SidebarMode::Tags; }, false)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, switcher, [](VaultView& v, Cx& cx) { open_switcher(v, cx); }, false)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, search_results, [](VaultView& v, Cx& cx) { set_search_query(v, "ideas", cx); }, false)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, backlinks, [](VaultView& v, Cx& cx) { open_note(v, "links.md", false, cx); }, false)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, redraw_4kb, [](VaultView&, Cx&) {}, false)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, redraw_rich_16kb, [](VaultView& v, Cx& cx) { open_note(v, "rich.md", false, cx); }, false)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, embeds_cold, [](VaultView& v, Cx& cx) { open_note(v, "embeds.md", false, cx); }, true)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Frame, embeds_cached, [](VaultView& v, Cx& cx) { open_note(v, "embeds.md", false, cx); }, false)
    ->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GraphLayout)->Arg(300)->Arg(2000)->Arg(2001)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
