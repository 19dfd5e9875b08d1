// The notes vault over 5,000 generated notes of about 4 KB (20 links and 5
// tags each) in 200 folders: the first and a second refresh beside find and
// cat of the same files, a two-term search beside grep -ril, the link graph,
// one note's backlinks, the block builder beside md4c's parser, and the
// inline parser on a line of a million brackets.

#include <benchmark/benchmark.h>
#include <md4c.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/inline.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/store.hpp"
#include "desktop/vault/views.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;

// The text depends on i alone, so each run builds the same corpus and timings can be compared
// between runs. Note 10 gets the front matter tag group3, as 10 % 7 is 3.
std::string note_text(int i) {
  std::string t = "---\ntitle: Note " + std::to_string(i) + "\ntags: [bench, group" + std::to_string(i % 7) + "]\n---\n";
  t += "# Heading of note " + std::to_string(i) + "\n\n";
  for (int k = 0; k < 20; ++k) {
    // For one note the multiples of 97 stop at 1843, below 5000, so its 20 targets differ. 31 and
    // 97 share no factor with 5000, so each note is in turn the target of exactly 20 links. Note
    // 4999 with k = 1 links to (154969 + 97) % 5000 = 66.
    int other = (i * 31 + k * 97) % 5000;
    t += "- Item " + std::to_string(k) + " links [[note" + std::to_string(other) + "]] with some words about planning";
    // True for k = 0, 7 and 14: three inline tags, which with the two in the front matter make
    // five.
    if (k % 7 == 0) t += " #topic" + std::to_string(k);
    t += "\n";
  }
  t += "\n> [!tip] A callout\n> with a body line\n\n```\ncode block\n```\n\n";
  while (t.size() < 4000) t += "A plain paragraph line of filler text that ends the note and pads it out to size.\n";
  return t;
}

struct Corpus {
  fs::path root;
  std::string sample;
  Corpus() {
    char tmpl[] = "/tmp/vault-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (int i = 0; i < 5000; ++i) {
      // 25 notes fall in each folder: notes 10 and 210 both go to folder10. BM_Backlinks spells
      // out one of these paths, so the two must change together.
      fs::path dir = root / ("folder" + std::to_string(i % 200));
      fs::create_directories(dir);
      std::string text = note_text(i);
      if (i == 0) sample = text;
      std::ofstream(dir / ("note" + std::to_string(i) + ".md")) << text;
    }
  }
  ~Corpus() {
    // With an error_code, remove_all reports a failure instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void run_tool(std::vector<std::string> argv) {
  kelm::RunOptions o;
  o.argv = std::move(argv);
  // 64 MiB leaves room for the whole output of cat, about 5000 x 4 KB = 20 MB.
  o.max_output = 64 << 20;
  o.timeout = std::chrono::seconds(120);
  auto r = kelm::run(o);
  benchmark::DoNotOptimize(r);
}

void BM_FirstRefresh(benchmark::State& state) {
  for (auto _ : state) {
    auto v = vault::open_vault(corpus().root);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FirstRefresh)->Unit(benchmark::kMillisecond);

void BM_SecondRefresh(benchmark::State& state) {
  auto v = vault::open_vault(corpus().root);
  for (auto _ : state) benchmark::DoNotOptimize(vault::refresh_vault(*v));
}
BENCHMARK(BM_SecondRefresh)->Unit(benchmark::kMillisecond);

void BM_FindAndCat(benchmark::State& state) {
  for (auto _ : state) run_tool({"find", corpus().root.string(), "-name", "*.md", "-exec", "cat", "{}", "+"});
}
BENCHMARK(BM_FindAndCat)->Unit(benchmark::kMillisecond);

void BM_SearchTwoTerms(benchmark::State& state) {
  auto v = vault::open_vault(corpus().root);
  for (auto _ : state) benchmark::DoNotOptimize(vault::search_vault(*v, "planning note4999"));
}
BENCHMARK(BM_SearchTwoTerms)->Unit(benchmark::kMillisecond);

void BM_GrepRil(benchmark::State& state) {
  // Only link text holds this word, since titles and headings put a space before the number; 20
  // notes match, and -l leaves each file at its first hit.
  for (auto _ : state) run_tool({"grep", "-ril", "note4999", corpus().root.string()});
}
BENCHMARK(BM_GrepRil)->Unit(benchmark::kMillisecond);

void BM_LinkGraph(benchmark::State& state) {
  auto v = vault::open_vault(corpus().root);
  for (auto _ : state) benchmark::DoNotOptimize(vault::link_graph(*v));
}
BENCHMARK(BM_LinkGraph)->Unit(benchmark::kMillisecond);

void BM_Backlinks(benchmark::State& state) {
  auto v = vault::open_vault(corpus().root);
  for (auto _ : state) benchmark::DoNotOptimize(vault::note_backlinks(*v, "folder10/note10.md"));
}
BENCHMARK(BM_Backlinks)->Unit(benchmark::kMillisecond);

void BM_BuildNoteBlocks(benchmark::State& state) {
  std::string text;
  // The same 250 notes, about 1 MB, go to md4c below, so the two rates compare.
  for (int i = 0; i < 250; ++i) text += note_text(i);
  for (auto _ : state) benchmark::DoNotOptimize(vault::md::build_note_blocks(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuildNoteBlocks)->Unit(benchmark::kMillisecond);

void BM_Md4cParse(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += note_text(i);
  MD_PARSER p{};
  p.flags = MD_DIALECT_GITHUB;
  // md4c stops parsing on a non-zero return, so each callback answers 0 to keep it going to the
  // end.
  p.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  p.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  p.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  p.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  p.text = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; };
  for (auto _ : state) benchmark::DoNotOptimize(md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &p, nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Md4cParse)->Unit(benchmark::kMillisecond);

void BM_InlineMillionBrackets(benchmark::State& state) {
  // None of these brackets closes; a parser that looked ahead to the end from each one would take
  // some 500 billion steps.
  std::string line(1'000'000, '[');
  for (auto _ : state) benchmark::DoNotOptimize(vault::md::inline_text(line));
}
BENCHMARK(BM_InlineMillionBrackets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
