// The CI strip against a real share of this build's kelm, through
// desk-workspace and a loopback proxy in front of the agent: the proxy
// relays every request to the agent but the CI paths, which it answers
// itself in the agent's wire format (the agent would read GitHub through
// gh, which the test machine lacks), and it counts what it saw.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/shell/color.hpp"
#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/share.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Seen {
  std::string method, target, body;
};
struct Reply {
  int status = 200;
  std::string body;
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// One request per connection reaches the agent ("Connection: close" is put
// on it), so the proxy sees every request line; an upgrade is piped as it is.
class Proxy {
 public:
  explicit Proxy(int upstream) : upstream_(upstream) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~Proxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  void answer(std::function<Reply(const Seen&)> fn) {
    std::lock_guard g(lock_);
    answer_ = std::move(fn);
  }
  // The requests seen whose target starts with the prefix.
  std::vector<Seen> seen(const std::string& prefix) {
    std::lock_guard g(lock_);
    std::vector<Seen> out;
    for (auto& s : seen_)
      if (s.target.starts_with(prefix)) out.push_back(s);
    return out;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard g(lock_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[16384];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf, std::size_t(n));
    }
    std::string head = in.substr(0, end + 2), rest = in.substr(end + 4);
    std::istringstream lines(head);
    Seen s;
    std::string version, line;
    lines >> s.method >> s.target >> version;
    std::getline(lines, line);
    std::size_t length = 0;
    bool upgrade = false;
    std::string kept = s.method + " " + s.target + " " + version + "\r\n";
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string lower = line;
      for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
      if (lower.starts_with("upgrade:")) upgrade = true;
      if (lower.starts_with("connection:") && !upgrade) continue;
      kept += line + "\r\n";
    }
    while (rest.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      rest.append(buf, std::size_t(n));
    }
    s.body = rest.substr(0, length);
    std::function<Reply(const Seen&)> fn;
    {
      std::lock_guard g(lock_);
      seen_.push_back(s);
      fn = answer_;
    }
    if (s.target.starts_with("/api/actions/")) {
      Reply r = fn ? fn(s) : Reply{404, R"({"error":"no answer"})"};
      send_all(c, "HTTP/1.1 " + std::to_string(r.status) + " X\r\ncontent-type: application/json\r\ncontent-length: " +
                      std::to_string(r.body.size()) + "\r\nconnection: close\r\n\r\n" + r.body);
      return (void)::close(c);
    }
    int u = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(upstream_));
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(u);
      return (void)::close(c);
    }
    if (!upgrade) kept += "Connection: close\r\n";
    send_all(u, kept + "\r\n" + rest);
    pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; i++)
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          done = n <= 0 || !send_all(p[1 - i].fd, std::string_view(buf, std::size_t(n)));
        }
      if (done) break;
    }
    ::close(u);
    ::close(c);
  }

  int upstream_, fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex lock_;
  std::vector<std::thread> conns_;
  std::vector<Seen> seen_;
  std::function<Reply(const Seen&)> answer_;
};

json run_json(std::uint64_t id, std::uint64_t number, const std::string& status, bool with_jobs) {
  json r = {{"id", id}, {"number", number}, {"attempt", 1}, {"event", "push"}, {"status", status}, {"conclusion", ""},
            {"branch", "main"}, {"url", "https://github.com/acme/widgets/actions/runs/" + std::to_string(id)}};
  if (with_jobs)
    r["jobs"] = json::array({json{{"id", 77}, {"name", "build"}, {"status", "in_progress"},
                                  {"url", "https://github.com/acme/widgets/actions/runs/11/job/77"},
                                  {"runner", {{"kind", "self-hosted"}, {"name", "box"}}}}});
  return r;
}
json board_json(const std::string& root, const std::string& url, bool pushed) {
  return {{"state", "ok"}, {"provider", "github"}, {"repo", "acme/widgets"}, {"host", "github.com"}, {"root", root},
          {"branch", "main"}, {"pushed", pushed}, {"url", url},
          {"workflows", json::array({json{{"file", "ci.yml"}, {"name", "CI"}, {"runners", {"self-hosted"}},
                                          {"run", run_json(11, 42, "in_progress", false)}}})}};
}

class CiShare : public desk_test::DeskShare {
 protected:
  fs::path desk_home, repo, opened;
  std::optional<Proxy> proxy;
  std::string board_url = "https://github.com/acme/widgets";
  Reply run_reply{500, R"({"error":"gh failed"})"};
  Reply open_reply{409, R"({"error":"this multiplexer cannot open windows","state":"no-mux"})"};
  std::optional<json> board_body;  // the focused board read, when not the fixture's one

