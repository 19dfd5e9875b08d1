#include "kelm/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <set>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/pack/pack.hpp"
#include "kelm/pack/packer.hpp"
#include "kelm/state/state.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::pack::Input;
using kelm::runtime::Ensure;
using kelm::runtime::Runtime;

// Sets or unsets one variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string slurp(const fs::path& p) { return kelm::read_file(p.string()).value_or("<unreadable>"); }

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// A pack like the real one, small: the programs, the zellij settings and pages.
std::vector<Input> sample_files(const std::string& ttyd = "ttyd program") {
  return {
      {"bin/ttyd", ttyd, 0755},
      {"bin/zellij", "zellij program", 0755},
      {"bin/tmux", "tmux program", 0755},
      {"zellij.kdl", "show_startup_tips false\n", 0644},
      {"dist/terminal.html", "<html>", 0644},
      {"dist/assets/app.js", "app();", 0644},
  };
}

kelm::state::Agent share_on(int pid, std::string runtime) {
  kelm::state::Agent a;
  a.pid = pid;
  a.runtime = std::move(runtime);
  return a;
}

kelm::Result<kelm::RunResult> run(std::vector<std::string> argv) {
  kelm::RunOptions opts;
  opts.argv = std::move(argv);
  opts.timeout = std::chrono::seconds(10);
  return kelm::run(opts);
}

std::string make_pack(const std::vector<Input>& files) {
  return *kelm::pack::compress(kelm::pack::write_archive(files), 3);
}

// Each test gets a fresh kelm home of its own.
class RuntimeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = kelm::testkit::tempTemplate("kelm-runtime");
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    home_.emplace("VARLITH_HOME", (root_ / "home").string());
  }
  void TearDown() override {
    home_.reset();
    fs::remove_all(root_);
  }
  fs::path cache() const { return root_ / "home/runtime"; }

  fs::path root_;
  std::optional<EnvVar> home_;
};

