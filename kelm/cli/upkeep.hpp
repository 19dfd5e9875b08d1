#pragma once
// The commands that look after this copy of kelm and its place on the
// account: login, logout, whoami, machines, rename, upgrade, service, restart,
// rollback, what's new, and their hidden children.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kelm/account/control.hpp"
#include "kelm/base/error.hpp"
#include "kelm/cli/words.hpp"
#include "kelm/state/state.hpp"

namespace kelm::upgrade {
struct Release;
}

namespace kelm::cli {

namespace internal {
inline void pfOne(std::string& out, std::string_view& f) {
  out += f;
  f = {};
}
template <class T>
std::string pfText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return std::string(std::string_view(v));
  else
    return std::to_string(v);
}
template <class T, class... Rest>
void pfOne(std::string& out, std::string_view& f, const T& v, const Rest&... rest) {
  auto i = f.find('%');
  while (i != std::string_view::npos && i + 1 < f.size() && f[i + 1] == '%') {
    out += f.substr(0, i + 1);
    f.remove_prefix(i + 2);
    i = f.find('%');
  }
  if (i == std::string_view::npos || i + 1 >= f.size()) return pfOne(out, f);
  out += f.substr(0, i);
  f.remove_prefix(i + 2);  // %s, %d and %v all print the value as text
  out += pfText(v);
  pfOne(out, f, rest...);
}
}  // namespace internal

// The messages' format strings: each %s, %d or %v takes the next value as text.
template <class... A>
std::string pf(std::string_view f, const A&... args) {
  std::string out;
  internal::pfOne(out, f, args...);
  return out;
}

int signIn(const Args& args);
int logoutCommand(const Args& args);
int whoami(const Args& args);
int listMachines(const Args& args);
int rename(const Args& args);

// The machine table and the rename target, for tests.
bool isHere(const std::string& here, const account::Machine& m);
std::string renderMachines(const std::vector<account::Machine>& list, const std::string& here);
struct RenameTarget {
  account::Machine target;
  std::string name;
  std::string error;
};
RenameTarget renameTarget(const std::vector<account::Machine>& list, const std::string& here,
                          const std::vector<std::string>& names, bool reset);

int upgradeCommand(const Args& args);
int remoteUpgrade(const Args& args);

int serviceCommand(const Args& args);
int keepaliveCommand(const Args& args);
std::string shellQuote(const std::string& word);
Args startArgsFrom(const Args& args);
// The unit text, or an error when a value cannot be written into a unit.
Result<std::string> renderUnit(const std::string& binary, const Args& startArgs);
std::string systemdPath();
int decideKeepalive(bool running, bool underWay, bool stopped, const std::vector<int64_t>& failuresMs, int64_t nowMs,
                    bool anyKept);

int restartShare(const Args& args);
int restartNow(const Args& args);
int handover(const Args& args);
std::string installedVersion(const std::string& program);
// Runs program with one hidden word in a session of its own, with our output; true on status 0.
bool runHidden(const std::string& program, const std::string& word);
// After an upgrade's install into dir; gives the exit code.
int upgraded(const std::string& dir);
void upgradedTo(const std::string& program);

int rollback(const Args& args);

void whatsNew(const std::string& from, const std::string& to);
// The digest of the releases for a terminal of that width, styled when
// colour is on; empty for no releases.
std::string renderWhatsNew(const std::vector<upgrade::Release>& rs, const std::string& from, const std::string& to,
                           int width, bool colour);
// The text with Markdown's special characters escaped, so it prints as written.
std::string escapeMD(std::string_view s);

}  // namespace kelm::cli
