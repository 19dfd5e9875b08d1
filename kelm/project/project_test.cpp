// Project files written, read back (by Read and by another zip reader),
// refused when they are not what they claim, planned and described, with a
// fixture run under a private home and records under its HOME.
#include "kelm/project/project.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/project/zip.hpp"
#include "kelm/restore/resume.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using project::internal::contextText;
using project::internal::docsOf;
using project::internal::mapDir;

// A file that cannot be opened reads as an empty text, the same as an empty file, so a comparison
// against non-empty text is what shows that the file is there.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first and replaces what the file held. The stream is a temporary,
// destroyed at the end of its statement, so the text is flushed to disk before the caller's next
// line reads the file or hands it to another process.
void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Python's zipfile: another reader of what we write, and a maker of hostile zips.
RunResult python(const std::string& script, std::vector<std::string> args = {},
                 std::optional<std::string> input = std::nullopt) {
  // With -c the script text takes the place of argv[0], so the first of args is sys.argv[1] in the
  // script. Large data goes through input instead, since a command line has a length limit that a
  // 17 MiB entry would pass.
  RunOptions o;
  o.input = std::move(input);
  o.argv = {"python3", "-c", script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 60s;
  auto r = run(o);
  EXPECT_TRUE(r);
  return r ? *r : RunResult{};
}

// name, compression, size and data of each entry, in order, and the comment.
Json zipfileView(const std::string& path) {
  // Reading an entry with zipfile checks its sum and raises when it is wrong, which ends the
  // script with a non-zero code. Bytes that are not UTF-8 come back as replacement characters, so
  // the data compared here has to be text.
  auto r = python(R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
z.testzip()
print(json.dumps({"comment": z.comment.decode(), "entries": [
  {"name": i.filename, "deflate": i.compress_type == zipfile.ZIP_DEFLATED, "size": i.file_size,
   "data": z.read(i).decode("utf-8", "replace")} for i in z.infolist()]}))
)",
                  {path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Parsed without exceptions: output that is not JSON gives a discarded value, for which
  // is_object() is false, so a test can stop there instead of being thrown out of.
  return Json::parse(r.out, nullptr, false);
}

// A zip made by Python from (name, text) pairs; a name ending in "@link" is
// written as a symbolic link, and a comment may follow.
void makeZip(const std::string& path, const Json& entries) {
  // The upper 16 bits of external_attr carry the Unix mode, and 0o120777 is a symbolic link whose
  // target is the entry's text. A name may come twice: zipfile only warns and writes both, which
  // the case of the later manifest needs. The ASSERT below leaves this function alone, so the
  // calling test goes on after a failure.
  auto r = python(R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
  for name, text in json.loads(sys.stdin.read()):
    if name.endswith("@link"):
      i = zipfile.ZipInfo(name[:-5]); i.external_attr = (0o120777 << 16); z.writestr(i, text)
    else:
      z.writestr(name, text)
)",
                  {path}, entries.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Text that packs to about half its size: past an entry's limit without the
// file unpacking to more than it may as a whole.
std::string noise(std::size_t n) {
  // The fixed seed gives the same text on every run. Each character takes 8 bits and carries 4,
  // hence the half: 17 << 20 characters pack to about 8.5 MiB, a ratio of 2, far from 100, while
  // the entry is still longer than a 16 MiB limit.
  std::mt19937 rng(7);
  std::string s(n, '0');
  for (char& c : s) c = "0123456789abcdef"[rng() & 15];
  return s;
}

// Every test gets a new object of this class, and with it an empty home, a tmux socket name of its
// own and the tmux function bound to that name. No run, record or window carries over from one
// test to the next.
class ProjectFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // tmux keeps its sockets below TMUX_TMPDIR, so the folder has to exist before the first
    // command. Clearing TMUX and TMUX_PANE cuts the tie to a session the tests may themselves be
    // started from.
    fs::create_directories(home.path + "/sock");
    ::setenv("TMUX_TMPDIR", (home.path + "/sock").c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    // The process id keeps test programs running at the same time apart, and the counter keeps the
    // tests of one program apart: the third test of process 4242 uses "kelm-project-4242-3".
    static int n = 0;
    socket = "kelm-project-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    // The context is ignored and each command has its own 10 seconds, so the 1 ms context that
    // some tests give Open does not cut a tmux command short. The function holds this, so it must
    // not be used after the fixture is gone.
    tmux = [this](const project::Ctx&, const std::vector<std::string>& args) -> Result<std::string> {
      RunOptions o;
      o.argv = {"tmux", "-L", socket};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.timeout = 10s;
      auto r = run(o);
      // Two kinds of failure become one Result: the command could not be run to its end, or it
      // ended with a non-zero code. Trailing line ends are then taken off the output, so a pane id
      // or an option's value can be compared or passed on as it is.
      if (!r) return fail(r.error());
      if (!r->ok()) return fail(describe_failure(*r));
      std::string out = r->out;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    };
    // The folders the records name as their cwd. They have to be on disk for Plan to settle the
    // members there; one test removes app to make it missing.
    work = home.path + "/work";
    fs::create_directories(work + "/app");
  }
  void TearDown() override {
    (void)tmux(project::Ctx(), {"kill-server"});
    // Both steps have to come before TMUX_TMPDIR is unset, because kill-server finds its server
    // through that variable. Its result is dropped: a test that started no server makes it fail,
    // which is no error here.
    testkit::endTmuxServers(home.path + "/sock");
    ::unsetenv("TMUX_TMPDIR");
  }

  // A run with a coordinator, two workers here and one on another machine,
  // its events, sent documents (and a folder and a link among them), task
  // files, and conversation records of the coordinator and a worker.
  orch::Run fixtureRun() {
    // Besides returning the run, this writes it and its files to disk and sets coordRecord and
    // alphaRecord. Many expectations below depend on its exact texts, so a change here has to be
    // followed into the lists of entries, the tree and the summary they compare.
    orch::Run r;
    r.id = "r-0a1b2c3d";
    // The blank first line and the spaces around the second make the label differ from the
    // objective: the label is "Ship the parser", while the manifest keeps the objective unchanged.
    r.objective = "\n  Ship the parser  \nand its tests";
    r.coordinator = "%1";
    r.coordinatorKey = "k-000000000001";
    r.coordinatorConv = "coordconv1";
    r.coordinatorLive = true;
    // A place is a session and a window joined by a colon; the tree splits it into session "work"
    // and window "lead".
    r.coordinatorPlace = "work:lead";
    r.session = "work";
    r.created = 1;
    std::string dir = orch::RunDir(r.id);
    orch::Worker a;
    a.id = "%2";
    a.name = "alpha";
    a.agent = "claude";
    a.key = "k-00000000000a";
    a.conv = "alphaconv1";
    a.live = true;
    a.place = "work:alpha";
    a.task = dir + "/alpha.md";
    a.summary = "  parser done\nmore  ";
    // Milliseconds since 1970, where the save time in save() is given in seconds. Both stand for
    // 2023-11-14T22:13:20Z, the time expected in the summary's heading and in the manifest.
    a.ended = 1700000000000;
    a.brief = "brief of alpha";
    a.about = "the parser";
    // The sparse worker: no key, no conversation and no place. Its window in the tree falls back
    // to its name, it gets no entry in refs.json, and its parent, given as the pane id %2, has to
    // be turned into the name alpha.
    orch::Worker b;
    b.id = "%3";
    b.name = "beta";
    b.agent = "codex";
    b.live = true;
    b.parent = "%2";
    // Outside the run's folder, so the saved file is expected to carry tasks/alpha.md and no
    // tasks/beta.md, although this task file exists.
    b.task = home.path + "/elsewhere/beta.md";
    // The worker on another machine: its conversation id is kept in the tree, but it gets no
    // folder there and no reference, since its record is not on this machine. It names no parent,
    // so the tree puts it under the coordinator.
    orch::Worker c;
    c.id = "other/%4";
    c.name = "gamma";
    c.agent = "claude";
    c.machine = "other";
    c.conv = "gammaconv1";
    c.live = true;
    c.place = "far:g";
    r.workers = {a, b, c};
    // Writes run.json in the run's folder. Saving a project copies that file from disk, so the run
    // in memory alone is not enough, as the test of the failed save shows.
    EXPECT_TRUE(r.Save());
    spit(dir + "/events.jsonl", R"({"v":1,"ts":1700000000000,"kind":"send","fromName":"coordinator","toName":"alpha","file":"s1.md","title":"plan"})"
                                "\n");
    spit(dir + "/sent/s1.md", "the plan\n");
    // Written after s1.md yet expected before it in the archive: the documents are ordered by
    // name, not by the order of their making.
    spit(dir + "/sent/s0.md", "older\n");
    // Neither this nested file nor the link made next may reach the archive; only regular files
    // directly in the sent folder do.
    spit(dir + "/sent/sub/inner.md", "not in it\n");
    fs::create_symlink(dir + "/sent/s1.md", dir + "/sent/link.md");
    spit(dir + "/alpha.md", "alpha's task\n");
    spit(home.path + "/elsewhere/beta.md", "beta's task\n");
    coordRecord = home.path + "/.claude/projects/-work/coordconv1.jsonl";
    // The first line's cwd is where the coordinator's folder in the tree comes from, as the run
    // itself names none. The last line has no line end, like a record still being written, and has
    // to be left out when the conversation is copied.
    spit(coordRecord, "{\"cwd\":\"" + work + "\"}\n{\"type\":\"user\"}\n{\"partial");
    alphaRecord = home.path + "/.claude/projects/-work-app/alphaconv1.jsonl";
    spit(alphaRecord, "{\"cwd\":\"" + work + "/app\"}\n");
    return r;
  }

  project::Saved save(const orch::Run& r, bool conv, const std::string& file) {
    // The fixed time, host and version make the manifest's text predictable. A failed save is
    // reported and gives an empty Saved, because a function that returns a value cannot use
    // ASSERT; the test then runs on into its own checks.
    auto s = project::Save(project::Ctx(), r, false, file, conv, tmux, "host1", "1.2.3",
                           std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : project::Saved{};
  }

  // Declared first, so it is made before the other members and destroyed after them.
  testkit::TempUserHome home;
  std::string socket, work, coordRecord, alphaRecord;
  project::Tmux tmux;
};

// The label keeps the characters of the objective; only the file name is made fit for a disk. Of
// 81 characters 79 stay and "…" is the 80th, while exactly 80 are left whole. In "a/b: c" the
// slash and the colon each become a dash, but the run of signs between x and y becomes a single
// one. Dashes and dots at the ends go, and when nothing usable is left, as with "..::// ..", the
// run id is the name.
TEST(ProjectNames, LabelsAndFileNames) {
  struct Case {
    std::string objective, label, file;
  } cases[] = {
      {"\n \n  first line  \nsecond", "first line", "first line.varlith"},
      {std::string(81, 'x'), std::string(79, 'x') + "…", std::string(79, 'x') + "….varlith"},
      {std::string(80, 'y'), std::string(80, 'y'), std::string(80, 'y') + ".varlith"},
      {" \n\t\n", "r-00000001", "r-00000001.varlith"},
      {"a/b: c", "a/b: c", "a-b- c.varlith"},
      {"..::// ..", "..::// ..", "r-00000001.varlith"},
      {"-x*?\"<>|y.", "-x*?\"<>|y.", "x-y.varlith"},
  };
  for (const auto& c : cases) {
    orch::Run r;
    r.id = "r-00000001";
    r.objective = c.objective;
    EXPECT_EQ(project::Label(r), c.label) << c.objective;
    EXPECT_EQ(project::FileName(r), c.file) << c.objective;
  }
}

TEST_F(ProjectFiles, SavesEveryEntryInOrderAndReadsItBack) {
  orch::Run r = fixtureRun();
  std::string file = home.path + "/out/p.varlith";
  fs::create_directories(home.path + "/out");
  project::Saved s = save(r, false, file);
  EXPECT_EQ(s.file, file);
  EXPECT_EQ(s.label, "Ship the parser");
  EXPECT_FALSE(s.conversations);
  // The size reported is that of the finished file, with the directory at its end counted in.
  EXPECT_EQ(s.bytes, int64_t(fs::file_size(file)));
  // Only the owner may read or write the file, since it holds the run's documents and task texts.
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file in its folder: no temporary file left.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path + "/out"), fs::directory_iterator()), 1);

  Json z = zipfileView(file);
  ASSERT_TRUE(z.is_object());
  EXPECT_EQ(z["comment"], "");
  std::vector<std::string> names;
  // The map is for looking up contents and would hide an entry written twice; the list of names
  // beside it keeps order and repeats, and is what the next comparison rests on.
  std::map<std::string, std::string> data;
  for (const auto& e : z["entries"]) {
    names.push_back(e["name"]);
    data[e["name"]] = e["data"];
    EXPECT_TRUE(e["deflate"].get<bool>()) << e["name"];
  }
  // Exact equality also proves what is left out: sent/sub/inner.md, the link sent/link.md, beta's
  // task file from another folder, and summaries of beta and gamma, who have neither a summary nor
  // a brief.
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "run.json", "history.jsonl", "sent/s0.md", "sent/s1.md",
                                             "tasks/alpha.md", "summaries/alpha.md", "tree.json", "refs.json"}));
  // The record and the events are copied byte for byte, not decoded and written again, so keys
  // this program does not know would survive too.
  EXPECT_EQ(data["run.json"], slurp(orch::RunDir(r.id) + "/run.json"));
  EXPECT_EQ(data["history.jsonl"], slurp(orch::EventsFile(r.id)));
  // Compared as text, so the order of the keys, the indent of two spaces and the final line end
  // are part of what is fixed. There is no warning key, because no conversations are carried.
  EXPECT_EQ(data["manifest.json"],
            "{\n  \"format\": \"varlith-project\",\n  \"version\": 1,\n  \"run\": \"r-0a1b2c3d\",\n  \"label\": \"Ship "
            "the parser\",\n  \"objective\": \"\\n  Ship the parser  \\nand its tests\",\n  \"saved\": "
            "\"2023-11-14T22:13:20Z\",\n  \"host\": \"host1\",\n  \"kelm\": \"1.2.3\",\n  \"conversations\": false\n}\n");
  // The summary's outer spaces are trimmed, its inner line break stays, and the heading's time is
  // the worker's ended value turned from milliseconds into UTC.
  EXPECT_EQ(data["summaries/alpha.md"],
            "# alpha\n\nthe parser\n\n## Last summary (2023-11-14T22:13:20Z)\n\nparser done\nmore\n\n## Brief\n\nbrief of "
            "alpha\n");

  // The members as the record and the records here show them.
  Json tree = Json::parse(data["tree.json"]);
  // The coordinator comes first and the workers follow in the order of the record; the indexes
  // below count on that.
  ASSERT_EQ(tree["members"].size(), 4u);
  EXPECT_EQ(tree["members"][0],
            Json::parse(R"({"name":"coordinator","role":"coordinator","agent":"claude","key":"k-000000000001",
              "session":"work","window":"lead","dir":")" +
                        work + R"(","conv":"coordconv1","live":true})"));
  EXPECT_EQ(tree["members"][1]["dir"], work + "/app");
  EXPECT_EQ(tree["members"][1]["summary"], "summaries/alpha.md");
  EXPECT_EQ(tree["members"][2]["parent"], "alpha");
  EXPECT_EQ(tree["members"][2]["window"], "beta");
  EXPECT_EQ(tree["members"][3], Json::parse(R"({"name":"gamma","role":"worker","agent":"claude",
              "parent":"coordinator","parentKey":"k-000000000001","session":"far","window":"g","conv":"gammaconv1",
              "machine":"other","live":true})"));
  Json refs = Json::parse(data["refs.json"]);
  // Only two references for four members: beta has no conversation and gamma's is on another
  // machine. Both records are found but not included, so path, rel and bytes are left out.
  EXPECT_EQ(refs, Json::parse(R"([{"name":"coordinator","agent":"claude","conv":"coordconv1","found":true,"included":false},
                                 {"name":"alpha","agent":"claude","conv":"alphaconv1","found":true,"included":false}])"));

  auto p = project::Read(file);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->manifest.label, "Ship the parser");
  EXPECT_EQ((*p)->run.id, r.id);
  EXPECT_EQ((*p)->tree.members.size(), 4u);
  EXPECT_EQ((*p)->refs.size(), 2u);
  EXPECT_EQ((*p)->under("sent"), (std::vector<std::string>{"s0.md", "s1.md"}));
  // A negative limit means no limit. A failed read would give the empty text here and so fail the
  // comparison.
  EXPECT_EQ((*p)->bytes("sent/s1.md", -1).value_or(""), "the plan\n");
}

