/*
 * Turns repeated readings of the machine and of chosen process trees into samples, keeps them in a
 * ring, and hands them out as snapshots, summaries and live events. Buffer::Tick asks the source
 * for a sample, then Add stores it and offers it to the subscriber queues under the buffer's
 * mutex. Subscribe takes its snapshot and joins the set under that same mutex, so the first queued
 * event follows the snapshot with no gap or repeat. The meters remember the previous counters, so
 * a percentage needs two good readings in a row.
 */
#include "kelm/metrics/metrics.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "kelm/base/format.hpp"

namespace kelm::metrics {
namespace {

double round1(double x) { return double(int64_t(x * 10 + 0.5)) / 10; }
double round2(double x) { return double(int64_t(x * 100 + 0.5)) / 100; }

template <typename T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

int64_t millis(Time t) { return unix_millis(t); }

// The affinity mask comes first, so a process bound to 2 of 8 processors gets 2. The online count
// is the fallback, and 1 the last resort, which keeps the divisor in procMeter above zero.
int logicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

// {10, 20} becomes "[10 20]". Order counts: the same pids listed another way round make a
// different key, which procMeter takes as a change of roots.
std::string pidKey(const std::vector<int>& pids) {
  std::string s = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(pids[i]);
  }
  return s + "]";
}

// Unknown values are left out of both the sum and the count, so 10, unknown and 20 average to 15,
// not 10.
template <typename T>
std::optional<T> mean(const std::vector<Sample>& kept, std::optional<T> Sample::*field) {
  double sum = 0;
  int n = 0;
  for (const auto& s : kept)
    if (s.*field) {
      sum += double(*(s.*field));
      ++n;
    }
  if (n == 0) return std::nullopt;
  return round1(sum / n);
}

template <typename T>
std::optional<T> highest(const std::vector<Sample>& kept, std::optional<T> Sample::*field) {
  std::optional<T> best;
  for (const auto& s : kept)
    if (s.*field && (!best || *(s.*field) > *best)) best = s.*field;
  return best;
}

}  // namespace

Json Sample::to_json() const {
  Json j{{"at", at},
         {"cpu", orNull(cpu)},
         {"load1", orNull(load1)},
         {"memUsed", orNull(memUsed)},
         {"swapUsed", orNull(swapUsed)}};
  if (swapTotal) j["swapTotal"] = *swapTotal;
  j["kelmRss"] = orNull(kelmRss);
  j["kelmProcs"] = orNull(kelmProcs);
  j["kelmCpu"] = orNull(kelmCpu);
  j["kelmSelfRss"] = orNull(kelmSelfRss);
  j["kelmSelfProcs"] = orNull(kelmSelfProcs);
  j["kelmSelfCpu"] = orNull(kelmSelfCpu);
  return j;
}

Json Machine::to_json() const {
  return Json{{"os", os}, {"cpus", cpus}, {"memTotal", orNull(memTotal)}, {"swapTotal", orNull(swapTotal)}};
}

Json Snapshot::to_json() const {
  Json list = Json::array();
  for (const auto& s : samples) list.push_back(s.to_json());
  return Json{{"v", v},
              {"seq", seq},
              {"at", at},
              {"every", every},
              {"window", window},
              {"machine", machine.to_json()},
              {"samples", std::move(list)}};
}

Json Summary::to_json() const {
  return Json{{"at", at},
              {"cpu", orNull(cpu)},
              {"load1", orNull(load1)},
              {"memUsed", orNull(memUsed)},
              {"memTotal", orNull(memTotal)},
              {"swapUsed", orNull(swapUsed)},
              {"swapTotal", orNull(swapTotal)},
              {"kelmRss", orNull(kelmRss)},
              {"kelmProcs", orNull(kelmProcs)},
              {"kelmCpu", orNull(kelmCpu)},
              {"kelmSelfRss", orNull(kelmSelfRss)},
              {"kelmSelfProcs", orNull(kelmSelfProcs)},
              {"kelmSelfCpu", orNull(kelmSelfCpu)}};
}

