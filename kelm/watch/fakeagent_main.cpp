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
//   hook <event>         report the event through the --hook program (below)
//
// With --box KIND (claude, codex, opencode or pi) it draws that agent's input
// box instead, with a faint placeholder while it is empty, and edits it as the
// agent would: M-Enter and C-j break the line, C-u and C-k delete, Escape
// interrupts, Enter submits. A submitted text is appended to the --transcript
// file as a Claude Code user record. --prefill starts with text in the box,
// --top draws the box at the top of the screen. With --hook KELM it reports
// its turns as an installed Claude Code hook does, running "KELM hook claude"
// with the hook's JSON on standard input: SessionStart when it starts,
// UserPromptSubmit for each submitted text, and any event a cue names; from a
// submitted text to a cued Stop it draws Claude Code's spinner above its box.
//
// Usage: kelm-fakeagent [--log FILE] [--cue FILE] [--next-on BYTES] FIXTURE...
//        kelm-fakeagent --box KIND [--transcript FILE] [--prefill TEXT] [--top] [--log FILE] [--cue FILE]
//                       [--hook KELM]
//
// With KELM_FAKEAGENT_ARGV set it is a one-shot command instead: it appends
// its arguments, joined by blanks, as one line to that file, prints
// KELM_FAKEAGENT_SAY and leaves (a stand-in for an agent's own subcommands),
// with the exit status KELM_FAKEAGENT_EXIT (0 without it).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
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
std::string hookProgram, hookTranscript;

std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') q += '\\', q += char(c);
    else if (c < 0x20) q += ' ';
    else q += char(c);
  }
  return q + "\"";
}

