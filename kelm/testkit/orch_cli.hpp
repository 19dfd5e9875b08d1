#pragma once
// The orchestration commands as a coordinating agent runs them: the real kelm
// program in panes of a real tmux server beside a real background agent on
// loopback, with kelm-fakeagent under the names claude and pi as the
// workers' coding agents. The including test defines KELM_BIN and
// KELM_FAKEAGENT_BIN.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::testkit::orchcli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using testkit::within;

inline const std::string kToken = "0123456789abcdef0123456789abcdef";

inline RunResult runKelm(const Env& env, const std::vector<std::string>& args, const std::string& dir = "") {
  RunOptions o;
  o.argv = {KELM_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.dir = dir;
  o.timeout = 120s;
  auto r = run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : RunResult{};
}

inline Json parsed(const std::string& out) {
  Json j = Json::parse(out, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

inline std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

inline std::string sha256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The text padded to width columns, as the lists' %-Nv pads.
inline std::string padTo(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// A user outside tmux, with no agent running.
class OrchFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    bare = testkit::privateUserEnv(user.path);
    bare["VARLITH_HOME"] = user.path + "/.varlith";
    bare["TMUX"] = std::nullopt;
    bare["TMUX_PANE"] = std::nullopt;
  }
  testkit::TempUserHome user;
  Env bare;
};

// A coordinator pane and the agent of its session; the workers' agents are
// kelm-fakeagent, started by name from the search path, each drawing its
// agent's input box and taking cues from <pane>.cue.
class OrchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(a.dir + "/fa");
    for (const char* kind : {"claude", "codex", "opencode", "pi"}) {
      fs::create_symlink(KELM_FAKEAGENT_BIN, a.dir + "/fa/" + kind);
      std::string d = a.dir;
      std::ofstream(a.path + "/" + kind) << "#!/bin/sh\n: > \"" << d << "/$TMUX_PANE.cue\"\nexec \"" << d << "/fa/"
                                         << kind << "\" --box " << kind << " --transcript \"" << d
                                         << "/$TMUX_PANE.jsonl\" --cue \"" << d << "/$TMUX_PANE.cue\"\n";
      fs::permissions(a.path + "/" + kind, fs::perms::owner_all);
    }
    a.extraEnv = {{"VARLITH_TOKEN", kToken}};
    a.start();
    Json rec{{"pid", a.proc.pid()}, {"port", a.port}, {"token", kToken}, {"session", "s1"}, {"startedAt", 1}};
    ASSERT_TRUE(write_json(a.home + "/agent.json", rec, 0600));
    // Debian's /bin/sh is dash, which keeps itself as the pane's command
    // unless the command line hands the pane over.
    a.runTmux({"set-option", "-g", "default-shell", "/bin/sh"});
    coord = a.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "-c", a.dir, "sleep 3600"});
    ASSERT_FALSE(coord.empty());
    socket = a.runTmux({"display-message", "-p", "#{socket_path},#{pid},0"});
  }

  Env env(const std::string& pane) const {
    Env e = a.env();
    e["TMUX"] = socket;
    e["TMUX_PANE"] = pane;
    return e;
  }
  RunResult kelm(const std::string& pane, const std::vector<std::string>& args, Env extra = {}) {
    Env e = env(pane);
    for (auto& [k, v] : extra) e[k] = v;
    // The agent counts as running when it answers within 3 s, which a
    // machine loaded with the whole suite under the sanitizers can miss.
    RunResult r;
    for (int i = 0; i < 5; ++i) {
      r = runKelm(e, args, a.dir);
      if ((r.out + r.err).find("kelm is not running here") == std::string::npos) break;
    }
    return r;
  }
  std::string opt(const std::string& pane, const std::string& name) {
    return a.runTmux({"show-options", "-pqv", "-t", pane, name});
  }
  // The worker pane called name, once worker start has named it.
  std::string paneNamed(const std::string& name) {
    std::string found;
    within([&] {
      std::string all = a.runTmux({"list-panes", "-a", "-F", "#{pane_id} #{@kelm-name}"});
      std::istringstream in(all);
      for (std::string id, n; in >> id && std::getline(in, n);)
        if (trim(n) == name) found = id;
      return !found.empty();
    }, 120s);
    return found;
  }
  std::string transcript(const std::string& pane) { return read_file(a.dir + "/" + pane + ".jsonl").value_or(""); }
  void cue(const std::string& pane, const std::string& line) {
    std::ofstream(a.dir + "/" + pane + ".cue", std::ios::app) << line << "\n";
  }
  std::vector<Json> events(const std::string& run) {
    std::vector<Json> out;
    std::istringstream in(read_file(a.home + "/orch/" + run + "/events.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);)
      if (Json j = parsed(line); j.is_object()) out.push_back(j);
    return out;
  }

  // kelm worker start with the fake claude, its first turn reported on its
  // screen once the task's pointer is in; the answer and the worker's pane.
  std::pair<RunResult, std::string> startClaude(const std::string& task) {
    EXPECT_TRUE(write_file_atomic(a.dir + "/t.md", task));
    auto starting = std::async(std::launch::async, [&] {
      return kelm(coord, {"worker", "start", "--agent", "claude", "--task", "t.md", "--json"});
    });
    std::string w = paneNamed(Name(task));
    EXPECT_FALSE(w.empty());
    EXPECT_TRUE(within([&] { return transcript(w).find("Your task is in ") != std::string::npos; }, 90s))
        << transcript(w);
    cue(w, "osc7501 state=working");
    return {starting.get(), w};
  }
  static std::string Name(const std::string& task) {
    return task.starts_with("# Fix the login page") ? "fix-the-login-page" : "";
  }

  // The agent's own answer to a call with its token.
  Json api(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.url = a.url(target);
    r.headers = {{"x-varlith-token", kToken}};
    if (!body.empty()) {
      r.body = body;
      r.headers.emplace_back("content-type", "application/json");
    }
    r.timeout = 30s;
    auto res = http::send(r);
    return res ? parsed(res->body) : Json();
  }
  std::vector<Json> eventsOf(const std::string& run, const std::string& kind) {
    std::vector<Json> out;
    for (auto& e : events(run))
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }

  // Changes run.json by hand under the run's lock, as another kelm would.
  bool updateRecord(const std::string& run, const std::function<void(Json&)>& change) {
    std::string dir = a.home + "/orch/" + run;
    int fd = ::open((dir + "/run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
    Json rec = read_json(dir + "/run.json").value_or(Json());
    bool ok = rec.is_object();
    if (ok) {
      change(rec);
      ok = bool(write_json(dir + "/run.json", rec, 0600));
    }
    ::close(fd);
    return ok;
  }

  testkit::AgentProcess a{KELM_BIN};
  std::string coord, socket;
};

}  // namespace kelm::testkit::orchcli
