// Hook events: each coding agent's report of its life, applied to the pane
// it runs in through the turn model.
#include <algorithm>
#include <filesystem>
#include <initializer_list>

#include "kelm/watch/hook.hpp"
#include "kelm/watch/discovery.hpp"
#include "kelm/watch/pane_state.hpp"
#include "kelm/watch/saved_panes.hpp"
#include "kelm/watch/spool.hpp"
#include "kelm/watch/timings.hpp"

namespace kelm::watch {

// A missing or null field keeps its default, but one wrong type rejects the whole event: "at":
// null passes, "at": "5" fails with "bad at". The two helpers return false only for a wrong type,
// never for a missing key.
Result<Event> decodeEvent(std::string_view body) {
  auto j = parse_json(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not an object");
  Event e;
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> bool {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!text("kind", e.kind) || !text("pane", e.pane) || !text("socket", e.socket) || !text("event", e.event) ||
      !flag("replay", e.replay) || !flag("background", e.background))
    return fail("bad field");
  if (auto it = j->find("at"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("bad at");
    e.at = it->get<int64_t>();
  }
  if (auto it = j->find("data"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return fail("bad data");
    // j is not read again, so the object can be moved out instead of copied.
    e.data = std::move(*it);
  }
  return e;
}

namespace {

using Names = std::initializer_list<std::string_view>;

bool among(std::string_view s, Names names) { return std::find(names.begin(), names.end(), s) != names.end(); }

// A missing key and a value that is no string both come back empty, so callers test for empty
// alone.
std::string textOf(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagOf(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

// The events that still count when replayed; take drops the rest. They are compared with the raw
// event name, before eventKey, which is why AfterAgent and agent-turn-complete stand beside the
// Claude names. The subagent events are needed so that a replayed Stop sees the right running set.
const Names kTurnEnding = {"Stop",         "Interrupt",     "AfterAgent",    "SessionEnd",
                           "StopFailure",  "SubagentStop",  "SubagentStart", "agent-turn-complete"};
// Raw names again. One of these from the main agent stamps prompt.movedOn; notifications and
// subagent starts and stops do not.
const Names kMovedOn = {"Stop",        "Interrupt",    "AfterTool",        "PreToolUse",        "SessionEnd",
                        "AfterAgent",  "BeforeTool",   "BeforeAgent",      "PostToolUse",       "StopFailure",
                        "SessionStart", "UserPromptSubmit", "PermissionRequest", "PostToolUseFailure",
                        "agent-turn-complete"};
// Kinds a pane shows under their own name. An unlisted kind is shown as "other", though eventKey
// still works with the kind as sent.
const Names kKinds = {"pi", "kimi", "qwen", "codex", "claude", "gemini", "opencode"};
// These lists hold the events an agent shares with Claude Code in name and handling. An unlisted
// one keeps its own prefix: codex "Interrupt" stays "codex:Interrupt", which take handles in a
// separate branch.
const Names kCodexNames = {"Stop",         "PreToolUse",   "PostToolUse",      "SessionStart",     "SessionEnd",
                           "SubagentStart", "SubagentStop", "UserPromptSubmit", "PermissionRequest"};
const Names kOpencodeNames = {"Stop",         "PreToolUse", "PostToolUse",      "StopFailure",
                              "SessionStart", "SessionEnd", "UserPromptSubmit", "PermissionRequest"};
const Names kKimiNames = {"Stop",          "PreToolUse",   "PostToolUse", "PostToolUseFailure",
                          "StopFailure",   "SessionStart", "SessionEnd",  "SubagentStart",
                          "SubagentStop",  "UserPromptSubmit", "PermissionRequest"};

}  // namespace

// Folds the agents' events onto one set of keys, so take needs one branch per meaning. A kimi
// "TurnStarted" becomes "claude:PreToolUse", which can begin a turn but does not count as a
// message submitted by the person. A key that no branch in take knows changes no turn state by
// itself.
std::string eventKey(const std::string& kind, const std::string& event) {
  auto claude = [&] { return "claude:" + event; };
  if (kind == "codex" && among(event, kCodexNames)) return claude();
  if ((kind == "opencode" || kind == "pi") && among(event, kOpencodeNames)) return claude();
  if (kind == "kimi" || kind == "qwen") {
    if (among(event, kKimiNames)) return claude();
    if (event == "TurnStarted") return "claude:PreToolUse";
    if (kind == "qwen" && event == "Notification") return claude();
  }
  return kind + ":" + event;
}

HookIntake::HookIntake(std::mutex& lock, HookPanes& panes, Parts parts, const Timings& timings, Wiring w)
    : mu_(lock), panes_(panes), p_(parts), t_(timings), w_(std::move(w)) {
  // The configured directory is in the set from the start; take adds those that events name.
  claudeDirs_.insert(w_.claudeDir);
}

// Takes no lock itself. subagentSearch calls it with mu_ held, because take adds to the set under
// that lock, and the copy can then be used after the lock is released.
std::vector<std::string> HookIntake::claudeDirs() const { return {claudeDirs_.begin(), claudeDirs_.end()}; }

// Each event goes through take, which locks mu_ itself, so the caller must not hold it. The count
// is of events claimed, including those take then ignores.
int HookIntake::replaySpool() {
  auto events = Spool(w_.spoolDir, w_.droppedFile, w_.now, w_.logf).claim();
  for (auto& e : events) {
    e.replay = true;
    take(e);
  }
  return int(events.size());
}

int HookIntake::takeDropped() { return Spool(w_.spoolDir, w_.droppedFile, w_.now, w_.logf).takeDropped(); }

// Decides under the lock whether a search is wanted and runs it after release, so the pane table
// is not held up meanwhile. True means the subagent may be adopted; found can be filled even when
// the answer is false.
bool HookIntake::subagentSearch(const std::string& pane, const std::string& agentID, const std::string& event,
                                const std::string& sessionID, std::optional<foundSubagent>& found) {
  SubagentModel::Search want;
  std::vector<std::string> dirs;
  {
    std::lock_guard lk(mu_);
    auto& table = panes_.table();
    auto it = table.find(pane);
    want = p_.subagents.wanted(it == table.end() ? nullptr : &it->second, p_.saved.waiting(pane), agentID, event);
    if (want == SubagentModel::Search::none) return false;
    dirs = claudeDirs();
  }
  found = findSubagent(dirs, sessionID, agentID);
  return want == SubagentModel::Search::adopt;
}

// Settles which pane the event is for, drops what does not apply, searches for an unknown subagent
// without the lock, then changes the pane and publishes it under one hold of mu_. The caller must
// not hold mu_.
void HookIntake::take(const Event& e) {
  const std::string& kind = e.kind;
  const std::string& event = e.event;
  const Json& data = e.data;
  const int64_t at = e.at;
  const bool replay = e.replay;
  std::string id = e.pane;
  std::string sock = e.socket;
  if (id.empty()) {
    if (!e.background || kind != "claude" || w_.psmux) return;
    // A background session belongs to the Claude Code pane that shows it.
    id = panes_.backgroundPane(textOf(data, "session_id"), textOf(data, "config_dir"));
    if (id.empty()) return;
  }
  // Pane ids such as %1 repeat between tmux servers, so an event naming another server's socket is
  // dropped. If either socket is empty there is nothing to compare and the event goes on.
  if (!w_.socket.empty() && !sock.empty() && !sameFile(sock, w_.socket)) return;
  if (w_.psmux) {
    auto t = p_.discovery.psmuxPane(sock, id);
    if (!t) return;
    id = *t;
  }
  if (replay && !among(event, kTurnEnding)) return;

  std::string agentID = textOf(data, "agent_id");
  std::string sessionID = textOf(data, "session_id");
  bool main = agentID.empty();

  std::optional<foundSubagent> found;
  // Must stay ahead of the lock below, since subagentSearch takes mu_ itself and would deadlock.
  // SubagentStart is left out because its own branch registers the subagent.
  bool adopting = kind == "claude" && !main && !sessionID.empty() && event != "SubagentStart" &&
                  subagentSearch(id, agentID, event, sessionID, found);

  std::lock_guard lk(mu_);
  // A hook can arrive before the pane has been listed, so the entry is made here. Its "unknown"
  // state lets a SessionStart set it to idle.
  auto [it, made] = panes_.table().try_emplace(id);
  auto& ps = it->second;
  if (made) {
    ps.pub.id = id;
    ps.pub.state = "unknown";
    // Its open gate comes when the pane is listed and its session known.
    panes_.listSoon();
  }
  std::string source;
  if (!replay) {
    ps.liveHookAt = std::max(ps.liveHookAt, at);
    source = "hook";
  } else {
    // A replayed event may not undo newer knowledge. With the last live hook at 500, a replayed
    // Stop from 400 is dropped and one from 500 still counts, unless the current turn began later.
    if ((ps.turn.start != 0 && at < ps.turn.start) || at < ps.liveHookAt) return;
    source = "replay";
  }
  int64_t now = panes_.ms();
  // Kept before resumeID changes below, because the transcript note needs the earlier id.
  std::string prevID = ps.resumeID;
  if (kind == "claude" && !sessionID.empty() && main) p_.saved.resumed(ps, sessionID);
  ps.pub.agent = among(kind, kKinds) ? kind : "other";
  ps.agentFromHook = true;
  // Only absolute paths are taken, at most eight directories in all, which bounds the later
  // searches. Normalising makes "/a/./b" and "/a/b" one entry.
  if (std::string dir = textOf(data, "config_dir"); dir.starts_with("/") && claudeDirs_.size() < 8)
    claudeDirs_.insert(std::filesystem::path(dir).lexically_normal().string());
  // A Codex thread id goes before session_id. A session_id counts only from the main agent, so a
  // subagent's event does not change which conversation the pane resumes.
  if (std::string thread = textOf(data, "thread-id"); kind == "codex" && !thread.empty())
    ps.resumeID = thread;
  else if (!sessionID.empty() && main)
    ps.resumeID = sessionID;
  if (main && among(event, kMovedOn)) ps.prompt.movedOn = now;
  if (found) p_.subagents.found(ps, agentID, textOf(data, "agent_type"), *found, adopting, now);
  if (!replay && main) p_.transcripts.note(ps, prevID, now, event, data);
  if (kind == "claude" && main && among(event, {"PreToolUse", "PostToolUse", "PostToolUseFailure"}) &&
      among(textOf(data, "tool_name"), {"Agent", "Task"}))
    p_.subagents.noteSpawn(ps, event, data, now);
  // Start and stop are excluded because their branches below open and close the running entry
  // themselves.
  if (!agentID.empty() && among(kind, {"claude", "codex", "qwen"}) && event != "SubagentStart" &&
      event != "SubagentStop")
    p_.subagents.heard(ps, agentID, event, panes_.ms());

  std::string key = eventKey(kind, event);
  // Takes the maximum, so an older stop that arrives late does not move the mark back and let
  // stale tool events through.
  auto markStop = [&] { ps.turn.stopAt = std::max(ps.turn.stopAt, at); };
  auto busy = [&] { return ps.pub.state == "working" || ps.pub.state == "waiting"; };
  bool capture = false;

  if (key == "claude:UserPromptSubmit") {
    // A task notification arrives as a prompt but was not typed by the person: it stamps no submit
    // time, leaves a turn in progress running, reopens a held one and starts a new turn only when
    // there is neither.
    if (!flagOf(data, "task_notification")) {
      if (!replay && main) {
        ps.chat.submitAt = now;
        ps.pub.submitted = now;
      }
      p_.turns.start(ps, source, now, true);
    } else if (busy()) {
      if (ps.pub.state == "working" && ps.turn.delegated) p_.turns.leaveDelegated(ps, source);
    } else if (ps.turn.held) {
      p_.turns.reopen(ps, source, now);
    } else {
      p_.turns.start(ps, source, now, false);
    }
  } else if (among(key, {"claude:PreToolUse", "claude:PostToolUse", "claude:PostToolUseFailure", "gemini:BeforeTool",
                         "gemini:AfterTool"})) {
    // Stands before the check for staleness and main agent, so a question is noted even from a
    // subagent or a late event.
    if (kind == "claude" && textOf(data, "tool_name") == "AskUserQuestion") p_.prompts.noteAsk(ps, event, data, now);
    // A tool event older than the last stop is stale.
    if (main && (at == 0 || at > ps.turn.stopAt)) {
      // An event stamped exactly at the stop is stale too, and 0 means no time was given: with
      // stopAt 2000, 1990 and 2000 are ignored, 2001 and 0 go on. A held turn is tried first, so
      // work that resumes continues it instead of starting another.
      if (ps.turn.held && !busy())
        p_.turns.reopen(ps, source, now);
      else if (!busy())
        p_.turns.start(ps, source, now, false);
      else if (ps.pub.state == "working" && ps.turn.delegated)
        p_.turns.leaveDelegated(ps, source);
    }
  } else if (key == "gemini:BeforeAgent") {
    p_.turns.start(ps, source, now, true);
  } else if (key == "claude:Stop") {
    markStop();
    // The main agent stopped but its subagents still run, so the turn is delegated, not finished.
    // With two running, the first SubagentStop leaves it delegated and the second finishes it.
    if (!ps.subs.running.empty() && ps.turn.start != 0)
      p_.turns.delegate(ps, source);
    else
      p_.turns.finish(ps, "done", source);
  } else if (key == "gemini:AfterAgent" || key == "codex:agent-turn-complete") {
    markStop();
    p_.turns.finish(ps, "done", source);
  } else if (key == "claude:StopFailure") {
    markStop();
    p_.turns.finish(ps, "error", source);
  } else if (among(key, {"pi:Interrupt", "kimi:Interrupt", "codex:Interrupt", "opencode:Interrupt"})) {
    markStop();
    p_.turns.finish(ps, "idle", "interrupt");
  } else if (key == "claude:PermissionRequest") {
    ps.prompt.permTool = textOf(data, "tool_name");
    ps.prompt.permSummary = textOf(data, "tool_summary");
    ps.prompt.permAt = now;
    panes_.setState(ps, "waiting", source, now);
    capture = true;
  } else if (key == "claude:Notification" || key == "gemini:Notification") {
    std::string type = textOf(data, "notification_type");
    if (type == "idle_prompt") {
      // A delegated turn stays as it is, since its subagents are still at work. The test on the
      // next line reads the state that finish leaves, so the order matters.
      if (ps.pub.state == "working" && !ps.turn.delegated) p_.turns.finish(ps, "done", source);
      if (ps.pub.state == "done" || ps.pub.state == "error") panes_.setState(ps, "idle", source, now);
    } else if (type != "auth_success") {
      panes_.setState(ps, "waiting", source, now);
      capture = true;
    }
  } else if (key == "pi:PermissionResult" || key == "kimi:PermissionResult") {
    // Only a waiting pane goes back to working, so a late result does not revive a turn that has
    // ended.
    if (ps.pub.state == "waiting") panes_.setState(ps, "working", source, now);
  } else if (key == "claude:SessionStart") {
    // Only a pane with no known state becomes idle; a session start during a turn leaves the
    // turn's state alone.
    if (ps.pub.state == "unknown" || ps.pub.state.empty()) panes_.setState(ps, "idle", source, now);
  } else if (key == "claude:SessionEnd") {
    // Subagents still running can no longer report, so each ends as lost and is counted. The map
    // is cleared after the loop, not inside it, to keep the iteration valid.
    for (auto& [sub, _] : ps.subs.running) {
      p_.subagents.end(ps, sub, "lost", now);
      ++ps.pub.subagents.lost;
    }
    ps.subs.running.clear();
    ps.subs.lost.clear();
    ps.turn.delegated = false;
    ps.turn.delegatedSent = false;
    ps.turn.lost = 0;
    ps.turn.heldDel.reset();
    p_.turns.release(ps);
    p_.prompts.end(ps, "expired");
    // The hook's word on the agent ends with the session; the pane falls back to cmdAgent.
    ps.agentFromHook = false;
    ps.pub.agent = ps.cmdAgent;
    ps.turn.start = 0;
    panes_.setState(ps, "unknown", source, now);
  } else if (key == "claude:SubagentStart") {
    if (!agentID.empty()) {
      ps.subs.running[agentID] = RunTracker{now, false, false};
      // A subagent given up as lost that starts again is running, and must not be in both sets.
      ps.subs.lost.erase(agentID);
      p_.subagents.start(ps, agentID, textOf(data, "agent_type"), now);
    }
  } else if (key == "claude:SubagentStop") {
    // erase returns 0 for an id that is not running, so a repeated stop is not counted twice.
    if (ps.subs.running.erase(agentID)) {
      p_.subagents.end(ps, agentID, "done", now);
      ++ps.pub.subagents.done;
      if (ps.subs.running.empty() && ps.turn.delegated) {
        // Set here because finish runs before the general update at the end, and the pane would
        // otherwise still show one running.
        ps.pub.subagents.running = 0;
        p_.turns.finish(ps, "done", source);
      }
    } else if (ps.subs.lost.erase(agentID)) {
      // A subagent written off as lost did finish after all, so its count moves over: lost 1 and
      // done 2 become lost 0 and done 3.
      for (auto& item : ps.pub.subagents.items)
        if (item.id == agentID && item.state == "lost") {
          item.state = "done";
          item.endedAt = now;
        }
      if (ps.pub.subagents.lost > 0) --ps.pub.subagents.lost;
      ++ps.pub.subagents.done;
    }
  } else if (key == "claude:TaskCreated" || key == "claude:TeammateIdle") {
    if (std::string name = textOf(data, "teammate_name"); !name.empty()) {
      std::string state = key == "claude:TaskCreated" ? "working" : "idle";
      // Teammates are keyed by name: a known one changes state, a new one is appended.
      auto t = std::find_if(ps.pub.teammates.begin(), ps.pub.teammates.end(),
                            [&](const Teammate& m) { return m.name == name; });
      if (t == ps.pub.teammates.end())
        ps.pub.teammates.push_back(Teammate{name, state});
      else
        t->state = state;
    }
  }

  // Taken from the running map after every branch, so the published count cannot drift from it.
  ps.pub.subagents.running = int(ps.subs.running.size());
  panes_.publish(ps);
  if (capture) {
    p_.screens.captureAfter(ps, t_.captureDelay);
    // Holds the pane's id, not ps: by the time this runs the entry may have left the table and the
    // reference would dangle.
    p_.sched.after(t_.captureForced, [this, id] { p_.screens.captureNow(id); });
  }
}

}  // namespace kelm::watch
