/*
 * Measures the machine and the multiplexer on a timer, spots times when the machine slept, and
 * serves live metrics. The Watchdog's own thread stores each snapshot under a lock for readers on
 * other threads and logs when the level or the multiplexer's state changes. watchSleep loops on
 * its caller's thread and compares two clocks. startMetrics runs a sampler over a shared buffer,
 * and each stream client gets a MetricsFeed that passes on that buffer's samples.
 */
#include "kelm/agent/watchdog.hpp"

#include <unistd.h>

#include <future>
#include <mutex>

#include "kelm/base/log.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/osinfo/osinfo.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/stream/stream.hpp"

namespace kelm::agent {

using namespace std::chrono_literals;

Watchdog::Watchdog(std::shared_ptr<mux::Multiplexer> m, bool on, std::chrono::milliseconds every)
    : m_(std::move(m)), on_(on), every_(every) {
  // Captures m_ because the parameter m has already been moved from. measure calls this through
  // the member, and an empty function there counts as pid 0.
  muxPID = [mm = m_] { return mm ? muxServerPID(*mm) : 0; };
}

Watchdog::~Watchdog() {
  // Joined here, while the members that measure uses still exist. The thread is not joinable if
  // Start was never called or the watchdog is off.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Watchdog::Start() {
  if (!on_) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      measure();
      std::unique_lock lk(mu);
      // The predicate is never true, so this is a sleep of every_ that a stop request cuts short.
      cv.wait_for(lk, stop, every_, [] { return false; });
    }
  });
}

health::Snapshot Watchdog::Snapshot() const {
  if (!on_) return {};
  std::shared_lock lk(mu_);
  return last_;
}

bool Watchdog::MuxGone() const { return Snapshot().mux == "gone"; }

// Misses one and two in a row still return true and the third returns false, so a single slow
// listing does not report the multiplexer as gone. One answer in time sets the count back to 0.
bool Watchdog::alive() {
  if (!m_ || m_->ID() == "none") return true;
  // The listing runs on a task of its own that may outlive a hung wait; its
  // promise has room for the one answer, so it never blocks.
  auto answer = std::make_shared<std::promise<bool>>();
  auto fut = answer->get_future();
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // Takes copies and not this, as it may still run after the Watchdog is destroyed.
  std::thread([m = m_, answer, deadline] {
    bool ok = false;
    if (m->Available()) {
      (void)m->ListSessions(mux::Ctx(deadline));
      ok = std::chrono::steady_clock::now() < deadline;
    }
    answer->set_value(ok);
  }).detach();
  // get is reached only once the future is ready; otherwise it would block past the deadline.
  bool ok = fut.wait_until(deadline) == std::future_status::ready && fut.get();
  if (ok) {
    misses_ = 0;
    return true;
  }
  ++misses_;
  return misses_ < 3;
}

void Watchdog::measure() {
  int muxPid = muxPID ? muxPID() : 0;
  // Taken before the lock, since alive can wait up to 3 s and readers would wait with it.
  health::Snapshot now = health::Take(::getpid(), muxPid, [this] { return alive(); }, thresh_);
  health::Snapshot prev;
  {
    std::unique_lock lk(mu_);
    prev = last_;
    last_ = now;
  }
  // On the first round prev is still the default snapshot; the check for an empty level below
  // keeps a healthy start from logging "machine ok again".
  if (now.level == prev.level && now.mux == prev.mux) return;
  if (now.mux == "gone") logf("the multiplexer stopped answering — sessions are unreachable; see kelm ls");
  else if (prev.mux == "gone") logf("the multiplexer is answering again");
  else if (now.level == "critical" || now.level == "warn") logf("machine {}: {}", now.level, now.note);
  else if (now.level == "ok" && !prev.level.empty()) logf("machine ok again");
}

std::string runShort(const std::string& program, const std::vector<std::string>& args) {
  RunOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 3s;
  auto r = run(o);
  return r ? r->out : "";
}

