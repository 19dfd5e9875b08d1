// opencode and Pi: one module file kelm writes from a built-in template.
#include <re2/re2.h>

#include <cerrno>
#include <cstdio>

#include "kelm/hooks/hooks.hpp"

namespace kelm::hooks {

namespace {

const char kOpencode[] =
#include "kelm/hooks/opencode_module.inc"
    ;
const char kPi[] =
#include "kelm/hooks/pi_module.inc"
    ;

struct Module {
  std::string kind, path, tmpl;
  int version = 1;
  std::vector<std::string> events;
};

Module opencode(const Env& e) {
  return {"plugin", e.OpencodePlugin(), kOpencode, 1,
          {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PermissionRequest", "Stop", "StopFailure",
           "Interrupt", "SessionEnd"}};
}
Module pi(const Env& e) {
  return {"extension", e.PiExtension(), kPi, 1,
          {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PermissionRequest", "PermissionResult",
           "Stop", "StopFailure", "Interrupt", "SessionEnd"}};
}

std::string replaceFirst(std::string s, std::string_view what, std::string_view with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

std::string text(const Module& m, const Env& e) {
  std::string cmd;
  writeString(cmd, e.Kelm);
  return replaceFirst(replaceFirst(m.tmpl, "__VERSION__", std::to_string(m.version)), "__COMMAND__", cmd);
}

struct Read {
  std::optional<std::string> text;
  bool ours = false;
  int version = 0;
};

kelm::Result<Read> read(const Module& m) {
  static const RE2 mark(R"((?m)^// kelm-hook\.js: written by .kelm hooks install.)");
  static const RE2 ver(R"((?m)^const KELM_HOOK_VERSION = ([0-9]{1,4});)");
  auto t = readMaybe(m.path);
  if (!t) return std::unexpected(t.error());
  Read r;
  r.text = *t;
  if (!*t || !RE2::PartialMatch(**t, mark)) return r;
  r.ours = true;
  std::string v;
  if (RE2::PartialMatch(**t, ver, &v)) r.version = std::atoi(v.c_str());
  return r;
}

std::string foreign(const Module& m) { return "a " + m.kind + " kelm did not write is at " + m.path + "; left alone"; }

Outcome install(const Module& m, const Env& e) {
  FileLock lock(m.path);
  std::string want = text(m, e);
  auto r = read(m);
  if (!r) return Outcome{Result{m.path, false, "", ""}, r.error()};
  if (!r->text) return saveText(m.path, std::nullopt, want, e, false);
  if (!r->ours) return Outcome{Result{m.path, false, "", foreign(m)}, std::nullopt};
  return saveText(m.path, r->text, want, e, true);
}

Outcome uninstall(const Module& m) {
  auto r = read(m);
  if (!r) return Outcome{Result{m.path, false, "", ""}, r.error()};
  if (!r->text) return Outcome{Result{m.path, false, "", ""}, std::nullopt};
  if (!r->ours) return Outcome{Result{m.path, false, "", foreign(m)}, std::nullopt};
  Outcome o{Result{m.path, true, "", ""}, std::nullopt};
  if (std::remove(linkTarget(m.path).c_str()) != 0) o.err = Error::sys(errno, "remove " + m.path);
  return o;
}

kelm::Result<SetInfo> info(const Module& m, const Env& e) {
  SetInfo si;
  si.required = m.version;
  auto r = read(m);
  if (!r || !r->text || !r->ours) return si;
  si.version = r->version;
  if (si.version < m.version) {
    si.state = "outdated";
    return si;
  }
  static const RE2 cmdLine(R"((?m)^const KELM_COMMAND = .*$)");
  std::string have = *r->text, want = text(m, e);
  RE2::GlobalReplace(&have, cmdLine, "");
  RE2::GlobalReplace(&want, cmdLine, "");
  if (have == want) {
    si.state = "installed";
    return si;
  }
  si.state = "partial";
  for (const auto& ev : m.events)
    if (r->text->find("\"" + ev + "\"") == std::string::npos) si.missing.push_back(ev);
  return si;
}

}  // namespace

Outcome InstallOpencode(const Env& e) { return install(opencode(e), e); }
Outcome UninstallOpencode(const Env& e) { return uninstall(opencode(e)); }
kelm::Result<SetInfo> OpencodeInfo(const Env& e) { return info(opencode(e), e); }
Outcome InstallPi(const Env& e) { return install(pi(e), e); }
Outcome UninstallPi(const Env& e) { return uninstall(pi(e)); }
kelm::Result<SetInfo> PiInfo(const Env& e) { return info(pi(e), e); }
std::string opencodeText(const Env& e) { return text(opencode(e), e); }
std::string piText(const Env& e) { return text(pi(e), e); }

}  // namespace kelm::hooks
