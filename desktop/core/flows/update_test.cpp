/*
 * Runs updates through a command-line front against a local TLS download server, and checks the
 * exit code, the messages and the files left behind. Packages are built in memory entry by entry,
 * so harmful ones can be served next to a good one. Install joins the server to a temporary folder
 * holding an old program: a test calls serve, then update, then looks at the folder. The remaining
 * tests cover the build-tree rule and the avatar code's paths, owners, picture kinds, hosts and
 * size limit.
 */
#include "desktop/core/flows/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/app/testkit/home.hpp"
#include "desktop/core/avatar.hpp"
#include "desktop/core/download_test_support.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/state/helpers.hpp"

namespace fs = std::filesystem;
using namespace varlith::core;

namespace {

// The member order matters, as tests fill it by position: name, body, mode, kind, link. The body
// is written only for a File and the link only for a Symlink; a name and body alone make a plain
// 0644 file.
struct Entry {
  std::string name;
  std::string body;
  unsigned mode = 0644;
  enum { File, Dir, Symlink, Fifo } kind = File;
  std::string link = {};
};

// A tar.gz written with libarchive, so a test can hold any entry at all.
std::string package_of(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands each finished block to the callback, which appends it to `out` and returns
  // the count to show that all of it was taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size goes into the tar header, so it has to be known before the header is written;
        // data beyond it would be cut off.
        archive_entry_set_size(en, la_int64_t(e.body.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    archive_write_header(a, en);
    if (e.kind == Entry::File) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the tar and the rest of the gzip stream into `out`, so it must come
  // before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Goes through the same hex_lower as the updater, so the text can serve directly as a checksum
// entry.
std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return state::hex_lower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Used to show that a checksum list in capitals is accepted.
std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a file that cannot be read by stat gives mode 0 and fails the comparison
  // instead of yielding a random value.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission, set-id and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

// Every name under the folder but the staging folder's, with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), dir).string();
    if (rel.starts_with(".varlith-update")) {
      // Without this the walk would still descend into the staging folder, whose contents differ
      // from one failure to the next.
      it.disable_recursion_pending();
      continue;
    }
    // A regular file that cannot be read shows as "?", so it cannot pass for an empty one.
    out[rel] = it->is_regular_file() ? read_file(it->path()).value_or("?") : "<dir>";
  }
  return out;
}

// Must agree with the default version of Install::update: "v0.3.0" loses its v in the package name
// but keeps it in the server folder.
const std::string kPackage = "varlith-terminal-0.3.0-linux-x64.tar.gz";

// Members are initialised in the order declared, and `root` and `dir` are built from `tmp`, so
// that order has to stay.
struct Install {
  test_download::TlsDownload d;
  desk_test::TempDir tmp{"update"};
  fs::path root = tmp.path();
  fs::path dir = root / "app";
  Install() {
    fs::create_directories(dir);
    std::ofstream(dir / "varlith-terminal") << "old program";
    // Ends in .old like the updater's own copies but is on no list, so every update and clean-up
    // has to leave it alone.
    std::ofstream(dir / "notes.old") << "the user's own";
  }
  // Puts both files where self_update asks for them. A sums_status other than 200 makes the list
  // itself answer with that status.
  void serve(const std::string& package, const std::string& sums, int sums_status = 200) {
    d.files.put("apps/desktop/v0.3.0/SHA256SUMS", sums, sums_status);
    d.files.put("apps/desktop/v0.3.0/" + kPackage, package);
  }
  test_download::TlsDownload::Ran update(const std::string& version = "v0.3.0") const {
    // The folder is given with --into because the command under test sits in a build tree, for
    // which find_update_target gives no folder.
    return d.desk({"self_update", version, "--into", dir.string()});
  }
  // DIR holds only what it held before, and nothing appeared beside it.
  void unchanged() const {
    EXPECT_EQ(contents(dir), (std::map<std::string, std::string>{{"notes.old", "the user's own"},
                                                                  {"varlith-terminal", "old program"}}));
    // Also looks one level up, where an entry that climbed out of the install folder could land.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"app"});
  }
};

// Holds a mode other than 0755, a nested file and a relative symlink, so that copying of modes,
// folders and links can all be checked.
std::string good_package() {
  return package_of({{"varlith-terminal/", "", 0755, Entry::Dir},
                     {"varlith-terminal/varlith-terminal", "new program", 0755},
                     {"varlith-terminal/kelm", "new kelm", 0750},
                     {"varlith-terminal/share/", "", 0755, Entry::Dir},
                     {"varlith-terminal/share/readme", "read me", 0644},
                     {"varlith-terminal/share/link", "", 0777, Entry::Symlink, "readme"}});
}

}  // namespace

TEST(SelfUpdate, RefusesWhatDoesNotMatchOrIsUnsafe) {
  Install in;
  auto pkg = good_package();
  // Empty `sums` stands for a correct list made from the package. Such a case must then be refused
  // for its contents or its version, not for its digest.
  struct Case {
    std::string what, package, sums, version;
    int sums_status;
    std::string err;
  };
  // Unpacking happens in app/.varlith-update/new. The first ".." cancels varlith-terminal and the
  // other three climb to the temporary root, so a successful escape would create root/evil, which
  // is looked for at the end.
  const std::string evil = package_of({{"varlith-terminal/", "", 0755, Entry::Dir},
                                       {"varlith-terminal/../../../../evil", "pwned", 0644}});
  const Case cases[] = {
      {"wrong digest", pkg, std::string(64, 'a') + "  " + kPackage + "\n", "v0.3.0", 200,
       "the download does not match its checksum"},
      {"redirected sums", pkg, sha256_hex(pkg) + "  " + kPackage + "\n", "v0.3.0", 302, "HTTP 302"},
      {"not a version", pkg, "", "../x", 200, "not a version: \"../x\""},
      {"unsafe entry", evil, sha256_hex(evil) + "  " + kPackage + "\n", "v0.3.0", 200,
       "the package holds an unsafe entry: varlith-terminal/../../../../evil"},
      {"empty digest", pkg, " " + kPackage + "\n", "v0.3.0", 200, kPackage + " is not in the release's SHA256SUMS"},
      {"starred name", pkg, sha256_hex(pkg) + " *" + kPackage + "\n", "v0.3.0", 200,
       kPackage + " is not in the release's SHA256SUMS"},
      {"absolute symlink",
       package_of({{"varlith-terminal/", "", 0755, Entry::Dir},
                   {"varlith-terminal/x", "", 0777, Entry::Symlink, "/etc/passwd"}}),
       "", "v0.3.0", 200, "the package holds an unsafe entry: varlith-terminal/x"},
      {"climbing symlink",
       package_of({{"varlith-terminal/", "", 0755, Entry::Dir},
                   {"varlith-terminal/x", "", 0777, Entry::Symlink, "../../y"}}),
       "", "v0.3.0", 200, "the package holds an unsafe entry: varlith-terminal/x"},
      {"fifo",
       package_of({{"varlith-terminal/", "", 0755, Entry::Dir}, {"varlith-terminal/p", "", 0644, Entry::Fifo}}),
       "", "v0.3.0", 200, "the package holds an unsafe entry: varlith-terminal/p"},
  };
  // All cases share one install folder, so each also starts from whatever the refused updates
  // before it left in staging.
  for (const auto& c : cases) {
    auto sums = c.sums.empty() ? sha256_hex(c.package) + "  " + kPackage + "\n" : c.sums;
    in.serve(c.package, sums, c.sums_status);
    // The counter runs on across cases, so only the difference says how many requests this one
    // made.
    int before = in.d.files.hits.load();
    auto r = in.update(c.version);
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.err, c.err + "\n") << c.what;
    in.unchanged();
    if (c.what == "not a version") {
      EXPECT_EQ(in.d.files.hits.load(), before) << "no request for a bad version";
    }
    if (c.what == "empty digest") {
      // One request is the checksum list; a second would be the package.
      EXPECT_EQ(in.d.files.hits.load(), before + 1) << "the package was not fetched";
    }
  }
  EXPECT_FALSE(fs::exists(in.root / "evil"));
  // The file may exist on this machine for other reasons, so only the test's own contents count as
  // an escape.
  EXPECT_FALSE(fs::exists(fs::path("/tmp/evil")) && read_file("/tmp/evil") == "pwned");
}

