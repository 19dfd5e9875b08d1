// The status bar against a real share of this build's kelm, through
// desk-workspace at 1280×800 as client dbars0000001, signed in, with a proxy
// between them that answers the usage reads and the guard's changes from
// fixtures: the texts and levels, the chips, the guard chip and switch,
// the pop-up, the memory chart's guide, the redraw pacing and the help page;
// and the usage and memory results as the model keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/app/online/online.hpp"
#include "desktop/app/testkit/forward.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/workspace.hpp"
#include "desktop/app/workspace/workspace.hpp"
#include "desktop/ui/render/image.hpp"
#include "kelm/testkit/served.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const char* kUsage = R"({"agents":[
  {"agent":"claude","state":"ok","plan":"max","windows":[{"id":"five","minutes":300,"usedPercent":40},
                                                        {"id":"seven","minutes":10080,"usedPercent":85}]},
  {"agent":"codex","state":"ok","windows":[{"id":"a","minutes":300,"usedPercent":1},{"id":"b","minutes":300,"usedPercent":2},
    {"id":"c","minutes":300,"usedPercent":3},{"id":"d","minutes":300,"usedPercent":4},{"id":"e","minutes":300,"usedPercent":5}]}],
  "levels":[80,95],
  "guard":{"on":true,"agents":[{"agent":"claude","state":"go","left":0.30,"timeLeft":0.5,"guarded":true},
                               {"agent":"codex","state":"go","left":0.12,"timeLeft":0.5,"guarded":true},
                               {"agent":"gemini","state":"nodata","guarded":true}]}})";

// Relays to the agent, says the agent runs the usage guard, answers the
// usage read and holds each guard change a second before answering it.
class UsageProxy {
 public:
  explicit UsageProxy(int upstream)
      : upstream_(upstream), served_([this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) { handle(w, r); }) {}
  int port() const { return served_.server->port(); }
  // Reads answered as an agent that has no figures yet.
  std::atomic<int> empty_reads{0};
  std::atomic<int> usage_reads{0};
  std::vector<std::string> puts() {
    std::lock_guard l(m_);
    return puts_;
  }

 private:
  void answer(kelm::httpd::ResponseWriter& w, const std::string& body) {
    w.header().set("content-type", "application/json");
    w.write_header(200);
    w.write(body);
  }
  void handle(kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
    for (auto& [k, v] : r.header.all())
      if (k == "Upgrade" || k == "upgrade") {
        w.write_header(502);
        return;
      }
    if (r.method == "GET" && r.target == "/api/usage") {
      usage_reads++;
      if (empty_reads.fetch_sub(1) > 0) return answer(w, R"({"agents":[{"agent":"claude","state":"nodata"}],"levels":[80,95]})");
      return answer(w, kUsage);
    }
    if (r.method == "PUT" && r.target == "/api/usage/guard") {
      {
        std::lock_guard l(m_);
        puts_.push_back(r.body);
      }
      std::this_thread::sleep_for(1s);
      return answer(w, R"({"on":false,"agents":[]})");
    }
    desk_test::relay_to_agent(upstream_, w, r, [&](std::string& body) {
      // The agent of this build may not run the guard: this one says it does.
      if (r.target != "/api/version") return;
      if (auto j = json::parse(body, nullptr, false); j.is_object()) {
        j["usageGuard"] = 1;
        body = j.dump();
      }
    });
  }

  int upstream_;
  std::mutex m_;
  std::vector<std::string> puts_;
  kelm::testkit::Served served_;
};

class StatusShare : public desk_test::DeskShare {
 protected:
  std::unique_ptr<UsageProxy> proxy;
  fs::path opened;

