#pragma once
// tmux 3.3a sends its notices to a control client from the moment the client
// says it is one, before it has finished identifying itself, and a notice in
// that moment (a session made, closed or renamed, a client detached, another
// window or pane made current) crashes the server with every session on it.
// So this process's own control clients connect one at a time, and its own
// changes wait while one connects. A connect lasts from the client's start to
// its first answer (a few milliseconds) and counts for at most two seconds;
// a change waits for it at most as long.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kelm::mux {

class ConnectGate {
 public:
  static constexpr std::chrono::milliseconds kLimit{2000};

  // A connect or a change under way, until Release or the end of the hold.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : gate_(o.gate_), connect_(o.connect_) { o.gate_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    void Release();

   private:
    friend class ConnectGate;
    Hold(ConnectGate* g, bool connect) : gate_(g), connect_(connect) {}
    ConnectGate* gate_ = nullptr;
    bool connect_ = false;
  };

  // The one gate of this process.
  static ConnectGate& Get();

  // Waits until no change is under way and no other client connects (at
  // most limit), then counts a connect.
  Hold Connecting(std::chrono::milliseconds limit = kLimit);
  // Waits while a client connects (at most limit), then counts a change.
  Hold Changing(std::chrono::milliseconds limit = kLimit);

  // Whether a tmux command line (commands apart at ";") may make tmux send a
  // notice: all but the ones that only read.
  static bool Changes(const std::vector<std::string>& args);

 private:
  using Clock = std::chrono::steady_clock;
  void release(bool connect);
  bool connectOn(Clock::time_point now) const;

  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
  int connects_ = 0;
  int waiting_ = 0;  // connects waiting for the changes under way to end
  Clock::time_point connectSince_{};
};

}  // namespace kelm::mux