TEST_F(ProjectFiles, WithConversationsCarriesTheRecordsToTheirLastLineAndTheWarning) {
  orch::Run r = fixtureRun();
  std::string file = home.path + "/c.varlith";
  project::Saved s = save(r, true, file);
  // The same warning has to appear in three places: in the result of the save, as the comment of
  // the zip, where other tools show it, and in the manifest, which is checked after reading back.
  EXPECT_EQ(s.warning, project::kWarning);
  Json z = zipfileView(file);
  EXPECT_EQ(z["comment"], project::kWarning);
  std::map<std::string, Json> byName;
  for (const auto& e : z["entries"]) byName[e["name"]] = e;
  std::string whole = slurp(coordRecord);
  // Everything up to and including the last line end: the two whole lines stay and {"partial goes.
  // Without any line end rfind gives npos, and npos + 1 is 0, so this formula would keep nothing;
  // that case follows another rule, tested next.
  std::string cut = whole.substr(0, whole.rfind('\n') + 1);
  ASSERT_TRUE(byName.contains("conversations/claude/-work/coordconv1.jsonl"));
  EXPECT_EQ(byName["conversations/claude/-work/coordconv1.jsonl"]["data"], cut);
  ASSERT_EQ(s.refs.size(), 2u);
  // The bytes in the reference are those copied into the archive, not the length of the record on
  // disk, which is longer by the unfinished line.
  EXPECT_EQ(s.refs[0].bytes, int64_t(cut.size()));
  // The place is relative to the agent's store, here .claude/projects in the home folder, so it
  // names no folder of this machine's user.
  EXPECT_EQ(s.refs[0].rel, "-work/coordconv1.jsonl");
  EXPECT_TRUE(s.refs[0].included);
  // The conversations come after the tree and before the references.
  std::vector<std::string> order;
  for (const auto& e : z["entries"]) order.push_back(e["name"]);
  // A name that is not found gets the position order.size(), past every real one. That the
  // conversation is in the file was asserted above, so the comparison below is between two real
  // positions.
  auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(at("tree.json"), at("conversations/claude/-work/coordconv1.jsonl"));
  EXPECT_EQ(order.back(), "refs.json");

  auto p = project::Read(file);
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->manifest.conversations);
  EXPECT_EQ((*p)->manifest.warning, project::kWarning);
}

