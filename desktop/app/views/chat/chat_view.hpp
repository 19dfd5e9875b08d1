#pragma once
// One coding agent's conversation as chat, in a pane in place of its
// terminal: an agent view follows a pane's agent (sending, stopping,
// answering its questions), a subagent view shows one subagent's
// conversation read only. The view keeps its copy of the conversation
// current through two long-lived UI tasks and answers its controls with one
// job each; results reach it only through its weak handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "desktop/kit/keyed_rows.hpp"
#include "desktop/app/views/chat/jobs.hpp"
#include "desktop/app/views/chat/texts.hpp"
#include "desktop/core/chat.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/kit/text_input.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::chat {

namespace agents = varlith::core::agents;

// Asks the owner to show the pane's terminal again.
struct OpenTerminal {};


// What of the view a pane too short for it builds. Laid out with all of
// them built, its parts (the banner, the transcript, the status bar, the
// message box) tell where they lie from the view's top; a frame then builds
// only the parts that begin above the bottom edge of what shows, holds the
// room of the rest with one box, and stands an empty box in for a
// transcript laid out with no height. After each layout `settle` checks that
// the parts built lie where they did and that the box hides nothing that
// shows, else the frame is built again whole at once. A frame of many small
// panes would otherwise build, lay out and free more than it shows.
struct ShownParts {
  std::vector<std::pair<float, float>> spans;  // each part's top and bottom, from the view's top
  std::size_t all = 0, built = 0, shown = 0;
  std::size_t transcript = 0;  // which part the transcript is
  bool stand_in = false, stood_in = false;
  std::shared_ptr<ui::ScrollHandle::State> settle;
};

struct ChatView {
  // The conversation fields, kept by the core's merge.
  core::ChatState conversation;
  bool loaded = false;
  std::optional<agents::AgentPane> agent_pane;
  std::string pane_key;
  std::optional<std::string> subagent;
  core::Connector connector;
  bool can_type = false;
  std::vector<PendingSend> pending_sends;
  std::uint64_t next_send_id = 1;
  std::optional<ReplaceConfirm> replace_confirm;
  std::optional<std::string> error, stream_notice;
  bool busy = false, loading_earlier = false, follow = true;
  std::set<std::string> expanded;
  ui::Entity<kit::TextInput> input;
  // The transcript is a list that builds only the rows in view: the list
  // head, the display rows, then the pending sends and the prompt card.
  // The rows keep their measured heights; the scroll handle is the list's.
  std::shared_ptr<KeyedRows> transcript = std::make_shared<KeyedRows>(48);
  ui::ScrollHandle scroll_handle = transcript->handle();
  // Bumped by every change of `conversation.messages`; the display rows and
  // the call results (which point into the messages) are built again from
  // the messages only when it moved.
  std::uint64_t messages_rev = 0, rows_rev = ~std::uint64_t(0);
  RowsBuild row_build;
  std::vector<ui::Task> tasks;
  std::vector<ui::Subscription> subscriptions;

  ui::Executor* exec = nullptr;
  // The one pending refresh tick while the agent works.
  ui::Timer tick;
  bool tick_pending = false;
  // Frames asked for while following the end, per change of the view.
  std::uint64_t changes = 0, follow_change = 0;
  int follow_frames = 0;
  std::shared_ptr<ShownParts> parts = std::make_shared<ShownParts>();
};
using Cx = ui::Context<ChatView>;
using ChatViewEntity = ui::Entity<ChatView>;

bool agent_pane_eq(const std::optional<agents::AgentPane>& a, const std::optional<agents::AgentPane>& b);

// The agent view refreshes its agent's record only while `window` is the
// active window (never without one).
ChatViewEntity new_chat_view_for_agent(core::Connector connector, std::string pane_key, bool can_type, bool streams,
                                       agents::AgentPane agent_pane, ui::App& app, ui::Executor& exec,
                                       ui::AppWindow* window);
ChatViewEntity new_chat_view(core::Connector connector, std::string pane_key, std::string subagent, bool streams,
                             ui::App& app, ui::Executor& exec);

void focus_input(const ChatViewEntity& v, ui::AppWindow& window);
void toggle_expanded(ChatView& v, const std::string& key, Cx& cx);
void set_agent(ChatView& v, std::optional<agents::AgentPane> record, Cx& cx);
void apply_update(ChatView& v, core::ChatEvent update, Cx& cx);
// The feed's update steps.
void on_agent_fetched(ChatView& v, std::optional<agents::AgentPane> record, Cx& cx);
void on_stream_connected(ChatView& v, Cx& cx);
void on_stream_update(ChatView& v, core::ChatEvent update, Cx& cx);
void on_stream_lost(ChatView& v, Cx& cx);
// None: the poll ended without an answer.
void on_chat_polled(ChatView& v, std::optional<core::Result<core::chat::Snapshot>> answer, Cx& cx);

// The person's actions.
void send_message(ChatView& v, bool replace, std::optional<std::string> text, Cx& cx);
void stop_agent(ChatView& v, Cx& cx);
void answer_prompt(ChatView& v, std::string prompt_id, PromptAnswer answer, Cx& cx);
void load_earlier_messages(ChatView& v, Cx& cx);
void fetch_whole_block(ChatView& v, std::string message_id, std::size_t index, Cx& cx);
void send_again(ChatView& v, std::uint64_t id, Cx& cx);
void dismiss_send(ChatView& v, std::uint64_t id, Cx& cx);
void confirm_replace(ChatView& v, bool replace, Cx& cx);
// A wheel turn over the transcript, in pixels (positive toward the start).
void on_transcript_wheel(ChatView& v, float dy, Cx& cx);

// The applying halves of the actions, for results that came back.
void apply_send_outcome(ChatView& v, std::uint64_t id, const std::string& text,
                        std::optional<core::Result<core::SendOutcome>> outcome, Cx& cx);
void apply_stop_result(ChatView& v, std::optional<core::Result<void>> result, Cx& cx);
void apply_answer_result(ChatView& v, bool with_text, std::optional<core::Result<void>> result, Cx& cx);
void apply_earlier_page(ChatView& v, std::optional<core::Result<core::chat::Snapshot>> page, Cx& cx);
void apply_whole_block(ChatView& v, const std::string& message_id, std::size_t index,
                       std::optional<core::Result<core::chat::Block>> block, Cx& cx);

// Whether the agent works: its record's state, else the snapshot's turn.
bool is_working(const ChatView& v);

// The status bar's state word and its colour role ("attention", "success",
// "error", "link", "muted"), its name line, and the explanation card's title
// when the card shows in place of the conversation.
std::pair<std::string, std::string> status_word(const ChatView& v);
std::string name_line(const ChatView& v);
std::optional<std::string> card_title(const ChatView& v);

// The view's element tree; it keeps the transcript at its end while it
// follows and starts the refresh tick while the agent works.
ui::Element render_chat_view(const ChatViewEntity& v, ui::AppWindow& window);

}  // namespace varlith::chat
