// The chat service's reading side: snapshots, blocks, streams, and the last
// turn and question, on transcript files of its own.

#include "kelm/chat/service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelm/chat/testgen.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "ttyd/wsclient.hpp"

namespace kelm::chat {
namespace {

std::string serviceTestUser(const std::string& id, const std::string& text) {
  return Json{{"type", "user"}, {"uuid", id}, {"timestamp", "2026-01-01T00:00:00Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}
std::string serviceTestAssistant(const std::string& id, const std::vector<std::string>& texts, bool error = false,
                      const std::string& tool = "") {
  Json content = Json::array();
  for (const auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  if (!tool.empty()) content.push_back({{"type", "tool_use"}, {"id", tool}, {"name", "Bash"}, {"input", {{"command", "ls"}}}});
  Json j{{"type", "assistant"}, {"uuid", id}, {"timestamp", "2026-01-01T00:00:01Z"},
         {"message", {{"role", "assistant"}, {"content", content}}}};
  if (error) j["isApiErrorMessage"] = true;
  return j.dump() + "\n";
}
std::string interrupted(const std::string& id) { return serviceTestUser(id, "[Request interrupted by user]"); }

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testkit::tempDir("kelm-chat");
    path = dir + "/session.jsonl";
    std::ofstream(path).flush();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void write(const std::string& text, bool append = false) {
    std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    f << text;
  }

  std::shared_ptr<Service> service() {
    Options o;
    o.Source = [this](const std::string& pane) -> std::optional<PaneSource> {
      if (pane == "%2") return std::nullopt;
      PaneSource p;
      p.Source.Agent = agent;
      p.Source.SessionID = "s1";
      p.Source.Path = path;
      if (pane.ends_with("%3")) p.MovedTo = "%9";
      return p;
    };
    return Service::New(std::move(o));
  }

  std::string dir, path, agent = "claude";
};

TEST_F(Chat, LastTurn) {
  struct Case {
    const char* name;
    std::string transcript;
    std::string answer, error;
    bool interrupted;
  } cases[] = {
      {"text, tool, text", serviceTestUser("u1", "go") + serviceTestAssistant("a1", {"first"}, false, "t1") + serviceTestAssistant("a2", {"second"}),
       "first\n\nsecond", "", false},
      {"two blocks", serviceTestUser("u1", "go") + serviceTestAssistant("a1", {"one", "two"}), "one\ntwo", "", false},
      {"interrupted", serviceTestUser("u1", "go") + serviceTestAssistant("a1", {"partial"}) + interrupted("i1"), "partial", "", true},
      {"api error", serviceTestUser("u1", "go") + serviceTestAssistant("a1", {"fine"}) + serviceTestAssistant("a2", {"API Error: 529"}, true),
       "fine\n\nAPI Error: 529", "API Error: 529", false},
      {"only the last turn", serviceTestUser("u0", "old") + serviceTestAssistant("a0", {"old answer"}) + serviceTestUser("u1", "new"), "", "", false},
  };
  auto svc = service();
  for (auto& c : cases) {
    write(c.transcript);
    auto t = svc->LastTurn("%1");
    EXPECT_TRUE(t.Known) << c.name;
    EXPECT_EQ(t.Answer, c.answer) << c.name;
    EXPECT_EQ(t.Error, c.error) << c.name;
    EXPECT_EQ(t.Interrupted, c.interrupted) << c.name;
  }
  auto none = svc->LastTurn("%2");
  EXPECT_TRUE(none.Known);
  EXPECT_EQ(none.Answer, "");
}

TEST_F(Chat, LastAsked) {
  std::string hundred(100, 'h'), eighty(80, 'e');
  struct Case {
    std::string transcript, want;
  } cases[] = {
      {serviceTestUser("u1", "fix the parser") + serviceTestUser("u2", "[kelm] mail from w1: kelm worker read"), "fix the parser"},
      {serviceTestUser("u1", "line one\nline two\nline three"), "line one"},
      {serviceTestUser("u1", hundred), std::string(79, 'h') + "…"},
      {serviceTestUser("u1", eighty), eighty},
      {serviceTestUser("u1", "<task-notification>done</task-notification>"), ""},
      {serviceTestAssistant("a1", {"hello"}), ""},
  };
  auto svc = service();
  for (auto& c : cases) {
    write(c.transcript);
    EXPECT_EQ(svc->LastAsked("%1"), c.want);
  }
}

TEST_F(Chat, Snapshots) {
  std::string big(100000, 'b');
  write(serviceTestUser("u1", "look") + serviceTestAssistant("a1", {"<task-notification>x</task-notification> & <b>"}) + serviceTestUser("u2", big) +
        serviceTestAssistant("a2", {"two"}));
  testkit::Served srv(service());
  auto r = srv.call("GET", "/api/chat?pane=%251&tail=2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json;charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  auto j = Json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pane", "agent", "sessionId", "messages", "hasMore", "before", "turn"}));
  ASSERT_EQ(j["messages"].size(), 2u);
  EXPECT_EQ(j["hasMore"], true);
  auto& text = j["messages"][0]["blocks"][0];
  EXPECT_EQ(text["text"].get<std::string>().size(), 64000u);
  EXPECT_EQ(text["clipped"], true);
  EXPECT_EQ(text["size"], 100000);
  auto b = srv.call("GET", "/api/chat/block?pane=%251&id=u2&i=0");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Json::parse(b.body)["block"]["text"], big);

  // Older pages, and the markup characters as they are.
  auto older = srv.call("GET", "/api/chat?pane=%251&tail=2&before=" + std::to_string(j["before"].get<int64_t>()));
  EXPECT_NE(older.body.find("<task-notification>x</task-notification> & <b>"), std::string::npos) << older.body;

  struct Case {
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"/api/chat?pane=3", 400, R"({"error":"bad pane"})"},
      {"/api/chat?pane=%25", 400, R"({"error":"bad pane"})"},
      {"/api/chat?pane=%251234567890", 400, R"({"error":"bad pane"})"},
      {"/api/chat?pane=%251&tail=0", 400, R"({"error":"bad tail"})"},
      {"/api/chat?pane=%251&tail=-1", 400, R"({"error":"bad tail"})"},
      {"/api/chat?pane=%251&before=-5", 400, R"({"error":"bad before"})"},
      {"/api/chat?pane=%251&before=abc", 400, R"({"error":"bad before"})"},
      {"/api/chat?pane=%251&before=3", 400, R"({"error":"bad before"})"},
      {"/api/chat?pane=%251&subagent=a/b", 400, R"({"error":"bad subagent"})"},
      {"/api/chat?pane=%252", 200, R"({"pane":"%2","unavailable":"no-agent","messages":[],"hasMore":false,"turn":null})"},
      {"/api/chat?pane=main:%253&tail=1", 200,
       R"({"pane":"main:%3","agent":"claude","sessionId":"s1","unavailable":"moved","movedTo":"%9","messages":[],"hasMore":false,"turn":null})"},
      {"/api/chat/block?pane=%251&id=" + std::string(201, 'x'), 400, R"({"error":"bad id"})"},
      {"/api/chat/block?pane=%251&id=a1&i=5", 404, R"({"error":"no such block"})"},
      {"/api/chat/block?pane=%251&id=a1&i=-1", 404, R"({"error":"no such block"})"},
      {"/api/chat/block?pane=%251&id=nope", 404, R"({"error":"no such message"})"},
      {"/api/chat/block?pane=%251&id=o17", 404, R"({"error":"no such message"})"},
      {"/api/chat/block?pane=%252&id=a1", 404, R"({"error":"no-agent"})"},
      {"/api/chat/send?pane=%251", 404, "404 page not found"},
  };
  for (auto& c : cases) {
    auto [status, body] = srv.answer("GET", c.target);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
  auto tail1000 = Json::parse(srv.call("GET", "/api/chat?pane=%251&tail=1000").body);
  EXPECT_EQ(tail1000["messages"].size(), 4u);
  EXPECT_EQ(srv.answer("POST", "/api/chat?pane=%251").first, 405);
  auto notice = srv.call("GET", "/api/chat/notice");
  EXPECT_EQ(notice.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(notice.body.find("MIT License"), std::string::npos);
}

// Frames of one WebSocket stream.
struct Frames {
  std::unique_ptr<ttyd::WsClient> ws;
  Json next() {
    auto m = ws->read(std::chrono::seconds(20));
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? Json::parse(m->data) : Json();
  }
};

TEST_F(Chat, Streams) {
  write(serviceTestUser("u0", "hello") + serviceTestAssistant("a0", {"working on it"}));
  auto svc = service();
  testkit::Served srv(svc);
  std::string url = "ws" + srv.url("/api/chat/stream?pane=%251").substr(4);
  auto dial = ttyd::WsClient::dial({url, {}, {}, std::chrono::milliseconds(5000)});
  ASSERT_TRUE(dial) << dial.error().message();
  Frames f{std::move(*dial)};
  auto snap = f.next();
  EXPECT_EQ(snap["event"], "snapshot");
  EXPECT_EQ(snap["id"], 1);
  EXPECT_EQ(snap["data"]["messages"].size(), 2u);

  // One write of 100 messages.
  std::string many;
  for (int i = 0; i < 100; ++i) many += serviceTestAssistant("m" + std::to_string(i), {"message " + std::to_string(i)});
  write(many, true);
  std::vector<std::size_t> sizes;
  std::string order;
  while (sizes.size() < 3) {
    auto e = f.next();
    if (e.is_null()) break;
    if (e["event"] != "append") continue;
    sizes.push_back(e["data"]["messages"].size());
    order += e["data"]["messages"][0]["id"].get<std::string>() + " ";
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 20}));
  EXPECT_EQ(order, "m0 m40 m80 ");

  // A message written again under its id replaces the one sent.
  write(serviceTestAssistant("m5", {"message five again"}), true);
  auto rep = f.next();
  EXPECT_EQ(rep["event"], "replace");
  EXPECT_EQ(rep["data"]["messages"][0]["id"], "m5");

  // A new file moved over the transcript.
  std::string other = dir + "/other.jsonl";
  std::ofstream(other) << serviceTestUser("n1", "new file");
  std::filesystem::rename(other, path);
  auto reset = f.next();
  EXPECT_EQ(reset["event"], "reset");
  EXPECT_EQ(reset["data"], (Json{{"reason", "rewritten"}}));
  auto again = f.next();
  EXPECT_EQ(again["event"], "snapshot");
  ASSERT_EQ(again["data"]["messages"].size(), 1u);
  EXPECT_EQ(again["data"]["messages"][0]["id"], "n1");
  EXPECT_GT(again["id"].get<int64_t>(), reset["id"].get<int64_t>());

  // The last client leaves: the hub goes.
  (void)f.ws->close();
  EXPECT_TRUE(testkit::eventually([&] { return svc->hubCount() == 0; }));
}

}  // namespace
}  // namespace kelm::chat
