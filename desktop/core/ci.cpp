#include "desktop/core/ci.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

namespace varlith::core {

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::int32_t i = 0, len = std::int32_t(s.size()); i < len; ++n) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
  }
  return n;
}

template <class N>
std::optional<N> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  N v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Days since 1970-01-01 of the proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string title_of(const ci::Workflow& w) { return w.name + " #" + std::to_string(w.run->number); }

}  // namespace

std::string_view ci_check_state_name(CiCheckState s) {
  static constexpr std::string_view names[] = {"Running", "Waiting", "Passed", "Failed", "Skipped", "Neutral"};
  return names[std::size_t(s)];
}

bool needs_attention(CiCheckState s) {
  return s == CiCheckState::Running || s == CiCheckState::Waiting || s == CiCheckState::Failed;
}

CiCheckState ci_check_state(std::string_view status, std::string_view conclusion) {
  if (status == "in_progress") return CiCheckState::Running;
  if (!status.empty() && status != "completed") return CiCheckState::Waiting;
  if (conclusion == "success") return CiCheckState::Passed;
  if (conclusion == "failure" || conclusion == "timed_out" || conclusion == "startup_failure" ||
      conclusion == "action_required")
    return CiCheckState::Failed;
  if (conclusion == "stale" || conclusion == "skipped" || conclusion == "cancelled") return CiCheckState::Skipped;
  return CiCheckState::Neutral;
}

std::vector<std::size_t> ci_run_order(const ci::Board& b) {
  struct Ranked {
    int rank;
    const ci::Run* run;
    std::size_t index;
  };
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < b.workflows.size(); ++i) {
    const auto& run = b.workflows[i].run;
    if (!run) continue;
    int rank = run->status != "completed"                                    ? 0
               : ci_check_state(run->status, run->conclusion) == CiCheckState::Failed ? 1
                                                                                       : 2;
    ranked.push_back({rank, &*run, i});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.run->createdAt != b.run->createdAt) return a.run->createdAt > b.run->createdAt;
    return a.run->id > b.run->id;
  });
  std::vector<std::size_t> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(r.index);
  return out;
}

std::optional<std::pair<const ci::Workflow*, const ci::Run*>> ci_group_run(const ci::Group& g) {
  auto order = ci_run_order(g.board);
  if (order.empty()) return std::nullopt;
  const auto& w = g.board.workflows[order.front()];
  return std::pair{&w, &*w.run};
}

JobRow ci_job_row(const ci::Job& j) {
  job_row::Job row{j.id, j.name, std::nullopt, ci_check_state(j.status, j.conclusion)};
  if (j.status == "in_progress" && j.step && j.step->of != 0)
    row.progress = std::to_string(j.step->number) + "/" + std::to_string(j.step->of);
  return row;
}

std::vector<JobRow> ci_job_rows(const ci::Workflow& w) {
  std::vector<JobRow> rows;
  if (!w.run || !w.run->jobs) return rows;
  const auto& jobs = *w.run->jobs;
  std::vector<JobRow> all;
  all.reserve(jobs.size());
  std::size_t calm = 0, passed = 0, skipped = 0, neutral = 0;
  for (const auto& j : jobs) {
    all.push_back(ci_job_row(j));
    auto s = std::get<job_row::Job>(all.back()).state;
    if (needs_attention(s)) continue;
    ++calm;
    passed += s == CiCheckState::Passed;
    skipped += s == CiCheckState::Skipped;
    neutral += s == CiCheckState::Neutral;
  }
  if (calm <= 3) return all;
  for (auto& r : all)
    if (needs_attention(std::get<job_row::Job>(r).state)) rows.push_back(std::move(r));
  const std::pair<CiCheckState, std::size_t> folded[] = {
      {CiCheckState::Passed, passed}, {CiCheckState::Skipped, skipped}, {CiCheckState::Neutral, neutral}};
  for (auto [state, n] : folded)
    if (n > 0) rows.push_back(job_row::Folded{state, std::to_string(n)});
  return rows;
}

std::size_t ci_row_width(const WorkflowRow& r) {
  std::size_t w = chars(r.title) + 4;
  for (const auto& j : r.jobs) {
    if (const auto* job = std::get_if<job_row::Job>(&j)) {
      w += chars(job->name) + 3;
      if (job->progress) w += chars(*job->progress) + 1;
    } else {
      w += chars(std::get<job_row::Folded>(j).count) + 3;
    }
  }
  return w;
}

