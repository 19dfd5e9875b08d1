// The loop's key handling, modes and page stack, and the : line, on an app
// with no terminal.

#include "kelm/tui/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/tui/attach.hpp"
#include "kelm/tui/commands.hpp"
#include "kelm/tui/draw.hpp"
#include "kelm/tui/usage_view.hpp"

namespace kelm::tui {
namespace {

// Rows named by their ids; enter pushes a pager of the row.
class ListView : public View {
 public:
  explicit ListView(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::vector<std::string> header() const override { return {"NAME"}; }
  std::vector<Hint> hints() const override { return {{"enter", "open"}}; }
  // Returning false for other keys, or for enter without a row, is what lets the app show its own
  // message on an empty list.
  bool key(App& app, const std::string& key, const Row* row) const override {
    if (key != "enter" || !row) return false;
    auto pg = std::make_shared<Pager>();
    pg->title = "Row";
    pg->lines = {row->id};
    app.push(pagerPage(pg));
    return true;
  }
  std::vector<Row> rows(App&) const override {
    std::vector<Row> out;
    for (const auto& id : ids_) out.push_back(makeRow(id, {id}, ""));
    return out;
  }
  std::string scope() const override { return "all"; }
  std::string title() const override { return "List"; }

 private:
  std::vector<std::string> ids_;
};

// An app driven through onKey alone: no screen is set and the loop is not run, so a test sees just
// what its keys did. The snapshot is empty but present.
struct Fixture {
  App app{1, "token", "work", "/bin/false"};
  Fixture() {
    app.snap = std::make_shared<Snap>();
    // The names serve the filter tests: "ab" occurs in xaby alone, and "Alpha" has a capital to
    // compare without case.
    app.switchTo(std::make_shared<ListView>(std::vector<std::string>{"Alpha", "beta", "xaby", "gamma"}));
  }
  void keys(std::initializer_list<const char*> ks) {
    for (auto k : ks) app.onKey(k);
  }
};

TEST(Keys, QuitAndBack) {
  // Three apps, because nothing sets quit back to false.
  Fixture f;
  f.keys({"q"});
  EXPECT_TRUE(f.app.quit);
  Fixture g;
  g.keys({"enter"});
  ASSERT_EQ(g.app.stack.size(), 2u);
  EXPECT_EQ(g.app.stack.back().pg->lines, std::vector<std::string>{"Alpha"});
  g.keys({"q"});
  EXPECT_FALSE(g.app.quit);
  EXPECT_EQ(g.app.stack.size(), 1u);
  g.keys({"q"});
  EXPECT_TRUE(g.app.quit);
  Fixture c;
  c.keys({"ctrl-c"});
  EXPECT_TRUE(c.app.quit);
}

TEST(Keys, FilterNarrowsAndEscClearsThenPops) {
  Fixture f;
  // Moves the cursor to row 2 first, so that finding it at 0 after filtering proves the reset.
  f.keys({"j", "j"});
  f.keys({"/", "a", "b"});
  EXPECT_EQ(f.app.mode, modeFilter);
  auto rows = f.app.visibleRows(f.app.topPage());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "xaby");
  EXPECT_EQ(f.app.topPage().cursor, 0);
  f.keys({"enter"});
  EXPECT_EQ(f.app.mode, modeNormal);
  EXPECT_EQ(f.app.topPage().filter, "ab");
  // Opening the filter again starts from "ab"; esc inside it clears the filter as well as leaving
  // the mode.
  f.keys({"/", "esc"});
  EXPECT_EQ(f.app.topPage().filter, "");
  f.keys({"/", "A", "L"});
  EXPECT_EQ(f.app.visibleRows(f.app.topPage()).size(), 1u);  // case does not count
  // The first enter keeps the filter and leaves the edit mode; the second opens the one row left.
  f.keys({"enter", "enter"});
  ASSERT_EQ(f.app.stack.size(), 2u);
  // The pager has no filter, so esc pops it. The list below still has "AL", which takes the next
  // esc, and one more page is not popped because it is the last.
  f.keys({"esc"});
  EXPECT_EQ(f.app.stack.size(), 1u);
  EXPECT_EQ(f.app.topPage().filter, "AL");
  f.keys({"esc"});
  EXPECT_EQ(f.app.topPage().filter, "");
  EXPECT_EQ(f.app.stack.size(), 1u);
}

TEST(Keys, MovesHoldTheCursorInTheRows) {
  Fixture f;
  // At this height the body is taller than the four rows, so one page step in either direction
  // runs past the end and is clamped.
  f.app.h = 24;
  f.keys({"k"});
  EXPECT_EQ(f.app.topPage().cursor, 0);
  f.keys({"G"});
  EXPECT_EQ(f.app.topPage().cursor, 3);
  EXPECT_EQ(f.app.topPage().sel, "gamma");
  f.keys({"pgup"});
  EXPECT_EQ(f.app.topPage().cursor, 0);
  f.keys({"ctrl-f"});
  EXPECT_EQ(f.app.topPage().cursor, 3);
  f.app.cursorTo("beta");
  EXPECT_EQ(f.app.topPage().cursor, 1);
  // With no rows the view gets a null row and declines enter, and the app answers with a plain
  // message, not a failure.
  f.app.switchTo(std::make_shared<ListView>(std::vector<std::string>{}));
  f.keys({"enter"});
  EXPECT_EQ(f.app.flash, "nothing here");
  EXPECT_FALSE(f.app.bad);
}

TEST(Keys, ViewKeysReplaceTheStack) {
  Fixture f;
  // The stack is now the list, the row's pager and the help, so the view key below is pressed on a
  // pager.
  f.keys({"enter", "?"});
  ASSERT_EQ(f.app.stack.size(), 3u);
  f.keys({"5"});
  ASSERT_EQ(f.app.stack.size(), 1u);
  EXPECT_EQ(f.app.topPage().v->title(), "Usage");
  f.keys({"6"});
  EXPECT_EQ(f.app.topPage().v->title(), "Top");
  f.keys({"8"});
  EXPECT_EQ(f.app.topPage().v->title(), "CI");
}

TEST(Keys, PagerFollowsAtItsEnd) {
  Fixture f;
  f.app.h = 24;
  auto pg = std::make_shared<Pager>();
  for (int i = 0; i < 40; ++i) pg->lines.push_back(std::to_string(i));
  f.app.push(pagerPage(pg));
  int r = bodyRows(f.app);
  f.keys({"G"});
  // G puts top at 40, past the end, and the clamp brings it to the last full page.
  EXPECT_EQ(pg->top, 40 - r);
  EXPECT_TRUE(pg->follow);
  // One line up is no longer the bottom, so following stops at once.
  f.keys({"k"});
  EXPECT_FALSE(pg->follow);
  // Three page steps overshoot from one line above the bottom; landing on it turns following on
  // again.
  f.keys({" ", " ", " "});
  EXPECT_EQ(pg->top, 40 - r);
  EXPECT_TRUE(pg->follow);
  f.keys({"g"});
  EXPECT_EQ(pg->top, 0);
  f.keys({"/"});  // no filter on a pager
  EXPECT_EQ(f.app.mode, modeNormal);
}

TEST(Keys, ConfirmAndEditing) {
  Fixture f;
  int ran = 0;
  // Just y and Y run the action, which makes two runs. The other three cancel, and as esc comes
  // last its message is the one left.
  for (const char* k : {"y", "Y", "n", "enter", "esc"}) {
    // Asked anew for each key, since answering takes the stored action away.
    f.app.confirm("kill it", [&] { ++ran; });
    f.keys({k});
    EXPECT_EQ(f.app.mode, modeNormal);
  }
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(f.app.flash, "cancelled");
  EXPECT_FALSE(f.app.bad);

  f.keys({":"});
  f.app.input = "doc ls  ";
  // The two trailing spaces go first, then "ls"; the space after "doc" stays. The second ctrl-w
  // removes that space and the word, finds no space left and empties the line.
  f.keys({"ctrl-w"});
  EXPECT_EQ(f.app.input, "doc ");
  f.keys({"ctrl-w"});
  EXPECT_EQ(f.app.input, "");
  // é is two bytes, so a single backspace leaving "n" shows that whole characters are erased.
  f.keys({"n", "é", "backspace"});
  EXPECT_EQ(f.app.input, "n");
  // Keys with names are not text and leave the line alone.
  f.keys({"up", "delete", "ctrl-d"});
  EXPECT_EQ(f.app.input, "n");
  f.keys({"ctrl-u"});
  EXPECT_EQ(f.app.input, "");
  f.keys({"w", "h", "o", "a", "tab"});
  EXPECT_EQ(f.app.input, "whoami ");
  f.keys({"esc"});
  EXPECT_EQ(f.app.mode, modeNormal);

  std::string answer;
  // Sets the fields by hand in place of prompt(), to check that a space is typed as text and that
  // submit gets the line unchanged.
  f.app.mode = modePrompt;
  f.app.label = "name";
  f.app.input.clear();
  f.app.submit = [&](const std::string& s) { answer = s; };
  f.keys({"a", " ", "b", "enter"});
  EXPECT_EQ(answer, "a b");
}

TEST(Commands, WordsAndCompletion) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitWords("worker read \"a b\""), (V{"worker", "read", "a b"}));
  // An empty pair of quotes still makes a word.
  EXPECT_EQ(splitWords("worker read ''"), (V{"worker", "read", ""}));
  EXPECT_EQ(splitWords("  a   b  "), (V{"a", "b"}));
  // Inside one kind of quote the other kind is an ordinary character.
  EXPECT_EQ(splitWords("say \"it's\" 'x\"y"), (V{"say", "it's", "x\"y"}));
  // Quotes do not end a word: a, "b c" and d join into one.
  EXPECT_EQ(splitWords("a'b c'd"), (V{"ab cd"}));
  EXPECT_EQ(complete("us"), "us");
  // A finished word gets a space after it, ready for the next. A line that already has a second
  // word, or that matches nothing, comes back as it was.
  EXPECT_EQ(complete("whoa"), "whoami ");
  EXPECT_EQ(complete("doc ls"), "doc ls");
  EXPECT_EQ(complete("zz"), "zz");
  EXPECT_EQ(complete("pu"), "pulse ");
  EXPECT_EQ(lastLine("done\n\n"), "done");
  // Colour sequences and leading spaces are stripped, so the text fits a one-line message.
  EXPECT_EQ(lastLine("\x1b[31m  no such worker\x1b[0m\n"), "no such worker");
  EXPECT_EQ(lastLine(""), "");
}

