// The terminal proxy end to end: our ttyd on loopback running the real tmux on
// a private server, the agent's HTTP server in front, WebSocket clients on /ws.

#include "kelm/terminal/terminal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kelm/agent/terminalwire.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/httpd/server.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/listener.hpp"
#include "kelm/testkit/tmux.hpp"
#include "kelm/proc/proc.hpp"
#include "ttyd/wsclient.hpp"

namespace kelm::terminal {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;
using ttyd::WsClient;

// The tests that type into a terminal send this first: it gives the terminal a size of 80 by 24.
// Later client messages carry a leading "0" that marks them as keyboard input, so "0echo hi\r"
// types "echo hi" and Enter.
const std::string kHello = R"({"AuthToken":"","columns":80,"rows":24})";

// The escaping works on bytes, not characters: the two-byte "ü" gives two escapes, %C3%BC. The
// "=s+t&u?" row matters most for the ttyd address, because an unescaped "&" or "=" inside an
// argument would change how the query splits.
TEST(TerminalEncode, EncodeURIComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"\xc3\xbc", "%C3%BC"},
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {"main__abc", "main__abc"},
      {"=s+t&u?", "%3Ds%2Bt%26u%3F"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeURIComponent(c.in), c.out) << c.in;
}

// Each attach argument becomes an arg= parameter of its own and their order is kept, since
// together they form a command line. With no arguments the address still ends in "?". The "="
// before "my s" is tmux's mark for an exact name and must arrive escaped, as %3D.
TEST(TerminalEncode, TtydAddress) {
  EXPECT_EQ(internal::ttydAddress(7682, {}), "ws://127.0.0.1:7682/ws?");
  EXPECT_EQ(internal::ttydAddress(7682, {"new-session", "-A", "-s", "main__anon", "-t", "=my s"}),
            "ws://127.0.0.1:7682/ws?arg=new-session&arg=-A&arg=-s&arg=main__anon&arg=-t&arg=%3Dmy%20s");
}

TEST(TerminalEncode, ShortID) {
  std::string a = shortID(), b = shortID();
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
  // Two ids of 32 random bits are equal by chance once in about four billion runs, so a failure
  // here means the ids are not random.
  EXPECT_NE(a, b);
}

// The text is compared whole, so the order of the keys counts as well as their values. The four
// empty strings leave no key behind in the first dump, and "client" returns between "session" and
// "since" once it is set.
TEST(TerminalEncode, ClientRecord) {
  ConnectedClient c{"0a1b2c3d", "main", "", 5, "127.0.0.1", "", "", ""};
  EXPECT_EQ(c.to_json().dump(), R"({"id":"0a1b2c3d","session":"main","since":5,"address":"127.0.0.1"})");
  c.client = "abc", c.device = "desk", c.userAgent = "ua", c.deviceId = std::string(32, 'f');
  EXPECT_EQ(c.to_json().dump(),
            R"({"id":"0a1b2c3d","session":"main","client":"abc","since":5,"address":"127.0.0.1","device":"desk",)"
            R"("userAgent":"ua","deviceId":"ffffffffffffffffffffffffffffffff"})");
}

