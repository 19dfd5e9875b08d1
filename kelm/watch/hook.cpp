// Hook events: each coding agent's report of its life, applied to the pane
// it runs in through the turn model.
#include <algorithm>
#include <filesystem>
#include <initializer_list>

#include "kelm/watch/hook.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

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
    e.data = std::move(*it);
  }
  return e;
}

namespace {

using Names = std::initializer_list<std::string_view>;

bool among(std::string_view s, Names names) { return std::find(names.begin(), names.end(), s) != names.end(); }

std::string textOf(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagOf(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

const Names kTurnEnding = {"Stop",         "Interrupt",     "AfterAgent",    "SessionEnd",
                           "StopFailure",  "SubagentStop",  "SubagentStart", "agent-turn-complete"};
const Names kMovedOn = {"Stop",        "Interrupt",    "AfterTool",        "PreToolUse",        "SessionEnd",
                        "AfterAgent",  "BeforeTool",   "BeforeAgent",      "PostToolUse",       "StopFailure",
                        "SessionStart", "UserPromptSubmit", "PermissionRequest", "PostToolUseFailure",
                        "agent-turn-complete"};
const Names kKinds = {"pi", "kimi", "qwen", "codex", "claude", "gemini", "opencode"};
const Names kCodexNames = {"Stop",         "PreToolUse",   "PostToolUse",      "SessionStart",     "SessionEnd",
                           "SubagentStart", "SubagentStop", "UserPromptSubmit", "PermissionRequest"};
const Names kOpencodeNames = {"Stop",         "PreToolUse", "PostToolUse",      "StopFailure",
                              "SessionStart", "SessionEnd", "UserPromptSubmit", "PermissionRequest"};
const Names kKimiNames = {"Stop",          "PreToolUse",   "PostToolUse", "PostToolUseFailure",
                          "StopFailure",   "SessionStart", "SessionEnd",  "SubagentStart",
                          "SubagentStop",  "UserPromptSubmit", "PermissionRequest"};

}  // namespace

// The event's key with the other agents' names brought to Claude Code's.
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

bool Watcher::subagentSearch(const std::string& pane, const std::string& agentID, const std::string& event,
                             const std::string& sessionID, std::optional<foundSubagent>& found) {
  SubagentModel::Search want;
  std::vector<std::string> dirs;
  {
    std::lock_guard lk(mu_);
    auto it = panes_.find(pane);
    want = subagents_->wanted(it == panes_.end() ? nullptr : &it->second, saved_->waiting(pane), agentID, event);
    if (want == SubagentModel::Search::none) return false;
    dirs.assign(claudeDirs_.begin(), claudeDirs_.end());
  }
  found = findSubagent(dirs, sessionID, agentID);
  return want == SubagentModel::Search::adopt;
}

void Watcher::Hook(const std::string& kind, const std::string& pane, const std::string& socket,
                   const std::string& event, int64_t at, const Json& data, bool replay, bool background) {
  std::string id = pane;
  std::string sock = socket;
  if (id.empty()) {
    if (!background || kind != "claude" || opts_.Psmux) return;
    // A background session belongs to the Claude Code pane that shows it.
    id = bgPane(textOf(data, "session_id"), textOf(data, "config_dir"));
    if (id.empty()) return;
  }
  if (!opts_.Socket.empty() && !sock.empty() && !sameFile(sock, opts_.Socket)) return;
  if (opts_.Psmux) {
    auto t = psmuxPane(sock, id);
    if (!t) return;
    id = *t;
  }
  if (replay && !among(event, kTurnEnding)) return;

  std::string agentID = textOf(data, "agent_id");
  std::string sessionID = textOf(data, "session_id");
  bool main = agentID.empty();

  std::optional<foundSubagent> found;
  bool adopting = kind == "claude" && !main && !sessionID.empty() && event != "SubagentStart" &&
                  subagentSearch(id, agentID, event, sessionID, found);

  std::lock_guard lk(mu_);
  auto [it, made] = panes_.try_emplace(id);
  auto& ps = it->second;
  if (made) {
    ps.pub.id = id;
    ps.pub.state = "unknown";
    // Its open gate comes when the pane is listed and its session known.
    pollNow_ = true;
    pollCv_.notify_all();
  }
  std::string source;
  if (!replay) {
    ps.liveHookAt = std::max(ps.liveHookAt, at);
    source = "hook";
  } else {
    if ((ps.turn.start != 0 && at < ps.turn.start) || at < ps.liveHookAt) return;
    source = "replay";
  }
  int64_t now = ms();
  std::string prevID = ps.resumeID;
  if (kind == "claude" && !sessionID.empty() && main) saved_->resumed(ps, sessionID);
  ps.pub.agent = among(kind, kKinds) ? kind : "other";
  ps.agentFromHook = true;
  if (std::string dir = textOf(data, "config_dir"); dir.starts_with("/") && claudeDirs_.size() < 8)
    claudeDirs_.insert(std::filesystem::path(dir).lexically_normal().string());
  if (std::string thread = textOf(data, "thread-id"); kind == "codex" && !thread.empty())
    ps.resumeID = thread;
  else if (!sessionID.empty() && main)
    ps.resumeID = sessionID;
  if (main && among(event, kMovedOn)) ps.prompt.movedOn = now;
  if (found) subagents_->found(ps, agentID, textOf(data, "agent_type"), *found, adopting, now);
  if (!replay && main) transcripts_.note(ps, prevID, now, event, data);
  if (kind == "claude" && main && among(event, {"PreToolUse", "PostToolUse", "PostToolUseFailure"}) &&
      among(textOf(data, "tool_name"), {"Agent", "Task"}))
    subagents_->noteSpawn(ps, event, data, now);
  if (!agentID.empty() && among(kind, {"claude", "codex", "qwen"}) && event != "SubagentStart" &&
      event != "SubagentStop")
    subagents_->heard(ps, agentID, event, ms());

  std::string key = eventKey(kind, event);
  auto markStop = [&] { ps.turn.stopAt = std::max(ps.turn.stopAt, at); };
  auto busy = [&] { return ps.pub.state == "working" || ps.pub.state == "waiting"; };
  bool capture = false;

  if (key == "claude:UserPromptSubmit") {
    if (!flagOf(data, "task_notification")) {
      if (!replay && main) {
        ps.chat.submitAt = now;
        ps.pub.submitted = now;
      }
      turns_->start(ps, source, now, true);
    } else if (busy()) {
      if (ps.pub.state == "working" && ps.turn.delegated) turns_->leaveDelegated(ps, source);
    } else if (ps.turn.held) {
      turns_->reopen(ps, source, now);
    } else {
      turns_->start(ps, source, now, false);
    }
  } else if (among(key, {"claude:PreToolUse", "claude:PostToolUse", "claude:PostToolUseFailure", "gemini:BeforeTool",
                         "gemini:AfterTool"})) {
    if (kind == "claude" && textOf(data, "tool_name") == "AskUserQuestion") prompts_->noteAsk(ps, event, data, now);
    // A tool event older than the last stop is stale.
    if (main && (at == 0 || at > ps.turn.stopAt)) {
      if (ps.turn.held && !busy())
        turns_->reopen(ps, source, now);
      else if (!busy())
        turns_->start(ps, source, now, false);
      else if (ps.pub.state == "working" && ps.turn.delegated)
        turns_->leaveDelegated(ps, source);
    }
  } else if (key == "gemini:BeforeAgent") {
    turns_->start(ps, source, now, true);
  } else if (key == "claude:Stop") {
    markStop();
    if (!ps.subs.running.empty() && ps.turn.start != 0)
      turns_->delegate(ps, source);
    else
      turns_->finish(ps, "done", source);
  } else if (key == "gemini:AfterAgent" || key == "codex:agent-turn-complete") {
    markStop();
    turns_->finish(ps, "done", source);
  } else if (key == "claude:StopFailure") {
    markStop();
    turns_->finish(ps, "error", source);
  } else if (among(key, {"pi:Interrupt", "kimi:Interrupt", "codex:Interrupt", "opencode:Interrupt"})) {
    markStop();
    turns_->finish(ps, "idle", "interrupt");
  } else if (key == "claude:PermissionRequest") {
    ps.prompt.permTool = textOf(data, "tool_name");
    ps.prompt.permSummary = textOf(data, "tool_summary");
    ps.prompt.permAt = now;
    setState(ps, "waiting", source, now);
    capture = true;
  } else if (key == "claude:Notification" || key == "gemini:Notification") {
    std::string type = textOf(data, "notification_type");
    if (type == "idle_prompt") {
      if (ps.pub.state == "working" && !ps.turn.delegated) turns_->finish(ps, "done", source);
      if (ps.pub.state == "done" || ps.pub.state == "error") setState(ps, "idle", source, now);
    } else if (type != "auth_success") {
      setState(ps, "waiting", source, now);
      capture = true;
    }
  } else if (key == "pi:PermissionResult" || key == "kimi:PermissionResult") {
    if (ps.pub.state == "waiting") setState(ps, "working", source, now);
  } else if (key == "claude:SessionStart") {
    if (ps.pub.state == "unknown" || ps.pub.state.empty()) setState(ps, "idle", source, now);
  } else if (key == "claude:SessionEnd") {
    for (auto& [sub, _] : ps.subs.running) {
      subagents_->end(ps, sub, "lost", now);
      ++ps.pub.subagents.lost;
    }
    ps.subs.running.clear();
    ps.subs.lost.clear();
    ps.turn.delegated = false;
    ps.turn.delegatedSent = false;
    ps.turn.lost = 0;
    ps.turn.heldDel.reset();
    turns_->release(ps);
    prompts_->end(ps, "expired");
    ps.agentFromHook = false;
    ps.pub.agent = ps.cmdAgent;
    ps.turn.start = 0;
    setState(ps, "unknown", source, now);
  } else if (key == "claude:SubagentStart") {
    if (!agentID.empty()) {
      ps.subs.running[agentID] = RunTracker{now, false, false};
      ps.subs.lost.erase(agentID);
      subagents_->start(ps, agentID, textOf(data, "agent_type"), now);
    }
  } else if (key == "claude:SubagentStop") {
    if (ps.subs.running.erase(agentID)) {
      subagents_->end(ps, agentID, "done", now);
      ++ps.pub.subagents.done;
      if (ps.subs.running.empty() && ps.turn.delegated) {
        ps.pub.subagents.running = 0;
        turns_->finish(ps, "done", source);
      }
    } else if (ps.subs.lost.erase(agentID)) {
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
      auto t = std::find_if(ps.pub.teammates.begin(), ps.pub.teammates.end(),
                            [&](const Teammate& m) { return m.name == name; });
      if (t == ps.pub.teammates.end())
        ps.pub.teammates.push_back(Teammate{name, state});
      else
        t->state = state;
    }
  }

  ps.pub.subagents.running = int(ps.subs.running.size());
  publish(ps);
  if (capture) {
    screens_->captureAfter(ps, opts_.timings.captureDelay);
    sched_->after(opts_.timings.captureForced, [this, id] { screens_->captureNow(id); });
  }
}

}  // namespace kelm::watch
