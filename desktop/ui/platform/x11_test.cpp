// The X11 back end against a real X server: window properties as other
// clients read them, and input typed and clicked by xdotool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <deque>

#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/platform/xvfb_fixture.hpp"

namespace ui {
namespace {

using testing::Clock;

// Turns callbacks into short lines of text for wait_for() to match in order. Frames are counted
// apart, so drawing does not fill the log.
struct Events : WindowHandler {
  int frames = 0;
  std::deque<std::string> log;
  void on_frame() override { frames++; }
  void on_key(const KeyEvent& e) override {
    // Releases are not logged, so one key press gives one line.
    if (!e.down) return;
    std::string mods;
    for (auto& m : modifier_names(e.mods)) mods += m + "+";
    // Gives lines such as "key control+c []": modifiers, key name, then the typed text in
    // brackets, empty when the key types none.
    log.push_back("key " + mods + e.key + " [" + e.text + "]");
  }
  void on_pointer(const PointerEvent& e) override {
    // Indexed by e.kind, so the order must follow the enum's. Enter and leave are named here but
    // not logged.
    static const char* kinds[] = {"down", "up", "move", "enter", "leave"};
    if (e.kind == PointerEvent::down || e.kind == PointerEvent::up)
      log.push_back(std::string(kinds[e.kind]) + " " + std::to_string(int(e.button)) + " at " +
                    std::to_string(int(e.position.x)) + "," + std::to_string(int(e.position.y)));
    else if (e.kind == PointerEvent::move)
      log.push_back("move " + std::to_string(int(e.position.x)) + "," + std::to_string(int(e.position.y)));
  }
  void on_scroll(const ScrollEvent& e) override {
    // Casting cuts towards zero: a scroll of half a line would log as 0.
    log.push_back("scroll " + std::to_string(int(e.lines.x)) + "," + std::to_string(int(e.lines.y)));
  }
  void on_resize(Size s, float) override { log.push_back("resize " + std::to_string(int(s.w)) + "x" + std::to_string(int(s.h))); }
  void on_state_changed() override { log.push_back("state"); }
  void on_visibility(bool visible) override { log.push_back(visible ? "shown" : "hidden"); }
};

class X11 : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use platform without
  // checking it.
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    // Compose sequences come from the locale's table; this one has them.
    setenv("LC_ALL", "C.UTF-8", 1);
    auto p = Platform::x11(xvfb.display());
    ASSERT_TRUE(p) << p.error().message();
    platform = std::move(*p);
  }
  // Dispatches until a logged event contains want.
  bool wait_for(const std::string& want) {
    // Generous, since a match returns at once; the full time passes only when the event does not
    // come.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      // Drains what is already logged before polling. Lines are consumed up to and including the
      // match, so a later wait cannot be met by an earlier event, and waits must follow the order
      // of events. The skipped lines stay in seen for failure messages.
      while (!events.log.empty()) {
        std::string e = events.log.front();
        events.log.pop_front();
        seen += e + "\n";
        // A substring match: "move 120,80" would also accept "move 120,800".
        if (e.find(want) != std::string::npos) return true;
      }
      pollfd p{platform->fd(), POLLIN, 0};
      // The short timeout lets the loop check its deadline, and dispatch() runs even when nothing
      // arrived on the descriptor.
      poll(&p, 1, 100);
      platform->dispatch();
    }
    return false;
  }
  // Runs a program to its end and returns its output. A failure is recorded but does not stop the
  // test, so callers check output they depend on. Nothing is dispatched meanwhile: events caused
  // by the tool wait for the next dispatch().
  std::string tool(std::vector<std::string> argv) {
    auto r = kelm::run({.argv = std::move(argv), .env = {{"DISPLAY", xvfb.display()}}, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r && r->ok()) << (r ? kelm::describe_failure(*r) + " " + r->err : r.error().message());
    return r ? r->out : std::string();
  }

  // Declared before platform, so it is destroyed after it and the display outlasts its client.
  testing::Xvfb xvfb;
  std::unique_ptr<Platform> platform;
  Events events;
  std::string seen;
};

