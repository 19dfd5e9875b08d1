// desk-workspace against a real share whose agent is reached through a
// proxy that answers the restore path and the tunnel itself: the restore
// card held at start, Restore, Try again and a newer snapshot, Start fresh,
// the saved tabs without a restore level, and the join link's QR card.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/forward.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/ui/render/image.hpp"
#include "kelm/testkit/served.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Between desk-workspace and the agent. It swaps the desktop's token for
// the agent's, answers GET and POST /api/restore and GET /api/tunnel when
// told to, sets the version's restore level (0 takes it out), and records
// the rest.
class RestoreProxy {
 public:
  // The server is the last member, so the mutex, condition variable and log exist before its
  // handler can run, and it is destroyed before them. Keep it last when adding members.
  RestoreProxy(int upstream, std::string token)
      : upstream_(upstream), token_(std::move(token)),
        served_([this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) { handle(w, r); }) {}
  int port() const { return served_.server->port(); }

  struct Seen {
    std::string method, target, body;
  };
  // Gives copies of the matching requests in order of arrival, taken under the lock, so a test can
  // look at them while the proxy goes on serving. The target must match in full, query included.
  std::vector<Seen> seen(const std::string& method, const std::string& target) {
    std::lock_guard l(m_);
    std::vector<Seen> out;
    for (auto& s : seen_)
      if (s.method == method && s.target == target) out.push_back(s);
    return out;
  }
  // The way for a test to change the public fields while the server runs: the function runs under
  // the lock that the handler reads them with, and the notify wakes a POST waiting on hold. It
  // must not call seen or set itself, since the mutex is not recursive and would deadlock.
  void set(std::function<void(RestoreProxy&)> f) {
    std::lock_guard l(m_);
    f(*this);
    cv_.notify_all();
  }

  // Unset passes the agent's version answer through untouched, 0 removes its "restore" field, and
  // another number overwrites it.
  std::optional<int> restore_level;
  std::optional<std::string> pending, tunnel;
  // Each POST takes the front entry, so tests queue answers in the order the requests will come.
  // An empty queue answers 500.
  std::deque<std::pair<int, std::string>> answers;  // of POST /api/restore
  // While true, a POST to the restore path waits, which lets a test look at the busy card for as
  // long as it needs.
  bool hold = false;
  std::string desktop_token;  // what agent.json tells the desktop

 private:
  void answer(kelm::httpd::ResponseWriter& w, int status, const std::string& body) {
    w.header().set("content-type", "application/json");
    w.write_header(status);
    w.write(body);
  }
  // Answers the scripted paths itself and forwards the rest to the real agent. The lock covers the
  // log and the scripted fields, but not the forwarding.
  void handle(kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    // Upgrade requests, such as WebSocket handshakes, are refused before they are logged, because
    // the forwarding below handles only plain requests and answers.
    for (auto& [k, v] : r.header.all())
      if (k == "Upgrade" || k == "upgrade") {
        w.write_header(502);
        return;
      }
    std::unique_lock l(m_);
    // Logged before the wait on hold, so a test can tell that a request has arrived while its
    // answer is still held back.
    seen_.push_back({r.method, r.target, r.body});
    if (r.path == "/api/restore" && r.method == "GET" && pending) return answer(w, 200, *pending);
    if (r.path == "/api/restore" && r.method == "POST") {
      // The wait gives up the lock, so set and seen keep working during a hold. After 60 seconds
      // it answers anyway, which keeps a failed test from hanging the server thread.
      cv_.wait_for(l, 60s, [&] { return !hold; });
      if (answers.empty()) return answer(w, 500, R"({"error":"nothing to answer"})");
      auto [status, body] = answers.front();
      answers.pop_front();
      return answer(w, status, body);
    }
    if (r.path == "/api/tunnel" && tunnel) return answer(w, 200, *tunnel);
    // Copied while the lock is held, for use after it is released.
    std::optional<int> level = r.path == "/api/version" ? restore_level : std::nullopt;
    // Released before the call to the agent, so a slow answer does not block other requests or the
    // test's own calls to set and seen.
    l.unlock();
    auto a = desk_test::forward_request(upstream_, r, [this](const std::string& k, const std::string& v) {
      return k == "x-varlith-token" ? token_ : v;
    });
    std::string body = a ? a->body : std::string();
    if (a && level) {
      // Parsing without exceptions: a body that is not JSON gives a discarded value, fails the
      // object check and is passed on unchanged.
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (j.is_object()) {
        if (*level) j["restore"] = *level;
        else j.erase("restore");
        body = j.dump();
      }
    }
    desk_test::write_answer(w, a, body);
  }

