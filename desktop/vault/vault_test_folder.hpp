/*
 * Makes a uniquely named directory on construction; the helpers take paths relative to it to lay
 * out and check files.
 */
#pragma once
// A vault folder of a test under the temporary folder, removed with it.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vault::testing {

struct TestFolder {
  std::filesystem::path root;
  TestFolder() {
    char tmpl[] = "/tmp/vault-test-XXXXXX";
    if (::mkdtemp(tmpl)) root = tmpl;
  }
  ~TestFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  std::filesystem::path write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes as this statement ends, so the text is written out before the
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) const {
    // lstat does not follow links, so a dangling symlink counts as existing.
    struct stat st;
    return ::lstat((root / rel).c_str(), &st) == 0;
  }
};

}  // namespace vault::testing
