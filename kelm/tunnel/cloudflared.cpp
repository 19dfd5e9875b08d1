/*
 * Finds a cloudflared program to run, or fetches the pinned version once. EnsureCloudflared
 * prefers an installed copy, then the pinned file under home, and downloads only when the platform
 * has an artefact, a digest and a base address. The downloaded bytes are hashed before anything is
 * unpacked or written, and older copies are pruned after the new one is in place. A failure prints
 * one message and returns an empty string, which callers must take as having no program.
 */
#include "kelm/tunnel/cloudflared.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"

#ifndef KELM_CLOUDFLARED_DOWNLOAD
#define KELM_CLOUDFLARED_DOWNLOAD ""
#endif
#ifndef KELM_CLOUDFLARED_SHA256
#define KELM_CLOUDFLARED_SHA256 ""
#endif

namespace kelm::tunnel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Part of both the file name and the download address, so a change here leads to a new download
// and needs matching digests.
const char* const kCloudflaredVersion = "2026.9.1";

// The keys are those buildPlatform composes. The darwin artefacts are archives that hold the
// program; the others are the program itself.
const std::map<std::string, std::string>& cloudflaredArtefacts() {
  static const std::map<std::string, std::string> m = {
      {"darwin-arm64", "cloudflared-darwin-arm64.tgz"},   {"darwin-amd64", "cloudflared-darwin-amd64.tgz"},
      {"linux-arm64", "cloudflared-linux-arm64"},         {"linux-amd64", "cloudflared-linux-amd64"},
      {"windows-amd64", "cloudflared-windows-amd64.exe"},
  };
  return m;
}

// Settled at compile time: a system that is neither Apple nor Windows counts as linux, and a
// processor other than aarch64 as amd64.
std::string buildPlatform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  return os + "-arm64";
#else
  return os + "-amd64";
#endif
}

CloudflaredSource DefaultCloudflaredSource() {
  CloudflaredSource s;
  s.base = KELM_CLOUDFLARED_DOWNLOAD;
  // "key=digest" pairs separated by commas or semicolons.
  std::string list = KELM_CLOUDFLARED_SHA256;
  std::size_t pos = 0;
  // The last item ends at the list's size, which puts pos one past it and ends the loop. "a=1F;
  // b=2C" yields a with "1f" and b with "2c"; an item without "=" is skipped.
  while (pos <= list.size()) {
    auto end = list.find_first_of(",;", pos);
    if (end == std::string::npos) end = list.size();
    std::string item(trim(std::string_view(list).substr(pos, end - pos)));
    if (auto eq = item.find('='); eq != std::string::npos)
      s.digests[std::string(trim(item.substr(0, eq)))] = to_lower(trim(item.substr(eq + 1)));
    pos = end + 1;
  }
  return s;
}

std::string cloudflaredPath(const std::string& home) {
  return home + "/bin/cloudflared-" + kCloudflaredVersion;
}

// keep is a bare file name, not a path. Pruning is best effort: a folder that cannot be read ends
// the loop, and a file that cannot be removed is left.
void pruneCloudflared(const std::string& folder, const std::string& keep) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("cloudflared-") && name != keep) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Matches on the last path component, so the program is found at any depth, and the first regular
// file of that name wins.
Result<std::string> untarOne(std::string_view archiveBytes, const std::string& name) {
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Each return goes through here so that the archive is freed. The argument is built before the
  // call, so the error text is read while the archive still exists.
  auto done = [&](Result<std::string> r) {
    archive_read_free(a);
    return r;
  };
  if (archive_read_open_memory(a, archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK)
    return done(fail(archive_error_string(a) ? archive_error_string(a) : "not an archive"));
  archive_entry* e = nullptr;
  while (true) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so the walk goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return done(fail(archive_error_string(a) ? archive_error_string(a) : "a broken archive"));
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* path = archive_entry_pathname(e);
    if (!path || fs::path(path).filename().string() != name) continue;
    std::string out;
    char buf[64 * 1024];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      out.append(buf, std::size_t(n));
      // Checked as the data unpacks, because a small archive can expand to far more than its own
      // size; out passes the limit by at most one buffer.
      if (out.size() > kCloudflaredMaxBytes) return done(fail(name + " in the archive is too large"));
    }
    // Zero is the normal end of the entry, and a negative count is an error.
    if (n < 0) return done(fail(archive_error_string(a) ? archive_error_string(a) : "a broken archive"));
    return done(out);
  }
  return done(fail(name + " not in archive"));
}

