// The chat view against the real agent of this build, on a private home and
// tmux socket folder, with kelm-fakeagent standing in for Claude Code in
// its pane, through desk-chat as the workspace would drive the view.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/driver.hpp"
#include "desktop/app/testkit/memory_limit.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "kelm/base/format.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/served.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using kelm::testkit::within;

std::string record(const std::string& uuid, const std::string& role, const json& content) {
  json r = {{"type", role},
            {"uuid", uuid},
            {"timestamp", "2026-01-02T03:04:05Z"},
            {"message", {{"role", role}, {"content", content}}}};
  return r.dump() + "\n";
}

struct ChatShare : ::testing::Test {
  kelm::testkit::AgentProcess agent{KELM_BIN};
  std::optional<desk_test::LineDriver> desk;

  void SetUp() override {
    agent.start();
    fs::create_symlink(KELM_FAKEAGENT_BIN, agent.path + "/claude");
  }
  // A fake claude pane drawing its input box; a transcript is reported by
  // its SessionStart hook when given.
  std::string pane(const std::string& transcript, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", agent.path + "/claude",
                                     "--box", "claude"};
    if (!transcript.empty()) argv.insert(argv.end(), {"--transcript", transcript});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string p = agent.runTmux(argv);
    if (!transcript.empty()) {
      std::string hook = json{{"kind", "claude"},
                              {"pane", p},
                              {"event", "SessionStart"},
                              {"at", kelm::unix_millis()},
                              {"data", {{"session_id", "conv-" + p.substr(1)}, {"transcript_path", transcript}, {"cwd", agent.dir}}}}
                             .dump();
      kelm::testkit::call("POST", agent.url("/api/hook"), hook);
    }
    return p;
  }
  void open(std::vector<std::string> args, std::string base = "") {
    std::vector<std::string> argv = {DESK_CHAT, "--base", base.empty() ? agent.url("") : base, "--token", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = agent.env();
    env["VARLITH_LOG"] = std::nullopt;
    desk.emplace(argv, env, agent.dir);
  }
  // The command's lines up to its {"done"}; the last object it printed.
  json send(const std::string& cmd) {
    desk->write_line(cmd);
    json last;
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json j = desk->next_object(until);
      if (j.is_null()) {
        ADD_FAILURE() << "no answer to " << cmd << "\n" << desk->skipped;
        return last;
      }
      if (j.contains("done")) return last;
      if (j.contains("error")) ADD_FAILURE() << cmd << ": " << j.dump();
      last = j;
    }
  }
  json state() { return send("state")["state"]; }
  // Advances the driver's clock until the state passes, within 30 s of real time.
  bool until(const std::function<bool(const json&)>& pred, json* last = nullptr) {
    json s;
    bool ok = within([&] {
      send("advance 500");
      s = state();
      return pred(s);
    }, 30s);
    if (last) *last = s;
    return ok;
  }
  static bool has(const json& ids, const std::string& id) {
    for (auto& i : ids)
      if (i == id) return true;
    return false;
  }
  // The texts drawn, one a line.
  std::string texts() {
    std::string all;
    json got = send("texts");
    for (auto& t : got["texts"]) all += t.get<std::string>() + "\n";
    return all;
  }
};

