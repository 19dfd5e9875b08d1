#pragma once
// What many tests need: temporary folders, a private kelm home, waiting for
// something to become true.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace kelm::testkit {

// A template for mkdtemp under the temporary folder the suite gave (TMPDIR),
// where the suite's end check looks for what a test left.
inline std::string tempTemplate(const char* stem) {
  return (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
}

inline std::string tempDir(const char* stem) {
  std::string tmpl = tempTemplate(stem);
  if (!::mkdtemp(tmpl.data())) return {};
  // The real path: tmux reports pane folders with links resolved.
  return std::filesystem::canonical(tmpl).string();
}

// Everything written to a temporary FILE* so far.
inline std::string fileText(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  return s;
}

// Signals pid only while that process still carries mark ("NAME=value") in
// its environment. Cleanups kill the processes that records name, which may
// have ended long before: pids wrap within minutes on a machine running the
// suite (pid_max is often 32768), and the signal would land on another
// test's process, most often its tmux server.
inline bool signalIfEnvHas(int pid, const std::string& mark, int sig = SIGKILL) {
  if (pid <= 0) return false;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "rb");
  if (!f) return false;
  std::string env;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) env.append(buf, n);
  std::fclose(f);
  std::string want = mark + '\0';
  if (!env.starts_with(want) && env.find('\0' + want) == std::string::npos) return false;
  return ::kill(pid, sig) == 0;
}

// Kills every process but this one whose environment carries mark, until a
// look finds none (a process may be forking a server as it is killed); how
// many it killed. A fixture's folders are unique, so "TMUX_TMPDIR=<its
// folder>" marks its tmux servers, their shells and its agents, also after
// the records that name them are gone.
inline int killAllWithEnv(const std::string& mark) {
  int killed = 0;
  for (int pass = 0; pass < 50; ++pass) {
    int found = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (pid != ::getpid() && signalIfEnvHas(pid, mark, SIGKILL)) ++found;
    }
    killed += found;
    if (found == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return killed;
}

// Ends a private tmux server and everything it started, and waits until
// they are gone. kill-server returns before its panes end, and a pane's shell
// that got its hang-up still writes its history into HOME: a fixture that
// removed its folder meanwhile finds it made again, holding that file. What
// carries the server's TMUX_TMPDIR is killed, until a look finds none.
inline void endTmuxServers(const std::string& tmuxTmpdir) {
  if (!tmuxTmpdir.empty()) killAllWithEnv("TMUX_TMPDIR=" + tmuxTmpdir);
}

// A share keeps a copy of its program in its home at every start
// (bin/kelm-<version>), hundreds of megabytes in an optimised build. The
// build leaves one such copy beside the program (its folder "kept"); the
// home gets a hard link to it, which the share finds and keeps. Without that
// folder, or on another file system, the share makes its own copy.
inline void linkKeptProgram(const std::string& program, const std::string& home) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(program).parent_path() / "kept", ec)) {
    if (!e.path().filename().string().starts_with("kelm-")) continue;
    fs::create_directories(fs::path(home) / "bin", ec);
    fs::create_hard_link(e.path(), fs::path(home) / "bin" / e.path().filename(), ec);
  }
}

// Polls pred every 20 ms until it holds or 15 s pass: generous, as a machine
// running the whole suite on two cores can take seconds where one takes ms.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 750; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A private kelm home under a temporary folder: VARLITH_HOME points there
// while the object lives, and the folder goes with it.
struct TempHome {
  std::string path;
  explicit TempHome(const char* stem = "kelm-home") : path(tempDir(stem)) {
    ::setenv("VARLITH_HOME", path.c_str(), 1);
  }
  ~TempHome() {
    ::unsetenv("VARLITH_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
};

// The variables that point kelm's hook installer at a coding agent's own
// folders; with them unset only the (temporary) HOME counts.
inline const char* const kAgentDirVars[] = {"CLAUDE_CONFIG_DIR", "CODEX_HOME",    "XDG_CONFIG_HOME", "PI_CODING_AGENT_DIR",
                                            "KIMI_CODE_HOME",    "QWEN_HOME"};

// The environment of a kelm process that must never reach the user's own
// settings: HOME is the given temporary folder, the agent folders unset.
inline std::map<std::string, std::optional<std::string>> privateUserEnv(const std::string& home) {
  std::map<std::string, std::optional<std::string>> e{{"HOME", home}};
  for (const char* v : kAgentDirVars) e[v] = std::nullopt;
  return e;
}

// Fails the running test unless HOME is a folder under the temporary folder:
// hook code run under the real HOME would edit the user's own settings.
inline bool homeIsTemporary() {
  const char* h = std::getenv("HOME");
  std::string tmp = std::filesystem::temp_directory_path().string();
  std::error_code ec;
  std::string canon = h ? std::filesystem::weakly_canonical(h, ec).string() : std::string();
  std::string tcanon = std::filesystem::weakly_canonical(tmp, ec).string();
  return h && canon.size() > tcanon.size() && canon.starts_with(tcanon + "/");
}

// A temporary folder that goes with the object, whatever the test left in it.
struct TempFolder {
  std::string path;
  explicit TempFolder(const char* stem) : path(tempDir(stem)) {}
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// A private user: HOME and the kelm home in a temporary folder, every agent
// folder variable unset, all put back when the object goes.
struct TempUserHome {
  std::string path;
  std::map<std::string, std::optional<std::string>> saved;
  explicit TempUserHome(const char* stem = "kelm-user") : path(tempDir(stem)) {
    for (const char* v : {"HOME", "VARLITH_HOME"}) saved[v] = std::getenv(v) ? std::optional<std::string>(std::getenv(v)) : std::nullopt;
    for (const char* v : kAgentDirVars) {
      saved[v] = std::getenv(v) ? std::optional<std::string>(std::getenv(v)) : std::nullopt;
      ::unsetenv(v);
    }
    ::setenv("HOME", path.c_str(), 1);
    ::setenv("VARLITH_HOME", (path + "/.varlith").c_str(), 1);
    if (!homeIsTemporary()) ADD_FAILURE() << "HOME is not a temporary folder: " << std::getenv("HOME");
  }
  ~TempUserHome() {
    for (const auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempUserHome(const TempUserHome&) = delete;
  TempUserHome& operator=(const TempUserHome&) = delete;
};

}  // namespace kelm::testkit
