#pragma once
// kelm's hooks in the coding agents' own settings: install, update, remove,
// inspect; the agents table, the hook preferences and the automatic update;
// Claude Code's status line; the Codex hook probe.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/hooks/env.hpp"

namespace kelm::hooks {

// The state of one agent's hook set.
struct SetInfo {
  std::string state = "none";  // installed, partial, outdated, none
  int version = 0;
  int required = 0;
  std::vector<std::string> missing;
  Json toJson() const;
};

// Claude Code, Gemini and Qwen: a hooks object in settings.json.
Outcome InstallClaude(const Env& e);
Outcome UninstallClaude(const Env& e);
kelm::Result<SetInfo> ClaudeInfo(const Env& e);
kelm::Result<std::vector<std::string>> ClaudeStatus(const Env& e);
Outcome InstallGemini(const Env& e);
Outcome UninstallGemini(const Env& e);
kelm::Result<SetInfo> GeminiInfo(const Env& e);
Outcome InstallQwen(const Env& e);
Outcome UninstallQwen(const Env& e);
kelm::Result<SetInfo> QwenInfo(const Env& e);

// Codex: hooks.json, trust tables and the notify line of config.toml.
Outcome InstallCodex(const Env& e);
Outcome UninstallCodex(const Env& e);
kelm::Result<SetInfo> CodexInfo(const Env& e);
bool CodexStatus(const Env& e);
std::string codexHookCommand(const Env& e);
std::string codexHookHash(const std::string& event, const std::string& command, int timeout);
bool isTableHeader(std::string_view line);

// Kimi Code: [[hooks]] tables in config.toml.
Outcome InstallKimi(const Env& e);
Outcome UninstallKimi(const Env& e);
kelm::Result<SetInfo> KimiInfo(const Env& e);

// opencode and Pi: a module file kelm writes.
Outcome InstallOpencode(const Env& e);
Outcome UninstallOpencode(const Env& e);
kelm::Result<SetInfo> OpencodeInfo(const Env& e);
Outcome InstallPi(const Env& e);
Outcome UninstallPi(const Env& e);
kelm::Result<SetInfo> PiInfo(const Env& e);
std::string opencodeText(const Env& e);
std::string piText(const Env& e);

// Claude Code's status line, chained to the user's own.
bool StatuslineOn(const Env& e);
Outcome InstallStatusline(const Env& e);
Outcome UninstallStatusline(const Env& e);

// The agents table.
struct Agent {
  std::string ID, Name;
  std::vector<std::string> Dirs;
  std::string Bin;
  Outcome (*Install)(const Env&) = nullptr;
  Outcome (*Uninstall)(const Env&) = nullptr;
  kelm::Result<SetInfo> (*InfoOp)(const Env&) = nullptr;
  std::string Why;

  bool Found(const Env& e) const;
  bool Hookable() const { return Install != nullptr; }
  SetInfo Info(const Env& e) const;  // a failure reads as none
  int Status(const Env& e) const;    // 1 none, 2 partial, 3 outdated, 4 installed
};

std::vector<Agent> Agents();
std::map<std::string, std::string> States(const Env& e);
std::map<std::string, SetInfo> Sets(const Env& e);
std::vector<Agent> Incomplete(const Env& e);
std::vector<Agent> Hookable(const Env& e);

struct AutoChange {
  std::string id, name;
  int from = 0, to = 0;
  std::string file, backup;
};
struct AutoRun {
  int64_t at = 0;
  std::vector<AutoChange> changes;
};
struct Prefs {
  bool consent = false;
  std::string consentAt;
  std::optional<bool> autoOn;
  std::optional<AutoRun> lastAuto;
  std::vector<std::string> codexTrust;
};

std::string PrefsPath(const Env& e);
Prefs ReadPrefs(const Env& e);
kelm::Result<> WritePrefs(const Env& e, const Prefs& p);
kelm::Result<> RecordConsent(const Env& e);
kelm::Result<> SetAuto(const Env& e, bool on);
bool Consented(const Env& e);
bool AutoOn(const Env& e);

struct AutoUpdateResult {
  std::vector<AutoChange> changes;
  std::optional<Error> err;
};
AutoUpdateResult AutoUpdate(const Env& e);

// The Codex hook probe.
struct ProbeResult {
  std::vector<std::string> Shell;
  std::string Command;
  bool OK = false;
  int Exit = -1;
  std::string Saying;
};
std::pair<ProbeResult, bool> ProbeCodex(const Env& e);
std::vector<std::string> CodexShell();
std::string codexCommand(const Env& e);
ProbeResult runProbe(const std::vector<std::string>& shell, const std::string& command);
std::string firstSaying(const std::string& out);

}  // namespace kelm::hooks
