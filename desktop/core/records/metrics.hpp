/*
 * Holds two unrelated groups of records that share this header: a machine's measured samples, and
 * the use of agent plans with its guard. Metrics gives the fixed facts of the machine once and
 * then a list of samples, so a share of memory takes figures from both levels. The usage types
 * define equality from the innermost window up to Usage, so that two answers can be compared
 * whole; the metrics types do not. The Decls at the end map JSON keys to members for both groups.
 */
#pragma once
// Machine metrics (GET /api/metrics) and plan usage (GET /api/usage, PUT
// /api/usage/guard). Memory figures are float64 bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/json/record.hpp"

namespace varlith::core::metrics {

struct MetricsMachine {
  std::string os;
  std::optional<std::uint32_t> cpus;
  std::optional<double> memTotal, swapTotal;
};

struct Sample {
  std::int64_t at = 0;
  // There is no memTotal here; it comes from Metrics::machine. A memUsed of 4e9 against a memTotal
  // of 16e9 is 25 percent, and a total that is empty or 0 must be ruled out before dividing. Swap
  // has a total in the sample as well.
  std::optional<double> cpu, load1, memUsed, swapUsed, swapTotal, kelmRss;
  std::optional<std::uint32_t> kelmProcs;
  std::optional<double> kelmCpu, kelmSelfRss;
  std::optional<std::uint32_t> kelmSelfProcs;
  std::optional<double> kelmSelfCpu;
};

struct Metrics {
  // Both share one unit, so window / every counts the intervals: 60000 over 5000 is 12. They start
  // at 0, so test every before dividing by it.
  std::uint64_t every = 0, window = 0;  // milliseconds
  MetricsMachine machine;
  std::vector<Sample> samples;
};

}  // namespace varlith::core::metrics

namespace varlith::core::usage {

struct UsageWindow {
  std::string id, kind, label;
  std::int64_t minutes = 0;
  double usedPercent = 0;
  std::int64_t resetsAt = 0;
  // Compares usedPercent exactly, without tolerance: 41.0 and 41.1 make the windows unequal.
  bool operator==(const UsageWindow&) const = default;
};

struct UsageAgent {
  std::string agent, state, plan;
  std::vector<UsageWindow> windows;
  std::int64_t observedAt = 0;
  bool operator==(const UsageAgent&) const = default;
};

struct GuardAgent {
  std::string agent, profile, state, reason;
  // Two empty values compare equal, but an empty one and 0 do not.
  std::optional<double> left, timeLeft;
  bool guarded = false;
  bool operator==(const GuardAgent&) const = default;
};

struct Guard {
  bool on = false;
  std::vector<GuardAgent> agents;
  // Agents are compared by position, so the same agents in another order count as a change.
  bool operator==(const Guard&) const = default;
};

struct Usage {
  std::vector<UsageAgent> agents;
  std::vector<double> levels;
  // Empty when the answer has no guard, which is not the same as a guard whose on is false.
  std::optional<Guard> guard;
  // Field by field: a figure that is not a number equals nothing.
  bool operator==(const Usage&) const = default;
};

}  // namespace varlith::core::usage

namespace varlith::core::json {

template <>
struct Decl<metrics::MetricsMachine> {
  using M = metrics::MetricsMachine;
  static constexpr std::string_view name = "MetricsMachine";
  static constexpr auto fields = std::tuple{field("os", &M::os), field("cpus", &M::cpus),
                                            field("memTotal", &M::memTotal), field("swapTotal", &M::swapTotal)};
};
// "at" is the one required key; the figures are optional one by one, so a sample may hold some and
// lack others.
template <>
struct Decl<metrics::Sample> {
  using S = metrics::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("at", &S::at, required),   field("cpu", &S::cpu),           field("load1", &S::load1),
      field("memUsed", &S::memUsed),   field("swapUsed", &S::swapUsed), field("swapTotal", &S::swapTotal),
      field("kelmRss", &S::kelmRss),   field("kelmProcs", &S::kelmProcs), field("kelmCpu", &S::kelmCpu),
      field("kelmSelfRss", &S::kelmSelfRss), field("kelmSelfProcs", &S::kelmSelfProcs),
      field("kelmSelfCpu", &S::kelmSelfCpu)};
};
template <>
struct Decl<metrics::Metrics> {
  using M = metrics::Metrics;
  static constexpr std::string_view name = "Metrics";
  static constexpr auto fields = std::tuple{field("every", &M::every), field("window", &M::window),
                                            field("machine", &M::machine), field("samples", &M::samples)};
};
template <>
struct Decl<usage::UsageWindow> {
  using W = usage::UsageWindow;
  static constexpr std::string_view name = "UsageWindow";
  static constexpr auto fields =
      std::tuple{field("id", &W::id),           field("kind", &W::kind),               field("label", &W::label),
                 field("minutes", &W::minutes), field("usedPercent", &W::usedPercent), field("resetsAt", &W::resetsAt)};
};
template <>
struct Decl<usage::UsageAgent> {
  using A = usage::UsageAgent;
  static constexpr std::string_view name = "UsageAgent";
  static constexpr auto fields = std::tuple{field("agent", &A::agent), field("state", &A::state),
                                            field("plan", &A::plan), field("windows", &A::windows),
                                            field("observedAt", &A::observedAt)};
};
template <>
struct Decl<usage::GuardAgent> {
  using G = usage::GuardAgent;
  static constexpr std::string_view name = "GuardAgent";
  static constexpr auto fields =
      std::tuple{field("agent", &G::agent), field("profile", &G::profile),   field("state", &G::state),
                 field("reason", &G::reason), field("left", &G::left),       field("timeLeft", &G::timeLeft),
                 field("guarded", &G::guarded)};
};
template <>
struct Decl<usage::Guard> {
  static constexpr std::string_view name = "Guard";
  static constexpr auto fields = std::tuple{field("on", &usage::Guard::on), field("agents", &usage::Guard::agents)};
};
// Relies on the Decls of UsageAgent and Guard above; C++ wants a specialization declared before
// the first use that would instantiate it, so keep inner types first.
template <>
struct Decl<usage::Usage> {
  using U = usage::Usage;
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields =
      std::tuple{field("agents", &U::agents), field("levels", &U::levels), field("guard", &U::guard)};
};

}  // namespace varlith::core::json
