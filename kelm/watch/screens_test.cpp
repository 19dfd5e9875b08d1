// Screens, prompts and their answers, and decision gates: the parser over
// one fixture screen per kind, the answer keys against tables, and the whole
// path against kelm-fakeagent panes on a private tmux server, answered over
// the HTTP API, reading the keys the fake agent logged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelm/base/format.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/tmux.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the screen parser, the answer keys and the gate text as plain functions first, then
// drives a whole watcher over real panes. For those, the Panes fixture joins a tmux server, the
// watch loop on its own thread and an HTTP server that hands requests to the watcher. A pane test
// moves the fake agent by appending a line to the cue file, polls until the watcher shows the
// effect, then posts an answer and compares keys.log with the keys expected. The pane must be
// listed, and the control-mode client attached, before the first cue that changes its screen.
std::string fixture(const std::string& name) { return std::string(KELM_SCREENS_DIR) + "/" + name; }
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Screens, OneFixturePerKind) {
  // firstKeys and lastKeys cover only the two ends of the option list. The agent decides the keys,
  // not the screen alone: codex.txt read as codex gives y and Escape, and read as claude gives 1
  // and 3. An option without a key of its own is reached from the cursor: Up, Up, Enter for the
  // first of four and Down, Enter for the last put the cursor on the third.
  struct Case {
    const char* file;
    const char* agent;
    const char* kind;  // "" for no prompt
    const char* title;
    const char* question;
    std::size_t options;
    std::vector<std::string> firstKeys, lastKeys;
    bool allowText;
  } cases[] = {
      {"permission.txt", "claude", "permission", "Bash command", "Do you want to proceed?", 3, {"1"}, {"3"}, true},
      {"plan.txt", "claude", "plan", "Ready to code?", "Would you like to proceed?", 3, {"1"}, {"3"}, false},
      {"ask.txt", "claude", "question", "Database", "Which database should the service use?", 3, {"1"}, {"3"}, true},
      {"codex.txt", "codex", "permission", "Would you like to run the following command?",
       "Would you like to run the following command?", 3, {"y"}, {"Escape"}, true},
      {"codex.txt", "claude", "permission", "Would you like to run the following command?",
       "Would you like to run the following command?", 3, {"1"}, {"3"}, true},
      {"menu.txt", "", "confirm", "Choose a theme for the terminal", "Which one?", 4, {"Up", "Up", "Enter"},
       {"Down", "Enter"}, false},
      {"yn.txt", "", "confirm", "Overwrite? [y/N]", "Overwrite? [y/N]", 2, {"y", "Enter"}, {"n", "Enter"}, false},
      {"boxed.txt", "gemini", "permission", "Allow execution of: 'git status'?", "Allow execution of: 'git status'?", 3,
       {"1"}, {"3"}, false},
      {"spinner.txt", "claude", "", "", "", 0, {}, {}, false},
      {"inputbox.txt", "claude", "", "", "", 0, {}, {}, false},
      {"list.txt", "claude", "", "", "", 0, {}, {}, false},
  };
  // A failed ASSERT in this loop leaves the whole test, so the lines after it run only when every
  // row got past its ASSERT checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.agent);
    auto p = ParseScreen(slurp(fixture(c.file)), c.agent);
    // A spinner, an input box or a plain list must not be taken for a question. The rest of the
    // loop body reads through p, so these rows stop here.
    if (!*c.kind) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Kind, c.kind);
    EXPECT_EQ(p->Title, c.title);
    EXPECT_EQ(p->Question, c.question);
    // Fatal on a mismatch, because front and back below have no meaning on an empty list.
    ASSERT_EQ(p->Options.size(), c.options);
    EXPECT_EQ(p->Options.front().Keys, c.firstKeys);
    EXPECT_EQ(p->Options.back().Keys, c.lastKeys);
    EXPECT_EQ(p->AllowText, c.allowText);
    EXPECT_EQ(p->Fingerprint.size(), 24u);
  }
  // Dereferenced unchecked, since the table above has already parsed the same file for the same
  // agent.
  auto perm = *ParseScreen(slurp(fixture("permission.txt")), "claude");
  EXPECT_EQ(perm.Detail, "make test\nRun the whole suite");
  EXPECT_EQ(perm.Options[2].Label, "No, and tell Claude what to do differently");
  auto ask = *ParseScreen(slurp(fixture("ask.txt")), "claude");
  EXPECT_EQ(ask.Options[0].Description, "The usual choice");
  // The third option is under the cursor, so it needs no movement and Enter alone picks it.
  EXPECT_EQ(ParseScreen(slurp(fixture("menu.txt")), "")->Options[2].Keys, (std::vector<std::string>{"Enter"}));
  // A screen can show work without asking anything: the same fixture is busy here and gives no
  // prompt on the next line.
  EXPECT_TRUE(readScreen(slurp(fixture("codex_working.txt")), "", "codex").busy);
  EXPECT_FALSE(ParseScreen(slurp(fixture("codex_working.txt")), "codex"));
  EXPECT_FALSE(readScreen(slurp(fixture("codex_done.txt")), "", "codex").busy);
  EXPECT_TRUE(readScreen(slurp(fixture("spinner.txt")), "", "claude").busy);
  EXPECT_TRUE(readScreen(slurp(fixture("inputbox.txt")), "", "claude").inputBox);
}

