// End-to-end tests of the ttyd binary: real processes, real loopback sockets,
// real pseudo-terminals running /bin/sh.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/load.hpp"
#include "ttyd/wsclient.hpp"

extern char** environ;

namespace kelm::ttyd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One ttyd process for one test. The destructor stops it with SIGTERM and
// expects a clean exit (sanitizer reports would make it fail).
class Ttyd {
 public:
  // With a prefix (prlimit and its options, say) ttyd runs under it.
  static std::unique_ptr<Ttyd> start(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                                     std::vector<std::string> prefix = {}) {
    auto t = std::unique_ptr<Ttyd>(new Ttyd());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    args.insert(args.begin(), TTYD_BIN);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&t->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      ADD_FAILURE() << "cannot start " << TTYD_BIN << ": " << std::strerror(rc);
      return nullptr;
    }
    t->err_fd_ = fds[0];

    // The port comes from the listening line, the way the preflight reads it.
    const std::string marker = "Listening on port: ";
    auto deadline = Clock::now() + 10s;
    std::string seen;
    while (Clock::now() < deadline) {
      if (auto at = seen.find(marker); at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        t->port_ = std::stoi(seen.substr(at + marker.size()));
        break;
      }
      pollfd p{t->err_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(t->err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    t->log_ = seen;
    t->drain_ = std::thread([p = t.get()] { p->drain(); });
    if (t->port_ == 0) {
      ADD_FAILURE() << "ttyd did not say it listens; it said: " << seen;
      return nullptr;
    }
    return t;
  }

  ~Ttyd() {
    int status = stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ttyd ended with status " << status << "\n" << log();
    if (drain_.joinable()) drain_.join();
    // Nothing went wrong inside that it would have to report.
    EXPECT_EQ(log().find("ttyd: "), std::string::npos) << log();
    if (err_fd_ >= 0) close(err_fd_);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then the wait status (SIGKILL after 10 s).
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  Ttyd() = default;
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd_, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int status_ = 0;
  int err_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string log_;
  std::thread drain_;
};

std::string handshake(int columns, int rows, std::optional<std::string> token = std::nullopt) {
  nlohmann::json j = {{"columns", columns}, {"rows", rows}};
  if (token) j["AuthToken"] = *token;
  return j.dump();
}

std::unique_ptr<WsClient> dial(int port, const std::string& query = "", Headers headers = {}) {
  WsDialOptions o;
  o.url = fmt::format("ws://127.0.0.1:{}/ws{}", port, query);
  o.subprotocols = {"tty"};
  o.headers = std::move(headers);
  auto c = WsClient::dial(o);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// Dials and sends the first message; the client then gets title, preferences and output.
std::unique_ptr<WsClient> open_terminal(int port, const std::string& hello, const std::string& query = "") {
  auto c = dial(port, query);
  if (!c) return nullptr;
  auto sent = c->send(hello, false);
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
  return c;
}

// Terminal output until `want` shows up (or, with an empty `want`, for the
// whole time), or the connection ends.
std::string output(WsClient& c, std::string_view want, std::chrono::milliseconds within) {
  std::string text;
  auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto m = c.read(std::max(left, 1ms));
    if (!m) break;
    if (!m->data.empty() && m->data[0] == '0') text += m->data.substr(1);
    if (!want.empty() && text.find(want) != std::string::npos) break;
  }
  return text;
}

// The number printed right after `marker`; the echo of the typed command,
// where something else follows the marker, is skipped.
std::optional<long> number_after(const std::string& text, std::string_view marker) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    std::size_t i = at + marker.size();
    std::size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > i) return std::stol(text.substr(i, end - i));
  }
  return std::nullopt;
}

// The process id that the terminal prints as "pid=N".
std::optional<pid_t> printed_pid(WsClient& c) {
  std::string text;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto m = c.read(100ms);
    if (m && !m->data.empty() && m->data[0] == '0') text += m->data.substr(1);
    // The digits are complete once the line after them has begun.
    if (auto pid = number_after(text, "pid="); pid && text.find("\n", text.rfind("pid=")) != std::string::npos) {
      return *pid;
    }
  }
  ADD_FAILURE() << "the terminal did not say its pid: " << text;
  return std::nullopt;
}

// Asks the shell in the terminal for its process id.
std::optional<pid_t> shell_pid(WsClient& c) {
  if (!c.send("0echo pid=$$\r")) return std::nullopt;
  return printed_pid(c);
}