TEST_F(ProjectFiles, ARecordWithoutALineEndIsCopiedWholeAndAFailedSaveLeavesNothing) {
  orch::Run r = fixtureRun();
  // A single line without an end: cutting at the last line end would leave nothing, so the whole
  // text is expected in the archive.
  spit(coordRecord, "{\"cwd\":\"/x\"} no line end");
  project::Saved s = save(r, true, home.path + "/w.varlith");
  ASSERT_FALSE(s.refs.empty());
  EXPECT_EQ(s.refs[0].bytes, int64_t(slurp(coordRecord).size()));

  // No run.json to copy: the save fails halfway and leaves its folder as it was.
  fs::create_directories(home.path + "/fail");
  // The run in memory is still complete, so the failure comes from the copying of run.json, after
  // the temporary sibling may have been started. The empty folder shows that neither it nor the
  // target stays behind.
  fs::remove(orch::RunDir(r.id) + "/run.json");
  auto failed = project::Save(project::Ctx(), r, false, home.path + "/fail/x.varlith", false, tmux, "", "", {});
  EXPECT_FALSE(failed);
  EXPECT_TRUE(fs::is_empty(home.path + "/fail"));
  EXPECT_EQ(project::Save(project::Ctx(), r, false, "", false, tmux, "", "", {}).error().message(), "no file to write");
}

