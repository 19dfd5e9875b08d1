/*
 * Screens a link and hands it to xdg-open on a detached thread. The checks run in order: forbidden
 * characters, the scheme, then, for a file link, what its path names on disk. An empty result from
 * open_url means the link was passed on and text says why it was refused; how xdg-open fared is
 * not reported. file_url_path also gives nothing for a link to another host or a malformed escape.
 */
#include "desktop/app/opener.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "desktop/app/links.hpp"
#include "fmt/format.h"
#include "kelm/base/subprocess.hpp"

namespace varlith {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds a alone, so b has to be given in lower case.
bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A folder, or a regular file nobody may execute and no desktop entry:
// what the default handler shows rather than runs.
bool safe_to_hand_over(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return false;
  std::string lower = path;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !lower.ends_with(".desktop");
}

}  // namespace

std::optional<std::string> file_url_path(std::string_view url) {
  if (url.size() < 7 || !lower_equal(url.substr(0, 7), "file://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !lower_equal(host, "localhost")) return std::nullopt;
  rest = rest.substr(slash);
  // Cut before decoding, so an escaped %3F or %23 stays part of the name.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string path;
  for (std::size_t i = 0; i < rest.size(); i++) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // lo is -1 whenever hi is, so one test covers a cut-off escape and either bad digit. %2F gives
    // 2 and 15, and 2 * 16 + 15 is 47, a slash.
    const int hi = i + 2 < rest.size() ? hex_digit(rest[i + 1]) : -1, lo = hi >= 0 ? hex_digit(rest[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // stat takes a C string, which would end at this byte and check a shorter path.
    if (c == '\0') return std::nullopt;
    path.push_back(c);
    i += 2;
  }
  return path;
}

std::optional<std::string> open_url(std::string_view url) {
  // The scheme comes first: what reaches xdg-open never starts with "-"
  // and never holds a control character or white space.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fmt::format("not opened: {}", url);
  if (!links::link_scheme(url, true)) return fmt::format("not opened: {}", url);
  if (lower_equal(url.substr(0, 5), "file:")) {
    auto path = file_url_path(url);
    if (!path || !safe_to_hand_over(*path)) return fmt::format("not opened: {} is a program", path ? *path : std::string(url));
  }
  // The thread owns a copy because the caller's view may be gone before it runs.
  std::thread([u = std::string(url)] {
    using namespace std::chrono_literals;
    (void)kelm::run({.argv = {"xdg-open", u}, .timeout = 10000ms, .max_output = 64 << 10});
  }).detach();
  return std::nullopt;
}

}  // namespace varlith