TEST(SelfUpdate, InstallsBesideTheOldFilesAndCleansOnlyItsOwn) {
  Install in;
  auto pkg = good_package();
  // Three things at once: a line for another package is passed over, capitals and a CRLF ending
  // are accepted, and of two lines naming the package the first wins, since the digest of b's
  // would not match.
  in.serve(pkg, "0000  other.tar.gz\n" + upper(sha256_hex(pkg)) + "  " + kPackage + "\r\n" + std::string(64, 'b') +
                    "  " + kPackage + "\n");
  // The name the update needs for its own copy is already taken; the later check expects "old
  // program" there, not this text.
  std::ofstream(in.dir / "varlith-terminal.old") << "from an earlier update";
  auto r = in.update();
  ASSERT_EQ(r.code, 0) << r.err;
  // The three progress words come in order, followed by the quoted path of the program to start.
  EXPECT_EQ(r.out, "progress: downloading\nprogress: checking\nprogress: installing\n\"" +
                       (in.dir / "varlith-terminal").string() + "\"\n");
  EXPECT_EQ(read_file(in.dir / "varlith-terminal"), "new program");
  EXPECT_EQ(read_file(in.dir / "kelm"), "new kelm");
  EXPECT_EQ(mode_of(in.dir / "varlith-terminal"), 0755u);
  EXPECT_EQ(mode_of(in.dir / "kelm"), 0750u);
  EXPECT_EQ(read_file(in.dir / "share" / "readme"), "read me");
  EXPECT_EQ(fs::read_symlink(in.dir / "share" / "link"), fs::path("readme"));
  EXPECT_EQ(read_file(in.dir / "varlith-terminal.old"), "old program");
  // The folder had no kelm before, so there was nothing to move aside.
  EXPECT_FALSE(fs::exists(in.dir / "kelm.old"));
  EXPECT_EQ(read_file(in.dir / "notes.old"), "the user's own");

  // A separate command, so what it knows of the update can come only from the list on disk.
  auto c = in.d.desk({"clear_update_leftovers", "--into", in.dir.string()});
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_FALSE(fs::exists(in.dir / "varlith-terminal.old"));
  EXPECT_FALSE(fs::exists(in.dir / ".varlith-update"));
  EXPECT_EQ(read_file(in.dir / "notes.old"), "the user's own");
  EXPECT_EQ(read_file(in.dir / "varlith-terminal"), "new program");
}

