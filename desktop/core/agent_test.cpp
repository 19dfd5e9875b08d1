// The agent client against real programs: the kelm of this build sharing a
// session on a private home and tmux socket folder, desk-core as the command
// line runs it, loopback sockets that never answer, and real children.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/process.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/session.hpp"
#include "desktop/core/start.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace varlith::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary HOME, VARLITH_HOME and TMUX_TMPDIR for every child; the real
// home is never touched.
// A share's folders and environment, its programs run through the
// desktop's own process helper.
class Private : public ::testing::Test, public desk_test::Share {
 protected:
  void SetUp() override { ASSERT_TRUE(make_folders("desk-core-agent")); }
  void TearDown() override { stop(); }

  Command command(std::vector<std::string> argv) const {
    Command c;
    c.program = argv[0];
    c.args.assign(argv.begin() + 1, argv.end());
    c.env = env();
    c.dir = dir.string();
    return c;
  }

  Finished run(std::vector<std::string> argv, std::chrono::milliseconds limit = 120s) const {
    auto r = run_blocking(run_command(command(std::move(argv)), limit));
    EXPECT_TRUE(r && r->finished);
    return r && r->finished ? *r->finished : Finished{};
  }

  Finished desk(std::vector<std::string> args) const {
    args.insert(args.begin(), DESK_CORE);
    return run(std::move(args));
  }

  void share() {
    auto f = run({KELM_BIN, "--no-tunnel", "--session", "bars"});
    ASSERT_TRUE(f.status.success()) << f.out << f.err;
    ASSERT_TRUE(fs::exists(home / "agent.json"));
  }
};

std::string line_of(const Finished& f) { return std::string(trim_end(f.err)); }

TEST_F(Private, DeskCoreAgainstARealShare) {
  share();
  auto probe = desk({"probe"});
  ASSERT_TRUE(probe.status.success()) << probe.err;
  auto rec = parse_agent_record(read_file(home / "agent.json").value_or(""));
  ASSERT_TRUE(rec);
  EXPECT_NE(probe.out.find("\"port\":" + std::to_string(rec->port)), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("\"mux\":\"tmux\""), std::string::npos) << probe.out;

  auto windows = desk({"get_windows", "bars", "c1"});
  ASSERT_TRUE(windows.status.success()) << windows.err;
  EXPECT_NE(windows.out.find("\"index\":0"), std::string::npos) << windows.out;

  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  } refusals[] = {{{"send_action", "bars", "bogus", "c1"}, "unsupported action (400)"},
                  {{"create_session", "a b"}, "name must match [A-Za-z0-9_-]{1,64} (400)"},
                  {{"clean_ptys"}, "name the ttys, or all (400)"}};
  for (auto& r : refusals) {
    auto f = desk(r.args);
    EXPECT_EQ(f.status.code, 1) << r.args[0];
    EXPECT_EQ(line_of(f), r.text) << r.args[0];
  }

  auto w = desk({"tmux_window_state", "@0"});
  ASSERT_TRUE(w.status.success()) << w.err;
  for (const char* part : {"\"id\":\"@0\"", "\"width\":80", "\"height\":24", "\"panes\":1", "\"zoomed\":false",
                           "\"client_width\":0", "\"client_height\":0"})
    EXPECT_NE(w.out.find(part), std::string::npos) << part << " in " << w.out;
}

