// kelm-ws: a WebSocket client for tests and scripts. It connects, sends the
// messages it was given, prints what arrives and stops on a condition.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ttyd/wsclient.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::ttyd::WsClient;

constexpr const char* kUsage = R"(usage: kelm-ws [options] ws://host:port/path?query

Connects, sends the messages given (in order, then standard input's lines with
-i), prints every message received and stops when told.

  -p, --protocol NAME   offer a subprotocol (repeatable, offered in order)
  -H, --header 'N: V'   add a header to the handshake (repeatable), e.g. Origin
  -t, --text MSG        send a text message (repeatable)
  -b, --binary MSG      send a binary message (repeatable)
  -e, --escapes         read \r \n \t \\ and \xHH in MSG and in standard input
  -i, --stdin           send each line of standard input as a text message
      --stdin-binary    send each line of standard input as a binary message
  -u, --until TEXT      stop once the data received so far holds TEXT
  -n, --count N         stop after N messages
  -w, --wait SECONDS    stop after this long without a message (default 5;
                        0 waits for the server to close)
  -x, --show-type       start each printed message with "text " or "binary "
  -c, --close CODE      the close code sent at the end (default 1000)
  -h, --help            this text

Each message is printed as its data followed by a newline. When the server
closed the connection, "closed <code> <reason>" goes to standard error.
Exit status: 0; 1 when the connection fails; 2 on a usage error; 3 when the
--until text did not come.
)";

int usage_error(const std::string& what) {
  fmt::print(stderr, "kelm-ws: {} (see kelm-ws --help)\n", what);
  return 2;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes one pass and never rescans its output, so an escaped backslash followed by n gives a
// backslash and an n, not a line feed. A backslash that ends the text stays as it is, and an
// unknown escape keeps its backslash.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x':
        // Here i stands on the x, so both digits must lie inside the text: \x41 gives 4 * 16 + 1 =
        // 65, the letter A, while \x4 at the end of the text stays as typed.
        if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
          out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

struct Outgoing {
  bool binary;
  std::string data;
};

}  // namespace

