// Finding and fetching cloudflared: the search path first, then the pinned
// copy, then a download held against its digest, from a real loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/tunnel/cloudflared.hpp"

namespace {

using namespace kelm;
using namespace kelm::tunnel;
namespace fs = std::filesystem;
using namespace std::string_literals;

// PATH narrowed to one folder of ours while it lives.
struct OnlyPath {
  std::string old;
  explicit OnlyPath(const std::string& dir) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~OnlyPath() { ::setenv("PATH", old.c_str(), 1); }
};

struct Fetch {
  std::string dir = testkit::tempDir("kelm-cfd");
  std::string home = dir + "/home";
  std::string body = "#!/bin/sh\necho cloudflared\n";
  std::string asked;
  testkit::Served releases{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    asked = r.path;
    if (r.path.ends_with("/missing")) return httpd::text(w, 404, "no");
    httpd::text(w, 200, body);
  }};
  std::vector<std::string> printed;
  std::function<void(const std::string&)> print = [this](const std::string& l) { printed.push_back(l); };
  OnlyPath path{dir + "/nobin"};
  CloudflaredSource source(const std::string& digest, const std::string& platform = "linux-amd64") {
    CloudflaredSource s;
    s.base = releases.url("/releases/download/");
    s.platform = platform;
    s.digests[platform] = digest;
    return s;
  }
  ~Fetch() { fs::remove_all(dir); }
};

TEST(Cloudflared, TheSearchPathWinsOverThePinnedCopy) {
  Fetch f;
  fs::create_directories(f.dir + "/nobin");
  ASSERT_TRUE(write_file_atomic(f.dir + "/nobin/cloudflared", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(make_dirs(f.home + "/bin"));
  ASSERT_TRUE(write_file_atomic(cloudflaredPath(f.home), "#!/bin/sh\n", 0755));
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, f.source(sha256Hex(f.body))), f.dir + "/nobin/cloudflared");
  EXPECT_EQ(f.asked, "");
  fs::remove(f.dir + "/nobin/cloudflared");
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, f.source(sha256Hex(f.body))), cloudflaredPath(f.home));
  EXPECT_EQ(f.asked, "");
}

TEST(Cloudflared, NothingIsFetchedWithoutAConfiguredDigest) {
  Fetch f;
  CloudflaredSource none = f.source("");
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, none), "");
  none.digests.clear();
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, none), "");
  CloudflaredSource noBase = f.source(sha256Hex(f.body));
  noBase.base.clear();
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, noBase), "");
  EXPECT_EQ(f.asked, "");
  ASSERT_EQ(f.printed.size(), 3u);
  EXPECT_EQ(f.printed[0],
            "  cloudflared is not installed and this build has no cloudflared download configured -- install "
            "cloudflared to share through a quick tunnel");
  // The build this test runs in pins nothing.
  EXPECT_TRUE(DefaultCloudflaredSource().base.empty());
}

TEST(Cloudflared, ADownloadRunsOnlyWhenItsDigestMatches) {
  Fetch f;
  std::string wrong(64, '0');
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, f.source(wrong)), "");
  EXPECT_EQ(f.asked, "/releases/download/2026.9.1/cloudflared-linux-amd64");
  ASSERT_EQ(f.printed.size(), 2u);
  EXPECT_EQ(f.printed[0], "  fetching cloudflared 2026.9.1 (once)...");
  EXPECT_EQ(f.printed[1], "  cloudflared checksum mismatch -- not running it\n    want " + wrong + "\n    got  " +
                              sha256Hex(f.body));
  EXPECT_FALSE(fs::exists(cloudflaredPath(f.home)));

  // A good one is kept, executable, and older pinned copies go.
  ASSERT_TRUE(make_dirs(f.home + "/bin"));
  ASSERT_TRUE(write_file_atomic(f.home + "/bin/cloudflared-2025.1.1", "old"));
  ASSERT_TRUE(write_file_atomic(f.home + "/bin/other", "keep"));
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, f.source(sha256Hex(f.body))), cloudflaredPath(f.home));
  EXPECT_EQ(*read_file(cloudflaredPath(f.home)), f.body);
  EXPECT_EQ(fs::status(cloudflaredPath(f.home)).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(f.home + "/bin/cloudflared-2025.1.1"));
  EXPECT_TRUE(fs::exists(f.home + "/bin/other"));
}

