#pragma once
// A background agent run as the real program (`kelm __agent`), with a private
// kelm home, tmux socket folder and search path, and everything it prints.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::testkit {

struct AgentProcess {
  std::string program;  // the kelm program
  std::string dir, home, tmux, bin;
  std::map<std::string, std::optional<std::string>> extraEnv;
  Process proc;
  std::string out;  // everything it printed so far
  int port = 0;

  explicit AgentProcess(std::string kelm, std::string folder = "")
      : program(std::move(kelm)), dir(folder.empty() ? tempDir("kelm-agentproc") : folder) {
    home = dir + "/home";
    tmux = dir + "/tmux";
    bin = dir + "/bin";
    std::filesystem::create_directories(tmux);
    std::filesystem::create_directories(bin);
  }
  ~AgentProcess() {
    proc.kill(SIGKILL);
    proc.wait();
  }
  // Ends the private tmux server and removes the folder; the last user calls it.
  void cleanUp() {
    RunOptions o;
    o.argv = {"tmux", "kill-server"};
    o.env = env();
    (void)run(o);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> e = {
        {"VARLITH_HOME", home}, {"TMUX_TMPDIR", tmux}, {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt},
        {"VARLITH_TOKEN", std::nullopt}, {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}};
    for (const auto& [k, v] : extraEnv) e[k] = v;
    return e;
  }
  // Reads output until the pattern matches or the time runs out.
  bool waitFor(const RE2& re, std::chrono::milliseconds limit, std::string* capture = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (capture ? RE2::PartialMatch(out, re, capture) : RE2::PartialMatch(out, re)) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{proc.output_fd(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(proc.output_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, std::size_t(n));
    }
  }
  // Starts the agent and waits for its banner.
  void start(const std::vector<std::string>& args) {
    RunOptions o;
    o.argv = {program, "__agent"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    o.dir = dir;
    auto p = kelm::start(o);
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    std::string port_text;
    static const RE2 web(R"(web\s+http://127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(waitFor(web, std::chrono::seconds(30), &port_text)) << out;
    port = std::stoi(port_text);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int exitCode() {
    int st = proc.wait();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

}  // namespace kelm::testkit
