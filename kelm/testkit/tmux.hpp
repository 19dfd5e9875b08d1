#pragma once
// A private tmux server for one test: its own socket name and TMUX_TMPDIR
// under a temporary folder, killed with everything in it at the end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::testkit {

using namespace kelm::mux;

class TmuxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir("kelm-mux");
    ASSERT_FALSE(dir.empty());
    if (const char* was = std::getenv("TMUX_TMPDIR")) tmux_tmpdir_before = was;
    ::setenv("TMUX_TMPDIR", (dir + "/sock").c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    ::unsetenv("VARLITH_START_DIR");
    ::setenv("SHELL", "/bin/sh", 1);
    static int n = 0;
    socket = "kelmtest-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    tmux = NewTmux({socket});
    ASSERT_TRUE(tmux->Available()) << "tmux is needed for these tests";
    // The same tests through the layer's control-mode client, as the agent runs.
    if (const char* c = std::getenv("KELM_TEST_TMUX_CONTROL"); c && std::string_view(c) == "1") tmux->UseControl("");
  }

  void TearDown() override {
    if (tmux) raw({"kill-server"});
    if (!dir.empty()) endTmuxServers(dir + "/sock");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // A later test's tmux would otherwise make its socket in the folder just
    // removed, and leave it behind.
    if (tmux_tmpdir_before) ::setenv("TMUX_TMPDIR", tmux_tmpdir_before->c_str(), 1);
    else ::unsetenv("TMUX_TMPDIR");
  }

  // tmux on the private server; its standard output, or nullopt on failure.
  std::optional<std::string> raw(std::vector<std::string> args) {
    RunOptions o;
    o.argv = {tmux->Command(), "-L", socket};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(10);
    auto r = kelm::run(o);
    if (!r || !r->ok()) {
      failure = r ? describe_failure(*r) : r.error().message();
      return std::nullopt;
    }
    return r->out;
  }

  // Stops the server as a crash or a reboot would. kill-server returns before
  // the server is gone, and a client started meanwhile reaches the dying
  // server and fails ("server exited unexpectedly"), so this waits until no
  // server answers.
  void killServer() {
    ASSERT_TRUE(raw({"kill-server"})) << failure;
    ASSERT_TRUE(eventually([&] { return !raw({"list-sessions"}) && failure.find("no server running") != std::string::npos; }))
        << failure;
  }

  // One value through display-message, trimmed ("" on failure).
  std::string value(const std::string& target, const std::string& format) {
    auto v = raw({"display-message", "-p", "-t", target, format});
    return v ? std::string(trim(*v)) : "";
  }

  void newSession(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"new-session", "-d", "-x", "80", "-y", "24", "-s", name};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(raw(args)) << "new-session " << name << ": " << failure;
  }
  // A client view of base, the way a client's attach makes it.
  void newView(const std::string& view, const std::string& base) {
    ASSERT_TRUE(raw({"new-session", "-d", "-s", view, "-t", "=" + base})) << "view " << view << ": " << failure;
  }
  std::vector<std::string> sessionNames() {
    auto out = raw({"list-sessions", "-F", "#{session_name}"});
    std::vector<std::string> names;
    if (out)
      for (auto& l : internal::lines(*out)) names.push_back(l);
    return names;
  }

  std::string dir;
  std::optional<std::string> tmux_tmpdir_before;
  std::string socket;
  std::string failure;  // how the last raw() failed
  std::shared_ptr<Tmux> tmux;
  Ctx ctx;
};

}  // namespace kelm::testkit
