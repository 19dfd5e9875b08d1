// The chat view's element tree: the explanation card, or the transcript
// with its rows, pending sends and prompt card, the not-recording banner,
// the status bar and the message box.
#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "desktop/app/shell/themes.hpp"
#include "desktop/app/views/chat/chat_view.hpp"
#include "desktop/kit/controls.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/kit/scroll.hpp"
#include "desktop/kit/theme.hpp"

namespace varlith::chat {

namespace kc = varlith::core;
using ui::px;
using ui::rems;

namespace {

constexpr float kRem = 16;  // gaps are laid out in pixels
// Command output, orphan results, tool call output and prompt detail are cut to these line counts
// before they are drawn.
constexpr std::size_t kOutputLines = 12, kCallOutputLines = 60, kDetailLines = 20;
// These limits count lines over all hunks of one diff, not per hunk.
constexpr std::size_t kDiffFolded = 12, kDiffUnfolded = 240;
// The most extra frames that one change may ask for while the view is still short of the end.
constexpr int kFollowFrames = 10;

struct Colors {
  ui::Color card, code, bubble, border, primary, body, muted, link, success, attention, error, hover;
};

// The values are matched to the fields of Colors by position, and all have the same type, so a
// swapped pair would compile and only show as wrong colours.
Colors colors_of(const kit::Theme& t) {
  return {t.secondary, t.panel, t.secondary, t.border, t.foreground, t.foreground, t.muted_foreground,
          t.link,      t.success, t.warning, t.danger, t.list_hover};
}

// Scales the alpha the colour already has: 0.12 turns an opaque colour into 12% and a half
// transparent one into 6%.
ui::Color faded(ui::Color c, float a) {
  c.a *= a;
  return c;
}

// The sides go clockwise from the top and are in rems, unlike gaps and corner radii. All four are
// replaced, so a later pad on the same element overrides an earlier one completely.
ui::StyleRefinement pad(float top, float right, float bottom, float left) {
  return [=](ui::Style& s) { s.padding = {rems(top), rems(right), rems(bottom), rems(left)}; };
}
ui::StyleRefinement margin_left(float l) {
  return [=](ui::Style& s) { s.margin.left = rems(l); };
}

// What a row's handlers need: the view's weak handle and what the frame read.
struct Frame {
  // These references are meant for building the frame only. Handlers run later, so they copy the
  // weak handle, ids or keys out of the Frame and do not hold the Frame itself.
  ui::App& app;
  ui::AppWindow& window;
  ui::WeakEntity<ChatView> weak;
  const ChatView& v;
  Colors c;
  std::string mono;
  // Width of the text column and the widest a bubble may be, in pixels; render_chat_view replaces
  // both defaults with measured values.
  float W = 760, B = 620;
  bool working = false;
  // Keyed by callId. A call with no entry has no result yet.
  const std::unordered_map<std::string, CallResult>& results;
  float line_height = 1.45f;  // relative to each text's size
};

// Text inherits its line height, so setting it once at the view's root
// reaches every row, card and bar below.
ui::StyleRefinement relative_line_height(float lh) {
  // A percentage, not a pixel height, so small captions and body text each scale from their own
  // size: 1.45 becomes 145%.
  return [lh](ui::Style& s) { s.text.line_height = ui::pct(lh * 100); };
}

template <class F>
ui::MouseListener on(const Frame& f, F fn) {
  // The handler gets the view back through the weak handle, as a mutable reference with a fresh
  // context; the Frame's view is const and belongs to the frame being built.
  return [weak = f.weak, fn](const ui::MouseEvent&, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](ChatView& v, Cx& cx) { fn(v, cx); });
  };
}
template <class F>
kit::ClickHandler on_button(const Frame& f, F fn) {
  // The same route as `on`, for kit buttons, whose click event has another type.
  return [weak = f.weak, fn](const kit::Click&, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](ChatView& v, Cx& cx) { fn(v, cx); });
  };
}

ui::Element small(std::string text, ui::Color c) {
  return ui::text(visible_text(text)).text_size(rems(0.75f)).text_color(c);
}

// A clickable line that toggles a folding key.
ui::Element toggle_line(const Frame& f, const std::string& key, std::string label, ui::Color colour) {
  // The key serves both as the element's id and as the entry in the view's expanded set. It
  // therefore has to be distinct within the view and the same from frame to frame, or the fold
  // would not be found again.
  return small(std::move(label), colour)
      .id(key)
      .cursor(ui::CursorShape::hand)
      .hover([c = f.c.primary](ui::Style& s) { s.text.color = c; })
      .on_click(on(f, [key](ChatView& v, Cx& cx) { toggle_expanded(v, key, cx); }));
}

ui::Element code_box(std::string text, const std::string& mono, ui::Color colour, const Colors& c) {
  // Indented by 1.5 rems so that it sits under a tool call's header; output_box is the version
  // without the indent.
  return ui::div()
      .bg(c.code)
      .with(margin_left(1.5f))
      .with(pad(0.25f, 0.5f, 0.25f, 0.5f))
      .rounded(0.375f * kRem)
      .child(ui::text(visible_text(text)).text_size(rems(0.75f)).font(mono).text_color(colour));
}

std::optional<ui::Element> show_all_link(const Frame& f, const kc::chat::Block& b, const std::string& message_id,
                                         std::size_t index) {
  // `clipped` comes with the block itself and is separate from the line folding done in this view,
  // so a block can show both a "more lines" line and this link.
  if (!b.clipped) return std::nullopt;
  // A size of 0 is taken as not known and leaves the count out; 5000 gives "Show all · 5000
  // characters".
  std::string label = b.size ? fmt::format("Show all · {} characters", b.size) : std::string("Show all");
  return small(std::move(label), f.c.link)
      .id(fmt::format("all-{}-{}", message_id, index))
      .cursor(ui::CursorShape::hand)
      .on_click(on(f, [message_id, index](ChatView& v, Cx& cx) { fetch_whole_block(v, message_id, index, cx); }));
}

