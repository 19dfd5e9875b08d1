/*
 * Places copies of a run's files in the git repository around a worker's folder, and keeps a note
 * of each in the run's copies.jsonl. ProjectCopy picks the place, tests the path with copyBase,
 * writes, and then adds the note. removeCopies and restoreCopies start from those notes and pass
 * over any that copyBase refuses, so a path read from the notes is not acted on before that test.
 * The run folder's own file is the reference for both: a copy is removed when its bytes are the
 * same, and written back from that file when it is missing.
 */
#include "kelm/orch/copies.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/orch/fsat.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/orch/worktree.hpp"

namespace kelm::orch {

using internal::Fd;

namespace {

const char* const excludeComment = "# kelm: copies of workers' tasks, inside their worktree (kelm worker start)";

// Two dots in a row are refused anywhere, so "a..b.md" fails along with "../up.md". ProjectCopy
// and copyBase share this test, so a name accepted for writing is accepted again when its note is
// read.
bool relOK(const std::string& rel) {
  return !rel.empty() && !rel.starts_with("/") && rel.find("..") == std::string::npos;
}

// An empty answer stands for a failed git command as well as for one that printed nothing; the
// callers stop on both.
std::string gitAnswer(const std::string& folder, const std::vector<std::string>& args) {
  auto g = gitWith({"-C", folder}, folder, args);
  return g ? std::string(trim(g.out)) : std::string();
}

// Writes content at holder/elems... (the first element the base), making the
// folders 0700 on the way and never going through a link. With replace the
// file is written to a temporary sibling and renamed over what is there;
// without, a file already there is kept.
bool writeCopy(const std::string& holder, const std::vector<std::string>& elems, std::string_view content,
               bool replace) {
  Fd top(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok() || elems.empty()) return false;
  // For .kelm, run, sent, a.md this opens or makes the first three and returns the third.
  // Everything after it works relative to that descriptor, not to a path.
  Fd dir = internal::makeDirsAt(top.fd, std::vector<std::string>(elems.begin(), elems.end() - 1), 0700);
  if (!dir.ok()) return false;
  const std::string& name = elems.back();
  if (replace) {
    AtomicWrite how;
    how.mode = 0600;
    how.dir = dir.fd;
    // The temporary file sits in the target's own folder, so the rename stays within one file
    // system. The random part keeps two writers of the same name apart.
    how.temp_name = [&] { return "." + name + "." + random_hex(4) + ".tmp"; };
    return bool(write_file_atomic(name, content, how));
  }
  // O_EXCL fails on any existing name, a link included, so a file that appears after the caller's
  // own check is still kept.
  Fd f(::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.ok()) return false;
  bool ok = writeAll(f.fd, content) == 0;
  // A partial file left here would count as present in restoreCopies and as changed in
  // removeCopies, so neither would ever replace or remove it.
  if (!ok) ::unlinkat(dir.fd, name.c_str(), 0);
  return ok;
}

}  // namespace

// Only a whole ".." element leads out: "../x" is outside, while a folder named "..x" still counts
// as inside.
bool inside(const std::string& path, const std::string& folder) {
  auto rel = rel_path(internal::resolved(folder), internal::resolved(path));
  return rel && *rel != ".." && !rel->starts_with("../");
}

bool excludeKELM(const std::string& folder) {
  // In a linked worktree git names the exclude file shared with the main repository, so one entry
  // serves all worktrees. The answer may be relative to the folder git ran in.
  std::string path = gitAnswer(folder, {"rev-parse", "--git-path", "info/exclude"});
  if (path.empty()) return false;
  if (!path.starts_with("/")) path = join_path(folder, path);
  std::string text;
  if (auto r = read_file(path)) {
    text = *r;
  } else if (r.error().errnum() != ENOENT) {
    // Only a missing file counts as empty. After any other read error it is unknown whether the
    // entry is there, so nothing is appended.
    return false;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (trim(std::string_view(text).substr(start, nl - start)) == "/.kelm/") return true;
    start = nl + 1;
  }
  if (!make_dirs(dir_name(path), 0755)) return false;
  // Without this line feed the comment would be glued to an unfinished last pattern and change
  // what that pattern matches.
  std::string add = (!text.empty() && !text.ends_with("\n")) ? "\n" : "";
  add += std::string(excludeComment) + "\n/.kelm/\n";
  Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  return f.ok() && writeAll(f.fd, add) == 0;
}

std::string ProjectCopy(const std::string& workerFolder, const std::string& run, const std::string& rel,
                        std::string_view content) {
  if (workerFolder.empty() || !ValidRunID(run) || !relOK(rel)) return "";
  std::string top = gitAnswer(workerFolder, {"rev-parse", "--show-toplevel"});
  std::string gitDir = gitAnswer(workerFolder, {"rev-parse", "--absolute-git-dir"});
  if (top.empty() || gitDir.empty()) return "";
  std::string holder, base;
  // In a main working tree the git folder is <top>/.git, which git does not list as content. A
  // linked worktree has its git folder outside its top, so the copy goes to .kelm there and must
  // be excluded first, or it would show up as untracked.
  if (inside(gitDir, top)) {
    holder = gitDir, base = "kelm";
  } else {
    holder = top, base = ".kelm";
    if (!excludeKELM(workerFolder)) return "";
  }
  std::string copy = holder + "/" + base + "/" + run + "/" + rel;
  // The noted path must read back as one of ours (clean and of our form).
  if (!copyBase(copy, rel, run)) return "";
  std::vector<std::string> elems{base, run};
  for (auto& e : internal::splitPath(rel)) elems.push_back(std::move(e));
  if (!writeCopy(holder, elems, content, true)) return "";
  // Noted after the write, so a failed copy leaves no note behind.
  noteCopy(run, rel, copy);
  return copy;
}

// Appends without looking for an earlier note of the same path; readCopies drops the repeats.
// Invalid UTF-8 in a path is replaced, where the default handler would throw.
void noteCopy(const std::string& run, const std::string& rel, const std::string& copyPath) {
  std::string dir = RunDir(run);
  if (!makePrivateDir(dir)) return;
  std::string line = Json{{"path", copyPath}, {"rel", rel}}.dump(-1, ' ', false,
                                                                   nlohmann::detail::error_handler_t::replace) +
                     "\n";
  Fd f(::open((dir + "/copies.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (f.ok()) (void)writeAll(f.fd, line);
}

std::vector<copyNote> readCopies(const std::string& runFolder) {
  std::vector<copyNote> out;
  auto text = read_file(runFolder + "/copies.jsonl");
  if (!text) return out;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line = trim(std::string_view(*text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    auto j = Json::parse(line, nullptr, false);
    // A damaged or half-written line costs only itself; the notes after it are still read.
    if (j.is_discarded() || !j.is_object()) continue;
    auto p = j.find("path"), r = j.find("rel");
    if (p == j.end() || !p->is_string() || r == j.end() || !r->is_string()) continue;
    copyNote n{p->get<std::string>(), r->get<std::string>()};
    if (seen.insert(n.path).second) out.push_back(std::move(n));
  }
  return out;
}

// Works on the text alone and touches no file. For "/w/.kelm/r-0123abcd/sent/a.md" with rel
// "sent/a.md" the tail is "/r-0123abcd/sent/a.md", which leaves "/w/.kelm". A path that is nothing
// but the tail has no base and is refused.
std::optional<std::string> copyBase(const std::string& copyPath, const std::string& rel, const std::string& run) {
  if (!relOK(rel)) return std::nullopt;
  if (!copyPath.starts_with("/") || clean_path(copyPath) != copyPath) return std::nullopt;
  std::string tail = "/" + run + "/" + rel;
  if (!copyPath.ends_with(tail) || copyPath.size() == tail.size()) return std::nullopt;
  std::string base = copyPath.substr(0, copyPath.size() - tail.size());
  std::string name = base_name(base);
  // A plain "kelm" is an ordinary folder name, so it counts only directly under ".git".
  if (name == ".kelm" || (name == "kelm" && base_name(dir_name(base)) == ".git")) return base;
  return std::nullopt;
}

void removeCopies(const std::string& run, const std::string& runFolder) {
  for (const auto& n : readCopies(runFolder)) {
    auto base = copyBase(n.path, n.rel, run);
    if (!base) continue;
    auto own = read_file(runFolder + "/" + n.rel);
    // With no file of the run's own to compare against, the copy stays.
    if (!own) continue;
    // Down from the folder that holds the base, one element at a time and
    // never through a link, keeping each folder open to remove it later.
    Fd holder(::open(dir_name(*base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!holder.ok()) continue;
    std::vector<std::string> elems{base_name(*base), run};
    for (auto& e : internal::splitPath(n.rel)) elems.push_back(std::move(e));
    std::vector<Fd> dirs;
    dirs.push_back(std::move(holder));
    bool walked = true;
    // After the loop dirs[i] is the open folder that holds elems[i], so the last one holds the
    // file itself.
    for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
      Fd next = internal::openDirAt(dirs.back().fd, elems[i]);
      if (!next.ok()) {
        walked = false;
        break;
      }
      dirs.push_back(std::move(next));
    }
    if (!walked) continue;
    const std::string& file = elems.back();
    // O_NONBLOCK keeps the open from waiting on a named pipe put in the copy's place; the fstat
    // then turns away whatever is not a regular file.
    Fd f(::openat(dirs.back().fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.ok()) continue;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto copy = internal::readAll(f.fd);
    if (!copy || *copy != *own) continue;  // a copy the worker changed stays
    if (::unlinkat(dirs.back().fd, file.c_str(), 0) != 0) continue;
    // Up again: each folder the copy leaves empty, the base the last.
    for (std::size_t i = elems.size() - 1; i-- > 0;) {
      dirs.pop_back();
      if (::unlinkat(dirs.back().fd, elems[i].c_str(), AT_REMOVEDIR) != 0) break;
    }
  }
}

void restoreCopies(const std::string& run) {
  for (const auto& n : readCopies(RunDir(run))) {
    auto base = copyBase(n.path, n.rel, run);
    if (!base) continue;
    struct stat st {};
    // lstat also sees a dangling link, so anything at the path blocks the restore. ENOENT covers
    // missing parent folders too, which writeCopy makes again.
    if (::lstat(n.path.c_str(), &st) == 0 || errno != ENOENT) continue;
    std::string holder = dir_name(*base);
    if (::stat(holder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto own = read_file(RunDir(run) + "/" + n.rel);
    if (!own) continue;
    // The entry is checked again before writing, as the exclude file may have changed since the
    // copy was first made.
    if (base_name(*base) == ".kelm" && !excludeKELM(holder)) continue;
    std::vector<std::string> elems{base_name(*base), run};
    for (auto& e : internal::splitPath(n.rel)) elems.push_back(std::move(e));
    (void)writeCopy(holder, elems, *own, false);
  }
}

}  // namespace kelm::orch
