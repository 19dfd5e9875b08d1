#pragma once
// What happened in orchestration runs: the event record, kelm's history
// answer read from `kelm orch history --json` on this machine or from
// GET /api/orch/history of an agent, the runs merged by time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/api.hpp"
#include "desktop/core/json/record.hpp"

namespace varlith::core {

struct Side {
  std::string name, pane, machine;
  bool operator==(const Side&) const = default;
};

struct OrchEvent {
  std::uint32_t v = 0;
  std::string id;
  std::int64_t ts = 0;
  std::string run, kind, from, fromName, to, toName, machine;
  std::vector<std::string> up;
  std::string doc, file, title;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<bool> ok;
  std::string why;
  std::int64_t since = 0;
  std::string stopReason;
  std::int64_t resetsAt = 0;
  std::string sent, ref, text, by;
  std::optional<Side> sender, recipient;
  bool operator==(const OrchEvent&) const = default;
};

// One event from the text of its JSON value.
json::Result<OrchEvent> decode_orch_event(std::string_view value);
// The first event of each non-empty id stays; events without an id all stay.
void dedupe_events_by_id(std::vector<OrchEvent>& events);

struct OrchEvents {
  std::vector<OrchEvent> events;
  std::map<std::string, std::string> objectives;
};
// kelm's history answer; elements of `events` that do not decode are left out.
json::Result<OrchEvents> read_orch_events(std::string_view bytes);
// The runs' lists joined, sorted by time (stable), then deduplicated.
std::vector<OrchEvent> merge_run_events(std::vector<std::vector<OrchEvent>> runs);
// The text's SHA-256 in lower-case hex equals the digest, byte for byte.
bool sha256_matches(std::string_view text, std::string_view digest);

struct RunHistory {
  std::vector<OrchEvent> events;
  std::map<std::string, std::string> objectives;
};
// The program answered something that is not a history: a kelm older than
// its history command, whose version names it.
struct Unreadable {
  std::string version;
};
struct Missing {};     // the agent answered 404
using LocalHistory = std::variant<RunHistory, Unreadable>;
using ApiHistory = std::variant<RunHistory, Missing>;

// From this machine's kelm; the program chosen is kept for 60 s.
Task<Result<LocalHistory>> orch_history(std::vector<std::string> runs, std::uint64_t limit);
// The arguments of one run's request (an empty id asks for any one event).
std::vector<std::string> orch_history_args(const std::string& run, std::uint64_t limit);
Task<Result<ApiHistory>> orch_history_via_api(ApiTarget t, std::vector<std::string> runs, std::uint64_t limit);

}  // namespace varlith::core

namespace varlith::core::json {
template <>
struct Decl<varlith::core::Side> {
  using S = varlith::core::Side;
  static constexpr std::string_view name = "Side";
  static constexpr auto fields = std::tuple{field("name", &S::name), field("pane", &S::pane), field("machine", &S::machine)};
};
template <>
struct Decl<varlith::core::OrchEvent> {
  using E = varlith::core::OrchEvent;
  static constexpr std::string_view name = "OrchEvent";
  static constexpr auto fields = std::tuple{
      field("v", &E::v),               field("id", &E::id),           field("ts", &E::ts),
      field("run", &E::run),           field("kind", &E::kind),       field("from", &E::from),
      field("fromName", &E::fromName), field("to", &E::to),           field("toName", &E::toName),
      field("machine", &E::machine),   field("up", &E::up),           field("doc", &E::doc),
      field("file", &E::file),         field("title", &E::title),     field("bytes", &E::bytes),
      field("sha256", &E::sha256),     field("ok", &E::ok),           field("why", &E::why),
      field("since", &E::since),       field("stopReason", &E::stopReason), field("resetsAt", &E::resetsAt),
      field("sent", &E::sent),         field("ref", &E::ref),         field("text", &E::text),
      field("by", &E::by),             field("sender", &E::sender),   field("recipient", &E::recipient)};
};
}  // namespace varlith::core::json