  int upstream_;
  std::string token_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  kelm::testkit::Served served_;
};

// Taken at 0, so the card has no "last seen" words, and with codex at 0, so that only claude is
// listed.
const std::string kP1 =
    R"({"pending":{"id":"p1","taken":0,"sessions":["bars","work"],"windows":3,"agents":{"claude":2,"codex":0},"resumes":2},"restoring":false})";

class RestoreShare : public desk_test::DeskShare {
 protected:
  std::unique_ptr<RestoreProxy> proxy;

  // The share, the proxy named in agent.json with the desktop's token.
  void SetUp() override {
    start_share("bars");
    auto rec = agent_json();
    // Built from the agent's real port and token before both are overwritten below; afterwards the
    // file leads the desktop to the proxy.
    proxy = std::make_unique<RestoreProxy>(rec["port"].get<int>(), rec["token"].get<std::string>());
    rec["port"] = proxy->port();
    // A space and a slash in the token make the join link test prove that it is escaped: the link
    // carries t+k%2Fx~1.
    rec["token"] = "t k/x~1";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // start launches the desktop.
    std::ofstream(home / "agent.json") << rec.dump(2);
  }
  // Taken down from the client inward: the desktop stops before the proxy it calls, and the proxy
  // before the share it forwards to.
  void TearDown() override {
    desk.reset();
    proxy.reset();
    stop_share();
  }
  // Separate from SetUp so that a test can first make sessions, write tabs.json or script the
  // proxy, all of which must be in place when the desktop launches. A failed assertion here
  // returns from this helper only, not from the test.
  void start() {
    auto e = env();
    // Fixes the zone for the card's local time, so the expected "Nov 14, 22:13" holds on any host.
    e["TZ"] = "UTC";
    e["VARLITH_QR_DIRECT"] = std::nullopt;
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, e, dir.string());
    ASSERT_TRUE(desk->started());
    send("settle");
  }
  // Every text the window shows.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& l : send("dump"))
      for (auto& e : l["elements"])
        if (e.contains("text") && e.value("visible", true)) out.push_back(e["text"]);
    return out;
  }
  bool shows(const std::string& text) {
    auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  nlohmann::json card() { return state()["restore"]["card"]; }
  template <class F>
  bool until(F done) {
    return desk_until(done);
  }
};

