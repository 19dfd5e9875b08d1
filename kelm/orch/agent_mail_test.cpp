// The mail loop inside the whole background agent: a coordinator and a worker
// of one run in kelm-fakeagent panes named claude, followed through their
// hooks, with every line the chat service types into them landing in their
// transcripts. Nothing here stands in for the loop, the watch engine or the
// typing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::Json;
using kelm::testkit::call;
using kelm::testkit::within;

const std::string kAgentMailRun = "r-0000c0de";

struct AgentMailMember {
  std::string pane, transcript, session, cue;
  bool told = true;  // its hooks name its transcript
};

class AgentMail : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(KELM_FAKEAGENT_BIN, a.path + "/claude");
    a.start();
    coord = member("coord");
    coord.told = coordTold;
    worker = member("alice");
    opts(coord.pane, {{"@kelm-run", kAgentMailRun}, {"@kelm-role", "coordinator"}});
    // As a started worker's pane: its task was sent before its turns below.
    opts(worker.pane, {{"@kelm-run", kAgentMailRun},
                       {"@kelm-role", "worker"},
                       {"@kelm-parent", coord.pane},
                       {"@kelm-name", "alice"},
                       {"@kelm-sent", std::to_string(kelm::unix_millis())}});
    follow(coord);
    follow(worker);
  }

  std::string tmux(const std::vector<std::string>& args) { return a.runTmux(args); }
  // An agent in a window of its own.
  AgentMailMember member(const std::string& name) {
    AgentMailMember m{"", a.dir + "/" + name + ".jsonl", "conv-" + name, a.dir + "/" + name + ".cue"};
    std::ofstream(m.transcript).flush();
    std::ofstream(m.cue).flush();
    m.pane = tmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "s1", a.path + "/claude", "--box", "claude",
                   "--transcript", m.transcript, "--cue", m.cue});
    return m;
  }
  // The pane's title, as the agent sets it: a spinner while it works, which
  // the watch engine's screen reading takes for a working agent.
  void title(const AgentMailMember& m, const std::string& t) {
    std::ofstream(m.cue, std::ios::app) << "print \033]2;" << t << "\a\n";
    ASSERT_TRUE(within([&] { return tmux({"display-message", "-p", "-t", m.pane, "#{pane_title}"}) == t; }, 30s));
  }
  void opts(const std::string& pane, const std::map<std::string, std::string>& o) {
    for (auto& [k, v] : o) tmux({"set-option", "-p", "-t", pane, k, v});
  }
  int hook(const AgentMailMember& m, const std::string& event) {
    Json h{{"kind", "claude"},
           {"pane", m.pane},
           {"event", event},
           {"at", kelm::unix_millis()},
           {"data", {{"session_id", m.session}, {"cwd", a.dir}}}};
    if (m.told) h["data"]["transcript_path"] = m.transcript;
    return call("POST", a.url("/api/hook"), h.dump()).status;
  }
  // The watch loop lists the pane within a round or two; the hook then names
  // its agent and transcript, and the chat service can type into it.
  void follow(const AgentMailMember& m) {
    std::string q = a.url("/api/chat?pane=" + kelm::query_escape(m.pane));
    ASSERT_TRUE(within([&] {
      hook(m, "SessionStart");
      auto s = kelm::parse_json(call("GET", q).body);
      return s && (*s)["agent"] == "claude" && s->contains("unavailable") != m.told;
    }, 60s)) << call("GET", q).body;
  }

  // What was submitted into the agent's box, in order.
  static std::vector<std::string> typed(const AgentMailMember& m) {
    std::vector<std::string> out;
    for (const Json& r : lines(m.transcript))
      if (r.value("type", "") == "user") out.push_back(r["message"].value("content", ""));
    return out;
  }
  std::vector<Json> events(const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& e : lines(a.home + "/orch/" + kAgentMailRun + "/events.jsonl"))
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  // The whole lines of a file another process appends to, parsed.
  static std::vector<Json> lines(const std::string& path) {
    std::vector<Json> out;
    std::string text = kelm::read_file(path).value_or("");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      Json j = Json::parse(text.substr(at, nl - at), nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
      at = nl + 1;
    }
    return out;
  }
  // The run's events of a kind once there are n of them.
  std::vector<Json> awaitEvents(const std::string& kind, std::size_t n) {
    EXPECT_TRUE(within([&] { return events(kind).size() >= n; }, 120s)) << kind << " events: " << events(kind).size();
    return events(kind);
  }
  bool awaitTyped(const AgentMailMember& m, std::size_t n) {
    return within([&] { return typed(m).size() >= n; }, 120s);
  }
  Json inbox(const AgentMailMember& m) {
    return kelm::parse_json(call("GET", a.url("/api/orch/inbox?pane=" + kelm::query_escape(m.pane))).body)
        .value_or(Json());
  }
  // The agent stops on a terminate signal, its mail loop running, within its
  // own shutdown time.
  void stopAgent() {
    ASSERT_EQ(::kill(a.proc.pid(), SIGTERM), 0);
    EXPECT_EQ(a.exitWithin(30s), 0) << a.out;
  }

  kelm::testkit::AgentProcess a{KELM_BIN};
  AgentMailMember coord, worker;
  bool coordTold = true;
};

