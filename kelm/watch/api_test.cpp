// The watch engine's paths through the agent's real router on a real
// loopback server: hook events posted as the hook client posts them, the
// snapshot and the stream read back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <re2/re2.h>

#include "kelm/gate/auth.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/agent_router.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/testkit/raw.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/watch/watcher.hpp"
#include "ttyd/wsclient.hpp"

namespace kelm::watch {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// gtest builds a new fixture for each test, so every test starts with its own engine and router
// and no panes from another test.
class WatchAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    watcher = New(Options{});
    agent::ProxyOptions po;
    po.Mux = std::make_shared<mux::None>("bash");
    po.Auth = gate::NewAuth(gate::AuthConfig{kToken});
    // The router and the fixture share one engine, which lets a test compare what comes over HTTP
    // with direct calls such as snapshot() and subscriberCount().
    po.Agents = watcher;
    served = std::make_unique<testkit::AgentRouter>(std::move(po));
  }

  http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    // Each request made here carries the token, so a test of an anonymous request has to use
    // served->call itself, as Refusals does. extra is taken by value, so the caller's list is not
    // changed.
    extra.emplace_back("x-varlith-token", kToken);
    return served->call(method, target, body, extra);
  }
  http::Response hook(const std::string& kind, const std::string& pane, const std::string& event, Json data = {},
                      int64_t at = 0) {
    // An at of 0 is replaced by the current time in Unix milliseconds, so this helper cannot send
    // a time of zero. The default data is a null Json, which goes out as an empty object.
    Json e{{"kind", kind}, {"pane", pane}, {"socket", ""}, {"event", event}, {"at", at ? at : unix_millis()},
           {"data", data.is_null() ? Json::object() : data}};
    return call("POST", "/api/hook", e.dump());
  }
  Json agents() {
    auto r = call("GET", "/api/agents");
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body);
  }
  // Fetches a fresh snapshot on each call and gives null when no pane has the id, so a test checks
  // is_null() before it relies on the fields.
  Json pane(const std::string& id) {
    Json all = agents();
    for (auto& p : all["panes"])
      if (p["id"] == id) return p;
    return nullptr;
  }

  std::shared_ptr<Watcher> watcher;
  std::unique_ptr<testkit::AgentRouter> served;
};