TEST_F(ProjectFiles, LoadRunFindsLiveAndArchivedRuns) {
  orch::Run r = fixtureRun();
  auto live = project::LoadRun(r.id);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->archived);
  // From here on the same id has to be found in the archive, and only the archived flag tells the
  // caller which of the two places it came from.
  ASSERT_TRUE(orch::Archive(r.id, "done"));
  auto archived = project::LoadRun(r.id);
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_TRUE(archived->archived);
  // Saved from the archive, the task file still comes along.
  auto s = project::Save(project::Ctx(), archived->run, true, home.path + "/a.varlith", false, tmux, "", "", {});
  ASSERT_TRUE(s) << s.error().message();
  auto p = project::Read(home.path + "/a.varlith");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->has("tasks/alpha.md"));
  // An id of the right form that nobody has and an id shaped like a path get the same answer.
  for (std::string id : {"r-99999999", "../../x"})
    EXPECT_EQ(project::LoadRun(id).error().message(),
              "no run " + id + " on this machine (kelm orch history --all lists them)");
}

TEST_F(ProjectFiles, ReadRefusesWhatIsNotAProjectFile) {
  // The texts of a file that reads. Each case takes away or changes one thing, so its reason can
  // only come from that change.
  std::string good = R"({"format":"varlith-project","version":1,"run":"r-0a1b2c3d"})";
  std::string run = R"({"id":"r-0a1b2c3d"})", tree = R"({"run":"r-0a1b2c3d","members":[]})";
  // The reasons follow the order of the checks: the manifest is there, decodes, has the right
  // format and version, then the record's run matches, then the tree is there. A run of "../x" is
  // refused although manifest and record agree on it, so the form of the id counts as well. A
  // missing version and missing references are accepted. A manifest stored as a link counts as
  // absent, and of two entries with one name the later is used.
  struct Case {
    std::string what;
    Json entries;
    std::string reason;  // empty: it reads
  } cases[] = {
      {"no manifest", Json::array({Json::array({"run.json", run})}), "no manifest.json in it"},
      {"another format", Json::array({Json::array({"manifest.json", R"({"format":"other"})"})}),
       "it says it is \"other\""},
      {"a later version", Json::array({Json::array({"manifest.json", R"({"format":"varlith-project","version":2})"})}),
       "it is version 2, and this kelm reads 1 (kelm upgrade)"},
      {"a manifest that does not decode", Json::array({Json::array({"manifest.json", "{"})}), "manifest.json: "},
      {"another run", Json::array({Json::array({"manifest.json", good}), Json::array({"run.json", R"({"id":"r-11111111"})"})}),
       "its record is of run \"r-11111111\""},
      {"a run that is a path",
       Json::array({Json::array({"manifest.json", R"({"format":"varlith-project","version":1,"run":"../x"})"}),
                    Json::array({"run.json", R"({"id":"../x"})"})}),
       "its record is of run \"../x\""},
      {"no tree", Json::array({Json::array({"manifest.json", good}), Json::array({"run.json", run})}),
       "no tree.json in it"},
      {"no version and no refs",
       Json::array({Json::array({"manifest.json", R"({"format":"varlith-project","run":"r-0a1b2c3d"})"}),
                    Json::array({"run.json", run}), Json::array({"tree.json", tree})}),
       ""},
      {"a linked manifest",
       Json::array({Json::array({"manifest.json@link", good}), Json::array({"run.json", run}),
                    Json::array({"tree.json", tree})}),
       "no manifest.json in it"},
      {"a later manifest wins",
       Json::array({Json::array({"manifest.json", good}), Json::array({"run.json", run}),
                    Json::array({"tree.json", tree}), Json::array({"manifest.json", R"({"format":"x"})"})}),
       "it says it is \"x\""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = home.path + "/case" + std::to_string(i++) + ".varlith";
    makeZip(path, c.entries);
    auto p = project::Read(path);
    if (c.reason.empty()) {
      EXPECT_TRUE(p) << c.what << ": " << (p ? "" : p.error().message());
      if (p) {
        // Without refs.json the file still opens, with an empty list of references.
        EXPECT_TRUE((*p)->refs.empty());
      }
      continue;
    }
    ASSERT_FALSE(p) << c.what;
    // Only the beginning is compared, because a manifest that does not decode adds the parser's
    // own words after "manifest.json: ".
    EXPECT_TRUE(p.error().message().starts_with(path + " is not a project file: " + c.reason))
        << c.what << ": " << p.error().message();
  }
  // Not a zip at all. The reason is left unchecked past the common opening, as it comes from the
  // reader of the archive.
  spit(home.path + "/plain.varlith", "just text\n");
  auto plain = project::Read(home.path + "/plain.varlith");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with(home.path + "/plain.varlith is not a project file: "));
}

TEST_F(ProjectFiles, HostileEntriesAreNeverListedAndBadDataFailsTheRead) {
  std::string path = home.path + "/h.varlith";
  // One proper document among names that climb out, a nested one, an absolute one and a link.
  // big.json is 17 MiB of noise, so it passes a 16 MiB limit on one entry without bringing the
  // whole file near 100 times its size.
  makeZip(path, Json::array({Json::array({"manifest.json", R"({"format":"varlith-project","version":1,"run":"r-0a1b2c3d"})"}),
                             Json::array({"run.json", R"({"id":"r-0a1b2c3d"})"}),
                             Json::array({"tree.json", R"({"run":"r-0a1b2c3d","members":[]})"}),
                             Json::array({"sent/../../x", "out"}), Json::array({"sent/a/b.md", "nested"}),
                             Json::array({"sent/ok.md", "fine"}), Json::array({"/abs", "abs"}),
                             Json::array({"tasks/../x.md", "t"}), Json::array({"sent/l.md@link", "/etc/passwd"}),
                             Json::array({"big.json", noise(17 << 20)})}));
  auto p = project::Read(path);
  // Bad names do not make the file unreadable: they are treated as not there, and the rest can be
  // used. Whoever lists or asks for entries never sees them.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->under("sent"), std::vector<std::string>{"ok.md"});
  EXPECT_TRUE((*p)->under("tasks").empty());
  EXPECT_FALSE((*p)->has("/abs"));
  EXPECT_FALSE((*p)->has("sent/../../x"));
  // An entry over the limit is a failure, not a text cut off at the limit, so a caller cannot take
  // a part for the whole.
  EXPECT_FALSE((*p)->bytes("big.json", 16 << 20));
  EXPECT_EQ((*p)->bytes("sent/ok.md", -1).value_or(""), "fine");

  // An entry whose data does not match its check sum.
  std::string bad = home.path + "/crc.varlith";
  // The sum stands both in the entry's own header and in the directory at the end, and replace
  // changes every copy. The two still agree with each other, so only unpacking the data can show
  // the mismatch.
  auto r = python(R"(
import sys, zipfile, zlib
src, dst = sys.argv[1], sys.argv[2]
data = bytearray(open(src, "rb").read())
z = zipfile.ZipFile(src)
i = z.getinfo("sent/ok.md")
crc = i.CRC.to_bytes(4, "little")
wrong = (i.CRC ^ 0xffffffff).to_bytes(4, "little")
data = data.replace(crc, wrong)
open(dst, "wb").write(data)
)",
                  {path, bad});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto q = project::Read(bad);
  // Opening succeeds because this entry is not needed for it; its sum is checked when its content
  // is asked for.
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_FALSE((*q)->bytes("sent/ok.md", -1));
}

