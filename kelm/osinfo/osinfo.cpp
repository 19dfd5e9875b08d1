/*
 * Builds a description of the Linux system the process runs on: its distribution, CPU architecture
 * and whether the kernel is a WSL one. Get runs detect on its first call and afterwards hands out
 * copies of that one result. detect passes the first release file it can read to ParseOSRelease,
 * which splits it into KEY=value lines, has unquote strip the quoting and stores shortened values
 * in an Info. The kernel's release string is examined separately, and to_json turns the finished
 * Info into JSON.
 */
#include "kelm/osinfo/osinfo.hpp"

#include <mutex>
#include <optional>

#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"

namespace kelm::osinfo {
namespace {

constexpr std::size_t kMaxText = 80;
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxLike = 8;

constexpr const char* kFamily = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
constexpr const char* kArch = "unknown";
#endif

// The first 80 bytes of the trimmed text, without a character cut in two
// (which would not survive being written as JSON).
std::string clip(std::string_view s) {
  s = trim(s);
  if (s.size() <= kMaxText) return std::string(s);
  // s[n] is the first byte dropped, so the cut moves back while that byte continues a character.
  // With 79 ASCII bytes and then a two-byte character, s[80] is a continuation byte, n becomes 79
  // and the whole character goes.
  std::size_t n = kMaxText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Reads exactly n digits from position at; too few characters or a digit outside the base gives
// none. Eight hex digits are the most asked for, which just fit 32 bits.
std::optional<uint32_t> digits(std::string_view s, std::size_t at, std::size_t n, int base) {
  if (at + n > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return std::nullopt;
    v = v * uint32_t(base) + uint32_t(d);
  }
  return v;
}

// The inside of a double-quoted value with its backslash escapes resolved;
// none when it is not a well-formed string literal.
std::optional<std::string> unescape(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A bare quote inside means the outer pair did not enclose a single literal, as in "a"b".
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= in.size()) return std::nullopt;
    switch (char e = in[i]) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
      case '"':
      case '\'':
        out += e;
        break;
      case 'x': {
        auto v = digits(in, i + 1, 2, 16);
        if (!v) return std::nullopt;
        out += char(*v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        auto v = digits(in, i + 1, n, 16);
        // Surrogates and values above 0x10FFFF are not characters that UTF-8 can encode.
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        kelm::utf8_append(out, *v);
        i += n;
        break;
      }
      default: {
        // An octal escape has no letter before its digits, so reading starts at i itself: \101
        // gives 65, 'A', while \400 is 256 and is refused. Unknown escapes such as \q end here
        // too, since q is no octal digit.
        auto v = digits(in, i, 3, 8);
        if (!v || *v > 0xFF) return std::nullopt;
        out += char(*v);
        i += 2;
      }
    }
  }
  return out;
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  const char* ws = " \t\n\r\v\f";
  std::size_t i = 0;
  while ((i = s.find_first_not_of(ws, i)) != std::string_view::npos) {
    std::size_t e = s.find_first_of(ws, i);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(i, e - i));
    i = e;
  }
  return out;
}

}  // namespace

// Empty fields are left out; family, arch and wsl are written regardless.
Json Info::to_json() const {
  Json j{{"family", family}};
  if (!id.empty()) j["id"] = id;
  if (!idLike.empty()) j["idLike"] = idLike;
  if (!version.empty()) j["version"] = version;
  if (!pretty.empty()) j["pretty"] = pretty;
  j["arch"] = arch;
  j["wsl"] = wsl;
  return j;
}

std::string unquote(std::string_view value) {
  std::string_view v = trim(value);
  // A lone quote character would otherwise count as both opening and closing quote, and size() - 2
  // would wrap around.
  if (v.size() <= 1) return std::string(v);
  char q = v.front();
  if ((q != '"' && q != '\'') || v.back() != q) return std::string(v);
  std::string_view inside = v.substr(1, v.size() - 2);
  // Only double quotes have escapes. If they don't resolve, the text between the quotes is
  // returned as it stands.
  if (q == '"')
    if (auto s = unescape(inside)) return std::move(*s);
  return std::string(inside);
}

// When a key is repeated the last line wins, and fields whose keys do not appear keep the value
// they had.
void ParseOSRelease(std::string_view text, Info& info) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An overlong line ends the parse, not just that line; fields set so far stay.
    if (line.size() > kMaxLine) return;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = unquote(line.substr(eq + 1));
    if (key == "ID") {
      info.id = clip(to_lower(value));
    } else if (key == "ID_LIKE") {
      info.idLike.clear();
      // Kept in a named variable because the words are views into it.
      std::string lower = to_lower(value);
      for (auto w : words(lower)) {
        if (info.idLike.size() == kMaxLike) break;
        info.idLike.push_back(clip(w));
      }
    } else if (key == "VERSION_ID") {
      info.version = clip(value);
    } else if (key == "PRETTY_NAME") {
      info.pretty = clip(value);
    }
  }
}

bool IsWSLKernel(std::string_view release) {
  std::string s = to_lower(release);
  return s.find("microsoft") != std::string::npos || s.find("wsl") != std::string::npos;
}

Info detect(const std::vector<std::string>& releaseFiles, const std::string& kernelFile) {
  Info info;
  info.family = kFamily;
  info.arch = kArch;
  for (const auto& path : releaseFiles) {
    // The first readable file settles it, even if it lacks some keys; files are not merged.
    if (auto text = read_file(path)) {
      ParseOSRelease(*text, info);
      break;
    }
  }
  if (auto kernel = read_file(kernelFile)) info.wsl = IsWSLKernel(*kernel);
  // Covers both no readable release file and one without an ID.
  if (info.id.empty()) info.id = "linux";
  info.version = clip(info.version);
  info.pretty = clip(info.pretty);
  return info;
}

Info Get() {
  static std::once_flag once;
  static Info info;
  // Threads arriving during the first call wait here until info is filled; after that it is only
  // read.
  std::call_once(once, [] { info = detect({"/etc/os-release", "/usr/lib/os-release"}, "/proc/sys/kernel/osrelease"); });
  return info;
}

}  // namespace kelm::osinfo
