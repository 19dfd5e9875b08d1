// The program a user starts, varlith-terminal, on an Xvfb of its own over a
// real share: what depends on its start-up wiring, seen in its own window.
// Where an element lies and how it looks comes from the same window laid
// out headless by desk-workspace at the program's size; the program's
// window is read from screenshots.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/testkit/xvfb_app.hpp"
#include "desktop/ui/render/image.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/testkit/gh_standin.hpp"
#include "kelm/testkit/orch_git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desk_test::eventually;
using nlohmann::json;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};
Box box_of(const json& bounds) {
  return {int(bounds[0].get<double>()), int(bounds[1].get<double>()), int(bounds[2].get<double>()),
          int(bounds[3].get<double>())};
}

// The pixels of a box that stand out from its background (its most common
// colour): the strokes of its text.
using Rgb = std::array<int, 3>;
// Now on the monotonic clock the frame trace is written in, in µs.
long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// When the window took a visibility mark ("window hidden", "window shown")
// in its frame trace since then: its time, waited for; since itself when
// it never came.
long long visibility_taken(const fs::path& trace, const std::string& kind, long long since) {
  std::optional<long long> at;
  auto mark = [&]() -> std::optional<long long> {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      long long t = 0;
      std::string what, which;
      words >> t >> what >> which;
      if (what == "window" && which == kind && t >= since) return t;
    }
    return std::nullopt;
  };
  EXPECT_TRUE(eventually([&] { return (at = mark()).has_value(); }, 60s, 100ms))
      << "the window never took the mark \"window " << kind << "\"";
  return at.value_or(since);
}

std::vector<bool> ink_of(const Box& b, const std::function<Rgb(int, int)>& at) {
  std::map<Rgb, int> counts;
  for (int y = b.y; y < b.y + b.h; y++)
    for (int x = b.x; x < b.x + b.w; x++) counts[at(x, y)]++;
  Rgb ground{};
  int most = 0;
  for (auto& [c, n] : counts)
    if (n > most) ground = c, most = n;
  std::vector<bool> ink;
  for (int y = b.y; y < b.y + b.h; y++)
    for (int x = b.x; x < b.x + b.w; x++) {
      Rgb c = at(x, y);
      ink.push_back(std::abs(c[0] - ground[0]) + std::abs(c[1] - ground[1]) + std::abs(c[2] - ground[2]) > 96);
    }
  return ink;
}

// Whether the program's window, in its last screenshot, draws the box as
// the headless window's picture does.
std::function<bool()> drawn_as(const desk_test::XvfbApp& xapp, const fs::path& png, const json& bounds) {
  Box b = box_of(bounds);
  b = {b.x + 3, b.y + 3, b.w - 6, b.h - 6};
  auto shot = ui::read_png(png.string());
  EXPECT_TRUE(shot) << png;
  if (!shot) return [] { return false; };
  auto want = ink_of(b, [&](int x, int y) {
    const std::uint8_t* p = shot->at(x, y);
    return Rgb{p[0], p[1], p[2]};
  });
  return [&xapp, b, want] {
    auto got = ink_of(b, [&](int x, int y) {
      std::uint32_t c = xapp.px(x, y);
      return Rgb{int(c >> 16 & 0xff), int(c >> 8 & 0xff), int(c & 0xff)};
    });
    std::size_t differ = 0, strokes = std::size_t(std::count(want.begin(), want.end(), true));
    for (std::size_t i = 0; i < got.size(); i++) differ += got[i] != want[i];
    return strokes > 20 && differ * 10 < strokes;
  };
}

class ProgramXvfb : public desk_test::DeskShare {
 protected:
  void SetUp() override {
    start_share("bars");
    std::ofstream(home / "desktop" / "settings.json")
        << R"({"theme":"varlith","appearance":"dark","sidebarOpen":true,"sidebarWidth":300})";
  }
  void TearDown() override { stop_share(); }

