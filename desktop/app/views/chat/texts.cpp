/*
 * Turns a chat transcript into what the view shows: flat display rows with keys, and the wording,
 * clipping and ages around them. For a growing transcript read_rows hands the new messages to
 * add_rows, which appends rows, ties results to their calls and makes each key with row_key. The
 * RowsBuild passed in carries the state from one read to the next, so messages have to arrive in
 * order, each batch starting where the last one ended. Sends still on their way are matched
 * against the same messages by id or by trimmed text.
 */
#include "desktop/app/views/chat/texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>

namespace varlith::chat {

namespace {

// The length of a white space character at the start of s (0 when none):
// ASCII's and the Unicode spaces a pasted message brings.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // size() counts UTF-8 bytes, so a match gives 2 for U+00A0 and U+0085 and 3 for the others.
  static constexpr std::array<std::string_view, 8> wide = {"\u00a0", "\u1680", "\u2028", "\u2029",
                                                           "\u202f", "\u205f", "\u3000", "\u0085"};
  for (auto w : wide)
    if (s.starts_with(w)) return w.size();
  if (s.size() >= 3 && c == 0xe2 && (unsigned char)s[1] == 0x80 && (unsigned char)s[2] >= 0x80 &&
      (unsigned char)s[2] <= 0x8a)
    return 3;  // U+2000 to U+200A
  return 0;
}
// Asks space_at about the last 1, 2 and 3 bytes in turn. The match has to fill the whole tail: in
// "a b" the tail " b" starts with a space of 1 byte, not 2, so nothing is cut. A trailing U+3000
// is found at the third try.
std::size_t space_before(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes and lives no longer than they do. Text of white
// space alone is used up by the first loop and comes back empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before(s)) s.remove_suffix(n);
  return s;
}

// Rebuilds what was typed, so that it can be compared with a pending send. A command "!" with text
// "ls" gives "!ls", "/model" with "x" gives "/model x", and a command without text gives its bare
// name. Other block types add nothing.
std::string message_text(const cc::Message& m) {
  std::string out;
  for (const auto& b : m.blocks) {
    if (b.type == "text") out += b.text;
    else if (b.type == "command") {
      if (b.name == "!") out += "!" + b.text;
      else out += b.text.empty() ? b.name : b.name + " " + b.text;
    }
  }
  return out;
}

std::vector<PendingSend> reconcile_pending_sends(std::vector<PendingSend> pending, const std::vector<cc::Message>& messages) {
  std::erase_if(pending, [&](const PendingSend& p) {
    // A known message id settles it at once. When the id is not in the transcript yet, the
    // comparison by text below still gets its turn.
    if (auto* s = std::get_if<send_state::Sent>(&p.state); s && s->message_id)
      for (const auto& m : messages)
        if (m.id == *s->message_id) return true;
    std::size_t from = 0;
    // Only messages behind the one named by `after` count, so an older message with the same words
    // does not end a new send. If that message is not in the list, the entry stays pending;
    // without `after` the search starts at the first message.
    if (p.after) {
      auto it = std::find_if(messages.begin(), messages.end(), [&](const cc::Message& m) { return m.id == *p.after; });
      if (it == messages.end()) return false;
      from = std::size_t(it - messages.begin()) + 1;
    }
    const std::string_view want = trim(p.text);
    // The trimmed view points into the temporary from message_text, which lives until the
    // comparison is done. Keeping the view in a variable would leave it dangling.
    for (std::size_t i = from; i < messages.size(); ++i)
      if (messages[i].role != "assistant" && trim(message_text(messages[i])) == want) return true;
    return false;
  });
  return pending;
}

std::string chat_error_text(const core::Error& e) {
  // Only these statuses have wording of their own; another status, or an error without one, shows
  // the error's whole chain.
  if (e.status) {
    if (*e.status == 404 || *e.status == 405) return "this machine's kelm has no chat yet (`kelm upgrade` there)";
    if (*e.status == 401) return "signed out of that machine";
    if (*e.status == 403) return "this link can only watch";
  }
  return e.chain();
}

std::string refusal_text(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table = {{
      {"gone", "The pane is gone."},
      {"moved", "The conversation moved to another pane."},
      {"sending", "Still typing the last message. Try again in a moment."},
      {"no-input", "The agent's input box is not on screen (a menu or dialog is open). Look in the terminal."},
      {"no-agent", "No agent runs in this pane now."},
      {"prompt-pending", "The agent is asking something: answer it above first."},
      {"unsupported-agent", "This agent cannot be typed into from chat."},
  }};
  for (auto& [w, s] : table)
    if (w == word) return std::string(s);
  // A word the table lacks is shown as it came, so a new refusal still reaches the user: "busy"
  // reads "Not sent: busy".
  return fmt::format("Not sent: {}", word);
}

std::string send_state_label(const SendState& s) {
  return std::visit(
      [](auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, send_state::Sending>) return "Sending…";
        else if constexpr (std::is_same_v<V, send_state::Sent>) return "Sent";
        else if constexpr (std::is_same_v<V, send_state::NotConfirmed>) return "Not confirmed · check the terminal";
        else if constexpr (std::is_same_v<V, send_state::Queued>) return "Queued · the agent takes it after this turn";
        else return fmt::format("Not sent · {}", v.reason);
      },
      s);
}