TEST_F(Private, TypedCallsOnTheRealAgent) {
  share();
  auto rec = [&] {
    desk_test::ScopedEnv in_share("VARLITH_HOME", home.string());
    return load_agent_record();
  }();
  ASSERT_TRUE(rec);
  const ApiTarget t = loopback_target(*rec);
  auto sessions = run_blocking(get_sessions(t));
  ASSERT_TRUE(sessions && *sessions) << (*sessions).error().chain();
  EXPECT_TRUE(std::ranges::any_of(**sessions, [](auto& s) { return s.name == "bars"; }));
  auto panes = run_blocking(get_panes(t, "bars"));
  ASSERT_TRUE(panes && *panes) << (*panes).error().chain();
  EXPECT_FALSE((*panes)->empty());
  auto rows = run_blocking(get_pane_rows(t, "bars", (*panes)->front().window));
  ASSERT_TRUE(rows && *rows) << (*rows).error().chain();
  ASSERT_EQ((*rows)->size(), 1u);
  EXPECT_EQ((*rows)->front().id, (*panes)->front().id);
  EXPECT_TRUE((*rows)->front().active);
  ASSERT_TRUE((*rows)->front().geometry);
  EXPECT_GT((*rows)->front().geometry->width, 0);
  auto none = run_blocking(get_pane_rows(t, "bars", 999));
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
  auto bad_window = run_blocking(get_pane_rows(t, "bars", -1));  // the agent's own words come back
  ASSERT_TRUE(bad_window && !*bad_window);
  EXPECT_NE((*bad_window).error().chain().find("bad window"), std::string::npos) << (*bad_window).error().chain();
  auto health = run_blocking(get_health(t));
  ASSERT_TRUE(health && *health) << (*health).error().chain();
  auto metrics = run_blocking(get_metrics(t));
  ASSERT_TRUE(metrics && *metrics) << (*metrics).error().chain();
  auto ptys = run_blocking(get_ptys(t));
  ASSERT_TRUE(ptys && *ptys) << (*ptys).error().chain();
  auto token = run_blocking(get_token(t));
  ASSERT_TRUE(token && *token) << (*token).error().chain();

  // Many calls at once share the pooled client.
  std::vector<JobReceiver<Result<version::Version>>> jobs;
  for (int i = 0; i < 50; ++i) jobs.push_back(spawn_job(get_version(t)));
  for (auto& j : jobs) {
    auto v = j.wait();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->mux, "tmux");
  }

  ApiTarget wrong = t;
  wrong.auth = TokenAuth{"not-the-token"};
  auto refused = run_blocking(get_version(wrong));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().text, "HTTP 401");
  EXPECT_EQ(refused->error().status, 401);
}

// A pane's history from the agent, fed through pane_snapshot, shows what
// capture-pane shows of that pane: screen and scrollback.
TEST_F(Private, PaneSnapshotOfARealShareEqualsCapturePane) {
  share();
  auto rec = [&] {
    desk_test::ScopedEnv in_share("VARLITH_HOME", home.string());
    return load_agent_record();
  }();
  ASSERT_TRUE(rec);
  const ApiTarget t = loopback_target(*rec);
  auto panes = run_blocking(get_panes(t, "bars"));
  ASSERT_TRUE(panes && *panes && !(*panes)->empty());
  const std::string pane = (*panes)->front().id;
  std::string sock;
  for (auto& e : fs::recursive_directory_iterator(tmux))
    if (e.is_socket()) sock = e.path().string();
  ASSERT_FALSE(sock.empty());
  const std::string tm = (home / "runtime" / rec->runtime / "bin" / "tmux").string();
  auto tmux_out = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tm, "-S", sock});
    return run(std::move(args)).out;
  };
  tmux_out({"send-keys", "-t", pane, "seq 1 60; printf '\\033[1;32m%0130d\\033[0m\\n' 7", "Enter"});
  ASSERT_TRUE(kelm::testkit::eventually([&] { return tmux_out({"capture-pane", "-p", "-t", pane}).find("0007") != std::string::npos; }));

  auto rq = build_api_request("GET", t, "/api/panes/history?session=bars&pane=" + std::string("%25") + pane.substr(1) + "&lines=1000");
  auto rs = run_blocking(http_send(std::move(rq)));
  ASSERT_TRUE(rs && *rs);
  ASSERT_EQ((*rs)->status, 200) << (*rs)->body;
  auto h = answers::decode_pane_history((*rs)->body);
  ASSERT_TRUE(h) << h.error().text();
  auto snap = pane_snapshot(*h, 1000);

  auto text_of = [&](const term::Row& r) {
    std::string s;
    for (const auto& c : r.cells) snap->append_cell_text(s, c);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  std::string screen, history;
  for (int r = 0; r < snap->rows(); ++r) screen += text_of(snap->grid().row(r)) + "\n";
  for (int i = -static_cast<int>(snap->grid().history_size()); i < 0; ++i) history += text_of(snap->grid().line(i)) + "\n";
  EXPECT_EQ(screen, tmux_out({"capture-pane", "-p", "-t", pane}));
  EXPECT_EQ(history, tmux_out({"capture-pane", "-p", "-S", "-", "-E", "-1", "-t", pane}));
  EXPECT_EQ(snap->grid().history_size(), h->historySize);
}

