/*
 * Turns the text frames of a conversation's socket into typed events, folds events into a
 * ChatState, and reads the answer to a sent message. open_chat_stream connects and starts
 * chat_stream_reader, which passes frames through parse_raw_frame and decode_chat_event into a
 * bounded channel. apply_chat_event and merge_older_window change the state on the other side.
 * Code that changes the message list has to leave `ids` and `held_bytes` matching it, since
 * upserts, trimming and merging trust both.
 */
#include "desktop/core/chat.hpp"

#include <unordered_set>

#include "desktop/core/log.hpp"

namespace varlith::core {

namespace {
// A missing `messages` reads as an empty list, so `{}` still makes an event, while one message
// without an id fails the whole record.
struct Msgs {
  std::vector<chat::Message> messages;
};
struct Reason {
  std::string reason;
};
}  // namespace

}  // namespace varlith::core

namespace varlith::core::json {
// A specialization has to sit in a namespace that encloses its template, so varlith::core is
// closed above and opened again below.
template <>
struct Decl<varlith::core::Msgs> {
  static constexpr std::string_view name = "Msgs";
  static constexpr auto fields = std::tuple{field("messages", &varlith::core::Msgs::messages)};
};
template <>
struct Decl<varlith::core::Reason> {
  static constexpr std::string_view name = "Reason";
  static constexpr auto fields = std::tuple{field("reason", &varlith::core::Reason::reason)};
};
}  // namespace varlith::core::json

namespace varlith::core {

json::Result<RawFrame> parse_raw_frame(std::string_view text) {
  json::Reader r(text);
  RawFrame f;
  bool have_event = false, have_data = false;
  if (r.peek_ws() != '{') return json::fail(r.peek_error("expected a frame object"));
  auto st = r.read_map([&](std::string_view key) -> json::Status {
    if (key == "event") {
      if (have_event) return json::fail(json::custom("duplicate field `event`"));
      have_event = true;
      return json::read_text(r, f.event);
    }
    if (key == "data") {
      if (have_data) return json::fail(json::custom("duplicate field `data`"));
      have_data = true;
      r.peek_ws();
      // The peek moves past whitespace first, so the slice starts at the value's first character
      // and ends where skip_value stopped.
      std::size_t from = r.index();
      if (auto s = r.skip_value(); !s) return s;
      f.data.assign(text.substr(from, r.index() - from));
      return {};
    }
    return r.skip_value();
  });
  if (!st) return json::fail(r.fix(st.error()));
  // peek_ws is negative at the end of the text, so whitespace may follow the closing brace but
  // `{"event":"a"} x` fails.
  if (r.peek_ws() >= 0) return json::fail(r.peek_error("trailing characters"));
  if (!have_event) return json::fail(json::custom("missing field `event`"));
  if (!have_data) f.data = "null";
  return f;
}

std::optional<ChatEvent> decode_chat_event(std::string_view name, std::string_view data) {
  if (name == "turn") {
    auto t = json::parse<chat::Turn>(data);
    // A turn that does not parse still becomes an event, and applying it clears the held turn. The
    // other kinds give nullopt instead, which leaves the state as it was.
    return chat_event::Turn{t ? std::optional<chat::Turn>(std::move(*t)) : std::nullopt};
  }
  if (name == "snapshot") {
    auto s = json::parse<chat::Snapshot>(data);
    if (!s) return std::nullopt;
    return chat_event::Snapshot{std::move(*s)};
  }
  if (name == "append" || name == "replace") {
    auto m = json::parse<Msgs>(data);
    if (!m) return std::nullopt;
    if (name == "append") return chat_event::Append{std::move(m->messages)};
    return chat_event::Replace{std::move(m->messages)};
  }
  if (name == "reset") {
    auto r = json::parse<Reason>(data);
    if (!r) return std::nullopt;
    return chat_event::Reset{std::move(r->reason)};
  }
  return std::nullopt;
}

Url chat_stream_url(const ApiTarget& t, const ChatRef& c, std::uint32_t tail) {
  Url u = join_api_path(t, "/api/chat/stream");
  Query q = chat_query_pairs(c);
  q.emplace_back("tail", std::to_string(tail));
  u.query = form_encode(q);
  // Any base scheme other than https gives ws.
  u.scheme = t.base.scheme == "https" ? "wss" : "ws";
  return u;
}

// The target and the reference are taken by value because the coroutine suspends: its frame must
// own them after the caller's own are gone.
Task<Result<Receiver<ChatEvent>>> open_chat_stream(ApiTarget t, ChatRef c, std::uint32_t tail) {
  WsConnectOptions o;
  // std::get throws when the alternative is not CookieAuth, so a third kind of auth would need its
  // own branch here.
  if (auto* tok = std::get_if<TokenAuth>(&t.auth)) o.headers.emplace_back("x-varlith-token", tok->token);
  else o.headers.emplace_back("cookie", std::get<CookieAuth>(t.auth).cookie);
  // The socket's own limit stands behind the call's, so the call's text wins.
  o.limit = std::chrono::seconds(16);
  auto ws = co_await within(std::chrono::seconds(15), ws_connect(chat_stream_url(t, c, tail), std::move(o)));
  // Two layers can fail: the outer one when the 15 s run out, the inner one when the connect
  // itself fails. Hence two checks here and the double dereference below.
  if (!ws) co_return fail("deadline has elapsed");
  if (!*ws) co_return fail(ws->error());
  auto [tx, rx] = make_channel<ChatEvent>();
  // On the strand the socket was opened on, so its reads and the close
  // never run beside another of its handlers; nobody waits for the task.
  spawn_task(co_await current_strand(), chat_stream_reader(std::move(**ws), std::move(tx)));
  co_return std::move(rx);
}

Task<void> chat_stream_reader(std::shared_ptr<WsStream> ws, Sender<ChatEvent> tx) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) break;
    if (tx.closed()) break;
    // A frame that is not text, does not parse or decodes to nothing is passed over and the stream
    // goes on. A failed read, a closed channel or a failed send leaves the loop.
    if (m->kind != WsMessage::Text) continue;
    auto f = parse_raw_frame(m->data);
    if (!f) continue;
    auto ev = decode_chat_event(f->event, f->data);
    if (!ev) continue;
    // What the view has not taken yet holds the socket's reading, so a view
    // whose thread is busy keeps a bounded backlog and the agent's side waits.
    if (!co_await tx.send_within(std::move(*ev), m->data.size() + kStreamEventCost, kStreamHeldBytes)) break;
  }
  (void)co_await ws->close(std::nullopt, "", std::chrono::seconds(2));
  // The close may fail or use up its 2 s; its result is ignored and the abort follows either way.
  ws->abort();
}

