/*
 * Ends the share. stop() goes to stopRunning when the state names a running agent, and otherwise
 * to stopRecorded, which works from the agents' record files. Both ask the process to terminate,
 * poll every 50 ms, then kill what is left, clear the state and leave the stopped marker. Pids can
 * be reused, so each signal is preceded by a check that the pid still belongs to an agent or a
 * route child. A result of 1 means terminals were still connected or a recorded agent survived.
 */
#include "kelm/cli/stop.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "kelm/agent/records.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/rows.hpp"
#include "kelm/cli/share.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/route/route.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

// True for every probe result except gone, so it is wider than alive(), which wants kAlive. The
// pid > 0 test keeps out 0 and negative numbers, which signals treat as process groups.
bool stopExists(int pid) { return pid > 0 && proc::Probe(pid) != proc::kGone; }
bool alive(int pid) { return pid > 0 && proc::Probe(pid) == proc::kAlive; }

// A record whose pid now runs something else than an agent: the agent that
// wrote it is gone, and that process must not be signalled or named.
bool reused(const agent::Record& r) {
  auto args = proc::Args(r.pid);
  // When the command line cannot be read this is false: the record is kept, since nothing proves
  // the pid changed hands.
  return args && !state::IsAgent(r.pid);
}

// Not a plain query: it also deletes the record files of reused pids as it meets them.
std::vector<agent::Record> liveAgents() {
  std::vector<agent::Record> out;
  for (auto& r : agent::LiveRecords()) {
    if (reused(r)) {
      ::unlink(agent::RecordPath(r.port).c_str());
      continue;
    }
    out.push_back(r);
  }
  return out;
}

int stopRunning(state::Agent a, bool force) {
  auto rows = fetchRows(a);
  // Refuses before anything has been changed, so the share carries on untouched.
  if (!rows.empty() && !force) {
    std::printf("\n  %s%s still connected%s\n", Y.c_str(), count((long long)rows.size(), "terminal").c_str(),
                R.c_str());
    std::fputs(renderRows(rows).c_str(), stdout);
    std::printf("  %skelm exit --force%s to stop anyway\n\n", D.c_str(), R.c_str());
    return 1;
  }
  Json t;
  // Asked while the agent can still answer. If the reply has no state, the tunnel pid already in a
  // is kept.
  api(a, "GET", "/api/tunnel", &t);
  if (t.is_object()) {
    auto status = route::TunnelStatus::from_json(t);
    if (!status.state.empty()) a.tunnelPid = status.pid;
  }
  state::NoteGoodbye(a.pid, "stop", "kelm stop");
  if (state::IsAgent(a.pid)) (void)proc::Terminate(a.pid);
  // 40 rounds of 50 ms give the agent about 2 s to leave before it is killed.
  for (int i = 0; i < 40 && alive(a.pid); ++i) std::this_thread::sleep_for(50ms);
  if (alive(a.pid) && state::IsAgent(a.pid)) (void)proc::Kill(a.pid);
  if (alive(a.tunnelPid)) {
    // The route child gets 200 ms to end on its own after the agent, then is probed again and
    // recognised by its command line before it is signalled.
    std::this_thread::sleep_for(200ms);
    if (alive(a.tunnelPid) && isTunnelChild(a.tunnelPid)) (void)proc::Terminate(a.tunnelPid);
  }
  state::Clear();
  markStopped();
  std::printf("\n  %sstopped%s\n\n", D.c_str(), R.c_str());
  return 0;
}

int stopRecorded() {
  markStopped();
  auto first = liveAgents();
  if (first.empty()) {
    std::printf("%s  not sharing%s\n", D.c_str(), R.c_str());
    state::Clear();
    return 0;
  }
  // The first round terminates, the second kills, and each waits up to 2 s. If nothing is left
  // after the first, the second breaks off before sending a signal.
  for (bool kill : {false, true}) {
    bool any = false;
    for (const auto& r : first) any = any || stopExists(r.pid);
    if (!any) break;
    for (const auto& r : first)
      if (stopExists(r.pid) && state::IsAgent(r.pid)) (void)(kill ? proc::Kill(r.pid) : proc::Terminate(r.pid));
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool left = false;
      for (const auto& r : first) left = left || stopExists(r.pid);
      if (!left) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Read again to compare: with 3 agents at first and 1 left, 2 are reported as stopped and the
  // result is still 1.
  auto left = liveAgents();
  state::Clear();
  if (left.size() < first.size())
    std::printf("\n  %sstopped %s no longer on record%s\n\n", D.c_str(),
                count((long long)(first.size() - left.size()), "agent").c_str(), R.c_str());
  if (left.empty()) return 0;
  std::string listed, spaced;
  for (const auto& r : left) {
    listed += (listed.empty() ? "" : ", ") + std::to_string(r.pid);
    spaced += " " + std::to_string(r.pid);
  }
  std::fprintf(stderr,
               "\n  could not stop %s (pid %s).\n  Started with more privileges than this shell has. From an\n  "
               "administrator prompt:\n\n%s\n\n",
               count((long long)left.size(), "agent").c_str(), listed.c_str(), ("    sudo kill -9" + spaced).c_str());
  return 1;
}

}  // namespace

bool isTunnelChild(int pid) {
  auto args = proc::Args(pid);
  if (!args || args->empty()) return false;
  // Only the file name counts, so "/usr/bin/cloudflared" and a bare "cloudflared" both match. The
  // prefix test also accepts names with something after it.
  std::string first = (*args)[0];
  auto slash = first.rfind('/');
  if (first.substr(slash == std::string::npos ? 0 : slash + 1).starts_with("cloudflared")) return true;
  // The other two route children are recognised by a whole argument word, at any position.
  for (const auto& a : *args)
    if (a == "__relay" || a == "__tailscale") return true;
  return false;
}

int stop(const Args& args) {
  bool force = hasFlag(args, "--force") || hasFlag(args, "-f");
  if (auto a = state::Running()) return stopRunning(*a, force);
  return stopRecorded();
}

}  // namespace kelm::cli
