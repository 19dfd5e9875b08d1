// Adoption, release, renames, about lines and briefs on real tmux panes that
// run a stand-in agent, through the engine's HTTP paths.

#include <gtest/gtest.h>

#include "kelm/base/utf8.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/membership.hpp"
#include "kelm/testkit/agent_panes.hpp"
#include "kelm/orch/runs.hpp"

using namespace kelm;
using namespace kelm::orch;
using kelm::testkit::AgentPanes;

TEST(MembershipTexts, CutAndClean) {
  EXPECT_EQ(cut("abcde", 5), "abcde");
  // The ellipsis counts towards the limit: four characters and the mark make five.
  EXPECT_EQ(cut("abcdef", 5), "abcd\u2026");
  // The cut leaves "abc " and the blank is trimmed before the mark is added, so the result is
  // shorter than the limit.
  EXPECT_EQ(cut("abc  ef", 5), "abc\u2026") << "blanks at the cut go";
  EXPECT_EQ(cut("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026") << "characters, not bytes";

  // Line breaks and runs of blanks become single blanks, and those at the ends go.
  EXPECT_EQ(CleanAbout("  runs   the\ntests  "), "runs the tests");
  EXPECT_EQ(CleanAbout(" \n\t "), "");
  // The sequence |^| does not pass through an about line whole; blanks are put around its middle
  // character.
  EXPECT_EQ(CleanAbout("a|^|b"), "a| ^ |b");
  EXPECT_EQ(utf8_length(CleanAbout(std::string(200, 'x'))), 120u);

  // Two lines beyond the fifth are dropped. The result joins its lines with a backslash and an n,
  // two characters, and holds no real line break.
  EXPECT_EQ(CleanBrief("one\ntwo\nthree\nfour\nfive\nsix\nseven"), "one\\ntwo\\nthree\\nfour\\nfive");
  // A backslash and n already in the input count as a line break too, and blank lines are dropped,
  // so three lines remain.
  EXPECT_EQ(CleanBrief("fixed  the\\nparser\n\n  \nnext:   tests"), "fixed the\\nparser\\nnext: tests");
  EXPECT_EQ(utf8_length(CleanBrief(std::string(700, 'y'))), 600u);
}

TEST(MembershipTexts, Names) {
  struct Case {
    std::string in, name, error;
  } cases[] = {
      {"  Build API!! ", "build-api", ""},
      {"Fix Login!", "fix-login", ""},
      {"a--b", "a--b", ""},
      {"___", "", "a name needs a letter or a digit (letters, digits and dashes)"},
      {std::string(25, 'a'), "", "\"" + std::string(25, 'a') + "\" is 25 characters; a name is at most 24"},
      {std::string(24, 'a'), std::string(24, 'a'), ""},
  };
  // The cases hold both sides of the length limit, 24 accepted and 25 refused, and a text with
  // nothing usable in it. Blanks and signs at the ends leave no dash behind, while a double dash
  // inside a name is kept.
  for (auto& c : cases) {
    auto r = CheckName(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().refusal->reason(), "bad-name");
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  Pane p;
  // The window name is the first choice for a worker's name, ahead of the name the pane already
  // has.
  p.WindowName = "Fix Login!";
  EXPECT_EQ(adoptName("%4", p), (std::pair<std::string, std::string>{"fix-login", ""}));
  p.Name = "Fix-Login";
  EXPECT_EQ(adoptName("%4", p).second, "") << "only letter case differs";
  p.Name = "old";
  EXPECT_EQ(adoptName("%4", p).second, "old");
  // A window name without a letter or digit gives no name, so the pane's own name is used. With
  // that cleared as well, the name is made from the number in the pane id.
  p.WindowName = "!!!";
  EXPECT_EQ(adoptName("%4", p).first, "old");
  p.Name.clear();
  EXPECT_EQ(adoptName("%12", p).first, "agent-12");
}

// A table line: id, session, run, role, parent, name, adopted, window, in-run, window name.
static std::string line(const std::string& id, const std::string& parent, const std::string& inRun = "",
                        const std::string& run = "") {
  // A pane with a parent gets the role of worker and one without gets none. Name and adopted stay
  // blank, as the tree functions are tested on parents and runs alone.
  return id + "\ts\t" + run + "\t" + (parent.empty() ? "" : "worker") + "\t" + parent + "\t\t\t0\t" + inRun + "\tw\n";
}

TEST(MembershipTree, LevelsAndHeights) {
  // %3 is two hops from %1, and with no in-run on the way the depth and the chain are the same.
  std::string chain = line("%1", "") + line("%2", "%1") + line("%3", "%2");
  EXPECT_EQ(Levels(chain, "%3").depth, 2);
  EXPECT_EQ(Levels(chain, "%3").chain, 2);
  // A team lead counts as its team's head, but the chain goes on above it.
  std::string team = line("%1", "") + line("%2", "%1", "r-00000001", "r-00000002") + line("%3", "%2");
  EXPECT_EQ(Levels(team, "%3").depth, 1);
  EXPECT_EQ(Levels(team, "%3").chain, 2);
  // Each pane is the other's parent; the walk must notice this and give -1 instead of going round.
  std::string loop = line("%1", "%2") + line("%2", "%1");
  EXPECT_EQ(Levels(loop, "%1").depth, -1);
  // The other machine is the parent of %1, the top pane listed here, and is found from %2 below
  // it.
  std::string remote = line("%1", "pc/%9") + line("%2", "%1");
  EXPECT_TRUE(Levels(remote, "%2").remoteBelowTop);
  EXPECT_FALSE(Levels(chain, "%3").remoteBelowTop);
  auto t = parsePanes(chain);
  // Height looks down where the levels look up: two levels lie below %1 and none below %3.
  EXPECT_EQ(height(t, "%1", 0), 2);
  EXPECT_EQ(height(t, "%3", 0), 0);
  // Two panes are below %1 but the count is 1: %3 works for %2.
  EXPECT_EQ(members(t, "%1"), 1);
  std::string longer;
  // Pane %i hangs under %(i-1), so %i is i-1 hops from the top. That puts %34 at exactly 33 hops
  // and %35 one beyond.
  for (int i = 1; i <= 40; ++i) longer += line("%" + std::to_string(i), i == 1 ? "" : "%" + std::to_string(i - 1));
  EXPECT_EQ(Levels(longer, "%34").chain, 33);
  EXPECT_EQ(Levels(longer, "%35").chain, -1) << "a 34th hop is too many";
}

// One long path through a membership. The steps build on each other: the names, runs and workers
// made early on are what the later renames, refusals and releases meet.
TEST_F(AgentPanes, AdoptBriefRenameRelease) {
  std::string coord = agentWindow("work", "coord");
  std::string worker = agentWindow("work", "Fix Login!");
  // An earlier name that differs from the window name makes the adoption report it as "was".
  raw({"set-option", "-p", "-t", worker, "@kelm-name", "Old"});

  // The body leaves out tell and noBrief, so the defaults apply: both panes are told and a brief
  // is asked for.
  auto [status, res] = post("/api/orch/adopt", {{"parent", coord}, {"child", worker}, {"about", " runs the  tests "}});
  ASSERT_EQ(status, 200) << res.dump();
  EXPECT_EQ(res["name"], "fix-login");
  EXPECT_EQ(res["was"], "Old");
  EXPECT_EQ(res["told"], (Json{{coord, "ok"}, {worker, "ok"}}));
  EXPECT_EQ(res["briefState"], "asked");
  EXPECT_EQ(res["about"], "runs the tests");
  std::string run = res["run"];
  ASSERT_TRUE(ValidRunID(run));

  EXPECT_EQ(opt(worker, "@kelm-role"), "worker");
  EXPECT_EQ(opt(worker, "@kelm-parent"), coord);
  EXPECT_EQ(opt(worker, "@kelm-name"), "fix-login");
  EXPECT_EQ(opt(worker, "@kelm-adopted"), "1");
  EXPECT_EQ(opt(worker, "@kelm-run"), run);
  // The coordinator was a plain pane before; adopting its first worker gave it the role.
  EXPECT_EQ(opt(coord, "@kelm-role"), "coordinator");
  // The old name is given in the answer and not kept as an option on the pane.
  EXPECT_EQ(opt(worker, "@kelm-prev-name"), "");

  auto coordLines = typedInto(coord);
  ASSERT_EQ(coordLines.size(), 1u);
  EXPECT_TRUE(coordLines[0].second.starts_with("[kelm] The claude agent in pane " + worker + " (window 1, \"fix-login\")"))
      << coordLines[0].second;
  EXPECT_TRUE(coordLines[0].second.ends_with(
      " The guide: kelm skills get orchestrate. It is asked for a brief of what it has done, once its turn ends: kelm "
      "worker wait " +
      worker + " --brief. Nothing to do now unless the user asked for it."))
      << coordLines[0].second;
  // The worker gets one line only, the notice. The brief request must not come with it or before
  // it.
  auto workerLines = typedInto(worker);
  ASSERT_EQ(workerLines.size(), 1u);
  EXPECT_EQ(workerLines[0].second,
            "[kelm] You are now a worker of the agent in pane " + coord +
                ". Keep what you know. When it gives you a task and you have done it, run: kelm worker done --summary "
                "\"<what you did, and how you checked it>\". The guide: kelm skills get worker. Nothing to do now.");
  EXPECT_TRUE(testkit::eventually([&] { return received(worker).find("Nothing to do now.") != std::string::npos; }))
      << "the line reaches the agent in its pane";

  // The brief request waits for the end of the turn, and comes once.
  setState(worker, "working");
  AskBriefs(*adopter, mux::Ctx());
  EXPECT_EQ(typedInto(worker).size(), 1u);
  setState(worker, "done");
  // Two passes follow the end of the turn, and only one more line may come of them.
  AskBriefs(*adopter, mux::Ctx());
  AskBriefs(*adopter, mux::Ctx());
  workerLines = typedInto(worker);
  ASSERT_EQ(workerLines.size(), 2u);
  EXPECT_TRUE(workerLines[1].second.starts_with("[kelm] Not a new task. Before you go on")) << workerLines[1].second;
  EXPECT_FALSE(opt(worker, "@kelm-brief-sent").empty());

  // The saved record must agree with the options on the pane, as either may be read later.
  auto rec = Load(run);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Workers().size(), 1u);
  EXPECT_EQ(rec->Workers()[0].briefState, "asked");
  EXPECT_TRUE(rec->Workers()[0].adopted);

  // Renames.
  std::string other = agentWindow("work", "other");
  ASSERT_EQ(post("/api/orch/adopt", {{"parent", coord}, {"child", other}, {"tell", false}}).first, 200);
  // The name is cleaned before it is set, and "by" becomes the sender of the rename event.
  auto [nst, named] = post("/api/orch/name", {{"pane", worker}, {"name", "  Build API!! "}, {"by", coord}});
  ASSERT_EQ(nst, 200) << named.dump();
  EXPECT_EQ(named, (Json{{"ok", true}, {"id", worker}, {"name", "build-api"}, {"was", "fix-login"}}));
  EXPECT_EQ(opt(worker, "@kelm-name"), "build-api");
  EXPECT_EQ(Load(run)->FindWorker(worker)->name, "build-api");
  auto events = ReadEvents(run);
  auto renamed = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "rename"; });
  ASSERT_NE(renamed, events.end());
  EXPECT_EQ(renamed->title, "fix-login \u2192 build-api");
  EXPECT_EQ(renamed->from, coord);
  // The name is compared after cleaning, so "OTHER" meets the worker called "other".
  auto [tst, takenRes] = post("/api/orch/name", {{"pane", worker}, {"name", "OTHER"}});
  EXPECT_EQ(tst, 409);
  EXPECT_EQ(takenRes["reason"], "name-taken");
  EXPECT_EQ(takenRes["error"], other + " is already called \"other\"; two workers with one name answer to neither, so "
                                       "pick another");
  auto [bst, bad] = post("/api/orch/name", {{"pane", worker}, {"name", std::string(25, 'b')}});
  EXPECT_EQ(bst, 400);
  EXPECT_EQ(bad["error"], "\"" + std::string(25, 'b') + "\" is 25 characters; a name is at most 24");
  // The coordinator has no name as a worker that could be changed.
  EXPECT_EQ(post("/api/orch/name", {{"pane", coord}, {"name", "x"}}).second["reason"], "not-worker");
  std::size_t before = ReadEvents(run).size();
  // Setting the name a worker already has succeeds, with "was" equal to the name.
  EXPECT_EQ(post("/api/orch/name", {{"pane", worker}, {"name", "build-api"}}).second["was"], "build-api");
  EXPECT_EQ(ReadEvents(run).size(), before) << "the same name writes no event";

  // About lines.
  auto [ast, about] = post("/api/orch/about", {{"pane", worker}, {"about", "  reviews \n the api "}});
  EXPECT_EQ(ast, 200);
  EXPECT_EQ(about["about"], "reviews the api");
  EXPECT_EQ(opt(worker, "@kelm-about"), "reviews the api");
  // Counted after the first about line was written, so the repeat must leave the number as it is.
  before = ReadEvents(run).size();
  post("/api/orch/about", {{"pane", worker}, {"about", "reviews the api"}});
  EXPECT_EQ(ReadEvents(run).size(), before) << "the same about twice writes one event";
  // An about line belongs to a worker, so the coordinator's pane is refused with a conflict.
  EXPECT_EQ(post("/api/orch/about", {{"pane", coord}, {"about", "x"}}).first, 409);

  // Refusals.
  auto refusal = [&](const std::string& parent, const std::string& child) {
    return post("/api/orch/adopt", {{"parent", parent}, {"child", child}}).second;
  };
  EXPECT_EQ(refusal(worker, worker)["reason"], "same");
  // The coordinator is above the worker already; adopting it from below would close a ring of
  // parents.
  auto loop = refusal(worker, coord);
  EXPECT_EQ(loop["reason"], "loop");
  EXPECT_EQ(loop["error"], worker + " already works under " + coord + ": that would go round");
  std::string third = agentWindow("work", "third"), fourth = agentWindow("work", "fourth");
  // This puts third two levels below the coordinator, which is as deep as a team goes. A worker
  // under third would be on a third level.
  ASSERT_EQ(post("/api/orch/adopt", {{"parent", worker}, {"child", third}, {"tell", false}}).first, 200);
  auto deep = refusal(third, fourth);
  EXPECT_EQ(deep["reason"], "too-deep");
  EXPECT_EQ(post("/api/orch/release", {{"pane", third}}).first, 200);

  // Release: the worker's options go, and the coordinator made for its
  // workers goes back to a plain pane with the last of them.
  auto [rst, rel] = post("/api/orch/release", {{"pane", worker}});
  ASSERT_EQ(rst, 200) << rel.dump();
  EXPECT_EQ(rel["run"], run);
  EXPECT_EQ(rel["told"], (Json{{coord, "ok"}, {worker, "ok"}}));
  for (const char* o : {"@kelm-run", "@kelm-role", "@kelm-parent", "@kelm-adopted", "@kelm-name", "@kelm-about",
                        "@kelm-brief-state", "@kelm-brief-sent", "@kelm-prev-run"})
    EXPECT_EQ(opt(worker, o), "") << o;
  EXPECT_EQ(opt(coord, "@kelm-role"), "coordinator") << "another worker is left";
  // The last worker leaves here, and with it go the role and the run option the adoption gave the
  // coordinator.
  ASSERT_EQ(post("/api/orch/release", {{"pane", other}, {"tell", false}}).first, 200);
  EXPECT_EQ(opt(coord, "@kelm-role"), "");
  EXPECT_EQ(opt(coord, "@kelm-run"), "");
  // Only the panes are cleared: the record can still be loaded and lists no workers.
  EXPECT_TRUE(Load(run)) << "the run record stays";
  EXPECT_EQ(Load(run)->Workers().size(), 0u);
  // Releasing a pane that is no worker is answered with the pane and nobody told.
  auto plain = post("/api/orch/release", {{"pane", worker}}).second;
  EXPECT_EQ(plain["child"], worker);
  EXPECT_TRUE(plain["told"].is_null());
}