bool gone(pid_t pid, std::chrono::milliseconds within) {
  auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

TEST(TtydOptions, BadUsageEndsWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string in_output;
  };
  const Case cases[] = {
      {{"--version"}, 0, "ttyd version"},
      {{"--help"}, 0, "usage: ttyd"},
      {{"-x", "/bin/sh"}, 1, "unknown option \"-x\""},
      {{"--writeable", "/bin/sh"}, 1, "unknown option"},
      {{}, 1, "no command"},
      {{"-W"}, 1, "no command"},
      {{"-p", "abc", "/bin/sh"}, 1, "bad port"},
      {{"-p", "70000", "/bin/sh"}, 1, "bad port"},
      {{"-P", "-1", "/bin/sh"}, 1, "bad ping interval"},
      {{"-p"}, 1, "needs a value"},
      {{"-i", "nosuchif0", "/bin/sh"}, 1, "no network interface"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.argv = {TTYD_BIN};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.timeout = 10s;
    auto r = run(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string what = fmt::format("args {}", fmt::join(c.args, " "));
    EXPECT_EQ(r->exit_code, c.exit_code) << what << "\n" << r->err;
    EXPECT_NE((r->out + r->err).find(c.in_output), std::string::npos) << what << "\n" << r->out << r->err;
    if (c.exit_code != 0) {
      EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << what << "\n" << r->err;
    }
  }
}

TEST(TtydOptions, BusyPortFails) {
  auto first = Ttyd::start({"-i", "lo", "-p", "0", "/bin/sh"});
  ASSERT_TRUE(first);
  RunOptions o;
  o.argv = {TTYD_BIN, "-i", "lo", "-p", std::to_string(first->port()), "/bin/sh"};
  o.timeout = 10s;
  auto r = run(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_NE(r->err.find("cannot listen"), std::string::npos) << r->err;
}

TEST(TtydHttp, ACrowdOfIdleConnectionsCostsNothingAndPasses) {
  if (!kelm::look_path("prlimit")) GTEST_SKIP() << "prlimit is needed";
  // 64 open files at most: the connections past its cap are closed at once
  // instead of leaving ttyd without descriptors, spinning on accept.
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "/bin/sh"}, {}, {"prlimit", "--nofile=64:64", "--"});
  ASSERT_TRUE(t);
  auto idle = std::make_unique<kelm::testkit::IdleConnections>(t->port(), 100);
  ASSERT_EQ(idle->fds.size(), 100u);
  auto before = kelm::testkit::cpuTime(t->pid());
  int closed = idle->closedByPeer(2s);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(kelm::testkit::cpuTime(t->pid()) - before, 300ms);
  EXPECT_GE(closed, 50) << "past the cap a connection is closed at once";
  idle.reset();
  std::string base = fmt::format("http://127.0.0.1:{}", t->port());
  bool served = false;
  for (int i = 0; i < 250 && !served; ++i) {
    auto page = http_get(base + "/");
    served = page && page->status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(TtydHttp, PageTokenAndUnknownPath) {
  // The preflight's own command line.
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "-O", "/bin/sh"});
  ASSERT_TRUE(t);
  std::string base = fmt::format("http://127.0.0.1:{}", t->port());

  auto page = http_get(base + "/");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->content_type.find("text/html"), std::string::npos);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  auto token = http_get(base + "/token");
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->status, 200);
  EXPECT_EQ(token->content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(token->body), nlohmann::json({{"token", ""}}));

  auto missing = http_get(base + "/nothing-here");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST(TtydTerminal, ShellEchoesAndResizes) {
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "-W", "/bin/sh"});
  ASSERT_TRUE(t);
  auto c = open_terminal(t->port(), handshake(90, 30));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->subprotocol(), "tty");

  // Title and preferences come before any output.
  auto title = c->read(5s);
  ASSERT_TRUE(title.has_value()) << title.error().message();
  EXPECT_TRUE(title->binary);
  EXPECT_TRUE(title->data.starts_with("1/bin/sh (")) << title->data;
  auto prefs = c->read(5s);
  ASSERT_TRUE(prefs.has_value()) << prefs.error().message();
  EXPECT_EQ(prefs->data, "2{}");

  ASSERT_TRUE(c->send("0echo mark$((6*7))\r"));
  auto text = output(*c, "mark42", 10s);
  EXPECT_NE(text.find("mark42"), std::string::npos) << text;

  // The size from the first message, then a resize.
  ASSERT_TRUE(c->send("0stty size\r"));
  text = output(*c, "30 90", 10s);
  EXPECT_NE(text.find("30 90"), std::string::npos) << text;
  ASSERT_TRUE(c->send(R"(1{"columns":101,"rows":33})"));
  ASSERT_TRUE(c->send("0stty size\r"));
  text = output(*c, "33 101", 10s);
  EXPECT_NE(text.find("33 101"), std::string::npos) << text;

}

