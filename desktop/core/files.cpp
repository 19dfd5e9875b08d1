/*
 * Reads files whole or up to a limit, replaces files through a temporary sibling and a rename, and
 * repairs, trims and compares text. The writers follow one pattern: the bytes go to a temporary
 * file in the target's own folder, and the rename happens only after writing and closing have
 * succeeded, so a failure leaves the target as it was. Both UTF-8 functions step through their
 * input with sequence_at and so agree on what is valid. Where a system message is reported, errno
 * is taken before a cleanup call can change it.
 */
#include "desktop/core/files.hpp"

#include "desktop/core/json/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace varlith::core {

namespace fs = std::filesystem;

// Every failure gives nullopt, a read error halfway included, so partial text is not returned; an
// empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string unique_temp_name(std::string_view word, std::string_view suffix) {
  // Atomic, so threads of one process draw different numbers; the pid keeps processes running at
  // the same time apart.
  static std::atomic<std::uint64_t> counter{0};
  return "." + std::string(word) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) +
         std::string(suffix);
}

namespace {

bool write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write may take fewer bytes than it was offered, so the next one starts where this one
    // stopped.
    off += static_cast<std::size_t>(n);
  }
  return true;
}

Result<void> write_through_temp(const fs::path& p, std::string_view data, mode_t mode, bool durable) {
  // The same folder as the target, because rename cannot cross file systems.
  const fs::path tmp = p.parent_path() / unique_temp_name(p.filename().string(), ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("writing " + tmp.string() + ": " + std::strerror(errno));
  if (!write_all(fd, data) || (durable && ::fsync(fd) != 0)) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("writing " + tmp.string() + ": " + std::strerror(e));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("writing " + p.string() + ": " + std::strerror(e));
  }
  if (durable) {
    // A bare file name has an empty parent path, which open would refuse. Syncing the folder makes
    // the rename itself last; a failure here is not reported, as the new file is already in place.
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& p, std::string_view data) {
  return write_through_temp(p, data, 0644, false);
}

Result<void> replace_user_file(const fs::path& p, std::string_view data) {
  mode_t mode = 0644;
  struct stat st {};
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  if (::stat(p.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const fs::path tmp = p.parent_path() / unique_temp_name(p.filename().string(), ".tmp");
  // Owner-only until fchmod gives it the final mode, and O_EXCL makes open fail on a name that is
  // already taken.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  auto failed = [&](int e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::strerror(e));
  };
  // The mode is set apart from open so the umask does not narrow it.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, data) || ::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void make_private_folders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    // The path grows a part at a time: "/a/b" tries "/", "/a", then "/a/b". EEXIST counts as
    // success, so existing folders are passed through.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

Result<void> write_state_file(const fs::path& p, std::string_view data) {
  return write_through_temp(p, data, 0600, true);
}

FileRead read_file_limited(const fs::path& p, std::size_t limit) {
  FileRead r;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) r.missing = true;
    else r.reason = lower_first(std::strerror(errno));
    return r;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.reason = lower_first(std::strerror(errno));
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    // Checked before appending, so a file of exactly limit bytes is accepted and one byte more is
    // refused.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      // The shift gives whole MiB: kMaxStateFile, 16 << 20, reads "larger than 16 MiB".
      r.reason = "larger than " + std::to_string(limit >> 20) + " MiB";
      return r;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.text = std::move(out);
  return r;
}

Result<std::string> read_regular_file(const fs::path& p, std::size_t limit) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of waiting, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. The type is then checked on the
  // open descriptor, so it is that of the file being read.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(lower_first(std::strerror(errno)));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(lower_first(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  const std::size_t want = limit + 1;
  // The reported size is only a hint for the reservation; the loop below reads to the end of the
  // file or to want bytes, whatever st_size said.
  out.reserve(std::min<std::size_t>(want, static_cast<std::size_t>(st.st_size) + 1));
  char buf[65536];
  while (out.size() < want) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(lower_first(std::strerror(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
// What a lead byte asks of its sequence: its length and the range of the
// second byte; false for a byte that cannot begin one.
bool lead_byte(unsigned char c, std::size_t& len, unsigned& lo, unsigned& hi) {
  // The usual continuation range, narrowed for four lead bytes: E0 and F0 raise the low end to
  // shut out overlong forms, ED lowers the high end to shut out surrogates, and F4 lowers it to
  // stop at U+10FFFF.
  lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return false;
  return true;
}

// How many bytes at i form a valid sequence (its length), or, for an invalid
// one, how many one replacement covers: the longest prefix of a valid
// sequence (the "maximal subpart"), at least one byte.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& valid) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  valid = true;
  if (b(i) < 0x80) return 1;
  std::size_t len;
  unsigned lo, hi;
  valid = false;
  if (!lead_byte(b(i), len, lo, hi)) return 1;
  // A wrong second byte is not consumed: it may begin a sequence of its own, so the caller looks
  // at it next.
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 1;
  std::size_t k = 2;
  while (k < len && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
  // E2 80 followed by "a" stops at k = 2 with len = 3: invalid, and one replacement stands for
  // both bytes.
  valid = k == len;
  return k;
}
}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    std::size_t n = sequence_at(s, i, valid);
    if (valid) out.append(s.substr(i, n));
    else out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    i += sequence_at(s, i, valid);
    if (!valid) return false;
  }
  return true;
}

namespace {
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  // The multi-byte white space of Unicode: U+0085, U+00A0, U+1680,
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  static constexpr std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // ASCII and wide spaces can alternate, and removing one kind may uncover the other, so the
  // passes repeat until one removes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    std::string_view t = trim(s);
    if (t.size() != s.size()) changed = true;
    s = t;
    for (auto w : wide) {
      if (s.starts_with(w)) s.remove_prefix(w.size()), changed = true;
      if (s.ends_with(w)) s.remove_suffix(w.size()), changed = true;
    }
  }
  return s;
}

namespace {
// "/a//b/./" gives a, b and "./x" gives ".", "x"; a leading slash leaves no trace in the result.
std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  bool first = true;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view c = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    // Only a leading "." says something ("./x" is relative to here).
    if (!c.empty() && (c != "." || (first && out.empty()))) out.push_back(c);
    first = false;
  }
  return out;
}
}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Needed because the components of "/a" and "a" are the same.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return path_components(a) == path_components(b);
}

std::string quoted_text(std::string_view s) { return json::quoted_string(s); }

}  // namespace varlith::core