// Follows one card through failure, replacement and success. The "old" session is made first, so
// the final answer can report it as skipped and the start still has a session to open.
TEST_F(RestoreShare, RestoreTryAgainANewerSnapshotAndDone) {
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "old"}).ok());
  proxy->set([](RestoreProxy& p) {
    p.restore_level = 1;
    p.pending = kP1;
  });
  start();
  auto s = state();
  // While the card is held the start is paused: no tab is open and the saved tabs have not been
  // restored yet.
  EXPECT_EQ(s["local_agent"], "sessions from before are waiting to be restored");
  EXPECT_TRUE(s["tabs"].empty());
  EXPECT_EQ(s["tabs_restored"], false);
  EXPECT_EQ(s["restore"]["card"], (nlohmann::json{{"machine", "local"}, {"id", "p1"}, {"status", "idle"}, {"notice", nullptr}}));
  auto shown = texts();
  for (const char* t : {"Restore your sessions?", "kelm kept a snapshot of this machine's tmux sessions from before it stopped.",
                        "Agents", "2 claude", "On restore", "2 resumed", "bars · work"})
    EXPECT_NE(std::find(shown.begin(), shown.end(), t), shown.end()) << t;
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "Orchestration runs"), shown.end());

  // Two clicks while the answer is held: one request, and the card busy.
  proxy->set([](RestoreProxy& p) {
    // The hold and the answer are set under one lock, so no request can find the one without the
    // other.
    p.hold = true;
    p.answers.push_back({500, R"({"error":"tmux is busy"})"});
  });
  send("tap restore-go 2");
  // Arrival is awaited here, not completion. The answer is still held, so the busy checks below
  // cannot race with the failure.
  ASSERT_TRUE(desk_test::soon([&] { return !proxy->seen("POST", "/api/restore").empty(); }));
  s = state();
  EXPECT_EQ(s["restore"]["card"]["status"], "busy");
  EXPECT_EQ(s["local_agent"], "restoring sessions…");
  EXPECT_TRUE(shows("Restoring sessions"));
  proxy->set([](RestoreProxy& p) { p.hold = false; });
  ASSERT_TRUE(until([&] { return card()["status"] == "failed"; }));
  auto posts = proxy->seen("POST", "/api/restore");
  // The second click of the double tap sent nothing.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"action":"restore","id":"p1"})");
  EXPECT_EQ(state()["local_agent"], "the restore did not finish");
  EXPECT_TRUE(shows("kelm could not do it (HTTP 500): tmux is busy"));

  // Try again: the agent names a newer snapshot.
  proxy->set([](RestoreProxy& p) {
    // The conflict answer carries the waiting snapshot. Its missing fields read as nothing: no
    // agents gives "none", and typed 1 without resumes gives "0 resumed, 1 typed at the prompt".
    p.answers.push_back({409, R"({"error":"another snapshot waits","pending":{"id":"p2","taken":1700000000000,"sessions":["old"],"typed":1,"runs":["r1"]}})"});
  });
  send("click restore-retry 1");
  ASSERT_TRUE(until([&] { return card()["id"] == "p2"; }));
  EXPECT_EQ(card()["status"], "idle");
  EXPECT_EQ(card()["notice"], "A newer snapshot took the place of the one shown before.");
  shown = texts();
  for (const char* t : {"A newer snapshot took the place of the one shown before.",
                        "kelm kept a snapshot of this machine's tmux sessions, last seen Nov 14, 22:13, before it stopped.",
                        "none", "0 resumed, 1 typed at the prompt", "Orchestration runs", "1"})
    EXPECT_NE(std::find(shown.begin(), shown.end(), t), shown.end()) << t;
  posts = proxy->seen("POST", "/api/restore");
  ASSERT_EQ(posts.size(), 2u);
  // The retry still names p1, since the desktop learns of p2 only from this request's answer.
  EXPECT_EQ(posts[1].body, R"({"action":"restore","id":"p1"})");

  // Done, with the one session left alone: the start goes on with it.
  // The card holds the focus: enter restores while it asks.
  proxy->set([](RestoreProxy& p) {
    p.answers.push_back({200, R"({"action":"restore","id":"p2","sessions":[],"skipped":["old"]})"});
  });
  send("key enter");
  ASSERT_TRUE(until([&] { return card().is_null() && state()["tabs"].size() == 1; }));
  s = state();
  EXPECT_EQ(s["local_agent"], "ready");
  EXPECT_EQ(s["tabs"][0]["views"][0]["session"], "old");
  // The third POST overall, and the first to carry the id the card had switched to.
  EXPECT_EQ(proxy->seen("POST", "/api/restore")[2].body, R"({"action":"restore","id":"p2"})");
  send("quit");
}