TEST(Screens, SameAndCuts) {
  auto a = ParseScreen(slurp(fixture("permission.txt")), "claude");
  auto b = ParseScreen(slurp(fixture("permission2.txt")), "claude");
  // Two dialogs sharing their last lines are the same prompt by Same, but not
  // by their whole bodies: the answer path checks those.
  EXPECT_FALSE(Same(a, b));
  // An equal fingerprint does not prove an equal dialog: these two share one, and Same still tells
  // them apart.
  EXPECT_EQ(a->Fingerprint, b->Fingerprint);
  // The reverse case: only the cursor moves between One and Two. Same holds, so the prompt stays
  // the same one, while the fingerprint changes with the cursor.
  auto moved = ParseScreen(" Choose\n   One\n ❯ Two\n\n Enter to confirm\n", "");
  auto moved2 = ParseScreen(" Choose\n ❯ One\n   Two\n\n Enter to confirm\n", "");
  EXPECT_TRUE(Same(moved, moved2));
  EXPECT_NE(moved->Fingerprint, moved2->Fingerprint);
  EXPECT_FALSE(Same(moved, std::nullopt));
  // The limit is inclusive, so 120 characters stay whole. At 121 the ellipsis takes one of the 120
  // places, which leaves 119 letters; it counts as one character though it is several bytes long.
  EXPECT_EQ(cutText(std::string(120, 'x'), 120), std::string(120, 'x'));
  EXPECT_EQ(cutText(std::string(121, 'x'), 120), std::string(119, 'x') + "…");
  // The pieces are joined with no separator, and the no-break space goes the same way as blanks
  // and tabs.
  EXPECT_EQ(squeeze({" a b\t", "\u00a0c "}), "abc");
}

