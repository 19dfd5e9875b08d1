// The chat view's state under a stream of appends, the decoding of stream
// frames, and the merge of orchestration runs' histories.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/core/chat.hpp"
#include "desktop/core/orch_history.hpp"

namespace {

using namespace varlith::core;

// Id and offset both follow i, so messages made with rising numbers are distinct and in order.
chat::Message message(int i) {
  chat::Message m;
  m.id = "m" + std::to_string(i);
  m.role = i % 2 ? "assistant" : "user";
  m.offset = i;
  chat::Block b;
  b.type = "text";
  b.text = "a line of the conversation, number " + std::to_string(i);
  m.blocks.push_back(std::move(b));
  return m;
}

// 10,000 appends of one new message each onto 5,000 held messages.
void BM_AppendsOnHeldMessages(benchmark::State& st) {
  // The state with the held messages m0 to m4999 is built once and copied for each iteration.
  // Appending to base itself would make every iteration start from a longer history.
  ChatState base;
  chat::Snapshot s;
  s.sessionId = "s";
  for (int i = 0; i < 5000; ++i) s.messages.push_back(message(i));
  apply_chat_event(base, chat_event::Snapshot{std::move(s)});
  std::vector<chat::Message> adds;
  for (int i = 0; i < 10000; ++i) adds.push_back(message(5000 + i));
  for (auto _ : st) {
    // The copies are made off the clock. The loop moves the messages out of copy, so each
    // iteration needs a new one.
    st.PauseTiming();
    ChatState state = base;
    auto copy = adds;
    st.ResumeTiming();
    for (auto& m : copy) apply_chat_event(state, chat_event::Append{{std::move(m)}});
    benchmark::DoNotOptimize(state.messages.size());
  }
  st.SetItemsProcessed(st.iterations() * 10000);
}
BENCHMARK(BM_AppendsOnHeldMessages)->Unit(benchmark::kMillisecond);

// Times both steps that a frame goes through: splitting the envelope into event name and data,
// then turning those into a typed event.
void BM_DecodeAppendFrame(benchmark::State& st) {
  const std::string frame =
      R"({"id":7,"event":"append","data":{"messages":[{"id":"m1","role":"assistant","blocks":[{"type":"text","text":"hello there, this is a line of text"}],"offset":12,"ts":1767323045000}]}})";
  for (auto _ : st) {
    auto f = parse_raw_frame(frame);
    auto ev = decode_chat_event(f->event, f->data);
    benchmark::DoNotOptimize(ev);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecodeAppendFrame);

// 20 runs of 200 events each, every tenth event repeated in the next run.
void BM_MergeRunEvents(benchmark::State& st) {
  std::vector<std::vector<OrchEvent>> runs(20);
  for (int r = 0; r < 20; ++r)
    for (int i = 0; i < 200; ++i) {
      OrchEvent e;
      e.id = "e" + std::to_string(r * 200 + i - (i % 10 == 0 && r ? 200 : 0));
      // The factors scatter the times, so a run's events are not in time order: in run 0, event 12
      // has 95028 and event 13 has 102947 % 100000 = 2947.
      e.ts = (i * 7919 + r * 104729) % 100000;
      e.run = "r-" + std::to_string(r);
      e.kind = "send";
      runs[r].push_back(std::move(e));
    }
  for (auto _ : st) {
    st.PauseTiming();
    auto copy = runs;
    st.ResumeTiming();
    auto merged = merge_run_events(std::move(copy));
    benchmark::DoNotOptimize(merged.size());
  }
  // Counts the events that go in, 20 * 200 = 4000, not those left after the merge.
  st.SetItemsProcessed(st.iterations() * 4000);
}
BENCHMARK(BM_MergeRunEvents)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
