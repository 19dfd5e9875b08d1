#pragma once
// The route child (cloudflared, the relay child or the tailscale child) and
// its keeper: the tunnel log and its follower, the public address found in
// it, the restart loop with its back-off, the reachability watch of quick
// tunnels, and taking over a child that an earlier agent left running.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/route/route.hpp"

namespace kelm::tunnel {

using std::chrono::milliseconds;

// A one-way event: closed once, waited on by anyone.
class Signal {
 public:
  Signal();
  void close();
  bool closed() const;
  // True once closed; false when the wait ran out first.
  bool waitFor(milliseconds d) const;
  void wait() const;
  // True when one of them is closed within the wait (forever without one).
  static bool waitAny(const std::vector<Signal>& any, std::optional<milliseconds> d = std::nullopt);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Delivers a child's end once: empty when it ended with status 0, else the
// wait error's text ("exit status 1", "signal: killed").
struct Exit {
  Signal fired;
  std::string error;
};

// One route child.
class Proc {
 public:
  int pid = 0;
  Signal done;
  std::optional<Signal> stopFollow;
  std::optional<Signal> followed;
  std::string logPath;

  void setURL(const std::string& u);
  std::string URL() const;
  bool alive() const { return !done.closed(); }
  // Stops following the log (once).
  void release();
  // release, then waits for the follower to stop (at most 1 s).
  void released();
  // release, SIGTERM while alive, and removes the tunnel log.
  void stop();

 private:
  std::once_flag releaseOnce_;
  mutable std::mutex mu_;
  std::string url_;
};

using Started = std::pair<std::shared_ptr<Proc>, std::shared_ptr<Exit>>;

// <home>/agents/<port>.tunnel.log.
std::string tunnelLogPath(const std::string& home, int port);
// Opens (creating, truncating) the log for appending, owner-only.
Result<int> openTunnelLog(const std::string& path);
std::uint64_t fileSize(const std::string& path);

// Copies what the child writes to out and calls found once with the first
// public address in it.
class Watch {
 public:
  Watch(std::function<void(std::string_view)> out, std::function<void(const std::string&)> found)
      : out_(std::move(out)), found_(std::move(found)) {}
  void write(std::string_view bytes);
  bool done = false;

 private:
  std::function<void(std::string_view)> out_;
  std::function<void(const std::string&)> found_;
  std::string line_;
};

// Copies what is appended to the file into the writer every period until
// stop; keeps the file below about 1 MiB by cutting it once read.
void followLog(const std::string& path, std::uint64_t offset, const std::function<void(std::string_view)>& writer,
               milliseconds period, const Signal& stop);

// Starts a route child with its output in the tunnel log, followed into
// copy; found is told the address once it shows.
Result<Started> startTunnel(const std::string& program, const std::vector<std::string>& args,
                            const std::string& logPath, std::function<void(std::string_view)> copy,
                            std::function<void(const std::string&)> found);

// A signal closed once the process is gone (or not ours to signal).
Signal watchPID(int pid, milliseconds period);
// A route child that this process did not start; its exit delivers no error.
Started adoptTunnel(int pid, const std::string& url, milliseconds period);

// 0 cannot tell, 1 the address answers, 2 it does not.
enum Reach : int { kCannotTell = 0, kAnswers = 1, kDead = 2 };
// Whether a quick tunnel's address leads anywhere, tested from outside.
std::pair<Reach, std::string> lookUp(const std::string& url);

// What the agent logs when its route cannot come up for now: it has no
// route program, the program did not start, or the child ended.
inline constexpr std::string_view kNoRouteLine = "  no tunnel -- serving locally only for now; trying again shortly";
inline constexpr std::string_view kNotStartedLine = "  could not start cloudflared: ";
inline constexpr std::string_view kDownLine = " -- tunnel down after ";
// Whether an agent's log says that its route cannot come up for now, so that
// no address is worth waiting for.
bool RouteDownInLog(std::string_view log);

class Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  Keeper();
  // What to start for the route in force; empty when there is none.
  std::function<std::string()> binary;
  std::function<Result<Started>(const std::string& program)> start;
  std::function<void()> lost;
  std::function<void(const std::string&)> found;
  std::function<void(const std::string&)> logf;
  std::function<std::pair<Reach, std::string>(const std::string&)> look;
  milliseconds reachEvery{60000};
  std::vector<milliseconds> delays{milliseconds(1000), milliseconds(2000), milliseconds(5000), milliseconds(10000),
                                   milliseconds(30000)};
  milliseconds steady{60000};
  milliseconds healthy{300000};
  // After a reachability failure: how long a stopped child may take.
  milliseconds stopGrace{10000};
  Signal quit;

  void set(std::shared_ptr<Proc> child);
  std::shared_ptr<Proc> current();
  route::TunnelStatus status();
  // Stops the current child; the restart loop starts the new route's.
  void cycle();
  // No child is started after this; gives the current one, left running.
  std::shared_ptr<Proc> end();
  // The restart loop; returns when the keeper ends.
  void run(std::shared_ptr<Exit> first);
  void setUnreachable(const std::string& url);

 private:
  void watchReach();
  void log(const std::string& line);
  std::mutex mu_;
  std::shared_ptr<Proc> cur_;
  bool ended_ = false;
  std::optional<std::chrono::system_clock::time_point> downSince_;
  std::string unreachable_;
};

}  // namespace kelm::tunnel