// The fixture builds the chain from the back: a private tmux server, then a ttyd that runs its
// command, and then, when a test calls serve(), the proxy and HTTP server in front. serve() is
// left to the tests because they differ in settings, multiplexer and port.
class TerminalProxy : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // next line would use tmux although its setup had failed.
    if (HasFatalFailure()) return;
    ttydPort = startTtyd(tmux->Command());
    ASSERT_GT(ttydPort, 0);
  }

  // Starts our ttyd running command; its port, or 0.
  int startTtyd(const std::string& command) {
    RunOptions o;
    // Port 0 lets the system choose a free port, so test runs side by side do not collide; the
    // chosen number is read from ttyd's output below. -a lets the arg= parameters of the address
    // reach the command, and -W lets typed input through.
    o.argv = {TTYD_BIN, "-i", "lo", "-p", "0", "-W", "-a", command};
    o.env["VARLITH_TTYD_CREDENTIAL"] = std::nullopt;
    auto p = start(o);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return 0;
    }
    // The process is stored before its output is awaited, so TearDown ends it even when no port is
    // ever reported. The reference stays valid because nothing is added to the vector while this
    // function runs.
    ttyds_.push_back(std::move(*p));
    Process& t = ttyds_.back();
    std::string seen;
    const std::string marker = "Listening on port: ";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The line end must have come too, since a read can stop in the middle of the number:
      // "Listening on port: 76" followed by "82\n" would otherwise give port 76.
      if (auto at = seen.find(marker); at != std::string::npos && seen.find('\n', at) != std::string::npos)
        return std::stoi(seen.substr(at + marker.size()));
      pollfd pf{t.output_fd(), POLLIN, 0};
      // The short poll brings the loop back to its deadline every 100 ms while ttyd is silent; a
      // plain read could block for good.
      if (::poll(&pf, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(t.output_fd(), buf, sizeof buf);
      // End of output or a read error means that no port line will follow, so the wait ends early
      // and the failure shows what was printed.
      if (n <= 0) break;
      seen.append(buf, std::size_t(n));
    }
    ADD_FAILURE() << "ttyd said: " << seen;
    return 0;
  }

  // The parts go down from the front to the back: clients, HTTP server, proxy, ttyd, tmux. The
  // server has to go before the proxy because its handler holds a reference to it, and
  // terminals.reset() destroys the proxy only if that was the last one.
  void TearDown() override {
    clients.clear();
    // A test may fail before it has called serve(), and then there is no server to shut down.
    if (server) server->shutdown(1s);
    server.reset();
    // The proxy makes a terminal's session in a job of its own: one still
    // waiting would make the session again on a server just killed below,
    // and that server would outlive the test.
    terminals.reset();
    for (auto& t : ttyds_) {
      t.kill(SIGTERM);
      t.wait();
    }
    TmuxServer::TearDown();
  }

  // Starts the agent's server with a proxy to ttyd (or to port).
  void serve(TerminalSettings s = {}, std::shared_ptr<mux::Multiplexer> m = nullptr, int port = 0) {
    agent::ProxyOptions po;
    // Port 0 stands for the fixture's own ttyd, and a null multiplexer for the fixture's tmux.
    po.TtydPort = port ? port : ttydPort;
    po.DefaultSession = "main";
    po.Mux = m ? m : tmux;
    terminals = std::make_shared<Terminals>(agent::TerminalsFrom(po), std::move(s));
    // The handler takes its own shared pointer to the proxy. A test that calls serve() again in a
    // loop replaces the member while the previous server still holds the previous proxy.
    server = std::make_unique<httpd::Server>([t = terminals](httpd::ResponseWriter& w, httpd::Request& r) {
      if (!t->ServeHTTP(w, r)) text(w, 404, "not found");
    });
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    server->start();
  }

  // Valid only after serve(), because the server listens on port 0 and learns its real port then.
  std::string base() { return "127.0.0.1:" + std::to_string(server->port()); }

  // Returns a pointer that the clients vector owns. It survives further dials, since the vector
  // moves the unique_ptrs and not the clients, but it dangles after clients.clear(). A failed dial
  // is recorded and gives null, so callers assert on the result.
  WsClient* dial(const std::string& query, ttyd::Headers headers = {}) {
    auto c = WsClient::dial({"ws://" + base() + "/ws?" + query, {"tty"}, std::move(headers), 5000ms});
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    clients.push_back(std::move(*c));
    return clients.back().get();
  }

  // Reads terminal output until it holds want.
  static bool readUntil(WsClient& c, const std::string& want, std::string& seen) {
    // The caller keeps seen between calls, so text that has already arrived counts and the
    // function may return without reading. Searching the collected text also finds a marker split
    // over two messages: "0out-" and "042" join to "out-42".
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(want) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto m = c.read(500ms);
      // A read that merely timed out is tried again; a closed socket ends the wait, since no more
      // output can come.
      if (!m) {
        if (c.closed()) return false;
        continue;
      }
      // The first byte is the message type and "0" marks output. It is cut off so that it does not
      // land inside the collected text; messages of other types are skipped.
      if (!m->data.empty() && m->data[0] == '0') seen += m->data.substr(1);
    }
    return true;
  }

  int ttydPort = 0;
  std::shared_ptr<Terminals> terminals;
  std::unique_ptr<httpd::Server> server;
  std::vector<std::unique_ptr<WsClient>> clients;

 private:
  std::vector<Process> ttyds_;
};

