// kit-gallery's input page in a window on an Xvfb of the test's own, used
// as other programs use it: typed into by xdotool, its clipboard read and
// written by xclip, files dropped on it by an XDND source, and its file
// chooser answered by a portal on a private session bus.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/session_bus.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

using ui::testing::Clock;
using Env = std::map<std::string, std::optional<std::string>>;

Clock::time_point deadline() { return Clock::now() + std::chrono::seconds(60); }

// Whether the program ended by the deadline; it stays to be reaped.
bool ends(const kelm::Process& p, Clock::time_point end) {
  for (;; usleep(20 * 1000)) {
    siginfo_t info{};
    if (waitid(P_PID, id_t(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid()) return true;
    if (Clock::now() >= end) return false;
  }
}

class InputWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
    const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    env = {{"VK_ICD_FILENAMES", icd}, {"VK_DRIVER_FILES", icd}, {"DISPLAY", xvfb.display()},
           {"WAYLAND_DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
           {"XMODIFIERS", std::nullopt}, {"LC_ALL", "C.UTF-8"}};
  }
  void TearDown() override {
    if (!g) return;
    g->close_input();
    std::string rest;
    while (auto l = out->next(deadline())) rest += *l + "\n";
    int status = g->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << rest;
  }
  void start(Env extra = {}) {
    for (auto& [k, v] : extra) env[k] = v;
    auto p = kelm::start({.argv = {KIT_GALLERY_BIN, "--window", "input"}, .env = env, .death_signal = SIGKILL, .pipe_input = true});
    ASSERT_TRUE(p) << p.error().message();
    g = std::move(*p);
    out.emplace(g->output_fd());
    window = tool({"xdotool", "search", "--sync", "--classname", "io.varlith.kit-gallery"});
    window = window.substr(0, window.find('\n'));
    tool({"xdotool", "windowfocus", "--sync", window});
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(g->input_fd(), l.data(), l.size()), ssize_t(l.size()));
  }
  std::string tool(std::vector<std::string> argv, std::string input = {}) {
    auto r = kelm::run({.argv = std::move(argv), .env = env, .timeout = std::chrono::seconds(60), .max_output = 8 << 20,
                        .input = std::move(input)});
    EXPECT_TRUE(r && r->ok()) << (r ? kelm::describe_failure(*r) + " " + r->err : r.error().message());
    return r ? r->out : std::string();
  }
  // The next line holding want; the lines read meanwhile are kept in seen.
  std::string expect(const std::string& want) {
    std::string got;
    EXPECT_TRUE(out->until(want, deadline(), &got)) << "waiting for " << want << " after\n" << got;
    if (got.empty()) return got;
    got.pop_back();
    return got.substr(got.rfind('\n') + 1);
  }
  // The bounds of an element, from the page's own dump (the window is at 0,0).
  std::array<float, 4> bounds(const std::string& id) {
    send("dump");
    auto dump = nlohmann::json::parse(expect("{\"elements\":"));
    for (auto& e : dump["elements"])
      if (e["id"] == id) return e["bounds"].get<std::array<float, 4>>();
    ADD_FAILURE() << id << " is not on the page";
    return {};
  }
  std::array<int, 2> centre(const std::string& id) {
    auto b = bounds(id);
    return {int(b[0] + b[2] / 2), int(b[1] + b[3] / 2)};
  }
  void click(const std::string& id) {
    auto c = centre(id);
    tool({"xdotool", "mousemove", "--sync", std::to_string(c[0]), std::to_string(c[1]), "click", "1"});
  }
  // The text of an input as the page reports it.
  std::string text(const std::string& id) {
    send("text " + id);
    return nlohmann::json::parse(expect("{\"text\":\"" + id + "\""))["value"];
  }

  ui::testing::Xvfb xvfb;
  desk_test::SessionBus bus;
  Env env;
  std::optional<kelm::Process> g;
  std::optional<ui::testing::Lines> out;
  std::string window;
};

TEST_F(InputWindow, TypedKeysDeadKeysEnterAndFocus) {
  start();
  click("name");
  expect(R"({"input":"name","event":"focus"})");
  // A keymap holding é and ö (and dead keys): xdotool types them with their
  // keys instead of remapping a spare key for each, a change every client
  // reads only after the key may already have come.
  tool({"setxkbmap", "us", "intl"});
  tool({"xdotool", "type", "h\xc3\xa9llo w\xc3\xb6rld"});
  expect("{\"input\":\"name\",\"event\":\"change\",\"text\":\"h\xc3\xa9llo w\xc3\xb6rld\"}");
  tool({"xdotool", "key", "dead_acute", "e"});
  expect("{\"input\":\"name\",\"event\":\"change\",\"text\":\"h\xc3\xa9llo w\xc3\xb6rld\xc3\xa9\"}");
  tool({"xdotool", "key", "Return"});
  expect(R"({"input":"name","event":"enter","secondary":false})");
  tool({"xdotool", "key", "shift+Return"});
  expect(R"({"input":"name","event":"enter","secondary":true})");
  click("notes");
  expect(R"({"input":"name","event":"blur"})");
  expect(R"({"input":"notes","event":"focus"})");
}