TEST(Commands, TheLineOnlyDoesWhatItSays) {
  // Each of these leaves the app as it was: still running, with one page, and that page still the
  // list.
  for (const char* line : {"", "   ", "kelm", "ui"}) {
    Fixture f;
    f.app.runCommand(line);
    EXPECT_FALSE(f.app.quit) << line;
    EXPECT_EQ(f.app.stack.size(), 1u) << line;
    EXPECT_EQ(f.app.topPage().v->title(), "List") << line;
  }
  // A leading kelm and the spaces around the line do not count, so " kelm q " quits like "q".
  for (const char* line : {"q", "quit", "q!", " kelm q "}) {
    Fixture f;
    f.app.runCommand(line);
    EXPECT_TRUE(f.app.quit) << line;
  }
  Fixture f;
  f.app.runCommand("help");
  EXPECT_EQ(f.app.topPage().pg->title, "Help");
  // help was pushed on top of the list, while a view's name replaces the whole stack, hence one
  // page.
  f.app.runCommand("top");
  EXPECT_EQ(f.app.topPage().v->title(), "Top");
  EXPECT_EQ(f.app.stack.size(), 1u);
}

// A kelm stand-in that prints its words, one a line, and what it was given.
std::string standInProgram(const std::string& dir, const std::string& body) {
  std::string path = dir + "/kelm";
  // The stream is a temporary, closed at the end of this statement, so the script is complete and
  // no longer open for writing when it is run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The UI's pane is no coordinator: the workers it lists are every run's, as
// the orchestration view shows them; other words go to kelm as typed.
TEST(Commands, WorkerListsAreTheRunsWorkers) {
  std::string dir = testkit::tempDir("kelm-ui-list");
  // The script appends its words to a file, one line per run, so a second run would show as an
  // extra line.
  std::string exe = standInProgram(dir, "echo \"$*\" >> " + dir + "/words");
  // --all goes after the words typed, and is not added when it is there already. Commands other
  // than the two listings pass unchanged.
  struct Case {
    std::string line, words;
  } cases[] = {
      {"worker list", "worker list --all"},
      {"kelm orch status --json", "orch status --json --all"},
      {"worker list --all --depth 1", "worker list --all --depth 1"},
      {"worker read x", "worker read x"},
  };
  for (const auto& c : cases) {
    // Starts each case without the words of the one before.
    std::filesystem::remove(dir + "/words");
    App app(1, "token", "work", exe);
    app.snap = std::make_shared<Snap>();
    app.switchTo(std::make_shared<UsageView>());
    app.runCommand(c.line);
    // Read without waiting, so runCommand must have seen the child through by the time it returns.
    EXPECT_EQ(read_file(dir + "/words").value_or(""), c.words + "\n") << c.line;
  }
  std::filesystem::remove_all(dir);
}

TEST(Commands, QuietChildrenEndInOneMessage) {
  std::string dir = testkit::tempDir("kelm-ui-quiet");
  // On success the message is the last line printed, or the given text when nothing was. On
  // failure it is the last line of the error output, or the exit status when that is empty. The
  // final script prints its words just when KELM_UI is 1, checking the environment and the
  // arguments together.
  struct Case {
    std::string script;
    std::string flash;
    bool bad;
  } cases[] = {
      {"printf 'done\\n\\n'", "done", false},
      {"true", "usage guard on", false},
      {"echo working; echo 'no such worker' >&2; exit 1", "no such worker", true},
      {"exit 3", "exit status 3", true},
      {"test \"$KELM_UI\" = 1 && echo \"$1 $2\"", "usage guard", false},
  };
  for (const auto& c : cases) {
    App app(1, "token", "work", standInProgram(dir, c.script));
    app.snap = std::make_shared<Snap>();
    app.switchTo(std::make_shared<UsageView>());
    app.runQuiet("usage guard on", {"usage", "guard"});
    // Shown as soon as the child is started, until its result replaces it.
    EXPECT_EQ(app.flash, "kelm usage guard …");
    std::optional<App::Later> op;
    // No loop runs here, so the test takes the result off the channel and applies it itself, as
    // the loop would.
    ASSERT_TRUE(testkit::eventually([&] { return (op = app.later.tryPop()).has_value(); })) << c.script;
    (*op)(app);
    EXPECT_EQ(app.flash, c.flash) << c.script;
    EXPECT_EQ(app.bad, c.bad) << c.script;
  }
  std::filesystem::remove_all(dir);
}

TEST(Commands, OutputPagerShowsTheFailureUnderTheOutput) {
  std::string dir = testkit::tempDir("kelm-ui-output");
  App app(1, "token", "work", standInProgram(dir, "printf '\\033[1mbold\\033[0m\\nnext\\n'; exit 2"));
  app.snap = std::make_shared<Snap>();
  app.switchTo(std::make_shared<UsageView>());
  app.output("doc ls", {"doc", "ls"});
  // Held as a shared pointer: the same pager is refilled in place, so the later check sees the new
  // lines.
  auto pg = app.topPage().pg;
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->lines, std::vector<std::string>{"running kelm doc ls …"});
  std::optional<App::Later> op;
  ASSERT_TRUE(testkit::eventually([&] { return (op = app.later.tryPop()).has_value(); }));
  (*op)(app);
  // The output is kept with its bold codes removed, and a blank line sets the status apart from
  // it.
  EXPECT_EQ(pg->lines, (std::vector<std::string>{"bold", "next", "", "(exit status 2)"}));
  std::filesystem::remove_all(dir);
}