  // The panes kelm's agent list names now (none when it cannot be read).
  json agent_panes() {
    auto rec = agent_json();
    auto agents = json::parse(run({"curl", "-s", "-H", "x-varlith-token: " + rec.value("token", std::string()),
                                   "http://127.0.0.1:" + std::to_string(rec.value("port", 0)) + "/api/agents"})
                                  .out,
                              nullptr, false);
    return agents.is_object() ? agents.value("panes", json::array()) : json::array();
  }
  // Two agents in session "work", windows 1 and 2, the second the first's
  // worker in a worktree of its own as kelm makes them; once the agent
  // lists name its worktree.
  void worker_in_worktree() {
    ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "work"}).ok());
    fs::create_directories(dir / "bin");
    fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
    for (std::string name : {"lead", "helper"}) {
      std::ofstream(dir / (name + ".cue")).flush();
      ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=work:", "-n", name, (dir / "bin" / "claude").string(),
                            "--box", "claude", "--cue", (dir / (name + ".cue")).string()})
                      .ok());
    }
    std::string lead = pane_of("=work:lead"), helper = pane_of("=work:helper");
    const std::string repo = kelm::orch::testgit::repoWithCommit(dir.string());
    const std::string run_id = "r-0123abcd";
    auto made = run({KELM_ORCH, "worktree", repo, run_id, "helper"});
    json tree = json::parse(made.out, nullptr, false);
    ASSERT_TRUE(tree.is_object() && !tree.value("path", "").empty()) << made.out << made.err;
    {
      desk_test::ScopedEnv at("VARLITH_HOME", home.string());
      kelm::orch::Run r;
      r.id = run_id;
      r.coordinator = lead;
      r.session = "work";
      r.created = kelm::orch::Now();
      kelm::orch::Worker w;
      w.id = helper;
      w.name = "helper";
      w.agent = "claude";
      w.started = r.created;
      w.worktree = tree;
      r.MutableWorkers().push_back(std::move(w));
      auto saved = r.Save();
      ASSERT_TRUE(saved) << saved.error().message();
    }
    // The marks kelm puts on the panes it starts, which the agent lists read.
    using Marks = std::vector<std::pair<std::string, std::string>>;
    for (auto& [pane, marks] : std::vector<std::pair<std::string, Marks>>{
             {lead, {{"@kelm-run", run_id}, {"@kelm-role", "coordinator"}}},
             {helper,
              {{"@kelm-run", run_id},
               {"@kelm-role", "worker"},
               {"@kelm-parent", lead},
               {"@kelm-name", "helper"},
               {"@kelm-worktree", tree.value("branch", "")}}}})
      for (auto& [k, v] : marks) ASSERT_TRUE(tmux_cmd({"set-option", "-p", "-t", pane, k, v}).ok()) << k;
    auto named = [&] {
      for (auto& p : agent_panes())
        if (p.value("id", "") == helper && p.contains("orch") && !p["orch"].value("worktree", "").empty()) return true;
      return false;
    };
    ASSERT_TRUE(eventually(named, 60s, 200ms)) << "the agent never named the helper's worktree: " << helper << " in "
                                                << agent_panes().dump();
  }
  // The worker's changes tab in desk-workspace, once its first read named
  // the worker (the program's window is compared with it from then on);
  // none when no such tab is open.
  std::optional<json> worker_changes_tab() {
    for (int i = 0; i < 300; i++) {
      json els = elements();
      std::optional<json> tab;
      for (auto& e : els)
        if (e.value("id", "").starts_with("tab-") && text_under(els, e["id"]).find("Changes · ") != std::string::npos) {
          tab = e;
          if (text_under(els, e["id"]).find("› helper") != std::string::npos) return tab;
        }
      if (!tab) return tab;
      send("wait 100");
    }
    return std::nullopt;
  }
  // The terminal tab of a session in desk-workspace.
  std::optional<json> session_tab(const std::string& session) {
    json els = elements();
    for (auto& e : els)
      if (e.value("id", "").starts_with("tab-") && text_under(els, e["id"]).find("› " + session) != std::string::npos)
        return e;
    return std::nullopt;
  }
  // Until the program's window draws what `drawn` looks for, doing `act`
  // (when given) first and again after each 10 s it did not show: a click
  // that came before the window listened is not waited on forever, and a
  // slow answer is not clicked away.
  static bool program_shows(desk_test::XvfbApp& xapp, const std::function<bool()>& drawn,
                            const std::function<void()>& act) {
    auto acted = std::chrono::steady_clock::time_point();
    return eventually(
        [&] {
          if (act && std::chrono::steady_clock::now() - acted > 10s) {
            act();
            acted = std::chrono::steady_clock::now();
          }
          return xapp.grab() && drawn();
        },
        120s, 200ms);
  }
  static std::pair<std::string, std::string> centre(const desk_test::XvfbApp& xapp, const json& e) {
    Box b = box_of(e["bounds"]);
    return {std::to_string(xapp.wx + b.x + b.w / 2), std::to_string(xapp.wy + b.y + b.h / 2)};
  }
  // The pointer put on an element, for program_shows to do: moved within
  // it each time, so it stays on the element and each move is a move
  // (xdotool waits on a move to where the pointer already is).
  static std::function<void()> pointer_on(const desk_test::XvfbApp& xapp, const json& e) {
    return [&xapp, b = box_of(e["bounds"]), jiggle = 0]() mutable {
      xapp.tool({"xdotool", "mousemove", "--sync", std::to_string(xapp.wx + b.x + b.w / 2 + (jiggle++ % 2)),
                 std::to_string(xapp.wy + b.y + b.h / 2)});
    };
  }
  // The worker's window, opened from its row: headless first (where the row
  // lies, how it and the session's tab look), then in the program itself.
  struct WorkerWindow {
    json row, tab;
    fs::path row_png, tab_png;
  };
  void open_worker_window_headless(desk_test::XvfbApp& xapp, WorkerWindow& w) {
    const std::string row_id = "winrow-Local-work-2";
    w.row = desk_element(xapp, row_id);
    ASSERT_TRUE(w.row.is_object()) << elements().dump();
    w.row_png = dir / "rows.png", w.tab_png = dir / "work.png";
    send("shot " + w.row_png.string());
    send("click " + row_id);
    auto tab = session_tab("work");
    ASSERT_TRUE(tab) << elements().dump();
    w.tab = *tab;
    send("shot " + w.tab_png.string());
  }
  static void open_worker_window_in_program(desk_test::XvfbApp& xapp, const WorkerWindow& w) {
    auto row_shown = drawn_as(xapp, w.row_png, w.row["bounds"]);
    auto work_shown = drawn_as(xapp, w.tab_png, w.tab["bounds"]);
    xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
    ASSERT_TRUE(program_shows(xapp, row_shown, nullptr)) << "the worker's row did not show";
    auto [rx, ry] = centre(xapp, w.row);
    ASSERT_TRUE(program_shows(xapp, work_shown, [&] { xapp.click_at(rx, ry, "1"); }))
        << "the worker's session did not open";
  }

  // How often the program's log says it opened the command palette.
  std::size_t palettes_opened() {
    std::ifstream in(home / "desktop" / "desktop.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("] command palette: ") != std::string::npos;
    return n;
  }

  // A command run from the program's palette: typed once the palette opened.
  void from_palette(desk_test::XvfbApp& xapp, const std::string& typed) {
    const std::size_t opened = palettes_opened();
    xapp.tool({"xdotool", "key", "ctrl+shift+p"});
    ASSERT_TRUE(eventually([&] { return palettes_opened() > opened; }, 120s, 100ms)) << "the palette did not open";
    xapp.tool({"xdotool", "type", "--delay", "40", typed});
    xapp.tool({"xdotool", "key", "Return"});
  }

  // desk-workspace at the program window's size, once the element is drawn.
  json desk_element(const desk_test::XvfbApp& xapp, const std::string& id) {
    start_desk();
    send("resize " + std::to_string(xapp.ww) + " " + std::to_string(xapp.wh));
    // The window reads the agents again on its 3 s tick.
    for (int i = 0; i < 300; i++) {
      if (auto e = element(elements(), id)) return *e;
      send("advance 3000");
      send("wait 100");
    }
    return json();
  }
};

TEST_F(ProgramXvfb, ATooltipShowsWhereThePointerRests) {
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  json button = desk_element(xapp, "new-shell");
  ASSERT_TRUE(button.is_object()) << elements().dump();
  send("hover new-shell");
  auto tip = element(elements(), "tooltip");
  ASSERT_TRUE(tip);
  EXPECT_EQ((*tip)["text"],
            "A plain shell in a new tab: ends with its tab, not seen from other devices (Ctrl+Alt+Shift+N)");
  // The tooltip's inside, clear of its corners and border.
  Box t = box_of((*tip)["bounds"]);
  t = {t.x + 3, t.y + 3, t.w - 6, t.h - 6};
  ASSERT_GT(t.w, 40);
  ASSERT_GT(t.h, 8);
  const fs::path png = dir / "desk.png";
  send("shot " + png.string());
  send("quit");
  auto shot = ui::read_png(png.string());
  ASSERT_TRUE(shot) << shot.error().message();
  auto desk_ink = ink_of(t, [&](int x, int y) {
    const std::uint8_t* p = shot->at(x, y);
    return Rgb{p[0], p[1], p[2]};
  });
  ASSERT_GT(std::count(desk_ink.begin(), desk_ink.end(), true), 40);

  // The program's window: the pointer rests on the button (moved within it,
  // so it stays the same owner) until its tooltip's text is drawn there.
  Box b = box_of(button["bounds"]);
  auto program_ink = [&] {
    return ink_of(t, [&](int x, int y) {
      std::uint32_t c = xapp.px(x, y);
      return Rgb{int(c >> 16 & 0xff), int(c >> 8 & 0xff), int(c & 0xff)};
    });
  };
  auto differing = [&](const std::vector<bool>& got) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < got.size(); i++) n += got[i] != desk_ink[i];
    return n;
  };
  const std::size_t strokes = std::size_t(std::count(desk_ink.begin(), desk_ink.end(), true));
  int jiggle = 0;
  bool shown = eventually(
      [&] {
        int x = xapp.wx + b.x + b.w / 2 + (jiggle++ % 2), y = xapp.wy + b.y + b.h / 2;
        xapp.tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(200ms);
        return xapp.grab() && differing(program_ink()) * 10 < strokes;
      },
      120s, 100ms);
  ASSERT_TRUE(xapp.grab());
  EXPECT_TRUE(shown) << differing(program_ink()) << " of " << strokes << " strokes differ";
}