TEST(Answers, KeysOfOptionsAndText) {
  Prompt p;
  p.agent = "claude";
  p.allowText = true;
  // Only the third option has its last field set, and it is the one that text answers go through
  // below.
  p.options = {{"Yes", "", {"1"}, false}, {"Yes, always", "", {"2"}, false}, {"No, tell", "", {"3"}, true}};
  using Steps = std::vector<Step>;
  // Options are counted from zero, so option 1 presses the key 2.
  EXPECT_EQ(*answerKeys(1, std::nullopt, p), (Steps{{"2"}}));
  // Text without an option first presses 3, the key of the option that takes text. Each newline
  // becomes its own M-Enter, so the empty line in the middle gives two in a row, and only the
  // closing Enter sends. The -l step makes tmux type its argument literally instead of reading it
  // as a key name.
  EXPECT_EQ(*answerKeys(std::nullopt, "a\n\nb", p),
            (Steps{{"3"}, {"-l", "a"}, {"M-Enter"}, {"M-Enter"}, {"-l", "b"}, {"Enter"}}));
  p.agent = "codex";
  // For codex a newline is typed as a space, so the same kind of text arrives as one line.
  EXPECT_EQ(*answerKeys(2, "a\nb", p), (Steps{{"3"}, {"-l", "a"}, {"-l", " "}, {"-l", "b"}, {"Enter"}}));
  // Refused in turn: an index past the last of three options, text for an option that takes none,
  // text with nothing left once control characters and blanks go, text of 4001 characters, and an
  // answer with neither option nor text.
  for (auto [opt, text] : std::vector<std::pair<std::optional<int>, std::optional<std::string>>>{
           {3, std::nullopt}, {0, "x"}, {std::nullopt, " \x01\t"}, {std::nullopt, std::string(4001, 'a')},
           {std::nullopt, std::nullopt}})
    EXPECT_FALSE(answerKeys(opt, text, p));
  // Tab, DEL and the control character U+0085 are dropped without leaving a space; the newline is
  // the one control character kept here.
  EXPECT_EQ(cleanText("a\tb\x7f\u0085c\nd"), "abc\nd");

  std::vector<AskQuestion> qs{{"", "Q1", {{"A", ""}, {"B", ""}}, false}, {"", "Q2", {{"X", ""}, {"Y", ""}, {"Z", ""}}, false}};
  // Own text goes behind the key one past the listed options: the second question has three, so 4
  // opens it. The first Enter follows the text, and the last one closes the whole set.
  EXPECT_EQ(*askKeys(qs, {{{1}, ""}, {{}, "later"}}), (Steps{{"2"}, {"4"}, {"-l", "later"}, {"Enter"}, {"Enter"}}));
  // Refused because two questions need two answers, even where one would be left empty.
  EXPECT_FALSE(askKeys(qs, {{{1}, ""}}));
  // Refused for two picks on a single-choice question; the empty second answer is not the reason,
  // as the last case below shows.
  EXPECT_FALSE(askKeys(qs, {{{0, 1}, ""}, {{}, ""}}));
  // At least one question must be answered.
  EXPECT_FALSE(askKeys(qs, {{{}, ""}, {{}, ""}}));
  qs[0].multiSelect = true;
  // The same option twice is refused even with several picks allowed, since a second press would
  // undo the first.
  EXPECT_FALSE(askKeys(qs, {{{1, 1}, ""}, {{}, ""}}));
  // Picks are pressed in the order given, not sorted: 1 then 0 gives the keys 2 and 1. Right
  // leaves the multiple-choice question, and another Right passes over the one left empty.
  EXPECT_EQ(*askKeys(qs, {{{1, 0}, ""}, {{}, ""}}), (Steps{{"2"}, {"1"}, {"Right"}, {"Right"}, {"Enter"}}));

  // The call lists two options while the parsed fixture has three, so the match below cannot rest
  // on equal counts.
  auto asked = parseAsk(Json(R"({"questions":[{"question":"Which database should the service use?",)"
                             R"("header":"Database","options":[{"label":"Postgres"},{"label":"SQLite"}]}]})"));
  ASSERT_TRUE(asked);
  auto screen = ParseScreen(slurp(fixture("ask.txt")), "claude");
  EXPECT_EQ(askFor(AskCall{*asked, 0}, screen, 1000)->size(), 1u);
  // The same call and screen no longer match once the call is 25 hours old; times are in
  // milliseconds.
  EXPECT_FALSE(askFor(AskCall{*asked, 0}, screen, 25 * 3600 * 1000LL));
  // A question of blanks alone makes the whole call unusable.
  EXPECT_FALSE(parseAsk(Json(R"({"questions":[{"question":" ","options":[{"label":"a"}]}]})")));
}

