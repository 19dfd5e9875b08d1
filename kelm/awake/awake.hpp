#pragma once
// Keeping the machine awake while agents work: the saved mode (awake.json in
// the kelm home) and the keeper, which holds one inhibition of idle and sleep
// at a time, by default through a systemd-inhibit child process.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::awake {

using Mode = std::string;

// "off", "working", "agents".
const std::vector<Mode>& Modes();
bool Known(std::string_view mode);

// The saved mode; "off" when there is none that reads.
Mode Load(const std::string& home);
Result<> Save(const std::string& home, const Mode& mode);

// A hold in place.
struct Held {
  // Ends the hold; returns once it has ended.
  std::function<void()> release;
  // Whether the hold ended by itself (its process died); empty: it cannot.
  std::function<bool()> ended;
};
// Starts one hold on the machine's idle and sleep.
using Hold = std::function<Result<Held>()>;

// systemd-inhibit blocking idle and sleep around a year-long sleep. It
// succeeds only once the inhibitor has taken the lock (it then starts the
// sleep), so a machine without a working system bus gets an error here.
Result<Held> defaultHold();

class Keeper {
 public:
  // hold may be empty (the keeper can then never hold); logf writes one line.
  Keeper(Hold hold, std::function<void(std::string_view)> logf);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Start holding (on) unless a hold is in place; end the hold (off).
  void Want(bool on);
  // A hold is in place and has not ended by itself.
  bool Holding();
  // Whether holding can work here. A trial hold is taken only when no answer
  // younger than recheck is known, so asking often starts no process each time.
  bool Possible();
  // Possible's answer when it is known without a trial hold; none otherwise.
  std::optional<bool> PossibleKnown();

  std::chrono::milliseconds recheck{std::chrono::minutes(5)};

 private:
  bool liveLocked() const;
  void note(bool possible);

  Hold hold_;
  std::function<void(std::string_view)> logf_;
  std::mutex mu_;
  std::optional<Held> held_;
  bool told_ = false;
  std::optional<bool> possible_;
  std::chrono::steady_clock::time_point possibleAt_{};
};

namespace internal {
// systemd-inhibit with the arguments of a hold, as found on PATH.
Result<Held> inhibit(std::chrono::milliseconds confirm);
}  // namespace internal

}  // namespace kelm::awake
