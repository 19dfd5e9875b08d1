/*
 * Defines the CI data as value types nested by ownership, each with a table that maps JSON keys to
 * members. No key is marked required, so an absent one leaves the member's initialiser in place.
 * Each type compares member by member and the comparison carries down the nesting: two Boards are
 * equal only if the jobs and steps deep inside them are too. Group departs from the layout of one
 * JSON object per type, as it shares its object with its Board.
 */
#pragma once
// The CI chain as the agent's boards answers carry it: Boards holds Groups, a
// Group holds a Board's keys at its own level and its Owners, a Board holds
// Workflows, a Workflow its latest Run, a Run its Jobs, a Job its Runner and
// the Step it is at.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::ci {

struct Step {
  // 0 is also what an absent key leaves, here and in of, so code that divides by of must allow for
  // 0.
  std::uint32_t number = 0;
  std::string name;
  std::uint32_t of = 0;
  bool operator==(const Step&) const = default;
};

struct Runner {
  std::string kind, name, group;
  std::vector<std::string> labels;
  bool operator==(const Runner&) const = default;
};

struct Job {
  std::uint64_t id = 0;
  std::string name, status, conclusion, startedAt, completedAt, url;
  // Held by value: a job sent without a runner gets one with empty strings and no labels, while
  // step can be truly missing.
  Runner runner;
  // Empty is not the same as a Step whose number is 0, and the two don't compare equal.
  std::optional<Step> step;
  bool operator==(const Job&) const = default;
};

struct Run {
  // id and number are 64 bits wide but attempt only 32: 4294967296 fits the first two and is
  // refused for attempt.
  std::uint64_t id = 0;
  std::uint64_t number = 0;
  std::uint32_t attempt = 0;
  std::string event, status, conclusion, branch, sha, title, createdAt, startedAt, updatedAt, url;
  // No list and an empty list are different states: the first prints as null, the second as [],
  // and they don't compare equal.
  std::optional<std::vector<Job>> jobs;
  bool operator==(const Run&) const = default;
};

struct Workflow {
  std::string file, name;
  std::vector<std::string> runners;
  // A workflow may come without a run, sent as null or left out.
  std::optional<Run> run;
  bool operator==(const Workflow&) const = default;
};

struct Board {
  std::string state, provider, repo, host, root, branch, sha;
  bool pushed = true;  // an absent key reads as pushed
  std::string url, polledAt;
  std::vector<Workflow> workflows;
  bool operator==(const Board&) const = default;
};

struct Owner {
  std::string name, pane, how;
  bool operator==(const Owner&) const = default;
};

struct Skipped {
  std::string name, pane, why;
  bool operator==(const Skipped&) const = default;
};

struct Group {
  Board board;  // the Board's keys stand at the group's own level
  std::string project, pane;
  std::vector<Owner> owners;
  bool stale = false;
  std::string limitedUntil, machine, detail, upstreamOf, remote;
  // Takes in board as well, so a change deep in one of its runs makes the group unequal.
  bool operator==(const Group&) const = default;
};

struct Boards {
  std::string pane, polledAt;
  std::vector<Group> groups;
  std::vector<Skipped> skipped;
  bool operator==(const Boards&) const = default;
};

struct Opened {
  std::string session;
  // An absent key also gives 0, so 0 alone doesn't show that the answer named a window.
  std::int64_t window = 0;
  std::string name;
  bool operator==(const Opened&) const = default;
};

}  // namespace varlith::core::ci