// A gate's text in the gate file and on the wire: a key renamed or moved in
// the record's table changes it; a value of another kind is passed over.
TEST(Gates, FileTextRoundTripsAndOddValuesArePassedOver) {
  const std::string text =
      R"({"id":"0123456789abcdef01234567","pane":"%12","title":"Deploy","question":"Ship?","options":["A","B"],)"
      R"("allowText":true,"createdAt":1700000000000,"status":"answered","answer":"B","choice":1,)"
      R"("answeredAt":1700000060000,"told":"ok","seq":4,"session":"main","window":1,"windowName":"api",)"
      R"("paneIndex":0,"agent":"claude","cancelReason":"replaced","recorded":"r.md","recordError":"e"})";
  // Reads a record and writes it again, so the comparisons are on exact text, key order included.
  // A record that is refused gives the word none.
  auto again = [](const std::string& in) {
    auto g = gateFromJSON(Json::parse(in));
    return g ? Json(*g).dump() : std::string("none");
  };
  EXPECT_EQ(again(text), text);
  // The first row shows the fields written even at their defaults, with null for missing options,
  // while unset optional ones such as choice are left out. In the second, each value of the wrong
  // kind falls back alone: the list keeps "a" and drops 1, seq 1.5 becomes 0, and window survives.
  // Only id and status are required, as the last rows show.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":"0123456789abcdef01234567","status":"open"})",
       R"({"id":"0123456789abcdef01234567","pane":"","title":"","question":"","options":null,"allowText":false,)"
       R"("createdAt":0,"status":"open","seq":0})"},
      {R"({"id":"0123456789abcdef01234567","status":"open","title":3,"options":["a",1],"allowText":"yes",)"
       R"("seq":1.5,"choice":"1","window":2})",
       R"({"id":"0123456789abcdef01234567","pane":"","title":"","question":"","options":["a"],"allowText":false,)"
       R"("createdAt":0,"status":"open","seq":0,"window":2})"},
      {R"({"id":"0123456789abcdef01234567"})", "none"},
      {R"({"id":7,"status":"open"})", "none"},
      {"[]", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(again(c.in), c.out) << c.in;
}

TEST(Gates, NoteAndWhere) {
  GateRef g;
  g.id = "0123456789abcdef01234567";
  g.pane = "%12";
  g.title = "Deploy";
  // The bar must come through unchanged: the question stands above the note's table, where it
  // cannot split a cell.
  g.question = "Ship it | now?";
  g.options = {"A", "B"};
  // Counted from zero, so the note marks the second entry, B, as chosen.
  g.choice = 1;
  g.status = "answered";
  g.answer = "B — soon";
  g.told = "ok";
  g.createdAt = 1700000000000;
  g.answeredAt = 1700000060000;
  g.session = "main";
  g.window = 1;
  g.windowName = "api";
  g.paneIndex = 0;
  g.agent = "claude";
  EXPECT_EQ(where(g), "session main, window 1 api, pane 0 (%12) · claude");
  // The function gives the zone's offset in seconds. 1700000000 is 22:13:20 UTC, so 3600 makes it
  // 23:13:20 +0100, and the file name carries that local time without colons.
  auto [name, text] = Note(g, [](int64_t) { return 3600; });
  EXPECT_EQ(name, "2023-11-14 231320 Deploy.md");
  EXPECT_EQ(text,
            "# Deploy\n\nShip it | now?\n\n| | |\n|---|---|\n| Asked | 2023-11-14 23:13:20 +0100 |\n"
            "| Where | session main, window 1 api, pane 0 (%12) · claude |\n| Answered | 2023-11-14 23:14:20 +0100 |\n"
            "| The agent | ok |\n| Gate | `0123456789abcdef01234567` |\n\n## Options\n\n1. A\n2. **B** (chosen)\n"
            "\n## Answer\n\nB — soon\n");
}

