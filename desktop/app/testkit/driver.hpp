#pragma once
// For tests: a program that takes commands on its standard input and
// answers in lines on its standard output (desk-workspace, desk-app's
// pages and keep-awake loop, desk-online), read against deadlines.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelm/base/subprocess.hpp"

namespace desk_test {

using Env = std::map<std::string, std::optional<std::string>>;

class LineDriver {
 public:
  LineDriver() = default;
  // The program started; started() is false (and the test failed) when it
  // could not be.
  LineDriver(std::vector<std::string> argv, Env env, std::string dir = "") {
    kelm::RunOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.dir = std::move(dir);
    o.pipe_input = true;
    auto p = kelm::start(o);
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_ = std::move(*p);
    started_ = bool(p);
  }
  bool started() const { return started_; }
  kelm::Process& process() { return proc_; }
  int wait() { return proc_.wait(); }
  void kill(int sig) { proc_.kill(sig); }

  void write_line(const std::string& cmd) {
    std::string line = cmd + "\n";
    EXPECT_EQ(::write(proc_.input_fd(), line.data(), line.size()), ssize_t(line.size()));
  }
  // The next whole line; none when the deadline passed or the output ended.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string one = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return one;
      }
      pollfd p{proc_.output_fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(proc_.output_fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, size_t(n));
    }
    return std::nullopt;
  }
  // The next line that is a JSON object; the lines before it that are not
  // (a log line, a sanitizer's report) go to `skipped`.
  nlohmann::json next_object(std::chrono::steady_clock::time_point until) {
    while (auto one = next_line(until)) {
      auto j = nlohmann::json::parse(*one, nullptr, false);
      if (j.is_object()) return j;
      skipped += *one + "\n";
    }
    return nlohmann::json();
  }
  // What was not an answer, in the order it came.
  std::string skipped;

 private:
  kelm::Process proc_;
  bool started_ = false;
  std::string pending_;
};

}  // namespace desk_test
