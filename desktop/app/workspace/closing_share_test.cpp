// Closing panes, windows and sessions against a real share of this build's
// kelm, through desk-workspace as client dbars0000001 behind a recording
// proxy: what the questions say, that one close asks once, that a close acts
// on what it asked about, and the requests the answers send.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/memory_limit.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desk_test::RecordingProxy;
using nlohmann::json;

class ClosingShare : public desk_test::DeskShare {
 protected:
  std::unique_ptr<RecordingProxy> proxy;

  void SetUp() override {
    start_share("bars");
    proxy = desk_test::proxy_in_front(*this);
  }
  void TearDown() override {
    desk.reset();
    proxy.reset();
    stop_share();
  }

  template <class F>
  bool until(F done) {
    return desk_until(done);
  }
  json prompt() {
    auto lines = send("prompt");
    return lines.empty() ? json() : lines[0]["prompt"];
  }
  // The prompt once it is drawn (an answer clicks its drawn button).
  json asked() {
    until([&] { return !prompt().is_null(); });
    send("settle");
    return prompt();
  }
  std::string tmux_line(std::vector<std::string> args) {
    auto out = tmux_cmd(std::move(args)).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::size_t panes_of(const std::string& session) {
    auto out = tmux_cmd({"list-panes", "-s", "-t", "=" + session + ":"}).out;
    return std::size_t(std::count(out.begin(), out.end(), '\n'));
  }
  std::vector<RecordingProxy::Seen> requests(const std::string& method, const std::string& prefix) {
    std::vector<RecordingProxy::Seen> out;
    for (auto& s : proxy->seen())
      if (s.method == method && s.target.starts_with(prefix)) out.push_back(s);
    return out;
  }
  std::size_t close_pane_posts() {
    std::size_t n = 0;
    for (auto& s : requests("POST", "/api/action")) n += s.body.find("close-pane") != std::string::npos;
    return n;
  }
  void open_desk() {
    start_desk();
    ASSERT_TRUE(until([&] {
      auto s = state();
      return s["active"].is_number() && !s["tabs"].empty() && s["tabs"][0].contains("views") &&
             !s["tabs"][0]["views"].empty() && !s["tabs"][0]["views"][0]["windows"].empty();
    })) << state().dump();
  }
  // `sleep 600` in the active pane of bars.
  void sleeper_in_view() {
    // The share's own session: the view's terminal never connects through
    // the proxy, so the agent makes no view session of its own for it.
    const std::string view = "=bars:";
    ASSERT_TRUE(tmux_cmd({"send-keys", "-t", view, "sleep 600", "Enter"}).ok());
    ASSERT_TRUE(desk_test::eventually(
        [&] { return tmux_line({"display-message", "-p", "-t", view, "#{pane_current_command}"}) == "sleep"; }, 10s,
        100ms));
  }
};

// An agent answering its windows with far more than any session holds:
// the answer is refused at its limit, the window keeps answering under a
// memory limit and keeps the session's tab with what it had.
TEST_F(ClosingShare, AWindowListPastItsLimitIsRefusedAndTheWindowAnswers) {
  std::string windows;
  for (int i = 0; windows.size() < (3u << 20); i++)
    windows += fmt::format(R"({}{{"id":"@{}","index":{},"name":"w{}","active":false,"panes":1}})", i ? "," : "", i, i, i);
  proxy->answer("/api/windows?", "[" + windows + "]");
  std::vector<std::string> argv = {DESK_WORKSPACE};
  auto env = this->env();
  desk_test::limit_memory(argv, env, 1500);
  desk.emplace(std::move(argv), env, dir.string());
  ASSERT_TRUE(desk->started());
  ASSERT_TRUE(until([&] { return proxy->count("/api/windows?") >= 2; })) << "it asked, and asked again";
  for (const char* cmd : {"settle", "dump", "settle"}) send(cmd);
  json s = state();
  ASSERT_FALSE(s["tabs"].empty()) << s.dump();
  ASSERT_TRUE(s["tabs"][0].contains("views") && !s["tabs"][0]["views"].empty()) << s.dump();
  EXPECT_EQ(s["tabs"][0]["views"][0]["session"], "bars");
  for (auto& v : s["tabs"][0]["views"]) EXPECT_LT(v["windows"].size(), 100u) << "no window of the refused answer";
  send("quit");
  EXPECT_EQ(desk->wait(), 0);
}

TEST_F(ClosingShare, APaneCloseAsksOnceAndClosesThePaneOfTheViewItAskedAbout) {
  open_desk();
  send("call send_mux_command split-right");
  ASSERT_TRUE(until([&] { return panes_of("bars") == 2; }));
  tmux_cmd({"rename-window", "-t", "=bars:", "w1"});
  sleeper_in_view();

  proxy->clear();
  send("action workspace::ClosePane");
  send("action workspace::ClosePane");
  auto p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["level"], "warning");
  EXPECT_EQ(p["message"], "Close this pane?");
  EXPECT_EQ(p["detail"], "Still running in this window: sleep");
  EXPECT_EQ(p["buttons"], json({"Close", "Cancel"}));
  EXPECT_EQ(requests("GET", "/api/close?").size(), 1u);
  send("answer 1");
  send("settle");
  EXPECT_TRUE(prompt().is_null());
  EXPECT_EQ(requests("POST", "/api/action").size(), 0u);