// Usage errors return 2 before any connection is made, and a failed connection returns 1. After
// that only matched decides between 0 and 3: a failed send shows on standard error but leaves the
// status alone.
int main(int argc, char** argv) {
  kelm::ttyd::WsDialOptions dial;
  std::vector<Outgoing> sends;
  bool escapes = false, from_stdin = false, stdin_binary = false, show_type = false;
  std::string until;
  long count = 0;
  double wait = 5;
  int close_code = 1000;

  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::pair<bool, std::string>> raw_sends;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, so -t -x sends the text -x. It moves i past
    // the value and fails only when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-p" || a == "--protocol") {
      if (!value(v)) return usage_error(a + " needs a value");
      dial.subprotocols.push_back(v);
    } else if (a == "-H" || a == "--header") {
      if (!value(v)) return usage_error(a + " needs a value");
      auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0) return usage_error("a header is 'Name: value'");
      std::string val = v.substr(colon + 1);
      // With nothing but blanks after the colon the search gives npos, and the erase then empties
      // the value.
      val.erase(0, val.find_first_not_of(" \t"));
      dial.headers.emplace_back(v.substr(0, colon), val);
    } else if (a == "-t" || a == "--text" || a == "-b" || a == "--binary") {
      if (!value(v)) return usage_error(a + " needs a value");
      raw_sends.emplace_back(a == "-b" || a == "--binary", v);
    } else if (a == "-e" || a == "--escapes") {
      escapes = true;
    } else if (a == "-i" || a == "--stdin") {
      from_stdin = true;
    } else if (a == "--stdin-binary") {
      from_stdin = stdin_binary = true;
    } else if (a == "-u" || a == "--until") {
      if (!value(until)) return usage_error(a + " needs a value");
    } else if (a == "-n" || a == "--count") {
      if (!value(v)) return usage_error(a + " needs a value");
      try {
        count = std::stol(v);
      } catch (...) {
        return usage_error("bad count " + v);
      }
    } else if (a == "-w" || a == "--wait") {
      if (!value(v)) return usage_error(a + " needs a value");
      try {
        wait = std::stod(v);
      } catch (...) {
        return usage_error("bad wait " + v);
      }
    } else if (a == "-x" || a == "--show-type") {
      show_type = true;
    } else if (a == "-c" || a == "--close") {
      if (!value(v)) return usage_error(a + " needs a value");
      try {
        close_code = std::stoi(v);
      } catch (...) {
        return usage_error("bad close code " + v);
      }
    } else if (a.starts_with("-") && a.size() > 1) {
      return usage_error("unknown option " + a);
    } else if (dial.url.empty()) {
      dial.url = a;
    } else {
      return usage_error("one address only");
    }
  }
  if (dial.url.empty()) return usage_error("no address");
  // Unescaping waits until all arguments are read, so -e also applies to messages that stand
  // before it.
  for (auto& [binary, data] : raw_sends) sends.push_back({binary, escapes ? unescape(data) : data});

  auto client = WsClient::dial(dial);
  if (!client) {
    fmt::print(stderr, "kelm-ws: {}\n", client.error().message());
    return 1;
  }
  WsClient& ws = **client;

  std::atomic<bool> sending{true};
  // Sending has its own thread so that replies are printed while messages or standard input are
  // still going out. The thread refers to main's locals, so main must not return while it runs: it
  // either joins the thread or ends the process.
  std::thread sender([&] {
    for (const auto& m : sends)
      if (auto r = ws.send(m.data, m.binary); !r) {
        fmt::print(stderr, "kelm-ws: {}\n", r.error().message());
        break;
      }
    if (from_stdin) {
      std::string line;
      while (std::getline(std::cin, line))
        if (!ws.send(escapes ? unescape(line) : line, stdin_binary)) break;
    }
    // Must stay the last step: once the reader sees false, it takes a quiet spell as the end, and
    // main joins the thread without expecting to wait.
    sending = false;
  });

  std::string seen;
  long received = 0;
  bool matched = until.empty();
  for (;;) {
    auto limit = wait > 0 ? std::chrono::milliseconds(long(wait * 1000)) : std::chrono::milliseconds(3600000);
    // A failed read may mean that the time ran out or that the connection ended; the elapsed time
    // tells them apart, with 50 ms of slack. For -w 2.5 the limit is 2500 ms: a failure after 100
    // ms is an end, one after 2500 ms a timeout.
    auto asked = std::chrono::steady_clock::now();
    auto m = ws.read(limit);
    if (!m) {
      // An answer before the time was up: the connection has ended.
      bool ended = ws.closed() || std::chrono::steady_clock::now() - asked < limit - 50ms;
      if (ended || !sending) break;
      continue;  // still sending: the quiet time counts from the last message sent
    }
    if (show_type) std::fputs(m->binary ? "binary " : "text ", stdout);
    std::fwrite(m->data.data(), 1, m->data.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    ++received;
    if (!until.empty()) {
      // Messages are joined without a separator, so with --until bc the messages ab and cd match
      // together.
      seen += m->data;
      if (seen.find(until) != std::string::npos) {
        matched = true;
        break;
      }
      // Keep only what a match that spans messages could still use.
      if (seen.size() > (1 << 20)) seen.erase(0, seen.size() - until.size());
    }
    // Comes after the --until check, so a match in the last counted message still gives 0. A count
    // of zero or less sets no limit.
    if (count > 0 && received >= count) break;
  }

  // Taken before this side closes, so a close that starts here prints no "closed" line.
  auto closed = ws.closed();
  if (!closed) {
    auto c = ws.close(close_code, {}, 3000ms);
    (void)c;
  } else {
    fmt::print(stderr, "closed {} {}\n", closed->code, closed->reason);
  }
  // Standard input may still be open; the process ends without waiting for it.
  if (sending) {
    sender.detach();
    // _exit flushes no stdio buffers, hence this flush. It also never unwinds main, so the locals
    // the detached thread refers to stay alive to the end.
    std::fflush(stdout);
    _exit(matched ? 0 : 3);
  }
  sender.join();
  return matched ? 0 : 3;
}
