/*
 * Checks the file service against real folders and real git checkouts, partly through its HTTP
 * routes and partly by calling Resolve, Read, OpenBeneath and Secret directly. A World builds the
 * folders on disk and maps pane ids to them; its options feed a Service, which testkit::Served
 * puts behind request calls. A request's pane id is looked up in that map, and the status, root or
 * reason that comes back is compared with World's own paths. The options hold references back into
 * the World, so it has to be declared before the server that uses it. One fixture replaces the map
 * with a live tmux server.
 */
#include "kelm/files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tmux.hpp"

namespace kelm::files {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so callers can name a deep path straight away. An ASSERT in a
// helper returns from the helper alone: the calling test is marked failed but runs on.
void put(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(write_file_atomic(path, data));
}

// Identity and default branch go in as -c settings, so commits work on a machine with no git
// configuration and the branch is "main" wherever the user's own settings point. The status check
// further down relies on that name.
void git(const std::string& dir, std::vector<std::string> args) {
  RunOptions o;
  o.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = run(o);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
}

// A checkout with a sub-folder the pane sits in, a home and a briefs folder.
struct World {
  // Has to stay the first member: fields are initialised in declaration order, and the paths below
  // are built from it.
  std::string root = testkit::tempDir("kelm-files");
  std::string repo = root + "/repo";
  std::string home = root + "/home";
  // Lies inside home, and briefs lies inside it in turn. The cases can therefore ask for a brief
  // that is readable within a folder that is otherwise refused.
  std::string kelmHome = root + "/home/.varlith";
  std::string briefs = root + "/home/.varlith/orch";
  std::string outside = root + "/outside";
  bool allow = false;
  std::map<std::string, std::string> panes;

  // The files are written before the commit, so the checkout starts clean with README.md, note.txt
  // and sub/note.txt tracked. The home and outside folders are siblings of the repo and stay out
  // of it.
  World() {
    put(repo + "/README.md", "# hello\nworld\n");
    put(repo + "/sub/note.txt", "in sub\n");
    put(repo + "/note.txt", "at top\n");
    put(outside + "/secret.txt", "not yours\n");
    put(kelmHome + "/auth.json", "{\"token\":\"t\"}\n");
    put(home + "/.config/gh/hosts.yml", "oauth_token: x\n");
    put(home + "/notes.md", "home notes\n");
    put(briefs + "/r-0123abcd/tasks/t1.md", "do it\n");
    put(briefs + "/r-0123abcd/tasks/t1.txt", "not a brief\n");
    git(repo, {"init", "-q"});
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "first"});
    panes["%1"] = repo + "/sub";
    panes["%2"] = outside;
    panes["%3"] = home;
  }
  // The error_code form of remove_all reports a failed removal through ec instead of throwing a
  // filesystem error out of a destructor.
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Both lambdas capture this and look at the World on every call, so a test can change allow or
  // panes while a service is running. The World must outlive any service built from these options.
  ServiceOptions options() {
    ServiceOptions o;
    o.PaneCwd = [this](Deadline, const std::string& p) -> std::optional<std::string> {
      auto it = panes.find(p);
      if (it == panes.end()) return std::nullopt;
      return it->second;
    };
    o.Home = home;
    o.AllowSecrets = [this] { return allow; };
    o.Briefs = briefs;
    o.KelmHome = kelmHome;
    return o;
  }
};

Json body(const http::Response& r) { return Json::parse(r.body); }