TEST_F(X11, WindowPropertiesDisplaysAndInput) {
  auto displays = platform->displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_TRUE(displays[0].primary);
  EXPECT_FLOAT_EQ(displays[0].bounds.w, 1024);
  EXPECT_FLOAT_EQ(displays[0].bounds.h, 768);

  // Asks for 300x200 with a minimum of 640x400, so the bounds check below shows the minimum
  // winning.
  auto w = platform->open_window({"first", "io.varlith.x11test", {0, 0, 300, 200}, {640, 400}}, events);
  ASSERT_TRUE(w) << w.error().message();
  (*w)->set_title("Varlith ✓");
  (*w)->set_cursor(CursorShape::ibeam);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (events.frames == 0 && Clock::now() < deadline) platform->dispatch();
  // Several dispatches may have run, yet a window that nothing changed draws once.
  EXPECT_EQ(events.frames, 1);
  EXPECT_FLOAT_EQ((*w)->bounds().w, 640);  // raised to the minimum size

  std::string id = tool({"xdotool", "search", "--classname", "io.varlith.x11test"});
  // The search prints one id per line; the first is used.
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  // Reads the properties through the server, as a window manager would see them, not through our
  // own getters.
  std::string props = tool({"xprop", "-id", id, "WM_CLASS", "_NET_WM_NAME", "WM_NORMAL_HINTS", "WM_PROTOCOLS"});
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"io.varlith.x11test\", \"io.varlith.x11test\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Varlith ✓\""), std::string::npos) << props;
  EXPECT_NE(props.find("minimum size: 640 by 400"), std::string::npos) << props;
  EXPECT_NE(props.find("WM_DELETE_WINDOW"), std::string::npos) << props;

  // Typed keys go to the focused window, and --sync waits until the focus has moved.
  tool({"xdotool", "windowfocus", "--sync", id});
  // These are screen coordinates; with the window opened at 0,0 the same numbers come back as
  // window positions.
  tool({"xdotool", "mousemove", "120", "80"});
  EXPECT_TRUE(wait_for("move 120,80")) << seen;
  // X counts buttons from 1, our events from 0: the left button 1 logs as 0, the right button 3
  // below as 2.
  tool({"xdotool", "click", "1"});
  EXPECT_TRUE(wait_for("down 0 at 120,80")) << seen;
  EXPECT_TRUE(wait_for("up 0 at 120,80")) << seen;
  tool({"xdotool", "click", "3"});
  EXPECT_TRUE(wait_for("down 2 at 120,80")) << seen;
  // X reports the wheel as buttons. Button 5, wheel down, must arrive as a scroll of -1 line, and
  // button 6, wheel left, as +1 across.
  tool({"xdotool", "click", "5"});
  EXPECT_TRUE(wait_for("scroll 0,-1")) << seen;
  tool({"xdotool", "click", "6"});
  EXPECT_TRUE(wait_for("scroll 1,0")) << seen;
  // With control held the key still has a name but types no text.
  tool({"xdotool", "key", "ctrl+c"});
  EXPECT_TRUE(wait_for("key control+c []")) << seen;
  // Three presses in one call; the waits below follow the same order, as each consumes the log up
  // to its match. Shift+1 is named by the character it gives, "!".
  tool({"xdotool", "key", "Return", "shift+1", "F5"});
  EXPECT_TRUE(wait_for("key enter []")) << seen;
  EXPECT_TRUE(wait_for("key shift+! [!]")) << seen;
  EXPECT_TRUE(wait_for("key f5 []")) << seen;
  // A new server keymap (one with dead keys) is read again; a dead key and
  // a letter then compose one character.
  tool({"setxkbmap", "us", "intl"});
  tool({"xdotool", "key", "dead_acute", "e"});
  // The bytes are é in UTF-8. The match is on the text part, so the key's name does not matter
  // here.
  EXPECT_TRUE(wait_for("[\xc3\xa9]")) << seen;
  // Taken before the resize, so the count below can grow only by later draws.
  int before = events.frames;
  tool({"xdotool", "windowsize", id, "700", "500"});
  EXPECT_TRUE(wait_for("resize 700x500")) << seen;
  EXPECT_GT(events.frames, before);  // a resize draws again
}

