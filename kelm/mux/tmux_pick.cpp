// Which tmux runs: the runtime pack's copy stands in for a tmux on PATH of
// its very version, because the pack's is that version with the fixes for the
// control-client crash; and which program runs the server kelm finds.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/mux/tmux.hpp"

namespace kelm::mux {

namespace {

bool runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// The same file: one inode, whatever the names (a runtime's file may be a
// hard link of an earlier runtime's).
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

namespace internal {

std::string preferPack(const std::string& found, const std::string& runtime,
                       const std::function<std::string(const std::string&)>& version) {
  if (runtime.empty() || found.empty() || found == runtime || !runnable(runtime)) return found;
  const std::string mine = version(found);
  if (mine.empty() || mine != version(runtime)) return found;
  return runtime;
}

std::string tmuxVersion(const std::string& bin) {
  // Asked once per program and process: every backend a process builds asks.
  static std::mutex mu;
  static std::map<std::string, std::string> known;
  {
    std::lock_guard lk(mu);
    if (auto it = known.find(bin); it != known.end()) return it->second;
  }
  RunOptions o;
  o.argv = {bin, "-V"};
  o.timeout = kQuickTimeout;
  o.max_output = 4096;
  auto r = kelm::run(o);
  std::string v = r && r->ok() ? std::string(trim(r->out)) : std::string();
  std::lock_guard lk(mu);
  known[bin] = v;
  return v;
}

}  // namespace internal

std::optional<ForeignServer> ServerNotRunBy(const Ctx& ctx, const Tmux& tmux) {
  const int pid = tmux.ServerPID(ctx);
  if (pid <= 0) return std::nullopt;
  std::string bin = tmux.Command();
  if (bin.find('/') == std::string::npos) {
    auto found = look_path(bin);
    if (!found) return std::nullopt;
    bin = *found;
  }
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (sameFile(exe, bin)) return std::nullopt;
  std::error_code ec;
  std::string program = std::filesystem::read_symlink(exe, ec).string();
  if (ec || program.empty()) return std::nullopt;
  return ForeignServer{pid, std::move(program)};
}

}  // namespace kelm::mux
