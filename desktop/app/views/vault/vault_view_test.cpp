// The vault view through desk-vault-view: real vault folders, a private
// kelm home, a recording xdg-open first on PATH, the view's timers on the
// driver's manual clock and the files it writes seen by inotify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/online/online.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/testkit/driver.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/memory_limit.hpp"
#include "desktop/app/testkit/services.hpp"
#include "desktop/app/views/vault/item.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string, with no failure recorded.
// The checks on the opener's log lean on this, since that log does not exist until the first call.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent folders first, so a test can name a note in a folder that does not exist yet.
// An existing file is replaced, and the temporary stream closes at the end of the statement, so
// the bytes are written out before the next command goes to the view.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// googletest builds one of these per test, so tests share no vault, home or log. The folder is a
// member and a View is a local of the test body, so the process has ended before its folder goes
// away.
class VaultViewTest : public ::testing::Test {
 protected:
  // A failed assertion here makes googletest skip the test body, so no test runs against a folder
  // that could not be made.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fs::create_directories(home());
    fs::create_directories(bin());
    // The recording stand-in for the desktop's default handler.
    write_file(bin() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (dir / "opened.log").string() + "\"\n");
    // The script is found through PATH, which needs the execute bit; a file written by a stream
    // does not have it.
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
  }
  fs::path home() const { return dir / "home"; }
  fs::path bin() const { return dir / "bin"; }
  fs::path vault(const std::string& name = "v") const { return dir / name; }
  std::string opened() const { return read_all(dir / "opened.log"); }

  desk_test::TempDir dir{"vault-view"};
};

// One desk-vault-view: each command's lines until its {"done"}.
class View {
 public:
  View(const fs::path& home, const fs::path& bin, std::vector<std::string> args)
      : d_(argv(std::move(args)), env(home, bin)) {}
  // Under a memory limit of its own.
  View(const fs::path& home, const fs::path& bin, std::vector<std::string> args, std::size_t megabytes)
      : d_(limited(argv(std::move(args)), env(home, bin), megabytes)) {}

