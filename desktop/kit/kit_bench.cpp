// The Markdown view's parse and layout of a 1 MiB document and of a 10 MiB
// one (cold, at a new width, and again at the same width; its first frame
// shows the head of so long a text, and apart, no frame, the time until it
// shows the whole) beside md4c's
// parse alone and its own HTML renderer; the view scrolling itself, where a
// new width and a first frame lay out only the blocks in view; headless
// frames of the gallery's controls page and of a scroll area of 5,000 rows
// and of 50,000 (only those in view built, and beside it every row built),
// with their p50 and p99; and a find over 100,000 lines of terminal history, on the caller's
// thread beside the finder's worker, with the longest the worker held the
// terminal.
#include <benchmark/benchmark.h>
#include <md4c-html.h>
#include <md4c.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/kit/gallery_pages.hpp"
#include "desktop/term/search.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace ui;

// Every kind of block the view draws, with styled spans and links, over and
// over until the text reaches `mib` MiB.
const std::string& document(std::int64_t mib) {
  static std::map<std::int64_t, std::string> docs;
  auto [it, fresh] = docs.try_emplace(mib);
  if (!fresh) return it->second;
  it->second = [mib] {
    std::string d;
    for (int i = 0; d.size() < (std::size_t(mib) << 20); i++) {
      std::string n = std::to_string(i);
      d += "## Section " + n + "\n\n";
      d += "A paragraph with **bold**, *italic*, `code " + n + "`, ~~struck~~ text and a [link](https://example.com/" + n +
           ") that runs long enough to wrap over a few lines at the widths a reader pane has, so that breaking "
           "lines is part of what is measured here.\n\n";
      d += "```\nfn main() {\n    println!(\"" + n + "\");\n}\n```\n\n";
      d += "- one\n- two with `code`\n  - nested " + n + "\n- [x] done\n\n";
      d += "> quoted text " + n + " with *emphasis*\n\n";
      d += "| a | b | c |\n|---|---|---|\n| 1 | 2 | " + n + " |\n\n";
    }
    return d;
  }();
  return it->second;
}

void BM_Md4cParseOnly(benchmark::State& state) {
  const std::string& d = document(state.range(0));
  MD_PARSER p{};
  p.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_NOHTML;
  p.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  p.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  p.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  p.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  p.text = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; };
  for (auto _ : state) benchmark::DoNotOptimize(md_parse(d.data(), MD_SIZE(d.size()), &p, nullptr));
  state.SetBytesProcessed(int64_t(state.iterations() * d.size()));
}
BENCHMARK(BM_Md4cParseOnly)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_Md4cHtml(benchmark::State& state) {
  const std::string& d = document(state.range(0));
  std::string html;
  for (auto _ : state) {
    html.clear();
    md_html(d.data(), MD_SIZE(d.size()),
            [](const MD_CHAR* s, MD_SIZE n, void* out) { static_cast<std::string*>(out)->append(s, n); }, &html,
            MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_NOHTML, 0);
    benchmark::DoNotOptimize(html.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.size()));
}
BENCHMARK(BM_Md4cHtml)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ParseMarkdown(benchmark::State& state) {
  const std::string& d = document(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kit::parse_markdown(d));
  state.SetBytesProcessed(int64_t(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseMarkdown)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The times of each round, as p50 and p99 counters.
struct Rounds {
  std::vector<double> ms;
  std::chrono::steady_clock::time_point t0;
  void start() { t0 = std::chrono::steady_clock::now(); }
  void stop() { ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()); }
  void report(benchmark::State& state) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size() - 1) + 0.5))]; };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
  }
};

