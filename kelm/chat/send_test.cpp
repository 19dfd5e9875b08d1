// Typing into real tmux panes that run kelm-fakeagent, which draws an agent's
// input box, edits it on the keys it gets and appends what it takes to a
// Claude Code-style transcript.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelm/chat/input.hpp"
#include "kelm/chat/service.hpp"
#include "kelm/restore/tmux.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/tmux.hpp"

namespace kelm::chat {
namespace {

using namespace std::chrono_literals;

// Status and body as the route answers them.
std::pair<int, Json> answered(const Result<Json>& r) {
  if (r) return {200, *r};
  return {httpd::statusOf(r.error().kind()), httpd::errorBody(r.error())};
}

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds within = 20s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The texts of the transcript's user records.
std::vector<std::string> userTexts(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "user") out.push_back(j["message"]["content"].get<std::string>());
  }
  return out;
}

class Send : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    transcript = dir + "/session.jsonl";
    std::ofstream(transcript).flush();
    runner = std::make_shared<restore::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
  }

  // A pane of its own session running the fake agent; its id.
  std::string start(const std::string& kind, const std::string& extra = "", int rows = 24) {
    std::string name = "s" + std::to_string(++sessions);
    log = dir + "/" + name + ".log";
    std::string cmd = std::string(KELM_FAKEAGENT_BIN) + " --box " + kind + " --transcript " + transcript +
                      " --log " + log + " " + extra;
    EXPECT_TRUE(raw({"new-session", "-d", "-x", "80", "-y", std::to_string(rows), "-s", name, cmd})) << failure;
    std::string pane = value(name, "#{pane_id}");
    EXPECT_TRUE(waitFor([&] {
      auto s = raw({"capture-pane", "-p", "-e", "-t", pane});
      return s && ReadInput(*s, kind).found;
    })) << "no box in " << pane;
    agent = kind;
    return pane;
  }

  std::shared_ptr<Service> service() {
    Options o;
    o.Source = [this](const std::string&) -> std::optional<PaneSource> {
      PaneSource p;
      p.Source.Agent = agent;
      p.Source.Path = transcript;
      return p;
    };
    o.Tmux = mux::RunnerOf([this](const mux::Ctx& c, const std::vector<std::string>& args) {
      if (before) before(args);
      return runner->Run(c, args);
    });
    o.Pending = [this](const std::string&) { return pending.load(); };
    o.Working = [](const std::string&) { return false; };
    o.Submitted = [](const std::string&) { return Clock::time_point{}; };
    return Service::New(std::move(o));
  }

  std::string transcript, log, agent;
  std::shared_ptr<restore::Exec> runner;
  std::function<void(const std::vector<std::string>&)> before;
  std::atomic<bool> pending{false};
  int sessions = 0;
};

TEST_F(Send, TypesCleanedTextAndConfirmsFromTheTranscript) {
  std::string pane = start("claude");
  auto svc = service();
  testkit::Served srv(svc);
  auto body = Json{{"text", "\r\n\thello\u0007\n"}}.dump();
  auto r = srv.call("POST", "/api/chat/send?pane=" + query_escape(pane), body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = Json::parse(r.body);
  EXPECT_EQ(a["delivered"], true) << r.body;
  EXPECT_TRUE(a.contains("messageId")) << r.body;
  EXPECT_EQ(userTexts(transcript), std::vector<std::string>{"    hello"});

  // A final ";" survives tmux, and so does a text far past one command's size.
  auto [s1, a1] = answered(svc->Deliver(mux::Ctx(), pane, "echo hi;"));
  EXPECT_EQ(s1, 200) << a1.dump();
  std::string wide;
  for (int i = 0; i < 16000; ++i) wide += "é";
  auto [s2, a2] = answered(svc->Deliver(mux::Ctx(), pane, wide));
  EXPECT_EQ(s2, 200) << a2.dump();
  EXPECT_EQ(a2["delivered"], true) << a2.dump();
  auto texts = userTexts(transcript);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "echo hi;");
  EXPECT_EQ(texts[2], wide);

  auto [s3, a3] = answered(svc->Deliver(mux::Ctx(), pane, wide + "é"));
  EXPECT_EQ(s3, 413);
  EXPECT_EQ(a3, (Json{{"error", "too long"}, {"max", 16000}}));
}

