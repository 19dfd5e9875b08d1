#pragma once
// A window system without a server, for tests: windows exist only as
// objects, input is injected, and frames run when dispatch() is called.

#include <vector>

#include "desktop/ui/platform/platform.hpp"

namespace ui {

class HeadlessPlatform final : public Platform {
 public:
  explicit HeadlessPlatform(std::vector<Display> displays = {{1, "headless", {0, 0, 1920, 1080}, 1, true}});

  std::vector<Display> displays() override { return displays_; }
  kelm::Result<std::unique_ptr<Window>> open_window(const WindowOptions& options, WindowHandler& handler) override;
  int fd() const override { return -1; }
  void dispatch() override;

  // Input for the window opened n-th (0 first), delivered at the next dispatch().
  void send_key(size_t window, const KeyEvent& e);
  void send_pointer(size_t window, const PointerEvent& e);
  void send_scroll(size_t window, const ScrollEvent& e);
  void resize(size_t window, Size size);
  // Moves and sizes window n as its window manager would.
  void set_bounds(size_t window, Rect bounds);
  void request_close(size_t window);
  // Window n hidden (minimised) or shown again, as its window manager would.
  void set_visible(size_t window, bool on);
  // The input method composing or committing in window n.
  void ime_preedit(size_t window, const std::string& text, size_t caret);
  void ime_commit(size_t window, const std::string& text);
  // Files dragged over p and dropped there; whether the window took them.
  void drop_paths(size_t window, Point p, std::vector<std::string> paths, std::function<void(bool)> done = {});
  // Where window n last put the input method's spot.
  std::optional<Rect> ime_spot(size_t window) const;

  // An in-memory clipboard and primary selection, answered at the next dispatch().
  void write_clipboard(Selection which, std::vector<ClipboardItem> items) override;
  void read_clipboard(Selection which, std::function<void(kelm::Result<std::vector<ClipboardItem>>)> done) override;
  const std::vector<ClipboardItem>& clipboard(Selection which = Selection::clipboard) const {
    return which == Selection::primary ? primary_ : clipboard_;
  }
  // The file chooser's answer, set by the test; without one the chooser fails.
  std::function<PickResult(bool save, const std::string& prompt)> chooser;
  void pick_paths(Window& parent, const PickOptions& o, std::function<void(PickResult)> done) override;
  void pick_save_path(Window& parent, const SaveOptions& o, std::function<void(PickResult)> done) override;
  // With hold_picks and no chooser, a pick waits for answer_pick instead of
  // failing; a newer pick cancels the one held.
  bool hold_picks = false;
  struct HeldPick {
    bool save = false, directories = false, multiple = false;
    std::string prompt, folder, name;
    std::function<void(PickResult)> done;
  };
  std::optional<HeldPick> held_pick;
  // Answers the held pick at the next dispatch(); whether one was held.
  bool answer_pick(PickResult r);

  struct State;

 private:
  std::vector<Display> displays_;
  std::vector<std::shared_ptr<State>> windows_;
  std::vector<std::function<void()>> pending_;
  std::vector<ClipboardItem> clipboard_, primary_;
};

}  // namespace ui
