/*
 * Lists, describes, declines and restores snapshots of tmux sessions. restoreCommand picks the
 * mode from the flags; a plain restore loads one snapshot, joins it with the conversations runKeys
 * knows, hands both to restore::Apply and prints what became of each session. When at least one
 * session was made, it stores a marker naming the snapshot. That marker is the shared state:
 * listSnapshots reads it to say what happened to a snapshot, and restoreNotice uses it to speak
 * once after an automatic restore.
 */
#include "kelm/cli/restore.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/base/jsontext.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/home/home.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/orch/rebind.hpp"
#include "kelm/restore/apply.hpp"
#include "kelm/restore/stale.hpp"

namespace kelm::cli {

namespace {

using RestoreClock = std::chrono::system_clock;

restore::Store snapshotStore() { return restore::Store{restore::SnapshotDir(), 0}; }

bool restoreHas(const Args& args, std::string_view word) { return std::find(args.begin(), args.end(), word) != args.end(); }

std::optional<std::string> fromID(const Args& args) {
  // The bound i + 1 < size() keeps the look at the next word inside the list and, unlike size() -
  // 1, does not wrap for an empty one. The first --from wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--from") return args[i + 1];
  return std::nullopt;
}

std::string restoreJoined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// Pads but never cuts: "work" with n = 20 gets 16 spaces, a name of 20 or more stays whole.
// Testing the size first also keeps the unsigned subtraction from wrapping.
std::string restorePadded(const std::string& s, std::size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }

RestoreClock::time_point fromMillis(int64_t ms) { return RestoreClock::time_point(std::chrono::milliseconds(ms)); }

// The tmux of this machine's default server, when there is one to run.
std::optional<restore::Exec> tmuxHere() {
  auto t = mux::NewTmux();
  if (!t || !t->Available()) return std::nullopt;
  return restore::Exec(t->Command());
}

std::string actionText(const std::string& action, bool dry) {
  if (action == "create") return dry ? "would create" : "created";
  if (action == "fill") return dry ? "would fill the fresh session" : "filled the fresh session";
  if (action == "group") return dry ? "would rejoin its group" : "rejoined its group";
  // Any action not named above lands here, so a new one needs its own words before it is printed.
  return "already there — left alone";
}

void printf_out(const std::string& s) { std::fputs(s.c_str(), stdout); }
void printf_err(const std::string& s) { std::fputs(s.c_str(), stderr); }

}  // namespace

std::string when(int64_t ms) {
  std::time_t t = std::time_t(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  // The limit is 86,400,000 ms of age, not midnight: a time 23 hours ago prints as a bare clock
  // time even when it was yesterday.
  bool old = unix_millis() - ms >= int64_t(24) * 3600 * 1000;
  std::strftime(buf, sizeof buf, old ? "%Y-%m-%d %H:%M" : "%H:%M:%S", &tm);
  return buf;
}

// Cuts each known conversation down to its kind and id, the part a restore needs, and passes the
// orchestration runs on unchanged.
std::pair<std::map<std::string, restore::Agent>, restore::RunsByKey> runKeys() {
  auto [convs, runs] = orch::Keyed();
  std::map<std::string, restore::Agent> keys;
  for (const auto& [key, kc] : convs) keys[key] = restore::Agent{kc.Kind, kc.Conv};
  return {std::move(keys), std::move(runs)};
}

// Every name and text printed here comes from a snapshot file, which is
// printed only through printable.
std::string paneLine(const std::string& session, const std::string& window, const restore::Pane& pane,
                     const restore::Decision& d) {
  std::string label = printable(session + ":" + window);
  std::string left = d.LeftOut.empty() ? "" : "\n" + D + "      left out: " + restoreJoined(d.LeftOut, " ") + R;
  // Only "run", "type" and "command" give text. Other actions, as for a pane with a plain shell,
  // end in "", so the dry run can print the result for every pane without asking first.
  if (d.Action == "run") return "    " + D + label + R + "  would run: " + d.Line + left + "\n";
  if (d.Action == "type")
    return D + "    " + label + "  typed, not run: " + d.Line + " — " + printable(d.Reason) + R + left + "\n";
  if (d.Action == "command")
    return D + "    " + label + "  was running " + quote(pane.args.empty() ? pane.command : pane.args) +
           " — shown, not started" + R + "\n";
  return "";
}

// noRecord is a part of typed, so it shows only inside that clause. The agent count is always
// given, even 0: (1, 0, 0, 1, false) reads "resumed 1 agent; 1 other program left for you to start
// again".
std::string resumeSummary(int run, int typed, int noRecord, int shown, bool would) {
  std::string out = std::string(would ? "would resume" : "resumed") + " " + count(run, "agent");
  if (typed > 0) {
    out += "; " + std::string(would ? "would only type" : "typed at their prompt") + " " + std::to_string(typed);
    if (noRecord >= 1) out += " (" + std::to_string(noRecord) + " with no record of their conversation here)";
  }
  if (shown >= 1) out += "; " + count(shown, "other program") + " left for you to start again";
  return out;
}

// Without tmux nothing can be waiting. The question to tmux is limited to 10 seconds, so a server
// that does not answer cannot hold up the command for good.
std::optional<restore::Snapshot> pendingSnapshot(const restore::Store& store) {
  auto tmux = tmuxHere();
  if (!tmux) return std::nullopt;
  auto p = restore::FindPending(restore::Ctx().with_timeout(std::chrono::seconds(10)), *tmux, store, RestoreClock::now());
  return p.snapshot;
}

int listSnapshots(const restore::Store& store) {
  auto all = store.List();
  if (all.empty()) {
    printf_out(D + "  no snapshots yet" + R + "\n");
    return 0;
  }
  auto marker = store.Marker();
  for (const auto& s : all) {
    auto c = s.Counts();
    std::vector<std::string> names;
    for (const auto& se : s.sessions) names.push_back(printable(se.name));
    std::string mark;
    // There is one marker for the whole store, so only the snapshot it names gets a note. Closed
    // is tested before declined, and restored is what remains.
    if (marker && marker->from == s.id) {
      if (marker->closed) mark = "  (closed " + when(marker->at) + ", not restored by itself)";
      else if (marker->declined) mark = "  (not restored: started fresh " + when(marker->at) + ")";
      else mark = "  (restored " + when(marker->at) + ")";
    }
    printf_out("  " + printable(s.id) + "  " + when(s.first) + " → " + when(s.taken) + "  " +
               count(c.sessions, "session") + ", " + count(c.windows, "window") + ", " + count(c.panes, "pane") + "  " + D +
               restoreJoined(names, " ") + R + mark + "\n");
  }
  printf_out(D + "  kelm restore --from <id> [--dry-run]" + R + "\n");
  return 0;
}

int pendingCommand(const restore::Store& store, bool json) {
  auto snap = pendingSnapshot(store);
  std::optional<restore::PendingInfo> info;
  if (snap) {
    auto [keys, runs] = runKeys();
    restore::ApplyOptions o;
    o.Resume = restore::LoadConfig(home::Dir()).ResumeOn();
    o.Keys = std::move(keys);
    info = restore::Describe(*snap, runs, o);
  }
  if (json) {
    // The object is printed even with nothing waiting, as "pending": null, so a script reads the
    // same shape each time and need not look at the exit status, which is 0 both ways.
    Json j = Json::object();
    j["pending"] = info ? to_json(*info) : Json(nullptr);
    // With the replace handler, bytes in a name that are not valid UTF-8 become replacement
    // characters; the default handler would throw.
    printf_out(escape_markup(j.dump(2, ' ', false, Json::error_handler_t::replace)) + "\n");
    return 0;
  }
  if (!info) {
    printf_out(D + "  no snapshot is waiting to be restored" + R + "\n");
    return 0;
  }
  printf_out("  snapshot " + printable(info->id) + ", last seen " + when(info->taken) + ": " +
             count(int(info->sessions.size()), "session") + ", " + count(info->windows, "window") + " (" +
             printable(restoreJoined(info->sessions, ", ")) + ")\n");
  if (!info->agents.empty()) {
    std::vector<std::string> kinds;
    for (const auto& [kind, n] : info->agents) kinds.push_back(count(n, printable(kind)));
    // Sorted as finished text with the number in front, so "1 codex" comes before "2 claude".
    std::sort(kinds.begin(), kinds.end());
    printf_out("  agents: " + restoreJoined(kinds, ", ") + "; " + std::to_string(info->resumes) + " would resume, " +
               std::to_string(info->typed) + " would only be typed\n");
  }
  if (!info->runs.empty()) printf_out("  orchestration runs: " + printable(restoreJoined(info->runs, ", ")) + "\n");
  printf_out(D + "  kelm restore brings it back; kelm restore --decline starts fresh" + R + "\n");
  return 0;
}

// An id after --from is used as given, without asking tmux; otherwise the waiting snapshot is
// declined. The store can refuse, for example for a snapshot that was restored already, and its
// message then goes to stderr with status 1.
int declineCommand(const restore::Store& store, const Args& args) {
  std::string id;
  if (auto from = fromID(args)) id = *from;
  else if (auto snap = pendingSnapshot(store)) id = snap->id;
  if (id.empty()) {
    printf_out(D + "  no snapshot is waiting to be restored" + R + "\n");
    return 0;
  }
  if (auto d = store.Decline(id, RestoreClock::now()); !d) {
    printf_err("  " + printable(d.error().message()) + "\n");
    return 1;
  }
  printf_out("  snapshot " + printable(id) + " left as it is — kelm takes records of what runs now" + R + "\n");
  printf_out(D + "  kelm restore --from " + printable(id) + " still brings it back" + R + "\n");
  return 0;
}

int restoreCommand(const Args& args) {
  restore::Store store = snapshotStore();
  // The order decides when several of these flags are given: --list wins over --pending, which
  // wins over --decline. The run test relies on it.
  if (restoreHas(args, "--list")) return listSnapshots(store);
  if (restoreHas(args, "--pending")) return pendingCommand(store, restoreHas(args, "--json"));
  if (restoreHas(args, "--decline")) return declineCommand(store, args);

  restore::Snapshot snap;
  if (auto from = fromID(args)) {
    auto s = store.Load(*from);
    if (!s) {
      printf_err("  " + printable(s.error().message()) + " — kelm restore --list shows what there is\n");
      return 1;
    }
    snap = std::move(*s);
  } else if (auto latest = store.Latest()) {
    snap = std::move(*latest);
  } else {
    printf_out(D + "  no snapshots yet — kelm keeps them while a share runs on tmux" + R + "\n");
    return 0;
  }
  // Looked for only after a snapshot was found, so a machine with neither gets the plain "no
  // snapshots yet" and status 0.
  auto tmux = tmuxHere();
  if (!tmux) {
    printf_err("  restore is for tmux, and there is no tmux here. zellij keeps its own sessions: zellij attach\n");
    return 1;
  }
  bool dry = restoreHas(args, "--dry-run") || restoreHas(args, "-n");
  auto [keys, runs] = runKeys();
  restore::ApplyOptions o;
  o.DryRun = dry;
  // Both must agree: the flag can turn resuming off for one run, but cannot turn it on against the
  // configuration.
  o.Resume = restore::LoadConfig(home::Dir()).ResumeOn() && !restoreHas(args, "--no-resume-agents");
  // The moment tmux stopped is not recorded here; the time of the snapshot is the last one it was
  // seen running.
  o.Stopped = fromMillis(snap.taken);
  o.Keys = keys;
  o.Log = [](const std::string& line) { printf_err("  " + printable(line) + "\n"); };

  auto [res, err] = restore::Apply(restore::Ctx(), *tmux, snap, o);
  // Tried again once, and only if Unstick ended a client, since otherwise nothing changed and the
  // same error would come back. A dry run never gets here, because this ends processes.
  if (!dry && err && restore::Stuck(*err)) {
    int ended = restore::Unstick(restore::Ctx(), restore::DefaultSocket());
    if (ended > 0) {
      printf_out(D + "  the old tmux server could not finish exiting; ended " + count(ended, "control client") +
                 " left behind holding it" + R + "\n");
      std::tie(res, err) = restore::Apply(restore::Ctx(), *tmux, snap, o);
    }
  }

  printf_out("  snapshot " + printable(snap.id) + ", taken " + when(snap.taken) + "\n");
  for (const auto& st : res.Steps) {
    std::string session = restorePadded(printable(st.Session), 20);
    if (!st.Err.empty())
      printf_out("  " + session + " " + Y + "not restored: " + printable(st.Err) + R + "\n");
    else
      printf_out("  " + session + " " + actionText(st.Action, dry) + " " + D + "(" + count(st.Windows, "window") + ", " +
                 count(st.Panes, "pane") + ")" + R + "\n");
  }

  if (dry) {
    // Works on a copy that carries the conversations known now, so the lines and totals below are
    // decided on the same data.
    restore::Snapshot keyed = snap.WithKeys(o.Keys, o.HasRecord);
    for (const auto& se : keyed.sessions)
      for (const auto& w : se.windows)
        for (const auto& p : w.panes) printf_out(paneLine(se.name, w.name, p, restore::Decide(p, o)));
    restore::Counts whole = restore::CountPanes(keyed, nullptr, o);
    printf_out("  of the whole snapshot: " + resumeSummary(whole.Resumes, whole.Typed, whole.NoRecord, whole.Commands, true) +
               "\n");
    // The first total covers every pane, the second only sessions that do not exist yet. With all
    // of them already there the first may say 1 agent and the second 0; equal totals are printed
    // once.
    if (!(whole == res.Counts))
      printf_out("  of the sessions it would make now: " +
                 resumeSummary(res.Counts.Resumes, res.Counts.Typed, res.Counts.NoRecord, res.Counts.Commands, true) +
                 "\n");
    printf_out(D + "  nothing was changed (--dry-run)" + R + "\n");
    return 0;
  }

  // An error does not rule out success: some sessions may have been made before it. They are still
  // counted and marked below, and the last line turns the error into status 1.
  if (err) printf_err(Y + "  " + printable(err->message()) + R + "\n");
  auto restored = res.Restored();
  if (!restored.empty()) {
    // Asked after the restore, because the restore itself may have started the server whose pid
    // and start time go into the marker.
    auto p = restore::Probe(restore::Ctx().with_timeout(std::chrono::seconds(10)), *tmux);
    restore::Marker m = restore::RestoredMarker(snap, res, {p.pid, p.start}, unix_millis(), false);
    if (auto w = store.SetMarker(m); !w) printf_err("  " + w.error().message() + "\n");
    printf_out("  restored " + count(int(restored.size()), "session") + " — `kelm attach <name>` to go in\n");
    printf_out("  " + resumeSummary(res.Counts.Resumes, res.Counts.Typed, res.Counts.NoRecord, res.Counts.Commands, false) +
               "\n");
  } else if (err) {
    printf_err("  nothing was restored\n");
    return 1;
  } else {
    // No marker is written here, so the one from the earlier restore stays as it was.
    printf_out(D + "  nothing to restore: every session in it is already there" + R + "\n");
  }
  return err ? 1 : 0;
}

std::string restoreNotice() {
  restore::Store store = snapshotStore();
  auto m = store.Marker();
  if (!m || m->shown || !m->autoRestore || m->sessions.empty()) return "";
  // Stored before the text is built, so the next call finds shown set and returns "".
  m->shown = true;
  (void)store.SetMarker(*m);
  std::time_t t = std::time_t(m->stoppedAt / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char hm[8];
  std::strftime(hm, sizeof hm, "%H:%M", &tm);
  std::string sentence = "tmux stopped at " + std::string(hm) + " — kelm restored " +
                         count(int(m->sessions.size()), "session") + " (" + printable(restoreJoined(m->sessions, ", ")) +
                         ")";
  // Four outcomes: 2 resumed and 1 waiting reads "; 2 agents resumed, 1 more at its prompt". With
  // none resumed, the larger of waiting and agents is named, so agents 1 and waiting 0 still
  // reports one. With all three at 0 nothing is added.
  if (m->resumed > 0 && m->waiting > 0)
    sentence += "; " + count(m->resumed, "agent") + " resumed, " + std::to_string(m->waiting) + " more at its prompt";
  else if (m->resumed > 0)
    sentence += "; " + count(m->resumed, "agent") + " resumed";
  else if (m->waiting > 0 || m->agents > 0)
    sentence += "; " + count(std::max(m->waiting, m->agents), "agent") + " waiting at its prompt to resume";
  return Y + "  " + sentence + R + "\n" + D + "  other programs were not started again; kelm restore --list shows the snapshots" +
         R + "\n";
}

}  // namespace kelm::cli
