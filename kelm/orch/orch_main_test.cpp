// The kelm-orch driver as separate processes writing one run at once: no
// event or task is lost, and no reader ever sees a cut record.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace fs = std::filesystem;
using namespace kelm;
using namespace kelm::orch;
using namespace std::chrono_literals;

namespace {

const std::string kOrchMainTestRun = "r-00c0ffee";

RunOptions driver(std::vector<std::string> args) {
  RunOptions o;
  o.argv = {KELM_ORCH_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 280s;
  return o;
}

Json orchJSON(std::vector<std::string> args, int* code = nullptr) {
  auto r = run(driver(std::move(args)));
  EXPECT_TRUE(r);
  if (!r) return Json();
  if (code) *code = r->exit_code;
  else EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  auto j = parse_json(r->out);
  EXPECT_TRUE(j) << r->out;
  return j ? *j : Json();
}

mode_t orchMainTestModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

TEST(OrchDriver, ProcessesWritingOneRunAtOnce) {
  testkit::TempHome home;
  orch::Run r;
  r.id = kOrchMainTestRun;
  r.objective = "many writers";
  r.coordinator = "%1";
  r.created = Now();
  ASSERT_TRUE(r.Save());

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (auto args : {std::vector<std::string>{"append", kOrchMainTestRun, "5000"}, {"append", kOrchMainTestRun, "5000"},
                    {"addtask", kOrchMainTestRun, "150"}, {"addtask", kOrchMainTestRun, "150"}}) {
    writers.emplace_back([args, &failures] {
      auto res = run(driver(args));
      if (!res || res->exit_code != 0) ++failures;
    });
  }
  // A reader parsing run.json the whole time never sees half a record.
  std::atomic<bool> done{false};
  int reads = 0, cut = 0;
  std::thread reader([&] {
    while (!done) {
      auto text = read_file(RunDir(kOrchMainTestRun) + "/run.json");
      if (!text) {
        ++cut;
        continue;
      }
      auto j = Json::parse(*text, nullptr, false);
      if (j.is_discarded() || !RunFromJSON(j)) ++cut;
      ++reads;
      // Leaves the writers a core on a small machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(cut, 0);

  auto evs = ReadEvents(kOrchMainTestRun);
  EXPECT_EQ(evs.size(), 10000u);
  // Each title names its writer and its index, so a lost or doubled event
  // shows here. Ids are a millisecond and 24 random bits: at the pace of two
  // optimised writers (hundreds of events a millisecond) two of them can
  // draw the same bits, which says nothing about the log.
  std::set<std::string> titles;
  for (auto& e : evs) titles.insert(e.title);
  EXPECT_EQ(titles.size(), 10000u);
  auto loaded = Load(kOrchMainTestRun);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->tasks.size(), 300u);
  auto j = Json::parse(*read_file(RunDir(kOrchMainTestRun) + "/run.json"));
  EXPECT_TRUE(j["workers"].is_null());
  EXPECT_EQ(orchMainTestModeOf(RunDir(kOrchMainTestRun) + "/run.json"), 0600u);
  EXPECT_EQ(orchMainTestModeOf(EventsFile(kOrchMainTestRun)), 0600u);
  for (auto& e : fs::directory_iterator(RunDir(kOrchMainTestRun)))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(OrchDriver, LongQuestionIsKeptAndNamedInTheHistory) {
  testkit::TempHome home;
  std::string question(291, 'q');
  question += "\nand more?";  // 301 characters
  auto e = orchJSON({"ask", kOrchMainTestRun, "%2", "%1", question});
  ASSERT_EQ(e["kind"], "ask");
  std::string file = e["file"];
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(SentDir(kOrchMainTestRun)));
  EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(), std::regex(R"(^\d{8}-\d{6}\.\d{3}-ask\.md$)")))
      << file;
  EXPECT_EQ(*read_file(file), question);

  auto adopter = std::make_shared<Adopter>(AdoptOptions{});
  testkit::Served served(std::static_pointer_cast<httpd::Routes>(adopter));
  auto h = Json::parse(served.call("GET", "/api/orch/history?run=" + kOrchMainTestRun).body);
  ASSERT_EQ(h["events"].size(), 1u);
  EXPECT_EQ(h["events"][0]["sent"], fs::path(file).filename().string());
  EXPECT_FALSE(h["events"][0].contains("file"));

  // The kept copy comes back byte for byte under that name.
  auto doc = served.call("GET", "/api/orch/doc?run=" + kOrchMainTestRun + "&file=" + fs::path(file).filename().string());
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, question);
}

TEST(OrchDriver, SentAndErrors) {
  testkit::TempHome home;
  std::string src = home.path + "/note.md";
  ASSERT_TRUE(write_file_atomic(src, "do this\n"));
  auto kept = orchJSON({"sent", kOrchMainTestRun, "Worker 1", src});
  std::string path = kept["path"];
  EXPECT_TRUE(path.ends_with("-worker-1.md")) << path;
  EXPECT_EQ(*read_file(path), "do this\n");

  int code = 0;
  EXPECT_EQ(orchJSON({"append", "r-XYZ", "1"}, &code), (Json{{"error", "invalid argument"}}));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(orchJSON({"addtask", "r-0000dead", "1"}, &code)["error"].get<std::string>().empty(), false);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(orchJSON({"nothing"}, &code)["error"].get<std::string>().starts_with("usage: kelm-orch"));
  EXPECT_EQ(code, 1);
}
