#pragma once
// The chat records: a coding agent's conversation as messages of typed blocks,
// and the state of its turns, as the agent writes them in JSON. Also the
// decoder contract every transcript decoder fulfils, and the clipping that
// bounds what one message may carry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::chat {

struct Hunk {
  int64_t oldStart = 0;
  int64_t oldLines = 0;
  int64_t newStart = 0;
  int64_t newLines = 0;
  std::vector<std::string> lines;  // written as null when empty
};

struct Subagent {
  std::string id;
  std::string type;
  std::string description;
};

struct Block {
  std::string type;
  std::string text;
  std::string name;
  std::string callId;
  std::string summary;
  Json input;  // null: absent
  std::string output;
  bool isError = false;
  std::string path;
  std::vector<Hunk> hunks;
  bool clipped = false;
  int64_t size = 0;
};

struct Message {
  std::string id;
  std::string role;
  std::vector<Block> blocks;
  std::string turn;
  int64_t ts = 0;
  std::string agent;
  std::string parentId;
  std::optional<Subagent> subagent;
  bool error = false;
  int64_t offset = 0;
};

struct Turn {
  std::string id;
  std::string state;  // "working", "completed" or "interrupted"
  int64_t at = 0;
  int64_t durationMs = 0;
  bool operator==(const Turn&) const = default;
};

Json toJson(const Hunk& h);
Json toJson(const Subagent& s);
Json toJson(const Block& b);
Json toJson(const Message& m);
Json toJson(const Turn& t);

// What one transcript line gave: at most one message, and a turn when its
// state changed.
struct Decoded {
  std::optional<Message> message;
  std::optional<Turn> turn;
};

// Decodes one transcript's lines in file order. It keeps state across lines
// (the current turn, tool names by call id, the last turn reported), so one
// decoder belongs to one reader.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // line: the line's bytes without its line break; offset: where it starts.
  virtual Decoded decode(std::string_view line, int64_t offset) = 0;
  // Whether the line by itself begins a turn: a fresh decoder of the same
  // kind reports a "working" turn for it.
  bool startsTurn(std::string_view line) const;
  // A decoder of the same kind with no state.
  virtual std::unique_ptr<Decoder> fresh() const = 0;
  // Whether a prompt that begins a turn by itself joins the turn that is
  // working when it comes (a prompt typed while a task runs), so that only
  // what lies before it tells whether it begins one.
  virtual bool promptsJoinAWorkingTurn() const { return false; }
};

// The decoder for a transcript's agent name: "claude", "claude/subagent" or
// "codex"; null for every other name.
std::unique_ptr<Decoder> newDecoder(std::string_view agent);

// The reporting rule shared by the decoders: a turn is reported only when it
// differs from the last one reported (id or state), or gains a duration.
class TurnReporter {
 public:
  std::optional<Turn> report(Turn t);
  const std::optional<Turn>& last() const { return last_; }

 private:
  std::optional<Turn> last_;
};

// Value functions for what transcripts hold.
int64_t timestamp(const Json& v);
int64_t num(const Json& v);
std::vector<std::string> sortedKeys(const Json& object);
// A copy of v whose objects, at every depth, have their keys in ascending byte order.
Json sortKeys(const Json& v);
// v as compact JSON with sorted keys and "<", ">", "&" escaped.
std::string compactJSON(const Json& v);

struct Clipped {
  std::string text;
  bool clipped = false;
  int64_t size = 0;
};
Clipped clipText(std::string_view text, std::size_t n);

// What sanitizeInput may still spend, shared by one whole walk.
struct InputBudget {
  int64_t chars = 0;
  int64_t values = 0;
  bool clipped = false;
};
Json sanitizeInput(const Json& v, InputBudget& budget, int depth = 0);
Message Clip(int64_t outputLimit, int64_t textLimit, const Message& m);
std::string summarize(const Json& input);
std::string oneLine(std::string_view text);

// Helpers the decoders share.
namespace detail {
// The line as a JSON object, or a discarded value when it is not one. Texts
// with invalid UTF-8 have those bytes replaced rather than losing the line.
Json parseObject(std::string_view line);
const Json* field(const Json& j, const char* key);
// The value under key, or null when j is no object or lacks it.
const Json& member(const Json& j, const char* key);
std::string text(const Json& j, const char* key);
bool isTrue(const Json& j, const char* key);
bool blank(std::string_view s);
std::string lower(std::string_view s);
std::string_view trimSpace(std::string_view s);
// Claude Code's tool result output; Codex uses it for its tool outputs too.
std::string resultOutput(const Json& content);
}  // namespace detail

}  // namespace kelm::chat
