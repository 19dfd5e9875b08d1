#include "kelm/views/views.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "kelm/agent/viewswire.hpp"
#include "kelm/testkit/agent_router.hpp"
#include "kelm/mux/none.hpp"
#include "kelm/testkit/tmux.hpp"

namespace kelm::views {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;

TEST(ViewsArgs, Numbers) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: not a number
  } cases[] = {
      {"3", "3"},           {"\"3\"", "3"},       {"true", "1"},        {"false", "0"},
      {"null", "0"},        {"2.5", "2.5"},       {"\" 7 \"", "7"},     {"\"\"", "0"},
      {"\"0x10\"", "16"},   {"-4", "-4"},         {"\"+2\"", "2"},      {"1e21", "1000000000000000000000"},
      {"\"x\"", nullptr},   {"[1]", nullptr},     {"{}", nullptr},      {"\"1e400\"", nullptr},
      {"\"nan\"", nullptr}, {"\"inf\"", nullptr}, {"\"--1\"", nullptr},
  };
  for (const auto& c : cases) {
    auto n = internal::jsNumber(Json::parse(c.raw));
    if (!c.want) {
      EXPECT_FALSE(n) << c.raw;
      continue;
    }
    ASSERT_TRUE(n) << c.raw;
    EXPECT_EQ(internal::numberText(*n), c.want) << c.raw;
  }
  EXPECT_EQ(internal::numberText(1e21).size(), 22u);
}

TEST(ViewsArgs, WindowNames) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {" build ", "build"},
      {"\u00a0tests\u3000", "tests"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(64, 'a') + "b", std::nullopt},
      {std::string(32, 'a') + std::string(32 * 2, '\xc3'), std::nullopt},  // invalid bytes count one each
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-x", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\x7f", std::nullopt},
      {"#{pane_id}", "#{pane_id}"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::windowName(c.raw), c.want) << c.raw;
}

// The version answer is made on the server's loop from the installed agents
// known without looking: once a first answer was made, a login shell that
// is still being asked (seconds, at the agent's start) does not send every
// version request to a worker, where the disk was searched each time.
TEST(ViewsAgents, KnownWithoutLookingOnceAnswered) {
  std::string dir = testkit::tempDir("kelm-views-agents");
  ASSERT_FALSE(dir.empty());
  fs::create_directories(dir + "/system");
  auto finder = std::make_shared<launch::Finder>();
  finder->Home = dir + "/home";
  finder->system = {dir + "/system"};
  std::ofstream(dir + "/system/gemini") << "#!/bin/sh\n";
  fs::permissions(dir + "/system/gemini", fs::perms::owner_all);
  std::ofstream(dir + "/slow") << "#!/bin/sh\n/bin/sleep 3\n";
  fs::permissions(dir + "/slow", fs::perms::owner_all);
  finder->Shell = dir + "/slow";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + "/none").c_str(), 1);
  ViewsOptions vo;
  vo.Launch = finder;
  Views views(std::move(vo));
  EXPECT_FALSE(views.InstalledAgentsNow()) << "the first answer is looked for";
  EXPECT_EQ(views.InstalledAgents().dump(), R"(["gemini"])");
  auto now = views.InstalledAgentsNow();
  ASSERT_TRUE(now) << "the shell is still being asked";
  EXPECT_EQ(now->dump(), R"(["gemini"])");
  EXPECT_TRUE(eventually([&] { return finder->Known().has_value(); }));
  ::setenv("PATH", path.c_str(), 1);
  fs::remove_all(dir);
}

