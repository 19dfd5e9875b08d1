/*
 * Reaches a path one component at a time: sub starts from a duplicate of its folder's descriptor
 * and steps down with openat, refusing links and the parts "", "." and "..". spot splits off the
 * last component, and the work on it is then done by name against the descriptor of its folder, so
 * a parent renamed meanwhile does not redirect it. The functions that take a root open it afresh
 * on each call and share no state between calls.
 */
#include "kelm/docs/vaultfolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelm/docs/store.hpp"
#include "kelm/docs/vaultpath.hpp"

namespace kelm::docs {

namespace {

// O_NOFOLLOW on a folder that is a link fails with ELOOP: that is the swap.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A tree deeper than this is not the person's notes; its removal stops.
constexpr int kMaxRemoveDepth = 256;

// Expects one component already cut at the slashes; a slash is not looked for here. A NUL would
// end the name early at c_str(), and the system would see another name than the one tested.
bool plainPart(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('\0') == std::string_view::npos;
}

Error failedAt(int err, const std::string& what) {
  if (err == ELOOP) return ErrNotAVaultPath();
  return Error::sys(err, what);
}

}  // namespace

Result<VaultFolder> VaultFolder::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys(errno, "open " + path));
  return VaultFolder(fd);
}

// The swap hands the old descriptor to o, whose destructor closes it. In sub, assigning
// VaultFolder(next) to cur thus closes the parent once the child is open.
VaultFolder& VaultFolder::operator=(VaultFolder&& o) noexcept {
  std::swap(fd_, o.fd_);
  return *this;
}

VaultFolder::~VaultFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<VaultFolder> VaultFolder::sub(std::string_view rel, bool make) const {
  // The duplicate gives the result a descriptor of its own, so this folder stays open; for an
  // empty rel it is already the answer.
  VaultFolder cur(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (cur.fd_ < 0) return fail(Error::sys(errno, "open folder"));
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // "a/" opens a, since nothing is left after the slash, but "/a" and "a//b" give an empty part
    // and are refused. With make, folders made before the refused part stay.
    if (!plainPart(name)) return fail(ErrNotAVaultPath());
    int next = ::openat(cur.fd_, name.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST means the name appeared after the first openat. The second one judges what is
      // there, so a link or a plain file is still refused.
      if (::mkdirat(cur.fd_, name.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(failedAt(errno, "mkdir " + name));
      next = ::openat(cur.fd_, name.c_str(), kDirFlags);
    }
    if (next < 0) return fail(failedAt(errno, "open " + name));
    cur = VaultFolder(next);
  }
  return cur;
}

Result<VaultSpot> VaultFolder::spot(std::string_view rel, bool make) const {
  // "a/b/c.md" gives the folder "a/b" and the name "c.md"; "c.md" alone gives this folder. The
  // name is tested before sub runs, so a bad one makes no folders.
  std::size_t slash = rel.rfind('/');
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (!plainPart(name)) return fail(ErrNotAVaultPath());
  auto dir = sub(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash), make);
  if (!dir) return fail(dir.error());
  return VaultSpot{std::move(*dir), std::move(name)};
}

std::optional<struct stat> VaultFolder::stat(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<std::vector<std::string>> VaultFolder::names() const {
  // Opening "." gives a separate read position, which a duplicate of fd_ would share with earlier
  // listings. After fdopendir the descriptor belongs to d, and closedir closes it.
  int fd = ::openat(fd_, ".", kDirFlags);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> VaultFolder::read(const std::string& name, std::size_t limit) const {
  return readRegularAt(fd_, name, limit);
}

Result<> VaultFolder::write(const std::string& name, std::string_view bytes) const {
  return writeFileAt(fd_, name, bytes);
}

Result<> VaultFolder::remove(const std::string& name) const { return removeAt(name, 0); }

Result<> VaultFolder::removeAt(const std::string& name, int depth) const {
  auto st = stat(name);
  // stat gives nullopt for any failure, so the errno left by its fstatat tells a missing name from
  // a real error; no call may come between.
  if (!st) return errno == ENOENT ? Result<>() : fail(Error::sys(errno, "remove " + name));
  if (S_ISDIR(st->st_mode)) {
    // The name the caller gave has depth 0, so a folder at depth 256 is still emptied and one at
    // 257 is an error. Whatever was removed before the error stays removed.
    if (depth > kMaxRemoveDepth) return fail("remove " + name + ": too deep");
    auto below = sub(name);
    if (!below) return fail(below.error());
    auto names = below->names();
    if (!names) return fail(Error::sys(errno, "remove " + name));
    for (const auto& n : *names)
      if (auto r = below->removeAt(n, depth + 1); !r) return r;
  }
  if (::unlinkat(fd_, name.c_str(), S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return fail(Error::sys(errno, "remove " + name));
  return {};
}

bool VaultFolder::removeEmpty(const std::string& name) const {
  return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0;
}

bool VaultFolder::removeFile(const std::string& name) const { return ::unlinkat(fd_, name.c_str(), 0) == 0; }

// As rename does, this replaces a file already at toName, and it fails when the two folders lie on
// different file systems.
Result<> VaultFolder::move(const std::string& name, const VaultFolder& to, const std::string& toName) const {
  if (::renameat(fd_, name.c_str(), to.fd_, toName.c_str()) != 0) return fail(Error::sys(errno, "rename " + name));
  return {};
}

Result<VaultSpot> spotBelow(const std::string& root, std::string_view rel, bool make) {
  auto top = VaultFolder::open(root);
  if (!top) return fail(top.error());
  // The spot owns its own descriptor, so top can close on return.
  return top->spot(rel, make);
}

Result<std::string> readBelow(const std::string& root, std::string_view rel, std::size_t limit) {
  auto at = spotBelow(root, rel);
  if (!at) return fail(at.error());
  return at->dir.read(at->name, limit);
}

Result<> makeDirsBelow(const std::string& root, std::string_view rel) {
  auto top = VaultFolder::open(root);
  if (!top) return fail(top.error());
  auto made = top->sub(rel, true);
  if (!made) return fail(made.error());
  return {};
}

Result<> writeBelow(const std::string& root, std::string_view rel, std::string_view bytes) {
  auto at = spotBelow(root, rel, true);
  if (!at) return fail(at.error());
  return at->dir.write(at->name, bytes);
}

std::optional<struct stat> statBelow(const std::string& root, std::string_view rel) {
  // spot refuses an empty name, so the root itself is looked at through its open descriptor.
  if (rel.empty()) {
    auto top = VaultFolder::open(root);
    struct stat st {};
    if (!top || ::fstat(top->fd(), &st) != 0) return std::nullopt;
    return st;
  }
  auto at = spotBelow(root, rel);
  if (!at) return std::nullopt;
  return at->dir.stat(at->name);
}

bool removeFileBelow(const std::string& root, std::string_view rel) {
  auto at = spotBelow(root, rel);
  return at && at->dir.removeFile(at->name);
}

}  // namespace kelm::docs
