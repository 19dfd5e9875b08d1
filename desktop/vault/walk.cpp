#include "desktop/vault/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "desktop/core/files.hpp"
#include "desktop/vault/files.hpp"
#include "desktop/vault/store.hpp"

namespace vault::internal {

std::vector<std::uint32_t> walk_order(std::size_t n) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t(0));
  return order;
}

std::size_t Paths::add(std::string_view rel, std::string_view name) {
  std::size_t start = bytes_.size();
  if (!rel.empty()) {
    bytes_.append(rel);
    bytes_ += '/';
  }
  bytes_.append(name);
  at_.emplace_back(start, bytes_.size() - start);
  return at_.size() - 1;
}

std::vector<std::uint32_t> Paths::sorted(bool stable) const {
  std::vector<std::uint32_t> order = walk_order(size());
  auto less = [&](std::uint32_t a, std::uint32_t b) { return (*this)[a] < (*this)[b]; };
  if (stable) std::stable_sort(order.begin(), order.end(), less);
  else std::sort(order.begin(), order.end(), less);
  return order;
}

std::vector<std::string> Paths::strings(const std::vector<std::uint32_t>& order) const {
  std::vector<std::string> out;
  out.reserve(order.size());
  for (std::uint32_t i : order) out.emplace_back((*this)[i]);
  return out;
}

bool Paths::sorted_equals(const std::vector<std::string>& list) const {
  if (list.size() != size()) return false;
  auto order = sorted(false);
  for (std::size_t i = 0; i < order.size(); i++)
    if ((*this)[order[i]] != list[i]) return false;
  return true;
}

namespace {

// The name's last three bytes: a suffix of other bytes cannot lower to
// these three ASCII ones.
bool is_note_name(std::string_view name) {
  auto is = [](char c, char lower) { return c == lower || c == lower - 32; };
  std::size_t n = name.size();
  return n >= 3 && name[n - 3] == '.' && is(name[n - 2], 'm') && is(name[n - 1], 'd');
}

}  // namespace

std::optional<Listed> listed_at(const std::filesystem::path& root, std::string_view rel) {
  if (rel.empty() || !varlith::core::valid_utf8(rel)) return std::nullopt;
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t slash = std::min(rel.find('/', at), rel.size());
    if (slash == at || rel[at] == '.') return std::nullopt;
    at = slash + 1;
  }
  // A folder the walk cannot open by its path lists nothing.
  std::size_t folder = std::min(rel.rfind('/'), rel.size());
  if (folder < rel.size() && root.native().size() + 1 + folder >= PATH_MAX) return std::nullopt;
  std::filesystem::path full = root / std::filesystem::path(std::string(rel));
  struct stat own;
  if (::lstat(full.c_str(), &own) != 0 || S_ISDIR(own.st_mode)) return std::nullopt;
  bool note = is_note_name(rel) && (S_ISREG(own.st_mode) || S_ISLNK(own.st_mode));
  if (note && S_ISLNK(own.st_mode)) {
    struct stat target;
    if (::stat(full.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) note = false;
  }
  if (!note) return Listed{};
  return Listed{true, time_of(own)};
}

namespace {

thread_local std::optional<std::string> failing_listing;

// One folder's entries in the order listed, their names one after another
// in one buffer.
struct Listing {
  enum class Kind : std::uint8_t { folder, file, note };
  struct Entry {
    std::uint32_t at, size;  // of the name in `names`
    Kind kind;
    std::optional<FileTime> time;  // of a note
    std::size_t folder = 0;        // a folder's own listing
  };
  std::string rel;  // "" for the root
  std::string names;
  std::vector<Entry> entries;
  bool reachable_elsewhere = false, incomplete = false;
  int error = 0;  // why the folder could not be opened