// A private tmux server whose panes run bash with a home of their own, and
// the router in front of it with the views wired in.
class ViewsAPI : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    if (HasFatalFailure()) return;
    saved = {std::getenv("HOME") ? std::getenv("HOME") : "", std::getenv("SHELL") ? std::getenv("SHELL") : ""};
    home = dir + "/home";
    fs::create_directories(home + "/.local/bin");
    fs::create_directories(dir + "/system");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    std::ofstream(home + "/.bash_profile") << "PATH=\"$HOME/.local/bin:$PATH\"\nPS1='$ '\n";
    newSession("main");
    finder = std::make_shared<launch::Finder>();
    finder->Home = home;
    finder->system = {dir + "/system"};
    serve(tmux);
  }
  void TearDown() override {
    served.reset();
    ::setenv("HOME", saved.first.c_str(), 1);
    ::setenv("SHELL", saved.second.c_str(), 1);
    TmuxServer::TearDown();
  }

  void serve(std::shared_ptr<mux::Multiplexer> m) {
    served.reset();
    agent::ProxyOptions po;
    po.Mux = m;
    po.DefaultSession = "main";
    po.Changed = [this] { ++changed; };
    po.Closed = [this] { ++closedRuns; };
    po.PaneAgents = [this](const std::string& pane) { return pane == agentPane ? std::string("claude") : ""; };
    ViewsOptions vo = agent::ViewsFrom(po);
    vo.PaneStates = [this] {
      std::map<std::string, mux::AgentState> s;
      if (!agentPane.empty()) s[agentPane] = {"claude", "working"};
      return s;
    };
    vo.Launch = finder;
    vo.LiveTerminals = [](const std::string& session) { return session == "work" ? 2 : 0; };
    views = std::make_shared<Views>(std::move(vo));
    po.Services.push_back(views);
    po.Starter = views;
    served = std::make_unique<testkit::AgentRouter>(std::move(po));
  }

  // A stand-in coding agent: it takes the terminal like a full-screen
  // program, shows a prompt and echoes what it is sent.
  void agent(const std::string& command) {
    std::string path = home + "/.local/bin/" + command;
    std::ofstream(path) << "#!/bin/bash\nstty -icanon -echo\nexec -a " << command
                        << " bash -c 'printf \"Welcome\\n> \"; exec -a " << command << " cat'\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  int count(const std::string& what, const std::string& target) {
    auto out = raw({what, "-t", target, "-F", "x"});
    return out ? int(std::count(out->begin(), out->end(), '\n')) : -1;
  }
  std::pair<long, std::string> ask(const std::string& method, const std::string& target, const std::string& body = "") {
    return served->answer(method, target, body);
  }

  std::string home;
  std::pair<std::string, std::string> saved;
  std::shared_ptr<launch::Finder> finder;
  std::shared_ptr<Views> views;
  std::unique_ptr<testkit::AgentRouter> served;
  std::atomic<int> changed{0}, closedRuns{0};
  std::string agentPane;
};

TEST_F(ViewsAPI, ActionRefusals) {
  struct Case {
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {"", 400, "unsupported action"},
      {"not json", 400, "unsupported action"},
      {"1e999999", 400, "unsupported action"},
      {R"({"action":"goto-window","arg":1e999999})", 400, "unsupported action"},
      {R"({"action":5})", 400, "unsupported action"},
      {R"({"session":"bad name","action":"next-window"})", 400, "bad session"},
      {R"({"action":"next-window","client":"ABC"})", 400, "bad client id"},
      {R"({"action":"next-window","client":""})", 400, "bad client id"},
      {R"({"action":"prev-pane"})", 400, "unsupported action"},
      {R"({"action":"split-right","target":"%1"})", 400, "unsupported target"},
      {R"({"action":"select-pane","target":"main:3"})", 400, "bad target"},
      {R"({"action":"select-pane","target":"-t"})", 400, "bad target"},
      {R"({"action":"select-pane","target":"%999999"})", 409, "no such pane"},
      {R"({"action":"select-pane","target":"main:%999999"})", 409, "no such pane"},
      {R"({"action":"zoom-pane","target":"9.9"})", 409, "no such pane"},
      {R"({"action":"goto-window","arg":"x"})", 400, "arg must be a number"},
      {R"({"action":"goto-window","arg":[1]})", 400, "arg must be a number"},
      {R"({"action":"rename-window","arg":"-x"})", 400, "bad window name"},
      {R"({"action":"rename-window","arg":"a\nb"})", 400, "bad window name"},
      {R"({"action":"rename-window","arg":""})", 400, "bad window name"},
      {R"({"action":"rename-window","arg":3})", 400, "bad window name"},
      {R"({"action":"rename-window","arg":")" + std::string(65, 'n') + "\"}", 400, "bad window name"},
  };
  for (const auto& c : cases) {
    auto [status, body] = ask("POST", "/api/action", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(body, Json({{"error", c.error}}).dump()) << c.body;
  }
  EXPECT_EQ(count("list-windows", "=main:"), 1);
  // The name tmux gives the window follows its program once that has started;
  // a refused rename would have fixed it for good.
  EXPECT_TRUE(eventually([&] { return value("=main:", "#{window_name}") == "bash"; }))
      << value("=main:", "#{window_name}");
}

