#pragma once
// What many tests need: temporary folders, a private kelm home, waiting for
// something to become true.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace kelm::testkit {

inline std::string tempDir(const char* stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  // The real path: tmux reports pane folders with links resolved.
  return std::filesystem::canonical(tmpl).string();
}

// Everything written to a temporary FILE* so far.
inline std::string fileText(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  return s;
}

// Polls pred every 20 ms until it holds or 5 s pass.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 250; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A private kelm home under a temporary folder: VARLITH_HOME points there
// while the object lives, and the folder goes with it.
struct TempHome {
  std::string path;
  explicit TempHome(const char* stem = "kelm-home") : path(tempDir(stem)) {
    ::setenv("VARLITH_HOME", path.c_str(), 1);
  }
  ~TempHome() {
    ::unsetenv("VARLITH_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
};

}  // namespace kelm::testkit