// Follows one turn of one pane: the prompt opens it and Stop closes it, with the whole shape of
// the snapshot checked in between.
TEST_F(WatchAPI, PromptThenStop) {
  auto r = hook("claude", "%3", "UserPromptSubmit", Json{{"session_id", "s-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(r.header("content-type"), "application/json;charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");

  Json snap = agents();
  std::vector<std::string> top;
  for (auto& [k, _] : snap.items()) top.push_back(k);
  // Compares the keys in order, not as a set, so moving a field fails the test as surely as
  // dropping one. The pane's keys below are held to the same rule.
  EXPECT_EQ(top, (std::vector<std::string>{"v", "seq", "at", "hooks", "sessions", "panes"}));
  EXPECT_EQ(snap["hooks"], Json::object());
  Json p = pane("%3");
  ASSERT_FALSE(p.is_null()) << snap.dump();
  std::vector<std::string> keys;
  for (auto& [k, _] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session", "window", "windowName", "pane", "agent", "command",
                                            "icon", "title", "state", "phase", "since", "submitted", "turn",
                                            "lastTurnMs", "subagents", "teammates", "prompt", "source"}));
  EXPECT_EQ(p["agent"], "claude");
  EXPECT_EQ(p["state"], "working");
  EXPECT_EQ(p["source"], "hook");
  EXPECT_EQ(p["phase"], "main");
  EXPECT_EQ(p["turn"]["startedAt"], p["submitted"]);
  // Before the first turn has ended its length is null, not 0.
  EXPECT_TRUE(p["lastTurnMs"].is_null());
  EXPECT_TRUE(p["prompt"].is_null());
  EXPECT_EQ(p["teammates"], Json::array());
  EXPECT_EQ(p["subagents"], (Json{{"running", 0}, {"done", 0}, {"lost", 0}, {"items", Json::array()}}));

  hook("claude", "%3", "Stop");
  p = pane("%3");
  EXPECT_EQ(p["state"], "done");
  EXPECT_TRUE(p["turn"].is_null());
  EXPECT_TRUE(p["lastTurnMs"].is_number_integer());
  // Zero is allowed because the prompt and the Stop can fall in the same millisecond.
  EXPECT_GE(p["lastTurnMs"].get<int64_t>(), 0);
  // Only the prompt event carried session_id. The Stop came without one and must not wipe it.
  EXPECT_EQ(watcher->PaneResume().at("%3"), (AgentResume{"claude", "s-1"}));
}

// A turn lasts until the main agent has stopped and its subagents have ended too: running goes 2,
// 1, 0 and the state becomes done only at 0.
TEST_F(WatchAPI, SubagentsCarryTheTurn) {
  hook("claude", "%4", "UserPromptSubmit");
  hook("claude", "%4", "SubagentStart", Json{{"agent_id", "a1"}, {"agent_type", "Explore"}});
  hook("claude", "%4", "SubagentStart", Json{{"agent_id", "a2"}});
  // This Stop arrives with a1 and a2 still running, so it moves the phase to subagents instead of
  // ending the turn.
  hook("claude", "%4", "Stop");
  Json snap = agents();
  Json p = pane("%4");
  EXPECT_EQ(p["state"], "working");
  EXPECT_EQ(p["phase"], "subagents");
  EXPECT_EQ(p["subagents"]["running"], 2);
  ASSERT_EQ(snap["sessions"].size(), 1u);
  // One pane with two running subagents gives 1 here, not 2.
  EXPECT_EQ(snap["sessions"][0]["delegated"], 1);
  EXPECT_EQ(snap["sessions"][0]["phase"], "subagents");
  // The key is left out altogether, not sent as null or an empty string.
  EXPECT_FALSE(snap["sessions"][0].contains("name"));
  EXPECT_EQ(p["subagents"]["items"][0]["type"], "Explore");
  EXPECT_TRUE(p["subagents"]["items"][0]["endedAt"].is_null());

  hook("claude", "%4", "SubagentStop", Json{{"agent_id", "a1"}});
  p = pane("%4");
  EXPECT_EQ(p["state"], "working");
  EXPECT_EQ(p["phase"], "subagents");
  EXPECT_EQ(p["subagents"]["running"], 1);
  EXPECT_EQ(p["subagents"]["done"], 1);

  // No second Stop is sent: the end of the last subagent is what finishes the turn.
  hook("claude", "%4", "SubagentStop", Json{{"agent_id", "a2"}});
  p = pane("%4");
  EXPECT_EQ(p["state"], "done");
  EXPECT_EQ(p["phase"], "main");
  EXPECT_EQ(p["subagents"]["running"], 0);
  EXPECT_EQ(p["subagents"]["done"], 2);
  // Ended subagents stay in items in the order they started, so index 1 is still a2, now with an
  // end time in place of null.
  EXPECT_TRUE(p["subagents"]["items"][1]["endedAt"].is_number_integer());
}

// Agents name their events differently, yet each must land on the shared states. An unknown kind
// is still accepted with 200 and shown as agent other in state unknown.
TEST_F(WatchAPI, OtherAgentsNamesAreNormalised) {
  struct Case {
    std::string kind, event, agent, state;
  } cases[] = {
      {"kimi", "TurnStarted", "kimi", "working"},
      {"codex", "PermissionRequest", "codex", "waiting"},
      {"foo", "Stop", "other", "unknown"},
      {"qwen", "Notification", "qwen", "waiting"},
      {"gemini", "BeforeAgent", "gemini", "working"},
  };
  // Each case gets a pane of its own, %10 to %14, so no state carries over from the case before.
  int n = 10;
  for (const auto& c : cases) {
    std::string id = "%" + std::to_string(n++);
    EXPECT_EQ(hook(c.kind, id, c.event).status, 200);
    Json p = pane(id);
    ASSERT_FALSE(p.is_null()) << c.kind;
    EXPECT_EQ(p["agent"], c.agent) << c.kind << " " << c.event;
    EXPECT_EQ(p["state"], c.state) << c.kind << " " << c.event;
  }
}

TEST_F(WatchAPI, Refusals) {
  // A valid event, so when it is refused below the cause is what was added or left out: the tunnel
  // header, the token or the padding.
  Json good{{"kind", "claude"}, {"pane", "%3"}, {"event", "Stop"}, {"at", 1}};
  // The answer cases name a prompt that does not exist. The body is checked before the prompt is
  // looked up, so a malformed one gets 400 and only a well-formed one reaches 404. A null answers
  // counts as absent, which leaves option to be used, while an empty list is refused.
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string error;
  } cases[] = {
      {"POST", "/api/hook", Json{{"kind", "claude"}, {"pane", "3"}, {"event", "Stop"}}.dump(), {}, 400, "bad event"},
      {"POST", "/api/hook", Json{{"kind", "claude"}, {"pane", ""}, {"event", "Stop"}}.dump(), {}, 400, "bad event"},
      {"POST", "/api/hook", R"({"kind":"claude","pane":"%3","at":"soon"})", {}, 400, "bad event"},
      {"POST", "/api/hook", "{", {}, 400, "bad event"},
      {"POST", "/api/hook", good.dump(), {{"cf-connecting-ip", "203.0.113.9"}}, 403, "local only"},
      {"PUT", "/api/prompts/0123456789abcdef01234567/answer", "{}", {}, 405, "method not allowed"},
      {"POST", "/api/prompts/0123456789abcdef01234567/answer", R"({"option":0})", {}, 404, "no such prompt"},
      {"POST", "/api/prompts/0123456789abcdef01234567/answer", R"({"answers":null,"option":1})", {}, 404,
       "no such prompt"},
      {"POST", "/api/prompts/0123456789abcdef01234567/answer", R"({"answers":[]})", {}, 400, "bad answer"},
      {"POST", "/api/prompts/0123456789abcdef01234567/answer", R"({"option":"1"})", {}, 400, "bad answer"},
      {"POST", "/api/prompts/0123456789abcdef01234567/answer", "{}", {}, 400, "bad answer"},
      {"POST", "/api/prompts/0123456789abcdef01234567/answer", "[1]", {}, 400, "bad answer"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("error", ""), c.error) << c.method << " " << c.body;
  }
  // A background event without a pane is accepted, even when no pane shows it.
  Json bg{{"kind", "claude"}, {"pane", ""}, {"event", "Stop"}, {"background", true}};
  EXPECT_EQ(call("POST", "/api/hook", bg.dump()).status, 200);
  // Without the token the router asks for a login; the token alone is not
  // enough through a tunnel (above).
  auto anon = served->call("POST", "/api/hook", good.dump());
  // Only the lack of success is checked, since the reply to a request without a token is the
  // router's own.
  EXPECT_NE(anon.status, 200);
  // Paths that are not the watch engine's fall through to the router.
  EXPECT_EQ(call("POST", "/api/agents").status, 404);
  // A wrong method on this path is a plain 404. The PUT in the table gets 405 because the answer
  // route has a refuse step for paths that match its pattern.
  EXPECT_EQ(call("GET", "/api/hook").status, 404);
  // The id pattern takes lower-case hex only, so serveAnswer returns false before it looks at the
  // body. Had it gone on, the empty object would have given "bad answer", which the check below
  // rules out.
  EXPECT_EQ(call("POST", "/api/prompts/0123456789ABCDEF01234567/answer", "{}").status, 404);
  auto body = Json::parse(call("POST", "/api/prompts/0123456789ABCDEF01234567/answer", "{}").body, nullptr, false);
  EXPECT_FALSE(body.is_object() && body.contains("error") && body["error"] == "bad answer");
  // Too long a body is not read past 64 KiB, so it does not decode.
  Json big = good;
  // The body is cut at 65536 bytes, which falls inside this 70000-byte string, so the JSON that
  // remains is unterminated.
  big["data"] = Json{{"pad", std::string(70000, 'x')}};
  EXPECT_EQ(call("POST", "/api/hook", big.dump()).status, 400);
}

