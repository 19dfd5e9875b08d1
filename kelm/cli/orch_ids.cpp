// Worker ids as coordinators type them (%15, laptop/%7, a name, laptop/name)
// turned into one id; a name that fits several workers is refused with the
// list of them; and kelm worker rename.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/cli/words.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/remote/remote.hpp"

namespace kelm::cli {
namespace {

// Maps what a person types for a worker to a single id, and renames workers. resolveWorkerID does
// the lookup and returns errors as values; resolveWorker wraps it for commands, printing the error
// and ending the process. A name is matched against candidates gathered from the local tmux panes
// and from the workers on other machines that the runs record. If several match, those below the
// asking pane are preferred before the name is called ambiguous. Machine names go through the
// account's machine list, which is held for the life of the process.
constexpr std::string_view kOrchIdsIDForms = "id: %N, a name from kelm worker list, machine/%N, machine/name";

// "<nil>" for a missing value, the way messages print it.
std::string orchIdsPlain(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return "<nil>";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Splits at the first slash: "laptop/tests" gives laptop and tests. Both "tests" and "/tests" give
// an empty machine, so resolveWorkerID checks for the slash itself.
std::pair<std::string, std::string> splitName(const std::string& arg) {
  auto slash = arg.find('/');
  if (slash == std::string::npos) return {"", arg};
  return {arg.substr(0, slash), arg.substr(slash + 1)};
}

// The set sorts the names and removes duplicates, ready for the "no worker is called" message.
std::vector<std::string> names(const std::vector<Candidate>& cands) {
  std::set<std::string> s;
  for (const auto& c : cands)
    if (!c.name.empty()) s.insert(c.name);
  return {s.begin(), s.end()};
}

// The statuses of the candidates of an ambiguous name; a worker on another
// machine that cannot be asked is unreachable.
void statuses(std::vector<Candidate>& cands) {
  // Filled at the first local candidate and reused for the others, so a list made up of remote
  // workers does not ask the local agent or tmux at all.
  std::optional<AgentPanes> rows;
  std::optional<std::vector<OrchPane>> panes;
  int64_t now = orch::Now();
  for (auto& c : cands) {
    if (!c.machine.empty()) {
      // Three outcomes: the question failed, the machine answered but has no such worker, or the
      // worker was found.
      auto seen = remoteWorker(c.id);
      if (!seen) c.status = "unreachable";
      else if (!*seen) c.status = workerStatus(nullptr, AgentPane{}, now);
      else c.status = workerStatus(&(*seen)->pane, (*seen)->agent, now);
      continue;
    }
    if (!rows) {
      auto a = state::Running();
      // If the local agent's state cannot be had, an empty map stands in, and the status is worked
      // out from the tmux pane alone.
      rows = a ? agentPanes(*a) : AgentPanes{};
      panes = orchPanes();
    }
    // Stays null when the pane is no longer listed, which workerStatus is given as it is.
    const OrchPane* p = nullptr;
    for (const auto& x : *panes)
      if (x.ID == c.id) p = &x;
    auto it = rows->find(c.id);
    c.status = workerStatus(p, it == rows->end() ? AgentPane{} : it->second, now);
  }
}

}  // namespace

// The id and name are present even when empty; machine, parent and status are left out if they
// have no value.
Json ToJSON(const Candidate& c) {
  Json j{{"id", c.id}, {"name", c.name}};
  if (!c.machine.empty()) j["machine"] = c.machine;
  if (!c.parent.empty()) j["parent"] = c.parent;
  if (!c.status.empty()) j["status"] = c.status;
  return j;
}

// Asks up to twice while the list is empty. An empty list does not count as held, so the next call
// asks again; a list with entries is kept. The reference points at the static list, which such a
// repeated call replaces.
const std::vector<account::Machine>& accountMachines() {
  static std::optional<std::vector<account::Machine>> held;
  if (!held || held->empty())
    for (int i = 0; i < 2 && (!held || held->empty()); ++i) held = account::Machines();
  return *held;
}

Result<account::Machine> resolveMachine(const std::string& name) {
  const auto& machines = accountMachines();
  // An empty list is treated as a failed read, so the person is not told that a machine is unknown
  // when none could be looked up.
  if (machines.empty()) return fail("could not read the account's machines from the control plane; try again");
  return remote::Resolve(name, machines);
}

// The slug must match exactly, while the display name and hostname are compared in their
// orch::Name form. The name passed in should therefore be in that form already. The first match
// wins.
std::optional<account::Machine> machineCalled(const std::string& name, const std::vector<account::Machine>& machines) {
  for (const auto& m : machines)
    if (m.slug == name || (!m.name.empty() && orch::Name(m.name) == name) ||
        (!m.hostname.empty() && orch::Name(m.hostname) == name))
      return m;
  return std::nullopt;
}

// Needs both variables: TMUX_PANE counts only while TMUX is set as well. An empty result switches
// off the preference in matchName.
std::string selfPane() {
  const char* t = std::getenv("TMUX");
  const char* p = std::getenv("TMUX_PANE");
  return t && *t && p ? p : "";
}

std::string named(const std::string& id) {
  if (!id.starts_with("%")) return id;
  std::string n = paneOpt(id, "@kelm-name");
  return n.empty() ? id : n + " (" + id + ")";
}

// Local workers come from the panes that exist now, remote ones from what the runs recorded.
// Candidates are filled as id, name, machine, parent, status; the status stays empty until
// statuses() is called.
std::vector<Candidate> knownWorkers(const std::vector<OrchPane>& panes, const std::vector<orch::Run>& runs) {
  std::vector<Candidate> out;
  for (const auto& p : panes)
    if (p.Role == "worker") out.push_back({p.ID, p.Name, "", p.Parent, ""});
  std::set<std::string> seen;
  for (const auto& r : runs)
    for (const auto& w : r.Workers())
      if (!w.machine.empty() && seen.insert(w.id).second)
        out.push_back({w.id, w.name, w.machine, w.parent.empty() ? r.coordinator : w.parent, ""});
  return out;
}

// Compares names without regard to case and prefers workers below self, directly or through other
// workers. If two are called tests, and one has parent %4 whose parent is self, that one alone is
// returned. With no match below self, all matches are returned.
std::vector<Candidate> matchName(const std::string& name, const std::string& self, const std::vector<Candidate>& cands) {
  std::map<std::string, std::string> parents;
  for (const auto& c : cands)
    if (c.machine.empty()) parents.emplace(c.id, c.parent);
  std::string want = to_lower(name);
  std::vector<Candidate> all, under;
  for (const auto& c : cands) {
    if (to_lower(c.name) != want) continue;
    all.push_back(c);
    std::string up = c.parent;
    // The hop limit ends the walk if parents form a loop, such as %3 under %4 under %3.
    for (int hop = 0; hop < 16 && !up.empty(); ++hop) {
      if (!self.empty() && up == self) {
        under.push_back(c);
        break;
      }
      auto it = parents.find(up);
      // A parent that is not a local worker itself, such as another coordinator, ends the chain.
      if (it == parents.end()) break;
      up = it->second;
    }
  }
  return under.empty() ? all : under;
}

std::expected<std::string, LookupError> resolveWorkerID(const std::string& raw) {
  std::string arg(trim(raw));
  // A local pane id is taken as typed, without checking that the pane exists.
  if (arg.starts_with("%")) return arg;
  if (auto id = remote::SplitID(arg)) {
    // Rewrites the machine to its slug, so different names for one machine give the same id. If
    // the machine cannot be resolved, the id is returned as typed and no error is raised here.
    if (auto m = resolveMachine(id->first)) return m->slug + "/" + id->second;
    return arg;
  }
  auto [machine, name] = splitName(arg);
  bool slashed = arg.find('/') != std::string::npos;
  // Refuses what could not be a worker's name: nothing after the slash, nothing before it, or text
  // that orch::Name would change by more than its case.
  if (name.empty() || (slashed && machine.empty()) || orch::Name(name) != to_lower(name))
    return std::unexpected(LookupError{LookupError::Other, quote(arg) + " is not a worker id (" + std::string(kOrchIdsIDForms) + ")", {}, {}});
  std::vector<Candidate> cands = knownWorkers(orchPanes(), orch::Runs());
  if (!machine.empty()) {
    auto m = resolveMachine(machine);
    if (!m) return std::unexpected(LookupError{LookupError::Other, machine + ": " + m.error().message(), {}, {}});
    std::vector<Candidate> there;
    // Compares with the slug, which is why the typed machine name is resolved first.
    for (auto& c : cands)
      if (c.machine == m->slug) there.push_back(c);
    if (there.empty())
      return std::unexpected(LookupError{LookupError::Other,
                                         "no worker on " + machine + " is in this machine's runs: give its id, " +
                                             machine + "/%N",
                                         {}, {}});
    cands = std::move(there);
  }
  auto found = matchName(name, selfPane(), cands);
  if (found.size() == 1) return found[0].id;
  if (found.size() > 1)
    return std::unexpected(LookupError{LookupError::Ambiguous, std::to_string(found.size()) + " workers", {}, found});
  return std::unexpected(LookupError{LookupError::NoWorker, "no such worker", names(cands), {}});
}

// Returns a usable id or does not return. In JSON mode the failure carries a reason, with the
// known names or the candidates beside it, so a program can choose without reading the message.
std::string resolveWorker(const std::string& arg, bool json) {
  auto id = resolveWorkerID(arg);
  if (id) return *id;
  LookupError& e = id.error();
  Fields f{{"arg", arg}};
  switch (e.kind) {
    case LookupError::NoWorker: {
      f["reason"] = "no-such-worker";
      std::string msg = "no worker is called " + quote(arg);
      if (!e.names.empty()) {
        f["names"] = e.names;
        std::string joined;
        for (const auto& n : e.names) joined += (joined.empty() ? "" : ", ") + n;
        msg += " (" + joined + ")";
      }
      die(json, f, msg);
    }
    case LookupError::Ambiguous: {
      // Looked up here and not during matching, because it may mean asking other machines; a name
      // that resolves does not pay for it.
      statuses(e.candidates);
      f["reason"] = "ambiguous-name";
      Json list = Json::array();
      for (const auto& c : e.candidates) list.push_back(ToJSON(c));
      f["candidates"] = list;
      std::string head = quote(arg) + " is " + std::to_string(e.candidates.size()) + " workers; say which";
      // JSON ends here through die. Text goes on to print one aligned line per candidate on stderr
      // and exits with 1 itself.
      if (json) die(json, f, head);
      std::size_t w = 4;
      for (const auto& c : e.candidates) w = std::max(w, utf8_length(c.id));
      std::string out = "  " + head + ":\n";
      for (const auto& c : e.candidates)
        out += "    " + padded(c.id, w) + "  " + padded(c.name, 16) + " " + padded(c.status, 11) + " parent " + c.parent + "\n";
      std::fputs(out.c_str(), stderr);
      std::exit(1);
    }
    case LookupError::Other: break;
  }
  die(json, f, e.text);
}

// Skips flags, along with the value of a flag that takes one, so that the value is not looked up
// as a worker. The first argument that does not resolve ends the command.
std::vector<std::string> resolveArgs(const Args& args, bool json) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("-")) {
      if (valueFlag(args[i])) ++i;
      continue;
    }
    out.push_back(resolveWorker(args[i], json));
  }
  return out;
}