std::vector<chat::Message> messages_before(const std::vector<chat::Message>& messages, std::int64_t bound) {
  // Looks at the whole list rather than stopping at the first offset past the bound, so order does
  // not matter: offsets 10, 30, 20 with bound 25 give 10 and 20.
  std::vector<chat::Message> out;
  for (const auto& m : messages)
    if (m.offset < bound) out.push_back(m);
  return out;
}

namespace {

void reindex(ChatState& s) {
  s.ids.clear();
  s.held_bytes = 0;
  for (std::size_t i = 0; i < s.messages.size(); ++i) {
    // emplace leaves an existing key alone, so of ids a, b, a the index keeps a at 0. The bytes of
    // both copies still count.
    s.ids.emplace(s.messages[i].id, i);
    s.held_bytes += message_bytes(s.messages[i]);
  }
}

// The oldest messages past the bounds go; what is kept starts a window
// whose earlier messages can be asked for again. The newest always stays.
void keep_bounded(ChatState& s) {
  const bool over_count = s.messages.size() > kMaxHeldMessages + kMaxHeldMessages / 4;
  const bool over_bytes = s.held_bytes > kMaxHeldBytes + kMaxHeldBytes / 4;
  if (!over_count && !over_bytes) return;
  // Trimming starts above 25000 messages or 40 MiB but goes down to 20000 and 32 MiB: at 25001
  // messages, 5001 go. The bytes loop below also runs when only the count was exceeded.
  std::size_t drop = over_count ? s.messages.size() - kMaxHeldMessages : 0, bytes = s.held_bytes;
  for (std::size_t i = 0; i < drop; ++i) bytes -= message_bytes(s.messages[i]);
  while (drop + 1 < s.messages.size() && bytes > kMaxHeldBytes) bytes -= message_bytes(s.messages[drop++]);
  // Reached when a single message is over the byte ceiling by itself; it stays and the state is
  // left untouched.
  if (drop == 0) return;
  s.messages.erase(s.messages.begin(), s.messages.begin() + std::ptrdiff_t(drop));
  // Erasing at the front shifts the positions, so appended_from no longer marks the same message.
  s.rewritten = true;
  s.hasMore = true;
  s.before = s.messages.front().offset;
  reindex(s);
}

void take_snapshot(ChatState& s, chat::Snapshot snap) {
  // Compared before sessionId is overwritten below. An empty session id never matches, so such a
  // snapshot replaces the list.
  const bool same_session = s.took_snapshot && !snap.sessionId.empty() && snap.sessionId == s.sessionId;
  const bool available = snap.unavailable.empty() || snap.unavailable == "not-recording";
  if (same_session && available && !snap.messages.empty()) {
    // The snapshot decides from its first offset on: held 100, 150, 200, 250 and a snapshot of
    // 200, 260 give 100, 150, 200, 260. When older messages are kept, hasMore and before stay too,
    // as they describe the start of the older part.
    auto kept = messages_before(s.messages, snap.messages.front().offset);
    if (kept.empty()) {
      s.hasMore = snap.hasMore;
      s.before = snap.before;
    }
    for (auto& m : snap.messages) kept.push_back(std::move(m));
    s.messages = std::move(kept);
  } else {
    s.messages = std::move(snap.messages);
    s.hasMore = snap.hasMore;
    s.before = snap.before;
  }
  s.since = snap.since;
  s.turn = std::move(snap.turn);
  s.agent = std::move(snap.agent);
  s.sessionId = std::move(snap.sessionId);
  s.unavailable = std::move(snap.unavailable);
  s.movedTo = std::move(snap.movedTo);
  s.cause = std::move(snap.cause);
  s.took_snapshot = true;
  s.rewritten = true;
  // Must come before keep_bounded, which decides by held_bytes.
  reindex(s);
  keep_bounded(s);
}

void upsert(ChatState& s, std::vector<chat::Message> msgs) {
  for (auto& m : msgs) {
    // The position offered is where push_back would put the message. For a known id, emplace
    // changes nothing and returns the position already held.
    auto [it, fresh] = s.ids.emplace(m.id, s.messages.size());
    // Counted before the message is moved from, while its texts are still there.
    s.held_bytes += message_bytes(m);
    if (fresh) {
      s.messages.push_back(std::move(m));
    } else {
      s.held_bytes -= message_bytes(s.messages[it->second]);
      // Positions from appended_from on are built again anyway; a change before it has to be
      // flagged. With appended_from at 4, replacing position 3 sets the flag and replacing
      // position 4 does not.
      if (it->second < s.appended_from) s.rewritten = true;
      s.messages[it->second] = std::move(m);
    }
  }
  keep_bounded(s);
}

}  // namespace