// One hook event, as Claude Code runs its installed hook: the program with the
// event's JSON on its standard input, its output thrown away.
void hook(const std::string& event) {
  if (hookProgram.empty()) return;
  std::string payload = "{\"hook_event_name\":" + quoted(event) + ",\"session_id\":\"fake-" +
                        std::to_string(::getpid()) + "\"";
  if (!hookTranscript.empty()) payload += ",\"transcript_path\":" + quoted(hookTranscript);
  payload += "}";
  int in[2];
  if (::pipe(in) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(in[0]);
    ::close(in[1]);
    ::execl(hookProgram.c_str(), hookProgram.c_str(), "hook", "claude", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  if (pid > 0) {
    std::size_t done = 0;
    while (done < payload.size()) {
      ssize_t n = ::write(in[1], payload.data() + done, payload.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
  }
  ::close(in[1]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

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

// The input box of one agent kind, as that agent draws it.
struct Box {
  std::string kind, text, transcript;
  bool top = false;
  // Between a reported prompt and its turn's end, Claude Code's spinner.
  bool busy = false;
  int submitted = 0;

  void draw() const {
    winsize ws{};
    int rows = ::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
    int cols = ws.ws_col > 0 ? ws.ws_col : 80;
    // Long texts scroll inside the box, as the agents' own boxes do.
    std::vector<std::string> lines = split(text);
    if (int(lines.size()) > rows - 8) lines.erase(lines.begin(), lines.end() - std::max(1, rows - 8));
    for (auto& l : lines) {
      std::size_t chars = 0, cut = l.size();
      for (std::size_t i = l.size(); i-- > 0;)
        if ((static_cast<unsigned char>(l[i]) & 0xC0) != 0x80 && ++chars <= std::size_t(cols - 8)) cut = i;
      l.erase(0, cut);
    }
    std::vector<std::string> box;
    std::string rule;
    for (int i = 0; i < cols - 2; ++i) rule += "\u2500";
    const std::string faint = "\033[2m", plain = "\033[0m";
    auto body = [&](const std::string& first, const std::string& placeholder) {
      box.push_back(first + (text.empty() ? faint + placeholder + plain : lines[0]));
      for (std::size_t i = 1; i < lines.size(); ++i) box.push_back("  " + lines[i]);
    };
    if (kind == "codex") {
      body("\u203a ", "Ask Codex to do anything");
      box.push_back("");
      box.push_back("  " + faint + "? for shortcuts" + plain);
    } else if (kind == "opencode") {
      box.push_back("  \u2503");
      box.push_back("  \u2503  " + (text.empty() ? faint + "Ask anything..." + plain : lines[0]));
      for (std::size_t i = 1; i < lines.size(); ++i) box.push_back("  \u2503  " + lines[i]);
      box.push_back("  \u2503");
      box.push_back("  \u2503  Build  fake-model");
      std::string edge = "  \u2579";
      for (int i = 0; i < cols - 6; ++i) edge += "\u2580";
      box.push_back(edge);
    } else if (kind == "pi") {
      box.push_back(rule);
      box.push_back(text.empty() ? "" : lines[0]);
      for (std::size_t i = 1; i < lines.size(); ++i) box.push_back(lines[i]);
      box.push_back(rule);
      box.push_back(" ~/work");
    } else {
      if (busy) box.push_back("\u273b Working\u2026 (esc to interrupt)");
      box.push_back(rule);
      body("\u276f ", "Try \"fix lint errors\"");
      box.push_back(rule);
      box.push_back("  " + faint + "? for shortcuts" + plain);
    }
    std::string screen = "\033[H\033[2J";
    int from = top ? 2 : std::max(1, rows - int(box.size()) + 1);
    for (std::size_t i = 0; i < box.size(); ++i)
      screen += "\033[" + std::to_string(from + int(i)) + ";1H" + box[i];
    out(screen);
  }

  static std::vector<std::string> split(const std::string& t) {
    std::vector<std::string> out{""};
    for (char c : t) {
      if (c == '\n') out.emplace_back();
      else out.back().push_back(c);
    }
    return out;
  }

  void submit() {
    if (!transcript.empty() && !text.empty()) {
      std::string q;
      for (unsigned char c : text) {
        if (c == '"' || c == '\\') q += '\\', q += char(c);
        else if (c == '\n') q += "\\n";
        else if (c < 0x20) q += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else q += char(c);
      }
      std::string line = "{\"type\":\"user\",\"uuid\":\"fake-" + std::to_string(::getpid()) + "-" +
                         std::to_string(++submitted) +
                         "\",\"timestamp\":\"2026-01-01T00:00:00.000Z\",\"message\":{\"role\":\"user\",\"content\":\"" +
                         q + "\"}}\n";
      if (std::FILE* f = std::fopen(transcript.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
      }
    }
    bool any = !text.empty();
    text.clear();
    if (any && !hookProgram.empty()) {
      busy = true;
      hook("UserPromptSubmit");
    }
  }

  // Takes one read's bytes as keys.
  void keys(std::string_view in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == 0x1b) {
        if (i + 1 < in.size() && in[i + 1] == '\r') {
          text += '\n';
          ++i;
        } else if (i + 1 < in.size() && (in[i + 1] == '[' || in[i + 1] == 'O')) {
          i += 2;
          while (i < in.size() && !(in[i] >= '@' && in[i] <= '~')) ++i;
        }
        // A lone Escape interrupts; the box keeps its text.
      } else if (c == '\n') {
        text += '\n';
      } else if (c == '\r') {
        submit();
      } else if (c == 0x15) {
        auto nl = text.rfind('\n');
        std::size_t start = nl == std::string::npos ? 0 : nl + 1;
        if (start < text.size()) text.erase(start);
        else if (nl != std::string::npos) text.erase(nl);
      } else if (c == 0x0b) {
        // the cursor stands at the end: nothing after it
      } else if (c == 0x7f) {
        if (!text.empty()) text.pop_back();
      } else if (c >= 0x20) {
        text.push_back(char(c));
      }
    }
    draw();
  }
};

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
    const char* code = std::getenv("KELM_FAKEAGENT_EXIT");
    return code ? std::atoi(code) : 0;
  }
  std::string logPath, cuePath, nextOn = "\r";
  std::vector<std::string> fixtures;
  Box box;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--box" || a == "--transcript" || a == "--prefill") && i + 1 < argc) {
      (a == "--box" ? box.kind : a == "--transcript" ? box.transcript : box.text) = argv[++i];
    } else if (a == "--hook" && i + 1 < argc) {
      hookProgram = argv[++i];
    } else if (a == "--top") {
      box.top = true;
    } else if ((a == "--log" || a == "--cue" || a == "--next-on") && i + 1 < argc) {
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
  hookTranscript = box.transcript;
  hook("SessionStart");
  if (!box.kind.empty()) box.draw();
  else if (!fixtures.empty()) draw(fixtures[0]);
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
      if (!box.kind.empty()) {
        box.keys(std::string_view(buf, std::size_t(n)));
        continue;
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
        } else if (word == "hook") {
          if (rest == "Stop" || rest == "StopFailure") box.busy = false;
          hook(rest);
          if (!box.kind.empty()) box.draw();
        } else if (word == "quit") return 0;
      }
    }
    if (every.count() > 0 && Clock::now() >= nextPrint) {
      out(everyText + "\n");
      nextPrint += every;
    }
  }
}
