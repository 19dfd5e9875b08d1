#include "desktop/app/views/metrics/metrics_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace varlith::metrics {

namespace {

// A figure that is not finite was not measured, whatever the agent sent.
std::optional<double> known(std::optional<double> v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

std::optional<double> positive(std::optional<double> v) {
  v = known(v);
  if (v && *v > 0) return v;
  return std::nullopt;
}

std::optional<double> swap_total(const cm::Sample& s, const cm::MetricsMachine& m) {
  if (auto t = known(s.swapTotal)) return t;
  return known(m.swapTotal);
}

}  // namespace

std::optional<MemoryLevel> memory_level(const cm::Sample& s, const cm::MetricsMachine& m) {
  std::optional<MemoryLevel> level;
  auto worse = [&](MemoryLevel l) {
    if (!level || int(l) > int(*level)) level = l;
  };
  auto total = positive(m.memTotal);
  auto used = known(s.memUsed);
  if (total && used) {
    double free = (*total - *used) / *total;
    worse(free <= 0.04 ? MemoryLevel::Critical : free <= 0.10 ? MemoryLevel::Low : MemoryLevel::Ok);
  }
  auto stotal = swap_total(s, m);
  auto sused = known(s.swapUsed);
  if (stotal && sused && *stotal > 0) {
    double u = *sused / *stotal;
    worse(u >= 0.92 ? MemoryLevel::Critical : u >= 0.75 ? MemoryLevel::Low : MemoryLevel::Ok);
  }
  return level;
}

std::string_view memory_level_text(MemoryLevel l) {
  switch (l) {
    case MemoryLevel::Ok: return "ok";
    case MemoryLevel::Low: return "low on memory";
    case MemoryLevel::Critical: return "critical";
  }
  return "";
}

std::string size_text(double bytes) {
  constexpr double GiB = 1024.0 * 1024 * 1024, MiB = 1024.0 * 1024;
  if (bytes >= GiB) return fmt::format("{:.1f} GB", bytes / GiB);
  return fmt::format("{:.0f} MB", bytes / MiB);
}

namespace {

// A sample's age in whole seconds, 0 for one newer than the newest.
std::int64_t age_seconds(std::int64_t newest_at, std::int64_t at) {
  // Subtraction of two agent-sent instants may overflow; a wild gap is clamped.
  std::int64_t ms = 0;
  if (__builtin_sub_overflow(newest_at, at, &ms)) ms = at > newest_at ? 0 : INT64_MAX;
  return std::max<std::int64_t>(0, ms / 1000);
}

thread_local std::uint64_t labels_written = 0;

}  // namespace

std::string age_label(std::int64_t newest_at, std::int64_t at) {
  ++labels_written;
  const std::int64_t s = age_seconds(newest_at, at);
  return fmt::format("-{}:{:02}", s / 60, s % 60);
}

std::uint64_t age_labels_written() { return labels_written; }

std::vector<std::size_t> kept_index(const std::vector<cm::Sample>& samples) {
  std::vector<std::size_t> index;
  if (samples.empty()) return index;
  index.reserve(samples.size());
  const std::int64_t newest = samples.back().at;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Two labels are the same text exactly when they are the same second.
    const std::int64_t s = age_seconds(newest, samples[i].at);
    if (!index.empty() && s == last) continue;
    index.push_back(i);
    last = s;
  }
  return index;
}

KeptPoints kept_points(const std::vector<cm::Sample>& samples) {
  KeptPoints k;
  k.index = kept_index(samples);
  k.labels.reserve(k.index.size());
  for (auto i : k.index) k.labels.push_back(age_label(samples.back().at, samples[i].at));
  return k;
}

std::optional<std::string> process_phrase(std::string_view label, std::optional<std::string> size,
                                          std::optional<std::uint32_t> count, std::optional<std::string_view> noun) {
  if (!size) return std::nullopt;
  if (!count) return fmt::format("{} {}", label, *size);
  if (!noun) return fmt::format("{} {} in {}", label, *size, *count);
  if (*count == 1) return fmt::format("{} {} in 1 {}", label, *size, *noun);
  return fmt::format("{} {} in {} {}es", label, *size, *count, *noun);
}

namespace {

std::optional<std::string> size_of(std::optional<double> v) {
  v = known(v);
  if (!v) return std::nullopt;
  return size_text(*v);
}

}  // namespace

