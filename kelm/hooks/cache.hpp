#pragma once
// How kelm's hooks stand in the coding agents' settings, kept in memory: the
// watch engine and the router ask often, and the version answer is built on
// the I/O thread. The maps are read again when the installer changed the
// settings (forget), when a look at the settings files (their stat, at most
// once a second) finds one changed, and every 30 s in any case.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/hooks/hooks.hpp"

namespace kelm::hooks {

// The settings files whose content the hook states are read from, and the
// folders that hold them (a file written by rename changes its folder).
std::vector<std::string> SettingsFiles(const Env& e);

class HookCache {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // env gives the hook environment of each refresh (the default one unless a
  // test hands its own); now the clock.
  explicit HookCache(std::function<Env()> env = DefaultEnv, std::function<Time()> now = std::chrono::steady_clock::now);
  ~HookCache();
  HookCache(const HookCache&) = delete;
  HookCache& operator=(const HookCache&) = delete;

  // Up to date within a second; they may look at the files.
  std::map<std::string, bool> Installed();
  std::map<std::string, std::string> States();
  std::map<std::string, SetInfo> Sets();
  Json SetsJSON();
  // What memory holds, without touching a file (once read at all): for the
  // I/O thread. A look that is due is taken beside, on a thread of the cache.
  std::map<std::string, std::string> StatesNow();
  Json SetsJSONNow();
  // A number that moves whenever the two above would answer differently;
  // like them, it has a look taken when one is due.
  uint64_t StampNow();
  // The settings changed through kelm: read them again now.
  void forget();
  int reads() const { return reads_; }
  // How often the files were looked at (stat), for tests.
  int looks() const { return looks_; }

 private:
  struct Seen {
    bool there = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0, ctime = 0;
    bool operator==(const Seen&) const = default;
  };
  struct Maps {
    std::map<std::string, bool> have;
    std::map<std::string, std::string> states;
    std::map<std::string, SetInfo> sets;
    Json setsJSON;
    std::vector<std::string> files;  // looked at for changes
    std::vector<Seen> seen;
  };
  static std::vector<Seen> look(const std::vector<std::string>& paths);
  Maps read() const;
  // Reads the maps when forced, never read, 30 s old, or when a look (due
  // once a second) finds a file changed.
  void refresh(bool force);
  // The maps in memory; a look that is due is asked of the checker thread.
  const Maps& nowLocked(std::unique_lock<std::mutex>& l);
  void checker(std::stop_token stop);

  std::mutex ioMu_;  // one refresh at a time; held while files are read
  std::mutex mu_;    // the rest; never held while files are read
  std::function<Env()> env_;
  std::function<Time()> now_;
  Time at_{};        // last read
  Time lookedAt_{};  // last look at the files
  std::optional<Maps> maps_;
  std::atomic<int> reads_ = 0;
  std::atomic<int> looks_ = 0;
  bool wanted_ = false;
  std::condition_variable_any cv_;
  std::jthread checker_;
};

// The automatic hook update at start, with its lines; then the hints for
// hook sets that are partly installed or outdated.
void UpdateHooksAtStart(const Env& env, HookCache& cache, std::FILE* out);

}  // namespace kelm::hooks