// The view alone in a window, as wide as asked; each layout is a whole
// build and layout of the window. Scrolled, the view fills the window's
// height and scrolls itself, and a layout is a whole frame (painted too).
struct MarkdownWindow {
  test::TestApp t;
  std::string id = "md";
  const std::string& doc;
  float width = 700;
  bool scrolled = false;
  AppWindow* w = nullptr;
  // Drawn without the view, so that the view before goes.
  bool blank = false;
  explicit MarkdownWindow(const std::string& text, bool scrolled_view = false) : doc(text), scrolled(scrolled_view) {
    w = &t.open([this](AppWindow& win) {
      if (blank) return div().size(pct(100), pct(100));
      // Inside the window's root, which the window's size sizes, so the
      // view is laid out at the width asked.
      if (!scrolled) return div().size(pct(100), pct(100)).flex_col().child(kit::markdown(id, doc).render(win).w(px(width)).shrink(0));
      return div().size(pct(100), pct(100)).flex_col().child(
          kit::markdown(id, doc).scrolled().render(win).w(px(width)).grow(1).basis(px(0)).min_h(px(0)));
    }, {800, 600});
  }
  void layout() {
    if (scrolled) return w->on_frame();
    w->build_and_layout();
    t.app.text().finish_frame();
  }
  // A new view: the one before dropped, with all it held, and the text
  // caches emptied; how long the drop took.
  double next_view() {
    auto t0 = std::chrono::steady_clock::now();
    blank = true;
    layout();
    blank = false;
    double dropped = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    id = "md-" + std::to_string(views++);
    t.app.text().finish_frame();
    t.app.text().finish_frame();
    return dropped;
  }
  int views = 0;
};

// Until the view has its whole text: a long one is parsed off the UI
// thread while the view shows its head, and, as in the window, the view
// looks a frame's time apart whether the parse is done, and a frame then
// takes the whole.
// How long the frame that took the whole ran.
double until_read(MarkdownWindow& m) {
  double last = 0;
  while (kit::markdown_reading(*m.w, m.id)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    auto t0 = std::chrono::steady_clock::now();
    m.t.exec.advance(std::chrono::milliseconds(16));
    last = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return last;
}

// Nothing parsed or laid out before: a new view id and an empty text cache.
// Its first frame, which for a long text shows the head; between rounds,
// untimed, the view reads the rest, so that no parse runs beside the next
// one, and goes, with the longest that took.
void cold(benchmark::State& state, MarkdownWindow& m) {
  size_t laid = 0;
  Rounds rounds;
  double dropped = 0;
  until_read(m);
  for (auto _ : state) {
    state.PauseTiming();
    dropped = std::max(dropped, m.next_view());
    m.w->layout_cache().take_fresh();
    state.ResumeTiming();
    rounds.start();
    m.layout();
    rounds.stop();
    state.PauseTiming();
    laid += m.w->layout_cache().take_fresh();
    until_read(m);
    state.ResumeTiming();
  }
  rounds.report(state);
  state.counters["blocks_laid_out"] = double(laid) / double(state.iterations());
  state.counters["longest_drop_ms"] = dropped;
}

void BM_MarkdownParseAndLayoutCold(benchmark::State& state) {
  MarkdownWindow m(document(state.range(0)));
  cold(state, m);
}
BENCHMARK(BM_MarkdownParseAndLayoutCold)->ArgName("mib")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_MarkdownParseAndLayoutCold)->ArgName("mib")->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(10);

// The frame in which a view read whole goes, the window drawn on without
// it: all the view held is let go in it. Whole or scrolling itself.
void BM_MarkdownFrameAsTheViewGoes(benchmark::State& state) {
  MarkdownWindow m(document(state.range(0)), state.range(1) != 0);
  Rounds rounds;
  for (auto _ : state) {
    state.PauseTiming();
    m.id = "md-" + std::to_string(m.views++);
    m.layout();
    until_read(m);
    m.t.app.text().finish_frame();
    state.ResumeTiming();
    rounds.start();
    m.blank = true;
    m.layout();
    m.blank = false;
    rounds.stop();
  }
  rounds.report(state);
}
BENCHMARK(BM_MarkdownFrameAsTheViewGoes)->ArgNames({"mib", "scrolled"})->Args({1, 0})->Args({10, 0})->Args({1, 1})
    ->Args({10, 1})->Unit(benchmark::kMillisecond)->Iterations(20);

