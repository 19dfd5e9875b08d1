/*
 * Checks that vault paths stay under the root, and reads, times and moves the files there.
 * checked_path judges a path's text and the folders along it, while write_target follows a link at
 * its end. Failed system calls come back as values: an Error, an empty optional or an errno
 * number. The state kept between calls is a counter of reads for each thread.
 */
#include "desktop/vault/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "desktop/core/files.hpp"
#include "desktop/vault/names.hpp"
#include "desktop/vault/store.hpp"

namespace vault::internal {

namespace fs = std::filesystem;

// With whole set, the last part may not be a link either; otherwise just the folders before it are
// tested. For "out/x.md" that means "out" alone.
Result<std::string> checked_path(const Vault& vault, std::string_view path, bool whole) {
  if (path.starts_with('/')) return std::unexpected(message_error(kNotInVault));
  std::optional<std::string> norm = normalize_vault_path(path);
  if (!norm) return std::unexpected(message_error(kNotInVault));
  // Each folder on the way must be a real folder where it exists: a link
  // there would lead a write anywhere.
  std::string_view rest = *norm;
  std::string prefix;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos && !whole) break;
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(rest.substr(0, slash));
    struct stat st;
    // A part that does not exist passes, so paths of new notes and folders are accepted.
    if (::lstat((vault.root / prefix).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(message_error(kNotInVault));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return *norm;
}

// A plain or missing file is returned as it is. For a link the result is the real file behind it,
// so a write reaches that file and the link stays.
Result<fs::path> write_target(const Vault& vault, const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
  char target[PATH_MAX], root[PATH_MAX];
  if (!::realpath(file.c_str(), target) || !::realpath(vault.root.c_str(), root))
    return std::unexpected(message_error(kNotInVault));
  std::string_view t = target, r = root;
  // The character after the root must be a slash, or "/vault2/x" would count as inside "/vault".
  if (!(t.size() > r.size() && t.starts_with(r) && (r == "/" || t[r.size()] == '/')))
    return std::unexpected(message_error(kNotInVault));
  return fs::path(target);
}

ThreadIo& thread_io() {
  thread_local ThreadIo io;
  return io;
}

Result<std::string> read_regular_file(const fs::path& file) {
  thread_io().reads++;
  // O_NONBLOCK lets the open of a pipe return at once; the type is then checked on the open
  // descriptor, so the file tested is the file read.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(message_error("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxNoteSize) return std::unexpected(message_error("larger than 16 MiB"));
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  char extra[4096];
  for (;;) {
    // Once the expected size is filled, reads go to the spare buffer, which finds the end or
    // appends what was added meanwhile.
    char* at = got < out.size() ? out.data() + got : extra;
    std::size_t want = got < out.size() ? out.size() - got : sizeof extra;
    ssize_t n = ::read(fd, at, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    if (at == extra) out.append(extra, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    // The file grew while it was read.
    if (got > kMaxNoteSize) return std::unexpected(message_error("larger than 16 MiB"));
  }
  // Cuts the unread tail if the file shrank.
  out.resize(got);
  if (!varlith::core::valid_utf8(out)) return std::unexpected(message_error("stream did not contain valid UTF-8"));
  return out;
}

std::optional<FileTime> time_of(const struct ::stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::optional<FileTime> file_time(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return time_of(st);
}

bool entry_exists(const fs::path& p) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as taken.
  return ::lstat(p.c_str(), &st) == 0;
}

// Returns 0 or an errno value, EEXIST when the target is taken.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: the test and the move are two steps.
  if (entry_exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace vault::internal