std::string memory_caption(const cm::Sample& s, const cm::MetricsMachine& m) {
  auto used = known(s.memUsed);
  auto total = known(m.memTotal);
  std::string out = used && total ? fmt::format("{} of {}", size_text(*used), size_text(*total)) : "not readable here";
  if (auto p = process_phrase("kelm and its terminals", size_of(s.kelmRss), s.kelmProcs, "process"))
    out += " · " + *p;
  if (auto p = process_phrase("kelm itself", size_of(s.kelmSelfRss), s.kelmSelfProcs, std::nullopt)) out += " · " + *p;
  return out;
}

std::string swap_caption(const cm::Sample& s, const cm::MetricsMachine& m) {
  auto total = swap_total(s, m);
  auto used = known(s.swapUsed);
  if (total && used && *total > 0)
    return fmt::format("{} of {} · the line is 80%", size_text(*used), size_text(*total));
  if (total && *total <= 0) return "no swap";
  return "not readable here";
}

std::string cpu_caption(const cm::Sample& s, const cm::MetricsMachine& m) {
  auto cpu = known(s.cpu);
  auto load = known(s.load1);
  std::string cores;
  if (m.cpus) cores = *m.cpus == 1 ? " on 1 core" : fmt::format(" on {} cores", *m.cpus);
  std::string out = fmt::format("{} · load {}{}", cpu ? fmt::format("{:.0f}%", *cpu) : "—",
                                load ? fmt::format("{:.2f}", *load) : "—", cores);
  if (auto v = known(s.kelmCpu)) out += fmt::format(" · kelm and its terminals {:.1f}%", *v);
  if (auto v = known(s.kelmSelfCpu)) out += fmt::format(" · kelm itself {:.1f}%", *v);
  return out;
}

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The lines' values as a pass over many samples reads them: NaN for none,
// which each division carries on, and the machine's figures worked out
// once.
struct LineReader {
  double memory, swap;  // the machine's memory total when above 0, its swap total

  explicit LineReader(const cm::MetricsMachine& m)
      : memory(positive(m.memTotal).value_or(kNone)), swap(known(m.swapTotal).value_or(kNone)) {}

  static double figure(const std::optional<double>& v) { return v && std::isfinite(*v) ? *v : kNone; }

  std::array<double, kLines> operator()(const cm::Sample& s) const {
    double swap_total = figure(s.swapTotal);
    if (std::isnan(swap_total)) swap_total = swap;
    const double swap_used = swap_total > 0 ? figure(s.swapUsed) / swap_total * 100 : kNone;
    return {figure(s.memUsed) / memory * 100,
            figure(s.kelmRss) / memory * 100,
            figure(s.kelmSelfRss) / memory * 100,
            swap_used,
            std::isnan(swap_used) ? kNone : 80,
            figure(s.cpu),
            figure(s.kelmCpu),
            figure(s.kelmSelfCpu)};
  }
};

// The lines of a section's chart; the swap chart has no third.
struct ChartLines {
  std::optional<Line> first, second, third;
};

ChartValues values_of(const ChartLines& lines, const std::vector<cm::Sample>& samples, const KeptPoints& k,
                      const cm::MetricsMachine& m) {
  ChartValues c;
  const LineReader read_sample(m);
  auto read = [&](std::optional<Line> line, Values& out) {
    if (!line) return;
    out.reserve(k.index.size());
    for (auto i : k.index) {
      const double v = read_sample(samples[i])[std::size_t(*line)];
      out.push_back(std::isnan(v) ? std::nullopt : std::optional<double>(v));
    }
  };
  read(lines.first, c.first);
  read(lines.second, c.second);
  read(lines.third, c.third);
  return c;
}

}  // namespace

ReadLines read_lines(const cm::Metrics& metrics) {
  ReadLines out;
  const auto& samples = metrics.samples;
  if (samples.empty()) return out;
  for (auto& values : out.lines) values.reserve(samples.size());
  const LineReader read_sample(metrics.machine);
  const std::int64_t newest = samples.back().at;
  std::int64_t last = 0;
  // An answer is read once, all lines of a sample at once, with the kept
  // points found on the way: at a million samples each pass over them is a
  // pass over a hundred and more megabytes.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int64_t s = age_seconds(newest, samples[i].at);
    if (i > 0 && s == last) {
      // The first sample left out: the points so far are samples 0..i-1.
      if (out.kept.empty()) {
        out.kept.reserve(samples.size());
        for (std::size_t k = 0; k < i; ++k) out.kept.push_back(k);
      }
      continue;
    }
    last = s;
    if (!out.kept.empty()) out.kept.push_back(i);
    const std::array<double, kLines> v = read_sample(samples[i]);
    for (std::size_t l = 0; l < kLines; ++l) out.lines[l].push_back(v[l]);
  }
  out.points = out.lines[0].size();
  return out;
}

