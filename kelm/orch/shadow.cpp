// Worktrees of folders outside git: a private repository under the kelm home
// whose work tree is the folder itself, with a snapshot commit of the folder
// as the worker's base. Merging into it writes the worker's changes back.

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/worktree.hpp"

namespace kelm::orch::internal {

namespace {

// Within a process, two workers started on one folder at once must not both
// make its shadow.
std::mutex shadowMu;

// Git reads these patterns from the shadow's info/exclude, so they hold both for the count in
// untracked and for the staging in snapshot. A pattern ending in a slash matches folders only, and
// /.kelm/ only at the top of the work tree.
const char* const excludeText =
    "# kelm leaves these out of a snapshot (internal/orch/shadow)\n"
    ".git/\n/.kelm/\nnode_modules/\ntarget/\n.build/\nDerivedData/\n__pycache__/\n.venv/\ndist/\nbuild/\n"
    ".next/\n.turbo/\n*.o\n*.a\n.DS_Store\n";

// The path hangs on the exact spelling of the folder, so makeShadowWorktree resolves the path
// before asking for it.
std::string shadowOf(const std::string& folder) { return ShadowsDir() + "/" + shaHex(folder, 6) + "/git"; }

// RFC 3339 in local time with the zone's offset, to the second.
std::string localRFC3339(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that it is printed once: an offset of -12600 s gives 3 h and
  // 1800 s, shown as -03:30.
  off = std::labs(off);
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

// Climbs from the folder to the nearest one, itself included, whose shadow has a HEAD, and returns
// that work tree with its git folder. With a shadow for /a, a worker in /a/b/c shares it. When
// none is found, the pair names the folder itself and a shadow still to be made.
std::pair<std::string, std::string> shadowFor(const std::string& folder) {
  std::string p = folder;
  while (true) {
    std::string s = shadowOf(p);
    if (exists(s + "/HEAD")) return {p, s};
    if (p == "/" || p == "." || p.empty()) break;
    std::string up = dir_name(p);
    if (up == p) break;
    p = up;
  }
  return {folder, shadowOf(folder)};
}

// Counts what the next snapshot would newly take in: files neither in the index nor excluded.
// Names come NUL-separated, so one holding a newline stays whole. Being read with lstat, a symlink
// counts as a file but adds no bytes.
std::pair<int64_t, int64_t> untracked(const Worktree& w) {
  auto g = w.repo({"ls-files", "-z", "--others", "--exclude-standard"});
  int64_t files = 0, bytes = 0;
  std::string_view out = g.out;
  while (!out.empty()) {
    std::size_t z = out.find('\0');
    std::string_view name = out.substr(0, z);
    out = z == std::string_view::npos ? std::string_view() : out.substr(z + 1);
    if (name.empty()) continue;
    ++files;
    struct stat st {};
    if (::lstat((w.Repo + "/" + std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += st.st_size;
  }
  // A list cut short counts as more than any folder we take unasked.
  if (g.truncated) files = std::max(files, maxSnapshotFiles + 1);
  return {files, bytes};
}

// Stages the whole folder, deletions included, and commits it. The quiet diff succeeds when
// nothing is staged, so HEAD then stays at the earlier snapshot unless alwaysCommit is set.
Result<> snapshot(const Worktree& w, bool alwaysCommit) {
  if (auto g = w.repo({"add", "-A"}); !g) return fail(*g.err);
  if (!alwaysCommit && w.repo({"diff", "--cached", "--quiet"})) return {};
  // The identity is given on the command line, so the commit does not need a configured git user.
  // An empty folder still gets a commit through --allow-empty.
  auto g = w.repo({"-c", "user.name=kelm", "-c", std::string("user.email=") + localAddress, "commit", "-q",
                   "--allow-empty", "--no-verify", "-m",
                   "kelm snapshot " + localRFC3339(std::chrono::system_clock::now())});
  if (!g) return fail(*g.err);
  return {};
}

std::expected<Worktree, MakeError> makeShadowWorktree(const std::string& given, const std::string& run,
                                                      const std::string& name, bool anySize) {
  std::string folder = resolved(given);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(MakeError(Error("no folder " + folder)));
  // Held until return, so the test for HEAD and the init that follows act as one step.
  std::lock_guard lock(shadowMu);
  Worktree w;
  std::tie(w.Repo, w.Shadow) = shadowFor(folder);
  w.ID = run + "/" + name;
  bool isNew = !exists(w.Shadow + "/HEAD");
  std::string shadowHome = dir_name(w.Shadow);
  // Only a shadow this attempt made goes again when the attempt fails.
  auto failWith = [&](MakeError e) -> std::expected<Worktree, MakeError> {
    if (isNew) {
      std::error_code ec;
      std::filesystem::remove_all(shadowHome, ec);
    }
    return std::unexpected(std::move(e));
  };
  if (isNew) {
    if (auto r = makePrivateDir(shadowHome); !r) return std::unexpected(MakeError(r.error()));
    // A bare init puts the repository's files straight into w.Shadow. Turning core.bare off
    // afterwards lets it work with the folder as its work tree.
    if (auto g = gitWith({"-C", shadowHome}, shadowHome, {"init", "-q", "--bare", "-b", "main", w.Shadow}); !g)
      return failWith(*g.err);
    (void)w.repo({"config", "core.bare", "false"});
    // The excludes must be in place before untracked and snapshot run, or build output would be
    // counted and committed.
    if (makePrivateDir(w.Shadow + "/info")) {
      (void)write_file_atomic(w.Shadow + "/info/exclude", excludeText, 0600);
      (void)write_file_atomic(shadowHome + "/folder", w.Repo + "\n", 0600);
    }
  }
  // Checked before the snapshot, which would copy the content into the shadow. In an existing
  // shadow only files not yet in its index count; a folder exactly at a limit passes.
  if (!anySize) {
    auto [files, bytes] = untracked(w);
    if (files > maxSnapshotFiles || bytes > maxSnapshotBytes) return failWith(TooBigError{w.Repo, files, bytes});
  }
  // A new shadow has no commit yet, and the rev-parse below needs one, so isNew forces it.
  if (auto r = snapshot(w, isNew); !r) return failWith(Error::wrap("could not snapshot " + w.Repo, r.error()));
  auto head = w.repo({"rev-parse", "HEAD"});
  if (!head) return failWith(*head.err);
  w.Base = head.out;
  // Committer time in seconds, stored as milliseconds; output that is not wholly a number leaves
  // Snapshot as it was. When nothing had changed, this is the time of the earlier commit.
  if (auto t = w.repo({"log", "-1", "--format=%ct", "HEAD"})) {
    std::string_view s = trim(t.out);
    char* end = nullptr;
    std::string text(s);
    long long secs = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0') w.Snapshot = secs * 1000;
  }
  w.Path = worktreePath(w.Repo, run, name);
  w.Branch = "kelm/" + run + "/" + name;
  w.Dir = w.Path;
  if (auto r = makePrivateDir(dir_name(w.Path)); !r) return failWith(r.error());
  if (auto g = w.repo({"worktree", "add", "-q", "-b", w.Branch, w.Path, w.Base}); !g) return failWith(*g.err);
  // Worked out from the folder asked for, since w.Repo may be a folder above it.
  w.Dir = workDir(w.Path, w.Repo, folder);
  includeCopies(w);
  return w;
}

}  // namespace kelm::orch::internal
