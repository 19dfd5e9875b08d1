/*
 * Plain records for kelm's project answers, the readers that fill them and the json::Decl tables
 * that tie JSON keys to members. The read_*_answer functions take the raw output of a finished run
 * and give a ProjectAnswer, while the *_from_value functions start from a tree that is already
 * parsed and give an error instead of a Failed. Both go through the same tables, so a new member
 * is read only when it is also added to the Decl of its struct.
 */
#pragma once
// The answers of kelm's project commands (save, archive, show, open) as the
// desktop reads them: standard output, standard error and the exit code
// become the record, the folders this machine lacks, or one line for the
// user. Records are read from a JSON value tree: every key may be absent,
// none takes null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::state::project {

// An absent key keeps the initializer seen here, so a missing text cannot be told from an empty
// one, nor a missing live from false.
struct Member {
  std::string name, role, agent, key, parent, session, window, dir, conv, machine;
  bool live = false, done = false;
  std::string summary;
  bool operator==(const Member&) const = default;
};
struct Missing {
  std::string dir;
  std::vector<std::string> members;
  bool operator==(const Missing&) const = default;
};
struct Ref {
  std::string name, agent, conv;
  bool found = false, included = false;
  std::string path, rel;
  std::uint64_t bytes = 0;
  bool operator==(const Ref&) const = default;
};
struct Manifest {
  std::string format;
  // Read as 32 bits: 4294967296 is an error for the whole answer, not a wrapped 0.
  std::uint32_t version = 0;
  std::string run, label, objective, saved, host, kelm;
  bool conversations = false;
  std::string warning;
  bool operator==(const Manifest&) const = default;
};
// A Member whose keys stand beside the row's own three.
struct ShownMember {
  Member member;
  std::string open, dirNow, why;
  bool operator==(const ShownMember&) const = default;
};
// conversation and conv are two separate keys, and a row may carry both, as in conversation "new"
// beside conv "c1".
struct OpenedMember {
  std::string name, role, agent, parent, conversation, conv, pane, session, window, dir, context, why;
  bool operator==(const OpenedMember&) const = default;
};
struct Saved {
  std::string file, run, label;
  std::uint64_t bytes = 0;
  bool archived = false, conversations = false;
  std::string warning;
  std::vector<Member> members;
  std::vector<Ref> refs;
  bool operator==(const Saved&) const = default;
};
// The parts are read independently: a list that is absent or null comes out empty, while a null
// manifest is a type error.
struct Shown {
  Manifest manifest;
  std::vector<ShownMember> members;
  std::vector<Missing> missing;
  bool operator==(const Shown&) const = default;
};
struct Opened {
  std::string run, label, record;
  std::vector<OpenedMember> members;
  std::vector<std::string> installed;
  bool operator==(const Opened&) const = default;
};

// Chosen only when ok is false and the missing list decodes to at least one entry; the error text
// of the same answer is then dropped.
struct FoldersMissing {
  std::vector<Missing> missing;  // never empty
};
// text is always filled: when neither stream has a usable line, a fixed sentence stands in.
struct Failed {
  std::string text;
};
// T comes first, so a default-built answer holds an empty record, not a failure.
template <class T>
using ProjectAnswer = std::variant<T, FoldersMissing, Failed>;

// Exit code none: the process was ended by a signal.
ProjectAnswer<Saved> read_saved_answer(std::string_view out, std::string_view err, std::optional<std::int32_t> exit);
ProjectAnswer<Shown> read_shown_answer(std::string_view out, std::string_view err, std::optional<std::int32_t> exit);
ProjectAnswer<Opened> read_opened_answer(std::string_view out, std::string_view err, std::optional<std::int32_t> exit);

// Decoders over a value tree (consumed); errors carry no position.
json::Result<Saved> saved_from_value(json::Value v);
json::Result<Shown> shown_from_value(json::Value v);
json::Result<Opened> opened_from_value(json::Value v);
json::Result<Missing> missing_from_value(json::Value v);
// Null gives an empty list here, and one element that does not decode fails the whole list.
json::Result<std::vector<Missing>> missing_list_from_value(json::Value v);

