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

std::tuple<std::string, std::string, bool> remoteChildOf(const std::string& ref) {
  auto slash = ref.find('/');
  if (slash == std::string::npos || slash == 0) return {"", "", false};
  std::string slug = ref.substr(0, slash), pane = ref.substr(slash + 1);
  if (!ValidPaneID(pane)) return {"", "", false};
  return {slug, pane, true};
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

OpResult<> callRemote(Adopter& a, const mux::Ctx& ctx, const std::string& slug, const std::string& method,
                      const std::string& path, const std::optional<Json>& body, Json* answer) {
  auto& o = a.options();
  if (!o.Remote || !o.Self || o.Self().empty())
    return std::unexpected(AdoptError{
        501, "no-account", "this machine is not on an account, so it cannot reach other machines (kelm login)"});
  auto r = o.Remote(ctx, slug, method, path, body);
  if (!r) return std::unexpected(AdoptError{502, "unreachable", "could not reach " + slug + ": " + r.error().message()});
  auto [status, text] = *r;
  Json j;
  if (auto p = parse_json(text)) j = *p;
  if (status == 200) {
    if (answer) *answer = j;
    return {};
  }
  std::string err, reason;
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) err = it->get<std::string>();
    if (auto it = j.find("reason"); it != j.end() && it->is_string()) reason = it->get<std::string>();
  }
  if (status == 404 && reason.empty() && err.find("pane") == std::string::npos)
    return std::unexpected(AdoptError{
        501, "too-old", slug + "'s kelm does not take workers from other machines yet: kelm upgrade there"});
  if (reason == "not-accepting")
    return std::unexpected(AdoptError{
        403, "not-accepting",
        slug + " does not take workers from other machines. On it: kelm orch accept-remote on"});
  return std::unexpected(AdoptError{status, reason.empty() ? "remote" : reason,
                                    slug + ": " + (err.empty() ? "HTTP " + std::to_string(status) : err)});
}

std::string paneName(const PaneTable& t, const std::string& pane) {
  auto it = t.find(pane);
  if (it == t.end()) return {};
  const Pane& p = it->second;
  if (!p.Name.empty()) return p.Name;
  if (p.Role == "coordinator" || (p.Role.empty() && p.Parent.empty())) return "coordinator";
  return {};
}

std::string ensureKeyOf(Adopter& a, const mux::Ctx& ctx, const std::string& pane) {
  if (std::string k = a.tmuxOpt(ctx, pane, "@kelm-key"); !k.empty()) return k;
  std::string k = NewKey();
  if (!a.set(ctx, pane, {"@kelm-key", k})) return {};
  return k;
}

void treeEventOf(const Context& c, const PaneTable& panes, Event e) {
  if (e.run.empty()) return;
  auto by = byCtx(c);
  if (by && ValidPaneID(*by)) {
    e.from = *by;
    e.fromName = paneName(panes, *by);
  } else if (by && !by->empty()) {
    e.by = *by;
  } else {
    e.by = "app";
  }
  if (e.title.empty()) {
    if (e.kind == "about") e.title = e.now.empty() ? "role cleared" : "role: " + e.now;
    else if (e.kind == "adopt") {
      e.title = "worker of " + (e.parentName.empty() ? e.parent : e.parentName);
      if (!e.wasParent.empty() && e.wasParent != e.parent) e.title += " (was " + e.wasParent + ")";
      if (!e.was.empty() && e.was != e.now) e.title += "; named " + e.now + ", was " + e.was;
    } else if (e.kind == "rename") e.title = e.was + " \u2192 " + e.now;
    else if (e.kind == "release") e.title = "no longer a worker of " + e.wasParent;
  }
  (void)AppendEvent(std::move(e));
}

}  // namespace kelm::orch