ui::Element diff_box(const Frame& f, const kc::chat::Block& d, bool unfolded) {
  const std::size_t limit = unfolded ? kDiffUnfolded : kDiffFolded;
  ui::Element lines = ui::div().flex_col().bg(f.c.code).with(margin_left(1.5f)).with(pad(0.25f, 0.5f, 0.25f, 0.5f))
                          .rounded(0.375f * kRem).font(f.mono);
  std::size_t shown = 0, total = 0;
  // The total is taken over all hunks before drawing, because the loops below may stop early and
  // the remainder still has to be told.
  for (const auto& h : d.hunks) total += h.lines.size();
  for (const auto& h : d.hunks) {
    // Old and new line numbers advance separately. With oldStart 10 and newStart 12, the lines "
    // a", "-b", "+c", " d" are numbered 12, 11, 13, 14: a removed line shows its old number, the
    // others their new one.
    std::int64_t old_n = h.oldStart, new_n = h.newStart;
    for (const auto& line : h.lines) {
      if (shown >= limit) break;
      std::int64_t number = new_n;
      ui::Color colour = f.c.body;
      // The emptiness test guards line[0]; an empty line falls to the last branch and counts as
      // context, moving both numbers on.
      if (!line.empty() && line[0] == '+') colour = f.c.success, number = new_n++;
      else if (!line.empty() && line[0] == '-') colour = f.c.error, number = old_n++;
      else ++old_n, ++new_n;
      // The number has a fixed width so that the code starts at the same place on each line, and
      // no_wrap keeps one diff line to one row.
      lines.child(ui::div().flex_row().gap(0.5f * kRem)
                      .child(small(std::to_string(number), f.c.muted).w(px(32)))
                      .child(small(line, colour).no_wrap()));
      ++shown;
    }
    // The break inside the inner loop leaves only the current hunk; this one stops the remaining
    // hunks as well.
    if (shown >= limit) break;
  }
  ui::Element col = ui::div().flex_col().child(small(d.path, f.c.muted).with(margin_left(1.5f))).child(std::move(lines));
  // A folded diff of 30 lines shows 12 and says "18 more lines". This is plain text, not a link:
  // the limit follows the fold of the tool call above it.
  if (shown < total) col.child(small(fmt::format("{} more lines", total - shown), f.c.muted));
  return col;
}

// One tool call: a header that is always drawn, then input and output when unfolded, then the
// diffs. result is null until the call has been answered.
ui::Element render_tool_call_row(const Frame& f, const kc::chat::Message& m, const kc::chat::Block& b,
                                 const CallResult* result) {
  // The message id is part of the key, and the same key is used for the header's id, its click and
  // the lookup of the fold.
  const std::string key = fmt::format("call:{}:{}", m.id, b.callId);
  const bool unfolded = f.v.expanded.contains(key);
  const bool failed = result && result->result->isError;
  // A call that started a subagent is described by the subagent's type and description instead of
  // the block's summary.
  std::string label = m.subagent ? fmt::format("{} · {}", m.subagent->type, m.subagent->description) : b.summary;
  // The label has zero basis and zero minimum width, so in a narrow pane it shrinks to an ellipsis
  // while the glyph and the tool's name keep their room.
  ui::Element header =
      ui::div()
          .id(key)
          .flex_row()
          .items(ui::Align::center)
          .gap(0.5f * kRem)
          .with(pad(0.25f, 0.5f, 0.25f, 0.5f))
          .rounded(0.375f * kRem)
          .cursor(ui::CursorShape::hand)
          .hover([c = f.c.hover](ui::Style& s) { s.background = c; })
          .on_click(on(f, [key](ChatView& v, Cx& cx) { toggle_expanded(v, key, cx); }))
          .child(small(std::string(tool_glyph(b.name)), failed ? f.c.error : f.c.muted).w(px(14)))
          .child(small(b.name, failed ? f.c.error : f.c.primary).no_wrap())
          .child(small(label, f.c.body).font(f.mono).ellipsis().grow().shrink(1).basis(px(0)).min_w(px(0)));
  // The dots need both a missing result and a working agent, so a call that was left unanswered
  // does not look as if it were still running.
  if (!result && f.working) header.child(small(" …", f.c.muted));
  ui::Element col = ui::div().flex_col().gap(0.25f * kRem).child(std::move(header));
  if (unfolded && b.input) col.child(code_box(tool_input_text(*b.input), f.mono, f.c.body, f.c));
  // Everything below reads the result, so a call without one ends here with its header and, if
  // unfolded, its input.
  if (!result) return col;
  const auto& r = *result->result;
  if (unfolded) {
    // This second fold is keyed by the message that holds the result, not the one that holds the
    // call, so opening the full output and unfolding the call are remembered separately.
    const std::string out_key = fmt::format("full:{}:{}", result->result_message_id, result->result_index);
    const bool whole = f.v.expanded.contains(out_key);
    auto clipped = clip_lines(r.output, kCallOutputLines);
    // With 75 lines of output, the clipped text is shown with a line saying "15 more lines"; a
    // click on it adds out_key and the next frame takes r.output whole.
    std::string text = whole ? r.output : clipped.text;
    if (!text.empty()) col.child(code_box(std::move(text), f.mono, r.isError ? f.c.error : f.c.body, f.c));
    if (!whole && clipped.total > kCallOutputLines)
      col.child(toggle_line(f, out_key, fmt::format("{} more lines", clipped.total - kCallOutputLines), f.c.link)
                    .with(margin_left(0.5f)));
    if (auto link = show_all_link(f, r, result->result_message_id, result->result_index)) col.child(std::move(*link));
  }
  // Diffs are drawn even when the call is folded, so an edit can be seen without a click;
  // unfolding only raises the limit from 12 lines to 240.
  for (const auto* d : result->diffs) col.child(diff_box(f, *d, unfolded));
  return col;
}