  // A preview that cannot be had asks as well.
  proxy->refuse("/api/close?");
  send("action workspace::ClosePane");
  p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_TRUE(p["detail"].get<std::string>().starts_with("What still runs in this window is not known: "))
      << p.dump();
  send("answer 1");
  send("settle");
  EXPECT_TRUE(prompt().is_null());
  proxy->refuse("");

  // Asked about bars, answered with a view of desk focused: bars loses the pane.
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "desk"}).ok());
  send("action workspace::ClosePane");
  ASSERT_TRUE(asked().is_object());
  send("call focus_session local desk");
  ASSERT_TRUE(until([&] {
    auto s = state();
    for (auto& t : s["tabs"])
      if (t.contains("views"))
        for (auto& v : t["views"])
          if (v["session"] == "desk" && v["id"] == t["focused"]) return s["tabs"][s["active"].get<int>()] == t;
    return false;
  })) << state().dump();
  std::size_t desk_panes = panes_of("desk");
  proxy->clear();
  send("answer 0");
  ASSERT_TRUE(until([&] { return close_pane_posts() == 1; }));
  EXPECT_EQ(requests("POST", "/api/action")[0].body,
            R"({"session":"bars","action":"close-pane","client":"dbars0000001"})");
  EXPECT_TRUE(until([&] { return panes_of("bars") == 1; }));
  EXPECT_EQ(panes_of("desk"), desk_panes);

  // A window running nothing closes without a question.
  send("call focus_session local bars");
  send("call send_mux_command split-right");
  ASSERT_TRUE(until([&] { return panes_of("bars") == 2; }));
  // Until the new pane's start line has handed it to the shell: before, it
  // runs a command of its own, which a close is asked about.
  ASSERT_TRUE(until([&] {
    return tmux_cmd({"display-message", "-p", "-t", "=bars:", "#{pane_current_command}"}).out == "sh\n";
  }));
  proxy->clear();
  send("action workspace::ClosePane");
  ASSERT_TRUE(until([&] { return close_pane_posts() == 1; }));
  EXPECT_TRUE(prompt().is_null());
  EXPECT_TRUE(until([&] { return panes_of("bars") == 1; }));
  send("quit");
}

