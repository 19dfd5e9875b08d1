#include "desktop/term/search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

namespace term {

RowText searchable_row(const Terminal& t, const Row& r) {
  RowText out;
  out.wrapped = r.wrapped;
  bool plain = true;
  for (int c = 0; c < static_cast<int>(r.cells.size()); ++c) {
    const Cell& cell = r.cells[static_cast<std::size_t>(c)];
    if (cell.spacer()) {
      plain = false;
      continue;
    }
    const auto before = out.text.size();
    t.append_cell_text(out.text, cell);
    if (out.text.size() - before != 1) plain = false;
    out.cols.insert(out.cols.end(), out.text.size() - before, static_cast<std::uint16_t>(c));
  }
  // Most rows are one byte a column: they keep no map.
  if (plain) out.cols.clear();
  out.cols.shrink_to_fit();
  out.text.shrink_to_fit();
  return out;
}

namespace {

const RowText no_row;

// The rows find reads, oldest() (history, negative) to newest() (the
// screen's last row).
class Source {
 public:
  virtual ~Source() = default;
  virtual const RowText* row(int line) = 0;  // none: gone meanwhile
  int oldest = 0, newest = 0;
};

// Straight from the terminal, on the caller's thread.
class DirectSource final : public Source {
 public:
  explicit DirectSource(const Terminal& t) : t_(t) {
    oldest = -static_cast<int>(t.grid().history_size());
    newest = t.grid().rows() - 1;
  }
  const RowText* row(int line) override {
    if (auto it = built_.find(line); it != built_.end()) return &it->second;
    // Only the rows around the walk are needed again.
    if (built_.size() > 64) built_.clear();
    return &built_.emplace(line, searchable_row(t_, t_.grid().line(line))).first->second;
  }

 private:
  const Terminal& t_;
  std::unordered_map<int, RowText> built_;
};

// One logical line: its rows, their text joined, and where each begins.
struct Logical {
  int first = 0, last = 0;
  std::string joined;
  std::string_view text;
  std::vector<std::size_t> starts;
  std::vector<const RowText*> rows;

  Point at(std::size_t byte) const {
    const std::size_t j = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), byte) - starts.begin()) - 1;
    return Point{first + static_cast<int>(j), rows[j]->col_of(byte - starts[j]), false};
  }
};

Logical build(Source& s, int first) {
  Logical l;
  l.first = first;
  int line = first;
  std::size_t total = 0;
  for (;;) {
    const RowText* r = s.row(line);
    if (!r) r = &no_row;
    l.rows.push_back(r);
    l.starts.push_back(total);
    total += r->text.size();
    if (!r->wrapped || line >= s.newest) break;
    ++line;
  }
  l.last = line;
  if (l.rows.size() == 1) {
    l.text = l.rows[0]->text;
  } else {
    l.joined.reserve(total);
    for (const RowText* r : l.rows) l.joined += r->text;
    l.text = l.joined;
  }
  return l;
}

int line_start(Source& s, int line) {
  while (line > s.oldest) {
    const RowText* r = s.row(line - 1);
    if (!r || !r->wrapped) break;
    --line;
  }
  return line;
}

// The nearest match from the origin, walking logical lines and wrapping
// round once; none as soon as stop says so.
std::optional<Match> walk(Source& s, const RE2& re, Direction dir, Point origin, const std::function<bool()>& stop) {
  const int oldest = s.oldest, newest = s.newest;
  origin.line = std::clamp(origin.line, oldest, newest);

  // Every match of a line, as byte spans.
  auto matches = [&](const Logical& l) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    re2::StringPiece in(l.text.data(), l.text.size()), m;
    std::size_t pos = 0;
    while (pos <= l.text.size() && re.Match(in, pos, l.text.size(), RE2::UNANCHORED, &m, 1)) {
      const std::size_t at = static_cast<std::size_t>(m.data() - l.text.data());
      if (m.empty()) {
        pos = at + 1;
        continue;  // an empty match shows nothing
      }
      out.emplace_back(at, at + m.size() - 1);
      pos = at + m.size();
    }
    return out;
  };
  auto to_match = [](const Logical& l, std::pair<std::size_t, std::size_t> span) {
    return Match{l.at(span.first), l.at(span.second)};
  };

  const int start_line = line_start(s, origin.line);
  int line = start_line;
  // The origin's own line is looked at twice: first the part beyond the
  // origin, and last (after wrapping round) the rest of it.
  for (int pass = 0;; ++pass) {
    if (stop && stop()) return std::nullopt;
    Logical l = build(s, line);
    auto ms = matches(l);
    if (dir == Direction::Older) {
      for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
        const Match m = to_match(l, *it);
        if (pass == 0 && !(m.start < origin)) continue;
        return m;
      }
      if (pass > 0 && line == start_line) break;
      line = line_start(s, l.first - 1 < oldest ? newest : l.first - 1);
    } else {
      for (const auto& span : ms) {
        const Match m = to_match(l, span);
        if (pass == 0 && !(origin < m.start)) continue;
        return m;
      }
      if (pass > 0 && line == start_line) break;
      line = l.last + 1;
      if (line > newest) line = oldest;
    }
    if (line == start_line) {
      // Round once: the origin's line again, whole.
      Logical again = build(s, line);
      auto all = matches(again);
      if (all.empty()) return std::nullopt;
      return to_match(again, dir == Direction::Older ? all.back() : all.front());
    }
  }
  return std::nullopt;
}

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