// A loopback listener that accepts and then says nothing, or a fixed reply.
class Listener {
 public:
  explicit Listener(std::string reply = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this, reply] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (!reply.empty()) {
          char buf[4096];
          (void)::read(c, buf, sizeof buf);
          (void)::write(c, reply.data(), reply.size());
        }
        held_.push_back(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
    for (int c : held_) ::close(c);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::vector<int> held_;
};

TEST(Http, TransportAndBodyErrorsCarryTheirReasons) {
  Listener silent;
  HttpRequest rq;
  rq.url = *parse_url("http://127.0.0.1:" + std::to_string(silent.port()) + "/x");
  rq.timeout = 500ms;
  auto r = run_blocking(http_send(rq));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().chain(),
            "error sending request for url (http://127.0.0.1:" + std::to_string(silent.port()) + "/x): operation timed out");

  Listener broken("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  rq.url = *parse_url("http://127.0.0.1:" + std::to_string(broken.port()) + "/y");
  auto b = run_blocking(http_send(rq));
  ASSERT_TRUE(b && *b);
  ASSERT_TRUE((*b)->body_error);
  EXPECT_EQ((*b)->body_error->chain(), "request or response body error: operation timed out");

  // The probe gives up after its own 3 s, not the request's 10 s.
  desk_test::TempDir t("desk-core-probe");
  desk_test::ScopedEnv probe_home("VARLITH_HOME", t.str());
  ASSERT_TRUE(write_file_atomic(t / "agent.json",
                                "{\"port\":" + std::to_string(silent.port()) + ",\"token\":\"x\",\"tunnelPid\":[1]}"));
  auto started = std::chrono::steady_clock::now();
  auto p = run_blocking(probe_local_agent());
  EXPECT_TRUE(p && !*p);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

// A loopback server answering every request 200 with one body, announced
// by its length or sent in chunks, whatever the client makes of it.
class BodyServer {
 public:
  BodyServer(std::string body, bool chunked) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    std::string reply = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n";
    if (chunked) {
      reply += "transfer-encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 65536) {
        std::size_t k = std::min<std::size_t>(65536, body.size() - at);
        reply += fmt::format("{:x}\r\n", k) + body.substr(at, k) + "\r\n";
      }
      reply += "0\r\n\r\n";
    } else {
      reply += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    th_ = std::thread([this, reply = std::move(reply)] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // The client may hang up early: no signal, and the rest is dropped.
        for (std::size_t at = 0; at < reply.size();) {
          ssize_t w = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
          if (w <= 0) break;
          at += std::size_t(w);
        }
        ::close(c);
      }
    });
  }
  ~BodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  ApiTarget target() const { return ApiTarget{*parse_url("http://127.0.0.1:" + std::to_string(port_)), TokenAuth{"t"}}; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread th_;
};

