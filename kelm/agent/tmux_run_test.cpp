// Which tmux a share runs: the runtime pack's copy where the tmux on PATH is
// of its version, the PATH one otherwise, and a server a person started
// with the machine's tmux as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Share : kelm::testkit::AgentProcess {
  Share() : AgentProcess(KELM_BIN) {}
  // Read with an error code, so a process that has ended or a link that cannot be read gives an
  // empty string instead of an exception.
  std::string exeOf(const std::string& pid) const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/exe", ec).string();
  }
  std::string serverProgram() const { return exeOf(runTmux({"display-message", "-p", "#{pid}"})); }
  // The programs of the agent's control clients.
  std::vector<std::string> controlPrograms() const {
    std::vector<std::string> out;
    // Each line reads like "412|attached,control-mode": the part before the bar is the client's
    // pid, and clients without that flag are passed over.
    std::istringstream in(runTmux({"list-clients", "-F", "#{client_pid}|#{client_flags}"}));
    for (std::string line; std::getline(in, line);)
      if (auto bar = line.find('|'); bar != std::string::npos && line.find("control-mode", bar) != std::string::npos)
        out.push_back(exeOf(line.substr(0, bar)));
    return out;
  }
  // The command ttyd runs for each terminal (its -a).
  std::string ttydCommand() const {
    auto rec = kelm::read_json(home + "/agents/" + std::to_string(port) + ".json");
    if (!rec) return "";
    auto cmdline = kelm::read_file("/proc/" + std::to_string(int((*rec)["ttydPid"])) + "/cmdline").value_or("");
    std::vector<std::string> args;
    // The kernel ends each argument with a NUL. For "ttyd\0-a\0" the first end is 4 and the next
    // argument starts at 5; a last argument without a NUL takes the rest and ends the loop.
    for (std::size_t at = 0; at < cmdline.size();) {
      auto end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-a") return args[i + 1];
    return "";
  }
};

// Links are resolved because /proc/<pid>/exe names the real file, and the tests compare the two as
// strings.
std::string machineTmux() { return fs::canonical(kelm::look_path("tmux").value_or("/usr/bin/tmux")).string(); }

TEST(AgentTmux, ThePacksCopyRunsWhereThePathTmuxIsOfItsVersion) {
  Share s;
  s.start();
  const std::string server = s.serverProgram();
  EXPECT_TRUE(server.starts_with(s.home + "/runtime/") && server.ends_with("/bin/tmux")) << server;
  EXPECT_NE(server, machineTmux());
  auto clients = s.controlPrograms();
  EXPECT_EQ(clients, std::vector<std::string>(2, server)) << "the watch engine's and the commands' clients";
  EXPECT_EQ(s.ttydCommand(), server);
  EXPECT_EQ(s.out.find("was not started by"), std::string::npos) << s.out;
}

TEST(AgentTmux, APathTmuxOfAnotherVersionRunsInstead) {
  Share s;
  const std::string standIn = s.path + "/tmux";
  // The script answers -V itself and hands everything else over with exec, so the server's exe
  // link shows the machine's tmux while ttyd's command is still the script's path. That is why the
  // two checks below expect different programs.
  std::ofstream(standIn) << "#!/bin/sh\nif [ \"$1\" = -V ]; then echo 'tmux 3.4'; exit 0; fi\nexec " << machineTmux()
                         << " \"$@\"\n";
  ::chmod(standIn.c_str(), 0755);
  s.start();
  EXPECT_EQ(s.serverProgram(), machineTmux());
  EXPECT_EQ(s.ttydCommand(), standIn);
}

TEST(AgentTmux, AServerTheMachinesTmuxStartedServesAndTheLogSaysSo) {
  Share s;
  // The server has to be up before the agent starts. The same pid afterwards shows that the agent
  // took it over and did not replace it.
  s.runTmux({"new-session", "-d", "-s", "s1"});
  const std::string pid = s.runTmux({"display-message", "-p", "#{pid}"});
  s.start();
  EXPECT_EQ(s.runTmux({"display-message", "-p", "#{pid}"}), pid);
  EXPECT_EQ(s.serverProgram(), machineTmux());
  // Built after the start, since ttydCommand reads the record the running agent wrote.
  const std::string said = "tmux server (pid " + pid + ") was not started by " + s.ttydCommand() + " but by " +
                           machineTmux() + ": it is used as it is";
  EXPECT_TRUE(s.waitFor(RE2(RE2::QuoteMeta(said)), 10s)) << s.out;
  EXPECT_TRUE(s.ttydCommand().starts_with(s.home + "/runtime/")) << "the pack's copy is the client";
}

}  // namespace
