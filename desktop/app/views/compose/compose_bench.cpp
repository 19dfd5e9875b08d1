// The composer's costs on the UI thread: the counts of a 64 KB draft and
// the picker's filter over 10,000 documents (both run on every redraw),
// saving one of 100 drafts of 64 KB, and the documents view's text search
// over 1,000 documents of 10 KB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "desktop/app/shell/list_filters.hpp"
#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/net.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace compose = varlith::compose;

// Byte i is a line feed when i % 80 is 79 and otherwise the letter 'a' + i % 26, so lines are 79
// letters long. Byte 80 is 'c', since 80 % 26 is 2: the alphabet runs on across the line break.
std::string draft_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += (s.size() % 80 == 79) ? '\n' : char('a' + s.size() % 26);
  return s;
}

void BM_CountsOf64KbDraft(benchmark::State& state) {
  const std::string draft = draft_of(compose::kDraftLimit);
  for (auto _ : state) benchmark::DoNotOptimize(compose::counts_text(draft));
}
BENCHMARK(BM_CountsOf64KbDraft)->Unit(benchmark::kMicrosecond);

// No id, title or session filled in here contains "Plan", so no early match shortens the work and
// every document is looked at.
void BM_PickerFilterOver10000Docs(benchmark::State& state) {
  std::vector<varlith::core::docs::DocMeta> docs(10000);
  for (std::size_t i = 0; i < docs.size(); i++) {
    docs[i].id = fmt::format("d{}", i);
    docs[i].title = fmt::format("Document number {} about the Release", i);
    docs[i].session = fmt::format("session-{}", i % 40);
  }
  for (auto _ : state) benchmark::DoNotOptimize(compose::matching_docs(docs, "Plan"));
}
BENCHMARK(BM_PickerFilterOver10000Docs)->Unit(benchmark::kMillisecond);

void BM_SaveOneOf100DraftsOf64Kb(benchmark::State& state) {
  auto dir = kelm::testkit::tempDir("compose-bench");
  ::setenv("VARLITH_HOME", dir.c_str(), 1);
  // VARLITH_HOME has to be set before the first save, because the drafts store is read once per
  // process from the home it finds then.
  const std::string draft = draft_of(compose::kDraftLimit);
  // Filling all 100 keys before the timed loop makes each timed save rewrite a file of about 6.5
  // MB (100 × 65,536 bytes), not one small draft.
  for (int i = 0; i < 100; i++) compose::save_draft(fmt::format("local/s/{}", i), draft);
  int n = 0;
  // The suffix goes 0, 1, 0, 1, so each text differs from the one before. Saving an unchanged text
  // writes nothing and would time only the comparison.
  for (auto _ : state) compose::save_draft("local/s/0", draft + std::to_string(n++ % 2));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveOneOf100DraftsOf64Kb)->Unit(benchmark::kMillisecond);

void BM_TextSearchOver1000DocsOf10Kb(benchmark::State& state) {
  std::vector<varlith::core::docs::Doc> docs(1000);
  // The letters run in alphabetical order, so "Zebra" cannot occur in any case and no search ends
  // early on a hit.
  for (auto& d : docs) d.content = draft_of(10240);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (auto& d : docs) hits += varlith::doc_text_matches("Zebra", d);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_TextSearchOver1000DocsOf10Kb)->Unit(benchmark::kMillisecond);

// 20 MB to a running agent named by KELM_UPLOAD_PORT and KELM_UPLOAD_TOKEN
// (skipped without them), beside `curl --data-binary` to the same agent.
void BM_Upload20MbToAnAgent(benchmark::State& state) {
  const char* port = ::getenv("KELM_UPLOAD_PORT");
  const char* token = ::getenv("KELM_UPLOAD_TOKEN");
  if (!port || !token) {
    state.SkipWithError("KELM_UPLOAD_PORT and KELM_UPLOAD_TOKEN name no agent");
    return;
  }
  varlith::core::AgentRecord rec;
  rec.port = static_cast<std::uint16_t>(std::atoi(port));
  rec.token = token;
  const auto target = varlith::core::loopback_target(rec);
  const std::string body(20u << 20, 'x');
  for (auto _ : state) {
    auto r = varlith::core::run_blocking(varlith::core::upload_file(target, "bench.txt", "text/plain; charset=utf-8", body));
    // Two layers can fail: an empty r means the task gave no answer at all, an empty *r that the
    // upload itself returned an error.
    if (!r || !*r) state.SkipWithError(r && !*r ? r->error().chain().c_str() : "no answer");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}
// The fixed count bounds what one run sends: 5 × 20 MB is 100 MB.
BENCHMARK(BM_Upload20MbToAnAgent)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