TEST(Files, ReadsAndRefuses) {
  World w;
  testkit::Served s(std::make_shared<Service>(w.options()));
  struct Case {
    std::string pane, path;
    long status;
    std::string reason;  // or the root for a success
  } cases[] = {
      {"%1", "note.txt", 200, w.repo},             // the pane's folder first, under the checkout's top
      {"%1", "README.md", 200, w.repo},            // found at the top
      {"%1", ".env.local", 403, "secret"},         // even though it does not exist
      {"%1", "keys/id_ed25519", 403, "secret"},
      {"%1", "Server.PEM", 403, "secret"},
      {"%1", "../.git/config", 403, "secret"},
      {"%1", "nothing-here", 404, ""},
      {"%1", "../sub", 400, ""},                   // a folder
      {"%1", w.outside + "/secret.txt", 403, "outside"},
      {"%1", w.briefs + "/r-0123abcd/tasks/t1.md", 200, w.briefs},
      {"%1", w.briefs + "/r-0123abcd/tasks/t1.txt", 403, "outside"},
      {"%3", "~/notes.md", 200, w.home},
      {"%3", ".varlith/auth.json", 403, "secret"},  // the kelm home, whatever the settings
      {"%3", ".config/gh/hosts.yml", 403, "secret"},
      {"%1", " ", 400, ""},
      {"%9", "x", 404, ""},
  };
  // For a 200 the reason column holds the expected root. An empty reason on a failure is a check
  // too: the answer must then carry no "reason" key at all.
  for (const auto& c : cases) {
    // Pane ids begin with '%', which must be escaped in a query: "%1" travels as "%251" and is
    // decoded back to "%1".
    auto r = s.call("GET", "/api/files/read?pane=" + query_escape(c.pane) + "&path=" + query_escape(c.path));
    EXPECT_EQ(r.status, c.status) << c.pane << " " << c.path << ": " << r.body;
    auto j = body(r);
    if (c.status == 200) EXPECT_EQ(j["root"], c.reason) << c.path;
    else if (!c.reason.empty()) EXPECT_EQ(j["reason"], c.reason) << c.path;
    else EXPECT_FALSE(j.contains("reason")) << c.path;
  }
  // The pane sits in sub, which has no README.md, so this answer comes from the checkout's top and
  // rel is given from there. The content holds two newlines, hence lines is 2.
  auto j = body(s.call("GET", "/api/files/read?pane=%251&path=README.md"));
  EXPECT_EQ(j["kind"], "text");
  EXPECT_EQ(j["encoding"], "utf-8");
  EXPECT_EQ(j["language"], "markdown");
  EXPECT_EQ(j["content"], "# hello\nworld\n");
  EXPECT_EQ(j["lines"], 2);
  EXPECT_EQ(j["rel"], "README.md");

  // Allowed secrets read normally; the kelm home and credentials still do not.
  put(w.repo + "/sub/.env.local", "A=1\n");
  // Takes effect on the running service, because the AllowSecrets lambda reads this field when it
  // is called.
  w.allow = true;
  EXPECT_EQ(s.call("GET", "/api/files/read?pane=%251&path=.env.local").status, 200);
  EXPECT_EQ(s.call("GET", "/api/files/read?pane=%253&path=.varlith/auth.json").status, 403);
  EXPECT_EQ(s.call("GET", "/api/files/read?pane=%253&path=.config/gh/hosts.yml").status, 403);
}

TEST(Files, LinksLeavingTheRootsAreOutside) {
  World w;
  // Both links have harmless names and lie in the pane's own folder, so a refusal has to come from
  // where they lead, not from what they are called.
  fs::create_symlink(w.outside + "/secret.txt", w.repo + "/sub/link.txt");
  fs::create_symlink(w.kelmHome + "/auth.json", w.repo + "/sub/auth-link");
  testkit::Served s(std::make_shared<Service>(w.options()));
  auto r = s.call("GET", "/api/files/read?pane=%251&path=link.txt");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body(r)["reason"], "outside");
  EXPECT_EQ(body(r)["cwd"], w.repo + "/sub");
  EXPECT_EQ(body(r)["root"], w.repo);
  EXPECT_EQ(s.call("GET", "/api/files/read?pane=%251&path=auth-link").status, 403);
}

TEST(Files, OpenBeneathRefusesLinksAlongThePath) {
  World w;
  // A folder swapped for a link after the path was resolved.
  fs::create_symlink(w.outside, w.repo + "/swapped");
  // The link is in the middle of the path and the last part is an ordinary file. A check on the
  // final name alone, which is what O_NOFOLLOW does, would let this through.
  auto fd = OpenBeneath(w.repo, "swapped/secret.txt");
  EXPECT_FALSE(fd);
  EXPECT_FALSE(OpenBeneath(w.repo, "../outside/secret.txt"));
  fs::create_symlink(w.outside + "/secret.txt", w.repo + "/last");
  EXPECT_FALSE(OpenBeneath(w.repo, "last"));
  // A success hands back an open descriptor that the caller owns and must close.
  auto ok = OpenBeneath(w.repo, "sub/note.txt");
  ASSERT_TRUE(ok);
  ::close(*ok);
  // Read of a resolved file whose folder became a link since.
  fs::rename(w.repo + "/sub", w.root + "/moved");
  fs::create_symlink(w.outside, w.repo + "/sub");
  // The file has to exist behind the link; otherwise Read would fail simply because nothing is
  // there, and the expectation would prove nothing about links.
  put(w.outside + "/note.txt", "planted\n");
  auto r = Read(w.repo + "/sub/note.txt", w.repo);
  EXPECT_FALSE(r);
}