TEST_F(Send, RefusesBeforeAnyKey) {
  std::string pane = start("claude", "--prefill 'fix the bug'");
  auto svc = service();
  testkit::Served srv(svc);
  auto [status, body] = srv.answer("POST", "/api/chat/send?pane=" + query_escape(pane), R"({"text":"hello"})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, R"({"error":"refused","reason":"busy-input","typed":"fix the bug"})");
  pending = true;
  EXPECT_EQ(answered(svc->Deliver(mux::Ctx(), pane, "hello")).second["reason"], "prompt-pending");
  pending = false;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(slurp(log), "") << "no key may reach a box that was refused";

  // The same words with other white space may be typed over.
  auto [s, a] = answered(svc->DeliverOver(mux::Ctx(), pane, "hello", "fix  the\nbug"));
  EXPECT_EQ(s, 200) << a.dump();
  EXPECT_EQ(userTexts(transcript), std::vector<std::string>{"hello"});

  // Malformed requests.
  for (auto [b, want] : std::vector<std::pair<std::string, std::string>>{
           {"", R"({"error":"bad body"})"},
           {R"({"mode":"send"})", R"({"error":"bad body"})"},
           {R"({"text":"x","mode":"shout"})", R"({"error":"bad mode"})"},
           {R"({"text":" \n\t "})", R"({"error":"empty"})"},
           {R"({"text":")" + std::string(262144, 'a') + R"("})", R"({"error":"bad body"})"},
           {std::string(100000, '[') + std::string(100000, ']'), R"({"error":"bad body"})"},
           {R"({"text":"x","force":"yes"})", R"({"error":"bad body"})"},
       }) {
    auto got = srv.answer("POST", "/api/chat/send?pane=" + query_escape(pane), b);
    EXPECT_EQ(got.second, want) << b.substr(0, 40);
  }
  EXPECT_EQ(srv.answer("POST", "/api/chat/send?pane=%251&subagent=a1", "{}").second, R"({"error":"bad subagent"})");
  EXPECT_EQ(srv.answer("GET", "/api/chat/send?pane=%251").first, 405);
}

TEST_F(Send, ScreenWithoutBoxIsNoInput) {
  std::string fixture = dir + "/trust.txt";
  std::ofstream(fixture) << "Do you trust the files in this folder?\n\n❯ 1. Yes, proceed\n  2. No, exit\n";
  EXPECT_TRUE(raw({"new-session", "-d", "-x", "80", "-y", "24", "-s", "trust",
                   std::string(KELM_FAKEAGENT_BIN) + " " + fixture}));
  std::string pane = value("trust", "#{pane_id}");
  ASSERT_TRUE(waitFor([&] { return raw({"capture-pane", "-p", "-t", pane})->find("trust") != std::string::npos; }));
  agent = "claude";
  auto a = answered(service()->Deliver(mux::Ctx(), pane, "hello"));
  EXPECT_EQ(a.first, 409);
  EXPECT_EQ(a.second, (Json{{"error", "refused"}, {"reason", "no-input"}}));
}

TEST_F(Send, BoxNearTheTopOfATallPane) {
  std::string pane = start("claude", "--top", 60);
  auto a = answered(service()->Deliver(mux::Ctx(), pane, "from the top"));
  EXPECT_EQ(a.first, 200) << a.second.dump();
  EXPECT_EQ(userTexts(transcript), std::vector<std::string>{"from the top"});
}

// The agent exits while its text is typed: its shell must not get Enter.
TEST_F(Send, AgentGoneBeforeEnterClearsAndRefuses) {
  std::string pane = start("claude");
  std::string marker = dir + "/ran";
  bool swapped = false;
  before = [&](const std::vector<std::string>& args) {
    if (swapped || args.size() < 4 || args[0] != "send-keys" || args[3] != "-l") return;
    swapped = true;
    runner->Run(mux::Ctx(), {"respawn-pane", "-k", "-t", pane, "/bin/sh"});
    waitFor([&] { return value(pane, "#{pane_current_command}") == "sh"; });
    std::this_thread::sleep_for(300ms);
  };
  auto a = answered(service()->Deliver(mux::Ctx(), pane, "touch " + marker));
  EXPECT_EQ(a.first, 409) << a.second.dump();
  EXPECT_EQ(a.second["reason"], "gone");
  before = nullptr;
  raw({"send-keys", "-t", pane, "Enter"});
  raw({"send-keys", "-t", pane, "-l", "--", "echo done-" + std::string("here")});
  raw({"send-keys", "-t", pane, "Enter"});
  ASSERT_TRUE(waitFor([&] { return raw({"capture-pane", "-p", "-t", pane})->find("\ndone-here") != std::string::npos; }));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the shell ran the typed line";
}

TEST_F(Send, StopPressesTheAgentsKeys) {
  std::string pane = start("opencode");
  testkit::Served srv(service());
  auto [status, body] = srv.answer("POST", "/api/chat/stop?pane=" + query_escape(pane));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"keys":["Escape","Escape"],"ok":true,"working":false})");
  EXPECT_TRUE(waitFor([&] { return slurp(log) == "\x1b\x1b"; })) << slurp(log);
  agent = "kimi";
  EXPECT_EQ(srv.answer("POST", "/api/chat/stop?pane=" + query_escape(pane)).second,
            R"({"agent":"kimi","error":"refused","reason":"unsupported-agent"})");
}

