// The vault at 1,000 and 10,000 notes: kelm doc migrate of as many flat
// documents, the adoption scan that List runs every 2 s, and a GET of a note
// the person moved and of one that is gone (a walk of the whole vault, and
// the same GET within 2 s of the last walk). Real files in a temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <stdlib.h>

#include "kelm/docs/migrate.hpp"
#include "kelm/docs/rules.hpp"

using namespace kelm;
using namespace kelm::docs;

namespace {

std::string vaultBenchTempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelm-vault-bench-XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : std::string();
}

// n flat documents of about 1 KB in 10 sessions of 5 windows.
std::vector<std::string> flatStore(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    Meta m;
    m.id = newID(1741357320000 + i);
    m.title = "Document " + std::to_string(i);
    m.session = "s" + std::to_string(i % 10);
    m.windowName = "w" + std::to_string(i % 5);
    m.source = "cli";
    m.createdAt = 1741357320000 + i;
    m.version = 1;
    std::string text = "# " + m.title + "\n\n";
    while (text.size() < 1000) text += "lorem ipsum dolor sit amet ";
    m.size = int64_t(text.size());
    m.fileName = FileName(m);
    (void)writeFile(dir + "/" + m.id + ".md", text);
    (void)writeFile(dir + "/" + m.id + ".json", StoredJSON(m).dump(2));
    ids.push_back(m.id);
  }
  return ids;
}

struct Vault {
  std::string dir = vaultBenchTempDir();
  std::string vault = dir + "/vault";
  std::vector<std::string> ids;
  std::shared_ptr<Store> store;
  int64_t clock = 1741357320000;
  explicit Vault(int n) {
    ids = flatStore(dir + "/docs", n);
    MigrateReport r;
    (void)Migrate(dir + "/docs", vault, clock, r);
    store = Store::Open(vault);
    store->now = [this] { return clock; };
  }
  ~Vault() { std::filesystem::remove_all(dir); }
  std::string notePath(const std::string& id) { return vault + "/" + readIndex(vault)->docs[id]; }
};

void BM_Migrate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = vaultBenchTempDir();
    flatStore(dir + "/docs", int(state.range(0)));
    state.ResumeTiming();
    MigrateReport r;
    benchmark::DoNotOptimize(Migrate(dir + "/docs", dir + "/vault", 1741357320000, r));
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Migrate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// List with the adoption scan due each time, and List within its 2 s.
void BM_ListAdopting(benchmark::State& state) {
  Vault v(int(state.range(0)));
  for (auto _ : state) {
    v.clock += 2000;
    benchmark::DoNotOptimize(v.store->List().size());
  }
}
BENCHMARK(BM_ListAdopting)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ListBetweenScans(benchmark::State& state) {
  Vault v(int(state.range(0)));
  v.store->List();
  for (auto _ : state) benchmark::DoNotOptimize(v.store->List().size());
}
BENCHMARK(BM_ListBetweenScans)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A note moved by hand before each GET: found again by the walk.
void BM_GetMoved(benchmark::State& state) {
  Vault v(int(state.range(0)));
  const std::string& id = v.ids[v.ids.size() / 2];
  std::string a = v.notePath(id), b = v.vault + "/moved.md";
  bool there = false;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::rename(there ? b : a, there ? a : b);
    there = !there;
    v.clock += 2000;
    state.ResumeTiming();
    benchmark::DoNotOptimize(v.store->Get(id).has_value());
  }
}
BENCHMARK(BM_GetMoved)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A note that is gone: a walk when one is due, no walk within 2 s of the last.
void BM_GetMissing(benchmark::State& state) {
  Vault v(int(state.range(0)));
  const std::string& id = v.ids[v.ids.size() / 2];
  std::filesystem::remove(v.notePath(id));
  bool due = state.range(1) != 0;
  for (auto _ : state) {
    if (due) v.clock += 2000;
    benchmark::DoNotOptimize(v.store->Get(id).has_value());
  }
}
BENCHMARK(BM_GetMissing)->Args({1000, 1})->Args({10000, 1})->Args({1000, 0})->Args({10000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