// The new reading is stored before Percent runs, so even when no percentage comes out, the next
// interval starts from here. A failed reading clears has_, and the following good one then only
// sets a new baseline.
std::optional<double> cpuMeter::next(const std::optional<sysstat::CPUTimes>& now) {
  if (!now) {
    has_ = false;
    return std::nullopt;
  }
  sysstat::CPUTimes earlier = std::move(prev_);
  bool had = has_;
  prev_ = *now;
  has_ = true;
  if (!had) return std::nullopt;
  auto p = sysstat::Percent(earlier, *now);
  if (!p) return std::nullopt;
  return round1(*p);
}

std::optional<double> procMeter::next(Time t, const std::optional<std::map<int, sysstat::CPUTime>>& times,
                                      const std::vector<int>& pids, int cpus) {
  std::string key = pidKey(pids);
  // All three fields are swapped before any early return. A failed reading or a changed root list
  // thus becomes the new baseline, and a later call never compares against older counters.
  auto oldTimes = std::exchange(prev_, times);
  Time oldAt = std::exchange(at_, t);
  std::string oldKey = std::exchange(roots_, key);
  if (!times || !oldTimes || key != oldKey) return std::nullopt;
  auto dt = t - oldAt;
  // The times come from the system clock, which can be set back. A span of zero or less has no
  // meaningful rate and would spoil the division below.
  if (dt <= Time::duration::zero() || cpus <= 0) return std::nullopt;
  sysstat::CPUTime used{0};
  for (const auto& [pid, now] : *times) {
    auto it = oldTimes->find(pid);
    if (it == oldTimes->end()) {
      // A pid not seen before counts with its whole time, as if spent in this interval. A pid
      // whose time shrank is taken for a reused number and adds nothing; one that has gone is not
      // visited at all.
      used += now;
    } else if (now >= it->second) {
      used += now - it->second;
    }
  }
  double seconds = std::chrono::duration<double>(used).count();
  double span = std::chrono::duration<double>(dt).count();
  // With 3 s used over a 5 s span on 4 processors this is 3 / (4 * 5) * 100 = 15.
  double pct = seconds / (double(cpus) * span) * 100;
  return round1(std::clamp(pct, 0.0, 100.0));
}

System::System() : cpus_(logicalCPUs()) {}

// The totals come from the latest sample() call, so they are unknown before the first one and
// after a failed memory reading.
Machine System::machine() {
  Machine m{"linux", cpus_, std::nullopt, std::nullopt};
  if (memOK_) {
    m.memTotal = mem_.Total;
    m.swapTotal = mem_.SwapTotal;
  }
  return m;
}

Sample System::sample(Time t) {
  Sample s;
  s.at = millis(t);
  s.cpu = cpu_.next(sysstat::ReadCPU());
  if (auto load = sysstat::ReadLoad()) s.load1 = round2(*load);
  // Kept in members rather than locals because machine() reports its totals from the same reading.
  std::tie(mem_, memOK_) = sysstat::ReadMemory();
  if (memOK_) {
    s.memUsed = mem_.Used();
    s.swapUsed = mem_.SwapUsed;
    s.swapTotal = mem_.SwapTotal;
  }

  // One walk for both measurements, so a parent table is built at most once.
  sysstat::linuxWalk walk;
  if (Roots) {
    auto roots = Roots();
    // With no roots the meter is not called and keeps its old baseline. If the same roots come
    // back later, the next percentage covers the whole gap.
    if (!roots.empty()) {
      auto m = sysstat::Measure(walk, roots, {});
      if (m.count > 0) {
        s.kelmRss = m.bytes;
        s.kelmProcs = m.count;
      }
      s.kelmCpu = tree_.next(t, m.cpu, roots, cpus_);
    }
  }
  if (Self) {
    auto [roots, leaves] = Self();
    auto m = sysstat::Measure(walk, roots, leaves);
    if (m.count > 0) {
      s.kelmSelfRss = m.bytes;
      s.kelmSelfProcs = m.count;
    }
    // Roots and leaves together form the key, so a change in either list costs one sample without
    // a percentage.
    std::vector<int> all = roots;
    all.insert(all.end(), leaves.begin(), leaves.end());
    s.kelmSelfCpu = self_.next(t, m.cpu, all, cpus_);
  }
  return s;
}

