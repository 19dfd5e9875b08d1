#pragma once
// A worker's own checkout: a git worktree of its repository on a branch of
// its own, or, for a folder outside git, a worktree of a private shadow
// repository that snapshots the folder. Everything here runs the git program.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"

namespace kelm::orch {

// What git printed and how it ended. On failure the output is trimmed and the
// error reads "git <first argument>: <its standard error>" when git said why.
struct GitOut {
  std::string out;
  std::optional<Error> err;
  bool truncated = false;  // git printed more than we keep
  explicit operator bool() const { return !err; }
};

// git with the location options, the fallback identity for "commit" and
// "merge" in a repository without one, and the arguments.
GitOut gitWith(const std::vector<std::string>& loc, const std::string& folder, const std::vector<std::string>& args);
// Whether git finds a committer address for the folder (or the environment has one).
bool hasIdentity(const std::string& folder);

struct MergeResult {
  bool Merged = false;
  std::vector<std::string> Conflicts;
  std::string Into;
  int64_t Commits = 0;
};
Json ToJSON(const MergeResult& m);

struct Worktree {
  std::string Repo;
  std::string Path;
  std::string Branch;
  std::string Base;
  std::string Dir;
  std::string ID;
  std::string Shadow;
  int64_t Snapshot = 0;

  std::string TreeID() const;
  std::string BaseKind() const;
  std::string BaseLine() const;

  // git in the repository (the shadow with the folder as work tree, for a shadow).
  GitOut repo(const std::vector<std::string>& args) const;

  // Status (git status --short) and the diff against the base, committed or not.
  Result<std::pair<std::string, std::string>> Changes(bool stat) const;
  Result<bool> Dirty() const;
  Result<> Commit(const std::string& message) const;
  // The result is filled as far as the merge got, also beside an error.
  std::pair<MergeResult, Result<>> Merge(bool squash) const;
  Result<> Remove(bool force, bool keepBranch) const;

  // Refuses a record whose values would reach git as something other than
  // what kelm writes: a base that is not a full commit hash, a branch not of
  // kelm's form.
  Result<> Check() const;
};

Json ToJSON(const Worktree& w);
Result<Worktree> WorktreeFromJSON(const Json& j);

// The refusal to snapshot a folder that is too big.
struct TooBigError {
  std::string Folder;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Error() const;
};

// Why no worktree was made; a too-big folder is told apart from the rest.
struct MakeError {
  kelm::Error error;
  std::optional<TooBigError> tooBig;
  MakeError(kelm::Error e) : error(std::move(e)) {}
  MakeError(TooBigError t) : error(t.Error()), tooBig(std::move(t)) {}
  const std::string& text() const { return error.message(); }
};

// The snapshot limits, unless any size is asked for.
constexpr int64_t maxSnapshotFiles = 20000;
constexpr int64_t maxSnapshotBytes = int64_t(2) << 30;

std::string WorktreesDir();
std::string ShadowsDir();

// Makes the worker's checkout starting from the folder.
std::expected<Worktree, MakeError> MakeWorktreeWith(const std::string& folder, const std::string& run,
                                                    const std::string& name, bool anySize);

// 20000 reads 20,000.
std::string count(int64_t n);
// 1023 B, 1.0 KiB, 2.0 GiB.
std::string Bytes(int64_t n);

// Lower-case letters, digits and dashes, beginning with a letter or digit,
// at most 64: the second half of a tree id.
bool validTreeName(std::string_view name);

namespace internal {
// The first n bytes of the SHA-256 of the text, in hex.
std::string shaHex(std::string_view text, std::size_t n);
// Copies the untracked files that the repository's .worktreeinclude names;
// the paths copied, relative to the checkout.
std::vector<std::string> copyIncluded(const std::string& repoDir, const std::string& worktreeDir);
// Copies them into the worktree and notes them in its own git folder, so that
// what kelm put there (an .env with secrets) is never taken for the worker's
// work: Commit and Dirty leave those paths out.
void includeCopies(const Worktree& w);
// The paths that includeCopies noted for the worktree.
std::vector<std::string> copiedFiles(const Worktree& w);
std::expected<Worktree, MakeError> makeShadowWorktree(const std::string& folder, const std::string& run,
                                                      const std::string& name, bool anySize);
// The folder's snapshotted ancestor (or itself) and its shadow repository.
std::pair<std::string, std::string> shadowFor(const std::string& folder);
// Files and bytes not yet in the shadow; files past every limit when git's
// list was cut short.
std::pair<int64_t, int64_t> untracked(const Worktree& w);
Result<> snapshot(const Worktree& w, bool alwaysCommit);
// The path with its links resolved, or as given when that fails.
std::string resolved(const std::string& p);
bool exists(const std::string& p);
// A worktree's folder: <worktrees>/<repo name>-<6 hex>/<run>-<name>.
std::string worktreePath(const std::string& repo, const std::string& run, const std::string& name);
// The checkout's folder that stands where the starting folder stands in the repository.
std::string workDir(const std::string& path, const std::string& repo, const std::string& folder);
// Whether the path is ShadowsDir()/<12 hex>/git, the only shadow kelm removes.
bool ownShadow(const std::string& shadow);
// The placeholder committer address of snapshots and of the fallback identity.
extern const char* const localAddress;
}  // namespace internal

}  // namespace kelm::orch
