#include "ttyd/pty.hpp"

#include "kelm/base/subprocess.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kelm::ttyd {

Result<PtyProcess> start_in_pty(const std::vector<std::string>& argv, unsigned short columns, unsigned short rows) {
  if (argv.empty()) return fail("no command to run");

  // Everything the child needs is made before the fork, so that the child only
  // calls what is safe between fork and exec.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TERM=")) env.emplace_back(*e);
  }
  env.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& s : args_copy) args.push_back(s.data());
  args.push_back(nullptr);

  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return fail(Error::sys(errno, "cannot open a pseudo-terminal"));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec; the server ignores SIGPIPE.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) signal(sig, SIG_DFL);
    // The server's sockets and other terminals must not live on in this one.
    close_range(3, ~0U, 0);
    kelm::restore_open_file_limit();
    execvpe(args[0], args.data(), envp.data());
    int err = errno;
    dprintf(STDERR_FILENO, "ttyd: cannot run %s: %s\r\n", args[0], std::strerror(err));
    _exit(127);
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  return PtyProcess{master, pid};
}

Result<void> resize_pty(int master, unsigned short columns, unsigned short rows) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  if (ioctl(master, TIOCSWINSZ, &size) != 0) return fail(Error::sys(errno, "cannot resize the terminal"));
  return {};
}

}  // namespace kelm::ttyd