TEST(TtydTerminal, CommandEndsWithTheSocket) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
    bool close_frame;  // else the connection just drops, as the agent's proxy drops it
  };
  const Case cases[] = {
      {"shell, close frame", {"/bin/sh"}, true},
      {"shell, dropped", {"/bin/sh"}, false},
      // Survives the hangup; the group is killed after the grace.
      {"ignores SIGHUP", {"/bin/sh", "-c", "trap '' HUP; echo pid=$$; while :; do sleep 1; done"}, false},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = {"-i", "lo", "-p", "0", "-W"};
    args.insert(args.end(), k.command.begin(), k.command.end());
    auto t = Ttyd::start(args);
    ASSERT_TRUE(t);
    auto c = open_terminal(t->port(), handshake(80, 24));
    ASSERT_TRUE(c);
    auto pid = k.command.size() == 1 ? shell_pid(*c) : printed_pid(*c);
    ASSERT_TRUE(pid) << k.name;
    EXPECT_EQ(kill(*pid, 0), 0) << k.name;
    if (k.close_frame) {
      auto closed = c->close(1000);
      ASSERT_TRUE(closed.has_value()) << closed.error().message();
    } else {
      c.reset();
    }
    EXPECT_TRUE(gone(*pid, 5s)) << k.name << ": " << *pid << " outlived its socket";
  }
}

TEST(TtydTerminal, OutputBeforeTheCommandEndsArrivesWhole) {
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "/usr/bin/seq", "1", "100000"});
  ASSERT_TRUE(t);
  auto c = open_terminal(t->port(), handshake(80, 24));
  ASSERT_TRUE(c);
  std::string text = output(*c, "", 30s);  // until the socket closes
  auto closed = c->wait_closed(5s);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(closed->code, 1000);
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_TRUE(text == expected) << "got " << text.size() << " bytes of " << expected.size() << ", ending "
                                << text.substr(text.size() > 40 ? text.size() - 40 : 0);
}

TEST(TtydTerminal, TypingNeedsWritable) {
  for (bool writable : {true, false}) {
    std::vector<std::string> args = {"-i", "lo", "-p", "0"};
    if (writable) args.push_back("-W");
    args.push_back("/bin/sh");
    auto t = Ttyd::start(args);
    ASSERT_TRUE(t);
    auto c = open_terminal(t->port(), handshake(80, 24));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("0echo mark$((6*7))\r"));
    auto text = output(*c, "mark42", writable ? 10s : 1500ms);
    if (writable) {
      EXPECT_NE(text.find("mark42"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("mark"), std::string::npos) << text;
      EXPECT_FALSE(c->closed()) << "a refused input must not end the terminal";
    }
  }
}

TEST(TtydTerminal, PauseHoldsOutputUntilResume) {
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "-W", "/bin/sh"});
  ASSERT_TRUE(t);
  auto c = open_terminal(t->port(), handshake(80, 24));
  ASSERT_TRUE(c);
  output(*c, "", 500ms);  // the prompt
  ASSERT_TRUE(c->send("2"));
  ASSERT_TRUE(c->send("0echo mark$((6*7))\r"));
  auto held = output(*c, "", 1s);
  EXPECT_EQ(held.find("mark"), std::string::npos) << held;
  ASSERT_TRUE(c->send("3"));
  auto text = output(*c, "mark42", 10s);
  EXPECT_NE(text.find("mark42"), std::string::npos) << text;
}

