#include <cstdio>

#include "kelm/base/format.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/membership_internal.hpp"

namespace kelm::orch {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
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

}  // namespace kelm::orch
