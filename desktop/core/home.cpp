/*
 * Finds the folders the desktop works in and the id it goes by, asking the environment first and
 * the user database second. varlith_home builds on user_home, and the layouts path and the id file
 * both hang below it; the environment is read anew on each call. client_id reads the stored id,
 * checks it, and otherwise draws one with random_id and writes it back.
 */
#include "desktop/core/home.hpp"

#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "desktop/core/files.hpp"

namespace varlith::core {

namespace fs = std::filesystem;

std::optional<fs::path> user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path varlith_home() {
  if (const char* v = std::getenv("VARLITH_HOME"); v && *v) return fs::path(v);
  if (auto h = user_home()) return *h / ".varlith";
  return fs::path(".") / ".varlith";
}

bool runs_from_build_tree(const fs::path& exe) {
  std::vector<std::string> parts;
  const std::string text = exe.string();
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find_first_of("/\\", at);
    if (end == std::string::npos) end = text.size();
    if (end > at) parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i] != "target") continue;
    // Covers one or two parts after `target`: target/debug/app and target/x/release/app match,
    // target/x/y/debug does not.
    for (size_t k = i + 1; k <= i + 2 && k < parts.size(); k++)
      if (parts[k] == "debug" || parts[k] == "release") return true;
  }
  std::error_code ec;
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return true;
    // The root is its own parent, so an absolute path would loop forever without this stop.
    if (dir == dir.parent_path()) break;
  }
  return false;
}

fs::path layouts_path() { return varlith_home() / "desktop" / "layouts.json"; }

std::string random_id(char first, std::size_t n) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  if (first) out += first;
  while (n > 0) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();
    for (unsigned char b : buf) {
      // 252 = 7 × 36: rejecting the rest keeps every character equally likely.
      if (b >= 252) continue;
      out += alphabet[b % 36];
      if (--n == 0) break;
    }
  }
  return out;
}

bool valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > 16) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string client_id() {
  const fs::path file = varlith_home() / "desktop" / "client-id";
  if (auto text = read_file(file)) {
    std::string_view t = trim_unicode_space(*text);
    if (valid_client_id(t)) return std::string(t);
  }
  // The result has ten characters of [a-z0-9], so valid_client_id accepts it on the next read.
  std::string id = random_id('d', 9);
  std::error_code ec;
  // Failures here and in the write are ignored: the caller still gets an id, but with nothing
  // stored the next call draws another.
  fs::create_directories(file.parent_path(), ec);
  (void)write_file_atomic(file, id);
  return id;
}

}  // namespace varlith::core