  void SetUp() override {
    ASSERT_TRUE(make_folders("ci-share"));
    repo = dir / "widgets";
    fs::create_directories(repo);
    for (auto argv : {std::vector<std::string>{"git", "init", "-q", "-b", "main", repo.string()},
                      {"git", "-C", repo.string(), "remote", "add", "origin", "https://github.com/acme/widgets.git"}})
      ASSERT_TRUE(run(argv).ok());
    kelm::testkit::linkKeptProgram(KELM_BIN, home.string());
    kelm::RunOptions o;
    o.argv = {KELM_BIN, "--no-tunnel", "--session", "bars"};
    o.env = env();
    o.dir = repo.string();
    o.timeout = 120s;
    auto r = kelm::run(o);
    ASSERT_TRUE(r && r->ok());
    settle();
    proxy.emplace(agent_json()["port"].get<int>());
    // The desktop's own home: the agent's record names the proxy.
    desk_home = dir / "desk-home";
    fs::create_directories(desk_home / "desktop");
    json rec = agent_json();
    rec["port"] = proxy->port();
    std::ofstream(desk_home / "agent.json") << rec.dump();
    std::ofstream(desk_home / "desktop" / "client-id") << "dbars0000001\n";
    fs::create_directories(dir / "bin");
    opened = dir / "opened";
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << opened.string() << "\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    proxy->answer([this](const Seen& s) -> Reply {
      std::string pane = s.target.substr(s.target.find("pane=") + 5);
      pane = pane.substr(0, pane.find('&'));
      if (pane.starts_with("%25")) pane = "%" + pane.substr(3);
      if (s.target.starts_with("/api/actions/boards")) {
        auto group = [&](const std::string& root, const std::string& of, bool pushed) {
          json g = board_json(root, board_url, pushed);
          g["pane"] = of;
          g["owners"] = json::array();
          return g;
        };
        json groups = json::array({group(repo.string(), pane, false), group("/src/other", "%77", true)});
        return {200, json{{"pane", pane}, {"groups", groups}, {"skipped", json::array()}}.dump()};
      }
      if (s.target.starts_with("/api/actions/board"))
        return {200, (board_body ? *board_body : board_json(repo.string(), board_url, false)).dump()};
      if (s.target.starts_with("/api/actions/run")) return run_reply;
      if (s.target.starts_with("/api/actions/open")) return open_reply;
      return {404, R"({"error":"not found"})"};
    });
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE},
                 desk_test::Env{{"VARLITH_HOME", desk_home.string()}, {"TMUX_TMPDIR", tmux.string()},
                                {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}, {"HOME", dir.string()},
                                {"SHELL", "/bin/sh"}, {"VARLITH_LOG", std::nullopt}, {"VARLITH_TOKEN", std::nullopt},
                                {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}},
                 dir.string());
    ASSERT_TRUE(desk->started());
    send("move 0 0 1280 800");
  }
  void TearDown() override {
    stop_share();
    proxy.reset();
  }

  std::size_t count(const std::string& prefix) { return proxy->seen(prefix).size(); }
  // The tick's 3 s steps of virtual time, the agent's answers waited for.
  void ticks(int n) {
    for (int i = 0; i < n; i++) {
      send("advance 3000");
      send("settle");
    }
  }
  json ci() { return state()["ci"]; }
  // Waits for the focused board's first read; the pane it is of ("" when
  // it never came).
  // The clock stands still from the tick that sent the read: the read's
  // answer may come later on a loaded machine, and the next read is due
  // from when it was sent.
  std::string first_board() {
    bool sent = desk_test::eventually([&] {
      if (count("/api/actions/board?") > 0) return true;
      ticks(1);
      return count("/api/actions/board?") > 0;
    }, 90s);
    bool read = sent && desk_test::eventually([&] {
      send("settle");
      return ci()["board"].is_object();
    }, 90s);
    EXPECT_TRUE(read) << state().dump();
    if (!read) return "";
    EXPECT_EQ(ci()["level"], 2);
    std::string pane = ci()["pane"];
    EXPECT_TRUE(pane.starts_with("%")) << pane;
    return pane.starts_with("%") ? pane : "";
  }
  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  bool has_id(const json& els, const std::string& id) {
    for (auto& e : els)
      if (e["id"] == id) return true;
    return false;
  }
  // The texts drawn under the element with the id, joined by "|".
  std::string texts_under(const json& els, const std::string& id) {
    std::string out;
    for (auto& e : els)
      if (e.contains("text") && e["path"].get<std::string>().find(id) != std::string::npos)
        out += e["text"].get<std::string>() + "|";
    return out;
  }
  json saved_settings() {
    std::ifstream in(desk_home / "desktop" / "settings.json");
    return json::parse(in, nullptr, false);
  }
};