// The role field opened from the window menu takes what is typed next.
// The X server ends under the program, as a session that ends does: the
// program ends too, instead of spinning on a connection that is gone.
TEST_F(ProgramXvfb, TheProgramEndsWhenItsDisplayGoes) {
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  const int pid = xapp.app->pid();
  // Once the window is drawn: a server gone before that is a start that failed.
  auto drawn = [&] {
    if (!xapp.grab()) return false;
    int inked = 0;
    for (int y = 8; y < xapp.wh; y += 32)
      for (int x = 8; x < xapp.ww; x += 32) inked += xapp.px(x, y) != 0;
    return inked > 50;
  };
  ASSERT_TRUE(eventually(drawn, 120s, 200ms)) << "the window was not drawn";
  xapp.xvfb.stop();
  // Ended and not yet reaped: a zombie.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  ASSERT_TRUE(eventually(ended, 60s, 100ms)) << "the program still runs without its display";
  int status = xapp.app->wait();
  xapp.app.reset();
  EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal: " << kelm::wait_error_text(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream log(home / "desktop" / "desktop.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("the connection to the window system was lost: quitting"), std::string::npos) << text.str();
}

TEST_F(ProgramXvfb, TheRoleFieldTakesWhatIsTyped) {
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "work"}).ok());
  fs::create_directories(dir / "bin");
  fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
  for (std::string name : {"lead", "helper"}) {
    std::ofstream(dir / (name + ".cue")).flush();
    ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=work:", "-n", name, (dir / "bin" / "claude").string(), "--box",
                          "claude", "--cue", (dir / (name + ".cue")).string()})
                    .ok());
  }
  auto call_agent = [&](const std::string& path, std::optional<json> body = std::nullopt) {
    auto rec = agent_json();
    std::vector<std::string> argv{"curl", "-s", "-H", "x-varlith-token: " + rec["token"].get<std::string>()};
    if (body) argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", body->dump()});
    argv.push_back("http://127.0.0.1:" + std::to_string(rec["port"].get<int>()) + path);
    return json::parse(run(argv).out, nullptr, false);
  };
  std::string lead = pane_of("=work:lead"), helper = pane_of("=work:helper");
  ASSERT_TRUE(eventually(
      [&] {
        int seen = 0;
        for (auto& p : call_agent("/api/agents").value("panes", json::array()))
          seen += p.value("id", "") == lead || p.value("id", "") == helper;
        return seen == 2;
      },
      60s, 100ms));
  json adopted = call_agent("/api/orch/adopt", json{{"parent", lead}, {"child", helper}, {"noBrief", true}});
  ASSERT_EQ(adopted["child"], helper) << adopted.dump();
  auto about = [&] {
    for (auto& p : call_agent("/api/agents").value("panes", json::array()))
      if (p.value("id", "") == helper && p.contains("orch")) return p["orch"].value("about", "");
    return std::string();
  };

  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  // Where the row, its menu and the field lie, and how the menu and the
  // field look, in the same window headless.
  json row = desk_element(xapp, "role-Local-work-2");
  ASSERT_TRUE(row.is_object()) << elements().dump();
  row = *element(elements(), "winrow-Local-work-2");
  send("rclick winrow-Local-work-2");
  auto item = element(elements(), "win-menu-role");
  ASSERT_TRUE(item) << elements().dump();
  const fs::path menu_png = dir / "menu.png", field_png = dir / "field.png";
  send("shot " + menu_png.string());
  send("click win-menu-role");
  auto field = element(elements(), "side-role-field");
  ASSERT_TRUE(field) << elements().dump();
  send("shot " + field_png.string());
  send("quit");
  auto menu_shown = drawn_as(xapp, menu_png, (*item)["bounds"]);
  auto field_shown = drawn_as(xapp, field_png, (*field)["bounds"]);
  auto centre = [&](const json& e) {
    Box b = box_of(e["bounds"]);
    return std::pair{std::to_string(xapp.wx + b.x + b.w / 2), std::to_string(xapp.wy + b.y + b.h / 2)};
  };

  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  auto [rx, ry] = centre(row);
  ASSERT_TRUE(program_shows(xapp, menu_shown, [&] { xapp.click_at(rx, ry, "3"); })) << "the window menu did not show";
  auto [ix, iy] = centre(*item);
  xapp.click_at(ix, iy, "1");
  ASSERT_TRUE(eventually([&] { return xapp.grab() && field_shown(); }, 120s, 200ms)) << "the role field did not show";
  xapp.tool({"xdotool", "type", "--delay", "40", "reviewer"});
  xapp.tool({"xdotool", "key", "Return"});
  std::string got;
  EXPECT_TRUE(eventually(
      [&] {
        got = about();
        return got == "reviewer";
      },
      60s, 200ms))
      << "the worker's role: \"" << got << "\"";
}

// What a worker changed in its worktree opens from its window row's menu,
// in the program's own window.
TEST_F(ProgramXvfb, AWorkersChangesOpenFromItsRowsMenu) {
  ASSERT_NO_FATAL_FAILURE(worker_in_worktree());
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  // The same window headless: where the row and its menu lie, and how the
  // tab looks once open.
  const std::string row_id = "winrow-Local-work-2";
  json row = desk_element(xapp, row_id);
  ASSERT_TRUE(row.is_object()) << elements().dump();
  ASSERT_FALSE(worker_changes_tab());
  send("rclick " + row_id);
  auto item = element(elements(), "win-menu-changes");
  ASSERT_TRUE(item) << elements().dump();
  const fs::path menu_png = dir / "menu.png", row_png = dir / "row.png";
  send("shot " + menu_png.string());
  send("click win-menu-changes");
  auto from_row = worker_changes_tab();
  ASSERT_TRUE(from_row) << elements().dump();
  send("shot " + row_png.string());
  send("quit");
  auto menu_shown = drawn_as(xapp, menu_png, (*item)["bounds"]);
  auto row_opened = drawn_as(xapp, row_png, (*from_row)["bounds"]);

  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  auto [rx, ry] = centre(xapp, row);
  ASSERT_TRUE(program_shows(xapp, menu_shown,
                            [&] { xapp.click_at(rx, ry, "3"); }))
      << "the window menu did not show";
  auto [ix, iy] = centre(xapp, *item);
  xapp.click_at(ix, iy, "1");
  EXPECT_TRUE(program_shows(xapp, row_opened, nullptr)) << "the row's menu opened no changes tab";
}