// The window manager's state, as another client (the manager) sets it: the
// maximized flag, and the restore bounds kept through a maximized size.
TEST_F(X11, MaximizedStateAndRestoreBounds) {
  auto w = platform->open_window({"state", "io.varlith.x11state", {0, 0, 700, 500}, {640, 400}}, events);
  ASSERT_TRUE(w) << w.error().message();
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (events.frames == 0 && Clock::now() < deadline) platform->dispatch();
  std::string id = tool({"xdotool", "search", "--classname", "io.varlith.x11state"});
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE((*w)->bounds_state().maximized);
  // Set as a window manager sets it, from a connection of its own.
  auto set_state = [&](const std::string& names) {
    // A separate client, so the change reaches our window through the server as a property event.
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    auto intern = [&](const std::string& n) {
      auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(n.size()), n.c_str()), nullptr);
      xcb_atom_t a = r ? r->atom : 0;
      std::free(r);
      return a;
    };
    std::vector<xcb_atom_t> atoms;
    // Splits at commas: "A,B" gives "A" for 0 to 1 and "B" for 2 to 3, then at is 4 and the loop
    // ends. An empty string gives no atoms, and the property is deleted instead.
    for (std::size_t at = 0; at < names.size();) {
      // Without a further comma find() returns npos, which min() turns into the end of the string.
      std::size_t end = std::min(names.find(',', at), names.size());
      atoms.push_back(intern(names.substr(at, end - at)));
      at = end + 1;
    }
    // xdotool prints window ids in decimal, which stoul reads by default.
    xcb_window_t win = xcb_window_t(std::stoul(id));
    if (atoms.empty()) xcb_delete_property(c, win, intern("_NET_WM_STATE"));
    else
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, intern("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                          uint32_t(atoms.size()), atoms.data());
    // A round trip first: a connection closed at once may lose what it sent.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  };
  struct Case {
    std::string atoms;
    bool maximized;
  };
  // One way only is a tiled half; full screen reads as not maximized.
  for (auto& c : std::vector<Case>{{"_NET_WM_STATE_MAXIMIZED_VERT,_NET_WM_STATE_MAXIMIZED_HORZ", true},
                                   {"_NET_WM_STATE_MAXIMIZED_VERT", false},
                                   {"_NET_WM_STATE_MAXIMIZED_HORZ,_NET_WM_STATE_MAXIMIZED_VERT", true},
                                   {"_NET_WM_STATE_MAXIMIZED_VERT,_NET_WM_STATE_MAXIMIZED_HORZ,_NET_WM_STATE_FULLSCREEN", false},
                                   {"_NET_WM_STATE_MAXIMIZED_HORZ,_NET_WM_STATE_MAXIMIZED_VERT", true}}) {
    // The expected flag flips from one case to the next, so each step is a real change that has to
    // log "state". The last case leaves the window maximized for the size checks that follow.
    set_state(c.atoms);
    EXPECT_TRUE(wait_for("state")) << c.atoms << seen;
    EXPECT_EQ((*w)->bounds_state().maximized, c.maximized) << c.atoms;
  }
  // The manager's maximized size is not taken for the restore bounds.
  tool({"xdotool", "windowsize", id, "1024", "768"});
  EXPECT_TRUE(wait_for("resize 1024x768")) << seen;
  // The current bounds follow the new size while the restore bounds keep the 700x500 from before.
  EXPECT_FLOAT_EQ((*w)->bounds().w, 1024);
  EXPECT_FLOAT_EQ((*w)->bounds_state().restore.w, 700);
  EXPECT_FLOAT_EQ((*w)->bounds_state().restore.h, 500);
  // Removes the property: with no state set, the next size is an ordinary one and becomes the
  // restore size.
  set_state("");
  EXPECT_TRUE(wait_for("state")) << seen;
  EXPECT_FALSE((*w)->bounds_state().maximized);
  tool({"xdotool", "windowsize", id, "800", "600"});
  EXPECT_TRUE(wait_for("resize 800x600")) << seen;
  EXPECT_FLOAT_EQ((*w)->bounds_state().restore.w, 800);
}