// Each kind of answer has a limit fit for it: a body of exactly the limit
// is read (a value, then blanks), one byte more is refused with the body
// error, whether the head announced its length or not.
TEST(Http, EachAnswerKindIsRefusedPastItsLimit) {
  struct Case {
    std::string name, value;
    std::uint64_t limit;
    std::function<std::optional<std::string>(ApiTarget)> call;  // the error chain, none on success
  };
  auto chain_of = [](auto r) -> std::optional<std::string> {
    if (!r) return std::string("no answer");
    if (!*r) return r->error().chain();
    return std::nullopt;
  };
  std::vector<Case> cases = {
      {"graph", R"({"nodes":[],"edges":[]})", kGraphAnswerLimit,
       [&](ApiTarget t) { return chain_of(run_blocking(get_graph(t, "s"))); }},
      {"windows", "[]", kListAnswerLimit, [&](ApiTarget t) { return chain_of(run_blocking(get_windows(t, "s", ""))); }},
      {"sessions", "[]", kListAnswerLimit, [&](ApiTarget t) { return chain_of(run_blocking(get_sessions(t))); }},
      {"chat page", R"({"pane":"%1","messages":[]})", kChatPageLimit,
       [&](ApiTarget t) { return chain_of(run_blocking(get_chat(t, ChatRef{"%1", std::nullopt}, 60, std::nullopt))); }},
  };
  for (const Case& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(c.name + (chunked ? " chunked" : " with its length"));
      std::string fits = c.value + std::string(c.limit - c.value.size(), ' ');
      {
        BodyServer at_limit(fits, chunked);
        EXPECT_EQ(c.call(at_limit.target()), std::nullopt);
      }
      BodyServer past(fits + " ", chunked);
      EXPECT_EQ(c.call(past.target()), "request or response body error: body limit exceeded");
    }
  }
  EXPECT_LE(kListAnswerLimit, std::uint64_t(4) << 20) << "low megabytes, as the agent sends";
}

TEST(Children, AGrandchildHoldingThePipeDoesNotHoldTheWait) {
  // The grandchild's pid goes to a file, so that the test can end it rather
  // than leave it running past the suite.
  const fs::path grandchild = fs::temp_directory_path() / ("grandchild-" + std::to_string(::getpid()));
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "sleep 30 & echo $! > '" + grandchild.string() + "'; echo hi"};
  auto started = std::chrono::steady_clock::now();
  auto r = run_blocking(run_command(c, 20s));
  if (int held = std::atoi(read_file(grandchild).value_or("0").c_str()); held > 0) ::kill(held, SIGKILL);
  fs::remove(grandchild);
  ASSERT_TRUE(r && r->finished);
  EXPECT_EQ(r->finished->out, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  Command slow;
  slow.program = "/bin/sleep";
  slow.args = {"30"};
  auto s = run_blocking(run_command(slow, 300ms));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->timed_out);

  Command missing;
  missing.program = "/nonexistent/kelm";
  auto m = run_blocking(run_command(missing, 1s));
  ASSERT_TRUE(m && m->start_error);

  Command sig;
  sig.program = "/bin/sh";
  sig.args = {"-c", "kill -9 $$"};
  auto k = run_blocking(run_command(sig, 5s));
  ASSERT_TRUE(k && k->finished);
  EXPECT_EQ(k->finished->status.text(), "signal: 9 (SIGKILL)");
}

TEST_F(Private, StartRunsKelmFromLocalBin) {
  fs::create_directories(dir / ".local/bin");
  fs::create_symlink(KELM_BIN, dir / ".local/bin/kelm");
  auto first = desk({"start"});
  ASSERT_TRUE(first.status.success()) << first.err;
  auto version = run({KELM_BIN, "--version"});
  const std::string expect =
      "progress: starting kelm " + std::string(trim(version.out)) + " (" + (dir / ".local/bin/kelm").string() + ")\n";
  EXPECT_TRUE(first.out.starts_with(expect)) << first.out;
  EXPECT_NE(first.out.find("{\"record\":"), std::string::npos);
  // Started from the window, the share stays on this machine: no public
  // route unless the user asks for one.
  std::ifstream record(home / "agent.json");
  auto pid = nlohmann::json::parse(record, nullptr, false).value("pid", 0);
  ASSERT_GT(pid, 0);
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_NE(args.find(std::string("__agent\0", 8)), std::string::npos) << args;
  EXPECT_EQ(args.find(std::string("--tunnel\0", 9)), std::string::npos) << args;
  auto second = desk({"start"});
  ASSERT_TRUE(second.status.success()) << second.err;
  EXPECT_EQ(second.out.find("progress:"), std::string::npos) << second.out;
}

