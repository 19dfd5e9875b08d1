#include "desktop/app/shell/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "desktop/core/files.hpp"
#include "desktop/core/log.hpp"

namespace varlith {

namespace fs = std::filesystem;

namespace {

struct LogFile {
  std::mutex m;
  int fd = -1;
  std::uintmax_t size = 0;
};
LogFile& log_file() {
  static LogFile f;
  return f;
}
std::atomic<bool> log_open{false};

std::string_view level_word(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}


}  // namespace

bool log_enabled(Level level) { return log_open.load(std::memory_order_acquire) && level <= Level::Info; }

std::string escape_log_text(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  for (size_t i = 0; i < m.size(); i++) {
    auto c = static_cast<unsigned char>(m[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < m.size() && static_cast<unsigned char>(m[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(m[i + 1]) <= 0x9f) {
      // C1 controls, which some terminals act on as well.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(m[i + 1]));
      i++;
    } else {
      out += char(c);
    }
  }
  return out;
}

namespace {
std::function<void(Level, std::string_view, std::string_view)>& log_tap() {
  static std::function<void(Level, std::string_view, std::string_view)> tap;
  return tap;
}
}  // namespace

void set_log_tap(std::function<void(Level, std::string_view, std::string_view)> tap) { log_tap() = std::move(tap); }

std::string log_line_text(Level level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02} [{}] {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, level_word(level),
                     escape_log_text(message));
}

void route_core_log() {
  varlith::core::set_log_sink([](varlith::core::Level l, std::string_view target, std::string_view line) {
    Level ours = l == varlith::core::Level::Error  ? Level::Error
                 : l == varlith::core::Level::Warn ? Level::Warn
                 : l == varlith::core::Level::Info ? Level::Info
                                               : Level::Debug;
    log(ours, target, line);
  });
}

void log(Level level, std::string_view target, std::string_view message) {
  if (auto& tap = log_tap()) tap(level, target, message);
  if (!log_enabled(level)) return;
  std::string line = log_line_text(level, message);
  LogFile& f = log_file();
  std::lock_guard l(f.m);
  if (f.fd < 0) return;
  if (f.size + line.size() > kLogRunLimit && ::ftruncate(f.fd, 0) == 0) f.size = 0;
  if (write_all(f.fd, line)) f.size += line.size();
}

bool open_log(const fs::path& folder) {
  varlith::core::make_private_folders(folder);
  fs::path path = folder / "desktop.log";
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size > kLogKeepLimit) fs::remove(path, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A log kept from an older version may have been made readable by all.
  (void)::fchmod(fd, 0600);
  struct stat st {};
  LogFile& f = log_file();
  {
    std::lock_guard l(f.m);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = fd;
    f.size = ::fstat(fd, &st) == 0 ? std::uintmax_t(st.st_size) : 0;
  }
  log_open.store(true, std::memory_order_release);
  route_core_log();
  return true;
}

void log_panic(std::string_view text, std::source_location where) {
  if (!log_enabled(Level::Error)) return;
  std::string m = fmt::format("panic: panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!text.empty()) m += fmt::format(":\n{}", text);
  log_error(kTarget, m);
}

void panic(std::string_view text, std::source_location where) {
  log_panic(text, where);
  std::abort();
}

void install_panic_handler() {
  std::set_terminate([] {
    std::string text = "terminate called";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        text = x.what();
      } catch (...) {
        text = "an exception of unknown type";
      }
    }
    // Where the exception came from is gone by now; the handler is the place.
    log_panic(text, std::source_location::current());
    std::abort();
  });
}

}  // namespace varlith