TEST_F(X11, UnmappedOrMinimisedTheWindowIsHiddenAndShownAgainItDraws) {
  auto w = platform->open_window({"seen", "io.varlith.x11seen", {0, 0, 400, 300}, {200, 200}}, events);
  ASSERT_TRUE(w) << w.error().message();
  // Waits for the first "shown", so the later waits match the changes made here and not the
  // opening.
  ASSERT_TRUE(wait_for("shown")) << seen;
  EXPECT_TRUE((*w)->visible());
  std::string id = tool({"xdotool", "search", "--sync", "--classname", "io.varlith.x11seen"});
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  tool({"xdotool", "windowunmap", id});
  ASSERT_TRUE(wait_for("hidden")) << seen;
  EXPECT_FALSE((*w)->visible());
  // Counted while hidden, so the increase checked below comes from being shown again.
  int frames = events.frames;
  tool({"xdotool", "windowmap", id});
  ASSERT_TRUE(wait_for("shown")) << seen;
  EXPECT_TRUE((*w)->visible());
  // One more turn, as the frame may follow the visibility callback rather than precede it.
  platform->dispatch();
  EXPECT_GT(events.frames, frames);
  // Minimised by a window manager: mapped, but _NET_WM_STATE_HIDDEN.
  tool({"xprop", "-id", id, "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"});
  ASSERT_TRUE(wait_for("hidden")) << seen;
  EXPECT_FALSE((*w)->visible());
  // The window stayed mapped all along, so dropping the flag alone must show it again.
  tool({"xprop", "-id", id, "-remove", "_NET_WM_STATE"});
  ASSERT_TRUE(wait_for("shown")) << seen;
  EXPECT_TRUE((*w)->visible());
}