// The strip's cases each start from the first read of the focused board, and
// take an entry each (cmake/test-split.txt): in one test they ran near the
// entry's limit on a loaded machine.
TEST_F(CiShare, TheFocusedBoardIsReadOnceThenAtTheTenSecondsOfARun) {
  ASSERT_FALSE(first_board().empty());
  std::size_t reads = count("/api/actions/board?");
  ticks(3);
  EXPECT_EQ(count("/api/actions/board?"), reads) << "no read before the 10 s";
  ticks(1);
  EXPECT_EQ(count("/api/actions/board?"), reads + 1);
  auto els = elements();
  std::string row = texts_under(els, "ci-row");
  EXPECT_NE(row.find("Not pushed yet"), std::string::npos) << row;
  EXPECT_NE(row.find("CI #42"), std::string::npos) << row;
  EXPECT_TRUE(has_id(els, "ci-f-0"));
  EXPECT_EQ(count("/api/actions/boards"), 0u) << "the overview is read only while the board is open";
}

// The toggle opens the board, saves it, and reads the overview at once, then
// once per 30 s.
TEST_F(CiShare, TheToggleOpensTheBoardAndReadsTheOverviewOnItsCycle) {
  ASSERT_FALSE(first_board().empty());
  EXPECT_EQ(count("/api/actions/boards"), 0u);
  send("click ci-toggle");
  auto els = elements();
  EXPECT_TRUE(has_id(els, "ci-board"));
  EXPECT_TRUE(has_id(els, "ci-gh"));
  EXPECT_NE(texts_under(els, "ci-row").find("acme/widgets · main"), std::string::npos);
  EXPECT_EQ(saved_settings()["ciBoardOpen"], true);
  EXPECT_EQ(count("/api/actions/boards?pane="), 1u);
  ticks(9);
  EXPECT_EQ(count("/api/actions/boards?pane="), 1u) << "none in the next 27 s";
  ticks(2);
  EXPECT_EQ(count("/api/actions/boards?pane="), 2u) << "one more by 33 s";
  send("click ci-toggle");
  EXPECT_FALSE(has_id(elements(), "ci-board"));
  EXPECT_EQ(saved_settings()["ciBoardOpen"], false);
  send("click ci-toggle");
  EXPECT_TRUE(has_id(elements(), "ci-board"));
  // Closed, a click anywhere on its row opens it too; open, the row does nothing.
  send("click ci-toggle");
  EXPECT_FALSE(has_id(elements(), "ci-board"));
  send("click ci-row");
  EXPECT_TRUE(has_id(elements(), "ci-board"));
  EXPECT_EQ(saved_settings()["ciBoardOpen"], true);
  send("click ci-row");
  EXPECT_TRUE(has_id(elements(), "ci-board"));
}

// Another checkout of the open board's overview, chosen: read at once and
// again after 10 s.
TEST_F(CiShare, AnotherCheckoutChosenIsReadAtOnceAndAfterTenSeconds) {
  ASSERT_FALSE(first_board().empty());
  send("click ci-toggle");
  ASSERT_TRUE(has_id(elements(), "ci-board"));
  EXPECT_EQ(count("/api/actions/boards?pane="), 1u);
  auto other = [&] { return proxy->seen("/api/actions/board?pane=%2577&root=").size(); };
  send("call ci_group_header %77 /src/other");
  EXPECT_EQ(ci()["subject"]["root"], "/src/other");
  EXPECT_EQ(other(), 1u);
  ticks(3);
  EXPECT_EQ(other(), 1u);
  ticks(1);
  EXPECT_EQ(other(), 2u);
  send("call ci_group_header %77 /src/other");
  EXPECT_TRUE(ci()["subject"].is_null());
}

// A suite of its own, so a CTest entry of its own.
struct CiShareRuns : CiShare {};

