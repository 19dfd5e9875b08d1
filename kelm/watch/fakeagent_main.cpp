// kelm-fakeagent: stands in for a coding agent in a real tmux pane, for tests
// (the agents themselves cannot be installed here). Started under an agent's
// name (a symbolic link named claude, codex, 2.0.31, ...) so that tmux shows
// that name as the pane's command. It draws its fixture screens, reads its
// terminal in raw mode and logs every byte it receives, and acts on cues that
// a test appends to its cue file, one a line:
//
//   next                 draw the next fixture
//   bell                 ring the bell
//   osc7501 <payload>    ESC ] 7501;<payload> BEL (a state report)
//   osc9 <text>          ESC ] 9;<text> BEL (a desktop notification)
//   osc777 <text>        ESC ] 777;notify;<text> BEL
//   print <text>         print the text and a line break
//   every <ms> <text>    print the text every <ms> milliseconds from now on
//   quit                 leave
//
// Usage: kelm-fakeagent [--log FILE] [--cue FILE] [--next-on BYTES] FIXTURE...
//
// With KELM_FAKEAGENT_ARGV set it is a one-shot command instead: it appends
// its arguments, joined by blanks, as one line to that file, prints
// KELM_FAKEAGENT_SAY and leaves (a stand-in for an agent's own subcommands).
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

termios saved;
bool raw = false;

void restore() {
  if (raw) ::tcsetattr(0, TCSANOW, &saved);
}

void out(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void draw(const std::string& path) {
  std::string text = slurp(path), screen = "\033[H\033[2J";
  for (char c : text) {
    if (c == '\n') screen += "\r\n";
    else screen.push_back(c);
  }
  out(screen);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* argvLog = std::getenv("KELM_FAKEAGENT_ARGV")) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    if (std::FILE* f = std::fopen(argvLog, "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
    if (const char* say = std::getenv("KELM_FAKEAGENT_SAY")) out(say);
    return 0;
  }
  std::string logPath, cuePath, nextOn = "\r";
  std::vector<std::string> fixtures;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--log" || a == "--cue" || a == "--next-on") && i + 1 < argc) {
      (a == "--log" ? logPath : a == "--cue" ? cuePath : nextOn) = argv[++i];
    } else {
      fixtures.push_back(a);
    }
  }
  if (::tcgetattr(0, &saved) == 0) {
    termios t = saved;
    ::cfmakeraw(&t);
    t.c_oflag |= OPOST | ONLCR;
    raw = ::tcsetattr(0, TCSANOW, &t) == 0;
    std::atexit(restore);
  }
  ::signal(SIGHUP, [](int) { std::_Exit(0); });
  ::signal(SIGTERM, [](int) {
    restore();
    std::_Exit(0);
  });
  std::size_t shown = 0;
  if (!fixtures.empty()) draw(fixtures[0]);
  std::FILE* log = logPath.empty() ? nullptr : std::fopen(logPath.c_str(), "ab");
  std::size_t cueAt = 0;
  std::string everyText;
  std::chrono::milliseconds every{0};
  Clock::time_point nextPrint{};
  auto advance = [&] {
    if (shown + 1 < fixtures.size()) draw(fixtures[++shown]);
  };
  while (true) {
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0 && (p.revents & POLLIN)) {
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      if (log) {
        std::fwrite(buf, 1, std::size_t(n), log);
        std::fflush(log);
      }
      for (ssize_t i = 0; i < n; ++i)
        if (nextOn.find(buf[i]) != std::string::npos) advance();
    } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
      return 0;
    }
    if (!cuePath.empty()) {
      std::string cues = slurp(cuePath);
      while (cueAt < cues.size()) {
        auto nl = cues.find('\n', cueAt);
        if (nl == std::string::npos) break;
        std::string line = cues.substr(cueAt, nl - cueAt);
        cueAt = nl + 1;
        std::string word = line.substr(0, line.find(' '));
        std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        if (word == "next") advance();
        else if (word == "bell") out("\a");
        else if (word == "osc7501") out("\033]7501;" + rest + "\a");
        else if (word == "osc9") out("\033]9;" + rest + "\a");
        else if (word == "osc777") out("\033]777;notify;" + rest + "\a");
        else if (word == "print") out(rest + "\n");
        else if (word == "every") {
          every = std::chrono::milliseconds(std::atoi(rest.c_str()));
          everyText = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
          nextPrint = Clock::now();
        } else if (word == "quit") return 0;
      }
    }
    if (every.count() > 0 && Clock::now() >= nextPrint) {
      out(everyText + "\n");
      nextPrint += every;
    }
  }
}
