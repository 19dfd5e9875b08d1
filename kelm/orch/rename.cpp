// Renaming workers: the name on the pane, in every run record that lists the
// worker, and a "rename" event; no two workers answer to one name.

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/orch/membership_internal.hpp"
#include "kelm/orch/remotecall.hpp"

namespace kelm::orch {

namespace {

// Counted on the finished name, after folding and trimming, so blanks or punctuation around the
// typed text use up none of it.
constexpr std::size_t kMaxName = 24;

// The holder is whatever id nameHolder returned: a local pane or a worker on another machine.
Error taken(const std::string& name, const std::string& holder) {
  return refuse(ErrorKind::Conflict, "name-taken",
                holder + " is already called " + kelm::quote(name) +
                    "; two workers with one name answer to neither, so pick another");
}

}  // namespace

// Works byte by byte on the lower-cased text: a run of other bytes becomes one dash, and dashes at
// the ends are dropped, so "  My Task! " gives "my-task".
OpResult<std::string> CheckName(std::string_view text) {
  std::string s = to_lower(trim(text)), out;
  bool inOther = false;
  for (char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') {
      out.push_back(ch);
      inOther = false;
    } else if (!inOther) {
      out.push_back('-');
      inOther = true;
    }
  }
  // With nothing but dashes both searches give npos, and substr from npos would throw, hence the
  // test before the cut.
  std::size_t b = out.find_first_not_of('-'), e = out.find_last_not_of('-');
  out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  if (out.empty())
    return std::unexpected(
        refuse(ErrorKind::BadInput, "bad-name", "a name needs a letter or a digit (letters, digits and dashes)"));
  // Refused rather than cut: cutting could make two long names equal without the user seeing it.
  if (out.size() > kMaxName)
    return std::unexpected(refuse(ErrorKind::BadInput, "bad-name",
                                  kelm::quote(out) + " is " + std::to_string(out.size()) +
                                      " characters; a name is at most " + std::to_string(kMaxName)));
  return out;
}

// Gives the id of another worker with this name, or an empty string when it is free. Both sides
// are lower-cased, so a stored "Parser" blocks "parser". The worker being renamed is left out, so
// it may be given the name it already has.
std::string nameHolder(const PaneTable& t, const std::vector<Run>& runs, const std::string& id,
                       const std::string& name, const AliveTest& alive) {
  std::string want = to_lower(name);
  for (auto& [pid, p] : t)
    if (pid != id && p.Role == "worker" && to_lower(p.Name) == want) return pid;
  // Records count here only for workers with a machine; a local worker holds its name through the
  // pane table alone. The alive test comes last because it may call another machine; without one,
  // a match counts as alive.
  for (auto& r : runs)
    for (auto& w : r.Workers())
      if (!w.machine.empty() && w.id != id && to_lower(w.name) == want && (!alive || alive(w))) return w.id;
  return {};
}

// Doubt counts as alive: a failed call, an odd status or an unreadable report keeps the name
// taken. The result holds a reference to the Adopter and must not outlive it.
AliveTest remoteAlive(Adopter& a, const mux::Ctx& ctx) {
  return [&a, ctx](const Worker& w) {
    auto ref = remoteChild(w.id);
    auto& o = a.options();
    if (!ref || !o.Remote) return true;
    const std::string& pane = ref->second;
    // The eight seconds bound one call; nameHolder may make several in a row, until one worker
    // proves alive.
    auto r = o.Remote(ctx.with_timeout(std::chrono::seconds(8)), w.machine, "GET",
                      "/api/orch/workers/" + path_escape(pane), std::nullopt);
    if (!r) return true;
    auto [status, text] = *r;
    if (status == 404) return false;
    if (status != 200) return true;
    auto j = parse_json(text);
    auto report = j ? RemoteWorkerFromJSON(*j) : std::nullopt;
    if (!report) return true;
    if (report->Exited) return false;
    // A different key means the pane now belongs to another worker. With either key missing, only
    // the name below can tell.
    if (!w.key.empty() && !report->Key.empty() && report->Key != w.key) return false;
    if (!report->Name.empty() && to_lower(report->Name) != to_lower(w.name)) return false;
    return true;
  };
}