// Holds the file against removal: by its mode, or for root (whom modes do
// not stop) by the immutable attribute.
void hold(const fs::path& dir, bool on) {
  // Removing a file needs write permission on its folder, hence the mode is changed on `dir`,
  // while the immutable attribute goes on the file `f` itself.
  if (::geteuid() == 0) {
    kelm::RunOptions o;
    o.argv = {"chattr", on ? "+i" : "-i", (dir / "f").string()};
    auto r = kelm::run(o);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : "chattr did not start");
  } else {
    ::chmod(dir.c_str(), on ? 0500 : 0700);
  }
}

TEST(SelfUpdate, APartFailedInstallPutsTheOldFilesBack) {
  Install in;
  // The entry zz cannot be put in place: its name is taken by a folder
  // whose old copy cannot be removed to make room.
  fs::create_directories(in.dir / "zz.old" / "keep");
  // The file keeps zz.old from being emptied, and a folder cannot be renamed over one with
  // contents. So moving zz aside fails.
  std::ofstream(in.dir / "zz.old" / "keep" / "f") << "x";
  fs::create_directories(in.dir / "zz");
  hold(in.dir / "zz.old" / "keep", true);
  auto pkg = package_of({{"varlith-terminal/", "", 0755, Entry::Dir},
                         {"varlith-terminal/varlith-terminal", "new program", 0755},
                         {"varlith-terminal/zz", "file now", 0644}});
  in.serve(pkg, sha256_hex(pkg) + "  " + kPackage + "\n");
  auto r = in.update();
  // Released before any check, so the temporary folder can be deleted even when an expectation
  // fails.
  hold(in.dir / "zz.old" / "keep", false);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("cannot move " + (in.dir / "zz").string() + " aside")) << r.err;
  // Entries are installed in the order the directory lists them, which is not fixed. The program
  // was either replaced and rolled back or not reached yet, and this holds in both cases.
  EXPECT_EQ(read_file(in.dir / "varlith-terminal"), "old program");
  EXPECT_FALSE(fs::exists(in.dir / "varlith-terminal.old"));
  EXPECT_TRUE(fs::is_directory(in.dir / "zz"));
}