// From the palette, on the worker's window: View › Worker's Changes.
TEST_F(ProgramXvfb, AWorkersChangesOpenFromThePalette) {
  ASSERT_NO_FATAL_FAILURE(worker_in_worktree());
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  WorkerWindow work;
  ASSERT_NO_FATAL_FAILURE(open_worker_window_headless(xapp, work));
  const fs::path palette_png = dir / "palette.png";
  send("action workspace::ShowWorkerChanges");
  auto from_palette = worker_changes_tab();
  ASSERT_TRUE(from_palette) << elements().dump();
  send("shot " + palette_png.string());
  send("quit");
  auto palette_opened = drawn_as(xapp, palette_png, (*from_palette)["bounds"]);

  ASSERT_NO_FATAL_FAILURE(open_worker_window_in_program(xapp, work));
  // Typed once the palette is open: what comes before it goes elsewhere.
  const std::size_t opened = palettes_opened();
  xapp.tool({"xdotool", "key", "ctrl+shift+p"});
  ASSERT_TRUE(eventually([&] { return palettes_opened() > opened; }, 120s, 100ms)) << "the palette did not open";
  xapp.tool({"xdotool", "type", "--delay", "40", "worker's changes"});
  xapp.tool({"xdotool", "key", "Return"});
  EXPECT_TRUE(program_shows(xapp, palette_opened, nullptr)) << "the palette opened no changes tab";
}

// The worker's card on the graph offers its changes beside the card's own
// click, which opens its terminal.
TEST_F(ProgramXvfb, AWorkersChangesOpenFromItsGraphCard) {
  ASSERT_NO_FATAL_FAILURE(worker_in_worktree());
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  WorkerWindow work;
  ASSERT_NO_FATAL_FAILURE(open_worker_window_headless(xapp, work));
  send("action workspace::ShowAgentGraph");
  std::optional<json> control;
  for (int i = 0; i < 100 && !control; i++) {
    for (auto& e : elements())
      if (e.value("id", "").starts_with("graph-card-changes-")) control = e;
    if (!control) send("advance 3000"), send("wait 100");
  }
  ASSERT_TRUE(control) << elements().dump();
  const fs::path graph_png = dir / "graph.png", card_png = dir / "card.png";
  send("shot " + graph_png.string());
  send("click " + (*control)["id"].get<std::string>());
  auto from_card = worker_changes_tab();
  ASSERT_TRUE(from_card) << elements().dump();
  send("shot " + card_png.string());
  send("quit");
  auto control_shown = drawn_as(xapp, graph_png, (*control)["bounds"]);
  auto card_opened = drawn_as(xapp, card_png, (*from_card)["bounds"]);

  // The worker's window first, once its row is drawn.
  ASSERT_NO_FATAL_FAILURE(open_worker_window_in_program(xapp, work));
  ASSERT_TRUE(program_shows(xapp, control_shown, [&] { xapp.tool({"xdotool", "key", "ctrl+alt+shift+g"}); }))
      << "the graph showed no changes control on the worker's card";
  auto [gx, gy] = centre(xapp, *control);
  xapp.click_at(gx, gy, "1");
  EXPECT_TRUE(program_shows(xapp, card_opened, nullptr)) << "the card's control opened no changes tab";
}

