// A keystroke to its frame in a multi-line text input, with its p50 and
// p99 (the edit, its Change and the layout of the rows in view): in the
// middle of 1 MiB of lines and of 10 MiB, at the end of one line of 8,000
// to 64,000 characters, and in the middle of one of 64,000 and of 640,000;
// a composing key of the input method in the middle of 1 MiB and of
// 10 MiB; a key in an input as tall as 1 MiB and 10 MiB of lines, scrolled
// to their middle; a paste of 64 KB as one line and as 80-byte lines, to
// its frame; a one-line file of 64 KB inserted into the composer's input
// and the keys typed after it; 16,000 characters typed on one line of the
// chat box.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "desktop/kit/input.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace ui;

// The rounds' p50 and p99 as counters.
void percentiles(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size() - 1) + 0.5))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
}

// An input as the chat box has it: up to eight rows, wrapping at its width.
struct Bench {
  test::TestApp t;
  struct KitReady {
    explicit KitReady(App& app) { kit::init(app); }
  } kit_ready{t.app};
  Entity<kit::TextInput> notes =
      t.app.create<kit::TextInput>(t.app, kit::TextInputOptions{.multi_line = true, .min_rows = 1, .max_rows = 8});
  std::vector<double> ms;
  Bench() {
    t.open([this](AppWindow& win) { return div().p(px(16)).child(kit::TextInput::render(notes, win, "notes").w(px(360))); },
           {800, 600});
    t.click("notes");
  }
  void paste(std::string text) {
    t.set_clipboard_text(std::move(text));
    t.key("ctrl-v");
  }
  template <class F>
  void timed(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  void report(benchmark::State& state) {
    percentiles(state, ms);
    state.counters["bytes"] = double(notes.read(t.app).text().size());
  }
};

// Each round a key typed into what has the focus, to its frame; the p50
// and p99 of the rounds as counters.
void type_keys(benchmark::State& state, test::TestApp& t) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    t.type("x");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, ms);
}

// Words of ordinary length, as a long message or a log line has them.
std::string words_of(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "word" + std::to_string(i % 97) + " ";
  s.resize(n);
  return s;
}

// mib MiB of lines, the caret in the middle of them: half pasted, the caret
// taken to the start, the other half pasted.
void lines_around_the_caret(Bench& b, size_t mib) {
  std::string half;
  for (int i = 0; half.size() < (mib << 19); i++) half += "line " + std::to_string(i) + " of the notes, long enough to wrap at times\n";
  b.paste(half);
  b.t.key("ctrl-a");
  b.t.key("left");
  b.paste(half);
}

void BM_KeystrokeInTheMiddleOfLines(benchmark::State& state) {
  Bench b;
  lines_around_the_caret(b, size_t(state.range(0)));
  for (auto _ : state) b.timed([&] { b.t.type("x"); });  // runs until idle: the key, the edit and the frame
  b.report(state);
}
BENCHMARK(BM_KeystrokeInTheMiddleOfLines)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(300);

// The caret at the end of one line of range(0) characters, typing on.
void BM_KeystrokeAtTheEndOfOneLine(benchmark::State& state) {
  Bench b;
  b.paste(words_of(size_t(state.range(0))));
  for (auto _ : state) b.timed([&] { b.t.type("x"); });
  b.report(state);
}
BENCHMARK(BM_KeystrokeAtTheEndOfOneLine)->Unit(benchmark::kMillisecond)->Arg(8000)->Arg(16000)->Arg(64000)->Iterations(100);

// The same, with no space in the line (base64, minified text).
void BM_KeystrokeAtTheEndOfOneWord(benchmark::State& state) {
  Bench b;
  b.paste(std::string(size_t(state.range(0)), 'q'));
  for (auto _ : state) b.timed([&] { b.t.type("x"); });
  b.report(state);
}
BENCHMARK(BM_KeystrokeAtTheEndOfOneWord)->Unit(benchmark::kMillisecond)->Arg(64000)->Iterations(100);

// A keystroke in the middle of one line of range(0) characters.
void BM_KeystrokeInTheMiddleOfOneLine(benchmark::State& state) {
  Bench b;
  std::string half = words_of(size_t(state.range(0)) / 2);
  b.paste(half);
  b.t.key("ctrl-a");
  b.t.key("left");
  b.paste(half);
  for (auto _ : state) b.timed([&] { b.t.type("x"); });
  b.report(state);
}
BENCHMARK(BM_KeystrokeInTheMiddleOfOneLine)->Unit(benchmark::kMillisecond)->Arg(64000)->Arg(640000)->Iterations(100);