TEST_F(InputWindow, ClipboardBothWaysPastTheRequestSize) {
  start();
  click("name");
  send("type copied text");
  expect(R"("text":"copied text"})");
  tool({"xdotool", "key", "ctrl+a", "ctrl+c"});
  // Each copy takes a moment to reach the server: ask until it is there.
  // xclip -o fails while the clipboard has no owner yet.
  auto paste_out = [&] {
    auto r = kelm::run({.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = env, .timeout = std::chrono::seconds(30),
                        .max_output = 8 << 20});
    return r && r->ok() ? r->out : std::string();
  };
  std::string got;
  for (auto end = deadline(); Clock::now() < end && got != "copied text"; usleep(50 * 1000)) got = paste_out();
  EXPECT_EQ(got, "copied text");

  // Another program owns the clipboard with data (xclip stays until it
  // loses it); once xclip -o reads it back, it is there.
  std::vector<kelm::Process> owners;
  auto own = [&](const std::string& data, const std::string& target) {
    auto p = kelm::start({.argv = {"xclip", "-quiet", "-i", "-selection", "clipboard", "-t", target}, .env = env,
                          .death_signal = SIGKILL, .pipe_input = true});
    ASSERT_TRUE(p);
    ASSERT_EQ(write(p->input_fd(), data.data(), data.size()), ssize_t(data.size()));
    p->close_input();
    owners.push_back(std::move(*p));
    std::string back;
    for (auto end = deadline(); Clock::now() < end && back != data; usleep(50 * 1000)) {
      auto r = kelm::run({.argv = {"xclip", "-o", "-selection", "clipboard", "-t", target}, .env = env,
                          .timeout = std::chrono::seconds(10), .max_output = 8 << 20});
      back = r && r->ok() ? r->out : "";
    }
    ASSERT_EQ(back.size(), data.size());
  };
  own("a\r\nb\x1b" "c", "UTF8_STRING");
  click("notes");
  tool({"xdotool", "key", "ctrl+v"});
  expect(R"({"input":"notes","event":"change","text":"a\u000abc"})");

  // A text past the request size comes in pieces (INCR), and goes out so.
  std::string big;
  for (int i = 0; big.size() < (1u << 20); i++) big += "line " + std::to_string(i) + " of a long text\n";
  big.resize(1u << 20);
  own(big, "UTF8_STRING");
  tool({"xdotool", "key", "ctrl+a", "ctrl+v"});
  std::string line = expect(R"({"input":"notes","event":"change")");
  EXPECT_EQ(nlohmann::json::parse(line)["text"].get<std::string>().size(), big.size());
  EXPECT_EQ(text("notes"), big);
  tool({"xdotool", "key", "ctrl+a", "ctrl+c"});
  // The xclip that owns the same text answers until the copy is handled:
  // the window holds the clipboard once that owner lost it and went.
  ASSERT_TRUE(ends(owners.back(), deadline()));
  for (auto end = deadline(); Clock::now() < end && got.size() != big.size(); usleep(50 * 1000)) got = paste_out();
  EXPECT_TRUE(got == big) << got.size();

  // A picture, as one entry of its format and size.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(300000, 'p');
  own(png, "image/png");
  send("clipboard");
  expect(R"({"clipboard":[{"picture":"png","bytes":)" + std::to_string(png.size()) + "}]}");
}

TEST_F(InputWindow, FilesDropOnlyWhereTheyAreTaken) {
  start();
  auto drag = [&](const std::string& id) {
    auto c = centre(id);
    return tool({KIT_XDND_SEND_BIN, window, std::to_string(c[0]), std::to_string(c[1]), "file:///tmp/a%20b.txt",
                 "file://localhost/tmp/c", "http://x/y", "file://otherhost/z"});
  };
  std::string zone = drag("drop-zone");
  EXPECT_NE(zone.find(R"({"status":{"accept":true}})"), std::string::npos) << zone;
  EXPECT_NE(zone.find(R"({"finished":{"accepted":true}})"), std::string::npos) << zone;
  expect(R"({"drop":"drop-zone","paths":["/tmp/a b.txt","/tmp/c"]})");
  std::string name = drag("name");
  EXPECT_EQ(name, "{\"status\":{\"accept\":false}}\n");
  // A source that drops and never hands its list over: the drop ends
  // refused after its 5 s, and nothing is delivered.
  auto c = centre("drop-zone");
  auto start = Clock::now();
  std::string hung = tool({KIT_XDND_SEND_BIN, "--no-data", window, std::to_string(c[0]), std::to_string(c[1]), "file:///tmp/x"});
  EXPECT_EQ(hung, "{\"status\":{\"accept\":true}}\n{\"finished\":{\"accepted\":false}}\n");
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(5));
  send("text name");
  std::string seen;
  EXPECT_TRUE(out->until(R"({"text":"name")", deadline(), &seen));
  EXPECT_EQ(seen.find("drop"), std::string::npos) << seen;
}