  // Sends one command and gathers its answers up to the line with "done", which is not returned.
  // Commands therefore run strictly one after another: when this returns normally, the output of
  // the command has been read in full.
  std::vector<json> run(const std::string& cmd) {
    d_.write_line(cmd);
    std::vector<json> out;
    // One deadline covers the whole command, not each line of it, so a view that keeps talking
    // without finishing still fails after 60 seconds.
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json j = d_.next_object(until);
      if (j.is_null()) {
        ADD_FAILURE() << "no answer to " << cmd << "\n" << d_.skipped;
        return out;
      }
      if (j.contains("done")) return out;
      // An error fails the test but does not stop the reading: the remaining lines up to "done"
      // must be taken, or the next command would get them as its own answer.
      if (j.contains("error")) ADD_FAILURE() << cmd << ": " << j["error"];
      out.push_back(std::move(j));
    }
  }
  // A fresh copy of the view's state at this moment. Later commands do not change it, so a test
  // that needs the new state asks again. With no answer it records a failure and returns an empty
  // object.
  json state() {
    for (auto& j : run("state"))
      if (j.contains("state")) return j["state"];
    ADD_FAILURE() << "no state";
    return json::object();
  }
  // The vault-relative paths written by one command.
  std::vector<std::string> writes(const std::string& cmd) {
    // The paths stay in the order they were reported, and a file written twice is listed twice, so
    // comparing with a list of one path also proves that there was a single write.
    std::vector<std::string> w;
    for (auto& j : run(cmd))
      if (j.contains("write")) w.push_back(j["write"]);
    return w;
  }
  // Leaving the scope of a View is a check of its own: the process must end on "quit" with status
  // 0, and what the driver skipped is printed if it does not. Waiting here also means that what
  // the process leaves on disk is complete for the next View or read_all.
  ~View() {
    d_.write_line("quit");
    EXPECT_EQ(d_.wait(), 0) << d_.skipped;
  }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), DESK_VAULT_VIEW);
    return args;
  }
  static desk_test::LineDriver limited(std::vector<std::string> argv, desk_test::Env env, std::size_t megabytes) {
    desk_test::limit_memory(argv, env, megabytes);
    return desk_test::LineDriver(std::move(argv), std::move(env));
  }
  static desk_test::Env env(const fs::path& home, const fs::path& bin) {
    const char* path = std::getenv("PATH");
    return {{"VARLITH_HOME", home.string()}, {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  desk_test::LineDriver d_;
};

using Strings = std::vector<std::string>;

// The paths in the order of the strip. A graph tab appears under the path ":graph", so it can be
// compared like a note.
Strings tab_paths(const json& s) {
  Strings out;
  for (auto& t : s["tabs"]) out.push_back(t["path"]);
  return out;
}

// The file case comes first in a scope of its own, so that its process has ended before the second
// one starts on the same home.
TEST_F(VaultViewTest, OpensAFolderOrSaysWhyNot) {
  write_file(vault() / "file", "x");
  {
    View v(home(), bin(), {"--root", (vault() / "file").string()});
    json s = v.state();
    EXPECT_EQ(s["notice"], "Could not open it: " + (vault() / "file").string() + " is not a folder");
    EXPECT_TRUE(s["vault"].is_null());
    EXPECT_TRUE(s["tabs"].empty());
  }
  write_file(vault() / "Plan.md", "# Plan\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan", "--graph", "--editing"});
  json s = v.state();
  // The extra parentheses are for the preprocessor: braces do not shield commas in a macro's
  // arguments, so a list of two or more strings would otherwise be split. Lists of one string do
  // without them.
  EXPECT_EQ(tab_paths(s), (Strings{"Plan.md", ":graph"}));
  EXPECT_TRUE(s["tabs"][0]["editing"]);
  // Active is an index into the tabs. The graph was opened after the note, so it is tab 1 and in
  // front.
  EXPECT_EQ(s["active"], 1);
  EXPECT_EQ(s["focus"], "view");

  // The name carries an escape byte and a delete byte. Only those two are dropped; the printable
  // "[2J" between them stays, which gives "gone[2J.md" in the notice.
  v.run("call open_note gone\x1b[2J\x7f.md");
  std::string notice = v.state()["notice"];
  EXPECT_NE(notice.find("gone[2J.md"), std::string::npos) << notice;
  EXPECT_EQ(notice.find_first_of("\x1b\x7f"), std::string::npos) << "a name in a notice loses its control characters";
}

// Eleven folders, f0 to f10, are opened in turn, one more than the list holds, so f0 has to fall
// off its end.
TEST_F(VaultViewTest, TheListOfVaultsKeepsTheTenLastOpenedNewestFirst) {
  fs::path list = home() / "desktop" / "vaults";
  std::vector<fs::path> folders;
  for (int i = 0; i < 11; i++) {
    folders.push_back(dir / ("f" + std::to_string(i)));
    fs::create_directories(folders.back());
    // The View ends with each turn of the loop, so the process has exited, and its entry is on the
    // list, before the next folder is opened.
    View v(home(), bin(), {"--root", folders.back().string()});
  }
  // Builds the expected file from folder numbers: one path per line, a newline between them and
  // none at the end. The comparison is of the whole file, so a stray last newline would fail too.
  auto lines = [&](std::initializer_list<int> order) {
    std::string s;
    for (int i : order) s += (s.empty() ? "" : "\n") + folders[size_t(i)].string();
    return s;
  };
  EXPECT_EQ(read_all(list), lines({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  { View v(home(), bin(), {"--root", folders[8].string()}); }
  // f8 stood third. It moves to the front instead of being added again, so the list still has ten
  // entries and nothing else changes its order.
  EXPECT_EQ(read_all(list), lines({8, 10, 9, 7, 6, 5, 4, 3, 2, 1})) << "the third opened again goes first";

  fs::path machine = home() / "vault" / "machine";
  fs::create_directories(machine);
  fs::create_symlink(machine, dir / "link");
  std::string before = read_all(list);
  // The same folder is tried by its own path and through a link, so leaving it off the list cannot
  // rest on comparing the given text. The state still shows the path as it was given, not the
  // link's target.
  for (fs::path p : {machine, dir / "link"}) {
    View v(home(), bin(), {"--root", p.string()});
    EXPECT_EQ(v.state()["vault"], p.string());
  }
  EXPECT_EQ(read_all(list), before) << "this machine's vault is never on the list";

  // A list with a carriage return, a blank line and no newline at the end must still read as three
  // clean paths, as it would after being edited by hand.
  write_file(list, folders[0].string() + "\r\n" + folders[1].string() + "\n\n" + folders[2].string());
  View v(home(), bin(), {});
  EXPECT_EQ(v.state()["vault_list"], (Strings{folders[0], folders[1], folders[2]}));
}

// The clock is moved by hand, so the pause is exact. Edits fall at 0, 300 and 600, and each starts
// the 800 again. The save is due at 1400: nothing happens up to 1399, although 800 and 1100, when
// the first two pauses would have ended, have gone by.
TEST_F(VaultViewTest, EditsAreSavedOnceAfterAPauseInTyping) {
  write_file(vault() / "Plan.md", "first\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  EXPECT_TRUE(v.writes("edit a").empty());
  EXPECT_TRUE(v.writes("advance 300").empty());
  EXPECT_TRUE(v.writes("edit ab").empty());
  EXPECT_TRUE(v.writes("advance 300").empty());
  EXPECT_TRUE(v.writes("edit abc").empty());
  EXPECT_TRUE(v.writes("advance 799").empty()) << "no save before the pause is over";
  EXPECT_EQ(v.writes("advance 1"), Strings{"Plan.md"});
  EXPECT_EQ(read_all(vault() / "Plan.md"), "abc");
  json t = v.state()["tabs"][0];
  EXPECT_EQ(t["edit_count"], 3);
  EXPECT_FALSE(t["dirty"]);

  // Saved at once, then the pending save finds nothing to do.
  EXPECT_TRUE(v.writes("edit abcd").empty());
  // The key saves without waiting. The pause begun by the edit is still running at this point, and
  // when it ends below it must not write the same text again.
  EXPECT_EQ(v.writes("key ctrl-shift-s"), Strings{"Plan.md"});
  EXPECT_TRUE(v.writes("advance 800").empty());
  // The same text is no edit.
  EXPECT_TRUE(v.writes("edit abcd").empty());
  EXPECT_TRUE(v.writes("advance 800").empty());
  // Three edits before and one for "abcd" make four. Sending "abcd" a second time changed nothing,
  // so it neither counted nor started a save.
  EXPECT_EQ(v.state()["tabs"][0]["edit_count"], 4);
}

// Three cases in turn: a tab without edits takes the new text from disk, a tab with edits goes
// into conflict and waits, and the conflict is then settled by keeping the edits. At the end the
// opposite answer is tried, taking the disk's text over the edits.
TEST_F(VaultViewTest, OpenNotesFollowTheDiskAndConflictsWaitForAnAnswer) {
  write_file(vault() / "Plan.md", "mine\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  // Real time, not the view's clock: it keeps the modification times of the two writes apart, so
  // that the second one can be told from the first.
  std::this_thread::sleep_for(10ms);
  write_file(vault() / "Plan.md", "theirs\n");
  // The test's own write is reported as well. Taking that line here keeps it out of the next
  // writes(), which is meant to show what the view wrote.
  v.run("state");  // the outside write's own event
  EXPECT_TRUE(v.writes("advance 2000").empty());
  json t = v.state()["tabs"][0];
  EXPECT_EQ(t["text"], "theirs\n");
  EXPECT_FALSE(t["dirty"]);

  v.run("edit edited");
  std::this_thread::sleep_for(10ms);
  write_file(vault() / "Plan.md", "outside\n");
  v.run("state");
  // The 2000 cover the 800 of the save as well. The edit's save has come due in that time, yet the
  // outside text must not be overwritten.
  EXPECT_TRUE(v.writes("advance 2000").empty());
  json s = v.state();
  EXPECT_TRUE(s["tabs"][0]["conflict"]);
  EXPECT_TRUE(s["notice"].is_null());
  EXPECT_TRUE(v.writes("edit edited more").empty());
  EXPECT_TRUE(v.writes("advance 2000").empty()) << "a tab in conflict is not saved";
  // Settles the conflict in favour of the tab: its latest text, including what was typed during
  // the conflict, replaces what is on disk.
  EXPECT_EQ(v.writes("call resolve_conflict"), Strings{"Plan.md"});
  EXPECT_EQ(read_all(vault() / "Plan.md"), "edited more");
  EXPECT_FALSE(v.state()["tabs"][0]["conflict"]);

  std::this_thread::sleep_for(10ms);
  write_file(vault() / "Plan.md", "disk\n");
  v.run("edit mine again");
  // The other answer: the disk's text replaces the edits in tab 0, and the tab is clean again
  // afterwards.
  v.run("call reload_tab_text 0");
  t = v.state()["tabs"][0];
  EXPECT_EQ(t["text"], "disk\n");
  EXPECT_FALSE(t["dirty"]);
}

// Each tab has its own back and forward lists. The first half walks them with no edits; the second
// half shows that a step away from an edited note depends on the save succeeding.
TEST_F(VaultViewTest, TabHistoryStepsSaveFirstAndStayInConflict) {
  for (auto n : {"a", "b", "c"}) write_file(vault() / (std::string(n) + ".md"), std::string(n) + "\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "a"});
  v.run("call open_note b.md");
  json s = v.state();
  EXPECT_EQ(tab_paths(s), Strings{"b.md"});
  EXPECT_EQ(s["tabs"][0]["back"], Strings{"a.md"});
  v.run("key alt-left");
  s = v.state();
  EXPECT_EQ(tab_paths(s), Strings{"a.md"});
  EXPECT_EQ(s["tabs"][0]["forward"], Strings{"b.md"});
  // Opened from a.md after a step back, c.md starts a new branch: a.md stays behind it and the
  // forward entry b.md is dropped.
  v.run("call open_note c.md");
  s = v.state();
  EXPECT_EQ(s["tabs"][0]["back"], Strings{"a.md"});
  EXPECT_EQ(s["tabs"][0]["forward"], Strings{});

  v.run("edit c edited");
  // The step back from c.md writes c.md before a.md is shown. It also leaves c.md in the forward
  // list, which the refused step further down needs in order to have somewhere to go.
  EXPECT_EQ(v.writes("key alt-left"), Strings{"c.md"}) << "the step saves the edits first";
  EXPECT_EQ(tab_paths(v.state()), Strings{"a.md"});
  EXPECT_EQ(read_all(vault() / "c.md"), "c edited");

  v.run("edit a edited");
  std::this_thread::sleep_for(10ms);
  write_file(vault() / "a.md", "outside\n");
  // The save finds that the file changed since the tab read it, and puts the tab in conflict
  // instead of writing. This is a quick way to a conflict, with no need to advance the clock.
  v.run("key ctrl-shift-s");
  ASSERT_TRUE(v.state()["tabs"][0]["conflict"]);
  EXPECT_TRUE(v.writes("key alt-right").empty());
  s = v.state();
  EXPECT_EQ(tab_paths(s), Strings{"a.md"}) << "edits that cannot be saved keep the tab where it is";
  EXPECT_EQ(s["tabs"][0]["text"], "a edited");
}

// A rename takes a tab's unsaved edits along, and writes a note that has
// none no more than the move does.
TEST_F(VaultViewTest, ARenameSavesUnsavedEditsAndRewritesNothingElse) {
  write_file(vault() / "Plan.md", "plan\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  // Renames as a user does: opens the title for editing, replaces its text and presses Enter, so
  // the whole path through the title box is tested.
  auto rename = [&](const char* title) {
    v.run("call begin_title_edit");
    v.run(std::string("input title ") + title);
    v.run("enter");
  };
  // The clock is not advanced after this edit, so its save is still pending when the rename
  // happens. The new file must hold the edit, not the text from disk.
  v.run("edit kept");
  rename("Idea");
  EXPECT_EQ(read_all(vault() / "Idea.md"), "kept");
  EXPECT_FALSE(v.state()["tabs"][0]["dirty"]);
  // Moving a file keeps its modification time and writing it sets a new one. Equal times after the
  // second rename therefore prove that the clean note was moved and not rewritten; the sleep makes
  // sure a rewrite would show.
  fs::file_time_type saved = fs::last_write_time(vault() / "Idea.md");
  std::this_thread::sleep_for(10ms);
  rename("Other");
  EXPECT_EQ(read_all(vault() / "Other.md"), "kept");
  EXPECT_EQ(fs::last_write_time(vault() / "Other.md"), saved);
  EXPECT_EQ(tab_paths(v.state()), Strings{"Other.md"});
}

// The note to rename is open in one tab and in the history of another, and three other notes link
// to it, so a single rename has to reach the file, the links, the open tab and the back list.
TEST_F(VaultViewTest, RenamingANoteByItsTitleRewritesItsLinksOnce) {
  write_file(vault() / "notes" / "Plan.md", "plan\n");
  for (auto n : {"x", "y", "z"}) write_file(vault() / (std::string(n) + ".md"), "see [[Plan]]\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "notes/Plan"});
  v.run("call open_note x.md");
  v.run("call open_note notes/Plan.md new");
  v.run("call begin_title_edit");
  EXPECT_EQ(v.state()["focus"], "title");
  v.run("input title Idea");
  v.run("enter");
  // Enter has already committed the title. The box then loses the focus, and that must not commit
  // it a second time, so the notice still counts the three notes of the one rename.
  v.run("blur");
  json s = v.state();
  EXPECT_EQ(s["notice"], "Links updated in 3 notes.");
  // The first tab went from notes/Plan.md to x.md, and the renamed note was opened again in a tab
  // of its own. The first tab's back entry is checked below to follow the new name too.
  EXPECT_EQ(tab_paths(s), (Strings{"x.md", "notes/Idea.md"}));
  EXPECT_EQ(s["tabs"][0]["back"], Strings{"notes/Idea.md"}) << "history follows the rename";
  EXPECT_TRUE(fs::exists(vault() / "notes" / "Idea.md"));
  EXPECT_FALSE(fs::exists(vault() / "notes" / "Plan.md"));
  EXPECT_EQ(read_all(vault() / "y.md"), "see [[Idea]]\n");
  EXPECT_TRUE(s["title_edit"].is_null());

  v.run("call begin_title_edit");
  // A slash would turn the title into a path. The name is refused with a notice that lists what a
  // name may not contain.
  v.run("input title a/b");
  v.run("enter");
  EXPECT_EQ(v.state()["notice"], "“a/b” cannot be a note's name: no / \\ : [ ] # ^ | and not starting with a dot.");
  v.run("call begin_title_edit");
  v.run("input title Other");
  v.run("key escape");
  // Losing the focus commits a title that is being edited, so after Escape the blur must find
  // nothing left to commit; otherwise the cancelled "Other" would still be applied.
  EXPECT_TRUE(v.writes("blur").empty());
  s = v.state();
  EXPECT_TRUE(s["title_edit"].is_null());
  EXPECT_EQ(tab_paths(s), (Strings{"x.md", "notes/Idea.md"}));
  EXPECT_FALSE(fs::exists(vault() / "notes" / "Other.md"));
}

// The folder of the active note decides where a new note goes, so the tests below first make a
// note of a certain folder active and then check the folder of the path that results.
TEST_F(VaultViewTest, NewNotesTheSwitcherAndLinksOutOfTheVault) {
  write_file(vault() / "journal" / "x.md", "x\n");
  for (auto p : {"plan.md", "work/plan.md", "planning/ideas.md"}) write_file(vault() / p, "p\n");
  write_file(vault() / "report.pdf", "%PDF");
  write_file(vault() / "run.sh", "#!/bin/sh\n");
  fs::permissions(vault() / "run.sh", fs::perms::owner_all);
  View v(home(), bin(), {"--root", vault().string(), "--note", "journal/x"});
  v.run("key ctrl-shift-n");
  json s = v.state();
  EXPECT_EQ(tab_paths(s), (Strings{"journal/x.md", "journal/Untitled.md"}));
  EXPECT_EQ(s["title_edit"]["path"], "journal/Untitled.md");
  // The first new note already has the name Untitled in this folder, so the second gets a number,
  // and the title being edited moves on to it.
  v.run("key ctrl-shift-n");
  s = v.state();
  EXPECT_EQ(tab_paths(s), (Strings{"journal/x.md", "journal/Untitled.md", "journal/Untitled 1.md"}));
  EXPECT_TRUE(s["tabs"][2]["editing"]);
  EXPECT_EQ(s["title_edit"]["path"], "journal/Untitled 1.md");
  EXPECT_TRUE(fs::exists(vault() / "journal" / "Untitled 1.md"));

  v.run("key escape");
  v.run("key ctrl-shift-o");
  EXPECT_EQ(v.state()["focus"], "switcher");
  v.run("input switcher plan");
  s = v.state();
  Strings rows;
  for (auto& r : s["switcher"]["rows"]) rows.push_back(r["path"]);
  // The order is part of the test: the two notes named plan come first, the one in the root before
  // the one in a folder, and last the note where the word matches just the folder's name.
  EXPECT_EQ(rows, (Strings{"plan.md", "work/plan.md", "planning/ideas.md"}));
  v.run("key up");
  // One step up from the first of three rows wraps round to the last, which is index 2.
  EXPECT_EQ(v.state()["switcher"]["pick"], 2);
  v.run("key escape");
  EXPECT_TRUE(v.state()["switcher"].is_null());

  // Makes work/ the active note's folder. The query that follows matches no note, so Enter creates
  // it, and it has to land in work/.
  v.run("call open_note work/plan.md");
  v.run("key ctrl-shift-o");
  v.run("input switcher Zebra");
  v.run("enter");
  s = v.state();
  EXPECT_EQ(s["tabs"][s["active"].get<size_t>()]["path"], "work/Zebra.md");
  EXPECT_TRUE(s["tabs"][s["active"].get<size_t>()]["editing"]);
  EXPECT_TRUE(s["switcher"].is_null());

  v.run("call follow_link x.md Projects/Plan");
  s = v.state();
  // The last part of the link names the new note, and it is made in the root of the vault:
  // Projects/Plan gives Plan.md. On a file system that tells case apart this is another file than
  // plan.md, which was there already.
  EXPECT_EQ(s["tabs"][s["active"].get<size_t>()]["path"], "Plan.md");
  EXPECT_TRUE(fs::exists(vault() / "Plan.md"));

  v.run("call follow_link x.md report.pdf");
  // The opener is a separate process, so its line in the log comes some time after the command has
  // answered.
  desk_test::soon([&] { return !opened().empty(); });
  EXPECT_EQ(opened(), "file://" + vault().string() + "/report.pdf\n");
  v.run("call follow_link x.md run.sh");
  EXPECT_EQ(v.state()["notice"], "not opened: " + (vault() / "run.sh").string() + " is a program");
  // Proving that nothing was opened needs some real time: a program started by mistake would get
  // 300 ms to add its line before the log is compared again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(opened(), "file://" + vault().string() + "/report.pdf\n") << "once, and never the program";
}

TEST_F(VaultViewTest, SearchRunsAsYouTypeFromTwoCharacters) {
  write_file(vault() / "a.md", "alpha beta\n");
  write_file(vault() / "b.md", "beta\n");
  View v(home(), bin(), {"--root", vault().string()});
  // Sets the query and returns the number of hits. Only the input is sent, with no Enter, so the
  // search has to run from the change of text alone.
  auto hits = [&](const std::string& text) {
    v.run("input search " + text);
    return v.state()["search"]["hits"].size();
  };
  EXPECT_EQ(hits(" b "), 0u) << "one character, spaces aside, searches nothing";
  EXPECT_GT(hits("be"), 0u);
  // Two characters, so this query is really searched and its zero means no match, unlike the zero
  // for the single character above.
  EXPECT_EQ(hits("zq"), 0u);
  v.run("key ctrl-alt-f");
  json s = v.state();
  EXPECT_EQ(s["mode"], "search");
  EXPECT_EQ(s["focus"], "search");
  EXPECT_EQ(s["search"]["text"], "zq") << "the last query stays";
}

TEST_F(VaultViewTest, DailyNotesModesAndHeadings) {
  write_file(vault() / "journal" / "x.md", "x\n");
  write_file(vault() / "Plan.md", "# Plan\n\n## Next Steps\n\ngo\n");
  // The expected name uses the local date, not UTC: near midnight the two differ, and the note is
  // named after the day the user sees.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  View v(home(), bin(), {"--root", vault().string(), "--note", "journal/x"});
  v.run("call open_daily_note");
  json s = v.state();
  // The active note is journal/x.md, so the daily note goes into journal/ beside it. At the end of
  // the test the active note lies in the root, and the same command makes a note there.
  EXPECT_EQ(s["tabs"][s["active"].get<size_t>()]["path"], "journal/" + std::string(date) + ".md");
  EXPECT_TRUE(s["tabs"][s["active"].get<size_t>()]["editing"]);
  EXPECT_EQ(s["focus"], "view") << "a new note's editor does not take the focus by itself";
  v.run("key ctrl-alt-e");
  s = v.state();
  EXPECT_FALSE(s["tabs"][s["active"].get<size_t>()]["editing"]);
  v.run("key ctrl-alt-e");
  // The index comes from the state taken before the second press; switching the mode does not move
  // the tab. Turning editing on by key gives the focus to the editor, unlike making a new note
  // above.
  EXPECT_EQ(v.state()["focus"], "editor " + std::to_string(s["active"].get<size_t>()));

  v.run("call open_note Plan.md new");
  v.run("call toggle_mode");
  // Tab 0 is journal/x.md, tab 1 the daily note and tab 2 Plan.md. Plan.md is put into editing
  // mode first, so that the link to its heading has a mode to switch back.
  ASSERT_TRUE(v.state()["tabs"][2]["editing"]);
  v.run("call activate 0");
  v.run("call follow_link x.md Plan#next steps");
  s = v.state();
  // The test asks which tab is active instead of assuming one, since the link is followed from tab
  // 0 while Plan.md is already open in tab 2.
  size_t at = s["active"];
  EXPECT_EQ(s["tabs"][at]["path"], "Plan.md");
  EXPECT_FALSE(s["tabs"][at]["editing"]) << "a heading is shown in reading mode";
  v.run("call open_daily_note");
  s = v.state();
  EXPECT_EQ(s["tabs"][s["active"].get<size_t>()]["path"], std::string(date) + ".md") << "from a root note: at the root";
}

// The steps below bring two tabs onto the same note, the first by way of x.md and back, so that
// the delete has more than one tab to close.
TEST_F(VaultViewTest, DeletingANoteAsksThenClosesItsTabsOrChangesNothing) {
  write_file(vault() / "a" / "Plan.md", "plan\n");
  write_file(vault() / "x.md", "x\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "a/Plan"});
  v.run("call open_note x.md");
  v.run("call open_note a/Plan.md new");
  v.run("call activate 0");
  v.run("key alt-left");
  ASSERT_EQ(tab_paths(v.state()), (Strings{"a/Plan.md", "a/Plan.md"}));

  auto lines = v.run("call confirm_delete_note");
  ASSERT_EQ(lines.size(), 1u);
  // The JSON library reads this list as an object because each part is a pair that starts with a
  // string. The order of the buttons matters: an answer is an index into them, 0 for Delete and 1
  // for Cancel.
  EXPECT_EQ(lines[0]["prompt"], (json{{"level", "warning"},
                                     {"message", "Delete “Plan”?"},
                                     {"detail", "It goes to the vault's .trash folder."},
                                     {"buttons", {"Delete", "Cancel"}}}));
  v.run("answer 1");
  EXPECT_EQ(tab_paths(v.state()), (Strings{"a/Plan.md", "a/Plan.md"}));
  EXPECT_TRUE(fs::exists(vault() / "a" / "Plan.md"));

  v.run("call confirm_delete_note");
  // The delete moves the file and writes no note. Both tabs on it are closed, and the note lies
  // directly in .trash, without its folder a/.
  EXPECT_TRUE(v.writes("answer 0").empty());
  EXPECT_TRUE(v.state()["tabs"].empty());
  EXPECT_FALSE(fs::exists(vault() / "a" / "Plan.md"));
  EXPECT_EQ(read_all(vault() / ".trash" / "Plan.md"), "plan\n");
}

TEST_F(VaultViewTest, AFailedDeleteKeepsTabsEditsAndRevision) {
  write_file(vault() / "Plan.md", "plan\n");
  // A regular file in the place of the trash folder makes the move fail, whatever rights the test
  // runs with.
  write_file(vault() / ".trash", "not a folder");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  v.run("edit kept");
  json before = v.state();
  v.run("call confirm_delete_note");
  v.run("answer 0");
  json s = v.state();
  EXPECT_FALSE(s["notice"].is_null());
  // A higher revision would tell the rest of the view that the vault has changed. A delete that
  // failed must leave it as it was, along with the tab, its text and its unsaved mark.
  EXPECT_EQ(s["revision"], before["revision"]);
  ASSERT_EQ(tab_paths(s), Strings{"Plan.md"});
  EXPECT_EQ(s["tabs"][0]["text"], "kept");
  EXPECT_TRUE(s["tabs"][0]["dirty"]);
  EXPECT_TRUE(fs::exists(vault() / "Plan.md"));
}

TEST_F(VaultViewTest, EditsThatCannotBeSavedGoToANoteOfTheirOwn) {
  write_file(vault() / "Plan.md", "plan\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  v.run("edit my edits");
  std::this_thread::sleep_for(10ms);
  write_file(vault() / "Plan.md", "outside\n");
  v.run("key ctrl-shift-s");
  ASSERT_TRUE(v.state()["tabs"][0]["conflict"]);
  // A tab in conflict can write neither over the outside text nor lose the edits, so closing it
  // puts them into a new file named after the note. Plan.md itself keeps the outside text, as
  // checked below.
  EXPECT_EQ(v.writes("key ctrl-shift-w"), Strings{"Plan (unsaved).md"});
  json s = v.state();
  EXPECT_TRUE(s["tabs"].empty());
  EXPECT_EQ(s["notice"], "Your edits to “Plan” are in “Plan (unsaved).md”.");
  EXPECT_EQ(read_all(vault() / "Plan (unsaved).md"), "my edits");
  EXPECT_EQ(read_all(vault() / "Plan.md"), "outside\n");

  bool dispatched = false;
  // The key has no tab to act on now, so the press must reach the app as an action. The default in
  // value() lets lines of other kinds pass without an exception.
  for (auto& j : v.run("key ctrl-shift-w"))
    if (j.value("dispatched", "") == "workspace::CloseWindow") dispatched = true;
  EXPECT_TRUE(dispatched) << "with no tab the key closes what the app-wide binding closes";

  // Released with edits waiting: they are saved then, and nothing after.
  v.run("call open_note Plan.md");
  v.run("edit last words");
  EXPECT_EQ(v.writes("close"), Strings{"Plan.md"});
  EXPECT_EQ(read_all(vault() / "Plan.md"), "last words");
  // 5000 is far beyond the pause of 800, so a save timer that outlived the release would show
  // itself here as a second write.
  EXPECT_TRUE(v.writes("advance 5000").empty());
}

TEST_F(VaultViewTest, ReleasedInConflictTheEditsAreKeptBesideTheNote) {
  write_file(vault() / "Plan.md", "plan\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  v.run("edit my edits");
  std::this_thread::sleep_for(10ms);
  write_file(vault() / "Plan.md", "outside\n");
  v.run("key ctrl-shift-s");
  ASSERT_TRUE(v.state()["tabs"][0]["conflict"]);
  // Both kinds of line come from the same "close", which can be run just once, so they are sorted
  // here from one answer; writes() would drop the log lines.
  Strings writes, logs;
  for (auto& j : v.run("close")) {
    if (j.contains("write")) writes.push_back(j["write"]);
    if (j.contains("log")) logs.push_back(j["log"]["message"]);
  }
  EXPECT_EQ(writes, Strings{"Plan (unsaved).md"});
  EXPECT_EQ(logs, Strings{"vault: Plan.md was not saved as its tab closed: the note changed on disk since it was opened; "
                          "kept in Plan (unsaved).md"});
  EXPECT_EQ(read_all(vault() / "Plan (unsaved).md"), "my edits");
  EXPECT_EQ(read_all(vault() / "Plan.md"), "outside\n");
}

TEST(VaultItem, TheWorkspaceOpensAVaultTabByItsFolder) {
  desk_test::TempHome home("vault-item");
  fs::create_directories(home.dir() / "notes");
  ui::test::TestApp t;
  // Empty until the factory has made the tab. The window's render closure holds a reference to it
  // and draws an empty box meanwhile, so the window can exist before the item, which needs it in
  // its arguments.
  std::shared_ptr<varlith::workspace::api::Item> item;
  auto& w = t.open([&](ui::AppWindow& in) {
    varlith::workspace::api::ItemContext cx{in};
    return item ? item->render(cx) : ui::div();
  });
  varlith::vault_view::register_vault_item(t.app);
  const auto* make = varlith::workspace::api::item_kind(t.app, "vault");
  ASSERT_TRUE(make);
  varlith::workspace::api::ItemArgs args;
  args.window = &w;
  args.root = home.dir() / "notes";
  // The same arguments are used twice. Without the executor the factory returns nothing; once it
  // is set below, the same call gives a tab.
  EXPECT_FALSE((*make)(t.app, args)) << "no UI loop to run its timers on: no tab";
  t.app.set_global(varlith::UiExecutor{&t.exec});
  item = (*make)(t.app, args);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title(), "notes");
  // The window was first drawn with no item in it. It has to be drawn again now for the view to
  // appear and for the focus to be found on it.
  w.refresh();
  t.run_until_idle();
  EXPECT_TRUE(w.find("vault")) << "the tab draws the view";
  EXPECT_TRUE(w.is_focused(item->focus_handle()));
  // The folder is put on the list once its job has read it.
  fs::path list = home.home() / "desktop" / "vaults";
  // The list is written after a job on another thread, so the test keeps the app running until the
  // file exists instead of looking once.
  EXPECT_TRUE(desk_test::eventually(t, [&] { return fs::exists(list); }));
  EXPECT_EQ(read_all(list), args.root.string());
}

// This machine's documents are a folder of its vault once the documents
// index is held, and only inside the vault; another machine's never open.
TEST(VaultItem, ADocTabIsAFolderInsideThisMachinesVault) {
  desk_test::TempHome home("doc-item");
  ui::test::TestApp t;
  t.app.set_global(varlith::UiExecutor{&t.exec});
  desk_test::StubServices services(t);
  std::shared_ptr<varlith::workspace::api::Item> item;
  auto& w = t.open([&](ui::AppWindow& in) {
    varlith::workspace::api::ItemContext cx{in};
    return item ? item->render(cx) : ui::div();
  });
  fs::create_directories(varlith::machine_vault_dir() / "notes" / "a");
  varlith::vault_view::register_vault_item(t.app);
  const auto* make = varlith::workspace::api::item_kind(t.app, "doc");
  ASSERT_TRUE(make);
  // Builds the arguments for a documents tab. A scope that is not local also gets a remote
  // machine, as the workspace would describe a document from elsewhere.
  auto args = [&](std::string scope, bool local = true) {
    varlith::workspace::api::ItemArgs a;
    a.window = &w;
    a.services = &services;
    a.scope = std::move(scope);
    a.local = local;
    if (!local) a.machine = varlith::core::state::RemoteTarget{"m2", "m2"};
    return a;
  };
  EXPECT_FALSE((*make)(t.app, args("notes/a"))) << "no index held yet";
  // The index put here lists no documents. Holding one at all is what lets the local tab open,
  // since the same scope was refused a moment ago.
  services.model().vault_index.update(t.app, [](varlith::workspace::model::DocumentsIndex& m, auto&) {
    m.vault_index = varlith::workspace::model::VaultIndex{
        varlith::workspace::model::VaultIndex::Time{1, 0}, std::map<std::string, std::map<std::string, std::string>>{},
        ""};
  });
  // The second path would still end inside the vault once resolved, to x, and is refused all the
  // same: a parent step is not accepted anywhere in a scope. The others climb out, start at the
  // root of the disk, or hold a control character.
  for (const char* refused : {"../x", "notes/../x", "/etc", "a\x7f"})
    EXPECT_FALSE((*make)(t.app, args(refused))) << refused;
  EXPECT_FALSE((*make)(t.app, args("notes/b", false)));
  item = (*make)(t.app, args("notes/a"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title(), "") << "the workspace names the tab";
  w.refresh();
  fs::path list = home.home() / "desktop" / "vaults";
  EXPECT_TRUE(desk_test::eventually(t, [&] { return fs::exists(list); }));
  // The vault of this machine itself stays off the list, as the earlier test shows, but a folder
  // inside it opened as a tab is listed like another vault.
  EXPECT_EQ(read_all(list), (varlith::machine_vault_dir() / "notes/a").string());
}

}  // namespace

// ---- The drawn frame, through dump

struct Box {
  float x = 0, y = 0, w = 0, h = 0;
  float right() const { return x + w; }
  float bottom() const { return y + h; }
};

// One frame's elements: ids with their bounds, texts with the path of the
// nearest element that has an id.
class Frame {
 public:
  // Takes one dump and keeps it. A Frame does not follow the view, so a test builds a new one
  // after each command whose effect it wants to see, and can compare old and new side by side.
  explicit Frame(View& v) {
    for (auto& j : v.run("dump"))
      if (j.contains("elements")) elements_ = j["elements"];
  }
  // The first element with the id counts. If there is none, the failure is recorded and a box of
  // zeros is returned, so the test goes on and may report further mismatches that follow from it.
  Box box(const std::string& id) const {
    for (auto& e : elements_)
      if (e["id"] == id) return to_box(e["bounds"]);
    ADD_FAILURE() << "no element " << id;
    return {};
  }
  bool has(const std::string& id) const {
    for (auto& e : elements_)
      if (e["id"] == id) return true;
    return false;
  }
  // The texts drawn directly under the element with this id, in order.
  Strings texts(const std::string& id) const {
    Strings out;
    for (auto& e : under(id)) out.push_back(e["text"]);
    return out;
  }
  // The box of the first text under the id that reads `text`.
  Box text_box(const std::string& id, const std::string& text) const {
    for (auto& e : under(id))
      if (e["text"] == text) return to_box(e["bounds"]);
    ADD_FAILURE() << "no text " << text << " under " << id;
    return {};
  }
  // Compares the whole text of an element, not a part of it, and looks everywhere in the frame,
  // whatever it lies under.
  bool shows(const std::string& text) const {
    for (auto& e : elements_)
      if (e.contains("text") && e["text"] == text) return true;
    return false;
  }

 private:
  // Bounds are an array of x, y, width and height, in that order.
  static Box to_box(const json& b) { return {b[0], b[1], b[2], b[3]}; }
  // Collects the texts that have no id of their own and whose path ends in this id. The slash
  // before the id makes the match start at a whole path element: looking for "a" does not find
  // texts under "n-a".
  std::vector<json> under(const std::string& id) const {
    std::vector<json> out;
    for (auto& e : elements_) {
      if (!e.contains("text") || !e["id"].get<std::string>().empty()) continue;
      std::string path = e["path"];
      if (path == id || path.ends_with("/" + id)) out.push_back(e);
    }
    return out;
  }
  json elements_ = json::array();
};

// The limit is tested on both sides: at a width of 1050 the right column is drawn with its 250,
// and at 1049 it is gone.
TEST_F(VaultViewTest, TheFrameShowsTheRightColumnOnlyOnWideWindowsAndTheStripMarksEdits) {
  write_file(vault() / "notes" / "Plan.md", "# Plan\n");
  View v(home(), bin(), {"--size", "1050x700", "--root", vault().string(), "--note", "notes/Plan", "--graph"});
  Frame f(v);
  Box right = f.box("right");
  EXPECT_EQ(right.w, 250);
  EXPECT_EQ(right.right(), 1050);
  EXPECT_EQ(f.box("tab-0").bottom(), 33) << "the strip is 34 high with its bottom line";
  // The second text is the place for the mark of unsaved edits. It is there but empty while the
  // tab is clean, and shows a dot once the text has been changed.
  EXPECT_EQ(f.texts("tab-0"), (Strings{"Plan", ""}));
  EXPECT_EQ(f.texts("tab-1"), (Strings{"Graph", ""}));
  EXPECT_EQ(f.box("left-body").x, 0);
  EXPECT_EQ(f.texts("vault-name"), Strings{"⌂ v"});

  v.run("resize 1049 700");
  EXPECT_FALSE(Frame(v).has("right"));

  // The graph was opened last and is in front. The note has to be made active first, or the edit
  // would not go to it.
  v.run("click tab-0");
  v.run("edit changed");
  EXPECT_EQ(Frame(v).texts("tab-0"), (Strings{"Plan", "●"}));
  v.run("key ctrl-shift-s");
  EXPECT_EQ(Frame(v).texts("tab-0"), (Strings{"Plan", ""}));
}

TEST_F(VaultViewTest, TheCentreSaysWhatToDoWithNoVaultOrNoTab) {
  {
    View v(home(), bin(), {});
    EXPECT_TRUE(Frame(v).shows("Open a folder as a vault: File › Open Vault…"));
    EXPECT_EQ(Frame(v).texts("vault-name"), Strings{"⌂"}) << "the sign alone, no name";
  }
  fs::create_directories(vault());
  View v(home(), bin(), {"--root", vault().string()});
  Frame f(v);
  EXPECT_TRUE(f.shows("Ctrl+Shift+O to open a note · Ctrl+Shift+N for a new one · Ctrl+Alt+G for the graph"));
  EXPECT_TRUE(f.shows("No notes yet. Ctrl+Shift+N makes one."));
}

TEST_F(VaultViewTest, TheFilesTreeIndentsByDepthAndOpensFoldersAndNotes) {
  write_file(vault() / "root.md", "r\n");
  write_file(vault() / "a" / "n1.md", "one\n");
  write_file(vault() / "a" / "b" / "deep.md", "d\n");
  View v(home(), bin(), {"--root", vault().string()});
  Frame f(v);
  float left = f.box("left-body").x;
  // Each level moves a row by 14: a note's name starts at 24 in the root and at 38 one folder
  // down. A folder's name lines up with the notes beside it, also at 38, and its arrow stands to
  // the left, at 10 in the root.
  EXPECT_EQ(f.text_box("n-root.md", "root").x - left, 24);
  EXPECT_EQ(f.text_box("f-a", "▸").x - left, 10);
  EXPECT_FALSE(f.has("f-a/b"));

  v.run("click f-a");
  Frame open(v);
  EXPECT_EQ(open.text_box("f-a", "▾").x - left, 10);
  EXPECT_EQ(open.texts("f-a/b"), (Strings{"▸", "b"}));
  EXPECT_EQ(open.text_box("f-a/b", "b").x - left, 38);
  EXPECT_EQ(open.text_box("n-a/n1.md", "n1").x - left, 38);
  EXPECT_FALSE(open.has("n-a/b/deep.md")) << "a folder inside stays shut";

  v.run("click n-a/n1.md");
  v.run("click n-root.md ctrl");
  json s = v.state();
  EXPECT_EQ(tab_paths(s), (Strings{"a/n1.md", "root.md"})) << "Control opens a new tab";
  // The note is already open in tab 0, so the click goes there and the strip stays the same; the
  // note does not replace root.md in the active tab.
  v.run("click n-a/n1.md");
  EXPECT_EQ(tab_paths(v.state()), (Strings{"a/n1.md", "root.md"})) << "a plain click reuses the tab";
}

TEST_F(VaultViewTest, ClicksOnTheFrameReachTheirOperations) {
  write_file(vault() / "A.md", "a\n");
  write_file(vault() / "B.md", "b\n");
  write_file(vault() / "C.md", "c\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "A"});
  v.run("call open_note B.md new");
  v.run("call open_note C.md new");
  v.run("click tab-0");
  EXPECT_EQ(v.state()["active"], 0);
  // The close button lies inside its tab. If the click went on to the tab as well, the active tab
  // would change, so the test closes tab 2 while tab 0 is active.
  v.run("click tab-x-2");
  json s = v.state();
  EXPECT_EQ(tab_paths(s), (Strings{"A.md", "B.md"}));
  EXPECT_EQ(s["active"], 0) << "the close button does not also pick its tab";

  v.run("click Search");
  EXPECT_EQ(v.state()["mode"], "search");
  v.run("click Files");
  EXPECT_EQ(v.state()["mode"], "files");

  v.run("click mode");
  EXPECT_TRUE(v.state()["tabs"][0]["editing"]);
  // The button names what a press will do, not the present mode: it offers Read while the note is
  // being edited and Edit while it is being read.
  EXPECT_EQ(Frame(v).texts("mode"), Strings{"◉ Read"});
  v.run("click mode");
  EXPECT_EQ(Frame(v).texts("mode"), Strings{"✎ Edit"});

  v.run("click title");
  EXPECT_EQ(v.state()["title_edit"]["path"], "A.md");
  EXPECT_TRUE(Frame(v).has("title-box"));

  // Opening a note that does not exist raises a notice, which is the "note" element here; clicking
  // it takes it away.
  v.run("call open_note gone.md");
  ASSERT_TRUE(Frame(v).has("note"));
  v.run("click note");
  EXPECT_TRUE(v.state()["notice"].is_null());

  bool dispatched = false;
  for (auto& j : v.run("click vault-name"))
    if (j.value("dispatched", "") == "workspace::OpenVault") dispatched = true;
  EXPECT_TRUE(dispatched);
}

TEST_F(VaultViewTest, TheReaderSizesHeadingsNamesMarkdownByItsHashAndFoldsCallouts) {
  write_file(vault() / "Plan.md", "## Goals\n\nSome *text*.\n\n#### Four\n\n> [!tip]- Later\n> inside\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  json elements;
  // The elements are kept as they came, since Frame leaves out the size and weight that are
  // compared here.
  for (auto& j : v.run("dump"))
    if (j.contains("elements")) elements = j["elements"];
  auto text_of = [&](const std::string& s) {
    for (auto& e : elements)
      if (e.value("text", "") == s) return e;
    ADD_FAILURE() << "no text " << s;
    return json::object();
  };
  EXPECT_EQ(text_of("Goals")["size"], 21);
  EXPECT_EQ(text_of("Goals")["weight"], 600);
  EXPECT_EQ(text_of("Four")["size"], 15);
  // SipHash-1-3 with keys 0 over "Some *text*.\n" and one 0xFF byte.
  EXPECT_TRUE(Frame(v).has("md-Plan.md-1-ddd09e395294ee5e"));

  Frame f(v);
  // The number after the colon is the block's place in the note, from 0: the first heading, the
  // paragraph, the second heading and then the callout, which is 3.
  EXPECT_EQ(f.texts("co-Plan.md:3"), (Strings{"✦", "Later", "▸"}));
  EXPECT_FALSE(f.shows("inside")) << "a callout marked - starts folded";
  v.run("click co-Plan.md:3");
  Frame open(v);
  EXPECT_EQ(open.texts("co-Plan.md:3"), (Strings{"✦", "Later", "▾"}));
  EXPECT_TRUE(open.shows("inside"));
  // The callout is open now and yet on this list. The list therefore records callouts that were
  // turned from the state their source gives them, not those that are shut at the moment.
  EXPECT_EQ(v.state()["tabs"][0]["folded"], Strings{"Plan.md:3"});
}

TEST_F(VaultViewTest, CalloutsTakeTheGlyphAndColourOfTheirClass) {
  write_file(vault() / "Plan.md", "> [!warning] Careful\n> x\n\n> [!bug] Broken\n> y\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  json palette;
  for (auto& j : v.run("palette"))
    if (j.contains("palette")) palette = j["palette"];
  json elements;
  for (auto& j : v.run("dump"))
    if (j.contains("elements")) elements = j["elements"];
  // Gives the colour as the dump writes it, with two digits for opacity at the end. The palette
  // has none, so "ff" for fully opaque is added to its colours before comparing.
  auto color_of = [&](const std::string& text) {
    for (auto& e : elements)
      if (e.value("text", "") == text) return e["color"].get<std::string>();
    return std::string("none");
  };
  EXPECT_EQ(Frame(v).texts("co-Plan.md:0"), (Strings{"!", "Careful"}));
  EXPECT_EQ(color_of("Careful"), palette["attention"].get<std::string>() + "ff");
  EXPECT_EQ(Frame(v).texts("co-Plan.md:1"), (Strings{"✕", "Broken"}));
  EXPECT_EQ(color_of("Broken"), palette["error"].get<std::string>() + "ff") << "bad is the danger colour";
}

TEST_F(VaultViewTest, CalloutsNestedPastSixteenAreDrawnFlat) {
  std::string text;
  // Level d starts with d signs, so each line opens one callout inside the one before it, down to
  // 20.
  for (int d = 1; d <= 20; d++) text += std::string(std::size_t(d), '>') + " [!note] Level " + std::to_string(d) + "\n";
  write_file(vault() / "Deep.md", text);
  View v(home(), bin(), {"--root", vault().string(), "--note", "Deep"});
  Frame f(v);
  EXPECT_TRUE(f.shows("Level 20"));
  // A callout's id grows by one ".0" for each level. Sixteen zeros name the deepest callout that
  // still has a box; the text of level 20 is shown all the same.
  EXPECT_TRUE(f.has("co-Deep.md:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"));
  EXPECT_FALSE(f.has("co-Deep.md:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0")) << "the seventeenth level has no box";
}

TEST_F(VaultViewTest, EmbedsSayWhatIsMissingAndNeverWaitOnAPipe) {
  write_file(vault() / "Other.md", "# Top\n\nbody of other\n");
  write_file(vault() / "Plan.md", "![[missing]]\n\n![[Plan#Nope]]\n\n![[Other]]\n\n![[pipe]]\n");
  // Opening a pipe for reading waits until something opens it for writing, which does not happen
  // here. A view that read this note would hang, and its command would run into the deadline of
  // run().
  ASSERT_EQ(::mkfifo((vault() / "pipe.md").c_str(), 0600), 0);
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  Frame f(v);
  EXPECT_TRUE(f.shows("No note or file “missing”."));
  // The number in the id is the block's place in the note: 0 is the missing note, 1 the missing
  // heading, 2 the note that can be embedded and 3 the pipe.
  EXPECT_EQ(f.texts("em-Plan.md-1"), Strings{"↳ Plan › Nope"});
  EXPECT_TRUE(f.shows("No heading “Nope” in it."));
  EXPECT_TRUE(f.shows("body of other"));
  EXPECT_TRUE(f.has("em-Plan.md-2"));
  EXPECT_TRUE(f.has("em-Plan.md-3")) << "a pipe named like a note is a note of the index";

  v.run("click em-Plan.md-2");
  EXPECT_EQ(tab_paths(v.state()), Strings{"Other.md"}) << "the header follows the link";
}

TEST_F(VaultViewTest, TheSwitcherSitsNinetyDownAndTheNoticeTwelveInside) {
  write_file(vault() / "a" / "Plan.md", "p\n");
  View v(home(), bin(), {"--size", "1100x700", "--root", vault().string()});
  v.run("call open_switcher");
  Frame f(v);
  Box box = f.box("switcher");
  EXPECT_EQ(box.w, 560);
  EXPECT_EQ(box.y, 90);
  // Centred in the window: (1100 - 560) / 2 leaves 270 on either side.
  EXPECT_EQ(box.x, (1100 - 560) / 2);
  EXPECT_EQ(f.texts("pick-0"), (Strings{"Plan", "a"}));

  v.run("input switcher Ideas");
  Frame none(v);
  EXPECT_TRUE(none.shows("Enter to create “Ideas”"));
  EXPECT_FALSE(none.has("pick-0"));
  v.run("click switcher");
  EXPECT_FALSE(v.state()["switcher"].is_null()) << "a click inside the box keeps it open";
  // The area around the box closes the switcher. The click inside, just before, must not reach it,
  // or the box could not be used with the mouse.
  v.run("click switcher-bg");
  EXPECT_TRUE(v.state()["switcher"].is_null());

  v.run("call open_switcher");
  v.run("click pick-0 ctrl");
  json s = v.state();
  EXPECT_TRUE(s["switcher"].is_null());
  EXPECT_EQ(tab_paths(s), Strings{"a/Plan.md"});
  EXPECT_EQ(s["focus"], "view");

  v.run("call open_note gone.md");
  Box note = Frame(v).box("note");
  // The notice sits in the lower right corner, so its right edge is at 1088 and its bottom at 688.
  EXPECT_EQ(note.right(), 1100 - 12);
  EXPECT_EQ(note.bottom(), 700 - 12);
}

TEST(HashText, IsSipHashOneThreeWithZeroKeysOverTheTextAndOneFFByte) {
  // Seen from another implementation of the standard hash.
  struct Case {
    std::string text;
    std::uint64_t hash;
  };
  // The hash works on words of eight bytes. Eight letters fill one word exactly and push the added
  // byte into the next; the thirteen bytes of the last text leave a part of a word. That text is
  // also the paragraph of the reader test, whose element id ends in this same hash.
  for (const Case& c : {Case{"", 0x30406ea523c53defull}, Case{"abcdefgh", 0x5cd7657fa7f96c16ull},
                        Case{"Some *text*.\n", 0xddd09e395294ee5eull}})
    EXPECT_EQ(varlith::hash_text(c.text), c.hash) << c.text;
}

namespace {

// The links, tags and styled parts of one text block, with the bounds they were drawn at. A
// failure gives an empty list, so callers assert the size before they index it.
json spans_of(View& v, const std::string& id) {
  for (auto& j : v.run("spans " + id))
    if (j.contains("spans")) return j["spans"];
  ADD_FAILURE() << "no spans of " << id;
  return json::array();
}

// The middle of a span's drawn bounds.
std::string middle(const json& span) {
  // Written as "x y", the form in which "press" and "release" take a point. The middle is used so
  // that rounding at a span's edge cannot put the pointer on its neighbour.
  const json& b = span["bounds"];
  return std::to_string(b[0].get<float>() + b[2].get<float>() / 2) + " " +
         std::to_string(b[1].get<float>() + b[3].get<float>() / 2);
}

}  // namespace

TEST_F(VaultViewTest, ReaderLinksAndTagsRunOnlyWhenPressedAndReleasedOnOneSpan) {
  write_file(vault() / "a.md", "a\n");
  write_file(vault() / "b.md", "b\n");
  write_file(vault() / "Plan.md",
             "## [[a]] and [[b]]\n\n## see #project\n\n## **bold [[a]]** [[gone]] [site](https://example.com/x)\n\n"
             "## [[gone]]\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  json links = spans_of(v, "rt-Plan.md-0h");
  ASSERT_EQ(links.size(), 2u) << links;
  EXPECT_EQ(links[0]["kind"], "WikiLink");

  // Pressing on one link and letting go on another must do nothing, in both directions, so that a
  // drag across the text does not open a note.
  v.run("press " + middle(links[0]));
  v.run("release " + middle(links[1]));
  EXPECT_EQ(tab_paths(v.state()), Strings{"Plan.md"}) << "pressed on one link, released on another";
  v.run("press " + middle(links[1]));
  v.run("release " + middle(links[0]));
  EXPECT_EQ(tab_paths(v.state()), Strings{"Plan.md"});

  json mixed = spans_of(v, "rt-Plan.md-2h");
  Strings kinds;
  for (auto& s : mixed) kinds.push_back(s["kind"]);
  // Bold over the link inside it: the link's bytes carry both spans.
  EXPECT_EQ(kinds, (Strings{"Bold", "WikiLink", "Bold", "WikiLink", "Hyperlink"})) << mixed;
  json palette;
  for (auto& j : v.run("palette"))
    if (j.contains("palette")) palette = j["palette"];
  std::string accent = palette["accent"];
  json elements;
  for (auto& j : v.run("dump"))
    if (j.contains("elements")) elements = j["elements"];
  auto first_byte = [&](const std::string& text) {
    for (auto& e : elements)
      if (e.value("text", "") == text) return e;
    ADD_FAILURE() << "no text " << text;
    return json::object();
  };
  EXPECT_EQ(first_byte("a and b")["color"], accent + "ff") << "a link that resolves";
  // Opacity is written as two hex digits: 66 is 102 of 255, which is 40 %. For the link to nothing
  // further down, 8c is 140 of 255, about 55 %.
  EXPECT_EQ(first_byte("a and b")["underline"], accent + "66") << "underlined in the accent at 40 %";
  EXPECT_EQ(first_byte("bold a gone site")["weight"], 700);
  EXPECT_EQ(first_byte("gone")["color"], accent + "8c") << "a link to nothing keeps 55 % of its opacity";
  // Number 4 is the last of the five spans, the hyperlink. It goes out through the same opener as
  // files do, so its address lands in the log.
  v.run("press " + middle(mixed[4]));
  v.run("release " + middle(mixed[4]));
  desk_test::soon([&] { return !opened().empty(); });
  EXPECT_EQ(opened(), "https://example.com/x\n") << "a hyperlink goes to the one opener";

  json tag = spans_of(v, "rt-Plan.md-1h");
  ASSERT_EQ(tag.size(), 1u);
  EXPECT_EQ(tag[0]["kind"], "Tag");
  v.run("press " + middle(tag[0]));
  v.run("release " + middle(tag[0]));
  // A tag does not open a note: it switches the left column to the search and fills in a query for
  // that tag.
  json s = v.state();
  EXPECT_EQ(s["mode"], "search");
  EXPECT_EQ(s["search"]["text"], "tag:project");

  v.run("press " + middle(links[0]));
  v.run("release " + middle(links[0]));
  EXPECT_EQ(tab_paths(v.state()), Strings{"a.md"}) << "a click on one link follows it";

  // With Control held the link opens in a tab of its own.
  View again(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  // This is a new process with a frame of its own, so the bounds are read again instead of being
  // taken from the first view.
  links = spans_of(again, "rt-Plan.md-0h");
  ASSERT_EQ(links.size(), 2u) << links;
  again.run("press " + middle(links[1]) + " ctrl");
  again.run("release " + middle(links[1]) + " ctrl");
  EXPECT_EQ(tab_paths(again.state()), (Strings{"Plan.md", "b.md"})) << "a Control click opens a new tab";
}

namespace {

// Frames until the element shows, as a picture's job ends on its own thread.
bool shows_soon(View& v, const std::string& id) {
  // Up to 100 rounds with 20 ms of real time between them, about two seconds in all. Advancing by
  // 0 gives the view a turn to take in the finished job without moving its clock, so no timer
  // comes due through the waiting.
  for (int i = 0; i < 100; i++) {
    if (Frame(v).has(id)) return true;
    std::this_thread::sleep_for(20ms);
    v.run("advance 0");
  }
  return false;
}

// Counts the pixels of exactly this colour, without looking at the opacity. Blended pixels at an
// edge do not count, so callers allow some room in the number they expect.
std::size_t pixels_of(const ui::Image& im, std::array<std::uint8_t, 3> rgb) {
  std::size_t n = 0;
  for (int y = 0; y < im.h; y++)
    for (int x = 0; x < im.w; x++) {
      const std::uint8_t* p = im.at(x, y);
      n += p[0] == rgb[0] && p[1] == rgb[1] && p[2] == rgb[2];
    }
  return n;
}

}  // namespace

// SVG drawings as drawing programs write them: a doctype with its own
// entities, a size in percent with a view box, a drawing far larger than a
// picture may be (drawn smaller), and one the renderer cannot read, which
// names itself and says why.
TEST_F(VaultViewTest, EverySvgThatReadsIsDrawn) {
  // Also closes the svg element, so each drawing below is an opening tag of its own with this at
  // the end.
  const std::string rect = R"(<rect width="100%" height="100%" fill="#00ff00"/></svg>)";
  fs::create_directories(vault());
  write_file(vault() / "doctype.svg",
             "<?xml version=\"1.0\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
             "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" [\n<!ENTITY ns_svg \"http://www.w3.org/2000/svg\">\n"
             "<!ENTITY ns_xlink \"http://www.w3.org/1999/xlink\">\n]>\n"
             R"(<svg xmlns="&ns_svg;" xmlns:xlink="&ns_xlink;" width="30" height="20">)" + rect);
  // Percentages say nothing about size by themselves; the view box is what gives this drawing its
  // proportions.
  write_file(vault() / "percent.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="100%" height="100%" viewBox="0 0 60 30">)" + rect);
  // The comment puts more than 8000 bytes before the svg element, so a look at just the beginning
  // of the file would not find out that it is a drawing.
  write_file(vault() / "comment.svg", "<!--" + std::string(8000, 'c') + " -->\n" +
                                          R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)" + rect);
  write_file(vault() / "vast.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="10000">)" + rect);
  // The group is not closed, so this is not well-formed XML. It must leave a line with its name
  // and the reason, and the four drawings before it must still appear.
  write_file(vault() / "broken.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><g></svg>)");
  write_file(vault() / "Plan.md", "![[doctype.svg]]\n\n![[percent.svg]]\n\n![[comment.svg]]\n\n![[vast.svg]]\n\n![[broken.svg]]\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  for (int i = 0; i < 4; i++) EXPECT_TRUE(shows_soon(v, "pic-Plan.md-" + std::to_string(i))) << "embed " << i;
  Frame f(v);
  EXPECT_EQ(f.box("pic-Plan.md-0").h, 20);
  EXPECT_EQ(f.box("pic-Plan.md-2").h, 16);
  Box vast = f.box("pic-Plan.md-3");
  // The source is 20000 by 10000, so whatever size it is reduced to, its height must be half its
  // width, give or take a pixel.
  EXPECT_NEAR(vast.h, vast.w / 2, 1) << "a drawing past the largest picture keeps its proportions";
  EXPECT_TRUE(f.shows("↳ broken.svg"));
  bool why = false;
  // The reason arrives when the job for the picture has ended, which may be after the four others
  // are shown, so frames are taken until it appears.
  for (int i = 0; i < 100 && !why; i++) {
    for (auto& j : v.run("dump"))
      if (j.contains("elements"))
        for (auto& e : j["elements"])
          if (e.contains("text") && e["text"].get<std::string>().starts_with("Not drawn: svg: ")) why = true;
    if (!why) std::this_thread::sleep_for(20ms), v.run("advance 0");
  }
  EXPECT_TRUE(why) << "the line under the name says why the drawing is not shown";
}

TEST_F(VaultViewTest, PicturesAreDrawnFromRegularFilesOfBoundedSize) {
  ui::Image red{40, 20, {}};
  // Four bytes per pixel, opaque red, 800 pixels in all. The count in the screenshot below is
  // measured against that.
  for (int i = 0; i < 40 * 20; i++) red.rgba.insert(red.rgba.end(), {255, 0, 0, 255});
  fs::create_directories(vault());
  ASSERT_TRUE(ui::write_png((vault() / "photo.PNG").string(), red));
  ui::Image wide{1000, 10, {}};
  for (int i = 0; i < 1000 * 10; i++) wide.rgba.insert(wide.rgba.end(), {0, 0, 255, 255});
  ASSERT_TRUE(ui::write_png((vault() / "wide.png").string(), wide));
  ASSERT_EQ(::mkfifo((vault() / "pipe.png").c_str(), 0600), 0);
  // Larger than a picture may be: a line names it.
  write_file(vault() / "huge.png", std::string(16u << 20, 'x') + "x");
  // The embeds are numbered in this order, so the two real pictures are 0 and 3, and the pipe and
  // the oversized file between them have no picture.
  write_file(vault() / "Plan.md", "![[photo.PNG]]\n\n![[pipe.png]]\n\n![[huge.png]]\n\n![[wide.png]]\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "Plan"});
  ASSERT_TRUE(shows_soon(v, "pic-Plan.md-0"));
  ASSERT_TRUE(shows_soon(v, "pic-Plan.md-3"));
  Frame f(v);
  EXPECT_EQ(f.box("pic-Plan.md-0").h, 20) << "a picture narrower than its box keeps its size";
  Box box = f.box("pic-Plan.md-3");
  EXPECT_LT(box.w, 1000);
  EXPECT_NEAR(box.h, 10 * box.w / 1000, 0.01) << "a wider one is drawn at the box's width";
  EXPECT_TRUE(f.shows("↳ pipe.png")) << "a pipe named like a picture is never opened for reading";
  EXPECT_TRUE(f.shows("↳ huge.png"));
  fs::path shot = dir / "shot.png";
  v.run("shot " + shot.string());
  auto image = ui::read_png(shot.string());
  ASSERT_TRUE(image) << image.error().message();
  // Well below the 800 red pixels of the source, to leave room for blended edges, but far more
  // than a stray mark could give.
  EXPECT_GE(pixels_of(*image, {255, 0, 0}), 500u);
  // The height after scaling is a fraction, so one row more or less is allowed. A box 600 wide
  // would be 6 high, for instance, and from 3000 to 4200 blue pixels would pass.
  EXPECT_LE(pixels_of(*image, {0, 0, 255}), std::size_t(box.w * (box.h + 1)));
  EXPECT_GE(pixels_of(*image, {0, 0, 255}), std::size_t(box.w * (box.h - 1)));
}

TEST_F(VaultViewTest, TheRightColumnOutlinesTheNoteAndListsItsLinksAndTags) {
  write_file(vault() / "Plan.md", "# One\n\n## Two\n\n###### Six\n\n[[Nowhere]] and [[Nowhere]] and [[b]] #proj/x\n");
  write_file(vault() / "b.md", "see [[Plan]] first\n");
  View v(home(), bin(), {"--size", "1100x700", "--root", vault().string(), "--note", "Plan"});
  Frame f(v);
  // Where the column's text begins, measured from its left edge. The outline is compared with
  // this, so that just the indent is tested.
  float edge = f.box("right").x + 1 + 12;
  EXPECT_EQ(f.text_box("out-0", "One").x - edge, 0);
  EXPECT_EQ(f.text_box("out-1", "Two").x - edge, 10);
  // A heading moves in by 10 for each level below the first: level 2 by 10 and level 6 by 50. The
  // step goes by the heading's own level, not by its place after "Two".
  EXPECT_EQ(f.text_box("out-2", "Six").x - edge, 50);
  // Outgoing counts links, not targets: the link to Nowhere is written twice and takes two of the
  // three rows.
  for (const char* head : {"OUTLINE", "BACKLINKS · 1", "OUTGOING · 3", "TAGS"}) EXPECT_TRUE(f.shows(head)) << head;
  EXPECT_EQ(f.texts("bl-0"), (Strings{"b", "see [[Plan]] first"}));
  EXPECT_EQ(f.texts("ol-0"), Strings{"Nowhere (new)"});
  EXPECT_EQ(f.texts("ol-1"), Strings{"Nowhere (new)"});
  EXPECT_EQ(f.texts("ol-2"), Strings{"b"});
  EXPECT_EQ(f.texts("tg-0"), Strings{"#proj/x"});

  json palette;
  for (auto& j : v.run("palette"))
    if (j.contains("palette")) palette = j["palette"];
  json elements;
  for (auto& j : v.run("dump"))
    if (j.contains("elements")) elements = j["elements"];
  auto color_under = [&](const std::string& id) {
    for (auto& e : elements)
      if (e.contains("text") && e["path"].get<std::string>().ends_with("/" + id)) return e["color"].get<std::string>();
    return std::string();
  };
  // The link to a note that does not exist is drawn muted, the one that resolves in the normal
  // text colour.
  EXPECT_EQ(color_under("ol-0"), palette["muted_text"].get<std::string>() + "ff");
  EXPECT_EQ(color_under("ol-2"), palette["text"].get<std::string>() + "ff");

  // A change on disk shows once the poll has taken it into the vault.
  write_file(vault() / "b.md", "now [[Plan]] later\n");
  // The file has changed already but the poll has not run, so the column must still show the old
  // line. This proves that drawing works from the vault in memory and does not read the disk.
  EXPECT_EQ(Frame(v).texts("bl-0"), (Strings{"b", "see [[Plan]] first"}));
  v.run("call poll_vault");
  EXPECT_EQ(Frame(v).texts("bl-0"), (Strings{"b", "now [[Plan]] later"}));

  v.run("click tg-0");
  EXPECT_EQ(v.state()["search"]["text"], "tag:proj/x");
  v.run("click ol-2 ctrl");
  EXPECT_EQ(tab_paths(v.state()), (Strings{"Plan.md", "b.md"})) << "Control follows the link in a new tab";
  v.run("click tab-0");
  v.run("click bl-0");
  EXPECT_EQ(v.state()["active"], 1) << "the backlink's note is open already";
  v.run("call open_note :graph new");
  EXPECT_FALSE(Frame(v).shows("OUTLINE")) << "the graph leaves the column empty";
}

TEST_F(VaultViewTest, SearchHitsAreGroupedByNoteAndTagsIndentedByDepth) {
  write_file(vault() / "a.md", "alpha one\nbeta\nalpha two\n");
  write_file(vault() / "alpha" / "c.md", "nothing here\n");
  // Only a/b/c is written in the note; a/b gets a row because it lies on the way to it, and shows
  // a count of 1 as well.
  write_file(vault() / "t.md", "#a #a/b/c #a-b\n");
  View v(home(), bin(), {"--root", vault().string()});
  v.run("click Tags");
  Frame tags(v);
  float left = tags.box("left-body").x;
  struct Row {
    std::string tag, label;
    float x;
  };
  // Each step of depth moves the label by 14, from 12 to 26 to 40, and a row shows just the last
  // part of its tag. The hyphen does not start a level, so a-b stands at 12 like a.
  for (const Row& r : {Row{"a", "#a", 12}, Row{"a/b", "#b", 26}, Row{"a/b/c", "#c", 40}, Row{"a-b", "#a-b", 12}}) {
    EXPECT_EQ(tags.texts("t-" + r.tag), (Strings{r.label, "1"})) << r.tag;
    EXPECT_EQ(tags.text_box("t-" + r.tag, r.label).x - left, r.x) << r.tag;
  }
  // In byte order the hyphen comes before the slash, so a-b is placed between a and its own child
  // a/b.
  EXPECT_LT(tags.box("t-a").y, tags.box("t-a-b").y);
  EXPECT_LT(tags.box("t-a-b").y, tags.box("t-a/b").y) << "tags in byte order";
  v.run("click t-a/b");
  json s = v.state();
  EXPECT_EQ(s["mode"], "search");
  EXPECT_EQ(s["search"]["text"], "tag:a/b");

  v.run("input search alpha");
  Frame f(v);
  EXPECT_TRUE(f.shows("2 notes"));
  // Hits are numbered through the whole result: 0 and 1 are the two lines of a.md, 2 is
  // alpha/c.md, which matches through its folder's name and so has a header but no line.
  EXPECT_EQ(f.texts("sh-0"), Strings{"a"});
  EXPECT_TRUE(f.has("sl-0"));
  EXPECT_TRUE(f.has("sl-1"));
  EXPECT_FALSE(f.has("sh-1")) << "the second hit of a note has no header";
  EXPECT_EQ(f.texts("sh-2"), Strings{"c"});
  EXPECT_FALSE(f.has("sl-2")) << "a whole-note hit has no line";
  v.run("click sl-1 ctrl");
  EXPECT_EQ(tab_paths(v.state()), Strings{"a.md"});
}

TEST_F(VaultViewTest, AtMostThreeHundredHitsAreDrawnAndAVaultWithoutTagsSaysSo) {
  std::string many;
  // One line more than is drawn, so that the last row, number 299, and the missing row 300 can
  // both be checked.
  for (int i = 0; i < 301; i++) many += "alpha\n";
  write_file(vault() / "a.md", many);
  View v(home(), bin(), {"--root", vault().string()});
  v.run("click Tags");
  EXPECT_TRUE(Frame(v).shows("No tags. Write #tag in a note."));
  v.run("click Search");
  v.run("input search alpha");
  EXPECT_TRUE(Frame(v).shows("1 note"));
  // The hits are a list that builds the rows in view: its end a few turns
  // of the wheel down, as it learns the rows' heights.
  for (int i = 0; i < 10 && !Frame(v).has("sl-299"); i++) v.run("wheel hits -100000");
  Frame f(v);
  EXPECT_TRUE(f.has("sl-299"));
  EXPECT_FALSE(f.has("sl-300"));
}

namespace {

struct P2 {
  float x = 0, y = 0;
};

// The layout as the steps read, with the repulsion summed node by node
// rather than pair by pair: another legitimate order of the same sums.
std::vector<P2> reference_layout(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges,
                                 int iterations) {
  std::vector<P2> p(n);
  for (std::size_t i = 0; i < n; i++) {
    // The start is a spiral that depends on nothing but the node's number: node 0 lies at (30, 0),
    // and each further one is turned by a fixed angle and set a little farther out. With no chance
    // involved, two programs can be compared.
    float r = 30.f * std::sqrt(float(i) + 1.f), a = float(i) * 2.399963f;
    p[i] = {r * std::cos(a), r * std::sin(a)};
  }
  // The farthest a node may move in one round. It shrinks by 3 % each time and reaches its floor
  // of 1 after about 144 rounds, so in the last part of 200 rounds the nodes just settle.
  float t = 80;
  for (int it = 0; it < iterations; it++) {
    // Forces are summed completely before a node is moved, so that a round sees one set of
    // positions and the order of the nodes affects nothing but rounding.
    std::vector<P2> d(n);
    for (std::size_t i = 0; i < n; i++)
      for (std::size_t j = 0; j < n; j++) {
        if (i == j) continue;
        float dx = p[i].x - p[j].x, dy = p[i].y - p[j].y;
        // Pushes with 3600 divided by the distance. The lower limit keeps two nodes in nearly the
        // same place from dividing by zero.
        float f = 3600.f / std::max(dx * dx + dy * dy, 0.01f);
        d[i].x += dx * f;
        d[i].y += dy * f;
      }
    for (auto [a, b] : edges) {
      float dx = p[a].x - p[b].x, dy = p[a].y - p[b].y;
      // A link pulls with the square of the distance over 60. At a distance of 60 the pull is 60
      // and the push above is 3600 / 60, also 60, so two linked nodes tend to that distance.
      float k = std::max(std::sqrt(dx * dx + dy * dy), 0.1f) / 60.f;
      d[a].x -= dx * k, d[a].y -= dy * k, d[b].x += dx * k, d[b].y += dy * k;
    }
    for (std::size_t i = 0; i < n; i++) {
      // A weak pull towards the origin, 5 % of the distance. Without it a note with no links would
      // be pushed outwards round after round.
      d[i].x -= p[i].x * 0.05f, d[i].y -= p[i].y * 0.05f;
      // The length is needed to turn the force into a direction, and the limit guards the division
      // when the forces cancel out.
      float l = std::max(std::hypot(d[i].x, d[i].y), 0.01f);
      p[i].x += d[i].x / l * std::min(l, t);
      p[i].y += d[i].y / l * std::min(l, t);
    }
    t = std::max(t * 0.97f, 1.f);
  }
  return p;
}

json graph_of(View& v) {
  for (auto& j : v.run("graph"))
    if (j.contains("graph")) return j["graph"];
  ADD_FAILURE() << "no graph";
  return json::object();
}

}  // namespace

TEST_F(VaultViewTest, TheGraphLaysOutNotesByTheirLinksAndOpensThemOnAClick) {
  write_file(vault() / "a.md", "[[b]] [[c]]\n");
  write_file(vault() / "b.md", "[[a]]\n");
  write_file(vault() / "c.md", "c\n");
  write_file(vault() / "d.md", "alone\n");
  write_file(vault() / "e.md", "[[a]]\n");
  View v(home(), bin(), {"--root", vault().string(), "--note", "b", "--graph"});
  json g = graph_of(v);
  EXPECT_EQ(g["nodes"], (Strings{"a.md", "b.md", "c.md", "d.md", "e.md"}));
  EXPECT_EQ(g["iterations"], 200);
  // Degrees count link ends, in both directions. Four links are written: a to b, a to c, b to a
  // and e to a. So a has four ends, b two, c and e one each, and d none.
  EXPECT_EQ(g["degrees"], (std::vector<int>{4, 2, 1, 0, 1}));
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (auto& e : g["edges"]) edges.emplace_back(e[0], e[1]);
  // Computed from the edges the view itself reports, so this compares the layout and not the
  // reading of links. Summing floats in another order gives slightly different results, hence the
  // tolerance of 1.
  auto want = reference_layout(5, edges, 200);
  for (std::size_t i = 0; i < 5; i++) {
    EXPECT_NEAR(g["positions"][i][0].get<float>(), want[i].x, 1) << i;
    EXPECT_NEAR(g["positions"][i][1].get<float>(), want[i].y, 1) << i;
  }

  // Placed by the fit of the canvas's size, a frame after it was first laid out.
  v.run("advance 0");
  Frame f(v);
  Box graph = f.box("graph");
  float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
  for (auto& p : g["positions"]) {
    min_x = std::min(min_x, p[0].get<float>()), max_x = std::max(max_x, p[0].get<float>());
    min_y = std::min(min_y, p[1].get<float>()), max_y = std::max(max_y, p[1].get<float>());
  }
  // The drawing keeps 60 free on each side, which is the 120, and takes the smaller of the two
  // scales so that both directions fit. The limit of 1 below the fraction serves a single node,
  // whose extent is zero.
  float scale = std::clamp(std::min((graph.w - 120) / std::max(max_x - min_x, 1.f),
                                    (graph.h - 120) / std::max(max_y - min_y, 1.f)),
                           0.05f, 3.f);
  for (std::size_t i = 0; i < 5; i++) {
    // The middle of the layout is put in the middle of the canvas; the node's element begins 70 to
    // the left of its point.
    float sx = (g["positions"][i][0].get<float>() - (min_x + max_x) / 2) * scale + graph.w / 2;
    EXPECT_NEAR(f.box("gn-" + std::to_string(i)).x - graph.x, sx - 70, 0.01) << i;
  }
  EXPECT_EQ(f.texts("gn-3"), Strings{"d"});
  // Laid out and drawn, the open graph is still: its polls of an unchanged
  // vault draw nothing.
  json before = v.state();
  v.run("advance 10000");
  json after = v.state();
  EXPECT_EQ(after["frames"], before["frames"]);
  EXPECT_EQ(after["builds"], before["builds"]);
  v.run("click gn-2 ctrl");
  EXPECT_EQ(tab_paths(v.state()), (Strings{"b.md", ":graph", "c.md"}));

  // A save raises the revision: the graph is laid out again.
  v.run("call activate 0");
  v.run("edit [[c]]");
  v.run("call save_tab_text b.md");
  v.run("call activate 1");
  // With b now linking to c instead of a, the links are a to b, a to c, b to c and e to a: a drops
  // to three ends and c rises to two.
  EXPECT_EQ(graph_of(v)["degrees"], (std::vector<int>{3, 2, 2, 0, 1}));
}

TEST_F(VaultViewTest, TheGraphOfAnEmptyVaultHasNoNodesAndOfTwoThousandAndOneFortyRounds) {
  fs::create_directories(vault("empty"));
  {
    View v(home(), bin(), {"--root", vault("empty").string(), "--graph"});
    json g = graph_of(v);
    EXPECT_TRUE(g["nodes"].empty());
    EXPECT_EQ(g["iterations"], 0);
    EXPECT_FALSE(Frame(v).has("gn-0"));
  }
  // The numbers are padded to four digits so that the order by name is the order by number, and
  // node 5 is n0005.
  for (int i = 0; i < 2001; i++) write_file(vault() / fmt::format("n{:04}.md", i), "x\n");
  // Past 300 notes only a node with four link ends or more has its label.
  write_file(vault() / "n0000.md", "[[n0001]] [[n0002]] [[n0003]] [[n0004]]\n");
  write_file(vault() / "n0005.md", "[[n0006]] [[n0007]] [[n0008]]\n");
  View v(home(), bin(), {"--root", vault().string(), "--graph"});
  json g = graph_of(v);
  EXPECT_EQ(g["nodes"].size(), 2001u);
  EXPECT_EQ(g["iterations"], 40);
  v.run("advance 0");
  Frame f(v);
  EXPECT_EQ(f.texts("gn-0"), Strings{"n0000"});
  // n0005 has three link ends, one short of a label, while n0000 has four. The last check shows
  // that a node without a label still has its element.
  EXPECT_TRUE(f.texts("gn-5").empty());
  EXPECT_TRUE(f.has("gn-2000"));
}

TEST_F(VaultViewTest, TheLeftColumnIsDrawnInThePanelColourWithTheBorderBesideIt) {
  write_file(vault() / "Plan.md", "p\n");
  View v(home(), bin(), {"--size", "1100x700", "--root", vault().string(), "--note", "Plan"});
  json palette;
  for (auto& j : v.run("palette"))
    if (j.contains("palette")) palette = j["palette"];
  fs::path shot = dir / "frame.png";
  v.run("shot " + shot.string());
  auto image = ui::read_png(shot.string());
  ASSERT_TRUE(image) << image.error().message();
  auto hex_at = [&](int x, int y) {
    // The points are given in the window's own units and scaled to the picture, which may have
    // been taken with more pixels than 1100 by 700.
    const std::uint8_t* p = image->at(x * image->w / 1100, y * image->h / 700);
    return fmt::format("#{:02x}{:02x}{:02x}", p[0], p[1], p[2]);
  };
  EXPECT_EQ(hex_at(130, 400), palette["panel"]);
  // The column is 260 wide and its line is the last unit inside it, so the line is at 259.
  EXPECT_EQ(hex_at(259, 400), palette["border"]) << "the column's right line";
  EXPECT_EQ(hex_at(600, 600), palette["background"]);
}

namespace {

// Notes made to stall or exhaust the reader, each opened under a memory
// limit: the view stays alive, answers, and draws what it can.
TEST_F(VaultViewTest, HostileNotesAreDrawnInBoundedMemoryAndTime) {
  std::string links;
  // 20000 links to notes that do not exist, in a single paragraph, so the cost lies in the number
  // of spans and not in the bytes.
  for (int i = 0; i < 20000; i++) links += fmt::format("[[n{}]] ", i);
  std::string table = "|";
  for (int i = 0; i < 2000; i++) table += fmt::format(" c{} |", i);
  table += "\n|";
  for (int i = 0; i < 2000; i++) table += "---|";
  table += "\n|";
  for (int i = 0; i < 2000; i++) table += fmt::format(" v{} |", i);
  std::string big;
  while (big.size() < (2u << 20)) big += "an ordinary line of a very large note\n";
  std::string embeds;
  // Drawn in full, 500 copies of a note of 2 MiB would be about 1000 MiB of text alone, so the
  // view has to stop early and say that there is more.
  for (int i = 0; i < 500; i++) embeds += "![[Big]]\n\n";
  write_file(vault() / "Big.md", big);
  write_file(vault() / "Links.md", links + "\n");
  write_file(vault() / "Word.md", std::string(200u << 10, 'w') + "\n");
  write_file(vault() / "Table.md", table + "\n");
  write_file(vault() / "Embeds.md", embeds);
  struct Case {
    // The text to wait for. An empty one means that just the answers, their time and the memory
    // limit are checked for that note.
    std::string note, shown;
  };
  // A long note is parsed in a job and drawn a piece at a time from its
  // start: the links' first pieces are what is shown of it.
  for (const Case& c : {Case{"Links", "n0"}, Case{"Word", ""}, Case{"Table", ""},
                        Case{"Big", fmt::format("This note is {} bytes, past 1048576 bytes: shown as plain text.", big.size())},
                        Case{"Embeds", "… more not shown"}}) {
    SCOPED_TRACE(c.note);
    View v(home(), bin(), {"--root", vault().string(), "--note", c.note}, 1500);
    // The order matters: a first drawing, a state to show that the view still answers, then a page
    // down and another drawing, which has to build rows that were not in view before.
    for (const char* cmd : {"dump", "state", "key pagedown", "dump"}) {
      auto started = std::chrono::steady_clock::now();
      auto lines = v.run(cmd);
      // Generous for a loaded machine; the faults took minutes or ended the process.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << cmd;
      if (std::string(cmd) == "state") {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0]["state"]["tabs"][0]["path"], c.note + ".md");
      }
    }
    if (!c.shown.empty()) {
      bool shown = false;
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!shown && std::chrono::steady_clock::now() < deadline) {
        // Looks for a part of a text, unlike Frame::shows, because a long note is drawn in pieces
        // and the first link stands inside a longer text.
        for (auto& j : v.run("dump"))
          for (auto& e : j.value("elements", json::array()))
            if (e.value("text", "").find(c.shown) != std::string::npos) shown = true;
        if (!shown) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(shown) << c.shown;
    }
  }
}

}  // namespace

// Beside an open sidebar the view may have 200 px: the files column gives
// up its 260 rather than push its own "+" past the window's edge, and
// takes them again where they fit.
TEST_F(VaultViewTest, TheFilesColumnShrinksToANarrowWindowAndKeepsItsWidthWhereItFits) {
  write_file(vault() / "notes" / "Plan.md", "# Plan\n");
  View v(home(), bin(), {"--size", "200x500", "--root", vault().string(), "--note", "notes/Plan"});
  {
    Frame f(v);
    EXPECT_LE(f.box("new-note").right(), 200);
    EXPECT_LE(f.box("left-body").right(), 200);
    EXPECT_LE(f.box("vault-name").right(), 200);
    // Shrinking must not go so far that the column disappears: it still has to fill most of the
    // 200.
    EXPECT_GT(f.box("left-body").w, 150);
  }
  v.run("resize 900 700");
  Frame f(v);
  EXPECT_NEAR(f.box("left-body").w, 260, 1);
  // Measured against the right end of the column at its full 260, so the button has moved back out
  // with it.
  EXPECT_NEAR(f.box("new-note").right(), 260, 10);
}