// --- kelm worker rename ----------------------------------------------------

int workerRename(const Args& rest, bool json) {
  std::vector<std::string> pos;
  for (const auto& a : rest)
    if (!a.starts_with("--")) pos.push_back(a);
  if (pos.size() != 2) die(json, Json::object(), "kelm worker rename <id> <name>   (" + std::string(kOrchIdsIDForms) + ")");
  Here h = here(json);
  std::string id = resolveWorker(pos[0], json);
  // An id found by name comes back as the run recorded it, so its machine part is brought to the
  // slug here. If the machine cannot be resolved, the id stays unchanged.
  if (auto split = remote::SplitID(id))
    if (auto m = resolveMachine(split->first)) id = m->slug + "/" + split->second;
  Fields f{{"id", id}};
  auto checked = orch::CheckName(pos[1]);
  if (!checked) {
    f["reason"] = "bad-name";
    die(json, f, checked.error().text());
  }
  std::string name = *checked;
  // Runs on the checked name, which is what would be stored. If the machine list could not be read
  // there is nothing to compare with, and the rename goes on.
  if (auto m = machineCalled(name, accountMachines())) {
    f["reason"] = "machine-name";
    die(json, f,
        quote(name) + " is what the machine " + m->name + " (" + m->slug +
            ") is called; a worker by that name reads as the machine. Pick a name for what it does");
  }
  Json body{{"pane", id}, {"name", name}, {"by", h.pane}};
  Json answer = Json::object();
  auto r = apiDo(h.agent, "POST", "/api/orch/name", &body, &answer);
  if (r.error || r.status != 200) {
    f["result"] = answer;
    // Passes the agent's own reason on, so callers can tell its refusals apart just like the ones
    // made here.
    if (answer.is_object() && answer.contains("reason")) f["reason"] = answer["reason"];
    std::string why = answer.is_object() ? orchIdsPlain(answer, "error") : "<nil>";
    // A 404 with no "error" in it is read as a missing route, hence the upgrade hint; a 404 that
    // has one is the agent's own answer and is shown as such.
    if (r.status == 404 && (!answer.is_object() || !answer.contains("error")))
      why = "this kelm does not rename workers yet: kelm upgrade";
    die(json, f,
        "not renamed (" + std::to_string(r.error ? 0 : r.status) + " " + (r.error ? r.error->message() : "<nil>") +
            "): " + why);
  }
  if (json) {
    printJSON(answer);
    return 0;
  }
  std::string was = str(answer, "was");
  if (!was.empty() && was != name) std::printf("  %s is %s now (was %s)\n", id.c_str(), name.c_str(), was.c_str());
  else std::printf("  %s is %s\n", id.c_str(), name.c_str());
  return 0;
}

}  // namespace kelm::cli