TEST_F(RuntimeCache, FirstRunUnpacksAndLaterRunsOnlyLook) {
  const std::string pack = make_pack(sample_files());
  const std::string id = kelm::runtime::PackID(pack);
  bool unpacked = false;
  auto rt = Ensure(pack, "", &unpacked);
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_TRUE(rt->has_value());
  EXPECT_TRUE(unpacked);

  const fs::path dir = cache() / id;
  EXPECT_EQ(kelm::runtime::Cache(), cache().string());
  const Runtime& r = **rt;
  EXPECT_EQ(r.ID, id);
  EXPECT_EQ(r.Dir, dir.string());
  EXPECT_EQ(r.Ttyd, (dir / "bin/ttyd").string());
  EXPECT_EQ(r.Zellij, (dir / "bin/zellij").string());
  EXPECT_EQ(r.Tmux, (dir / "bin/tmux").string());
  EXPECT_EQ(r.Psmux, "");
  EXPECT_EQ(r.ZellijConfig, (dir / "zellij.kdl").string());
  EXPECT_EQ(r.Dist, (dir / "dist").string());

  EXPECT_EQ(slurp(dir / ".ok"), id + "\n");
  for (const auto& f : sample_files()) {
    EXPECT_EQ(slurp(dir / f.name), f.bytes) << f.name;
    struct stat st {};
    ASSERT_EQ(::stat((dir / f.name).c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & 0111) != 0, (f.mode & 0111) != 0) << f.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the temporary folder's privacy stays
  EXPECT_EQ(names_in(cache()), (std::set<std::string>{id, id + ".lock"}));

  auto again = Ensure(pack, "", &unpacked);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_FALSE(unpacked);
  EXPECT_EQ((*again)->Dir, r.Dir);
}

TEST_F(RuntimeCache, RecordedIdNamesTheFolder) {
  auto rt = Ensure(make_pack(sample_files()), "0123456789abcdef");
  ASSERT_TRUE(rt && rt->has_value());
  EXPECT_EQ((*rt)->ID, "0123456789abcdef");
  EXPECT_EQ(slurp(cache() / "0123456789abcdef/.ok"), "0123456789abcdef\n");
}

TEST_F(RuntimeCache, NoPackNoRuntime) {
  auto rt = Ensure("", "");
  ASSERT_TRUE(rt);
  EXPECT_FALSE(rt->has_value());
  EXPECT_FALSE(fs::exists(cache()));
}

TEST(RuntimePackID, FirstSixteenHexDigitsOfSha256) {
  EXPECT_EQ(kelm::runtime::PackID(""), "e3b0c44298fc1c14");
  EXPECT_EQ(kelm::runtime::PackID("abc"), "ba7816bf8f01cfea");
  const std::string pack = make_pack(sample_files());
  // The packer records the id it computes; both must agree.
  EXPECT_EQ(kelm::runtime::PackID(pack), kelm::pack::pack_id(pack));
}

TEST_F(RuntimeCache, IncompleteFolderIsReplaced) {
  const std::string pack = make_pack(sample_files());
  const std::string id = kelm::runtime::PackID(pack);
  // An interrupted attempt: files but no .ok.
  fs::create_directories(cache() / id / "bin");
  std::ofstream(cache() / id / "bin/ttyd") << "half";
  std::ofstream(cache() / id / "leftover") << "x";

  auto rt = Ensure(pack, "");
  ASSERT_TRUE(rt && rt->has_value()) << (rt ? "" : rt.error().message());
  EXPECT_EQ(slurp(cache() / id / "bin/ttyd"), "ttyd program");
  EXPECT_FALSE(fs::exists(cache() / id / "leftover"));
  EXPECT_EQ(names_in(cache()), (std::set<std::string>{id, id + ".lock"}));
}

TEST_F(RuntimeCache, ArchiveErrorsLeaveNothingReady) {
  struct Case {
    const char* what;
    std::string pack, want;
  } cases[] = {
      {"not zstd", "garbage that is not a pack", "runtime archive: zstd: "},
      {"unsafe name", make_pack({{"bin/ttyd", "x", 0755}, {"/etc/x", "y", 0644}}), "unsafe path in archive: /etc/x"},
      {"truncated", *kelm::pack::compress("\x10\x00", 3), "archive is truncated"},
  };
  for (const auto& tc : cases) {
    auto rt = Ensure(tc.pack, "");
    ASSERT_FALSE(rt) << tc.what;
    EXPECT_TRUE(rt.error().message().starts_with(tc.want)) << tc.what << ": " << rt.error().message();
    const std::string id = kelm::runtime::PackID(tc.pack);
    EXPECT_FALSE(fs::exists(cache() / id)) << tc.what;
  }
  // Only lock files remain: no temporary folder, no runtime.
  for (const auto& name : names_in(cache())) EXPECT_TRUE(name.ends_with(".lock")) << name;
}

TEST_F(RuntimeCache, IdenticalFilesOfEarlierRuntimesAreLinked) {
  auto old_files = sample_files("old ttyd");
  old_files.push_back({"dist/flag", "same bytes", 0644});
  const std::string old_pack = make_pack(old_files);
  auto old_rt = Ensure(old_pack, "");
  ASSERT_TRUE(old_rt && old_rt->has_value());
  const fs::path old_dir = (*old_rt)->Dir;

  auto new_files = sample_files("new ttyd");
  new_files.push_back({"dist/flag", "same bytes", 0755});  // same bytes, other executable state
  new_files.push_back({"dist/new.txt", "tmux program", 0755});  // same bytes, no file of that name before
  const std::string new_pack = make_pack(new_files);
  auto new_rt = Ensure(new_pack, "");
  ASSERT_TRUE(new_rt && new_rt->has_value());
  const fs::path new_dir = (*new_rt)->Dir;
  ASSERT_NE(old_dir, new_dir);

  // The old runtime was pruned (no share runs), but its linked files live on.
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(slurp(new_dir / "bin/tmux"), "tmux program");
  struct stat st {};
  ASSERT_EQ(::stat((new_dir / "bin/tmux").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);

  // Unpack again next to a kept old runtime, to see the links themselves.
  fs::remove_all(cache());
  ASSERT_TRUE(Ensure(old_pack, ""));
  ASSERT_TRUE(kelm::state::Write(share_on(int(::getpid()), kelm::runtime::PackID(old_pack))));
  ASSERT_TRUE(Ensure(new_pack, ""));
  ASSERT_TRUE(fs::exists(old_dir / ".ok"));
  for (const char* same : {"bin/zellij", "bin/tmux", "zellij.kdl", "dist/terminal.html", "dist/assets/app.js"})
    EXPECT_EQ(inode(old_dir / same), inode(new_dir / same)) << same;
  for (const char* differs : {"bin/ttyd", "dist/flag", "dist/new.txt"})
    EXPECT_NE(inode(old_dir / differs), inode(new_dir / differs)) << differs;
  EXPECT_EQ(slurp(new_dir / "dist/flag"), "same bytes");
  EXPECT_EQ(slurp(old_dir / "bin/ttyd"), "old ttyd");
}

TEST_F(RuntimeCache, PruneKeepsThisBuildAndTheRunningShare) {
  const std::string keep = "aaaaaaaaaaaaaaaa", share_id = "bbbbbbbbbbbbbbbb", other = "cccccccccccccccc";
  auto fill = [&] {
    fs::remove_all(cache());
    for (const auto& id : {keep, share_id, other}) {
      fs::create_directories(cache() / id / "bin");
      std::ofstream(cache() / id / ".ok") << id << "\n";
      std::ofstream(cache() / (id + ".lock"));
      fs::create_directories(cache() / (id + ".123"));
      fs::create_directories(cache() / (id + ".stale.9"));
    }
    std::ofstream(cache() / "stray-file");
    fs::create_directories(cache() / (keep + "x"));  // shares the prefix, not the id
  };
  auto with = [](const std::string& id) {
    return std::set<std::string>{id, id + ".lock", id + ".123", id + ".stale.9"};
  };
  auto join = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  std::set<std::string> everything = join(join(with(keep), with(share_id)), with(other));
  everything.insert({"stray-file", keep + "x"});

  struct Case {
    const char* what;
    std::optional<kelm::state::Agent> share;
    std::set<std::string> want;
  } cases[] = {
      {"no share", std::nullopt, with(keep)},
      {"a share on another runtime", share_on(int(::getpid()), share_id),
       join(with(keep), with(share_id))},
      {"a share that names no runtime", share_on(int(::getpid()), ""), everything},
      {"a share that is gone", share_on(INT_MAX, share_id), with(keep)},
      {"a record without a pid", share_on(0, share_id), with(keep)},
  };
  for (const auto& tc : cases) {
    fill();
    kelm::state::Clear();
    if (tc.share) {
      ASSERT_TRUE(kelm::state::Write(*tc.share));
    }
    kelm::runtime::Prune(keep);
    EXPECT_EQ(names_in(cache()), tc.want) << tc.what;
  }
  kelm::state::Clear();
  fs::remove_all(cache());
  kelm::runtime::Prune(keep);  // an unreadable cache prunes nothing and does not fail
}

// Eight processes start together on a fresh home: one unpacks, the others
// wait for it and find the runtime ready.
TEST_F(RuntimeCache, ConcurrentFirstRunsUnpackOnce) {
  const std::string pack = make_pack(sample_files());
  const std::string id = kelm::runtime::PackID(pack);
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      bool unpacked = false;
      auto rt = Ensure(pack, "", &unpacked);
      const bool good = rt && rt->has_value() && (*rt)->ID == id && fs::exists((*rt)->Dir + "/.ok");
      ::_exit(!good ? 1 : unpacked ? 10 : 0);
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate for all of them at once
  int unpackers = 0;
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 1) << "a run failed";
    unpackers += WEXITSTATUS(status) == 10;
  }
  EXPECT_EQ(unpackers, 1);
  EXPECT_EQ(names_in(cache()), (std::set<std::string>{id, id + ".lock"}));
  EXPECT_EQ(slurp(cache() / id / "bin/ttyd"), "ttyd program");
}

class RuntimeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = kelm::testkit::tempTemplate("kelm-runtime-env");
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    for (const char* name : kNames) saved_.emplace_back(name, std::nullopt);
  }
  void TearDown() override {
    saved_.clear();
    fs::remove_all(root_);
  }
  static constexpr const char* kNames[] = {"VARLITH_RUNTIME_ID",    "VARLITH_TTYD_BIN", "VARLITH_TMUX_BIN",
                                           "VARLITH_PSMUX_BIN",     "VARLITH_ZELLIJ_BIN", "VARLITH_ZELLIJ_CONFIG",
                                           "VARLITH_DIST",          "VARLITH_DEV_ROOT", "VARLITH_SELF"};
  fs::path root_;
  std::list<EnvVar> saved_;
};

TEST_F(RuntimeEnv, ApplyExportsEveryPathOverInheritedValues) {
  ::setenv("VARLITH_TTYD_BIN", "/inherited/ttyd", 1);
  ::setenv("VARLITH_DIST", "/inherited/dist", 1);
  const Runtime rt{.ID = "0123456789abcdef", .Dir = "/r", .Ttyd = "/r/bin/ttyd", .Zellij = "/r/bin/zellij",
                   .Tmux = "/r/bin/tmux", .Psmux = "", .ZellijConfig = "/r/zellij.kdl", .Dist = "/r/dist"};
  rt.Apply();
  EXPECT_EQ(env("VARLITH_RUNTIME_ID"), "0123456789abcdef");
  EXPECT_EQ(env("VARLITH_TTYD_BIN"), "/r/bin/ttyd");
  EXPECT_EQ(env("VARLITH_TMUX_BIN"), "/r/bin/tmux");
  EXPECT_EQ(env("VARLITH_ZELLIJ_BIN"), "/r/bin/zellij");
  EXPECT_EQ(env("VARLITH_ZELLIJ_CONFIG"), "/r/zellij.kdl");
  EXPECT_EQ(env("VARLITH_DIST"), "/r/dist");
  EXPECT_EQ(env("VARLITH_PSMUX_BIN"), std::nullopt);

  Runtime with_psmux = rt;
  with_psmux.Psmux = (root_ / "missing-psmux").string();
  with_psmux.Apply();
  EXPECT_EQ(env("VARLITH_PSMUX_BIN"), std::nullopt);  // set only when the file exists
}

