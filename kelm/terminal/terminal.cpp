#include "kelm/terminal/terminal.hpp"


#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kelm/base/format.hpp"
#include "kelm/base/log.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/httpd/lane.hpp"
#include "kelm/httpd/upgrade.hpp"
#include "kelm/mux/mux.hpp"
#include "kelm/proc/proc.hpp"

namespace kelm::terminal {

using httpd::text;
using httpd::writeJSON;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kClientMessageMax = 16 * 1024 * 1024;
constexpr std::size_t kUserAgentMax = 256;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

bool validDevice(std::string_view d) {
  if (d.starts_with("-")) return false;
  for (char c : d)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  std::size_t n = utf8_length(d);
  return n >= 1 && n <= 64;
}

bool validDeviceID(std::string_view d) {
  if (d.size() != 32) return false;
  return std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool offers(const httpd::Request& r, std::string_view protocol) {
  for (const auto& v : r.header.values("sec-websocket-protocol")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (trim(rest.substr(0, comma)) == protocol) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The error of an operation on a connection that was closed already, by us
// or by a finished close handshake.
bool alreadyClosed(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// What the request said, known before the connection is handed over.
struct Prepared {
  ConnectedClient info;  // all but id and since
  bool tty = false;      // the client offers the subprotocol "tty"
  std::string target;    // ttyd's path and query
};

// What the terminal's lane found out while the upgrade was answered: the
// session is made (or found) then, so no multiplexer call stands between the
// request and the 101, and ttyd is dialed only once it is there.
struct Opened {
  bool ptyGone = false;  // no free pty before attaching
  bool openFailed = false;
  bool openNoPty = false;  // the session could not be made and no pty is free
};

// A timer that runs an action when it expires before it is disarmed. The
// generation keeps an expiry that races a disarm from acting.
class Guard {
 public:
  explicit Guard(const Strand& ex) : t_(ex) {}
  template <class F>
  void arm(std::chrono::milliseconds d, std::shared_ptr<void> keep, F f) {
    uint64_t g = ++gen_;
    t_.expires_after(d);
    t_.async_wait([this, g, keep = std::move(keep), f = std::move(f)](beast::error_code ec) {
      if (!ec && g == gen_) f();
    });
  }
  void disarm() {
    ++gen_;
    t_.cancel();
  }

 private:
  asio::steady_timer t_;
  uint64_t gen_ = 0;
};

}  // namespace

Json ConnectedClient::to_json() const {
  Json j;
  j["id"] = id;
  j["session"] = session;
  if (!client.empty()) j["client"] = client;
  j["since"] = since;
  j["address"] = address;
  if (!device.empty()) j["device"] = device;
  if (!userAgent.empty()) j["userAgent"] = userAgent;
  if (!deviceId.empty()) j["deviceId"] = deviceId;
  return j;
}

std::string shortID() { return random_hex(4); }

std::string encodeURIComponent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace internal {

std::string queryRefusal(const httpd::Query& q) {
  if (q.has("client") && !mux::ValidClient(q.get("client"))) return "bad client id";
  if (std::string d = q.get("device"); !d.empty() && !validDevice(d)) return "bad device name";
  if (std::string d = q.get("did"); !d.empty() && !validDeviceID(d)) return "bad device id";
  return "";
}

std::string ttydAddress(int port, const std::vector<std::string>& args) {
  std::string q;
  for (const auto& a : args) q += (q.empty() ? "arg=" : "&arg=") + encodeURIComponent(a);
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws?" + q;
}

}  // namespace internal

struct Terminals::State {
  int ttydPort = 0;
  std::string ttydOrigin;
  std::shared_ptr<mux::Multiplexer> mux;
  TerminalOptions rules;  // the router's session check and caller address
  TerminalSettings set;
  std::atomic<bool> leaving{false};

  // Closes a terminal with code and reason, then runs done (may be empty).
  using CloseFn = std::function<void(int, std::string, std::function<void()>)>;
  struct Live {
    ConnectedClient info;
    CloseFn close;
  };
  mutable std::mutex mu;  // guards live
  std::map<std::string, Live> live;

  State(TerminalOptions o, TerminalSettings s) : rules(std::move(o)), set(std::move(s)) {
    ttydPort = rules.TtydPort;
    ttydOrigin = "http://127.0.0.1:" + std::to_string(rules.TtydPort);
    mux = rules.Mux;
    if (!set.ptyFree) set.ptyFree = [] { return proc::PtyFree(); };
  }

  bool noPty() const {
    auto r = set.ptyFree();
    if (r || !proc::NoPty(r.error())) return false;
    logf("no free pty on this machine: a terminal cannot open");
    return true;
  }

  CloseCode ending() const {
    if (leaving) return {kCloseRestarting, "restarting"};
    return {kCloseNormal, ""};
  }

  // Stores the entry under a fresh id and gives that id.
  std::string add(Live l) {
    std::lock_guard lk(mu);
    std::string id;
    do id = shortID();
    while (live.contains(id));
    l.info.id = id;
    live[id] = std::move(l);
    return id;
  }
  void remove(const std::string& id) {
    std::lock_guard lk(mu);
    live.erase(id);
  }
  // While leaving, takes the entry out unless closeAll took it already (its
  // own close, with its own code, is then on the way).
  bool takeIfLeaving(const std::string& id) {
    std::lock_guard lk(mu);
    return leaving && live.erase(id) > 0;
  }
};

namespace {

// One terminal: the client's WebSocket and ttyd's, on one strand. Every
// member is touched on the strand only.
class Term : public std::enable_shared_from_this<Term> {
 public:
  Term(std::shared_ptr<Terminals::State> st, Strand ex, httpd::Upgrade& up, Prepared p)
      : st_(std::move(st)),
        ex_(ex),
        client_(std::move(up.stream)),
        req_(std::move(up.request)),
        ttyd_(ex),
        p_(std::move(p)),
        event_(ex),
        pingTimer_(ex),
        pongTimer_(ex),
        clientWrite_(ex),
        ttydWrite_(ex),
        pingGuard_(ex),
        grace_(ex) {}

  Strand strand() const { return ex_; }

  // The session is ready (or could not be made); on the strand.
  void opened(Opened o) {
    opened_ = o;
    event_.cancel();
  }

  // keep holds the terminal for as long as it runs.
  asio::awaitable<void> run(std::shared_ptr<Term> keep) {
    (void)keep;
    // Out of the registry on every way out, even when the loop that runs
    // this task is torn down under it.
    struct Unregister {
      Terminals::State* st;
      std::string id;
      ~Unregister() {
        if (!id.empty()) st->remove(id);
      }
    } un{st_.get(), {}};
    co_await serve(un.id);
    cancel();
  }

  // The close operation: acts once; a later call returns at once. Only
  // trivial values cross co_await here (g++ 12 mishandles temporaries
  // there); reason must outlive the call.
  asio::awaitable<void> close(std::chrono::milliseconds grace, int code, std::string_view reason) {
    if (!claimClose()) co_return;
    co_await doClose(grace, code, reason);
  }

 private:
  asio::awaitable<void> serve(std::string& registeredID) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 30s;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    client_.set_option(t);
    client_.read_message_max(kClientMessageMax);
    client_.auto_fragment(false);
    bool tty = p_.tty;
    client_.set_option(websocket::stream_base::decorator([tty](websocket::response_type& res) {
      if (tty) res.set(bhttp::field::sec_websocket_protocol, "tty");
    }));
    auto [aec] = co_await client_.async_accept(req_, nothrow);
    if (aec) co_return;
    // Keystrokes and their echo are small writes that must not wait.
    beast::error_code ignored;
    beast::get_lowest_layer(client_).socket().set_option(tcp::no_delay(true), ignored);

    p_.info.since = unix_millis();
    std::weak_ptr<Term> weak = weak_from_this();
    p_.info.id = st_->add({p_.info, [weak](int code, std::string reason, std::function<void()> done) {
                            auto t = weak.lock();
                            if (!t) {
                              if (done) done();
                              return;
                            }
                            Strand ex = t->ex_;
                            asio::co_spawn(
                                ex,
                                [t = std::move(t), code, reason]() -> asio::awaitable<void> {
                                  co_await t->close(t->st_->set.closeGrace, code, reason);
                                },
                                [done](std::exception_ptr) {
                                  if (done) done();
                                });
                          }});
    registeredID = p_.info.id;
    const auto grace = st_->set.closeGrace;

    if (st_->takeIfLeaving(p_.info.id)) {
      co_await close(grace, kCloseRestarting, "restarting");
      co_return;
    }
    while (!opened_ && !cancelled_) co_await waitEvent();
    if (cancelled_) co_return;
    if (opened_->ptyGone) {
      co_await close(grace, kCloseNoPty, "no free pty");
      co_return;
    }
    if (opened_->openFailed) {
      if (opened_->openNoPty) co_await close(grace, kCloseNoPty, "no free pty");
      else co_await close(grace, kCloseUnavailable, "session unavailable");
      co_return;
    }
    if (!co_await dial()) {
      if (!cancelled_) {
        logf("ttyd did not answer on {}", st_->ttydPort);
        co_await close(grace, kCloseNotReady, "terminal not ready");
      }
      co_return;
    }
    connected_ = Clock::now();

    client_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::pong) {
        pong_ = true;
        pongTimer_.cancel();
      }
    });
    auto self = shared_from_this();
    running_ = 3;
    asio::co_spawn(ex_, toTtyd(self), asio::detached);
    asio::co_spawn(ex_, toClient(self), asio::detached);
    asio::co_spawn(ex_, pinger(self), asio::detached);
    while (done_ == 0) co_await waitEvent();
    auto [code, reason] = st_->ending();
    co_await close(grace, code, reason);
    closeTtydNow();
    while (running_ > 0) co_await waitEvent();
  }

  asio::awaitable<bool> dial() {
    auto& low = beast::get_lowest_layer(ttyd_);
    low.expires_after(st_->set.dialTimeout);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(st_->ttydPort));
    auto [cec] = co_await low.async_connect(ep, nothrow);
    if (cec || cancelled_) co_return false;
    beast::error_code ignored;
    low.socket().set_option(tcp::no_delay(true), ignored);
    std::string origin = st_->ttydOrigin;
    ttyd_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      req.set(bhttp::field::origin, origin);
      req.set(bhttp::field::sec_websocket_protocol, "tty");
    }));
    ttyd_.read_message_max(0);  // ttyd is ours and trusted
    ttyd_.auto_fragment(false);
    std::string host = "127.0.0.1:" + std::to_string(st_->ttydPort);
    auto [hec] = co_await ttyd_.async_handshake(host, p_.target, nothrow);
    if (hec || cancelled_) co_return false;
    low.expires_never();
    co_return true;
  }

  // Client to ttyd.
  asio::awaitable<void> toTtyd(std::shared_ptr<Term> self) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await client_.async_read(buf, nothrow);
      if (ec) {
        // The client closed, went away or sent too much: end ttyd's side too.
        if (!cancelled_) {
          ttydWrite_.arm(st_->set.writeTimeout, self, [this] { closeTtydNow(); });
          websocket::close_reason cr(websocket::close_code::normal);
          co_await ttyd_.async_close(cr, nothrow);
          ttydWrite_.disarm();
        }
        break;
      }
      ttyd_.binary(client_.got_binary());
      bool timedOut = false;
      ttydWrite_.arm(st_->set.writeTimeout, self, [this, &timedOut] {
        timedOut = true;
        closeTtydNow();
      });
      auto [wec, wn] = co_await ttyd_.async_write(buf.data(), nothrow);
      ttydWrite_.disarm();
      buf.consume(buf.size());
      if (wec) {
        if (timedOut) co_await close(st_->set.closeGrace, kCloseNotReady, "terminal not responding");
        break;
      }
    }
    report();
  }

  // ttyd to client.
  asio::awaitable<void> toClient(std::shared_ptr<Term> self) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ttyd_.async_read(buf, nothrow);
      if (ec) {
        if (!cancelled_) {
          auto [code, reason] = endCode();
          co_await close(st_->set.closeGrace, code, reason);
        }
        break;
      }
      client_.binary(ttyd_.got_binary());
      bool timedOut = false;
      clientWrite_.arm(st_->set.writeTimeout, self, [this, &timedOut] {
        timedOut = true;
        beast::error_code ignored;
        beast::get_lowest_layer(client_).socket().close(ignored);
      });
      auto [wec, wn] = co_await client_.async_write(buf.data(), nothrow);
      clientWrite_.disarm();
      buf.consume(buf.size());
      if (wec) {
        co_await unresponsive("stopped reading", wec, timedOut);
        break;
      }
    }
    report();
  }

  asio::awaitable<void> pinger(std::shared_ptr<Term> self) {
    while (!cancelled_) {
      pingTimer_.expires_after(st_->set.pingInterval);
      co_await pingTimer_.async_wait(nothrow);
      if (cancelled_) break;
      pong_ = false;
      pongTimer_.expires_after(st_->set.pingTimeout);
      // A ping that a full socket holds up counts as unanswered too.
      pingGuard_.arm(st_->set.pingTimeout, self, [this, self] {
        asio::co_spawn(
            ex_,
            [self]() -> asio::awaitable<void> {
              co_await static_cast<Term*>(self.get())->unresponsive("stopped answering pings", {}, true);
            },
            asio::detached);
      });
      websocket::ping_data payload;
      auto [pec] = co_await client_.async_ping(payload, nothrow);
      pingGuard_.disarm();
      if (pec) {
        co_await unresponsive("stopped answering pings", pec, false);
        break;
      }
      while (!pong_ && !cancelled_) {
        auto [tec] = co_await pongTimer_.async_wait(nothrow);
        if (!tec) break;  // the time is up
      }
      if (cancelled_) break;
      if (!pong_) {
        co_await unresponsive("stopped answering pings", {}, true);
        break;
      }
    }
    --running_;
    event_.cancel();
  }

  // The unresponsive rule; acts once per terminal.
  asio::awaitable<void> unresponsive(const char* words, beast::error_code ec, bool timedOut) {
    if (cancelled_ || unresponsive_) co_return;
    if (!timedOut && alreadyClosed(ec)) co_return;
    unresponsive_ = true;
    logf("terminal {} ({}) {}; closing it", p_.info.id, p_.info.session, words);
    bool mine = claimClose();
    closeTtydNow();
    if (mine) co_await doClose(st_->set.closeGrace / 3, kCloseUnresponsive, "unresponsive");
  }

  CloseCode endCode() const {
    if (Clock::now() - connected_ < 5s && !st_->leaving && st_->noPty()) return {kCloseNoPty, "no free pty"};
    return st_->ending();
  }

  bool claimClose() {
    if (closing_) return false;
    closing_ = true;
    return true;
  }

  // Sends the close and waits for the client's answer, at most the grace;
  // then the terminal is cancelled either way.
  asio::awaitable<void> doClose(std::chrono::milliseconds grace, int code, std::string_view reason) {
    grace_.arm(grace, shared_from_this(), [this] { cancel(); });
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    co_await client_.async_close(cr, nothrow);
    grace_.disarm();
    cancel();
  }

  // Ends every read and write of both legs.
  void cancel() {
    cancelled_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(client_).socket().close(ignored);
    closeTtydNow();
    pingTimer_.cancel();
    pongTimer_.cancel();
    pingGuard_.disarm();
    event_.cancel();
  }

  void closeTtydNow() {
    beast::error_code ignored;
    beast::get_lowest_layer(ttyd_).socket().close(ignored);
  }

  void report() {
    ++done_;
    --running_;
    event_.cancel();
  }

  asio::awaitable<void> waitEvent() {
    event_.expires_at(asio::steady_timer::time_point::max());
    co_await event_.async_wait(nothrow);
  }

  std::shared_ptr<Terminals::State> st_;
  Strand ex_;
  websocket::stream<beast::tcp_stream> client_;
  bhttp::request<bhttp::string_body> req_;
  websocket::stream<beast::tcp_stream> ttyd_;
  Prepared p_;
  std::optional<Opened> opened_;
  asio::steady_timer event_;  // cancelled when a task reports; never fires by itself
  asio::steady_timer pingTimer_;
  asio::steady_timer pongTimer_;
  Guard clientWrite_, ttydWrite_, pingGuard_, grace_;
  Clock::time_point connected_{};
  int done_ = 0;
  int running_ = 0;
  bool pong_ = false;
  bool closing_ = false;
  bool cancelled_ = false;
  bool unresponsive_ = false;
};

