/*
 * Describes terminal use, the ghosts found and the result of cleaning them as structs that the
 * JSON reader fills through the Decl lists below. The structs build on each other: Ptys and
 * GhostList sit inside PtysAnswer, which in turn sits inside CleanAnswer, and Health reuses Ptys.
 * A change to Ptys or its field list therefore shows in three kinds of answer.
 */
#pragma once
// Pseudo-terminal use, ghost shells and their cleaning (GET /api/ptys, POST
// /api/ptys/clean) and the pty part of GET /api/health.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::ptys {

struct Ptys {
  std::uint32_t max = 0, used = 0;
  bool approx = false, full = false;
  std::string level;
  // Empty and zero differ: null or no key leaves no count, while 0 is a count of none. Code that
  // prints or adds these must check for a value first.
  std::optional<std::uint32_t> ghosts, ghostShells;
  std::int64_t ghostsAt = 0;
};

struct Ghost {
  std::string tty;
  std::uint32_t procs = 0;
  std::int64_t startedAt = 0, ageSec = 0;
  std::string cwd, argv;
  // Signed 64-bit numbers; a fraction such as 2.5 in the list fails the whole answer.
  std::vector<std::int64_t> pids;
};

struct GhostList {
  std::int64_t scannedAt = 0;
  std::vector<Ghost> ttys;
  std::uint32_t shells = 0;
};

struct PtysAnswer {
  bool supported = false;
  // Both parts may be empty at once, so an answer can hold just an error text, or ptys without a
  // ghost list.
  std::optional<Ptys> ptys;
  std::optional<GhostList> ghosts;
  std::string error;
};

struct Outcome {
  // The state is kept as text, so a word this code does not know is read without an error.
  std::string tty, state;
  std::vector<std::int64_t> pids, left;
};

struct CleanAnswer {
  bool dryRun = false;
  std::uint32_t freed = 0;
  std::vector<Outcome> ttys;
  // Empty when the answer gives null here, so test it before use.
  std::optional<PtysAnswer> after;
};

struct Health {
  std::optional<Ptys> ptys;
};

}  // namespace varlith::core::ptys

namespace varlith::core::json {

template <>
struct Decl<ptys::Ptys> {
  using P = ptys::Ptys;
  static constexpr std::string_view name = "Ptys";
  // The array form may stop early: [4096,12] sets max and used, and the other fields keep their
  // defaults.
  static constexpr auto fields =
      std::tuple{field("max", &P::max),       field("used", &P::used),     field("approx", &P::approx),
                 field("full", &P::full),     field("level", &P::level),   field("ghosts", &P::ghosts),
                 field("ghostShells", &P::ghostShells), field("ghostsAt", &P::ghostsAt)};
};
template <>
struct Decl<ptys::Ghost> {
  using G = ptys::Ghost;
  static constexpr std::string_view name = "Ghost";
  static constexpr auto fields =
      std::tuple{field("tty", &G::tty), field("procs", &G::procs), field("startedAt", &G::startedAt),
                 field("ageSec", &G::ageSec), field("cwd", &G::cwd), field("argv", &G::argv),
                 field("pids", &G::pids)};
};
template <>
struct Decl<ptys::GhostList> {
  using G = ptys::GhostList;
  static constexpr std::string_view name = "GhostList";
  static constexpr auto fields =
      std::tuple{field("scannedAt", &G::scannedAt), field("ttys", &G::ttys), field("shells", &G::shells)};
};
template <>
struct Decl<ptys::PtysAnswer> {
  using A = ptys::PtysAnswer;
  static constexpr std::string_view name = "PtysAnswer";
  static constexpr auto fields = std::tuple{field("supported", &A::supported), field("ptys", &A::ptys),
                                            field("ghosts", &A::ghosts), field("error", &A::error)};
};
template <>
struct Decl<ptys::Outcome> {
  using O = ptys::Outcome;
  static constexpr std::string_view name = "Outcome";
  static constexpr auto fields = std::tuple{field("tty", &O::tty), field("state", &O::state),
                                            field("pids", &O::pids), field("left", &O::left)};
};
template <>
struct Decl<ptys::CleanAnswer> {
  using C = ptys::CleanAnswer;
  static constexpr std::string_view name = "CleanAnswer";
  // The agent writes dryRun, ttys, freed, after; the array form holds this order.
  static constexpr auto fields = std::tuple{field("dryRun", &C::dryRun), field("freed", &C::freed),
                                            field("ttys", &C::ttys), field("after", &C::after)};
};
template <>
struct Decl<ptys::Health> {
  static constexpr std::string_view name = "Health";
  // Only ptys is taken from the health answer; keys such as memory or procs are passed over.
  static constexpr auto fields = std::tuple{field("ptys", &ptys::Health::ptys)};
};

}  // namespace varlith::core::json
