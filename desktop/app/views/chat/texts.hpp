#pragma once
// The chat view's pure parts: the sends on their way and when the
// transcript shows them, the wording of failures and refusals, the folding
// of long texts, durations, tool glyphs, and the display rows a transcript
// flattens into. Nothing here touches the UI.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "desktop/core/error.hpp"
#include "desktop/core/records/chat.hpp"

namespace varlith::chat {

namespace cc = varlith::core::chat;

namespace send_state {
struct Sending {};
struct Sent {
  std::optional<std::string> message_id;
};
struct NotConfirmed {};
struct Queued {};
struct NotSent {
  std::string reason;
};
}  // namespace send_state
using SendState =
    std::variant<send_state::Sending, send_state::Sent, send_state::NotConfirmed, send_state::Queued, send_state::NotSent>;

struct PendingSend {
  std::uint64_t id = 0;
  std::string text;
  std::optional<std::string> after;
  SendState state;
};

struct ReplaceConfirm {
  std::string text, typed;
};

// The entries the transcript does not show yet, in their order.
std::vector<PendingSend> reconcile_pending_sends(std::vector<PendingSend> pending, const std::vector<cc::Message>& messages);
// A message's text as a sent message reads: its text blocks and commands.
std::string message_text(const cc::Message& m);
// Without leading and trailing white space (Unicode's too).
std::string_view trim(std::string_view s);

// The wording of a failed chat request.
std::string chat_error_text(const core::Error& e);
// The sentence of a refusal word of the chat service.
std::string refusal_text(std::string_view word);
// "Sending…", "Sent", … as the pending bubble's status line reads.
std::string send_state_label(const SendState& s);
std::string_view send_state_name(const SendState& s);

struct Clipped {
  std::string text;
  std::size_t total = 0;
};
Clipped clip_lines(std::string_view text, std::size_t n);
std::string format_duration_ms(std::int64_t ms);
std::int64_t now_ms();
// The age of a turn start: "just now", "{} min ago", "{} h ago", "{} d ago".
std::string turn_age(std::int64_t ts, std::int64_t now);
std::string_view tool_glyph(std::string_view name);
// A tool call's input as its box shows it.
std::string tool_input_text(const core::json::Value& v);
// Text from the agent made safe to shape: C0 and C1 controls (but tab and
// line feed) drawn as visible marks, and at most 256 KiB of it.
std::string visible_text(std::string_view text);
inline constexpr std::size_t kMaxBoxBytes = 256 * 1024;

// A display row of the transcript; indices into the messages.
enum class RowKind : std::uint8_t { TurnStart, User, Text, Thinking, ToolRun, Command, CommandOutput, Notice, Orphan };
struct Row {
  RowKind kind = RowKind::Text;
  std::size_t message = 0, block = 0;
  std::int64_t ts = 0;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // of a tool run
  std::string notice;
};
std::string_view row_kind_name(RowKind k);

// What a tool call's row shows of its result.
struct CallResult {
  std::vector<const cc::Block*> diffs;
  std::string result_message_id;
  const cc::Block* result = nullptr;
  std::size_t result_index = 0;
};

// The rows built so far and what the next message's rows depend on.
struct RowsBuild {
  std::vector<Row> rows;
  std::optional<std::string> last_turn;
  // The call ids of the results shown as orphans.
  std::unordered_set<std::string> orphan_calls;
  // The ids of the tool calls read so far, and what each call's row shows
  // of its result.
  std::unordered_set<std::string> call_ids;
  std::unordered_map<std::string, CallResult> results;
};
struct RowsChange {
  std::size_t from = 0;  // the first row that changed
  bool whole = false;    // every row was built anew
  std::vector<std::string> keys;  // row_key of each row from `from` on
};
// The rows, calls and results of messages[from…] added to a build of the
// ones before, in one reading of the messages; a call whose result was
// shown alone builds every row again. The first row that changed is the
// last one when a tool run went on.
RowsChange read_rows(const std::vector<cc::Message>& messages, std::size_t from, RowsBuild& build);
// Every row, with the ids of every call given.
std::vector<Row> build_rows(const std::vector<cc::Message>& messages, const std::unordered_set<std::string>& call_ids);
void collect_tool_call_ids(const std::vector<cc::Message>& messages, std::unordered_set<std::string>& into);
std::unordered_map<std::string, CallResult> collect_call_results(const std::vector<cc::Message>& messages);
// What names a row from one build of the rows to the next: its kind, its
// message and block, and the size of what it shows, so a row whose message
// changed is measured again.
std::string row_key(const std::vector<cc::Message>& messages, const Row& row);

// The calls a tool run shows folded: the last six.
inline constexpr std::size_t kRunShown = 6;
std::size_t hidden_calls(std::size_t n, bool unfolded);

}  // namespace varlith::chat
