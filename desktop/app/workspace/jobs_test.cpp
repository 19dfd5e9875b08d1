// The window's jobs against stand-ins that speak the agent's and the control
// plane's wire format on loopback: the exact requests they send, and their
// values and failure texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kelm/testkit/served.hpp"
#include "kelm/testkit/tls.hpp"

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/feeds.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/workspace/account.hpp"
#include "desktop/app/workspace/frame.hpp"
#include "desktop/app/workspace/jobs.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The client reads its TLS roots once per process: the authority is made,
// and named to it, before any exchange.
const kelm::testkit::TestCA test_ca = kelm::testkit::TestCA::Make();
// Dynamic initialisation within a file follows declaration order, so the authority above already
// exists when its path is read here. The constant exists just to run setenv before main.
const int roots_named = ::setenv("SSL_CERT_FILE", test_ca.caFile.c_str(), 1);

// The target is kept as it was sent, query and escapes included, so tests can compare the exact
// encoding. An absent authorization header leaves auth empty.
struct Seen {
  std::string method, target, auth;
};

// An agent stand-in: each path answers its status and body; every request
// is kept.
class FakeAgent {
 public:
  // Keyed by path without the query. The lock covers the handler's lookup but not a test's writes,
  // so change the answers only while no request is under way.
  std::map<std::string, std::pair<int, std::string>> answers;

  FakeAgent()
      : served_([this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
          std::pair<int, std::string> a{404, R"({"error":"not here"})"};
          {
            // The request is recorded whether or not it has an answer; an unknown path keeps the
            // 404 set above. The answer is copied under the lock and written after it is released.
            std::lock_guard l(m_);
            seen_.push_back({r.method, r.target, r.header.get("authorization")});
            if (auto it = answers.find(r.path); it != answers.end()) a = it->second;
          }
          w.header().set("content-type", "application/json");
          w.write_header(a.first);
          w.write(a.second);
        }) {}

  // Returns a copy, so a caller can keep it while further requests arrive.
  std::vector<Seen> seen() {
    std::lock_guard l(m_);
    return seen_;
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(served_.server->port()); }
  std::string base() const { return served_.url(""); }
  kc::AgentRecord record() const {
    kc::AgentRecord rec;
    rec.port = port();
    rec.token = "tok";
    return rec;
  }
  kc::Connector connector() const {
    kc::ApiTarget t = kc::loopback_target(record());
    return kc::make_connector([t](bool) -> kc::Task<kc::Result<kc::ApiTarget>> { co_return t; });
  }

 private:
  std::mutex m_;
  std::vector<Seen> seen_;
  // Declared last so that it is destroyed first: the server ends before the mutex, the list and
  // the answers its handler uses.
  kelm::testkit::Served served_;
};