// Only ENOENT counts as absent. A path that cannot be examined, say for lack of permission, counts
// as present and so does not set off a download.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(d), len));
}

std::string EnsureCloudflared(const std::function<void(const std::string&)>& print, const std::string& home,
                              const CloudflaredSource& source) {
  // An installed copy wins whatever its version.
  if (auto p = look_path("cloudflared")) return *p;
  std::string pinned = cloudflaredPath(home);
  if (exists(pinned)) return pinned;
  std::string key = source.platform.empty() ? buildPlatform() : source.platform;
  auto art = cloudflaredArtefacts().find(key);
  auto digest = source.digests.find(key);
  if (art == cloudflaredArtefacts().end() || digest == source.digests.end() || digest->second.empty() ||
      source.base.empty()) {
    // No digest to hold a download against: nothing is fetched, ever.
    print("  cloudflared is not installed and this build has no cloudflared download configured -- install "
          "cloudflared to share through a quick tunnel");
    return "";
  }
  print(fmt::format("  fetching cloudflared {} (once)...", kCloudflaredVersion));
  http::Request req;
  std::string base = source.base;
  while (base.ends_with('/')) base.pop_back();
  req.url = base + "/" + kCloudflaredVersion + "/" + art->second;
  req.timeout = source.timeout;
  req.max_body = source.maxBytes;
  req.follow_redirects = true;
  auto res = http::send(req);
  if (!res) {
    // A body over max_body shows up as a failed write, so the message text is what tells it from
    // other transport errors.
    const std::string& m = res.error().message();
    if (m.find("writing") != std::string::npos || m.find("Failure writing") != std::string::npos ||
        m.find("Failed writing") != std::string::npos)
      print(fmt::format("  could not download cloudflared: larger than {} bytes", source.maxBytes));
    else
      print("  could not download cloudflared: no network");
    return "";
  }
  if (res->status != 200) {
    print(fmt::format("  could not download cloudflared: HTTP {}", res->status));
    return "";
  }
  // The hash covers the body as it arrived, so for a ".tgz" the digest must be that of the archive
  // and not of the program inside. The comparison is exact, which is why digests are lowercased
  // when parsed.
  std::string got = sha256Hex(res->body);
  if (got != digest->second) {
    print(fmt::format("  cloudflared checksum mismatch -- not running it\n    want {}\n    got  {}", digest->second, got));
    return "";
  }
  std::string folder = home + "/bin";
  if (auto r = make_dirs(folder, 0755); !r) {
    print("  could not unpack cloudflared: " + r.error().message());
    return "";
  }
  std::string program = std::move(res->body);
  if (art->second.ends_with(".tgz")) {
    auto one = untarOne(program, "cloudflared");
    if (!one) {
      print("  could not unpack cloudflared: " + one.error().message());
      return "";
    }
    program = std::move(*one);
  }
  // The atomic write keeps a half-written file from appearing under the pinned name, which the
  // next call would accept on sight. Mode 0755 makes it executable.
  if (auto w = write_file_atomic(pinned, program, 0755); !w) {
    print("  could not unpack cloudflared: " + w.error().message());
    return "";
  }
  // Runs after the write has succeeded, so a failed update leaves the older copies alone.
  pruneCloudflared(folder, fs::path(pinned).filename().string());
  // Looks once more, so the caller is not given the path of a file that has vanished since the
  // write.
  if (exists(pinned)) return pinned;
  print("  cloudflared went missing after unpacking -- no tunnel");
  return "";
}

}  // namespace kelm::tunnel
