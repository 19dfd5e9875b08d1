#pragma once
// OSC 7501 state reports, bells and desktop notifications in a pane's
// output: the scanner a pane's screen keeps across chunks, and the readers
// of what it finds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/watch/records.hpp"

namespace kelm::watch {

// A state report as written, and the id it named (empty when none).
struct statusReport {
  Report report;
  std::string id;
};

// Finds escape sequences in a pane's output, kept across chunks so a
// sequence split over several output lines is still found.
struct oscScanner {
  enum State : uint8_t { ground, escape, inSeq, escInSeq } state = ground;
  std::string buf;
  bool over = false;
  struct Found {
    bool bell = false;
    std::vector<std::string> notifications;
    std::vector<statusReport> reports;
  };
  Found scan(std::string_view chunk);
};

// The notification text of a completed sequence, when it is one.
std::optional<std::string> notification(std::string_view seq);
std::optional<statusReport> parseStatus(std::string_view payload);
bool validID(std::string_view id);
std::optional<std::string> decodeText(std::string_view value);

}  // namespace kelm::watch
