/*
 * Runs the service behind a test HTTP server, first without tmux for the listing, then with a real
 * tmux server on a socket of its own for resuming. Session files are written into a temporary
 * home, requests go through the routes, and the results are read back from the answers and from
 * tmux itself. Typing is replaced by a recorder, so no agent is started. The recorder is filled
 * from a thread of the service while the test reads it, which is why access goes through a mutex
 * and the checks wait for the line to appear.
 */
#include "kelm/history/service.hpp"

#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "kelm/mux/mux.hpp"
#include "kelm/mux/tmux.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tmux.hpp"

namespace kelm::history {
namespace {

namespace fs = std::filesystem;

// A Claude Code session file of the folder.
void claudeSession(const Env& env, const std::string& id, const std::string& cwd, const std::string& prompt) {
  std::string dir = env.ClaudeDir + "/projects/" + internal::encodeProject(cwd);
  fs::create_directories(dir);
  Json line{{"type", "user"}, {"cwd", cwd}, {"message", {{"content", prompt}}}};
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any listing reads it.
  std::ofstream(dir + "/" + id + ".jsonl") << line.dump() << "\n";
}

TEST(HistoryService, ListingAndItsRefusals) {
  testkit::TempUserHome user;
  Env env{user.path + "/.claude", user.path + "/.codex"};
  // 205 sessions are five more than the largest limit the service grants, so the cap shows. The
  // ids, such as s0000204, have eight characters, the shortest length ValidID accepts.
  for (int i = 0; i < 205; ++i) claudeSession(env, fmt::format("s{:07d}", i), user.path, "<b>p</b> & more");
  ServiceOptions o;
  o.lister = std::make_shared<Lister>(env);
  // No runner is set, which is what turns resuming off: the listing then says "resume":false and a
  // POST to the resume route gets 404.
  auto svc = NewService(o);
  EXPECT_FALSE(svc->Resumable());
  testkit::Served srv(svc);
  struct Case {
    std::string method, target;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/api/history?agent=x", 400, R"({"error":"agent is claude or codex"})"},
      {"GET", "/api/history?limit=0", 400, R"({"error":"bad limit"})"},
      {"GET", "/api/history?limit=ten", 400, R"({"error":"bad limit"})"},
      {"GET", "/api/history?limit=-2", 400, R"({"error":"bad limit"})"},
      {"GET", "/api/history?agent=gemini&limit=0", 400, R"({"error":"agent is claude or codex"})"},
      {"GET", "/api/history?cwd=rel", 400, R"({"error":"cwd is an absolute path"})"},
      {"GET", "/api/history?agent=codex&cwd=C:%5Cwork", 200, R"({"sessions":[],"resume":false})"},
      {"POST", "/api/history", 405, R"({"error":"method not allowed"})"},
      {"GET", "/api/history/resume", 405, R"({"error":"method not allowed"})"},
      {"POST", "/api/history/resume", 404, R"({"error":"resuming needs tmux"})"},
      {"GET", "/api/historyx", 404, "404 page not found"},
  };
  // The case with both a bad agent and a bad limit pins the order of the checks: the agent is
  // refused first. In the drive path %5C is an encoded backslash, and the empty list comes from
  // there being no Codex sessions.
  for (const auto& c : cases) {
    auto [status, body] = srv.answer(c.method, c.target);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
  auto r = srv.call("GET", "/api/history?limit=500");
  EXPECT_EQ(r.status, 200);
  // Header names are compared without regard to case, and a missing header reads as "", which
  // fails the comparison instead of ending the test.
  auto header = [&](std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::string();
  };
  EXPECT_EQ(header("cache-control"), "no-store");
  EXPECT_EQ(header("content-type"), "application/json;charset=utf-8");
  // The JSON keeps the title as it is, with markup characters escaped.
  EXPECT_NE(r.body.find(R"("title":"\u003cb\u003ep\u003c/b\u003e \u0026 more")"), std::string::npos);
  Json j = Json::parse(r.body);
  // The limit of 500 is not refused but lowered to 200, while the request without a limit below
  // gets the default of 50.
  EXPECT_EQ(j["sessions"].size(), 200u);
  EXPECT_EQ(j["resume"], false);
  EXPECT_EQ(Json::parse(srv.call("GET", "/api/history").body)["sessions"].size(), 50u);
}

// Each test gets its own tmux server with one session, "main", and a service whose Type and
// Changed only record that they were called.
class HistoryResume : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    // The base goes first because the runner built below needs its tmux binary and socket name.
    testkit::TmuxServer::SetUp();
    user = std::make_unique<testkit::TempUserHome>();
    env = Env{user->path + "/.claude", user->path + "/.codex"};
    work = user->path + "/work";
    fs::create_directories(work);
    newSession("main");
    ServiceOptions o;
    o.lister = std::make_shared<Lister>(env);
    // The -L option keeps the service's commands on the test's socket, away from a tmux server the
    // user may be running.
    o.Tmux = std::make_shared<mux::Exec>(tmux->Command(), std::vector<std::string>{"-L", socket});
    o.ViewName = mux::ViewNameFor;
    o.ValidSession = mux::ValidName;
    o.ValidClient = mux::ValidClient;
    o.Type = [this](const mux::Ctx&, const std::string& pane, const std::string& line) {
      std::lock_guard lk(mu);
      typed.push_back(pane + " " + line);
    };
    o.Changed = [this] { ++changed; };
    svc = NewService(o);
    srv = std::make_unique<testkit::Served>(svc);
  }
  void TearDown() override {
    // The server is dropped before the home folder, so no request is served while the session
    // files are being removed.
    srv.reset();
    user.reset();
    testkit::TmuxServer::TearDown();
  }
  std::pair<long, Json> resume(const Json& body) {
    auto [status, text] = srv->answer("POST", "/api/history/resume", body.dump());
    // With exceptions off, a body that is not JSON gives a discarded value, and the test can still
    // report the status.
    return {status, Json::parse(text, nullptr, false)};
  }
  std::vector<std::string> typedNow() {
    std::lock_guard lk(mu);
    return typed;
  }

