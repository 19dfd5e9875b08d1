#pragma once
// The reading side of the hook spool: events kept while no agent answered are
// played back after a start, and the names of the tool events that were lost
// are counted into one log line.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

class Spool {
 public:
  // dir: the folder the hook client spools events in; dropped: the file it
  // names the tool events in that it could neither deliver nor keep.
  Spool(std::string dir, std::string dropped, std::function<std::chrono::system_clock::time_point()> now,
        std::function<void(const std::string& line)> log);
  // Claims every spool file (and those a start before claimed and left) and
  // gives back, oldest first, the events of the last seven days that are
  // played back; the others are counted into one log line.
  std::vector<Event> claim();
  // Claims the dropped file and logs its counts in one line; how many.
  int takeDropped();

 private:
  std::string dir_, dropped_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::function<void(const std::string& line)> log_;
};

}  // namespace kelm::watch
