#pragma once
// File work relative to an open folder, for paths that come from a
// repository or a record kelm did not write: each element is opened without
// following a symbolic link, so a link along the way stops the walk.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::orch::internal {

// An open descriptor, closed when the object goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

// The sub-folder name of dir, not through a link.
inline Fd openDirAt(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folders of elems below dir, made (with mode) where missing, opened
// without following links; the last one, or a closed Fd.
inline Fd makeDirsAt(int dir, const std::vector<std::string>& elems, mode_t mode) {
  Fd cur(::dup(dir));
  for (const auto& e : elems) {
    if (!cur.ok()) break;
    (void)::mkdirat(cur.fd, e.c_str(), mode);
    cur = openDirAt(cur.fd, e);
  }
  return cur;
}

// Everything left to read from fd; none on a read error.
inline std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, std::size_t(n));
  }
}

// The elements of a relative path split at "/".
inline std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  while (true) {
    auto sl = p.find('/');
    out.emplace_back(p.substr(0, sl));
    if (sl == std::string_view::npos) return out;
    p.remove_prefix(sl + 1);
  }
}

}  // namespace kelm::orch::internal