  std::unique_ptr<testkit::TempUserHome> user;
  Env env;
  std::string work;
  std::shared_ptr<Service> svc;
  std::unique_ptr<testkit::Served> srv;
  std::mutex mu;
  std::vector<std::string> typed;
  std::atomic<int> changed{0};
};

TEST_F(HistoryResume, OpensAWindowInTheFolderAndTypesTheLine) {
  EXPECT_TRUE(svc->Resumable());
  claudeSession(env, "aaaaaaaa-0001", work, "hello");
  auto [status, j] = resume({{"agent", "claude"}, {"id", "aaaaaaaa-0001"}, {"session", "main"}});
  ASSERT_EQ(status, 200) << j.dump();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["session"], "main");
  EXPECT_EQ(j["line"], "claude --resume aaaaaaaa-0001");
  EXPECT_EQ(j["cwd"], work);
  std::string pane = j["paneId"];
  ASSERT_TRUE(pane.starts_with("%"));
  int window = j["window"];
  // tmux reads a pane's folder off its process, which may not have started
  // yet when the answer comes back.
  const std::string where = std::to_string(window) + "|claude|" + work;
  testkit::eventually([&] { return value(pane, "#{window_index}|#{window_name}|#{pane_current_path}") == where; });
  // tmux is asked once more instead of checking the result of the wait, so a failure prints what
  // the pane really reports.
  EXPECT_EQ(value(pane, "#{window_index}|#{window_name}|#{pane_current_path}"), where);
  // Made with -d: the first window stays current.
  EXPECT_EQ(value("=main:", "#{window_index}"), "0");
  // The line is recorded on a detached thread and may arrive after the answer, so this has to
  // wait. Changed runs before the answer is written, so its count can be checked at once.
  EXPECT_TRUE(testkit::eventually([&] { return typedNow() == std::vector<std::string>{pane + " claude --resume aaaaaaaa-0001"}; }));
  EXPECT_EQ(changed, 1);
}

