#include "kelm/hooks/env.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/home/home.hpp"

namespace fs = std::filesystem;

namespace kelm::hooks {

const Error errChangedMeanwhile = Error::sentinel("changed by another program while kelm was editing it");

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string under(const std::string& field, const std::string& home, std::string_view dflt) {
  if (!field.empty()) return field;
  return home.empty() ? std::string(dflt) : join_path(home, dflt);
}

bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::chrono::system_clock::time_point Env::now() const { return Now ? Now() : std::chrono::system_clock::now(); }
std::string Env::ClaudeSettings() const { return under(ClaudeDir, Home, ".claude") + "/settings.json"; }
std::string Env::ClaudeHome() const { return clean_path(under(ClaudeDir, Home, ".claude")); }
std::string Env::GeminiSettings() const { return under(GeminiDir, Home, ".gemini") + "/settings.json"; }
std::string Env::QwenSettings() const { return under(QwenDir, Home, ".qwen") + "/settings.json"; }
std::string Env::CodexHome() const { return under(CodexDir, Home, ".codex"); }
std::string Env::CodexConfig() const { return CodexHome() + "/config.toml"; }
std::string Env::CodexHooksFile() const { return CodexHome() + "/hooks.json"; }
std::string Env::KimiConfig() const { return under(KimiDir, Home, ".kimi-code") + "/config.toml"; }
std::string Env::OpencodePlugin() const { return under(OpencodeDir, Home, ".config/opencode") + "/plugins/kelm-hook.js"; }
std::string Env::PiExtension() const { return under(PiDir, Home, ".pi/agent") + "/extensions/kelm-hook.js"; }

std::string homeVar(std::string_view value, std::string_view home) {
  std::string v(value);
  if (v == "~" || v.starts_with("~/")) v = std::string(home) + v.substr(1);
  if (v.starts_with("/")) return clean_path(v);
  return {};
}

Env DefaultEnv() {
  Env e;
  e.Home = envOr("HOME");
  e.ClaudeDir = envOr("CLAUDE_CONFIG_DIR");
  e.CodexDir = envOr("CODEX_HOME");
  std::string xdg = envOr("XDG_CONFIG_HOME");
  if (xdg.starts_with("/")) e.OpencodeDir = join_path(xdg, "opencode");
  e.PiDir = homeVar(envOr("PI_CODING_AGENT_DIR"), e.Home);
  e.KimiDir = homeVar(envOr("KIMI_CODE_HOME"), e.Home);
  e.QwenDir = homeVar(envOr("QWEN_HOME"), e.Home);
  e.Kelm = KelmCommand();
  e.CodexInstalled = look_path("codex").has_value() || isDir(e.CodexHome());
  e.StateDir = home::Dir();
  return e;
}

std::string KelmCommand() {
  std::error_code ec;
  std::string self = own_program().value_or("");
  std::optional<std::string> onPath;
  if (auto p = look_path("kelm")) {
    auto abs = fs::absolute(*p, ec);
    if (!ec) onPath = abs.string();
  }
  if (onPath && !self.empty()) {
    auto a = fs::canonical(*onPath, ec);
    std::error_code ec2;
    auto b = fs::canonical(self, ec2);
    if (!ec && !ec2 && !a.empty() && a == b) return *onPath;
  }
  if (envOr("VARLITH_SELF").empty()) {
    std::string home = envOr("HOME");
    if (!home.empty()) {
      std::string local = home + "/.local/bin/kelm";
      if (fs::is_regular_file(local, ec)) return local;
    }
    if (onPath) return *onPath;
  }
  if (!self.empty()) return self;
  return "kelm";
}

std::string quoteCommand(std::string_view path) {
  if (path.find_first_of(" \t'\"$`\\") == std::string_view::npos) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

HookVersion hookVersion(std::string_view command) {
  static const RE2 re(R"((?:^|[/\\'"])kelm(?:\.exe)?['"]? hook (?:claude|codex|gemini|kimi|qwen)(?: --hv ([0-9]{1,4}))?$)");
  std::string hv;
  std::string_view t = trim(command);
  if (!RE2::PartialMatch(t, re, &hv)) return {};
  return {true, hv.empty() ? 0 : std::atoi(hv.c_str())};
}

HookVersion ourVersion(const Value& handler) {
  if (!handler.isObject()) return {};
  const Value* c = handler.get("command");
  if (!c || !c->isString()) return {};
  return hookVersion(c->text);
}

const Error& ErrNotSettingsFile() {
  static const Error e = Error::sentinel("not a settings file");
  return e;
}

kelm::Result<std::optional<std::string>> readMaybe(const std::string& path) {
  auto notSettings = [&] {
    return fail(Error::wrapText(path + " is not a settings file; it was left alone", ErrNotSettingsFile()));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A dangling link reads as no file, as a missing one does.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return fail(Error::sys(errno, "open " + path));
  }
  // A FIFO, a device or a folder is refused before it is opened: opening a
  // FIFO waits for a writer and a device may never end.
  if (!S_ISREG(st.st_mode)) return notSettings();
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error::sys(errno, "open " + path));
  }
  std::string data;
  kelm::Result<std::optional<std::string>> out = std::optional<std::string>{};
  // Swapped for something else between the look and the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxSettingsBytes)) {
    out = notSettings();
  } else {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        out = fail(Error::sys(errno, "read " + path));
        break;
      }
      if (n == 0) {
        out = std::optional<std::string>{std::move(data)};
        break;
      }
      if (data.size() + std::size_t(n) > kMaxSettingsBytes) {
        out = notSettings();
        break;
      }
      data.append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return out;
}