TEST_F(ProjectFiles, PlacingAFilesRecordWritesOnlyInsideTheRunsFolder) {
  ASSERT_TRUE(tmux(project::Ctx(), {"new-session", "-d", "-s", "base"}));
  std::string path = home.path + "/placed.varlith";
  // A record with flags from another time: retired, with the coordinator and both workers live.
  // The checks at the end show which of them are reset when it is placed here.
  std::string run = R"({"id":"r-0a1b2c3d","retired":5,"retiredWhy":"old","coordinatorLive":true,
    "workers":[{"id":"%9","name":"w","task":"/somewhere/w.md","live":true},
               {"id":"%8","name":"far","machine":"m2","live":true}]})";
  // Three entries become files beside the record: history.jsonl as events.jsonl, sent/ok.md, and
  // tasks/w.md as w.md. The others are passed over without failing the opening: names that climb
  // out, a document one byte over 1 MiB, a task whose name is no agent's name, one that is not
  // .md, and a link.
  makeZip(path, Json::array({Json::array({"manifest.json", R"({"format":"varlith-project","version":1,"run":"r-0a1b2c3d"})"}),
                             Json::array({"run.json", run}),
                             Json::array({"history.jsonl", "{\"kind\":\"x\"}\n"}),
                             Json::array({"sent/ok.md", "fine"}), Json::array({"sent/../../x", "out"}),
                             Json::array({"sent/big.md", std::string((1 << 20) + 1, 'b')}),
                             Json::array({"tasks/w.md", "task"}), Json::array({"tasks/../x.md", "out"}),
                             Json::array({"tasks/Bad Name.md", "no"}), Json::array({"tasks/notes.txt", "no"}),
                             Json::array({"sent/l.md@link", "/etc/passwd"}),
                             Json::array({"tree.json", R"({"run":"r-0a1b2c3d","members":[
                               {"name":"../../../escape","role":"worker","live":false}]})"})}));
  auto p = project::Read(path);
  ASSERT_TRUE(p) << p.error().message();
  project::OpenOptions o;
  o.tmux = tmux;
  auto opened = project::Open(project::Ctx(), **p, o);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->record, "file");
  // Members come from tree.json, not from the record's two workers. The only one has a name that
  // is a path and is not live, so it is skipped, and no note is written under its name.
  ASSERT_EQ(opened->members.size(), 1u);
  EXPECT_EQ(opened->members[0].conversation, "skipped");
  EXPECT_TRUE(opened->installed.empty());

  std::string dir = orch::RunDir("r-0a1b2c3d");
  std::vector<std::string> written;
  // Walks the whole private home rather than the run's folder, so a file that landed beside it
  // would show up too. Both lists are sorted, since a directory is walked in no particular order.
  for (const auto& e : fs::recursive_directory_iterator(home.path))
    if (e.is_regular_file() && !e.path().string().starts_with(home.path + "/sock"))
      written.push_back(e.path().string());
  std::sort(written.begin(), written.end());
  std::vector<std::string> expected{path, dir + "/events.jsonl", dir + "/run.json", dir + "/run.lock",
                                    dir + "/sent/ok.md", dir + "/w.md"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(slurp(dir + "/sent/ok.md"), "fine");
  auto placed = orch::Load("r-0a1b2c3d");
  ASSERT_TRUE(placed);
  // The opened run counts as active again, so the retirement and its reason are cleared, and no
  // agent of this machine is marked live before it has really been started.
  EXPECT_EQ(placed->retired, 0);
  EXPECT_EQ(placed->retiredWhy, "");
  EXPECT_FALSE(placed->coordinatorLive);
  ASSERT_EQ(placed->workers.size(), 2u);
  // The path /somewhere/w.md belonged to the saving machine; the record now points at the copy
  // placed here.
  EXPECT_EQ(placed->workers[0].task, dir + "/w.md");
  EXPECT_FALSE(placed->workers[0].live);
  EXPECT_TRUE(placed->workers[1].live);  // on another machine: as it was
}

TEST_F(ProjectFiles, ACarriedCodexRecordIsPlacedInItsStoreWhateverItsPlaceSays) {
  std::string conv = "codexconv1";
  // The coordinator is not live, so cx is the only member to be opened again. It needs its folder,
  // and work exists.
  std::string tree = R"({"run":"r-0a1b2c3d","members":[{"name":"coordinator","role":"coordinator","live":false},
    {"name":"cx","role":"worker","agent":"codex","dir":")" + work + R"(","conv":")" + conv + R"(","live":true}]})";
  // The reference claims a place that climbs out of the store but ends in the right conversation
  // id, so a check of the ending alone would let it through. The record has to land below
  // .codex/sessions under a name built from the conversation id.
  std::string refs = R"([{"name":"cx","agent":"codex","conv":")" + conv + R"(","found":true,"included":true,
    "path":"conversations/codex/x.jsonl","rel":"../../../escape-)" + conv + R"(.jsonl"}])";
  std::string path = home.path + "/codex.varlith";
  makeZip(path, Json::array({Json::array({"manifest.json", R"({"format":"varlith-project","version":1,"run":"r-0a1b2c3d"})"}),
                             Json::array({"run.json", R"({"id":"r-0a1b2c3d","workers":[{"name":"cx","agent":"codex"}]})"}),
                             Json::array({"tree.json", tree}), Json::array({"refs.json", refs}),
                             Json::array({"conversations/codex/x.jsonl", "{\"line\":1}\n"})}));
  auto p = project::Read(path);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE((*p)->HasConversation((*p)->tree.members[1]));
  project::OpenOptions o;
  o.tmux = tmux;
  o.shell = "sleep 100";
  // The typing gives up at once: the window runs no shell to type into.
  auto opened = project::Open(project::Ctx().with_timeout(1ms), **p, o);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_EQ(opened->installed.size(), 1u);
  std::string placed = opened->installed[0];
  EXPECT_TRUE(placed.starts_with(home.path + "/.codex/sessions/")) << placed;
  EXPECT_TRUE(placed.ends_with("/rollout-" + conv + ".jsonl")) << placed;
  EXPECT_EQ(slurp(placed), "{\"line\":1}\n");
  EXPECT_FALSE(fs::exists(home.path + "/escape-" + conv + ".jsonl"));
  EXPECT_FALSE(fs::exists(home.path + "/.codex/escape-" + conv + ".jsonl"));
  ASSERT_EQ(opened->members.size(), 2u);
  EXPECT_EQ(opened->members[1].conversation, "resumed");
  // The file's record gives cx no key, so there is no fixed text to expect: the key set on the
  // pane and the one in the record placed here are compared with each other.
  EXPECT_EQ(tmux(project::Ctx(), {"show-options", "-pqv", "-t", opened->members[1].pane, "@kelm-key"}).value_or(""),
            orch::Load("r-0a1b2c3d")->workers[0].key);
}