TEST_F(AgentPanes, BusyWorkerHearsAtTurnEnd) {
  std::string coord = agentWindow("work", "coord");
  std::string lead = agentWindow("work", "lead");
  std::string sub = agentWindow("other", "sub");
  // The lead already has a worker of its own: a team.
  ASSERT_EQ(post("/api/orch/adopt", {{"parent", lead}, {"child", sub}, {"tell", false}}).first, 200);
  // A busy agent must not be typed into, so the adoption keeps its notice and reports "at turn
  // end" for this pane.
  setState(lead, "working");
  auto [st, res] = post("/api/orch/adopt", {{"parent", coord}, {"child", lead}});
  ASSERT_EQ(st, 200) << res.dump();
  EXPECT_EQ(res["told"][lead], "at turn end");
  EXPECT_EQ(res["members"], Json::array({sub}));
  EXPECT_FALSE(res["team"].get<std::string>().empty());
  // The lead belongs to two runs: its in-run is the coordinator's, beside the one it leads.
  EXPECT_EQ(opt(lead, "@kelm-in-run"), res["run"]);
  EXPECT_TRUE(typedInto(lead).empty());
  // The coordinator is not busy and hears at once, also that a team comes with the new worker.
  auto coordLine = typedInto(coord).at(0).second;
  EXPECT_NE(coordLine.find("it leads a team of 1 workers"), std::string::npos) << coordLine;

  setState(lead, "idle");
  AskBriefs(*adopter, mux::Ctx());
  auto lines = typedInto(lead);
  ASSERT_EQ(lines.size(), 1u) << "the kept line and the brief request go in one";
  EXPECT_TRUE(lines[0].second.starts_with("[kelm] You are now a worker of the agent in pane " + coord +
                                          ", and your workers stay yours."));
  // The kept notice normally closes with "Nothing to do now."; joined with a request that would
  // contradict it, so those words are dropped.
  EXPECT_NE(lines[0].second.find("The guide: kelm skills get worker. [kelm] Not a new task."), std::string::npos)
      << "without its closing words: " << lines[0].second;
  EXPECT_NE(lines[0].second.find(" Your team's work goes in it too."), std::string::npos);
  // The kept notice is cleared once typed, and the next pass has neither a notice nor a request
  // left to send.
  EXPECT_EQ(opt(lead, "@kelm-tell-later"), "");
  AskBriefs(*adopter, mux::Ctx());
  EXPECT_EQ(typedInto(lead).size(), 1u);
}