kelm::Result<Settings> loadSettings(const std::string& path) {
  auto raw = readMaybe(path);
  if (!raw) return std::unexpected(raw.error());
  Settings s;
  if (!*raw) return s;
  s.raw = std::move(**raw);
  if (trim(*s.raw).empty()) return s;
  auto doc = parseDoc(*s.raw);
  if (!doc) return fail(fmt::format("{} is not valid JSON ({}); it was left alone", path, doc.error().message()));
  s.doc = std::move(*doc);
  return s;
}

std::optional<Error> refuseDoubled(const std::string& path, const Value& obj, std::initializer_list<std::string_view> keys,
                                   std::string_view where) {
  for (auto k : keys)
    if (obj.count(k) > 1)
      return Error(fmt::format("{} names {} twice; it was left alone", path, quote(std::string(where) + std::string(k))));
  return std::nullopt;
}

std::string linkTarget(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) return p;
    auto t = fs::read_symlink(p, ec);
    if (ec) return p;
    p = t.is_absolute() ? t.string() : join_path(dir_name(p), t.string());
  }
  return p;
}

kelm::Result<std::string> backup(const std::string& path, std::string_view old, const Env& env) {
  auto t = std::chrono::system_clock::to_time_t(env.now());
  struct tm lt {};
  localtime_r(&t, &lt);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt);
  std::string base = path + ".kelm-backup-" + stamp;
  // A backup never replaces an earlier one: a second backup within the same
  // second takes a suffix.
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : fmt::format("{}-{}", base, n);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(Error::sys(errno, "backup " + name));
    }
    std::size_t off = 0;
    while (off < old.size()) {
      ssize_t w = ::write(fd, old.data() + off, old.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return fail(Error::sys(e, "backup " + name));
      }
      off += std::size_t(w);
    }
    ::fchmod(fd, 0600);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) {
      ::unlink(name.c_str());
      return fail(Error::sys(e, "backup " + name));
    }
    return name;
  }
  return fail("backup " + base + ": too many backups in one second");
}

kelm::Result<> writeKeepingMode(const std::string& path, std::string_view data,
                                const std::optional<std::optional<std::string>>& expect) {
  std::string target = linkTarget(path);
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
  std::string dir = dir_name(target);
  if (auto m = make_dirs(dir, 0755); !m) return m;
  AtomicWrite how;
  how.mode = mode;  // the umask must not narrow or widen the user's bits
  std::string name = base_name(target);
  how.temp_name = [&] { return name + ".kelm-tmp-" + random_hex(6); };
  if (expect)
    how.before_rename = [&]() -> kelm::Result<> {
      auto now = readMaybe(target);
      if (!now || *now != *expect) return fail(errChangedMeanwhile);
      return {};
    };
  return write_file_atomic(target, data, how);
}

namespace {

Outcome finishWrite(const std::string& path, const std::optional<std::string>& old, const std::string& text,
                    const Env& env, bool withBackup) {
  Outcome o;
  o.res.File = path;
  if (old && withBackup) {
    auto b = backup(linkTarget(path), *old, env);
    if (!b) {
      o.err = b.error();
      return o;
    }
    o.res.Backup = *b;
  }
  auto w = writeKeepingMode(path, text, std::optional<std::optional<std::string>>(old));
  if (!w && w.error().is(errChangedMeanwhile)) {
    // Someone else wrote the file since it was read: their bytes stay, and
    // the copy just made of the older bytes is of no use.
    if (!o.res.Backup.empty()) ::unlink(o.res.Backup.c_str());
    o.res.Backup.clear();
    o.res.Note = "it changed while kelm was editing it; nothing was written";
    return o;
  }
  o.res.Changed = true;
  if (!w) o.err = w.error();
  return o;
}

}  // namespace

Outcome saveSettings(const std::string& path, const Value& doc, const std::optional<std::string>& raw, const Env& env) {
  std::string unit = raw ? detectIndent(*raw) : std::string("  ");
  bool nl = !raw || (!raw->empty() && raw->back() == '\n');
  std::string text = writeDoc(doc, unit, nl);
  if (raw && text == *raw) return Outcome{Result{path, false, "", ""}, std::nullopt};
  return finishWrite(path, raw, text, env, true);
}

Outcome saveText(const std::string& path, const std::optional<std::string>& old, const std::string& text, const Env& env,
                 bool withBackup) {
  if (old && text == *old) return Outcome{Result{path, false, "", ""}, std::nullopt};
  return finishWrite(path, old, text, env, withBackup);
}

FileLock::FileLock(const std::string& path) {
  // Nothing is created in a folder that is not there: a removal from a
  // missing file must leave no trace.
  if (!isDir(dir_name(path))) return;
  // Only a settings file kelm may write gets a lock beside it: not a FIFO or
  // a device a link leads to.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  // Beside the name kelm was given, where the agent keeps its settings,
  // never beside a link's target, which may be anywhere.
  fd_ = ::open((path + ".kelm-lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // Bounded: a stuck holder must not hang a start; the compare before the
  // rename still keeps its bytes safe.
  for (int i = 0; i < 500; ++i) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelm::hooks