TEST_F(ViewsAPI, SessionBodiesThatOverflow) {
  for (const char* body : {"1e999999", R"({"name":1e999999})", R"({"name":"x","pad":[-1e999999]})"})
    EXPECT_EQ(ask("POST", "/api/sessions", body),
              std::make_pair(400L, std::string(R"({"error":"name must match [A-Za-z0-9_-]{1,64}"})")))
        << body;
}

TEST_F(ViewsAPI, NamesReachTmuxAsGiven) {
  // tmux reads a final ";" of an argument as the end of a command and
  // expands formats in names; none of that may touch a name.
  const std::string names[] = {"foo;", ";", "foo\\;", "\\;", "#", "##", "a#b#", "#{pane_id}", "#(echo hi)",
                               "#[fg=red]red", "##[fg=red]red", "a\\b", "x;y", "a\\;", "\\\\",
                               "a\\"};
  for (const auto& name : names) {
    auto [status, body] =
        ask("POST", "/api/action", Json({{"session", "main"}, {"action", "rename-window"}, {"arg", name}}).dump());
    ASSERT_EQ(status, 200) << name << ": " << body;
    auto listed = Json::parse(ask("GET", "/api/windows?session=main").second);
    ASSERT_EQ(listed.size(), 1u) << name;
    EXPECT_EQ(listed[0]["name"], name);
    // tmux's own listing writes a backslash as two.
    std::string stored;
    for (char c : name) stored += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(value("=main:", "#{window_name}"), stored) << name;
  }
  EXPECT_EQ(ask("POST", "/api/action", R"({"session":"main","action":"rename-window","arg":"-t"})").first, 400);
}

