#pragma once
// For tests: a real share of this build's kelm in a private home with a
// private tmux socket folder, and desk-workspace driven over its standard
// input against it. KELM_BIN and DESK_WORKSPACE name the programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelm/base/subprocess.hpp"

namespace desk_test {

class DeskShare : public ::testing::Test {
 protected:
  std::filesystem::path dir, home, tmux;
  std::optional<kelm::Process> desk;
  std::string pending;

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"VARLITH_HOME", home.string()}, {"TMUX_TMPDIR", tmux.string()}, {"TMUX", std::nullopt},
            {"TMUX_PANE", std::nullopt},     {"HOME", dir.string()},          {"SHELL", "/bin/sh"},
            {"VARLITH_LOG", std::nullopt}};
  }
  kelm::RunResult run(std::vector<std::string> argv) const {
    kelm::RunOptions o;
    o.argv = std::move(argv);
    o.env = env();
    o.dir = dir.string();
    o.timeout = std::chrono::seconds(120);
    auto r = kelm::run(o);
    return r ? *r : kelm::RunResult{};
  }
  nlohmann::json agent_json() const {
    std::ifstream in(home / "agent.json");
    return nlohmann::json::parse(in, nullptr, false);
  }
  // kelm's tmux program, as the share's runtime holds it.
  std::filesystem::path tmux_bin() const {
    return home / "runtime" / agent_json().value("runtime", "") / "bin" / "tmux";
  }

  // kelm's tmux on each socket of the share's tmux folder, the outputs joined.
  std::string tmux_out(const std::vector<std::string>& args) const {
    auto tm = tmux_bin();
    std::string out;
    for (auto& e : std::filesystem::recursive_directory_iterator(tmux))
      if (e.is_socket()) {
        std::vector<std::string> argv{tm.string(), "-S", e.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        out += run(argv).out;
      }
    return out;
  }

  // kelm's tmux on the share's socket (the first one its folder holds).
  kelm::RunResult tmux_cmd(std::vector<std::string> args) const {
    std::filesystem::path socket;
    for (auto& e : std::filesystem::recursive_directory_iterator(tmux))
      if (e.is_socket()) {
        socket = e.path();
        break;
      }
    args.insert(args.begin(), {tmux_bin().string(), "-S", socket.string()});
    return run(std::move(args));
  }

  // The share of `session`, with the desktop's client id written.
  void start_share(const std::string& session) {
    char t[] = "/tmp/desk-workspace-XXXXXX";
    ASSERT_TRUE(::mkdtemp(t));
    dir = t;
    home = dir / "home";
    tmux = dir / "tmux";
    std::filesystem::create_directories(tmux);
    auto r = run({KELM_BIN, "--no-tunnel", "--session", session});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    ASSERT_TRUE(agent_json().is_object());
    std::filesystem::create_directories(home / "desktop");
    std::ofstream(home / "desktop" / "client-id") << "dbars0000001\n";
    settle();
  }
  // Waits (at most 5 s, quietly) until the agent's two control clients are
  // attached: a window the test makes while one still identifies itself
  // crashes tmux 3.3a, and the agent's own gate cannot hold back a test's
  // tmux.
  void settle() const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto r = tmux_cmd({"list-clients", "-F", "#{client_flags}"});
      if (r.ok() && r.out.find(",no-output") != std::string::npos && r.out.find(",ignore-size") != std::string::npos)
        return;
    }
  }
  void stop_share() {
    desk.reset();
    auto rec = agent_json();
    if (rec.is_object()) {
      if (rec.value("pid", 0) > 0) ::kill(rec["pid"].get<int>(), SIGKILL);
      auto tm = tmux_bin();
      for (auto& e : std::filesystem::recursive_directory_iterator(tmux))
        if (e.is_socket()) run({tm.string(), "-S", e.path().string(), "kill-server"});
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void start_desk() {
    kelm::RunOptions o;
    o.argv = {DESK_WORKSPACE};
    o.env = env();
    o.dir = dir.string();
    o.pipe_input = true;
    auto p = kelm::start(o);
    ASSERT_TRUE(p) << p.error().message();
    desk = std::move(*p);
  }
  // The command's lines before its {"done"} line, as JSON.
  std::vector<nlohmann::json> send(const std::string& cmd) {
    std::string line = cmd + "\n";
    EXPECT_EQ(::write(desk->input_fd(), line.data(), line.size()), ssize_t(line.size()));
    std::vector<nlohmann::json> out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      auto nl = pending.find('\n');
      if (nl == std::string::npos) {
        pollfd p{desk->output_fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(desk->output_fd(), buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        continue;
      }
      std::string one = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto j = nlohmann::json::parse(one, nullptr, false);
      // What is not an answer (a sanitizer's report) would be lost otherwise.
      if (!j.is_object()) std::fprintf(stderr, "desk-workspace: %s\n", one.c_str());
      if (j.is_object() && j.contains("done")) {
        EXPECT_EQ(j["done"], cmd.substr(0, cmd.find(' ')));
        return out;
      }
      out.push_back(j);
    }
    ADD_FAILURE() << "no answer to " << cmd;
    return out;
  }
  nlohmann::json state() {
    auto lines = send("state");
    return lines.empty() ? nlohmann::json() : lines[0]["state"];
  }
};

}  // namespace desk_test
