#include "kelm/base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace kelm {

Result<> write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(rng() % 1000000000);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::sys(errno, "open " + tmp));
  // The umask may have taken bits away from the mode asked for.
  ::fchmod(fd, mode);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(Error::sys(e, "write " + tmp));
    }
    off += std::size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::sys(e, "sync " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::sys(e, "rename " + tmp));
  }
  return {};
}

Result<std::string> own_program() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || std::size_t(n) == sizeof buf) return fail(Error::sys(n < 0 ? errno : ENAMETOOLONG, "the program's own file"));
  return std::string(buf, std::size_t(n));
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys(errno, "open " + path));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(Error::sys(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

Result<> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string cur;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::sys(errno, "mkdir " + cur));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
  return {};
}

HomeLock::~HomeLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> HomeLock::take() {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return fail(Error::sys(errno, "open " + path_));
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return fail(Error::sys(errno, "lock " + path_));
  return {};
}

std::string json_text(const Json& j) { return j.dump(2) + "\n"; }

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Not only syntax: a number too large for a double is bad input as well.
    return fail(std::string("invalid json: ") + e.what());
  }
}

Result<Json> read_json(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(text.error());
  auto j = parse_json(*text);
  if (!j) return fail(Error::wrap(path, j.error()));
  return j;
}

Result<> write_json(const std::string& path, const Json& j, mode_t mode) {
  return write_file_atomic(path, json_text(j), mode);
}

}  // namespace kelm
