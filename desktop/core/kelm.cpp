/*
 * Picks the kelm program to run, and builds and runs its command lines. A choice turns the
 * absolute entries of a PATH text, ~/.local/bin and the app's own places into candidates, asks
 * each distinct file for its version and compares the answers. When the app's copy wins, it is
 * normally installed in ~/.local/bin under a process-wide lock, and the choice then points there.
 * Separately, the login shell is probed for its PATH, with one mutex-guarded object holding the
 * callers that share a probe.
 */
#include "desktop/core/kelm.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/core/channel.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/log.hpp"

namespace varlith::core {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The shell prints a marker right before PATH, so that whatever its profile wrote earlier can be
// cut off. A run that did not finish, a missing marker and an empty PATH all give none; the exit
// status is not looked at.
Task<std::optional<std::string>> probe_login_shell_path() {
  const char* sh = std::getenv("SHELL");
  Command c;
  c.program = sh && *sh ? sh : "/bin/zsh";
  c.args = {"-l", "-c", "printf '__KELM_PATH__%s' \"$PATH\""};
  c.capture_err = false;
  auto r = co_await run_command(std::move(c), std::chrono::seconds(5));
  if (!r.finished) co_return std::nullopt;
  std::string out = utf8_lossy(r.finished->out);
  // Searched from the end, so the last marker counts, and 13 is its length: "hello
  // __KELM_PATH__/usr/bin:/bin" leaves "/usr/bin:/bin".
  auto at = out.rfind("__KELM_PATH__");
  if (at == std::string::npos) co_return std::nullopt;
  std::string_view rest = trim(std::string_view(out).substr(at + 13));
  if (rest.empty()) co_return std::nullopt;
  co_return std::string(rest);
}

// The login shell takes a while to start (its profile runs), and at start
// the projects check and the local agent's start ask for it at the same
// moment: those who ask while a probe runs take its answer. The probe runs
// as a task of its own, so a caller dropped while it waits stops nobody
// else's wait; once it ends, the next caller starts a new one.
struct PathProbe {
  struct Waiting {
    std::shared_ptr<Waker> waker;  // on the waiting task's strand
    // The outer optional tells whether the answer has come, the inner one whether a PATH was
    // found: an empty outer keeps the task waiting, a set outer holding none ends the wait without
    // a PATH.
    std::shared_ptr<std::optional<std::optional<std::string>>> answer;
  };
  std::mutex m;  // guards everything below and every waiting answer
  bool running = false;
  std::vector<Waiting> waiting;
};

PathProbe& path_probe() {
  static PathProbe* p = new PathProbe;  // outlives the runtime's threads
  return *p;
}

}  // namespace

Task<std::optional<std::string>> login_shell_path() {
  PathProbe& probe = path_probe();
  Strand strand = co_await current_strand();
  PathProbe::Waiting me{Waker::make(std::move(strand)), std::make_shared<std::optional<std::optional<std::string>>>()};
  bool start = false;
  {
    // Joining the list and claiming the probe are one locked step. Split apart, a caller could see
    // a probe running, join after that probe had emptied the list, and wait for an answer nobody
    // writes.
    std::lock_guard l(probe.m);
    probe.waiting.push_back(me);
    start = !std::exchange(probe.running, true);
  }
  if (start)
    spawn_task(make_strand(), probe_login_shell_path(), [&probe](std::optional<std::optional<std::string>> v) {
      std::vector<PathProbe::Waiting> done;
      {
        std::lock_guard l(probe.m);
        done = std::exchange(probe.waiting, {});
        probe.running = false;
        // A probe that threw or was dropped found nothing, as a failed one.
        for (auto& w : done) *w.answer = v.value_or(std::nullopt);
      }
      // Notified after the lock is released, since a woken task takes the same mutex to read its
      // answer.
      for (auto& w : done) w.waker->notify();
    });
  for (;;) {
    {
      std::lock_guard l(probe.m);
      // Checked before the first wait and after each wake, so an early answer is seen at once and
      // a wake without one only loops. Each caller has an answer object of its own, so moving out
      // of it takes nothing from the others.
      if (*me.answer) co_return std::move(**me.answer);
    }
    co_await me.waker->wait(std::nullopt);
  }
}

