#include "kelm/cli/lines.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelm::cli {

std::optional<std::string> LineReader::line() {
  while (true) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      return std::exchange(buf_, {});
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, std::size_t(n));
  }
}

std::optional<std::string> LineReader::secret() {
  termios old{};
  bool tty = ::tcgetattr(fd_, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  auto l = line();
  if (tty) ::tcsetattr(fd_, TCSAFLUSH, &old);
  return l;
}

}  // namespace kelm::cli
