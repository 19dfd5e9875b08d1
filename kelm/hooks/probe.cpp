// The Codex hook probe: Codex's own hook command, run through Codex's shell.
#include <re2/re2.h>

#include <cstdlib>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/hooks/hooks.hpp"
#include "kelm/hooks/internal.hpp"

namespace kelm::hooks {

std::vector<std::string> CodexShell() {
  const char* sh = std::getenv("SHELL");
  std::string s = sh ? sh : "";
  std::string base = s.empty() ? "" : base_name(s);
  if (base == "sh" || base == "bash" || base == "zsh") return {s, "-c"};
  return {"/bin/sh", "-c"};
}

std::string codexCommand(const Env& e) {
  auto st = loadSettings(e.CodexHooksFile());
  if (!st) return {};
  const Value* hooks = st->doc.get("hooks");
  if (!hooks || !hooks->isObject()) return {};
  std::string cmd;
  internal::forEachOurs(*hooks, [&](const std::string&, const Value& h, int) {
    cmd = h.get("command")->text;
    return false;
  });
  return cmd;
}

std::string firstSaying(const std::string& out) {
  static const RE2 numbered(R"(^\d+\s*\|)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string l(trim(std::string_view(out).substr(start, end - start)));
    std::size_t k = 0;
    while (k < l.size() && (l[k] == '|' || l[k] == '~' || l[k] == ' ' || l[k] == '\t')) ++k;
    l = std::string(trim(std::string_view(l).substr(k)));
    if (!l.empty() && !l.starts_with("Line") && !RE2::PartialMatch(l, numbered)) lines.push_back(l);
    start = end + 1;
  }
  for (const auto& l : lines)
    for (const char* w : {"Unexpected", "not recognized", "not found", "No such"})
      if (l.find(w) != std::string::npos) return l;
  return lines.empty() ? std::string() : lines.front();
}

ProbeResult runProbe(const std::vector<std::string>& shell, const std::string& command) {
  ProbeResult r;
  r.Shell = shell;
  r.Command = command;
  RunOptions o;
  o.argv = shell;
  // One stream, interleaved as written, the way a person would see it.
  o.argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
  o.argv.insert(o.argv.end(), shell.begin(), shell.end());
  o.argv.push_back(command);
  o.env["KELM_HOOK_PROBE"] = "1";
  o.env["NO_COLOR"] = "1";
  o.input = "";
  o.timeout = std::chrono::seconds(10);
  auto run = kelm::run(o);
  std::string err;
  std::string out;
  if (!run) {
    err = run.error().message();
  } else {
    if (!run->timed_out && run->signal == 0) r.Exit = run->exit_code;
    out = run->out + run->err;
    if (run->timed_out) err = "signal: killed";
    else if (!run->ok()) err = status_text(*run);
  }
  static const RE2 esc("\x1b\\[[0-9;?]*[A-Za-z]");
  RE2::GlobalReplace(&out, esc, "");
  r.OK = err.empty() && out.find("kelm hook ok") != std::string::npos;
  if (!r.OK) {
    r.Saying = firstSaying(out);
    if (r.Saying.empty()) r.Saying = err;
  }
  return r;
}

std::pair<ProbeResult, bool> ProbeCodex(const Env& e) {
  std::string cmd = codexCommand(e);
  auto shell = CodexShell();
  if (cmd.empty() || shell.empty()) return {{}, false};
  return {runProbe(shell, cmd), true};
}

}  // namespace kelm::hooks
