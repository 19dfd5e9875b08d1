/*
 * Takes holds on idle and sleep by running systemd-inhibit, and keeps the chosen mode in a JSON
 * file. inhibit starts the process, leaves a detached thread waiting for its end, and polls until
 * a command runs beneath it; the Held it returns shares state with that thread. Keeper turns
 * repeated wishes into one hold, and remembers for a while whether holding works at all. Its state
 * is guarded by mu_, which Want keeps while it starts or ends a hold and Possible gives up during
 * a trial.
 */
#include "kelm/awake/awake.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"

namespace kelm::awake {

namespace {

constexpr std::chrono::milliseconds kConfirm{3000};
// drain tests this before each read of up to 512 bytes, so the text can run up to 511 bytes past
// it.
constexpr std::size_t kMaxSaid = 4096;

// The inhibitor's end, as its waiter sees it. exited is set before the
// process is reaped, so a kill under the lock never reaches a reused pid.
struct Child {
  std::mutex mu;
  std::condition_variable cv;
  int pid = 0;
  bool exited = false;
  bool reaped = false;
};

// Asks the kernel's list of children first. Where that file cannot be read, it scans /proc for a
// process whose parent is pid; processes that vanish during the scan are skipped.
bool hasChild(int pid) {
  std::string self = std::to_string(pid);
  if (auto kids = read_file("/proc/" + self + "/task/" + self + "/children")) return !trim(*kids).empty();
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto stat = read_file("/proc/" + std::string(name) + "/stat");
    if (!stat) continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last one. "12 (a) b) S 7 1" leaves "S 7 1", and dropping the state and
    // cutting at the next space gives "7".
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // " S <ppid> ..."
    rest = trim(rest);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    rest = trim(rest.substr(sp));
    rest = rest.substr(0, rest.find(' '));
    int ppid = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (ppid == pid) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Polls with a zero timeout, so it takes what is already in the pipe and does not block, even if
// some process still has the write end open.
std::string drain(int fd) {
  std::string out;
  char buf[512];
  while (out.size() < kMaxSaid) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 0) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

}  // namespace

const std::vector<Mode>& Modes() {
  static const std::vector<Mode> modes = {"off", "working", "agents"};
  return modes;
}

bool Known(std::string_view mode) {
  const auto& m = Modes();
  return std::find(m.begin(), m.end(), mode) != m.end();
}

Mode Load(const std::string& home) {
  auto j = read_json(home + "/awake.json");
  if (!j || !j->is_object()) return "off";
  auto it = j->find("mode");
  // The type is tested before get, which would throw on a mode that is a number.
  if (it == j->end() || !it->is_string() || !Known(it->get<std::string>())) return "off";
  return it->get<std::string>();
}

// The mode is checked before the disk is touched, so a refused one leaves the saved file as it
// was.
Result<> Save(const std::string& home, const Mode& mode) {
  if (!Known(mode)) return fail("no such mode: " + quote(mode));
  if (auto r = make_dirs(home, 0700); !r) return r;
  return write_file_atomic(home + "/awake.json", json_text(Json{{"mode", mode}}), 0600);
}

namespace internal {

Result<Held> inhibit(std::chrono::milliseconds confirm) {
  auto inhibitor = look_path("systemd-inhibit");
  if (!inhibitor) return fail("no systemd-inhibit on this machine");
  auto sleeper = look_path("sleep");
  if (!sleeper) return fail("no sleep on this machine");

  int fds[2];
  // Close-on-exec keeps the pipe's ends from leaking into other programs this process starts.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::sys(errno, "pipe"));
  RunOptions o;
  o.argv = {*inhibitor, "--what=idle:sleep", "--mode=block", "--who=kelm", "--why=an agent is working",
            *sleeper,   "31536000"};
  o.output_fd = fds[1];
  // The hold must not outlive the agent: a year-long inhibitor left behind
  // would keep the machine awake with nobody to end it.
  o.death_signal = SIGKILL;
  auto started = start(o);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    return fail(started.error());
  }
  // Shared by the waiting thread, release and ended, so it lives until the last of them is gone.
  auto child = std::make_shared<Child>();
  child->pid = started->pid();
  std::thread([child, p = std::move(*started)]() mutable {
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the process unreaped, so its pid stays taken until
    // exited is set. An interrupted wait is repeated.
    while (::waitid(P_PID, id_t(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(child->mu);
      child->exited = true;
    }
    // Reaps the process outside the lock, so ended() can answer meanwhile.
    int status = p.wait();
    (void)status;
    std::lock_guard lk(child->mu);
    child->reaped = true;
    child->cv.notify_all();
  }).detach();

  // The wait gives up the lock, which the thread needs to report the reaping. A second call finds
  // exited and reaped set and returns at once.
  auto release = [child] {
    std::unique_lock lk(child->mu);
    if (!child->exited) ::kill(child->pid, SIGKILL);
    child->cv.wait(lk, [&] { return child->reaped; });
  };

  // systemd-inhibit starts its command only once it holds the lock; before
  // that it either exits with the reason or is still asking.
  auto deadline = std::chrono::steady_clock::now() + confirm;
  while (true) {
    bool exited;
    {
      std::lock_guard lk(child->mu);
      exited = child->exited;
    }
    // Looked at before the children, so a failed start is reported with the inhibitor's own words
    // and not as a timeout. Just the first line of its output goes into the error.
    if (exited) {
      release();
      std::string said(trim(drain(fds[0])));
      ::close(fds[0]);
      said = said.substr(0, said.find('\n'));
      return fail(said.empty() ? "systemd-inhibit ended at once" : "systemd-inhibit: " + said);
    }
    if (hasChild(child->pid)) break;
    // Comes after the look for a child, so even a confirm of zero gets one look.
    if (std::chrono::steady_clock::now() >= deadline) {
      release();
      ::close(fds[0]);
      return fail("systemd-inhibit did not take the hold within " + duration_text(confirm));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fds[0]);
  Held h;
  h.release = release;
  h.ended = [child] {
    std::lock_guard lk(child->mu);
    return child->exited;
  };
  return h;
}

}  // namespace internal

Result<Held> defaultHold() { return internal::inhibit(kConfirm); }

Keeper::Keeper(Hold hold, std::function<void(std::string_view)> logf)
    : hold_(std::move(hold)), logf_(std::move(logf)) {}

Keeper::~Keeper() { Want(false); }

// Needs mu_ held. A hold without an ended function counts as live until it is released.
bool Keeper::liveLocked() const { return held_ && (!held_->ended || !held_->ended()); }

void Keeper::note(bool possible) {
  possible_ = possible;
  possibleAt_ = std::chrono::steady_clock::now();
}

void Keeper::Want(bool on) {
  std::lock_guard lk(mu_);
  if (!on || (held_ && !liveLocked())) {
    // A hold that ended by itself is forgotten too, so that the next wish
    // starts a new one instead of counting a dead one.
    if (held_) {
      if (held_->release) held_->release();
      held_.reset();
    }
    if (!on) return;
  }
  if (held_ || !hold_) return;
  // Runs under mu_, so other callers wait while the hold starts, which with defaultHold can take
  // about three seconds.
  auto h = hold_();
  if (!h) {
    note(false);
    // told_ is not reset, so a keeper logs its first failure and stays quiet about later ones.
    if (!told_) {
      told_ = true;
      if (logf_) logf_("kelm: cannot keep this machine awake: " + h.error().message());
    }
    return;
  }
  note(true);
  held_ = std::move(*h);
}

bool Keeper::Holding() {
  std::lock_guard lk(mu_);
  return liveLocked();
}

std::optional<bool> Keeper::PossibleKnown() {
  if (!hold_) return false;
  std::lock_guard lk(mu_);
  if (liveLocked()) return true;
  if (possible_ && std::chrono::steady_clock::now() - possibleAt_ < recheck) return *possible_;
  return std::nullopt;
}

bool Keeper::Possible() {
  if (!hold_) return false;
  {
    std::lock_guard lk(mu_);
    if (liveLocked()) return true;
    if (possible_ && std::chrono::steady_clock::now() - possibleAt_ < recheck) return *possible_;
  }
  // The trial runs without the lock, so Want and Holding are not kept waiting for it.
  auto h = hold_();
  bool ok = bool(h);
  if (ok && h->release) h->release();
  std::lock_guard lk(mu_);
  note(ok);
  return ok;
}

}  // namespace kelm::awake