// A coordinator whose transcript kelm does not know and whose agent reports
// no submitted prompt: nothing confirms what is typed into it.
class AgentMailUnconfirmed : public AgentMail {
 protected:
  AgentMailUnconfirmed() { coordTold = false; }
};

// A coordinator whose notices take long to type (nothing confirms them), and
// an idle agent it adopts: the time the brief loop had to come first.
class AgentAdoption : public AgentMail {
 protected:
  AgentAdoption() { coordTold = false; }
};

}  // namespace

// A worker ends its turn without kelm worker done while its coordinator works:
// the notice waits for the coordinator's turn to end, then reaches its box
// once; the worker's next turn end is a notice of its own.
TEST_F(AgentMail, ATurnEndReachesTheIdleCoordinatorOnce) {
  title(coord, "\u25d0 working");
  ASSERT_EQ(hook(coord, "UserPromptSubmit"), 200);
  ASSERT_EQ(hook(worker, "UserPromptSubmit"), 200);
  ASSERT_EQ(hook(worker, "Stop"), 200);

  auto idle = awaitEvents("idle", 1);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]["from"], worker.pane);
  EXPECT_EQ(idle[0]["fromName"], "alice");
  EXPECT_EQ(idle[0]["to"], coord.pane);
  EXPECT_EQ(idle[0]["toName"], "coordinator");
  EXPECT_EQ(idle[0]["up"], Json::array({coord.pane}));
  EXPECT_EQ(idle[0]["stopReason"], "end_turn");
  // Nothing reaches a coordinator that is working.
  EXPECT_FALSE(within([&] { return !typed(coord).empty(); }, 5s)) << call("GET", a.url("/api/agents")).body;

  title(coord, "vm");
  ASSERT_EQ(hook(coord, "Stop"), 200);
  const std::string line = "[kelm] worker alice (" + worker.pane +
                           ") ended its turn without kelm worker done -- kelm worker read " + worker.pane;
  ASSERT_TRUE(awaitTyped(coord, 1)) << a.out;
  EXPECT_EQ(typed(coord), std::vector<std::string>{line});
  auto delivered = awaitEvents("delivered", 1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["ref"], idle[0]["id"]);
  EXPECT_EQ(delivered[0]["to"], coord.pane);
  EXPECT_EQ(delivered[0]["toName"], "coordinator");
  EXPECT_EQ(delivered[0]["text"], line);
  EXPECT_FALSE(delivered[0].contains("why")) << "confirmed from the transcript";
  EXPECT_EQ(inbox(coord)["mail"], Json::array());

  ASSERT_EQ(hook(worker, "UserPromptSubmit"), 200);
  ASSERT_EQ(hook(worker, "Stop"), 200);
  idle = awaitEvents("idle", 2);
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_GT(idle[1]["since"].get<int64_t>(), idle[0]["since"].get<int64_t>());
  ASSERT_TRUE(awaitTyped(coord, 2)) << a.out;
  delivered = awaitEvents("delivered", 2);

  stopAgent();
  // With the agent gone nothing more can be typed: each notice went in once.
  EXPECT_EQ(typed(coord), (std::vector<std::string>{line, line}));
  EXPECT_EQ(typed(worker), std::vector<std::string>{});
  ASSERT_EQ(events("delivered").size(), 2u);
  EXPECT_EQ(events("delivered")[1]["ref"], idle[1]["id"]);
  EXPECT_EQ(events("idle").size(), 2u);
}

