// The documents tab's costs. With 10,000 documents in 500 folders (25
// groups of 20): a headless frame (build, layout and paint) of the tab with
// every folder folded and with every folder open (the list makes only the
// rows in view), p50 and p99 beside a 16.7 ms frame; the folder tree built from the list; the list answer
// merged while 200 documents are loaded, 20 of them edited. Against a real
// share's store of 1,000 documents: a text search (every text fetched in
// turn, then matched) beside curl fetching the same ids in turn over one
// connection, with the ratio.
#include <benchmark/benchmark.h>

#include <fstream>

#include <fmt/format.h>

#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/rounds.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/app/views/docs/requests.hpp"
#include "desktop/core/net.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith;
namespace kc = varlith::core;
namespace kd = varlith::core::docs;
using namespace std::chrono_literals;

const std::string private_home = desk_bench::private_home("docs-bench-home");

std::string folder_of(int f) { return fmt::format("group-{}/folder-{}", f / 20, f % 20); }

kd::DocList big_list() {
  kd::DocList l;
  l.folders.emplace();
  for (int f = 0; f < 500; f++) l.folders->push_back(folder_of(f));
  for (int i = 0; i < 10000; i++) {
    kd::DocMeta m;
    m.id = fmt::format("d{:05}", i);
    m.title = fmt::format("Plan {} for the {} release", i, i % 7 ? "spring" : "autumn");
    m.folder = folder_of(i % 500);
    m.source = "app";
    m.version = 3;
    m.size = 2000;
    m.createdAt = 1797739200000 - i * 60000;
    m.updatedAt = m.createdAt + 1000;
    l.docs.push_back(std::move(m));
  }
  return l;
}

void apply_list(docs::DocsList& l, kd::DocList answer) {
  docs::apply_list_answer(l, docs::next_list_read(l), std::move(answer));
}

void BM_DocsTabFrame(benchmark::State& state) {
  bool open = state.range(0) != 0;
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  if (open) {
    auto s = settings(t.app);
    for (int g = 0; g < 25; g++) s.openDocFolders.push_back(docs::doc_fold_key("Desk", fmt::format("group-{}", g)));
    for (int f = 0; f < 500; f++) s.openDocFolders.push_back(docs::doc_fold_key("Desk", folder_of(f)));
    t.app.set_global(s);
  }
  // No services: nothing is asked of an agent.
  std::optional<docs::DocsViewEntity> view = docs::new_docs_view("Desk", nullptr, docs::Host{}, t.app);
  view->update(t.app, [](docs::DocsView& v, docs::Cx&) {
    v.level = 5;
    apply_list(v.list, big_list());
  });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return docs::render_docs_view(*view, win); }, {1280, 800});
  t.run_until_idle();
  // The list makes only the rows in view: the first ones.
  if (!w.find("dv-f-group-0") || (open && !w.find("dv-d-d00000"))) {
    state.SkipWithError("the list's rows are not drawn");
    return;
  }
  desk_bench::time_frames(state, w);
}
BENCHMARK(BM_DocsTabFrame)->ArgName("open")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BuildDocTree(benchmark::State& state) {
  kd::DocList l = big_list();
  for (auto _ : state) benchmark::DoNotOptimize(docs::build_doc_tree(l.docs, l.folders));
}
BENCHMARK(BM_BuildDocTree)->Unit(benchmark::kMillisecond);

void BM_ListMergeWith200Loaded(benchmark::State& state) {
  kd::DocList answer = big_list();
  docs::DocsList base;
  apply_list(base, answer);
  for (int i = 0; i < 200; i++) {
    docs::LoadedDoc d;
    d.meta = answer.docs[std::size_t(i * 50)];
    d.text = std::string(2000, 'x');
    d.base_version = d.meta.version;
    if (i % 10 == 0) d.state = docs::save_state::Edited{}, d.edits = 4;
    base.loaded_docs[d.meta.id] = std::move(d);
  }
  // Every loaded document one version on, as after a round of saves elsewhere.
  for (auto& m : answer.docs) m.version++;
  for (auto _ : state) {
    state.PauseTiming();
    docs::DocsList l = base;
    kd::DocList a = answer;
    state.ResumeTiming();
    apply_list(l, std::move(a));
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_ListMergeWith200Loaded)->Unit(benchmark::kMillisecond);

// A real share whose store holds 1,000 documents of about 2 KB, one in ten
// with the searched word; made once, stopped at exit.
struct SearchStore {
  desk_test::Share share;
  kc::ApiTarget target;
  std::vector<std::string> ids;
  std::string curl_config;
  bool ready = false;

  template <class R>
  R ask(docs::RequestMaker<R> make) {
    desk_test::ScopedEnv home("VARLITH_HOME", share.home.string());
    return *kc::run_blocking(docs::docs_job<R>(kc::local_connector(), std::move(make)));
  }
  SearchStore() {
    share.start("bars");
    desk_test::ScopedEnv home("VARLITH_HOME", share.home.string());
    auto t = kc::run_blocking(kc::connect_target(kc::local_connector(), false));
    if (!t || !*t) return;
    target = **t;
    std::string body;
    while (body.size() < 2000) body += "Some words of a document about plans, the board and [[links]] with #tags.\n";
    for (int i = 0; i < 1000; i++) {
      std::string text = fmt::format("# Doc {}\n{}{}", i, body, i % 10 ? "" : "the ZEBRA line\n");
      auto made = ask<kc::Result<kd::DocMeta>>([i, text](kc::ApiTarget at) {
        return kc::create_doc(std::move(at), fmt::format("Doc {}", i), text, "");
      });
      if (!made) return;
      ids.push_back(made->id);
    }
    curl_config = (share.dir / "curl.conf").string();
    std::ofstream conf(curl_config);
    conf << "silent\nfail\noutput = \"/dev/null\"\n";
    conf << "header = \"x-varlith-token: " << std::get<kc::TokenAuth>(target.auth).token << "\"\n";
    for (auto& id : ids) {
      kc::Url u = target.base;
      u.path = "/api/docs/" + kc::encode_doc_path_segment(id);
      conf << "url = \"" << u.text() << "\"\noutput = \"/dev/null\"\n";
    }
    ready = true;
  }
  ~SearchStore() { share.stop(); }
};

void BM_TextSearchBesideCurl(benchmark::State& state) {
  static SearchStore store;
  if (!store.ready) {
    state.SkipWithError("the share's store could not be filled");
    return;
  }
  desk_test::ScopedEnv home("VARLITH_HOME", store.share.home.string());
  desk_bench::Rounds ours, peer;
  std::size_t found = 0;
  for (auto _ : state) {
    ours.time([&] {
      auto texts = kc::run_blocking(kc::fetch_doc_texts(store.target, store.ids));
      found = texts ? docs::found_doc_ids("zebra", *texts).size() : 0;
    });
    peer.time([&] {
      auto r = kelm::run({.argv = {"curl", "-K", store.curl_config}, .timeout = 120000ms});
      if (!r || !r->ok()) state.SkipWithError("curl failed");
    });
  }
  desk_bench::report_beside(state, ours, peer, "curl");
  state.counters["found"] = double(found);
}
BENCHMARK(BM_TextSearchBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