  explicit Listing(std::string r) : rel(std::move(r)) {}
  std::string_view name(const Entry& e) const { return std::string_view(names).substr(e.at, e.size); }
  void add(std::string_view name, Kind kind, std::optional<FileTime> time = std::nullopt) {
    entries.push_back({std::uint32_t(names.size()), std::uint32_t(name.size()), kind, time});
    names.append(name);
  }
};

// The folders of one walk and the threads listing them: each thread takes
// a folder not listed yet and gives back the folders it found in it.
struct Walker {
  std::filesystem::path root;
  int root_fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Listing> listings;  // [0] is the root's; never moved, so a thread lists into one unlocked
  std::vector<std::size_t> work;
  unsigned busy = 0;  // threads listing a folder now
  std::size_t listed = 0;
  std::optional<std::string> failing;
  std::exception_ptr thrown;  // by a thread, which ends every thread's listing
  const std::atomic<bool>* stop = nullptr;

  // Lists `l`'s folder; nothing else is touched, so it runs unlocked.
  void list(Listing& l, bool fail) {
    int fd = -1;
    if (fail) {
      errno = EMFILE;
    } else if (l.rel.empty()) {
      fd = root_fd = ::open(root.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    } else if (root.native().size() + 1 + l.rel.size() >= PATH_MAX) {
      // Opened relative to the root it would open, but no note in it could
      // be read or saved by its path: it stays out, as it always has.
      errno = ENAMETOOLONG;
    } else {
      fd = ::openat(root_fd, l.rel.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
      l.error = errno;
      l.incomplete = true;
      return;
    }
    // The root's descriptor stays open for the folders below it.
    struct Closing {
      int fd, root_fd;
      ~Closing() {
        if (fd != root_fd) ::close(fd);
      }
    } closing{fd, root_fd};
    alignas(struct dirent64) char buf[32768];
    std::string lossy;
    for (;;) {
      ssize_t n = ::getdents64(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A folder removed while listed reads as ENOENT: its end, as readdir has it.
        if (n < 0 && errno != ENOENT) l.incomplete = true;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        unsigned short reclen;
        unsigned char type;
        ino64_t ino;
        std::memcpy(&reclen, buf + at + offsetof(struct dirent64, d_reclen), sizeof reclen);
        std::memcpy(&type, buf + at + offsetof(struct dirent64, d_type), sizeof type);
        std::memcpy(&ino, buf + at + offsetof(struct dirent64, d_ino), sizeof ino);
        const char* raw_name = buf + at + offsetof(struct dirent64, d_name);
        at += reclen;
        if (ino == 0) continue;  // an entry the file system deleted, as readdir skips it
        std::string_view raw = raw_name;
        if (raw.starts_with('.')) continue;  // ".", "..", and every hidden entry
        std::string_view name = raw;
        if (!varlith::core::valid_utf8(raw)) name = lossy = varlith::core::utf8_lossy(raw);
        struct stat own;
        bool have_own = false;
        if (type == DT_UNKNOWN) {
          if (::fstatat(fd, raw_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
            l.incomplete = true;
            continue;
          }
          have_own = true;
          type = S_ISDIR(own.st_mode) ? DT_DIR : S_ISLNK(own.st_mode) ? DT_LNK : S_ISREG(own.st_mode) ? DT_REG : DT_FIFO;
        }
        if (type == DT_DIR) {
          l.add(name, Listing::Kind::folder);
          continue;
        }
        bool note = is_note_name(name) && (type == DT_REG || type == DT_LNK);
        if (note && type == DT_LNK) {
          l.reachable_elsewhere = true;
          // A link is read through, so only one to a regular file (or to
          // nothing, which reads as an unreadable note) is a note.
          struct stat target;
          if (::fstatat(fd, raw_name, &target, 0) == 0 && !S_ISREG(target.st_mode)) note = false;
        }
        if (!note) {
          l.add(name, Listing::Kind::file);
          continue;
        }
        if (!have_own) have_own = ::fstatat(fd, raw_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
        if (have_own && own.st_nlink > 1) l.reachable_elsewhere = true;
        l.add(name, Listing::Kind::note, have_own ? time_of(own) : std::nullopt);
      }
    }
  }

  // Lists folders until none is left to list and no thread is listing one.
  // The first thread starts `helper` once there is a folder for it.
  void run(std::function<void()> start_helper = nullptr) {
    try {
      list_all(std::move(start_helper));
    } catch (...) {
      std::lock_guard lock(mu);
      if (!thrown) thrown = std::current_exception();
      cv.notify_all();
    }
  }

  void list_all(std::function<void()> start_helper) {
    std::unique_lock lock(mu);
    for (;;) {
      if (thrown) return;
      if (stop && stop->load(std::memory_order_relaxed)) return;
      if (work.empty()) {
        if (busy == 0) return;
        cv.wait(lock);
        continue;
      }
      std::size_t id = work.back();
      work.pop_back();
      Listing& l = listings[id];
      bool fail = failing && *failing == l.rel;
      if (fail) failing.reset();
      busy++;
      listed++;
      lock.unlock();
      list(l, fail);
      lock.lock();
      busy--;
      for (Listing::Entry& e : l.entries) {
        if (e.kind != Listing::Kind::folder) continue;
        e.folder = listings.size();
        std::string_view name = l.name(e);
        listings.emplace_back(l.rel.empty() ? std::string(name) : fmt::format("{}/{}", l.rel, name));
        work.push_back(e.folder);
      }
      cv.notify_all();
      if (start_helper && work.size() >= 2) {
        lock.unlock();
        start_helper();
        start_helper = nullptr;
        lock.lock();
      }
    }
  }

  // The listings in the order one thread walking depth first lists them.
  Walk walk() const {
    Walk out;
    std::vector<std::size_t> order{0};
    while (!order.empty()) {
      const Listing& l = listings[order.back()];
      order.pop_back();
      out.reachable_elsewhere |= l.reachable_elsewhere;
      out.incomplete |= l.incomplete;
      for (const Listing::Entry& e : l.entries) {
        std::string_view name = l.name(e);
        switch (e.kind) {
          case Listing::Kind::folder:
            out.folders.add(l.rel, name);
            order.push_back(e.folder);
            break;
          case Listing::Kind::file:
            out.files.add(l.rel, name);
            break;
          case Listing::Kind::note:
            out.notes.add(l.rel, name);
            out.times.push_back(e.time);
            break;
        }
      }
    }
    return out;
  }
};

unsigned usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(CPU_COUNT(&set));
}

// The thread `t`, just started, kept to the CPUs this one may use but
// `cpu`, when there is another. A thread started just after another
// process ran on the other CPU is placed beside its starter and waits out
// the starter's time slice (4 to 6 ms, most of a walk) before it first
// runs; moved before it runs, it starts at once. Set from here, not by the
// thread itself, which would first have to run where it was placed.
void keep_off(std::thread& t, int cpu) {
  cpu_set_t set;
  if (cpu < 0 || ::sched_getaffinity(0, sizeof set, &set) != 0 || !CPU_ISSET(cpu, &set) || CPU_COUNT(&set) < 2) return;
  CPU_CLR(cpu, &set);
  // Only where it runs: refused, it runs wherever it is placed.
  ::pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

}  // namespace

void fail_next_listing(std::string rel) { failing_listing = std::move(rel); }

Result<Walk> walk_vault(const std::filesystem::path& root, unsigned threads, const std::atomic<bool>* stop) {
  Walker w;
  w.root = root;
  w.stop = stop;
  w.listings.emplace_back(std::string());
  w.work.push_back(0);
  w.failing = std::move(failing_listing);
  failing_listing.reset();
  // Most of a walk is the kernel's stat of each note, one call at a time:
  // a second thread on another CPU than this one takes half of them.
  std::thread helper;
  std::function<void()> start;
  if (threads >= 2 && usable_cpus() >= 2)
    start = [&] {
      try {
        int here = ::sched_getcpu();
        helper = std::thread([&] { w.run(); });
        keep_off(helper, here);
      } catch (const std::system_error&) {
        // No thread to be had: this one lists them all.
      }
    };
  w.run(std::move(start));
  if (helper.joinable()) helper.join();
  if (w.root_fd >= 0) ::close(w.root_fd);
  if (w.thrown) std::rethrow_exception(w.thrown);
  if (w.failing) failing_listing = std::move(w.failing);
  thread_io().listings += w.listed;
  const Listing& top = w.listings.front();
  if (top.error != 0) return std::unexpected(io_error(top.error).context(fmt::format("reading {}", root.string())));
  return w.walk();
}

}  // namespace vault::internal
