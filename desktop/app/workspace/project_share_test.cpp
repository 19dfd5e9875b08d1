// Project files against a real share of this build's kelm, through
// desk-workspace as client dbars0000001: ~/.local/bin/kelm is a stand-in
// that answers `project` from the test's files (logging its arguments and
// what it was told of tmux) and hands everything else to the built kelm.
// Saving from the card, archiving before a session ends, and opening a file
// whose folders are elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/share.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ProjectShare : public desk_test::DeskShare {
 protected:
  fs::path fake, files;

  void SetUp() override {
    start_share("bars");
    fake = dir / "fake";
    files = dir / "files";
    fs::create_directories(fake);
    fs::create_directories(files);
    fs::create_directories(dir / ".local" / "bin");
    fs::path script = dir / ".local" / "bin" / "kelm";
    std::ofstream(script) << R"sh(#!/bin/sh
f=")sh" << fake.string() << R"sh("
if [ "$1" = --version ]; then echo 99.0.0; exit 0; fi
if [ "$1" != project ]; then exec ")sh" << KELM_BIN << R"sh(" "$@"; fi
echo "argv: $*" >> "$f/log"
echo "env: TMUX=${TMUX-unset} TMUX_PANE=${TMUX_PANE-unset}" >> "$f/log"
case "$2" in
  --help) echo "usage: kelm project save RUN -o FILE"; exit 0;;
  save|archive)
    if [ -f "$f/$2.json" ]; then cat "$f/$2.json"; exit 1; fi
    a=false; [ "$2" = archive ] && a=true
    c=false; case " $* " in *" --with-conversations "*) c=true;; esac
    printf '{"file":"%s","run":"%s","label":"%s","bytes":512,"archived":%s,"conversations":%s,"members":[],"refs":[]}\n' "$5" "$3" "$(cat "$f/label")" "$a" "$c"
    exit 0;;
esac
cat "$f/$2.json"
exit "$(cat "$f/$2.exit" 2>/dev/null || echo 0)"
)sh";
    ::chmod(script.c_str(), 0755);
    std::ofstream(fake / "label") << "L";
  }
  void TearDown() override { stop_share(); }

  // Until done holds, the window let run in between; a minute, as a share
  // under the sanitizers on a busy machine needs.
  template <class F>
  bool until(F done) {
    return desk_test::soon([&] {
      if (done()) return true;
      send("wait 100");
      return false;
    });
  }
  // The command again until `shown`, the window reading the agents' rows
  // in between.
  template <class F>
  bool after_rows(const std::string& cmd, F shown) {
    return until([&] {
      send("advance 3000");
      send(cmd);
      send("wait 200");
      return shown();
    });
  }
  json card() { return state()["project_card"]; }
  json prompt() {
    auto lines = send("prompt");
    return lines.empty() ? json() : lines[0]["prompt"];
  }
  json asked() {
    until([&] { return !prompt().is_null(); });
    send("settle");
    return prompt();
  }
  std::vector<std::string> log_lines(const std::string& prefix) {
    std::ifstream in(fake / "log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  bool has_line(const json& c, const std::string& text) {
    for (auto& l : c["lines"])
      if (l == text) return true;
    return false;
  }
  // desk-workspace told of a tmux of its own, which kelm must not hear of.
  void open_desk() {
    auto e = env();
    e["TMUX"] = "/tmp/elsewhere,1,0";
    e["TMUX_PANE"] = "%77";
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, e, dir.string());
    ASSERT_TRUE(desk->started());
    ASSERT_TRUE(until([&] {
      auto s = state();
      return s["active"].is_number() && !s["tabs"].empty() && s["tabs"][0].contains("views") &&
             !s["tabs"][0]["views"].empty();
    })) << state().dump();
    // The project-support check asked kelm for its help, and its answer
    // landed: before it, every project action says kelm is being looked for.
    ASSERT_TRUE(until([&] { return !log_lines("argv: project --help").empty(); }));
    ASSERT_TRUE(until([&] { return state()["project_files"] == "available"; })) << state()["project_files"];
  }
  json call_agent(const std::string& path, std::optional<json> body = std::nullopt) {
    auto rec = agent_json();
    std::vector<std::string> argv{"curl", "-s", "-H", "x-varlith-token: " + rec["token"].get<std::string>()};
    if (body) argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", body->dump()});
    argv.push_back("http://127.0.0.1:" + std::to_string(rec["port"].get<int>()) + path);
    return json::parse(run(argv).out, nullptr, false);
  }
  // Two fake claudes in bars, the first adopting the second: the run's id.
  std::string coordinated_run() {
    fs::create_directories(dir / "bin");
    fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
    for (std::string name : {"lead", "child"}) {
      std::ofstream(dir / (name + ".cue")).flush();
      EXPECT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", name, (dir / "bin" / "claude").string(), "--box",
                            "claude", "--cue", (dir / (name + ".cue")).string()})
                      .ok());
    }
    std::string lead = pane_of("=bars:lead"), child = pane_of("=bars:child");
    EXPECT_TRUE(desk_test::soon([&] {
      int seen = 0;
      for (auto& p : call_agent("/api/agents").value("panes", json::array()))
        seen += p.value("id", "") == lead || p.value("id", "") == child;
      return seen == 2;
    }));
    json adopted = call_agent("/api/orch/adopt", json{{"parent", lead}, {"child", child}, {"noBrief", true}});
    EXPECT_EQ(adopted["child"], child) << adopted.dump();
    // The agents' list names the run once it has read the marks anew.
    std::string run;
    desk_test::soon([&] {
      for (auto& p : call_agent("/api/agents").value("panes", json::array()))
        if (p.value("id", "") == lead && p.contains("orch")) run = p["orch"].value("run", "");
      return !run.empty();
    });
    return run;
  }
};