WorkflowRows ci_workflow_rows(const ci::Board& b, std::size_t budget) {
  WorkflowRows out;
  auto order = ci_run_order(b);
  std::size_t used = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto& w = b.workflows[order[k]];
    WorkflowRow row{title_of(w), ci_job_rows(w), order[k]};
    auto width = ci_row_width(row);
    if (k > 0 && used + (k + 1 < order.size() ? 4 : 0) + width > budget) {
      out.hidden = order.size() - k;
      break;
    }
    used += width;
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string ci_run_label(std::string_view name, std::uint64_t number, std::size_t max_chars) {
  std::string label = std::string(name) + " #" + std::to_string(number);
  std::int32_t i = 0, len = std::int32_t(label.size());
  for (std::size_t n = 0; n < max_chars && i < len; ++n) {
    UChar32 c;
    U8_NEXT(label.data(), i, len, c);
  }
  label.resize(std::size_t(i));
  return label;
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  text.remove_suffix(1);
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split(text.substr(0, t), '-');
  auto time = text.substr(t + 1);
  time = time.substr(0, time.find('.'));
  auto hms = split(time, ':');
  if (date.size() < 3 || hms.size() < 3) return std::nullopt;
  std::string_view year = date[0];
  if (year.starts_with('+')) year.remove_prefix(1);
  if (year.starts_with('-')) return std::nullopt;
  auto y = read_number<std::int64_t>(year);
  auto m = read_number<std::uint32_t>(date[1]);
  auto d = read_number<std::uint32_t>(date[2]);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  auto h = read_number<std::uint64_t>(hms[0]), mi = read_number<std::uint64_t>(hms[1]),
       s = read_number<std::uint64_t>(hms[2]);
  if (!h || !mi || !s) return std::nullopt;
  // Out-of-range clocks are the caller's to judge; the sum only must not wrap.
  if (*h > (std::uint64_t(1) << 40) || *mi > (std::uint64_t(1) << 40) || *s > (std::uint64_t(1) << 40) ||
      *y > 100'000'000 || *y < -100'000'000)
    return std::nullopt;
  return days_from_civil(*y, *m, *d) * 86400 + std::int64_t(*h) * 3600 + std::int64_t(*mi) * 60 + std::int64_t(*s);
}

std::string age_text(std::int64_t s) {
  if (s < 60) return "just now";
  if (s < 3600) return std::to_string(s / 60) + "m ago";
  if (s < 86400) return std::to_string(s / 3600) + "h ago";
  return std::to_string(s / 86400) + "d ago";
}

std::string duration_text(std::int64_t s) {
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
}

std::chrono::seconds ci_poll_interval(const ci::Board* b) {
  if (b && b->state == "ok" && b->provider == "github")
    for (const auto& w : b->workflows)
      if (w.run && w.run->status != "completed") return std::chrono::seconds(10);
  return std::chrono::seconds(60);
}

std::string ci_owner_names(const ci::Group& g) {
  std::vector<std::string_view> seen;
  std::string out;
  for (const auto& o : g.owners) {
    if (o.name.empty() || std::find(seen.begin(), seen.end(), o.name) != seen.end()) continue;
    seen.push_back(o.name);
    out += (out.empty() ? "" : ", ") + o.name;
  }
  return out;
}

std::string ci_group_title(const ci::Group& g) {
  if (!g.project.empty()) return g.project;
  if (!g.machine.empty()) return g.machine;
  return ci_owner_names(g);
}

std::string ci_owner_lines(const ci::Group& g) {
  std::string out;
  for (std::size_t i = 0; i < g.owners.size(); ++i) {
    const auto& o = g.owners[i];
    if (i) out += "\n";
    out += o.name;
    if (o.how == "cwd") out += ": works in it";
    else if (o.how == "below") out += ": one level below its folder";
    else if (o.how == "remote") out += ": on another machine";
  }
  return out;
}

std::string ci_group_note(std::string_view state, std::string_view provider, std::string_view detail) {
  if (state == "ok" && provider == "github") return {};
  if (state == "error") return detail.empty() ? "Not read" : std::string(detail);
  static const std::pair<std::string_view, std::string_view> notes[] = {
      {"no-gh", "gh is not installed on this machine"},
      {"remote", "On another machine"},
      {"no-auth", "gh is not signed in"},
      {"limited", "GitHub rate limit, waiting"},
      {"loading", "Loading…"},
      {"archived", "Archived on GitHub"},
      {"not-github", "Not a GitHub repository"},
  };
  for (auto [s, note] : notes)
    if (s == state) return std::string(note);
  return "Not read";
}

bool ci_overview_has_more(const ci::Boards& b, std::string_view pane, std::string_view root) {
  if (!b.skipped.empty()) return !b.groups.empty();
  if (b.groups.empty()) return false;
  if (pane.empty()) return true;
  for (const auto& g : b.groups) {
    if (!g.upstreamOf.empty()) return true;
    bool works_in = std::any_of(g.owners.begin(), g.owners.end(),
                                [&](const ci::Owner& o) { return o.pane == pane && o.how == "cwd"; });
    if (!works_in) return true;
    if (!root.empty() && g.board.root != root) return true;
  }
  return false;
}

std::optional<std::string> ci_job_link(const ci::Workflow& w, const ci::Job& j, bool include_self_hosted) {
  std::string link = !j.url.empty() ? j.url : w.run ? w.run->url : std::string();
  if (include_self_hosted || j.runner.kind == "hosted") return link;
  bool self_hosted = j.runner.kind == "self-hosted" ||
                     (w.runners.size() == 1 && w.runners[0] == "self-hosted");
  if (self_hosted) return std::nullopt;
  return link;
}

std::optional<std::size_t> ci_find_group(const std::vector<ci::Group>& groups, std::string_view pane,
                                         std::string_view root, const std::optional<std::string>& remote) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    if (g.pane != pane || g.board.root != root) continue;
    bool passes = remote ? !g.upstreamOf.empty() && !g.remote.empty() && g.remote == *remote
                         : !(!g.upstreamOf.empty() && !g.remote.empty());
    if (passes) return i;
  }
  return std::nullopt;
}

}  // namespace varlith::core
