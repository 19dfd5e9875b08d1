#pragma once
// The GPU renderer: draws a Scene with Vulkan, on a hardware device when
// there is one and on the software rasteriser (lavapipe) otherwise. It draws
// either into a window's swapchain (rebuilt when the window's size changes)
// or into an offscreen image that can be read back.

#include <functional>
#include <memory>
#include <string>

#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/render/atlas.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/ui/render/scene.hpp"
#include "kelm/base/error.hpp"

namespace ui {

struct RendererOptions {
  // Device pixels of the drawing area; the swapchain follows resize().
  int width = 800, height = 600;
  // None: draw offscreen.
  std::optional<NativeSurface> surface;
  // A software device puts its damage into the window itself where it can;
  // this keeps it on the window system's swapchain as a hardware one is.
  bool swapchain_always = false;
  int mono_atlas_size = 1024;
  int color_atlas_size = 1024;
};

class Renderer {
 public:
  // A window's renderer is made from what a living EarlyRenderer made, when
  // it suits the window; otherwise afresh, as without one.
  static kelm::Result<std::unique_ptr<Renderer>> create(const RendererOptions& options);
  virtual ~Renderer() = default;

  // The GPU's name, and whether it is a software rasteriser.
  virtual std::string device_name() const = 0;
  virtual bool software() const = 0;

  virtual Atlas& mono_atlas() = 0;
  virtual Atlas& color_atlas() = 0;

  // The drawing area changed size (device pixels).
  virtual void resize(int width, int height) = 0;

  // Builds the scene with build (called again on an empty atlas when the
  // atlas overflowed) and draws what differs from the last frame onto it:
  // presented to the window, or kept in the offscreen image. Returns once
  // the GPU finished the frame.
  virtual kelm::Result<void> draw(Scene& scene, const std::function<void(Scene&)>& build) = 0;

  // The offscreen image of the last frame.
  virtual kelm::Result<Image> read_back() = 0;

  // The next frame is drawn whole, whatever changed.
  virtual void redraw_all() = 0;
  // What the last draw drew: the whole target, or the device pixels of
  // the damaged rectangles (none when nothing changed).
  struct FrameStats {
    bool full = true;
    long long pixels = 0;
    size_t primitives = 0;  // drawn: a partial frame draws those touching its damage
  };
  virtual FrameStats last_frame() const = 0;
};

// Makes the Vulkan instance, device and pipelines a window will draw with
// on a thread of its own, and hands them to the next Renderer::create for a
// window surface: a program makes one first thing, so that the loader, the
// driver and the shader compiles run while it connects to the window system
// and reads its settings. What is not taken is freed at its end, which
// waits for the thread. A failure on the thread is not reported there: the
// renderer is then made afresh by create, which reports it as it always
// did. One lives at a time, on the thread that creates windows.
class EarlyRenderer {
 public:
  EarlyRenderer();
  ~EarlyRenderer();
  EarlyRenderer(const EarlyRenderer&) = delete;
  EarlyRenderer& operator=(const EarlyRenderer&) = delete;

  struct Made;

 private:
  std::unique_ptr<Made> made_;
};

}  // namespace ui
