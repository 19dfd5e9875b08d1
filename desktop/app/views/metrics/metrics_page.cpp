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

thread_local std::uint64_t samples_read_here = 0;

// The lines' values as a pass over many samples reads them: NaN for none,
// which each division carries on, and the machine's figures worked out
// once.
struct LineReader {
  double memory, swap;  // the machine's memory total when above 0, its swap total

  explicit LineReader(const cm::MetricsMachine& m)
      : memory(positive(m.memTotal).value_or(kNone)), swap(known(m.swapTotal).value_or(kNone)) {}

  static double figure(const std::optional<double>& v) { return v && std::isfinite(*v) ? *v : kNone; }

  std::array<double, kLines> operator()(const cm::Sample& s) const {
    ++samples_read_here;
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

std::uint64_t samples_read() { return samples_read_here; }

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

  // Whether a level at or above another never lies lower.
  bool ordered() const { return std::isfinite(apart_); }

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

// A series' values as the pass reads them: NaN for none, and a NaN given
// as a value 0, where series_point draws it.
struct SeriesValues {
  const double* read = nullptr;
  const std::optional<double>* values = nullptr;
  std::size_t size = 0;

  explicit SeriesValues(const Values& v) : values(v.data()), size(v.size()) {}
  explicit SeriesValues(const MetricSeries& s) : SeriesValues(s.values) {
    if (s.read) read = s.read->data(), size = s.read->size();
  }
  // Calls `f` with the value at an index: asked once a column, not once a
  // value.
  template <class F>
  void with(F&& f) const {
    if (read) return f([p = read](std::size_t i) { return p[i]; });
    f([p = values](std::size_t i) {
      const auto& v = p[i];
      return !v ? kNone : std::isnan(*v) ? 0.0 : *v;
    });
  }
};

// One line as the pass over the columns reaches it. A run's first point
// is drawn on its own; each column after it by its first, lowest, highest
// and last value, the column of a run's last point up to that point,
// which is drawn on its own too. A column is summed up as its values come;
// the rare column a run ends in is summed up again without its last.
class LineThinner {
 public:
  LineThinner(const ui::Rect& box, std::size_t n, const Heights& heights, ThinnedSeries& out)
      : box_(box), n_(n), heights_(heights), out_(out) {
    out_.points.clear();
    out_.runs.clear();
  }

  // The values [c0, c1) of pixel column `col`, columns in their order.
  template <class ValueAt>
  void column(std::size_t c0, std::size_t c1, std::size_t col, ValueAt value_at) {
    for (std::size_t j = c0; j < c1;) {
      const double v = value_at(j);
      if (std::isnan(v)) {
        gap_ = in_run_;
        ++j;
        continue;
      }
      // A gap ends a run unless its values on either side share a column.
      if (in_run_ && gap_ && last_col_ != col) end_run(value_at);
      gap_ = false;
      if (!in_run_) {
        in_run_ = true;
        a_ = last_ = j, last_col_ = col;
        push(j, level(v));
        ++j;
        continue;
      }
      if (column_.any && column_.col != col) emit(value_at);
      if (!column_.any) open(j++, level(v), col);
      j = extend(j, c1, value_at);
      last_ = j - 1, last_col_ = col;
    }
  }

  template <class ValueAt>
  void finish(ValueAt value_at) {
    if (in_run_) end_run(value_at);
  }

 private:
  struct Summary {
    bool any = false;
    std::size_t col = 0, first = 0, low = 0, high = 0, last = 0;
    double low_level = 0, high_level = 0;
  };

  void push(std::size_t i, double l) { out_.points.push_back({point_x(box_, n_, i), level_y(box_, l)}); }

  void open(std::size_t i, double l, std::size_t col) { column_ = {true, col, i, i, i, i, l, l}; }

  // The column's values from j on into its summary, up to `to` or a gap:
  // the index it stopped at.
  template <class ValueAt>
  std::size_t extend(std::size_t j, std::size_t to, ValueAt value_at) {
    const std::size_t from = j;
    std::size_t low = column_.low, high = column_.high;
    double low_level = column_.low_level, high_level = column_.high_level;
    // On a box whose heights follow the levels, a value between the
    // column's lowest and highest so far is neither (a gap fails the test
    // too): most of a column's values once it has seen its range.
    const bool ordered = heights_.ordered();
    for (; j < to; ++j) {
      const double v = value_at(j);
      if (ordered && v >= low_level && v <= high_level) continue;
      if (std::isnan(v)) break;
      const double l = level(v);
      if (heights_.lower(l, low_level)) low = j, low_level = l;
      if (heights_.lower(high_level, l)) high = j, high_level = l;
    }
    column_.low = low, column_.high = high, column_.low_level = low_level, column_.high_level = high_level;
    if (j > from) column_.last = j - 1;
    return j;
  }

  template <class ValueAt>
  void emit(ValueAt value_at) {
    if (!column_.any) return;
    column_.any = false;
    const Summary& c = column_;
    const bool low_first = c.low <= c.high;
    const std::size_t keep[4] = {c.first, low_first ? c.low : c.high, low_first ? c.high : c.low, c.last};
    for (std::size_t k = 0; k < 4; ++k) {
      if (k > 0 && keep[k] == keep[k - 1]) continue;
      const double l = keep[k] == c.low ? c.low_level : keep[k] == c.high ? c.high_level : level(value_at(keep[k]));
      push(keep[k], l);
    }
  }

  template <class ValueAt>
  void end_run(ValueAt value_at) {
    const std::size_t b = last_;
    if (column_.any && column_.last == b) {
      // The run's last point is drawn on its own: its column without it.
      const std::size_t from = column_.first, col = column_.col;
      column_.any = false;
      for (std::size_t j = from; j < b;) {
        const double v = value_at(j);
        if (std::isnan(v)) {
          ++j;
          continue;
        }
        if (!column_.any) open(j++, level(v), col);
        j = extend(j, b, value_at);
      }
    }
    emit(value_at);
    if (b > a_) push(b, level(value_at(b)));
    out_.runs.push_back({a_, b, out_.points.size()});
    in_run_ = false;
  }

  const ui::Rect& box_;
  std::size_t n_;
  const Heights& heights_;
  ThinnedSeries& out_;
  bool in_run_ = false, gap_ = false;
  std::size_t a_ = 0, last_ = 0, last_col_ = 0;
  Summary column_;
};

// The lines over [from, to) thinned in one pass over the box's pixel
// columns. While the points lie a pixel or more apart each point is a
// column of its own, so that every gap ends a run and every point is
// drawn.
void thin_lines(const ui::Rect& box, std::size_t n, std::size_t from, std::size_t to,
                const std::vector<SeriesValues>& lines, std::vector<ThinnedSeries>& out) {
  const bool dense = n >= 2 && box.w < float(n - 1);
  const Columns columns(box, std::max<std::size_t>(n, 2));
  const Heights heights(box);
  if (out.size() < lines.size()) out.resize(lines.size());
  std::vector<LineThinner> thinners;
  thinners.reserve(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) thinners.emplace_back(box, n, heights, out[k]);
  std::size_t col = 0;
  for (std::size_t c0 = from; c0 < to; ++col) {
    const std::size_t c1 = dense ? columns.end_of(c0, to) : c0 + 1;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const std::size_t end = std::min(c1, lines[k].size);
      if (c0 < end) lines[k].with([&](auto value_at) { thinners[k].column(c0, end, col, value_at); });
    }
    c0 = c1;
  }
  for (std::size_t k = 0; k < lines.size(); ++k)
    lines[k].with([&](auto value_at) { thinners[k].finish(value_at); });
}

}  // namespace

