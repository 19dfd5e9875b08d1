/*
 * Turns times, counts, percentages and byte sizes into the short texts of table cells and header
 * lines. The functions keep no state and work from their arguments; resets also reads the local
 * time zone. The coloured and the plain gauge share one rounding, so both fill the same number of
 * cells.
 */
#include "kelm/tui/figures.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "kelm/base/format.hpp"
#include "kelm/tui/view.hpp"

namespace kelm::tui {
namespace {

std::string repeatText(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

int filledCells(int width, double percent) {
  // Clamping keeps filled within 0 and width, so the count of light cells the callers derive from
  // it is not negative.
  double p = std::clamp(percent, 0.0, 100.0);
  return int(std::floor(p / 100 * width + 0.5));
}

}  // namespace

std::string ago(int64_t ms, SysTime now) {
  if (ms <= 0) return "";
  int64_t d = unix_millis(now) - ms;
  if (d < 60'000) return std::to_string(std::max<int64_t>(0, d / 1000)) + "s";
  if (d < 3'600'000) return std::to_string(d / 60'000) + "m";
  // Hours run on to two full days, so 47 hours reads "47h" and 49 hours "2d"; "1d" does not occur.
  if (d < 48 * 3'600'000LL) return std::to_string(d / 3'600'000) + "h";
  return std::to_string(d / 3'600'000 / 24) + "d";
}

std::string turnAge(const AgentPane* p, SysTime now) {
  if (!p) return "";
  if (p->turnStartedAt && *p->turnStartedAt > 0) return ago(*p->turnStartedAt, now);
  return ago(p->since, now);
}

std::pair<std::string, int> agentSummary(const AgentSession* s) {
  if (!s) return {"", 51};
  // The order sets both the text and the colour. A waiting agent comes first, so it colours the
  // whole summary even when more agents are working.
  const std::pair<int64_t, std::pair<const char*, int>> counts[] = {
      {s->waiting, {"waiting", 214}},     {s->error, {"error", 203}}, {s->working, {"working", 116}},
      {s->delegated, {"delegated", 213}}, {s->idle, {"idle", 51}},         {s->done, {"done", 245}},
  };
  std::string text;
  int color = 0;
  for (const auto& [n, what] : counts) {
    if (n < 1) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " " + what.first;
    if (!color) color = what.second;
  }
  return {text, color ? color : 51};
}

std::string bar(int width, double percent) {
  int filled = filledCells(width, percent);
  double p = std::clamp(percent, 0.0, 100.0);
  int color = p >= 90 ? 203 : p >= 75 ? 214 : 48;
  return fg(color) + repeatText("█", filled) + fg(245) + repeatText("░", width - filled) + std::string(kReset);
}

std::string gaugeText(int width, double percent) {
  int filled = filledCells(width, percent);
  return repeatText("█", filled) + repeatText("░", width - filled);
}

std::string spark(const std::vector<double>& values, std::size_t count, double max) {
  static constexpr std::string_view kLevels[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  std::size_t from = values.size() > count ? values.size() - count : 0;
  double lo = 0, hi = max;
  // An empty range must not get in here, because the iterators returned for it could not be
  // dereferenced.
  if (max <= 0 && from < values.size()) {
    auto [mn, mx] = std::minmax_element(values.begin() + long(from), values.end());
    lo = *mn;
    hi = *mx;
  }
  std::string out;
  for (std::size_t i = from; i < values.size(); ++i) {
    // The middle level stands for a flat series, where dividing by hi - lo would divide by zero.
    int level = 4;
    if (hi > lo) level = std::clamp(int(std::floor((values[i] - lo) / (hi - lo) * 7 + 0.5)), 0, 7);
    out += kLevels[level];
  }
  return out;
}

std::string gib(int64_t n) {
  constexpr double kT = 1099511627776.0, kG = 1073741824.0;
  if (double(n) >= kT) return fmt::format("{:.1f}T", double(n) / kT);
  if (double(n) >= kG) return fmt::format("{:.1f}G", double(n) / kG);
  // Whole kibibytes, rounded down: 1536 bytes read "1K" and anything under 1024 "0K".
  if (n < (1 << 20)) return fmt::format("{}K", n / 1024);
  return fmt::format("{}M", n / (1 << 20));
}

std::string limitName(const UsageWindow& w) {
  if (w.kind == "weekly" && !w.label.empty()) return "weekly " + to_lower(w.label);
  if (w.kind == "weekly") return "weekly";
  if (w.minutes == 300) return "5 hours";
  // Tested before the division into days, as 0 % 1440 is 0 and would read "0 days".
  if (w.minutes <= 0) return w.id;
  if (w.minutes % 1440 == 0) return fmt::format("{} days", w.minutes / 1440);
  return fmt::format("{}h", w.minutes / 60);
}

std::string resets(int64_t ms, SysTime now) {
  if (ms <= 0) return "";
  // A reset already passed reads as due now until the next reading comes.
  int64_t d = std::max<int64_t>(0, ms - unix_millis(now));
  if (d >= 24 * 3'600'000LL) {
    // time_t counts seconds, so the milliseconds are dropped.
    time_t t = time_t(ms / 1000);
    struct tm lt {};
    localtime_r(&t, &lt);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return fmt::format("{} {:02d}:{:02d}", kDays[lt.tm_wday], lt.tm_hour, lt.tm_min);
  }
  int64_t minutes = d / 60'000;
  return fmt::format("in {}h{:02d}m", minutes / 60, minutes % 60);
}

}  // namespace kelm::tui
