// The remote session task against a loopback agent speaking the terminal
// stream's wire format (token, handshake, ttyd frames, close codes), and
// local shells on real ptys.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/core/session_watch_test.hpp"
#include "desktop/core/ttyd.hpp"

namespace varlith::core {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ss = session_status;
namespace si = session_input;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using Ws = websocket::stream<tcp::socket>;

// Codes 1000, 4001 and 4003 end the session, 4004 reports the missing pty, and the other codes
// here lead to a retry whose text names the code. An empty reason is filled in or left out: 4001
// falls back to "the session ended", and 1005 gives "closed (1005)" with no colon. 1005 and 1006
// never travel in a close frame; a websocket library reports them itself when a close had no code
// or the connection broke.
TEST(SessionCloseText, SortsCodes) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    SessionEnd want;
  };
  for (const auto& c : std::vector<Case>{
           {1000, "", session_end::Ended{"the session ended"}},
           {4001, "", session_end::Ended{"the session ended"}},
           {4001, "disconnected", session_end::Ended{"disconnected"}},
           {4003, "", session_end::Ended{"the machine was signed out of the account"}},
           {4004, "no free pty", session_end::NoFreePty{}},
           {1012, "restarting", session_end::Retry{"closed (1012: restarting)"}},
           {1005, "", session_end::Retry{"closed (1005)"}},
           {1006, "", session_end::Retry{"closed (1006)"}},
       })
    EXPECT_EQ(session_close_text(c.code, c.reason), c.want) << c.code;
}

// Attempts count from 1 and the delay is 400 ms doubled for each further attempt: the fifth gives
// 6400, and the sixth would give 12800 but is cut to 8000.
TEST(SessionTimings, BackoffDoublesToItsCap) {
  SessionTimings t;
  std::vector<long> got;
  for (std::uint32_t a = 1; a <= 10; ++a) got.push_back(static_cast<long>(t.backoff(a).count()));
  EXPECT_EQ(got, (std::vector<long>{400, 800, 1600, 3200, 6400, 8000, 8000, 8000, 8000, 8000}));
}

TEST(TitleFrame, ReplacesBadUtf8AndDropsControls) {
  // The literals are split because a hex escape takes every hex digit after it, so \xff followed
  // by b would be read as one escape. The lone 0xff becomes U+FFFD, the BEL and ESC bytes go, and
  // so does c2 9b, which is the control U+009B in valid UTF-8. The é stays.
  EXPECT_EQ(title_from_frame("a\xff" "b\x07\x1b" "c\xc2\x9b" "d\xc3\xa9"), "a\xef\xbf\xbd" "bcd\xc3\xa9");
}

// A loopback agent: GET /token and the /ws stream.
struct Agent {
  // Nobody runs this context, since all the agent's socket calls block. It only backs the sockets,
  // and it is declared first so that it is destroyed after them.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which base() reads back from the acceptor.
  tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  std::vector<std::thread> workers;
  std::mutex m;
  std::condition_variable cv;
  // Atomic because a test changes it while a session is already asking for tokens, from 401 to 500
  // for example.
  std::atomic<int> token_status{200};
  std::atomic<int> connections{0}, streams{0};
  std::vector<std::string> frames;  // what the client sent on /ws, text frames prefixed "T"
  // The code of each close frame the client sent, as decimal text. Like frames it is guarded by m,
  // and cv is notified after each addition.
  std::vector<std::string> closes;
  // Runs on the connection's worker thread once the client's first message is read, with the
  // stream's number counted from 1. When it returns the socket is closed, with no close frame
  // unless the script sent one. It is read without a lock, so a test sets it before any client
  // connects.
  std::function<void(Ws&, Agent&, int stream)> script = [](Ws&, Agent&, int) {};

