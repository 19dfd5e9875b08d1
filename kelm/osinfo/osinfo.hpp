#pragma once
// The operating system this process runs on, worked out once per process.

#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::osinfo {

struct Info {
  std::string family;               // the system the program is built for: "linux"
  std::string id;                   // the distribution, lower-cased; "linux" when unknown
  std::vector<std::string> idLike;  // distributions it resembles, at most 8
  std::string version;
  std::string pretty;  // the display name
  std::string arch;    // the processor the program is built for, such as "amd64"
  bool wsl = false;    // the kernel is a WSL kernel
  // Keys in the order above; id, idLike, version and pretty left out when empty.
  Json to_json() const;
  bool operator==(const Info&) const = default;
};

// This process's record: detected on the first call (other callers wait for
// it), then the same copy for the life of the process.
Info Get();

// Fills id, idLike, version and pretty of info from os-release text.
void ParseOSRelease(std::string_view text, Info& info);
bool IsWSLKernel(std::string_view release);

// The detection behind Get, from the first readable of the os-release files
// and the kernel release file.
Info detect(const std::vector<std::string>& releaseFiles, const std::string& kernelFile);
// An os-release value without its quotes.
std::string unquote(std::string_view value);

}  // namespace kelm::osinfo