// The documents' source mode with two panes on one document: each input
// as tall as its text and clipped by its pane, a keystroke in one set
// into the other as the whole text. 256 KiB of lines.
void BM_KeystrokeWithTwoPanesOnOneText(benchmark::State& state) {
  test::TestApp t;
  kit::init(t.app);
  kit::TextInputOptions o{.multi_line = true, .min_rows = 10, .max_rows = 100000};
  auto left = t.app.create<kit::TextInput>(t.app, o), right = t.app.create<kit::TextInput>(t.app, o);
  auto sub = t.app.subscribe_raw(left.id(), typeid(kit::input_event::Change), [&](const void* e, App& app) {
    const auto& c = *static_cast<const kit::input_event::Change*>(e);
    right.update(app, [&](kit::TextInput& in, Context<kit::TextInput>& cx) { in.set_text(c.text, cx); });
  });
  t.open([&](AppWindow& win) {
    auto pane = [&](const Entity<kit::TextInput>& e, const char* id) {
      return div().w(px(480)).h(px(700)).overflow_hidden().child(kit::TextInput::render(e, win, id).w(pct(100)));
    };
    return div().flex_row().child(pane(left, "left")).child(pane(right, "right"));
  }, {1000, 720});
  std::string text;
  for (int i = 0; text.size() < (256u << 10); i++)
    text += "line " + std::to_string(i) + " of the document, with words enough to wrap in a pane at times\n";
  t.click("left");
  t.set_clipboard_text(text);
  t.key("ctrl-v");
  t.key("ctrl-a");
  t.key("left");
  for (int i = 0; i < 5; i++) t.key("down");
  type_keys(state, t);
  state.counters["bytes"] = double(right.read(t.app).text().size());
}
BENCHMARK(BM_KeystrokeWithTwoPanesOnOneText)->Unit(benchmark::kMillisecond)->Iterations(50);

// A composing key of the input method in the middle of 1 MiB of lines and
// of 10 MiB, to its frame: the composing string grows by a character a key
// and is committed after its fourth (the commit untimed).
void BM_CompositionKeyInTheMiddleOfLines(benchmark::State& state) {
  Bench b;
  lines_around_the_caret(b, size_t(state.range(0)));
  static constexpr const char* composing[] = {"k", "ka", "kan", "kana"};
  size_t i = 0;
  for (auto _ : state) {
    b.timed([&] { b.t.ime_preedit(composing[i % 4]); });
    if (i++ % 4 == 3) b.t.ime_commit("\xe3\x81\x8b\xe3\x81\xaa");
  }
  b.report(state);
}
BENCHMARK(BM_CompositionKeyInTheMiddleOfLines)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(300);

// An input as tall as its text in a scrolled pane, scrolled to the middle
// of 1 MiB of lines and of 10 MiB, typing there: only a pane of its rows is
// in view.
struct TallDoc {
  test::TestApp t;
  struct KitReady {
    explicit KitReady(App& app) { kit::init(app); }
  } kit_ready{t.app};
  Entity<kit::TextInput> doc =
      t.app.create<kit::TextInput>(t.app, kit::TextInputOptions{.multi_line = true, .min_rows = 10, .max_rows = 1 << 24});
  ScrollHandle scroll;
  explicit TallDoc(size_t mib) {
    AppWindow& w = t.open([&](AppWindow& win) {
      return div().id("pane").w(px(480)).h(px(700)).flex_col().overflow_scroll().track_scroll(scroll).child(
          kit::TextInput::render(doc, win, "doc").w(pct(100)).shrink(0));
    }, {600, 720});
    std::string text;
    for (int i = 0; text.size() < (mib << 20); i++)
      text += "line " + std::to_string(i) + " of the document, with words enough to wrap in a pane at times\n";
    t.click("doc");
    doc.update(t.app, [&](kit::TextInput& in, Context<kit::TextInput>& cx) {
      in.set_text(text, cx);
      in.set_caret(text.size() / 2, cx);
    });
    t.run_until_idle();
    scroll.scroll_to(scroll.max_offset().y / 2);
    w.refresh();
    t.run_until_idle();
  }
};

void BM_KeystrokeInAnInputAsTallAsItsText(benchmark::State& state) {
  TallDoc d(size_t(state.range(0)));
  type_keys(state, d.t);
  state.counters["bytes"] = double(d.doc.read(d.t.app).text().size());
}
BENCHMARK(BM_KeystrokeInAnInputAsTallAsItsText)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(100);

// The same, an input method composing there: each key of the composition
// to its frame, and the commit every fourth.
void BM_CompositionKeyInAnInputAsTallAsItsText(benchmark::State& state) {
  TallDoc d(size_t(state.range(0)));
  static constexpr const char* composing[] = {"k", "ka", "kan", "kana"};
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    d.t.ime_preedit(composing[i % 4]);
    d.t.run_until_idle();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (i++ % 4 == 3) d.t.ime_commit("\xe3\x81\x8b\xe3\x81\xaa");
  }
  percentiles(state, ms);
}
BENCHMARK(BM_CompositionKeyInAnInputAsTallAsItsText)->ArgName("mib")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(100);