// Blocks the calling thread until the job ends. The check here covers only whether the job
// produced a value at all; a failure such as "HTTP 500" travels inside T and is left to the
// caller.
template <class T>
T run(kc::Task<T> job) {
  auto v = kc::run_blocking(std::move(job));
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

TEST(Jobs, CloseWindowDeletesWithAFormQueryAndTheAgentsWords) {
  FakeAgent agent;
  agent.answers["/api/windows"] = {200, "{}"};
  EXPECT_TRUE(run(close_window_job(agent.connector(), "a b/c", "2")));
  ASSERT_EQ(agent.seen().size(), 1u);
  EXPECT_EQ(agent.seen()[0].method, "DELETE");
  // Form encoding writes the space as "+" and the slash as "%2F", so "a b/c" arrives as one query
  // value.
  EXPECT_EQ(agent.seen()[0].target, "/api/windows?session=a+b%2Fc&window=2");

  agent.answers["/api/windows"] = {409, R"({"error":"the window is busy"})"};
  auto refused = run(close_window_job(agent.connector(), "bars", "1"));
  ASSERT_FALSE(refused);
  // The agent's own words come first and the status follows in brackets.
  EXPECT_EQ(refused.error().chain(), "the window is busy (409)");
}

TEST(Jobs, TunnelReadsThisMachinesAgent) {
  FakeAgent agent;
  agent.answers["/api/tunnel"] = {200, R"({"state":"up","url":"https://t.example"})"};
  auto t = run(tunnel_job(agent.record()));
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ(t->state, "up");
  EXPECT_EQ(t->url, "https://t.example");
  EXPECT_EQ(agent.seen().back().target, "/api/tunnel");

  // A body without an "error" leaves nothing to quote, so the message falls back to the bare
  // status.
  agent.answers["/api/tunnel"] = {500, "{}"};
  auto failed = run(tunnel_job(agent.record()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "HTTP 500");
}

TEST(Jobs, PtyHealthAsksHealthOnlyWhenTheAgentCountsPtys) {
  // A count of 0 in the version answer must end the job after one request, with a success that
  // holds no health. A count of 1 leads to the second request.
  struct Case {
    int ptys;
    bool health;
  } cases[] = {{0, false}, {1, true}};
  for (auto& c : cases) {
    FakeAgent agent;
    // Doubled braces print as single ones in fmt, so a count of 1 gives
    // {"version":"1.0.0","ptys":1}.
    agent.answers["/api/version"] = {200, fmt::format(R"({{"version":"1.0.0","ptys":{}}})", c.ptys)};
    agent.answers["/api/health"] = {200, R"({"ptys":{"max":10,"used":3}})"};
    auto h = run(pty_health_job(agent.connector()));
    ASSERT_TRUE(h) << h.error().chain();
    EXPECT_EQ(h->has_value(), c.health) << c.ptys;
    EXPECT_EQ(agent.seen().size(), c.health ? 2u : 1u) << c.ptys;
    if (c.health) {
      EXPECT_EQ((*h)->ptys->used, 3u);
    }
  }
}

TEST(Jobs, PaneGeometryOfTheActiveWindow) {
  const std::string windows = R"([{"index":1,"id":"@1","name":"a","active":false},
                                  {"index":3,"id":"@3","name":"b","active":true}])";
  // A layout can be absent or empty. Without pane history there is none and the panes are not
  // asked for. With two panes of which one has geometry, it has 1 row. With a zoomed pane it is
  // present but has 0 rows, although both panes have geometry.
  struct Case {
    std::string name;
    int history;
    std::string panes;
    bool asked_panes, layout;
    std::size_t rows;
    bool zoomed;
  } cases[] = {
      {"no pane history", 0, "[]", false, false, 0, false},
      {"rows with geometry", 1,
       R"([{"id":"%1","active":true,"geometry":{"left":0,"top":0,"width":40,"height":20}},{"id":"%2"}])", true, true,
       1, false},
      {"one zoomed", 1,
       R"([{"id":"%1","zoomed":true,"geometry":{"left":0,"top":0,"width":80,"height":24}},
           {"id":"%2","geometry":{"left":0,"top":0,"width":80,"height":24}}])",
       true, true, 0, true},
  };
  for (auto& c : cases) {
    FakeAgent agent;
    agent.answers["/api/version"] = {200, fmt::format(R"({{"version":"1.0.0","paneHistory":{}}})", c.history)};
    agent.answers["/api/windows"] = {200, windows};
    agent.answers["/api/panes"] = {200, c.panes};
    // No known version is passed, so the job has to ask for it before deciding on the panes.
    auto g = run(pane_geometry_job(agent.connector(), "bars", "dbars0000001", std::nullopt));
    ASSERT_TRUE(g) << c.name << ": " << g.error().chain();
    EXPECT_EQ(g->layout.has_value(), c.layout) << c.name;
    if (g->layout) {
      EXPECT_EQ(g->layout->size(), c.rows) << c.name;
    }
    EXPECT_EQ(g->zoomed, c.zoomed) << c.name;
    auto seen = agent.seen();
    // The panes are asked for by the active window's index 3, not its id "@3". Where they should
    // not be asked for, the last request must be a different one.
    EXPECT_EQ(seen.back().target == "/api/panes?session=bars&window=3", c.asked_panes) << c.name;
  }
}