// Under a window manager (openbox) a window saved on a larger screen comes
// back whole on this one: its frame, title bar included, inside the screen,
// the window as large as the room it leaves.
TEST_F(ProgramXvfb, ARestoredWindowKeepsItsFrameOnTheScreenUnderAWindowManager) {
  ASSERT_TRUE(fs::exists("/usr/bin/openbox")) << "openbox is not installed: scripts/setup test installs it";
  std::ofstream(home / "desktop" / "window.json")
      << R"({"display":null,"maximized":false,"x":0.0,"y":0.0,"w":1920.0,"h":1080.0})";
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_FALSE(xapp.xvfb.display().empty());
  std::map<std::string, std::optional<std::string>> wm_env = env();
  wm_env["DISPLAY"] = xapp.xvfb.display();
  auto x_tool = [&](std::vector<std::string> argv) {
    kelm::RunOptions o;
    o.argv = std::move(argv);
    o.env = wm_env;
    o.timeout = 60s;
    auto r = kelm::run(o);
    return r && r->ok() ? r->out : std::string();
  };
  kelm::RunOptions wm;
  wm.argv = {"openbox", "--sm-disable"};
  wm.env = wm_env;
  wm.dir = dir.string();
  wm.death_signal = SIGKILL;
  auto openbox = kelm::start(wm);
  ASSERT_TRUE(openbox) << "openbox did not start";
  struct Stop {
    kelm::Process& p;
    ~Stop() { p.kill(SIGKILL), p.wait(); }
  } stop{*openbox};
  ASSERT_TRUE(eventually([&] { return x_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
                         60s, 100ms))
      << "openbox never took the screen";

  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  // The window's place on the screen and its frame's edges (left, right,
  // top, bottom), as the window manager published them.
  struct Placed {
    int x = 0, y = 0, w = 0, h = 0;
    std::array<int, 4> frame{};
    bool known = false;
    std::string read;  // what the tools said, for a failure's message
  };
  auto placed = [&] {
    Placed p;
    std::string info = x_tool({"xwininfo", "-id", xapp.id});
    std::string extents = x_tool({"xprop", "-id", xapp.id, "_NET_FRAME_EXTENTS"});
    p.read = "window " + xapp.id + ":\n" + info + extents;
    auto eq = extents.find(" = ");
    if (info.empty() || eq == std::string::npos) return p;
    auto num = [&](const std::string& key) { return std::stoi(info.substr(info.find(key) + key.size())); };
    p.x = num("Absolute upper-left X:"), p.y = num("Absolute upper-left Y:"), p.w = num("Width:"), p.h = num("Height:");
    std::istringstream in(extents.substr(eq + 3));
    char comma;
    in >> p.frame[0] >> comma >> p.frame[1] >> comma >> p.frame[2] >> comma >> p.frame[3];
    p.known = !in.fail();
    return p;
  };
  auto on_screen = [](const Placed& p) {
    return p.known && p.x - p.frame[0] >= 0 && p.y - p.frame[2] >= 0 && p.x + p.w + p.frame[1] <= 1280 &&
           p.y + p.h + p.frame[3] <= 800;
  };
  Placed last;
  EXPECT_TRUE(eventually([&] { return on_screen(last = placed()); }, 60s, 200ms))
      << "the window lies at " << last.x << "," << last.y << " " << last.w << "x" << last.h << " in a frame of "
      << last.frame[0] << "," << last.frame[1] << "," << last.frame[2] << "," << last.frame[3] << "\n"
      << last.read;
  EXPECT_GT(last.frame[2], 0) << "openbox gave the window a title bar";
  EXPECT_EQ(last.w + last.frame[0] + last.frame[1], 1280) << "as wide as the screen, frame included";
  EXPECT_EQ(last.h + last.frame[2] + last.frame[3], 800) << "as high as the screen, frame included";
}

// The share's agent reads GitHub through the gh stand-in: signed in, and
// run 42 of workflow CI on branch main of acme/widgets under way, its job
// build done and test at its second step.
class ProgramXvfbCi : public ProgramXvfb {
 protected:
  std::optional<kelm::testkit::GhStandIn> gh;
  void SetUp() override {
    gh.emplace();
    const char* path = std::getenv("PATH");
    fs::create_directories(gh->dir() + "/config");
    extra_env = {{"PATH", gh->binDir() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"GH_STANDIN_DIR", gh->dir()},
                 {"GH_CONFIG_DIR", gh->dir() + "/config"},
                 {"GH_TOKEN", std::nullopt},
                 {"GITHUB_TOKEN", std::nullopt},
                 {"GH_HOST", std::nullopt}};
    const std::string started = "2026-01-01T10:00:00Z";
    json run = {{"id", 4200}, {"run_number", 42}, {"run_attempt", 1}, {"name", "CI"},
                {"display_title", "Tidy the widgets"}, {"head_branch", "main"}, {"head_sha", std::string(40, '0')},
                {"event", "push"}, {"status", "in_progress"}, {"conclusion", nullptr}, {"created_at", started},
                {"updated_at", started}, {"run_started_at", started},
                {"html_url", "https://github.com/acme/widgets/actions/runs/4200"}, {"path", ".github/workflows/ci.yml"}};
    const std::string runs = json{{"total_count", 1}, {"workflow_runs", json::array({run})}}.dump();
    auto step = [&](const std::string& name, const std::string& status, json conclusion, int n) {
      return json{{"name", name}, {"status", status}, {"conclusion", conclusion}, {"number", n}, {"started_at", started}};
    };
    json jobs = {{"total_count", 2},
                 {"jobs", json::array({json{{"id", 4201}, {"run_id", 4200}, {"name", "build"}, {"status", "completed"},
                                            {"conclusion", "success"}, {"started_at", started}, {"completed_at", started},
                                            {"labels", {"ubuntu-latest"}}, {"steps", {step("setup", "completed", "success", 1)}}},
                                       json{{"id", 4202}, {"run_id", 4200}, {"name", "test"}, {"status", "in_progress"},
                                            {"conclusion", nullptr}, {"started_at", started}, {"labels", {"ubuntu-latest"}},
                                            {"steps", {step("setup", "completed", "success", 1),
                                                       step("test", "in_progress", nullptr, 2)}}}})}};
    gh->answer("auth status*", {"github.com\n  ✓ Logged in to github.com as someone\n"});
    gh->answer("api --hostname github.com -i *",
               {kelm::testkit::GhStandIn::http(200, {{"Etag", "\"w1\""}, {"X-Ratelimit-Remaining", "4999"}}, runs)});
    gh->answer("api --hostname github.com -X GET repos/acme/widgets/actions/runs/4200/jobs*", {jobs.dump()});
    gh->answer("api --hostname github.com -X GET repos/acme/widgets/actions/runs -F*", {runs});
    gh->answer("api --hostname github.com -X GET repos/acme/widgets/actions/runs/4200", {run.dump()});
    gh->answer("api --hostname github.com -X GET repos/acme/widgets", {R"({"full_name":"acme/widgets","fork":false})"});
    ProgramXvfb::SetUp();
    // The cursor holds still: the frames that only move something are the
    // spinners'.
    std::ofstream(home / "desktop" / "settings.json")
        << R"({"theme":"varlith","appearance":"dark","sidebarOpen":true,"sidebarWidth":300,"cursorBlink":false})";
    const std::string repo = (dir / "widgets").string();
    kelm::testkit::checkout(repo, {{"origin", "git@github.com:acme/widgets.git"}});
    fs::create_directories(dir / "widgets" / ".github" / "workflows");
    std::ofstream(dir / "widgets" / ".github" / "workflows" / "ci.yml")
        << "name: CI\njobs:\n  build:\n    runs-on: ubuntu-latest\n  test:\n    runs-on: ubuntu-latest\n";
    kelm::testkit::pushed(repo);
    ASSERT_TRUE(tmux_cmd({"send-keys", "-t", "=bars:0", "cd widgets", "Enter"}).ok());
  }
  void TearDown() override {
    ProgramXvfb::TearDown();
    gh.reset();
  }
};

// A CI run in progress turns its spinners in the program's own window:
// each frame that turns them draws their tiles alone, and an unmapped
// window draws none until it is mapped again.
TEST_F(ProgramXvfbCi, ARunsSpinnersDrawTheirOwnTilesAndNothingWhileUnmapped) {
  const fs::path trace = dir / "frames.trace";
  desk_test::XvfbApp xapp{"1280x800x24"};
  auto e = env();
  e["VARLITH_LATENCY_TRACE"] = trace.string();
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, e, dir.string())) << "Xvfb or the app did not start";
  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  // The trace's animated frames since a time (µs of the monotonic clock),
  // each with the pixels it presented, and how many frames built.
  struct Frames {
    std::vector<long long> animated, times;  // pixels each presented, when each began
    std::size_t builds = 0;
  };
  auto frames_since = [&](long long since) {
    Frames out;
    std::ifstream in(trace);
    bool open = false;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      long long at = 0;
      std::string what, kind;
      words >> at >> what >> kind;
      if (what == "frame") {
        open = kind == "animate" && at >= since;
        if (open) out.animated.push_back(0), out.times.push_back(at);
        out.builds += kind == "build" && at >= since;
      } else if (what == "present" && open) {
        out.animated.back() = std::max(out.animated.back(), std::stoll(kind));
      }
    }
    return out;
  };
  auto drawn = [](const Frames& f) { return std::count_if(f.animated.begin(), f.animated.end(), [](long long p) { return p > 0; }); };
  ASSERT_TRUE(eventually([&] { return drawn(frames_since(0)) >= 40; }, 120s, 200ms))
      << "the spinners never turned in frames of their own; calls to gh: " << gh->calls().size();
  // Two spinners (the run's and the test job's) and their neighbours'
  // tiles of 32 × 32: far from the window's million pixels.
  for (long long pixels : frames_since(0).animated) EXPECT_LE(pixels, 16 * 32 * 32);
  // While they turn, the window is not built again at their pace.
  const long long turning = now_us();
  ASSERT_TRUE(eventually([&] { return drawn(frames_since(turning)) >= 40; }, 120s, 200ms));
  EXPECT_LT(frames_since(turning).builds, frames_since(turning).animated.size() / 4);

  // Between the window's hidden and shown marks no frame turns them; the
  // second between the two only gives a faulty window time to show it.
  const long long unmapping = now_us();
  xapp.tool({"xdotool", "windowunmap", "--sync", xapp.id});
  const long long hidden = visibility_taken(trace, "hidden", unmapping);
  std::this_thread::sleep_for(1s);
  const long long mapping = now_us();
  xapp.tool({"xdotool", "windowmap", "--sync", xapp.id});
  const long long shown = visibility_taken(trace, "shown", mapping);
  const Frames unmapped = frames_since(hidden);
  EXPECT_EQ(std::count_if(unmapped.times.begin(), unmapped.times.end(), [&](long long at) { return at < shown; }), 0)
      << "an unmapped window turned its spinners";
  EXPECT_TRUE(eventually([&] { return drawn(frames_since(shown)) >= 5; }, 60s, 200ms))
      << "shown again, the spinners did not turn";
}

