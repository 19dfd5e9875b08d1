// `kelm upgrade` and the unattended `kelm __upgrade --id <id>` the agent
// starts. The maker's install script runs only once it matches the digest
// published beside it, and it installs into a private folder: the new program
// is checked against its release's digest before it is moved over the old
// one, so a failure at any step leaves the running program as it was.
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "kelm/account/auth.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/kept.hpp"
#include "kelm/cli/preflight.hpp"
#include "kelm/cli/upkeep.hpp"
#include "kelm/hooks/hooks.hpp"
#include "kelm/upgrade/upgrade.hpp"

namespace kelm::cli {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An unset variable and one set to nothing both give "", so callers need only test for empty.
std::string upgradeEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string upgradeFolderOf(const std::string& p) { return fs::path(p).parent_path().string(); }

// Drops every ESC "[" … final-byte sequence.
std::string stripANSI(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // The scan starts after the bracket, because "[" itself lies in the range of final bytes and
      // would end it at once. "\x1b[32mok" is cut down to "ok".
      std::size_t j = i + 2;
      while (j < s.size() && !(uint8_t(s[j]) >= 0x40 && uint8_t(s[j]) <= 0x7e)) ++j;
      // Leaves i on the final byte and the loop's ++i steps past it. A sequence that never ends
      // swallows the rest of the text.
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Removes the private folder on every way out of installChecked. dir stays empty until the folder
// exists, so an earlier failure deletes nothing, and the error_code form keeps the destructor from
// throwing.
struct Staging {
  std::string dir;
  ~Staging() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The install script, checked, in a private folder beside target; the
// script's output goes to sink line by line, or to our terminal without one.
// On success the checked new program has replaced target.
Result<> installChecked(const std::string& target, const std::string& version,
                        const std::function<void(const std::string&)>& sink, int* scriptStatus) {
  // Fetched and checked before anything is created on disk, so a failure here leaves no trace.
  auto script = upgrade::FetchChecked("install.sh", 30s);
  if (!script) return fail(script.error());
  Staging st;
  // Made in the target's own folder so that the rename at the end stays within one file system,
  // which rename requires. mkdtemp replaces the X characters in place and creates the folder for
  // the owner only.
  std::string tmpl = upgradeFolderOf(target) + "/.kelm-upgrade-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(Error::sys(errno, "make a folder beside " + target));
  st.dir = tmpl;
  std::string file = st.dir + "/install.sh";
  if (auto w = write_file_atomic(file, *script, 0600); !w) return w;
  std::string into = st.dir + "/bin";
  (void)make_dirs(into, 0700);
  RunOptions o;
  o.argv = {"sh", file};
  // Sends the script's result into the private folder, so the script itself does not touch the
  // installed program.
  o.env = {{"KELM_INSTALL_DIR", into}, {"KELM_VERSION", version}};
  o.inherit_output = !sink;
  auto p = start(o);
  if (!p) return fail(p.error());
  if (sink) {
    std::string buf;
    char chunk[4096];
    // The 15 minutes cover the whole run, not a single read. They apply only with a sink; without
    // one, wait() below has no limit.
    auto deadline = std::chrono::steady_clock::now() + 15min;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        p->kill(SIGKILL);
        break;
      }
      pollfd pf{p->output_fd(), POLLIN, 0};
      // Waits at most a second at a time, so the deadline is looked at again even when the script
      // is silent. A timeout and an interrupted poll both just start another round.
      if (::poll(&pf, 1, int(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
      ssize_t n = ::read(p->output_fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, std::size_t(n));
      // Hands over every complete line and keeps the unfinished rest for the next read: "ab\ncd"
      // delivers "ab" and leaves "cd". A line longer than 64 KiB is cut for the sink but removed
      // whole from the buffer.
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
        sink(stripANSI(buf.substr(0, std::min<std::size_t>(nl, 64 << 10))));
    }
    // The last line may have no newline.
    if (!buf.empty()) sink(stripANSI(buf));
  }
  int ws = p->wait();
  // Death by a signal becomes 255, so it cannot be mistaken for success.
  int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 255;
  // Set only once the script has run. A caller that starts with 0 can therefore tell a failing
  // script (nonzero) from a failing step of this function (still 0), and both callers depend on
  // that to decide who explains the error.
  if (scriptStatus) *scriptStatus = code;
  if (code != 0) return fail(WIFEXITED(ws) ? "exit status " + std::to_string(code) : "signal: killed");
  std::string fresh = into + "/kelm";
  if (::access(fresh.c_str(), F_OK) != 0) return fail("the install script left no kelm program");
  // The script's own "sha256 ok" is no proof; the release's digest is.
  if (auto c = upgrade::CheckProgram(fresh, version, 30s); !c) return c;
  ::chmod(fresh.c_str(), 0755);
  // If target is a symlink, the file it leads to is replaced and the link stays. When it cannot be
  // resolved, target itself is used.
  std::string real = target;
  std::error_code ec;
  if (auto c = fs::canonical(target, ec); !ec) real = c.string();
  // The link led to another folder, possibly on another file system where rename would fail, so
  // the program is copied there. Otherwise the rename swaps it in one step, and no one finds a
  // half-written program.
  if (real != target && upgradeFolderOf(real) != upgradeFolderOf(target)) return copyFile(fresh, real);
  if (::rename(fresh.c_str(), real.c_str()) != 0) return fail(Error::sys(errno, "put the new kelm in place"));
  return {};
}

// Prefers a program named kelm beside the running one, so a process started from the same folder
// under another name still replaces the installed kelm.
std::string targetPath() {
  auto self = selfPath();
  std::string exe = self ? *self : "";
  std::string beside = upgradeFolderOf(exe) + "/kelm";
  return ::access(beside.c_str(), F_OK) == 0 ? beside : exe;
}

std::string newestOn(const std::string& channel) {
  auto v = upgrade::FetchLatest(30s, "linux", channel);
  if (!v) {
    std::fputs(pf("  could not ask %s for the %s channel's newest: %s\n", upgrade::BaseHost(), channel,
                  v.error().message())
                   .c_str(),
               stderr);
    // An empty result means the question failed and the user has already been told, so the caller
    // only has to give up.
    return "";
  }
  return *v;
}

// The progress of one unattended upgrade. Status is the record others read through write, while
// say receives the running commentary. Both functions must be set before any method is called, as
// the methods call them without checking.
struct Job {
  std::string version;
  upgrade::Status status;
  std::function<void(upgrade::Status&)> write;
  std::function<void(const std::string&)> say;
  std::chrono::steady_clock::time_point stepAt = std::chrono::steady_clock::now();

  void set(const std::string& s) {
    status.State = s;
    say("  " + s);
    write(status);
  }
  // Ends the job in the record. v is the version left running, empty when none is known to be.
  // Without a reason the line reads like "done 1.2.3", with one like "failed: reason".
  void finish(const std::string& s, const std::string& reason, const std::string& v) {
    status.State = s;
    status.Reason = reason;
    status.Version = v;
    status.FinishedAt = unix_millis();
    say(reason.empty() ? "  " + s + " " + v : "  " + s + ": " + reason);
    write(status);
  }
  // Every line is spoken, but only the last 12 that are not blank are kept. Nothing is written
  // here; the kept lines reach the record with the next set() or finish().
  void log(const std::string& line) {
    say(line);
    std::string t(trim(line));
    if (t.empty()) return;
    status.Log.push_back(t);
    if (status.Log.size() > 12) status.Log.erase(status.Log.begin());
  }
  // Reports the time since the previous timed() call, or since the job was created, and then
  // restarts the clock, so each step is measured by itself.
  void timed(const std::string& label) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - stepAt).count());
    say("  " + label + " (" + buf + ")");
    stepAt = std::chrono::steady_clock::now();
  }
};

std::string hhmmss() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Collects what upgrade::Eligible judges by, read afresh for each job.
upgrade::Machine machineFacts() {
  upgrade::Machine m;
  m.Version = version();
  m.Installed = !upgradeEnv("VARLITH_SELF").empty();
  m.Exe = selfPath().value_or("");
  m.KeptDir = keptDir();
  m.SignedIn = account::Read().has_value();
  if (auto a = state::Read()) m.Tunnel = !a->url.empty() || a->tunnelPid > 0;
  m.Pin = upgradeEnv("KELM_VERSION");
  return m;
}

// True means a 200 answer holding a JSON object, even if it names no version; *v is then empty and
// the caller decides what that means. On false *v is left alone.
bool versionAnswers(const std::string& base, const std::string& token, std::chrono::milliseconds limit,
                    std::string* v) {
  http::Request req;
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  req.url = b + "/api/version";
  req.headers = {{"x-varlith-token", token}};
  req.timeout = limit;
  req.max_body = 1 << 20;
  auto r = http::send(req);
  if (!r || r->status != 200) return false;
  auto j = parse_json(r->body);
  if (!j || !j->is_object()) return false;
  *v = j->value("version", "");
  return true;
}

// Waits until the share answers as version want, trying about once a second. The limit is looked
// at only between rounds, so a round begun just before it still runs its requests to the end.
bool shareHealthy(const std::string& want, bool via, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Read again in every round, since a handover can change the port, token and address.
    if (auto a = state::Read()) {
      std::string v;
      if (versionAnswers("http://127.0.0.1:" + std::to_string(a->port), a->token, 3s, &v)) {
        // An answer without a version is judged by the one in the state record.
        if (v.empty()) v = a->version;
        if (upgrade::Same(v, want)) {
          if (!via || a->url.empty()) return true;
          std::string tv;
          // Here an empty version is accepted, because the loopback answer has already matched.
          if (versionAnswers(a->url, a->token, 10s, &tv) && (tv.empty() || upgrade::Same(tv, want))) return true;
        }
      }
    }
    std::this_thread::sleep_for(1s);
  }
  return false;
}