TEST_F(ChatShare, StreamsTheConversationUnfoldsToolsAndSends) {
  const std::string transcript = agent.dir + "/conv.jsonl";
  std::ofstream(transcript) << record("u1", "user", "first question") << record("a1", "assistant", "an answer")
                            << record("a2", "assistant",
                                      json::array({{{"type", "tool_use"},
                                                    {"id", "toolu_1"},
                                                    {"name", "Bash"},
                                                    {"input", {{"command", "ls -la"}, {"description", "list"}}}}}))
                            << record("t1", "user",
                                      json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "f1\nf2"}}}));
  const std::string p = pane(transcript);
  open({"agent", p, "--stream"});
  json s;
  ASSERT_TRUE(until([](const json& s) { return has(s["messages"], "a1"); }, &s)) << s.dump();
  EXPECT_EQ(s["name_line"], "claude · " + p);
  EXPECT_TRUE(s["stream_notice"].is_null()) << s.dump();

  // An answer the agent writes comes over the stream.
  std::ofstream(transcript, std::ios::app) << record("a3", "assistant", "streamed on");
  ASSERT_TRUE(until([](const json& s) { return has(s["messages"], "a3"); }, &s)) << s.dump();

  // The Bash call is a "$ Bash" row whose input unfolds on a click.
  std::string before = texts();
  EXPECT_NE(before.find("$\nBash\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("command: ls -la"), std::string::npos) << before;
  send("click call:a2:toolu_1");
  std::string after = texts();
  EXPECT_NE(after.find("command: ls -la"), std::string::npos) << after;

  // A message goes to the pane and leaves the pending list once the
  // transcript shows it.
  send("type hello");
  send("key enter");
  s = state();
  ASSERT_EQ(s["input"], "");
  EXPECT_TRUE(until([](const json& s) { return s["pending"].empty() && s["messages"].size() >= 6; }, &s)) << s.dump();
  EXPECT_TRUE(s["error"].is_null()) << s.dump();
  send("quit");
}

TEST_F(ChatShare, AskFirstBeforeReplacingWhatIsTyped) {
  const std::string transcript = agent.dir + "/conv.jsonl";
  std::ofstream(transcript) << record("u1", "user", "first") << record("a1", "assistant", "ok");
  const std::string p = pane(transcript, {"--prefill", "draft"});
  open({"agent", p, "--stream"});
  json s;
  ASSERT_TRUE(until([](const json& s) { return has(s["messages"], "a1"); }, &s)) << s.dump();
  send("type hello");
  send("key enter");
  ASSERT_TRUE(until([](const json& s) { return !s["replace_confirm"].is_null(); }, &s)) << s.dump();
  EXPECT_EQ(s["replace_confirm"]["typed"], "draft");
  EXPECT_TRUE(s["pending"].empty());
  send("click keep");
  s = state();
  EXPECT_EQ(s["input"], "hello");
  EXPECT_TRUE(s["replace_confirm"].is_null());
  send("key enter");
  ASSERT_TRUE(until([](const json& s) { return !s["replace_confirm"].is_null(); }, &s)) << s.dump();
  send("click replace");
  EXPECT_TRUE(until([](const json& s) { return s["pending"].empty() && s["messages"].size() >= 3; }, &s)) << s.dump();
  EXPECT_TRUE(s["replace_confirm"].is_null());
  send("quit");
}

TEST_F(ChatShare, EarlierMessagesPollingAndWhatCannotBeShown) {
  const std::string transcript = agent.dir + "/long.jsonl";
  {
    std::ofstream out(transcript);
    for (int i = 0; i < 72; ++i)
      out << record("m" + std::to_string(i), i % 2 ? "assistant" : "user", "line " + std::to_string(i));
  }
  const std::string p = pane(transcript);
  open({"agent", p, "--no-stream", "--no-type"});
  json s;
  ASSERT_TRUE(until([](const json& s) { return s["loaded"] == true && s["messages"].size() >= 60; }, &s)) << s.dump();
  EXPECT_EQ(s["messages"].size(), 60u);
  EXPECT_EQ(s["has_more"], true);
  // Only the rows in view are drawn: the control at the top is not while
  // the view follows the end. Scrolled up to it, the view stops following.
  EXPECT_EQ(texts().find("Earlier messages"), std::string::npos);
  send("wheel chat-scroll-" + p + " 100000");
  EXPECT_EQ(state()["follow"], false);
  EXPECT_NE(texts().find("Earlier messages"), std::string::npos);
  send("click more");
  ASSERT_TRUE(until([](const json& s) { return s["messages"].size() == 72; }, &s)) << s.dump();
  EXPECT_EQ(s["has_more"], false);
  EXPECT_NE(texts().find("The start of the conversation"), std::string::npos);
  // Without kelm's typing the message stays in the box with the reason.
  send("type hello");
  send("key enter");
  s = state();
  EXPECT_EQ(s["error"], "This machine's kelm cannot type into the agent from here. Run `kelm upgrade` there, or type in the terminal.");
  EXPECT_EQ(s["input"], "hello");
  send("quit");
  desk.reset();

  // A pane whose transcript no hook reported (until the agent tells it
  // for a claude pane, it knows no agent there).
  const std::string bare = pane("");
  open({"agent", bare, "--no-stream"});
  EXPECT_TRUE(until([](const json& s) { return s["card"] == "No conversation yet"; }, &s)) << s.dump();
  send("quit");
}

// A storm of records written at once reaches the view over the stream as
// appends: the view follows to the newest and answers all along (the bound
// on what it holds is the view's own test's).
TEST_F(ChatShare, AStormOfStreamedAppendsLeavesTheViewAnswering) {
  const std::string transcript = agent.dir + "/storm.jsonl";
  std::ofstream(transcript) << record("u0", "user", "start");
  const std::string p = pane(transcript);
  open({"agent", p, "--stream"});
  json s;
  ASSERT_TRUE(until([](const json& s) { return has(s["messages"], "u0"); }, &s)) << s.dump();
  constexpr int n = 5000;
  {
    std::ofstream out(transcript, std::ios::app);
    for (int i = 1; i <= n; ++i) out << record("m" + std::to_string(i), i % 2 ? "assistant" : "user", "line " + std::to_string(i));
  }
  const std::string last = "m" + std::to_string(n);
  ASSERT_TRUE(until([&](const json& s) { return !s["messages"].empty() && s["messages"].back() == last; }, &s))
      << s["messages"].size();
  EXPECT_NE(texts().find("line " + std::to_string(n)), std::string::npos) << "the newest in view";
  send("quit");
}

TEST_F(ChatShare, PollsEveryRoundAndSendsOneBody) {
  const std::string transcript = agent.dir + "/conv.jsonl";
  std::ofstream(transcript) << record("u1", "user", "first") << record("a1", "assistant", "ok");
  const std::string p = pane(transcript);
  ASSERT_TRUE(within([&] { return kelm::testkit::call("GET", agent.url("/api/chat?pane=" + kelm::query_escape(p))).body.find("\"a1\"") != std::string::npos; }, 30s));
  desk_test::RecordingProxy proxy(agent.port);
  const std::string chat = "/api/chat?pane=" + kelm::query_escape(p) + "&tail=60";
  open({"agent", p, "--no-stream"}, "http://127.0.0.1:" + std::to_string(proxy.port()));
  send("settle");
  EXPECT_EQ(proxy.count(chat), 1u);
  send("advance 1500");
  EXPECT_EQ(proxy.count(chat), 2u);
  send("advance 1500");
  EXPECT_EQ(proxy.count(chat), 3u);
  EXPECT_GE(proxy.count("/api/agents"), 1u);
  EXPECT_EQ(proxy.count("/api/chat/stream"), 0u);
  // A window in the background reads no agent records; the conversation goes on.
  send("activate off");
  proxy.clear();
  send("advance 1500");
  send("advance 1500");
  EXPECT_EQ(proxy.count("/api/agents"), 0u);
  EXPECT_EQ(proxy.count(chat), 2u);
  send("activate on");

  proxy.hold_target("/api/chat/send");
  proxy.hold(true);
  send("type hello");
  send("key enter nowait");
  json s;
  ASSERT_TRUE(within([&] {
    s = state();
    return proxy.count("/api/chat/send") == 1;
  }, 30s)) << s.dump();
  ASSERT_EQ(s["pending"].size(), 1u) << s.dump();
  EXPECT_EQ(s["pending"][0]["id"], 1);
  EXPECT_EQ(s["pending"][0]["state"], "Sending");
  EXPECT_NE(send("texts")["texts"].dump().find("\"hello\""), std::string::npos);
  proxy.hold(false);
  EXPECT_TRUE(until([](const json& s) { return s["pending"].empty() && s["messages"].size() >= 3; }, &s)) << s.dump();
  for (auto& seen : proxy.seen())
    if (seen.target.starts_with("/api/chat/send")) {
      EXPECT_EQ(seen.target, "/api/chat/send?pane=" + kelm::query_escape(p));
      EXPECT_EQ(seen.body, R"({"text":"hello","mode":"send","force":false})");
    }
  send("quit");
}

TEST_F(ChatShare, AnswersTheAgentsQuestion) {
  const std::string transcript = agent.dir + "/conv.jsonl", log = agent.dir + "/typed.log";
  std::ofstream(transcript) << record("u1", "user", "run the tests") << record("a1", "assistant", "asking first");
  const std::string idle = agent.dir + "/idle.txt", cues = agent.dir + "/cues";
  std::ofstream(idle) << "● Ready.\n";
  std::string p = agent.runTmux({"new-window", "-d", "-P", "-F", "#{pane_id}", "-t", "=s1:", agent.path + "/claude", "--log",
                                 log, "--cue", cues, idle, std::string(KELM_SCREENS) + "/permission.txt"});
  // The question is drawn once the agent watches the pane's output.
  ASSERT_TRUE(within([&] { return kelm::testkit::call("GET", agent.url("/api/agents")).body.find("\"" + p + "\"") != std::string::npos; }, 30s));
  std::this_thread::sleep_for(1s);
  std::ofstream(cues, std::ios::app) << "next\n";
  kelm::testkit::call("POST", agent.url("/api/hook"),
                      json{{"kind", "claude"}, {"pane", p}, {"event", "SessionStart"}, {"at", kelm::unix_millis()},
                           {"data", {{"session_id", "conv-q"}, {"transcript_path", transcript}, {"cwd", agent.dir}}}}
                          .dump());
  open({"agent", p, "--stream"});
  std::string drawn;
  ASSERT_TRUE(within([&] {
    send("advance 1500");
    drawn = texts();
    return drawn.find("Waiting for you · ") != std::string::npos && drawn.find("1. Yes") != std::string::npos;
  }, 30s)) << drawn;
  send("type later");
  send("key enter");
  EXPECT_EQ(state()["error"], "Answer the question above first.");
  EXPECT_EQ(state()["input"], "later");
  // The first option's button, whatever the prompt's id.
  std::string id;
  json tree = send("dump");
  for (auto& e : tree["elements"])
    if (e["id"].get<std::string>().starts_with("opt-") && e["id"].get<std::string>().ends_with("-0")) id = e["id"];
  ASSERT_FALSE(id.empty()) << tree.dump();
  send("click " + id);
  EXPECT_TRUE(within([&] {
    std::ifstream in(log);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return got.find('1') != std::string::npos;
  }, 30s));
  EXPECT_EQ(texts().find("Waiting for you · "), std::string::npos);
  // The hint stays until its line is clicked.
  send("click note");
  EXPECT_TRUE(state()["error"].is_null()) << state().dump();
  send("quit");
}

// A machine whose kelm has no chat: every request answers 404, and the
// stream's handshake fails with it.
struct NoChatMachine : ::testing::Test {
  std::mutex m;
  std::vector<std::string> targets;
  kelm::testkit::Served served{[this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    {
      std::lock_guard l(m);
      targets.push_back(r.target);
    }
    kelm::httpd::text(w, 404, "404 page not found\n");
  }};
  std::string home = [] {
    std::string t = (fs::temp_directory_path() / "chat-nochat-XXXXXX").string();
    return std::string(::mkdtemp(t.data()));
  }();
  std::optional<desk_test::LineDriver> desk;
  ~NoChatMachine() override { fs::remove_all(home); }

  void open(std::vector<std::string> args) {
    std::vector<std::string> argv = {DESK_CHAT, "--base", served.url(""), "--token", "t"};
    argv.insert(argv.end(), args.begin(), args.end());
    desk.emplace(argv, desk_test::Env{{"VARLITH_HOME", home}, {"HOME", home}, {"VARLITH_LOG", std::nullopt}}, home);
  }
  json send(const std::string& cmd) {
    desk->write_line(cmd);
    json last;
    auto until = std::chrono::steady_clock::now() + 60s;
    for (json j; !(j = desk->next_object(until)).is_null();) {
      if (j.contains("done")) return last;
      last = j;
    }
    ADD_FAILURE() << "no answer to " << cmd;
    return last;
  }
  std::size_t attempts() {
    std::lock_guard l(m);
    return std::count_if(targets.begin(), targets.end(), [](auto& t) { return t.starts_with("/api/chat/stream"); });
  }
  std::size_t logged() {
    std::ifstream in(home + "/desktop/desktop.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("chat stream: ") != std::string::npos;
    return n;
  }
};

TEST_F(NoChatMachine, APollSaysSoAndTheStreamBacksOff) {
  open({"agent", "%5", "--no-stream"});
  send("settle");
  EXPECT_EQ(send("state")["state"]["stream_notice"], "this machine's kelm has no chat yet (`kelm upgrade` there)");
  send("quit");
  desk->wait();

  open({"agent", "%5", "--stream"});
  send("settle");
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(send("state")["state"]["stream_notice"], "Reconnecting…");
  // Attempts at 0, 1, 3, 7, 15, 30 and 45 s: the waits double up to 15 s.
  for (int wait : {1000, 2000, 4000, 8000, 15000, 15000}) {
    std::size_t before = attempts();
    send("advance " + std::to_string(wait - 1));
    EXPECT_EQ(attempts(), before) << wait;
    send("advance 1");
    EXPECT_EQ(attempts(), before + 1) << wait;
  }
  EXPECT_EQ(logged(), 7u);
  send("quit");
}

// The command's lines up to its {"done"}, within the bound; the last
// object it printed before.
json answer_of(desk_test::LineDriver& desk, const std::string& cmd, std::chrono::seconds bound) {
  desk.write_line(cmd);
  json last;
  auto until = std::chrono::steady_clock::now() + bound;
  for (json j; !(j = desk.next_object(until)).is_null();) {
    if (j.contains("done")) return last;
    last = j;
  }
  ADD_FAILURE() << "no answer to " << cmd << "\n" << desk.skipped;
  return last;
}

// A machine that answers its chat with far more than a conversation holds:
// thousands of messages in one snapshot, or a page past the chat's limit.
struct HostileChatMachine : ::testing::Test {
  std::mutex m;
  std::string page;
  kelm::testkit::Served served{[this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    if (!r.target.starts_with("/api/chat?")) return kelm::httpd::text(w, 404, "404 page not found\n");
    std::lock_guard l(m);
    w.header().set("content-type", "application/json");
    w.write_header(200);
    w.write(page);
  }};
  std::string home = [] {
    std::string t = (fs::temp_directory_path() / "chat-hostile-XXXXXX").string();
    return std::string(::mkdtemp(t.data()));
  }();
  std::optional<desk_test::LineDriver> desk;
  ~HostileChatMachine() override { fs::remove_all(home); }

  void open() {
    std::vector<std::string> argv = {DESK_CHAT, "--base", served.url(""), "--token", "t", "agent", "%5", "--no-stream"};
    desk_test::Env env{{"VARLITH_HOME", home}, {"HOME", home}, {"VARLITH_LOG", std::nullopt}};
    desk_test::limit_memory(argv, env, 1500);
    desk.emplace(argv, env, home);
  }
  json send(const std::string& cmd) { return answer_of(*desk, cmd, 60s); }
  std::string texts() {
    std::string all;
    json got = send("texts");
    for (auto& t : got["texts"]) all += t.get<std::string>() + "\n";
    return all;
  }
};

TEST_F(HostileChatMachine, AConversationHoldsABoundedWindowAndAPagePastTheLimitIsRefused) {
  // 100,000 messages in one snapshot (within the page's limit), every
  // hundredth with 100 bytes of text.
  constexpr int n = 100000;
  std::string text;
  text.reserve(std::size_t(n) * 40);
  text += R"({"pane":"%5","agent":"claude","messages":[)";
  for (int i = 0; i < n; i++) {
    if (i) text += ',';
    text += R"({"id":"m)" + std::to_string(i) + R"(","offset":)" + std::to_string(100 * i);
    if (i % 100 == 0) text += R"(,"role":"assistant","blocks":[{"type":"text","text":")" + std::string(100, 'a' + i % 26) + "\"}]";
    text += '}';
  }
  page = text + "]}";
  open();
  send("settle");
  json s = send("state")["state"];
  ASSERT_TRUE(s["loaded"]) << s.dump().substr(0, 300);
  std::size_t held = s["messages"].size();
  EXPECT_GT(held, 1000u);
  EXPECT_LE(held, 25000u) << "the oldest go";
  EXPECT_EQ(s["messages"].back(), "m99999") << "the newest stay";
  EXPECT_TRUE(s["has_more"]) << "the rest can be read again as earlier messages";
  EXPECT_EQ(s["before"], 100 * (n - int(held)));
  // The window answers and draws the end of it.
  EXPECT_NE(texts().find(std::string(100, 'a' + (n - 100) % 26)), std::string::npos);
  send("quit");
  desk->wait();

  // A page over the chat's limit is refused as the reading error says.
  {
    std::lock_guard l(m);
    page = json{{"pane", "%5"}, {"messages", json::array()}}.dump() + std::string(9u << 20, ' ');
  }
  open();
  send("settle");
  s = send("state")["state"];
  EXPECT_TRUE(s["messages"].empty());
  EXPECT_NE(s.dump().find("body limit exceeded"), std::string::npos) << s.dump();
  send("quit");
}


// A machine whose chat stream sends far more than a view can hold, as the
// agent frames it over a WebSocket: a snapshot, then appends of one 15 MiB
// message each, 6 GiB in all (less in the sanitizer's build), and a last
// small one. Other calls are not found. The writes wait on the socket as the
// agent's would.
struct FloodingChatMachine : ::testing::Test {
  static constexpr std::size_t kMessage = std::size_t(15) << 20;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's build reads a tenth as fast: 960 MiB are still past the
  // limit a reader without a bound would break.
  static constexpr int kAppends = 64;
#else
  static constexpr int kAppends = int((std::size_t(6) << 30) / kMessage) + 1;
#endif
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> appended{0};
  std::atomic<bool> ended{false};
  std::mutex m;
  std::vector<std::thread> connections;
  std::thread accepting{[this] {
    for (;;) {
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      acc.accept(s, ec);
      if (ec) return;
      std::lock_guard l(m);
      connections.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }};
  std::string home = [] {
    std::string t = (fs::temp_directory_path() / "chat-flood-XXXXXX").string();
    return std::string(::mkdtemp(t.data()));
  }();
  std::optional<desk_test::LineDriver> desk;

  ~FloodingChatMachine() override {
    desk.reset();
    ::shutdown(acc.native_handle(), SHUT_RDWR);
    accepting.join();
    for (auto& c : connections) c.join();
    fs::remove_all(home);
  }
  static std::string frame(const std::string& event, int id, const json& data) {
    return json{{"data", data}, {"event", event}, {"id", id}}.dump();
  }
  void serve(boost::asio::ip::tcp::socket s) {
    namespace bhttp = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    try {
      boost::beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req);
      if (!req.target().starts_with("/api/chat/stream?") || !websocket::is_upgrade(req)) {
        bhttp::response<bhttp::string_body> res{bhttp::status::not_found, req.version()};
        res.body() = "404 page not found\n";
        res.prepare_payload();
        bhttp::write(s, res);
        return;
      }
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(s));
      ws.accept(req);
      ws.text(true);
      int seq = 0;
      ws.write(boost::asio::buffer(frame("snapshot", ++seq, {{"pane", "%5"}, {"agent", "claude"}, {"messages", json::array()}})));
      // One frame of a message of kMessage bytes of text, its id and
      // offset written over in place for each append.
      const std::string head = R"({"data":{"messages":[{"id":"big-000000","offset":1000000,"role":"assistant","blocks":[{"type":"text","text":")";
      std::string big = head + std::string(kMessage, 'x') + R"("}]}]},"event":"append","id":0})";
      for (int i = 0; i < kAppends; ++i) {
        const std::string n = fmt_six(i);
        big.replace(head.find("big-") + 4, 6, n);
        big.replace(head.find(":1000000") + 2, 6, n);
        ws.write(boost::asio::buffer(big));
        ++appended;
      }
      json last = {{"id", "last"}, {"offset", 2000000}, {"role", "assistant"}, {"blocks", {{{"type", "text"}, {"text", "the end"}}}}};
      ws.write(boost::asio::buffer(frame("append", ++seq, {{"messages", {last}}})));
      ended = true;
      for (;;) {
        boost::beast::flat_buffer in;
        ws.read(in);
      }
    } catch (const std::exception&) {
    }
  }
  static std::string fmt_six(int i) {
    std::string n = std::to_string(i);
    return std::string(6 - n.size(), '0') + n;
  }
  json send(const std::string& cmd) { return answer_of(*desk, cmd, 120s); }
};

