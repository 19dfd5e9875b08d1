/*
 * Turns usage and guard records into the short texts and warning levels of the status bar. The
 * functions keep no state and take the current time as an argument, so a result depends on its
 * input alone. Names that come from records go through clean_label, and figures that are NaN or
 * out of range are settled before they are cast to integers. The guard chip filters the agents in
 * two steps, guarded and then going on, while the tooltip goes through them all.
 */
#include "desktop/app/views/status/texts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "desktop/app/shell/tips.hpp"
#include "desktop/core/ghosts.hpp"

namespace varlith::status {

// The higher threshold is tested first. Missing entries default to 80 and 95, so {70} gives 1 at
// 94.9 and 2 at 95.
int usage_level(double percent, const std::vector<double>& levels) {
  double first = levels.size() > 0 ? levels[0] : 80, second = levels.size() > 1 ? levels[1] : 95;
  if (percent >= second) return 2;
  if (percent >= first) return 1;
  return 0;
}

std::string reset_text(std::int64_t resets_at, std::int64_t now_ms) {
  if (resets_at <= 0) return {};
  // A negative clock is replaced by the reset time itself, which makes the difference 0.
  std::int64_t now = now_ms < 0 ? resets_at : now_ms;
  std::int64_t r = resets_at - now;
  std::int64_t m = r > 0 ? r / 60000 : 0;
  if (r < 3'600'000) return fmt::format("resets in {} min", m);
  if (r < 172'800'000) return fmt::format("resets in {} h", m / 60);
  return fmt::format("resets in {} days", m / 1440);
}

// The pointers lead into the vector passed in, which must outlive the result and not grow
// meanwhile.
std::vector<const cu::GuardAgent*> guarded_agents(const std::vector<cu::GuardAgent>& agents) {
  std::vector<const cu::GuardAgent*> out;
  for (auto& a : agents)
    if (a.guarded) out.push_back(&a);
  return out;
}

std::vector<const cu::GuardAgent*> agents_going_on(const std::vector<const cu::GuardAgent*>& agents) {
  std::vector<const cu::GuardAgent*> out;
  for (auto* a : agents)
    if (a->state == "go") out.push_back(a);
  return out;
}

std::vector<const cu::UsageAgent*> usage_agents_with_windows(const std::vector<cu::UsageAgent>& agents) {
  std::vector<const cu::UsageAgent*> out;
  for (auto& a : agents)
    if (a.state == "ok" && !a.windows.empty()) out.push_back(&a);
  return out;
}

std::string guard_agent_title(std::string_view agent) {
  if (agent == "claude") return "Claude";
  if (agent == "codex") return "Codex";
  return clean_label(agent);
}

std::string guard_agent_label(const cu::GuardAgent& a) {
  std::string title = guard_agent_title(a.agent);
  if (a.profile.empty()) return title;
  return fmt::format("{} ({})", title, clean_label(a.profile));
}

std::string share_text(std::optional<double> share) {
  double v = share ? *share * 100 : 0;
  if (std::isnan(v)) v = 0;
  v = std::round(v);
  // The largest 64-bit integer rounds up to 2^63 as a double, which no longer fits, hence >= and
  // not >.
  constexpr double hi = double(std::numeric_limits<std::int64_t>::max());
  std::int64_t n = v >= hi ? std::numeric_limits<std::int64_t>::max()
                   : v <= -hi ? std::numeric_limits<std::int64_t>::min()
                              : std::int64_t(v);
  return fmt::format("{}%", n);
}

std::string guard_agent_line(const cu::GuardAgent& a) {
  std::string label = guard_agent_label(a);
  std::string reason = clean_label(a.reason);
  std::string line;
  if (a.state == "nodata") line = fmt::format("{}: no data ({}), a loop goes on", label, reason.empty() ? "no reading" : reason);
  else if (a.state == "stop") line = fmt::format("{}: would stop. {}", label, reason);
  else
    line = fmt::format("{}: goes on, {} of the week left with {} of its time", label, share_text(a.left),
                       share_text(a.timeLeft));
  if (!a.guarded) line += fmt::format(". {} does not stop for a Stop hook: not guarded", guard_agent_title(a.agent));
  return line;
}

std::string usage_agent_title(std::string_view agent) {
  if (agent == "codex") return "Codex";
  if (agent == "claude") return "Claude";
  if (agent == "gemini") return "Gemini";
  if (agent == "opencode") return "opencode";
  return varlith::core::capitalize_first(clean_label(agent));
}

std::string usage_window_label(const cu::UsageWindow& w) {
  if (!w.label.empty()) return clean_label(w.label);
  // Comes before the division into days, which would call 10080 minutes 7d. Days come before hours
  // likewise, so 1440 is 1d and not 24h.
  if (w.minutes == 10080 || w.kind == "weekly") return "week";
  if (w.minutes <= 0) return clean_label(w.id);
  if (w.minutes % 1440 == 0) return fmt::format("{}d", w.minutes / 1440);
  if (w.minutes % 60 == 0) return fmt::format("{}h", w.minutes / 60);
  return fmt::format("{}m", w.minutes);
}

double clamp_percent(double p) {
  // std::clamp would let NaN through, and percent_text casts the result to int.
  if (std::isnan(p)) return 0;
  return std::clamp(p, 0.0, 100.0);
}

// Halves go to the even number in the default rounding mode, so 12.5 gives 12%, where share_text
// gives 13%.
std::string percent_text(double clamped) { return fmt::format("{}%", int(std::nearbyint(clamp_percent(clamped)))); }

double highest_used(const cu::UsageAgent& a) {
  double p = 0;
  for (auto& w : a.windows)
    if (!std::isnan(w.usedPercent)) p = std::max(p, clamp_percent(w.usedPercent));
  return p;
}

GuardChip guard_chip(const cu::Guard& g) {
  auto guarded = guarded_agents(g.agents);
  // The first guarded agent that would stop decides the chip, before any share is compared.
  for (auto* a : guarded)
    if (a->state == "stop")
      return {fmt::format("guard: stop · {} {} left", guard_agent_label(*a), share_text(a->left.value_or(0))), 2};
  auto going = agents_going_on(guarded);
  if (going.empty()) return {guarded.empty() ? "guard: nothing guarded" : "guard: no data", 1};
  const cu::GuardAgent* least = going.front();
  // An unknown share counts as all left, so it does not displace a known smaller one. Of equal
  // shares the first stays.
  auto left_of = [](const cu::GuardAgent* a) {
    double l = a->left.value_or(1);
    return std::isnan(l) ? 1.0 : l;
  };
  for (auto* a : going)
    if (left_of(a) < left_of(least)) least = a;
  // Looks at all guarded agents, as those without data were already dropped from going.
  bool nodata = std::any_of(guarded.begin(), guarded.end(), [](auto* a) { return a->state == "nodata"; });
  std::string text = fmt::format("guard {}", share_text(least->left.value_or(0)));
  if (nodata) return {text + " · no data", 1};
  return {text, 0};
}

std::string guard_tooltip(const cu::Guard& g) {
  std::string out = "Usage guard on: a loop is stopped when the weekly limit runs faster than the week.";
  for (auto& a : g.agents) out += "\n" + guard_agent_line(a);
  return out + "\nSettings turns it off.";
}

}  // namespace varlith::status