// A worker that ends its turn after opening a decision gate waits for its
// person: that turn end is no idle notice, though the next one, with the gate
// taken back, is.
TEST_F(AgentMail, ATurnEndedOnAnOpenGateIsNoIdleNotice) {
  ASSERT_EQ(hook(worker, "UserPromptSubmit"), 200);
  Json ask{{"pane", worker.pane}, {"title", ""}, {"question", "Ship?"}, {"options", {"yes", "no"}}, {"allowText", false}};
  auto asked = call("POST", a.url("/api/gates"), ask.dump());
  ASSERT_EQ(asked.status, 200) << asked.body;
  std::string gate = kelm::parse_json(asked.body).value_or(Json()).value("id", "");
  ASSERT_FALSE(gate.empty()) << asked.body;
  ASSERT_EQ(hook(worker, "Stop"), 200);
  // Well past the time a turn end is left to settle before it is judged.
  EXPECT_FALSE(within([&] { return !events("idle").empty(); }, 8s)) << events("idle").size();

  ASSERT_EQ(call("POST", a.url("/api/gates/" + gate + "/cancel"), "{}").status, 200);
  ASSERT_EQ(hook(worker, "UserPromptSubmit"), 200);
  ASSERT_EQ(hook(worker, "Stop"), 200);
  auto idle = awaitEvents("idle", 1);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]["from"], worker.pane);
}