std::optional<Event> Queue::next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return !events_.empty() || closed_; });
  // A stop request wins over waiting events, which stay in the queue. A closed queue is still
  // emptied first, because only an empty one ends the loop of a reader.
  if (stop.stop_requested() || events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Event> Queue::try_next() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool Queue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Queue::offer(const Event& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= kRoom) return false;
    events_.push_back(e);
  }
  // Waking the reader after the lock is released spares it from blocking at once on the mutex it
  // needs.
  cv_.notify_all();
  return true;
}

void Queue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Buffer::Buffer(BufferOptions o)
    : every_(o.every),
      window_(o.window),
      now_(o.now ? std::move(o.now) : Clock([] { return std::chrono::system_clock::now(); })),
      src_(std::move(o.src)),
      ring_(std::max<std::size_t>(o.ring, 1)) {}

void Buffer::Run(std::stop_token stop) {
  Tick();
  // The mutex and condition variable are used only as a sleep that a stop request can cut short.
  // The predicate is always false, so the wait lasts until due or until the stop.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto due = std::chrono::steady_clock::now() + every_;
  while (!stop.stop_requested()) {
    cv.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) break;
    Tick();
    // Like a ticker: a late tick does not bring a burst of catching up.
    auto now = std::chrono::steady_clock::now();
    due += every_;
    // Skips the missed periods and stays on the original grid. With a 5 s period, due at 10 and
    // now at 23, due first becomes 15, then moves by (8 / 5 + 1) * 5 = 10 to 25. The test for a
    // positive period guards the division.
    if (due <= now && every_.count() > 0) due += ((now - due) / every_ + 1) * every_;
  }
}

void Buffer::Tick() {
  if (!src_) return;
  Time t = now_();
  // sample() must run before machine(), since System fills the memory totals while sampling. Both
  // run without the buffer's lock, so a slow reading does not hold up snapshots.
  Sample s = src_->sample(t);
  Machine m = src_->machine();
  Add(m, s);
}

void Buffer::Add(const Machine& machine, const Sample& sample) {
  // Shared pointers keep a queue alive for its ping after it has been erased below. The pings wait
  // until the lock is released, so a callback may call snapshot() or unsubscribe without a
  // deadlock.
  std::vector<std::shared_ptr<Queue>> told;
  {
    std::lock_guard lock(mu_);
    machine_ = machine;
    ring_[next_] = sample;
    next_ = (next_ + 1) % ring_.size();
    if (next_ == 0) full_ = true;
    Event e{++seq_, sample};
    for (auto it = subs_.begin(); it != subs_.end();) {
      told.push_back(*it);
      // A refused event is lost to that subscriber, so its queue is closed rather than left with a
      // hole in the sequence. The lock order is the buffer's mutex, then the queue's.
      if ((*it)->offer(e)) {
        ++it;
      } else {
        (*it)->close();
        it = subs_.erase(it);
      }
    }
  }
  for (auto& q : told) q->ping();
}

// The caller must hold mu_, which is not recursive.
Snapshot Buffer::snapshotLocked() {
  Time t = now_();
  int64_t at = millis(t);
  int64_t cutoff = at - window_.count();
  Snapshot s;
  s.seq = seq_;
  s.at = at;
  s.every = every_.count();
  s.window = window_.count();
  s.machine = machine_;
  std::size_t n = full_ ? ring_.size() : next_;
  // Once the ring is full, next_ points at the oldest slot. After four adds to a ring of three,
  // next_ is 1 and the reading order is 1, 2, 0.
  std::size_t first = full_ ? next_ : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Sample& x = ring_[(first + i) % ring_.size()];
    // The ring limits the number of samples, not their age, so after a pause old ones must be left
    // out by time.
    if (x.at >= cutoff) s.samples.push_back(x);
  }
  return s;
}

Snapshot Buffer::snapshot() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

