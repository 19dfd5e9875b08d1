/*
 * Makes a worker's checkout, reads and commits its changes, merges its branch back and removes it,
 * all by running git as a child process. MakeWorktreeWith fills a Worktree record, or hands over
 * to makeShadowWorktree when git finds no repository for the folder. The record can be stored as
 * JSON and read back later, so the methods that read, change, merge or remove a checkout run Check
 * before its values reach git's command line. Commands go through gitWith, and Worktree::repo aims
 * them at the repository or its shadow. The lasting state is on disk: the checkout, its branch,
 * the list of copied files and the shadow repository.
 */
#include "kelm/orch/worktree.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/home/home.hpp"
#include "kelm/base/jsonfields.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::orch {

using fields::get;
using fields::put;

namespace {

// Upper-case digits do not pass, and an empty text does, so callers test the length as well.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

namespace internal {

const char* const localAddress = "kelm@localhost.invalid";

std::string resolved(const std::string& p) {
  std::error_code ec;
  // The error_code form reports a missing folder through ec instead of throwing, which lets the
  // path be returned as it was given.
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c.string();
}

namespace {
// The worktree's own git folder (not the repository's common one), which
// goes when the worktree is removed.
std::string copiesRecord(const Worktree& w) {
  // Git is asked because a linked worktree has a .git file, not a folder, that points into the
  // repository's own git folder.
  auto g = gitWith({"-C", w.Path}, w.Path, {"rev-parse", "--absolute-git-dir"});
  return g && !g.out.empty() ? g.out + "/kelm-copied" : "";
}
}  // namespace

void includeCopies(const Worktree& w) {
  auto copied = copyIncluded(w.Repo, w.Path);
  if (copied.empty()) return;
  std::string record = copiesRecord(w), text;
  // A NUL ends each path since no path can contain one, so names with spaces or line breaks come
  // back whole.
  for (const auto& p : copied) text += p + '\0';
  if (!record.empty()) (void)write_file_atomic(record, text, 0600);
}

std::vector<std::string> copiedFiles(const Worktree& w) {
  std::vector<std::string> out;
  std::string record = copiesRecord(w);
  // A worktree with no record, or one that cannot be read, counts as having no copied files.
  std::string text = record.empty() ? "" : read_file(record).value_or("");
  // For "a", NUL, "b", NUL the pieces are cut at 0 and 2, and the loop ends at 4. A last path
  // without its NUL is still taken, and empty pieces are dropped.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool exists(const std::string& p) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  return ::stat(p.c_str(), &st) == 0;
}

std::string worktreePath(const std::string& repo, const std::string& run, const std::string& name) {
  // The hash of the full path keeps two repositories with the same last folder name apart. Workers
  // of one repository share the parent folder.
  return WorktreesDir() + "/" + base_name(repo) + "-" + shaHex(repo, 3) + "/" + run + "-" + name;
}

std::string workDir(const std::string& path, const std::string& repo, const std::string& folder) {
  // Both sides are resolved first, or a folder reached through a link would seem to lie outside
  // its repository. With repo /r and folder /r/src the result is path + "/src".
  auto rel = rel_path(resolved(repo), resolved(folder));
  if (!rel || rel->empty() || *rel == "." || rel->starts_with("..")) return path;
  return join_path(path, *rel);
}

// Only a folder of the form kelm makes itself is ever removed: a record from
// elsewhere could name any folder with a "git" inside it.
bool ownShadow(const std::string& shadow) {
  std::string shadows = ShadowsDir() + "/";
  std::string_view s = shadow;
  // The 16 characters are 12 hex digits and "/git". The exact length and the hex test together
  // leave no room for ".." or a further folder.
  return s.size() == shadows.size() + 16 && s.starts_with(shadows) && s.ends_with("/git") &&
         isHex(s.substr(shadows.size(), 12));
}

}  // namespace internal

using internal::resolved;
using internal::workDir;
using internal::worktreePath;

namespace {

// Differs from localAddress, so a worker's commits can be told from those made under the fallback
// identity.
const char* const workerAddress = "worker@kelm.localhost.invalid";
// A snapshot of a large folder or a merge of a large branch takes a while;
// a git that hangs must still not hold its caller for ever.
constexpr std::chrono::minutes gitTimeout{5};
// Diffs are cut at 2 MiB by their readers; this bounds what git may print.
constexpr std::size_t gitOutputLimit = 64 << 20;

// Leading blanks stay, because the first line of git status --short may begin with one, as in " M
// README".
std::string trimTrailingLineBreaks(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string localClock(int64_t unixMillis) {
  // Whole seconds are enough for the text, so the milliseconds are dropped.
  time_t secs = time_t(unixMillis / 1000);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// --- git ------------------------------------------------------------------

GitOut gitWith(const std::vector<std::string>& loc, const std::string& folder, const std::vector<std::string>& args) {
  GitOut g;
  if (args.empty()) {
    g.err = Error("git: no arguments");
    return g;
  }
  RunOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), loc.begin(), loc.end());
  // The -c options must stand before the subcommand. Worktree::Commit passes its own identity with
  // "-c" as first argument, so it does not match here. hasIdentity calls back into gitWith with
  // "config", which does not match either, so the two do not recurse further.
  if ((args[0] == "commit" || args[0] == "merge") && !hasIdentity(folder))
    o.argv.insert(o.argv.end(), {"-c", "user.name=kelm", "-c", std::string("user.email=") + internal::localAddress});
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Nothing here may stop to ask for a password: git has no one to ask.
  o.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  o.timeout = gitTimeout;
  o.max_output = gitOutputLimit;
  auto r = run(o);
  if (!r) {
    g.err = r.error();
    return g;
  }
  g.truncated = r->truncated;
  // Successful output loses its trailing line breaks only, while failed output is trimmed at both
  // ends.
  if (r->ok()) {
    g.out = trimTrailingLineBreaks(std::move(r->out));
    return g;
  }
  g.out = std::string(trim(r->out));
  std::string err(trim(r->err));
  // After a timeout whatever git had printed so far does not explain the end, so the status text
  // is used, as it is when git said nothing.
  if (!err.empty() && !r->timed_out) g.err = Error("git " + args[0] + ": " + err);
  else g.err = Error(status_text(*r));
  return g;
}

bool hasIdentity(const std::string& folder) {
  // A variable that is set but empty does not count as an identity.
  for (const char* v : {"GIT_COMMITTER_EMAIL", "EMAIL"})
    if (const char* e = std::getenv(v); e && *e) return true;
  // git config exits with an error when the key is not set, which gives false here just as an
  // empty value does.
  auto g = gitWith({"-C", folder}, folder, {"config", "user.email"});
  return g && !trim(g.out).empty();
}

GitOut Worktree::repo(const std::vector<std::string>& args) const {
  // The shadow's git folder lies apart from the user's folder, so both must be named for git to
  // work on that folder.
  if (!Shadow.empty()) return gitWith({"--git-dir=" + Shadow, "--work-tree=" + Repo}, Repo, args);
  return gitWith({"-C", Repo}, Repo, args);
}

// --- records --------------------------------------------------------------

Json ToJSON(const MergeResult& m) {
  Json j{{"merged", m.Merged}};
  if (!m.Conflicts.empty()) j["conflicts"] = m.Conflicts;
  j["into"] = m.Into;
  j["commits"] = m.Commits;
  return j;
}

std::string Worktree::TreeID() const {
  if (!ID.empty()) return ID;
  // Without a stored id it is read off the branch: "kelm/r-0123abcd/alice" gives
  // "r-0123abcd/alice", 5 being the length of "kelm/".
  return Branch.starts_with("kelm/") ? Branch.substr(5) : Branch;
}

std::string Worktree::BaseKind() const { return Shadow.empty() ? "commit" : "snapshot"; }

std::string Worktree::BaseLine() const {
  if (!Shadow.empty())
    return "from kelm's snapshot of " + Repo + " at " + localClock(Snapshot) + " (not a git repository)";
  return "from commit " + Base.substr(0, 8);
}

bool validTreeName(std::string_view name) {
  // A leading dash could be read as an option. As neither a slash nor a dot is allowed, a name
  // also stays a single part of a path and of a branch.
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<> Worktree::Check() const {
  // 40 hex digits make a SHA-1 commit hash and 64 a SHA-256 one. A short hash or a branch name is
  // refused.
  if (!((Base.size() == 40 || Base.size() == 64) && isHex(Base)))
    return fail("the worktree record is not kelm's: its base " + quote(Base) + " is not a full commit hash");
  std::string_view b = Branch;
  // In "kelm/r-0123abcd/alice" the run id takes places 5 to 14, the slash is at 15 and the name
  // starts at 16. The size test comes first, so that b[15] exists and the name is not empty.
  bool kelmBranch = b.starts_with("kelm/") && b.size() > 16 && ValidRunID(b.substr(5, 10)) && b[15] == '/' &&
                    validTreeName(b.substr(16));
  // The branch and the tree id are made together: "kelm/" + the id.
  if (!kelmBranch || (!ID.empty() && Branch != "kelm/" + ID))
    return fail("the worktree record is not kelm's: its branch " + quote(Branch) + " is not kelm's");
  // A folder that begins with a dash could be taken for an option when it is passed to git.
  for (const auto* p : {&Repo, &Path})
    if (p->empty() || p->starts_with("-"))
      return fail("the worktree record is not kelm's: the folder " + quote(*p) + " is not one");
  return {};
}

Json ToJSON(const Worktree& w) {
  Json j{{"repo", w.Repo}, {"path", w.Path}, {"branch", w.Branch}, {"base", w.Base}, {"dir", w.Dir}};
  put(j, "id", w.ID);
  put(j, "shadow", w.Shadow);
  put(j, "snapshot", w.Snapshot);
  return j;
}

// Tests the types only. Whether the values have the form kelm writes is left to Check, which runs
// when the record is used.
Result<Worktree> WorktreeFromJSON(const Json& j) {
  if (!j.is_object()) return fail("worktree: not an object");
  Worktree w;
  bool ok = get(j, "repo", w.Repo) && get(j, "path", w.Path) && get(j, "branch", w.Branch) &&
            get(j, "base", w.Base) && get(j, "dir", w.Dir) && get(j, "id", w.ID) && get(j, "shadow", w.Shadow) &&
            get(j, "snapshot", w.Snapshot);
  if (!ok) return fail("worktree: a field of the wrong type");
  return w;
}

std::string TooBigError::Error() const {
  // Inside this struct the name Bytes means the field, so the function needs its namespace.
  return Folder + " is not in a git repository, so kelm would snapshot it to make the worktree: that is " +
         count(Files) + " files, " + orch::Bytes(this->Bytes) + ", more than the " + count(maxSnapshotFiles) +
         " files or " + orch::Bytes(maxSnapshotBytes) +
         " it takes unasked. Start in a smaller folder, leave things out with a .gitignore there, or add --any-size";
}

std::string count(int64_t n) {
  // Negating the lowest int64_t would overflow, so 1 is added before the negation and again after
  // it: -5 becomes 4, then 5.
  uint64_t u = n < 0 ? uint64_t(-(n + 1)) + 1 : uint64_t(n);
  std::string digits = std::to_string(u);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 1234567 before the 2 (six
    // left) and before the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string Bytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  // The value starts in KiB and moves up a unit for each further 1024, stopping at TiB, so larger
  // sizes show as thousands of TiB. 1536 gives 1.5 KiB.
  double v = double(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) v /= 1024, ++u;
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string WorktreesDir() { return home::Dir() + "/worktrees"; }
std::string ShadowsDir() { return home::Dir() + "/shadow"; }

std::string internal::shaHex(std::string_view text, std::size_t n) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  // Each byte gives two hex digits, so n = 3 makes 6 and n = 6 makes 12. n is held to the digest's
  // 32 bytes.
  return hex(std::string_view(reinterpret_cast<const char*>(d), std::min<std::size_t>(n, sizeof d)));
}

// --- making ---------------------------------------------------------------

std::expected<Worktree, MakeError> MakeWorktreeWith(const std::string& folder, const std::string& run,
                                                    const std::string& name, bool anySize) {
  // The run id and the name become parts of a path and of a branch, so both are tested before
  // anything is made.
  if (!ValidRunID(run)) return std::unexpected(MakeError(Error("bad run id " + quote(run))));
  if (!validTreeName(name)) return std::unexpected(MakeError(Error("bad worker name " + quote(name))));
  auto top = gitWith({"-C", folder}, folder, {"rev-parse", "--show-toplevel"});
  // A folder that does not exist comes this way too, since git fails in it as well.
  if (!top || top.out.empty()) return internal::makeShadowWorktree(folder, run, name, anySize);
  Worktree w;
  w.Repo = top.out;
  // The hash is fetched once and used both to start the branch and as Base, so the two agree even
  // if the repository gets a commit in between.
  auto head = gitWith({"-C", w.Repo}, w.Repo, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(MakeError(Error::wrap("the repository has no commit to start from", *head.err)));
  w.Path = worktreePath(w.Repo, run, name);
  w.Branch = "kelm/" + run + "/" + name;
  if (auto r = makePrivateDir(dir_name(w.Path)); !r) return std::unexpected(MakeError(r.error()));
  if (auto g = gitWith({"-C", w.Repo}, w.Repo, {"worktree", "add", "-b", w.Branch, w.Path, head.out}); !g)
    return std::unexpected(MakeError(*g.err));
  w.Base = head.out;
  w.ID = run + "/" + name;
  w.Dir = workDir(w.Path, w.Repo, folder);
  // Must follow "worktree add": the copies go into the checkout, and their list into the git
  // folder that the command creates.
  internal::includeCopies(w);
  return w;
}

// --- reading and changing -------------------------------------------------

Result<std::pair<std::string, std::string>> Worktree::Changes(bool stat) const {
  if (auto c = Check(); !c) return fail(c.error());
  auto st = gitWith({"-C", Path}, Path, {"status", "--short"});
  if (!st) return fail(*st.err);
  // diff with a single commit compares it with the files on disk, so it shows both committed and
  // uncommitted edits. Untracked files appear in the status alone.
  std::vector<std::string> args{"diff", Base};
  if (stat) args.push_back("--stat");
  auto d = gitWith({"-C", Path}, Path, args);
  if (!d) return fail(*d.err);
  return std::pair{std::move(st.out), std::move(d.out)};
}

namespace {
// The whole checkout but the files kelm copied into it, as pathspecs.
std::vector<std::string> withoutCopies(const Worktree& w, std::vector<std::string> args) {
  auto copies = internal::copiedFiles(w);
  if (copies.empty()) return args;
  // "." takes in the whole checkout, then each copy is excluded. "top" counts the path from the
  // checkout's root, and "literal" makes a * or [ in a file name stand for itself.
  args.insert(args.end(), {"--", "."});
  for (const auto& p : copies) args.push_back(":(top,literal,exclude)" + p);
  return args;
}
}  // namespace

Result<bool> Worktree::Dirty() const {
  if (auto c = Check(); !c) return fail(c.error());
  auto g = gitWith({"-C", Path}, Path, withoutCopies(*this, {"status", "--porcelain"}));
  if (!g) return fail(*g.err);
  return !g.out.empty();
}

Result<> Worktree::Commit(const std::string& message) const {
  if (auto c = Check(); !c) return c;
  if (auto g = gitWith({"-C", Path}, Path, withoutCopies(*this, {"add", "-A"})); !g) return fail(*g.err);
  // The identity given here wins over the configured one, so the log shows the worker's commits as
  // such. With nothing staged git commit fails, and its error is returned.
  auto g = gitWith({"-C", Path}, Path,
                   {"-c", "user.name=kelm worker", "-c", std::string("user.email=") + workerAddress, "commit", "-q",
                    "-m", message});
  if (!g) return fail(*g.err);
  return {};
}

std::pair<MergeResult, Result<>> Worktree::Merge(bool squash) const {
  MergeResult m;
  if (auto c = Check(); !c) return {m, c};
  auto head = repo({"rev-parse", "--abbrev-ref", "HEAD"});
  m.Into = Shadow.empty() ? (head ? head.out : "") : Repo;
  // Counted before merging, because after a real merge the branch has nothing left that HEAD
  // lacks.
  auto n = repo({"rev-list", "--count", "HEAD.." + Branch});
  std::string_view digits = trim(n.out);
  int64_t commits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    commits = commits * 10 + (c - '0');
  }
  m.Commits = commits;
  if (m.Commits == 0) return {m, fail(Branch + " has no commits that " + m.Into + " does not have")};
  // --squash stages the result and makes no commit. --no-ff makes a merge commit even where HEAD
  // could simply move forward, and --no-edit keeps git from opening an editor.
  auto g = squash ? repo({"merge", "--squash", Branch}) : repo({"merge", "--no-ff", "--no-edit", Branch});
  if (g) {
    m.Merged = true;
    return {m, {}};
  }
  // The unmerged paths are read before the merge is undone, since undoing it clears them from the
  // index.
  auto u = repo({"diff", "--name-only", "--diff-filter=U"});
  for (std::size_t start = 0; start < u.out.size();) {
    std::size_t nl = u.out.find('\n', start);
    if (nl == std::string::npos) nl = u.out.size();
    std::string line(trim(std::string_view(u.out).substr(start, nl - start)));
    if (!line.empty()) m.Conflicts.push_back(line);
    start = nl + 1;
  }
  // Without unmerged paths the failure was not a conflict, so git's own error is passed on. A
  // conflict is undone below: a squash leaves no merge in progress to abort, so it needs reset
  // --merge.
  if (m.Conflicts.empty()) return {m, fail(*g.err)};
  (void)(squash ? repo({"reset", "--merge"}) : repo({"merge", "--abort"}));
  // A conflict that was undone is not an error, so callers must look at Merged and Conflicts too.
  return {m, {}};
}

Result<> Worktree::Remove(bool force, bool keepBranch) const {
  if (auto c = Check(); !c) return c;
  // git refuses to delete a branch that is not merged only after the
  // worktree went, which would leave a record of a worktree that is gone and
  // a removal that can never be done again: ask before touching anything.
  if (!force && !keepBranch) {
    // A squash merge does not make the branch an ancestor of HEAD, so removing the branch after
    // one takes force.
    auto merged = repo({"merge-base", "--is-ancestor", Branch, "HEAD"});
    if (!merged) return fail("git branch: error: the branch '" + Branch + "' is not fully merged");
  }
  if (internal::exists(Path)) {
    std::vector<std::string> args{"worktree", "remove"};
    // Without --force git keeps a worktree that has modified or untracked files.
    if (force) args.push_back("--force");
    args.push_back(Path);
    if (auto g = repo(args); !g) return fail(*g.err);
  } else if (auto g = repo({"worktree", "prune"}); !g) {
    // A folder deleted by hand: git only has to forget it.
    return fail(*g.err);
  }
  if (keepBranch) return {};
  // Comes after the worktree went, because git does not delete a branch that is checked out in
  // one.
  if (auto g = repo({"branch", force ? "-D" : "-d", Branch}); !g) return fail(*g.err);
  if (Shadow.empty()) return {};
  auto list = repo({"worktree", "list", "--porcelain"});
  if (!list) return {};
  int trees = 0;
  for (std::size_t start = 0; start < list.out.size();) {
    std::size_t nl = list.out.find('\n', start);
    if (nl == std::string::npos) nl = list.out.size();
    // Each entry of the porcelain list opens with a "worktree " line. The shadow repository itself
    // is one entry, so a count of 1 means that no checkout is left.
    if (std::string_view(list.out).substr(start, nl - start).starts_with("worktree ")) ++trees;
    start = nl + 1;
  }
  // A branch another removal kept still lives in the shadow: it stays too.
  auto kept = repo({"for-each-ref", "--format=%(refname)", "refs/heads/kelm/"});
  // If the branches could not be listed the shadow stays, since it may hold work that is nowhere
  // else.
  if (trees <= 1 && kept && kept.out.empty() && internal::ownShadow(Shadow)) {
    std::error_code ec;
    // Takes the whole <12 hex> folder, not just the "git" inside it.
    std::filesystem::remove_all(dir_name(Shadow), ec);
  }
  return {};
}

}  // namespace kelm::orch
