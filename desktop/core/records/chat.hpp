/*
 * Holds the conversation as plain value types and, beside them, the tables that tell the JSON
 * layer how to read and write them. A Snapshot owns Messages, a Message owns Blocks, and a Block
 * owns the Hunks of a diff. The order of a table's entries is the order of the output and of the
 * values in a record's array form, so moving an entry changes both. A missing key leaves the
 * member's default unless its entry is marked required.
 */
#pragma once
// An agent's conversation as GET /api/chat and the chat stream carry it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::chat {

// A hunk of a diff block (a git diff's hunk is git::Hunk).
struct Hunk {
  std::int64_t oldStart = 0, newStart = 0;
  std::vector<std::string> lines;
};

// One shape serves the different block types: only type has to be present, and whatever a block
// doesn't send keeps its default.
struct Block {
  std::string type, text, name, callId, summary;
  std::optional<json::Value> input;
  std::string output;
  bool isError = false;
  std::string path;
  std::vector<Hunk> hunks;
  bool clipped = false;
  std::uint64_t size = 0;
};

struct Subagent {
  std::string type, description;
};

struct Message {
  std::string id, role;
  std::vector<Block> blocks;
  std::optional<std::string> turn;
  // Optional, so a message without a time differs from one whose time is 0.
  std::optional<std::int64_t> ts;
  std::string agent;
  std::optional<std::string> parentId;
  std::optional<Subagent> subagent;
  bool error = false;
  std::int64_t offset = 0;
};

struct Turn {
  std::string id, state;
  std::int64_t at = 0;
  std::optional<std::int64_t> durationMs;
  // Takes in durationMs, and an empty optional differs from 0, so a turn that gains a duration no
  // longer equals its earlier copy.
  bool operator==(const Turn&) const = default;
};

struct Snapshot {
  std::string pane, agent, sessionId, unavailable, movedTo;
  std::optional<std::int64_t> since;
  std::string cause;
  std::vector<Message> messages;
  bool hasMore = false;
  std::optional<std::int64_t> before;
  std::optional<Turn> turn;
};

// The agent writes a hunk without lines with "lines": null; reading that as no
// lines keeps one empty hunk from hiding the whole conversation.
json::Status read_hunk_lines(json::Reader& r, std::vector<std::string>& out);

}  // namespace varlith::core::chat

namespace varlith::core::json {

template <>
struct Decl<chat::Hunk> {
  static constexpr std::string_view name = "Hunk";
  // lines has its own reader because a plain list refuses null. From {"lines":null} both starts
  // stay 0 and lines ends up empty.
  static constexpr auto fields =
      std::tuple{field("oldStart", &chat::Hunk::oldStart), field("newStart", &chat::Hunk::newStart),
                 field("lines", &chat::Hunk::lines, Absent::Default, &chat::read_hunk_lines)};
};
template <>
struct Decl<chat::Block> {
  using B = chat::Block;
  static constexpr std::string_view name = "Block";
  // A block without type is an error, and it fails the whole message list around it, not just that
  // block.
  static constexpr auto fields = std::tuple{
      field("type", &B::type, required), field("text", &B::text),       field("name", &B::name),
      field("callId", &B::callId),       field("summary", &B::summary), field("input", &B::input),
      field("output", &B::output),       field("isError", &B::isError), field("path", &B::path),
      field("hunks", &B::hunks),         field("clipped", &B::clipped), field("size", &B::size)};
};
template <>
struct Decl<chat::Subagent> {
  static constexpr std::string_view name = "Subagent";
  static constexpr auto fields =
      std::tuple{field("type", &chat::Subagent::type), field("description", &chat::Subagent::description)};
};
template <>
struct Decl<chat::Message> {
  using M = chat::Message;
  // This name shows up in error texts, as in "expected struct Message with 10 elements"; the 10 is
  // the number of entries below.
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{
      field("id", &M::id, required), field("role", &M::role),         field("blocks", &M::blocks),
      field("turn", &M::turn),       field("ts", &M::ts),             field("agent", &M::agent),
      field("parentId", &M::parentId), field("subagent", &M::subagent), field("error", &M::error),
      field("offset", &M::offset)};
};
template <>
struct Decl<chat::Turn> {
  using T = chat::Turn;
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("state", &T::state), field("at", &T::at),
                                            field("durationMs", &T::durationMs)};
};
template <>
struct Decl<chat::Snapshot> {
  using S = chat::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{
      field("pane", &S::pane),         field("agent", &S::agent),     field("sessionId", &S::sessionId),
      field("unavailable", &S::unavailable), field("movedTo", &S::movedTo), field("since", &S::since),
      field("cause", &S::cause),       field("messages", &S::messages), field("hasMore", &S::hasMore),
      field("before", &S::before),     field("turn", &S::turn)};
};

}  // namespace varlith::core::json