// The user's own tmux server is up on the share's socket folder with kelm
// down: the start shares the session the user was on last ("work", the
// attached one, not "older") instead of opening a default one beside it.
TEST_F(Private, StartSharesTheUsersLastTmuxSession) {
  std::string tmux;
  for (std::string_view folders = std::getenv("PATH") ? std::getenv("PATH") : ""; tmux.empty() && !folders.empty();) {
    std::string_view folder = folders.substr(0, folders.find(':'));
    folders.remove_prefix(std::min(folders.size(), folder.size() + 1));
    if (std::string at = std::string(folder) + "/tmux"; !folder.empty() && ::access(at.c_str(), X_OK) == 0) tmux = at;
  }
  ASSERT_FALSE(tmux.empty()) << "tmux on PATH";
  fs::create_directories(dir / ".local/bin");
  fs::create_symlink(KELM_BIN, dir / ".local/bin/kelm");
  ASSERT_TRUE(run({tmux, "new-session", "-d", "-s", "older"}).status.success());
  ASSERT_TRUE(run({tmux, "new-session", "-d", "-s", "work"}).status.success());
  // A client attaches to "work" from a pane of a session of its own, which is
  // never attached itself, and stays until the server goes.
  ASSERT_TRUE(run({tmux, "new-session", "-d", "-s", "holder", "env -u TMUX " + tmux + " attach-session -t =work"})
                  .status.success());
  Finished attached;
  ASSERT_TRUE(kelm::testkit::eventually([&] {
    attached = run({tmux, "display-message", "-p", "-t", "=work:", "#{session_last_attached}"});
    return std::atoll(attached.out.c_str()) > 0;
  })) << attached.out << attached.err;

  auto first = desk({"start"});
  ASSERT_TRUE(first.status.success()) << first.err;
  EXPECT_EQ(agent_json().value("session", ""), "work");
  auto listed = run({tmux, "list-sessions", "-F", "#{session_name}"}).out;
  EXPECT_EQ(listed.find("default"), std::string::npos) << listed;
  EXPECT_NE(listed.find("older"), std::string::npos) << listed;
}

// Of the sessions tmux lists, the one attached last, a view standing for
// its group's session, names kelm cannot share passed over.
TEST(UserSession, TheLastAttachedSessionOrItsGroup) {
  struct Case {
    std::string listed;
    std::optional<std::string> picked;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"0|10||older\n1700|20||work\n", "work"},
      {"1500|10|work|work\n1800|30|work|work__dbars0000001\n1700|40||other\n", "work"},
      {"0|10||a\n0|30||b\n0|20||c\n", "b"},
      {"1900|10||my.session\n1000|10||ok\n", "ok"},
      {"1900|10|gone|left\n", "left"},
      {"garbage\n|\n1|1||x\n", "x"},
      {"5|5||a b\n", std::nullopt},
      {"7|1||first\n7|1||second\n", "first"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_user_session(c.listed), c.picked) << c.listed;
}

TEST_F(Private, StartQuotesTheLastLinesOfAFailedKelm) {
  fs::create_directories(dir / ".local/bin");
  ASSERT_TRUE(write_file_atomic(dir / ".local/bin/kelm",
                                "#!/bin/sh\n[ \"$1\" = --version ] && { echo 0.1.0; exit 0; }\n"
                                "for i in 1 2 3 4 5 6 7 8 9 10; do echo l$i; done\nexit 1\n"));
  fs::permissions(dir / ".local/bin/kelm", fs::perms::owner_all);
  auto f = desk({"start"});
  EXPECT_EQ(f.status.code, 1);
  EXPECT_EQ(f.err, "kelm exited (exit status: 1) without an agent answering:\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n");
}

