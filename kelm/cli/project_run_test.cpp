// kelm project as a user runs it: the real kelm program saving a run of a
// private home, and opening the file again as on a machine without the run,
// into a real tmux server on the default socket of a private socket folder,
// with claude and codex stand-ins that log their arguments and KELM_RUN.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_standins.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::eventually;

// Parent folders are made first because an ofstream does not create them and would silently write
// nothing. Binary mode keeps the bytes as given.
void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh private home, with everything under it: the tmux socket folder, the
// agents' working folders and the folder kelm runs in. Tests first write a run with fixtureRun,
// then drive kelm_ and check its output, the files it left and the state that tmux reports.
class ProjectRun : public ::testing::Test {
 protected:
  // TMUX_TMPDIR decides which server a plain tmux call reaches, so it is set before anything
  // starts. TMUX and TMUX_PANE are cleared because a test started inside a tmux pane would
  // otherwise pass that pane on to kelm.
  void SetUp() override {
    ::setenv("TMUX_TMPDIR", (home.path + "/sock").c_str(), 1);
    fs::create_directories(home.path + "/sock");
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    ::setenv("SHELL", "/bin/bash", 1);
    // The stand-ins log KELM_RUN as well.
    for (const char* name : {"claude", "codex"}) {
      std::string path = agents.bin + "/" + name;
      std::ofstream(path) << "#!/bin/sh\necho \"" << name << " run=$KELM_RUN $*\" >> '" << agents.log
                          << "'\nexec sleep 1000\n";
      ::chmod(path.c_str(), 0755);
    }
    work = home.path + "/work";
    fs::create_directories(work + "/app");
    // kelm runs in this folder, so a file saved under a relative name lands here, apart from the
    // folders the agents work in.
    out = home.path + "/out";
    fs::create_directories(out);
  }
  // The server is killed while TMUX_TMPDIR still points at the private folder; with the variable
  // unset first, kill-server would go to the user's own default server.
  void TearDown() override {
    (void)tmux({"kill-server"});
    testkit::endTmuxServers(home.path + "/sock");
    ::unsetenv("TMUX_TMPDIR");
  }

  // Runs the built program with out as its working folder. A run that cannot be started or times
  // out fails the test through EXPECT_TRUE and yields a default RunResult, so callers can still
  // read its fields.
  RunResult kelm_(std::vector<std::string> args) {
    RunOptions o;
    o.argv = {KELM_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = out;
    o.timeout = 120s;
    auto r = run(o);
    EXPECT_TRUE(r);
    return r ? *r : RunResult{};
  }
  // Gives nullopt when tmux cannot be run or exits with an error, which includes asking about
  // sessions when no server is up. Output is trimmed, so expected texts have no final newline.
  std::optional<std::string> tmux(std::vector<std::string> args) {
    RunOptions o;
    o.argv = {"tmux"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 10s;
    auto r = run(o);
    if (!r || !r->ok()) return std::nullopt;
    return std::string(trim(r->out));
  }

  // A coordinator and two workers; the coordinator's and alpha's
  // conversations are on record, beta has none.
  void fixtureRun(const std::string& lead = "work:lead", const std::string& alphaPlace = "work:alpha") {
    std::string dir = home.path + "/.varlith/orch/" + id;
    // The places have the form session:window and are parameters so that a test can supply odd
    // names. Alpha carries a conv and beta has none, which is what later separates a lost
    // conversation from one that was never known.
    spit(dir + "/run.json", R"({
  "id": ")" + id + R"(",
  "objective": "Ship the parser",
  "coordinator": "%1",
  "session": "work",
  "created": 1,
  "workers": [
    {"id": "%2", "name": "alpha", "agent": "claude", "key": "k-00000000000a", "conv": "alphaconv1",
     "live": true, "place": ")" + alphaPlace + R"(", "summary": "half of it", "task": ")" + dir + R"(/alpha.md"},
    {"id": "%3", "name": "beta", "agent": "codex", "key": "k-00000000000b", "live": true, "place": "work:beta"}
  ],
  "coordinatorKey": "k-000000000001",
  "coordinatorConv": "coordconv1",
  "coordinatorLive": true,
  "coordinatorPlace": ")" + lead + R"("
})");
    spit(dir + "/alpha.md", "alpha's task\n");
    // The event points at alpha.md by its full path in the run folder.
    spit(dir + "/events.jsonl",
         R"({"v":1,"ts":1700000000000,"kind":"start","fromName":"coordinator","toName":"alpha","file":")" + dir +
             R"(/alpha.md","title":"the task"})"
             "\n");
    // Each conversation file sits in a folder named after the working folder with dashes for
    // slashes, and its cwd holds the real path under the temporary home. Deleting one of these
    // files makes that conversation unknown here.
    spit(home.path + "/.claude/projects/-work/coordconv1.jsonl", "{\"cwd\":\"" + work + "\"}\n");
    spit(home.path + "/.claude/projects/-work-app/alphaconv1.jsonl", "{\"cwd\":\"" + work + "/app\"}\n");
  }

  testkit::TempUserHome home;
  testkit::AgentStandIns agents{home.path};
  std::string id = "r-0a1b2c3d", work, out;
};