TEST_F(ProjectShare, SavingFromTheCardAndArchivingBeforeTheSessionEnds) {
  std::string run = coordinated_run();
  ASSERT_FALSE(run.empty());
  open_desk();
  // The card comes once the window has read the coordinator's row.
  ASSERT_TRUE(after_rows("action workspace::SaveProject", [&] { return card().is_object(); }));
  ASSERT_TRUE(until([&] { return card()["state"] == "confirm"; })) << card().dump();
  std::string title = card()["title"];
  ASSERT_TRUE(title.starts_with("Save “") && title.ends_with("” as a project file")) << title;
  std::string label = title.substr(std::string("Save “").size(),
                                   title.size() - std::string("Save “").size() - std::string("” as a project file").size());
  std::ofstream(fake / "label", std::ios::trunc) << label;

  send("click project-conversations");
  EXPECT_TRUE(has_line(card(), "[x] Include agent conversations")) << card().dump();
  send("click project-go");
  auto picker = state()["picker"];
  ASSERT_TRUE(picker.is_object());
  EXPECT_EQ(picker["kind"], "save");
  EXPECT_EQ(picker["name"], label + ".varlith");
  send("pick " + (files / "out.varlith").string());
  ASSERT_TRUE(until([&] { return card()["state"] == "saved"; })) << card().dump();
  EXPECT_EQ(card()["title"], "“" + label + "” is saved");
  auto saves = log_lines("argv: project save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0], "argv: project save " + run + " -o " + (files / "out.varlith").string() +
                          " --with-conversations --json");
  for (auto& e : log_lines("env: ")) EXPECT_EQ(e, "env: TMUX=unset TMUX_PANE=unset");
  // The settings are written in the background: read once they say so.
  auto project_dir = [&] {
    std::ifstream in(home / "desktop" / "settings.json");
    json j = json::parse(in, nullptr, false);
    return j.is_object() ? j.value("projectDir", "") : "";
  };
  EXPECT_TRUE(until([&] { return project_dir() == files.string(); })) << project_dir();
  send("click project-ok");
  EXPECT_TRUE(card().is_null());

  // A name without the extension is the file kelm writes with it: asked
  // about when it is there already.
  std::ofstream(files / "notes.varlith") << "kept";
  send("action workspace::SaveProject");
  ASSERT_TRUE(until([&] { return card()["state"] == "confirm"; }));
  send("click project-go");
  send("pick " + (files / "notes").string());
  auto p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["message"], "Replace “notes.varlith”?");
  EXPECT_EQ(p["buttons"], json({"Replace", "Cancel"}));
  send("answer 1");
  send("settle");
  EXPECT_EQ(log_lines("argv: project save").size(), 1u);
  send("click project-cancel");

  // Without a file chooser (no portal, no session bus) the file still gets
  // written, under the project folder by the name offered, and the card
  // says where and why.
  send("action workspace::SaveProject");
  ASSERT_TRUE(until([&] { return card()["state"] == "confirm"; }));
  send("click project-go");
  send("pick-error no session bus");
  ASSERT_TRUE(until([&] { return card()["state"] == "saved"; })) << card().dump();
  saves = log_lines("argv: project save");
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[1], "argv: project save " + run + " -o " + (files / (label + ".varlith")).string() + " --json");
  EXPECT_TRUE(has_line(card(), "No file chooser could be opened (no session bus), so it went to the project folder; "
                               "`kelm project save` writes anywhere."))
      << card().dump();
  send("click project-ok");

  // Ending bars offers the archive first; the end-session question follows
  // with where the run went.
  send("call end_session local bars");
  p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["message"], "Archive the run “" + label + "” before closing?");
  EXPECT_EQ(p["buttons"], json({"Archive", "Save as Project…", "Cancel"}));
  send("answer 0");
  ASSERT_TRUE(until([&] { return !log_lines("argv: project archive").empty(); }));
  auto archive = log_lines("argv: project archive")[0];
  EXPECT_TRUE(archive.starts_with("argv: project archive " + run + " -o " + files.string() + "/")) << archive;
  EXPECT_TRUE(archive.ends_with(".varlith --json")) << archive;
  ASSERT_TRUE(until([&] { return prompt().is_object() && prompt()["message"] == "End session “bars”?"; }))
      << prompt().dump();
  send("settle");
  std::string detail = prompt()["detail"];
  EXPECT_TRUE(detail.starts_with("“" + label + "” is saved to ~/files/")) << detail;
  EXPECT_NE(detail.find(".varlith (512 bytes) and archived. "), std::string::npos) << detail;
  EXPECT_EQ(state()["archived_runs"], json::array({run}));
  send("answer 1");
  send("settle");
  EXPECT_TRUE(tmux_cmd({"has-session", "-t", "=bars"}).ok());

  send("call end_session local bars");
  p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["message"], "End session “bars”?");
  send("answer 1");
  send("quit");
  desk->wait();

  // A window that does not know the run went: kelm's refusal of a run
  // archived already lets the end go on, with a note that says so.
  std::ofstream(fake / "archive.json") << R"({"ok":false,"error":"run )" << run << R"( is archived already"})";
  fs::remove(fake / "log");  // open_desk waits for the new window's check
  open_desk();
  // Ended once the window has read the coordinator's row: before it, bars
  // holds no run to offer.
  ASSERT_TRUE(until([&] {
    send("advance 3000");
    return state()["focused_run"] == run;
  })) << state().dump();
  send("call end_session local bars");
  p = asked();
  ASSERT_EQ(p["message"], "Archive the run “" + label + "” before closing?") << p.dump();
  send("answer 0");
  ASSERT_TRUE(until([&] { return prompt().is_object() && prompt()["message"] == "End session “bars”?"; }))
      << prompt().dump() << card().dump();
  EXPECT_TRUE(prompt()["detail"].get<std::string>().starts_with("“" + label + "” was archived already. "))
      << prompt().dump();
  EXPECT_TRUE(card().is_null());
  EXPECT_EQ(state()["archived_runs"], json::array({run}));
  send("quit");
}

