// Workers on the account's other machines: a session per machine and
// process, starting a worker there and waiting for its first turn, the
// accept-remote switch, and what the other commands ask of such a worker
// (its state, whether its parent is still there, its rows in the list, its
// conversation, new work and its stop).

#include <cstdio>
#include <thread>

#include "kelm/account/auth.hpp"
#include "kelm/base/format.hpp"
#include "kelm/chat/service.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/cli/sendfile.hpp"
#include "kelm/orch/anchors.hpp"
#include "kelm/orch/remote_workers.hpp"
#include "kelm/remote/remote.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

// Anything but a string in an object gives "", so answers from another machine can be read without
// checking their shape first.
std::string orchRemoteStr(const Json& j, const char* k) {
  if (!j.is_object()) return "";
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// "<nil>" for a missing value, the way messages print it.
std::string orchRemotePlain(const Json& j, const char* k) {
  if (!j.is_object()) return "<nil>";
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return "<nil>";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string errText(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

// Sessions of this process, under the machine as written and under its slug.
std::map<std::string, std::shared_ptr<remote::Client>>& sessions() {
  static std::map<std::string, std::shared_ptr<remote::Client>> held;
  return held;
}

// Worked out at the first call and kept for the life of the process. An empty slug means this
// machine has no address on the account, which callers test for.
const std::string& slugHere() {
  static const std::string slug = hereSlug();
  return slug;
}

std::string labelOf(const remote::Client& c) { return c.Machine.name.empty() ? c.Machine.slug : c.Machine.name; }

// Either client is set and error is empty, or client is null and error holds the words to show.
struct Opened {
  std::shared_ptr<remote::Client> client;
  std::string error;
};

// The steps both session makers share; thisMachine refuses this machine.
Opened openSession(const std::string& machine, std::chrono::milliseconds limit, bool thisMachine) {
  // A held session is returned at once, without the sign-in check or the lookup, and the limit
  // plays no part then.
  if (auto it = sessions().find(machine); it != sessions().end()) return {it->second, ""};
  if (!account::Read()) return {nullptr, remote::ErrNotSignedInHere().message()};
  auto m = resolveMachine(machine);
  if (!m) return {nullptr, thisMachine ? machine + ": " + m.error().message() : m.error().message()};
  // Compared after the lookup, so this machine is recognised however it was written. With no slug
  // of its own there is nothing to compare.
  if (thisMachine && !slugHere().empty() && slugHere() == m->slug)
    return {nullptr, machine + " is this machine: leave out --machine"};
  auto [client, err] = remote::Open(mux::Ctx().with_timeout(limit), slugHere(), *m);
  if (err || !client) {
    std::string e = err ? err->message() : "no session";
    return {nullptr, thisMachine ? "could not open " + (m->name.empty() ? m->slug : m->name) + ": " + e : e};
  }
  // Held under both names, because worker ids carry the slug: a session opened as "Big Box" is
  // found again when big-box/%3 is asked about.
  sessions()[machine] = client;
  sessions()[m->slug] = client;
  return {client, ""};
}

// Why a machine's kelm cannot take workers, from its version answer.
std::string cannotTake(const Json& v) {
  // An empty result means no reason was found, which also covers an answer that tells nothing. The
  // machine's own explanation in noWorkers goes before the guess from its mux.
  if (v.is_object() && v.contains("remoteWorkers") && v["remoteWorkers"] == 1) return "";
  if (std::string no = orchRemoteStr(v, "noWorkers"); !no.empty()) return no + "; orchestration needs pane options";
  std::string mux = orchRemoteStr(v, "mux");
  if (mux == "none" || mux == "zellij") return "its kelm runs " + mux + "; orchestration works on tmux and psmux 3.4.0";
  if (mux == "psmux")
    return "its kelm runs psmux (Windows) older than 3.4.0, which cannot keep the pane options workers need: kelm "
           "upgrade there";
  return "";
}

}  // namespace

// Local ids look like %4 and remote ones like big-box/%4.
bool isWorkerID(const std::string& id) { return id.starts_with("%") || remote::SplitID(id).has_value(); }

// An unknown machine, or one without a name, is shown by its slug.
std::string machineLabel(const std::string& slug) {
  for (const auto& m : accountMachines())
    if (m.slug == slug && !m.name.empty()) return m.name;
  return slug;
}

// For commands that cannot go on without the machine: it never returns null, since a failure ends
// the command through die with the fields gathered so far.
std::shared_ptr<remote::Client> remoteClient(const std::string& machine, bool json, const Fields& f) {
  Opened o = openSession(machine, 45s, true);
  if (!o.client) die(json, f, o.error);
  return o.client;
}

// For questions that may go unanswered, such as rows in a list: failure is returned, the limit is
// shorter, and this machine is not refused.
Result<std::shared_ptr<remote::Client>> tryRemoteClient(const std::string& machine) {
  Opened o = openSession(machine, 20s, false);
  if (!o.client) return fail(o.error);
  return o.client;
}

// out is filled whatever the HTTP status, so callers can read the reason for a refusal from it. It
// stays untouched when the request fails or the body is not JSON, which is why callers hand in an
// empty object.
ApiDone remoteDo(remote::Client& c, const std::string& method, const std::string& path, const Json* body, Json* out) {
  std::string raw;
  auto a = c.Do(mux::Ctx().with_timeout(90s), method, path, body ? std::optional<Json>(*body) : std::nullopt, &raw);
  if (out && !a.error) {
    Json j = Json::parse(raw, nullptr, false);
    if (!j.is_discarded()) *out = std::move(j);
  }
  return {a.status, a.error};
}

// --- kelm worker start --machine ---------------------------------------------

std::string workerStartRemote(const std::string& pane, const std::string& machine, Fields& f, bool json,
                              const StartOptions& o) {
  // The stage goes into the fields that die receives, so a failure shows how far the start got:
  // open, window, the stages the other machine reports, and at last started.
  f["stage"] = "open";
  f["machine"] = machine;
  auto client = remoteClient(machine, json, f);
  std::string slug = client->Machine.slug, label = labelOf(*client);
  // The worker's parent is sent as slug/pane, so without a slug the other machine would have no
  // way to name it.
  if (slugHere().empty()) die(json, f, "this machine's kelm has no address on the account: kelm login, then kelm");
  // The depth check and the run come before the request, so a refusal here leaves nothing started
  // on the other machine.
  Depth d = tooDeep(pane, json, f);
  auto run = ensureRun(pane, orch::FirstLine(o.task));
  if (!run) die(json, f, run.error().message());
  f["run"] = run->id;

  orch::RemoteStartRequest req;
  req.Agent = o.agent;
  req.Task = o.task;
  req.Name = o.name;
  req.Parent = slugHere() + "/" + pane;
  req.Run = run->id;
  // A directory is sent only if the user gave one; the path this command runs in belongs to this
  // machine.
  if (o.cwdGiven) req.Cwd = o.cwd;
  req.Owns = o.owns;
  req.Worktree = o.worktree;
  req.AnySize = o.anySize;
  req.Fan = o.fan;
  req.Depth = d.depth;
  req.Chain = d.chain;
  f["stage"] = "window";
  Json body = orch::ToJSON(req), answer = Json::object();
  auto r = remoteDo(*client, "POST", "/api/orch/workers", &body, &answer);
  if (r.error) die(json, f, label + ": " + r.error->message());
  // Either status means that kelm has no such path. Its version answer is then asked for a more
  // exact reason, and only if that gives none is it called too old.
  if (r.status == 404 || r.status == 405) {
    Json v = Json::object();
    (void)remoteDo(*client, "GET", "/api/version", nullptr, &v);
    if (std::string why = cannotTake(v); !why.empty()) die(json, f, label + " cannot take workers: " + why);
    die(json, f, label + "'s kelm is too old to take workers from other machines: kelm upgrade there");
  }
  if (orchRemoteStr(answer, "reason") == "not-accepting")
    die(json, f, label + " does not take workers from other machines. On it, run: kelm orch accept-remote on");
  auto started = orch::RemoteWorkerFromJSON(answer);
  // A 200 alone is not enough: the answer must also parse as a worker and carry an id, since the
  // id is used from here on.
  if (r.status != 200 || !started || started->ID.empty())
    die(json, f,
        label + " could not start the worker (HTTP " + std::to_string(r.status) + "): " + orchRemotePlain(answer, "error"));

  // The other machine knows its worker as, say, %7; here it becomes big-box/%7, the form that
  // SplitID takes apart again.
  std::string id = slug + "/" + started->ID;
  f["id"] = id;
  f["name"] = started->Name;
  f["window"] = started->Window;
  if (!started->Branch.empty()) f["branch"] = started->Branch;

  orch::Worker w;
  w.id = id;
  w.name = started->Name;
  w.window = started->Window;
  w.agent = o.agent;
  w.task = started->Task;
  w.started = orch::Now();
  w.owns = o.owns;
  w.fan = o.fan;
  // A filled machine is what makes remoteRows list this record and lostRows pass it over.
  w.machine = slug;
  w.parent = pane;
  // The agent rewrites the same record: the worker goes in under the run's lock.
  (void)orch::Update(run->id, [&](orch::Run& rr) -> Result<> {
    rr.MutableWorkers().push_back(w);
    return {};
  });

  // By now the worker is in the run's record, so one that fails during the wait below can still be
  // listed and stopped by its id.
  f["stage"] = "deliver";
  auto until = std::chrono::steady_clock::now() + waitFor("KELM_ORCH_REMOTE_WAIT", 150s);
  auto period = waitFor("KELM_ORCH_REMOTE_POLL", 2s);
  std::string path = "/api/orch/workers/" + path_escape(started->ID);
  while (true) {
    Json progress = Json::object();
    auto p = remoteDo(*client, "GET", path, nullptr, &progress);
    // A poll that fails is passed over and tried again until the time is up, so a short break in
    // the connection does not end the start.
    if (!p.error && p.status == 200) {
      std::string stage = orchRemoteStr(progress, "stage");
      // Tested before "started", so a worker whose agent has already exited is reported as a
      // failure even if its first turn had begun.
      if (stage == "failed" || progress.value("exited", false)) {
        std::string why = orchRemoteStr(progress, "error");
        die(json, f,
            "on " + label + ": " + (why.empty() ? "the worker's agent exited" : why) +
                " (its window is left open: kelm worker stop " + id + " --yes)");
      }
      if (stage == "started") break;
      if (!stage.empty()) f["stage"] = stage;
    }
    // The time is checked after the poll, so at least one poll is made however short the wait.
    if (std::chrono::steady_clock::now() >= until)
      die(json, f, "the worker on " + label + " has not started in 150 s: kelm worker read " + id);
    std::this_thread::sleep_for(period);
  }
  f["stage"] = "started";
  f["ok"] = true;
  if (json) {
    printJSON(sortedKeys(f));
  } else {
    std::string out = "  worker " + id + " (" + started->Name + ", " + o.agent + ") started on " + label +
                      " in window " + std::to_string(started->Window) + "\n  task: " + started->Task + " (on " + label +
                      ")\n";
    if (!started->Branch.empty()) out += "  in its worktree on " + label + ", on " + started->Branch + "\n";
    std::fputs(out.c_str(), stdout);
  }
  return id;
}

// --- kelm orch accept-remote ---------------------------------------------------

int acceptRemote(const Args& all, bool json) {
  // The word is the first one after accept-remote that is not --json; with none, the command only
  // reports.
  std::string word = "status";
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == "accept-remote") {
      for (std::size_t j = i + 1; j < all.size(); ++j)
        if (all[j] != "--json") {
          word = all[j];
          break;
        }
      break;
    }
  if (word != "on" && word != "off" && word != "status")
    die(json, Json::object(), "kelm orch accept-remote on|off|status");
  if (word != "status")
    if (auto r = orch::SetAcceptRemote(word == "on"); !r) die(json, Json::object(), r.error().message());
  // Read back after the change, so what is printed is the setting as it now stands.
  bool on = orch::AcceptRemote();
  if (json) {
    printJSON(Json{{"acceptRemote", on}, {"ok", true}});
    return 0;
  }
  if (!on) {
    std::printf("  this machine does not take workers from other machines (kelm orch accept-remote on)\n");
    return 0;
  }
  auto agent = state::Running();
  Json v = Json::object();
  if (agent) (void)api(*agent, "GET", "/api/version", &v);
  // The reason is shown only when an agent is running here, because without one there is no
  // version answer to judge by.
  if (std::string why = cannotTake(agent ? v : Json::object()); !why.empty() && agent) {
    std::printf("  on, but no worker can start on this machine: %s\n", why.c_str());
    return 0;
  }
  std::printf("  this machine takes workers from the account's other machines (kelm orch accept-remote off stops it)\n");
  if (!agent) std::printf("  kelm is not running here: start it with kelm, or they cannot reach it\n");
  return 0;
}

// --- a worker that runs on another machine -------------------------------------

Result<std::optional<RemoteSeen>> remoteWorker(const std::string& id) {
  // There are three outcomes: an error when the machine could not be asked or gave no usable
  // report, an empty optional when it says the worker has exited, and a filled one otherwise.
  auto split = remote::SplitID(id);
  if (!split) return fail(id + " is not a worker on another machine");
  auto client = tryRemoteClient(split->first);
  if (!client) return fail(client.error());
  Json answer = Json::object();
  auto r = remoteDo(**client, "GET", "/api/orch/workers/" + path_escape(split->second), nullptr, &answer);
  if (r.error) return fail(*r.error);
  if (r.status != 200) return fail("HTTP " + std::to_string(r.status));
  auto rec = orch::RemoteWorkerFromJSON(answer);
  if (!rec) return fail("HTTP 200: not a worker's report");
  if (rec->Exited) return std::optional<RemoteSeen>();
  RemoteSeen s;
  // The report is put into the same pane and agent shapes that local workers have, so workerStatus
  // judges both by one set of rules.
  s.record = *rec;
  s.pane.ID = id;
  s.pane.Run = rec->Run;
  s.pane.Role = "worker";
  s.pane.Parent = rec->Parent;
  s.pane.Name = rec->Name;
  // Written as the pane option would be, since workerStatus compares it with "1".
  s.pane.Done = rec->Done ? "1" : "";
  s.pane.Task = rec->Task;
  s.pane.Summary = rec->Summary;
  s.pane.Window = rec->Window;
  s.pane.Sent = rec->Sent;
  if (rec->Team) s.pane.Team = rec->Team->Run;
  s.pane.About = rec->About;
  s.pane.Brief = rec->Brief;
  s.pane.BriefState = rec->BriefState;
  s.pane.BriefAt = rec->BriefAt;
  s.agent.id = id;
  // Until the first task is delivered and begun, the agent's own state may still be a resting one,
  // so these two stages are given as working.
  s.agent.state = rec->Stage == "deliver" || rec->Stage == "start" ? "working" : rec->State;
  s.agent.since = rec->Since;
  return std::optional<RemoteSeen>(std::move(s));
}

ParentNow parentHere(const std::string& parent, const std::string& run) {
  auto split = remote::SplitID(parent);
  // Each way of failing returns the default value, whose answered flag the caller tests before it
  // believes gone.
  if (!split) return {};
  auto client = tryRemoteClient(split->first);
  if (!client) return {};
  Json answer = Json::object();
  auto r = remoteDo(**client, "GET",
                    "/api/orch/parents/" + path_escape(split->second) + "?run=" + query_escape(run), nullptr, &answer);
  if (r.error || r.status != 200) return {};
  ParentNow p;
  p.answered = true;
  bool alive = answer.value("alive", false);
  // The pane must be alive and in the run asked about: one that lives but now reports run r2 is
  // gone for a worker of r1. An empty run skips that second test.
  p.gone = !(alive && (run.empty() || orchRemoteStr(answer, "run") == run));
  std::string coordinator = orchRemoteStr(answer, "coordinator");
  // Named only when it differs from the pane asked about, and given this machine's prefix so that
  // it can be used as an id here.
  if (!coordinator.empty() && coordinator != orchRemoteStr(answer, "pane")) p.coordinator = split->first + "/" + coordinator;
  return p;
}

// Asks about each remote worker in turn, over its machine's session. A worker that cannot be asked
// still gets a row, made from the run's record alone.
std::vector<Json> remoteRows(const std::string& runID, const orch::Anchors& anchors) {
  std::vector<Json> rows;
  const orch::Run* run = listedRun(runID);
  if (!run) return rows;
  int64_t now = orch::Now();
  for (const auto& w : run->Workers()) {
    if (w.machine.empty()) continue;
    // This first answer rests on the record and the local panes; a report from the worker may
    // overrule it further down.
    auto [up, still] = orch::ParentHere(*run, w, anchors);
    Json row{{"id", w.id},     {"name", w.name}, {"window", w.window}, {"machine", w.machine},
             {"task", orch::FirstLine(w.task)}, {"run", runID},       {"_up", up}};
    if (!still) row["parentGone"] = true;
    auto seen = remoteWorker(w.id);
    if (!seen) {
      row["status"] = "unreachable";
    } else if (!*seen) {
      // The null pane makes the status "exited", which keeps a worker known to have ended apart
      // from one that is unreachable.
      row["status"] = workerStatus(nullptr, AgentPane{}, now);
    } else {
      const RemoteSeen& s = **seen;
      row["status"] = workerStatus(&s.pane, s.agent, now);
      // What the worker's machine reports replaces the task taken from the record.
      row["task"] = s.pane.Task;
      row["summary"] = s.pane.Summary;
      row["parent"] = s.pane.Parent;
      if (w.adopted) row["adopted"] = true;
      std::string about = s.pane.About.empty() ? w.about : s.pane.About;
      if (!about.empty()) row["about"] = about;
      if (!s.pane.BriefState.empty()) {
        row["briefState"] = s.pane.BriefState;
        row["brief"] = s.pane.Brief;
        if (s.pane.BriefAt > 0) row["briefAt"] = s.pane.BriefAt;
      }
      if (s.record.Team) row["team"] = orch::ToJSON(*s.record.Team);
      if (auto p = remote::SplitID(s.pane.Parent)) {
        std::string local = p->second;
        // The parent counts as here when its pane is alive and works in this run, by its @kelm-run
        // option or, when that is empty, by workRun. The outcome sets or clears parentGone,
        // whatever the record suggested.
        bool here = paneAlive(local) && [&] {
          std::string r = paneOpt(local, "@kelm-run");
          return (r.empty() ? workRun(local) : r) == runID;
        }();
        if (!here) row["parentGone"] = true;
        else row.erase("parentGone");
      }
    }
    rows.push_back(sortedKeys(row));
  }
  return rows;
}

std::string remoteRefusal(const std::string& label, const std::string& pane, long status,
                          const std::optional<Error>& err, const Json& answer) {
  // A failed request has no status worth explaining, so its own message goes first; otherwise the
  // words are chosen from the status and the answer.
  if (err) return label + "'s " + pane + ": " + err->message();
  return label + "'s " + pane + ": " + chat::RefusalWords(int(status), answer.is_object() ? answer : Json::object());
}

// Needs an id that SplitID accepts, as the parts are used without a test. The same holds for
// remoteSend, remoteStop and remoteAbout.
void remoteRead(const std::string& id, bool brief, bool json) {
  Fields f{{"id", id}};
  auto split = remote::SplitID(id);
  auto client = remoteClient(split->first, json, f);
  Json snap = Json::object();
  auto r = remoteDo(*client, "GET", "/api/chat?tail=40&pane=" + query_escape(split->second), nullptr, &snap);
  if (r.error || r.status != 200)
    die(json, f,
        "could not read " + id + "'s conversation (" + std::to_string(r.status) + " " + errText(r.error) + ")");
  std::string summary, briefText;
  // The summary and brief are extras: if this second request fails they stay empty and the
  // conversation is still printed.
  if (auto seen = remoteWorker(id); seen && *seen) {
    summary = (*seen)->pane.Summary;
    briefText = (*seen)->pane.Brief;
  }
  int64_t since = 0;
  if (auto it = snap.find("since"); it != snap.end() && it->is_number_integer()) since = it->get<int64_t>();
  printAnswer(id, summary, briefText, brief, json, snap.value("messages", Json::array()), orchRemoteStr(snap, "unavailable"),
              since, orchRemoteStr(snap, "cause"));
}

// The event is filled in before the request and gets its outcome after it, so that a refused send
// is logged as well as a delivered one. Outside a run nothing is logged.
void remoteSend(const Here& h, const std::string& id, const std::string& text, SendFile* sent, bool json) {
  auto split = remote::SplitID(id);
  Fields f{{"id", id}};
  auto client = remoteClient(split->first, json, f);
  std::string run = firstRun("", h.pane);
  orch::Event e;
  e.run = run;
  e.kind = "send";
  e.from = h.pane;
  e.fromName = paneName(h.pane);
  e.to = id;
  e.machine = split->first;
  e.title = orch::FirstLine(text);
  e.bytes = int64_t(text.size());
  Json body{{"text", text}};
  // With a file, the text travels as the note beside it, and the event's title, size and checksum
  // describe the file instead of the text.
  if (sent) {
    // Drops the leading percent sign, so a file for big-box/%4 is kept under big-box-4.
    std::string pane = split->second.substr(1);
    sent->keep(h.agent, run, h.pane, split->first + "-" + pane, json);
    e.doc = sent->doc;
    e.file = sent->file;
    e.title = sent->title;
    e.bytes = int64_t(sent->content.size());
    e.sha256 = sha(sent->content);
    body = Json{{"doc", {{"title", sent->title}, {"content", sent->content}, {"from", e.fromName}, {"note", text}}}};
    if (!sent->doc.empty()) f["doc"] = sent->doc;
    f["file"] = sent->file;
  }
  Json answer = Json::object();
  auto r = remoteDo(*client, "POST", "/api/orch/workers/" + path_escape(split->second) + "/send", &body, &answer);
  bool done = !r.error && r.status == 200;
  e.ok = done;
  if (!done) {
    std::string why = orchRemoteStr(answer, "reason");
    if (why.empty()) why = std::to_string(r.status) + " " + errText(r.error);
    // The body held a doc and no text. A kelm that answers "no text" to it did not understand the
    // doc, which calls for an upgrade there and not for another try.
    bool tooOld = sent && r.status == 400 && orchRemoteStr(answer, "error") == "no text";
    if (tooOld) why = "too-old";
    e.why = why;
    // Logged ahead of die, which ends the command.
    if (!run.empty()) logEvent(e);
    f["result"] = answer;
    if (tooOld)
      die(json, f,
          "not sent: the kelm on " + split->first + " is too old to take a file (kelm upgrade there)" +
              resendHint(id, sent));
    die(json, f,
        "not sent: " + remoteRefusal(labelOf(*client), split->second, r.status, r.error, answer) + resendHint(id, sent));
  }
  if (!run.empty()) logEvent(e);
  // Without a result this is a JSON null, and the text output then shows the delivery as <nil>.
  Json result = answer.is_object() && answer.contains("result") ? answer["result"] : Json();
  if (json) {
    f["ok"] = true;
    f["result"] = result;
    if (std::string remoteFile = orchRemoteStr(answer, "file"); !remoteFile.empty()) f["remoteFile"] = remoteFile;
    printJSON(sortedKeys(f));
    return;
  }
  std::string delivered = "<nil>";
  if (result.is_object() && result.contains("delivered") && !result["delivered"].is_null())
    delivered = result["delivered"].is_string() ? result["delivered"].get<std::string>() : result["delivered"].dump();
  std::string note = sent ? sent->said() : "";
  std::printf("  sent to %s (delivered: %s)%s\n", id.c_str(), delivered.c_str(), note.c_str());
}

// Reports success only on status 200; anything else ends the command with the status, the
// connection's error and the answer's own error in one line.
void remoteStop(const std::string& id, bool json) {
  auto split = remote::SplitID(id);
  Fields f{{"id", id}};
  auto client = remoteClient(split->first, json, f);
  Json body = Json::object(), answer = Json::object();
  auto r = remoteDo(*client, "POST", "/api/orch/workers/" + path_escape(split->second) + "/stop", &body, &answer);
  if (r.error || r.status != 200)
    die(json, f,
        "not stopped (" + std::to_string(r.status) + " " + errText(r.error) + " " + orchRemotePlain(answer, "error") + ")");
  if (json) printJSON(Json{{"id", id}, {"ok", true}});
  else std::printf("  closed %s\n", id.c_str());
}

// Prints nothing when the role is set, so the caller is the one to report it. A 404 or 405 is told
// apart from other refusals because an upgrade on that machine is the way out.
void remoteAbout(const std::string& id, const std::string& role, bool json) {
  auto split = remote::SplitID(id);
  Fields f{{"id", id}};
  auto client = remoteClient(split->first, json, f);
  Json body{{"about", role}}, answer = Json::object();
  auto r = remoteDo(*client, "POST", "/api/orch/workers/" + path_escape(split->second) + "/about", &body, &answer);
  if (r.error) die(json, f, r.error->message());
  if (r.status == 404 || r.status == 405)
    die(json, f, split->first + "'s kelm does not keep roles yet: kelm upgrade there");
  if (r.status != 200) die(json, f, "not set (HTTP " + std::to_string(r.status) + "): " + orchRemotePlain(answer, "error"));
}

}  // namespace kelm::cli
