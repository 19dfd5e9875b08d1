#pragma once
// A background agent as a whole program for tests: its own kelm home and tmux
// socket folder, its output read as it comes, killed at the end.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::testkit {

// Polls pred every 50 ms until it holds or the limit passes.
inline bool within(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// One call to an agent; an empty response when it could not be made.
inline http::Response call(const std::string& method, const std::string& url, const std::string& body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
  r.timeout = std::chrono::seconds(30);
  auto res = http::send(r);
  return res ? *res : http::Response{};
}

struct AgentProcess {
  std::string bin;  // the kelm program
  std::string dir, home, tmux;
  // First on the agent's search path: stand-ins for outside programs go here.
  std::string path;
  std::map<std::string, std::optional<std::string>> extraEnv;
  Process proc;
  std::string out;  // everything the agent printed so far
  int port = 0;

  // With a folder, the agent shares another's home and tmux server (a
  // successor); the one that made the folder removes it.
  explicit AgentProcess(std::string kelmBin, std::string folder = "")
      : bin(std::move(kelmBin)), dir(folder.empty() ? tempDir("kelm-agentproc") : folder),
        owns_(folder.empty()) {
    home = dir + "/home";
    tmux = dir + "/tmux";
    path = dir + "/bin";
    std::filesystem::create_directories(tmux);
    std::filesystem::create_directories(path);
  }
  ~AgentProcess() {
    proc.kill(SIGKILL);
    proc.wait();
    if (owns_) cleanUp();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Ends the private tmux server and removes the folder. The agent may
  // still have been starting its server when it was killed: what carries the
  // folder's tmux folder in its environment goes too.
  void cleanUp() {
    RunOptions o;
    o.argv = {"tmux", "kill-server"};
    o.env = env();
    (void)run(o);
    killAllWithEnv("TMUX_TMPDIR=" + tmux);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    const char* sys = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> e = {
        {"VARLITH_HOME", home},  {"TMUX_TMPDIR", tmux},         {"TMUX", std::nullopt},
        {"TMUX_PANE", std::nullopt}, {"VARLITH_TOKEN", std::nullopt}, {"SHELL", "/bin/sh"},
        {"PATH", path + ":" + (sys ? sys : "/usr/bin:/bin")}};
    // The agent updates outdated hooks at every start: never in the user's own settings.
    for (const auto& [k, v] : privateUserEnv(dir)) e[k] = v;
    for (const auto& [k, v] : extraEnv) e[k] = v;
    return e;
  }
  // Reads output until the pattern matches or the time runs out.
  bool waitFor(const RE2& re, std::chrono::milliseconds limit, std::string* capture = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (capture ? RE2::PartialMatch(out, re, capture) : RE2::PartialMatch(out, re)) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      pollfd p{proc.output_fd(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(proc.output_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, std::size_t(n));
    }
  }
  // Starts `kelm __agent --port 0 --session <session>` with the extra
  // arguments and waits for its banner.
  void start(std::vector<std::string> extra = {}, const std::string& session = "s1") {
    std::vector<std::string> args = {"--port", "0", "--session", session};
    args.insert(args.end(), extra.begin(), extra.end());
    startArgs(args);
  }
  // Starts `kelm __agent` with exactly these arguments.
  void startArgs(const std::vector<std::string>& args) {
    RunOptions o;
    o.argv = {bin, "__agent"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    o.dir = dir;
    auto p = kelm::start(o);
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    std::string port_text;
    static const RE2 web(R"(web\s+http://127\.0\.0\.1:(\d+))");
    // A minute: a sanitized agent starting on a loaded machine can take many seconds.
    ASSERT_TRUE(waitFor(web, std::chrono::seconds(60), &port_text)) << out;
    port = std::stoi(port_text);
    settle();
  }
  // Waits (at most 5 s, quietly) until the agent's two control clients are
  // attached: a session the test makes while one still identifies itself
  // crashes tmux 3.3a, and the agent's own gate cannot hold back a test's
  // tmux.
  void settle() const {
    RunOptions o;
    o.argv = {"tmux", "list-clients", "-F", "#{client_flags}"};
    o.env = env();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto r = run(o);
      if (r && r->ok() && r->out.find(",no-output") != std::string::npos &&
          r->out.find(",ignore-size") != std::string::npos)
        return;
    }
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
  // Runs tmux on the agent's server; its output without surrounding white
  // space, or empty (and a failed expectation) when it fails.
  std::string runTmux(const std::vector<std::string>& args) const {
    RunOptions o;
    o.argv = {"tmux"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    auto r = run(o);
    EXPECT_TRUE(r && r->ok()) << (args.empty() ? "" : args[0]) << ": " << (r ? r->err : r.error().message());
    return r ? std::string(trim(r->out)) : std::string();
  }
  // Waits for the agent to end; its exit code, or -1 when a signal ended it.
  int exitCode() {
    int st = proc.wait();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The exit code once the agent has ended, within the limit; -1 otherwise.
  int exitWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(proc.pid(), &st, WNOHANG);
      if (r == proc.pid()) {
        (void)proc.wait();  // marks it reaped (the wait itself finds nothing left)
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  bool owns_;
};

}  // namespace kelm::testkit