TEST(TtydTerminal, UrlArgsOnlyWithA) {
  struct Case {
    bool url_args;
    std::vector<std::string> command;
    std::string query;
    std::string want;
    std::string absent;
  };
  const Case cases[] = {
      {true, {"/bin/echo"}, "?arg=hello&other=x&arg=wor%20ld", "hello wor ld", "other"},
      {true, {"/bin/echo", "fixed"}, "", "fixed", "hello"},
      {false, {"/bin/echo", "fixed"}, "?arg=hello", "fixed", "hello"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = {"-i", "lo", "-p", "0"};
    if (k.url_args) args.push_back("-a");
    args.insert(args.end(), k.command.begin(), k.command.end());
    auto t = Ttyd::start(args);
    ASSERT_TRUE(t);
    auto c = open_terminal(t->port(), handshake(80, 24), k.query);
    ASSERT_TRUE(c);
    auto text = output(*c, "", 10s);  // until the command ends the socket
    EXPECT_NE(text.find(k.want), std::string::npos) << k.query << ": " << text;
    EXPECT_EQ(text.find(k.absent), std::string::npos) << k.query << ": " << text;
    // When the command ends, the socket is closed normally.
    auto closed = c->wait_closed(5s);
    ASSERT_TRUE(closed.has_value()) << closed.error().message();
    EXPECT_EQ(closed->code, 1000);
  }
}

TEST(TtydTerminal, CheckOriginRefusesOtherSites) {
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "-O", "/bin/sh"});
  ASSERT_TRUE(t);
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {fmt::format("http://127.0.0.1:{}", t->port()), true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"null", false},
  };
  for (const auto& k : cases) {
    WsDialOptions o;
    o.url = fmt::format("ws://127.0.0.1:{}/ws", t->port());
    o.subprotocols = {"tty"};
    if (k.origin) o.headers = {{"Origin", *k.origin}};
    auto c = WsClient::dial(o);
    std::string what = k.origin.value_or("no origin");
    if (k.accepted) {
      EXPECT_TRUE(c.has_value()) << what << ": " << c.error().message();
    } else {
      ASSERT_FALSE(c.has_value()) << what;
      EXPECT_NE(c.error().message().find("status 403"), std::string::npos) << what << ": " << c.error().message();
    }
  }
}

TEST(TtydTerminal, PingsClients) {
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "-P", "1", "/bin/sh"});
  ASSERT_TRUE(t);
  auto c = open_terminal(t->port(), handshake(80, 24));
  ASSERT_TRUE(c);
  output(*c, "", 2500ms);
  EXPECT_GE(c->pings(), 1);
}

TEST(TtydCredential, TokenAndAuthToken) {
  const std::string credential = "kelm:s3cret";
  auto dir = std::filesystem::temp_directory_path() / fmt::format("ttyd_test_{}", getpid());
  std::filesystem::create_directories(dir);
  auto marker = (dir / "started").string();
  // Each terminal leaves a mark and shows what it inherited.
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "/bin/sh", "-c",
                        "touch \"$0\"; echo cred=${VARLITH_TTYD_CREDENTIAL:-none} term=$TERM", marker},
                       {"VARLITH_TTYD_CREDENTIAL=" + credential});
  ASSERT_TRUE(t);
  std::string base = fmt::format("http://127.0.0.1:{}/token", t->port());

  struct HttpCase {
    std::string authorization;
    int status;
  };
  const HttpCase http_cases[] = {
      {"", 401},
      {"Basic " + base64("kelm:wrong"), 401},
      {"Bearer " + credential, 401},
      {"Basic " + base64(credential), 200},
      {"basic  " + base64(credential), 200},
  };
  for (const auto& k : http_cases) {
    Headers h;
    if (!k.authorization.empty()) h.emplace_back("Authorization", k.authorization);
    auto r = http_get(base, h);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, k.status) << k.authorization;
    if (k.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(r->body)["token"], credential);
    } else {
      EXPECT_EQ(r->body.find(credential), std::string::npos);
    }
  }

  for (auto token : {std::optional<std::string>(), std::optional<std::string>("kelm:wrong"),
                     std::optional<std::string>("")}) {
    auto c = open_terminal(t->port(), handshake(80, 24, token));
    ASSERT_TRUE(c);
    auto closed = c->wait_closed(5s);
    ASSERT_TRUE(closed.has_value()) << closed.error().message();
    EXPECT_EQ(closed->code, 1008);
    EXPECT_FALSE(c->read(10ms).has_value()) << "no title, no output";
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a terminal started without the credential";

  auto c = open_terminal(t->port(), handshake(80, 24, credential));
  ASSERT_TRUE(c);
  auto text = output(*c, "", 10s);
  EXPECT_NE(text.find("cred=none term=xterm-256color"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(TtydShutdown, SigtermHangsUpTerminals) {
  auto t = Ttyd::start({"-i", "lo", "-p", "0", "-W", "/bin/sh"});
  ASSERT_TRUE(t);
  auto c = open_terminal(t->port(), handshake(80, 24));
  ASSERT_TRUE(c);
  auto pid = shell_pid(*c);
  ASSERT_TRUE(pid);
  int status = t->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << t->log();
  EXPECT_TRUE(gone(*pid, 1s));
  EXPECT_TRUE(c->wait_closed(5s).has_value());
}

}  // namespace
}  // namespace kelm::ttyd