// Files whose carried conversation unpacks to hundreds of megabytes of
// zeros (beside an entry of noise, so the file as a whole stays within its
// bound): the one whose directory declares more than the records' cap is
// refused before a byte is written, the other as soon as it unpacks past 100
// times what it takes in the file; each refusal names the member, and no
// record is left where the agent would look. A record of plain text well
// past the first bytes the ratio lets through is taken whole.
TEST_F(ProjectFiles, AConversationThatWouldFillTheDiskIsRefusedNamingItsMember) {
  // 200 MiB is 209715200 bytes, under the cap of 268435456, so only the ratio can stop it, during
  // unpacking. 300 MiB is 314572800, so the declared size is enough. The 12 MiB of text are
  // hexadecimal digits that pack to about half, a ratio near 2.
  struct Case {
    std::string conv;
    int mebibytes;
    bool zeros;
    std::string reason;  // empty: it is placed
  } cases[] = {
      {"bombconv1", 200, true, "unpacks to more than 100 times its size in the file"},
      {"bombconv2", 300, true, "is larger than 268435456 bytes"},
      {"textconv1", 12, false, ""},
  };
  for (const auto& c : cases) {
    std::string path = home.path + "/" + c.conv + ".varlith";
    std::string tree = R"({"run":"r-0a1b2c3d","members":[{"name":"coordinator","role":"coordinator","live":false},
      {"name":"bomber","role":"worker","agent":"claude","dir":")" + work + R"(","conv":")" + c.conv + R"(","live":true}]})";
    std::string refs = R"([{"name":"bomber","agent":"claude","conv":")" + c.conv + R"(","found":true,"included":true,
      "path":"conversations/claude/x.jsonl"}])";
    // The conversation is written in pieces of 1 MiB, so the script never holds hundreds of
    // megabytes. Half a MiB of random bytes gives 1 MiB of digits. The 4 MiB of random bytes
    // beside the zeros hardly pack, so the file as a whole may unpack to at least 400 MiB, more
    // than the 304 MiB of the larger case.
    auto made = python(R"(
import json, os, sys, zipfile
path, mebibytes, zeros = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
  for name, text in json.loads(sys.stdin.read()):
    z.writestr(name, text)
  with z.open("conversations/claude/x.jsonl", "w") as f:
    for _ in range(mebibytes):
      f.write(bytes(1 << 20) if zeros else os.urandom(1 << 19).hex().encode())
  if zeros:
    z.writestr("noise", os.urandom(4 << 20))
)",
                       {path, std::to_string(c.mebibytes), c.zeros ? "1" : "0"},
                       Json::array({Json::array({"manifest.json", R"({"format":"varlith-project","version":1,"run":"r-0a1b2c3d"})"}),
                                    Json::array({"run.json", R"({"id":"r-0a1b2c3d","workers":[{"name":"bomber","agent":"claude"}]})"}),
                                    Json::array({"tree.json", tree}), Json::array({"refs.json", refs})})
                           .dump());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    if (c.zeros) {
      EXPECT_LT(fs::file_size(path), 6u << 20) << c.conv;
    }
    // Reading has to succeed, or the refusal would come from the bound on the whole file and the
    // one on a single conversation would go untested.
    auto p = project::Read(path);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->HasConversation((*p)->tree.members[1]));
    project::OpenOptions o;
    o.tmux = tmux;
    o.shell = "sleep 100";
    auto opened = project::Open(project::Ctx().with_timeout(1ms), **p, o);
    // Claude's store names a folder after the working folder with every character that is no
    // letter or digit turned into a dash: "/tmp/a.b/work" gives "-tmp-a-b-work". The cast matters
    // because isalnum is undefined for negative values.
    std::string key = work;
    for (char& ch : key)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    std::string record = restore::ClaudeDir() + "/projects/" + key + "/" + c.conv + ".jsonl";
    if (c.reason.empty()) {
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(opened->installed, std::vector<std::string>{record});
      // mebibytes << 20 is the full length, here 12582912 bytes: the record has to arrive uncut.
      EXPECT_EQ(fs::file_size(record), uintmax_t(c.mebibytes) << 20);
      continue;
    }
    // One refused conversation fails the whole opening instead of leaving that member out, and the
    // partly unpacked record is gone again.
    ASSERT_FALSE(opened) << c.conv;
    EXPECT_EQ(opened.error().message,
              "the conversation of bomber in the file is refused: conversations/claude/x.jsonl " + c.reason);
    EXPECT_FALSE(fs::exists(record)) << c.conv;
  }
}