  Agent() {
    thread = std::thread([this] {
      for (;;) {
        tcp::socket s(io);
        boost::system::error_code ec;
        acc.accept(s, ec);
        // A failed accept is the only way out of this loop, and the destructor brings it about
        // with its shutdown.
        if (ec) return;
        ++connections;
        std::lock_guard l(m);
        workers.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~Agent() {
    // A blocking accept wakes on shutdown, not on close.
    ::shutdown(acc.native_handle(), SHUT_RDWR);
    // After this join nothing adds to workers, so the loop below needs no lock. Joining a worker
    // waits for its script, and pump() returns only when the client's side has closed or failed. A
    // test therefore declares the Agent before the Remote, so that the client is gone first.
    thread.join();
    // The streams of the connections belong to io: they end first.
    for (auto& w : workers) w.join();
    boost::system::error_code ec;
    acc.close(ec);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

  void record(std::string f) {
    std::lock_guard l(m);
    frames.push_back(std::move(f));
    cv.notify_all();
  }
  // Finds the frame wherever it stands in the record, including one that came before the call, and
  // says nothing about order. False after 30 seconds without it.
  bool got(const std::string& want) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return std::find(frames.begin(), frames.end(), want) != frames.end(); });
  }
  // Reads frames until the client closes or the stream fails.
  void pump(Ws& ws) {
    for (;;) {
      beast::flat_buffer in;
      boost::system::error_code ec;
      ws.read(in, ec);
      // Beast reports a received close frame as this error and keeps its code in reason(). A frame
      // without a code gives 0.
      if (ec == websocket::error::closed) {
        std::lock_guard l(m);
        closes.push_back(std::to_string(static_cast<int>(ws.reason().code)));
        cv.notify_all();
      }
      if (ec) return;
      record((ws.got_text() ? "T" : "") + beast::buffers_to_string(in.data()));
    }
  }

  // Serves a single request: either a token answer or an upgrade that becomes a stream. The client
  // thus connects once for its token and again for the stream, and connections counts both. The
  // catch matters because an exception leaving a thread's function would terminate the whole test
  // process, and a client that hangs up early makes these reads and writes throw.
  void serve(tcp::socket s) {
    try {
      beast::flat_buffer buf;
      for (;;) {
        bhttp::request<bhttp::string_body> req;
        bhttp::read(s, buf, req);
        if (websocket::is_upgrade(req)) {
          Ws ws(std::move(s));
          // The subprotocol is part of the upgrade's answer, so the decorator has to be set before
          // accept.
          ws.set_option(websocket::stream_base::decorator(
              [](websocket::response_type& r) { r.set(bhttp::field::sec_websocket_protocol, "tty"); }));
          // The upgrade request was already taken off the socket by the read above, so it is
          // handed over here; a plain accept() would wait for another one.
          ws.accept(req);
          beast::flat_buffer auth;
          // The client speaks first, with its token and grid size. Reading that here means a
          // script starts after the handshake and never sees it in pump().
          ws.read(auth);
          record("T" + beast::buffers_to_string(auth.data()));
          script(ws, *this, ++streams);
          return;
        }
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(token_status.load()), 11};
        res.set(bhttp::field::content_type, "application/json");
        res.body() = token_status == 200 ? "{\"token\":\"tt\"}" : "{\"error\":\"no\"}";
        // Closed after each answer, so no pooled connection outlives the test.
        res.keep_alive(false);
        // Sets the Content-Length from the body, so it comes after the body is filled in.
        res.prepare_payload();
        bhttp::write(s, res);
        return;
      }
    } catch (const std::exception&) {
    }
  }
};

// The first byte of a message is its type. Towards the client 0 is output and 1 a title; from the
// client 0 is input, 1 a new grid size, 2 pause and 3 resume. The mode is set on each call because
// it sticks to the stream, and a script may have switched it to text.
void send_binary(Ws& ws, const std::string& s) {
  ws.binary(true);
  ws.write(boost::asio::buffer(s));
}

// Runs the real session task as a job against a base URL, with the test holding the sending end of
// its input. The connector and the wake callback both point back into this object from the job's
// thread, so a test lets the job finish, by Close or by dropping the sender and then ended(),
// before the Remote goes.
struct Remote {
  Watcher w;
  std::mutex cm;
  std::vector<bool> fresh_calls;
  InputSender tx;
  // Empty until the constructor's last step puts the spawned job's receiver here.
  JobReceiver<int> done{nullptr};