// A working agent's dot pulses in the program's own window: each frame that
// moves it draws the dot's tiles alone (the frame's trace tells how many
// pixels it drew), and an unmapped window gets no such frames until it is
// mapped again.
TEST_F(ProgramXvfb, APulsingDotDrawsItsOwnTilesAndNothingWhileUnmappedOrMinimised) {
  fs::create_directories(dir / "bin");
  fs::create_symlink(KELM_FAKEAGENT_BIN, dir / "bin" / "claude");
  const fs::path cue = dir / "agent.cue", trace = dir / "frames.trace";
  std::ofstream(cue).flush();
  ASSERT_TRUE(tmux_cmd({"new-window", "-d", "-t", "=bars:", "-n", "agent", (dir / "bin" / "claude").string(), "--box",
                        "claude", "--cue", cue.string()})
                  .ok());
  const std::string pane = pane_of("=bars:agent");
  auto state_of_pane = [&] {
    for (auto& p : agent_panes())
      if (p.value("id", "") == pane) return p.value("state", std::string("listed"));
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return !state_of_pane().empty(); }, 60s, 200ms)) << "kelm never listed the agent";
  std::ofstream(cue, std::ios::app) << "osc7501 state=working\n";
  ASSERT_TRUE(eventually([&] { return state_of_pane() == "working"; }, 60s, 200ms)) << state_of_pane();

  desk_test::XvfbApp xapp{"1280x800x24"};
  auto e = env();
  e["VARLITH_LATENCY_TRACE"] = trace.string();
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, e, dir.string())) << "Xvfb or the app did not start";
  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});

  // The trace's animated frames since a time (µs of the monotonic clock),
  // each with the pixels of what it presented (none: nothing changed).
  struct Animated {
    long long at = 0, pixels = 0;
  };
  auto animated_since = [&](long long since) {
    std::vector<Animated> out;
    std::ifstream in(trace);
    bool open = false;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      long long at = 0;
      std::string what, kind;
      words >> at >> what >> kind;
      if (what == "frame") {
        open = kind == "animate" && at >= since;
        if (open) out.push_back({at, 0});
      } else if (what == "present" && open) {
        out.back().pixels = std::max(out.back().pixels, std::stoll(kind));
      }
    }
    return out;
  };
  // The trace's marks of one kind ("frame": every frame, whatever it drew;
  // "grid": the terminal took in output) since then.
  auto marks_since = [&](const std::string& kind, long long since) {
    std::size_t n = 0;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      long long at = 0;
      std::string what;
      words >> at >> what;
      n += what == kind && at >= since;
    }
    return n;
  };
  auto drawn = [](const std::vector<Animated>& frames) {
    return std::count_if(frames.begin(), frames.end(), [](const Animated& a) { return a.pixels > 0; });
  };
  ASSERT_TRUE(eventually([&] { return drawn(animated_since(0)) >= 20; }, 120s, 200ms))
      << "the dot's frames never came";
  // A dot and its neighbours' tiles: a few tiles of 32 × 32, far from the
  // window's million pixels.
  for (const Animated& a : animated_since(0)) EXPECT_LE(a.pixels, 16 * 32 * 32) << "at " << a.at;

  auto taken = [&](const std::string& kind, long long since) { return visibility_taken(trace, kind, since); };
  // Output the terminal takes in twice over, each of which a shown window
  // would draw: none since `hidden` may draw a frame of any kind (the dot,
  // the cursor's blink, the output).
  auto draws_nothing_since = [&](long long hidden, const std::string& what) {
    for (std::size_t n : {1u, 2u}) {
      ASSERT_TRUE(tmux_cmd({"send-keys", "-t", "=bars:0", "echo " + what + "-" + std::to_string(n), "Enter"}).ok());
      ASSERT_TRUE(eventually([&] { return marks_since("grid", hidden) >= n; }, 60s, 100ms))
          << "the terminal never took in the output";
    }
    EXPECT_EQ(marks_since("frame", hidden), 0u) << "a window " << what << " drew";
  };

  // Unmapped: the loop ends and no frame moves the dot; mapped again, it
  // pulses anew.
  const long long unmapping = now_us();
  xapp.tool({"xdotool", "windowunmap", "--sync", xapp.id});
  ASSERT_NO_FATAL_FAILURE(draws_nothing_since(taken("hidden", unmapping), "unmapped"));
  const long long mapping = now_us();
  xapp.tool({"xdotool", "windowmap", "--sync", xapp.id});
  const long long shown = taken("shown", mapping);
  EXPECT_TRUE(eventually([&] { return drawn(animated_since(shown)) >= 5; }, 60s, 200ms))
      << "shown again, the dot did not pulse";

  // Minimised as a window manager marks it, still mapped and focused:
  // nothing is drawn until the mark goes.
  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  const long long minimising = now_us();
  xapp.tool({"xprop", "-id", xapp.id, "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"});
  ASSERT_NO_FATAL_FAILURE(draws_nothing_since(taken("hidden", minimising), "minimised"));
  const long long restoring = now_us();
  xapp.tool({"xprop", "-id", xapp.id, "-remove", "_NET_WM_STATE"});
  const long long restored = taken("shown", restoring);
  EXPECT_TRUE(eventually([&] { return drawn(animated_since(restored)) >= 5; }, 60s, 200ms))
      << "restored, the dot did not pulse";
}

// Check for Updates where no download server is named says so, in the
// words the machine menu has for it, and as no failure.
TEST_F(ProgramXvfb, CheckForUpdatesWithNoServerSaysUpdatesAreNotConfigured) {
  extra_env["KELM_BASE_URL"] = std::nullopt;
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  json button = desk_element(xapp, "new-shell");
  ASSERT_TRUE(button.is_object()) << elements().dump();
  const fs::path ready_png = dir / "ready.png", chip_png = dir / "chip.png";
  send("shot " + ready_png.string());
  send("action workspace::CheckForUpdates");
  std::optional<json> chip;
  ASSERT_TRUE(desk_until([&] { return (chip = element(elements(), "update")).has_value(); })) << elements().dump();
  EXPECT_EQ(text_under(elements(), "update"), "Updates are not configured|");
  send("shot " + chip_png.string());
  send("quit");
  auto ready = drawn_as(xapp, ready_png, button["bounds"]);
  auto chip_shown = drawn_as(xapp, chip_png, (*chip)["bounds"]);

  // Asked once the window draws, from the palette.
  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  ASSERT_TRUE(program_shows(xapp, ready, nullptr)) << "the window did not draw";
  ASSERT_NO_FATAL_FAILURE(from_palette(xapp, "check for updates"));
  EXPECT_TRUE(program_shows(xapp, chip_shown, nullptr)) << "the window did not say updates are not configured";
}

