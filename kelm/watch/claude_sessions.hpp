#pragma once
// The Claude Code session a terminal's agent writes: found through the
// terminal's foreground processes and Claude Code's per-process session
// files, both read through short caches shared by every caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/watch/extras.hpp"

namespace kelm::watch {

// Claude Code's ids: session and agent ids as file names may hold them.
bool validClaudeID(std::string_view id);
// The most of a metadata or session file read.
inline constexpr std::size_t kMetaLimit = 64 << 10;

class ClaudeSessions {
 public:
  using ProcsOf = std::function<std::vector<Proc>(const std::string& tty)>;
  explicit ClaudeSessions(ProcsOf procs);

  // The terminal's foreground processes, read again after 5 s.
  std::vector<Proc> procs(const std::string& tty);
  // A session file, read again once its time or size changed; mtime is set
  // to its time when it could be read.
  std::optional<claudeSessionFile> read(const std::string& path, std::filesystem::file_time_type* mtime = nullptr);
  // The id and folder of the session the terminal's agent writes in one of
  // the Claude folders (the newest file wins); empty when none is found.
  std::pair<std::string, std::string> of(const std::string& tty, std::vector<std::string> dirs);

 private:
  ProcsOf procsOf_;
  std::mutex mu_;
  struct fgEntry {
    std::vector<Proc> procs;
    std::chrono::system_clock::time_point at;
  };
  std::map<std::string, fgEntry> fgProcs_;
  struct sessEntry {
    std::filesystem::file_time_type mtime;
    uintmax_t size = 0;
    claudeSessionFile file;
    bool valid = false;
  };
  std::map<std::string, sessEntry> sessions_;
};

}  // namespace kelm::watch
