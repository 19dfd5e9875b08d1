#include "desktop/app/shell/opener.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "desktop/app/shell/links.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/platform/uri_list.hpp"
#include "fmt/format.h"
#include "kelm/base/subprocess.hpp"

#ifndef VARLITH_DOWNLOAD_PAGE
#define VARLITH_DOWNLOAD_PAGE "https://varlith.io/download"
#endif

namespace varlith {

namespace {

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

std::optional<std::string> open_url(std::string_view url) {
  // The scheme comes first: what reaches xdg-open never starts with "-"
  // and never holds a control character or white space.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fmt::format("not opened: {}", url);
  if (!links::link_scheme(url, true)) return fmt::format("not opened: {}", url);
  if (url.size() >= 5 && strncasecmp(url.data(), "file:", 5) == 0) {
    // No host or localhost only: another machine's file is not ours to open.
    auto path = ui::local_path(url, "");
    if (!path || !safe_to_hand_over(*path)) return fmt::format("not opened: {} is a program", path ? *path : std::string(url));
  }
  std::thread([u = std::string(url)] {
    using namespace std::chrono_literals;
    (void)kelm::run({.argv = {"xdg-open", u}, .timeout = 10000ms, .max_output = 64 << 10});
  }).detach();
  return std::nullopt;
}

std::string_view download_page_url() { return VARLITH_DOWNLOAD_PAGE; }

void open_download_page(ui::App& app) {
  if (app.link_opener) app.link_opener(std::string(download_page_url()));
}

}  // namespace varlith
