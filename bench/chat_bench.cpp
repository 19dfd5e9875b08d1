// Transcript tails, the Codex rollout walk and forward decoding. The large
// transcripts and the rollout tree are generated in a temporary folder that
// goes when the run ends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelm/chat/locate.hpp"
#include "kelm/chat/testgen.hpp"
#include "kelm/chat/transcript.hpp"

// Heap bytes in use and their peak, counted by the global allocation
// functions below: what one tail holds at its most.
std::atomic<int64_t> gLive{0}, gPeak{0};

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  int64_t now = gLive += static_cast<int64_t>(malloc_usable_size(p));
  for (int64_t peak = gPeak; now > peak && !gPeak.compare_exchange_weak(peak, now);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using namespace kelm::chat;

struct Scratch {
  std::string root;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "kelm-chat-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

// A generated Claude Code transcript of about mb megabytes, made once per run.
const std::string& transcript(int64_t mb) {
  static std::map<int64_t, std::string> made;
  auto& p = made[mb];
  if (p.empty()) {
    p = fmt::format("{}/claude-{}mb.jsonl", scratch().root, mb);
    testgen::writeClaude(p, mb * 1000 * 1000);
  }
  return p;
}

// Bytes this process has read through system calls so far.
int64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

void BM_ReadTail(benchmark::State& state) {
  const std::string& path = transcript(state.range(0));
  int64_t n = state.range(1);
  std::vector<double> micros;
  int64_t readBytes = 0, peak = 0;
  for (auto _ : state) {
    int64_t before = bytesRead();
    int64_t base = gLive;
    gPeak = base;
    auto t0 = std::chrono::steady_clock::now();
    auto t = readTail(path, "claude", -1, 0, n);
    auto t1 = std::chrono::steady_clock::now();
    if (!t || static_cast<int64_t>(t->messages.size()) != n) state.SkipWithError("short tail");
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    peak = std::max<int64_t>(peak, gPeak - base);
    benchmark::DoNotOptimize(t);
    t = kelm::fail("done");  // the tail is freed before the next read is counted
    readBytes = bytesRead() - before;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["read_KiB"] = double(readBytes) / 1024;
  state.counters["peak_KiB"] = double(peak) / 1024;
  state.counters["file_MB"] = double(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_ReadTail)->ArgsProduct({{10, 500}, {40, 200}})->Unit(benchmark::kMicrosecond);

void BM_DecodeForward(benchmark::State& state) {
  const std::string& path = transcript(10);
  int64_t bytes = 0, messages = 0;
  for (auto _ : state) {
    auto f = NewFollower(path, 0);
    std::vector<Line> lines;
    (void)f->Read(lines);
    auto dec = newDecoder("claude");
    for (const auto& l : lines) {
      auto got = dec->decode(l.Data, l.Off);
      messages += got.message ? 1 : 0;
    }
    bytes += f->Offset();
  }
  state.SetBytesProcessed(bytes);
  state.counters["messages"] = double(messages) / double(state.iterations());
}
BENCHMARK(BM_DecodeForward)->Unit(benchmark::kMillisecond);

// 20,000 rollouts: 25 a day over 800 days, all modified long ago except the
// ones of the newest day; the first lines name their working folders.
const std::string& codexTree() {
  static std::string home;
  if (!home.empty()) return home;
  home = scratch().root + "/codex";
  auto now = std::chrono::system_clock::now();
  int made = 0;
  for (int day = 0; made < 20000; ++day) {
    int y = 2024 + day / 360, m = 1 + (day / 30) % 12, d = 1 + day % 30;
    std::string dir = fmt::format("{}/sessions/{:04}/{:02}/{:02}", home, y, m, d);
    fs::create_directories(dir);
    for (int k = 0; k < 25; ++k, ++made) {
      std::string p = fmt::format("{}/rollout-{:04}-{:02}-{:02}T{:02}-00-00-sess{:05}.jsonl", dir, y, m, d, k, made);
      std::ofstream(p) << fmt::format(R"({{"type":"session_meta","payload":{{"cwd":"/work/p{}"}}}})", made % 97) << "\n";
      bool newest = made >= 20000 - 25;
      auto t = newest ? now : now - std::chrono::hours(24 * 30);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
      struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
      ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    }
  }
  return home;
}

void BM_LocateCodex(benchmark::State& state) {
  Source s;
  s.Agent = "codex";
  s.CodexHome = codexTree();
  switch (state.range(0)) {
    case 0: s.SessionID = "sess19990"; break;  // in the newest day: found first
    case 1: s.SessionID = "sess00003"; break;  // in the oldest day: found last
    case 2: s.SessionID = "missing"; break;    // nowhere: the whole tree
    case 3:                                    // by folder: every rollout's time is looked at
      s.Cwd = "/work/p" + std::to_string(19990 % 97);
      s.Since = std::chrono::system_clock::now();
      break;
  }
  static const char* kLabels[] = {"session in newest day", "session in oldest day", "unknown session",
                                  "working folder"};
  state.SetLabel(kLabels[state.range(0)]);
  std::string got;
  for (auto _ : state) {
    got = Locate(s);
    benchmark::DoNotOptimize(got);
  }
  if (got.empty() != (state.range(0) == 2)) state.SkipWithError(("unexpected result: " + got).c_str());
}
BENCHMARK(BM_LocateCodex)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