ui::Element output_box(const Frame& f, std::string text, bool error) {
  return ui::div()
      .bg(f.c.code)
      .rounded(0.375f * kRem)
      .with(pad(0.25f, 0.5f, 0.25f, 0.5f))
      .child(ui::text(visible_text(text)).text_size(rems(0.75f)).font(f.mono).text_color(error ? f.c.error : f.c.body));
}

ui::Element render_row(const Frame& f, const Row& row) {
  const auto& messages = f.v.conversation.messages;
  // Rows hold indices into the message list, not pointers, so they fit only the messages they were
  // built from; refresh_rows has to run before any row is drawn. This lookup happens for every
  // kind, so row.message must be in range even for rows that do not use it.
  const auto& m = messages[row.message];
  switch (row.kind) {
    case RowKind::TurnStart:
      // The age is worked out from the current time on each draw, so it moves on only when the
      // view is drawn again.
      return ui::div().flex_row().justify(ui::Justify::center).with(pad(0.5f, 0, 0, 0))
          .child(small(turn_age(row.ts, now_ms()), f.c.muted));
    // A message's text blocks are joined into one bubble with line breaks and its images are only
    // counted. Two texts "a" and "b" with one image give "a", "b" and "▣ image".
    case RowKind::User: {
      std::string text;
      std::size_t images = 0;
      for (const auto& b : m.blocks) {
        // The separator is chosen before the append, so no line break is put in front of the first
        // text that has content.
        if (b.type == "text") text += (text.empty() ? "" : "\n") + b.text;
        else if (b.type == "image") ++images;
      }
      ui::Element bubble = ui::div().flex_col().max_w(px(f.B)).with(pad(0.5f, 0.75f, 0.5f, 0.75f)).rounded(0.5f * kRem)
                               .bg(f.c.bubble);
      if (!text.empty()) bubble.child(ui::text(visible_text(text)).text_size(rems(0.875f)).text_color(f.c.primary));
      if (images) bubble.child(small(images == 1 ? std::string("▣ image") : fmt::format("▣ {} images", images), f.c.body));
      return ui::div().flex_row().justify(ui::Justify::end).child(std::move(bubble));
    }
    case RowKind::Text: {
      const auto& b = m.blocks[row.block];
      // The Markdown id names pane, message and block, so several text blocks in one message stay
      // distinct elements. An error colours all text of its message.
      ui::Element col = ui::div().flex_col().w(px(f.W)).text_size(rems(0.875f))
                            .text_color(m.error ? f.c.error : f.c.primary)
                            .child(kit::Markdown(fmt::format("chat-{}-{}-{}", f.v.pane_key, m.id, row.block),
                                                 visible_text(b.text))
                                       .selectable()
                                       .render(f.window));
      if (auto link = show_all_link(f, b, m.id, row.block)) col.child(std::move(*link));
      return col;
    }
    case RowKind::Thinking: {
      // The block index is in the key because a message may hold more than one thinking block,
      // each with its own fold.
      const std::string key = fmt::format("think:{}:{}", m.id, row.block);
      bool open = f.v.expanded.contains(key);
      ui::Element col = ui::div().flex_col().gap(0.25f * kRem)
                            .child(toggle_line(f, key, open ? "▾ Thinking" : "▸ Thinking", f.c.muted));
      if (open) col.child(small(m.blocks[row.block].text, f.c.body).with(pad(0, 0, 0, 0.75f)));
      return col;
    }
    case RowKind::ToolRun: {
      // calls holds pairs of message index and block index, as a run can span messages. It must
      // not be empty: the first pair is read without a test.
      const auto& first = messages[row.calls[0].first].blocks[row.calls[0].second];
      // Named after the first call, so the fold survives when further calls are added to the end
      // of the run.
      const std::string key = fmt::format("run:{}", first.callId);
      std::size_t hidden = hidden_calls(row.calls.size(), f.v.expanded.contains(key));
      ui::Element col = ui::div().flex_col().gap(0.125f * kRem);
      if (hidden) col.child(toggle_line(f, key, fmt::format("▸ {} earlier tool calls", hidden), f.c.muted));
      // Starts after the hidden calls, so the ones left out are the earliest and the latest stay
      // in view.
      for (std::size_t i = hidden; i < row.calls.size(); ++i) {
        const auto& cm = messages[row.calls[i].first];
        const auto& cb = cm.blocks[row.calls[i].second];
        // A missing entry becomes a null pointer, which render_tool_call_row takes as not answered
        // yet.
        auto it = f.results.find(cb.callId);
        col.child(render_tool_call_row(f, cm, cb, it == f.results.end() ? nullptr : &it->second));
      }
      return col;
    }
    case RowKind::Command: {
      const auto& b = m.blocks[row.block];
      // The name "!" keeps a space before its text, as in "! ls". Other names stand alone when
      // there is no text, and are otherwise followed by a space and the text.
      std::string text = b.name == "!" ? fmt::format("! {}", b.text) : b.text.empty() ? b.name : b.name + " " + b.text;
      return ui::div().flex_row().justify(ui::Justify::end).child(
          ui::div().with(pad(0.125f, 0.5f, 0.125f, 0.5f)).rounded(0.375f * kRem).border(1, f.c.border)
              .child(small(text, f.c.body).font(f.mono)));
    }
    case RowKind::CommandOutput: {
      const auto& b = m.blocks[row.block];
      const std::string key = fmt::format("out:{}:{}", m.id, row.block);
      bool whole = f.v.expanded.contains(key);
      // With 20 lines and a limit of 12 the link says "8 more lines"; it is left out when the
      // output is short enough or already open.
      auto clipped = clip_lines(b.text, kOutputLines);
      ui::Element col = ui::div().flex_col().child(output_box(f, whole ? b.text : clipped.text, b.isError));
      if (!whole && clipped.total > kOutputLines)
        col.child(toggle_line(f, key, fmt::format("{} more lines", clipped.total - kOutputLines), f.c.link));
      if (auto link = show_all_link(f, b, m.id, row.block)) col.child(std::move(*link));
      return col;
    }
    // A result drawn without its call. It is cut to the same limit as command output, but reads
    // b.output where that reads b.text.
    case RowKind::Orphan: {
      const auto& b = m.blocks[row.block];
      return output_box(f, clip_lines(b.output, kOutputLines).text, b.isError);
    }
    // The one kind that leaves the switch instead of returning, to be drawn by the lines after it.
    case RowKind::Notice: break;
  }
  // Called once for each side, since an element is moved into its parent and cannot be added
  // twice.
  auto rule = [&] { return ui::div().grow().h(px(1)).bg(f.c.border); };
  return ui::div().flex_row().items(ui::Align::center).gap(0.5f * kRem).child(rule()).child(small(row.notice, f.c.muted))
      .child(rule());
}

