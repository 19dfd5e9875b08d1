/*
 * Turns one rollout line at a time into at most one chat message and one turn report. The decoder
 * parses the line, unwraps its payload, and branches first on the envelope type and then on the
 * payload type, while the free functions handle message parts, tool summaries and tool results.
 * Between lines it keeps the current turn id, the tool name of each remembered call and the last
 * reported turn state. Lines must therefore reach one decoder in file order: a result finds its
 * name, and a prompt its turn, from what came before.
 */
#include "kelm/chat/codex.hpp"

#include <algorithm>
#include <array>

#include "kelm/chat/claude.hpp"

namespace kelm::chat {

using detail::blank;
using detail::field;
using detail::isTrue;
using detail::member;
using detail::text;
using detail::trimSpace;

namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The space lets a tag such as "<user instructions>" count as a name. Quotes, "=" and "/" stay
// out, so a tag with attributes is not a valid name.
bool nameChar(char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == ' ' || c == '-'; }
bool validName(std::string_view n) {
  return !n.empty() && letter(n[0]) && std::all_of(n.begin() + 1, n.end(), nameChar);
}

}  // namespace

namespace codex {

std::vector<Block> content(const Json& c) {
  std::vector<Block> out;
  if (!c.is_array()) return out;
  static constexpr std::array<std::string_view, 4> kText = {"text", "Text", "input_text", "output_text"};
  static constexpr std::array<std::string_view, 5> kImage = {"image", "Image", "input_image", "local_image",
                                                             "LocalImage"};
  for (const auto& item : c) {
    std::string type = text(item, "type");
    Block b;
    if (std::find(kText.begin(), kText.end(), type) != kText.end()) {
      b.text = text(item, "text");
      // Whitespace-only text is dropped here, so a message made of nothing else ends with no
      // blocks and decode emits nothing for it.
      if (blank(b.text)) continue;
      b.type = "text";
    } else if (std::find(kImage.begin(), kImage.end(), type) != kImage.end()) {
      b.type = "image";
    } else {
      continue;
    }
    out.push_back(std::move(b));
  }
  return out;
}

// True when the whole text is injected instructions: either the fixed heading, or one tag pair
// that wraps everything. For "<a>x</a>", openEnd is 2 and closeAt is 4, so both names come out as
// "a".
bool context(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.starts_with("# AGENTS.md instructions")) return true;
  if (!s.starts_with("<") || !s.ends_with(">")) return false;
  std::size_t openEnd = s.find('>');
  std::string_view open = s.substr(1, openEnd - 1);
  std::size_t closeAt = s.rfind("</");
  // Rejects text with no closing tag, and text such as "</a>", where the only "</" stands before
  // the first ">".
  if (closeAt == std::string_view::npos || closeAt <= openEnd) return false;
  std::string_view close = s.substr(closeAt + 2, s.size() - closeAt - 3);
  return validName(open) && open == close;
}

// A patch is summed up by the files it touches, joined with commas; any other input, or a patch
// naming no file, goes to summarize.
std::string summary(std::string_view, const Json& input) {
  if (input.is_string()) {
    std::string_view s = input.get_ref<const std::string&>();
    if (s.find("*** Begin Patch") != std::string_view::npos) {
      std::string paths;
      std::size_t pos = 0;
      // The last line may lack a newline: pos then becomes size + 1, which ends the loop after
      // that line has been read.
      while (pos <= s.size()) {
        std::size_t nl = s.find('\n', pos);
        std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? s.size() + 1 : nl + 1;
        if (line.ends_with("\r")) line.remove_suffix(1);
        if (!line.starts_with("*** ")) continue;
        // For "*** Add File:  b.txt " the verb is "Add", the rest becomes "File:  b.txt ", and
        // trimming after the six-character label leaves "b.txt".
        std::string_view rest = line.substr(4);
        std::size_t word = rest.find(' ');
        if (word == std::string_view::npos) continue;
        std::string_view verb = rest.substr(0, word);
        if (verb != "Update" && verb != "Add" && verb != "Delete") continue;
        rest.remove_prefix(word + 1);
        if (!rest.starts_with("File: ")) continue;
        std::string_view path = trimSpace(rest.substr(6));
        if (path.empty()) continue;
        if (!paths.empty()) paths += ", ";
        paths += path;
      }
      if (!paths.empty()) return oneLine(paths);
    }
  }
  return summarize(input);
}

Output output(const Json& o) {
  if (o.is_object()) {
    Output out;
    const Json& c = member(o, "content");
    const Json& inner = member(o, "output");
    // A null member counts as absent, so the order is content, then output, then the whole object.
    out.text = detail::resultOutput(!c.is_null() ? c : !inner.is_null() ? inner : o);
    const Json& success = member(o, "success");
    out.error = (success.is_boolean() && !success.get<bool>()) || isTrue(o, "is_error");
    return out;
  }
  if (o.is_string()) {
    const std::string& s = o.get_ref<const std::string&>();
    // A string may itself hold a JSON object with the real output and an exit code. If it has no
    // string "output", the text is kept as it is and never marked as failed, whatever it says.
    Json parsed = detail::parseObject(s);
    const Json& inner = member(parsed, "output");
    if (inner.is_string()) {
      const Json& code = member(member(parsed, "metadata"), "exit_code");
      bool failed = code.is_number() && code.get<double>() != 0;
      return {inner.get<std::string>(), failed};
    }
    return {s, false};
  }
  return {detail::resultOutput(o), false};
}

}  // namespace codex

void CodexDecoder::remember(const std::string& callId, const std::string& name) {
  // Bounds the map by dropping everything at once. A result whose call was remembered before the
  // clear gets an empty name.
  if (names_.size() > 1024) names_.clear();
  names_[callId] = name;
}