TEST_F(TerminalProxy, EchoThroughTmuxAndDrop) {
  serve();
  // The User-Agent is longer than the registry keeps: 300 characters go in, and the list below
  // shows 256.
  WsClient* c = dial("session=main&client=abc&device=desk&did=" + std::string(32, 'a'),
                     {{"User-Agent", std::string(300, 'u')}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->subprotocol(), "tty");
  ASSERT_TRUE(c->send(kHello, false));
  ASSERT_TRUE(c->send("0echo hi\r", false));
  std::string seen;
  EXPECT_TRUE(readUntil(*c, "hi", seen)) << seen;
  // A marker only the shell's answer holds, not the echo of the typing.
  ASSERT_TRUE(c->send("0echo out-$((6*7))\r", true));
  EXPECT_TRUE(readUntil(*c, "out-42", seen)) << seen;

  // The client works in a view of its own, named from the session and the client id, so "main" and
  // "abc" give "main__abc" next to "main" itself.
  auto names = sessionNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "main__abc"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "main"), names.end());

  auto list = terminals->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].session, "main");
  EXPECT_EQ(list[0].client, "abc");
  EXPECT_EQ(list[0].device, "desk");
  EXPECT_EQ(list[0].deviceId, std::string(32, 'a'));
  EXPECT_EQ(list[0].address, "127.0.0.1");
  EXPECT_EQ(list[0].userAgent, std::string(256, 'u'));
  EXPECT_EQ(terminals->Count("main"), 1u);
  EXPECT_EQ(terminals->Count("other"), 0u);

  ASSERT_TRUE(terminals->Drop(list[0].id));
  // Gone from the list at once, before the close has run.
  EXPECT_EQ(terminals->Clients(), Json::array());
  // The id left the registry with the first Drop, so a second one finds nothing and reports false
  // instead of closing twice.
  EXPECT_FALSE(terminals->Drop(list[0].id));
  auto closed = c->wait_closed(5s);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->code, 4001);
  EXPECT_EQ(closed->reason, "disconnected");
  // The session outlives the terminal.
  EXPECT_TRUE(raw({"has-session", "-t", "=main"}));
}

