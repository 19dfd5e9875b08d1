/*
 * Works out why an agent is stopping, taking the first source that answers: a note left for its
 * pid, a system shutdown, a service manager's environment variable, then a plain stop. Reading a
 * note consumes it, so a second call for the same stop can give another reason.
 */
#include "kelm/account/goodbye.hpp"

#include <unistd.h>

#include <cstdlib>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/state/state.hpp"

namespace kelm::account {
namespace {

std::string notePath() { return state::GoodbyePath(); }

}  // namespace

std::optional<GoodbyeNote> takeGoodbyeNote(int pid) {
  auto text = read_file(notePath());
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  GoodbyeNote n;
  try {
    n.pid = j.value("pid", 0);
    n.reason = j.value("reason", "");
    n.detail = j.value("detail", "");
    n.at = j.value("at", int64_t(0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Checked before the unlink, so a note meant for another agent stays for it to find.
  if (n.pid != pid) return std::nullopt;
  ::unlink(notePath().c_str());
  int64_t age = unix_millis() - n.at;
  // A note without "at" counts as written at 0 and is dropped here as too old; one aged exactly
  // 60000 ms still holds.
  if (age > 60000 || n.reason.empty()) return std::nullopt;
  return n;
}

bool shuttingDown() {
  RunOptions o;
  o.argv = {"systemctl", "is-system-running"};
  o.timeout = std::chrono::milliseconds(500);
  auto r = run(o);
  return r && trim(r->out) == "stopping";
}

std::pair<std::string, std::string> stopReason(int pid, const std::function<bool()>& shutdown) {
  if (auto n = takeGoodbyeNote(pid)) return {n->reason, n->detail};
  if (shutdown && shutdown()) return {"shutdown", "computer shutting down"};
  if (const char* inv = std::getenv("INVOCATION_ID"); inv && *inv) return {"stop", "service stopped"};
  return {"stop", "stopped"};
}

}  // namespace kelm::account
