// Sealing one event for one device, building the body of a batch of 50
// events for 5 devices, and the cost of a Sink operation under the Watcher's
// mutex.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "kelm/watch/sender.hpp"

namespace {

using namespace kelm::watch;

// A device key made here, as its key text would list it.
PublicKey makeKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char point[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  EVP_PKEY_free(k);
  unsigned char text[100];
  int n = EVP_EncodeBlock(text, point, int(len));
  return *ParsePublicKey(std::string(reinterpret_cast<char*>(text), std::size_t(n)));
}

Pane pane() {
  Pane p;
  p.id = "%12";
  p.session = "main";
  p.agent = "claude";
  p.title = "fixing the parser's error positions";
  return p;
}

Prompt prompt() {
  Prompt p;
  p.id = "0123456789abcdef01234567";
  p.kind = "permission";
  p.title = "Allow Bash";
  p.question = "Run this command?";
  p.detail = std::string(600, 'x');
  p.options = {{"Yes", "", {"1"}, false}, {"Yes, and don't ask again", "", {"2"}, false}, {"No", "", {"3"}, true}};
  p.agent = "claude";
  return p;
}

void BM_Seal(benchmark::State& state) {
  PublicKey key = makeKey();
  std::string plaintext(std::size_t(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(Seal(key, plaintext));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(300)->Arg(2150);

// 50 events, half of them sealed (prompts and finished turns), for 5 devices.
void BM_BuildBatch(benchmark::State& state) {
  Sender s(SenderOptions{});
  std::vector<deviceKey> keys;
  for (int i = 0; i < 5; ++i) keys.push_back({"device-" + std::to_string(i), makeKey()});
  s.setKeys(std::move(keys));
  std::vector<pending> batch;
  for (int i = 0; i < 50; ++i) {
    pending e;
    e.pane = pane();
    e.at = 1700000000000 + i;
    switch (i % 4) {
      case 0: e.typ = "prompt-opened", e.prompt = prompt(); break;
      case 1: e.typ = "turn-done", e.durMs = 42000, e.result = "done"; break;
      case 2: e.typ = "prompt-cleared", e.id = "0123456789abcdef01234567", e.reason = "answered"; break;
      default: e.typ = "state-changed";
    }
    batch.push_back(std::move(e));
  }
  std::vector<SessionSummary> sessions(3);
  for (auto _ : state) benchmark::DoNotOptimize(s.build(batch, sessions));
  state.SetItemsProcessed(int64_t(state.iterations()) * 50);
}
BENCHMARK(BM_BuildBatch)->Unit(benchmark::kMillisecond);

// What the Watcher pays under its mutex: a fresh queue every 500 events.
void BM_SinkPromptOpened(benchmark::State& state) {
  Pane p = pane();
  Prompt q = prompt();
  auto s = std::make_unique<Sender>(SenderOptions{});
  int n = 0;
  for (auto _ : state) {
    if (++n == 500) {
      state.PauseTiming();
      s = std::make_unique<Sender>(SenderOptions{});
      n = 0;
      state.ResumeTiming();
    }
    s->PromptOpened(p, q);
  }
}
BENCHMARK(BM_SinkPromptOpened);

void BM_SinkStateChanged(benchmark::State& state) {
  Pane p = pane();
  std::vector<SessionSummary> sessions(3);
  Sender s(SenderOptions{});
  for (auto _ : state) s.StateChanged(sessions, p);
}
BENCHMARK(BM_SinkStateChanged);

}  // namespace

BENCHMARK_MAIN();