  void SetUp() override {
    start_share("bars");
    fs::create_directories(home / "desktop");
    std::ofstream(home / "desktop" / "settings.json") << json{{"uiMode", true}}.dump();
    std::ofstream(home / "auth.json") << json{{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresAt", 4102444800000},
                                              {"subject", "u1"}, {"email", "ann@example.com"}}.dump();
    // The desktop's default handler, as the help page reaches it.
    fs::create_directories(dir / "bin");
    opened = dir / "opened";
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  }
  // desk-workspace, through the proxy (which carries no terminal streams)
  // or straight to the agent.
  void open_desk(bool through_proxy, int empty_usage_reads = 0) {
    if (through_proxy) {
      auto rec = agent_json();
      proxy = std::make_unique<UsageProxy>(rec["port"].get<int>());
      proxy->empty_reads = empty_usage_reads;
      rec["port"] = proxy->port();
      std::ofstream(home / "agent.json") << rec.dump(2);
    }
    auto e = env();
    e["VARLITH_CONTROL"] = "http://127.0.0.1:9";
    e["VARLITH_REDUCE_MOTION"] = "0";
    e["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, e, dir.string());
    ASSERT_TRUE(desk->started());
    send("resize 1280 800");
  }
  void TearDown() override {
    desk.reset();
    proxy.reset();
    stop_share();
  }

  template <class F>
  bool until(F done, const std::string& step = "advance 3000") {
    return desk_until(done, {step, "wait 50"});
  }
  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  std::optional<json> element(const json& els, const std::string& id) {
    for (auto& e : els)
      if (e["id"] == id) return e;
    return std::nullopt;
  }
  std::string text_under(const json& els, const std::string& id) {
    auto e = element(els, id);
    if (!e) return "(none)";
    std::string path = (*e)["path"], out;
    for (auto& x : els)
      if (x.contains("text") && x["path"].get<std::string>().starts_with(path)) out += x["text"].get<std::string>() + "|";
    return out;
  }
  std::string tooltip_of(const std::string& id) {
    send("hover " + id);
    send("advance 1000");
    for (auto& e : elements())
      if (e["id"] == "tooltip") return e["text"];
    return "";
  }
};

// desk-app's answer to one call.
std::string desk_app(std::vector<std::string> args) {
  args.insert(args.begin(), {DESK_APP, "call"});
  auto r = kelm::run({.argv = std::move(args), .timeout = 60s});
  return r ? r->out : std::string();
}

TEST(StatusTexts, TextsAndLevelsThroughDeskApp) {
  struct Case {
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {{"usage_level", "80", "[]"}, "1"},
      {{"usage_level", "94.9", "[70]"}, "1"},
      {{"usage_level", "95", "[]"}, "2"},
      {{"usage_level", "79.9", "[]"}, "0"},
      {{"reset_text", std::to_string(1000000 + 59 * 60000), "1000000"}, "\"resets in 59 min\""},
      {{"reset_text", std::to_string(1000000 + 5 * 3600000), "1000000"}, "\"resets in 5 h\""},
      {{"reset_text", std::to_string(1000000 + (47 * 60 + 59) * 60000LL), "1000000"}, "\"resets in 47 h\""},
      {{"reset_text", std::to_string(1000000 + 48 * 3600000LL), "1000000"}, "\"resets in 2 days\""},
      {{"reset_text", "999000", "1000000"}, "\"resets in 0 min\""},
      {{"reset_text", "0", "1000000"}, "\"\""},
      {{"usage_window_label", R"({"id":"w","minutes":300})"}, "\"5h\""},
      {{"usage_window_label", R"({"id":"w","minutes":1440})"}, "\"1d\""},
      {{"usage_window_label", R"({"id":"w","minutes":90})"}, "\"90m\""},
      {{"usage_window_label", R"({"id":"w","minutes":10080})"}, "\"week\""},
      {{"usage_window_label", R"({"id":"w","kind":"weekly","minutes":7})"}, "\"week\""},
      {{"usage_window_label", R"({"id":"opus","minutes":0})"}, "\"opus\""},
      {{"usage_agent_title", "qwen"}, "\"Qwen\""},
      {{"guard_agent_line", R"({"agent":"claude","profile":"work","state":"go","left":0.42,"timeLeft":0.5,"guarded":true})"},
       "\"Claude (work): goes on, 42% of the week left with 50% of its time\""},
      {{"guard_agent_line", R"({"agent":"claude","profile":"work","state":"go","left":0.42,"timeLeft":0.5,"guarded":false})"},
       "\"Claude (work): goes on, 42% of the week left with 50% of its time. Claude does not stop for a Stop hook: not "
       "guarded\""},
      {{"guard_agent_line", R"({"agent":"claude","state":"nodata","guarded":true})"},
       "\"Claude: no data (no reading), a loop goes on\""},
      {{"guard_agent_line", R"({"agent":"codex","state":"go","left":0.125,"guarded":true})"},
       "\"Codex: goes on, 13% of the week left with 0% of its time\""},
      {{"guard_agent_label", R"({"agent":"claude","profile":"work"})"}, "\"Claude (work)\""},
  };
  for (auto& c : cases) EXPECT_EQ(json::parse(desk_app(c.args))["result"].dump(), c.result) << c.args[0] << " " << c.args[1];

  const double GiB = 1024.0 * 1024 * 1024;
  auto samples = [&](double mem_used, double swap_pct) {
    return json{{"window", 600000},
                {"machine", {{"memTotal", 16 * GiB}, {"swapTotal", 4 * GiB}}},
                {"samples", {{{"at", 1}, {"memUsed", mem_used}, {"swapUsed", swap_pct / 100 * 4 * GiB}}}}}.dump();
  };
  struct Level {
    double mem, swap;
    std::string level;
  } levels[] = {{15.5 * GiB, 0, "Critical"}, {14.6 * GiB, 0, "Warn"}, {12 * GiB, 0, "Ok"},
                {8 * GiB, 74, "Ok"},         {8 * GiB, 75, "Warn"},  {8 * GiB, 92, "Critical"}};
  for (auto& l : levels)
    EXPECT_EQ(json::parse(desk_app({"memory_status_from_samples", samples(l.mem, l.swap)}))["result"]["level"], l.level)
        << l.mem << " " << l.swap;
  EXPECT_EQ(json::parse(desk_app({"memory_chips_text", samples(8 * GiB, 50)}))["result"], "mem 50% · swap 50%");
  auto m = json{{"latest", {{"at", 5}, {"memUsed", 1}, {"memTotal", 4}, {"swapTotal", 0}}}, {"series", json::array()}, {"window", 600000}};
  auto r = json::parse(desk_app({"memory_status_from_metrics", m.dump(), "warn"}))["result"];
  EXPECT_EQ(r["mem_percent"], 25);
  EXPECT_EQ(r["no_swap"], true);
  EXPECT_EQ(r["level"], "Warn");
}

TEST_F(StatusShare, TheBarTheGuardThePopupAndTheChart) {
  open_desk(true);
  ASSERT_TRUE(until([&] {
    auto s = state();
    return s["usage"].is_object() && s["guard"]["target"] == true && s["guard"]["on"] == true;
  })) << state().dump();
  json els = elements();
  EXPECT_EQ(text_under(els, "status-usage-chip-0"), "Claude|40%|5h|·|85%|week|");
  auto fill = element(els, "status-usage-chip-0-fill");
  ASSERT_TRUE(fill);
  EXPECT_NEAR((*fill)["bounds"][2].get<float>(), 27.2f, 0.5f);
  EXPECT_EQ(text_under(els, "status-usage-chip-1"), "Codex|1%|5h|·|2%|5h|·|3%|5h|");
  EXPECT_EQ(tooltip_of("status-usage-chip-1"), "Codex\n5h 1% used\n5h 2% used\n5h 3% used");
  EXPECT_EQ(text_under(els, "status-guard"), "guard 12% · no data|");

  // Two quick changes while the first is held: one request.
  send("call set_usage_guard off");
  send("call set_usage_guard off");
  EXPECT_EQ(state()["guard"]["busy"], true);
  EXPECT_TRUE(until([&] { return state()["guard"]["busy"] == false; }, "wait 100"));
  EXPECT_EQ(proxy->puts(), std::vector<std::string>{R"({"on":false})"});

  // The usage area opens and closes the pop-up; a press elsewhere closes it.
  send("click status-usage");
  EXPECT_EQ(state()["status_popup_open"], true);
  EXPECT_NE(text_under(elements(), "status-pop").find("USAGE AND MEMORY"), std::string::npos);
  send("click status-usage");
  EXPECT_EQ(state()["status_popup_open"], false);
  send("click status-usage");
  EXPECT_EQ(state()["status_popup_open"], true);
  send("click pane-area");
  EXPECT_EQ(state()["status_popup_open"], false);

  // The chart's guide: 2 px dashes of the border colour on row y0+4 alone.
  ASSERT_TRUE(until([&] { return element(elements(), "status-metrics-chart").has_value(); })) << state().dump();
  auto chart = (*element(elements(), "status-metrics-chart"))["bounds"];
  EXPECT_EQ(chart[2], 72);
  EXPECT_EQ(chart[3], 16);
  fs::path shot = dir / "bar.png";
  send("shot " + shot.string());
  auto img = ui::read_png(shot.string());
  ASSERT_TRUE(img) << img.error().message();
  std::string border = json::parse(run({DESK_APP, "palette"}).out)["border"];
  auto is_border = [&](int x, int y) {
    const std::uint8_t* p = img->at(x, y);
    int want[3];
    for (int i = 0; i < 3; i++) want[i] = std::stoi(border.substr(1 + 2 * i, 2), nullptr, 16);
    for (int i = 0; i < 3; i++)
      if (std::abs(p[i] - want[i]) > 6) return false;
    return true;
  };
  int x0 = int(std::floor(chart[0].get<float>())), y0 = int(std::floor(chart[1].get<float>()));
  auto dashes = [&](int y) {
    int runs = 0;
    bool in = false;
    for (int x = x0; x < x0 + 72; x++) {
      bool b = is_border(x, y);
      if (b && !in) runs++;
      in = b;
    }
    return runs;
  };
  EXPECT_GE(dashes(y0 + 4), 12);
  EXPECT_EQ(dashes(y0 + 3), 0);
  EXPECT_EQ(dashes(y0 + 5), 0);
}

// Usage is read once a minute, but a read without figures (an agent that
// has not read its accounts yet) is made again on the next 3 s pass.
TEST_F(StatusShare, UsageWithoutFiguresIsReadAgainOnTheNextPass) {
  open_desk(true, 2);
  auto has_figures = [&] {
    auto u = state()["usage"];
    return u.is_object() && !u["agents"].empty() && !u["agents"][0]["windows"].empty();
  };
  // Each pass waits for its read to be answered (or for a while, when the
  // pass read nothing), so a slow machine counts the same passes.
  int passes = 0;
  while (!has_figures() && passes < 40) {
    int reads = proxy->usage_reads;
    send("advance 3000");
    passes++;
    for (int i = 0; i < 100 && proxy->usage_reads == reads && !has_figures(); i++) send("wait 50");
    for (int i = 0; i < 20 && !has_figures(); i++) send("wait 50");
  }
  ASSERT_TRUE(has_figures()) << state().dump();
  EXPECT_LT(passes, 12) << "the figures waited for the minute's read";
}

TEST_F(StatusShare, APulsingDotPacesTheFramesAndHelpOpensThePage) {
  // A window running the fake agent as claude, told when it works.
  fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
  fs::path cue = dir / "agent.cue";
  std::ofstream(cue).flush();
  ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", "agent", (dir / "bin" / "claude").string(), "--box",
                        "claude", "--cue", cue.string()})
                  .ok());
  open_desk(false);
  ASSERT_TRUE(until([&] { return state()["local_agent"] == "ready"; }, "wait 100"));
  ASSERT_TRUE(until([&] {
    auto v = state()["tabs"][0]["views"];
    return !v.empty() && tmux_cmd({"has-session", "-t", "=bars__dbars0000001"}).ok();
  }, "wait 100"));
  ASSERT_TRUE(tmux_cmd({"select-window", "-t", "=bars__dbars0000001:1"}).ok());
  ASSERT_TRUE(until([&] { return !state()["tabs"][0]["views"][0]["agents"].empty(); }));
  std::ofstream(cue, std::ios::app) << "osc7501 state=working\n";
  std::string id = std::to_string(state()["tabs"][0]["views"][0]["id"].get<int>());
  ASSERT_TRUE(until([&] { return element(elements(), "turn-" + id).has_value(); }));

  // Frames drawn, frames built and frames that painted the views over ms of
  // the manual clock.
  struct Counts {
    int frames, builds, painted;
  };
  auto count = [&](int ms) {
    auto before = state();
    send("advance " + std::to_string(ms));
    auto after = state();
    auto d = [&](const char* k) { return after[k].get<int>() - before[k].get<int>(); };
    return Counts{d("frames"), d("builds"), d("painted")};
  };
  auto frames = [&](int ms) { return count(ms).frames; };
  // The tick's answers add redraws of their own to the second they land
  // in: the quietest of three seconds is the pacing's. The loop looks
  // every 50 ms, and a frame comes only when the dot's shade steps: 12
  // steps in a 1.6 s cycle, 7.5 a second, never one every look.
  Counts a = count(1000), b = count(1000), c = count(1000);
  int busy = std::min({a.frames, b.frames, c.frames});
  EXPECT_GE(busy, 6);
  EXPECT_LE(busy, 15);
  EXPECT_EQ(state()["pulse_loop_running"], true);
  // The pulse only moves the dot: what builds is the tick's, and what
  // paints the views the tick's and the cursor's blink, never its 20
  // frames a second.
  EXPECT_LE(std::min({a.builds, b.builds, c.builds}), 4);
  EXPECT_LE(std::min({a.painted, b.painted, c.painted}), 6);

  // Minimised, the window gets no pulse; shown again, the dot paces anew.
  send("shown false");
  send("advance 200");
  EXPECT_EQ(state()["pulse_loop_running"], false);
  EXPECT_LE(frames(3000), 12);
  send("shown true");
  EXPECT_EQ(state()["pulse_loop_running"], true);
  EXPECT_GE(std::min(frames(1000), frames(1000)), 6);

  std::ofstream(cue, std::ios::app) << "osc7501 state=idle\n";
  ASSERT_TRUE(until([&] { return !element(elements(), "turn-" + id).has_value(); }));
  send("advance 1000");
  EXPECT_EQ(state()["pulse_loop_running"], false);
  // The cursor's blink and the tick's answers; a loop still running would
  // give 60.
  EXPECT_LE(frames(3000), 12);

  send("action app::OpenHelp");
  std::string said;
  desk_test::soon([&] {
    std::ifstream in(opened);
    std::getline(in, said);
    return !said.empty();
  });
  EXPECT_EQ(said, "https://varlith.io/docs");
}

}  // namespace