// A session that takes long to make holds up no upgrade: the 101 comes
// while it is being made, and the terminal shows it once it is there.
TEST_F(TerminalProxy, TheUpgradeDoesNotWaitForTheSession) {
  // A tmux whose CreateSession stops until release() is called. That makes the slow case certain
  // instead of a matter of timing. The members are mutable because the overridden method is const.
  struct Held final : mux::Tmux {
    using Tmux::Tmux;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    mutable bool go = false, asked = false;
    Result<> CreateSession(const mux::Ctx& ctx, const std::string& name) const override {
      std::unique_lock lk(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
      // The lock guards the two flags and is given up before the real tmux command runs, so the
      // test thread is not held up by it.
      lk.unlock();
      return Tmux::CreateSession(ctx, name);
    }
    void release() {
      std::lock_guard lk(mu);
      go = true;
      cv.notify_all();
    }
  };
  auto held = std::make_shared<Held>(tmux->Command(), "", mux::TmuxOptions{socket});
  serve({}, held);
  WsClient* c = dial("session=fresh&client=h1");
  // CreateSession waits without a time limit. If the dial failed, the assertion below would leave
  // the test with that call still blocked.
  if (!c) held->release();
  ASSERT_TRUE(c);
  {
    // asked being true while go is still false shows that the client already has its upgrade while
    // the creation is in progress. wait_for gives up the mutex while it waits, which CreateSession
    // needs to set asked.
    std::unique_lock lk(held->mu);
    EXPECT_TRUE(held->cv.wait_for(lk, 10s, [&] { return held->asked; }));
    EXPECT_FALSE(held->go) << "upgraded while the session was still being made";
  }
  // The hello goes out while the session does not exist yet, so this also checks that an early
  // message is not lost.
  ASSERT_TRUE(c->send(kHello, false));
  held->release();
  ASSERT_TRUE(c->send("0echo fresh-$((6*7))\r", false));
  std::string seen;
  EXPECT_TRUE(readUntil(*c, "fresh-42", seen)) << seen;
  EXPECT_TRUE(raw({"has-session", "-t", "=fresh"}));
}

TEST_F(TerminalProxy, DevicesAndAnonymousView) {
  serve();
  std::string did(32, '0');
  did[31] = '7';
  WsClient* a = dial("did=" + did);
  WsClient* b = dial("client=b2&did=" + did);
  WsClient* n = dial("client=n3");
  ASSERT_TRUE(a && b && n);
  for (auto* c : {a, b, n}) ASSERT_TRUE(c->send(kHello, false));
  ASSERT_TRUE(eventually([&] { return terminals->List().size() == 3; }));
  // Two of the three terminals share one device id and the third has none, so a single entry is
  // left. No query names a session, so all three count for the default, "main".
  EXPECT_EQ(terminals->AttachedDevices("main"), std::vector<std::string>{did});
  EXPECT_TRUE(terminals->AttachedDevices("other").empty());
  // No client id: the view is named for "anon".
  EXPECT_TRUE(eventually([&] {
    auto names = sessionNames();
    return std::find(names.begin(), names.end(), "main__anon") != names.end();
  })) << failure;
  auto list = terminals->Clients();
  ASSERT_EQ(list.size(), 3u);
  // Equal times are allowed, as terminals opened within the same millisecond get the same value.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1]["since"], list[i]["since"]);
}

TEST_F(TerminalProxy, QueryChecks) {
  serve();
  std::string umlauts;  // 64 characters, 128 bytes
  for (int i = 0; i < 64; ++i) umlauts += "%C3%BC";
  // The rows with upgrade set show that a bad query is refused before any WebSocket is made. The
  // rows without it show a query that passes: it gets as far as the 426 for the missing upgrade.
  // In the second row both parameters are bad and the session's refusal wins. An empty "client="
  // is refused, while an empty "did=" counts as not given.
  struct Case {
    std::string query;
    bool upgrade;
    int status;
    std::string body;
  } cases[] = {
      {"session=a%20b", true, 400, "bad session name"},
      {"session=a%20b&client=", true, 400, "bad session name"},
      {"client=", true, 400, "bad client id"},
      {"client=ABC", true, 400, "bad client id"},
      {"client=abcdefghijklmnopq", true, 400, "bad client id"},
      {"device=" + std::string(65, 'd'), true, 400, "bad device name"},
      {"device=-desk", true, 400, "bad device name"},
      {"device=a%09b", true, 400, "bad device name"},
      {"device=a%7Fb", true, 400, "bad device name"},
      {"did=" + std::string(32, 'A'), true, 400, "bad device id"},
      {"did=" + std::string(31, 'a'), true, 400, "bad device id"},
      {"did=" + std::string(33, 'a'), true, 400, "bad device id"},
      {"device=" + std::string(64, 'd'), false, 426, "expected websocket"},
      {"device=" + umlauts, false, 426, "expected websocket"},
      {"device=" + umlauts + "%C3%BC", true, 400, "bad device name"},
      {"session=main&client=abc&did=", false, 426, "expected websocket"},
      {"", false, 426, "expected websocket"},
  };
  for (const auto& c : cases) {
    ttyd::Headers h;
    if (c.upgrade) h = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
    auto r = ttyd::http_get("http://" + base() + "/ws?" + c.query, h);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
    EXPECT_EQ(r->content_type, "text/plain;charset=utf-8") << c.query;
  }
  auto d = ttyd::http_get("http://" + base() + "/api/diag/ws");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 426);
  EXPECT_EQ(d->body, "{\"error\":\"a websocket upgrade\"}\n");
  EXPECT_TRUE(terminals->Clients().empty());
}

// The rule for session names follows the multiplexer in use: "a b" gets a 400 with tmux, but here
// it passes and reaches the 426, as does "-".
TEST_F(TerminalProxy, NoneMultiplexerTakesAnySession) {
  serve({}, std::make_shared<mux::None>("/bin/sh"));
  auto r = ttyd::http_get("http://" + base() + "/ws?session=a%20b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 426);
  r = ttyd::http_get("http://" + base() + "/ws?session=-");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 426);
}