// Many conversations each under the floor an entry may unpack to whatever
// its ratio, together far past what the whole file may: the file is refused
// as it is read, naming it, before anything of it is written; so is one
// within the ratio but past the ceiling on the whole.
TEST_F(ProjectFiles, AFileOfManySmallBombsIsRefusedWholeAndWritesNothing) {
  // Writes a project file of the given number of workers, each with a conversation of that many
  // zero bytes. The references and the tree are complete, so nothing but the sizes is a ground for
  // refusing it.
  auto bombs = [&](const std::string& path, int members, int64_t each) {
    std::string tree = R"({"run":"r-0a1b2c3d","members":[{"name":"coordinator","role":"coordinator","live":false})";
    Json refs = Json::array();
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < members; ++i) {
      std::string name = "w" + std::to_string(i), conv = "bombconv" + std::to_string(i);
      tree += R"(,{"name":")" + name + R"(","role":"worker","agent":"claude","dir":")" + work + R"(","conv":")" + conv +
              R"(","live":true})";
      refs.push_back({{"name", name}, {"agent", "claude"}, {"conv", conv}, {"found", true}, {"included", true},
                      {"path", "conversations/claude/" + conv + ".jsonl"}});
      entries.emplace_back("conversations/claude/" + conv + ".jsonl", std::string(std::size_t(each), '\0'));
    }
    // Put in front only now, because the tree and the references are not complete until the loop
    // is done.
    entries.insert(entries.begin(),
                   {{"manifest.json", R"({"format":"varlith-project","version":1,"run":"r-0a1b2c3d"})"},
                    {"run.json", R"({"id":"r-0a1b2c3d","workers":[]})"},
                    {"tree.json", tree + "]}"},
                    {"refs.json", refs.dump()}});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The writer works on the descriptor but does not end with it: close("") writes the directory
    // with an empty comment, and only then may the descriptor be closed.
    project::internal::ZipWriter z(fd);
    for (const auto& [name, data] : entries) ASSERT_TRUE(z.add(name, 0, 0, data)) << name;
    ASSERT_TRUE(z.close(""));
    ::close(fd);
  };
  // With an error code a folder that cannot be walked ends the loop instead of throwing.
  auto writtenUnder = [](const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path().string());
    return out;
  };
  // Taken before either archive exists; the two archives are removed from the later list, so what
  // remains has to be the same.
  auto before = writtenUnder(home.path);

  // Each entry is far under 64 KiB in the file and unpacks to 6 MiB: within
  // its own floor, and 60 MiB together from a file of a few kilobytes.
  std::string many = home.path + "/many.varlith";
  // Ten times 6 MiB is 62914560 bytes, while a file under 200 KiB may unpack to less than
  // 20480000, so the sum is refused although no single entry would be.
  bombs(many, 10, int64_t(6) << 20);
  ASSERT_LT(fs::file_size(many), 200u << 10);
  auto p = project::Read(many);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), many + " unpacks to more than 100 times its size");

  std::string big = home.path + "/big.varlith";
  // Each conversation is exactly 1048576 bytes, which alone would just fit the lower ceiling; the
  // two together do not, so it is the sum that is held against it. The same file reads under the
  // default ceiling.
  bombs(big, 2, 1 << 20);
  ASSERT_TRUE(project::Read(big)) << "within the ratio";
  auto capped = project::Read(big, 1 << 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), big + " unpacks to more than 1048576 bytes");

  auto after = writtenUnder(home.path);
  std::erase_if(after, [&](const std::string& f) { return f == many || f == big; });
  EXPECT_EQ(after, before) << "nothing of either file is written";
}

TEST(ProjectPlan, MapsFoldersByTheLongestSavedFolder) {
  // The longest saved folder that holds the path wins, so /work/app/src goes by /work/app and not
  // by /work. A folder matches only at a whole step: /workshop is not in /work and falls to "/".
  // The path is cleaned first, which turns /work/x/../y into /work/y and then /here/w/y.
  project::FolderMap map{{"/work", "/here/w"}, {"/work/app", "/there/app"}, {"/", "/root-here"}};
  struct Case {
    std::string path, mapped;
  } cases[] = {{"/work/app/src", "/there/app/src"}, {"/work", "/here/w"},     {"/work/x/../y", "/here/w/y"},
               {"/workshop", "/root-here/workshop"}, {"/work/app", "/there/app"}};
  for (const auto& c : cases) EXPECT_EQ(mapDir(map, c.path), c.mapped) << c.path;
  // A path under no mapped folder comes back unchanged.
  EXPECT_EQ(mapDir({{"/a", "/b"}}, "/c"), "/c");
  EXPECT_EQ(project::CleanPath("/a//b/./c/../d/"), "/a/b/d");

  project::MissingError e{{{"/a", {"x", "y"}}, {"/b", {"z"}}}};
  EXPECT_EQ(e.Error(),
            "folders the agents worked in are not on this machine:\n  /a (x, y)\n  /b (z)\n  say where each is now: "
            "--map <folder>=<folder here>");
}

TEST_F(ProjectFiles, PlanSettlesFoldersAndHasConversationLooksHereAndInTheFile) {
  orch::Run r = fixtureRun();
  std::string file = home.path + "/p.varlith";
  save(r, true, file);
  // With the records on this machine gone, a conversation can only be found in the file.
  fs::remove_all(home.path + "/.claude");
  auto p = project::Read(file);
  ASSERT_TRUE(p);
  // The coordinator's folder is here, alpha's is not; beta had none and
  // works in the home folder; gamma runs elsewhere.
  fs::remove_all(work + "/app");
  auto plan = (*p)->Plan({});
  // A member without a folder is given the home folder, so beta is settled and not missing. gamma
  // appears in neither list, since nothing has to be opened for it here.
  EXPECT_EQ(plan.dirs, (std::map<std::string, std::string>{{"coordinator", work}, {"beta", home.path}}));
  ASSERT_EQ(plan.missing.size(), 1u);
  EXPECT_EQ(plan.missing[0].dir, work + "/app");
  EXPECT_EQ(plan.missing[0].members, std::vector<std::string>{"alpha"});
  fs::create_directories(home.path + "/moved");
  // The key is the folder as it was saved, the value where it is now; once mapped to a folder that
  // exists, alpha moves from missing to dirs.
  plan = (*p)->Plan({{work + "/app", home.path + "/moved"}});
  EXPECT_TRUE(plan.missing.empty());
  EXPECT_EQ(plan.dirs["alpha"], home.path + "/moved");

  const auto& m = (*p)->tree.members;
  EXPECT_TRUE((*p)->HasConversation(m[0]));   // carried by the file
  EXPECT_TRUE((*p)->HasConversation(m[1]));
  EXPECT_FALSE((*p)->HasConversation(m[2]));  // none
  project::Member odd = m[0];
  // A conversation id with a slash could not be one file name, so the answer is no, even for a
  // member otherwise the same as the one just found.
  odd.conv = "coord/conv1";
  EXPECT_FALSE((*p)->HasConversation(odd));
}