// The watch loop on a private tmux server, its API on loopback.
class Panes : public testkit::TmuxServer {
 protected:
  // The bin directory will hold links named after agents, so that a pane's command name can be
  // chosen per test.
  void SetUp() override {
    TmuxServer::SetUp();
    bin = dir + "/bin";
    fs::create_directories(bin);
  }
  // The order matters: requests stop first because the handler calls w, then the loop is joined
  // because it runs inside w, and only then is w let go. The joinable check covers a test that
  // never started the loop or has already joined it.
  void TearDown() override {
    served.reset();
    loop.request_stop();
    if (loop.joinable()) loop.join();
    w.reset();
    TmuxServer::TearDown();
  }
  // Can be called again after a shutdown. The gate file's path stays the same, so a second watcher
  // finds what the first one wrote.
  void start() {
    Options o;
    o.tmux = std::make_shared<restore::Exec>("tmux", std::vector<std::string>{"-L", socket});
    o.GateFile = dir + "/home/orch/gates.json";
    w = New(o);
    // w must be set before this thread starts, since the loop calls through it at once.
    loop = std::jthread([this](std::stop_token st) { w->Run(st, "tmux", {"-L", socket}); });
    served = std::make_unique<testkit::Served>([this](httpd::ResponseWriter& rw, httpd::Request& r) {
      // Set on every request before the watcher sees it, so these tests say nothing about who may
      // call the API.
      r.owner = true;
      if (!w->ServeHTTP(rw, r)) httpd::text(rw, 404, "404 page not found\n");
    });
  }
  // A fake agent under the name in a new session; its pane id.
  std::string agent(const std::string& name, std::vector<std::string> args) {
    std::string p = bin + "/" + name;
    // The link may be there already when a test starts the same agent twice.
    if (!fs::exists(p)) fs::create_symlink(KELM_FAKEAGENT_BIN, p);
    args.insert(args.begin(), {p, "--log", dir + "/keys.log", "--cue", dir + "/cues"});
    // Creates the cue file before the agent starts; append mode keeps lines that an earlier
    // agent's test steps left.
    std::ofstream(dir + "/cues", std::ios::app);
    newSession("s", args);
    // tmux must report the link's name as the pane's command before the test goes on. EXPECT
    // rather than ASSERT, because a fatal check needs a function that returns void.
    EXPECT_TRUE(testkit::eventually([&] { return value("s:0.0", "#{pane_current_command}") == name; }));
    return value("s:0.0", "#{pane_id}");
  }
  // Output is followed once the watch loop's control-mode client is attached.
  bool following() {
    // The format prints 1 only for a control-mode client, so finding that digit anywhere in the
    // list is enough.
    return testkit::eventually([&] {
      auto out = raw({"list-clients", "-F", "#{client_control_mode}"});
      return out && out->find('1') != std::string::npos;
    });
  }
  // A claude pane showing an idle screen, started and listed.
  std::string listedAgent() {
    std::string idle = dir + "/idle.txt";
    std::ofstream(idle) << "● Ready.\n";
    start();
    std::string id = agent("claude", {idle});
    EXPECT_TRUE(testkit::eventually([&] { return pane(id).has_value(); }));
    return id;
  }
  // The stream is a temporary, so the line is flushed and the file closed before the call returns.
  void cue(const std::string& line) { std::ofstream(dir + "/cues", std::ios::app) << line << "\n"; }
  // Returns a copy of the current entry, so polling has to call it again each time. Dereference it
  // only once the pane is known to be listed.
  std::optional<Pane> pane(const std::string& id) {
    for (auto& p : w->Panes())
      if (p.id == id) return p;
    return std::nullopt;
  }
  // The HTTP status is added last, under its own key, which matters where a reply's whole text is
  // compared. A reply that is not JSON leaves only the status.
  Json post(const std::string& target, const Json& body) {
    auto [status, text] = served->answer("POST", target, body.dump());
    auto j = parse_json(text);
    Json out = j ? *j : Json::object();
    out["http"] = status;
    return out;
  }