TEST_F(ViewsAPI, ActionsRunOnTheSession) {
  EXPECT_EQ(count("list-panes", "=main:"), 1);
  EXPECT_EQ(ask("POST", "/api/action", R"({"session":"main","action":"split-right"})"),
            std::make_pair(200L, std::string(R"({"ok":true})")));
  EXPECT_EQ(count("list-panes", "=main:"), 2);

  EXPECT_EQ(ask("POST", "/api/action", R"({"action":"rename-window","arg":" build #1 "})").first, 200);
  EXPECT_EQ(value("=main:", "#{window_name}"), "build #1");

  ASSERT_EQ(ask("POST", "/api/action", R"({"action":"new-window"})").first, 200);
  EXPECT_EQ(count("list-windows", "=main:"), 2);
  EXPECT_EQ(ask("POST", "/api/action", R"({"action":"goto-window","arg":"0"})").first, 200);
  EXPECT_TRUE(eventually([&] { return value("=main:", "#{window_index}") == "0"; }));

  std::string second = value("=main:0.1", "#{pane_id}");
  auto [status, body] = ask("POST", "/api/action", R"({"action":"zoom-pane","target":"0.1","client":"abc"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, R"({"id":")" + second + R"(","ok":true,"pane":1,"window":0,"zoomed":true})");
  std::tie(status, body) = ask("POST", "/api/action", R"({"action":"unzoom","target":")" + second + "\"}");
  EXPECT_EQ(body, R"({"id":")" + second + R"(","ok":true,"pane":1,"window":0,"zoomed":false})");
}

TEST_F(ViewsAPI, ClosePreviewAndClose) {
  newSession("work");
  ASSERT_TRUE(raw({"new-window", "-t", "=work:", "sleep 1000"}));
  std::string busy = value("=work:1", "#{pane_id}");
  std::string busyWindow = value("=work:1", "#{window_id}");
  std::string quietWindow = value("=work:0", "#{window_id}");
  ASSERT_TRUE(eventually([&] { return value("=work:1", "#{pane_current_command}") == "sleep"; }));

  auto [status, body] = ask("GET", "/api/close?session=work");
  ASSERT_EQ(status, 200) << body;
  Json p = Json::parse(body);
  EXPECT_EQ(p["session"], "work");
  EXPECT_EQ(p["processes"], true);
  EXPECT_EQ(p["clients"], 2);
  ASSERT_EQ(p["windows"].size(), 2u);
  EXPECT_EQ(p["windows"][0]["running"], Json::array());
  EXPECT_EQ(p["windows"][1]["running"][0]["pane"], busy);
  EXPECT_EQ(p["windows"][1]["running"][0]["command"], "sleep");

  agentPane = busy;
  p = Json::parse(ask("GET", "/api/close?session=work&window=" + busyWindow).second);
  ASSERT_EQ(p["windows"].size(), 1u);
  EXPECT_EQ(p["windows"][0]["running"][0]["agent"], "claude");
  EXPECT_EQ(p["windows"][0]["running"][0]["state"], "working");

  struct Case {
    std::string target;
    long status;
    std::string error;
  } refusals[] = {
      {"/api/close?session=work&window=@999999", 404, "no such window"},
      {"/api/close?session=work&window=7x", 400, "bad window id"},
      {"/api/close?session=nope", 404, "no such session"},
      {"/api/close?session=a%20b", 400, "bad session"},
  };
  for (const auto& c : refusals) {
    auto r = served->call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, Json({{"error", c.error}}).dump() + "\n") << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    }
  }

  struct Close {
    std::string query;
    long status;
    std::string body;
  } closes[] = {
      {"session=work&window=7x", 400, R"({"error":"bad session or window id"})"},
      {"session=work", 400, R"({"error":"bad session or window id"})"},
      {"session=-t&window=@1", 404, R"({"error":"no such window"})"},  // a name, never a flag
      {"session=work&window=@999999", 404, R"({"error":"no such window"})"},
      {"session=work&window=" + busyWindow, 200, R"({"ok":true,"sessionClosed":false})"},
      {"session=work&window=" + quietWindow, 200, R"({"ok":true,"sessionClosed":true})"},
  };
  for (const auto& c : closes) EXPECT_EQ(ask("DELETE", "/api/windows?" + c.query), std::make_pair(c.status, c.body));
  EXPECT_EQ(changed.load(), 2);
  EXPECT_TRUE(eventually([&] { return closedRuns.load() == 2; }));
  EXPECT_FALSE(tmux->HasSession(ctx, "work"));
}

