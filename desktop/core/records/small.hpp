/*
 * Gives the small JSON answers plain structs and pairs each with a json::Decl specialization, the
 * table of keys and members that decoding goes by. The structs come first, in the answers
 * namespace, because the tables take pointers to their members. Tables with a single key are
 * stamped out by a macro, while those with several are written by hand. A key marked required must
 * be present; otherwise a missing key leaves the member at its default.
 */
#pragma once
// The answers of one key or two: error bodies, a token, a limit, an address,
// one wrapped record or list, the upgrade status, the tunnel, an upload, and
// the chat stream's message. Their names in decoding errors are short ("E",
// "T", "One"...), and three different answers share the name E.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"
#include "desktop/core/records/chat.hpp"
#include "desktop/core/records/ci.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/orch.hpp"

namespace varlith::core::answers {

// The wrapped record is required, as in RunAnswer and DocAnswer, so an answer without it fails to
// decode instead of yielding a blank record.
struct ChatBlockAnswer {
  chat::Block block;
};
struct TokenAnswer {
  std::string token;
};
struct RunAnswer {
  ci::Run run;
};
// Has the same shape as Problem; the two differ in the name their Decl gives to decoding errors,
// "E" here and "Problem" there.
struct ErrorAnswer {
  std::string error;  // the agent's `reason` beside it is not read
};
// The list is not required, so a missing key and an empty list both give an empty vector.
struct Trees {
  std::vector<orch::Tree> trees;
};
struct GraphSessionList {
  std::vector<graph::GraphSummary> sessions;
};
struct AskStage {
  std::string stage, error;
};
struct AboutAnswer {
  std::string about;
};
// A missing key leaves max at 0, so 0 can't be told from a limit sent as 0.
struct UploadLimit {
  std::uint64_t max = 0;
};
struct DocAnswer {
  docs::DocMeta doc;
};
struct Location {
  std::string location;
};
struct Problem {
  std::string error;
};
struct Frame {
  std::string event;
  json::Value data;  // kept whole; null when absent
};

// No key is required, so an empty object decodes to blank texts, false flags and a retryAfter of
// 0. A reader can't tell a flag that was left out from one sent as false.
struct UpgradeStatus {
  std::string id, state, from, to, current, version, reason;
  bool rolledBack = false, alreadyLatest = false, already = false;
  std::vector<std::string> hooksUpdated;
  std::string error, why, detail;
  std::uint64_t retryAfter = 0;  // seconds
};

// Neither key is required, so url may be empty whatever state says; check it before use.
struct Tunnel {
  std::string state, url;
};

// Only path is required. A missing size reads as 0, the same as an empty upload.
struct Uploaded {
  std::string path, name;
  std::uint64_t size = 0;
  std::string type;
  bool pasted = false;
  // Optional, unlike the plain texts above, so that an absent key stays distinct from an empty
  // message.
  std::optional<std::string> pasteError;
};

}  // namespace varlith::core::answers

namespace varlith::core::json {

// The one-key answers differ only in their names, keys and absence rules.
#define KELM_ONE_FIELD_RECORD(Type, Name, key, ...)                                                   \
  template <>                                                                                       \
  struct Decl<answers::Type> {                                                                      \
    static constexpr std::string_view name = Name;                                                  \
    static constexpr auto fields = std::tuple{field(#key, &answers::Type::key __VA_OPT__(, ) __VA_ARGS__)}; \
  };
// The key argument serves both as the JSON key and as the member name, so renaming a member here
// also changes the key that is read. Trees expands to field("trees", &answers::Trees::trees); a
// trailing required is passed on as a third argument, and __VA_OPT__ adds its comma only then.
KELM_ONE_FIELD_RECORD(ChatBlockAnswer, "B", block, required)
KELM_ONE_FIELD_RECORD(TokenAnswer, "T", token)
KELM_ONE_FIELD_RECORD(RunAnswer, "One", run, required)
KELM_ONE_FIELD_RECORD(ErrorAnswer, "E", error)
KELM_ONE_FIELD_RECORD(Trees, "Trees", trees)
KELM_ONE_FIELD_RECORD(GraphSessionList, "List", sessions)
KELM_ONE_FIELD_RECORD(AboutAnswer, "R", about)
KELM_ONE_FIELD_RECORD(UploadLimit, "E", max)
KELM_ONE_FIELD_RECORD(DocAnswer, "C", doc, required)
KELM_ONE_FIELD_RECORD(Location, "Location", location, required)
KELM_ONE_FIELD_RECORD(Problem, "Problem", error)
#undef KELM_ONE_FIELD_RECORD

template <>
struct Decl<answers::AskStage> {
  static constexpr std::string_view name = "S";
  static constexpr auto fields =
      std::tuple{field("stage", &answers::AskStage::stage), field("error", &answers::AskStage::error)};
};
template <>
struct Decl<answers::Frame> {
  static constexpr std::string_view name = "Frame";
  // event is required because it tells frames apart; data may be missing.
  static constexpr auto fields =
      std::tuple{field("event", &answers::Frame::event, required), field("data", &answers::Frame::data)};
};
template <>
struct Decl<answers::UpgradeStatus> {
  using U = answers::UpgradeStatus;
  static constexpr std::string_view name = "UpgradeStatus";
  static constexpr auto fields = std::tuple{
      field("id", &U::id),           field("state", &U::state),       field("from", &U::from),
      field("to", &U::to),           field("current", &U::current),   field("version", &U::version),
      field("reason", &U::reason),   field("rolledBack", &U::rolledBack), field("alreadyLatest", &U::alreadyLatest),
      field("already", &U::already), field("hooksUpdated", &U::hooksUpdated), field("error", &U::error),
      field("why", &U::why),         field("detail", &U::detail),     field("retryAfter", &U::retryAfter)};
};
template <>
struct Decl<answers::Tunnel> {
  static constexpr std::string_view name = "Tunnel";
  static constexpr auto fields = std::tuple{field("state", &answers::Tunnel::state), field("url", &answers::Tunnel::url)};
};
template <>
struct Decl<answers::Uploaded> {
  using U = answers::Uploaded;
  static constexpr std::string_view name = "Uploaded";
  static constexpr auto fields =
      std::tuple{field("path", &U::path, required), field("name", &U::name), field("size", &U::size),
                 field("type", &U::type),             field("pasted", &U::pasted), field("pasteError", &U::pasteError)};
};

}  // namespace varlith::core::json