TEST_F(TerminalProxy, DiagSocket) {
  serve();
  auto c = WsClient::dial({"ws://" + base() + "/api/diag/ws", {"tty"}, {}, 5000ms});
  ASSERT_TRUE(c) << c.error().message();
  // The client offers "tty", but this socket picks no subprotocol, unlike /ws.
  EXPECT_EQ((*c)->subprotocol(), "");
  auto m = (*c)->read(5s);
  ASSERT_TRUE(m) << m.error().message();
  auto j = Json::parse(m->data);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "at");
  EXPECT_TRUE(j["ok"].get<bool>());
  EXPECT_NEAR(double(j["at"].get<int64_t>()), double(unix_millis()), 10000);
  // The client sends nothing and does not close: the server ends the exchange by itself after its
  // one message.
  auto closed = (*c)->wait_closed(5s);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "ok");
}

// ttyd ends the terminal (its tmux client is detached): 1000, unless it ends
// within 5 s of the connect while no pty is free.
TEST_F(TerminalProxy, TtydEnding) {
  struct Case {
    bool ptyGoneLater;
    int code;
    std::string reason;
  } cases[] = {{false, 1000, ""}, {true, 4004, "no free pty"}};
  for (const auto& c : cases) {
    TerminalSettings s;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The first check must pass or the terminal would not open at all; the second call and later
    // ones fail. The counter is shared because the function object is copied, and atomic because
    // the proxy may call it from another thread.
    if (c.ptyGoneLater)
      s.ptyFree = [calls] { return ++*calls > 1 ? Result<>(fail(proc::ErrNoFreePty())) : Result<>(); };
    serve(s);
    WsClient* w = dial("client=ends");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->send(kHello, false));
    // Detaching makes sense only once tmux has a client on the view. Until then the command fails
    // or prints nothing, and both count as not yet.
    ASSERT_TRUE(eventually([&] {
      auto n = raw({"list-clients", "-t", "=main__ends", "-F", "#{client_name}"});
      return n && !trim(*n).empty();
    })) << failure;
    ASSERT_TRUE(raw({"detach-client", "-s", "=main__ends"})) << failure;
    auto closed = w->wait_closed(5s);
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_EQ(closed->code, c.code);
    EXPECT_EQ(closed->reason, c.reason);
    EXPECT_TRUE(eventually([&] { return terminals->List().empty(); }));
    clients.clear();
    server->shutdown(1s);
  }
}

// A client that stops reading while the terminal writes is dropped once one
// write has waited longer than the bound.
TEST_F(TerminalProxy, StalledClientIsDropped) {
  TerminalSettings s;
  // Far below the default of 10 s, so the drop comes soon after the buffers are full.
  s.writeTimeout = 300ms;
  // A plain shell: its output is not held back by a multiplexer's drawing.
  int shPort = startTtyd("/bin/sh");
  ASSERT_GT(shPort, 0);
  serve(s, std::make_shared<mux::None>("/bin/sh"), shPort);
  // A bare socket is used because the test must control when reading stops. Its small receive
  // buffer is set before connecting, so less output is needed to make the proxy's writes wait.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(server->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /ws?client=stall HTTP/1.1\r\nHost: " + base() +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // Client frames must be masked; a zero mask leaves the payload as it is.
  auto frame = [](const std::string& payload) {
    std::string f;
    f.push_back(char(0x81));
    f.push_back(char(0x80 | payload.size()));
    f.append(4, '\0');
    return f + payload;
  };
  std::string out = req;
  ASSERT_EQ(::write(fd, out.data(), out.size()), ssize_t(out.size()));
  char buf[512];
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);  // the 101 answer
  // The hello comes first, then a shell loop that prints without end, so output keeps coming after
  // the test stops reading.
  out = frame(kHello) + frame("0while :; do echo 0123456789abcdef; done\r");
  ASSERT_EQ(::write(fd, out.data(), out.size()), ssize_t(out.size()));
  ASSERT_TRUE(eventually([&] { return terminals->List().size() == 1; }));
  // Nothing more is read from here on; the socket buffers on the way fill first.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!terminals->List().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(terminals->List().empty());
  ::close(fd);
}

