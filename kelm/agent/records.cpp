#include "kelm/agent/records.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "kelm/base/log.hpp"
#include "kelm/home/home.hpp"
#include "kelm/proc/proc.hpp"

namespace kelm::agent {
namespace {

std::string folder() { return home::Dir() + "/agents"; }

// The .json entries of the agents folder in byte order of their names.
std::vector<std::string> recordFiles() {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder().c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.ends_with(".json")) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool agentThere(const Record& r) { return r.pid > 0 && proc::Probe(r.pid) != proc::kGone; }

}  // namespace

Json Record::to_json() const {
  Json j;
  j["pid"] = pid;
  j["port"] = port;
  j["session"] = session;
  j["startedAt"] = startedAt;
  if (ttydPid) j["ttydPid"] = ttydPid;
  if (ttydPort) j["ttydPort"] = ttydPort;
  return j;
}

Record Record::from_json(const Json& j) {
  Record r;
  auto num = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
  };
  r.pid = int(num("pid"));
  r.port = int(num("port"));
  if (auto it = j.find("session"); it != j.end() && it->is_string()) r.session = *it;
  r.startedAt = num("startedAt");
  r.ttydPid = int(num("ttydPid"));
  r.ttydPort = int(num("ttydPort"));
  return r;
}

std::string RecordPath(int port) { return folder() + "/" + std::to_string(port) + ".json"; }

Result<> WriteRecord(int pid, int port, const std::string& session, int64_t startedAt, int ttydPid, int ttydPort) {
  if (auto r = make_dirs(folder(), 0755); !r) return r;
  Record rec{pid, port, session, startedAt, ttydPid, ttydPort};
  // Written without a final newline, as readers of this file expect.
  return write_file_atomic(RecordPath(port), rec.to_json().dump(2), 0644);
}

bool isTtydOn(const std::vector<std::string>& args, int port) {
  if (args.empty() || port <= 0) return false;
  std::string_view first = args[0];
  auto slash = first.rfind('/');
  if (!first.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("ttyd")) return false;
  std::string want = std::to_string(port);
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-p" && args[i + 1] == want) return true;
  return false;
}

void reapTtyd(const Record& r) {
  if (r.ttydPid < 1 || agentThere(r)) return;
  // Only a process that is still ours and still that ttyd: the pid may have
  // been given to something else since.
  if (proc::Probe(r.ttydPid) != proc::kAlive) return;
  auto args = proc::Args(r.ttydPid);
  if (!args || !isTtydOn(*args, r.ttydPort)) return;
  logf("stopping ttyd (pid {}) left running by agent {}", r.ttydPid, r.pid);
  (void)proc::Terminate(r.ttydPid);
}

std::optional<Record> RecordOf(int pid) {
  for (const auto& name : recordFiles()) {
    auto j = read_json(folder() + "/" + name);
    if (!j || !j->is_object()) continue;
    Record r = Record::from_json(*j);
    if (r.pid == pid && r.port > 0) return r;
  }
  return std::nullopt;
}

std::vector<Record> LiveRecords() {
  std::vector<Record> live;
  for (const auto& name : recordFiles()) {
    std::string path = folder() + "/" + name;
    auto j = read_json(path);
    if (!j || !j->is_object()) {
      ::unlink(path.c_str());
      continue;
    }
    Record r = Record::from_json(*j);
    if (agentThere(r)) {
      live.push_back(r);
      continue;
    }
    reapTtyd(r);
    ::unlink(path.c_str());
  }
  return live;
}

void reapStaleTtyd() {
  for (const auto& name : recordFiles()) {
    std::string path = folder() + "/" + name;
    auto j = read_json(path);
    if (!j || !j->is_object()) continue;
    Record r = Record::from_json(*j);
    if (r.pid > 0 && proc::Probe(r.pid) == proc::kGone) {
      reapTtyd(r);
      ::unlink(path.c_str());
    }
  }
}

}  // namespace kelm::agent