namespace varlith::core::json {

template <>
struct Decl<ci::Step> {
  static constexpr std::string_view name = "Step";
  static constexpr auto fields = std::tuple{field("number", &ci::Step::number), field("name", &ci::Step::name),
                                            field("of", &ci::Step::of)};
};
template <>
struct Decl<ci::Runner> {
  static constexpr std::string_view name = "Runner";
  static constexpr auto fields = std::tuple{field("kind", &ci::Runner::kind), field("name", &ci::Runner::name),
                                            field("group", &ci::Runner::group), field("labels", &ci::Runner::labels)};
};
template <>
struct Decl<ci::Job> {
  using J = ci::Job;
  static constexpr std::string_view name = "Job";
  static constexpr auto fields =
      std::tuple{field("id", &J::id),         field("name", &J::name),     field("status", &J::status),
                 field("conclusion", &J::conclusion), field("startedAt", &J::startedAt),
                 field("completedAt", &J::completedAt), field("url", &J::url), field("runner", &J::runner),
                 field("step", &J::step)};
};
template <>
struct Decl<ci::Run> {
  using R = ci::Run;
  static constexpr std::string_view name = "Run";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),           field("number", &R::number),   field("attempt", &R::attempt),
      field("event", &R::event),     field("status", &R::status),   field("conclusion", &R::conclusion),
      field("branch", &R::branch),   field("sha", &R::sha),         field("title", &R::title),
      field("createdAt", &R::createdAt), field("startedAt", &R::startedAt), field("updatedAt", &R::updatedAt),
      field("url", &R::url),         field("jobs", &R::jobs)};
};
template <>
struct Decl<ci::Workflow> {
  using W = ci::Workflow;
  static constexpr std::string_view name = "Workflow";
  // The array form takes at most these 4 values in this order, so ["ci.yml","CI",[],null,1] is
  // refused with "invalid length 5, expected 4 elements in sequence".
  static constexpr auto fields = std::tuple{field("file", &W::file), field("name", &W::name),
                                            field("runners", &W::runners), field("run", &W::run)};
};
template <>
struct Decl<ci::Board> {
  using B = ci::Board;
  static constexpr std::string_view name = "Board";
  // The array form may stop early: ["ok","github"] fills state and provider and leaves the other
  // nine at their defaults, so pushed prints as true.
  static constexpr auto fields = std::tuple{
      field("state", &B::state),   field("provider", &B::provider), field("repo", &B::repo),
      field("host", &B::host),     field("root", &B::root),         field("branch", &B::branch),
      field("sha", &B::sha),       field("pushed", &B::pushed),     field("url", &B::url),
      field("polledAt", &B::polledAt), field("workflows", &B::workflows)};
};
template <>
struct Decl<ci::Owner> {
  static constexpr std::string_view name = "Owner";
  static constexpr auto fields = std::tuple{field("name", &ci::Owner::name), field("pane", &ci::Owner::pane),
                                            field("how", &ci::Owner::how)};
};
template <>
struct Decl<ci::Skipped> {
  static constexpr std::string_view name = "Skipped";
  static constexpr auto fields = std::tuple{field("name", &ci::Skipped::name), field("pane", &ci::Skipped::pane),
                                            field("why", &ci::Skipped::why)};
};
template <>
struct Decl<ci::Group> {
  using G = ci::Group;
  static constexpr std::string_view name = "Group";
  // Board's keys are read from and written to the group's own object, with no board key around
  // them. The two sets of keys must stay apart, so a new Group key can't be one of Board's, such
  // as state or url. A bad value under a Board key is reported at the group's closing brace:
  // {"state":5,"stale":true} gives column 24, though the 5 stands at column 10.
  static constexpr auto flatten = &G::board;
  static constexpr bool flat_first = true;
  static constexpr auto fields = std::tuple{
      field("project", &G::project), field("pane", &G::pane),       field("owners", &G::owners),
      field("stale", &G::stale),     field("limitedUntil", &G::limitedUntil), field("machine", &G::machine),
      field("detail", &G::detail),   field("upstreamOf", &G::upstreamOf), field("remote", &G::remote)};
};
template <>
struct Decl<ci::Boards> {
  using B = ci::Boards;
  static constexpr std::string_view name = "Boards";
  // This polledAt belongs to the whole answer; a group has its own through its Board, one level
  // down.
  static constexpr auto fields = std::tuple{field("pane", &B::pane), field("polledAt", &B::polledAt),
                                            field("groups", &B::groups), field("skipped", &B::skipped)};
};
template <>
struct Decl<ci::Opened> {
  static constexpr std::string_view name = "Opened";
  static constexpr auto fields = std::tuple{field("session", &ci::Opened::session),
                                            field("window", &ci::Opened::window), field("name", &ci::Opened::name)};
};

}  // namespace varlith::core::json