asio::awaitable<void> diag(std::unique_ptr<httpd::Upgrade> up, std::chrono::milliseconds grace) {
  websocket::stream<beast::tcp_stream> ws(std::move(up->stream));
  auto [aec] = co_await ws.async_accept(up->request, nothrow);
  if (aec) co_return;
  Json hello;
  hello["at"] = unix_millis();
  hello["ok"] = true;
  std::string text = hello.dump();
  ws.text(true);
  auto& low = beast::get_lowest_layer(ws);
  low.expires_after(5s);
  auto [wec, n] = co_await ws.async_write(asio::buffer(text), nothrow);
  if (wec) {
    beast::error_code ignored;
    low.socket().close(ignored);
    co_return;
  }
  low.expires_after(grace);
  websocket::close_reason cr(websocket::close_code::normal, "ok");
  co_await ws.async_close(cr, nothrow);
}

}  // namespace

Terminals::Terminals(TerminalOptions o, TerminalSettings s)
    : st_(std::make_shared<State>(std::move(o), std::move(s))), lane_(std::make_unique<httpd::Lane>("terminals", 4)) {}
Terminals::~Terminals() = default;

void Terminals::routes(Table& t) {
  for (httpd::Route e : {httpd::exact("terminal", "", "/api/diag/ws", KELM_HANDLER(Terminals::diagSocket)),
                         httpd::exact("terminal", "", "/ws", KELM_HANDLER(Terminals::socket))}) {
    e.io = true;
    t.add(std::move(e));
  }
}