TEST(SelfUpdate, ABuildTreeNeverUpdates) {
  fs::path exe = fs::canonical(DESK_CORE);
  EXPECT_TRUE(is_development_build(exe));
  EXPECT_TRUE(is_development_build("/home/a/proj/target/release/varlith-terminal"));
  EXPECT_FALSE(is_development_build("/usr/local/lib/varlith-terminal/varlith-terminal"));
  struct Case {
    const char* exe;
    bool build;
  };
  // A folder named exactly target counts when debug or release follows directly or after one
  // folder in between. Two folders between, a longer name such as mytarget, or no such folder
  // below it do not count; backslashes separate as well.
  for (auto c : {Case{"/p/target/x/debug/varlith-terminal", true}, Case{"C:\\p\\target\\release\\v.exe", true},
                 Case{"/p/target/x/y/debug/varlith-terminal", false}, Case{"/p/mytarget/release/v", false},
                 Case{"/opt/target/varlith-terminal", false}})
    EXPECT_EQ(is_development_build(c.exe), c.build) << c.exe;
  test_download::TlsDownload d;
  auto r = d.desk({"find_update_target"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(kDevelopmentBuild) + "\n");
  EXPECT_EQ(update_package_name("vv0.2.1"), "varlith-terminal-0.2.1-linux-x64.tar.gz");
}

TEST(Avatars, PathsOwnersKindsAndRedirects) {
  {
    desk_test::ScopedEnv home("VARLITH_HOME", "/h");
    EXPECT_EQ(avatar_file_path("DevTeam"), fs::path("/h/desktop/avatars/devteam.img"));
    // Only ASCII letters are lower-cased, so the Ä stays as written.
    EXPECT_EQ(avatar_file_path("Ärzte"), fs::path("/h/desktop/avatars/Ärzte.img"));
  }
  // An owner needs a slash after it and may have 39 characters but not 40; a leading hyphen, an
  // underscore and a letter outside ASCII are refused.
  const std::pair<std::string, std::optional<std::string>> owners[] = {
      {"dev-team/app", "dev-team"}, {"-dev/app", std::nullopt},       {"app", std::nullopt},
      {"/app", std::nullopt},       {"dev_team/app", std::nullopt},   {std::string(40, 'a') + "/x", std::nullopt},
      {std::string(39, 'a') + "/x", std::string(39, 'a')},            {"é/x", std::nullopt}};
  for (const auto& [repo, want] : owners) EXPECT_EQ(repo_owner(repo), want) << repo;
  // Exactly 12 bytes: the tag, four bytes of length and the format name. That alone is not yet a
  // picture; one more byte makes it webp.
  const std::string riff12 = std::string("RIFF") + "abcd" + "WEBP";
  const std::pair<std::string, std::optional<std::string>> kinds[] = {
      {"\xFF\xD8", "jpeg"},      {riff12, std::nullopt}, {riff12 + "x", "webp"}, {"\xFF", std::nullopt},
      {"\x89PNG", "png"},        {"GIF89a", "gif"},      {"RIFFabcdWEBQx", std::nullopt}, {"", std::nullopt}};
  for (const auto& [bytes, want] : kinds) EXPECT_EQ(image_kind(bytes), want);
  // Dereferences without a check, so it is meant for addresses that parse.
  auto u = [](std::string s) { return *parse_url(s); };
  std::vector<Url> one = {u("https://github.com/a.png")};
  EXPECT_TRUE(is_avatar_host(u("https://avatars.githubusercontent.com/u/1"), one));
  EXPECT_TRUE(is_avatar_host(u("https://github.com/b.png"), one));
  EXPECT_FALSE(is_avatar_host(u("http://avatars.githubusercontent.com/u/1"), one));
  EXPECT_FALSE(is_avatar_host(u("https://example.com/u/1"), one));
  // The subdomain is required: neither the bare domain, nor a name that merely ends in the same
  // letters, nor one with more labels behind it passes. Plain http is refused even for the right
  // host.
  EXPECT_FALSE(is_avatar_host(u("https://githubusercontent.com/u/1"), one));
  EXPECT_FALSE(is_avatar_host(u("https://evilgithubusercontent.com/u/1"), one));
  EXPECT_FALSE(is_avatar_host(u("https://github.com.evil.org/"), one));
  // The same address accepted after one earlier request is refused after three, which puts an end
  // to a redirect chain.
  std::vector<Url> three = {one[0], one[0], one[0]};
  EXPECT_FALSE(is_avatar_host(u("https://github.com/b.png"), three));
}

TEST(Avatars, TheClientStopsAtTheRuleAndAtTheSizeLimit) {
  auto& d = test_download::process_download();
  d.files.put("small.png", "\x89PNG tiny");
  // The four signature bytes come on top of kMaxAvatarBytes, so the body is four bytes over the
  // limit though it begins as a real PNG.
  d.files.put("big.png", "\x89PNG" + std::string(kMaxAvatarBytes, 'x'));
  d.files.put("moved", "elsewhere", 302);
  auto small = run_blocking(avatar_client().get(*parse_url(d.base() + "small.png")));
  // Two layers: the outer value is missing if the task was dropped, and the inner one holds the
  // response or an error.
  ASSERT_TRUE(small && *small) << (small ? small->error().chain() : "dropped");
  EXPECT_EQ((*small)->status, 200);
  EXPECT_EQ(image_kind((*small)->body), "png");
  auto big = run_blocking(avatar_client().get(*parse_url(d.base() + "big.png")));
  ASSERT_TRUE(big && !*big);
  // Going over the size limit is reported with the same words as a body that is no picture.
  EXPECT_EQ(big->error().chain(), "request or response body error: not a picture");
  // The loopback front is no GitHub host: its redirect is the answer.
  auto moved = d.desk({"avatar_get", d.base() + "moved"});
  // The 302 comes back as the final status, and its body "elsewhere" matches no picture kind,
  // hence null.
  EXPECT_EQ(moved.out, "{\"status\":302,\"kind\":null}\n") << moved.err;
  EXPECT_EQ(d.desk({"avatar_get", d.base() + "small.png"}).out, "{\"status\":200,\"kind\":\"png\"}\n");
}
