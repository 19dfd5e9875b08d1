/*
 * Tests the buffer, summary, meters, event stream and request answers, mostly with a clock moved
 * by hand and a source that numbers its samples, so expected values are exact. A fixture tick
 * samples at the current fake time and then moves the clock 5 s on, which leaves the clock one
 * period past the last sample. The number travels in kelmProcs and shows which samples survived.
 * The tests of the real machine and of Run use real time, so they check mainly presence, ranges
 * and minimums.
 */
#include "kelm/metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "kelm/base/format.hpp"

namespace kelm::metrics {
namespace {

using namespace std::chrono_literals;
using sysstat::CPUTime;

const Time kStart = Time(std::chrono::milliseconds(1'700'000'000'000));

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because StreamBody reads the clock from its own thread.
  std::atomic<int64_t> ms{1'700'000'000'000};
  Clock fn() {
    return [this] { return Time(std::chrono::milliseconds(ms.load())); };
  }
};

// A source giving numbered samples at the clock's time.
class Counting : public Source {
 public:
  int n = 0;
  Machine machine() override { return Machine{"linux", 4, 1000, 0}; }
  Sample sample(Time t) override {
    Sample s;
    s.at = unix_millis(t);
    // The first sample carries 1, so this value equals the buffer's sequence number as long as
    // nothing else adds samples.
    s.kelmProcs = ++n;
    return s;
  }
};

struct Fixture {
  // Must stay above buf: the clock function given to the buffer points into this object, which
  // therefore has to be built first and destroyed last.
  FakeClock clock;
  std::shared_ptr<Counting> src = std::make_shared<Counting>();
  Buffer buf{BufferOptions{5s, 10min, 120, clock.fn(), src}};
  void tick(int times = 1) {
    for (int i = 0; i < times; ++i) {
      buf.Tick();
      // Moved after the sample is taken, so the first one lies exactly at the start time.
      clock.ms += 5000;
    }
  }
};

TEST(MetricsBuffer, EmptyBeforeFirstTick) {
  Fixture f;
  // The machine is still the default one, with an empty name and no processors, because only Add
  // fills it in.
  EXPECT_EQ(f.buf.snapshot().to_json().dump(),
            R"({"v":1,"seq":0,"at":1700000000000,"every":5000,"window":600000,)"
            R"("machine":{"os":"","cpus":0,"memTotal":null,"swapTotal":null},"samples":[]})");
}

TEST(MetricsBuffer, RingKeepsTheLast120) {
  Fixture f;
  f.tick(121);
  f.clock.ms -= 5000;  // look at the moment of the last tick
  auto s = f.buf.snapshot();
  EXPECT_EQ(s.seq, 121);
  ASSERT_EQ(s.samples.size(), 120u);
  // Samples lie 5 s apart from 0 s to 600 s. Seen from 600 s, the window still reaches back to 0
  // s, so it is the ring of 120 and not the window that drops sample 1.
  EXPECT_EQ(s.samples.front().kelmProcs, 2);
  EXPECT_EQ(s.samples.back().kelmProcs, 121);
  EXPECT_EQ(s.machine.os, "linux");
}

TEST(MetricsBuffer, WindowLeavesOutOldSamples) {
  Fixture f;
  f.tick(2);
  f.clock.ms += 10 * 60 * 1000 - 5000;  // the machine slept; the first sample is now too old
  auto s = f.buf.snapshot();
  // The clock stands at 605 s, so the cut-off is 5 s. Sample 1 at 0 s is out, while sample 2 lies
  // exactly on the cut-off and stays.
  ASSERT_EQ(s.samples.size(), 1u);
  EXPECT_EQ(s.samples[0].kelmProcs, 2);
}

TEST(MetricsSample, JsonUnknownValues) {
  Sample s;
  s.at = 5;
  EXPECT_EQ(s.to_json().dump(),
            R"({"at":5,"cpu":null,"load1":null,"memUsed":null,"swapUsed":null,"kelmRss":null,)"
            R"("kelmProcs":null,"kelmCpu":null,"kelmSelfRss":null,"kelmSelfProcs":null,"kelmSelfCpu":null})");
  s.cpu = 12.3;
  // Zero is a known value and must appear as 0, not null. Setting swapTotal also makes its key
  // appear.
  s.swapUsed = 0;
  s.swapTotal = 0;
  s.kelmProcs = 3;
  EXPECT_EQ(s.to_json().dump(),
            R"({"at":5,"cpu":12.3,"load1":null,"memUsed":null,"swapUsed":0,"swapTotal":0,"kelmRss":null,)"
            R"("kelmProcs":3,"kelmCpu":null,"kelmSelfRss":null,"kelmSelfProcs":null,"kelmSelfCpu":null})");
}

// The kelm fields get the same values as the machine's, so one set of numbers checks both. Load
// and process count derive from the time and show which sample they came from.
Sample sampleAt(int64_t at, std::optional<double> cpu, std::optional<uint64_t> mem, std::optional<uint64_t> swapUsed,
                std::optional<uint64_t> swapTotal) {
  Sample s;
  s.at = at;
  s.cpu = cpu;
  s.kelmCpu = cpu;
  s.memUsed = mem;
  s.kelmRss = mem;
  s.swapUsed = swapUsed;
  s.swapTotal = swapTotal;
  s.load1 = double(at) / 100;
  s.kelmProcs = at;
  return s;
}

TEST(MetricsSummarize, Condenses) {
  Snapshot snap;
  snap.machine = Machine{"linux", 2, 8000, 400};
  snap.samples = {
      sampleAt(10, 99, 900, 100, 1000),                   // before the cut-off
      sampleAt(20, 10, 500, 100, 1000),                   // share 0.1
      sampleAt(30, std::nullopt, 700, 40, std::nullopt),  // 40 of the machine's 400: 0.1, later, wins the tie
      sampleAt(40, 20.04, 700, std::nullopt, 1000),
      sampleAt(50, 30, std::nullopt, 0, 0),
  };
  // The cut-off is inclusive, so the sample at 20 counts. The one at 10 has the largest cpu and
  // memory values and would show at once if it slipped in.
  auto s = summarize(20, snap);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at, 50);
  // Load comes from the newest sample: 50 / 100.
  EXPECT_EQ(s->load1, 0.5);
  EXPECT_EQ(s->kelmProcs, 50);
  EXPECT_EQ(s->memTotal, 8000u);
  EXPECT_EQ(s->cpu, 20.0);  // (10 + 20.04 + 30) / 3 = 20.013, one decimal
  EXPECT_EQ(s->kelmCpu, 20.0);
  EXPECT_EQ(s->memUsed, 700u);
  EXPECT_EQ(s->kelmRss, 700u);
  // The sample at 40 has no swap use and is skipped; the one at 50 has a total of 0, hence share
  // 0, and cannot win.
  EXPECT_EQ(s->swapUsed, 40u);
  EXPECT_EQ(s->swapTotal, 400u);
  EXPECT_FALSE(s->kelmSelfCpu);
  EXPECT_TRUE(s->to_json()["kelmSelfCpu"].is_null());