// "Start kelm" after the share was stopped brings it back on the session
// it was on, although the user attached another session of the tmux server
// since.
TEST_F(ProgramXvfb, StartKelmBringsTheShareBackOnItsSession) {
  fs::create_directories(dir / ".local" / "bin");
  fs::create_symlink(KELM_BIN, dir / ".local" / "bin" / "kelm");
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "docs"}).ok());
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  json button = desk_element(xapp, "new-shell");
  ASSERT_TRUE(button.is_object()) << elements().dump();
  const fs::path ready_png = dir / "ready.png";
  send("shot " + ready_png.string());
  auto ready = drawn_as(xapp, ready_png, button["bounds"]);
  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  ASSERT_TRUE(program_shows(xapp, ready, nullptr)) << "the window did not draw";
  // The window reached the share on "bars"; then a terminal attaches to
  // "docs", the tmux server's last attached session from then on.
  auto last_attached = [&](const std::string& session) {
    std::string out = tmux_cmd({"display-message", "-p", "-t", "=" + session + ":", "#{session_last_attached}"}).out;
    return out.empty() ? 0LL : std::stoll(out);
  };
  ASSERT_TRUE(eventually(
      [&] {
        tmux_cmd({"-C", "attach-session", "-t", "=docs:"});
        return last_attached("docs") > last_attached("bars");
      },
      60s, 200ms));
  auto stopped = run({KELM_BIN, "exit", "--force"});
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  ASSERT_FALSE(fs::exists(home / "agent.json"));
  std::optional<json> start;
  ASSERT_TRUE(desk_until([&] { return (start = element(elements(), "start-local")).has_value(); },
                         {"advance 3000", "wait 100"}))
      << elements().dump();
  const fs::path start_png = dir / "start.png";
  send("shot " + start_png.string());
  send("quit");
  auto start_shown = drawn_as(xapp, start_png, (*start)["bounds"]);
  ASSERT_TRUE(program_shows(xapp, start_shown, nullptr)) << "the window did not offer to start kelm";
  auto [sx, sy] = centre(xapp, *start);
  xapp.click_at(sx, sy, "1");
  std::string session;
  EXPECT_TRUE(eventually(
      [&] {
        json rec = agent_json();
        session = rec.is_object() ? rec.value("session", "") : "";
        return !session.empty();
      },
      120s, 200ms))
      << "no share started";
  EXPECT_EQ(session, "bars");
}

// Escape closes a row's right-click menu in the program's window, as the
// kit's menus close.
TEST_F(ProgramXvfb, EscapeClosesARowsMenu) {
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "work"}).ok());
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  const std::string row_id = "winrow-Local-work-0";
  json row = desk_element(xapp, row_id);
  ASSERT_TRUE(row.is_object()) << elements().dump();
  send("rclick " + row_id);
  auto menu = element(elements(), "win-menu");
  ASSERT_TRUE(menu) << elements().dump();
  const fs::path menu_png = dir / "menu.png";
  send("shot " + menu_png.string());
  send("key escape");
  EXPECT_FALSE(element(elements(), "win-menu")) << "Escape left the menu open";
  send("quit");
  auto menu_shown = drawn_as(xapp, menu_png, (*menu)["bounds"]);

  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  auto [rx, ry] = centre(xapp, row);
  ASSERT_TRUE(program_shows(xapp, menu_shown, [&] { xapp.click_at(rx, ry, "3"); })) << "the row's menu did not show";
  xapp.tool({"xdotool", "key", "Escape"});
  EXPECT_TRUE(eventually([&] { return xapp.grab() && !menu_shown(); }, 60s, 200ms))
      << "Escape left the menu open in the program";
}

// The pointer on a session's row shows that row's close button in the
// program's window and leaves the other row's undrawn: each row answers
// its own hover, not every row's.
TEST_F(ProgramXvfb, ASessionRowShowsItsCloseButtonOnlyUnderThePointer) {
  ASSERT_TRUE(tmux_cmd({"new-session", "-d", "-s", "work"}).ok());
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  ASSERT_TRUE(desk_element(xapp, "row-Local-work").is_object()) << elements().dump();
  ASSERT_TRUE(element(elements(), "row-Local-bars")) << elements().dump();
  // Headless, first with the pointer on no row, then on each row in turn:
  // where the name and both close buttons lie then, and how the window looks.
  const fs::path away_png = dir / "away.png";
  send("shot " + away_png.string());
  struct Under {
    std::string session, other;
    json name, close, others_close;
    fs::path png;
  };
  std::vector<Under> unders;
  for (std::string session : {"bars", "work"}) {
    Under u{session, session == "bars" ? "work" : "bars"};
    send("hover name-Local-" + session);
    json els = elements();
    auto name = element(els, "name-Local-" + u.session);
    auto close = element(els, "kill-Local-" + u.session);
    auto others_close = element(els, "kill-Local-" + u.other);
    ASSERT_TRUE(name && close && others_close) << els.dump();
    EXPECT_TRUE(close->value("visible", true)) << u.session;
    EXPECT_FALSE(others_close->value("visible", true)) << u.session;
    u.name = *name, u.close = *close, u.others_close = *others_close;
    u.png = dir / (session + ".png");
    send("shot " + u.png.string());
    unders.push_back(std::move(u));
  }
  send("quit");

  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  for (auto& u : unders) {
    auto close_shown = drawn_as(xapp, u.png, u.close["bounds"]);
    // The other row's close button where it would be drawn: its box in the
    // program's window as with the pointer on no row, to within a quarter
    // of the button's strokes.
    Box c = box_of(u.close["bounds"]), o = box_of(u.others_close["bounds"]);
    auto in_shot = [&](const fs::path& png, const Box& b) {
      auto shot = ui::read_png(png.string());
      EXPECT_TRUE(shot) << png;
      if (!shot) return std::vector<bool>();
      return ink_of(b, [&](int x, int y) {
        const std::uint8_t* p = shot->at(x, y);
        return Rgb{p[0], p[1], p[2]};
      });
    };
    auto button = in_shot(u.png, c), bare = in_shot(away_png, o);
    const auto strokes = std::size_t(std::count(button.begin(), button.end(), true));
    ASSERT_GT(strokes, 20u) << u.session << "'s close button draws nothing headless";
    std::size_t differ = 0;
    auto others_bare = [&] {
      auto got = ink_of(o, [&](int x, int y) {
        std::uint32_t px = xapp.px(x, y);
        return Rgb{int(px >> 16 & 0xff), int(px >> 8 & 0xff), int(px & 0xff)};
      });
      differ = 0;
      for (std::size_t i = 0; i < got.size(); i++) differ += got[i] != bare[i];
      return got.size() == bare.size() && differ * 4 < strokes;
    };
    ASSERT_TRUE(program_shows(xapp, close_shown, pointer_on(xapp, u.name))) << "the pointer on " << u.session << " showed no close button";
    EXPECT_TRUE(eventually([&] { return xapp.grab() && close_shown() && others_bare(); }, 10s, 200ms))
        << "the pointer on " << u.session << " drew the close button of " << u.other << ": " << differ << " of "
        << strokes << " pixels differ";
  }
}