TEST_F(ClosingShare, WindowAndSessionQuestionsSayWhatStopsAndCloseWhatTheyNamed) {
  open_desk();
  ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", "w2"}).ok());
  ASSERT_TRUE(tmux_cmd({"send-keys", "-t", "=bars:w2", "sleep 600", "Enter"}).ok());
  ASSERT_TRUE(desk_test::eventually(
      [&] { return tmux_line({"display-message", "-p", "-t", "=bars:w2", "#{pane_current_command}"}) == "sleep"; }, 10s,
      100ms));
  std::string id = tmux_line({"display-message", "-p", "-t", "=bars:w2", "#{window_id}"});
  ASSERT_TRUE(id.starts_with("@")) << id;
  std::uint32_t view = 0;
  ASSERT_TRUE(until([&] {
    send("advance 2000");
    auto v = state()["tabs"][0]["views"][0];
    view = v["id"];
    for (auto& w : v["windows"])
      if (w["name"] == "w2") return true;
    return false;
  }));

  proxy->clear();
  send("call close_window " + std::to_string(view) + " " + id + " w2");
  auto p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["level"], "warning");
  EXPECT_EQ(p["message"], "Close window “w2”?");
  EXPECT_EQ(p["detail"], "Still running: sleep.");
  EXPECT_EQ(p["buttons"], json({"Close", "Cancel"}));
  send("answer 0");
  ASSERT_TRUE(until([&] { return !requests("DELETE", "/api/windows").empty(); }));
  EXPECT_EQ(requests("DELETE", "/api/windows")[0].target, "/api/windows?session=bars&window=%40" + id.substr(1));
  EXPECT_TRUE(until([&] { return !tmux_cmd({"has-session", "-t", "=bars:w2"}).ok(); }));

  // Ending a session always asks, at the critical level. Asked once its
  // pane's own process runs the shell: until then it is tmux's fork, which
  // tmux already names by the shell it is about to start.
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "desk"}).ok());
  ASSERT_TRUE(desk_test::eventually(
      [&] {
        std::string pid = tmux_line({"display-message", "-p", "-t", "=desk:", "#{pane_pid}"});
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        return !pid.empty() && std::getline(comm, name) && name == "sh";
      },
      10s, 100ms));
  send("call end_session local desk");
  p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["level"], "critical");
  EXPECT_EQ(p["message"], "End session “desk”?");
  EXPECT_EQ(p["detail"], "Everything running in it stops.");
  EXPECT_EQ(p["buttons"], json({"End session", "Cancel"}));
  send("call end_session local desk");  // asked already: dropped
  send("answer 1");
  send("settle");
  EXPECT_TRUE(prompt().is_null());
  EXPECT_TRUE(tmux_cmd({"has-session", "-t", "=desk"}).ok());

  proxy->answer("/api/close?session=desk", R"({"session":"desk","processes":true,"clients":3,"windows":[]})");
  send("call end_session local desk");
  p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["detail"], "Everything running in it stops. It is open on 3 devices.");
  proxy->answer("", "");
  send("answer 0");
  EXPECT_TRUE(until([&] { return !tmux_cmd({"has-session", "-t", "=desk"}).ok(); }));
  EXPECT_TRUE(tmux_cmd({"has-session", "-t", "=bars"}).ok());
  send("quit");
}

TEST_F(ClosingShare, AViewsPaneCloseAsksOnlyAboutThatPaneAndKillsItHere) {
  open_desk();
  std::uint32_t view = state()["tabs"][0]["views"][0]["id"];
  send("call send_mux_command split-right");
  ASSERT_TRUE(until([&] { return panes_of("bars") == 2; }));
  sleeper_in_view();
  std::string sleeper = tmux_line({"display-message", "-p", "-t", "=bars:", "#{pane_id}"});
  std::string close = "call close_view_pane " + std::to_string(view) + " ";

  proxy->clear();
  send(close + "bars");  // not a pane id: nothing is asked
  send(close + "%1;kill-server");
  send("settle");
  EXPECT_EQ(requests("GET", "/api/close?").size(), 0u);

  send(close + sleeper);
  auto p = asked();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["message"], "Close this pane?");
  EXPECT_EQ(p["detail"], "Still running in it: sleep");
  send("answer 1");
  send("settle");
  EXPECT_EQ(panes_of("bars"), 2u);
  send(close + sleeper);
  ASSERT_TRUE(asked().is_object());
  send("answer 0");
  ASSERT_TRUE(until([&] { return panes_of("bars") == 1; }));
  EXPECT_EQ(close_pane_posts(), 0u) << "this machine's tmux kills it";

  // A pane running nothing the agent lists goes at once.
  send("call send_mux_command split-right");
  ASSERT_TRUE(until([&] { return panes_of("bars") == 2; }));
  std::string idle = tmux_line({"display-message", "-p", "-t", "=bars:", "#{pane_id}"});
  send(close + idle);
  ASSERT_TRUE(until([&] { return panes_of("bars") == 1; }));
  EXPECT_TRUE(prompt().is_null());
  send("quit");
}

}  // namespace
