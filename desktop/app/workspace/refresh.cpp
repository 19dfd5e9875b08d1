// The workspace's side of the machines' re-reads: what its tabs show and
// what its views make of this machine's sessions; and the re-reads as the
// window's own calls.
#include "desktop/app/workspace/refresh.hpp"

#include <algorithm>

#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/flow_host.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"

namespace varlith::workspace {

namespace kc = varlith::core;

RefreshPart::RefreshPart(WindowHost& w) : ws_(w.ws), cx_(w.cx) {}

MachineState RefreshPart::state() { return machine_state(ws_, cx_.app()); }
const MachineSide& RefreshPart::side() const { return ws_.machine; }
AgentTree RefreshPart::agent_tree() const { return agent_tree_of(ws_, cx_.app()); }

std::optional<SavedTarget> RefreshPart::focused_machine() const {
  if (auto f = focused_session(ws_.group)) return f->first;
  return std::nullopt;
}

std::vector<SavedTarget> RefreshPart::graph_tab_machines() const {
  std::vector<SavedTarget> out;
  for (auto& tab : ws_.group.tabs)
    if (tab.id.key.kind == "graph" && tab.id.key.machine) out.push_back(*tab.id.key.machine);
  return out;
}

std::vector<SavedTarget> RefreshPart::remote_machines_shown() const {
  std::vector<SavedTarget> shown;
  for (auto& tab : ws_.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (!is_local(v.machine) && std::find(shown.begin(), shown.end(), v.machine) == shown.end())
          shown.push_back(v.machine);
  return shown;
}

std::set<std::string> RefreshPart::sessions_shown(const SavedTarget& machine) const {
  std::set<std::string> shown;
  for (auto& tab : ws_.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views)
        if (!v.local_shell && v.machine == machine) shown.insert(v.session);
  return shown;
}

// A view whose session ended (its tmux server went, say) opens it again by
// itself once this machine lists a session of that name made since, as
// after kelm restored tmux. The same session, still there, is left alone: a
// view that ended beside it was ended on purpose.
bool RefreshPart::reopen_sessions(const std::vector<kc::mux::SessionInfo>& sessions) {
  namespace ss = varlith::core::session_status;
  bool changed = false;
  for (auto& tab : ws_.group.tabs)
    if (auto* t = tab.term())
      for (auto& v : t->views) {
        if (!v.view || v.local_shell || !is_local(v.machine)) continue;
        auto s = std::find_if(sessions.begin(), sessions.end(), [&](auto& i) { return i.name == v.session; });
        if (s == sessions.end()) continue;
        const auto was = v.view->status;
        const auto created = v.view->session_created;
        v.view->refresh_status();
        if (std::holds_alternative<ss::Live>(v.view->status)) {
          v.view->session_created = s->created;
        } else if (std::holds_alternative<ss::Ended>(v.view->status) && v.view->session_created &&
                   *v.view->session_created != s->created) {
          v.view->session_created = s->created;
          v.view->retry();
        }
        changed = changed || !(was == v.view->status) || created != v.view->session_created;
      }
  return changed;
}

bool RefreshPart::reread_sign_in() {
  auto was = ws_.account.signed_in_as;
  ws_.account.read_auth();
  return ws_.account.signed_in_as != was;
}

bool RefreshPart::signed_in() const { return ws_.account.signed_in_as.has_value(); }

void RefreshPart::control_plane_answered(bool up) {
  Hosted<accounts::AccountHost> h{ws_, cx_};
  ws_.account.apply_reachability(h, up);
}

void RefreshPart::machines_read() { ws_.account.machines_read(); }

void RefreshPart::fetch_account_picture() {
  Hosted<accounts::AccountHost> h{ws_, cx_};
  ws_.account.fetch_picture(h);
}

bool RefreshPart::replace_sidebar_notice(std::optional<std::string> text) {
  return std::exchange(frame_of(ws_).sidebar_notice, std::move(text)).has_value();
}

bool RefreshPart::extra_window() const { return ws_.extra_window; }

// ---- The re-reads as the window's calls

namespace {
template <class F>
auto with_refresh(Workspace& ws, Cx& cx, F f) {
  Hosted<refresh::RefreshHost> h{ws, cx};
  return f(h);
}
}  // namespace

void refresh_local_machine(Workspace& ws, Cx& cx) {
  with_refresh(ws, cx, [](auto& h) { refresh::local_machine(h); });
}
void refresh_agents(Workspace& ws, const SavedTarget& machine, Cx& cx) {
  with_refresh(ws, cx, [&](auto& h) { refresh::agents(h, machine); });
}
void refresh_unfolded_windows(Workspace& ws, bool include_others, Cx& cx) {
  with_refresh(ws, cx, [&](auto& h) { refresh::unfolded_windows(h, include_others); });
}
void refresh_machines(Workspace& ws, Cx& cx) {
  with_refresh(ws, cx, [](auto& h) { refresh::machines(h); });
}
void apply_signature_check(Workspace& ws, std::optional<std::string> failure, Cx& cx) {
  with_refresh(ws, cx, [&](auto& h) { refresh::apply_signature_check(h, std::move(failure)); });
}

}  // namespace varlith::workspace