  // The newest sample is at 50, so nothing is left.
  EXPECT_FALSE(summarize(51, snap));

  Snapshot noSwap;
  noSwap.machine = Machine{"linux", 2, 8000, 0};
  noSwap.samples = {sampleAt(1, 1, 1, std::nullopt, std::nullopt)};
  auto n = summarize(0, noSwap);
  EXPECT_FALSE(n->swapUsed);
  // With no swap use in any sample, the total still comes from the machine, and 0 stays a known
  // value.
  EXPECT_EQ(n->swapTotal, 0u);
}

TEST(MetricsBuffer, SummaryOverTheLastSpan) {
  Fixture f;
  EXPECT_FALSE(f.buf.summary(30s));
  f.tick(3);
  // The clock is at 15 s, so a 30 s span covers all three samples.
  ASSERT_TRUE(f.buf.summary(30s));
  EXPECT_EQ(f.buf.summary(30s)->kelmProcs, 3);
  f.clock.ms += 60'000;
  // Now the clock is at 75 s and the span starts at 45 s, while the last sample lies at 10 s. It
  // is still inside the buffer's window, so only the span excludes it.
  EXPECT_FALSE(f.buf.summary(30s));
}

TEST(MetricsCpuMeter, Steps) {
  using sysstat::CPUTimes;
  cpuMeter m;
  CPUTimes a{{100, 0, 0, 0, 0, 0}, {100, 0}, false};
  CPUTimes b{{133, 0, 0, 0, 0, 0}, {200, 0}, false};  // 33 of 133 ticks busy: 24.81 %
  // The calls build on each other: each one leaves its reading as the baseline for the next, so
  // their order matters.
  EXPECT_FALSE(m.next(a));
  EXPECT_EQ(m.next(b), 24.8);
  EXPECT_FALSE(m.next(std::nullopt));
  EXPECT_FALSE(m.next(b));  // a failed reading forgets the earlier counters
  EXPECT_FALSE(m.next(b));  // no ticks passed
}

