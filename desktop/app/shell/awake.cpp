/*
 * Keeps the machine from idling or sleeping while an agent works, by running a systemd-inhibit
 * child for as long as that holds. Each tick either releases the hold at once or starts an agents
 * query, whose answer is posted back through the UI poster and decides the new state. Every change
 * goes through keep_awake, which starts or kills the child and keeps its pid and pidfd in the
 * AwakeHold.
 */
#include "desktop/app/shell/awake.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "desktop/app/shell/features.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/projects.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/net.hpp"
#include "kelm/base/subprocess.hpp"

namespace varlith {

namespace {

std::string system_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// A pidfd of -1 beside a valid pid means the child runs but no pidfd could be opened;
// stop_inhibitor then works by pid.
struct Started {
  int pid = -1, pidfd = -1;
};

// Forked from the UI thread with the parent-death signal, so a desktop that
// crashes never leaves the machine held awake; the pidfd names the child
// for the kill and the reap, never a pid that could be reused.
varlith::core::Result<Started> start_inhibitor() {
  auto prog = kelm::look_path("systemd-inhibit");
  if (!prog) return varlith::core::fail(system_text(ENOENT));
  std::vector<std::string> args = {"systemd-inhibit", "--what=idle:sleep", "--who=Varlith",
                                   "--why=An agent is working", "--mode=block", "sleep", "infinity"};
  // Built before the fork, because the child of a threaded process should not allocate before
  // exec. The pointers lead into args, which must stay unchanged until then.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Carries an exec failure back to the parent. Both ends are close-on-exec, so a successful exec
  // closes the child's write end and the parent reads end of file.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return varlith::core::fail(system_text(errno));
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return varlith::core::fail(system_text(e));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // A blocked-signal mask survives exec, so it is cleared for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The close_range above only marks descriptors close-on-exec, so the pipe can still report a
    // failed exec below.
    kelm::restore_open_file_limit();
    ::execv(prog->c_str(), argv.data());
    int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  // The parent's own write end has to be closed before this, or the read would never see end of
  // file after a good exec. It returns 0 bytes when exec worked and a whole errno when it failed.
  while ((n = ::read(err_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    return varlith::core::fail(system_text(child_errno));
  }
  // Still ours until reaped, so the pid cannot have been reused yet.
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  return Started{pid, pidfd};
}

// Kills the child and waits for it, so no zombie remains. The waits are repeated when a signal
// interrupts them.
void stop_inhibitor(int pid, int pidfd) {
  if (pidfd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return;
  }
  // Without a pidfd (an old kernel) the pid is still ours: it is not reaped.
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Ends a running child with its owner; does nothing if the hold is already off.
AwakeHold::~AwakeHold() { keep_awake(*this, false); }

std::optional<int> AwakeHold::pid() const {
  if (pid_ < 0) return std::nullopt;
  return pid_;
}

void keep_awake(AwakeHold& hold, bool wanted) {
  // Repeated requests stop here, so ticks can call this freely. Since wanted_ is set even when the
  // start fails, a failed start is not tried again until the hold has been turned off and on.
  if (wanted == hold.wanted_) return;
  hold.wanted_ = wanted;
  if (hold.pid_ >= 0) {
    stop_inhibitor(hold.pid_, hold.pidfd_);
    hold.pid_ = hold.pidfd_ = -1;
  }
  if (wanted) {
    if (auto s = start_inhibitor()) {
      hold.pid_ = s->pid;
      hold.pidfd_ = s->pidfd;
    } else {
      log_info(kAwakeTarget, "keep awake: " + s.error().text);
    }
  }
  log_info(kAwakeTarget, wanted ? "keep awake on: an agent is working" : "keep awake off");
}


// One working pane is enough to hold. The setting is read again here because it may have changed
// while the query ran; a failed query releases the hold.
void keep_awake_answer(AwakeHold& hold, const varlith::core::Result<varlith::core::agents::Agents>& answer, ui::App& app) {
  if (!answer) return keep_awake(hold, false);
  for (auto& p : answer->panes)
    if (p.state == "working") return keep_awake(hold, settings(app).keepAwake);
  keep_awake(hold, false);
}

// An extra window leaves the hold untouched. The answered callback runs after a decision, either
// at once or when the query's answer is handled, and not on the other early returns.
void keep_awake_tick(const std::shared_ptr<AwakeHold>& hold, bool extra_window,
                     const std::optional<varlith::core::ApiTarget>& local, ui::App& app, std::function<void()> answered) {
  if (extra_window) return;
  if (!local || !settings(app).keepAwake || feature_disabled("keepAwake")) {
    keep_awake(*hold, false);
    if (answered) answered();
    return;
  }
  auto* ui_poster = app.try_global<UiPoster>();
  if (!ui_poster) return;
  auto job = varlith::core::spawn_job(varlith::core::get_agents(*local));
  // A pending query must not keep the hold alive. If its owner has gone by the time the answer
  // arrives, the posted step returns before touching app.
  std::weak_ptr<AwakeHold> weak = hold;
  job.on_ready([job, weak, poster = ui_poster->poster, &app, answered = std::move(answered)]() mutable {
    poster.post([job, weak, &app, answered]() mutable {
      auto h = weak.lock();
      if (!h) return;
      auto r = job.try_take();
      // A job that ended without a result counts as a failed query, so it releases the hold too.
      keep_awake_answer(*h, r ? *r : varlith::core::Result<varlith::core::agents::Agents>(varlith::core::fail("the agents query stopped")), app);
      if (answered) answered();
    });
  });
}

}  // namespace varlith