// 0 means unknown: the multiplexer is not tmux, or no pid came within the 1.5 s limit.
int muxServerPID(const mux::Multiplexer& m) {
  auto* t = mux::as<mux::Tmux>(m);
  return t ? t->ServerPID(mux::Ctx().with_timeout(1500ms)) : 0;
}

// Wall time that the steady clock did not count is taken as sleep. With prevWall 12:00:00, nowWall
// 12:10:10 and mono 10 s, the gap is 600 s and the sleep runs from 12:00:10 to 12:10:10. A gap
// under 30 s, or a negative one after the clock was set back, gives nothing.
std::optional<Slept> sleptFrom(std::chrono::system_clock::time_point prevWall,
                               std::chrono::system_clock::time_point nowWall, std::chrono::nanoseconds mono) {
  auto gap = (nowWall - prevWall) - mono;
  if (gap < 30s) return std::nullopt;
  auto from = prevWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(mono);
  return Slept{from, nowWall};
}

void watchSleep(std::stop_token stop, const std::function<void(Slept)>& callback) {
  auto prevWall = std::chrono::system_clock::now();
  auto prevMono = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable_any cv;
  auto hms = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%H:%M:%S", &tm);
    return std::string(b);
  };
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(mu);
      // The comma drops the wait's result: after a timeout the loop goes on, after a stop it
      // returns without a callback.
      if (cv.wait_for(lk, stop, 10s, [] { return false; }), stop.stop_requested()) return;
    }
    auto nowWall = std::chrono::system_clock::now();
    auto nowMono = std::chrono::steady_clock::now();
    if (auto s = sleptFrom(prevWall, nowWall, nowMono - prevMono)) {
      logf("the machine slept from {} to {}", hms(s->from), hms(s->to));
      callback(*s);
    }
    // Both marks were read before the callback ran, so time spent in it, or a sleep during it,
    // falls into the next round.
    prevWall = nowWall;
    prevMono = nowMono;
  }
}

namespace {

// The tmux server's pid, looked up at most once a minute while unknown.
class MuxRoot {
 public:
  explicit MuxRoot(std::function<int()> find) : find_(std::move(find)) {}
  int get() {
    std::lock_guard lk(mu_);
    if (pid_ > 0 && proc::Probe(pid_) != proc::kGone) return pid_;
    pid_ = 0;
    auto now = std::chrono::steady_clock::now();
    // The limit counts from the last lookup, successful or not. If a server found at 0 s dies at
    // 20 s, this returns 0 until 60 s have passed. The lock is held during find_, so two callers
    // never look up at once.
    if (tried_ && now - *tried_ < 60s) return 0;
    tried_ = now;
    pid_ = find_();
    return pid_;
  }

 private:
  std::mutex mu_;
  std::function<int()> find_;
  int pid_ = 0;
  std::optional<std::chrono::steady_clock::time_point> tried_;
};

// One client of the metrics stream: the snapshot first, then each sample as
// the sampler queues it, written without a thread waiting on the client.
class MetricsFeed : public std::enable_shared_from_this<MetricsFeed> {
 public:
  MetricsFeed(std::shared_ptr<metrics::Buffer> b, std::shared_ptr<stream::Stream> s) : b_(std::move(b)), s_(std::move(s)) {}
  ~MetricsFeed() {
    if (sub_.unsubscribe) sub_.unsubscribe();
  }

  void start() {
    std::weak_ptr<MetricsFeed> weak = weak_from_this();
    // A weak pointer, so the buffer does not keep a finished feed alive. A call that comes before
    // started_ is set returns without touching sub_.
    sub_ = b_->Subscribe([weak] {
      if (auto f = weak.lock()) f->pump();
    });
    // The stream keeps the feed until it is over, then lets the buffer go.
    s_->on_close([self = shared_from_this()] { self->stop(); });
    {
      // The snapshot goes out under the lock so that no sample can overtake it. The pump
      // afterwards sends what was queued since Subscribe.
      std::lock_guard lk(mu_);
      started_ = true;
      if (!s_->send("snapshot", sub_.snapshot.seq, sub_.snapshot.to_json())) stopped_ = true;
    }
    pump();
  }

