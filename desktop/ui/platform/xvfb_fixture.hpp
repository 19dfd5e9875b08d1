#pragma once
// For tests: an X server of the test's own (Xvfb on a display it picks
// itself), and the lines of a running program's output read against
// deadlines. Header-only; tests include it, the libraries never do.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "kelm/base/subprocess.hpp"

namespace ui::testing {

using Clock = std::chrono::steady_clock;

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or nothing when the deadline passes first.
  std::optional<std::string> next(Clock::time_point deadline) {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  // Reads until a line contains want; false at the deadline. Lines read
  // are appended to seen.
  bool until(const std::string& want, Clock::time_point deadline, std::string* seen = nullptr) {
    while (auto l = next(deadline)) {
      if (seen) *seen += *l + "\n";
      if (l->find(want) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::string buf_;
};

class Xvfb {
 public:
  // Starts the server; display() is empty when it did not come up.
  Xvfb() {
    auto p = kelm::start({.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                          .death_signal = SIGKILL});
    if (!p) return;
    process_ = std::move(*p);
    Lines out(process_.output_fd());
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (auto l = out.next(deadline)) {
      if (!l->empty() && l->find_first_not_of("0123456789") == std::string::npos) {
        display_ = ":" + *l;
        break;
      }
    }
  }
  ~Xvfb() {
    process_.kill(SIGTERM);
    process_.wait();
  }
  const std::string& display() const { return display_; }

 private:
  kelm::Process process_;
  std::string display_;
};

}  // namespace ui::testing