// UI mode's pane rows of a view on another machine: its client's active
// window, then that window's panes, as the version the window holds (or
// asks for) allows; the agent's refusal in its own words.
TEST(Jobs, PaneGeometryOfAnotherMachine) {
  const std::string two = R"([{"id":"%1","active":true,"geometry":{"left":0,"top":0,"width":40,"height":24}},
                              {"id":"%2","geometry":{"left":41,"top":0,"width":39,"height":24}}])";
  // The known and the asked history differ on purpose. In "known version" the agent would answer
  // 0, so a job that asked again would find no pane history and stop. For rows, nothing means no
  // layout, while 0 means an empty one.
  struct Case {
    std::string name;
    std::optional<int> known_history;  // the window's last version answer
    int asked_history;
    std::string windows, panes;
    std::vector<std::string> targets;
    std::optional<std::size_t> rows;
    bool zoomed;
  } cases[] = {
      {"known version", 1, 0, R"([{"index":1,"active":false},{"index":3,"active":true}])", two,
       {"/api/windows?session=bars&client=dbars0000001", "/api/panes?session=bars&window=3"}, 2, false},
      {"asked version", std::nullopt, 1, R"([{"index":0,"active":true}])", two,
       {"/api/version", "/api/windows?session=bars&client=dbars0000001", "/api/panes?session=bars&window=0"}, 2, false},
      {"an agent without pane history", std::nullopt, 0, R"([{"index":0,"active":true}])", two, {"/api/version"},
       std::nullopt, false},
      {"zoomed", 2, 0, R"([{"index":0,"active":true}])",
       R"([{"id":"%1","zoomed":true,"geometry":{"left":0,"top":0,"width":80,"height":24}}])",
       {"/api/windows?session=bars&client=dbars0000001", "/api/panes?session=bars&window=0"}, 0, true},
      {"no active window", 1, 0, R"([{"index":0,"active":false}])", two,
       {"/api/windows?session=bars&client=dbars0000001"}, std::nullopt, false},
  };
  for (auto& c : cases) {
    FakeAgent agent;
    agent.answers["/api/version"] = {200, fmt::format(R"({{"version":"1.0.0","paneHistory":{}}})", c.asked_history)};
    agent.answers["/api/windows"] = {200, c.windows};
    agent.answers["/api/panes"] = {200, c.panes};
    // Left empty when the case has no known version, which is what makes the job ask.
    std::optional<kc::version::Version> known;
    if (c.known_history) {
      known.emplace();
      known->paneHistory = *c.known_history;
    }
    auto r = run(pane_geometry_job(agent.connector(), "bars", "dbars0000001", known));
    std::vector<std::string> targets;
    for (auto& s : agent.seen()) targets.push_back(s.target);
    // Compares the whole list in order, so a superfluous request fails as surely as a missing one.
    EXPECT_EQ(targets, c.targets) << c.name;
    ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
    EXPECT_EQ(r->layout.has_value(), c.rows.has_value()) << c.name;
    if (r->layout && c.rows) {
      EXPECT_EQ(r->layout->size(), *c.rows) << c.name;
    }
    EXPECT_EQ(r->zoomed, c.zoomed) << c.name;
  }
  // The version is known and the windows answer succeeds, so the refusal can come only from the
  // panes request.
  FakeAgent refusing;
  refusing.answers["/api/windows"] = {200, R"([{"index":0,"active":true}])"};
  refusing.answers["/api/panes"] = {400, R"({"error":"bad session"})"};
  kc::version::Version with_history;
  with_history.paneHistory = 1;
  auto r = run(pane_geometry_job(refusing.connector(), "bars", "dbars0000001", with_history));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("bad session"), std::string::npos) << r.error().chain();
}