// No frame: from a new view's first frame to the one that shows its whole
// text parsed and laid out (frames in between, as the window would draw
// them while the rest is read off the UI thread), whole or scrolling
// itself; and the longest the frame that took the whole tree ran.
void BM_MarkdownUntilWholeTextLaidOut(benchmark::State& state) {
  MarkdownWindow m(document(state.range(0)), state.range(1) != 0);
  Rounds rounds;
  double taking = 0;
  until_read(m);
  for (auto _ : state) {
    state.PauseTiming();
    m.next_view();
    state.ResumeTiming();
    rounds.start();
    m.layout();
    taking = std::max(taking, until_read(m));
    rounds.stop();
  }
  rounds.report(state);
  state.counters["longest_taking_frame_ms"] = taking;
}
BENCHMARK(BM_MarkdownUntilWholeTextLaidOut)->ArgNames({"mib", "scrolled"})->Args({1, 0})->Args({10, 0})->Args({1, 1})
    ->Args({10, 1})->Unit(benchmark::kMillisecond)->Iterations(5);

// Parsed already; the width is new each time.
void BM_MarkdownLayoutAtANewWidth(benchmark::State& state) {
  MarkdownWindow m(document(state.range(0)));
  m.layout();
  until_read(m);
  float width = 700;
  size_t laid = 0;
  Rounds rounds;
  for (auto _ : state) {
    m.width = width -= 3;
    rounds.start();
    m.layout();
    rounds.stop();
    state.PauseTiming();
    laid += m.w->layout_cache().take_fresh();
    state.ResumeTiming();
  }
  rounds.report(state);
  state.counters["blocks_laid_out"] = double(laid) / double(state.iterations());
}
BENCHMARK(BM_MarkdownLayoutAtANewWidth)->ArgName("mib")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MarkdownLayoutAtANewWidth)->ArgName("mib")->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MarkdownLayoutAtTheSameWidth(benchmark::State& state) {
  MarkdownWindow m(document(state.range(0)));
  m.layout();
  until_read(m);
  Rounds rounds;
  for (auto _ : state) {
    rounds.start();
    m.layout();
    rounds.stop();
  }
  rounds.report(state);
}
BENCHMARK(BM_MarkdownLayoutAtTheSameWidth)->ArgName("mib")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_MarkdownLayoutAtTheSameWidth)->ArgName("mib")->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(30);

// Time to the next frame after the width changed.
void BM_ScrolledMarkdownResizeFrame(benchmark::State& state) {
  MarkdownWindow m(document(state.range(0)), true);
  m.layout();
  until_read(m);
  float width = 700;
  size_t laid = 0;
  for (auto _ : state) {
    m.width = width -= 3;
    m.layout();
    state.PauseTiming();
    laid += m.w->layout_cache().take_fresh();
    state.ResumeTiming();
  }
  state.counters["blocks_laid_out"] = double(laid) / double(state.iterations());
}
BENCHMARK(BM_ScrolledMarkdownResizeFrame)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(20);

// The first frame of a new view.
void BM_ScrolledMarkdownFirstFrame(benchmark::State& state) {
  MarkdownWindow m(document(state.range(0)), true);
  cold(state, m);
}
BENCHMARK(BM_ScrolledMarkdownFirstFrame)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(20);