TEST(Files, SizesAndKinds) {
  World w;
  // Each line is 28 bytes, so 37449 of them fill 1048572 bytes and a cut at 1 MiB (1048576) would
  // fall 4 bytes into the next. The checks below want the text to end at a newline, without that
  // partial line.
  std::string big;
  while (big.size() < 3 * 1024 * 1024) big += "a line of text that repeats\n";
  put(w.repo + "/sub/big.txt", big);
  // Just the eight signature bytes are real PNG and the rest is filler, so small.png must be
  // reported as an image without being a picture that decodes.
  std::string png = "\x89PNG\r\n\x1A\n" + std::string(3 * 1024 * 1024, 'x');
  put(w.repo + "/sub/big.png", png);
  put(w.repo + "/sub/small.png", png.substr(0, 100));
  // The byte 0xFF never occurs in valid UTF-8, so this cannot pass for such text.
  std::string bin; while (bin.size() < 3 * 1024 * 1024) bin += "\xFF\x01";
  put(w.repo + "/sub/blob.bin", bin);
  put(w.repo + "/sub/empty.txt", "");
  testkit::Served s(std::make_shared<Service>(w.options()));
  auto j = body(s.call("GET", "/api/files/read?pane=%251&path=big.txt"));
  EXPECT_EQ(j["truncated"], true);
  std::string content = j["content"];
  EXPECT_LE(content.size(), 1u << 20);
  EXPECT_EQ(content.back(), '\n');
  // The count covers the text that was returned, not the whole file on disk.
  EXPECT_EQ(j["lines"], int64_t(std::count(content.begin(), content.end(), '\n')));
  // Unlike long text, an image over the limit is refused rather than shortened.
  EXPECT_EQ(s.call("GET", "/api/files/read?pane=%251&path=big.png").status, 413);
  j = body(s.call("GET", "/api/files/read?pane=%251&path=small.png"));
  EXPECT_EQ(j["kind"], "image");
  EXPECT_EQ(j["mime"], "image/png");
  EXPECT_FALSE(std::string(j["data"]).empty());
  EXPECT_EQ(body(s.call("GET", "/api/files/read?pane=%251&path=blob.bin"))["kind"], "binary");
  j = body(s.call("GET", "/api/files/read?pane=%251&path=empty.txt"));
  EXPECT_EQ(j["kind"], "text");
  EXPECT_EQ(j["encoding"], "utf-8");
  // An empty file leaves out both keys instead of sending "" and 0, so a client has to treat them
  // as optional.
  EXPECT_FALSE(j.contains("content"));
  EXPECT_FALSE(j.contains("lines"));
}

TEST(Files, PathLimitsAndRequestChecks) {
  World w;
  auto o = w.options();
  auto svc = std::make_shared<Service>(o);
  // 4096 bytes is the longest path accepted: it gets as far as the lookup and fails as ErrNoFile,
  // while 4097 is rejected as ErrBadPath.
  std::string longest(4096, 'a');
  EXPECT_TRUE(Resolve(w.repo, w.repo, longest, false, "", "").error().is(ErrNoFile()));
  EXPECT_TRUE(Resolve(w.repo, w.repo, longest + "a", false, "", "").error().is(ErrBadPath()));
  // The length 3 is passed explicitly because a plain literal would end at the NUL and become the
  // valid name "a".
  EXPECT_TRUE(Resolve(w.repo, w.repo, std::string("a\0b", 3), false, "", "").error().is(ErrBadPath()));
  // "~user" is a relative name, not a home folder.
  EXPECT_TRUE(Resolve(w.repo, w.repo, "~root/x", false, w.home, "").error().is(ErrNoFile()));

  testkit::Served s(svc);
  EXPECT_EQ(s.call("POST", "/api/files/read?pane=%251&path=a").status, 405);
  EXPECT_EQ(s.call("GET", "/api/files/read?pane=bad&path=a").status, 400);
  // With no PaneCwd set, the service has to answer 404 by itself; calling an empty std::function
  // would throw.
  ServiceOptions none;
  testkit::Served n(std::make_shared<Service>(none));
  auto r = n.call("GET", "/api/git/status?pane=%251");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body(r)["error"], "this multiplexer has no panes");
  EXPECT_FALSE(Service(none).Serves());
}

