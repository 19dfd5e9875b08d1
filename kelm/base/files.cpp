#include "kelm/base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

namespace kelm {

namespace {

std::atomic<AtomicStepHook> step_hook{nullptr};

// Runs one step, unless the hook fails it first.
int step(std::string_view name, const std::string& path, const std::function<int()>& run) {
  if (auto h = step_hook.load(std::memory_order_relaxed))
    if (int e = h(name, path)) return e;
  return run() == 0 ? 0 : errno;
}

std::string default_temp(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return name + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(rng() % 1000000000);
}

}  // namespace

void set_atomic_step_hook(AtomicStepHook hook) { step_hook.store(hook); }

Result<> write_all(int fd, std::string_view data, const std::string& what) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::sys(n < 0 ? errno : EIO, "write " + what));
    off += std::size_t(n);
  }
  return {};
}

Result<> write_file_atomic_with(const std::string& path, const std::function<Result<>(int fd)>& fill,
                                const AtomicWrite& how) {
  const int dir = how.dir;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (how.refuse_link) {
    struct stat st {};
    if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail(name + " is a link");
  }
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = prefix + (how.temp_name ? how.temp_name() : default_temp(name));
    fd = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return fail(Error::sys(errno, how.create_context.empty() ? "open " + tmp : how.create_context));
  auto drop = [&](Error e) -> Result<> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  // The umask may have taken bits away from the mode asked for.
  if (::fchmod(fd, how.mode) != 0) return drop(Error::sys(errno, "chmod " + tmp));
  if (auto r = fill(fd); !r) return drop(r.error());
  if (how.sync)
    if (int e = step("sync file", path, [&] { return ::fsync(fd); })) return drop(Error::sys(e, "sync " + tmp));
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return drop(Error::sys(errno, "close " + tmp));
  if (how.before_rename)
    if (auto r = how.before_rename(); !r) return drop(r.error());
  int e = 0;
  for (int attempt = 0; attempt < std::max(how.rename_tries, 1); ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    e = step("rename", path, [&] { return ::renameat(dir, tmp.c_str(), dir, path.c_str()); });
    if (e == 0) break;
  }
  if (e) return drop(Error::sys(e, "rename " + tmp));
  if (how.sync) {
    // The new name reaches the disk with the folder.
    int dfd = folder.empty() && dir != AT_FDCWD
                  ? ::fcntl(dir, F_DUPFD_CLOEXEC, 0)
                  : ::openat(dir, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      e = step("sync folder", path, [&] { return ::fsync(dfd); });
      ::close(dfd);
      // Some file systems cannot sync a folder (EINVAL); only a failed write
      // of it is the writer's to hear about.
      if (e == EIO) return fail(Error::sys(e, "sync " + (folder.empty() ? std::string(".") : folder)));
    }
  }
  return {};
}

Result<> write_file_atomic(const std::string& path, std::string_view data, const AtomicWrite& how) {
  return write_file_atomic_with(path, [&](int fd) { return write_all(fd, data, path); }, how);
}

Result<> write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicWrite how;
  how.mode = mode;
  return write_file_atomic(path, data, how);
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
