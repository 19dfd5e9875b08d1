// An open document's costs, with no agent behind the view. A document of
// 1 MB in 5,000 blocks, and one of 10 MB in 50,000: its first draw in a
// pane (a fresh app: nothing shaped or laid out before) and a redraw of it
// (every cache warm), and a keystroke in its source with two panes showing
// it. A document of one
// line of 1 MB: its first frame and a redraw, read and in its source. A
// long document is parsed in a job: the first frame with its blocks is
// timed beside the first. The
// block ids' hash beside OpenSSL's SipHash-1-3.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <map>

#include <fmt/format.h>

#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "desktop/vault/md/blocks.hpp"

namespace {

using namespace varlith;

// About 1 MB in 5,000 blocks (1,250 sections of four): a heading, a
// paragraph with inline styles, a wiki link and a tag, a list with a
// nested row and a callout, in turn.
const std::string& big_document(int sections = 1250) {
  static std::map<int, std::string> made;
  auto [it, added] = made.try_emplace(sections);
  if (added) {
    std::string filler;
    while (filler.size() < 520) filler += "words of a plan with *emphasis*, **weight**, `code` and ==marks== ";
    std::string& out = it->second;
    for (int i = 0; i < sections; i++) {
      out += fmt::format("## Section {}\n\n", i);
      out += fmt::format("Paragraph {} links [[Doc {}]] and #tag{}: {}\n\n", i, i % 97, i % 13, filler);
      out += fmt::format("- item one of {}\n- item **two**\n  - nested [[Doc {}]]\n\n", i, i % 89);
      out += fmt::format("> [!tip] Note {}\n> the callout's own words, {}\n\n", i, filler.substr(0, 80));
    }
  }
  return it->second;
}

// The documents tab in a 1280×800 window with the big document loaded;
// `panes` panes show it in `mode` once `show` is called.
struct BigDocTab {
  ui::test::TestApp t;
  std::optional<docs::DocsViewEntity> view;
  ui::AppWindow* w = nullptr;
  explicit BigDocTab(const std::string& text = big_document()) {
    start_app(t.app);
    apply_settings(t.app);
    // No services: nothing is asked of an agent.
    view = docs::new_docs_view("Desk", nullptr, docs::Host{nullptr, &t.exec, nullptr}, t.app);
    view->update(t.app, [&text](docs::DocsView& v, docs::Cx&) {
      docs::LoadedDoc d;
      d.meta.id = "big";
      d.meta.title = "Big";
      d.meta.version = 1;
      d.base_version = 1;
      d.text = text;
      v.list.loaded_docs["big"] = std::move(d);
    });
    w = &t.open([this](ui::AppWindow& win) { return docs::render_docs_view(*view, win); }, {1280, 800});
    t.run_until_idle();
  }
  void show(int panes, docs::DocMode mode) {
    view->update(t.app, [&](docs::DocsView& v, docs::Cx& cx) {
      v.panes[1].doc = "big";
      if (panes == 2) docs::split_doc_pane(v, 1, docs::SplitDirection::Right, cx);
      for (auto& [id, p] : v.panes) docs::set_doc_mode(v, id, mode, cx);
    });
  }
  // Until the document's parse in its job is in.
  void settle() {
    while (!view->read(t.app).parses_pending.empty()) t.run_until_idle();
  }
  void frame() {
    ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 1024);
    w->build_and_layout();
    ui::Scene scene;
    w->paint(scene, mono, color);
    benchmark::DoNotOptimize(scene);
  }
};

// The benchmark's argument is the document's sections.
const std::string& doc_of(const benchmark::State& state) { return big_document(int(state.range(0))); }

void big_doc_counters(benchmark::State& state) {
  state.counters["bytes"] = double(doc_of(state).size());
  state.counters["blocks"] = double(vault::md::note_blocks(doc_of(state)).size());
}

