#pragma once
// The status and diff of a git checkout, read through the git program and
// parsed into the records clients show. Every command here only reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::gitview {

using Deadline = std::chrono::steady_clock::time_point;

// "not in a git checkout": git said the folder is no repository.
const Error& ErrNotCheckout();

struct StatusFile {
  std::string path, from, staged, unstaged;
  bool untracked = false, conflict = false;
};

struct StatusRecord {
  std::string root, cwd, branch;
  bool detached = false;
  std::string upstream;
  int64_t ahead = 0, behind = 0;
  std::string head;
  std::vector<StatusFile> files;
  bool truncated = false;
};

struct Line {
  std::string kind;  // "add", "del" or "context"
  int64_t old = 0, now = 0;
  std::string text;
};

struct Hunk {
  std::string header;
  int64_t oldStart = 0, oldLines = 0, newStart = 0, newLines = 0;
  std::vector<Line> lines;
};

struct DiffFile {
  std::string path, from, status;
  bool binary = false;
  int64_t additions = 0, deletions = 0;
  std::vector<Hunk> hunks;
  bool truncated = false;
  std::string hidden;  // "binary", "secret" or "large"
};

struct DiffRecord {
  std::string root, cwd;
  bool staged = false;
  std::vector<DiffFile> files;
  bool truncated = false;
};

Json ToJSON(const StatusFile& f);
Json ToJSON(const StatusRecord& s);
Json ToJSON(const DiffFile& f);
Json ToJSON(const DiffRecord& d);

// For an untracked path relative to the top: (text, hidden reason).
using Untracked = std::function<std::pair<std::string, std::string>(const std::string& rel)>;

struct RunOutput {
  std::string out;
  bool cut = false;
};

class Git {
 public:
  std::string Bin;                      // "" means "git"
  std::chrono::milliseconds Timeout{};  // zero means 10 s

  Result<RunOutput> run(Deadline deadline, const std::string& folder, std::size_t limit,
                        const std::vector<std::string>& args) const;
  // The checkout's top for a folder, "" when it is in none or git fails.
  std::string Root(Deadline deadline, const std::string& folder) const;
  Result<StatusRecord> Status(Deadline deadline, const std::string& top) const;
  Result<DiffRecord> Diff(Deadline deadline, const std::string& top, bool staged, const std::string& path,
                          const Untracked& untracked) const;
};

StatusRecord ParseStatus(std::string_view out);
// The files of a unified diff, and whether the parser stopped at a limit.
std::pair<std::vector<DiffFile>, bool> ParseDiff(std::string_view text);
DiffFile AddedFile(const std::string& path, std::string_view text, const std::string& hidden);

namespace internal {
Hunk parseHunkHeader(std::string_view line);
std::string diffPath(std::string_view rest, std::string_view prefix);
std::pair<std::string, std::string> gitHeaderPaths(std::string_view rest);
std::string unquote(std::string_view s);
}  // namespace internal

// A path filter relative to the top in cleaned form; none when it climbs out,
// is absolute or is not clean.
std::optional<std::string> cleanRel(std::string_view p);

}  // namespace kelm::gitview