// Judges names alone, so none of these files exist. Case is ignored, and ".env" matches alone or
// before a dot, which leaves ".environment" out. A folder such as .ssh counts for what lies below
// it, not for its own bare name.
TEST(Files, SecretNames) {
  struct Case {
    std::string path;
    bool secret;
  } cases[] = {{".env", true},          {"a/.env.prod", true},  {"id_rsa.pub", true},   {"x/.SSH/config", true},
               {"cert.Pem", true},      {".netrc", true},       {"a/.git/HEAD", true},  {"env.txt", false},
               {".environment", false}, {"src/key.go", false},  {".ssh", false},        {"a.age", true}};
  for (const auto& c : cases) EXPECT_EQ(Secret(c.path), c.secret) << c.path;
}

class FilesTmux : public testkit::TmuxServer {};

TEST_F(FilesTmux, ReadsFromARealPane) {
  World w;
  newSession("files", {"-c", w.repo + "/sub"});
  std::string pane = value("files", "#{pane_id}");
  ServiceOptions o = w.options();
  // Copied to a local because a lambda can capture locals by value but not a member by its name.
  auto t = tmux;
  o.PaneCwd = [t](Deadline d, const std::string& p) { return t->PaneCwd(mux::Ctx(d), p); };
  testkit::Served s(std::make_shared<Service>(o));
  auto r = s.call("GET", "/api/files/read?pane=" + query_escape(pane) + "&path=README.md");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["root"], w.repo);
  EXPECT_EQ(body(r)["kind"], "text");
  r = s.call("GET", "/api/files/read?pane=" + query_escape(pane) + "&path=.env.local");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body(r)["reason"], "secret");
}

}  // namespace
}  // namespace kelm::files