// A one-line input holding range(0) characters, typing at its end.
void BM_KeystrokeAtTheEndOfAOneLineInput(benchmark::State& state) {
  test::TestApp t;
  kit::init(t.app);
  auto name = t.app.create<kit::TextInput>(t.app, kit::TextInputOptions{});
  t.open([&](AppWindow& win) { return div().p(px(16)).child(kit::TextInput::render(name, win, "name").w(px(360))); },
         {800, 200});
  t.click("name");
  t.set_clipboard_text(words_of(size_t(state.range(0))));
  t.key("ctrl-v");
  type_keys(state, t);
}
BENCHMARK(BM_KeystrokeAtTheEndOfAOneLineInput)->Unit(benchmark::kMillisecond)->Arg(64000)->Arg(640000)->Iterations(50);

// The composer's input (10 to 24 rows of 16 px text, 1.6 apart) in a card
// 640 px wide: a one-line file of 64 KB inserted (words, or range(0) 1: no
// space, as base64 is), to its frame, and then each key typed at its end.
struct Composer {
  test::TestApp t;
  struct KitReady {
    explicit KitReady(App& app) { kit::init(app); }
  } kit_ready{t.app};
  Entity<kit::TextInput> draft = t.app.create<kit::TextInput>(
      t.app, kit::TextInputOptions{.multi_line = true, .min_rows = 10, .max_rows = 24, .font_size = 16, .line_height = 1.6f});
  std::string file;
  explicit Composer(bool no_space) : file(no_space ? std::string(65000, 'Q') : words_of(65000)) {
    t.open([this](AppWindow& win) { return div().p(px(24)).child(kit::TextInput::render(draft, win, "draft").w(px(640))); },
           {720, 900});
    t.click("draft");
  }
};

void BM_ComposerKeysAfterA64KBOneLineFile(benchmark::State& state) {
  Composer c(state.range(0) != 0);
  auto& [t, kit_ready, draft, file] = c;
  auto t0 = std::chrono::steady_clock::now();
  draft.update(t.app, [&](kit::TextInput& in, Context<kit::TextInput>& cx) { in.insert_text(file, cx); });
  t.run_until_idle();
  double insert_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  type_keys(state, t);
  state.counters["insert_ms"] = insert_ms;
  state.counters["bytes"] = double(draft.read(t.app).text().size());
}
BENCHMARK(BM_ComposerKeysAfterA64KBOneLineFile)->ArgName("no_space")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same file inserted into the composer's emptied input each round, to
// its frame, with nothing of the rounds before left in the text system's
// caches.
void BM_ComposerInsertsA64KBOneLineFile(benchmark::State& state) {
  Composer c(state.range(0) != 0);
  auto& [t, kit_ready, draft, file] = c;
  std::vector<double> ms;
  for (auto _ : state) {
    draft.update(t.app, [&](kit::TextInput& in, Context<kit::TextInput>& cx) { in.set_text("", cx); });
    t.run_until_idle();
    t.app.text().finish_frame();
    t.app.text().finish_frame();
    auto t0 = std::chrono::steady_clock::now();
    draft.update(t.app, [&](kit::TextInput& in, Context<kit::TextInput>& cx) { in.insert_text(file, cx); });
    t.run_until_idle();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, ms);
  state.counters["bytes"] = double(draft.read(t.app).text().size());
}
BENCHMARK(BM_ComposerInsertsA64KBOneLineFile)->ArgName("no_space")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// 16,000 characters of words typed one key at a time on one line of the
// chat box, each key to its frame.
void BM_ChatBoxTyping16000CharactersOnOneLine(benchmark::State& state) {
  Bench b;
  const std::string line = words_of(16000);
  size_t i = 0;
  for (auto _ : state) {
    b.timed([&] { b.t.type(line.substr(i % line.size(), 1)); });
    i++;
  }
  b.report(state);
}
BENCHMARK(BM_ChatBoxTyping16000CharactersOnOneLine)->Unit(benchmark::kMillisecond)->Iterations(16000);

// 64 KB pasted into an empty input, to its frame: range(0) bytes a line.
void BM_Paste64KB(benchmark::State& state) {
  Bench b;
  std::string text;
  size_t line = size_t(state.range(0));
  while (text.size() < 65000) {
    std::string l = words_of(line - 1);
    text += l + "\n";
  }
  text.resize(65000);
  for (auto _ : state) {
    b.t.key("ctrl-a");
    b.t.key("backspace");
    b.timed([&] { b.paste(text); });
  }
  b.report(state);
}
BENCHMARK(BM_Paste64KB)->Unit(benchmark::kMillisecond)->ArgName("line_bytes")->Arg(65001)->Arg(80)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