// A copy handled after another program took the clipboard carries an older
// time than the server's last change: the server keeps the other owner, and
// so does every read; a later copy takes it.
TEST_F(X11, ALateCopyLeavesTheClipboardToItsNewerOwner) {
  auto w = platform->open_window({"late", "io.varlith.x11late", {0, 0, 300, 200}, {640, 400}}, events);
  ASSERT_TRUE(w) << w.error().message();
  std::string id = tool({"xdotool", "search", "--sync", "--classname", "io.varlith.x11late"});
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  tool({"xdotool", "windowfocus", "--sync", id});
  // Starts a read and dispatches until its callback has run. A timeout, a failure, no entries and
  // a first entry without text all give "(nothing)", which no expected text equals.
  auto read = [&] {
    std::optional<kelm::Result<std::vector<ClipboardItem>>> got;
    platform->read_clipboard(Selection::clipboard, [&](kelm::Result<std::vector<ClipboardItem>> r) { got = std::move(r); });
    for (auto deadline = Clock::now() + std::chrono::seconds(60); !got && Clock::now() < deadline;) {
      pollfd p{platform->fd(), POLLIN, 0};
      poll(&p, 1, 100);
      platform->dispatch();
    }
    if (!got || !*got || (*got)->empty() || !(*got)->front().text) return std::string("(nothing)");
    return *(*got)->front().text;
  };
  auto env = kelm::RunOptions{}.env;
  env["DISPLAY"] = xvfb.display();
  // Gives the platform an event time from before xclip claims the clipboard, which the first copy
  // below then carries.
  tool({"xdotool", "key", "a"});
  ASSERT_TRUE(wait_for("key a [a]")) << seen;

  // With -quiet xclip stays in the foreground, so the process started here is the owner itself and
  // its exit can be watched.
  auto p = kelm::start({.argv = {"xclip", "-quiet", "-i", "-selection", "clipboard"}, .env = env, .death_signal = SIGKILL,
                        .pipe_input = true});
  ASSERT_TRUE(p);
  ASSERT_EQ(write(p->input_fd(), "theirs", 6), 6);
  // xclip reads to the end of its input before it takes the clipboard, so the pipe has to be
  // closed.
  p->close_input();
  std::string back;
  // Asks until the text comes back, which proves that xclip owns the clipboard before our late
  // copy.
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end && back != "theirs"; usleep(50 * 1000)) {
    auto r = kelm::run({.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = env, .timeout = std::chrono::seconds(10)});
    back = r && r->ok() ? r->out : "";
  }
  ASSERT_EQ(back, "theirs");

  // The last event the window saw is the key from before xclip took it.
  platform->write_clipboard(Selection::clipboard, {{std::string("ours"), std::nullopt}});
  // Had our copy been kept regardless of the server, read() would answer from our own entries with
  // "ours".
  EXPECT_EQ(read(), "theirs");

  // A key pressed after xclip's claim carries a newer time, so the same copy now succeeds.
  tool({"xdotool", "key", "b"});
  ASSERT_TRUE(wait_for("key b [b]")) << seen;
  platform->write_clipboard(Selection::clipboard, {{std::string("ours"), std::nullopt}});
  EXPECT_EQ(read(), "ours");
  // The server moved it: xclip stays only until it loses the clipboard.
  bool gone = false;
  for (auto end = Clock::now() + std::chrono::seconds(60); !gone && Clock::now() < end;) {
    siginfo_t info{};
    // WNOHANG returns at once, with si_pid 0 while the process still runs, so the pid is compared
    // too. WNOWAIT leaves the exit status uncollected for the object that started the process.
    gone = waitid(P_PID, id_t(p->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p->pid();
    pollfd f{platform->fd(), POLLIN, 0};
    poll(&f, 1, 20);
    platform->dispatch();
  }
  EXPECT_TRUE(gone);
}

// Another program's clipboard that never answers, or answers with more text
// than a clipboard may hold: each read ends with its failure, nothing taken.
TEST_F(X11, ClipboardReadsGiveUpOnSilentAndOversizedOwners) {
  // Returns the optional itself, so that a callback that did not come (empty) can be told from a
  // read that ended with a failure (set, holding an error).
  auto read = [&] {
    std::optional<kelm::Result<std::vector<ClipboardItem>>> got;
    platform->read_clipboard(Selection::clipboard, [&](kelm::Result<std::vector<ClipboardItem>> r) { got = std::move(r); });
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!got && Clock::now() < deadline) {
      pollfd p{platform->fd(), POLLIN, 0};
      poll(&p, 1, 100);
      platform->dispatch();
    }
    return got;
  };
  {
    // An owner on a connection of its own that takes the selection and
    // then says nothing.
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    // Owning a selection takes a window but not a visible one, so it is left unmapped.
    xcb_create_window(c, 0, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    xcb_set_selection_owner(c, w, a->atom, XCB_CURRENT_TIME);
    std::free(a);
    // Requests are buffered; without the flush the claim might not reach the server before the
    // read.
    xcb_flush(c);
    auto start = Clock::now();
    auto r = read();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "cannot read the clipboard: the selection's owner did not answer in time");
    // The first fetch, for the target list, gets the full read_timeout of two seconds before it
    // fails. Without a target list no further fetch follows.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
    // Closing the connection destroys the window and with it the ownership, so the next block
    // starts without a silent owner.
    xcb_disconnect(c);
  }
  {
    // One byte past the limit, the smallest text that must be refused.
    std::string big(clipboard_text_limit + 1, 'x');
    auto p = kelm::start({.argv = {"xclip", "-quiet", "-i", "-selection", "clipboard"}, .env = {{"DISPLAY", xvfb.display()}},
                          .death_signal = SIGKILL, .pipe_input = true});
    ASSERT_TRUE(p);
    ASSERT_EQ(write(p->input_fd(), big.data(), big.size()), ssize_t(big.size()));
    p->close_input();
    // xclip owns it once it read all of its input.
    for (int i = 0; i < 600; i++) {
      auto t = kelm::run({.argv = {"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, .env = {{"DISPLAY", xvfb.display()}}});
      if (t && t->ok() && t->out.find("UTF8_STRING") != std::string::npos) break;
      usleep(50 * 1000);
    }
    auto r = read();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    // The same message comes from a reply in one piece and from INCR pieces, so the check does not
    // depend on how xclip sends the text.
    EXPECT_EQ(r->error().message(), "cannot read the clipboard: the selection's owner sent too much");
  }
}

}  // namespace
}  // namespace ui
