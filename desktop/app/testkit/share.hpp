#pragma once
// For tests: a real share of this build's kelm in a private home with a
// private tmux socket folder, and desk-workspace driven over its standard
// input against it. KELM_BIN and DESK_WORKSPACE name the programs.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/driver.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace desk_test {

// The folders of a share: `dir` the user's home and working folder,
// `dir/home` the kelm home, `dir/tmux` the tmux socket folder.
class Share {
 public:
  std::filesystem::path dir, home, tmux;

  // What a test adds to the environment of the share's programs, the
  // agent's among them (a stand-in first on PATH).
  Env extra_env;
  // The environment of every program of the share's user.
  Env env() const {
    Env e{{"VARLITH_HOME", home.string()}, {"TMUX_TMPDIR", tmux.string()}, {"TMUX", std::nullopt},
          {"TMUX_PANE", std::nullopt},     {"HOME", dir.string()},          {"SHELL", "/bin/sh"},
          {"VARLITH_LOG", std::nullopt},   {"VARLITH_TOKEN", std::nullopt}};
    for (const auto& [k, v] : extra_env) e[k] = v;
    return e;
  }
  // A program of the share's user, in its folder.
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
  // Every socket of the share's tmux folder.
  std::vector<std::filesystem::path> sockets() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(tmux, ec))
      if (e.is_socket()) out.push_back(e.path());
    return out;
  }
  // kelm's tmux on each socket of the share's tmux folder, the outputs joined.
  std::string tmux_out(const std::vector<std::string>& args) const {
    auto tm = tmux_bin();
    std::string out;
    for (auto& s : sockets()) {
      std::vector<std::string> argv{tm.string(), "-S", s.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      out += run(argv).out;
    }
    return out;
  }
  // The pane id ("%3") tmux gives for a target; "" when it has none.
  std::string pane_of(const std::string& target) const {
    auto out = tmux_cmd({"display-message", "-p", "-t", target, "#{pane_id}"}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // kelm's tmux on the share's socket (the first one its folder holds).
  kelm::RunResult tmux_cmd(std::vector<std::string> args) const {
    auto all = sockets();
    std::filesystem::path socket = all.empty() ? std::filesystem::path() : all[0];
    args.insert(args.begin(), {tmux_bin().string(), "-S", socket.string()});
    return run(std::move(args));
  }

  // The folders made under the temporary folder, before the agent starts.
  bool make_folders(const char* stem = "desk-workspace") {
    dir = kelm::testkit::tempDir(stem);
    if (dir.empty()) return false;
    home = dir / "home";
    tmux = dir / "tmux";
    std::filesystem::create_directories(tmux);
    return true;
  }
#ifdef KELM_BIN
  // The share of `session`: its agent started, the desktop's client id
  // written, and settled.
  void start(const std::string& session) {
    ASSERT_TRUE(make_folders());
    kelm::testkit::linkKeptProgram(KELM_BIN, home.string());
    auto r = run({KELM_BIN, "--no-tunnel", "--session", session});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    ASSERT_TRUE(agent_json().is_object());
    std::filesystem::create_directories(home / "desktop");
    std::ofstream(home / "desktop" / "client-id") << "dbars0000001\n";
    settle();
  }
#endif
  // Waits (at most a minute, as a busy machine needs, quietly) until the
  // agent's two control clients are attached: a window the test makes while
  // one still identifies itself crashes tmux 3.3a, and the agent's own gate
  // cannot hold back a test's tmux.
  void settle() const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto r = tmux_cmd({"list-clients", "-F", "#{client_flags}"});
      if (r.ok() && r.out.find(",no-output") != std::string::npos && r.out.find(",ignore-size") != std::string::npos)
        return;
    }
  }
  // The agent and its tmux servers killed, the folders removed. A test may
  // have stopped the share itself (`kelm stop` removes agent.json): whatever
  // still runs with the share's tmux folder goes all the same, the servers
  // with the shells of their panes.
  void stop() {
    if (dir.empty()) return;
    auto rec = agent_json();
    if (rec.is_object()) {
      if (rec.value("pid", 0) > 0) kelm::testkit::signalIfEnvHas(rec["pid"].get<int>(), "VARLITH_HOME=" + home.string());
      auto tm = tmux_bin();
      for (auto& s : sockets()) run({tm.string(), "-S", s.string(), "kill-server"});
    }
    kelm::testkit::killAllWithEnv("TMUX_TMPDIR=" + tmux.string());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    dir.clear();
  }
};

class DeskShare : public ::testing::Test, public Share {
 protected:
  std::optional<LineDriver> desk;

#ifdef KELM_BIN
  void start_share(const std::string& session) { start(session); }
#endif
  void stop_share() {
    desk.reset();
    stop();
  }

#ifdef DESK_WORKSPACE
  // desk-workspace in the share's environment, with these arguments.
  void start_desk(std::vector<std::string> args = {}) {
    args.insert(args.begin(), DESK_WORKSPACE);
    desk.emplace(std::move(args), env(), dir.string());
    ASSERT_TRUE(desk->started());
  }
#endif
  // The command's lines before its {"done"} line, as JSON.
  std::vector<nlohmann::json> send(const std::string& cmd) {
    desk->write_line(cmd);
    std::vector<nlohmann::json> out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (auto one = desk->next_line(until)) {
      auto j = nlohmann::json::parse(*one, nullptr, false);
      // What is not an answer (a sanitizer's report) would be lost otherwise.
      if (!j.is_object()) std::fprintf(stderr, "desk-workspace: %s\n", one->c_str());
      if (j.is_object() && j.contains("done")) {
        EXPECT_EQ(j["done"], cmd.substr(0, cmd.find(' ')));
        return out;
      }
      out.push_back(j);
    }
    ADD_FAILURE() << "no answer to " << cmd;
    return out;
  }
  // Until `done` holds, desk-workspace sent the `between` commands (100 ms
  // of real time let pass, by default) after each look; one generous bound
  // by the wall clock, never a count of looks, which a busy machine makes
  // slower.
  bool desk_until(const std::function<bool()>& done, const std::vector<std::string>& between = {"wait 100"},
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      for (auto& cmd : between) send(cmd);
    }
    return done();
  }
  nlohmann::json state() {
    auto lines = send("state");
    return lines.empty() ? nlohmann::json() : lines[0]["state"];
  }
  // The window's elements as "dump" gives them; one of them by id; and the
  // texts under one, each followed by "|" ("" without the element).
  nlohmann::json elements() {
    auto lines = send("dump");
    return lines.empty() ? nlohmann::json::array() : lines[0]["elements"];
  }
  static std::optional<nlohmann::json> element(const nlohmann::json& els, const std::string& id) {
    for (auto& e : els)
      if (e["id"] == id) return e;
    return std::nullopt;
  }
  static std::string text_under(const nlohmann::json& els, const std::string& id) {
    auto e = element(els, id);
    if (!e) return "";
    std::string path = (*e)["path"], s;
    for (auto& x : els)
      if (x.contains("text") && x["path"].get<std::string>().starts_with(path)) s += x["text"].get<std::string>() + "|";
    return s;
  }
};

}  // namespace desk_test