void apply_chat_event(ChatState& s, ChatEvent ev) {
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, chat_event::Snapshot>) take_snapshot(s, std::move(e.snapshot));
        else if constexpr (std::is_same_v<E, chat_event::Append> || std::is_same_v<E, chat_event::Replace>)
          upsert(s, std::move(e.messages));
        else if constexpr (std::is_same_v<E, chat_event::Turn>) s.turn = std::move(e.turn);
        else {
          // A reset empties the conversation; whether one was ever shown stays.
          ChatState empty;
          empty.took_snapshot = s.took_snapshot;
          // These two reasons leave the conversation merely empty; any other, such as
          // "no-transcript", is kept as the cause of its being unavailable.
          if (e.reason != "rewritten" && e.reason != "switched") empty.unavailable = std::move(e.reason);
          s = std::move(empty);
        }
      },
      std::move(ev));
}

void merge_older_window(ChatState& s, chat::Snapshot window) {
  if (window.sessionId != s.sessionId) return;
  // Of a window past the bounds only its newest part comes in; the rest
  // stays to be asked for again.
  std::size_t room = kMaxHeldMessages + kMaxHeldMessages / 4, bytes = s.held_bytes;
  // The sizes are unsigned, so the comparison keeps a full list from wrapping around to a huge
  // room. With 24990 held, room is 10.
  room = room > s.messages.size() ? room - s.messages.size() : 0;
  // Walks from the window's newest message backwards; `from` ends at the first one taken. Messages
  // already held use up room here as well, though they are left out below.
  std::size_t from = window.messages.size();
  while (from > 0 && room > 0) {
    std::size_t b = message_bytes(window.messages[from - 1]);
    if (bytes + b > kMaxHeldBytes + kMaxHeldBytes / 4) break;
    bytes += b;
    --room;
    --from;
  }
  std::vector<chat::Message> merged;
  for (std::size_t i = from; i < window.messages.size(); ++i)
    if (!s.ids.contains(window.messages[i].id)) merged.push_back(std::move(window.messages[i]));
  for (auto& m : s.messages) merged.push_back(std::move(m));
  s.messages = std::move(merged);
  s.rewritten = true;
  // No keep_bounded here: the intake already respects its ceilings, and trimming would drop the
  // older messages just merged.
  reindex(s);
  // The whole window came in, so its own start applies. If part did, the next request begins
  // before the first one taken; if nothing fitted, hasMore and before stay as they were.
  if (from == 0) {
    s.hasMore = window.hasMore;
    s.before = window.before;
  } else if (from < window.messages.size()) {
    s.hasMore = true;
    s.before = window.messages[from].offset;
  }
}

