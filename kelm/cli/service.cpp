// `kelm service`: the systemd user unit that keeps a share running, and the
// `kelm __keepalive` loop that unit runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/kept.hpp"
#include "kelm/cli/share.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/home/home.hpp"

namespace kelm::cli {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUnit = "varlith-kelm.service";


struct Ran {
  std::string out;
  std::string error;  // empty when the program ended with status 0
};

Ran runProgram(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.timeout = 60s;
  auto r = run(o);
  if (!r) return {"", r.error().message()};
  std::string both(trim(r->out + r->err));
  return {both, r->ok() ? "" : status_text(*r)};
}

std::string logTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void logLine(const std::string& msg) {
  std::printf("%s  %s\n", logTime().c_str(), msg.c_str());
  std::fflush(stdout);
}

std::string serviceBinaryOr(std::string* error) {
  auto self = selfPath();
  if (!self) {
    *error = self.error().message();
    return "";
  }
  auto cellar = self->find("/Cellar/", 1);
  if (cellar != std::string::npos) {
    std::string stable = self->substr(0, cellar) + "/bin/kelm";
    if (::access(stable.c_str(), F_OK) == 0) return stable;
  }
  return *self;
}

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

std::string systemdPath() {
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty()) config = env("HOME") + "/.config";
  return config + "/systemd/user/" + kUnit;
}

// Besides the shell-like quoting the unit's command line is read with, every
// % is doubled: systemd would read it as a specifier.
std::string shellQuote(const std::string& word) {
  std::string doubled;
  for (char c : word) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  if (!word.empty() && word.find_first_of(" \t\"'\\$`") == std::string::npos) return doubled;
  std::string q = "\"";
  for (char c : doubled) {
    if (c == '\\') q += "\\\\";
    else if (c == '"') q += "\\\"";
    else if (c == '$') q += "$$";
    else q += c;
  }
  return q + "\"";
}

Args startArgsFrom(const Args& args) {
  Args out;
  for (const char* flag : {"--session", "--mux", "--command"})
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i] == flag) {
        if (i + 1 < args.size()) out.insert(out.end(), {flag, args[i + 1]});
        break;
      }
  for (const char* flag : {"--no-tunnel", "--no-telemetry"})
    for (const auto& a : args)
      if (a == flag) {
        out.push_back(flag);
        break;
      }
  return out;
}

Result<std::string> renderUnit(const std::string& binary, const Args& startArgs) {
  // A line feed or another control character would end the line and let a
  // value add a line of its own to the unit.
  auto clean = [](const std::string& v) -> Result<> {
    for (unsigned char c : v)
      if (c < 0x20 || c == 0x7f) return fail("the value " + quote(v) + " cannot go into a unit file");
    return {};
  };
  std::string exec = shellQuote(binary) + " __keepalive";
  if (auto r = clean(binary); !r) return fail(r.error());
  for (const auto& a : startArgs) {
    if (auto r = clean(a); !r) return fail(r.error());
    exec += " " + shellQuote(a);
  }
  std::string u = "[Unit]\nDescription=kelm keeps this machine's share running\nAfter=network-online.target\n\n";
  u += "[Service]\nExecStart=" + exec + "\nRestart=always\nRestartSec=30\n";
  u += "Environment=PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n";
  if (std::string h = env("VARLITH_HOME"); !h.empty()) {
    if (auto r = clean(h); !r) return fail(r.error());
    u += "Environment=VARLITH_HOME=" + shellQuote(h) + "\n";
  }
  u += "\n[Install]\nWantedBy=default.target\n";
  return u;
}

int decideKeepalive(bool running, bool underWay, bool stopped, const std::vector<int64_t>& failuresMs, int64_t nowMs,
                    bool anyKept) {
  if (running || underWay || stopped) return 0;
  int recent = 0;
  for (int64_t t : failuresMs)
    if (nowMs - t < 10 * 60 * 1000) ++recent;
  return recent >= 3 && anyKept ? 2 : 1;
}