std::string_view send_state_name(const SendState& s) {
  // Indexed by the variant's position, so the names must keep the order of the alternatives in
  // SendState.
  static constexpr std::array<std::string_view, 5> names = {"Sending", "Sent", "NotConfirmed", "Queued", "NotSent"};
  return names[s.index()];
}

// Keeps the first n lines but counts them all, so a caller can tell how many are left out:
// "a\nb\n" with n = 1 gives the text "a" and a total of 2. A final line feed opens no further
// line, and empty text has a total of 0.
Clipped clip_lines(std::string_view text, std::size_t n) {
  Clipped out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A carriage return is dropped only as part of a CRLF ending; one at the very end of the text,
    // with no line feed after it, stays.
    std::size_t line_end = end > at && text[end - 1] == '\r' && nl != std::string_view::npos ? end - 1 : end;
    if (out.total < n) {
      if (out.total) out.text += '\n';
      out.text.append(text.substr(at, line_end - at));
    }
    ++out.total;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string format_duration_ms(std::int64_t ms) {
  // A negative duration counts as 0 s. The larger units drop the smallest part: 3,725,000 ms is
  // 3725 s and reads "1h 2m", without the 5 seconds.
  std::int64_t s = std::max<std::int64_t>(ms / 1000, 0);
  if (ms < 60'000) return fmt::format("{}s", s);
  if (ms < 3'600'000) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

std::int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::max<std::int64_t>(ms, 0);
}

std::string turn_age(std::int64_t ts, std::int64_t now) {
  // A start later than `now`, as when two clocks differ, gives a negative age and so reads "just
  // now". Division rounds down: 90 minutes is "1 h ago".
  std::int64_t age = now - ts;
  if (age < 60'000) return "just now";
  if (age < 3'600'000) return fmt::format("{} min ago", age / 60'000);
  if (age < 86'400'000) return fmt::format("{} h ago", age / 3'600'000);
  return fmt::format("{} d ago", age / 86'400'000);
}

std::string_view tool_glyph(std::string_view name) {
  // The prefix is tested before the table, whose names must match whole and in the same case.
  if (name.starts_with("mcp__")) return "⧉";
  struct Kind {
    std::string_view glyph;
    std::initializer_list<std::string_view> names;
  };
  static const std::array<Kind, 8> kinds = {{
      {"▤", {"Read", "View", "read_file", "NotebookRead"}},
      {"⌕", {"Grep", "Glob", "Search", "ToolSearch", "grep_files"}},
      {"☰", {"LS", "list_dir"}},
      {"$", {"Bash", "shell", "Monitor", "KillBash", "KillShell", "BashOutput", "local_shell", "write_stdin", "exec_command"}},
      {"✎", {"Edit", "Write", "MultiEdit", "apply_patch", "NotebookEdit"}},
      {"◇", {"Task", "Agent"}},
      {"◎", {"WebFetch", "WebSearch", "web_search"}},
      {"☑", {"TodoWrite", "TaskCreate", "TaskUpdate", "update_plan"}},
  }};
  for (auto& k : kinds)
    for (auto n : k.names)
      if (n == name) return k.glyph;
  return "•";
}

// A string is shown bare and an object as one "key: value" line per member, with only the values
// that are not strings written as JSON: {"path":"a","limit":5} becomes "path: a" and "limit: 5".
// Anything else is JSON as a whole.
std::string tool_input_text(const core::json::Value& v) {
  auto compact = [](const core::json::Value& x) {
    std::string s;
    core::json::write_value(s, x);
    return s;
  };
  if (auto* s = v.string()) return *s;
  if (auto* o = v.object()) {
    std::string out;
    for (const auto& [k, x] : *o) {
      if (!out.empty()) out += '\n';
      out += k + ": " + (x.string() ? *x.string() : compact(x));
    }
    return out;
  }
  return compact(v);
}

std::string visible_text(std::string_view text) {
  bool cut = false;
  if (text.size() > kMaxBoxBytes) {
    // text[end] exists because the text is longer than the limit. Stepping back over continuation
    // bytes (binary 10xxxxxx) puts the cut at the start of a character, so none is split.
    std::size_t end = kMaxBoxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\t' || c == '\n') out += char(c);
    else if (c < 0x20) {
      // The control pictures block: U+2400 plus the code.
      out += "\xe2\x90";
      // Escape, 0x1b, becomes the bytes e2 90 9b, which is U+241B. A carriage return is drawn as a
      // mark too, since only tab and line feed pass above.
      out += char(0x80 + c);
    } else if (c == 0x7f) out += "\u2421";
    else if (c == 0xc2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 && (unsigned char)text[i + 1] <= 0x9f) {
      out += "\ufffd";
      // The C1 control takes two bytes in UTF-8; its second byte is skipped here, or it would
      // follow the replacement mark as a stray byte.
      ++i;
    } else out += char(c);
  }
  if (cut) out += fmt::format("\n… cut here: the text is longer than {} KiB", kMaxBoxBytes / 1024);
  return out;
}

std::string_view row_kind_name(RowKind k) {
  // Indexed by the enum's value, so the order must follow RowKind.
  static constexpr std::array<std::string_view, 9> names = {"turn",    "user",   "text",   "thinking", "tools",
                                                            "command", "output", "notice", "orphan"};
  return names[std::size_t(k)];
}

void collect_tool_call_ids(const std::vector<cc::Message>& messages, std::unordered_set<std::string>& into) {
  for (const auto& m : messages)
    for (const auto& b : m.blocks)
      if (b.type == "tool_call") into.insert(b.callId);
}

namespace {

// Adds the rows of messages[from…]; `known` holds the id of every call, or
// is null to take the calls as they are read. Sets `late_call` when a call
// comes whose result was already shown alone. The keys of the rows that
// changed go to `keys` (when given), each made as its row is done, while
// its message is at hand.
std::size_t add_rows(const std::vector<cc::Message>& messages, std::size_t from, RowsBuild& build,
                     const std::unordered_set<std::string>* known, bool& late_call, std::vector<std::string>* keys) {
  auto& rows = build.rows;
  auto& last_turn = build.last_turn;
  // A reference, not a copy: without `known`, the ids inserted further down count at once for the
  // results that follow.
  const auto& call_ids = known ? *known : build.call_ids;
  // Index of the first row that is new or changed. It starts just past the old rows and steps back
  // by one only when a new call joins a tool run that was already the last row: with 10 old rows,
  // from 10 to 9.
  std::size_t touched = rows.size();
  from = std::min(from, messages.size());
  // Most messages give one row: room for them at once, in steps that
  // still double, so a conversation read whole does not move its rows
  // again and again and one message more does not move them all.
  if (const std::size_t want = rows.size() + (messages.size() - from); want > rows.capacity())
    rows.reserve(std::max(want, 2 * rows.capacity()));
  if (keys) keys->reserve(messages.size() - from + 1);
  if (from == 0 && build.results.empty()) {
    build.results.reserve(messages.size() / 2);
    if (!known) build.call_ids.reserve(messages.size() / 2);
  }
  // The last row is done once another comes; a tool run may go on before.
  auto done = [&] {
    // A tool run's key includes its number of calls, so it can be made only when the run has
    // ended. An old last row that did not change lies before `touched` and gets no key.
    if (keys && !rows.empty() && rows.size() - 1 >= touched) keys->push_back(row_key(messages, rows.back()));
  };
  auto push = [&](Row r) {
    done();
    rows.push_back(std::move(r));
  };
  auto notice = [&](std::size_t mi, std::size_t bi, const cc::Block& b) {
    if (b.type == "interrupted") push({RowKind::Notice, mi, bi, 0, {}, "Interrupted"});
    else if (b.type == "compacted") push({RowKind::Notice, mi, bi, 0, {}, "Conversation compacted"});
  };
  for (std::size_t mi = from; mi < messages.size(); ++mi) {
    const auto& m = messages[mi];
    if (m.role == "user") {
      if (m.turn != last_turn) {
        // The turn is noted even when the message has no time, so a later message of the same turn
        // does not open it again.
        last_turn = m.turn;
        if (m.ts) push({RowKind::TurnStart, mi, 0, *m.ts, {}, {}});
      }
      // One row stands for all text and images of the message. Commands and then notices follow
      // it, whatever their order among the blocks.
      if (std::any_of(m.blocks.begin(), m.blocks.end(), [](auto& b) { return b.type == "text" || b.type == "image"; }))
        push({RowKind::User, mi, 0, 0, {}, {}});
      for (std::size_t bi = 0; bi < m.blocks.size(); ++bi)
        if (m.blocks[bi].type == "command") push({RowKind::Command, mi, bi, 0, {}, {}});
      for (std::size_t bi = 0; bi < m.blocks.size(); ++bi) notice(mi, bi, m.blocks[bi]);
      continue;
    }
    if (m.role == "tool") {
      // Gathered before the results are read, because each result of the message gets all its
      // diffs, also those that stand after it. These are pointers into the messages and hold only
      // while the blocks stay in place.
      std::vector<const cc::Block*> diffs;
      for (const auto& b : m.blocks)
        if (b.type == "diff") diffs.push_back(&b);
      for (std::size_t bi = 0; bi < m.blocks.size(); ++bi) {
        const auto& b = m.blocks[bi];
        if (b.type != "tool_result") continue;
        if (!b.callId.empty()) build.results[b.callId] = CallResult{diffs, m.id, &b, bi};
        // A result whose call is known gets no row, so it does not break a tool run: call, result,
        // call ends as one row with two calls. A result without an id has no call to be found by
        // and always stands alone.
        if (!b.callId.empty() && call_ids.contains(b.callId)) continue;
        if (!b.callId.empty()) build.orphan_calls.insert(b.callId);
        push({RowKind::Orphan, mi, bi, 0, {}, {}});
      }
      continue;
    }
    for (std::size_t bi = 0; bi < m.blocks.size(); ++bi) {
      const auto& b = m.blocks[bi];
      if (b.type == "text") push({RowKind::Text, mi, bi, 0, {}, {}});
      else if (b.type == "reasoning") push({RowKind::Thinking, mi, bi, 0, {}, {}});
      else if (b.type == "tool_call") {
        if (!known) {
          if (build.orphan_calls.contains(b.callId)) late_call = true;
          build.call_ids.insert(b.callId);
        }
        if (!rows.empty() && rows.back().kind == RowKind::ToolRun) {
          touched = std::min(touched, rows.size() - 1);
          rows.back().calls.emplace_back(mi, bi);
        } else {
          push({RowKind::ToolRun, mi, bi, 0, {{mi, bi}}, {}});
        }
      } else if (b.type == "compacted" || b.type == "interrupted") notice(mi, bi, b);
      else if (b.type == "command") push({RowKind::Command, mi, bi, 0, {}, {}});
      else if (b.type == "command_output") push({RowKind::CommandOutput, mi, bi, 0, {}, {}});
    }
  }
  done();
  return touched;
}

}  // namespace

// `build` must hold exactly the messages before `from`, so a start at 0 needs an empty build;
// otherwise rows would be added twice.
RowsChange read_rows(const std::vector<cc::Message>& messages, std::size_t from, RowsBuild& build) {
  bool late_call = false;
  RowsChange change;
  change.from = add_rows(messages, from, build, nullptr, late_call, &change.keys);
  change.whole = from == 0;
  if (!late_call) return change;
  // Its result's row goes, and it may have come after other calls: every
  // row again, with every call known now.
  std::unordered_set<std::string> ids = std::move(build.call_ids);
  // The ids were moved out first because this reset clears everything. With them as `known`, the
  // second pass finds the call of the early result and makes no orphan row for it.
  build = RowsBuild{};
  change = RowsChange{0, true, {}};
  add_rows(messages, 0, build, &ids, late_call, &change.keys);
  // A pass that is given `known` records no ids itself, so they go back for the next read to build
  // on.
  build.call_ids = std::move(ids);
  return change;
}

std::vector<Row> build_rows(const std::vector<cc::Message>& messages, const std::unordered_set<std::string>& call_ids) {
  RowsBuild b;
  bool late_call = false;
  add_rows(messages, 0, b, &call_ids, late_call, nullptr);
  return std::move(b.rows);
}

std::unordered_map<std::string, CallResult> collect_call_results(const std::vector<cc::Message>& messages) {
  RowsBuild b;
  read_rows(messages, 0, b);
  return std::move(b.results);
}

namespace {

// A row's key is a digest of its parts, kept in a string short enough to
// need no allocation of its own: a transcript makes one for each of its
// rows. Two rows that differ share a digest about once in 2^64 builds, and
// then one keeps its measured height until it is laid out again.
class KeyDigest {
 public:
  KeyDigest(RowKind kind, std::string_view id) : kind_(kind), h_(std::hash<std::string_view>{}(id)) {}
  KeyDigest& operator<<(std::uint64_t n) {
    // mix(0) is 0, so the added constant lets a value of 0 bring in bits of its own. Mixing after
    // each value makes the order count: 1 then 2 differs from 2 then 1.
    h_ = mix(h_ ^ mix(n + 0x9e3779b97f4a7c15ULL));
    return *this;
  }
  std::string text() const {
    // Nine raw bytes, not printable text: the kind, then the hash copied over the filler. Rows of
    // different kinds therefore never share a key. std::hash promises equal values only within one
    // run of the program, so keys are not for storing.
    std::string out(1 + sizeof h_, char(kind_));
    std::memcpy(out.data() + 1, &h_, sizeof h_);
    return out;
  }

 private:
  // The finalizer of splitmix64: every bit of the input reaches every bit.
  static std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  RowKind kind_;
  std::uint64_t h_;
};

}  // namespace

std::string row_key(const std::vector<cc::Message>& messages, const Row& row) {
  static const cc::Block none;
  const auto& m = messages[row.message];
  const auto& b = row.block < m.blocks.size() ? m.blocks[row.block] : none;
  switch (row.kind) {
    case RowKind::TurnStart: return (KeyDigest(row.kind, m.id) << std::uint64_t(row.ts)).text();
    case RowKind::User: {
      std::size_t bytes = 0;
      // The 1 for each block makes one with empty text count as well: texts of 3 and 0 bytes give
      // 5, where the 3 alone give 4.
      for (const auto& x : m.blocks) bytes += x.text.size() + 1;
      return (KeyDigest(row.kind, m.id) << bytes).text();
    }
    case RowKind::ToolRun: {
      // The run is named by its first call, which add_rows always puts in. The count changes the
      // key whenever a call joins.
      const auto& first = messages[row.calls[0].first];
      return (KeyDigest(row.kind, first.id) << row.calls[0].second << row.calls.size()).text();
    }
    default: break;
  }
  return (KeyDigest(row.kind, m.id) << row.block << b.text.size() << b.output.size() << std::uint64_t(b.clipped)).text();
}

// With 9 calls folded 3 are hidden; with 6 or fewer, or unfolded, none are.
std::size_t hidden_calls(std::size_t n, bool unfolded) { return !unfolded && n > kRunShown ? n - kRunShown : 0; }

}  // namespace varlith::chat