void Terminals::socket(ResponseWriter& w, Request& r) {
  auto [name, ok] = st_->rules.Session(r.query.get("session"));
  if (!ok) return text(w, 400, "bad session name");
  std::string session = std::move(name);
  if (std::string why = internal::queryRefusal(r.query); !why.empty()) return text(w, 400, why);
  if (to_lower(r.header.get("upgrade")) != "websocket") return text(w, 426, "expected websocket");
  if (st_->leaving) return text(w, 503, "restarting");

  Prepared p;
  p.info.session = session;
  p.info.client = r.query.get("client");
  p.info.address = st_->rules.ClientIP(r);
  p.info.device = r.query.get("device");
  p.info.userAgent = r.header.get("user-agent").substr(0, kUserAgentMax);
  p.info.deviceId = r.query.get("did");
  p.tty = offers(r, "tty");
  std::vector<std::string> args = st_->mux->AttachArgs(session, p.info.client);
  std::string address = internal::ttydAddress(st_->ttydPort, args);
  p.target = address.substr(address.find("/ws?"));

  auto st = st_;
  auto prepared = std::make_shared<Prepared>(std::move(p));
  httpd::Lane* lane = lane_.get();
  bool taken = w.take_over([st, prepared, lane, session](std::unique_ptr<httpd::Upgrade> up) {
    Strand ex = asio::make_strand(up->stream.get_executor());
    auto t = std::make_shared<Term>(st, ex, *up, std::move(*prepared));
    // The session is made while the 101 goes out and the client says hello;
    // the loop never waits for the multiplexer. The job holds the terminal
    // weakly, and its strand only through it: the terminal lives in its own
    // coroutine, and a server that stops meanwhile ends both with its loop.
    lane->post([st, weak = std::weak_ptr<Term>(t), session] {
      Opened o;
      if (st->noPty()) {
        o.ptyGone = true;
      } else if (auto made = st->mux->CreateSession(mux::Ctx(), session); !made) {
        logf("could not open {}: {}", session, made.error().message());
        o.openFailed = true;
        o.openNoPty = st->noPty();
      }
      if (auto t = weak.lock()) {
        auto on = t->strand();
        asio::post(on, [t = std::move(t), o] { t->opened(o); });
      }
    });
    asio::co_spawn(ex, t->run(t), asio::detached);
  });
  if (!taken) text(w, 500, "cannot take the connection over");
}