  std::string bin;
  // Declared before loop and served, which both use it, so it is destroyed after them.
  std::shared_ptr<Watcher> w;
  std::jthread loop;
  std::unique_ptr<testkit::Served> served;
};

TEST_F(Panes, PermissionAnsweredFromThePhone) {
  std::string idle = dir + "/idle.txt";
  std::ofstream(idle) << "● Ready.\n";
  start();
  std::string id = agent("claude", {"--next-on", "1", idle, fixture("permission.txt"), idle});
  ASSERT_TRUE(testkit::eventually([&] { return pane(id).has_value(); }));
  // A cue written earlier could change the screen before anyone follows the pane's output.
  ASSERT_TRUE(following());
  cue("next");
  ASSERT_TRUE(testkit::eventually([&] { return pane(id)->prompt.has_value(); }));
  Pane p = *pane(id);
  EXPECT_EQ(p.state, "waiting");
  EXPECT_EQ(p.prompt->kind, "permission");
  EXPECT_EQ(p.prompt->title, "Bash command");
  EXPECT_EQ(p.prompt->question, "Do you want to proceed?");
  std::string pid = p.prompt->id;
  // Option 0 is the first one, whose key is 1, and the log below must hold exactly that one key.
  Json a = post("/api/prompts/" + pid + "/answer", {{"option", 0}});
  EXPECT_EQ(a.dump(), Json({{"ok", true}, {"id", pid}, {"confirmed", true}, {"http", 200}}).dump());
  EXPECT_EQ(slurp(dir + "/keys.log"), "1");
  // Repeating the same answer succeeds and is marked as already given; a different option is a
  // conflict. Neither may type again, which the unchanged log proves at the end.
  EXPECT_EQ(post("/api/prompts/" + pid + "/answer", {{"option", 0}})["already"], true);
  Json other = post("/api/prompts/" + pid + "/answer", {{"option", 1}});
  EXPECT_EQ(other["http"], 409);
  EXPECT_EQ(other["error"], "answered");
  EXPECT_EQ(other["reason"], "answered-phone");
  EXPECT_EQ(slurp(dir + "/keys.log"), "1");
}

// An agent whose own reports say it works, at a permission prompt on its
// screen: the session's count says it waits, as its graph node does.
TEST_F(Panes, APromptBehindAWorkingReportCountsAsWaiting) {
  std::string idle = dir + "/idle.txt";
  std::ofstream(idle) << "● Ready.\n";
  start();
  std::string id = agent("claude", {"--next-on", "1", idle, fixture("permission.txt"), idle});
  ASSERT_TRUE(testkit::eventually([&] { return pane(id).has_value(); }));
  ASSERT_TRUE(following());
  // The report has to be taken in first, so that the prompt below really meets a pane whose own
  // report says working.
  cue("osc7501 state=working");
  ASSERT_TRUE(testkit::eventually([&] { return pane(id)->reported && pane(id)->state == "working"; }));
  auto sessions = [&] { return w->Sessions()["s"]; };
  EXPECT_EQ(sessions().working, 1);
  cue("next");
  ASSERT_TRUE(testkit::eventually([&] { return pane(id)->prompt.has_value(); }));
  // The pane moves from one count to the other and is not counted in both: waiting becomes 1 and
  // working drops to 0.
  SessionSummary s = sessions();
  EXPECT_EQ(s.waiting, 1);
  EXPECT_EQ(s.working, 0);
  EXPECT_EQ(s.state, "waiting");
}

