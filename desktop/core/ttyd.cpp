/*
 * Keeps a terminal session running over a WebSocket, reconnecting after failures until the user
 * closes it. start_remote_session spawns the task; Session::run loops over attempts, each of which
 * fetches a token, opens the stream and hands it to live, which relays output to the shared
 * terminal and input to the server. Each attempt ends in an Outcome, which run turns into a
 * status, a delay or the end of the task. Waits are races on one waker, so input is noticed while
 * a request, a delay or a live connection is pending.
 */
#include "desktop/core/ttyd.hpp"

#include "kelm/base/latency_trace.hpp"

#include "desktop/core/files.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/ws.hpp"

namespace varlith::core {

namespace ss = session_status;
namespace si = session_input;
using namespace std::chrono_literals;

// Sorts a close code into final, out of terminals, or worth a retry; codes not named here are
// retried. Code 1006 with reason "gone" reads "closed (1006: gone)", and with no reason "closed
// (1006)".
SessionEnd session_close_text(std::uint16_t code, std::string_view reason) {
  if (code == 1000 || code == 4001 || code == 4003) {
    if (!reason.empty()) return session_end::Ended{std::string(reason)};
    return session_end::Ended{code == 4003 ? "the machine was signed out of the account" : "the session ended"};
  }
  if (code == 4004) return session_end::NoFreePty{};
  std::string t = "closed (" + std::to_string(code);
  if (!reason.empty()) t += ": " + std::string(reason);
  return session_end::Retry{t + ")"};
}

// Attempt 1 waits the base time, attempt 2 twice that, attempt 3 four times, up to 32 times from
// attempt 6 on, each cut to the cap. Limiting the doublings also keeps the shift in range for
// large counts; attempt 0 counts as 1.
SessionTimings::ms SessionTimings::backoff(std::uint32_t attempt) const {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
  return std::min(backoff_base * (1u << doublings), backoff_cap);
}

// Drops control characters so that a title sent by the server is plain text. The bytes are made
// valid UTF-8 first, which lets the two-byte test below rely on whole sequences.
std::string title_from_frame(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

using Clock = SteadyClock;

namespace outcome {
// An HTTP answer that refused either the token request or the WebSocket; run treats 401 and 403
// apart from the rest.
struct HttpStatus {
  std::uint16_t status;
};
// No usable connection and no HTTP status to report, timeouts included.
struct Failed {
  std::string text;
};
struct Closed {
  std::uint16_t code;
  std::string reason;
};
// The stream was open but a read or write failed, or the server went silent after pinging; there
// is no close code to interpret.
struct Dropped {};
struct ClosedByUser {};
}  // namespace outcome
using Outcome = std::variant<outcome::HttpStatus, outcome::Failed, outcome::Closed, outcome::Dropped, outcome::ClosedByUser>;

// A closed channel counts as Close, so the task also ends when nobody can send to it any more. An
// empty channel is neither.
bool is_close(const std::optional<SessionInput>& in, Recv r) {
  return r == Recv::Closed || (in && std::holds_alternative<si::Close>(*in));
}

// One operation of the task that outlives the races it is raced in; Close
// (or the end of the race for any reason) drops it.
template <class T>
struct Step {
  // Shared with the spawned work, so the slot exists for as long as either side still holds it.
  std::shared_ptr<Slot<T>> slot = std::make_shared<Slot<T>>();
  Spawned running;
  ~Step() { running.cancel(); }
};

// Takes its arguments by value, so the coroutine owns what it uses even when the attempt that
// spawned it has moved on.
Task<void> fetch_token(std::shared_ptr<Slot<Result<std::string>>> slot, ApiTarget t) {
  slot->put(co_await get_token(std::move(t)));
}

Task<void> open_stream(std::shared_ptr<Slot<Result<std::shared_ptr<WsStream>>>> slot, Url url, WsConnectOptions o) {
  slot->put(co_await ws_connect(std::move(url), std::move(o)));
}

// Callers set the slot's waker before this, so that the result can wake the race waiting for it.
template <class T>
void start_step(const Strand& ex, Step<T>& step, Task<void> work) {
  step.running = spawn_task(ex, std::move(work));
}

// The stream's one reader: reads a message, hands it over, and reads the
// next only once the loop has taken it.
struct Reader {
  std::shared_ptr<WsStream> stream;
  // Room for one message: filled by the reader, emptied by the live loop. A failed read travels
  // through it too.
  std::optional<Result<WsMessage>> item;
  std::shared_ptr<Waker> task_waker, reader_waker;
  bool stop = false;
};

// Holding back the next read until item is emptied limits the backlog to one message, so a slow
// terminal slows the reading. A failure is handed over like a message and then ends the reader.
// The wait sits in a loop because a wake alone does not prove that the item was taken.
Task<void> read_frames(std::shared_ptr<Reader> r) {
  while (!r->stop) {
    auto m = co_await r->stream->read();
    const bool failed = !m;
    r->item.emplace(std::move(m));
    r->task_waker->notify();
    if (failed) co_return;
    while (r->item && !r->stop) co_await r->reader_waker->wait(std::nullopt);
  }
}

// For token abc at 80 by 24 this is {"AuthToken":"abc","columns":80,"rows":24}. The token goes
// through the JSON writer, so quotes in it cannot break the frame. Unlike later frames it has no
// leading kind digit.
std::string auth_frame(std::string_view token, GridSize s) {
  std::string out = "{\"AuthToken\":";
  json::write_string(out, token);
  out += ",\"columns\":" + std::to_string(s.columns) + ",\"rows\":" + std::to_string(s.rows) + "}";
  return out;
}

// The leading 1 marks a resize in this direction; in frames from the server the same digit marks a
// title.
std::string size_frame(std::uint16_t cols, std::uint16_t rows) {
  return "1{\"columns\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}";
}

// A line break in a header value would start a new header, so control characters are refused. Tab
// is permitted in a header value and passes, as do bytes from 80 up.
bool bad_credential(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

class Session {
 public:
  Session(std::string session, std::string client, Connector connector, std::shared_ptr<SessionShared> shared,
          InputReceiver input, SessionTimings timings, Strand ex)
      : session_(std::move(session)),
        client_(std::move(client)),
        connector_(std::move(connector)),
        shared_(std::move(shared)),
        input_(std::move(input)),
        t_(timings),
        ex_(ex),
        waker_(Waker::make(ex)) {
    // Input rings the same waker the races sleep on, so a Close is seen during a wait.
    input_.set_notify(waker_->ringer());
  }

  // Returns only for Close or a closed channel; every other end of an attempt leads to another
  // pass, after a delay or a Reconnect.
  Task<void> run() {
    for (;;) {
      // 1-2. A target, then one attempt.
      shared_->set_session_status(ss::Connecting{});
      std::string failure;
      auto target = co_await connect_target(connector_, fresh_);
      if (!target) {
        failure = target.error().chain();
      } else {
        // Cleared only once a target was obtained, so a failed connect_target leaves the request
        // standing for the next pass.
        fresh_ = false;
        // Without this, an attempt that never went live would be judged by the start time of an
        // earlier connection.
        connected_at_.reset();
        const Outcome out = co_await attempt(*target);
        // 3. A connection that was live for long enough starts the count again.
        if (connected_at_ && Clock::now() - *connected_at_ > t_.live_reset) attempt_ = 0;
        // 4.
        if (std::holds_alternative<outcome::ClosedByUser>(out)) co_return;
        if (auto* h = std::get_if<outcome::HttpStatus>(&out)) {
          if (h->status == 401 || h->status == 403) {
            // The key was refused, so the next connect_target call is told to start fresh.
            fresh_ = true;
            failure = "the machine refused this app's key (HTTP " + std::to_string(h->status) + ")";
          } else {
            failure = "kelm answered HTTP " + std::to_string(h->status);
          }
        } else if (auto* f = std::get_if<outcome::Failed>(&out)) {
          failure = "could not reach the machine: " + f->text;
        } else if (std::holds_alternative<outcome::Dropped>(out)) {
          failure = "the connection dropped";
        } else if (auto* c = std::get_if<outcome::Closed>(&out)) {
          const SessionEnd end = session_close_text(c->code, c->reason);
          if (auto* e = std::get_if<session_end::Ended>(&end)) {
            shared_->set_session_status(ss::Ended{e->text});
            // An ended session is not a failure: continue skips the count and the log below, and
            // nothing is retried until the user asks.
            if (!co_await wait_for_restart(false)) co_return;
            continue;
          }
          if (std::holds_alternative<session_end::NoFreePty>(end)) {
            shared_->set_session_status(ss::NoFreePty{});
            if (!co_await wait_for_restart(false)) co_return;
            continue;
          }
          failure = std::get<session_end::Retry>(end).text;
        }
      }
      // 5-7. The failure's text names no credential.
      log_line(Level::Info, kSessionTarget, "terminal session " + session_ + ": " + failure);
      ++attempt_;
      // The count was just raised, so kMaxAttempts failures each get a delayed retry and the next
      // one gives up.
      if (attempt_ > kMaxAttempts) {
        shared_->set_session_status(ss::Failed{failure});
        if (!co_await wait_for_restart(true)) co_return;
        continue;
      }
      shared_->set_session_status(ss::Reconnecting{failure, attempt_});
      if (!co_await back_off()) co_return;
    }
  }

 private:
  // The next input, or that the channel has closed.
  Recv take(std::optional<SessionInput>& in) {
    in.reset();
    return input_.try_recv(in);
  }

  // 7. False when the task is to end.
  Task<bool> back_off() {
    // Fixed once before the loop, so inputs arriving during the delay do not extend it.
    const auto until = Clock::now() + t_.backoff(attempt_);
    for (;;) {
      // Source 0 is the deadline and source 1 the input; the last lambda tells the race when to
      // wake if nothing rings.
      const auto src = co_await race(*waker_, budget_, 2,
                                     [&](std::size_t i) { return i == 0 ? Clock::now() >= until : input_.ready(); },
                                     [&] { return std::optional(until); });
      if (src == 0) co_return true;
      std::optional<SessionInput> in;
      const Recv r = take(in);
      if (is_close(in, r)) co_return false;
      if (in && std::holds_alternative<si::Reconnect>(*in)) {
        // A Reconnect skips the rest of the delay and restores the full number of attempts.
        attempt_ = 0;
        co_return true;
      }
    }
  }

  // 8. After Ended, NoFreePty or Failed: Reconnect starts again.
  Task<bool> wait_for_restart(bool gave_up) {
    // There is no deadline here. Inputs other than Close and Reconnect are taken and discarded,
    // which also keeps the channel from filling with stale keystrokes.
    for (;;) {
      co_await race(*waker_, budget_, 1, [&](std::size_t) { return input_.ready(); }, [] { return std::nullopt; });
      std::optional<SessionInput> in;
      const Recv r = take(in);
      if (is_close(in, r)) co_return false;
      if (in && std::holds_alternative<si::Reconnect>(*in)) {
        attempt_ = 0;
        // After repeated failures the old target is suspect, so a fresh one is requested; after a
        // normal end it is not.
        if (gave_up) fresh_ = true;
        co_return true;
      }
    }
  }

  // Races a step against the input: the step's value, none at its limit,
  // or ClosedByUser for Close; other inputs are dropped and the step goes on.
  template <class T>
  Task<std::variant<T, std::monostate, outcome::ClosedByUser>> race_step(Step<T>& step, Clock::time_point limit) {
    for (;;) {
      const auto src = co_await race(
          *waker_, budget_, 2,
          [&](std::size_t i) { return i == 0 ? (step.slot->value.has_value() || Clock::now() >= limit) : input_.ready(); },
          [&] { return std::optional(limit); });
      if (src == 0) {
        // Looked at before the limit is assumed, so a result that arrives just as time runs out
        // still counts.
        if (step.slot->value) co_return std::move(*step.slot->value);
        co_return std::monostate{};
      }
      std::optional<SessionInput> in;
      const Recv r = take(in);
      if (is_close(in, r)) co_return outcome::ClosedByUser{};
    }
  }

  // Each stage has its own limit and can be interrupted by Close. The credential is a reference
  // into target, which run keeps alive for the whole call.
  Task<Outcome> attempt(const ApiTarget& target) {
    const auto& cred = std::visit([](auto& a) -> const std::string& {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, TokenAuth>) return a.token;
      else return a.cookie;
    }, target.auth);
    // A credential that cannot go in a header is refused before anything is
    // sent, the token request included.
    if (bad_credential(cred)) co_return outcome::Failed{"bad credential"};

    // 1. The token.
    std::string token;
    {
      // The inner scope ends the step as soon as its result is settled, so a timeout or Close also
      // cancels the request.
      Step<Result<std::string>> step;
      step.slot->waker = waker_;
      start_step(ex_, step, fetch_token(step.slot, target));
      auto r = co_await race_step(step, Clock::now() + t_.token);
      if (std::holds_alternative<outcome::ClosedByUser>(r)) co_return outcome::ClosedByUser{};
      if (std::holds_alternative<std::monostate>(r)) co_return outcome::Failed{"timed out"};
      auto& got = std::get<0>(r);
      if (!got) {
        // An error that carries a status stays an HttpStatus, or run could not tell a refused key
        // from an unreachable machine.
        if (got.error().status) co_return outcome::HttpStatus{*got.error().status};
        co_return outcome::Failed{got.error().chain()};
      }
      token = std::move(*got);
    }

    // 2-3. The request and the connection.
    std::shared_ptr<WsStream> stream;
    {
      WsConnectOptions o;
      o.subprotocol = "tty";
      o.headers.emplace_back(std::holds_alternative<TokenAuth>(target.auth) ? "x-varlith-token" : "cookie", cred);
      // The same limit is given to the connect and to the race below; the race is what lets Close
      // cut it short.
      o.limit = t_.connect;
      Step<Result<std::shared_ptr<WsStream>>> step;
      step.slot->waker = waker_;
      start_step(ex_, step, open_stream(step.slot, terminal_socket_url(target, session_, client_), std::move(o)));
      auto r = co_await race_step(step, Clock::now() + t_.connect);
      if (std::holds_alternative<outcome::ClosedByUser>(r)) co_return outcome::ClosedByUser{};
      if (std::holds_alternative<std::monostate>(r)) co_return outcome::Failed{"timed out"};
      auto& got = std::get<0>(r);
      if (!got) {
        if (got.error().status) co_return outcome::HttpStatus{*got.error().status};
        co_return outcome::Failed{got.error().chain()};
      }
      stream = std::move(*got);
    }
    auto out = co_await live(stream, token);
    // Runs for whatever outcome live returns, so no stream is carried over into the next attempt.
    stream->abort();
    co_return out;
  }

  // Order matters: authenticate, clear old input, send a changed size, reset the parser, and only
  // then start the reader. Output can therefore not reach the terminal before it is ready for a
  // new stream.
  Task<Outcome> live(std::shared_ptr<WsStream> stream, const std::string& token) {
    auto reader = std::make_shared<Reader>();
    reader->stream = stream;
    reader->task_waker = waker_;
    reader->reader_waker = Waker::make(ex_);
    struct Watch {
      Clock::time_point last = Clock::now();
      bool ping_seen = false;
    };
    // Shared with the control callback, which is held by the stream rather than by this function.
    auto watch = std::make_shared<Watch>();
    stream->on_control([watch](WsControl c, std::string_view) {
      watch->last = Clock::now();
      if (c == WsControl::Ping) watch->ping_seen = true;
    });
    // Stops the reader on every way out of live. The notify is needed because the reader may be
    // asleep waiting for its item to be taken, and must wake to see stop.
    struct StopReader {
      std::shared_ptr<Reader> r;
      ~StopReader() {
        r->stop = true;
        r->reader_waker->notify();
      }
    } stop_reader{reader};

    // 4. Authenticate. A server that stops reading must not pin the task:
    // the frame has the same limit as every later one.
    const GridSize sent = shared_->size();
    if (!co_await stream->write(false, auth_frame(token, sent), t_.send)) co_return outcome::Dropped{};
    // 5. What queued meanwhile is dropped, but for Close.
    for (;;) {
      std::optional<SessionInput> in;
      const Recv r = take(in);
      // Ends on an empty channel and on a closed one; the closed case is left to the live loop.
      // Keystrokes typed before the connection are thus not replayed into the new session.
      if (r != Recv::Value) break;
      if (std::holds_alternative<si::Close>(*in)) {
        (void)co_await stream->close(std::nullopt, "", t_.close);
        co_return outcome::ClosedByUser{};
      }
    }
    // 6. Catch up with the size.
    const GridSize now_size = shared_->size();
    if (now_size.columns != sent.columns || now_size.rows != sent.rows)
      (void)co_await stream->write(true, size_frame(now_size.columns, now_size.rows), t_.send);

    // 7. Live. Whatever the dropped stream left half done must not swallow
    // this one's first screen.
    connected_at_ = Clock::now();
    shared_->with_terminal([](term::Terminal& t, term::Processor& p) { p.restart_stream(t); });
    shared_->set_session_status(ss::Live{});
    watch->last = Clock::now();
    // Pings seen during the handshake do not arm the silence check.
    watch->ping_seen = false;
    // Set by the parser when it wants to be called again by a certain time, and empty otherwise.
    std::optional<Clock::time_point> sync_deadline;
    Clock::time_point next_tick = Clock::now();
    bool first_output = true;
    spawn_task(ex_, read_frames(reader));

    // 8. The live loop over four sources.
    for (;;) {
      const auto src = co_await race(
          *waker_, budget_, 4,
          [&](std::size_t i) {
            switch (i) {
              case 0: return sync_deadline.has_value() && Clock::now() >= *sync_deadline;
              case 1: return Clock::now() >= next_tick;
              case 2: return reader->item.has_value();
              default: return input_.ready();
            }
          },
          [&] { return sync_deadline ? std::min(*sync_deadline, next_tick) : next_tick; });
      if (src == 0) {
        // An empty advance gives the parser the current time, so it can act on its expired
        // deadline without new output. The return value replaces the old deadline, or clears it.
        shared_->with_terminal([&](term::Terminal& t, term::Processor& p) { sync_deadline = p.advance(t, {}, Clock::now()); });
        shared_->mark_changed();
      } else if (src == 1) {
        const auto now = Clock::now();
        // Late ticks are not made up: the next falls one period after this one.
        next_tick = now + t_.tick;
        // Silence counts only after this connection has seen a ping, so a server that never pings
        // is not dropped for being idle. Messages and control frames both renew last; the limit is
        // checked once per tick, so a drop can come up to about one tick late.
        if (watch->ping_seen && now - watch->last > t_.silence) co_return outcome::Dropped{};
      } else if (src == 2) {
        // The message is moved out before the slot is emptied, because the empty slot is what
        // allows the reader to store the next one.
        auto item = std::move(*reader->item);
        reader->item.reset();
        reader->reader_waker->notify();
        watch->last = Clock::now();
        if (!item) co_return outcome::Dropped{};
        WsMessage& m = *item;
        if (m.kind == WsMessage::Close) co_return outcome::Closed{m.code, std::move(m.reason)};
        // Also guarantees a first byte for the kind tests below.
        if (m.kind != WsMessage::Binary || m.data.empty()) continue;
        if (m.data[0] == '0') {
          const std::string_view bytes = std::string_view(m.data).substr(1);
          kelm::latency::mark("ws-read");
          shared_->with_terminal([&](term::Terminal& t, term::Processor& p) { sync_deadline = p.advance(t, bytes, Clock::now()); });
          kelm::latency::mark("grid");
          // True once per connection: the session counts as attached at its first output, not when
          // authentication was sent.
          if (std::exchange(first_output, false)) shared_->mark_attached();
          shared_->mark_changed();
        } else if (m.data[0] == '1') {
          shared_->title(title_from_frame(std::string_view(m.data).substr(1)));
        }
      } else {
        std::optional<SessionInput> in;
        const Recv r = take(in);
        if (is_close(in, r)) {
          (void)co_await stream->close(std::nullopt, "", t_.close);
          co_return outcome::ClosedByUser{};
        }
        if (!in) continue;
        std::string frame;
        // The first character tells the server the kind: 0 input, 1 size, 2 pause, 3 resume.
        // Typing ls is sent as 0ls.
        if (auto* b = std::get_if<si::Bytes>(&*in)) frame = "0" + b->bytes;
        else if (auto* s = std::get_if<si::SetSize>(&*in)) frame = size_frame(s->cols, s->rows);
        else if (std::holds_alternative<si::Pause>(*in)) frame = "2";
        else if (std::holds_alternative<si::Resume>(*in)) frame = "3";
        else continue;  // Reconnect while live changes nothing
        // The loop waits here for at most the send limit, and a write that fails ends the
        // connection.
        if (!co_await stream->write(true, std::move(frame), t_.send)) co_return outcome::Dropped{};
        kelm::latency::mark("ws-write");
      }
    }
  }

  std::string session_, client_;
  Connector connector_;
  std::shared_ptr<SessionShared> shared_;
  InputReceiver input_;
  SessionTimings t_;
  Strand ex_;
  std::shared_ptr<Waker> waker_;
  RaceBudget budget_;
  // Failures in a row, cleared by a Reconnect during a wait or by a connection that lasted long
  // enough.
  std::uint32_t attempt_ = 0;
  bool fresh_ = false;
  // Empty for an attempt that never went live.
  std::optional<Clock::time_point> connected_at_;
};

}  // namespace

Task<void> run_terminal_session(std::string session, std::string client, Connector connector,
                                std::shared_ptr<SessionShared> shared, InputReceiver input, SessionTimings timings) {
  // The session lives in this coroutine's frame and uses the strand the task runs on, so its
  // helpers are spawned on that same strand.
  Session s(std::move(session), std::move(client), std::move(connector), std::move(shared), std::move(input), timings,
            co_await current_strand());
  co_await s.run();
}

// Returns at once without waiting for a connection; progress and failures show up through the
// shared status.
TerminalSession start_remote_session(Connector connector, SessionOptions o, std::function<void()> wake,
                                     SessionTimings timings) {
  auto [tx, rx] = make_channel<SessionInput>();
  term::Options to;
  to.scrollback = o.scrollback;
  to.cursor_shape = o.cursor;
  auto shared = std::make_shared<SessionShared>(std::move(wake), tx, o.size, to);
  spawn_task(make_strand(),
             run_terminal_session(o.session, o.client, std::move(connector), shared, std::move(rx), timings));
  // shared received a copy of the sender above, so it and the caller feed the same receiver.
  return {shared, std::move(tx)};
}

}  // namespace varlith::core
