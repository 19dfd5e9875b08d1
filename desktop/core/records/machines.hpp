/*
 * Describes the account's machines as one nested record each: a Machine holds its sessions with
 * their agent counts, its status, and optional metrics and usage. The usage part is the type
 * declared in metrics.hpp, so a change there alters this answer too, while the metrics types here
 * are separate from those of that header. Decls map the keys, inner types before the ones that
 * hold them. No record here defines equality, so comparing two machines needs code of its own.
 */
#pragma once
// The control plane's machines of the account (GET /api/machines, and the
// answer of renaming one).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"
#include "desktop/core/records/metrics.hpp"

namespace varlith::core::machines {

struct MachineStatus {
  std::string state, reason, tunnel;
};

struct SessionAgents {
  // Five independent counters; no total is stored, and nothing here ties their sum to the
  // session's windows.
  std::uint32_t working = 0, waiting = 0, idle = 0, done = 0, error = 0;
};

struct MachineSession {
  std::string name;
  std::uint32_t windows = 0, attached = 0;
  std::string command;
  SessionAgents agents;
};

struct MetricsLatest {
  std::int64_t at = 0;
  // An empty figure means that none was given, which is not the same as a measured 0. Test each
  // one separately, since a used amount can be present without its total.
  std::optional<double> memUsed, memTotal, swapUsed, swapTotal, kelmRss;
  std::optional<std::uint32_t> kelmProcs;
  std::optional<double> kelmCpu, kelmSelfRss;
  std::optional<std::uint32_t> kelmSelfProcs;
  std::optional<double> kelmSelfCpu;
};

struct MetricsPoint {
  std::int64_t at = 0;
  // Percentages, unlike the amounts in MetricsLatest. A point carries no total, so it cannot be
  // turned back into an amount by itself.
  std::optional<double> memPct, swapPct;
};

struct MachineMetrics {
  MetricsLatest latest;
  std::vector<MetricsPoint> series;
  std::int64_t window = 0;  // milliseconds
};

struct Machine {
  std::string slug, name, hostname, url;
  // Held apart from status, and nothing here keeps the two in agreement.
  bool online = false;
  std::int64_t seen = 0;
  std::vector<MachineSession> sessions;
  MachineStatus status;
  // Kept as a generic JSON value, so its type has to be examined before it is read; MetricsMachine
  // in metrics.hpp holds os as a plain text instead.
  std::optional<json::Value> os;
  std::string level;
  // Empty when the machine came without metrics, which differs from metrics whose series is empty.
  // The same goes for usage below.
  std::optional<MachineMetrics> metrics;
  std::optional<usage::Usage> usage;
};

}  // namespace varlith::core::machines

namespace varlith::core::json {

template <>
struct Decl<machines::MachineStatus> {
  using S = machines::MachineStatus;
  static constexpr std::string_view name = "MachineStatus";
  static constexpr auto fields =
      std::tuple{field("state", &S::state), field("reason", &S::reason), field("tunnel", &S::tunnel)};
};
template <>
struct Decl<machines::SessionAgents> {
  using A = machines::SessionAgents;
  static constexpr std::string_view name = "SessionAgents";
  static constexpr auto fields = std::tuple{field("working", &A::working), field("waiting", &A::waiting),
                                            field("idle", &A::idle), field("done", &A::done),
                                            field("error", &A::error)};
};
template <>
struct Decl<machines::MachineSession> {
  using S = machines::MachineSession;
  static constexpr std::string_view name = "MachineSession";
  static constexpr auto fields =
      std::tuple{field("name", &S::name, required), field("windows", &S::windows), field("attached", &S::attached),
                 field("command", &S::command),       field("agents", &S::agents)};
};
template <>
struct Decl<machines::MetricsLatest> {
  using L = machines::MetricsLatest;
  static constexpr std::string_view name = "MetricsLatest";
  static constexpr auto fields = std::tuple{
      field("at", &L::at),             field("memUsed", &L::memUsed),     field("memTotal", &L::memTotal),
      field("swapUsed", &L::swapUsed), field("swapTotal", &L::swapTotal), field("kelmRss", &L::kelmRss),
      field("kelmProcs", &L::kelmProcs), field("kelmCpu", &L::kelmCpu),   field("kelmSelfRss", &L::kelmSelfRss),
      field("kelmSelfProcs", &L::kelmSelfProcs), field("kelmSelfCpu", &L::kelmSelfCpu)};
};
// Here "at" is required, as a point of a series is of no use without its time; in MetricsLatest it
// is not, and starts at 0.
template <>
struct Decl<machines::MetricsPoint> {
  using P = machines::MetricsPoint;
  static constexpr std::string_view name = "MetricsPoint";
  static constexpr auto fields =
      std::tuple{field("at", &P::at, required), field("memPct", &P::memPct), field("swapPct", &P::swapPct)};
};
template <>
struct Decl<machines::MachineMetrics> {
  using M = machines::MachineMetrics;
  static constexpr std::string_view name = "MachineMetrics";
  static constexpr auto fields =
      std::tuple{field("latest", &M::latest), field("series", &M::series), field("window", &M::window)};
};
// The slug is the one key marked required, so code that handles a machine cannot count on a name,
// hostname or url being filled.
template <>
struct Decl<machines::Machine> {
  using M = machines::Machine;
  static constexpr std::string_view name = "Machine";
  static constexpr auto fields = std::tuple{
      field("slug", &M::slug, required), field("name", &M::name),       field("hostname", &M::hostname),
      field("url", &M::url),             field("online", &M::online),   field("seen", &M::seen),
      field("sessions", &M::sessions),   field("status", &M::status),   field("os", &M::os),
      field("level", &M::level),         field("metrics", &M::metrics), field("usage", &M::usage)};
};

}  // namespace varlith::core::json