TEST(MetricsProcMeter, Steps) {
  procMeter m;
  using Times = std::map<int, CPUTime>;
  std::vector<int> roots{10, 20};
  // Nothing to compare with yet; this call only stores the baseline.
  EXPECT_FALSE(m.next(kStart, Times{{10, 1s}}, roots, 2));
  // 0.5 s more of 10 and 0.5 s of a new 11 over 5 s on 2 processors: 10 %.
  EXPECT_EQ(m.next(kStart + 5s, Times{{10, 1500ms}, {11, 500ms}}, roots, 2), 10.0);
  // A reused pid with a smaller time adds nothing.
  EXPECT_EQ(m.next(kStart + 10s, Times{{10, 1500ms}, {11, 100ms}}, roots, 2), 0.0);
  // A process that brings a long past never pushes the value above 100.
  EXPECT_EQ(m.next(kStart + 15s, Times{{10, 1500ms}, {11, 100ms}, {12, 1h}}, roots, 2), 100.0);
  // The roots changed (a multiplexer restart): no value for one sample.
  EXPECT_FALSE(m.next(kStart + 20s, Times{{10, 2s}}, {10, 21}, 2));
  // The call before gave no value but stored 2 s as the baseline: 0.1 s more over 5 s on 2
  // processors is 1 %.
  EXPECT_EQ(m.next(kStart + 25s, Times{{10, 2100ms}}, {10, 21}, 2), 1.0);
  EXPECT_FALSE(m.next(kStart + 25s, Times{{10, 2200ms}}, {10, 21}, 2));  // no time passed
  // A failed measurement gives no value even though time has passed and the roots are the same.
  EXPECT_FALSE(m.next(kStart + 30s, std::nullopt, {10, 21}, 2));
}

TEST(MetricsSubscribe, EventsAndFallingBehind) {
  Fixture f;
  f.tick();
  auto sub = f.buf.Subscribe();
  EXPECT_EQ(sub.snapshot.seq, 1);
  f.tick();
  auto e = sub.queue->try_next();
  ASSERT_TRUE(e);
  // The snapshot held sequence 1, so the first queued event must be 2.
  EXPECT_EQ(e->Seq, 2);
  EXPECT_EQ(e->sample.kelmProcs, 2);

  f.tick(17);  // 16 fit; the 17th finds the queue full and drops the subscriber
  EXPECT_TRUE(sub.queue->closed());
  int drained = 0;
  while (sub.queue->next(std::stop_token{})) ++drained;
  // Closing keeps the queued events, and next() ends the loop only after the last one is taken.
  EXPECT_EQ(drained, 16);
  sub.unsubscribe();  // already dropped: nothing happens

  int pings = 0;
  auto other = f.buf.Subscribe([&] { ++pings; });
  f.tick(2);
  // One ping for each tick, since each brings one event.
  EXPECT_EQ(pings, 2);
  other.unsubscribe();
  EXPECT_TRUE(other.queue->closed());
  f.tick();
  EXPECT_EQ(pings, 3);  // the close itself, then nothing more
}

struct Frame {
  std::string event;
  int64_t id;
  Json data;
};

TEST(MetricsStreamBody, SnapshotThenSamplesUntilStopped) {
  Fixture f;
  f.tick();
  std::mutex mu;
  std::vector<Frame> frames;
  std::atomic<int> sent{0};
  // The thread's own stop token goes to StreamBody, so request_stop below reaches the wait inside
  // the queue.
  std::jthread body([&](std::stop_token st) {
    f.buf.StreamBody(st, [&](std::string_view ev, int64_t id, const Json& data) {
      std::lock_guard lock(mu);
      frames.push_back({std::string(ev), id, data});
      ++sent;
      return true;
    });
  });
  while (sent < 1) std::this_thread::sleep_for(1ms);
  // The snapshot frame shows that the subscription exists. Ticking earlier could put these samples
  // into the snapshot, and they would then never come as events.
  f.tick(2);
  while (sent < 3) std::this_thread::sleep_for(1ms);
  body.request_stop();
  body.join();
  // Read without the mutex, because the writing thread has been joined.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].event, "snapshot");
  // Frame ids are sequence numbers: the snapshot carries that of its latest sample, and the events
  // continue from there.
  EXPECT_EQ(frames[0].id, 1);
  EXPECT_EQ(frames[0].data["samples"].size(), 1u);
  EXPECT_EQ(frames[1].event, "sample");
  EXPECT_EQ(frames[1].id, 2);
  EXPECT_EQ(frames[2].id, 3);
  EXPECT_EQ(frames[2].data["kelmProcs"], 3);
}

