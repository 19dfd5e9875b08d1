#pragma once
// For tests: an X server of the test's own (Xvfb on a display it picks
// itself), the lines of a running program's output read against
// deadlines, and the pixels of a screenshot in xwd's dump format.
// Header-only; tests include it, the libraries never do.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// A picture as `xwd -root -silent` writes it (32 bits per pixel, the
// masks in its header telling the channels apart).
class Xwd {
 public:
  // Nothing when the dump is not one of that kind.
  static std::optional<Xwd> parse(std::string data) {
    Xwd x;
    x.data_ = std::move(data);
    if (x.data_.size() < 100) return std::nullopt;
    uint32_t header = x.be32(0), ncolors = x.be32(76);
    x.width_ = x.be32(16);
    x.height_ = x.be32(20);
    x.byte_order_ = x.be32(28);
    x.stride_ = x.be32(48);
    x.masks_ = {x.be32(56), x.be32(60), x.be32(64)};
    x.pixels_ = header + size_t(ncolors) * 12;
    if (x.be32(44) != 32 || x.masks_[0] == 0 || x.masks_[1] == 0 || x.masks_[2] == 0) return std::nullopt;
    if (x.pixels_ + size_t(x.height_) * x.stride_ > x.data_.size()) return std::nullopt;
    return x;
  }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Red, green and blue at x, y.
  std::array<int, 3> at(int x, int y) const {
    size_t i = pixels_ + size_t(y) * stride_ + size_t(x) * 4;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + i);
    uint32_t v = byte_order_ == 0 ? uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24
                                  : uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    auto channel = [v](uint32_t mask) { return int((v & mask) >> __builtin_ctz(mask)); };
    return {channel(masks_[0]), channel(masks_[1]), channel(masks_[2])};
  }

 private:
  uint32_t be32(size_t at) const {
    auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(data_[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }
  std::string data_;
  uint32_t width_ = 0, height_ = 0, byte_order_ = 0, stride_ = 0;
  std::array<uint32_t, 3> masks_{};
  size_t pixels_ = 0;
};

class Xvfb {
 public:
  // Starts the server with one screen of that size and the further
  // arguments given (an extension turned off), under the command given
  // when there is one (which must exec the server's argument vector it is
  // handed last); display() is empty when it did not come up.
  explicit Xvfb(const std::string& screen = "1024x768x24", const std::vector<std::string>& more = {},
                const std::vector<std::string>& under = {}) {
    // No reset when the last client leaves: a test that starts programs one
    // after another would otherwise have the server regenerate between
    // them, and a program connecting meanwhile can be refused.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.begin(), under.begin(), under.end());
    auto p = kelm::start({.argv = argv, .death_signal = SIGKILL});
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
  ~Xvfb() { stop(); }
  // Ends the server now, as a session that ends does.
  void stop() {
    process_.kill(SIGTERM);
    process_.wait();
  }
  const std::string& display() const { return display_; }

 private:
  kelm::Process process_;
  std::string display_;
};

}  // namespace ui::testing
