#pragma once
// An agent's conversation as the chat view holds it: the stream of
// /api/chat/stream and its events, the state they are applied to, older
// windows merged in, and the answers of POST /api/chat/send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/core/api.hpp"
#include "desktop/core/channel.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/records/chat.hpp"
#include "desktop/core/ws.hpp"

namespace varlith::core {

namespace chat_event {
struct Snapshot {
  chat::Snapshot snapshot;
};
struct Append {
  std::vector<chat::Message> messages;
};
struct Replace {
  std::vector<chat::Message> messages;
};
struct Turn {
  std::optional<chat::Turn> turn;  // none when the data was not a turn
};
struct Reset {
  std::string reason;
};
}  // namespace chat_event
using ChatEvent =
    std::variant<chat_event::Snapshot, chat_event::Append, chat_event::Replace, chat_event::Turn, chat_event::Reset>;

// The frame's event name (compared whole) and its data as the text it was
// sent in, so a key given twice inside still fails its record.
std::optional<ChatEvent> decode_chat_event(std::string_view name, std::string_view data);

// A stream frame split into its event name and the raw text of its data
// ("null" when absent); other keys are skipped, a key twice is an error.
struct RawFrame {
  std::string event, data;
};
json::Result<RawFrame> parse_raw_frame(std::string_view text);

// Opens the stream of a conversation within 15 s ("deadline has elapsed");
// events arrive on the receiver in the agent's order until the stream ends.
// Dropping the receiver stops the stream at its next message.
Task<Result<Receiver<ChatEvent>>> open_chat_stream(ApiTarget t, ChatRef c, std::uint32_t tail);
// The reading task of one stream (started by open_chat_stream). It stops
// reading while the events the receiver has not taken cost kStreamHeldBytes
// or more (each its message's bytes and kStreamEventCost).
inline constexpr std::size_t kStreamHeldBytes = std::size_t(16) << 20;
inline constexpr std::size_t kStreamEventCost = 512;
Task<void> chat_stream_reader(std::shared_ptr<WsStream> ws, Sender<ChatEvent> tx);
// The address of the stream: the target's base with ws or wss.
Url chat_stream_url(const ApiTarget& t, const ChatRef& c, std::uint32_t tail);

// The most messages a conversation holds, and the most bytes they cost:
// past either (with a quarter more as slack, so a storm of appends costs no
// more per message) the oldest go, and are read again as an earlier window
// when asked for. Earlier windows merge in only as far as the bounds allow.
inline constexpr std::size_t kMaxHeldMessages = 20000;
inline constexpr std::size_t kMaxHeldBytes = std::size_t(32) << 20;

// The conversation behind one chat view.
struct ChatState {
  std::vector<chat::Message> messages;
  std::optional<chat::Turn> turn;
  std::optional<std::int64_t> since, before;
  std::string agent, sessionId, unavailable, movedTo, cause;
  bool hasMore = false;
  bool took_snapshot = false;
  // Each id's first position in `messages`, so an append storm on a long
  // transcript stays linear. Kept by the functions below: change
  // `messages` only through them.
  std::unordered_map<std::string, std::size_t> ids;
  // The bytes of the held messages (message_bytes), kept with `ids`.
  std::size_t held_bytes = 0;
  // Since the last mark_seen: whether messages changed other than by new
  // ones at the end, from `appended_from` on; what shows the messages
  // builds again only from there when not.
  bool rewritten = true;
  std::size_t appended_from = 0;
};
inline void mark_seen(ChatState& s) {
  s.rewritten = false;
  s.appended_from = s.messages.size();
}
// What a message costs held: its records and their texts, as the bound on
// held bytes counts it.
std::size_t message_bytes(const chat::Message& m);
void apply_chat_event(ChatState& s, ChatEvent ev);
// An older window (GET /api/chat with before) of the same session goes ahead
// of what is held; one of another session is dropped.
void merge_older_window(ChatState& s, chat::Snapshot window);
// Copies of the messages whose offset is below the bound, in their order.
std::vector<chat::Message> messages_before(const std::vector<chat::Message>& messages, std::int64_t bound);

namespace send_outcome {
struct Delivered {
  std::optional<std::string> messageId;
};
struct NotConfirmed {
  bool working = false;
};
struct Refused {
  std::string reason, typed;
};
}  // namespace send_outcome
using SendOutcome = std::variant<send_outcome::Delivered, send_outcome::NotConfirmed, send_outcome::Refused>;
// The meaning of a POST /api/chat/send answer, or the failure's text.
std::expected<SendOutcome, std::string> read_send_answer(std::uint16_t status, const json::Value& body);

}  // namespace varlith::core