// Questions both ways and the app's answers: a question reaches the asked
// pane's box; an answer for a pane waiting in kelm worker wait stays in its
// inbox and, taken from there, is never typed; an answer for a pane that does
// not wait is typed into it.
TEST_F(AgentMail, QuestionsAndAnswersBothWays) {
  auto ask = [&](const AgentMailMember& from, const AgentMailMember& to, const std::string& text) {
    kelm::RunOptions o;
    o.argv = {KELM_ORCH_BIN, "ask", kAgentMailRun, from.pane, to.pane, text};
    o.env = a.env();
    auto r = kelm::run(o);
    EXPECT_TRUE(r && r->ok()) << (r ? r->out + r->err : r.error().message());
    return kelm::parse_json(r ? r->out : "").value_or(Json())["id"].get<std::string>();
  };
  auto reply = [&](const std::string& id, const std::string& text) {
    auto r = call("POST", a.url("/api/orch/reply"), Json{{"id", id}, {"text", text}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return kelm::parse_json(r.body).value_or(Json());
  };

  std::string q1 = ask(worker, coord, "which branch?");
  ASSERT_TRUE(awaitTyped(coord, 1)) << a.out;
  EXPECT_EQ(typed(coord), std::vector<std::string>{"[kelm] " + worker.pane + " asks: which branch? -- answer: kelm worker reply " +
                                                   q1 + " \"<answer>\""});

  // The worker waits for its answer, as kelm worker question does.
  fs::create_directories(a.home + "/orch/waiting");
  std::string mark = a.home + "/orch/waiting/p" + worker.pane.substr(1);
  std::ofstream(mark) << ::getpid();
  Json answered = reply(q1, "main");
  EXPECT_EQ(answered["to"], worker.pane);
  EXPECT_EQ(answered["waiting"], true);
  Json mail;
  ASSERT_TRUE(within([&] {
    mail = inbox(worker)["mail"];
    return mail.is_array() && mail.size() == 1;
  }, 30s)) << mail.dump();
  EXPECT_EQ(mail[0]["kind"], "reply");
  EXPECT_EQ(mail[0]["ref"], q1);
  auto acked = call("POST", a.url("/api/orch/inbox/ack"), Json{{"pane", worker.pane}, {"all", true}}.dump());
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(kelm::parse_json(acked.body).value_or(Json())["acked"], Json::array({mail[0]["id"]}));
  EXPECT_EQ(inbox(worker)["mail"], Json::array());
  fs::remove(mark);

  std::string q2 = ask(coord, worker, "ready to merge?");
  const std::string askLine2 =
      "[kelm] " + coord.pane + " asks: ready to merge? -- answer: kelm worker reply " + q2 + " \"<answer>\"";
  ASSERT_TRUE(awaitTyped(worker, 1)) << a.out;
  Json second = reply(q2, "yes, after the tests");
  EXPECT_EQ(second["waiting"], false);
  ASSERT_TRUE(awaitTyped(coord, 2)) << a.out;
  awaitEvents("delivered", 3);

  stopAgent();
  EXPECT_EQ(typed(worker), std::vector<std::string>{askLine2}) << "the answer taken from the inbox is not typed";
  ASSERT_EQ(typed(coord).size(), 2u);
  EXPECT_EQ(typed(coord)[1],
            "[kelm] the app answered your question: yes, after the tests -- kelm worker question --resume " + q2 +
                " shows all of it");
  std::vector<std::string> refs;
  for (const Json& d : events("delivered")) refs.push_back(d["ref"]);
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_EQ(std::count(refs.begin(), refs.end(), q1), 1);
  EXPECT_EQ(std::count(refs.begin(), refs.end(), q2), 1);
  EXPECT_EQ(std::count(refs.begin(), refs.end(), second["id"].get<std::string>()), 1);
}

// A line that nothing confirms is typed twice, then counts as delivered
// unconfirmed and stays owed: one pointer sends the coordinator to its inbox,
// where the mail is listed until it is taken.
TEST_F(AgentMailUnconfirmed, TypedTwiceThenPointedAtOnce) {
  ASSERT_EQ(hook(worker, "UserPromptSubmit"), 200);
  ASSERT_EQ(hook(worker, "Stop"), 200);
  auto idle = awaitEvents("idle", 1);
  ASSERT_EQ(idle.size(), 1u);
  auto pointed = awaitEvents("pointed", 1);
  ASSERT_EQ(pointed.size(), 1u);
  EXPECT_EQ(pointed[0]["ref"], idle[0]["id"]);
  EXPECT_EQ(pointed[0]["to"], coord.pane);
  const std::string pointer = "[kelm] 1 message for you -- kelm worker inbox";
  EXPECT_EQ(pointed[0]["text"], pointer);
  auto delivered = events("delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["ref"], idle[0]["id"]);
  EXPECT_EQ(delivered[0]["why"], "unconfirmed");

  Json mail = inbox(coord)["mail"];
  ASSERT_EQ(mail.size(), 1u) << mail.dump();
  EXPECT_EQ(mail[0]["id"], idle[0]["id"]);
  EXPECT_EQ(mail[0]["typed"], true);
  EXPECT_EQ(mail[0]["pointed"], 1);
  auto acked = call("POST", a.url("/api/orch/inbox/ack"), Json{{"pane", coord.pane}, {"ids", {idle[0]["id"]}}}.dump());
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(kelm::parse_json(acked.body).value_or(Json())["acked"], Json::array({idle[0]["id"]}));
  EXPECT_EQ(inbox(coord)["mail"], Json::array());

  stopAgent();
  const std::string line = "[kelm] worker alice (" + worker.pane +
                           ") ended its turn without kelm worker done -- kelm worker read " + worker.pane;
  EXPECT_EQ(typed(coord), (std::vector<std::string>{line, line, pointer}));
  EXPECT_EQ(events("delivered").size(), 1u);
  EXPECT_EQ(events("pointed").size(), 1u);
}

// Adopted again and again while idle, the agent hears that it is a worker
// before it is asked for its brief, every time.
TEST_F(AgentAdoption, TheWorkerNoticeComesBeforeTheBriefRequest) {
  AgentMailMember bob = member("bob");
  follow(bob);
  ASSERT_EQ(hook(bob, "UserPromptSubmit"), 200);
  ASSERT_EQ(hook(bob, "Stop"), 200);
  const std::string notice = "[kelm] You are now a worker of the agent in pane " + coord.pane + ".";
  const std::string ask = "[kelm] Not a new task.";
  for (int round = 1; round <= 3; ++round) {
    auto r = call("POST", a.url("/api/orch/adopt"), Json{{"parent", coord.pane}, {"child", bob.pane}, {"tell", true}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(kelm::parse_json(r.body).value_or(Json())["briefState"], "asked") << r.body;
    ASSERT_TRUE(awaitTyped(bob, std::size_t(2 * round))) << "round " << round << ": " << Json(typed(bob)).dump() << a.out;
    auto lines = typed(bob);
    ASSERT_EQ(lines.size(), std::size_t(2 * round)) << Json(lines).dump();
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(notice)) << "round " << round << ": " << Json(lines).dump();
    EXPECT_TRUE(lines.back().starts_with(ask)) << "round " << round << ": " << Json(lines).dump();
    auto released = call("POST", a.url("/api/orch/release"), Json{{"pane", bob.pane}, {"tell", false}}.dump());
    ASSERT_EQ(released.status, 200) << released.body;
  }
}

// An agent started beside an older one on the same kelm home finds the mail
// lock taken; once the older one has gone, the newer one takes the lock on a
// later tick and points a pane at the mail it is owed.
TEST_F(AgentMail, MailLockFreedLater) {
  kelm::testkit::AgentProcess b{KELM_BIN, a.dir};
  b.start();
  stopAgent();
  // The newer agent follows the worker through its own hooks.
  std::string q = b.url("/api/chat?pane=" + kelm::query_escape(worker.pane));
  ASSERT_TRUE(within([&] {
    Json h{{"kind", "claude"},
           {"pane", worker.pane},
           {"event", "SessionStart"},
           {"at", kelm::unix_millis()},
           {"data", {{"session_id", worker.session}, {"cwd", a.dir}, {"transcript_path", worker.transcript}}}};
    call("POST", b.url("/api/hook"), h.dump());
    auto s = kelm::parse_json(call("GET", q).body);
    return s && (*s)["agent"] == "claude" && !s->contains("unavailable");
  }, 60s)) << call("GET", q).body;

  // Work that was not typed: owed in the worker's inbox.
  Json send{{"v", 1},        {"id", "e-owed1"},  {"ts", kelm::unix_millis()}, {"run", kAgentMailRun},     {"kind", "send"},
            {"from", coord.pane}, {"to", worker.pane}, {"toName", "alice"},        {"title", "do X"}, {"ok", false},
            {"owed", true},  {"gen", 2},         {"text", "do X"}};
  fs::create_directories(a.home + "/orch/" + kAgentMailRun);
  std::ofstream(a.home + "/orch/" + kAgentMailRun + "/events.jsonl", std::ios::app) << send.dump() << "\n";
  const std::string pointer = "[kelm] 1 message for you -- kelm worker inbox";
  ASSERT_TRUE(awaitTyped(worker, 1))
      << call("GET", b.url("/api/orch/inbox?pane=" + kelm::query_escape(worker.pane))).body;
  EXPECT_EQ(typed(worker), std::vector<std::string>{pointer});
  auto pointed = awaitEvents("pointed", 1);
  ASSERT_EQ(pointed.size(), 1u);
  EXPECT_EQ(pointed[0]["ref"], "e-owed1");
}
