// kelm doc here: where the documents sent from this pane are filed, and
// which of the store's documents are there already.

#include <cstdio>

#include "kelm/base/format.hpp"
#include "kelm/cli/doc.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/cli/sendfile.hpp"
#include "kelm/docs/dirs.hpp"
#include "kelm/docs/vault.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::cli {

using namespace std::chrono_literals;

// An empty agent or kelmKey is left out, so a reader tests for the key and not for an empty
// string. The other fields are written even when the place was filled only in part, which is why
// locationFields prunes them for failures.
Json ToJSON(const DocPlace& p) {
  Json j = Json::object();
  j["session"] = p.session;
  j["window"] = p.window;
  j["windowName"] = p.windowName;
  j["pane"] = p.pane;
  j["paneId"] = p.paneId;
  if (!p.agent.empty()) j["agent"] = p.agent;
  if (!p.kelmKey.empty()) j["kelmKey"] = p.kelmKey;
  j["vault"] = p.vault;
  j["vaultFolder"] = p.vaultFolder;
  j["migrated"] = p.migrated;
  j["count"] = p.count;
  return j;
}

namespace {

// The place's location fields, for a failure answered in JSON.
Json locationFields(const DocPlace& p) {
  // docHerePlace sets paneId only once tmux has found the pane. Without it there is no location to
  // report, and an empty object avoids blank names and zero indexes that look real.
  if (p.paneId.empty()) return Json::object();
  Json f = ToJSON(p);
  // After a failure these may still hold their defaults, and a count of 0 would read as an answer.
  // Erasing a key that ToJSON left out, such as agent, does nothing.
  for (const char* k : {"agent", "vault", "vaultFolder", "migrated", "count"}) f.erase(k);
  return f;
}

}  // namespace

// Fills the place in stages and returns at the first one that fails, with error set. What earlier
// stages found stays in place, so docHere can still show where the pane is.
DocHere docHerePlace() {
  DocHere h;
  std::string pane = docPane();
  if (pane.empty()) {
    h.error = "not in a pane of kelm's tmux (no TMUX_PANE): documents sent from here have no place";
    return h;
  }
  auto tmux = mux::NewTmux();
  auto ctx = mux::Ctx().with_timeout(5s);
  auto at = tmux->LocatePane(ctx, pane);
  if (!at) {
    h.error = "pane " + pane + " is not in this tmux server";
    return h;
  }
  DocPlace& p = h.place;
  p.session = at->Session;
  p.window = at->Window;
  p.windowName = at->WindowName;
  p.pane = at->Pane;
  p.paneId = at->ID;
  p.kelmKey = tmux->PaneKey(ctx, at->ID);
  p.vault = docs::VaultDir();

  // Asked only after the tmux part, so that a stopped kelm still leaves session, window and pane
  // filled in for the failure report.
  h.agent = state::Running();
  if (!h.agent) {
    h.error = "kelm is not running: the pane's agent, and so its folder, are not known";
    return h;
  }
  // A failed or oddly shaped answer is no error here: agent just stays empty and docHere prints
  // "(no agent)".
  Json panes;
  if (api(*h.agent, "GET",
          "/api/panes?session=" + query_escape(p.session) + "&window=" + std::to_string(p.window), &panes) &&
      panes.is_array())
    for (const auto& row : panes)
      if (textOf(row, "id") == pane) p.agent = textOf(row, "agent");
  Json listed;
  if (!api(*h.agent, "GET", "/api/docs", &listed) || !listed.is_object() || !listed.contains("docs") ||
      !listed["docs"].is_array()) {
    h.error = "this kelm does not keep documents yet; kelm upgrade";
    return h;
  }

  // Stands for a document sent from this pane now. Passing it through the same FolderOf as the
  // listed documents keeps both sides of the comparison below on one filing rule.
  docs::Meta probe;
  probe.session = p.session;
  probe.window = p.window;
  probe.windowName = p.windowName;
  probe.pane = p.pane;
  probe.agent = p.agent;
  std::tie(p.vaultFolder, p.migrated) = docs::FolderOf(p.vault, probe);
  for (const auto& d : listed["docs"]) {
    auto m = docs::MetaFromJSON(d);
    if (!m) continue;
    // A brief counts in its window's folder, not in the briefs folder below it.
    if (m->source == "brief") m->source.clear();
    // The entry is kept as the agent sent it, so the source cleared on m for a brief does not
    // reach h.docs. Entries that MetaFromJSON rejects are not counted.
    if (docs::FolderOf(p.vault, *m).first == p.vaultFolder) h.docs.push_back(d);
  }
  p.count = int64_t(h.docs.size());
  return h;
}

int docHere(bool json) {
  DocHere h = docHerePlace();
  const DocPlace& p = h.place;
  if (h.error) {
    if (json) die(true, locationFields(p), *h.error);
    // The location line is printed only when tmux found the pane.
    if (!p.paneId.empty())
      std::fprintf(stderr, "  session %s · window %lld %s · pane %lld %s\n", p.session.c_str(), (long long)p.window,
                   p.windowName.c_str(), (long long)p.pane, p.paneId.c_str());
    docFail("  " + *h.error);
  }
  if (json) {
    printJSON(ToJSON(p));
    return 0;
  }
  // The longest label, "kelm-key", has 8 characters, so a width of 9 leaves one space before the
  // value.
  auto line = [](const char* label, const std::string& value) {
    std::printf("  %s%s\n", padded(label, 9).c_str(), value.c_str());
  };
  line("session", p.session);
  line("window", std::to_string(p.window) + " " + p.windowName);
  line("pane", std::to_string(p.pane) + " " + p.paneId + " · " + (p.agent.empty() ? "(no agent)" : p.agent));
  line("kelm-key", p.kelmKey.empty() ? "(none)" : p.kelmKey);
  line("folder", p.vault + "/" + p.vaultFolder +
                     (p.migrated ? "" : "  (after kelm doc migrate; until then ~/.varlith/docs)"));
  line("docs", std::to_string(p.count) + " (kelm doc ls --here)");
  return 0;
}

}  // namespace kelm::cli