Decoded CodexDecoder::decode(std::string_view line, int64_t offset) {
  Json rec = detail::parseObject(line);
  if (rec.is_discarded()) return {};
  int64_t ts = timestamp(member(rec, "timestamp"));
  const Json* payloadField = field(rec, "payload");
  bool enveloped = payloadField && payloadField->is_object();
  const Json& payload = enveloped ? *payloadField : rec;
  std::string id = text(payload, "id");
  // The offset gives a line without an id the same id whenever it is decoded again; a line at
  // offset 60 becomes "o60".
  if (id.empty()) id = "o" + std::to_string(offset);
  std::string envelope = enveloped ? text(rec, "type") : std::string();

  // Reads turn_ when called, so a branch that changes the turn must do so before building its
  // message.
  auto message = [&](std::string role, std::vector<Block> bs) {
    Message m;
    m.id = id;
    m.role = std::move(role);
    m.blocks = std::move(bs);
    m.turn = turn_;
    m.ts = ts;
    m.offset = offset;
    return m;
  };

  Decoded out;
  if (enveloped && envelope == "turn_context") {
    // Only fills a gap: once a turn is known, a later context line does not replace it.
    if (turn_.empty()) turn_ = text(payload, "turn_id");
    return out;
  }
  if (enveloped && envelope == "event_msg") {
    std::string lineTurn = text(payload, "turn_id");
    if (lineTurn.empty()) lineTurn = turn_;
    std::string type = text(payload, "type");
    if (type == "task_started") {
      turn_ = lineTurn.empty() ? id : lineTurn;
      out.turn = reporter_.report({turn_, "working", ts, 0});
    } else if (type == "turn_aborted") {
      Block b;
      b.type = "interrupted";
      out.message = message("system", {std::move(b)});
      if (!lineTurn.empty()) out.turn = reporter_.report({lineTurn, "interrupted", ts, 0});
    } else if (type == "task_complete") {
      // turn_ is left alone, so messages that follow the end of a task still carry its id.
      if (!lineTurn.empty()) out.turn = reporter_.report({lineTurn, "completed", ts, num(member(payload, "duration_ms"))});
    }
    return out;
  }
  if (enveloped && envelope != "response_item") return out;

  std::string type = text(payload, "type");
  if (type == "message") {
    std::string role = text(payload, "role");
    if (role != "user" && role != "assistant") return out;
    std::vector<Block> bs = codex::content(member(payload, "content"));
    if (role == "user") {
      // Only user messages are filtered; an assistant message that quotes such tags is kept.
      std::erase_if(bs, [](const Block& b) {
        return b.type == "text" &&
               (codex::context(b.text) || detail::lower(trimSpace(b.text)).starts_with("<skill>"));
      });
    }
    // Must come before the turn logic, or a message holding only instructions would open a turn.
    if (bs.empty()) return out;
    if (role == "user") {
      const auto& last = reporter_.last();
      // A prompt sent while a turn is working joins it. Otherwise the prompt opens a turn named
      // after its own id.
      if (!(last && last->state == "working" && !turn_.empty())) {
        turn_ = id;
        out.turn = reporter_.report({id, "working", ts, 0});
      }
    }
    out.message = message(role, std::move(bs));
  } else if (type == "reasoning") {
    std::string t = text(payload, "text");
    if (t.empty()) {
      bool first = true;
      const Json& summary = member(payload, "summary");
      if (summary.is_array()) {
        for (const auto& e : summary) {
          std::string piece = e.is_string() ? e.get<std::string>() : text(e, "text");
          if (piece.empty()) continue;
          if (!first) t += '\n';
          t += piece;
          first = false;
        }
      }
    }
    if (blank(t)) return out;
    Block b;
    b.type = "reasoning";
    b.text = std::move(t);
    out.message = message("assistant", {std::move(b)});
  } else if (type == "function_call" || type == "custom_tool_call" || type == "local_shell_call") {
    Block b;
    b.type = "tool_call";
    b.name = text(payload, "name");
    if (b.name.empty()) b.name = type == "local_shell_call" ? "shell" : "tool";
    const Json* input = field(payload, "arguments");
    if (!input || input->is_null()) input = field(payload, "input");
    if (!input || input->is_null()) input = field(payload, "action");
    b.input = input ? *input : Json(nullptr);
    // Only a string that parses to an object is replaced. "[1]" and patch text stay strings, and
    // codex::summary needs the patch in that form.
    if (b.input.is_string()) {
      Json parsed = detail::parseObject(b.input.get_ref<const std::string&>());
      if (parsed.is_object()) b.input = std::move(parsed);
    }
    b.callId = text(payload, "call_id");
    if (!b.callId.empty()) remember(b.callId, b.name);
    b.summary = codex::summary(b.name, b.input);
    out.message = message("assistant", {std::move(b)});
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    Block b;
    b.type = "tool_result";
    b.callId = text(payload, "call_id");
    // Calls without an id are not remembered, so a result without one finds no name either.
    if (auto it = names_.find(b.callId); it != names_.end()) b.name = it->second;
    auto o = codex::output(member(payload, "output"));
    b.output = std::move(o.text);
    b.isError = o.error;
    out.message = message("tool", {std::move(b)});
  }
  return out;
}

// Returns null for an agent name it does not know, so callers must check the result.
std::unique_ptr<Decoder> newDecoder(std::string_view agent) {
  if (agent == "claude") return std::make_unique<ClaudeDecoder>(false);
  if (agent == "claude/subagent") return std::make_unique<ClaudeDecoder>(true);
  if (agent == "codex") return std::make_unique<CodexDecoder>();
  return nullptr;
}

}  // namespace kelm::chat
