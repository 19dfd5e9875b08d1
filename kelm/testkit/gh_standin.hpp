#pragma once
// A stand-in for gh on PATH (the script gh-standin beside this header), for
// tests of code that reads GitHub through gh: answers by argument pattern,
// in the order given, and a log of every call with its environment.
// The test target defines KELM_GH_STANDIN as the script's path.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::testkit {

class GhStandIn {
 public:
  struct Reply {
    Reply(std::string o = {}, int c = 0, std::string e = {}, double d = 0)
        : out(std::move(o)), code(c), err(std::move(e)), delay(d) {}
    std::string out;
    int code;
    std::string err;
    double delay;  // seconds
  };
  struct Call {
    std::string dir, args, env;
  };

  GhStandIn() : dir_(tempDir("gh-standin")) {
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/answers");
    std::filesystem::create_symlink(KELM_GH_STANDIN, dir_ + "/bin/gh");
    std::filesystem::create_symlink("/usr/bin/git", dir_ + "/bin/git");
  }
  ~GhStandIn() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  GhStandIn(const GhStandIn&) = delete;
  GhStandIn& operator=(const GhStandIn&) = delete;

  const std::string& dir() const { return dir_; }
  // The stand-in program itself.
  std::string gh() const { return dir_ + "/bin/gh"; }
  // A folder holding gh (the stand-in) and git only, to put first on PATH.
  std::string binDir() const { return dir_ + "/bin"; }

  // Answers the argument lines matching pattern (a shell pattern over the
  // arguments joined by spaces) with reply; the earlier answer wins.
  void answer(const std::string& pattern, const Reply& reply) { answerEach(pattern, {reply}); }
  // The n-th matching call gets the n-th reply, later ones the last.
  void answerEach(const std::string& pattern, const std::vector<Reply>& replies) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", next_++);
    std::string a = dir_ + "/answers/" + name;
    std::filesystem::create_directories(a);
    write(a + "/args", pattern);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      std::string suffix = i + 1 == replies.size() ? "" : "." + std::to_string(i + 1);
      write(a + "/out" + suffix, replies[i].out);
      write(a + "/code" + suffix, std::to_string(replies[i].code));
      write(a + "/err" + suffix, replies[i].err);
      write(a + "/delay" + suffix, std::to_string(replies[i].delay));
    }
  }

  // What `gh api -i` prints: the status line, the headers and a blank line
  // (CR LF ended, as gh writes them), then the body.
  static std::string http(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body) {
    static const std::map<int, std::string> reasons = {{200, "OK"}, {304, "Not Modified"}, {403, "Forbidden"},
                                                       {404, "Not Found"}, {429, "Too Many Requests"}};
    auto it = reasons.find(status);
    std::string out = "HTTP/2.0 " + std::to_string(status) + " " + (it != reasons.end() ? it->second : "Status") + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out + "\r\n" + body;
  }
  // A gh api -i answer: status 200 with the body and its entity tag, and
  // 304 with no body (exit 1) to a request that sends that tag back.
  void answerTagged(const std::string& pattern, const std::string& body, const std::string& etag) {
    answer(pattern, {http(200, {{"Etag", etag}, {"X-Ratelimit-Remaining", "4999"}}, body)});
    write(dir_ + "/answers/" + last() + "/etag", etag);
  }
  // gh's own message when GitHub answers a status other than 2xx.
  static std::string httpError(int status, const std::string& message) {
    return "gh: " + message + " (HTTP " + std::to_string(status) + ")\n";
  }

  std::vector<Call> calls() const {
    std::vector<Call> v;
    std::ifstream in(dir_ + "/calls");
    std::string line;
    while (std::getline(in, line)) {
      Call c;
      std::istringstream fields(line);
      std::getline(fields, c.dir, '\t');
      std::getline(fields, c.args, '\t');
      std::getline(fields, c.env);
      v.push_back(c);
    }
    return v;
  }
  // How many calls had exactly these arguments.
  int count(const std::string& args) const {
    int n = 0;
    for (const auto& c : calls()) n += c.args == args;
    return n;
  }

 private:
  std::string last() const {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", next_ - 1);
    return name;
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string dir_;
  int next_ = 0;
};

// The process environment a gh test runs in: a private HOME and gh config
// folder, no token, and the stand-in first on PATH; put back when it goes.
class GhEnv {
 public:
  explicit GhEnv(const GhStandIn& gh) : home_("kelm-gh-user") {
    for (const char* v : {"PATH", "GH_CONFIG_DIR", "GH_TOKEN", "GITHUB_TOKEN", "GH_STANDIN_DIR", "GH_HOST"}) {
      const char* now = std::getenv(v);
      saved_.push_back({v, now ? std::optional<std::string>(now) : std::nullopt});
    }
    ::unsetenv("GH_TOKEN");
    ::unsetenv("GITHUB_TOKEN");
    ::unsetenv("GH_HOST");
    std::filesystem::create_directories(home_.path + "/gh-config");
    ::setenv("GH_CONFIG_DIR", (home_.path + "/gh-config").c_str(), 1);
    ::setenv("GH_STANDIN_DIR", gh.dir().c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (gh.binDir() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~GhEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  GhEnv(const GhEnv&) = delete;
  GhEnv& operator=(const GhEnv&) = delete;
  const std::string& home() const { return home_.path; }

 private:
  TempUserHome home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// git in the folder with a test identity; its trimmed standard output,
// failing the test when git fails.
inline std::string git(const std::string& folder, std::vector<std::string> args) {
  RunOptions o;
  o.argv = {"git", "-C", folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = run(o);
  EXPECT_TRUE(r && r->ok()) << "git " << (args.empty() ? "" : args[0]) << ": " << (r ? r->err : r.error().message());
  return r ? std::string(trim(r->out)) : "";
}

// A new checkout at path on branch main with one commit and these remotes
// (name, address), which are never contacted; its HEAD commit.
inline std::string checkout(const std::string& path, const std::vector<std::pair<std::string, std::string>>& remotes) {
  std::filesystem::create_directories(path);
  git(path, {"init", "-q", "-b", "main"});
  git(path, {"commit", "-q", "--allow-empty", "-m", "first"});
  for (const auto& [name, url] : remotes) git(path, {"remote", "add", name, url});
  return git(path, {"rev-parse", "HEAD"});
}

// Marks HEAD as pushed: a remote-tracking branch of the remote points at it.
inline void pushed(const std::string& path, const std::string& remote = "origin") {
  git(path, {"update-ref", "refs/remotes/" + remote + "/main", "HEAD"});
}

}  // namespace kelm::testkit
