#include "kelm/usage/chain.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "kelm/base/files.hpp"
#include "kelm/hooks/jsonedit.hpp"

namespace kelm::usage {

using hooks::Value;

std::map<std::string, Chain> ReadChains(const std::string& stateDir) {
  std::map<std::string, Chain> out;
  auto text = read_file(stateDir + "/statusline.json");
  if (!text) return out;
  // The editor's reader keeps the replaced value's numbers as written, so a
  // status line comes back byte for byte.
  auto doc = hooks::parseDoc(*text);
  if (!doc) return out;
  for (const auto& m : doc->members) {
    if (!m.val.isObject()) continue;
    Chain c;
    if (const Value* p = m.val.get("previous")) {
      c.previous.clear();
      hooks::writeValue(c.previous, *p, "  ", 0);
    }
    if (const Value* cmd = m.val.get("command"); cmd && cmd->isString()) c.command = cmd->text;
    if (const Value* at = m.val.get("installedAt"); at && at->kind == Value::Number)
      c.installedAt = std::strtoll(at->text.c_str(), nullptr, 10);
    out[m.key] = std::move(c);
  }
  return out;
}

Result<> WriteChains(const std::string& stateDir, const std::map<std::string, Chain>& chains) {
  std::string path = stateDir + "/statusline.json";
  if (chains.empty()) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys(errno, "remove " + path));
    return {};
  }
  Value doc = Value::object();
  for (const auto& [key, c] : chains) {  // std::map: keys sorted
    Value e = Value::object();
    auto prev = hooks::parseAny(c.previous.empty() ? "null" : c.previous);
    e.set("previous", prev ? std::move(*prev) : Value::null());
    if (!c.command.empty()) e.set("command", Value::string(c.command));
    e.set("installedAt", Value::number(std::to_string(c.installedAt)));
    doc.members.push_back({key, std::move(e)});
  }
  if (auto m = make_dirs(stateDir, 0700); !m) return m;
  return write_file_atomic(path, hooks::writeDoc(doc, "  ", true), 0600);
}

}  // namespace kelm::usage