namespace kelm::files {
namespace {

// A worker's checkout lies in the kelm home, but its files are the
// repository's: they are reviewed there. kelm's own files stay hidden, even
// when the whole home is a checkout.
TEST(Files, AWorkersCheckoutInTheKelmHomeShowsItsFiles) {
  World w;
  std::string tree = w.kelmHome + "/worktrees/repo-a1b2c3/r-0123abcd-lexer";
  // Creates the parent only; git worktree add makes the last folder itself.
  fs::create_directories(fs::path(tree).parent_path());
  git(w.repo, {"worktree", "add", "-q", "-b", "kelm/r-0123abcd/lexer", tree});
  put(tree + "/README.md", "# hello\nlexed, world\n");
  put(tree + "/.env", "A=1\n");
  w.panes["%4"] = tree;
  testkit::Served s(std::make_shared<Service>(w.options()));
  auto r = s.call("GET", "/api/git/diff?pane=%254");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, Json> by;
  Json j = body(r);
  for (auto& f : j["files"]) by[f["path"]] = f;
  ASSERT_TRUE(by.count("README.md")) << r.body;
  EXPECT_FALSE(by["README.md"].contains("hidden")) << by["README.md"];
  ASSERT_FALSE(by["README.md"]["hunks"].empty());
  EXPECT_EQ(by[".env"]["hidden"], "secret");
  r = s.call("GET", "/api/files/read?pane=%254&path=README.md");
  EXPECT_EQ(r.status, 200) << r.body;

  // The home as one checkout: the worker's files show, kelm's do not.
  put(w.kelmHome + "/agent.json", "{\"token\":\"t\"}\n");
  put(w.kelmHome + "/settings.json", "{}\n");
  // Sits beside the worker's checkout, not in it, so it still counts as kelm's own and is expected
  // to be hidden.
  put(w.kelmHome + "/worktrees/repo-a1b2c3/notes.txt", "kelm's\n");
  git(w.home, {"init", "-q"});
  git(w.home, {"add", "-f", ".varlith/agent.json", ".varlith/auth.json", ".varlith/settings.json",
               ".varlith/worktrees/repo-a1b2c3/notes.txt", "notes.md"});
  git(w.home, {"commit", "-q", "-m", "home"});
  // The new text is 8 bytes, a different size from each of the five committed files, so git sees
  // every one as changed even within the same timestamp.
  for (std::string f : {".varlith/agent.json", ".varlith/auth.json", ".varlith/settings.json",
                        ".varlith/worktrees/repo-a1b2c3/notes.txt", "notes.md"})
    put(w.home + "/" + f, "changed\n");
  r = s.call("GET", "/api/git/diff?pane=%253");
  ASSERT_EQ(r.status, 200) << r.body;
  by.clear();
  j = body(r);
  for (auto& f : j["files"]) by[f["path"]] = f;
  for (std::string f : {".varlith/agent.json", ".varlith/auth.json", ".varlith/settings.json",
                        ".varlith/worktrees/repo-a1b2c3/notes.txt"})
    EXPECT_EQ(by[f]["hidden"], "secret") << f;
  EXPECT_FALSE(by["notes.md"].contains("hidden"));
  for (std::string f : {".varlith/agent.json", ".varlith/auth.json"}) {
    r = s.call("GET", "/api/files/read?pane=%253&path=" + query_escape(f));
    EXPECT_EQ(r.status, 403) << f;
  }
}

TEST(Files, GitStatusAndDiffPaths) {
  World w;
  put(w.repo + "/README.md", "# hello\nthere, world\n");  // a new size: no racy-clean doubt
  put(w.repo + "/.aws/credentials", "key\n");
  // Adds .aws alone, leaving the README.md change uncommitted for the diff. The credentials file
  // becomes tracked and is then edited, while .env stays untracked, so hiding is checked for both
  // sorts.
  git(w.repo, {"add", ".aws"});
  git(w.repo, {"commit", "-q", "-m", "aws"});
  put(w.repo + "/.aws/credentials", "other key\n");
  put(w.repo + "/.env", "A=1\n");
  testkit::Served s(std::make_shared<Service>(w.options()));
  auto r = s.call("GET", "/api/git/status?pane=%251");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = body(r);
  EXPECT_EQ(j["root"], w.repo);
  EXPECT_EQ(j["cwd"], w.repo + "/sub");
  EXPECT_EQ(j["branch"], "main");

  r = s.call("GET", "/api/git/diff?pane=%251");
  ASSERT_EQ(r.status, 200) << r.body;
  j = body(r);
  std::map<std::string, Json> by;
  for (auto& f : j["files"]) by[f["path"]] = f;
  ASSERT_TRUE(by.count("README.md"));
  std::vector<std::string> kinds;
  for (auto& l : by["README.md"]["hunks"][0]["lines"]) kinds.push_back(l["kind"]);
  // "# hello" is unchanged, "world" is removed and "there, world" is added.
  EXPECT_EQ(kinds, (std::vector<std::string>{"context", "del", "add"}));
  EXPECT_EQ(by[".aws/credentials"]["hidden"], "secret");
  EXPECT_TRUE(by[".aws/credentials"]["hunks"].empty());
  // A hidden file gives no hunks but keeps its counts: one line was replaced, so additions is 1.
  EXPECT_EQ(by[".aws/credentials"]["additions"], 1);
  EXPECT_EQ(by[".env"]["status"], "untracked");
  EXPECT_EQ(by[".env"]["hidden"], "secret");

  // Paths that climb, are absolute, look like an option or are not in plain form get the same 400;
  // "a/./b" is refused rather than tidied into "a/b".
  for (std::string bad : {"../x", "/etc/passwd", "-p", "a/./b", "a//b"}) {
    r = s.call("GET", "/api/git/diff?pane=%251&path=" + query_escape(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body(r)["error"], "path is relative to the checkout's top") << bad;
  }
  r = s.call("GET", "/api/git/diff?pane=%251&path=README.md");
  EXPECT_EQ(body(r)["files"].size(), 1u);
  r = s.call("GET", "/api/git/diff?pane=%251&untracked=0");
  j = body(r);
  for (auto& f : j["files"]) EXPECT_NE(f["status"], "untracked");

  // Pane %2 sits in the outside folder. Git searches upwards for a checkout, so this holds as long
  // as the temporary folder is not itself inside one.
  r = s.call("GET", "/api/git/status?pane=%252");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body(r)["error"], "not in a git checkout");
  EXPECT_EQ(body(r)["cwd"], w.outside);
}

}  // namespace
}  // namespace kelm::files