// The worker is released and adopted again while its brief request is still
// being confirmed (as fast as a user can do both): the new adoption owes a
// request of its own, asked after its own notice.
TEST_F(AgentPanes, AnAdoptionMadeWhileABriefRequestIsConfirmedIsAskedAgain) {
  std::string coord = agentWindow("work", "coord");
  std::string worker = agentWindow("work", "worker");
  const std::string notice = "[kelm] You are now a worker of the agent in pane " + coord + ".";
  const std::string ask = "[kelm] Not a new task.";
  ASSERT_EQ(post("/api/orch/adopt", {{"parent", coord}, {"child", worker}}).first, 200);
  bool again = false;
  // The hook runs while the brief request is being typed. The exchange lets it act once; without
  // that, the second request would start another release and adoption.
  typing = [&](const std::string& pane, const std::string& text) {
    if (pane != worker || !text.starts_with(ask) || std::exchange(again, true)) return;
    // The release is quiet so that the worker's lines are only notices and requests, which the
    // comparison below counts on.
    EXPECT_EQ(post("/api/orch/release", {{"pane", worker}, {"tell", false}}).first, 200);
    EXPECT_EQ(post("/api/orch/adopt", {{"parent", coord}, {"child", worker}}).first, 200);
  };
  // The first pass types the request and, inside it, the hook makes the second adoption. When the
  // pass then finishes, it must not mark the new adoption as asked.
  AskBriefs(*adopter, mux::Ctx());
  ASSERT_TRUE(again);
  AskBriefs(*adopter, mux::Ctx());
  // A pass more than needed, to show that the second request is not repeated.
  AskBriefs(*adopter, mux::Ctx());
  std::vector<std::string> lines;
  // Each line is cut to the length of the opening it should have, so the list shows the order of
  // notices and requests without their full wording.
  for (auto& [pane, text] : typedInto(worker)) lines.push_back(text.substr(0, text.starts_with(ask) ? ask.size() : notice.size()));
  EXPECT_EQ(lines, (std::vector<std::string>{notice, ask, notice, ask}));
  EXPECT_FALSE(opt(worker, "@kelm-brief-sent").empty());
}