// The caller's copies pick which runs need a write; the comparison is exact, so a difference in
// case is written too. A failed update is passed over and the remaining runs still get theirs.
void keepName(std::vector<Run>& runs, const std::string& id, const std::string& name) {
  for (auto& r : runs) {
    Worker* w = r.FindWorker(id);
    if (!w || w->name == name) continue;
    w->name = name;
    (void)Update(r.id, [&](Run& rec) -> Result<> {
      // Update loads the record afresh, and the worker may have left it since the caller's copy
      // was read.
      if (Worker* x = rec.FindWorker(id)) x->name = name;
      return {};
    });
  }
}

// The pane or the other machine must accept the name before any run record changes, so an error
// returned from here leaves the records as they were.
OpResult<RenameResult> SetName(Adopter& a, Context& c, const std::string& id, const std::string& wanted) {
  auto checked = CheckName(wanted);
  if (!checked) return std::unexpected(checked.error());
  std::string name = *checked;
  auto table = a.panes(c.ctx);
  if (!table) return std::unexpected(refuse(ErrorKind::Upstream, "tmux", "tmux: " + table.error().message()));
  std::vector<Run> runs = Runs();
  RenameResult res{id, name, ""};
  if (auto ref = remoteChild(id)) {
    auto& [slug, pane] = *ref;
    for (auto& r : runs)
      if (const Worker* w = r.FindWorker(id)) res.was = w->name;
    // Checked before the remote call, since the other machine is asked to rename only once the
    // name is known to be free here.
    if (std::string h = nameHolder(*table, runs, id, name, remoteAlive(a, c.ctx)); !h.empty())
      return std::unexpected(taken(name, h));
    Json answer;
    if (auto r = a.remoteCall(c.ctx, slug, "POST", "/api/orch/workers/" + path_escape(pane) + "/name",
                            Json{{"name", name}}, &answer);
        !r) {
      if (r.error().refusal && r.error().refusal->kind() == ErrorKind::NotAllowed)
        return std::unexpected(
            refuse(ErrorKind::NotBuilt, "too-old", slug + "'s kelm does not rename workers yet: kelm upgrade there"));
      return std::unexpected(r.error());
    }
    // The other machine's own "was" replaces the name found in the records, which may lag behind
    // it.
    if (answer.is_object())
      if (auto it = answer.find("was"); it != answer.end() && it->is_string() && !it->get<std::string>().empty())
        res.was = it->get<std::string>();
  } else {
    if (!ValidPaneID(id)) return std::unexpected(refuse(ErrorKind::BadInput, "bad-pane", "bad pane id"));
    auto it = table->find(id);
    if (it == table->end() || it->second.Role != "worker")
      return std::unexpected(refuse(ErrorKind::Conflict, "not-worker", id + " is no one's worker"));
    res.was = it->second.Name;
    if (std::string h = nameHolder(*table, runs, id, name, remoteAlive(a, c.ctx)); !h.empty())
      return std::unexpected(taken(name, h));
    if (auto r = a.set(c.ctx, id, {"@kelm-name", name}); !r)
      return std::unexpected(refuse(ErrorKind::Upstream, "tmux", r.error().message()));
  }
  // Also runs when the pane already had the name, which brings a record with an older name into
  // line without an event.
  keepName(runs, id, name);
  // The new name is already lower-case, so only the old one is folded: "Parser" to "parser" is
  // stored but announces nothing.
  if (to_lower(res.was) != name) {
    Event e;
    e.kind = "rename";
    e.to = id;
    e.toName = name;
    e.was = res.was;
    e.now = name;
    if (auto it = table->find(id); it != table->end()) {
      e.run = !it->second.InRun.empty() ? it->second.InRun : it->second.Run;
      e.toKey = a.tmuxOpt(c.ctx, id, "@kelm-key");
    }
    // With no run from the pane table, the newest run listing the worker supplies run, key and
    // machine, because Runs sorts newest first.
    if (e.run.empty())
      for (auto& r : runs)
        if (const Worker* w = r.FindWorker(id)) {
          e.run = r.id, e.toKey = w->key, e.machine = w->machine;
          break;
        }
    a.treeEvent(c, *table, std::move(e));
  }
  return res;
}

}  // namespace kelm::orch