// "event: <name>\nid: <id>\n" pairs as they arrive.
std::vector<std::pair<std::string, int64_t>> sseEvents(const std::string& text) {
  // Both lines must be there with their newlines, so an event whose id is still arriving is not
  // counted yet. That makes it fit to run again and again on a growing buffer; the data lines
  // between matches are skipped.
  static const RE2 re("event: ([a-z-]+)\nid: (-?[0-9]+)\n");
  std::vector<std::pair<std::string, int64_t>> out;
  re2::StringPiece in(text);
  std::string name;
  int64_t id;
  while (RE2::FindAndConsume(&in, re, &name, &id)) out.emplace_back(name, id);
  return out;
}

// The snapshot comes first under the current seq, and one prompt event then yields a pane event at
// seq + 1 and a sessions event at seq + 2.
TEST_F(WatchAPI, StreamAsServerSentEvents) {
  hook("claude", "%5", "SessionStart");
  std::string req = std::string("GET /api/agents/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nx-varlith-token: ") + kToken +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  testkit::RawClient c(served->server->port(), req);
  ASSERT_TRUE(c.read_until("event: snapshot\n"));
  // The event line alone is not enough: the blank line ends the event, so by then its id and data
  // have arrived as well.
  ASSERT_TRUE(c.read_until("\n\n", 5000ms));
  auto first = sseEvents(c.got);
  ASSERT_EQ(first.size(), 1u);
  // Nothing is posted between the connect and this read, so the engine's seq is still the one the
  // stream's snapshot was sent with.
  int64_t seq = watcher->snapshot().seq;
  EXPECT_EQ(first[0].second, seq);
  EXPECT_NE(c.got.find("\"seq\":" + std::to_string(seq)), std::string::npos);
  hook("claude", "%5", "UserPromptSubmit");
  ASSERT_TRUE(c.read_until("event: sessions\n")) << c.got;
  // The sessions line may have arrived without its id line, so this reads on until three complete
  // pairs are in. A read that times out is harmless, as the count decides.
  ASSERT_TRUE(testkit::eventually([&] {
    c.read_until("\n\n", 100ms);
    return sseEvents(c.got).size() >= 3;
  }));
  auto ev = sseEvents(c.got);
  EXPECT_EQ(ev[1], (std::pair<std::string, int64_t>{"pane", seq + 1}));
  EXPECT_EQ(ev[2], (std::pair<std::string, int64_t>{"sessions", seq + 2}));
}