// Accepts only a successful exit whose trimmed output starts with a digit and holds a dot: "1.4.2"
// is taken, while "kelm 1.4.2" and "7" give none.
Task<std::optional<std::string>> kelm_version_of(std::string path) {
  // At most eleven attempts, and only a busy file leads to another one, so the waits add up to
  // half a second at most.
  for (int attempt = 0; attempt <= 10; ++attempt) {
    Command c;
    c.program = path;
    c.args = {"--version"};
    c.capture_err = false;
    auto r = co_await run_command(std::move(c), std::chrono::seconds(5));
    if (r.start_error) {
      // A copy that is still open for writing cannot run yet.
      if (r.start_errno == ETXTBSY && attempt < 10) {
        co_await sleep_ms(milliseconds(50));
        continue;
      }
      co_return std::nullopt;
    }
    if (!r.finished || !r.finished->status.success()) co_return std::nullopt;
    std::string v(trim(utf8_lossy(r.finished->out)));
    if (v.find('.') == std::string::npos || v.empty() || v[0] < '0' || v[0] > '9') co_return std::nullopt;
    co_return v;
  }
  co_return std::nullopt;
}

namespace {
// Splits at dots, hyphens and pluses after dropping any leading "v". A piece that is empty, holds
// a non-digit or exceeds 64 bits counts as 0, so "v1.10-rc2" gives 1, 10, 0.
std::vector<std::uint64_t> version_pieces(std::string_view v) {
  while (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = v.find_first_of(".-+", i);
    std::string_view p = v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::uint64_t n = 0;
    bool good = !p.empty();
    for (char c : p) {
      // Tested before multiplying: n * 10 plus the digit fits exactly when n is at most
      // (UINT64_MAX - digit) / 10, so the step below cannot wrap.
      if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        good = false;
        break;
      }
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    out.push_back(good ? n : 0);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Follows links, so a link to a regular file counts; a path that cannot be read gives false.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}
}  // namespace

// Compares numbers, not text, and fills missing pieces with 0: "1.9" is older than "1.10", while
// "1.2" and "1.2.0" are equal and neither is older.
bool version_older(std::string_view a, std::string_view b) {
  auto pa = version_pieces(a), pb = version_pieces(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::optional<fs::path> local_bin_dir() {
  auto h = user_home();
  if (!h) return std::nullopt;
  return *h / ".local" / "bin";
}

// The order is a preference, since resolve_kelm_among keeps the first app copy that answers. The
// two fixed places are listed whether or not they exist.
std::vector<fs::path> app_kelm_path() {
  auto exe = executable_path();
  if (!exe) return {};
  fs::path dir = exe->parent_path();
  std::vector<fs::path> out{dir / "kelm", dir.parent_path() / "Resources" / "kelm"};
  // Only the app's own folder is searched: its neighbours (a downloads
  // folder, say) are not the app's and are never run.
  std::error_code ec;
  // A missing binaries folder sets ec, which ends the loop with nothing added.
  for (auto it = fs::directory_iterator(dir / "binaries", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = utf8_lossy(it->path().filename().string());
    if (name.starts_with("kelm-") && name.find("linux-x64") != std::string::npos) out.push_back(it->path());
  }
  return out;
}

namespace {

std::string long_form(const Error& e) { return e.chain(); }

Error os_error(std::string text, int err) { return error_with_cause(std::move(text), Error{::strerror(err), {}, {}}); }

// A process-wide lock held across awaits: a flag guarded by a mutex, polled.
class InstallLock {
 public:
  // A std::mutex held across an await could be unlocked on another thread than the one that locked
  // it, which is not allowed. So the mutex covers only the look at the flag, and a waiting task
  // sleeps without blocking its thread.
  Task<void> lock() {
    for (;;) {
      {
        std::lock_guard l(m_);
        if (!held_) {
          held_ = true;
          co_return;
        }
      }
      co_await sleep_ms(milliseconds(20));
    }
  }
  void unlock() {
    std::lock_guard l(m_);
    held_ = false;
  }

 private:
  std::mutex m_;
  bool held_ = false;
};
InstallLock& install_lock() {
  static InstallLock l;
  return l;
}

// The mode is set explicitly so that the copy is as executable as its source, whether the file was
// created or overwritten.
bool copy_with_mode(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::permissions(to, fs::status(from).permissions(), ec);
  return !ec;
}

// Installs the app's copy at `target`; gives the version now there.
Task<Result<std::string>> install_copy(const KelmProgram& app, fs::path target) {
  // Asked again because another task may have installed a copy while this one waited for the lock.
  // An equal or newer kelm stays; one that gives no version is replaced.
  if (auto v = co_await kelm_version_of(target.string()); v && !version_older(*v, app.version)) co_return *v;
  fs::path dir = target.parent_path();
  if (dir.empty()) co_return fail("no folder");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return fail(error_with_cause("making " + dir.string(), Error{ec.message(), {}, {}}));
  // Made in the target's own folder because a rename replaces a file in one step only within a
  // filesystem, so whoever starts kelm meanwhile finds a whole file.
  fs::path tmp = dir / unique_temp_name("kelm", ".new");
  // The branches below set this and fall through to the unlink, so a failed step leaves no
  // temporary copy behind. After a successful rename the temporary name is gone and the unlink
  // does nothing.
  Result<std::string> out = fail("");
  if (!copy_with_mode(app.path, tmp)) {
    out = fail(error_with_cause("copying " + app.path, Error{::strerror(errno), {}, {}}));
  } else if (auto v = co_await kelm_version_of(tmp.string()); !v) {
    // The copy is run under its temporary name first, so one that cannot run never replaces a
    // working kelm.
    out = fail("the copy does not answer --version");
  } else if (::rename(tmp.c_str(), target.c_str()) == 0) {
    out = *v;
  } else if (regular_file(tmp) && regular_file(target)) {
    // The direct rename was refused although both are regular files: the old one moves aside under
    // a name with the time in it, and goes back if the new one still cannot take its place.
    std::time_t now = std::time(nullptr);
    fs::path old = dir / ("kelm.old-" + std::to_string(now < 0 ? 0 : now));
    if (::rename(target.c_str(), old.c_str()) != 0) {
      out = fail(os_error("moving the old kelm aside", errno));
    } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
      // Kept before the move back, which may change errno.
      int e = errno;
      (void)::rename(old.c_str(), target.c_str());
      out = fail(os_error("putting the new kelm in place", e));
    } else {
      out = *v;
    }
  } else {
    out = fail(os_error("putting the new kelm in place", errno));
  }
  ::unlink(tmp.c_str());
  co_return out;
}

}  // namespace

Task<std::optional<KelmChoice>> resolve_kelm(std::optional<std::string> path_text) {
  return resolve_kelm_among(std::move(path_text), app_kelm_path());
}

// Candidate order settles ties: among equal versions outside the app the earliest wins, and the
// app's copy wins only when strictly newer. With 1.2.0 on PATH, 1.4.0 in ~/.local/bin and 1.3.0 in
// the app, 1.4.0 is chosen and 1.2.0 is reported as passed over. None when no candidate gives a
// version.
Task<std::optional<KelmChoice>> resolve_kelm_among(std::optional<std::string> path_text,
                                                   std::vector<fs::path> app_places) {
  struct Candidate {
    fs::path path;
    bool app;
  };
  std::vector<Candidate> cands;
  if (path_text) {
    std::string_view t = *path_text;
    for (std::size_t i = 0;;) {
      std::size_t j = t.find(':', i);
      std::string_view dir = t.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      // An empty or relative entry names the working folder: never a place to run kelm from.
      if (!dir.empty() && dir[0] == '/') cands.push_back({fs::path(dir) / "kelm", false});
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  auto bin = local_bin_dir();
  if (bin) cands.push_back({*bin / "kelm", false});
  for (auto& p : app_places) cands.push_back({p, true});

  std::vector<fs::path> seen;
  std::vector<KelmProgram> found;
  std::optional<KelmProgram> app;
  for (auto& c : cands) {
    if (c.app && app) continue;
    if (!regular_file(c.path)) continue;
    // One file reached by several names is run once, under its first name. It is marked as seen
    // before it is asked, so a file that does not answer is not tried again either.
    fs::path canon = canonical_or_self(c.path);
    bool dup = false;
    for (auto& s : seen) dup = dup || s == canon;
    if (dup) continue;
    seen.push_back(canon);
    auto v = co_await kelm_version_of(c.path.string());
    if (!v) continue;
    KelmProgram p{c.path.string(), *v, c.app};
    if (c.app) app = p;
    else found.push_back(p);
  }
  std::optional<KelmProgram> best;
  for (auto& f : found)
    if (!best || version_older(best->version, f.version)) best = f;
  std::optional<KelmProgram> chosen;
  if (best && app) chosen = version_older(best->version, app->version) ? *app : *best;
  else if (best) chosen = best;
  else if (app) chosen = app;
  if (!chosen) co_return std::nullopt;
  KelmChoice choice{*chosen, std::nullopt};
  // found[0] is the first kelm outside the app that answered; it is reported only when it is older
  // than the chosen one and a different path.
  if (!found.empty() && !same_path(found[0].path, chosen->path) && version_older(found[0].version, chosen->version))
    choice.passed_over = PassedOver{found[0].version, found[0].path};

  // Only the app's copy goes on to be installed, and only with a home folder to put it in; one
  // from a "binaries" folder runs where it is.
  if (!chosen->from_app || !bin || fs::path(chosen->path).parent_path().filename() == "binaries") co_return choice;

  fs::path target = *bin / "kelm";
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. A link is left alone because the
  // rename in install_copy would put a plain file in its place.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    log_line(Level::Info, kLocalTarget,
             "kelm: " + target.string() + " is a link, so the app's kelm " + chosen->version + " runs from the app");
    co_return choice;
  }
  co_await install_lock().lock();
  auto installed = co_await install_copy(*chosen, target);
  install_lock().unlock();
  // A failed install is not fatal: the choice still names the copy inside the app.
  if (!installed) {
    log_line(Level::Warn, kLocalTarget,
             "kelm: could not install the app's kelm at " + target.string() + ": " + long_form(installed.error()) +
                 "; running it from the app");
    co_return choice;
  }
  log_line(Level::Info, kLocalTarget, "kelm: the app's kelm " + *installed + " installed at " + target.string());
  // Takes the version install_copy returned, not the app's, because a newer kelm may have been
  // found and kept there.
  choice.program = KelmProgram{target.string(), *installed, false};
  // The kelm at the target is now the chosen one, so it can no longer count as passed over.
  if (choice.passed_over && same_path(choice.passed_over->path, target.string())) choice.passed_over.reset();
  co_return choice;
}

bool locale_names_utf8(std::string_view l) {
  std::string s;
  for (char c : l) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
}

namespace {
// Follows the POSIX precedence, in which LC_ALL overrides LC_CTYPE and that overrides LANG; an
// empty value counts as unset.
std::optional<std::string> deciding_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v && valid_utf8(v)) return std::string(v);
  }
  return std::nullopt;
}
}  // namespace