TEST(ProjectContext, TheNoteSaysWhoTheAgentIsAndWhatWasKept) {
  testkit::TempUserHome home;
  orch::Run run;
  run.id = "r-00c0ffee";
  run.objective = "  the goal  ";
  orch::Worker w;
  w.name = "alpha";
  w.summary = "done it\nsecond";
  w.brief = " the brief ";
  run.workers = {w};
  project::Manifest man;
  man.label = "A \"quoted\" label";
  // A save time that does not parse is shown in the note as it stands, instead of failing it.
  man.saved = "not a time";
  man.host = "box";
  project::Tree tree;
  auto member = [](std::string name, std::string role, std::string agent, std::string parent, std::string about,
                   std::string dir, std::string conv, std::string machine) {
    project::Member m;
    m.name = name;
    m.role = role;
    m.agent = agent;
    m.parent = parent;
    m.about = about;
    m.dir = dir;
    m.conv = conv;
    m.machine = machine;
    return m;
  };
  project::Member coord = member("coordinator", "coordinator", "", "", "", "", "", "");
  project::Member alpha = member("alpha", "worker", "claude", "coordinator", "the parser", "/w", "abc", "");
  project::Member beta = member("beta", "worker", "", "alpha", "", "", "", "far");
  tree.members = {coord, alpha, beta};
  std::vector<orch::Event> events;
  // The events name files in a folder that does not exist; the documents are found by their last
  // part, in the run's sent folder. The first goes to alpha and the other 40 to beta, all from the
  // coordinator, so alpha has one document and the coordinator 41.
  for (int i = 0; i < 41; ++i) {
    std::string name = "d" + std::to_string(100 + i) + ".md";
    spit(orch::SentDir(run.id) + "/" + name, "x");
    orch::Event e;
    e.kind = "send";
    e.ts = 1700000000000 + i;
    e.file = "/elsewhere/" + name;
    e.fromName = "coordinator";
    e.toName = i == 0 ? "alpha" : "beta";
    events.push_back(e);
  }
  // Neither addition may change a count: a document sent twice is listed once, and one whose file
  // is gone is not listed at all.
  events.push_back(events[0]);  // sent to alpha twice
  orch::Event gone = events[1];
  gone.file = "missing.md";
  events.push_back(gone);

  std::string note = contextText(run, man, tree, events, "p.varlith", alpha);
  EXPECT_TRUE(note.starts_with("# You are alpha, opened again from a project file\n\nkelm opened the project \"A "
                               "\\\"quoted\\\" label\" (p.varlith, saved not a time on box) on this machine.\nYour "
                               "conversation from then (abc) is not on this machine, so this is a new conversation.\n"
                               "This is what kelm kept of your part.\n\nRole: a worker of this run; your parent is "
                               "coordinator. You were here for: the parser. Report with kelm worker done --summary "
                               "\"…\" as before.\nYou worked in /w.\n\nThe run's objective:\n\nthe goal\n\n## Your last "
                               "summary\n\ndone it\nsecond\n\n## Your brief\n\nthe brief\n\n## Handoff documents\n\n"
                               "Oldest first. Read the newest ones first.\n\n- "))
      << note;
  EXPECT_EQ(docsOf(run, events, alpha).size(), 1u);
  // Only the coordinator's note describes the team; alpha's does not, although beta works under
  // it.
  EXPECT_EQ(note.find("## The team"), std::string::npos);
  EXPECT_TRUE(note.ends_with(": d100.md\n  " + orch::SentDir(run.id) +
                             "/d100.md\n\nWhen unsure what is still open, ask your parent (or, as the coordinator, the "
                             "person) before you change anything.\n"));

  std::string lead = contextText(run, man, tree, events, "p.varlith", coord);
  EXPECT_NE(lead.find("kelm had no conversation of yours, so this is a new conversation.\n"), std::string::npos);
  // The team's line for alpha quotes just the first line of its summary. beta has no agent, task
  // or summary, so those parts are left out rather than shown empty, while its parent and machine
  // are named.
  EXPECT_NE(lead.find("## The team\n\n- alpha (claude): the parser\n  last: done it\n- beta, under alpha, on far\n"),
            std::string::npos)
      << lead;
  EXPECT_NE(lead.find("The newest 40 of 41, oldest first; all of them are in " + orch::SentDir(run.id) + ".\n\n"),
            std::string::npos);
  // With 41 documents and room for 40 the oldest is dropped: d100.md is gone and d140.md, the
  // newest, stays.
  EXPECT_EQ(lead.find("d100.md"), std::string::npos);
  EXPECT_NE(lead.find("d140.md"), std::string::npos);

  auto first = project::internal::writeContext(run, man, tree, events, "p", alpha);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, project::ContextDir(run.id) + "/alpha.md");
  man.label = "second";
  // The note is named after the member, so writing it again replaces the earlier one, and opening
  // a project twice does not pile up notes.
  auto again = project::internal::writeContext(run, man, tree, events, "p", alpha);
  ASSERT_TRUE(again);
  EXPECT_NE(slurp(*again).find("\"second\""), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(again->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

// The records as the files hold them: each read and written again gives the
// same text, so a key renamed, dropped or moved in a record's description
// shows here; a value of the wrong kind names its key.
TEST(ProjectRecords, FileTextsRoundTripAndWrongKindsNameTheirKey) {
  // Takes any of the reading functions; the type it returns selects the matching ToJSON. A failure
  // is turned into text as well, so good and bad input can be compared in the same way.
  auto again = [](const std::string& text, auto read) {
    auto r = read(Json::parse(text));
    return r ? project::ToJSON(*r).dump() : "error: " + r.error().message();
  };
  // The format here is not kFormat and still decodes: decoding checks only the kinds of the
  // values, and whether the format is the right one is decided by Read.
  const std::string manifest =
      R"({"format":"kelm-project","version":1,"run":"r-1","label":"L","objective":"o","saved":"2026-01-02T03:04:05Z",)"
      R"("host":"h","kelm":"0.1.0","conversations":true,"warning":"w"})";
  EXPECT_EQ(again(manifest, project::ManifestFromJSON), manifest);
  const std::string member =
      R"({"name":"n","role":"worker","agent":"claude","key":"k","parent":"p","parentKey":"pk","about":"a",)"
      R"("session":"s","window":"1","dir":"/d","conv":"c","machine":"m","live":true,"done":true,"summary":"y"})";
  EXPECT_EQ(again(member, project::MemberFromJSON), member);
  const std::string ref =
      R"({"name":"n","agent":"codex","conv":"c","found":true,"included":false,"path":"/p","rel":"r","bytes":12})";
  EXPECT_EQ(again(ref, project::RefFromJSON), ref);
  // Keys left empty are not written, and those always written are.
  EXPECT_EQ(again(R"({"name":"n"})", project::MemberFromJSON), R"({"name":"n","role":"","live":false})");

  // Nothing is converted: a number in quotes, a fraction, or 1 in place of true is an error that
  // names the key. When the value as a whole is no object there is no key to name, and the message
  // says "it".
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"version":"1"})", "error: cannot read version: not a whole number"},
      {R"({"version":1.5})", "error: cannot read version: not a whole number"},
      {R"({"label":3})", "error: cannot read label: not a text"},
      {R"({"conversations":1})", "error: cannot read conversations: not true or false"},
      {R"([1])", "error: cannot read it: not an object"},
  };
  for (auto& c : cases) EXPECT_EQ(again(c.text, project::ManifestFromJSON), c.error) << c.text;
}
