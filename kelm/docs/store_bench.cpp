// GET /api/docs over stores of 100, 1,000 and 10,000 documents, the part of
// it that holds the store's mutex, and the links of one document among 1,000
// that link to each other ten times each. Real files in a temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <stdlib.h>

#include "kelm/docs/rules.hpp"
#include "kelm/docs/service.hpp"

using namespace kelm;
using namespace kelm::docs;

namespace {

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelm-docs-bench-XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : std::string();
}

struct Sink final : httpd::ResponseWriter {
  httpd::Headers h;
  int status = 0;
  std::size_t bytes = 0;
  httpd::Headers& header() override { return h; }
  void write_header(int s) override { status = s; }
  void write(std::string_view d) override { bytes += d.size(); }
  bool take_over(httpd::UpgradeHandler) override { return false; }
  bool wrote_header() const override { return status != 0; }
};

// A store of n documents of about 1 KB, written as the store writes them;
// with links, each text links to that many other documents by title.
struct Fixture {
  std::string dir = tempDir();
  std::shared_ptr<Store> store = std::make_shared<Store>(dir);
  std::unique_ptr<Service> service;
  std::vector<std::string> ids;
  Fixture(int n, int links) {
    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i) {
      Meta m;
      char id[25];
      std::snprintf(id, sizeof id, "%012llx%012x", 0x190000000ULL + unsigned(i), unsigned(i));
      m.id = id;
      m.title = "Document " + std::to_string(i);
      m.session = "main";
      m.window = i % 7;
      m.agent = "claude";
      m.source = "cli";
      m.createdAt = 1741357320000 + i;
      m.version = 1;
      m.folder = "projects/p" + std::to_string(i % 20);
      std::string text = "# " + m.title + "\n\n";
      for (int k = 0; k < links; ++k) text += "see [[Document " + std::to_string(rng() % n) + "]]\n";
      while (text.size() < 1000) text += "lorem ipsum dolor sit amet ";
      m.size = int64_t(text.size());
      m.fileName = FileName(m);
      (void)writeFile(dir + "/" + m.id + ".md", text);
      (void)writeFile(dir + "/" + m.id + ".json", StoredJSON(m).dump(2));
      ids.push_back(m.id);
    }
    ServiceOptions o;
    o.Store = store;
    service = std::make_unique<Service>(std::move(o));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::size_t get(const std::string& path) {
    httpd::Request r;
    r.method = "GET";
    r.path = r.target = path;
    Sink w;
    service->ServeHTTP(w, r);
    return w.bytes;
  }
};

void BM_GetDocs(benchmark::State& state) {
  Fixture f(int(state.range(0)), 0);
  for (auto _ : state) benchmark::DoNotOptimize(f.get("/api/docs"));
  state.SetLabel(std::to_string(f.get("/api/docs")) + " bytes");
}
BENCHMARK(BM_GetDocs)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What runs under the mutex: every record read, listed and folded into folders.
void BM_ListAllUnderMutex(benchmark::State& state) {
  Fixture f(int(state.range(0)), 0);
  for (auto _ : state) benchmark::DoNotOptimize(f.store->ListAll().docs.size());
}
BENCHMARK(BM_ListAllUnderMutex)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Links(benchmark::State& state) {
  Fixture f(int(state.range(0)), 10);
  std::string path = "/api/docs/" + f.ids[f.ids.size() / 2] + "/links";
  for (auto _ : state) benchmark::DoNotOptimize(f.get(path));
}
BENCHMARK(BM_Links)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
