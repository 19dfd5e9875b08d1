#include "kelm/tui/ci_view.hpp"

#include "kelm/base/format.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/tui/app.hpp"
#include "kelm/tui/ci.hpp"

namespace kelm::tui {

std::vector<std::string> CiView::header() const {
  return {"STATE", "REPO", "BRANCH", "WORKFLOW", "TITLE", "TOOK", "AGE", "WHERE"};
}

std::vector<Hint> CiView::hints() const { return {{"enter", "open in browser"}, {"c", "open in browser"}}; }

bool CiView::key(App& app, const std::string& key, const Row* row) const {
  if ((key != "enter" && key != "c") || !row || row->id.empty()) return false;
  openURL(app, row->id);
  return true;
}

std::vector<Row> CiView::rows(App& app) const {
  auto now = std::chrono::system_clock::now();
  std::vector<Row> out;
  for (const auto& r : ciRows(*app.snap)) {
    auto [mark, color] = ciMark(&r.run, now);
    std::string state = mark.substr(0, mark.find(' ')) + " " + runWord(r.run);
    std::string age;
    if (auto t = parse_rfc3339(r.run.createdAt)) age = ago(unix_millis(*t), now);
    out.push_back(makeRow(
        r.run.url, {state, r.repo, r.run.branch, r.run.workflow, r.run.title, took(r.run, now), age, r.where}, color));
  }
  if (out.empty())
    out.push_back(makeRow(
        "", {"no CI runs in this machine's checkouts (or gh is not signed in)", "", "", "", "", "", "", ""}, fg(245)));
  return out;
}

}  // namespace kelm::tui
