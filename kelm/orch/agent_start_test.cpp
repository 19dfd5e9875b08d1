// The whole agent at start: its plugin refresh with a stand-in claude on the
// search path, and the membership levels of its version answer.

#include <gtest/gtest.h>

#include <filesystem>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace fs = std::filesystem;

TEST(OrchAgentStart, RefreshesAnOlderPluginAndOffersMembership) {
  kelm::testkit::AgentProcess a(KELM_BIN);
  std::string root = a.home + "/plugins";
  std::string manifest = root + "/varlith/.claude-plugin/plugin.json";
  std::string skill = a.dir + "/.codex/skills/varlith-worker/SKILL.md";
  fs::create_directories(fs::path(manifest).parent_path());
  fs::create_directories(a.dir + "/.codex/skills/varlith-orchestrate");
  ASSERT_TRUE(kelm::write_json(manifest, kelm::Json{{"name", "varlith"}, {"version", "0.0.1"}}));
  ASSERT_TRUE(kelm::write_file_atomic(a.dir + "/.codex/skills/varlith-orchestrate/SKILL.md", "old"));
  fs::create_directories(fs::path(skill).parent_path());
  ASSERT_TRUE(kelm::write_file_atomic(skill, "old"));
  fs::create_symlink(KELM_FAKEAGENT_BIN, a.path + "/claude");
  a.extraEnv["KELM_FAKEAGENT_ARGV"] = a.dir + "/claude-argv";
  a.extraEnv["KELM_FAKEAGENT_SAY"] = "varlith@varlith 0.0.1 (user)\n";
  a.start();

  static const RE2 refreshed(R"(plugin: refreshed for \S+ \(was 0\.0\.1\))");
  ASSERT_TRUE(a.waitFor(refreshed, std::chrono::seconds(60))) << a.out;
  auto m = kelm::read_json(manifest);
  ASSERT_TRUE(m);
  EXPECT_NE((*m)["version"], "0.0.1");
  EXPECT_EQ((*m)["description"], "Delegate work to other coding agents in tmux through kelm, and watch it as a graph");
  auto s = kelm::read_file(skill);
  EXPECT_TRUE(s && s->starts_with("---\nname: varlith-worker\n"));
  auto argv = kelm::read_file(a.dir + "/claude-argv");
  ASSERT_TRUE(argv);
  std::string plugin;
  for (std::size_t at = 0; at < argv->size();) {
    std::size_t nl = argv->find('\n', at);
    std::string line = argv->substr(at, nl - at);
    if (line.starts_with("plugin ")) plugin += line + "\n";
    at = nl == std::string::npos ? argv->size() : nl + 1;
  }
  EXPECT_EQ(plugin, "plugin list\nplugin marketplace update varlith\nplugin update varlith@varlith --scope user\n");

  kelm::http::Request r;
  r.method = "GET";
  r.url = a.url("/api/version");
  auto v = kelm::http::send(r);
  ASSERT_TRUE(v);
  auto j = kelm::parse_json(v->body);
  ASSERT_TRUE(j) << v->body;
  for (const char* level : {"adopt", "parents", "adoptBrief", "rename"}) EXPECT_EQ((*j)[level], 1) << level;
}

// A hand-made run that never had a worker beside a running agent: its passes
// (the rebinding ticker among them) save the record, and the record keeps
// "workers": null.
TEST(OrchAgentStart, ARunWithoutWorkersKeepsNullThroughTheAgentsPasses) {
  using namespace std::chrono_literals;
  kelm::testkit::AgentProcess a(KELM_BIN);
  a.start();
  const std::string run = "r-0000beef", key = "k-00000000beef";
  std::string pane = a.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", "sleep 600"});
  ASSERT_FALSE(pane.empty());
  // The key goes on before the run: the agent gives a pane that has a run but
  // no key a key of its own, and one of its passes may fall between the two.
  for (auto [k, v] : {std::pair{"@kelm-key", key}, {"@kelm-role", "coordinator"}, {"@kelm-run", run}})
    a.runTmux({"set-option", "-p", "-t", pane, k, v});
  std::string path = a.home + "/orch/" + run + "/run.json";
  fs::create_directories(fs::path(path).parent_path());
  kelm::Json made = {{"id", run},          {"objective", "by hand"}, {"coordinator", pane},
                     {"session", "s1"},    {"created", 1000},        {"workers", nullptr},
                     {"coordinatorKey", key}, {"coordinatorLive", true}};
  ASSERT_TRUE(kelm::write_file_atomic(path, made.dump(2)));

  kelm::Json now;
  ASSERT_TRUE(kelm::testkit::within([&] {
    now = kelm::read_json(path).value_or(kelm::Json());
    return now.is_object() && now.contains("server");
  }, 60s)) << now.dump() << "\n" << a.out;
  EXPECT_TRUE(now["workers"].is_null()) << now.dump();
  EXPECT_EQ(now["coordinator"], pane);
}