TEST(Attach, VersionsPlansAndBackKeys) {
  // 10.1 guards against comparing versions as text, where it would sort before 3.3. A letter after
  // the minor number and a "next-" prefix are both accepted.
  for (const char* v : {"3.3", "3.3a", "next-3.4", "4.0", "10.1"}) EXPECT_TRUE(popupWorks(v)) << v;
  // Without a readable major and minor number the answer is no, as for "3", "3.x" and "master".
  for (const char* v : {"3.2a", "3", "2.9", "master", "", "next-", "3.x"}) EXPECT_FALSE(popupWorks(v)) << v;
  // The session is prefixed by its machine just when that differs from the local one, so pc2 gives
  // "pc2/work" and an empty name counts as local. A window of -1 means none and adds no option.
  auto p = attachPlan("pc1", "pc1", "work", -1);
  EXPECT_EQ(p.target, "work");
  EXPECT_TRUE(p.extra.empty());
  p = attachPlan("pc1", "pc2", "work", 3);
  EXPECT_EQ(p.target, "pc2/work");
  EXPECT_EQ(p.extra, (std::vector<std::string>{"--window", "3"}));
  EXPECT_EQ(attachPlan("pc1", "", "work", -1).target, "work");

  Fixture f;
  auto snap = std::make_shared<Snap>();
  snap->version.mux = "zellij";
  f.app.snap = snap;
  // The key follows the multiplexer in the snapshot until inTmux is set, which then outranks it; a
  // working pop-up changes it once more.
  EXPECT_EQ(backHint(f.app).key, "C-o d");
  f.app.inTmux = true;
  EXPECT_EQ(backHint(f.app).key, "C-b L");
  f.app.popupOK = true;
  EXPECT_EQ(f.app.backKey(), "Ctrl-b d");
  EXPECT_EQ(backHint(f.app).desc, "back");
}