TEST_F(ProjectShare, OpeningAFileAsksForEachMissingFolderInTurn) {
  open_desk();
  send("action workspace::OpenProject");
  ASSERT_TRUE(state()["picker"].is_object());
  EXPECT_EQ(state()["picker"]["kind"], "open");
  send("pick " + (files / "run.VARLITH").string());
  ASSERT_EQ(card()["state"], "notice");
  EXPECT_EQ(card()["title"], "Not a project file");
  EXPECT_EQ(card()["lines"], json::array({"run.VARLITH is not a .varlith file."}));
  send("settle");
  send("key enter");  // the card has the keys: Enter closes a notice
  EXPECT_TRUE(card().is_null());

  // A chooser that cannot answer says so and opens nothing.
  send("action workspace::OpenProject");
  send("pick-error no portal answered");
  EXPECT_EQ(card()["title"], "No file chooser");
  EXPECT_EQ(card()["lines"], json::array({"no portal answered"}));
  send("click project-ok");

  std::ofstream(fake / "show.json") << R"({"ok":false,"missing":[{"dir":"/old/a","members":["ann"]},)"
                                    << R"({"dir":"/old/b","members":["bob","cy"]}]})";
  std::ofstream(fake / "show.exit") << "3";
  std::ofstream(fake / "open.json") << R"({"run":"r9","label":"L9","record":"file","members":[)"
                                    << R"({"name":"ann","role":"coordinator","conversation":"skipped","why":"gone"}]})";
  fs::create_directories(files / "a");
  fs::create_directories(files / "b");
  send("action workspace::OpenProject");
  send("pick " + (files / "two.varlith").string());
  ASSERT_TRUE(until([&] { return card()["state"] == "folders"; })) << card().dump();
  auto c = card();
  EXPECT_EQ(c["title"], "Where are “two.varlith”'s folders on this machine?");
  EXPECT_TRUE(has_line(c, "ann worked in /old/a, which is not on this machine. Choose the folder that holds it here."))
      << c.dump();
  EXPECT_TRUE(has_line(c, "1 more after this one. Nothing opens until each is known.")) << c.dump();
  send("click project-folder");
  EXPECT_EQ(state()["picker"]["prompt"], "Use for a");
  // A choice that comes after its card went applies to nothing.
  send("click project-cancel");
  EXPECT_TRUE(card().is_null());
  send("pick " + (files / "a").string());
  EXPECT_TRUE(card().is_null());
  send("action workspace::OpenProject");
  send("pick " + (files / "two.varlith").string());
  ASSERT_TRUE(until([&] { return card()["state"] == "folders"; })) << card().dump();
  send("key enter");  // Enter asks for the folder
  EXPECT_EQ(state()["picker"]["prompt"], "Use for a");
  EXPECT_EQ(state()["picker"]["directories"], true);
  send("pick");  // cancelled: the card asks on
  EXPECT_EQ(card()["state"], "folders");
  send("click project-folder");
  send("pick " + files.string() + "/\xff");
  EXPECT_TRUE(has_line(card(), "That folder's name is not UTF-8 text; choose another.")) << card().dump();
  send("click project-folder");
  send("pick " + (files / "a").string());
  c = card();
  EXPECT_TRUE(has_line(c, "/old/a → " + (files / "a").string())) << c.dump();
  EXPECT_FALSE(has_line(c, "1 more after this one. Nothing opens until each is known."));
  EXPECT_FALSE(has_line(c, "That folder's name is not UTF-8 text; choose another."));
  send("click project-folder");
  EXPECT_EQ(state()["picker"]["prompt"], "Use for b");
  send("pick " + (files / "b").string());
  ASSERT_TRUE(until([&] { return card()["state"] == "opened"; })) << card().dump();
  EXPECT_EQ(card()["title"], "Opened “L9”");
  auto opens = log_lines("argv: project open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0], "argv: project open " + (files / "two.varlith").string() + " --map /old/a=" +
                          (files / "a").string() + " --map /old/b=" + (files / "b").string() + " --json");
  send("click project-ok");

  // kelm splits a mapping at its first "=": such a folder cannot be named.
  std::ofstream(fake / "show.json", std::ios::trunc) << R"({"ok":false,"missing":[{"dir":"/old/x=y","members":["ann"]}]})";
  send("action workspace::OpenProject");
  send("pick " + (files / "eq.varlith").string());
  ASSERT_TRUE(until([&] { return card()["state"] == "notice"; })) << card().dump();
  EXPECT_EQ(card()["lines"], json::array({"kelm cannot be told where /old/x=y is: its name holds “=”."}));
  EXPECT_EQ(log_lines("argv: project open").size(), 1u);
  send("quit");
}

}  // namespace