// The busy worker is released and adopted again while the notice it was kept
// for is still being confirmed: the new adoption's own kept notice stays and
// comes before its brief request.
TEST_F(AgentPanes, ANoticeKeptWhileAnotherIsConfirmedIsTypedLater) {
  std::string coord = agentWindow("work", "coord");
  std::string worker = agentWindow("work", "worker");
  const std::string notice = "[kelm] You are now a worker of the agent in pane " + coord + ".";
  const std::string ask = "[kelm] Not a new task.";
  // Setting the state to working first is what makes the adoption keep its notice instead of
  // typing it.
  auto adoptBusy = [&] {
    setState(worker, "working");
    auto [st, res] = post("/api/orch/adopt", {{"parent", coord}, {"child", worker}});
    EXPECT_EQ(st, 200) << res.dump();
    EXPECT_EQ(res["told"][worker], "at turn end") << res.dump();
  };
  adoptBusy();
  bool again = false;
  // Acts once, on the first kept notice. The adoption inside sets the worker busy again and leaves
  // a second notice, while the pass that is typing the first has yet to finish.
  typing = [&](const std::string& pane, const std::string& text) {
    if (pane != worker || !text.starts_with(notice) || std::exchange(again, true)) return;
    EXPECT_EQ(post("/api/orch/release", {{"pane", worker}, {"tell", false}}).first, 200);
    adoptBusy();
  };
  setState(worker, "idle");
  AskBriefs(*adopter, mux::Ctx());
  ASSERT_TRUE(again);
  // The pass must clear only the notice it typed. Clearing the option without a look at what it
  // holds now would lose the second one.
  EXPECT_FALSE(opt(worker, "@kelm-tell-later").empty()) << "the second adoption's notice is still owed";
  // The second adoption left the worker in the working state, so its turn has to end again before
  // anything is typed.
  setState(worker, "idle");
  AskBriefs(*adopter, mux::Ctx());
  AskBriefs(*adopter, mux::Ctx());
  auto lines = typedInto(worker);
  // Three passes give two lines, one for each adoption, and each carries its notice and its brief
  // request together.
  ASSERT_EQ(lines.size(), 2u);
  for (auto& [pane, text] : lines) {
    EXPECT_TRUE(text.starts_with(notice)) << text;
    EXPECT_NE(text.find(ask), std::string::npos) << text;
  }
  EXPECT_EQ(opt(worker, "@kelm-tell-later"), "");
}