void Terminals::diagSocket(ResponseWriter& w, Request& r) {
  if (to_lower(r.header.get("upgrade")) != "websocket") {
    writeJSON(w, 426, Json{{"error", "a websocket upgrade"}}, {{"cache-control", "no-store"}});
    return;
  }
  auto grace = st_->set.closeGrace;
  bool taken = w.take_over([grace](std::unique_ptr<httpd::Upgrade> up) {
    auto ex = up->stream.get_executor();
    asio::co_spawn(ex, diag(std::move(up), grace), asio::detached);
  });
  if (!taken) text(w, 500, "cannot take the connection over");
}

std::vector<ConnectedClient> Terminals::List() const {
  std::vector<ConnectedClient> out;
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [id, l] : st_->live) out.push_back(l.info);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.since < b.since; });
  return out;
}

Json Terminals::Clients() const {
  Json out = Json::array();
  for (const auto& c : List()) out.push_back(c.to_json());
  return out;
}

bool Terminals::Drop(const std::string& id) {
  State::CloseFn close;
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->live.find(id);
    if (it == st_->live.end()) return false;
    close = std::move(it->second.close);
    st_->live.erase(it);
  }
  close(kCloseDisconnected, "disconnected", nullptr);
  return true;
}

std::size_t Terminals::Count(const std::string& session) const {
  std::lock_guard lk(st_->mu);
  return std::size_t(std::count_if(st_->live.begin(), st_->live.end(),
                                   [&](const auto& e) { return e.second.info.session == session; }));
}

std::vector<std::string> Terminals::AttachedDevices(const std::string& session) const {
  std::set<std::string> ids;
  std::lock_guard lk(st_->mu);
  for (const auto& [id, l] : st_->live)
    if (l.info.session == session && !l.info.deviceId.empty()) ids.insert(l.info.deviceId);
  return {ids.begin(), ids.end()};
}

void Terminals::closeAll(int code, const std::string& reason) {
  st_->leaving = true;
  std::vector<State::Live> taken;
  {
    std::lock_guard lk(st_->mu);
    for (auto& [id, l] : st_->live) taken.push_back(std::move(l));
    st_->live.clear();
  }
  struct Left {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t n;
  };
  auto left = std::make_shared<Left>();
  left->n = taken.size();
  for (auto& l : taken)
    l.close(code, reason, [left] {
      std::lock_guard lk(left->mu);
      if (--left->n == 0) left->cv.notify_all();
    });
  std::unique_lock lk(left->mu);
  left->cv.wait_for(lk, 1s, [&] { return left->n == 0; });
}

CloseCode Terminals::ending() const { return st_->ending(); }
bool Terminals::noPty() const { return st_->noPty(); }
bool Terminals::leaving() const { return st_->leaving; }

}  // namespace kelm::terminal