// Rows read into the finder's cache a batch at a time under the access;
// the screen as it was when the find began.
class HistorySource final : public Source {
 public:
  static constexpr std::uint64_t batch = 128;

  HistorySource(const Finder::Access& access, Finder::Cache& cache, Direction dir, std::atomic<std::size_t>& kept)
      : access_(access), cache_(cache), dir_(dir), kept_(kept) {}

  // Takes the terminal as it is now: false when its rows cannot be read.
  void freeze(const Terminal& t) {
    const Grid& g = t.grid();
    if (cache_.grid != &g || cache_.epoch != g.history_epoch()) {
      cache_.rows.clear();
      cache_.grid = &g;
      cache_.epoch = g.history_epoch();
    }
    pushed = g.history_pushed();
    oldest = -static_cast<int>(g.history_size());
    newest = g.rows() - 1;
    screen_.clear();
    for (int r = 0; r < g.rows(); ++r) screen_.push_back(searchable_row(t, g.line(r)));
  }
  // Rows that left the history since the last find are dropped.
  void prune() {
    const std::uint64_t first = pushed - static_cast<std::uint64_t>(-oldest);
    std::erase_if(cache_.rows, [&](const auto& kv) { return kv.first < first; });
    kept_ = cache_.rows.size();
  }

  const RowText* row(int line) override {
    if (line >= 0) return line < static_cast<int>(screen_.size()) ? &screen_[static_cast<std::size_t>(line)] : nullptr;
    const std::uint64_t id = pushed - static_cast<std::uint64_t>(-static_cast<std::int64_t>(line));
    if (auto it = cache_.rows.find(id); it != cache_.rows.end()) return &it->second;
    if (stale) return nullptr;
    const std::uint64_t lo = dir_ == Direction::Older ? (id >= batch - 1 ? id - (batch - 1) : 0) : id;
    const std::uint64_t hi = std::min(pushed, dir_ == Direction::Older ? id + 1 : id + batch);
    access_([&](const Terminal& t) {
      const Grid& g = t.grid();
      if (&g != cache_.grid || g.history_epoch() != cache_.epoch) {
        stale = true;
        return;
      }
      const std::uint64_t now = g.history_pushed(), first = now - g.history_size();
      for (std::uint64_t x = std::max(lo, first); x < hi; ++x)
        if (!cache_.rows.contains(x))
          cache_.rows.emplace(x, searchable_row(t, g.line(static_cast<int>(static_cast<std::int64_t>(x) - static_cast<std::int64_t>(now)))));
    });
    kept_ = cache_.rows.size();
    auto it = cache_.rows.find(id);
    return it == cache_.rows.end() ? nullptr : &it->second;
  }

  std::uint64_t pushed = 0;
  bool stale = false;  // the history was cut or re-flowed meanwhile

 private:
  const Finder::Access& access_;
  Finder::Cache& cache_;
  Direction dir_;
  std::atomic<std::size_t>& kept_;
  std::vector<RowText> screen_;
};

}  // namespace

std::optional<Match> find(const Terminal& t, std::string_view pattern, Direction dir, Point origin) {
  auto re = compile(pattern);
  if (!re) return std::nullopt;
  DirectSource s(t);
  return walk(s, *re, dir, origin, nullptr);
}

Finder::Finder(Access access) : access_(std::move(access)), worker_([this](std::stop_token st) { run(st); }) {}

Finder::~Finder() {
  cancel();
  worker_.request_stop();
  cv_.notify_all();
}

void Finder::find(std::string pattern, Direction dir, Point origin, Done done) {
  std::lock_guard lock(m_);
  const std::uint64_t id = newest_.load() + 1;
  newest_ = id;
  next_ = Request{id, std::move(pattern), dir, origin, std::move(done)};
  cv_.notify_all();
}

void Finder::cancel() {
  std::lock_guard lock(m_);
  newest_ = newest_.load() + 1;
  next_.reset();
}

void Finder::run(std::stop_token stop) {
  for (;;) {
    Request r;
    {
      std::unique_lock lock(m_);
      if (!cv_.wait(lock, stop, [&] { return next_.has_value(); })) return;
      r = std::move(*next_);
      next_.reset();
    }
    serve(r);
  }
}

void Finder::serve(Request& r) {
  auto superseded = [&] { return newest_.load() != r.id; };
  auto deliver = [&](std::optional<Match> m) {
    // Under the lock a newer find waits, so none is delivered after it.
    std::lock_guard lock(m_);
    if (!superseded()) r.done(m);
  };
  auto re = compile(r.pattern);
  if (!re) return deliver(std::nullopt);
  // A history cut or re-flowed under the walk starts it again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    HistorySource s(access_, cache_, r.dir, kept_);
    access_([&](const Terminal& t) { s.freeze(t); });
    s.prune();
    auto m = walk(s, *re, r.dir, r.origin, superseded);
    if (superseded()) return;
    if (s.stale) continue;
    // Into the coordinates of the moment: output may have pushed rows up.
    bool moved = false;
    access_([&](const Terminal& t) {
      const Grid& g = t.grid();
      if (&g != cache_.grid || g.history_epoch() != cache_.epoch) {
        moved = true;
        return;
      }
      const int shift = static_cast<int>(static_cast<std::int64_t>(s.pushed) - static_cast<std::int64_t>(g.history_pushed()));
      if (!m) return;
      m->start.line += shift;
      m->end.line += shift;
      if (m->start.line < -static_cast<int>(g.history_size())) m.reset();
    });
    if (moved) continue;
    return deliver(m);
  }
  deliver(std::nullopt);
}

}  // namespace term