// The coding agents whose hooks the new version updated on its start.
std::vector<std::string> hooksUpdatedSince(int64_t sinceMs) {
  auto prefs = hooks::ReadPrefs(hooks::DefaultEnv());
  std::vector<std::string> ids;
  // An automatic update older than the start of the job came from an earlier run and is not
  // reported.
  if (!prefs.lastAuto || prefs.lastAuto->at < sinceMs) return ids;
  for (const auto& c : prefs.lastAuto->changes) ids.push_back(c.id);
  return ids;
}

// Runs the program at path itself with __handover, so the version taking over does the switching:
// the new one during an upgrade, the restored one on the way back.
bool moveShare(const std::string& path) {
  (void)state::Running();
  return runHidden(path, "__handover");
}

// Runs the whole unattended upgrade, with each outcome recorded through finish(). Up to keepSelf()
// it only asks questions. After that the order matters: a copy of the running version is kept
// before the target is replaced, the new program proves itself before the share moves to it, and a
// share that does not answer is moved back.
void runJob(Job& j) {
  const std::string running = j.version;
  // Taken before any work, so hook changes made by the new version carry a later time.
  auto startMs = unix_millis();
  j.status.From = running;
  j.set("checking");
  auto facts = machineFacts();
  auto check = upgrade::Eligible(facts);
  if (!check.Can) {
    j.status.Why = check.Why;
    return j.finish("failed", check.Detail, running);
  }
  if (j.status.Channel.empty()) j.status.Channel = "stable";
  auto latest = upgrade::FetchLatest(30s, "linux", j.status.Channel);
  j.timed("newest release " + (latest ? *latest : std::string()));
  if (!latest || latest->empty())
    return j.finish("failed", "Could not ask " + upgrade::BaseHost() + " for the newest release.", running);
  std::string target = *latest;
  // A pinned version replaces the newest one, and "1.4.0" and "v1.4.0" both become "v1.4.0". The
  // newest release still has to be fetched successfully first.
  if (!facts.Pin.empty()) target = facts.Pin[0] == 'v' ? facts.Pin : "v" + facts.Pin;
  if (auto [c, held] = upgrade::Held(running, target, j.status.Channel); held) {
    j.status.Why = c.Why;
    return j.finish("failed", c.Detail, running);
  }
  // Also covers a pin that is older than the running version: the job ends as done and nothing is
  // installed.
  if (!upgrade::Newer(target, running)) {
    j.status.AlreadyLatest = true;
    return j.finish("done", "", running);
  }
  std::string to = upgrade::Bare(target);
  j.status.To = to;
  j.write(j.status);
  keepSelf();
  std::string kept = keptVersion(running);
  j.timed("kept " + running);
  // Without a copy there would be nothing to restore, so the job ends before the target is
  // touched.
  if (kept.empty())
    return j.finish("failed", "Could not keep a copy of " + running + " to go back to, so nothing was changed.",
                    running);
  std::string via_url;
  // Remembers whether the share could be reached through its address before the change. Only then
  // is the new version held to it, so a tunnel that was already down does not cause a rollback.
  bool via = false;
  if (auto a = state::Read(); a && !a->url.empty()) {
    std::string v;
    via = versionAnswers(a->url, a->token, 10s, &v);
  }
  j.timed(std::string("tunnel reachable: ") + (via ? "true" : "false"));
  std::string tpath = targetPath();
  auto restore = [&] { (void)copyFile(kept, tpath); };
  j.set("downloading");
  bool verifying = false;
  int scriptStatus = 0;
  auto installed = installChecked(tpath, to,
                                  [&](const std::string& line) {
                                    j.log(line);
                                    // The script's line only moves the displayed state forward,
                                    // once. The check that counts is made in installChecked after
                                    // the script has ended.
                                    if (!verifying && line.find("sha256 ok") != std::string::npos) {
                                      verifying = true;
                                      j.set("verifying");
                                    }
                                  },
                                  &scriptStatus);
  if (!installed) {
    // A failure can come before or after the target was replaced, so the installed program is
    // asked, and the copy is put back only if it no longer answers as the old version.
    if (installedVersion(tpath) != running) restore();
    // A script that failed said why in its own last line; our checks say it here.
    if (scriptStatus == 0) j.log(installed.error().message());
    std::string reason = "The download did not finish";
    // The newest log line serves as the explanation, which is why our own error was added to the
    // log just above.
    if (!j.status.Log.empty()) reason += ": " + j.status.Log.back();
    return j.finish("failed", reason + ".", running);
  }
  j.timed("install script");
  // Keeps the sequence of states complete when the script never printed its line.
  if (!verifying) j.set("verifying");
  std::string now = installedVersion(tpath);
  j.timed("installed kelm says " + (now.empty() ? std::string("an older version") : now));
  // The program is asked for its own version, so one that does not start or names another version
  // is replaced by the kept copy before the share is moved.
  if (!upgrade::Same(now, to)) {
    restore();
    return j.finish("failed",
                    pf("The installed kelm says it is %s, not %s; %s was put back.",
                       now.empty() ? std::string("an older version") : now, to, running),
                    running);
  }
  auto pre = preflightOf(tpath);
  j.timed("self-check");
  // A version without a self-check is let through; any other failure puts the old program back.
  if (!pre && !pre.error().is(ErrNoSelfCheck())) {
    restore();
    return j.finish("failed", pf("%s does not run on this machine (%s); %s was put back.", to, pre.error().message(),
                                 running),
                    running);
  }
  j.set("switching");
  bool moved = moveShare(tpath);
  j.timed("handed over");
  // If the handover itself failed, the 90 s wait is skipped.
  bool ok = moved && shareHealthy(to, via, 90s);
  j.timed(to + " answering: " + (ok ? "true" : "false"));
  if (ok) {
    j.status.HooksUpdated = hooksUpdatedSince(startMs);
    return j.finish("done", "", to);
  }
  std::string text = moved ? pf("%s did not answer in time", to) + (via ? " through the tunnel" : "")
                           : pf("%s did not come up", to);
  // The file goes back first, since the handover below runs whatever is at tpath.
  restore();
  // The old share may never have stopped, for example when the handover failed, so it gets 5 s to
  // answer before it is moved back with the full wait.
  if (!shareHealthy(running, via, 5s)) {
    if (!moveShare(tpath) || !shareHealthy(running, via, 90s))
      return j.finish("failed", text + ", and " + running + " did not come back either. On the machine: kelm restart.",
                      "");
  }
  // Set only once the old version has been seen answering again.
  j.status.RolledBack = true;
  j.finish("failed", text + "; " + running + " is running again.", running);
}

}  // namespace