struct CardText {
  std::string title, body;
};
CardText card_text(const ChatView& v) {
  const auto& u = v.conversation.unavailable;
  // Has to come before the general "no-transcript" case, which would otherwise catch subagents
  // too.
  if (u == "no-transcript" && v.subagent)
    return {"No conversation to show",
            "Claude Code has not kept this subagent's conversation. What it did shows in its parent's conversation and terminal."};
  if (u == "no-transcript")
    return {"No conversation yet",
            "kelm has not found this agent's transcript. It turns up once the agent's hooks report it (kelm hooks install)."};
  if (u == "unsupported-agent")
    return {"No chat for this agent", fmt::format("kelm reads Claude Code's and Codex's conversations; this is {}.",
                                                  v.conversation.agent.empty() ? "another" : v.conversation.agent)};
  if (u == "no-agent") return {"No agent here", "Nothing runs in this pane that kelm knows as an agent."};
  if (u == "moved") return {"The conversation moved", fmt::format("Another pane ({}) has it now.", v.conversation.movedTo)};
  // A code not listed above becomes the body of the card, so it can at least be read.
  // "not-recording" does not come here from card_title, which lets the transcript show instead.
  return {"No chat", u};
}

ui::Element explanation_card(const Frame& f) {
  auto text = card_text(f.v);
  ui::Element col = ui::div().flex_col().items(ui::Align::center).gap(0.5f * kRem)
                        .child(ui::text(visible_text(text.title)).id("chat-card-title").text_color(f.c.primary))
                        .child(ui::text(visible_text(text.body)).id("chat-card-body").text_size(rems(0.875f)).text_color(f.c.body).max_w(px(420)));
  // A subagent's card has no terminal button. For the others the view only emits OpenTerminal and
  // leaves the opening to whoever listens.
  if (!f.v.subagent)
    col.child(kit::Button("open-term").label("Open terminal")
                  .on_click(on_button(f, [](ChatView&, Cx& cx) { cx.emit(OpenTerminal{}); }))
                  .render(f.app));
  // The card is returned in place of the usual root, so it must grow to fill the pane and set the
  // line height itself.
  return ui::div().id("chat-card").grow().basis(px(0)).min_h(px(0)).bg(f.c.card).flex_col().items(ui::Align::center)
      .justify(ui::Justify::center).with(relative_line_height(f.line_height)).child(std::move(col));
}

std::string banner_text(const ChatView& v) {
  std::string out;
  std::tm tm{};
  // `since` is in milliseconds and is cut to whole seconds; the 0 is only a filler, as the next
  // test checks `since` again.
  std::time_t secs = v.conversation.since ? std::time_t(*v.conversation.since / 1000) : 0;
  // If the time cannot be converted, localtime_r returns null and the wording without a time is
  // used.
  if (v.conversation.since && localtime_r(&secs, &tm)) {
    // "%H:%M" needs five characters and the terminator, so eight bytes are enough.
    char hm[8];
    std::strftime(hm, sizeof hm, "%H:%M", &tm);
    out = fmt::format("Not recording since {} — this agent stopped writing its conversation, so nothing after that can be shown.", hm);
  } else {
    out = "Not recording — this agent stopped writing its conversation, so nothing after that can be shown.";
  }
  // The cause is added in brackets to either wording.
  if (!v.conversation.cause.empty()) out += fmt::format(" ({})", v.conversation.cause);
  return out;
}

// The display rows and call results of the messages as they are now; the
// transcript's keys follow them, so the rows that stayed keep their heights.
// New messages at the end build only their own rows, unless one of them
// holds the call of a result shown alone above.
void refresh_rows(ChatView& v) {
  // Called at the start of every render; equal revisions mean the rows already match the messages
  // and nothing is rebuilt.
  if (v.rows_rev == v.messages_rev) return;
  v.rows_rev = v.messages_rev;
  auto& c = v.conversation;
  const auto& messages = c.messages;
  std::size_t from = c.appended_from;
  // An index past the end cannot be continued from, and rewritten messages make the earlier rows
  // stale. Both start again at 0 with an empty RowsBuild, since read_rows otherwise continues from
  // what is in it.
  if (c.rewritten || from > messages.size()) {
    from = 0;
    v.row_build = RowsBuild{};
  }
  RowsChange change = read_rows(messages, from, v.row_build);
  std::vector<std::string> keys;
  keys.reserve(change.keys.size() + 2);
  // The list has one item before the rows and one after them. These keys must keep the order in
  // which render_item hands out items: head, rows, tail.
  if (change.whole) keys.emplace_back("head");
  for (auto& key : change.keys) keys.push_back(std::move(key));
  keys.emplace_back("tail");
  if (change.whole) v.transcript->set(std::move(keys));
  else v.transcript->set_from(1 + change.from, std::move(keys));
  // Comes last, after appended_from and rewritten have been used.
  kc::mark_seen(c);
}