TEST_F(CiShareRuns, ARunsJobsAndItsLogWindow) {
  std::string pane = first_board();
  ASSERT_FALSE(pane.empty());
  // A run's jobs: a refusal folds the run with a notice on the hidden
  // board's line for 12 s; jobs fill the run.
  EXPECT_FALSE(has_id(elements(), "ci-board"));
  send("call ci_run_row 11 focused");
  EXPECT_EQ(count("/api/actions/run?"), 1u);
  auto c = ci();
  EXPECT_FALSE(c["run_jobs"]["focused"].contains("11"));
  ASSERT_TRUE(c["notice"].is_string());
  EXPECT_TRUE(c["notice"].get<std::string>().starts_with("The run's jobs did not come: ")) << c.dump();
  EXPECT_NE(texts_under(elements(), "ci-row").find("The run's jobs did not come"), std::string::npos);
  ticks(4);
  EXPECT_TRUE(ci()["notice"].is_null());
  EXPECT_EQ(texts_under(elements(), "ci-row").find("The run's jobs did not come"), std::string::npos);
  run_reply = {200, json{{"run", run_json(11, 42, "in_progress", true)}}.dump()};
  send("call ci_run_row 11 focused");
  EXPECT_EQ(ci()["run_jobs"]["focused"]["11"][0]["id"], 77) << ci().dump();
  EXPECT_EQ(count("/api/actions/run?"), 2u);

  // A self-hosted job: the log window asked for, refused, then GitHub.
  send("call ci_job_click 11 77");
  auto open = proxy->seen("/api/actions/open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].method, "POST");
  EXPECT_EQ(open[0].body, nlohmann::ordered_json({{"pane", pane}, {"run", 11}, {"job", 77}}).dump());
  // The opener's shell makes the file before it writes its line.
  std::string all;
  ASSERT_TRUE(desk_test::eventually([&] {
    std::ifstream in(opened);
    all.assign(std::istreambuf_iterator<char>(in), {});
    return all.ends_with("\n");
  }, 20s));
  EXPECT_EQ(all, "https://github.com/acme/widgets/actions/runs/11/job/77\n");
  EXPECT_EQ(ci()["notice"], "The log window did not open, so the job opened on GitHub.");

  // Opened: the session's window comes forward.
  open_reply = {200, R"({"session":"bars","window":1,"name":"ci:CI/build"})"};
  send("call ci_job_click 11 77");
  EXPECT_EQ(proxy->seen("/api/actions/open").size(), 2u);
  ASSERT_TRUE(desk_test::eventually([&] {
    send("settle");
    for (auto& a : proxy->seen("/api/action"))
      if (a.target == "/api/action" && a.body.find("\"goto-window\"") != std::string::npos &&
          a.body.find("\"arg\":1") != std::string::npos)
        return true;
    return false;
  }, 20s));

  // Folded again: no read.
  send("call ci_run_row 11 focused");
  EXPECT_FALSE(ci()["run_jobs"]["focused"].contains("11"));
  EXPECT_EQ(count("/api/actions/run?"), 2u);

  // An address that is not https draws no link.
  board_url = "file:///etc/passwd";
  ticks(4);
  send("click ci-toggle");
  auto els = elements();
  EXPECT_TRUE(has_id(els, "ci-board"));
  EXPECT_FALSE(has_id(els, "ci-gh"));
}

json job_json(std::uint64_t id, const std::string& name, const std::string& kind, const std::string& url) {
  return {{"id", id}, {"name", name}, {"status", "completed"}, {"conclusion", "success"}, {"url", url},
          {"runner", {{"kind", kind}, {"name", "r"}, {"labels", json::array({"box"})}}}};
}

// A suite of its own, so a CTest entry of its own: with the strip's test in
// one entry the two ran near the entry's limit on a loaded machine.
struct CiShareBoard : CiShare {};

TEST_F(CiShareBoard, OpenBoardListsEveryWorkflowsJobsAndTheirRowsOpenOnlySafeAddresses) {
  const std::string gh = "https://github.com/acme/widgets/actions/runs/";
  auto flow = [&](const std::string& name, std::uint64_t run, json jobs, json runners) {
    json r = run_json(run, run + 30, "completed", false);
    r["conclusion"] = "success";
    r["jobs"] = std::move(jobs);
    return json{{"file", name + ".yml"}, {"name", name}, {"runners", std::move(runners)}, {"run", r}};
  };
  json b = board_json(repo.string(), board_url, true);
  b["workflows"] = json::array(
      {flow("CI", 11, json::array({job_json(77, "build", "self-hosted", gh + "11/job/77")}), {"self-hosted"}),
       flow("Lint", 12, json::array({job_json(78, "lint", "hosted", gh + "12/job/78")}), json::array()),
       flow("Docs", 13, json::array({job_json(79, "docs", "hosted", "file:///etc/passwd")}), json::array()),
       flow("Pack", 14,
            json::array({job_json(80, "deb", "hosted", gh + "14/job/80"), job_json(81, "rpm", "hosted", gh + "14/job/81")}),
            json::array())});
  board_body = b;
  ASSERT_TRUE(desk_test::eventually([&] {
    ticks(1);
    return ci()["board"].is_object();
  }, 90s)) << state().dump();
  std::string pane = ci()["pane"];
  send("click ci-toggle");
  auto els = elements();
  for (auto [i, n] : {std::pair{0, 1}, {1, 1}, {2, 1}, {3, 2}}) {
    EXPECT_TRUE(has_id(els, fmt::format("ci-head-{}", i))) << i;
    for (int j = 0; j < n; j++) {
      EXPECT_TRUE(has_id(els, fmt::format("ci-job-{}-{}", i, j))) << i << j;
      EXPECT_TRUE(has_id(els, fmt::format("ci-j-{}-{}", i, j))) << i << j;
    }
  }
  EXPECT_NE(texts_under(els, "ci-list").find("CI|#41|"), std::string::npos) << texts_under(els, "ci-list");

  auto opened_lines = [&] {
    std::ifstream in(opened);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The self-hosted job asks for its log window; refused, GitHub opens.
  send("click ci-job-0-0");
  auto open = proxy->seen("/api/actions/open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].body, nlohmann::ordered_json({{"pane", pane}, {"run", 11}, {"job", 77}}).dump());
  // The opener's shell makes the file before it writes its line.
  ASSERT_TRUE(desk_test::soon([&] { return opened_lines().ends_with("\n"); }));
  EXPECT_EQ(opened_lines(), gh + "11/job/77\n");
  send("settle");
  EXPECT_NE(texts_under(elements(), "ci-list").find("The log window did not open, so the job opened on GitHub."),
            std::string::npos);

  // A hosted job goes straight to GitHub; an address that is not https opens nothing.
  send("click ci-job-1-0");
  ASSERT_TRUE(desk_test::soon([&] { return opened_lines() == gh + "11/job/77\n" + gh + "12/job/78\n"; }))
      << opened_lines();
  send("click ci-job-2-0");
  send("click ci-job-1-0");
  ASSERT_TRUE(desk_test::eventually([&] {
    std::string all = opened_lines();
    return std::count(all.begin(), all.end(), '\n') == 3;
  }, 20s));
  EXPECT_EQ(opened_lines().find("file:"), std::string::npos) << opened_lines();
  EXPECT_EQ(proxy->seen("/api/actions/open").size(), 1u) << "hosted jobs never ask the agent";
}

json desk_app(const std::vector<std::string>& args) {
  kelm::RunOptions o;
  o.argv = {DESK_APP, "call"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 60s;
  auto r = kelm::run(o);
  if (!r || !r->ok()) return json();
  return json::parse(r->out, nullptr, false)["result"];
}
varlith::Rgb3 rgb_of_hex(const std::string& hex) {
  return varlith::rgb_hex(std::uint32_t(std::stoul(hex.substr(1), nullptr, 16)));
}

TEST(CiDeskApp, ContrastColourReachesItsRatioAndTheStripBudget) {
  desk_test::TempHome home("ci-desk-app");
  for (auto [colour, ratio] : {std::pair{"success", 3.0}, std::pair{"error", 4.5}}) {
    json r = desk_app({"contrast_color", "dark", colour, std::to_string(ratio)});
    ASSERT_TRUE(r.is_object()) << colour;
    std::string rgb = r["rgb"];
    EXPECT_GE(varlith::contrast_srgb(rgb_of_hex(rgb), rgb_of_hex(r["against"])), ratio) << r.dump();
    // What came back already reads: it comes back as it is.
    EXPECT_EQ(desk_app({"contrast_color", "dark", rgb, std::to_string(ratio)})["rgb"], rgb);
  }
  EXPECT_EQ(desk_app({"ci_strip_budget", "1280", "false", "0"}), 186);
  EXPECT_EQ(desk_app({"ci_strip_budget", "1280", "true", "1200"}), 1);
}

}  // namespace