// In UI mode a view of another machine takes its pane rows from that
// machine's agent, reached through the window's targets.
TEST(Jobs, UiModeReadsTheRowsOfAViewOnAnotherMachine) {
  FakeAgent agent;
  agent.answers["/api/windows"] = {200, R"([{"index":2,"active":true}])"};
  agent.answers["/api/panes"] = {200, R"([{"id":"%1","zoomed":true,"geometry":{"left":0,"top":0,"width":80,"height":24}}])"};
  ui::test::TestApp t;
  const SavedTarget there = RemoteTarget{"m", "m"};
  Workspace init;
  init.model = model::make_model(t.app);
  init.machine.client_id = "dtest0000001";
  init.machine.remote_targets->store("m", kc::loopback_target(agent.record()));
  write_model(t.app, init.model.machines, [&](model::Machines& m) {
    m.machines[there] = kc::version::Version{};
    // With the history already known no version request is due, which is why just two targets are
    // expected at the end.
    m.machines[there].paneHistory = 1;
    return false;
  });
  auto e = t.app.create<Workspace>(std::move(init));
  std::string client;
  e.update(t.app, [&](Workspace& ws, Cx& cx) {
    TabView view = new_terminal_view(ws, there, "bars", cx);
    // Kept before the view is moved into the tab, because the windows request names this client.
    client = view.client;
    std::uint32_t id = view.id;
    std::vector<TabView> views;
    views.push_back(std::move(view));
    ws.group.tabs.push_back(Tab{term_tab_id(ws.group.next_tab_id++), TermContent{std::move(views), SplitNode::of(id), id}});
    ws.group.active = 0;
    // Set before the mode is applied: run_job takes its poster from ws.exec at the moment a job
    // starts, so setting it afterwards would be too late for that job's result.
    ws.exec = &t.exec;
    apply_ui_mode_to_views(ws, cx);
  });
  // Turns true once the agent's answer has been folded into the view, so waiting for it also waits
  // for both requests.
  auto zoomed = [&] { return e.read(t.app).group.tabs[0].term()->views[0].zoomed; };
  desk_test::eventually(t, zoomed, 10s);
  EXPECT_TRUE(zoomed());
  std::vector<std::string> targets;
  for (auto& s : agent.seen()) targets.push_back(s.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/windows?session=bars&client=" + client,
                                               "/api/panes?session=bars&window=2"}));
}

// Base64 with the URL alphabet and no padding. For "a" (97) the top six bits are 24, "Y", and the
// two left over are shifted up by four to give 16, "Q": the result is "YQ".
std::string b64url(std::string_view in) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char ch : in) {
    // Old bits may run off the top of v: at most 4 are left over from earlier bytes, so no more
    // than 12 are ever still needed.
    v = (v << 8) | ch;
    bits += 8;
    while (bits >= 6) out += abc[(v >> (bits -= 6)) & 63];
  }
  // Two or four bits can remain; they are filled up with zeros on the right to make the last
  // character.
  if (bits) out += abc[(v << (6 - bits)) & 63];
  return out;
}

// auth.json of a signed-in account in the private home, removed at the end.
struct SignedIn {
  // Read when the object is built, so VARLITH_HOME must be set by then.
  fs::path path = fs::path(std::getenv("VARLITH_HOME")) / "auth.json";
  explicit SignedIn(const std::string& picture = "", const std::string& email = "ann@example.com") {
    nlohmann::json claims = {{"sub", "user-1"}, {"email", email}};
    // Without a picture the claim is left out altogether rather than sent as an empty string.
    if (!picture.empty()) claims["picture"] = picture;
    // Three parts joined by dots, as in a JWT; the middle one carries the email and picture that
    // the account tests look for.
    std::string token = b64url(R"({"alg":"RS256"})") + "." + b64url(claims.dump()) + ".c2ln";
    nlohmann::ordered_json a = {{"accessToken", token},
                                {"refreshToken", "r"},
                                {"expiresAt", 4102444800000},
                                {"subject", "user-1"},
                                {"email", email}};
    fs::create_directories(path.parent_path());
    std::ofstream(path) << a.dump(2);
  }
  ~SignedIn() { fs::remove(path); }
};

// Tests declare it after the FakeAgent it points to, so the variable is put back before that
// server goes away.
struct ControlEnv : desk_test::ScopedEnv {
  explicit ControlEnv(const std::string& base) : ScopedEnv("VARLITH_CONTROL", base) {}
};