TEST_F(Panes, ClearedDialogIsStale) {
  std::string idle = dir + "/idle.txt";
  std::ofstream(idle) << "● Ready.\n";
  start();
  std::string id = agent("claude", {idle, fixture("permission.txt"), idle});
  ASSERT_TRUE(testkit::eventually([&] { return pane(id).has_value(); }));
  ASSERT_TRUE(following());
  cue("next");
  ASSERT_TRUE(testkit::eventually([&] { return pane(id)->prompt.has_value(); }));
  std::string pid = pane(id)->prompt->id;
  cue("next");
  // This polls tmux itself and not the watcher's view, so the answer goes out as soon as the
  // dialog has left the screen, whatever the watcher still holds.
  ASSERT_TRUE(testkit::eventually([&] { return slurp(dir + "/keys.log").empty() && value(id, "#{pane_id}") == id &&
                                             raw({"capture-pane", "-p", "-t", id}).value_or("").find("Ready") !=
                                                 std::string::npos; }));
  Json a = post("/api/prompts/" + pid + "/answer", {{"option", 0}});
  EXPECT_EQ(a["http"], 409);
  EXPECT_EQ(a["error"], "stale");
  EXPECT_EQ(slurp(dir + "/keys.log"), "");
}

TEST_F(Panes, ReplacedDialogIsStale) {
  // The next dialog shares the end of the first: its keys would approve the
  // next command.
  start();
  std::string id = agent("claude", {fixture("inputbox.txt"), fixture("permission.txt"), fixture("permission2.txt")});
  ASSERT_TRUE(testkit::eventually([&] { return pane(id).has_value(); }));
  ASSERT_TRUE(following());
  cue("next");
  ASSERT_TRUE(testkit::eventually([&] { return pane(id)->prompt.has_value(); }));
  std::string pid = pane(id)->prompt->id;
  cue("next");
  // The text rm -rf tells the second dialog from the first, whose last lines are the same.
  ASSERT_TRUE(testkit::eventually(
      [&] { return raw({"capture-pane", "-p", "-t", id}).value_or("").find("rm -rf") != std::string::npos; }));
  // Stale when the answer comes first; answered at the desk when the
  // analysis saw the new dialog first. Either way nothing is typed.
  Json a = post("/api/prompts/" + pid + "/answer", {{"option", 0}});
  EXPECT_EQ(a["http"], 409);
  EXPECT_TRUE(a["error"] == "stale" || a["reason"] == "answered-desk") << a.dump();
  EXPECT_EQ(slurp(dir + "/keys.log"), "");
  // The new dialog must open a prompt under an id of its own and not inherit the old one.
  ASSERT_TRUE(testkit::eventually([&] { return pane(id)->prompt && pane(id)->prompt->id != pid; }));
}

TEST_F(Panes, CodexWithoutHooksWorksAndFinishes) {
  std::string idle = dir + "/idle.txt";
  std::ofstream(idle) << "› \n";
  start();
  std::string id = agent("codex", {idle, fixture("codex_working.txt"), fixture("codex_done.txt")});
  ASSERT_TRUE(testkit::eventually([&] { return pane(id).has_value(); }));
  ASSERT_TRUE(following());
  cue("next");
  // No state report is cued in this test, so working can only come from what the screen shows, as
  // the source confirms.
  ASSERT_TRUE(testkit::eventually([&] { return pane(id)->state == "working"; }));
  EXPECT_EQ(pane(id)->source, "screen");
  cue("next");
  ASSERT_TRUE(testkit::eventually([&] { return pane(id)->state == "done"; }));
}