// 100,000 lines of history under a screen of 80×24, "needle" 20 rows up
// (near) and at the oldest end (far).
struct History {
  term::Terminal t{80, 24, term::Options{.scrollback = term::kMaxScrollback}};
  std::mutex m;
  double longest_ms = 0;  // the finder's longest hold of the terminal
  History() {
    std::string out;
    for (int i = 0; i < 100000 + 24; i++) {
      out += "line " + std::to_string(i) + " of the history, with some words to read past";
      if (i == 10 || i == 100003) out += " needle";
      out += "\r\n";
    }
    t.feed(out);
  }
  term::Finder::Access access() {
    return [this](const std::function<void(const term::Terminal&)>& fn) {
      std::lock_guard lock(m);
      auto t0 = std::chrono::steady_clock::now();
      fn(t);
      longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
  }
};

History& history() {
  static History h;
  return h;
}

term::Point origin_of(bool far) { return far ? term::Point{-90000, 0} : term::Point{23, 79}; }

void BM_FindOnTheCallersThread(benchmark::State& state) {
  History& h = history();
  bool far = state.range(0);
  for (auto _ : state) benchmark::DoNotOptimize(term::find(h.t, "needle", term::Direction::Older, origin_of(far)));
}
BENCHMARK(BM_FindOnTheCallersThread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// On the worker: a finder's first find reads each row's text once (2: a
// new finder each time, the far match), the later ones what was kept.
void BM_FindOnTheWorker(benchmark::State& state) {
  History& h = history();
  bool far = state.range(0), cold = state.range(0) == 2;
  auto f = std::make_unique<term::Finder>(h.access());
  h.longest_ms = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      f = std::make_unique<term::Finder>(h.access());
      state.ResumeTiming();
    }
    std::promise<std::optional<term::Match>> p;
    auto got = p.get_future();
    f->find("needle", term::Direction::Older, origin_of(far), [&p](std::optional<term::Match> m) { p.set_value(m); });
    benchmark::DoNotOptimize(got.get());
  }
  state.counters["longest_hold_ms"] = h.longest_ms;
  state.counters["kept_rows"] = double(f->kept_rows());
}
BENCHMARK(BM_FindOnTheWorker)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Whole headless frames (build, layout, paint into the CPU atlases), with
// their percentiles as counters.
void frames(benchmark::State& state, AppWindow& w) {
  Rounds rounds;
  for (auto _ : state) {
    rounds.start();
    w.on_frame();
    rounds.stop();
  }
  rounds.report(state);
}

void BM_ControlsFrame(benchmark::State& state) {
  test::TestApp t;
  kit::gallery::Controls page(t.app, t.exec, [](const std::string&) {});
  AppWindow& w = t.open([&](AppWindow& win) { return page.render(win); }, {800, 600});
  frames(state, w);
}
BENCHMARK(BM_ControlsFrame)->Unit(benchmark::kMillisecond)->Iterations(500);

// A scroll area of `count` rows, only those in view built; with `every`,
// every row given to it as a child, each built, laid out and painted.
AppWindow& rows_window(test::TestApp& t, kit::ScrollHandle& handle, int count, bool every) {
  return t.open(
      [&handle, count, every](AppWindow& win) {
        const kit::Theme& th = kit::theme(win.app());
        auto row = [&](size_t i) {
          return div().id(element_id("row", i)).h(px(24)).shrink(0).flex_row().items(Align::center).p(px(4))
              .hover([c = th.list_hover](Style& s) { s.background = c; })
              .child(text("Row " + std::to_string(i)));
        };
        kit::ScrollArea rows("rows", handle);
        if (every)
          for (int i = 0; i < count; i++) rows.child(row(size_t(i)));
        else
          rows.rows(size_t(count), [&](size_t i) -> std::optional<Element> { return row(i); }, 24);
        return div().size(pct(100), pct(100)).bg(th.background).text_color(th.foreground).font(th.font_family)
            .text_size(px(th.font_size)).child(rows.render(win).size(pct(100), pct(100)));
      },
      {800, 600});
}

// The rows built as the list builds them, and beside them in the same run
// the same rows every one of them built (the way the list replaces), as its
// peer: `every_row_built_p50_ms`.
void BM_RowsFrame(benchmark::State& state) {
  const int count = int(state.range(0));
  double peer = 0;
  {
    test::TestApp t;
    kit::ScrollHandle handle;
    AppWindow& w = rows_window(t, handle, count, true);
    Rounds rounds;
    for (int i = 0; i < (count > 10000 ? 5 : 20); i++) {
      rounds.start();
      w.on_frame();
      rounds.stop();
    }
    std::sort(rounds.ms.begin(), rounds.ms.end());
    peer = rounds.ms[rounds.ms.size() / 2];
  }
  test::TestApp t;
  kit::ScrollHandle handle;
  AppWindow& w = rows_window(t, handle, count, false);
  frames(state, w);
  state.counters["every_row_built_p50_ms"] = peer;
}
BENCHMARK(BM_RowsFrame)->ArgName("rows")->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