TEST(Jobs, MachinesFromTheControlPlane) {
  FakeAgent control;
  SignedIn account;
  ControlEnv env(control.base());
  // An empty error marks the case that must succeed.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, R"([{"slug":"box","name":"Box","online":true,"sessions":[{"name":"main"}]}])", ""},
      {401, "{}", "signed out; sign in again"},
      {503, "{}", "control plane: HTTP 503"},
  };
  for (auto& c : cases) {
    control.answers["/api/machines"] = {c.status, c.body};
    auto a = run(machines_job());
    // An error status is still an answer, so even 503 does not count as unreachable.
    EXPECT_FALSE(a.unreachable) << c.status;
    if (c.error.empty()) {
      ASSERT_TRUE(a.machines) << a.machines.error().chain();
      ASSERT_EQ(a.machines->size(), 1u);
      EXPECT_EQ((*a.machines)[0].slug, "box");
      EXPECT_EQ((*a.machines)[0].sessions[0].name, "main");
    } else {
      ASSERT_FALSE(a.machines) << c.status;
      EXPECT_EQ(a.machines.error().text, c.error);
    }
    auto seen = control.seen();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with Bearer". After an error it is the last request but one that is checked.
    EXPECT_EQ(seen[seen.size() - (c.error.empty() ? 1 : 2)].auth.rfind("Bearer ", 0), 0u) << c.status;
  }
}

TEST(Jobs, MachinesOfAControlPlaneThatDoesNotAnswer) {
  std::string base;
  {
    FakeAgent gone;
    base = gone.base();
  }
  SignedIn account;
  ControlEnv env(base);
  auto a = run(machines_job());
  ASSERT_FALSE(a.machines);
  EXPECT_EQ(a.machines.error().text, "could not reach the control plane");
  // This flag separates no answer at all from an error answer such as 503, which leaves it false.
  EXPECT_TRUE(a.unreachable);
}

TEST(Jobs, TheAccountPictureIsBoundedAt2MiB) {
  FakeAgent pics;
  // The limit itself, 2 × 1024 × 1024 = 2097152 bytes, is still accepted and one byte more is
  // refused. The third case is small, so that its status alone makes it fail.
  struct Case {
    std::size_t size;
    int status;
    std::string error;
  } cases[] = {{kAccountPictureLimit, 200, ""},
               {kAccountPictureLimit + 1, 200, "larger than 2097152 bytes"},
               {10, 404, "HTTP 404"}};
  for (auto& c : cases) {
    pics.answers["/me.png"] = {c.status, std::string(c.size, 'p')};
    auto r = run(account_picture_job(pics.base() + "/me.png"));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r) << c.size;
      EXPECT_EQ(r.error().chain(), c.error);
    }
    EXPECT_TRUE(pics.seen().back().auth.empty());  // no token goes with it
  }
}

// The token names the address: only a web picture is fetched, and plain
// http only on this machine.
TEST(Jobs, TheAccountPictureIsAWebPictureOnly) {
  // The last address is refused for its host, not its scheme: the test above fetches from a
  // loopback address.
  for (std::string address : {"file:///etc/passwd", "ftp://example.com/me.png", "http://example.com/me.png"}) {
    auto r = run(account_picture_job(address));
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().chain(), "not a web picture: " + address);
  }
}