ChartValues memory_values(const std::vector<cm::Sample>& samples, const KeptPoints& k, const cm::MetricsMachine& m) {
  return values_of({Line::memory_used, Line::kelm_memory, Line::kelm_self_memory}, samples, k, m);
}

ChartValues swap_values(const std::vector<cm::Sample>& samples, const KeptPoints& k, const cm::MetricsMachine& m) {
  return values_of({Line::swap_used, Line::swap_mark, std::nullopt}, samples, k, m);
}

ChartValues cpu_values(const std::vector<cm::Sample>& samples, const KeptPoints& k) {
  return values_of({Line::cpu, Line::kelm_cpu, Line::kelm_self_cpu}, samples, k, {});
}

namespace {

// series_point's body in its two halves, seen where a pass over many
// values calls them.
inline float point_x(const ui::Rect& box, std::size_t n, std::size_t i) {
  return n < 2 ? box.x + box.w / 2 : box.x + float(i) * box.w / float(n - 1);
}

// A value on the chart's scale: 0..100, and 0 for one not finite.
inline double level(double percent) { return std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0; }

inline float level_y(const ui::Rect& box, double level) {
  return box.y + (box.h - 18) - float(level / 100 * (box.h - 28));
}

inline float point_y(const ui::Rect& box, double percent) { return level_y(box, level(percent)); }

}  // namespace

ui::Point series_point(const ui::Rect& box, std::size_t n, std::size_t i, double percent) {
  return {point_x(box, n, i), point_y(box, percent)};
}

std::vector<std::pair<std::size_t, std::size_t>> value_runs(const Values& v) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i]) continue;
    if (!runs.empty() && runs.back().second + 1 == i)
      runs.back().second = i;
    else
      runs.push_back({i, i});
  }
  return runs;
}

namespace {

// The pixel columns of a box of n points: a point's column, and where
// the column of a point ends.
class Columns {
 public:
  Columns(const ui::Rect& box, std::size_t n)
      : box_(box),
        n_(n),
        ahead_(box.w > 0 && std::isfinite(box.w) && std::isfinite(box.x)),
        per_px_(ahead_ ? double(n - 1) / double(box.w) : 0) {}

  float of(std::size_t i) const { return std::floor(point_x(box_, n_, i) - box_.x); }

  // The first index past i, and at most `limit`, in another column than
  // i's. Columns only grow with the index on a box of a positive width, so
  // it is found from the points a pixel holds and checked by the columns
  // of the indices about it; on any other box each point is asked its
  // column.
  std::size_t end_of(std::size_t i, std::size_t limit) const {
    const float column = of(i);
    std::size_t j = i + 1;
    if (ahead_) {
      const double room = double(column) + 1 - double(point_x(box_, n_, i) - box_.x);
      j += std::size_t(std::clamp(std::floor(room * per_px_) - 1, 0.0, double(limit - j)));
      while (j > i + 1 && of(j - 1) != column) --j;
    }
    while (j < limit && of(j) == column) ++j;
    return j;
  }

 private:
  ui::Rect box_;
  std::size_t n_;
  bool ahead_;
  double per_px_;
};

// Which of two levels lies lower on a box. Levels further apart than
// `apart_` lie on different rows of floats, the higher level above, so
// their order is that of their heights and no division tells it. (A
// level's height is a float of no more than `m`; two heights more than a
// float step of `m` apart before rounding stay apart after it.)
class Heights {
 public:
  explicit Heights(const ui::Rect& box) : box_(box) {
    const double room = double(box.h) - 28;
    const float m = std::abs(box.y) + 2 * std::abs(box.h) + 64;
    if (room > 0 && std::isfinite(m))
      apart_ = 4 * double(std::nextafter(m, std::numeric_limits<float>::infinity()) - m) * 100 / room;
  }

  // Whether level a lies strictly lower than level b.
  bool lower(double a, double b) const {
    if (a >= b && std::isfinite(apart_)) return false;
    if (a < b - apart_) return true;
    return level_y(box_, a) > level_y(box_, b);
  }