namespace {

int serviceInstall(const Args& startArgs) {
  if (env("VARLITH_SELF").empty()) {
    std::fputs("this is a development build; install kelm before making it a service\n", stderr);
    return 1;
  }
  std::string error;
  std::string bin = serviceBinaryOr(&error);
  if (bin.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto unit = renderUnit(bin, startArgs);
  if (!unit) {
    std::fprintf(stderr, "%s\n", unit.error().message().c_str());
    return 1;
  }
  std::string path = systemdPath();
  (void)make_dirs(home::Dir(), 0755);
  if (auto r = make_dirs(fs::path(path).parent_path().string(), 0755); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = write_file_atomic(path, *unit, 0644); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = runProgram({"systemctl", "--user", "daemon-reload"}); !r.error.empty()) {
    std::fprintf(stderr, "systemctl --user daemon-reload failed: %s %s\n", r.error.c_str(), r.out.c_str());
    return 1;
  }
  if (auto r = runProgram({"systemctl", "--user", "enable", "--now", kUnit}); !r.error.empty()) {
    std::fprintf(stderr, "systemctl --user enable failed: %s %s\n", r.error.c_str(), r.out.c_str());
    return 1;
  }
  std::fputs(pf("  installed %s (systemd --user)\n", path).c_str(), stdout);
  std::fputs(pf("%s  to keep it running while logged out:  loginctl enable-linger %s%s\n", kDim, env("USER"), kReset)
                 .c_str(),
             stdout);
  std::fputs("  kelm now starts the share when none is running, and at login. `kelm exit` still stops it;\n", stdout);
  std::fputs(pf("  %skelm service uninstall%s takes this out again (the share itself keeps running).\n", kBold, kReset)
                 .c_str(),
             stdout);
  return 0;
}

int serviceUninstall() {
  (void)runProgram({"systemctl", "--user", "disable", "--now", kUnit});
  std::string path = systemdPath();
  bool had = ::access(path.c_str(), F_OK) == 0;
  std::error_code ec;
  fs::remove(path, ec);
  (void)runProgram({"systemctl", "--user", "daemon-reload"});
  if (!had)
    std::fputs(pf("%s  not installed%s\n", kDim, kReset).c_str(), stdout);
  else
    std::fputs("  uninstalled — the share keeps running until `kelm exit`\n", stdout);
  return 0;
}

int serviceStatus() {
  bool installed = ::access(systemdPath().c_str(), F_OK) == 0;
  bool active = runProgram({"systemctl", "--user", "is-active", kUnit}).out == "active";
  if (!installed)
    std::fputs(pf("  service: not installed %s(kelm service install)%s\n", kDim, kReset).c_str(), stdout);
  else if (active)
    std::fputs("  service: installed and running\n", stdout);
  else
    std::fputs(pf("  %sservice: installed but not running%s\n", kYellow, kReset).c_str(), stdout);
  if (wasStopped())
    std::fputs(pf("%s  the share was stopped with kelm exit; `kelm` starts it again%s\n", kDim, kReset).c_str(), stdout);
  if (auto a = state::Running())
    std::fputs(pf("  share: running %s\n", a->version.empty() ? "an older version" : a->version).c_str(), stdout);
  else
    std::fputs("  share: not running\n", stdout);
  return 0;
}

}  // namespace

int serviceCommand(const Args& args) {
  std::string action;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "service") {
      action = args[i + 1];
      break;
    }
  if (action.empty() || action == "status") return serviceStatus();
  if (action == "install") return serviceInstall(startArgsFrom(args));
  if (action == "uninstall" || action == "remove") return serviceUninstall();
  std::fputs("usage: kelm service install [--session name] [--no-tunnel] | uninstall | status\n", stderr);
  return 1;
}

int keepaliveCommand(const Args& args) {
  Args startArgs = startArgsFrom(args);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::string joined;
  for (const auto& a : startArgs) joined += (joined.empty() ? "" : " ") + a;
  logLine(pf("keep-alive for kelm %s: %s", version(), joined));
  std::vector<int64_t> failures;
  while (true) {
    int decision = decideKeepalive(state::Running().has_value(), startUnderWay(), wasStopped(), failures,
                                   unix_millis(), !keptBinaries().empty());
    std::string program;
    std::map<std::string, std::optional<std::string>> extra;
    if (decision == 2) {
      auto [path, kept] = previousWorking(version());
      if (path.empty()) {
        decision = 1;
      } else {
        logLine(pf("%d starts failed in %s; starting %s instead", 3, "10m0s", kept));
        program = path;
        extra["KELM_FALLBACK_FROM"] = version();
      }
    }
    if (decision == 1) {
      logLine("no share running; starting one");
      auto self = selfPath();
      program = self ? *self : "/proc/self/exe";
    }
    if (decision != 0) {
      RunOptions o;
      o.argv = {program};
      o.argv.insert(o.argv.end(), startArgs.begin(), startArgs.end());
      o.env = extra;
      o.inherit_output = true;
      o.timeout = 10min;
      std::string error;
      auto p = start(o);
      if (!p) {
        error = p.error().message();
      } else {
        int st = p->wait();
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
          error = WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st)) : "signal: killed";
      }
      if (!error.empty() || !state::Running()) {
        failures.push_back(unix_millis());
        logLine("start failed: " + error);
      } else {
        logLine("share running");
        failures.clear();
      }
    }
    for (int i = 0; i < 150 && !gStop; ++i) std::this_thread::sleep_for(100ms);
    if (gStop) {
      logLine("keep-alive stopping; the share, if any, keeps running");
      return 0;
    }
  }
}

}  // namespace kelm::cli
