#include "desktop/app/views/metrics/metrics_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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

std::optional<double> percent_of(std::optional<double> part, std::optional<double> total) {
  part = known(part);
  if (!part || !total) return std::nullopt;
  return *part / *total * 100;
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

std::string age_label(std::int64_t newest_at, std::int64_t at) {
  // Subtraction of two agent-sent instants may overflow; a wild gap is clamped.
  std::int64_t ms = 0;
  if (__builtin_sub_overflow(newest_at, at, &ms)) ms = at > newest_at ? 0 : INT64_MAX;
  std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
  return fmt::format("-{}:{:02}", s / 60, s % 60);
}

KeptPoints kept_points(const std::vector<cm::Sample>& samples) {
  KeptPoints k;
  if (samples.empty()) return k;
  std::int64_t newest = samples.back().at;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto label = age_label(newest, samples[i].at);
    if (!k.labels.empty() && k.labels.back() == label) continue;
    k.index.push_back(i);
    k.labels.push_back(std::move(label));
  }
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

ChartValues memory_values(const std::vector<cm::Sample>& samples, const KeptPoints& k, const cm::MetricsMachine& m) {
  ChartValues c;
  auto total = positive(m.memTotal);
  for (auto i : k.index) {
    const auto& s = samples[i];
    c.first.push_back(percent_of(s.memUsed, total));
    c.second.push_back(percent_of(s.kelmRss, total));
    c.third.push_back(percent_of(s.kelmSelfRss, total));
  }
  return c;
}

ChartValues swap_values(const std::vector<cm::Sample>& samples, const KeptPoints& k, const cm::MetricsMachine& m) {
  ChartValues c;
  for (auto i : k.index) {
    const auto& s = samples[i];
    auto v = percent_of(s.swapUsed, positive(swap_total(s, m)));
    c.first.push_back(v);
    c.second.push_back(v ? std::optional<double>(80) : std::nullopt);
  }
  return c;
}

ChartValues cpu_values(const std::vector<cm::Sample>& samples, const KeptPoints& k) {
  ChartValues c;
  for (auto i : k.index) {
    const auto& s = samples[i];
    c.first.push_back(known(s.cpu));
    c.second.push_back(known(s.kelmCpu));
    c.third.push_back(known(s.kelmSelfCpu));
  }
  return c;
}

ui::Point series_point(const ui::Rect& box, std::size_t n, std::size_t i, double percent) {
  double v = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
  float y = box.y + (box.h - 18) - float(v / 100 * (box.h - 28));
  float x = n < 2 ? box.x + box.w / 2 : box.x + float(i) * box.w / float(n - 1);
  return {x, y};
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

std::vector<ui::Point> run_points(const ui::Rect& box, std::size_t n, const Values& v, std::size_t a, std::size_t b) {
  std::vector<ui::Point> out;
  if (a > b || b >= v.size()) return out;
  auto at = [&](std::size_t i) { return series_point(box, n, i, *v[i]); };
  if (n < 2 || box.w >= float(n - 1)) {
    out.reserve(b - a + 1);
    for (std::size_t i = a; i <= b; ++i) out.push_back(at(i));
    return out;
  }
  out.reserve(std::min<std::size_t>(b - a + 1, 4 * (std::size_t(std::max(box.w, 0.0f)) + 2) + 2));
  out.push_back(at(a));
  std::size_t i = a + 1;
  while (i < b) {
    ui::Point first = at(i);
    const float column = std::floor(first.x - box.x);
    ui::Point low = first, high = first;  // by value: the largest y is the lowest value
    std::size_t low_at = i, high_at = i;
    std::size_t j = i + 1;
    for (; j < b; ++j) {
      ui::Point p = at(j);
      if (std::floor(p.x - box.x) != column) break;
      if (p.y > low.y) low = p, low_at = j;
      if (p.y < high.y) high = p, high_at = j;
    }
    // The column's first and last too, so that a line leaves a peak where
    // it would have and not a column further on.
    std::size_t keep[4] = {i, std::min(low_at, high_at), std::max(low_at, high_at), j - 1};
    for (std::size_t k = 0; k < 4; ++k)
      if (k == 0 || keep[k] != keep[k - 1]) out.push_back(keep[k] == low_at ? low : keep[k] == high_at ? high : at(keep[k]));
    i = j;
  }
  if (b > a) out.push_back(at(b));
  return out;
}

}  // namespace varlith::metrics