void thin_series(const ui::Rect& box, std::size_t n, const std::vector<MetricSeries>& series,
                 std::vector<ThinnedSeries>& out) {
  std::vector<SeriesValues> lines;
  std::size_t size = 0;
  for (const auto& s : series) {
    lines.emplace_back(s);
    size = std::max(size, lines.back().size);
  }
  thin_lines(box, n, 0, size, lines, out);
}

std::vector<ui::Point> run_points(const ui::Rect& box, std::size_t n, const Values& v, std::size_t a, std::size_t b) {
  if (a > b || b >= v.size()) return {};
  std::vector<ThinnedSeries> out;
  thin_lines(box, n, a, b + 1, {SeriesValues(v)}, out);
  return std::move(out[0].points);
}

bool has_value(const MetricSeries& s) {
  const SeriesValues values(s);
  bool any = false;
  values.with([&](auto value_at) {
    for (std::size_t i = 0; i < values.size && !any; ++i) any = !std::isnan(value_at(i));
  });
  return any;
}

void each_run(const ui::Rect& box, std::size_t n, const MetricSeries& s,
              const std::function<bool(std::size_t a, std::size_t b, std::vector<ui::Point> points)>& each) {
  std::vector<ThinnedSeries> out;
  thin_lines(box, n, 0, SeriesValues(s).size, {SeriesValues(s)}, out);
  const auto& points = out[0].points;
  std::size_t begin = 0;
  for (const auto& run : out[0].runs) {
    if (!each(run.a, run.b, {points.begin() + std::ptrdiff_t(begin), points.begin() + std::ptrdiff_t(run.end)})) return;
    begin = run.end;
  }
}

}  // namespace varlith::metrics
