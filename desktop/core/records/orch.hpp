/*
 * Holds the answers about workers, trees, asks and adoptions as plain structs, and tells the JSON
 * reader how to fill them. Control runs from a Decl to its struct: the reader walks the fields
 * tuple, stores each value through the member pointer and leaves the struct's default where an
 * optional key is absent. WorkerChanges contains FanMember values, so its read depends on the Decl
 * of that type as well.
 */
#pragma once
// Orchestration answers: a worker's changes and its fan-out, worktrees, the
// ask answer, and adoption and release.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::orch {

struct FanMember {
  std::string id, name, agent;
  bool done = false;
  std::string summary;
  std::string stat;  // git's short statistics; not "state"
  bool dirty = false;
};

struct WorkerChanges {
  std::string id, name, branch, base, path, repo, status, diff;
  bool done = false;
  std::string summary, fan;
  // Each entry needs its own id; one without it fails the read of the whole WorkerChanges, not
  // just of that entry.
  std::vector<FanMember> members;
  bool truncated = false;
  std::string tree, baseLine;
};

struct Tree {
  std::string id, run, worker, pane, agent;
  bool done = false;
  std::string asker;
  bool missing = false;
};

// No field is required, so an empty array reads as empty strings, window 0 and reused false, and
// an answer with only stage and error still decodes.
struct Asked {
  std::string tree, pane;
  std::int64_t window = 0;
  std::string session, agent;
  bool reused = false;
  std::string file, stage, error;
};

struct Adopted {
  std::string run, name;
  // Null or no key leaves this empty, while {} gives a map without entries. The map is unordered,
  // so the order of the JSON keys is not kept. A value that is not a string, as in {"%1":5}, fails
  // the read.
  std::optional<std::unordered_map<std::string, std::string>> told;
  std::vector<std::string> members;
  std::string state;
  std::int64_t since = 0;
  std::string lastAsked, cwd, branch, about, briefState;
};

}  // namespace varlith::core::orch

namespace varlith::core::json {

template <>
struct Decl<orch::FanMember> {
  using F = orch::FanMember;
  static constexpr std::string_view name = "FanMember";
  static constexpr auto fields =
      std::tuple{field("id", &F::id, required), field("name", &F::name), field("agent", &F::agent),
                 field("done", &F::done),       field("summary", &F::summary), field("stat", &F::stat),
                 field("dirty", &F::dirty)};
};
template <>
struct Decl<orch::WorkerChanges> {
  using W = orch::WorkerChanges;
  static constexpr std::string_view name = "WorkerChanges";
  // The array form has fifteen places in this order. ["%1"] is enough, since id is the only
  // required one and the rest keep their defaults.
  static constexpr auto fields = std::tuple{
      field("id", &W::id, required), field("name", &W::name),       field("branch", &W::branch),
      field("base", &W::base),       field("path", &W::path),       field("repo", &W::repo),
      field("status", &W::status),   field("diff", &W::diff),       field("done", &W::done),
      field("summary", &W::summary), field("fan", &W::fan),         field("members", &W::members),
      field("truncated", &W::truncated), field("tree", &W::tree),   field("baseLine", &W::baseLine)};
};
template <>
struct Decl<orch::Tree> {
  using T = orch::Tree;
  static constexpr std::string_view name = "Tree";
  static constexpr auto fields =
      std::tuple{field("id", &T::id, required), field("run", &T::run),     field("worker", &T::worker),
                 field("pane", &T::pane),       field("agent", &T::agent), field("done", &T::done),
                 field("asker", &T::asker),     field("missing", &T::missing)};
};
template <>
struct Decl<orch::Asked> {
  using A = orch::Asked;
  static constexpr std::string_view name = "Asked";
  static constexpr auto fields =
      std::tuple{field("tree", &A::tree),     field("pane", &A::pane),   field("window", &A::window),
                 field("session", &A::session), field("agent", &A::agent), field("reused", &A::reused),
                 field("file", &A::file),     field("stage", &A::stage), field("error", &A::error)};
};
template <>
struct Decl<orch::Adopted> {
  using A = orch::Adopted;
  static constexpr std::string_view name = "Adopted";
  // Nothing here is required, so keys outside this list, such as ok or parent, can stand beside
  // run and name without disturbing the read.
  static constexpr auto fields = std::tuple{
      field("run", &A::run),         field("name", &A::name),       field("told", &A::told),
      field("members", &A::members), field("state", &A::state),     field("since", &A::since),
      field("lastAsked", &A::lastAsked), field("cwd", &A::cwd),     field("branch", &A::branch),
      field("about", &A::about),     field("briefState", &A::briefState)};
};

}  // namespace varlith::core::json