Subscription Buffer::Subscribe(std::function<void()> notify) {
  auto q = std::make_shared<Queue>(std::move(notify));
  Subscription sub;
  sub.queue = q;
  {
    std::lock_guard lock(mu_);
    sub.snapshot = snapshotLocked();
    subs_.insert(q);
  }
  // The closure does not keep the queue alive, but it uses this while the queue exists, so the
  // buffer must outlive such a call.
  std::weak_ptr<Queue> weak = q;
  sub.unsubscribe = [this, weak] {
    auto q = weak.lock();
    if (!q) return;
    bool removed;
    {
      std::lock_guard lock(mu_);
      // If Add has already dropped the queue, erase finds nothing and there is no second close or
      // ping.
      removed = subs_.erase(q) > 0;
      if (removed) q->close();
    }
    if (removed) q->ping();
  };
  return sub;
}

std::optional<Summary> Buffer::summary(std::chrono::milliseconds span) {
  Snapshot s = snapshot();
  // The span counts back from the snapshot's own time; one longer than the window still sees only
  // the window.
  return summarize(s.at - span.count(), s);
}

// Load and process counts come from the newest kept sample, percentages are averaged, and memory
// values are peaks. Samples must be oldest first, because the last one kept is taken as the
// newest.
std::optional<Summary> summarize(int64_t cutoff, const Snapshot& snap) {
  std::vector<Sample> kept;
  for (const auto& s : snap.samples)
    if (s.at >= cutoff) kept.push_back(s);
  if (kept.empty()) return std::nullopt;
  const Sample& last = kept.back();
  Summary out;
  out.at = last.at;
  out.load1 = last.load1;
  out.kelmProcs = last.kelmProcs;
  out.kelmSelfProcs = last.kelmSelfProcs;
  out.memTotal = snap.machine.memTotal;
  out.cpu = mean(kept, &Sample::cpu);
  out.memUsed = highest(kept, &Sample::memUsed);
  out.kelmRss = highest(kept, &Sample::kelmRss);
  out.kelmSelfRss = highest(kept, &Sample::kelmSelfRss);
  out.kelmCpu = mean(kept, &Sample::kelmCpu);
  out.kelmSelfCpu = mean(kept, &Sample::kelmSelfCpu);

  // Swap is picked by share, not bytes: 90 of 300 beats 100 of 1000. Used and total are taken
  // together from one sample, so the pair stays consistent. An unknown or zero total counts as
  // share 0, and a later sample wins a tie.
  const Sample* worst = nullptr;
  std::optional<uint64_t> worstTotal;
  double worstShare = 0;
  for (const auto& s : kept) {
    if (!s.swapUsed) continue;
    auto total = s.swapTotal ? s.swapTotal : snap.machine.swapTotal;
    double share = total && *total > 0 ? double(*s.swapUsed) / double(*total) : 0;
    if (!worst || share >= worstShare) {
      worst = &s;
      worstTotal = total;
      worstShare = share;
    }
  }
  if (worst) {
    out.swapUsed = worst->swapUsed;
    out.swapTotal = worstTotal;
  }
  if (!out.swapTotal) out.swapTotal = snap.machine.swapTotal;
  return out;
}

std::optional<Reply> Buffer::reply(std::string_view method, std::string_view path) {
  // The path is tested before the method, so a POST elsewhere gives none and not a 405.
  if (path != "/api/metrics" && path != "/api/metrics/stream") return std::nullopt;
  if (method != "GET") return Reply{405, Json{{"error", "method not allowed"}}, false};
  if (path == "/api/metrics") return Reply{200, snapshot().to_json(), false};
  return Reply{200, nullptr, true};
}

void Buffer::StreamBody(std::stop_token stop, const Emit& emit) {
  Subscription sub = Subscribe();
  // Runs unsubscribe on every way out, even if emit throws. It holds a reference into sub, so it
  // must be declared after sub and be destroyed before it.
  struct Leave {
    std::function<void()>& f;
    ~Leave() { f(); }
  } leave{sub.unsubscribe};
  if (!emit("snapshot", sub.snapshot.seq, sub.snapshot.to_json())) return;
  while (auto e = sub.queue->next(stop))
    if (!emit("sample", e->Seq, e->sample.to_json())) return;
}

}  // namespace kelm::metrics