TEST_F(ViewsAPI, PanesAndHistory) {
  ASSERT_TRUE(raw({"split-window", "-h", "-t", "=main:"}));
  std::string first = value("=main:0.0", "#{pane_id}");
  agentPane = first;
  auto [status, body] = ask("GET", "/api/panes?session=main");
  ASSERT_EQ(status, 200);
  Json rows = Json::parse(body);
  ASSERT_EQ(rows.size(), 2u) << body;
  const Json& row = rows[0];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"window", "windowId", "windowName", "index", "id", "active", "command",
                                            "icon", "agent", "state", "geometry"}))
      << row.dump();
  EXPECT_EQ(row["id"], first);
  EXPECT_EQ(row["agent"], "claude");
  EXPECT_EQ(row["state"], "working");
  EXPECT_EQ(row["geometry"]["windowWidth"], 80);
  EXPECT_EQ(row["geometry"]["left"], 0);
  EXPECT_GT(rows[1]["geometry"]["left"].get<int>(), 0);
  EXPECT_FALSE(rows[1].contains("agent"));
  EXPECT_EQ(served->call("GET", "/api/panes").header("cache-control"), "no-store");

  struct Case {
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"/api/panes?session=nope", 200, "[]"},
      {"/api/panes?session=main&window=5", 200, "[]"},
      {"/api/panes?session=main&window=x", 400, R"({"error":"bad window"})"},
      {"/api/panes?session=main&window=-1", 400, R"({"error":"bad window"})"},
      {"/api/panes?session=..", 400, R"({"error":"bad session"})"},
      {"/api/panes/history?session=main&pane=" + first + "&lines=0", 400, R"({"error":"bad lines"})"},
      {"/api/panes/history?session=main&pane=" + first + "&lines=-5", 400, R"({"error":"bad lines"})"},
      {"/api/panes/history?session=main&pane=%25999999", 404, R"({"error":"no such pane"})"},
      {"/api/panes/history?session=main&pane=-t", 404, R"({"error":"no such pane"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("GET", c.target), std::make_pair(c.status, c.body)) << c.target;
  EXPECT_EQ(Json::parse(ask("GET", "/api/panes?session=main&window=0").second).size(), 2u);

  ASSERT_TRUE(raw({"send-keys", "-t", first, "echo hello-$((6*7))", "Enter"}));
  ASSERT_TRUE(eventually([&] {
    return raw({"capture-pane", "-p", "-t", first}).value_or("").find("hello-42") != std::string::npos;
  }));
  std::string pct = "%25" + first.substr(1);
  auto h = served->call("GET", "/api/panes/history?session=main&lines=50000&pane=" + pct);
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.header("cache-control"), "no-store");
  Json hist = Json::parse(h.body);
  EXPECT_EQ(hist["pane"], first);
  EXPECT_EQ(hist["height"], 24);
  EXPECT_NE(hist["text"].get<std::string>().find("hello-42"), std::string::npos);

  newSession("other");
  EXPECT_EQ(ask("GET", "/api/panes/history?session=other&pane=" + pct).first, 404) << "not a pane of that session";
}