TEST_F(FloodingChatMachine, AStreamIntoAnIdleViewWaitsForItAndItsMemoryStaysBounded) {
  const std::string base = "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  std::vector<std::string> argv = {DESK_CHAT, "--base", base, "--token", "t", "agent", "%5", "--stream"};
  // The limit is held against what the program keeps: not the address
  // room each thread's malloc arena takes, nor what the sanitizer keeps
  // of freed memory to catch a use after it.
  std::string sanitizer = std::getenv("ASAN_OPTIONS") ? std::string(std::getenv("ASAN_OPTIONS")) + ":" : "";
  desk_test::Env env{{"VARLITH_HOME", home},
                     {"HOME", home},
                     {"VARLITH_LOG", std::nullopt},
                     {"MALLOC_ARENA_MAX", "2"},
                     {"ASAN_OPTIONS", sanitizer + "quarantine_size_mb=16"}};
  desk_test::limit_memory(argv, env, 600);
  desk.emplace(argv, env, home);
  send("settle");
  json s;
  // The view takes nothing while no command runs it: the stream goes on
  // until the reader stops reading (or the driver is ended by its limit,
  // or has read everything). Its progress standing still for two seconds
  // ends the wait; what the test holds to is the limit and the end below.
  {
    int seen = -1;
    auto still_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(within([&] {
      if (int now = appended.load(); now != seen) seen = now, still_since = std::chrono::steady_clock::now();
      return ended || std::chrono::steady_clock::now() - still_since > 2s;
    }, 300s));
    EXPECT_FALSE(ended) << "an idle view read all of it";
    EXPECT_LT(appended.load(), 10) << "an idle view held " << appended.load() << " messages of 15 MiB";
  }
  // Run as the window would, the view takes all of it, to the last.
  ASSERT_TRUE(within([&] {
    s = send("state")["state"];
    return !s["messages"].empty() && s["messages"].back() == "last";
  }, 900s)) << s.dump().substr(0, 300) << "\n" << appended.load();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(s["has_more"]) << "the oldest went";
  send("quit");
  EXPECT_EQ(desk->wait(), 0) << "the driver stayed within its limit";
}

}  // namespace
