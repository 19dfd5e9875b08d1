// The terminal Markdown renderer over a document of the largest size the
// store keeps, in colour, at a narrow and a wide terminal.
#include <benchmark/benchmark.h>

#include <string>

#include "kelm/termmd/termmd.hpp"

namespace {

// About 1 MB of the blocks agents write: headings, paragraphs with inline
// styles, lists, quotes and fenced code.
std::string document() {
  const std::string part =
      "# Plan for the **build** service\n\n"
      "The worker reads `config.yaml`, checks *each* entry and writes a [report](https://example.com/r) "
      "with the results; long lines like this one wrap at the terminal's width, 日本語 included.\n\n"
      "- first step with `code`\n- second step\n  continued here\n1. numbered\n2) another\n\n"
      "> a quote that runs on\n> over two lines\n\n"
      "```cpp\nint main() { return 0; }\n```\n\n---\n\n";
  std::string s;
  while (s.size() < (1u << 20)) s += part;
  s.resize(1u << 20);
  return s;
}

void BM_RenderMegabyte(benchmark::State& state) {
  static const std::string doc = document();
  kelm::termmd::Options o{int(state.range(0)), true, "  \x1b[2m\x1b[36m│\x1b[0m "};
  for (auto _ : state) benchmark::DoNotOptimize(kelm::termmd::Render(doc, o));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_RenderMegabyte)->Arg(80)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