// The upgrade a user starts by hand. It turns away builds and installations that something else
// updates, then installs the newest release of the channel. Errors go to the terminal, and no
// status record is written here.
int upgradeCommand(const Args& args) {
  // The bound guarantees a value after the flag, so a trailing --channel is ignored. The first
  // occurrence wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--channel") {
      const std::string& v = args[i + 1];
      if (auto r = upgrade::SetChannel(v); !r) {
        std::fputs(pf("  --channel takes rc or stable, not %s\n", quote(v)).c_str(), stderr);
        return 1;
      }
      std::fputs(pf("%s  channel: %s%s\n", kDim, v, kReset).c_str(), stdout);
      break;
    }
  // Read after the option was handled, so a channel chosen on this command line already applies to
  // this run.
  std::string channel = upgrade::Channel(version());
  if (upgradeEnv("VARLITH_SELF").empty()) {
    std::fputs("this is a development build, not an installed binary\n", stderr);
    return 1;
  }
  auto self = selfPath();
  std::string exe = self ? *self : "";
  std::string dir = upgradeFolderOf(exe);
  if (auto [app, in] = upgrade::InAppBundle(exe); in) {
    std::fputs(pf("  this kelm is the one inside %s, which the app updates itself — it is not replaced\n", app).c_str(),
               stderr);
    std::fputs(pf("  for an kelm of your own beside it: curl -fsSL %s/install.sh | sh  (installs to ~/.local/bin)\n",
                  upgrade::Base())
                   .c_str(),
               stderr);
    return 1;
  }
  // Homebrew keeps its programs under a Cellar folder and tracks their versions itself, so the
  // user is sent there.
  if (exe.find("/Cellar/") != std::string::npos) {
    std::fputs(pf("  kelm was installed with Homebrew — %sbrew upgrade kelm%s, then %skelm restart%s\n", kBold, kReset,
                  kBold, kReset)
                   .c_str(),
               stderr);
    return 1;
  }
  std::fputs(pf("%s  upgrading %s (currently %s)%s\n", kDim, exe, version(), kReset).c_str(), stdout);
  std::fflush(stdout);
  keepSelf();
  // The new program is checked against its release's digest, so the version
  // to install is always asked first.
  std::string newest = newestOn(channel);
  if (newest.empty()) return 1;
  if (auto [c, held] = upgrade::Held(version(), newest, channel); held) {
    std::fputs(pf("  %s\n", c.Detail).c_str(), stderr);
    return 1;
  }
  // Already having the newest, or something later than it, is a success and returns 0.
  if (upgrade::Same(newest, version()) || !upgrade::Newer(newest, version())) {
    std::fputs(pf("  kelm %s is the newest on the %s channel\n", version(), channel).c_str(), stdout);
    return 0;
  }
  int status = 0;
  std::string target = dir + "/kelm";
  if (::access(target.c_str(), F_OK) != 0) target = exe;
  auto r = installChecked(target, upgrade::Bare(newest), nullptr, &status);
  if (!r) {
    // A nonzero status means the script ran and failed with its output already on this terminal,
    // so its status is passed on without another message. With 0 the error came from our own steps
    // and is printed here.
    if (status != 0) return status;
    std::fputs(pf("  %s\n", r.error().message()).c_str(), stderr);
    return 1;
  }
  return upgraded(dir);
}

int remoteUpgrade(const Args& args) {
  auto st = upgrade::Read();
  std::string id;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--id") id = args[i + 1];
  // Without the empty test, a call lacking --id would match a record that has no id either.
  if (id.empty() || id != st.ID) {
    std::fputs("no upgrade with that id was asked for\n", stderr);
    return 1;
  }
  // The pid and channel are stored before the job starts, so the record names the process doing
  // the work from the beginning.
  st.PID = ::getpid();
  st.Channel = upgrade::Channel(version());
  (void)upgrade::Write(st);
  Job j;
  j.version = version();
  j.status = st;
  j.write = [](upgrade::Status& s) { (void)upgrade::Write(s); };
  j.say = [](const std::string& line) {
    std::printf("%s %s\n", hhmmss().c_str(), line.c_str());
    // Flushed line by line, because output to a file or pipe would otherwise stay in the buffer
    // while the job runs.
    std::fflush(stdout);
  };
  // The outcome is in the status record: the exit code is 0 even when the job ends as failed, and
  // 1 only when the id was refused.
  runJob(j);
  return 0;
}

}  // namespace kelm::cli