TEST(Cloudflared, FailedFetchesSayWhy) {
  Fetch f;
  CloudflaredSource capped = f.source(sha256Hex(f.body));
  capped.maxBytes = 8;
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, capped), "");
  EXPECT_EQ(f.printed.back(), "  could not download cloudflared: larger than 8 bytes");

  CloudflaredSource gone = f.source(sha256Hex(f.body));
  gone.base = "http://127.0.0.1:1/";
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, gone), "");
  EXPECT_EQ(f.printed.back(), "  could not download cloudflared: no network");
  EXPECT_FALSE(fs::exists(cloudflaredPath(f.home)));
}

TEST(Cloudflared, AnArchiveWithoutTheProgram) {
  Fetch f;
  ASSERT_TRUE(make_dirs(f.dir + "/pkg"));
  ASSERT_TRUE(write_file_atomic(f.dir + "/pkg/README", "hello"));
  RunOptions o;
  o.env["PATH"] = "/usr/bin:/bin";
  o.argv = {"/bin/tar", "czf", f.dir + "/a.tgz", "-C", f.dir + "/pkg", "README"};
  ASSERT_TRUE(run(o)->ok());
  f.body = *read_file(f.dir + "/a.tgz");
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, f.source(sha256Hex(f.body), "darwin-arm64")), "");
  EXPECT_EQ(f.printed.back(), "  could not unpack cloudflared: cloudflared not in archive");

  ASSERT_TRUE(write_file_atomic(f.dir + "/pkg/cloudflared", "#!/bin/sh\n", 0755));
  o.argv = {"/bin/tar", "czf", f.dir + "/b.tgz", "-C", f.dir + "/pkg", "README", "cloudflared"};
  ASSERT_TRUE(run(o)->ok());
  f.body = *read_file(f.dir + "/b.tgz");
  EXPECT_EQ(EnsureCloudflared(f.print, f.home, f.source(sha256Hex(f.body), "darwin-arm64")), cloudflaredPath(f.home));
  EXPECT_EQ(*read_file(cloudflaredPath(f.home)), "#!/bin/sh\n");
}

// The archive forms a release can take, made by the system's tar, and what a
// damaged one says.
TEST(Cloudflared, UnpacksWhatTarMakes) {
  testkit::TempFolder folder("kelm-untar");
  const std::string& dir = folder.path;
  std::string deep = "cloudflared-2026.1.0-with-a-folder-name-long-enough-to-need-more-than-a-classic-header-holds-" +
                     std::string(3, 'x');
  ASSERT_TRUE(make_dirs(dir + "/pkg/" + deep));
  std::string program(300000, '\0');
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = char(i * 7919 % 251);
  ASSERT_TRUE(write_file_atomic(dir + "/pkg/README", std::string(5000, 'r')));
  ASSERT_TRUE(write_file_atomic(dir + "/pkg/" + deep + "/cloudflared", program, 0755));
  struct Form {
    std::vector<std::string> flags;
    const char* what;
  };
  for (const Form& form : {Form{{"-czf"}, "gnu, gzip"}, Form{{"--format=pax", "-czf"}, "pax, gzip"},
                           Form{{"--format=ustar", "-czf"}, "ustar, gzip"}, Form{{"-cf"}, "plain tar"}}) {
    RunOptions o;
    o.env["PATH"] = "/usr/bin:/bin";
    o.argv = {"/bin/tar"};
    o.argv.insert(o.argv.end(), form.flags.begin(), form.flags.end());
    for (const std::string& a : {dir + "/a", "-C"s, dir + "/pkg", "README"s, deep})
      o.argv.push_back(a);
    auto made = run(o);
    ASSERT_TRUE(made && made->ok()) << form.what << ": " << (made ? made->err : "");
    std::string bytes = *read_file(dir + "/a");
    auto got = untarOne(bytes, "cloudflared");
    ASSERT_TRUE(got) << form.what << ": " << got.error().message();
    EXPECT_TRUE(*got == program) << form.what;
    EXPECT_EQ(untarOne(bytes, "missing").error().message(), "missing not in archive") << form.what;
    // Cut short inside the program: never a partial program.
    auto cut = untarOne(std::string_view(bytes).substr(0, bytes.size() / 2), "cloudflared");
    EXPECT_FALSE(cut) << form.what;
  }
  for (std::string bad : {""s, std::string(2048, 'z'), "\x1f\x8b\x08garbage"s})
    EXPECT_FALSE(untarOne(bad, "cloudflared")) << bad.size() << " bytes";
}

}  // namespace