namespace {

using namespace varlith::workspace;
namespace kc = varlith::core;

struct StatusResults : desk_test::BareWorkspace {
  int told = 0;
  ui::Subscription sub;
  void SetUp() override {
    BareWorkspace::SetUp();
    sub = t.app.observe_raw(e->read(t.app).model.status.id(), [this](ui::App&) { told++; });
  }
  const model::LocalStatus& status() { return e->read(t.app).model.status.read(t.app); }
  const varlith::LocalGuard* guard() { return t.app.try_global<varlith::LocalGuard>(); }
};

kc::usage::Usage guarded_usage() {
  kc::usage::Usage u;
  u.agents = {{.agent = "claude", .state = "ok", .windows = {{.id = "w", .minutes = 300, .usedPercent = 12}}}};
  u.levels = {80, 95};
  u.guard = kc::usage::Guard{true, {{.agent = "claude", .state = "go", .left = 0.5, .guarded = true}}};
  return u;
}

TEST_F(StatusResults, UsageIsToldOnlyWhenItChangesAndTheGuardOnlyWhenSignedIn) {
  kc::ApiTarget target{kc::Url{}, kc::TokenAuth{"t"}};
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_usage(guarded_usage(), target, ws.account.signed_in_as.has_value()); });
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(status().usage);
  EXPECT_TRUE(status().usage->guard);
  // Nobody signed in: the rows never reach the guard state, the target does.
  ASSERT_TRUE(guard());
  EXPECT_FALSE(guard()->report);
  EXPECT_TRUE(guard()->target);
  with([&](Workspace& ws, Cx& cx) {
    ws.account.signed_in_as = "ann@example.com";
    machine_state(ws, cx.app()).take_usage(guarded_usage(), target, ws.account.signed_in_as.has_value());
  });
  EXPECT_EQ(told, 1);  // the same answer again
  ASSERT_TRUE(guard()->report);
  // Without the guard feature the rows are dropped though usage keeps them.
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_usage(guarded_usage(), std::nullopt, ws.account.signed_in_as.has_value()); });
  EXPECT_FALSE(guard()->report);
  EXPECT_FALSE(guard()->target);
  // A figure that is not a number equals nothing: told again.
  auto odd = guarded_usage();
  odd.levels = {std::numeric_limits<double>::quiet_NaN()};
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_usage(odd, target, ws.account.signed_in_as.has_value()); });
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_usage(odd, target, ws.account.signed_in_as.has_value()); });
  EXPECT_EQ(told, 3);
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_usage(kc::fail("gone"), target, ws.account.signed_in_as.has_value()); });
  EXPECT_EQ(told, 4);
  EXPECT_FALSE(status().usage);
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_usage(kc::fail("gone"), target, ws.account.signed_in_as.has_value()); });
  EXPECT_EQ(told, 4);
}

TEST_F(StatusResults, MemoryIsKeptOnlyWithAFigure) {
  kc::metrics::Metrics m;
  m.window = 600000;
  m.machine.memTotal = 100;
  m.samples = {{.at = 5, .memUsed = 50}};
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_memory(m); });
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_memory(m); });
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(status().memory_status);
  EXPECT_EQ(*status().memory_status->mem_percent, 50);
  // No samples: nothing to show, and the one shown goes.
  m.samples.clear();
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_memory(m); });
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(status().memory_status);
  with([&](Workspace& ws, Cx& cx) { machine_state(ws, cx.app()).take_memory(kc::fail("gone")); });
  EXPECT_EQ(told, 2);
}

}  // namespace
