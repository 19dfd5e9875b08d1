#include "kelm/cli/kept.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>


#include "kelm/base/format.hpp"
#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/preflight.hpp"
#include "kelm/home/home.hpp"

namespace kelm::cli {
namespace {

// Where the maker's install script lives.
constexpr std::string_view kInstallScript = "https://get.varlith.dev/install.sh";

std::string suffix() { return random_hex(6); }

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string keptDir() { return home::Dir() + "/bin"; }
std::string keptPath(const std::string& version) { return keptDir() + "/kelm-" + version; }

// The kernel's answer already has every link resolved.
Result<std::string> selfPath() { return own_program(); }

Result<> copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(Error::sys(errno, "open " + from));
  std::string dir = folderOf(to);
  if (auto r = make_dirs(dir, 0755); !r) {
    ::close(in);
    return r;
  }
  AtomicWrite how;
  how.mode = 0755;
  how.temp_name = [] { return ".kelm-" + suffix(); };
  auto r = write_file_atomic_with(
      to,
      [&](int out) -> Result<> {
        char buf[65536];
        while (true) {
          ssize_t n = ::read(in, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail(Error::sys(errno, "read " + from));
          if (n == 0) return {};
          if (auto w = write_all(out, std::string_view(buf, std::size_t(n)), to); !w) return w;
        }
      },
      how);
  ::close(in);
  return r;
}

void keepSelf() {
  const std::string& v = version();
  const char* self = std::getenv("VARLITH_SELF");
  if (v.empty() || v == "dev" || !self || !*self) return;
  std::string target = keptPath(v);
  if (::access(target.c_str(), F_OK) == 0) {
    ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);
    return;
  }
  auto me = selfPath();
  if (!me) return;
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) && *me == resolved) return;
  if (copyFile(*me, target)) pruneKept();
}

std::vector<Kept> keptBinaries() {
  std::vector<Kept> out;
  std::string dir = keptDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with("kelm-")) continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({name.substr(5), path, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(), [](const Kept& a, const Kept& b) { return a.mod > b.mod; });
  return out;
}

void pruneKept() {
  auto kept = keptBinaries();
  for (std::size_t i = 3; i < kept.size(); ++i) ::unlink(kept[i].path.c_str());
}

std::pair<std::string, std::string> previousWorking(const std::string& running) {
  for (const auto& k : keptBinaries()) {
    if (k.version == running) continue;
    auto r = preflightOf(k.path);
    if (r || r.error().is(ErrNoSelfCheck())) return {k.path, k.version};
  }
  return {};
}

std::string keptVersion(const std::string& v) {
  if (v.empty()) return "";
  std::string p = keptPath(v);
  return ::access(p.c_str(), F_OK) == 0 ? p : "";
}

void fallBack(const Error& err, const Args& args) {
  std::string y(kYellow), r(kReset);
  std::fprintf(stderr, "%s  kelm %s cannot serve on this machine: %s%s\n", y.c_str(), version().c_str(),
               err.message().c_str(), r.c_str());
  if (const char* from = std::getenv("KELM_FALLBACK_FROM"); from) {
    std::fprintf(stderr, "  (started in place of %s, which failed too)\n", from);
    std::exit(1);
  }
  auto [path, v] = previousWorking(version());
  if (path.empty()) {
    std::fprintf(stderr,
                 "  no earlier version that works here is kept to fall back to. Reinstall the last one that "
                 "worked:\n    curl -fsSL %s | sh\n",
                 std::string(kInstallScript).c_str());
    std::exit(1);
  }
  std::fprintf(stderr, "  starting %s instead — `kelm rollback` makes that stick\n", v.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  // The kept version runs in this one's place, on this terminal: standard
  // input, output and error are handed on as they are.
  RunOptions o;
  o.argv = {path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["KELM_FALLBACK_FROM"] = version();
  o.inherit_output = true;
  o.inherit_input = true;
  auto child = kelm::start(o);
  if (!child) std::exit(1);
  int status = child->wait();
  if (status >= 0 && WIFEXITED(status)) std::exit(WEXITSTATUS(status));
  std::exit(255);
}

}  // namespace kelm::cli
