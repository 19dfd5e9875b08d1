#include "kelm/runtime/runtime.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/home/home.hpp"
#include "kelm/pack/pack.hpp"
#include "kelm/proc/proc.hpp"
#include "kelm/state/state.hpp"

namespace kelm::runtime {

namespace {

namespace fs = std::filesystem;
using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// A path exists unless looking it up says it does not: a permission error or
// the like counts as existing, so a folder we cannot see into is never
// mistaken for a missing one and unpacked over.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool ready(const std::string& dir) {
  return exists(dir + "/.ok") && exists(dir + "/bin/ttyd") && exists(dir + "/dist");
}

Runtime record(const std::string& id, const std::string& dir) {
  return Runtime{
      .ID = id,
      .Dir = dir,
      .Ttyd = dir + "/bin/ttyd",
      .Zellij = dir + "/bin/zellij",
      .Tmux = dir + "/bin/tmux",
      .Psmux = "",
      .ZellijConfig = dir + "/zellij.kdl",
      .Dist = dir + "/dist",
  };
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The exclusive advisory lock of one id, held for the life of the object. A
// lock per open file, so threads of one process exclude each other too.
class Lock {
 public:
  explicit Lock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Unlockable (some network file systems): go on without the lock.
      break;
    }
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

// Makes <cache>/<id>.<digits>, private to the user; gives its path and digits.
Result<std::pair<std::string, std::string>> make_temp(const std::string& cache, const std::string& id) {
  std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string digits = std::to_string(rng());
    std::string path = cache + "/" + id + "." + digits;
    if (::mkdir(path.c_str(), 0700) == 0) return std::pair{path, digits};
    if (errno != EEXIST) return fail(Error::sys(errno, "mkdir " + path));
  }
  return fail(Error::sys(EEXIST, "mkdir " + cache + "/" + id + ".*"));
}

// Complete runtimes of other builds, whose identical files can be linked.
// Names with a "." are temporary or stale folders and never count.
std::vector<std::string> earlier_runtimes(const std::string& cache, const std::string& id) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == id || name.find('.') != std::string::npos) continue;
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
    std::string dir = cache + "/" + name;
    if (exists(dir + "/.ok")) out.push_back(dir);
  }
  return out;
}

bool executable(std::uint32_t mode) { return (mode & 0111) != 0; }

// Hard-links the file of the same name in an earlier runtime when it holds
// exactly these bytes with the same executable state; true when linked.
bool link_same(const pack::File& f, const std::string& target, const std::vector<std::string>& earlier) {
  std::optional<Digest> want;
  for (const auto& dir : earlier) {
    const std::string candidate = dir + "/" + f.Name;
    struct stat st {};
    // lstat: link() would link a symbolic link itself, not what it points to.
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::uint64_t(st.st_size) != f.Bytes.size() || executable(st.st_mode) != executable(f.Mode)) continue;
    auto bytes = read_file(candidate);
    if (!bytes) continue;
    if (!want) want = sha256(f.Bytes);
    if (sha256(*bytes) != *want) continue;
    int rc;
    do rc = ::link(candidate.c_str(), target.c_str());
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
  }
  return false;
}

// A new file: never opened through an existing name, so a file linked from an
// earlier runtime is never written into.
Result<> write_new(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::sys(errno, "open " + path));
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(Error::sys(e, "write " + path));
    }
    off += std::size_t(n);
  }
  if (::close(fd) != 0) return fail(Error::sys(errno, "close " + path));
  return {};
}

Result<> fill(const std::string& tmp, const std::string& id, const std::vector<pack::File>& files,
              const std::vector<std::string>& earlier) {
  for (const auto& f : files) {
    const std::string target = tmp + "/" + f.Name;
    if (auto slash = target.rfind('/'); slash > tmp.size())
      if (auto r = make_dirs(target.substr(0, slash), 0755); !r) return r;
    if (link_same(f, target, earlier)) continue;
    if (auto r = write_new(target, f.Bytes, executable(f.Mode) ? 0755 : 0644); !r) return r;
  }
  return write_new(tmp + "/.ok", id + "\n", 0644);
}

// The runtime id that the running share uses, when a share runs: nullopt when
// none runs, an empty text when it runs without naming one.
std::optional<std::string> share_runtime() {
  auto agent = state::Read();
  if (!agent || agent->pid <= 0 || proc::Probe(agent->pid) != proc::kAlive) return std::nullopt;
  return agent->runtime;
}

bool belongs_to(std::string_view name, std::string_view id) {
  return name == id || (name.size() > id.size() && name.starts_with(id) && name[id.size()] == '.');
}

void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

std::string Cache() { return home::Dir() + "/runtime"; }