TEST(Typing, Steps) {
  using V = std::vector<step>;
  using std::chrono::milliseconds;
  EXPECT_EQ(typingSteps("codex", "one\ntwo"),
            (V{{{"-l", "--", "one"}, milliseconds(0)}, {{"C-j"}, milliseconds(0)}, {{"-l", "--", "two"}, milliseconds(0)}}));
  EXPECT_EQ(typingSteps("claude", "one\n\ntwo"),
            (V{{{"-l", "--", "one"}, milliseconds(0)},
               {{"M-Enter"}, milliseconds(0)},
               {{"M-Enter"}, milliseconds(0)},
               {{"-l", "--", "two"}, milliseconds(0)}}));
  V slash;
  for (char c : std::string("/compact")) slash.push_back({{"-l", "--", std::string(1, c)}, milliseconds(16)});
  slash.push_back({{"-l", "--", " now"}, milliseconds(16)});
  EXPECT_EQ(typingSteps("claude", "/compact now"), slash);

  struct {
    const char* in;
    const char* out;
  } cleans[] = {{"\r\n\thello\a\n", "    hello"}, {"a\rb\r\nc", "a\nb\nc"}, {"x\x7f\u0085y", "xy"}, {"\n\n", ""}};
  for (auto& c : cleans) EXPECT_EQ(cleanMessage(c.in), c.out) << c.in;

  EXPECT_TRUE(SameText("fix the bug", "fix  the\nbug"));
  EXPECT_FALSE(SameText(" ", " "));
  EXPECT_FALSE(SameText("fix the bug", "fix a bug"));
}

TEST(Typing, RefusalWords) {
  std::string hundred(100, 'x');
  struct {
    int status;
    Json answer;
    std::string want;
  } cases[] = {
      {409, {{"error", "refused"}, {"reason", "gone"}}, "its pane is gone"},
      {409, {{"error", "refused"}, {"reason", "busy-input"}, {"typed", hundred}},
       "its input box has text in it (\"" + std::string(60, 'x') + "…\"), which kelm does not type over"},
      {409, {{"error", "refused"}, {"reason", "busy-input"}, {"typed", "a\nb"}},
       "its input box has text in it (\"a b\"), which kelm does not type over"},
      {404, {{"error", "no such route"}}, "404 no such route"},
      {409, {{"error", "refused"}, {"reason", "moved"}}, "409 refused (moved)"},
      {500, Json::object(), "500"},
  };
  for (auto& c : cases) EXPECT_EQ(RefusalWords(c.status, c.answer), c.want);
  auto none = Service::New({});
  EXPECT_EQ(answered(none->Deliver(mux::Ctx(), "%1", "x")),
            (std::pair<int, Json>{501, Json{{"error", "kelm cannot type into panes here"}}}));
}

}  // namespace
}  // namespace kelm::chat