// The status bar's memory tip wraps at the widest a tip may be, and the
// program's window draws every line inside its box: the box as headless,
// above the item and clear of it.
TEST_F(ProgramXvfb, AWrappingTooltipHoldsEveryLineInItsBox) {
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  json item = desk_element(xapp, "status-metrics");
  ASSERT_TRUE(item.is_object()) << elements().dump();
  // The window is known drawn by a button whose look does not move on, as
  // the memory item's figures do.
  auto button = element(elements(), "new-shell");
  ASSERT_TRUE(button) << elements().dump();
  const fs::path ready_png = dir / "ready.png", tip_png = dir / "tip.png";
  send("shot " + ready_png.string());
  // A tip of one line first: how tall a box for one line is.
  send("hover toggle-sidebar");
  auto one_line = element(elements(), "tooltip");
  ASSERT_TRUE(one_line) << elements().dump();
  ASSERT_EQ((*one_line)["text"], "Sidebar (Ctrl+Shift+B)");
  send("hover status-metrics");
  auto tip = element(elements(), "tooltip");
  ASSERT_TRUE(tip) << elements().dump();
  ASSERT_EQ((*tip)["text"], "Memory and swap now; swap over the last ten minutes. Click for Metrics");
  Box t = box_of((*tip)["bounds"]), i = box_of(item["bounds"]);
  const int line = box_of((*one_line)["bounds"]).h;
  EXPECT_LE(t.w, 360) << "the tip is wider than a tip may be";
  EXPECT_GE(2 * t.h, 3 * line) << "the tip's box holds one line of its " << t.w << " px wide text";
  EXPECT_LT(t.y + t.h, i.y) << "the tip lies over its item";
  send("shot " + tip_png.string());
  send("quit");
  auto ready = drawn_as(xapp, ready_png, (*button)["bounds"]);
  auto tip_shown = drawn_as(xapp, tip_png, (*tip)["bounds"]);

  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  ASSERT_TRUE(program_shows(xapp, ready, nullptr)) << "the window did not draw";
  EXPECT_TRUE(program_shows(xapp, tip_shown, pointer_on(xapp, item))) << "the program's tip is not drawn as headless";
}

// Archive Project asked from a What's New tab says in the window why
// nothing is archived, as it does from a pane.
TEST_F(ProgramXvfb, ArchiveProjectFromWhatsNewSaysWhy) {
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  json button = desk_element(xapp, "new-shell");
  ASSERT_TRUE(button.is_object()) << elements().dump();
  const fs::path ready_png = dir / "ready.png", card_png = dir / "card.png";
  send("shot " + ready_png.string());
  send("action workspace::ShowWhatsNew");
  send("settle");
  send("action workspace::ArchiveProject");
  send("settle");
  auto title = element(elements(), "project-title");
  ASSERT_TRUE(title) << elements().dump();
  EXPECT_EQ(text_under(elements(), "project-title"), "Nothing to archive|");
  send("shot " + card_png.string());
  send("quit");
  auto ready = drawn_as(xapp, ready_png, button["bounds"]);
  auto card_shown = drawn_as(xapp, card_png, (*title)["bounds"]);

  xapp.tool({"xdotool", "windowfocus", "--sync", xapp.id});
  ASSERT_TRUE(program_shows(xapp, ready, nullptr)) << "the window did not draw";
  for (std::string typed : {"what's new", "archive"}) ASSERT_NO_FATAL_FAILURE(from_palette(xapp, typed));
  EXPECT_TRUE(program_shows(xapp, card_shown, nullptr)) << "Archive Project showed nothing";
}

// Archived, a run's workers leave the views: the worker's graph card and
// its window row offer no changes of a worktree kelm no longer holds for
// it, in the program's window as headless.
TEST_F(ProgramXvfb, AnArchivedRunsWorkersLeaveTheViews) {
  ASSERT_NO_FATAL_FAILURE(worker_in_worktree());
  auto archived = run({KELM_BIN, "project", "archive", "r-0123abcd", "-o", (dir / "run.varlith").string(), "--json"});
  ASSERT_TRUE(archived.ok()) << archived.out << archived.err;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& p : agent_panes())
          if (p.contains("orch")) return false;
        return true;
      },
      60s, 200ms))
      << "the agent still names the run's members: " << agent_panes().dump();
  desk_test::XvfbApp xapp{"1280x800x24"};
  ASSERT_TRUE(xapp.start(VARLITH_TERMINAL, env(), dir.string())) << "Xvfb or the app did not start";
  WorkerWindow work;
  ASSERT_NO_FATAL_FAILURE(open_worker_window_headless(xapp, work));
  send("rclick winrow-Local-work-2");
  auto els = elements();
  EXPECT_TRUE(element(els, "win-menu")) << els.dump();
  EXPECT_FALSE(element(els, "win-menu-changes")) << "the row's menu offers the archived worker's changes";
  send("key escape");
  send("action workspace::ShowAgentGraph");
  // The worker's name on its card: what else the card says (how long it
  // has been idle) moves on between the two windows.
  std::optional<json> card;
  ASSERT_TRUE(desk_until(
      [&] {
        json els = elements();
        for (auto& e : els)
          if (e.value("id", "").starts_with("graph-node-"))
            for (auto& x : els)
              if (x.value("text", "") == "helper" &&
                  x["path"].get<std::string>().starts_with(e["path"].get<std::string>()))
                card = x;
        return card.has_value();
      },
      {"advance 3000", "wait 100"}))
      << elements().dump();
  for (auto& e : elements())
    EXPECT_FALSE(e.value("id", "").starts_with("graph-card-changes-"))
        << "the graph offers the archived worker's changes";
  const fs::path graph_png = dir / "graph.png";
  send("shot " + graph_png.string());
  send("quit");
  auto card_shown = drawn_as(xapp, graph_png, (*card)["bounds"]);

  ASSERT_NO_FATAL_FAILURE(open_worker_window_in_program(xapp, work));
  EXPECT_TRUE(program_shows(xapp, card_shown, [&] { xapp.tool({"xdotool", "key", "ctrl+alt+shift+g"}); }))
      << "the program's graph draws the worker's card otherwise";
}

}  // namespace