TEST_F(ProjectRun, SavesARunAndOpensItOnAMachineWithoutIt) {
  fixtureRun();
  auto saved = kelm_({"project", "save", id, "--json"});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  Json s = Json::parse(saved.out, nullptr, false);
  ASSERT_TRUE(s.is_object()) << saved.out;
  // Without -o the file takes its name from the run's objective, "Ship the parser", and goes to
  // the folder kelm was run in.
  std::string file = out + "/Ship the parser.varlith";
  EXPECT_EQ(s["file"], file);
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["archived"], false);
  EXPECT_EQ(s["warning"], "");
  EXPECT_EQ(s["conversations"], false);
  // The coordinator counts as a member next to the two workers.
  EXPECT_EQ(s["members"].size(), 3u);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // Saving again to the same name must refuse and leave the first file, since neither -o nor
  // --force is given.
  auto again = kelm_({"project", "save", id});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "  Ship the parser.varlith is there already: -o <file> (or --force) to write over it\n");
  // A name without the extension gets it added: notes becomes notes.varlith.
  EXPECT_EQ(kelm_({"project", "save", id, "-o", "notes"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(out + "/notes.varlith"));

  // On the machine it came from every folder is here: the list is empty, not null.
  auto shown = kelm_({"project", "show", file, "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  EXPECT_EQ(Json::parse(shown.out, nullptr, false)["missing"], Json::array()) << shown.out;

  // Another machine: no run, no alpha conversation, the work folder elsewhere.
  fs::remove_all(home.path + "/.varlith/orch");
  // Only alpha's conversation goes. The coordinator's stays, so one open shows both outcomes: the
  // coordinator is resumed and alpha starts new.
  fs::remove(home.path + "/.claude/projects/-work-app/alphaconv1.jsonl");
  std::string here = home.path + "/here";
  // Renaming the parent moves work/app along with it, so both saved folders are missing and a
  // single --map can account for both.
  fs::rename(work, here);

  // Missing folders have their own exit code, 3, apart from the 1 used for command line mistakes,
  // so a script can tell that a --map is needed.
  auto stopped = kelm_({"project", "open", file, "--json"});
  EXPECT_EQ(stopped.exit_code, 3) << stopped.out << stopped.err;
  Json m = Json::parse(stopped.out, nullptr, false);
  EXPECT_EQ(m["ok"], false);
  EXPECT_EQ(m["error"], "folders not on this machine");
  // Folders are listed one by one with the members that worked in them, and the nested work/app is
  // reported separately from work.
  EXPECT_EQ(m["missing"], Json::parse(R"([{"dir":")" + work + R"(","members":["coordinator"]},{"dir":")" + work +
                                      R"(/app","members":["alpha"]}])"));
  auto plain = kelm_({"project", "open", file});
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_EQ(plain.err, "  nothing was opened: folders the agents worked in are not on this machine:\n  " + work +
                           " (coordinator)\n  " + work + "/app (alpha)\n  say where each is now: --map <folder>=<folder here>\n");
  // A refused open must leave nothing half done: no run folder on disk, and no tmux server, which
  // is why list-sessions is expected to fail.
  EXPECT_FALSE(fs::exists(home.path + "/.varlith/orch/" + id));
  EXPECT_FALSE(tmux({"list-sessions"}));

  // The mapping works on a leading folder: work becomes here, and so work/app becomes here/app for
  // alpha.
  auto opened = kelm_({"project", "open", file, "--map", work + "=" + here, "--json"});
  ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  Json o = Json::parse(opened.out, nullptr, false);
  ASSERT_TRUE(o.is_object()) << opened.out;
  // "file" says the run was taken from the project file. The second open below expects "here",
  // because by then the run folder exists.
  EXPECT_EQ(o["record"], "file");
  EXPECT_EQ(o["installed"], Json::array());
  ASSERT_EQ(o["members"].size(), 3u);
  Json coord = o["members"][0], alpha = o["members"][1], beta = o["members"][2];
  EXPECT_EQ(coord["conversation"], "resumed");
  EXPECT_EQ(coord["dir"], here);
  EXPECT_EQ(alpha["conversation"], "new");
  // The message shortens the conversation to its first eight characters: alphaconv1 is shown as
  // alphacon.
  EXPECT_EQ(alpha["why"], "its conversation alphacon is not on this machine");
  EXPECT_EQ(alpha["dir"], here + "/app");
  EXPECT_EQ(beta["conversation"], "new");
  EXPECT_EQ(beta["why"], "kelm has no conversation of it");
  std::string note = home.path + "/.varlith/orch/" + id + "/restore/alpha.md";
  EXPECT_EQ(alpha["context"], note);
  auto text = read_file(note);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("# You are alpha, opened again from a project file\n")) << *text;

  // The agents start in their windows, the workers with the run in their environment.
  EXPECT_TRUE(eventually([&] {
    // The coordinator's line has nothing after "run=", while both workers have the run's id there.
    // The lines are polled for because the agents start in their panes after kelm has returned.
    std::string log = agents.logged();
    return log.find("claude run= --resume coordconv1\n") != std::string::npos &&
           log.find("claude run=" + id + " kelm opened this project again on this machine") != std::string::npos &&
           log.find("codex run=" + id + " kelm opened this project again") != std::string::npos;
  })) << agents.logged();
  EXPECT_NE(agents.logged().find("Read " + note + ": it is what kelm kept"), std::string::npos);
  // Asks tmux for the current folder of the pane's process. An empty string stands in for a failed
  // call, so the wait goes on instead of throwing.
  auto folder = [&] {
    return tmux({"display-message", "-p", "-t", coord["pane"].get<std::string>(), "#{pane_current_path}"}).value_or("");
  };
  EXPECT_TRUE(testkit::within([&] { return folder() == here; }, 60s)) << folder();

  // The run names the new panes.
  auto record = read_file(home.path + "/.varlith/orch/" + id + "/run.json");
  ASSERT_TRUE(record);
  // Pane ids from the saved file mean nothing in a new tmux server, so the record must hold the
  // ids just handed out, and the task path must lie in this home's run folder.
  Json r = Json::parse(*record);
  EXPECT_EQ(r["coordinator"], coord["pane"]);
  EXPECT_EQ(r["workers"][0]["id"], alpha["pane"]);
  EXPECT_EQ(r["workers"][1]["id"], beta["pane"]);
  EXPECT_EQ(r["workers"][0]["task"], home.path + "/.varlith/orch/" + id + "/alpha.md");
  // The pane itself also carries the run's id as a tmux option; -q makes an unset option print
  // nothing instead of an error.
  EXPECT_EQ(tmux({"show-options", "-pqv", "-t", alpha["pane"].get<std::string>(), "@kelm-run"}).value_or(""), id);

  // With the run on this machine and its panes still up, opening again must find the agents and
  // not start them twice, so every member reports "open".
  auto second = kelm_({"project", "open", file, "--map", work + "=" + here, "--json"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  Json o2 = Json::parse(second.out, nullptr, false);
  EXPECT_EQ(o2["record"], "here");
  for (const auto& mem : o2["members"]) EXPECT_EQ(mem["conversation"], "open") << mem;
}

// tmux expands formats in names: a project file from someone else names
// windows that would run a job or read back as another name.
TEST_F(ProjectRun, OpensNamesFromTheFileAsTheyStandAndRunsNothing) {
  std::string marker = home.path + "/ran";
  // In a tmux format #(...) runs a shell command, #{...} and #W are replaced by values, and ##
  // shrinks to a single #. Any expansion would therefore either create the marker file or change a
  // name compared below.
  std::string session = "p#{pane_id}##", lead = "#(touch " + marker + ")", alpha = "a #W #{session_name}";
  fixtureRun(session + ":" + lead, session + ":" + alpha);
  ASSERT_EQ(kelm_({"project", "save", id, "-o", "hostile"}).exit_code, 0);
  // With the run folder gone, open has to take the names from the project file.
  fs::remove_all(home.path + "/.varlith/orch");
  auto opened = kelm_({"project", "open", out + "/hostile.varlith", "--json"});
  ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  auto names = tmux({"list-windows", "-a", "-F", "#{session_name}|#{window_name}"});
  ASSERT_TRUE(names);
  // Beta keeps its place work:beta, so two sessions are listed. The other two windows share the
  // session with the odd name, and every character must come back unchanged.
  EXPECT_EQ(*names, session + "|" + lead + "\n" + session + "|" + alpha + "\nwork|beta");
  // tmux runs #(...) jobs in the background, so a check made at once could pass before the job had
  // created the file.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker));
}

// A project file whose member names, sessions (one each: how tmux takes such
// names is not the matter here), windows and host carry a title change and a
// switch to the alternate screen: show and open print
// what is visible of them and none of their controls, and the path typed at
// an agent's prompt holds none either.
TEST_F(ProjectRun, AHostileProjectFileSteersNoTerminal) {
  fixtureRun();
  ASSERT_EQ(kelm_({"project", "save", id, "-o", "h"}).exit_code, 0);
  std::string file = out + "/h.varlith";
  RunOptions py;
  // The script reads all entries into memory before it reopens the same path for writing, which
  // truncates it. The index added to each session keeps the names distinct, and the coordinator's
  // own name is left as it was.
  py.argv = {"python3", "-c", R"(
import json, sys, zipfile
path, bad = sys.argv[1], "\x1b]2;owned\x07\x1b[?1049h"
src = zipfile.ZipFile(path)
entries = [(i.filename, src.read(i)) for i in src.infolist()]
src.close()
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
  for name, data in entries:
    j = json.loads(data) if name in ("tree.json", "manifest.json") else None
    if name == "tree.json":
      for i, m in enumerate(j["members"]):
        if m.get("role") != "coordinator": m["name"] += bad
        m["session"], m["window"] = "s" + bad + str(i), "w" + bad
    if name == "manifest.json": j["host"] = "h" + bad
    z.writestr(name, json.dumps(j) if j is not None else data)
)", file};
  auto made = run(py);
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message());
  fs::remove_all(home.path + "/.varlith/orch");
  // Looks for the start of a title change, the bell that ends it and the start of a private mode
  // switch. Plain colour sequences such as ESC [ 31 m do not match, so kelm's own colours are
  // allowed.
  auto clean = [](const std::string& text) {
    return text.find("\x1b]") == std::string::npos && text.find('\a') == std::string::npos &&
           text.find("\x1b[?") == std::string::npos;
  };
  for (std::string sub : {"show", "open"}) {
    auto r = kelm_({"project", sub, file});
    EXPECT_EQ(r.exit_code, 0) << sub << ": " << r.err;
    EXPECT_TRUE(clean(r.out + r.err)) << sub << ": " << quote(r.out + r.err);
    // Dropping just the ESC and BEL bytes leaves the rest of the text readable, so beta's name
    // shows as "beta]2;owned[?1049h".
    EXPECT_NE(r.out.find("beta]2;owned[?1049h"), std::string::npos) << sub << ": " << quote(r.out);
  }
  // The note's file name is built from the cleaned name too, since this path is what gets typed at
  // the agent's prompt.
  std::string note = home.path + "/.varlith/orch/" + id + "/restore/beta]2;owned[?1049h.md";
  EXPECT_TRUE(fs::exists(note));
  EXPECT_TRUE(eventually([&] { return agents.logged().find("Read " + note + ": it is what") != std::string::npos; }))
      << quote(agents.logged());
  EXPECT_TRUE(clean(agents.logged())) << quote(agents.logged());
}

TEST_F(ProjectRun, CommandLineMistakes) {
  fixtureRun();
  // x.varlith has to exist so that the show cases fail on their --map value and not on a missing
  // file.
  ASSERT_EQ(kelm_({"project", "save", id, "-o", "x"}).exit_code, 0);
  // An empty err means that only the exit code is checked.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"project", "save"}, 1,
       "  which run? kelm project save r-… (kelm orch history --all lists them), or run it in a pane of one\n"},
      {{"project", "save", "r-99999999"}, 1,
       "  no run r-99999999 on this machine (kelm orch history --all lists them)\n"},
      {{"project", "show", "x.varlith", "--map", "a"}, 1, ""},
      {{"project", "show", "--map", "=b", "x.varlith"}, 1, "  --map <folder as saved>=<folder here>, not \"=b\"\n"},
      {{"project", "open"}, 1, "  which file? kelm project open <file>.varlith\n"},
      {{"project", "save", id, "--bogus"}, 1,
       "  --bogus is not a flag of this command (it takes --force --map --with-conversations -o)\n"},
  };
  for (const auto& c : cases) {
    auto r = kelm_(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back() << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // This repeats the table's case with an empty err and checks its text. "a" lacks the equals
  // sign, whereas "=b" in the table has one but no folder before it.
  auto map = kelm_({"project", "show", "x.varlith", "--map", "a"});
  EXPECT_EQ(map.err, "  --map <folder as saved>=<folder here>, not \"a\"\n");
  // No subcommand at all prints the help and succeeds; an unknown word fails.
  auto help = kelm_({"project"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("kelm project -- a run of agents as one .varlith file"));
  EXPECT_EQ(kelm_({"project", "nonsense"}).exit_code, 1);
}

}  // namespace