// A fresh app each round: no text shaped, no layout kept. The document is
// parsed in a job: the first frame, then the first with its blocks.
void BM_BigDocFirstDraw(benchmark::State& state) {
  desk_bench::Rounds first, parsed;
  std::size_t nodes = 0;
  for (auto _ : state) {
    BigDocTab tab(doc_of(state));
    tab.show(1, docs::DocMode::Reading);
    first.time([&] { tab.frame(); });
    tab.settle();
    parsed.time([&] { tab.frame(); });
    nodes = tab.w->nodes().size();
  }
  first.report(state);
  state.counters["parsed_frame_ms"] = parsed.p50();
  state.counters["nodes"] = double(nodes);
  big_doc_counters(state);
}
BENCHMARK(BM_BigDocFirstDraw)->ArgName("sections")->Arg(1250)->Arg(12500)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BigDocRedraw(benchmark::State& state) {
  BigDocTab tab(doc_of(state));
  tab.show(1, docs::DocMode::Reading);
  tab.frame();
  tab.settle();
  tab.frame();
  if (!tab.w->find("dv-body-1")) {
    state.SkipWithError("the document is not drawn");
    return;
  }
  desk_bench::time_frames(state, *tab.w);
  big_doc_counters(state);
}
BENCHMARK(BM_BigDocRedraw)->ArgName("sections")->Arg(1250)->Arg(12500)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A key typed in pane 1's source editor, pane 2's editor updated with it,
// and the frame that follows.
void BM_BigDocKeystrokeInSourceWithTwoPanes(benchmark::State& state) {
  BigDocTab tab(doc_of(state));
  tab.show(2, docs::DocMode::Source);
  tab.t.run_until_idle();
  if (!tab.t.click("dv-src-1")) {
    state.SkipWithError("no source editor in pane 1");
    return;
  }
  desk_bench::Rounds keys;
  std::uint64_t frames = tab.w->frames();
  for (auto _ : state) keys.time([&] { tab.t.key("a"); });
  keys.report(state);
  state.counters["frames_per_key"] = double(tab.w->frames() - frames) / double(state.iterations());
  const docs::DocsView& v = tab.view->read(tab.t.app);
  std::size_t grown = v.list.loaded_docs.at("big").text.size() - doc_of(state).size();
  if (grown != std::size_t(state.iterations())) state.SkipWithError("a key did not reach the document");
  if (v.panes.at(2).source_editor->read(tab.t.app).text() != v.list.loaded_docs.at("big").text)
    state.SkipWithError("pane 2 does not show what was typed");
  big_doc_counters(state);
}
BENCHMARK(BM_BigDocKeystrokeInSourceWithTwoPanes)->ArgName("sections")->Arg(1250)->Arg(12500)->Unit(benchmark::kMillisecond)->Iterations(30);

// One line of 1 MB of words: the first frame of a fresh tab showing it,
// then redraws with nothing changed.
const std::string& one_line_document() {
  static const std::string text = [] {
    std::string out;
    while (out.size() < (1u << 20)) out += "words of one long line without a break ";
    return out;
  }();
  return text;
}

void BM_OneLineDoc(benchmark::State& state, docs::DocMode mode) {
  desk_bench::Rounds first, parsed;
  {
    BigDocTab tab(one_line_document());
    tab.show(1, mode);
    first.time([&] { tab.frame(); });
    tab.settle();
    parsed.time([&] { tab.frame(); });
  }
  BigDocTab tab(one_line_document());
  tab.show(1, mode);
  tab.frame();
  tab.settle();
  tab.t.run_until_idle();
  tab.frame();
  desk_bench::time_frames(state, *tab.w);
  state.counters["first_ms"] = first.p50();
  state.counters["parsed_frame_ms"] = parsed.p50();
}
BENCHMARK_CAPTURE(BM_OneLineDoc, reading, docs::DocMode::Reading)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_OneLineDoc, source, docs::DocMode::Source)->Unit(benchmark::kMillisecond)->Iterations(10);

// hash_text hashes the text and one 0xFF after it (copying the text to
// append it); OpenSSL is handed the same bytes with the 0xFF in place, so
// both hash n + 1 bytes and the copy is hash_text's own cost. Both report
// the n bytes of the text.
std::string text_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "A line of a document's Markdown, with *some* [[links]] in it.\n";
  s.resize(n);
  return s;
}

void BM_HashText(benchmark::State& state) {
  std::string text = text_of(std::size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hash_text(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashText)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

void BM_OpenSslSipHash13(benchmark::State& state) {
  std::string text = text_of(std::size_t(state.range(0)));
  std::string bytes = text + '\xff';
  unsigned char key[16] = {};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (!ctx) {
    state.SkipWithError("no SipHash in OpenSSL");
    return;
  }
  unsigned int c = 1, d = 3;
  std::size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_uint("c-rounds", &c),
                         OSSL_PARAM_construct_uint("d-rounds", &d), OSSL_PARAM_construct_end()};
  auto one = [&] {
    unsigned char out[8] = {};
    std::size_t n = 0;
    EVP_MAC_init(ctx, key, sizeof key, params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MAC_final(ctx, out, &n, sizeof out);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | out[i];
    return v;
  };
  if (one() != hash_text(text)) state.SkipWithError("the two hashes differ");
  for (auto _ : state) benchmark::DoNotOptimize(one());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_OpenSslSipHash13)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