// A program that answers --version with the given text.
void fake_kelm(const fs::path& p, const std::string& version) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(write_file_atomic(p, "#!/bin/sh\necho " + version + "\n"));
  fs::permissions(p, fs::perms::owner_all);
}

TEST_F(Private, ResolveKelmPicksTheNewestAndInstallsTheAppsCopy) {
  desk_test::ScopedEnv user_home("HOME", dir.string());
  fake_kelm(dir / "a/kelm", "0.3.0");
  fake_kelm(dir / "b/kelm", "0.4.0");
  fake_kelm(dir / "c/kelm", "0.4.0");
  fake_kelm(dir / "kelm", "9.9.9");  // in the working folder: an empty PATH entry must not run it
  const std::string path = (dir / "a").string() + ":" + (dir / "b").string() + "::rel:" + (dir / "c").string();
  auto c = run_blocking(resolve_kelm_among(path, {})).value_or(std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->program.path, (dir / "b/kelm").string());
  ASSERT_TRUE(c->passed_over);
  EXPECT_EQ(c->passed_over->version, "0.3.0");

  // The app's newer copy goes into ~/.local/bin and runs from there.
  fake_kelm(dir / "app/kelm", "0.5.0");
  c = run_blocking(resolve_kelm_among(path, {dir / "app/kelm"})).value_or(std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->program.path, (dir / ".local/bin/kelm").string());
  EXPECT_EQ(c->program.version, "0.5.0");
  EXPECT_FALSE(c->program.from_app);
  for (auto& e : fs::directory_iterator(dir / ".local/bin"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".new")) << e.path();

  // A copy in a "binaries" folder is run where it lies.
  fake_kelm(dir / "binaries/kelm-x-linux-x64", "0.6.0");
  c = run_blocking(resolve_kelm_among(std::nullopt, {dir / "binaries/kelm-x-linux-x64"})).value_or(std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->program.from_app);
  EXPECT_EQ(run_blocking(kelm_version_of((dir / ".local/bin/kelm").string())).value_or(std::nullopt), "0.5.0");
}

TEST_F(Private, LoginShellPathIsProbedOnceForThoseWhoAskMeanwhile) {
  // A shell that counts its starts and answers with its own process id,
  // slowly enough that the callers below all ask while it runs.
  const fs::path shell = dir / "counting-shell", count = dir / "counting-shell.count";
  ASSERT_TRUE(write_file_atomic(shell, "#!/bin/sh\necho >> \"$0.count\"\nsleep 1\nprintf '__KELM_PATH__/probe/%s' \"$$\"\n"));
  fs::permissions(shell, fs::perms::owner_all);
  desk_test::ScopedEnv login_shell("SHELL", shell.string());
  auto starts = [&] {
    auto text = read_file(count);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };

  // One caller gives up while it waits: the others still get the answer.
  auto gives_up = spawn_job(within(100ms, login_shell_path()));
  auto a = spawn_job(login_shell_path());
  auto b = spawn_job(login_shell_path());
  auto gave_up = gives_up.wait();
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(*gave_up);
  auto got_a = a.wait().value_or(std::nullopt), got_b = b.wait().value_or(std::nullopt);
  ASSERT_TRUE(got_a);
  EXPECT_TRUE(got_a->starts_with("/probe/")) << *got_a;
  EXPECT_EQ(got_b, got_a);
  EXPECT_EQ(starts(), 1);

  // Asked after it ended, the shell is asked again: nothing is kept.
  auto later = run_blocking(login_shell_path()).value_or(std::nullopt);
  ASSERT_TRUE(later);
  EXPECT_NE(later, got_a);
  EXPECT_EQ(starts(), 2);
}

TEST_F(Private, ClientIdFile) {
  auto f = desk({"client_id"});
  ASSERT_TRUE(f.status.success());
  auto stored = read_file(home / "desktop/client-id");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::regex_match(*stored, std::regex("^d[a-z0-9]{9}$"))) << *stored;
  EXPECT_EQ(f.out, "\"" + *stored + "\"\n");
}

}  // namespace