// The first line that is not blank, trimmed of Unicode white space; bytes
// that are not UTF-8 become U+FFFD.
std::optional<std::string> first_text_line(std::string_view bytes);

}  // namespace varlith::core::state::project

namespace varlith::core::json {

namespace pj = varlith::core::state::project;

// The order of fields is also the positional order for rows sent as arrays: ["n","r","a"] sets
// name, role and agent. Inserting a field in the middle shifts the positions after it, so new ones
// belong at the end.
template <>
struct Decl<pj::Member> {
  using M = pj::Member;
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::tuple{
      field("name", &M::name),       field("role", &M::role), field("agent", &M::agent), field("key", &M::key),
      field("parent", &M::parent),   field("session", &M::session), field("window", &M::window),
      field("dir", &M::dir),         field("conv", &M::conv), field("machine", &M::machine),
      field("live", &M::live),       field("done", &M::done), field("summary", &M::summary)};
};
template <>
struct Decl<pj::Missing> {
  static constexpr std::string_view name = "Missing";
  static constexpr auto fields = std::tuple{field("dir", &pj::Missing::dir), field("members", &pj::Missing::members)};
};
template <>
struct Decl<pj::Ref> {
  using R = pj::Ref;
  static constexpr std::string_view name = "Ref";
  static constexpr auto fields =
      std::tuple{field("name", &R::name),         field("agent", &R::agent), field("conv", &R::conv),
                 field("found", &R::found),       field("included", &R::included), field("path", &R::path),
                 field("rel", &R::rel),           field("bytes", &R::bytes)};
};
template <>
struct Decl<pj::Manifest> {
  using M = pj::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("format", &M::format), field("version", &M::version), field("run", &M::run),
      field("label", &M::label),   field("objective", &M::objective), field("saved", &M::saved),
      field("host", &M::host),     field("kelm", &M::kelm), field("conversations", &M::conversations),
      field("warning", &M::warning)};
};
template <>
struct Decl<pj::ShownMember> {
  using S = pj::ShownMember;
  static constexpr std::string_view name = "ShownMember";
  // Only the row's own keys are listed; any other key is passed on to the Member named by flatten.
  // A key listed in both would be taken here and never reach the Member.
  static constexpr auto fields = std::tuple{field("open", &S::open), field("dirNow", &S::dirNow), field("why", &S::why)};
  static constexpr auto flatten = &S::member;
  static constexpr bool flat_first = true;
};
template <>
struct Decl<pj::OpenedMember> {
  using O = pj::OpenedMember;
  static constexpr std::string_view name = "OpenedMember";
  static constexpr auto fields = std::tuple{
      field("name", &O::name),       field("role", &O::role), field("agent", &O::agent),
      field("parent", &O::parent),   field("conversation", &O::conversation), field("conv", &O::conv),
      field("pane", &O::pane),       field("session", &O::session), field("window", &O::window),
      field("dir", &O::dir),         field("context", &O::context), field("why", &O::why)};
};
// ok is not listed, so a successful answer's ok is skipped like any unknown key.
template <>
struct Decl<pj::Saved> {
  using S = pj::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields =
      std::tuple{field("file", &S::file),         field("run", &S::run), field("label", &S::label),
                 field("bytes", &S::bytes),       field("archived", &S::archived),
                 field("conversations", &S::conversations), field("warning", &S::warning),
                 field("members", &S::members),   field("refs", &S::refs)};
};
template <>
struct Decl<pj::Shown> {
  using S = pj::Shown;
  static constexpr std::string_view name = "Shown";
  static constexpr auto fields =
      std::tuple{field("manifest", &S::manifest), field("members", &S::members), field("missing", &S::missing)};
};
// The string is the JSON key and the pointer the C++ side, so a member can be renamed without
// changing what is read.
template <>
struct Decl<pj::Opened> {
  using O = pj::Opened;
  static constexpr std::string_view name = "Opened";
  static constexpr auto fields =
      std::tuple{field("run", &O::run),         field("label", &O::label), field("record", &O::record),
                 field("members", &O::members), field("installed", &O::installed)};
};

}  // namespace varlith::core::json