// The first row: the loading line, the earlier messages control or the
// start of the conversation.
ui::Element list_head(const Frame& f) {
  const ChatView& v = f.v;
  // Tested first, because before loading an empty message list and an unset hasMore say nothing
  // about the conversation.
  if (!v.loaded) return ui::text("Loading the conversation…").text_size(rems(0.875f)).text_color(f.c.muted);
  if (v.conversation.hasMore)
    return ui::div().id("more").flex_row().justify(ui::Justify::center).with(pad(0.125f, 0.5f, 0.125f, 0.5f))
        .rounded(0.375f * kRem).cursor(ui::CursorShape::hand)
        .hover([c = f.c.hover](ui::Style& s) { s.background = c; })
        .on_click(on(f, [](ChatView& self, Cx& c) { load_earlier_messages(self, c); }))
        .child(small(v.loading_earlier ? "Loading…" : "Earlier messages", f.c.body));
  if (!v.conversation.messages.empty())
    return ui::div().flex_row().justify(ui::Justify::center).child(small("The start of the conversation", f.c.muted));
  // The head's key is in the list whether or not there is something to say, so an empty element
  // stands in for it.
  return ui::div();
}

// The last row: the pending sends, then the prompt card.
ui::Element transcript_tail(const Frame& f, const std::string& typed, bool has_text, const agents::Prompt* prompt) {
  const ChatView& v = f.v;
  ui::App& app = f.app;
  ui::Element column = ui::div().flex_col().gap(0.5f * kRem);
  // The padding is added only when there is something to show, so an empty tail leaves no extra
  // gap.
  if (!v.pending_sends.empty() || prompt) column.with([](ui::Style& s) { s.padding.top = rems(0.5f); });
  for (const auto& p : v.pending_sends) {
    ui::Element status = ui::div().flex_row().gap(0.5f * kRem);
    // Muted is the colour for any send state not named below.
    ui::Color colour = f.c.muted;
    if (std::holds_alternative<send_state::NotConfirmed>(p.state)) colour = f.c.attention;
    else if (std::holds_alternative<send_state::Queued>(p.state)) colour = f.c.body;
    else if (std::holds_alternative<send_state::NotSent>(p.state)) colour = f.c.error;
    status.child(small(send_state_label(p.state), colour));
    // Only a send that failed offers actions. The id is copied for the handlers, as p refers to an
    // entry that may be gone by the time of the click.
    if (std::holds_alternative<send_state::NotSent>(p.state)) {
      std::uint64_t id = p.id;
      status.child(small("Send again", f.c.link).id(fmt::format("again-{}", id)).cursor(ui::CursorShape::hand)
                       .on_click(on(f, [id](ChatView& self, Cx& c) { send_again(self, id, c); })));
      status.child(small("Dismiss", f.c.muted).id(fmt::format("dismiss-{}", id)).cursor(ui::CursorShape::hand)
                       .hover([c = f.c.body](ui::Style& s) { s.text.color = c; })
                       .on_click(on(f, [id](ChatView& self, Cx& c) { dismiss_send(self, id, c); })));
    }
    column.child(ui::div().flex_col().items(ui::Align::end).gap(0.125f * kRem)
                     .child(ui::div().id(fmt::format("pending-{}", p.id)).max_w(px(f.B))
                                .with(pad(0.5f, 0.75f, 0.5f, 0.75f)).rounded(0.5f * kRem)
                                .border(1, f.c.border, ui::BorderStyle::dashed)
                                .child(ui::text(visible_text(p.text)).text_size(rems(0.875f)).text_color(f.c.primary)))
                     .child(std::move(status)));
  }
  if (prompt) {
    ui::Element card = ui::div().flex_col().gap(0.5f * kRem).p(rems(0.75f)).rounded(0.5f * kRem)
                           .border(1, f.c.attention).bg(f.c.code);
    card.child(small(fmt::format("Waiting for you · {}", prompt->title.empty() ? "The agent is asking" : prompt->title),
                     f.c.attention));
    if (!prompt->question.empty())
      card.child(ui::text(visible_text(prompt->question)).text_size(rems(0.875f)).text_color(f.c.primary));
    if (!prompt->detail.empty()) card.child(code_box(clip_lines(prompt->detail, kDetailLines).text, f.mono, f.c.body, f.c));
    // None or one question can be answered on the card; from two on, the user is sent to the
    // terminal.
    if (prompt->questions.size() < 2) {
      if (!prompt->options.empty()) {
        ui::Element buttons = ui::div().flex_row().flex_wrap().gap(0.5f * kRem);
        for (std::size_t i = 0; i < prompt->options.size(); ++i) {
          const auto& o = prompt->options[i];
          // With "yes" typed, the second option, if it takes input, reads "2. … (with what's
          // typed)" and answers ChoiceWithText{1, "yes"}: labels count from one, answers from
          // zero. An option that takes no input ignores the text.
          bool with = o.input && has_text;
          std::string label = with ? fmt::format("{} (with what's typed)", o.label) : o.label;
          PromptAnswer answer = with ? PromptAnswer(prompt_answer::ChoiceWithText{i, std::string(trim(typed))})
                                     : PromptAnswer(prompt_answer::Choice{i});
          // The prompt's id is in the button's id, so a button of the next prompt is not taken for
          // the same one. All options are disabled while the view is busy.
          buttons.child(kit::Button(fmt::format("opt-{}-{}", prompt->id, i))
                            .label(visible_text(fmt::format("{}. {}", i + 1, label)))
                            .variant(i == 0 ? kit::Variant::primary : kit::Variant::plain)
                            .disabled(v.busy)
                            .on_click(on_button(f, [id = prompt->id, answer](ChatView& self, Cx& c) {
                              answer_prompt(self, id, answer, c);
                            }))
                            .render(app));
        }
        card.child(std::move(buttons));
      } else if (prompt->allowText) {
        card.child(small("Type the answer below, then:", f.c.body));
        card.child(kit::Button("answer-text").label("Answer").variant(kit::Variant::primary)
                       .disabled(v.busy || !has_text)
                       .on_click(on_button(f, [id = prompt->id](ChatView& self, Cx& c) {
                         // Read at the click, so it is the text as it stands then; the option
                         // buttons above carry the text from when their frame was built.
                         std::string text(trim(self.input.read(c.app()).text()));
                         answer_prompt(self, id, prompt_answer::Text{std::move(text)}, c);
                       }))
                       .render(app));
      }
    } else {
      card.child(small(fmt::format("{} questions: answer them in the terminal.", prompt->questions.size()), f.c.body));
      card.child(kit::Button("answer-term").label("Open terminal")
                     .on_click(on_button(f, [](ChatView&, Cx& c) { c.emit(OpenTerminal{}); }))
                     .render(app));
    }
    column.child(std::move(card));
  }

  return column;
}