TEST_F(HistoryResume, AClientViewGetsTheWindowAndAGoneFolderTheHome) {
  claudeSession(env, "aaaaaaaa-0002", work, "hello");
  newView(mux::ViewNameFor("main", "web1"), "main");
  auto [status, j] = resume({{"agent", "claude"}, {"id", "aaaaaaaa-0002"}, {"session", "main"}, {"client", "web1"}});
  ASSERT_EQ(status, 200) << j.dump();
  // The window was made in the view without -d, so it is the view's current window, while main
  // stays on window 0.
  EXPECT_EQ(value(mux::ViewNameFor("main", "web1") + ":", "#{window_index}"), std::to_string(int(j["window"])));
  EXPECT_EQ(value("=main:", "#{window_index}"), "0");
  // A client without a view: the main session, made in the background.
  fs::remove_all(work);
  // "nosuch" is a valid client id, so it is not refused; no view of that name exists, and the
  // target stays main with -d.
  std::tie(status, j) = resume({{"agent", "claude"}, {"id", "aaaaaaaa-0002"}, {"session", "main"}, {"client", "nosuch"}});
  ASSERT_EQ(status, 200) << j.dump();
  // The options leave Home empty, so the fallback is $HOME, and the answer names the folder used
  // and not the recorded one.
  EXPECT_EQ(j["cwd"], user->path);
  EXPECT_EQ(value("=main:", "#{window_index}"), "0");
}

TEST_F(HistoryResume, Refusals) {
  claudeSession(env, "aaaaaaaa-0003", work, "hello");
  struct Case {
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {"not json", 400, "bad request"},
      {"[1]", 400, "bad request"},
      {"{\"agent\":\"claude\",\"id\":\"" + std::string(5000, 'a') + "\"}", 400, "bad request"},
      {R"({"agent":"gemini","id":"aaaaaaaa-0003","session":"main"})", 400, "agent is claude or codex, with the session's id"},
      {R"x({"agent":"claude","id":"$(rm -rf ~)","session":"main"})x", 400, "agent is claude or codex, with the session's id"},
      {R"({"agent":"claude","id":"aaaaaaaa-0003","session":"ma in"})", 400, "bad session"},
      {R"({"agent":"claude","id":"aaaaaaaa-0003","session":"main","client":"Bad!"})", 400, "bad client id"},
      {R"({"agent":"codex","id":"aaaaaaaa-0003","session":"main"})", 404, "no such session"},
      {R"({"agent":"claude","id":"aaaaaaaa-9999","session":"main"})", 404, "no such session"},
      {R"({"agent":"claude","id":"aaaaaaaa-0003","session":"other"})", 404, "no such tmux session"},
      // tmux would take a bare name as a prefix of "main".
      {R"({"agent":"claude","id":"aaaaaaaa-0003","session":"mai"})", 404, "no such tmux session"},
  };
  // The 5000-character id is cut off at 4096 bytes, so it fails as broken JSON before its length
  // is looked at. A Claude id asked for as codex is not found, because the lookup goes by agent
  // and id together.
  for (const auto& c : cases) {
    auto [status, text] = srv->answer("POST", "/api/history/resume", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(text, (Json{{"error", c.error}}.dump())) << c.body;
  }
  // All of these refusals come before new-window, so there is no new session, no typed line and no
  // change reported. No typing thread was started either, so the empty list needs no wait.
  EXPECT_EQ(sessionNames().size(), 1u);
  EXPECT_TRUE(typedNow().empty());
  EXPECT_EQ(changed, 0);
}

}  // namespace
}  // namespace kelm::history