TEST_F(ViewsAPI, ViewMode) {
  struct Case {
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {"nope", 400, R"({"error":"bad body"})"},
      {"1e999999", 400, R"({"error":"bad body"})"},
      {R"({"session":"main","client":"abc","ui":"yes"})", 400, R"({"error":"bad body"})"},
      {R"({"session":"main","client":"abc","pad":")" + std::string(4096, 'x') + "\"}", 400, R"({"error":"bad body"})"},
      {R"({"session":"m:a","client":"abc","ui":true})", 400, R"({"error":"bad session"})"},
      {R"({"session":"main","ui":true})", 400, R"({"error":"bad client id"})"},
      {R"({"session":"main","client":"abc","ui":true})", 409, R"({"error":"no view yet"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("POST", "/api/view", c.body), std::make_pair(c.status, c.answer)) << c.body;
  newView("main__abc", "main");
  EXPECT_EQ(ask("POST", "/api/view", R"({"session":"main","client":"abc","ui":true})").first, 200);
  EXPECT_EQ(trim(raw({"show-options", "-v", "-t", "=main__abc:", "status"}).value_or("")), "off");
  EXPECT_EQ(ask("POST", "/api/view", R"({"session":"main","client":"abc","ui":false})").first, 200);
  EXPECT_EQ(trim(raw({"show-options", "-v", "-t", "=main__abc:", "status"}).value_or("")), "");
}

TEST_F(ViewsAPI, NewWindows) {
  agent("gemini");
  struct Case {
    std::string body;
    long status;
    std::string error;
  } refusals[] = {
      {"nope", 400, "bad request"},
      {"1e999999", 400, "bad request"},
      {R"({"agent":-1e999999})", 400, "bad request"},
      {R"({"agent":7})", 400, "bad request"},
      {R"({"session":"a b"})", 400, "bad session"},
      {R"({"client":"AB"})", 400, "bad client id"},
      {R"({"agent":"","prompt":"hi"})", 400, "a prompt needs an agent"},
      {R"({"agent":"bogus"})", 400, "unknown agent"},
      {R"({"agent":"codex"})", 409, "not installed"},
      {R"({"session":"nope","agent":"shell"})", 404, "no such session"},
  };
  for (const auto& c : refusals) {
    auto [status, body] = ask("POST", "/api/windows", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(body, Json({{"error", c.error}}).dump()) << c.body;
  }
  EXPECT_EQ(count("list-windows", "=main:"), 1) << "nothing opened";
  EXPECT_EQ(changed.load(), 0);

  auto [status, body] = ask("POST", "/api/windows", R"({"agent":"shell","prompt":" \u0007 "})");
  ASSERT_EQ(status, 200) << body;
  Json plain = Json::parse(body);
  EXPECT_EQ(plain["window"], 1);
  EXPECT_FALSE(plain.contains("agent"));
  EXPECT_EQ(count("list-windows", "=main:"), 2);

  auto t0 = std::chrono::steady_clock::now();
  std::tie(status, body) =
      ask("POST", "/api/windows", R"({"session":"main","client":null,"agent":"gemini","prompt":"fix\r\nthe tests"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "the answer does not wait for the agent";
  ASSERT_EQ(status, 200) << body;
  Json made = Json::parse(body);
  std::string pane = made["pane"];
  EXPECT_EQ(body, R"({"agent":"gemini","ok":true,"pane":")" + pane + R"(","window":2})");
  EXPECT_TRUE(eventually([&] { return value(pane, "#{pane_current_command}") == "gemini"; }));
  for (int i = 0; i < 100; ++i) {
    if (raw({"capture-pane", "-p", "-t", pane}).value_or("").find("> fix\nthe tests") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(raw({"capture-pane", "-p", "-t", pane}).value_or("").find("> fix\nthe tests"), std::string::npos)
      << raw({"capture-pane", "-p", "-t", pane}).value_or("");
  EXPECT_EQ(changed.load(), 2);

  auto version = Json::parse(ask("GET", "/api/version").second);
  EXPECT_EQ(version["newWindow"].dump(), R"({"agents":["gemini"],"prompt":true})");
}

TEST_F(ViewsAPI, SessionsWithAgents) {
  agent("gemini");
  auto [status, body] = ask("POST", "/api/sessions", R"({"name":"fresh","agent":"gemini"})");
  ASSERT_EQ(status, 200) << body;
  Json made = Json::parse(body);
  std::string pane = made["pane"];
  EXPECT_EQ(body, R"({"agent":"gemini","name":"fresh","ok":true,"pane":")" + pane + "\"}");
  EXPECT_TRUE(eventually([&] { return value(pane, "#{pane_current_command}") == "gemini"; }));
  EXPECT_EQ(ask("POST", "/api/sessions", R"({"name":"fresh","agent":"gemini"})"),
            std::make_pair(409L, std::string(R"({"error":"session exists"})")));
  EXPECT_EQ(ask("POST", "/api/sessions", R"({"name":"x2","agent":"codex"})"),
            std::make_pair(409L, std::string(R"({"error":"not installed"})")));
  EXPECT_FALSE(tmux->HasSession(ctx, "x2"));
}

TEST_F(ViewsAPI, WithoutTheCapabilities) {
  agent("gemini");
  auto none = std::make_shared<mux::None>("bash");
  none->SetSession("main");
  serve(none);
  struct Case {
    std::string method, target, body;
    long status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/action", R"({"action":"next-window"})", 400, R"({"error":"unsupported action"})"},
      {"GET", "/api/panes?session=any%20thing", "", 404, R"({"error":"this multiplexer has no panes to list"})"},
      {"GET", "/api/panes/history", "", 404, R"({"error":"this multiplexer keeps no pane history"})"},
      {"GET", "/api/close", "", 501, R"({"error":"this multiplexer cannot close windows"})"},
      {"DELETE", "/api/windows?window=@1", "", 501, R"({"error":"this multiplexer cannot close windows"})"},
      {"POST", "/api/view", R"({"client":"abc"})", 404, R"({"error":"this multiplexer has no view per client"})"},
      {"POST", "/api/windows", R"({"agent":"gemini"})", 400, R"({"error":"this multiplexer cannot start an agent"})"},
      {"POST", "/api/windows", "{}", 200, R"({"ok":true})"},
      {"PUT", "/api/windows", "{}", 404, "not found"},
      {"GET", "/api/view", "", 404, "not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask(c.method, c.target, c.body), std::make_pair(c.status, c.answer)) << c.method << " " << c.target;
}

}  // namespace
}  // namespace kelm::views