// Checks both halves of Start fresh: the snapshot is declined by id, then the default session is
// made. The proxy has no scripted answer for the second request, so the real agent makes the
// session.
TEST_F(RestoreShare, StartFreshDeclinesThenMakesTheDefaultSession) {
  proxy->set([](RestoreProxy& p) {
    p.restore_level = 1;
    p.pending = kP1;
    p.answers.push_back({200, R"({"action":"decline","id":"p1"})"});
  });
  start();
  ASSERT_FALSE(card().is_null());
  send("click restore-fresh 1");
  ASSERT_TRUE(until([&] { return state()["tabs"].size() == 1; }));
  auto declined = proxy->seen("POST", "/api/restore");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].body, R"({"action":"decline","id":"p1"})");
  auto made = proxy->seen("POST", "/api/sessions");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].body, R"({"name":"bars"})");
  auto s = state();
  EXPECT_TRUE(s["restore"]["card"].is_null());
  EXPECT_EQ(s["tabs"][0]["views"][0]["session"], "bars");
  EXPECT_EQ(s["local_agent"], "ready");
  send("quit");
}

TEST_F(RestoreShare, WithoutARestoreLevelNothingIsAskedAndTheTabsArePruned) {
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "old"}).ok());
  // Two of the four saved sessions do not exist. Dropping "gone" leaves a split of two, and
  // dropping "gone2" empties the second tab, which was the active one, so the active index has to
  // move from 1 to 0.
  std::ofstream(home / "desktop" / "tabs.json") << R"({"tabs":[
    {"kind":"term","root":{"split":{"row":true,"sizes":[0.2,0.3,0.5],"kids":[
      {"leaf":{"target":"local","session":"bars"}},
      {"leaf":{"target":"local","session":"gone"}},
      {"leaf":{"target":"local","session":"old"}}]}}},
    {"kind":"term","root":{"leaf":{"target":"local","session":"gone2"}}}],"active":1})";
  proxy->set([](RestoreProxy& p) { p.restore_level = 0; });
  start();
  auto s = state();
  // Without a level in the version answer the desktop does not even ask for a pending snapshot.
  EXPECT_TRUE(proxy->seen("GET", "/api/restore").empty());
  EXPECT_EQ(s["tabs_restored"], true);
  ASSERT_EQ(s["tabs"].size(), 1u) << s.dump();
  EXPECT_EQ(s["active"], 0);
  auto ratios = s["tabs"][0]["layout"]["ratios"];
  ASSERT_EQ(ratios.size(), 2u);
  // The remaining sizes 0.2 and 0.5 are scaled back to a sum of 1: 0.2 / 0.7 is 2/7 and 0.5 / 0.7
  // is 5/7.
  EXPECT_NEAR(ratios[0].get<double>(), 2.0 / 7, 1e-6);
  EXPECT_NEAR(ratios[1].get<double>(), 5.0 / 7, 1e-6);
  send("quit");
  // Waits for the process to end before reading tabs.json, so the file holds what it saved last.
  EXPECT_EQ(desk->wait(), 0);
  std::ifstream in(home / "desktop" / "tabs.json");
  auto j = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["active"], 0);
  ASSERT_EQ(j["tabs"].size(), 1u);
  auto sizes = j["tabs"][0]["root"]["split"]["sizes"];
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_NEAR(sizes[0].get<double>(), 2.0 / 7, 1e-6);
  EXPECT_NEAR(sizes[1].get<double>(), 5.0 / 7, 1e-6);
}

// The cells of desk-app's encoder for the text, row by row.
std::vector<std::string> encoder_cells(const std::string& text) {
  kelm::RunOptions o;
  o.argv = {DESK_APP, "call", "encode_qr", text};
  o.timeout = 60s;
  auto r = kelm::run(o);
  if (!r || !r->ok()) return {};
  auto j = nlohmann::json::parse(r->out, nullptr, false);
  return j.is_object() ? j["cells"].get<std::vector<std::string>>() : std::vector<std::string>{};
}