// The pop-up's shell line, run by a real shell: the message and every word
// arrive as they were, whatever quotes and substitutions they hold.
TEST(Attach, PopupLineKeepsEveryWordIntact) {
  std::string dir = testkit::tempDir("kelm-ui-popup");
  // Brackets around each argument make a split or joined word visible, and the last line tells
  // unset variables from empty ones.
  std::string exe = standInProgram(dir,
                                   "for a in \"$@\"; do echo \"[$a]\"; done; echo \"tmux=${TMUX-unset} "
                                   "pane=${TMUX_PANE-unset} ui=$KELM_UI\"");
  // The message and one argument hold a quote and a substitution that would create the file
  // "owned" if the shell ran it.
  std::string message = "attaching to it's $(touch " + dir + "/owned) `id` — Ctrl-b d comes back";
  std::vector<std::string> args = {"attach", "o'neil $(touch " + dir + "/owned)", "`id`", "--window", "2"};
  RunOptions o;
  o.argv = {"/bin/sh", "-c", popupCommand(exe, message, args)};
  // Set on the outer shell so that "unset" in the output proves the line removes both before it
  // starts kelm.
  o.env = {{"TMUX", "/tmp/x,1,0"}, {"TMUX_PANE", "%3"}};
  auto r = run(o);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  EXPECT_EQ(r->out, "  " + message + "\n\n[attach]\n[o'neil $(touch " + dir + "/owned)]\n[`id`]\n[--window]\n[2]\n" +
                        "tmux=unset pane=unset ui=1\n");
  // The absent file shows that no substitution ran, beyond the text merely looking right.
  EXPECT_FALSE(std::filesystem::exists(dir + "/owned"));
  // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped quote
  // and opens again.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelm::tui
