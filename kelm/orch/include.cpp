// Copying the untracked files a repository's .worktreeinclude names (an .env,
// say) into a new checkout. The names come from the repository, which may be
// anyone's: nothing is read or written through a symbolic link at either end,
// so a link cannot send a key file into the checkout or a copy out of it.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelm/base/format.hpp"
#include "kelm/orch/fsat.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/orch/worktree.hpp"

namespace kelm::orch::internal {

namespace {

constexpr std::size_t maxIncludeLine = 64 << 10;

bool hasMeta(const std::string& e) { return e.find_first_of("*?[\\") != std::string::npos; }

// Brackets that open and close, and no escape at the end: a pattern of the
// standard syntax. Anything else matches nothing.
bool wellFormed(const std::string& e) {
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i] == '\\') {
      if (++i >= e.size()) return false;
    } else if (e[i] == '[') {
      std::size_t j = i + 1;
      if (j < e.size() && (e[j] == '^' || e[j] == '!')) ++j;
      if (j < e.size() && e[j] == ']') ++j;
      while (j < e.size() && e[j] != ']') {
        if (e[j] == '\\') ++j;
        ++j;
      }
      if (j >= e.size()) return false;
      i = j;
    }
  }
  return true;
}

// Copies one regular file from (dir, name) to rel under the checkout; never
// replaces what is there and never follows a link on the way. Whether a copy
// was made (even one cut short: its file is kelm's, not the worker's).
bool copyFile(int srcDir, const std::string& name, int dstRoot, const std::vector<std::string>& rel) {
  Fd src(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.ok()) return false;
  struct stat st {};
  if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd dir = makeDirsAt(dstRoot, std::vector<std::string>(rel.begin(), rel.end() - 1), 0755);
  if (!dir.ok()) return false;
  Fd dst(::openat(dir.fd, rel.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  st.st_mode & 0777));
  if (!dst.ok()) return false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(src.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (writeAll(dst.fd, std::string_view(buf, std::size_t(n))) != 0) break;
  }
  return true;
}

// Walks the pattern's elements from dir, each a literal name or a glob of
// one element, opening folders without following links.
void walk(int dir, const std::vector<std::string>& elems, std::size_t i, std::vector<std::string>& rel,
          int dstRoot, std::vector<std::string>& copied) {
  auto visit = [&](const std::string& name) {
    rel.push_back(name);
    if (i + 1 == elems.size()) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          copyFile(dir, name, dstRoot, rel)) {
        std::string path;
        for (const auto& e : rel) path += (path.empty() ? "" : "/") + e;
        copied.push_back(std::move(path));
      }
    } else {
      Fd sub = openDirAt(dir, name);
      if (sub.ok()) walk(sub.fd, elems, i + 1, rel, dstRoot, copied);
    }
    rel.pop_back();
  };
  const std::string& e = elems[i];
  if (!hasMeta(e)) return visit(e);
  Fd copy(::dup(dir));
  if (!copy.ok()) return;
  DIR* d = ::fdopendir(copy.fd);
  if (!d) return;
  copy.fd = -1;  // the stream owns it now
  ::rewinddir(d);
  std::vector<std::string> names;
  while (auto* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    if (::fnmatch(e.c_str(), n.c_str(), 0) == 0) names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) visit(n);
}

}  // namespace

std::vector<std::string> copyIncluded(const std::string& repoDir, const std::string& worktreeDir) {
  std::vector<std::string> copied;
  Fd repo(::open(repoDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!repo.ok()) return copied;
  Fd list(::openat(repo.fd, ".worktreeinclude", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!list.ok()) return copied;
  struct stat st {};
  if (::fstat(list.fd, &st) != 0 || !S_ISREG(st.st_mode)) return copied;
  Fd dst(::open(worktreeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dst.ok()) return copied;
  std::string text = readAll(list.fd).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view raw = std::string_view(text).substr(start, nl - start);
    start = nl + 1;
    if (raw.size() > maxIncludeLine) continue;
    std::string line(trim(raw));
    if (line.empty() || line.starts_with("#") || line.find("..") != std::string::npos) continue;
    std::vector<std::string> elems;
    bool good = true;
    for (std::size_t i = 0; i <= line.size();) {
      std::size_t sl = line.find('/', i);
      if (sl == std::string::npos) sl = line.size();
      std::string e = line.substr(i, sl - i);
      i = sl + 1;
      if (e.empty() || e == ".") continue;
      if (!wellFormed(e)) good = false;
      elems.push_back(std::move(e));
    }
    if (!good || elems.empty()) continue;
    std::vector<std::string> rel;
    walk(repo.fd, elems, 0, rel, dst.fd, copied);
  }
  return copied;
}

}  // namespace kelm::orch::internal
