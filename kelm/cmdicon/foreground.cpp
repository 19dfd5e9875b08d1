/*
 * Finds the command line of the job that holds a terminal's foreground, by running ps on that
 * terminal and picking a line of the foreground process group. ForegroundArgs looks first in a
 * cache shared by the whole process and runs ps only when the entry is missing or three seconds
 * old. It then stores the answer, an empty one too.
 */
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>

#include "kelm/base/subprocess.hpp"
#include "kelm/cmdicon/cmdicon.hpp"

namespace kelm::cmdicon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFresh = std::chrono::seconds(3);
constexpr std::size_t kMaxTerminals = 256;

struct argvEntry {
  std::vector<std::string> argv;
  Clock::time_point at;
};

// Listings ask for every wrapper row on every refresh; this keeps `ps` to one
// run per terminal every few seconds.
struct ArgvCache {
  std::mutex mu;
  std::map<std::string, argvEntry, std::less<>> entries;
};

ArgvCache& cache() {
  static ArgvCache c;
  return c;
}

}  // namespace

namespace internal {

std::vector<std::string> foreground(std::string_view ps_output) {
  std::vector<std::string> first;
  bool have_first = false;
  std::istringstream lines{std::string(ps_output)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(std::move(w));
    // The fields are pid, pgid, tpgid and the arguments. In "301 300 300 node" group 300 holds the
    // terminal, but 301 is not its leader, so the search goes on.
    if (f.size() < 4 || f[1] != f[2]) continue;
    std::vector<std::string> args(f.begin() + 3, f.end());
    if (f[0] == f[2]) return args;  // the group leader
    if (!have_first) {
      first = std::move(args);
      have_first = true;
    }
  }
  return first;
}

}  // namespace internal

std::vector<std::string> ForegroundArgs(std::string_view tty) {
  if (tty.empty()) return {};
  ArgvCache& c = cache();
  {
    // The lock is dropped before ps runs, so one slow terminal does not hold up the others.
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(tty);
    if (it != c.entries.end() && Clock::now() - it->second.at < kFresh) return it->second.argv;
  }

  std::string_view name = tty;
  if (name.starts_with("/dev/")) name.remove_prefix(5);
  RunOptions opts;
  opts.argv = {"ps", "-o", "pid=,pgid=,tpgid=,args=", "-t", std::string(name)};
  opts.timeout = std::chrono::seconds(1);
  opts.max_output = 1 << 20;
  std::vector<std::string> argv;
  if (auto r = run(opts); r && r->ok()) argv = internal::foreground(r->out);

  std::lock_guard lock(c.mu);
  if (c.entries.size() > kMaxTerminals) c.entries.clear();
  c.entries[std::string(tty)] = {argv, Clock::now()};
  return argv;
}

}  // namespace kelm::cmdicon
