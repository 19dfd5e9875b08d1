/*
 * Passes calls starting with "ci_" to the CI strip's board and adds the board to the reported
 * state. Both look the strip up afresh among the workspace's strips, and without one the call is
 * left to the next handler and the state gets no entry.
 */
#include "desktop/app/views/ci/ci_seams.hpp"
#include "desktop/app/workspace/seams/seams.hpp"

namespace varlith::workspace::seams {

namespace {

ci_board::CiStrip* ci_strip(const Workspace& ws) {
  for (auto& strip : ws.strips)
    if (auto* ci = dynamic_cast<ci_board::CiStrip*>(strip.get())) return ci;
  return nullptr;
}

}  // namespace

// The CI strip's board, as the view reports it and as its rows call it.
void add_ci_seams(Seams& s) {
  s.calls.push_back([&s](const std::vector<std::string>& a, const ui::test::CommandLine&) -> std::optional<std::string> {
    auto e = s.workspace();
    if (!e || a.empty() || !a[0].starts_with("ci_")) return std::nullopt;
    auto* strip = ci_strip(e->read(s.app));
    if (!strip) return std::nullopt;
    std::optional<std::string> done;
    strip->board().update(s.app, [&](ci_board::CiBoard& b, ci_board::Cx& cx) { done = ci_board::board_call(b, a, cx); });
    if (!done) return std::nullopt;
    settle(s.exec);
    // The board took the call but has no text to return, so a null result is said.
    if (done->empty()) say({{"result", nullptr}});
    return done;
  });
  s.state.push_back([&s](const Workspace& ws, ordered_json& state) {
    if (auto* ci = ci_strip(ws)) state["ci"] = ci_board::board_json(ci->board().read(s.app), machine_json);
  });
}

}  // namespace varlith::workspace::seams