std::string PackID(std::string_view compressed) {
  const Digest d = sha256(compressed);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) {
    id.push_back(hex[d[i] >> 4]);
    id.push_back(hex[d[i] & 15]);
  }
  return id;
}

Result<std::optional<Runtime>> Ensure() {
  const Embedded e = embedded();
  return Ensure(e.pack, e.id);
}

Result<std::optional<Runtime>> Ensure(std::string_view pack, std::string_view recorded, bool* unpacked) {
  if (unpacked) *unpacked = false;
  if (pack.empty()) return std::nullopt;
  const std::string id = recorded.empty() ? PackID(pack) : std::string(recorded);
  const std::string cache = Cache();
  const std::string dir = cache + "/" + id;
  const Runtime rt = record(id, dir);
  if (ready(dir)) return rt;

  if (auto r = make_dirs(cache, 0755); !r) return fail(r.error());
  Lock lock(dir + ".lock");
  if (ready(dir)) return rt;  // another process finished while we waited

  auto decoded = pack::Decompress(pack);
  if (!decoded) return fail(Error::wrap("runtime archive", decoded.error()));
  auto files = pack::Unpack(*decoded);
  if (!files) return fail(files.error());

  auto temp = make_temp(cache, id);
  if (!temp) return fail(temp.error());
  const auto& [tmp, digits] = *temp;
  if (auto r = fill(tmp, id, *files, earlier_runtimes(cache, id)); !r) {
    remove_tree(tmp);
    return fail(r.error());
  }
  if (unpacked) *unpacked = true;

  // Only possible when the lock could not be taken: someone else won.
  if (ready(dir)) {
    remove_tree(tmp);
    return rt;
  }

  // An incomplete earlier attempt is moved aside rather than merged into.
  std::string stale;
  if (exists(dir)) {
    std::string aside = dir + ".stale." + digits;
    if (::rename(dir.c_str(), aside.c_str()) == 0) stale = aside;
  }
  const bool swapped = ::rename(tmp.c_str(), dir.c_str()) == 0;
  const int swap_errno = errno;
  if (!swapped) remove_tree(tmp);
  if (!stale.empty()) remove_tree(stale);
  if (!swapped && !ready(dir)) return fail(Error::sys(swap_errno, "rename " + tmp + " " + dir));

  Prune(id);
  return rt;
}

void Prune(std::string_view keep) {
  const auto share = share_runtime();
  if (share && share->empty()) return;  // a share runs on a runtime it does not name: keep them all
  const std::string cache = Cache();
  std::vector<std::string> doomed;
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (belongs_to(name, keep) || (share && belongs_to(name, *share))) continue;
    doomed.push_back(cache + "/" + name);
  }
  for (const auto& path : doomed) remove_tree(path);
}

void Runtime::Apply() const {
  set("VARLITH_RUNTIME_ID", ID);
  set("VARLITH_TTYD_BIN", Ttyd);
  if (!Tmux.empty()) set("VARLITH_TMUX_BIN", Tmux);
  if (!Psmux.empty() && exists(Psmux)) set("VARLITH_PSMUX_BIN", Psmux);
  set("VARLITH_ZELLIJ_BIN", Zellij);
  set("VARLITH_ZELLIJ_CONFIG", ZellijConfig);
  set("VARLITH_DIST", Dist);
}

void ApplyDev() {
  std::string root;
  if (const char* v = std::getenv("VARLITH_DEV_ROOT"); v && *v) {
    root = v;
  } else {
    std::error_code ec;
    root = fs::current_path(ec).string();
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string prefix = root.empty() ? "" : (root == "/" ? "/" : root + "/");
  const std::pair<const char*, const char*> paths[] = {
      {"VARLITH_TTYD_BIN", "third_party/bin/ttyd"},     {"VARLITH_TMUX_BIN", "third_party/bin/tmux"},
      {"VARLITH_ZELLIJ_BIN", "third_party/bin/zellij"}, {"VARLITH_ZELLIJ_CONFIG", "assets/zellij.kdl"},
      {"VARLITH_DIST", "web/dist"},
  };
  for (const auto& [name, rel] : paths) {
    if (const char* v = std::getenv(name); v && *v) continue;
    const std::string path = prefix + rel;
    if (exists(path)) set(name, path);
  }
}

Result<std::optional<Runtime>> ApplyForEntry() {
  auto rt = Ensure();
  if (!rt) return rt;
  if (*rt) {
    (*rt)->Apply();
    if (auto self = own_program()) set("VARLITH_SELF", *self);
  } else {
    ::unsetenv("VARLITH_SELF");
    ApplyDev();
  }
  return rt;
}

}  // namespace kelm::runtime