TEST_F(TerminalProxy, CloseCodes) {
  testkit::DeadPort dead;
  ASSERT_GT(dead.port, 0);
  // Both failures show up after the upgrade: the dial succeeds, and the reason arrives as a close
  // code. setup may change the settings or the port; a port left at 0 means the fixture's ttyd.
  struct Case {
    std::string name;
    std::function<void(TerminalSettings&, int&)> setup;
    int code;
    std::string reason;
  } cases[] = {
      {"no pty", [](TerminalSettings& s, int&) { s.ptyFree = [] { return Result<>(fail(proc::ErrNoFreePty())); }; },
       4004, "no free pty"},
      {"ttyd down", [&](TerminalSettings&, int& port) { port = dead.port; }, 1013, "terminal not ready"},
  };
  for (const auto& c : cases) {
    TerminalSettings s;
    int port = 0;
    c.setup(s, port);
    serve(s, nullptr, port);
    WsClient* w = dial("client=cc");
    ASSERT_TRUE(w) << c.name;
    // The limit is above the default dialTimeout of 10 s, so a slow failure to reach ttyd still
    // ends within it.
    auto closed = w->wait_closed(15s);
    ASSERT_TRUE(closed) << c.name << ": " << closed.error().message();
    EXPECT_EQ(closed->code, c.code) << c.name;
    EXPECT_EQ(closed->reason, c.reason) << c.name;
    EXPECT_TRUE(eventually([&] { return terminals->List().empty(); })) << c.name;
    clients.clear();
    server->shutdown(1s);
  }
}

TEST_F(TerminalProxy, OverlongMessage) {
  serve();
  WsClient* c = dial("client=big");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(kHello, false));
  (void)c->send(std::string(16 * 1024 * 1024 + 1, '0'), true);
  // The message was one byte over 16 MiB. The result of sending it is ignored, because the proxy
  // may close the socket before the last byte is out; what counts is the code 1009, the standard
  // one for a message that is too big.
  auto closed = c->wait_closed(10s);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->code, 1009);
  EXPECT_TRUE(eventually([&] { return terminals->List().empty(); }));
}

TEST_F(TerminalProxy, CloseAllThenRestarting) {
  serve();
  WsClient* c = dial("client=all");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(kHello, false));
  ASSERT_TRUE(eventually([&] { return terminals->List().size() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  terminals->closeAll(4003, "signed out");
  // Its wait for the closes is bounded (a second), whatever a loaded
  // machine adds to it; a wait on a terminal would take a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // closeAll empties the registry by the time it returns, so no waiting is needed here, unlike in
  // the tests where a terminal ends by itself.
  EXPECT_TRUE(terminals->List().empty());
  auto closed = c->wait_closed(5s);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->code, 4003);
  EXPECT_EQ(closed->reason, "signed out");
  EXPECT_TRUE(terminals->leaving());
  // The open terminal got the code passed to closeAll, but from then on the proxy reports 1012 as
  // its ending, and the request below is refused with a plain 503 before any upgrade.
  EXPECT_EQ(terminals->ending(), (CloseCode{1012, "restarting"}));
  auto r = ttyd::http_get("http://" + base() + "/ws", {{"Upgrade", "websocket"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "restarting");
}

// A client that stops reading answers no pings: it gets 4002 "unresponsive".
TEST_F(TerminalProxy, UnansweredPings) {
  TerminalSettings s;
  // With the defaults of 20 s and 10 s the close would come long after the 10 s deadline below.
  // These values bring it within about half a second.
  s.pingInterval = 200ms;
  s.pingTimeout = 300ms;
  serve(s);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(server->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req =
      "GET /ws?client=mute HTTP/1.1\r\nHost: " + base() +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: tty\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  // Reads until the close frame has come; pongs are never sent. The close
  // frame: opcode 8, the code 4002 and the reason.
  const std::string closeFrame = std::string("\x88\x0e\x0f\xa2", 4) + "unresponsive";
  // Holds the 101 answer, the pings and the close frame in one string, so a frame split over two
  // reads is still found and the handshake can be checked afterwards.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.find(closeFrame) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  ::close(fd);
  ASSERT_NE(got.find("101 Switching Protocols"), std::string::npos) << got;
  EXPECT_NE(got.find("Sec-WebSocket-Protocol: tty"), std::string::npos) << got;
  EXPECT_NE(got.find(closeFrame), std::string::npos);
  EXPECT_TRUE(eventually([&] { return terminals->List().empty(); }));
}

}  // namespace
}  // namespace kelm::terminal
