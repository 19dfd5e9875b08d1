#pragma once
// Finding cloudflared for a quick tunnel: the one on the search path, else a
// copy fetched once into <home>/bin, run only when its SHA-256 digest is the
// one this build pins.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kelm/base/error.hpp"

namespace kelm::tunnel {

extern const char* const kCloudflaredVersion;
// A download beyond this is refused before it is held whole.
inline constexpr std::size_t kCloudflaredMaxBytes = std::size_t(128) << 20;

// Where releases come from and what their digests are. The maker sets both
// when building a release (KELM_CLOUDFLARED_DOWNLOAD and
// KELM_CLOUDFLARED_SHA256 as "linux-amd64=<hex>,..."); empty means no
// download is configured.
struct CloudflaredSource {
  std::string base;  // the version and the artefact are appended as path segments
  std::map<std::string, std::string> digests;  // platform key -> 64 lower-case hex digits
  std::string platform;                        // empty: this build's
  std::chrono::milliseconds timeout{300000};
  std::size_t maxBytes = kCloudflaredMaxBytes;
};
CloudflaredSource DefaultCloudflaredSource();

// Platform key -> release artefact name.
const std::map<std::string, std::string>& cloudflaredArtefacts();
std::string buildPlatform();
std::string cloudflaredPath(const std::string& home);
void pruneCloudflared(const std::string& folder, const std::string& keep);
// The first regular file with that base name in a gzip-compressed tar.
Result<std::string> untarOne(std::string_view archiveBytes, const std::string& name);
bool exists(const std::string& path);
std::string sha256Hex(std::string_view bytes);

// The cloudflared to run, or empty; every step and failure goes to print.
std::string EnsureCloudflared(const std::function<void(const std::string&)>& print, const std::string& home,
                              const CloudflaredSource& source = DefaultCloudflaredSource());

}  // namespace kelm::tunnel