// The same sequence as over server-sent events, but each message is one JSON object with event, id
// and data.
TEST_F(WatchAPI, StreamAsWebSocketMessages) {
  hook("codex", "%6", "SessionStart");
  ttyd::WsDialOptions d;
  d.url = "ws://127.0.0.1:" + std::to_string(served->server->port()) + "/api/agents/stream";
  d.headers = {{"x-varlith-token", kToken}};
  auto ws = ttyd::WsClient::dial(d);
  ASSERT_TRUE(ws) << ws.error().message();
  auto m = (*ws)->read(5000ms);
  ASSERT_TRUE(m) << m.error().message();
  Json first = Json::parse(m->data);
  EXPECT_EQ(first["event"], "snapshot");
  EXPECT_EQ(first["id"], first["data"]["seq"]);
  EXPECT_EQ(first["data"]["panes"][0]["id"], "%6");
  hook("codex", "%6", "UserPromptSubmit");
  std::vector<Json> got;
  // One prompt event makes two messages, read in the order they were sent: the pane first, then
  // the sessions.
  for (int i = 0; i < 2; ++i) {
    auto next = (*ws)->read(5000ms);
    ASSERT_TRUE(next) << next.error().message();
    got.push_back(Json::parse(next->data));
  }
  EXPECT_EQ(got[0]["event"], "pane");
  EXPECT_EQ(got[0]["data"]["state"], "working");
  EXPECT_EQ(got[0]["id"], first["id"].get<int64_t>() + 1);
  EXPECT_EQ(got[1]["event"], "sessions");
  EXPECT_EQ(got[1]["id"], first["id"].get<int64_t>() + 2);
  // A client that leaves gives its subscription back.
  (void)(*ws)->close();
  ws->reset();
  // The server learns of the close in its own time, and the stream's close handler then cancels
  // the subscription, so the count is polled and not read once.
  EXPECT_TRUE(testkit::eventually([&] { return watcher->subscriberCount() == 0; }));
}

}  // namespace
}  // namespace kelm::watch
