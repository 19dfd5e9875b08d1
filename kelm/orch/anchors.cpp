#include "kelm/orch/anchors.hpp"

#include <set>

#include "kelm/base/format.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/remotecall.hpp"

namespace kelm::orch {

const char* const anchorFormat = "#{pane_id}\t#{@kelm-key}\t#{@kelm-run}\t#{@kelm-in-run}";

namespace {

std::vector<std::string> splitAll(const std::string& line, char sep) {
  std::vector<std::string> f;
  std::size_t pos = 0;
  for (;;) {
    std::size_t i = line.find(sep, pos);
    f.push_back(line.substr(pos, i == std::string::npos ? std::string::npos : i - pos));
    if (i == std::string::npos) return f;
    pos = i + 1;
  }
}

bool belongs(const PaneAnchor& a, const Run& run) { return a.Run == run.id || a.InRun == run.id; }

std::pair<std::string, bool> byKey(const std::string& key, const Run& run, const Anchors& anchors) {
  for (auto& [pane, a] : anchors)
    if (a.Key == key) return {pane, belongs(a, run)};
  return {"", false};
}

}  // namespace

Anchors ParseAnchors(const std::string& listing) {
  Anchors out;
  for (auto& line : splitAll(listing, '\n')) {
    auto f = splitAll(line, '\t');
    if (f.size() < 4 || !ValidPaneID(f[0])) continue;
    out.emplace(f[0], PaneAnchor{f[1], f[2], f[3]});  // the first line for a pane stays
  }
  return out;
}

std::pair<std::string, bool> ParentHere(const Run& run, const Worker& w, const Anchors& anchors) {
  if (!w.parentKey.empty()) return byKey(w.parentKey, run, anchors);
  std::string parent = w.parent;
  if (parent.empty() || parent == run.coordinator) {
    // A restored coordinator has a new pane id; only its key still names it.
    if (!run.coordinatorKey.empty()) return byKey(run.coordinatorKey, run, anchors);
    parent = run.coordinator;
  }
  auto it = anchors.find(parent);
  if (it != anchors.end() && belongs(it->second, run)) return {parent, true};
  return {"", false};
}

std::vector<std::string> ChainUp(const ParentOf& parentOf, const std::string& pane) {
  std::vector<std::string> chain;
  std::set<std::string> seen{pane};
  std::string cur = pane;
  while (chain.size() < 6) {
    auto [parent, known] = parentOf(cur);
    if (!known || parent.empty() || seen.count(parent)) break;
    chain.push_back(parent);
    seen.insert(parent);
    if (parent.find('/') != std::string::npos) break;
    cur = parent;
  }
  return chain;
}

std::vector<std::string> ChainUpFrom(const std::string& listing, const std::string& pane) {
  PaneTable t = parsePanes(listing);
  return ChainUp(
      [&](const std::string& p) -> std::pair<std::string, bool> {
        auto it = t.find(p);
        if (it == t.end()) return {"", false};
        return {it->second.Parent, true};
      },
      pane);
}

std::vector<TreeMember> Subtree(const std::string& pane, const std::string& key) {
  std::vector<Run> runs = Runs();
  // The worker record of a local pane: by key when the pane has one.
  auto recordOf = [&](const std::string& id, const std::string& k) -> std::pair<const Run*, const Worker*> {
    for (auto& r : runs)
      for (auto& w : r.Workers()) {
        if (!w.machine.empty()) continue;
        if ((!k.empty() && w.key == k) || (w.key.empty() && w.id == id)) return {&r, &w};
      }
    return {nullptr, nullptr};
  };
  auto coordinated = [&](const std::string& id, const std::string& k) -> const Run* {
    for (auto& r : runs) {
      if (!k.empty()) {
        if (r.coordinatorKey == k) return &r;
      } else if (r.coordinatorKey.empty() && r.coordinator == id) {
        return &r;
      }
    }
    return nullptr;
  };

  std::vector<TreeMember> out;
  std::set<std::string> seen{pane};
  auto [selfRun, self] = recordOf(pane, key);
  (void)selfRun;
  out.push_back({self ? self->name : (coordinated(pane, key) ? "coordinator" : ""), pane, ""});

  std::function<void(const std::string&, const std::string&, int)> visit = [&](const std::string& p,
                                                                                const std::string& k, int depth) {
    if (depth > 4) return;
    std::vector<const Worker*> children;
    if (const Run* led = coordinated(p, k))
      for (auto& w : led->Workers())
        if (w.parentKey.empty()) children.push_back(&w);
    if (!k.empty()) {
      auto [run, rec] = recordOf(p, k);
      if (rec)
        for (auto& w : run->Workers())
          if (w.parentKey == k) children.push_back(&w);
    }
    for (const Worker* c : children) {
      if (c->id.empty() || seen.count(c->id)) continue;
      seen.insert(c->id);
      out.push_back({c->name, c->id, c->machine});
      if (c->machine.empty()) visit(c->id, c->key, depth + 1);
    }
  };
  visit(pane, key, 1);
  return out;
}

std::string treeTitle(const Event& e) {
  if (e.kind == "about") return e.now.empty() ? "role cleared" : "role: " + e.now;
  if (e.kind == "adopt") {
    std::string t = "worker of " + (e.parentName.empty() ? e.parent : e.parentName);
    if (!e.wasParent.empty() && e.wasParent != e.parent) t += " (was " + e.wasParent + ")";
    if (!e.was.empty() && e.was != e.now) t += "; named " + e.now + ", was " + e.was;
    return t;
  }
  if (e.kind == "rename") return e.was + " \u2192 " + e.now;
  if (e.kind == "release") return "no longer a worker of " + e.wasParent;
  return {};
}

void AppendTreeEvent(Event e) {
  if (e.run.empty()) return;
  if (e.title.empty()) e.title = treeTitle(e);
  (void)AppendEvent(std::move(e));
}

Anchors Adopter::anchors(const mux::Ctx& ctx) const {
  if (!o_.Tmux) return {};
  auto out = o_.Tmux->Run(ctx, {"list-panes", "-a", "-F", anchorFormat});
  if (!out) return {};
  return ParseAnchors(*out);
}

std::string Adopter::keyPane(const mux::Ctx& ctx, const std::string& key) const {
  if (key.empty()) return {};
  for (auto& [pane, a] : anchors(ctx))
    if (a.Key == key) return pane;
  return {};
}

std::string Adopter::ensureKey(const mux::Ctx& ctx, const std::string& pane) const {
  if (std::string k = tmuxOpt(ctx, pane, "@kelm-key"); !k.empty()) return k;
  std::string k = NewKey();
  if (!set(ctx, pane, {"@kelm-key", k})) return {};
  return k;
}

void Adopter::serveByKey(ResponseWriter& w, Request& r, const std::string& keyPart) {
  if (r.method != "GET") return orch::writeJSON(w, 405, Json{{"error", "method not allowed"}});
  std::string key = httpd::unescape(keyPart).value_or("");
  mux::Ctx ctx = mux::Ctx().with_timeout(std::chrono::seconds(10));
  std::string pane = keyPane(ctx, key);
  if (pane.empty()) return orch::writeJSON(w, 404, Json{{"error", "no pane has that key"}, {"reason", "gone"}});
  if (auto p = remotePane(ctx, pane); !p)
    return orch::writeJSON(w, 404, Json{{"error", p.error().text()}, {"reason", "gone"}});
  orch::writeJSON(w, 200, Json{{"pane", pane}, {"key", key}});
}

std::string Adopter::follow(const mux::Ctx& ctx, const std::string& machine, const std::string& key) {
  if (key.empty() || !o_.Remote) return {};
  auto res = o_.Remote(ctx, machine, "GET", "/api/orch/workers/by-key/" + path_escape(key), std::nullopt);
  if (!res || res->status != 200) return {};
  Json j = Json::parse(res->body, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("pane");
  if (it == j.end() || !it->is_string() || !ValidPaneID(it->get<std::string>())) return {};
  return machine + "/" + it->get<std::string>();
}

void Adopter::moveRemote(const std::string& run, const std::string& oldID, const std::string& newID) {
  std::lock_guard lock(mu_);
  // Under the run's own lock too: commands of other processes change run.json.
  (void)Update(run, [&](Run& r) -> Result<> {
    Worker* w = r.FindWorker(oldID);
    if (!w || r.FindWorker(newID)) return fail("unchanged");
    w->id = newID;
    return {};
  });
}

void Adopter::treeEvent(const Context& c, const PaneTable& panes, Event e) {
  if (e.run.empty()) return;
  std::optional<std::string> by = byCtx(c);
  if (by && ValidPaneID(*by)) {
    e.from = *by;
    if (auto it = panes.find(*by); it != panes.end()) {
      const Pane& p = it->second;
      e.fromName = p.Name;
      if (p.Name.empty() && (p.Role == "coordinator" || (p.Role.empty() && p.Parent.empty())))
        e.fromName = "coordinator";
    }
  } else if (by && !by->empty()) {
    e.by = *by;
  } else {
    e.by = "app";
  }
  AppendTreeEvent(std::move(e));
}

}  // namespace kelm::orch