TEST_F(RuntimeEnv, ApplyDevTakesWhatTheCheckoutHas) {
  const fs::path dev = root_ / "checkout";
  for (const char* p : {"third_party/bin/ttyd", "third_party/bin/zellij", "assets/zellij.kdl"}) {
    fs::create_directories((dev / p).parent_path());
    std::ofstream(dev / p) << "x";
  }
  fs::create_directories(dev / "web/dist");

  ::setenv("VARLITH_DEV_ROOT", dev.c_str(), 1);
  ::setenv("VARLITH_ZELLIJ_BIN", "/mine/zellij", 1);  // already set: kept
  ::setenv("VARLITH_DIST", "", 1);                    // set but empty: replaced
  kelm::runtime::ApplyDev();
  EXPECT_EQ(env("VARLITH_TTYD_BIN"), (dev / "third_party/bin/ttyd").string());
  EXPECT_EQ(env("VARLITH_TMUX_BIN"), std::nullopt);  // no third_party/bin/tmux
  EXPECT_EQ(env("VARLITH_ZELLIJ_BIN"), "/mine/zellij");
  EXPECT_EQ(env("VARLITH_ZELLIJ_CONFIG"), (dev / "assets/zellij.kdl").string());
  EXPECT_EQ(env("VARLITH_DIST"), (dev / "web/dist").string());
  EXPECT_EQ(env("VARLITH_RUNTIME_ID"), std::nullopt);

  // Without VARLITH_DEV_ROOT the working folder is the checkout.
  for (const char* name : kNames) ::unsetenv(name);
  const fs::path was = fs::current_path();
  fs::current_path(dev);
  kelm::runtime::ApplyDev();
  fs::current_path(was);
  EXPECT_EQ(env("VARLITH_TTYD_BIN"), (fs::canonical(dev) / "third_party/bin/ttyd").string());
}