 private:
  // Called by the sampler after it queued a sample or closed the queue.
  void pump() {
    bool leave = false;
    {
      std::lock_guard lk(mu_);
      if (!started_) return;
      // Empties the queue before looking at whether it is closed, so samples already queued still
      // go out.
      while (!stopped_) {
        auto e = sub_.queue->try_next();
        if (!e) break;
        if (!s_->send("sample", e->Seq, e->sample.to_json())) stopped_ = true;
      }
      // A closed queue: this client fell behind or was let go.
      if (!stopped_ && sub_.queue->closed()) stopped_ = true;
      leave = stopped_ && !left_;
      if (leave) left_ = true;
    }
    // Done after the lock is released: stop takes mu_ too, so a close handler run from end would
    // deadlock under it. Of pump and stop, the first to set left_ unsubscribes.
    if (leave) {
      s_->end();
      sub_.unsubscribe();
    }
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      if (left_) return;
      left_ = true;
    }
    sub_.unsubscribe();
  }

  std::shared_ptr<metrics::Buffer> b_;
  std::shared_ptr<stream::Stream> s_;
  metrics::Subscription sub_;
  std::mutex mu_;
  bool started_ = false, stopped_ = false, left_ = false;
};

class MetricsRoutes final : public Routes {
 public:
  explicit MetricsRoutes(std::shared_ptr<metrics::Buffer> b) : b_(std::move(b)) {}
  void routes(Table& t) override {
    auto notAllowed = [](ResponseWriter& w) {
      writeJSON(w, 405, Json{{"error", "method not allowed"}}, {{"cache-control", "no-store"}});
    };
    t.add(httpd::refusing(httpd::exact("metrics", "GET", "/api/metrics", KELM_HANDLER(MetricsRoutes::snapshot)),
                          notAllowed));
    t.add(httpd::refusing(httpd::exact("metrics", "GET", "/api/metrics/stream", KELM_HANDLER(MetricsRoutes::stream)),
                          notAllowed));
  }
  void versionLevels(nlohmann::json& v) const override { v["metrics"] = 1; }
  void snapshot(ResponseWriter& w, Request&) {
    writeJSON(w, 200, b_->snapshot().to_json(), {{"cache-control", "no-store"}});
  }
  void stream(ResponseWriter& w, Request& r) {
    // start needs a shared owner to exist already, so it cannot run in the constructor. The
    // stream's close handler then holds the feed after this pointer goes.
    if (auto s = stream::Serve(w, r)) std::make_shared<MetricsFeed>(b_, std::move(s))->start();
  }

 private:
  std::shared_ptr<metrics::Buffer> b_;
};

}  // namespace

std::unique_ptr<Metrics> startMetrics(std::shared_ptr<mux::Multiplexer> m) {
  // Shared by Roots and Self, so both use one cached pid and one limit on lookups.
  auto root = std::make_shared<MuxRoot>([m] { return m ? muxServerPID(*m) : 0; });
  int self = ::getpid();
  auto src = std::make_shared<metrics::System>();
  src->Roots = [root, self] {
    std::vector<int> r{self};
    // An unknown server is left out instead of listed as 0: with own pid 900 the roots are {900},
    // or {900, 1200} once tmux is found at 1200.
    if (int p = root->get(); p > 0) r.push_back(p);
    return r;
  };
  src->Self = [root, self] {
    std::vector<int> leaves;
    if (int p = root->get(); p > 0) leaves.push_back(p);
    return std::make_pair(std::vector<int>{self}, leaves);
  };
  metrics::BufferOptions bo;
  bo.src = src;
  auto out = std::make_unique<Metrics>();
  out->buffer = std::make_shared<metrics::Buffer>(bo);
  out->routes = std::make_shared<MetricsRoutes>(out->buffer);
  out->summary = [b = out->buffer] { return b->summary(30s); };
  // The thread and the summary each hold the buffer themselves. Destroying Metrics asks the thread
  // to stop and waits for Run to return.
  out->thread = std::jthread([b = out->buffer](std::stop_token stop) { b->Run(stop); });
  return out;
}

Json osInfoJSON() { return osinfo::Get().to_json(); }

}  // namespace kelm::agent
