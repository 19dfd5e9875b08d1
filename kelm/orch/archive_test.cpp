// Archiving a run and bringing it back into a folder that filled again.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/testkit.hpp"

using namespace kelm;
using namespace kelm::orch;
namespace fs = std::filesystem;

namespace {

const std::string kArchiveRun = "r-00a0c1e0";

Json orchCmd(std::vector<std::string> args) {
  RunOptions o;
  o.argv = {KELM_ORCH_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = kelm::run(o);
  EXPECT_TRUE(r);
  return r ? Json::parse(r->out, nullptr, false) : Json();
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string archiveEvent(const std::string& id, int64_t ts) {
  return Json{{"v", 1}, {"id", id}, {"ts", ts}, {"run", kArchiveRun}, {"kind", "send"}}.dump() + "\n";
}

std::string test_read(const std::string& path) {
  auto r = read_file(path);
  return r ? *r : "";
}

}  // namespace

TEST(Archive, OutAndBackWithAMerge) {
  testkit::TempHome home;
  orch::Run r;
  r.id = kArchiveRun;
  r.created = Now();
  ASSERT_TRUE(r.Save());
  write(EventsFile(kArchiveRun), archiveEvent("e-1", 100) + archiveEvent("e-3", 300));
  write(RunDir(kArchiveRun) + "/tasks/a.md", "archived task");
  write(RunDir(kArchiveRun) + "/copies.jsonl", "{\"path\":\"/old\"}\n");

  EXPECT_EQ(orchCmd({"archive", kArchiveRun, "done with it"})["ok"], true);
  EXPECT_FALSE(fs::exists(RunDir(kArchiveRun)));
  auto archived = read_json(ArchiveDir() + "/" + kArchiveRun + "/run.json");
  ASSERT_TRUE(archived);
  EXPECT_EQ((*archived)["retiredWhy"], "done with it");
  EXPECT_GT((*archived)["retired"].get<int64_t>(), 0);
  EXPECT_FALSE(Load(kArchiveRun)) << "no longer live";

  // An agent wrote into the run's folder meanwhile: a log and a task of its own.
  write(EventsFile(kArchiveRun), archiveEvent("e-2", 200) + archiveEvent("e-3", 300) + "not json\n" + archiveEvent("e-4", 50));
  write(RunDir(kArchiveRun) + "/tasks/a.md", "live task");
  write(RunDir(kArchiveRun) + "/copies.jsonl", "{\"path\":\"/new\"}\n");

  EXPECT_EQ(orchCmd({"unarchive", kArchiveRun})["ok"], true);
  EXPECT_FALSE(fs::exists(ArchiveDir() + "/" + kArchiveRun));
  std::vector<std::string> ids;
  for (auto& e : ReadEvents(kArchiveRun)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e-4", "e-1", "e-2", "e-3"})) << "one log, in time order, none twice";
  EXPECT_EQ(test_read(RunDir(kArchiveRun) + "/tasks/a.md"), "live task");
  EXPECT_EQ(test_read(RunDir(kArchiveRun) + "/copies.jsonl"), "{\"path\":\"/new\"}\n{\"path\":\"/old\"}\n");
  auto back = read_json(RunDir(kArchiveRun) + "/run.json");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->contains("retired"));
  EXPECT_FALSE(back->contains("retiredWhy"));

  EXPECT_EQ(orchCmd({"unarchive", kArchiveRun})["error"], kArchiveRun + " is not archived");
  ASSERT_TRUE(Archive(kArchiveRun, "again"));
  fs::create_directories(RunDir(kArchiveRun));
  write(RunDir(kArchiveRun) + "/run.json", "{}");
  EXPECT_EQ(orchCmd({"unarchive", kArchiveRun})["error"], kArchiveRun + " is not retired: its record is in " + RunDir(kArchiveRun));
  EXPECT_EQ(orchCmd({"unarchive", "r-bad"})["error"], "invalid argument");
}

TEST(Archive, RenameOverAFullArchiveFails) {
  testkit::TempHome home;
  orch::Run r;
  r.id = kArchiveRun;
  ASSERT_TRUE(r.Save());
  write(ArchiveDir() + "/" + kArchiveRun + "/something", "x");
  EXPECT_FALSE(Archive(kArchiveRun, "why"));
  auto live = Load(kArchiveRun);
  ASSERT_TRUE(live) << "the record stays where it was";
  EXPECT_GT(live->retired, 0);
}
