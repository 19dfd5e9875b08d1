#pragma once
// Keepers beside the agent: the watchdog grades the machine every 15 s, the
// sleep watch notices a suspended machine, the sampler keeps ten minutes of
// machine samples.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kelm/agent/router.hpp"
#include "kelm/health/health.hpp"
#include "kelm/metrics/metrics.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::agent {

class Watchdog {
 public:
  // on: whether it measures at all (telemetry on).
  Watchdog(std::shared_ptr<mux::Multiplexer> m, bool on,
           std::chrono::milliseconds every = std::chrono::seconds(15));
  ~Watchdog();
  // Measures at once and then every period on a thread of its own.
  void Start();
  health::Snapshot Snapshot() const;
  Json SnapshotJSON() const { return Snapshot().to_json(); }
  bool MuxGone() const;
  // One measurement (the thread's step).
  void measure();
  // Whether the multiplexer answered; the third miss in a row says no.
  bool alive();
  // Where muxServerPID comes from; replaceable for tests.
  std::function<int()> muxPID;

 private:
  std::shared_ptr<mux::Multiplexer> m_;
  bool on_;
  std::chrono::milliseconds every_;
  health::Thresholds thresh_{0.10, 0.04, 0.75, 0.92};
  mutable std::shared_mutex mu_;
  health::Snapshot last_;
  int misses_ = 0;
  std::jthread thread_;
};

// The tmux server's process id, as tmux itself reports it; 0 when unknown.
int muxServerPID(const mux::Multiplexer& m);
// The program's standard output within 3 s; its failures are ignored.
std::string runShort(const std::string& program, const std::vector<std::string>& args);

// The sleep watch: every 10 s, a wall-clock gap of 30 s or more beyond the
// monotonic one is a sleep, reported with its start and end.
struct Slept {
  std::chrono::system_clock::time_point from, to;
};
std::optional<Slept> sleptFrom(std::chrono::system_clock::time_point prevWall,
                               std::chrono::system_clock::time_point nowWall, std::chrono::nanoseconds mono);
void watchSleep(std::stop_token stop, const std::function<void(Slept)>& callback);

struct Metrics {
  std::shared_ptr<metrics::Buffer> buffer;
  std::shared_ptr<Routes> routes;
  // The last 30 s condensed, or nothing yet.
  std::function<std::optional<metrics::Summary>()> summary;
  std::jthread thread;
};
std::unique_ptr<Metrics> startMetrics(std::shared_ptr<mux::Multiplexer> m);

// The operating system record for the version answer.
Json osInfoJSON();

}  // namespace kelm::agent