TEST_F(InputWindow, FileChooserThroughThePortal) {
  start();
  auto portal = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KIT_FAKE_PORTAL_BIN);
    auto p = kelm::start({.argv = std::move(args), .env = env, .death_signal = SIGKILL});
    EXPECT_TRUE(p);
    auto lines = std::make_unique<ui::testing::Lines>(p->output_fd());
    EXPECT_TRUE(lines->until(R"({"ready":true})", deadline()));
    return std::pair{std::move(*p), std::move(lines)};
  };
  {
    auto [p, log] = portal({"file:///tmp/one.txt", "file:///tmp/two%20words", "https://example.invalid/x"});
    click("pick-files");
    expect(R"({"picked":["/tmp/one.txt","/tmp/two words"]})");
    auto call = log->next(deadline());
    ASSERT_TRUE(call);
    auto j = nlohmann::json::parse(*call);
    EXPECT_EQ(j["method"], "OpenFile");
    EXPECT_EQ(j["title"], "Import");
    EXPECT_EQ(j["options"]["accept_label"], "Import");
    EXPECT_EQ(j["options"]["multiple"], true);
    EXPECT_EQ(j["options"]["directory"], false);
    EXPECT_EQ(j["options"]["modal"], true);
    EXPECT_TRUE(j["parent_window"].get<std::string>().starts_with("x11:")) << *call;
    EXPECT_EQ(j["parent_window"].get<std::string>(), "x11:" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%lx", std::stoul(window));
      return std::string(hex);
    }());

    click("save-as");
    expect(R"({"picked":["/tmp/one.txt","/tmp/two words"]})");
    call = log->next(deadline());
    ASSERT_TRUE(call);
    j = nlohmann::json::parse(*call);
    EXPECT_EQ(j["method"], "SaveFile");
    EXPECT_EQ(j["options"]["current_name"], "notes.txt");
    p.kill(SIGTERM);
    p.wait();
  }
  {
    auto [p, log] = portal({"--cancel"});
    click("pick-folder");
    expect(R"({"picked":null})");
    auto j = nlohmann::json::parse(log->next(deadline()).value_or("{}"));
    EXPECT_EQ(j["options"]["directory"], true);
    p.kill(SIGTERM);
    p.wait();
  }
  click("pick-files");
  EXPECT_NE(expect(R"({"pick_error":)").find(R"({"pick_error":"no file chooser: )"), std::string::npos);
}

// An input method server of the test's own, serving once it says so.
std::pair<kelm::Process, std::unique_ptr<ui::testing::Lines>> input_method(const Env& env, std::vector<std::string> args = {}) {
  args.insert(args.begin(), KIT_FAKE_XIM_BIN);
  auto p = kelm::start({.argv = std::move(args), .env = env, .death_signal = SIGKILL});
  EXPECT_TRUE(p);
  auto lines = std::make_unique<ui::testing::Lines>(p->output_fd());
  EXPECT_TRUE(lines->until(R"({"ready":true})", deadline()));
  return {std::move(*p), std::move(lines)};
}

TEST_F(InputWindow, InputMethodComposesOnTheSpot) {
  auto [xim, log] = input_method(env);
  start({{"XMODIFIERS", "@im=kittest"}});
  click("name");
  expect(R"({"input":"name","event":"focus"})");
  tool({"xdotool", "key", "k", "a"});
  if (expect(R"({"preedit":"ka"})") != R"({"preedit":"ka"})") {
    std::string rest;
    while (auto l = log->next(Clock::now() + std::chrono::seconds(1))) rest += *l + "\n";
    ADD_FAILURE() << rest;
  }
  tool({"xdotool", "key", "space"});
  expect("{\"input\":\"name\",\"event\":\"change\",\"text\":\"\xe3\x81\x8b\"}");
  EXPECT_EQ(text("name"), "\xe3\x81\x8b");
  // The candidate window's spot, at the caret inside the input.
  auto b = bounds("name");
  bool inside = false;
  std::string spots;
  while (!inside) {
    auto l = log->next(Clock::now() + std::chrono::seconds(10));
    if (!l) break;
    spots += *l + "\n";
    auto at = nlohmann::json::parse(*l)["spot"];
    float x = at[0], y = at[1];
    inside = x >= b[0] && x <= b[0] + b[2] && y >= b[1] && y <= b[1] + b[3];
  }
  EXPECT_TRUE(inside) << spots;
  // Keys it gives back are typed as without it.
  tool({"xdotool", "key", "b"});
  expect("{\"input\":\"name\",\"event\":\"change\",\"text\":\"\xe3\x81\x8b" "b\"}");
}

TEST_F(InputWindow, ASilentInputMethodIsLeftBehind) {
  auto [xim, log] = input_method(env, {"--silent"});
  start({{"XMODIFIERS", "@im=kittest"}});
  click("name");
  expect(R"({"input":"name","event":"focus"})");
  tool({"xdotool", "key", "x", "y"});
  expect(R"({"input":"name","event":"change","text":"xy"})");
  tool({"xdotool", "key", "z"});
  expect(R"({"input":"name","event":"change","text":"xyz"})");
}

}  // namespace
