#pragma once
// Samples of the machine and of kelm's own processes every few seconds: the
// last ten minutes in a fixed ring, as a snapshot, as a stream of events, and
// condensed into a summary. Nothing here reports an error: a value that cannot
// be read is unknown for that sample.
//
// No HTTP here: reply() says what the metrics paths answer and StreamBody()
// is the body the event-stream helper runs; the agent's router owns the wire.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/sysstat/sysstat.hpp"

namespace kelm::metrics {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// One measurement; every value but at may be unknown.
struct Sample {
  int64_t at = 0;               // Unix milliseconds
  std::optional<double> cpu;    // machine-wide percent since the previous sample, one decimal
  std::optional<double> load1;  // two decimals
  std::optional<uint64_t> memUsed;
  std::optional<uint64_t> swapUsed;
  std::optional<uint64_t> swapTotal;  // left out of the JSON when unknown
  std::optional<uint64_t> kelmRss;    // the kelm tree: agent, multiplexer server and descendants
  std::optional<int64_t> kelmProcs;
  std::optional<double> kelmCpu;        // percent of the whole machine, one decimal
  std::optional<uint64_t> kelmSelfRss;  // the agent's tree plus the multiplexer server alone
  std::optional<int64_t> kelmSelfProcs;
  std::optional<double> kelmSelfCpu;
  Json to_json() const;
};

struct Machine {
  std::string os;
  int cpus = 0;
  std::optional<uint64_t> memTotal;
  std::optional<uint64_t> swapTotal;
  Json to_json() const;
};

struct Snapshot {
  int v = 1;
  int64_t seq = 0;     // samples taken so far
  int64_t at = 0;      // when the snapshot was made, Unix milliseconds
  int64_t every = 0;   // milliseconds
  int64_t window = 0;  // milliseconds
  Machine machine;
  std::vector<Sample> samples;  // oldest first
  Json to_json() const;
};

struct Summary {
  int64_t at = 0;
  std::optional<double> cpu;
  std::optional<double> load1;
  std::optional<uint64_t> memUsed;
  std::optional<uint64_t> memTotal;
  std::optional<uint64_t> swapUsed;
  std::optional<uint64_t> swapTotal;
  std::optional<uint64_t> kelmRss;
  std::optional<int64_t> kelmProcs;
  std::optional<double> kelmCpu;
  std::optional<uint64_t> kelmSelfRss;
  std::optional<int64_t> kelmSelfProcs;
  std::optional<double> kelmSelfCpu;
  Json to_json() const;
};

struct Event {
  int64_t Seq = 0;
  Sample sample;
};

// What the buffer samples. machine() and sample() are called from the
// sampling task only.
class Source {
 public:
  virtual ~Source() = default;
  virtual Machine machine() = 0;
  virtual Sample sample(Time t) = 0;
};

// The machine's processor use between two readings.
class cpuMeter {
 public:
  std::optional<double> next(const std::optional<sysstat::CPUTimes>& now);

 private:
  sysstat::CPUTimes prev_;
  bool has_ = false;
};

// The processor use of a set of processes between two measurements, in
// percent of the whole machine (cpus logical processors).
class procMeter {
 public:
  std::optional<double> next(Time t, const std::optional<std::map<int, sysstat::CPUTime>>& times,
                             const std::vector<int>& pids, int cpus);

 private:
  std::optional<std::map<int, sysstat::CPUTime>> prev_;
  Time at_{};
  std::string roots_;
};

// The Linux source.
class System final : public Source {
 public:
  System();
  // Root pids of the kelm tree; may be absent.
  std::function<std::vector<int>()> Roots;
  // (root pids, leaf pids) of kelm's own processes; may be absent.
  std::function<std::pair<std::vector<int>, std::vector<int>>()> Self;

  Machine machine() override;
  Sample sample(Time t) override;

 private:
  int cpus_;
  cpuMeter cpu_;
  procMeter tree_;
  procMeter self_;
  sysstat::Memory mem_;
  bool memOK_ = false;
};

// A subscriber's queue: room for 16 events. The buffer closes it when it is
// full (the subscriber fell behind); the events in it can still be taken.
class Queue {
 public:
  static constexpr std::size_t kRoom = 16;
  explicit Queue(std::function<void()> notify) : notify_(std::move(notify)) {}
  // The next event, waiting for one; none once the queue is closed and
  // drained, or when stop is requested.
  std::optional<Event> next(std::stop_token stop);
  // The next event if one is waiting.
  std::optional<Event> try_next();
  bool closed() const;

 private:
  friend class Buffer;
  bool offer(const Event& e);  // false when full
  void close();
  void ping() {
    if (notify_) notify_();
  }
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> events_;
  bool closed_ = false;
  std::function<void()> notify_;
};

struct Subscription {
  std::shared_ptr<Queue> queue;
  Snapshot snapshot;  // the state at the moment of subscribing
  // Removes and closes the queue if the buffer still holds it; safe to call
  // more than once and after the buffer dropped the queue.
  std::function<void()> unsubscribe;
};

// What a metrics path answers: a JSON body with its status, or, with stream
// set, the request goes to the event-stream helper running StreamBody.
struct Reply {
  int status = 200;
  Json body;
  bool stream = false;
};

// Sends one event; false once the client is gone.
using Emit = std::function<bool(std::string_view event, int64_t id, const Json& data)>;

struct BufferOptions {
  std::chrono::milliseconds every{5000};
  std::chrono::milliseconds window{600000};
  std::size_t ring = 120;
  Clock now;  // the system clock when empty
  std::shared_ptr<Source> src;
};

class Buffer {
 public:
  explicit Buffer(BufferOptions o);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Samples at once, then every period, until stop is requested. Meant for a
  // std::jthread of its own; Tick() is the single step for a caller's timer.
  void Run(std::stop_token stop);
  void Tick();
  void Add(const Machine& machine, const Sample& sample);
  Snapshot snapshot();
  // notify, when given, is called (outside the buffer's lock, from the
  // sampling task) each time an event lands in the queue or it is closed.
  Subscription Subscribe(std::function<void()> notify = {});
  // The samples of the last span condensed; none without a sample in it.
  std::optional<Summary> summary(std::chrono::milliseconds span);

  // The answer for a request: none when the path is not "/api/metrics" or
  // "/api/metrics/stream" exactly.
  std::optional<Reply> reply(std::string_view method, std::string_view path);
  // The stream body: a "snapshot" event, then one "sample" event per sample,
  // until stop is requested, a send fails or the subscriber falls behind.
  void StreamBody(std::stop_token stop, const Emit& emit);

 private:
  Snapshot snapshotLocked();

  std::chrono::milliseconds every_;
  std::chrono::milliseconds window_;
  Clock now_;
  std::shared_ptr<Source> src_;
  std::mutex mu_;
  std::vector<Sample> ring_;
  std::size_t next_ = 0;
  bool full_ = false;
  int64_t seq_ = 0;
  Machine machine_;
  std::set<std::shared_ptr<Queue>> subs_;
};

// The samples of snap at or after cutoff (Unix milliseconds) condensed.
std::optional<Summary> summarize(int64_t cutoff, const Snapshot& snap);

}  // namespace kelm::metrics