TEST_F(RestoreShare, TheJoinLinkCard) {
  start();
  // No tunnel answer is scripted yet, so this one comes from the real agent, which runs without a
  // tunnel.
  send("action workspace::ShowQr");
  auto qr = state()["qr"];
  ASSERT_TRUE(qr.is_object());
  EXPECT_EQ(qr["message"],
            "This machine is not shared: kelm runs without a tunnel (--no-tunnel). Run `kelm restart` to share it.");
  EXPECT_TRUE(qr["link"].is_null());
  send("click qr-close");
  EXPECT_TRUE(state()["qr"].is_null());

  const std::string link = "https://varlith.link/j#https://abc.example/?k=t+k%2Fx~1";
  proxy->set([](RestoreProxy& p) { p.tunnel = R"({"state":"up","url":"https://abc.example//"})"; });
  send("action workspace::ShowQr");
  qr = state()["qr"];
  EXPECT_EQ(qr["link"], link);
  auto cells = encoder_cells(link);
  ASSERT_FALSE(cells.empty());
  EXPECT_EQ(qr["width"], cells.size());

  // The modules are dark exactly where the encoder has them.
  nlohmann::json code;
  // Stays null if no element has the id, and the array check then fails the test before the bounds
  // are used.
  for (auto& l : send("dump"))
    for (auto& e : l["elements"])
      if (e["id"] == "qr-code") code = e["bounds"];
  ASSERT_TRUE(code.is_array());
  fs::path shot = dir / "qr.png";
  send("shot " + shot.string());
  auto img = ui::read_png(shot.string());
  ASSERT_TRUE(img) << img.error().message();
  float x0 = code[0], y0 = code[1], side = code[2];
  // The shot is in device pixels: the window's scale from its width.
  auto windows = send("windows");
  ASSERT_FALSE(windows.empty());
  // Rounded to a whole factor and at least 1: a shot 1600 pixels wide of a window 800 wide gives
  // 2.
  const float scale = std::max(1.0f, std::round(float(img->w) / windows[0]["windows"][0]["bounds"][2].get<float>()));
  // The side of one module in window units; the scale is applied only when a pixel is picked.
  const float m = side / float(cells.size());
  std::size_t wrong = 0;
  for (std::size_t r = 0; r < cells.size(); r++)
    for (std::size_t c = 0; c < cells.size(); c++) {
      // Samples the middle of each module, away from edges where neighboring colors may blend.
      // With modules 4 wide at scale 2, column 3 is read 28 pixels right of the code's left edge.
      int px = int((x0 + (float(c) + 0.5f) * m) * scale), py = int((y0 + (float(r) + 0.5f) * m) * scale);
      const std::uint8_t* at = img->at(px, py);
      bool dark = at[0] < 128 && at[1] < 128 && at[2] < 128;
      // Counts mismatches instead of asserting on each one, so a bad picture gives one number and
      // not a failure for every module.
      wrong += dark != (cells[r][c] == '1');
    }
  EXPECT_EQ(wrong, 0u);

  send("click qr-copy");
  EXPECT_FALSE(state()["qr"].is_null());  // the card stays
  auto clip = send("clipboard");
  ASSERT_FALSE(clip.empty());
  EXPECT_EQ(clip[0]["clipboard"], link);

  // A press on the dark layer closes it.
  send("press 5 5");
  send("release 5 5");
  EXPECT_TRUE(state()["qr"].is_null());

  proxy->set([](RestoreProxy& p) { p.tunnel = R"({"state":"unreachable"})"; });
  send("action workspace::ShowQr");
  std::string message = state()["qr"]["message"];
  // Only the opening sentence is compared, which leaves the rest of the message free to change.
  EXPECT_TRUE(message.starts_with("Its address does not answer from outside.")) << message;
  send("quit");
}

}  // namespace