 private:
  ui::Rect box_;
  double apart_ = std::numeric_limits<double>::infinity();
};

// run_points over the values `value_at` gives.
template <class ValueAt>
std::vector<ui::Point> thin_run(const ui::Rect& box, std::size_t n, ValueAt value_at, std::size_t a, std::size_t b) {
  struct At {
    std::size_t i;
    double level;
  };
  std::vector<ui::Point> out;
  auto at = [&](std::size_t i) { return At{i, level(value_at(i))}; };
  auto push = [&](At p) { out.push_back({point_x(box, n, p.i), level_y(box, p.level)}); };
  if (n < 2 || box.w >= float(n - 1)) {
    out.reserve(b - a + 1);
    for (std::size_t i = a; i <= b; ++i) push(at(i));
    return out;
  }
  out.reserve(std::min<std::size_t>(b - a + 1, 4 * (std::size_t(std::max(box.w, 0.0f)) + 2) + 2));
  const Columns columns(box, n);
  const Heights heights(box);
  push(at(a));
  for (std::size_t i = a + 1; i < b;) {
    const std::size_t end = columns.end_of(i, b);
    // A run that goes on over a gap inside a column has no value there.
    std::size_t k0 = i;
    while (k0 < end && std::isnan(value_at(k0))) ++k0;
    if (k0 == end) {
      i = end;
      continue;
    }
    std::size_t k1 = end - 1;
    while (std::isnan(value_at(k1))) --k1;
    // The column's least and greatest level in a pass that only compares;
    // then its lowest and highest point are the first at their height.
    double least = level(value_at(k0)), most = least;
    for (std::size_t j = k0 + 1; j <= k1; ++j) {
      const double v = value_at(j);
      if (std::isnan(v)) continue;
      const double l = level(v);
      least = std::min(least, l);
      most = std::max(most, l);
    }
    auto first_at = [&](auto at_height) {
      std::size_t j = k0;
      while (std::isnan(value_at(j)) || !at_height(level(value_at(j)))) ++j;
      return At{j, level(value_at(j))};
    };
    const At first = at(k0), last = at(k1);
    const At low = first_at([&](double l) { return !heights.lower(least, l); });
    const At high = first_at([&](double l) { return !heights.lower(l, most); });
    // The column's first and last too, so that a line leaves a peak where
    // it would have and not a column further on.
    const bool low_first = low.i <= high.i;
    const At keep[4] = {first, low_first ? low : high, low_first ? high : low, last};
    for (std::size_t k = 0; k < 4; ++k)
      if (k == 0 || keep[k].i != keep[k - 1].i) push(keep[k]);
    i = end;
  }
  if (b > a) push(at(b));
  return out;
}

// Each run of values with its points; `value_at(i)` is the value at i,
// NaN for none. Where points lie closer than a pixel, a gap whose values on
// either side lie in one pixel column shows no break at that scale: the
// run goes on over it, and that column is drawn from the values it has. A
// gap that reaches into another column still ends a run.
template <class ValueAt>
void runs_of(const ui::Rect& box, std::size_t n, std::size_t size, ValueAt value_at,
             const std::function<bool(std::size_t, std::size_t, std::vector<ui::Point>)>& each) {
  const bool dense = n >= 2 && box.w < float(n - 1);
  const Columns columns(box, std::max<std::size_t>(n, 2));
  for (std::size_t i = 0; i < size; ++i) {
    if (std::isnan(value_at(i))) continue;
    const std::size_t a = i;
    for (;;) {
      while (i + 1 < size && !std::isnan(value_at(i + 1))) ++i;
      if (!dense || i + 1 >= size) break;
      const float column = columns.of(i);
      std::size_t j = i + 1;
      while (j < size && std::isnan(value_at(j)) && columns.of(j) == column) ++j;
      if (j >= size || std::isnan(value_at(j)) || columns.of(j) != column) break;
      i = j;
    }
    if (!each(a, i, thin_run(box, n, value_at, a, i))) return;
  }
}

// Calls `f` with the series' number of values and the value at an index,
// NaN for none; a NaN given as a value is 0, where series_point draws it.
template <class F>
decltype(auto) with_values(const MetricSeries& s, F&& f) {
  if (!s.read)
    return f(s.values.size(), [&](std::size_t i) {
      const auto& v = s.values[i];
      return !v ? kNone : std::isnan(*v) ? 0.0 : *v;
    });
  const std::vector<double>& read = *s.read;
  return f(read.size(), [&](std::size_t i) { return read[i]; });
}

}  // namespace

std::vector<ui::Point> run_points(const ui::Rect& box, std::size_t n, const Values& v, std::size_t a, std::size_t b) {
  if (a > b || b >= v.size()) return {};
  return thin_run(box, n, [&](std::size_t i) { return *v[i]; }, a, b);
}

bool has_value(const MetricSeries& s) {
  return with_values(s, [](std::size_t size, auto value_at) {
    for (std::size_t i = 0; i < size; ++i)
      if (!std::isnan(value_at(i))) return true;
    return false;
  });
}

void each_run(const ui::Rect& box, std::size_t n, const MetricSeries& s,
              const std::function<bool(std::size_t a, std::size_t b, std::vector<ui::Point> points)>& each) {
  with_values(s, [&](std::size_t size, auto value_at) { runs_of(box, n, size, value_at, each); });
}

}  // namespace varlith::metrics