TEST_F(RuntimeEnv, ApplyForEntryFollowsTheBuild) {
  EnvVar home("VARLITH_HOME", (root_ / "home").string());
  ::setenv("VARLITH_SELF", "/inherited/kelm", 1);
  ::setenv("VARLITH_DEV_ROOT", (root_ / "empty").c_str(), 1);
  auto rt = kelm::runtime::ApplyForEntry();
  ASSERT_TRUE(rt) << rt.error().message();
  if (kelm::runtime::embedded().pack.empty()) {
    EXPECT_FALSE(rt->has_value());
    EXPECT_EQ(env("VARLITH_SELF"), std::nullopt);
    EXPECT_EQ(env("VARLITH_TTYD_BIN"), std::nullopt);
    EXPECT_FALSE(fs::exists(root_ / "home/runtime"));
  } else {
    ASSERT_TRUE(rt->has_value());
    EXPECT_EQ(env("VARLITH_RUNTIME_ID"), std::string(kelm::runtime::embedded().id));
    EXPECT_EQ(env("VARLITH_TTYD_BIN"), (*rt)->Ttyd);
    EXPECT_EQ(env("VARLITH_SELF"), fs::read_symlink("/proc/self/exe").string());
  }
}

// What this build carries, when it carries a pack.
TEST(RuntimeEmbedded, PackHoldsTheRuntime) {
  const auto e = kelm::runtime::embedded();
  if (e.pack.empty()) GTEST_SKIP() << "a development build carries no pack";
  EXPECT_EQ(e.id, kelm::runtime::PackID(e.pack));
  auto decoded = kelm::pack::Decompress(e.pack);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto files = kelm::pack::Unpack(*decoded);
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Name);
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"bin/ttyd", "bin/zellij", "bin/tmux", "zellij.kdl"}));
  EXPECT_NE(std::find(names.begin(), names.end(), "dist/terminal.html"), names.end());
  for (const auto& f : *files) EXPECT_EQ(f.Mode, f.Name.starts_with("bin/") ? 0755u : 0644u) << f.Name;
  const auto kdl = std::find_if(files->begin(), files->end(), [](auto& f) { return f.Name == "zellij.kdl"; });
  EXPECT_NE(kdl->Bytes.find("show_startup_tips false"), std::string_view::npos);
  EXPECT_NE(kdl->Bytes.find("show_release_notes false"), std::string_view::npos);
}

class RuntimeEmbeddedCache : public RuntimeCache {};

TEST_F(RuntimeEmbeddedCache, ZellijStandInAnswersOnlyItsVersion) {
  if (kelm::runtime::embedded().pack.empty()) GTEST_SKIP() << "a development build carries no pack";
  auto rt = Ensure();
  ASSERT_TRUE(rt && rt->has_value()) << (rt ? "" : rt.error().message());

  auto version = run({(*rt)->Zellij, "--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->ok());
  EXPECT_EQ(version->out, "zellij 0.0.0-unavailable\n");
  auto other = run({(*rt)->Zellij, "list-sessions", "-s"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->exit_code, 1);
  EXPECT_EQ(other->out, "");
  EXPECT_NE(other->err.find("zellij is not included"), std::string::npos);

  auto tmux = run({(*rt)->Tmux, "-V"});
  ASSERT_TRUE(tmux);
  EXPECT_TRUE(tmux->ok()) << tmux->err;
  EXPECT_TRUE(tmux->out.starts_with("tmux ")) << tmux->out;
}

}  // namespace
