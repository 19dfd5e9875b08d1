// The vault API at 10,000 and 50,000 entries: the walk the change stream
// makes every 2 s while a stream is open, comparing two walks, and a
// snapshot with the texts of 10,000 notes. Real files in a temporary folder.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "kelm/docs/vaultapi.hpp"
#include "kelm/docs/vault.hpp"

using namespace kelm;
using namespace kelm::docs;

namespace {

// n files of about 1 KB, 100 to a folder, under an index of layout 2.
struct Files {
  std::string dir;
  explicit Files(int n) {
    std::string t = (std::filesystem::temp_directory_path() / "kelm-vaultapi-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data()) ? t : std::string();
    (void)VaultIndex::fresh().save(dir);
    std::string text = "# Note\n\n";
    while (text.size() < 1000) text += "lorem ipsum dolor sit amet ";
    for (int i = 0; i < n; ++i) {
      std::string folder = dir + "/f" + std::to_string(i / 100);
      if (i % 100 == 0) std::filesystem::create_directories(folder);
      (void)writeFile(folder + "/note " + std::to_string(i) + ".md", text);
    }
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

void BM_ScanVault(benchmark::State& state) {
  Files f(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scanVault(f.dir));
  state.counters["entries"] = double(scanVault(f.dir).size());
}
BENCHMARK(BM_ScanVault)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_CompareScans(benchmark::State& state) {
  Files f(int(state.range(0)));
  auto before = scanVault(f.dir), after = before;
  for (auto _ : state) benchmark::DoNotOptimize(compareScans(before, after, {}));
}
BENCHMARK(BM_CompareScans)->Arg(50000)->Unit(benchmark::kMillisecond);

// The answer's bytes are counted, not kept.
struct Counting final : httpd::ResponseWriter {
  httpd::Headers h;
  std::size_t bytes = 0;
  int status = 0;
  httpd::Headers& header() override { return h; }
  void write_header(int s) override { status = s; }
  void write(std::string_view d) override { bytes += d.size(); }
  bool take_over(httpd::UpgradeHandler) override { return false; }
  bool wrote_header() const override { return status != 0; }
};

void BM_SnapshotWithTexts(benchmark::State& state) {
  Files f(int(state.range(0)));
  ServiceOptions o;
  o.Store = Store::Open(f.dir);
  Service service(std::move(o));
  httpd::Request r;
  r.method = "GET";
  r.path = "/api/docs/vault/snapshot";
  r.query = httpd::Query("text=1");
  std::size_t bytes = 0;
  for (auto _ : state) {
    Counting w;
    service.ServeHTTP(w, r);
    bytes = w.bytes;
  }
  state.counters["answer_MB"] = double(bytes) / 1048576.0;
}
BENCHMARK(BM_SnapshotWithTexts)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
