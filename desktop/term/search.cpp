#include "desktop/term/search.hpp"

#include <re2/re2.h>

#include <vector>

namespace term {
namespace {

// One logical line: its text and, for every byte, the cell it came from.
struct Logical {
  int first = 0, last = 0;  // rows
  std::string text;
  std::vector<Point> at;  // one entry per byte
};

Logical build(const Terminal& t, int first) {
  const Grid& g = t.grid();
  Logical l;
  l.first = first;
  int line = first;
  for (;;) {
    const Row& r = g.line(line);
    for (int c = 0; c < static_cast<int>(r.cells.size()); ++c) {
      const Cell& cell = r.cells[static_cast<std::size_t>(c)];
      if (cell.spacer()) continue;
      const auto before = l.text.size();
      t.append_cell_text(l.text, cell);
      l.at.insert(l.at.end(), l.text.size() - before, Point{line, c, false});
    }
    if (!r.wrapped || line >= g.rows() - 1) break;
    ++line;
  }
  l.last = line;
  return l;
}

int line_start(const Grid& g, int line) {
  const int oldest = -static_cast<int>(g.history_size());
  while (line > oldest && g.line(line - 1).wrapped) --line;
  return line;
}

}  // namespace

std::optional<Match> find(const Terminal& t, std::string_view pattern, Direction dir, Point origin) {
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return std::nullopt;
  const Grid& g = t.grid();
  const int oldest = -static_cast<int>(g.history_size());
  const int newest = g.rows() - 1;
  origin.line = std::clamp(origin.line, oldest, newest);

  // Every match of a line, as byte spans.
  auto matches = [&](const Logical& l) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    re2::StringPiece in(l.text), m;
    std::size_t pos = 0;
    while (pos <= l.text.size() &&
           re.Match(in, pos, l.text.size(), RE2::UNANCHORED, &m, 1)) {
      const std::size_t s = static_cast<std::size_t>(m.data() - l.text.data());
      if (m.empty()) {
        pos = s + 1;
        continue;  // an empty match shows nothing
      }
      out.emplace_back(s, s + m.size() - 1);
      pos = s + m.size();
    }
    return out;
  };
  auto to_match = [](const Logical& l, std::pair<std::size_t, std::size_t> span) {
    Point a = l.at[span.first], b = l.at[span.second];
    return Match{a, b};
  };

  const int start_line = line_start(g, origin.line);
  int line = start_line;
  // The origin's own line is looked at twice: first the part beyond the
  // origin, and last (after wrapping round) the rest of it.
  for (int pass = 0;; ++pass) {
    Logical l = build(t, line);
    auto ms = matches(l);
    if (dir == Direction::Older) {
      for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
        const Match m = to_match(l, *it);
        if (pass == 0 && !(m.start < origin)) continue;
        return m;
      }
      if (pass > 0 && line == start_line) break;
      line = l.first - 1;
      if (line < oldest) line = line_start(g, newest);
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
      Logical again = build(t, line);
      auto all = matches(again);
      if (all.empty()) return std::nullopt;
      return to_match(again, dir == Direction::Older ? all.back() : all.front());
    }
  }
  return std::nullopt;
}

}  // namespace term