// In pixels, how far below the visible edge a part may begin and still be built.
constexpr float kPartsSlack = 32;

// After the layout of the view's root: learns where its parts lie with all
// of them built, and which begin above the bottom edge of what shows; says
// whether the frame must be built again.
bool settle_parts(ShownParts& k, const ui::Element& root) {
  const auto& parts = root.children;
  const std::size_t all = k.all, built = k.built;
  // Expects one child for each built part, plus the filler box when some were left out. Any other
  // count does not belong to this record, so nothing is learned from it.
  if (parts.size() != built + (built < all ? 1 : 0)) return false;
  const float top = root.bounds.y;
  // Bounds and clip share one coordinate system, so part positions are compared with edge
  // directly. Only the stored spans are made relative to the root's top, so that they still hold
  // when the pane moves.
  const float edge = root.scroll_handle->clip.y + root.scroll_handle->clip.h;
  auto span_of = [&](std::size_t i) {
    const ui::Rect& b = parts[i].bounds;
    return std::pair{b.y - top, b.y + b.h - top};
  };
  // Asks for one more build with every part in it. With built equal to all and nothing stood in,
  // the next pass takes the recording branch and returns false, so this does not repeat.
  auto whole = [&] {
    k.shown = all;
    k.stand_in = false;
    return true;
  };
  // Only a frame with all real parts may record spans. A frame with a placeholder is instead
  // checked against the earlier record.
  if (built == all && !k.stood_in) {
    k.spans.clear();
    for (std::size_t i = 0; i < all; i++) k.spans.push_back(span_of(i));
  } else {
    for (std::size_t i = 0; i < built; i++) {
      auto [from, to] = span_of(i);
      // A part that moved or changed height by more than a hundredth of a pixel makes the record
      // useless, as the parts left out may now belong in view. spans has an entry for each part
      // here, because render_chat_view leaves parts out only when the sizes match.
      if (std::abs(from - k.spans[i].first) > 0.01f || std::abs(to - k.spans[i].second) > 0.01f) return whole();
    }
    // The box standing for the parts not built begins inside what shows.
    if (built < all && parts[built].bounds.y < edge) return whole();
  }
  // Built also while a little below the edge, so a pane that grows by
  // less than that from one frame to the next (a divider dragged, a window
  // resized) does not build its frame twice.
  std::size_t needed = 0;
  // Parts go from top to bottom, so the last one that begins above the limit sets the count. With
  // the edge at 600 and parts at 0, 560, 620 and 640, the limit is 632 and three are needed.
  for (std::size_t i = 0; i < built; i++)
    if (parts[i].bounds.y < edge + kPartsSlack) needed = i + 1;
  k.shown = needed;
  // A transcript recorded with no height is replaced by an empty box in the next frame, which
  // saves building its list.
  k.stand_in = k.transcript < all && k.spans[k.transcript].second - k.spans[k.transcript].first <= 0;
  // The frame just laid out already covers what shows; the new counts serve the next one.
  return false;
}

}  // namespace

// Gives the text and a colour role. A stream notice goes before the agent's state, and the
// conversation's own turn is used only when there is no agent pane.
std::pair<std::string, std::string> status_word(const ChatView& v) {
  if (v.stream_notice) return {*v.stream_notice, "attention"};
  if (const auto& a = v.agent_pane) {
    if (a->state == "done")
      return {a->lastTurnMs ? fmt::format("Done in {}", format_duration_ms(*a->lastTurnMs)) : "Done", "success"};
    if (a->state == "error") return {"Stopped with an error", "error"};
    if (a->state == "waiting") return {"Waiting for you", "attention"};
    if (a->state == "working") {
      // The turn's own start is preferred to the time the state began. Values below 1 mean no
      // time, and if both are missing the text is just "Working".
      std::int64_t start = a->turn && a->turn->startedAt >= 1 ? a->turn->startedAt : a->since;
      return {start >= 1 ? fmt::format("Working · {}", format_duration_ms(now_ms() - start)) : "Working", "link"};
    }
    return {"Idle", "muted"};
  }
  if (const auto& t = v.conversation.turn) {
    if (t->state == "interrupted") return {"Interrupted", "muted"};
    if (t->state == "working") return {"Working", "link"};
    // Any turn that is neither interrupted nor working counts as done.
    return {"Done", "success"};
  }
  return {"", "muted"};
}

