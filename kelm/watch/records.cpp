/*
 * Turns the watch engine's records into JSON, with one to_json overload per record that the JSON
 * library picks by type. Assigning a nested record into its parent is therefore enough to write
 * it, and a Snapshot pulls in its sessions and panes, and a Pane its turn, prompt, subagents and
 * team, in this way. An unset value takes one of three forms: its key is left out, it is null, or
 * its default is written. Moving a field from one form to another changes what clients receive.
 */
#include "kelm/watch/records.hpp"

namespace kelm::watch {

namespace {
// A reader cannot tell an empty text from an unset one, as both leave the key out.
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
Json list(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty vector come out as []; a default Json would
  // stay null.
  Json a = Json::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}
}  // namespace

void to_json(Json& j, const Option& v) {
  // The fresh object drops whatever j held, such as an old description that putText would leave in
  // place.
  j = Json::object();
  j["label"] = v.Label;
  putText(j, "description", v.Description);
  j["keys"] = v.Keys;
  if (v.Input) j["input"] = true;
}

void to_json(Json& j, const Turn& v) { j = Json{{"startedAt", v.startedAt}, {"durationMs", v.durationMs}}; }

void to_json(Json& j, const TurnSubagents& v) { j = Json{{"done", v.done}, {"lost", v.lost}}; }

void to_json(Json& j, const OrchTeam& v) { j = Json{{"run", v.run}, {"members", v.members}}; }

void to_json(Json& j, const Orch& v) {
  j = Json{{"run", v.run}, {"role", v.role}};
  putText(j, "parent", v.parent);
  putText(j, "name", v.name);
  putText(j, "task", v.task);
  // False is never written here, so a missing done or adopted has to be read as false.
  if (v.done) j["done"] = true;
  putText(j, "summary", v.summary);
  putText(j, "worktree", v.worktree);
  putText(j, "fan", v.fan);
  putText(j, "inRun", v.inRun);
  if (v.team) j["team"] = *v.team;
  if (v.adopted) j["adopted"] = true;
  putText(j, "about", v.about);
  putText(j, "brief", v.brief);
  putText(j, "briefState", v.briefState);
  // Zero stands for no time, so a brief without one has no briefAt key.
  if (v.briefAt != 0) j["briefAt"] = v.briefAt;
}

void to_json(Json& j, const AskOption& v) {
  j = Json{{"label", v.label}};
  putText(j, "description", v.description);
}

void to_json(Json& j, const AskQuestion& v) {
  j = Json::object();
  putText(j, "header", v.header);
  j["question"] = v.question;
  j["options"] = list(v.options);
  j["multiSelect"] = v.multiSelect;
}

void to_json(Json& j, const Prompt& v) {
  j = Json{{"id", v.id}, {"kind", v.kind}, {"title", v.title}, {"question", v.question}, {"detail", v.detail}};
  j["options"] = list(v.options);
  j["allowText"] = v.allowText;
  j["createdAt"] = v.createdAt;
  // The agent key is there in any case: an empty agent is sent as "other".
  j["agent"] = v.agent.empty() ? "other" : v.agent;
  putText(j, "tool", v.tool);
  if (!v.questions.empty()) j["questions"] = list(v.questions);
}

void to_json(Json& j, const Report& v) {
  j = Json{{"state", v.state}};
  putText(j, "kind", v.kind);
  if (v.progress) j["progress"] = *v.progress;
  putText(j, "app", v.app);
  putText(j, "title", v.title);
  putText(j, "msg", v.msg);
  j["at"] = v.at;
}

void to_json(Json& j, const SubagentItem& v) {
  // endedAt begins as null and is replaced below when a time is set, so the key exists either way.
  // savedPaneOf relies on this form too: it takes an integer as the end and leaves null unset.
  j = Json{{"id", v.id},           {"type", v.type},           {"description", v.description},
           {"state", v.state},     {"startedAt", v.startedAt}, {"endedAt", nullptr}};
  if (v.endedAt) j["endedAt"] = *v.endedAt;
}

void to_json(Json& j, const Subagents& v) {
  j = Json{{"running", v.running}, {"done", v.done}, {"lost", v.lost}};
  j["items"] = list(v.items);
}

void to_json(Json& j, const Team& v) {
  j = Json{{"name", v.name}, {"role", v.role}, {"member", v.member}, {"leadPane", v.leadPane}, {"ended", v.ended}};
}

void to_json(Json& j, const Teammate& v) { j = Json{{"name", v.name}, {"state", v.state}}; }

void to_json(Json& j, const AgentResume& v) {
  j = Json{{"kind", v.kind}};
  putText(j, "id", v.id);
}

void to_json(Json& j, const Pane& v) {
  j = Json{{"id", v.id},         {"session", v.session}, {"window", v.window},
           {"windowName", v.windowName}, {"pane", v.pane},       {"agent", v.agent},
           {"command", v.command}};
  putText(j, "icon", v.icon);
  j["title"] = v.title;
  j["state"] = v.state;
  j["phase"] = v.phase;
  j["since"] = v.since;
  if (v.submitted != 0) j["submitted"] = v.submitted;
  // Both branches are wrapped in Json because a conditional needs one common type. turn,
  // lastTurnMs and prompt are null when unset, whereas team, report and orch lose their key.
  j["turn"] = v.turn ? Json(*v.turn) : Json(nullptr);
  j["lastTurnMs"] = v.lastTurnMs ? Json(*v.lastTurnMs) : Json(nullptr);
  j["subagents"] = v.subagents;
  j["teammates"] = list(v.teammates);
  if (v.team) j["team"] = *v.team;
  j["prompt"] = v.prompt ? Json(*v.prompt) : Json(nullptr);
  j["source"] = v.source;
  if (v.reported) j["reported"] = true;
  if (v.report) j["report"] = *v.report;
  if (v.orch) j["orch"] = *v.orch;
}

void to_json(Json& j, const SessionSummary& v) {
  j = Json::object();
  putText(j, "name", v.name);
  j["state"] = v.state;
  j["working"] = v.working;
  j["waiting"] = v.waiting;
  j["delegated"] = v.delegated;
  j["phase"] = v.phase;
  j["done"] = v.done;
  j["error"] = v.error;
  j["idle"] = v.idle;
  // Only these two counts are carried per session; lost subagents appear in the panes alone.
  j["subagents"] = Json{{"running", v.subagents.running}, {"done", v.subagents.done}};
  j["since"] = v.since;
  j["teamEnded"] = v.teamEnded;
}

// Uses the same list call as the sessions of a Snapshot, so the event and the snapshot have one
// shape.
Json sessionsJSON(const std::vector<SessionSummary>& s) { return list(s); }

void to_json(Json& j, const Snapshot& v) {
  j = Json{{"v", 1}, {"seq", v.seq}, {"at", v.at}, {"hooks", v.hooks}};
  // The optional tells unset from empty: an unset value drops the key, while a set one is written
  // even if it is an empty object or null.
  if (v.hookState) j["hookState"] = *v.hookState;
  if (v.hookSets) j["hookSets"] = *v.hookSets;
  j["sessions"] = list(v.sessions);
  j["panes"] = list(v.panes);
}

}  // namespace kelm::watch