// A window of its own for the account's refresh; its jobs run to the end.
struct Window {
  // Declared before the entity, so the app outlives the handle into it.
  ui::test::TestApp t;
  WorkspaceEntity e;
  ui::AppWindow* w = nullptr;
  Window() {
    w = &t.open([](ui::AppWindow&) { return ui::div(); });
    Workspace ws;
    ws.model = model::make_model(t.app);
    ws.window = w;
    // Without an executor run_job would get a default poster, and the results would not come back
    // through the loop in refresh().
    ws.exec = &t.exec;
    e = t.app.create<Workspace>(std::move(ws));
  }
  const model::Machines& machines() { return e.read(t.app).model.machines.read(t.app); }
  // Runs the refresh and all that follows from it. A job's count falls after its continuation has
  // run, and run_job counts a new job as it starts, so a follow-up started inside a continuation
  // is counted before the first one is let go and the loop does not stop between the two.
  const Workspace& refresh() {
    e.update(t.app, [](Workspace& ws, Cx& cx) { refresh_machines(ws, cx); });
    while (jobs_in_flight() > 0)
      if (t.exec.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.exec.run_until_idle();
    return e.read(t.app);
  }
};

TEST(Account, SignedOutAsksOnlyWhetherTheControlPlaneAnswers) {
  {
    Window w;
    auto& ws = w.refresh();  // no control plane configured: nothing to ask
    EXPECT_FALSE(ws.account.signed_in_as);
    EXPECT_FALSE(w.machines().offline);
    // Asked again on the half-minute pass, signed out as before: the
    // window builds nothing for it.
    const std::uint64_t builds = w.w->builds();
    // The same answer must not cause a rebuild; an unconditional write to the model would show up
    // as a higher count.
    w.refresh();
    EXPECT_EQ(w.w->builds(), builds);
  }
  std::string dead;
  {
    FakeAgent gone;
    dead = gone.base();
  }
  ControlEnv env(dead);
  // A new window, so that its offline mark comes from this dead address and not from the refreshes
  // above.
  Window w;
  w.refresh();
  EXPECT_TRUE(w.machines().offline);
  w.refresh();
  EXPECT_TRUE(w.machines().account_machines.empty());
}

TEST(Account, MachinesTheLabelAndThePicture) {
  FakeAgent control;
  // Two by two pixels of four bytes each make the 16 bytes.
  ui::Image dot{2, 2, std::vector<std::uint8_t>(16, 200)};
  // The process id keeps test runs that share the temporary directory from using the same file.
  auto png = fs::temp_directory_path() / ("ws-dot-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(ui::write_png(png.string(), dot));
  std::ifstream in(png, std::ios::binary);
  control.answers["/me.png"] = {200, std::string((std::istreambuf_iterator<char>(in)), {})};
  fs::remove(png);
  control.answers["/api/machines"] = {200, R"([{"slug":"box","name":"Box","online":true}])"};
  // The profile's picture counts only at an https address.
  kelm::testkit::TlsFront tls(test_ca, control.port());
  const std::string picture = tls.url("/me.png");
  SignedIn account(picture);
  ControlEnv env(control.base());
  Window w;
  {
    auto& ws = w.refresh();
    EXPECT_EQ(ws.account.signed_in_as, "ann@example.com");
    ASSERT_EQ(w.machines().account_machines.size(), 1u);
    EXPECT_FALSE(w.machines().machines_error);
    EXPECT_FALSE(w.machines().offline);
    EXPECT_EQ(ws.account.picture_url, picture);
    ASSERT_TRUE(ws.account.picture);
    // The width shows that the fetched bytes were decoded, not just stored.
    EXPECT_EQ(ws.account.picture->w, 2);
  }
  // The same address is not fetched again; a failed read keeps the list.
  control.answers["/api/machines"] = {503, "{}"};
  w.refresh();
  EXPECT_EQ(w.machines().machines_error, "control plane: HTTP 503");
  EXPECT_EQ(w.machines().account_machines.size(), 1u);
  EXPECT_FALSE(w.machines().offline);
  // Two refreshes ran with the same picture address, so exactly one fetch must be on record.
  std::size_t pictures = 0;
  for (auto& s : control.seen()) pictures += s.target == "/me.png";
  EXPECT_EQ(pictures, 1u);
}

// The slug goes as one segment, and a slug that names no machine sends
// nothing at all.
TEST(Jobs, RenameAMachineUnderItsSlug) {
  FakeAgent control;
  SignedIn account;
  ControlEnv env(control.base());
  // A "/" would start another path segment and a "?" the query, so both are escaped, while "=" may
  // stay. A 429 gets its own text even though the body has words, a 500 quotes the body's error,
  // and an empty body leaves the status. An empty target means that no request may go out.
  struct Case {
    std::string slug;
    int status;
    std::string body, error, target;
  } cases[] = {
      {"b/c", 200, R"({"slug":"b/c","name":"New"})", "", "/api/machines/b%2Fc"},
      {"a?x=1", 200, R"({"slug":"a?x=1","name":"New"})", "", "/api/machines/a%3Fx=1"},
      {"a", 429, R"({"error":"slow"})", "too many renames just now: try again in a minute", "/api/machines/a"},
      {"a", 500, R"({"error":"the name is taken"})", "the name is taken", "/api/machines/a"},
      {"a", 500, "", "control plane: HTTP 500", "/api/machines/a"},
      {"a", 401, "{}", "signed out; sign in again", "/api/machines/a"},
      {"..", 200, "{}", "this machine is not on your account", ""},
      {".", 200, "{}", "this machine is not on your account", ""},
      {"", 200, "{}", "this machine is not on your account", ""},
  };
  for (auto& c : cases) {
    control.answers.clear();
    // Answers are looked up by the decoded path, so the key holds the plain slug while the
    // recorded target holds the escaped one.
    if (!c.target.empty()) control.answers["/api/machines/" + c.slug] = {c.status, c.body};
    // Requests add up over the cases, so each case compares with the count before it.
    std::size_t before = control.seen().size();
    auto r = run(rename_machine_job(c.slug, std::string("New")));
    auto seen = control.seen();
    if (c.target.empty()) {
      EXPECT_EQ(seen.size(), before) << c.slug;
    } else {
      ASSERT_EQ(seen.size(), before + 1) << c.slug;
      EXPECT_EQ(seen.back().method, "PATCH");
      EXPECT_EQ(seen.back().target, c.target);
      EXPECT_EQ(seen.back().auth.rfind("Bearer ", 0), 0u);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.slug << ": " << r.error().chain();
      EXPECT_EQ(r->name, "New");
    } else {
      ASSERT_FALSE(r) << c.slug;
      EXPECT_EQ(r.error().chain(), c.error) << c.slug;
    }
  }
}

// The notice follows the list's reachability; a rename's answer that comes
// after its card was closed changes nothing.
TEST(Account, TheNoticeAndALateRenameAnswer) {
  FakeAgent control;
  // The list gives the same name as the later rename answer, so the refresh that the rename starts
  // agrees with it.
  control.answers["/api/machines"] = {200, R"([{"slug":"a","name":"Den"}])"};
  SignedIn account;
  ControlEnv env(control.base());
  Window w;
  // frame_of takes a workspace that is not const, hence the cast; the notice is merely read.
  auto notice = [&] { return frame_of(const_cast<Workspace&>(w.e.read(w.t.app))).sidebar_notice; };
  std::vector<kc::machines::Machine> one(1);
  one[0].slug = "a";
  one[0].name = "Studio";
  // A good answer and then a failed one: the first fills the list, the second sets the notice and
  // must leave the list in place.
  w.e.update(w.t.app, [&](Workspace& ws, Cx& cx) {
    apply_machines(ws, MachinesAnswer{one, false}, cx);
    apply_machines(ws, MachinesAnswer{kc::fail("control plane: HTTP 503"), false}, cx);
  });
  EXPECT_EQ(notice(), "control plane: HTTP 503");
  // Unreachable is told by the offline mark and not by the notice, so the earlier error has to be
  // cleared as well.
  w.e.update(w.t.app, [&](Workspace& ws, Cx& cx) {
    apply_machines(ws, MachinesAnswer{kc::fail("could not reach the control plane"), true}, cx);
  });
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_TRUE(w.machines().offline);
  EXPECT_FALSE(w.machines().machines_error);
  ASSERT_EQ(w.machines().account_machines.size(), 1u);

  auto renamed = one[0];
  renamed.name = "Den";
  w.e.update(w.t.app, [&](Workspace& ws, Cx& cx) {
    rename_machine(ws, "a", "Studio", cx);
    // Closes the card between the request and its answer, as a user might; the failure below then
    // has no card to show itself on and must not bring one back.
    frame_of(ws).rename.card.reset();
    apply_machine_rename(ws, kc::fail("too many renames just now: try again in a minute"), cx);
  });
  EXPECT_FALSE(frame_of(const_cast<Workspace&>(w.e.read(w.t.app))).rename.card);
  // Still the name from the applied list: sending the rename does not change it, and neither does
  // the failed answer. No posted result has run yet that could replace the list.
  EXPECT_EQ(w.machines().account_machines[0].name, "Studio");
  // The same request with a good answer: the card closes, and the name comes from the answer,
  // "Den", not from the "Studio" that was typed.
  w.e.update(w.t.app, [&](Workspace& ws, Cx& cx) {
    rename_machine(ws, "a", "Studio", cx);
    apply_machine_rename(ws, renamed, cx);
  });
  EXPECT_FALSE(frame_of(const_cast<Workspace&>(w.e.read(w.t.app))).rename.card);
  EXPECT_EQ(w.machines().account_machines[0].name, "Den");
  // The refresh the rename ran ends here, not in a later test.
  while (jobs_in_flight() > 0)
    if (w.t.exec.run_until_idle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
