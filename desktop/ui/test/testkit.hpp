#pragma once
// The UI test kit: an application on the headless platform with a manual
// clock, input addressed by element id (click, hover, drag, type, keys),
// running until idle, and dumps of the element tree and of a Scene.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "desktop/ui/core/window.hpp"
#include "desktop/ui/exec/executor.hpp"
#include "desktop/ui/platform/headless.hpp"

namespace ui::test {

// A JSON string literal of s.
std::string json_quote(std::string_view s);

// A key event for a keystroke in the keymap's notation ("ctrl-shift-n",
// "escape", "a"), typing its character when no ctrl or alt is held.
KeyEvent key_event(std::string_view keystroke);

class TestApp {
 public:
  TestApp();
  ~TestApp();

  HeadlessPlatform platform;
  ManualClock clock;
  Executor exec{&platform, &clock};
  App app{platform};

  AppWindow& open(std::function<Element(AppWindow&)> render, Size size = {900, 600});
  void run_until_idle() { exec.run_until_idle(); }

  // Input at the centre of the element with that id (or global id) as the
  // last frame laid it out; each runs until idle.
  bool click(const std::string& id, AppWindow* w = nullptr, int times = 1);
  bool hover(const std::string& id, AppWindow* w = nullptr);
  bool drag(const std::string& from, const std::string& to, AppWindow* w = nullptr);
  bool scroll(const std::string& id, Point pixels, AppWindow* w = nullptr);
  void key(std::string_view keystroke, AppWindow* w = nullptr);
  void type(std::string_view text, AppWindow* w = nullptr);
  bool focus(const std::string& id, AppWindow* w = nullptr);
  void move_to(Point p, AppWindow* w = nullptr);
  void release(Point p, AppWindow* w = nullptr);
  void press(Point p, AppWindow* w = nullptr);
  // The input method composing (caret at the end) and committing.
  void ime_preedit(std::string_view text, AppWindow* w = nullptr);
  void ime_commit(std::string_view text, AppWindow* w = nullptr);
  // Files from another program dropped at the element's centre; whether
  // an element took them.
  bool drop_paths(const std::string& id, std::vector<std::string> paths, AppWindow* w = nullptr);
  // The platform's clipboard as text, and text put there by another program.
  std::string clipboard_text(Selection which = Selection::clipboard) const;
  void set_clipboard_text(std::string text, Selection which = Selection::clipboard);

  // {"elements":[{"id","path","bounds":[x,y,w,h],"text","hovered"}…]}
  static std::string dump_tree(const AppWindow& w);
  // One line per primitive: kind, bounds and colour.
  static std::string dump_scene(const Scene& s);
  // The boxes (filled or bordered quads) the window draws that meet the
  // element's bounds, the smallest first: a field drawn as one box has its
  // own there, then what holds it, and no frame of its own around it or
  // cutting across it.
  static std::vector<Rect> boxes_meeting(AppWindow& w, const std::string& id);
  // The window drawn offscreen by the renderer (lavapipe in tests) into a PNG file.
  static kelm::Result<void> shot(AppWindow& w, const std::string& file);

 private:
  size_t index_of(AppWindow* w);
  AppWindow* pick(AppWindow* w) { return w ? w : windows_.at(0); }
  std::optional<Point> centre(const std::string& id, AppWindow* w);
  std::vector<AppWindow*> windows_;
};

// A benchmark's own VARLITH_HOME under the temporary folder, named after the
// benchmark and removed again when the run ends.
struct PrivateHome {
  std::string path;
  explicit PrivateHome(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (::mkdtemp(t.data())) path = t, ::setenv("VARLITH_HOME", t.c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
};

}  // namespace ui::test
