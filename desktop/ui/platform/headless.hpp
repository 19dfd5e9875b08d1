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
  void request_close(size_t window);

  struct State;

 private:
  std::vector<Display> displays_;
  std::vector<std::shared_ptr<State>> windows_;
  std::vector<std::function<void()>> pending_;
};

}  // namespace ui
