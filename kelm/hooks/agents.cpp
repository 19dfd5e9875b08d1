// The table of coding agents, their hook states, the hook preferences and the
// automatic update at start.
#include <fmt/format.h>

#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/hooks/hooks.hpp"

namespace kelm::hooks {

// The table is built anew on each call, so callers own their copies. An entry without install,
// uninstall and info functions carries a text that says why.
std::vector<Agent> Agents() {
  return {
      {"claude", "Claude Code", {".claude"}, "claude", InstallClaude, UninstallClaude, ClaudeInfo, ""},
      {"codex", "Codex", {".codex"}, "codex", InstallCodex, UninstallCodex, CodexInfo, ""},
      {"gemini", "Gemini CLI", {".gemini"}, "gemini", InstallGemini, UninstallGemini, GeminiInfo, ""},
      {"opencode", "opencode", {".config/opencode", ".local/share/opencode"}, "opencode", InstallOpencode,
       UninstallOpencode, OpencodeInfo, ""},
      {"pi", "Pi", {".pi/agent"}, "pi", InstallPi, UninstallPi, PiInfo, ""},
      {"kimi", "Kimi Code", {".kimi-code"}, "kimi", InstallKimi, UninstallKimi, KimiInfo, ""},
      {"qwen", "Qwen Code", {".qwen"}, "qwen", InstallQwen, UninstallQwen, QwenInfo, ""},
      {"copilot", "GitHub Copilot CLI", {".copilot", ".config/github-copilot"}, "copilot", nullptr, nullptr, nullptr,
       "no place to register a command against its events yet"},
      {"aider", "Aider", {".aider"}, "aider", nullptr, nullptr, nullptr, "it has no event hooks"},
      {"goose", "goose", {".config/goose"}, "goose", nullptr, nullptr, nullptr,
       "no place to register a command against its events yet"},
  };
}

// One trace is enough: the program on the search path or one of its folders in the home. The error
// code keeps an unreadable folder from throwing; it counts as absent.
bool Agent::Found(const Env& e) const {
  if (!Bin.empty() && look_path(Bin)) return true;
  for (const auto& d : Dirs) {
    std::error_code ec;
    if (std::filesystem::is_directory(join_path(e.Home, d), ec)) return true;
  }
  return false;
}

// A missing info function and a failed one both give a default SetInfo, so callers cannot tell the
// two apart.
SetInfo Agent::Info(const Env& e) const {
  if (!InfoOp) return {};
  auto i = InfoOp(e);
  return i ? *i : SetInfo{};
}

int Agent::Status(const Env& e) const {
  std::string s = Info(e).state;
  // 1 also stands for any state not named here, an empty one included.
  return s == "partial" ? 2 : s == "outdated" ? 3 : s == "installed" ? 4 : 1;
}

std::map<std::string, std::string> States(const Env& e) {
  std::map<std::string, std::string> out;
  for (const auto& a : Agents()) {
    if (!a.Hookable()) continue;
    int s = a.Status(e);
    // Outdated hooks are reported as "partial" here; callers that need the difference use Sets or
    // Incomplete.
    out[a.ID] = s == 4 ? "installed" : (s == 2 || s == 3) ? "partial" : "none";
  }
  return out;
}

std::map<std::string, SetInfo> Sets(const Env& e) {
  std::map<std::string, SetInfo> out;
  for (const auto& a : Agents())
    if (a.Hookable()) out[a.ID] = a.Info(e);
  return out;
}

// Agents with no hooks at all are left out, and whether the agent itself is still present is not
// asked.
std::vector<Agent> Incomplete(const Env& e) {
  std::vector<Agent> out;
  for (const auto& a : Agents()) {
    if (!a.Hookable()) continue;
    std::string s = a.Info(e).state;
    if (s == "partial" || s == "outdated") out.push_back(a);
  }
  return out;
}

std::vector<Agent> Hookable(const Env& e) {
  std::vector<Agent> out;
  // Anything short of "installed" qualifies, so partial and outdated hooks are offered again along
  // with missing ones.
  for (const auto& a : Agents())
    if (a.Hookable() && a.Found(e) && a.Info(e).state != "installed") out.push_back(a);
  return out;
}

std::string PrefsPath(const Env& e) {
  return e.StateDir.empty() ? join_path(e.Home, ".varlith/hooks.json") : join_path(e.StateDir, "hooks.json");
}

Prefs ReadPrefs(const Env& e) {
  Prefs p;
  auto j = read_json(PrefsPath(e));
  // A missing file or one that holds no object gives the defaults. Below, a consent of the wrong
  // type is passed over while auto is still read.
  if (!j || !j->is_object()) return p;
  const Json& o = *j;
  if (o.contains("consent") && o["consent"].is_boolean()) p.consent = o["consent"].get<bool>();
  if (o.contains("consentAt") && o["consentAt"].is_string()) p.consentAt = o["consentAt"].get<std::string>();
  // autoOn has three states: unset, true and false. Unset must stay distinct, because only an
  // explicit false turns the update off.
  if (o.contains("auto") && o["auto"].is_boolean()) p.autoOn = o["auto"].get<bool>();
  if (o.contains("lastAuto") && o["lastAuto"].is_object()) {
    const Json& la = o["lastAuto"];
    AutoRun r;
    if (la.contains("at") && la["at"].is_number_integer()) r.at = la["at"].get<int64_t>();
    if (la.contains("changes") && la["changes"].is_array())
      for (const auto& c : la["changes"]) {
        if (!c.is_object()) continue;
        AutoChange ch;
        ch.id = c.value("id", "");
        ch.name = c.value("name", "");
        if (c.contains("from") && c["from"].is_number_integer()) ch.from = c["from"].get<int>();
        if (c.contains("to") && c["to"].is_number_integer()) ch.to = c["to"].get<int>();
        ch.file = c.value("file", "");
        ch.backup = c.value("backup", "");
        r.changes.push_back(std::move(ch));
      }
    p.lastAuto = std::move(r);
  }
  if (o.contains("codexTrust") && o["codexTrust"].is_array())
    for (const auto& k : o["codexTrust"])
      if (k.is_string()) p.codexTrust.push_back(k.get<std::string>());
  return p;
}

kelm::Result<> WritePrefs(const Env& e, const Prefs& p) {
  // The object is built from p alone, so a new preference has to be added both here and in
  // ReadPrefs, or the next write loses it. Defaults are left out: a consent of false is simply a
  // missing key.
  Json j = Json::object();
  if (p.consent) j["consent"] = true;
  if (!p.consentAt.empty()) j["consentAt"] = p.consentAt;
  if (p.autoOn) j["auto"] = *p.autoOn;
  if (p.lastAuto) {
    Json changes = Json::array();
    for (const auto& c : p.lastAuto->changes) {
      Json cj{{"id", c.id}, {"name", c.name}, {"from", c.from}, {"to", c.to}, {"file", c.file}};
      if (!c.backup.empty()) cj["backup"] = c.backup;
      changes.push_back(std::move(cj));
    }
    j["lastAuto"] = Json{{"at", p.lastAuto->at}, {"changes", std::move(changes)}};
  }
  if (!p.codexTrust.empty()) j["codexTrust"] = p.codexTrust;
  std::string path = PrefsPath(e);
  // The folder comes first, since on a first run nothing may exist yet to hold the file.
  if (auto m = make_dirs(dir_name(path), 0755); !m) return m;
  // The agent's update at start and a `kelm hooks` command may write at the
  // same moment: one lock, one fresh temporary, the rename last.
  FileLock lock(path);
  return writeKeepingMode(path, json_text(j));
}

namespace {
std::string utcSeconds(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction of a second, so the text has whole seconds.
  return rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}
}  // namespace

kelm::Result<> RecordConsent(const Env& e) {
  Prefs p = ReadPrefs(e);
  // The first consent keeps its time; a later call returns without writing.
  if (p.consent) return {};
  p.consent = true;
  p.consentAt = utcSeconds(e.now());
  return WritePrefs(e, p);
}

// Switching on does not record consent, so AutoOn can still be false afterwards.
kelm::Result<> SetAuto(const Env& e, bool on) {
  Prefs p = ReadPrefs(e);
  p.autoOn = on;
  return WritePrefs(e, p);
}

bool Consented(const Env& e) {
  if (ReadPrefs(e).consent) return true;
  // Hooks already in place count as consent even if none was recorded. The recorded flag is asked
  // first because it spares reading the state of every agent.
  for (const auto& [id, s] : Sets(e))
    if (s.state != "none") return true;
  return false;
}

bool AutoOn(const Env& e) {
  Prefs p = ReadPrefs(e);
  // An unset preference passes here, so the update is on by default once there is consent.
  if (p.autoOn && !*p.autoOn) return false;
  return Consented(e);
}

AutoUpdateResult AutoUpdate(const Env& e) {
  AutoUpdateResult out;
  Prefs p = ReadPrefs(e);
  if (p.autoOn && !*p.autoOn) return out;
  bool consent = p.consent;
  // The versions from before the installs are kept here, because a.Info gives the new ones
  // afterwards. The same pass also applies the rule of Consented, so the states are read only
  // once.
  std::map<std::string, SetInfo> before;
  std::vector<Agent> outdated;
  for (const auto& a : Agents()) {
    if (!a.Hookable()) continue;
    SetInfo si = a.Info(e);
    before[a.ID] = si;
    if (si.state != "none") consent = true;
    if (si.state == "outdated") outdated.push_back(a);
  }
  // With nothing outdated the preferences are not written, so an ordinary start leaves the file
  // alone.
  if (!consent || outdated.empty()) return out;
  for (const auto& a : outdated) {
    Outcome o = a.Install(e);
    // A failed install does not stop the others, and only the first error is reported.
    if (o.err && !out.err) out.err = o.err;
    // The new version is read back from disk after the install: hooks going from version 2 to 3
    // give from 2 and to 3.
    if (o.res.Changed)
      out.changes.push_back({a.ID, a.Name, before[a.ID].version, a.Info(e).version, o.res.File, o.res.Backup});
  }
  // Read again, so that whatever was written to the preferences during the installs is not
  // overwritten with the older p.
  Prefs again = ReadPrefs(e);
  // Consent that was only inferred from existing hooks is recorded now, with the present time.
  if (!again.consent) {
    again.consent = true;
    again.consentAt = utcSeconds(e.now());
  }
  // If no file changed, the record of the last successful update stays.
  if (!out.changes.empty()) again.lastAuto = AutoRun{unix_millis(e.now()), out.changes};
  (void)WritePrefs(e, again);
  return out;
}

}  // namespace kelm::hooks
