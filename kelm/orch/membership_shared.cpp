/*
 * Helpers for the membership code: splitting listing text, naming a pane, measuring its distance
 * from the top, and finding or making the run of a parent pane. The splitters and the tree walk
 * only read their arguments, while parentRun saves a run record and may set options on the pane.
 */
#include <cstdio>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/membership_internal.hpp"

namespace kelm::orch {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final line break adds no empty line, but blank lines between others stay: "a\n\nb\n" gives
  // "a", "" and "b".
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line, std::size_t n) {
  std::vector<std::string> f;
  std::size_t pos = 0;
  // Written as size + 1 < n so that n = 0 cannot wrap around; 0 and 1 both give the whole line as
  // one field.
  while (f.size() + 1 < n) {
    std::size_t tab = line.find('\t', pos);
    if (tab == std::string::npos) break;
    f.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
  f.push_back(line.substr(pos));
  return f;
}

std::string paneName(const PaneTable& t, const std::string& pane) {
  auto it = t.find(pane);
  if (it == t.end()) return {};
  const Pane& p = it->second;
  if (!p.Name.empty()) return p.Name;
  if (p.Role == "coordinator" || (p.Role.empty() && p.Parent.empty())) return "coordinator";
  return {};
}

int hopsUp(const PaneTable& t, const std::string& pane, bool atHead) {
  constexpr int kMaxHops = 33;
  std::set<std::string> seen{pane};
  std::string cur = pane;
  int hops = 0;
  for (;;) {
    auto it = t.find(cur);
    // A parent that is not listed still counts as a hop: a pane whose parent is pc/%9 is one hop
    // from the top.
    if (it == t.end() || it->second.Parent.empty()) return hops;
    // The start is tested too, so the head of a team is 0 hops from its own head.
    if (atHead && !it->second.InRun.empty()) return hops;
    const std::string& next = it->second.Parent;
    if (seen.count(next) || hops >= kMaxHops) return -1;
    seen.insert(next);
    cur = next;
    ++hops;
  }
}

OpResult<Run> parentRun(Adopter& a, const mux::Ctx& ctx, const Pane& P, const std::string& parent,
                        bool markOrFail) {
  if (!P.Run.empty())
    if (auto r = Load(P.Run); r) return std::move(*r);
  Run run;
  run.id = NewID();
  run.coordinator = parent;
  run.coordinatorKey = a.ensureKey(ctx, parent);
  run.coordinatorLive = true;
  run.session = P.Session;
  run.created = Now();
  // The record is saved before the pane is marked, so the pane never names a run that failed to
  // save.
  if (auto s = run.Save(); !s) return std::unexpected(refuse(ErrorKind::Other, "save", s.error().message()));
  if (P.Role.empty())
    if (auto s = a.set(ctx, parent, {"@kelm-run", run.id, "@kelm-role", "coordinator"}); !s && markOrFail)
      return std::unexpected(refuse(ErrorKind::Upstream, "tmux", s.error().message()));
  return run;
}

}  // namespace kelm::orch