  Remote(std::string base, std::string token, SessionTimings t = {}) {
    auto target = ApiTarget{*parse_url(base), TokenAuth{std::move(token)}};
    // Hands out the same target every time and notes whether the session asked for a fresh one,
    // which is how the tests see when it distrusts what it has. The calls come on the runtime's
    // threads, hence the lock.
    auto connector = make_connector([this, target](bool fresh) -> Task<Result<ApiTarget>> {
      {
        std::lock_guard l(cm);
        fresh_calls.push_back(fresh);
      }
      co_return target;
    });
    auto [s, r] = make_channel<SessionInput>();
    tx = s;
    auto sh = std::make_shared<SessionShared>([this] { w.woken(); }, tx, GridSize{80, 24, 8, 16});
    {
      // The record is in place before the job is spawned, since the job may wake the watcher from
      // another thread as soon as it starts.
      std::lock_guard l(w.m);
      w.shared = sh;
    }
    // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
    // the coroutine's frame, while captures would stay in the lambda object, which is gone once
    // this statement ends, though the coroutine still runs.
    done = spawn_job([](Connector c, std::shared_ptr<SessionShared> sh, InputReceiver rx, SessionTimings t) -> Task<int> {
      co_await run_terminal_session("s", "c1", c, sh, std::move(rx), t);
      co_return 0;
    }(connector, sh, std::move(r), t));
  }
  // Reads the row through with_terminal, as the session may be writing to the same terminal.
  // Trailing blanks are cut, so a row of 80 cells that holds hello compares equal to just that
  // word.
  std::string screen_line(int row) {
    return w.shared->with_terminal([&](term::Terminal& t, auto&) {
      std::string s;
      for (auto& c : t.grid().row(row).cells) t.append_cell_text(s, c);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    });
  }
  // Polls for at least 30 seconds (3000 waits of 10 ms) and tells whether the job has ended. Its
  // value, always 0, is not looked at.
  bool ended() {
    for (int i = 0; i < 3000 && !done.ready(); ++i) std::this_thread::sleep_for(10ms);
    return done.ready();
  }
  std::vector<bool> fresh() {
    std::lock_guard l(cm);
    return fresh_calls;
  }
};

TEST(TerminalSession, LiveStreamCarriesOutputTitleInputAndClose) {
  Agent a;
  a.script = [](Ws& ws, Agent& a, int) {
    send_binary(ws, "0hello\r\nworld");
    // Eight bytes with the type byte: the bad 0xff must come out as U+FFFD and the closing BEL
    // must vanish, which gives the title checked below.
    send_binary(ws, std::string("1ti\xfftle\x07", 8));
    // Neither a frame type the client does not handle nor a text message may upset the stream. The
    // checks at the end, a single Live and a single stream, would show a drop.
    send_binary(ws, "2ignored");
    ws.text(true);
    ws.write(boost::asio::buffer(std::string("text is ignored")));
    a.pump(ws);
  };
  Remote r(a.base(), "secret");
  ASSERT_TRUE(r.w.saw("Live"));
  ASSERT_TRUE(a.got(R"(T{"AuthToken":"tt","columns":80,"rows":24})"));
  // The session's job applies output in its own time, so the screen is polled. The second row is
  // written last; once it is there, the first one is too.
  for (int i = 0; i < 3000 && r.screen_line(1) != "world"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.screen_line(0), "hello");
  EXPECT_EQ(r.screen_line(1), "world");
  for (int i = 0; i < 3000 && r.w.shared->session_title().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.w.shared->session_title(), "ti\xef\xbf\xbdtle");

  write_session(TerminalSession{r.w.shared, r.tx}, "abc");
  r.w.shared->resize_session_grid(100, 30, 8, 16);
  r.tx.send(si::Pause{});
  r.tx.send(si::Resume{});
  r.tx.send(si::Reconnect{});  // changes nothing while live
  EXPECT_TRUE(a.got("0abc"));
  EXPECT_TRUE(a.got(R"(1{"columns":100,"rows":30})"));
  EXPECT_TRUE(a.got("2"));
  EXPECT_TRUE(a.got("3"));
  r.tx.send(si::Close{});
  EXPECT_TRUE(r.ended());
  // The session ends once its close frame is written; the agent reads it after.
  std::unique_lock l(a.m);
  a.cv.wait_for(l, 30s, [&] { return !a.closes.empty(); });
  EXPECT_EQ(a.closes, (std::vector<std::string>{"0"})) << "a close frame with no code";
  // Reconnect while live and the final Close both left no state change behind.
  EXPECT_EQ(r.w.seen(), (std::vector<std::string>{"Live"}));
  EXPECT_EQ(a.streams.load(), 1);
}

// A stream is live once the agent took it; the multiplexer's client it
// starts attaches later, and its first output says so, once per stream.
TEST(TerminalSession, TheFirstOutputOfEachStreamMarksItsClientAttached) {
  std::promise<void> let_screen, let_drop;
  // Shared futures, because the script is kept in a std::function, which needs a copyable
  // callable, and a plain future cannot be copied.
  auto screen = let_screen.get_future().share(), drop = let_drop.get_future().share();
  Agent a;
  a.script = [screen, drop](Ws& ws, Agent& a, int n) {
    if (n == 1) {
      send_binary(ws, "1a title");
      (void)screen.wait_for(30s);
      send_binary(ws, "0hello");
      (void)drop.wait_for(30s);
      return;  // dropped without a close frame
    }
    send_binary(ws, "0again");
    a.pump(ws);
  };
  SessionTimings t;
  t.backoff_base = 10ms;
  Remote r(a.base(), "secret", t);
  // Asking takes the mark, so a true answer here uses it up and the next call needs a new stream's
  // output.
  auto attached = [&] {
    for (int i = 0; i < 3000; ++i) {
      if (r.w.shared->take_attached()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(r.w.saw("Live"));
  // The title is awaited first so that the check after it means something: the frame has been
  // handled by then, and a false answer shows that a title does not count as output, not that
  // nothing had arrived.
  for (int i = 0; i < 3000 && r.w.shared->session_title().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.w.shared->session_title(), "a title");
  EXPECT_FALSE(r.w.shared->take_attached()) << "live, with a title, and no output yet";
  let_screen.set_value();
  EXPECT_TRUE(attached());
  EXPECT_EQ(r.screen_line(0), "hello");
  EXPECT_FALSE(r.w.shared->take_attached()) << "taken once";
  let_drop.set_value();
  ASSERT_TRUE(r.w.saw("Live", 2));
  EXPECT_TRUE(attached()) << "the next stream's first output";
  r.tx.send(si::Close{});
  EXPECT_TRUE(r.ended());
}

TEST(TerminalSession, CloseCodesEndRetryOrReportNoPty) {
  struct Case {
    int code;
    std::string reason, want;
  };
  for (const auto& c : std::vector<Case>{{1000, "", "Ended the session ended"},
                                         {4003, "", "Ended the machine was signed out of the account"},
                                         {4004, "no free pty", "NoFreePty"},
                                         {1012, "restarting", "Reconnecting 1 closed (1012: restarting)"}}) {
    Agent a;
    a.script = [c](Ws& ws, Agent&, int) {
      ws.close(websocket::close_reason(static_cast<websocket::close_code>(c.code), c.reason));
      beast::flat_buffer b;
      boost::system::error_code ec;
      ws.read(b, ec);
    };
    SessionTimings t;
    // The first retry would come after 50 ms, so the 200 ms wait below is long enough for an
    // unwanted one to show as a second stream.
    t.backoff_base = 50ms;
    Remote r(a.base(), "secret", t);
    ASSERT_TRUE(r.w.saw(c.want)) << c.code;
    if (c.code == 1012) {
      EXPECT_TRUE(r.w.saw("Connecting", 1)) << "a retry follows the delay";
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(a.streams.load(), 1) << "no retry after " << c.code;
      // Taken before the reconnect, so that the Live of the first stream is not mistaken for the
      // new one.
      const auto n = r.w.count();
      r.tx.send(si::Reconnect{});
      EXPECT_TRUE(r.w.saw("Live", n)) << "reconnect starts again";
    }
    // By now the session may be live, ended or waiting to retry, and Close has to end the task
    // from each of these.
    r.tx.send(si::Close{});
    EXPECT_TRUE(r.ended());
  }
}

TEST(TerminalSession, RefusedTokensAndBadCredentials) {
  Agent a;
  SessionTimings t;
  t.backoff_base = 20ms;
  a.token_status = 401;
  {
    Remote r(a.base(), "secret", t);
    ASSERT_TRUE(r.w.saw("Reconnecting 1 the machine refused this app's key (HTTP 401)"));
    ASSERT_TRUE(r.w.saw("Reconnecting 2 the machine refused this app's key (HTTP 401)"));
    auto f = r.fresh();
    // Guards the indexing below. The log may already be longer than two, as the retries go on
    // while the test looks.
    ASSERT_GE(f.size(), 2u);
    EXPECT_FALSE(f[0]);
    EXPECT_TRUE(f[1]) << "a refused key asks the connector afresh";
    a.token_status = 500;
    // Attempt 3 may have asked for its token before or after the status changed, so its text is
    // not certain; attempt 4 comes later and must see the 500.
    ASSERT_TRUE(r.w.saw("Reconnecting 4 kelm answered HTTP 500"));
    r.tx = InputSender{};  // every sender gone: the task ends as on Close
    EXPECT_TRUE(r.ended());
  }
  // The first session has ended and the agent still listens, so a higher count below could come
  // only from the second session. A newline cannot stand in a header value, which is why that
  // credential fails before any connection is made.
  const int before = a.connections.load();
  Remote bad(a.base(), "a\nb", t);
  ASSERT_TRUE(bad.w.saw("Reconnecting 1 could not reach the machine: bad credential"));
  EXPECT_EQ(a.connections.load(), before) << "nothing was sent";
  bad.tx.send(si::Close{});
  EXPECT_TRUE(bad.ended());
}

TEST(TerminalSession, GivesUpAfterTheNinthFailureAndStartsAgainFresh) {
  // A port where nothing listens.
  std::string base;
  {
    // The acceptor finds a free port and gives it up again at the end of this block, so connecting
    // there is refused at once instead of waiting for a timeout.
    boost::asio::io_context io;
    tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    base = "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  }
  SessionTimings t;
  // With the cap the eight delays are 2, 4, 8 and then five times 16 ms, about 94 ms in all.
  t.backoff_base = 2ms;
  t.backoff_cap = 16ms;
  Remote r(base, "secret", t);
  ASSERT_TRUE(r.w.saw("Reconnecting 8 could not reach the machine: error sending request for url (" + base +
                      "/token): connection refused"));
  ASSERT_TRUE(r.w.saw("Failed could not reach the machine: error sending request for url (" + base +
                      "/token): connection refused"));
  // Its length is passed to the later wait, so that the Reconnecting 1 of the first round does not
  // satisfy it.
  const auto seen = r.w.seen();
  // The first Connecting is the record's own, so it wakes no one.
  ASSERT_EQ(seen.size(), 17u) << "Reconnecting 1 to 8 each followed by Connecting, then Failed";
  // The first try and eight retries make nine calls, none of them fresh: a refused connection,
  // unlike a refused key, says nothing against the target. The reconnect below is then the tenth
  // call, at index 9.
  EXPECT_EQ(r.fresh(), std::vector<bool>(9, false));
  r.tx.send(si::Reconnect{});
  ASSERT_TRUE(r.w.saw("Reconnecting 1 could not reach the machine: error sending request for url (" + base +
                          "/token): connection refused",
                      seen.size()));
  EXPECT_TRUE(r.fresh().at(9)) << "after giving up the connector is asked afresh";
  r.tx.send(si::Close{});
  EXPECT_TRUE(r.ended());
}

TEST(TerminalSession, SilenceAfterAPingDropsAndANewStreamStartsClean) {
  Agent a;
  a.script = [](Ws& ws, Agent& a, int n) {
    if (n == 1) {
      // A title left open and a synchronized update never ended, then silence.
      send_binary(ws, "0\x1b[?2026hheld\x1b]2;never ends");
      // The ping is what puts the silence limit in force; the test after this one shows that
      // without it a quiet stream stays up.
      ws.ping("");
      // Far longer than the 100 ms limit and with the socket still open, so it is the client that
      // gives up on the stream, not the agent that closes it.
      std::this_thread::sleep_for(2s);
      return;
    }
    // The line break moves to the second row and leaves the held text in the first. Were the
    // parser still inside the old stream's title, it would take these bytes as more of that title
    // and the screen would not change.
    send_binary(ws, "0\r\nfresh");
    a.pump(ws);
  };
  SessionTimings t;
  t.tick = 20ms;
  t.silence = 100ms;
  t.backoff_base = 10ms;
  Remote r(a.base(), "secret", t);
  ASSERT_TRUE(r.w.saw("Reconnecting 1 the connection dropped"));
  ASSERT_TRUE(r.w.saw("Live", 2));
  for (int i = 0; i < 3000 && r.screen_line(1) != "fresh"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.screen_line(0), "held") << "the held update was shown";
  EXPECT_EQ(r.screen_line(1), "fresh") << "the old stream's open sequence did not swallow the new output";
  r.tx.send(si::Close{});
  EXPECT_TRUE(r.ended());
}

TEST(TerminalSession, NoPingNoSilenceLimit) {
  Agent a;
  a.script = [](Ws& ws, Agent& a, int) { a.pump(ws); };
  SessionTimings t;
  t.tick = 10ms;
  t.silence = 30ms;
  Remote r(a.base(), "secret", t);
  ASSERT_TRUE(r.w.saw("Live"));
  // Ten times the silence limit with nothing sent by the agent. Since it never pinged, the record
  // must still hold only the one Live.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.w.seen(), (std::vector<std::string>{"Live"}));
  r.tx.send(si::Close{});
  EXPECT_TRUE(r.ended());
}

}  // namespace
}  // namespace varlith::core