bool locale_is_utf8() {
  auto l = deciding_locale();
  return l && locale_names_utf8(*l);
}

std::string tmux_locale() {
  auto l = deciding_locale();
  if (l && locale_names_utf8(*l)) return *l;
  return "en_US.UTF-8";
}

Command kelm_command(std::string program, const std::optional<std::string>& path_text) {
  Command c;
  c.program = std::move(program);
  if (path_text) c.env["PATH"] = *path_text;
  if (!locale_is_utf8()) {
    // LC_ALL would override the two values below, so it has to go. With LC_ALL=C and
    // LANG=de_DE.UTF-8 the deciding locale is C, and all three are changed.
    c.env["LC_ALL"] = std::nullopt;
    c.env["LANG"] = "en_US.UTF-8";
    c.env["LC_CTYPE"] = "en_US.UTF-8";
  }
  return c;
}

// A kelm that ran and exited with an error is still a result, with its status in KelmRun; only
// failing to start or to finish in time is a failure here.
Task<Result<KelmRun>> run_kelm(KelmProgram program, std::optional<std::string> path_text,
                               std::vector<std::string> args, unsigned limit_s) {
  Command c = kelm_command(program.path, path_text);
  c.args = std::move(args);
  // tmux sets both in its panes, and its client reads TMUX to find the server; a desktop started
  // from a pane must not pass that on.
  c.env["TMUX"] = std::nullopt;
  c.env["TMUX_PANE"] = std::nullopt;
  c.capture_limit = kKelmOutputMax;
  auto r = co_await run_command(std::move(c), std::chrono::seconds(limit_s));
  if (r.start_error)
    co_return fail("could not run kelm: " + r.start_error->text + " (os error " + std::to_string(r.start_errno) + ")");
  if (!r.finished) co_return fail("kelm did not finish in " + std::to_string(limit_s) + " s");
  co_return KelmRun{r.finished->status, std::move(r.finished->out), std::move(r.finished->err)};
}

void push_map_args(std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (auto& [a, b] : pairs) {
    args.push_back("--map");
    args.push_back(a + "=" + b);
  }
}

std::string tilde_path(std::string_view path) {
  auto h = user_home();
  if (!h) return std::string(path);
  std::string home = h->string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || !path.starts_with(home)) return std::string(path);
  std::string_view rest = path.substr(home.size());
  // Matching text is not enough: with the home /home/u, the path /home/u2/x leaves "2/x" and stays
  // whole. A home of "/" skips the test, as its slash was already cut off with the prefix.
  if (home != "/") {
    if (rest.empty() || rest[0] != '/') return std::string(path);
  }
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::string(path);
  return "~/" + std::string(rest);
}

}  // namespace varlith::core
