#pragma once
// Pieces several commands share: the one loopback call to this machine's
// agent, the notes printed above a command's output when the share is not
// well, relative times, and stopping a process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

// A call to the agent on its loopback port with its token; out receives the
// JSON answer whatever the status. True for a 2xx answer that decoded.
// A string or number member of an answer; "" or 0 when missing or of another type.
std::string str(const Json& j, const char* k);
int64_t num(const Json& j, const char* k);

bool api(const state::Agent& a, const std::string& method, const std::string& path, Json* out = nullptr);

struct ApiAnswer {
  bool ok = false;        // status 200 to 299
  bool answered = false;  // any status but 404: the agent knows the path
};
// Like api, with a JSON body.
ApiAnswer apiJSON(const state::Agent& a, const std::string& method, const std::string& path, const Json* body,
                  Json* out);

// The tunnel note for the running share, empty when all is well; takes a
// route address the agent reports (or its log shows) into the record.
std::string liveTunnel(state::Agent& a);
void lateTunnel(state::Agent& a);
bool lostInLog(const std::string& logPath, const std::string& url);
std::string tunnelHeader(const state::Agent& a, const std::string& note);

// The health warning of the running agent, empty when none.
std::string unwell(const state::Agent& a);
std::string unwellLine(const Json& snapshot);

// The one-time notice that the machine was taken off the account.
std::string signedOutNotice();
// This machine's slug on the account, or empty.
std::string hereSlug();
// The account link the control plane gives for a public address; empty while
// not signed in.
std::string accountLink(const std::string& url);

// The local time with its offset, as in 2026-03-01T09:30:00+01:00.
std::string localTimeText();
// A Unix-millisecond time in local time, laid out by strftime.
std::string localText(int64_t ms, const char* layout);

// "5s ago", "2m ago", "3h ago", "4d ago".
std::string ago(int64_t ms);
std::string agoAt(int64_t ms, int64_t nowMs);

// True once pid no longer runs (or is not ours), false if it still does at the limit.
bool gone(int pid, std::chrono::milliseconds limit);
// Which process a pid must still be before it is signalled.
using IsProcess = std::function<bool(int pid)>;
// Stops pid if it runs and is still the process named: SIGTERM, then SIGKILL after 2 s.
void stopPID(int pid, const IsProcess& is);

// The wordmark lines on a terminal of 60 columns or more; none otherwise.
std::optional<std::vector<std::string>> logo();


}  // namespace kelm::cli