TEST_F(Panes, GatesOpenShowAndAnswer) {
  std::string id = listedAgent();
  // No title is given, so the gate takes the default one checked below.
  Json g = post("/api/gates", {{"pane", id}, {"question", "Ship now?"}, {"options", {"A", "B"}}});
  EXPECT_EQ(g["http"], 200);
  EXPECT_EQ(g["status"], "open");
  EXPECT_EQ(g["title"], "Decision");
  EXPECT_EQ(g["seq"], 1);
  std::string gid = g["id"];
  {
    auto j = parse_json(served->answer("GET", "/api/gates/" + gid).second);
    EXPECT_EQ((*j)["status"], "open");
  }
  // The gate appears as the pane's prompt under the gate's own id, which is why the prompt
  // endpoint can answer it.
  Pane p = *pane(id);
  EXPECT_EQ(p.state, "waiting");
  ASSERT_TRUE(p.prompt);
  EXPECT_EQ(p.prompt->tool, "kelm gate");
  EXPECT_EQ(p.prompt->id, gid);
  // The control byte is cleaned from the text, and the chosen label and the text are joined by a
  // dash.
  Json a = post("/api/prompts/" + gid + "/answer", {{"option", 1}, {"text", "soon\x01"}});
  EXPECT_EQ(a["answer"], "B — soon");
  EXPECT_EQ(a["told"], "no agent to tell");
  EXPECT_FALSE(pane(id)->prompt);
  Json again = post("/api/prompts/" + gid + "/answer", {{"option", 0}});
  EXPECT_EQ(again["http"], 409);
  EXPECT_EQ(again["error"], "answered");
  // A refused gate leaves nothing behind: neither this one nor the one for %999 is in the list
  // counted below.
  Json ten = post("/api/gates", {{"pane", id}, {"question", "Which?"},
                                 {"options", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}});
  EXPECT_EQ(ten["http"], 400);
  EXPECT_EQ(ten["error"], "at most nine options");
  EXPECT_EQ(post("/api/gates", {{"pane", "%999"}, {"question", "Q"}, {"allowText", true}})["error"],
            "%999 is not an agent's pane kelm watches");
  // This gate has an option but does not allow text, so a text answer is bad and the gate stays
  // open.
  Json onlyText = post("/api/gates", {{"pane", id}, {"question", "Why?"}, {"options", {"A"}}});
  EXPECT_EQ(post("/api/prompts/" + std::string(onlyText["id"]) + "/answer", {{"text", "because"}})["error"],
            "bad answer");
  // A pane has one open gate at a time: opening this one cancels the previous one as replaced. The
  // list is newest first and holds three: this gate, the replaced one and the answered one.
  Json second = post("/api/gates", {{"pane", id}, {"question", "Again?"}, {"allowText", true}});
  auto listed = *parse_json(served->answer("GET", "/api/gates?pane=" + id).second);
  ASSERT_EQ(listed["gates"].size(), 3u);
  EXPECT_EQ(listed["gates"][0]["id"], second["id"]);
  EXPECT_EQ(listed["gates"][1]["cancelReason"], "replaced");
  EXPECT_TRUE(listed["gates"][0]["options"].is_null());
  EXPECT_EQ(post("/api/gates/" + std::string(second["id"]) + "/cancel", Json::object())["status"], "cancelled");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/home/orch/gates.json").c_str(), &st), 0);
  // The mask leaves only the permission bits: the file and its directory are open to their owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/home/orch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Panes, OpenGateComesBackAfterARestartOnlyToItsPane) {
  std::string id = listedAgent();
  Json g = post("/api/gates", {{"pane", id}, {"question", "Ship now?"}, {"options", {"A", "B"}}});
  // The same order as in TearDown, but the tmux server keeps running, so the pane and its program
  // outlive the watcher.
  served.reset();
  loop.request_stop();
  loop.join();
  w.reset();
  start();
  ASSERT_TRUE(testkit::eventually([&] { return pane(id) && pane(id)->prompt; }));
  EXPECT_EQ(pane(id)->prompt->id, g["id"]);
  EXPECT_EQ(pane(id)->state, "waiting");

  // The same pane id on a new server, running a newer program: not its gate.
  served.reset();
  loop.request_stop();
  loop.join();
  w.reset();
  killServer();
  std::string again = agent("claude", {dir + "/idle.txt"});
  // The case needs the new server to hand out the same pane id; with another id the last check
  // would prove nothing.
  ASSERT_EQ(again, id);
  start();
  ASSERT_TRUE(testkit::eventually([&] { return pane(id).has_value(); }));
  // The pane id alone does not bring a gate back.
  EXPECT_FALSE(pane(id)->prompt);
}

}  // namespace
}  // namespace kelm::watch