namespace {
// The texts of a value and a few bytes for each of its parts (depth is
// bounded by the reader).
std::size_t value_bytes(const json::Value& v) {
  std::size_t n = sizeof(json::Value);
  if (auto* s = v.string()) n += s->size();
  else if (auto* a = v.array())
    for (const auto& x : *a) n += value_bytes(x);
  else if (auto* o = v.object())
    for (const auto& [k, x] : *o) n += k.size() + value_bytes(x);
  return n;
}
}  // namespace

// Counts text lengths, not allocated capacity. upsert subtracts this value again on a replace, so
// a held message edited in place would put held_bytes off.
std::size_t message_bytes(const chat::Message& m) {
  std::size_t n = sizeof m + m.id.size() + m.role.size() + m.agent.size() + (m.turn ? m.turn->size() : 0);
  for (const auto& b : m.blocks) {
    n += sizeof b + b.type.size() + b.text.size() + b.name.size() + b.callId.size() + b.summary.size() + b.output.size() +
         b.path.size();
    if (b.input) n += value_bytes(*b.input);
    for (const auto& h : b.hunks)
      for (const auto& l : h.lines) n += l.size();
  }
  return n;
}

std::expected<SendOutcome, std::string> read_send_answer(std::uint16_t status, const json::Value& body) {
  auto text_of = [&](std::string_view key) -> std::string {
    const json::Value* v = body.find(key);
    return v && v->string() ? *v->string() : std::string();
  };
  auto is_true = [&](std::string_view key) {
    const json::Value* v = body.find(key);
    // Only a JSON true counts: `"delivered":"unknown"` is not a delivery and ends as NotConfirmed.
    return v && std::holds_alternative<bool>(v->v) && std::get<bool>(v->v);
  };
  if (status == 200) {
    if (is_true("delivered")) {
      send_outcome::Delivered d;
      if (const json::Value* id = body.find("messageId"); id && id->string()) d.messageId = *id->string();
      return d;
    }
    return send_outcome::NotConfirmed{is_true("working")};
  }
  if (status == 409) {
    const json::Value* e = body.find("error");
    // Compared exactly; a 409 with any other error goes on to the failure texts below.
    if (e && e->string() && *e->string() == "refused") return send_outcome::Refused{text_of("reason"), text_of("typed")};
  }
  // The first of the two that is a string wins, so a reason of 3 beside the error "bad body" gives
  // "bad body".
  for (auto key : {"reason", "error"})
    if (const json::Value* v = body.find(key); v && v->string()) return std::unexpected(*v->string());
  return std::unexpected("HTTP " + std::to_string(status));
}

}  // namespace varlith::core
