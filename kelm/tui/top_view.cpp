/*
 * Turns the snapshot's metric samples into a table with one row per measure. A local table of
 * series pairs each label with a getter, a scale and a formatter. rows() runs each getter over the
 * samples and derives the latest, mean, maximum and trend cells from that one vector, in the order
 * header() names them.
 */
#include "kelm/tui/top_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "kelm/tui/app.hpp"
#include "kelm/tui/figures.hpp"

namespace kelm::tui {

std::vector<std::string> TopView::header() const { return {"METRIC", "NOW", "AVG", "MAX", "TREND"}; }

namespace {

std::string percent(double v) { return fmt::format("{:.0f}%", v); }

struct Series {
  std::string name;
  std::function<double(const Sample&)> value;
  double scale;  // 0: none
  std::function<std::string(double)> format;
};

}  // namespace

std::vector<Row> TopView::rows(App& app) const {
  const Metrics& m = app.snap->metrics;
  // Past this return there is at least one sample, which back(), the division for the mean and the
  // dereferenced max_element below all rely on.
  if (m.samples.empty()) return {};
  // A total of zero, as on a machine without swap, gives 0 instead of a division by zero.
  auto ratio = [](int64_t used, int64_t total) { return total > 0 ? double(used) * 100 / double(total) : 0.0; };
  int64_t memTotal = m.memTotal, swapTotal = m.swapTotal;
  const Series series[] = {
      {"CPU", [](const Sample& s) { return s.cpu; }, 100, percent},
      {fmt::format("Load ({} cores)", m.cpus), [](const Sample& s) { return s.load1; }, 0,
       [](double v) { return fmt::format("{:.2f}", v); }},
      {"Memory of " + gib(memTotal), [&](const Sample& s) { return ratio(s.memUsed, memTotal); }, 100, percent},
      {"Swap of " + gib(swapTotal), [&](const Sample& s) { return ratio(s.swapUsed, swapTotal); }, 100, percent},
      {"kelm and its terminals: CPU", [](const Sample& s) { return s.kelmCpu; }, 0, percent},
      {"kelm and its terminals: memory", [](const Sample& s) { return double(s.kelmRss); }, 0,
       [](double v) { return gib(int64_t(v)); }},
      {"kelm and its terminals: processes", [](const Sample& s) { return double(s.kelmProcs); }, 0,
       [](double v) { return fmt::format("{:.0f}", v); }},
  };
  std::vector<Row> out;
  for (const auto& s : series) {
    std::vector<double> values;
    values.reserve(m.samples.size());
    for (const auto& smp : m.samples) values.push_back(s.value(smp));
    double last = values.back();
    double mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    // The floor of 0.0 means a series of negative values reports 0 as its maximum.
    double max = std::max(0.0, *std::max_element(values.begin(), values.end()));
    int color = 51;
    // Only series scaled to 100 change colour, judged by the unrounded latest value: 89.6 prints
    // as 90% but still gets 214.
    if (s.scale == 100) color = last >= 90 ? 203 : last >= 75 ? 214 : 51;
    out.push_back(makeRow(s.name, {s.name, s.format(last), s.format(mean), s.format(max), spark(values, 60, s.scale)},
                          fg(color)));
  }
  return out;
}

}  // namespace kelm::tui