TEST(MetricsStreamBody, EndsWhenSendFailsOrClientFallsBehind) {
  Fixture f;
  int calls = 0;
  // This stop token can never be triggered, so only the failed send can end the call.
  f.buf.StreamBody(std::stop_token{}, [&](std::string_view, int64_t, const Json&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);

  // A client stuck in its first send while 17 samples come: it gets the 16
  // queued ones and then its stream ends by itself.
  std::latch stuck(1), go(1);
  int samples = 0;
  std::thread body([&] {
    f.buf.StreamBody(std::stop_token{}, [&](std::string_view ev, int64_t, const Json&) {
      if (ev == "snapshot") {
        // Signals that the subscription is in place, then holds the thread so that it takes
        // nothing from the queue during the ticks.
        stuck.count_down();
        go.wait();
      } else {
        ++samples;
      }
      return true;
    });
  });
  stuck.wait();
  // The first 16 events fill the queue; the 17th is refused and closes it.
  f.tick(17);
  go.count_down();
  body.join();
  EXPECT_EQ(samples, 16);
}

TEST(MetricsReply, Paths) {
  Fixture f;
  struct Case {
    const char* method;
    const char* path;
    // False means reply() must give none; the status and stream columns are then not looked at.
    bool ours;
    int status;
    bool stream;
  };
  const Case cases[] = {
      {"GET", "/api/metrics", true, 200, false},  {"GET", "/api/metrics/stream", true, 200, true},
      {"POST", "/api/metrics", true, 405, false}, {"POST", "/api/metrics/stream", true, 405, false},
      {"GET", "/api/metrics/", false, 0, false},  {"GET", "/api/metricsx", false, 0, false},
  };
  for (const auto& c : cases) {
    auto r = f.buf.reply(c.method, c.path);
    ASSERT_EQ(r.has_value(), c.ours) << c.method << " " << c.path;
    if (!r) continue;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->stream, c.stream) << c.path;
  }
  EXPECT_EQ(f.buf.reply("POST", "/api/metrics")->body.dump(), R"({"error":"method not allowed"})");
  // Nothing has been sampled in this test, so the sequence is still 0.
  EXPECT_EQ(f.buf.reply("GET", "/api/metrics")->body["seq"], 0);
}

TEST(MetricsSystem, ThisMachine) {
  auto sys = std::make_shared<System>();
  int self = ::getpid();
  // Both lists name this process and pid 0, which is a root here and a leaf below. The two process
  // counts are expected to agree.
  sys->Roots = [self] { return std::vector<int>{self, 0}; };
  sys->Self = [self] { return std::pair<std::vector<int>, std::vector<int>>{{self}, {0}}; };
  // Memory is read only while sampling, so the total is unknown before the first sample.
  EXPECT_FALSE(sys->machine().memTotal);

  auto t0 = std::chrono::system_clock::now();
  Sample a = sys->sample(t0);
  // The first sample only sets the baselines of the three meters, while load and memory are known
  // at once.
  EXPECT_FALSE(a.cpu);
  EXPECT_FALSE(a.kelmCpu);
  EXPECT_FALSE(a.kelmSelfCpu);
  EXPECT_TRUE(a.load1);
  EXPECT_TRUE(a.memUsed);
  EXPECT_TRUE(a.swapTotal);
  EXPECT_GE(a.kelmProcs.value_or(0), 1);
  EXPECT_GT(a.kelmRss.value_or(0), 0u);
  EXPECT_EQ(a.kelmSelfProcs, a.kelmProcs);

  // Burn some processor time so that ticks pass.
  auto until = std::chrono::steady_clock::now() + 200ms;
  // volatile keeps the compiler from removing the loop, which has no other effect.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  Sample b = sys->sample(std::chrono::system_clock::now());
  EXPECT_TRUE(b.cpu);
  // An assertion that stops the test, because the next lines read the value.
  ASSERT_TRUE(b.kelmCpu);
  EXPECT_GE(*b.kelmCpu, 0.0);
  EXPECT_LE(*b.kelmCpu, 100.0);
  EXPECT_TRUE(b.kelmSelfCpu);

  Machine m = sys->machine();
  EXPECT_EQ(m.os, "linux");
  EXPECT_GT(m.cpus, 0);
  EXPECT_TRUE(m.memTotal);
}

TEST(MetricsRun, TicksAtOnceAndStops) {
  auto src = std::make_shared<Counting>();
  // The empty clock makes the buffer use the system clock.
  Buffer buf{BufferOptions{50ms, 10min, 120, {}, src}};
  {
    std::jthread loop([&](std::stop_token st) { buf.Run(st); });
    // The limit turns a loop that never ticks into a failed check below instead of a test that
    // hangs.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (buf.snapshot().seq < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }  // the jthread asks the loop to stop and joins it
  int64_t seq = buf.snapshot().seq;
  EXPECT_GE(seq, 3);
  // Longer than two periods of 50 ms, so a loop still running would raise the sequence.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(buf.snapshot().seq, seq);
}

}  // namespace
}  // namespace kelm::metrics
