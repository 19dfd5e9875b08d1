#pragma once
// A command running in a pseudo-terminal of its own.

#include <sys/types.h>

#include <string>
#include <vector>

#include "kelm/base/error.hpp"

namespace kelm::ttyd {

struct PtyProcess {
  int master = -1;  // close-on-exec; the caller owns it
  pid_t pid = -1;   // leader of its own session and process group
};

// Starts argv (looked up in PATH when argv[0] has no slash) with the terminal
// as its controlling tty and standard streams, TERM=xterm-256color, and the
// given size. A command that cannot be run says why on the terminal and exits
// with status 127.
Result<PtyProcess> start_in_pty(const std::vector<std::string>& argv, unsigned short columns, unsigned short rows);

// Sets the terminal's size; the kernel tells the foreground job with SIGWINCH.
Result<void> resize_pty(int master, unsigned short columns, unsigned short rows);

}  // namespace kelm::ttyd