std::string name_line(const ChatView& v) {
  if (v.subagent) return fmt::format("subagent of {} · read only", v.pane_key);
  const std::string& agent = v.agent_pane && !v.agent_pane->agent.empty() ? v.agent_pane->agent : v.conversation.agent;
  return fmt::format("{} · {}", agent, v.pane_key);
}

std::optional<std::string> card_title(const ChatView& v) {
  // No title means the transcript is drawn. "not-recording" is left out because its messages can
  // still be read, with a banner above them.
  if (v.loaded && !v.conversation.unavailable.empty() && v.conversation.unavailable != "not-recording")
    return card_text(v).title;
  return std::nullopt;
}

ui::Element render_chat_view(const ChatViewEntity& e, ui::AppWindow& window) {
  ui::App& app = window.app();
  return e.update(app, [&](ChatView& v, Cx& cx) -> ui::Element {
    const kit::Theme& t = kit::theme(app);
    // Must come first: the rows, their count and the call results used below all depend on it.
    refresh_rows(v);
    // The width of the last layout, less 16 pixels on each side for the padding of the rows.
    float laid = v.scroll_handle.bounds().w - 32;
    // 700 gives a column of 700 and bubbles of 620; 500 gives 500 for both. Above 760, or at 100
    // and below as before the first layout, the column is 760.
    float W = laid > 100 && laid <= 760 ? laid : 760;
    Frame f{app, window, cx.weak_entity(), v, colors_of(t), settings(app).fontFamily, W, std::min(W, 620.f),
            is_working(v), v.row_build.results, settings(app).lineHeight};
    if (card_title(v)) return explanation_card(f);

    // Keeps the elapsed time in the status moving. Each tick clears the flag and asks for a
    // redraw, which sets the next tick, so the chain ends by itself once the agent stops working.
    // The flag prevents a second timer when other changes redraw in between.
    if (v.agent_pane && v.agent_pane->state == "working" && !v.tick_pending) {
      v.tick_pending = true;
      v.tick = v.exec->after(std::chrono::seconds(1), [app = &app, weak = cx.weak_entity()] {
        weak.update(*app, [](ChatView& self, Cx& c) {
          self.tick_pending = false;
          c.notify();
        });
      });
    }

    const std::string typed = v.input.read(app).text();
    const bool has_text = !trim(typed).empty();
    // Points into the view's agent pane and serves this frame only; handlers copy the prompt's id.
    const agents::Prompt* prompt = v.agent_pane && v.agent_pane->prompt ? &*v.agent_pane->prompt : nullptr;

    const std::size_t n = v.row_build.rows.size();
    auto render_item = [&](std::size_t i) -> std::optional<ui::Element> {
      // Item 0 is the head, 1 to n are rows, so row i - 1, and n + 1 is the tail, matching the
      // keys set in refresh_rows.
      if (i == 0) return list_head(f).with(pad(0.75f, 1, 0, 1));
      if (i <= n) return ui::div().flex_col().with(pad(0.5f, 1, 0, 1)).child(render_row(f, v.row_build.rows[i - 1]));
      return transcript_tail(f, typed, has_text, prompt).with(pad(0, 1, 0.75f, 1));
    };
    // Rows added while the view is at the end keep it there; a view not
    // laid out yet, or short of the end, is taken there.
    v.transcript->state().set_follow_bottom(v.follow);
    if (v.follow && (v.scroll_handle.bounds().h <= 0 || v.scroll_handle.offset().y < v.scroll_handle.max_offset().y - 1))
      v.scroll_handle.scroll_to_bottom();

    // The parts this frame builds, as the last layout found them.
    ShownParts& k = *v.parts;
    const bool banner = v.loaded && v.conversation.unavailable == "not-recording";
    // The transcript and the status bar are always counted; the banner and the message box depend
    // on the view. With both there are four parts, for a subagent without a banner two.
    const std::size_t all = (banner ? 1 : 0) + 2 + (v.subagent ? 0 : 1);
    // The later parts are found from this index: the status bar is one after it, the message box
    // two.
    k.transcript = banner ? 1 : 0;
    // A focused message box is built wherever it lies: the keys typed go to it.
    const bool typing = !v.subagent && window.is_focused(v.input.read(app).focus_handle());
    // Spans recorded for another number of parts, as when the banner has just appeared, are not
    // used, and everything is built.
    k.built = k.spans.size() == all && !typing ? std::min(k.shown, all) : all;
    k.all = all;
    // Tells settle_parts that this frame holds a placeholder, so that it does not record the
    // placeholder's position as the transcript's.
    k.stood_in = k.stand_in && k.spans.size() == all && k.built > k.transcript;
    // Whether part i is built.
    auto builds = [&](std::size_t i) { return i < k.built; };

    ui::Element root = ui::div().flex_col().grow().basis(px(0)).min_h(px(0)).bg(t.background)
                           .with(relative_line_height(f.line_height));
    if (!k.settle) {
      k.settle = std::make_shared<ui::ScrollHandle::State>();
      // Set up once and kept with the parts. The hook is owned by ShownParts, so it holds only a
      // weak pointer back; a shared one would form a cycle and neither would be freed.
      k.settle->settle = [weak = std::weak_ptr<ShownParts>(v.parts)](const ui::Element& el) {
        auto kept = weak.lock();
        return kept ? settle_parts(*kept, el) : false;
      };
    }
    // Lets the layout of the root call settle_parts, which also reads the visible area from this
    // handle. Children must be added in the order banner, transcript, status, message box, filler,
    // as they are found by position.
    root.scroll_handle = k.settle;
    // The line is cut with an ellipsis in a narrow pane, so the tooltip carries the full text.
    if (banner && builds(0)) {
      std::string text = banner_text(v);
      root.child(ui::div().id("chat-not-recording").with(pad(6 / kRem, 12 / kRem, 6 / kRem, 12 / kRem))
                     .bg(faded(f.c.attention, 0.12f))
                     .tooltip([text](ui::AppWindow&) { return ui::text(text).p(px(6)); })
                     .child(small(text, f.c.attention).ellipsis()));
    }
    // A transcript with no height shows none of its rows: its place is
    // held as the scroll area lays out.
    if (k.stood_in)
      root.child(ui::div().id(fmt::format("chat-scroll-{}", v.pane_key)).flex_col().overflow_hidden().grow().basis(px(0))
                     .min_h(px(0)));
    else if (builds(k.transcript))
      root.child(kit::ScrollArea(fmt::format("chat-scroll-{}", v.pane_key), v.scroll_handle)
                     .viewport(ui::list(window, fmt::format("chat-rows-{}", v.pane_key), v.transcript->state(), render_item)
                                   .size(ui::pct(100), ui::pct(100)))
                     .on_wheel([weak = cx.weak_entity()](ui::Point d, ui::EventContext& ecx) {
                       weak.update(ecx.app, [&](ChatView& self, Cx& c) { on_transcript_wheel(self, d.y, c); });
                     })
                     .render(app)
                     .grow()
                     .basis(px(0))
                     .min_h(px(0)));

    auto [word, role] = status_word(v);
    // "muted" and any role not listed here end as the muted colour.
    ui::Color state = role == "attention" ? f.c.attention : role == "success" ? f.c.success : role == "error" ? f.c.error
                      : role == "link"    ? f.c.link : f.c.muted;
    if (builds(k.transcript + 1))
      root.child(ui::div().id("chat-status").flex_row().items(ui::Align::center).gap(0.5f * kRem)
                     .with(pad(0.25f, 1, 0.25f, 1)).with([c = f.c.border](ui::Style& s) {
                       s.border.top = 1;
                       s.border_color = c;
                     })
                     .child(ui::div().size(px(7), px(7)).rounded(3.5f).bg(state))
                     .child(small(word, state).id("chat-state"))
                     .child(small(v.agent_pane ? v.agent_pane->title : std::string(), f.c.muted).ellipsis().shrink(1).min_w(px(0)))
                     .child(small(name_line(v), f.c.muted).id("chat-name")));

    if (!v.subagent && builds(k.transcript + 2)) {
      ui::Element area = ui::div().flex_col().gap(0.25f * kRem).with(pad(0.25f, 1, 0.75f, 1));
      // The user has to decide here whether to replace what was typed at the computer; both
      // buttons go to confirm_replace, with true or false.
      if (v.replace_confirm)
        area.child(ui::div().id("replace-confirm").flex_col().gap(0.25f * kRem).p(rems(0.5f)).rounded(0.375f * kRem)
                       .border(1, f.c.border)
                       .child(small("Replace what's typed at the computer?", f.c.primary))
                       .child(small(v.replace_confirm->typed, f.c.body))
                       .child(ui::div().flex_row().gap(0.5f * kRem)
                                  .child(kit::Button("replace").label("Replace").variant(kit::Variant::primary)
                                             .on_click(on_button(f, [](ChatView& self, Cx& c) { confirm_replace(self, true, c); }))
                                             .render(app))
                                  .child(kit::Button("keep").label("Cancel")
                                             .on_click(on_button(f, [](ChatView& self, Cx& c) { confirm_replace(self, false, c); }))
                                             .render(app))));
      // A click on the note clears it and redraws.
      if (v.error)
        area.child(small(*v.error, f.c.attention).id("note").cursor(ui::CursorShape::hand)
                       .on_click(on(f, [](ChatView& self, Cx& c) {
                         self.error.reset();
                         c.notify();
                       })));
      // One place for two buttons. Stop shows only while the agent works, no prompt is open and
      // nothing is typed; the first typed character other than blanks brings Send back. With a
      // prompt open, Send is there but disabled, as answers go through the prompt's card.
      ui::Element button = !prompt && !has_text && f.working
                               ? kit::Button("stop").label("Stop").variant(kit::Variant::danger)
                                     .disabled(v.busy || !v.can_type)
                                     .on_click(on_button(f, [](ChatView& self, Cx& c) { stop_agent(self, c); }))
                                     .render(app)
                               : kit::Button("send").label("Send").variant(kit::Variant::primary)
                                     .disabled(prompt || !has_text)
                                     .on_click(on_button(f, [](ChatView& self, Cx& c) { send_message(self, false, std::nullopt, c); }))
                                     .render(app);
      // Aligned at the lower edge, so the button stays at the bottom when the input grows taller.
      area.child(ui::div().flex_row().items(ui::Align::end).gap(0.5f * kRem)
                     .child(kit::TextInput::render(v.input, window, "chat-input").grow().basis(px(0)).min_w(px(0)))
                     .child(std::move(button)));
      root.child(std::move(area));
    }
    if (k.built < all) {
      // The room of the parts not built, so those built lay out as with them.
      const float from = k.built ? k.spans[k.built - 1].second : k.spans[0].first;
      // If the parts end at 30, 500, 524 and 600 and three are built, the box is 600 - 524 = 76
      // high. It may not shrink, or the transcript would take its room and move the parts below.
      root.child(ui::div().h(px(std::max(0.0f, k.spans.back().second - from))).shrink(0));
    }

    if (v.follow) {
      // Each new change gets a full count of follow frames again.
      if (v.follow_change != v.changes) v.follow_change = v.changes, v.follow_frames = 0;
      // Rows may turn out taller once laid out, leaving the view short of the end, so another
      // frame is requested. The cap keeps a view that never gets there from redrawing without end.
      if (v.scroll_handle.offset().y < v.scroll_handle.max_offset().y - 1 && v.follow_frames < kFollowFrames) {
        ++v.follow_frames;
        window.refresh();
      }
    }
    return root;
  });
}

}  // namespace varlith::chat
