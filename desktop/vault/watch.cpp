#include "desktop/vault/watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "desktop/vault/store.hpp"

namespace vault {

namespace {

// File systems whose files other machines or other programs' servers can
// change: the kernel here never hears of it.
bool changes_come_from_elsewhere(const std::filesystem::path& dir) {
  struct statfs st;
  if (::statfs(dir.c_str(), &st) != 0) return true;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x786F4256:  // VirtualBox shared folders
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// The watch itself is gone or no longer stands where the walk found it.
constexpr std::uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

ChangeWatch::ChangeWatch(std::filesystem::path root) : root_(std::move(root)) {}

ChangeWatch::~ChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ChangeWatch::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  watched_.clear();
  stale_ = true;
  witnessed_.reset();
}

void ChangeWatch::lose_events() { reset(); }

bool ChangeWatch::open() {
  if (fd_ >= 0) return true;
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0 || changes_come_from_elsewhere(root_)) return false;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  // The root may be a link to the vault's folder: its watch follows it,
  // and the folder it led to is held against what it leads to at each poll.
  if (::inotify_add_watch(fd_, root_.c_str(), kEvents) < 0) {
    reset();
    return false;
  }
  root_dev_ = st.st_dev;
  root_ino_ = st.st_ino;
  watched_.emplace_back();
  stale_ = true;
  return true;
}

void ChangeWatch::read_events() {
  alignas(struct inotify_event) char buf[16384];
  while (fd_ >= 0) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: nothing more pending. Any other failure leaves the events unknown.
      if (n == 0 || errno != EAGAIN) reset();
      return;
    }
    for (ssize_t at = 0; at < n;) {
      struct inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      const char* name = buf + at + sizeof e;
      at += static_cast<ssize_t>(sizeof e + e.len);
      if (e.mask & kLost) {
        reset();
        break;
      }
      // A walk passes over hidden names, so nothing happening to them changes what it finds.
      if (e.len == 0 || name[0] != '.') stale_ = true;
    }
  }
}

bool ChangeWatch::unchanged_since(const VaultScan& last) {
  read_events();
  if (fd_ >= 0) {
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0 || st.st_dev != root_dev_ || st.st_ino != root_ino_) reset();
  }
  bool quiet = fd_ >= 0 && !stale_ && !unwatched_ && !elsewhere_ && witnessed_.lock().get() == &last;
  if (!quiet) {
    // The caller walks now: the events so far are that walk's, and until
    // it is followed here no scan stands for the disk.
    stale_ = false;
    witnessed_.reset();
  }
  return quiet;
}

void ChangeWatch::walked(const std::shared_ptr<const VaultScan>& scan, bool walk_again) {
  elsewhere_ = walk_again;
  unwatched_ = refused_ || !open();
  if (unwatched_) return;
  witnessed_ = scan;
  // Folders are added to what is watched as walks find them; one that went
  // ended its watch, and with it all of them (see read_events).
  std::vector<std::string> added;
  auto have = watched_.begin();
  for (const std::string& rel : scan->folders) {
    have = std::lower_bound(have, watched_.end(), rel);
    if (have != watched_.end() && *have == rel) continue;
    std::filesystem::path dir = root_ / rel;
    if (changes_come_from_elsewhere(dir)) {
      unwatched_ = true;
      continue;
    }
    if (::inotify_add_watch(fd_, dir.c_str(), kEvents | IN_DONT_FOLLOW) < 0) {
      unwatched_ = true;
      // Past the user's limit every poll walks anyway: the watches held
      // would only keep others' programs from theirs, and asking again
      // each poll costs a refusal per folder.
      if (errno == ENOSPC || errno == ENOMEM) {
        reset();
        refused_ = true;
        return;
      }
      continue;
    }
    added.push_back(rel);
  }
  if (added.empty()) return;
  // The walk listed these before they were watched: what came into them
  // in between only the next walk sees.
  stale_ = true;
  std::vector<std::string> all;
  all.reserve(watched_.size() + added.size());
  std::merge(watched_.begin(), watched_.end(), added.begin(), added.end(), std::back_inserter(all));
  watched_ = std::move(all);
}

}  // namespace vault
