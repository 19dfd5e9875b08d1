#include "desktop/ui/core/window.hpp"

#include <cstdio>

#include "desktop/ui/core/window_guard.hpp"
#include "desktop/ui/render/renderer.hpp"

namespace ui {

AppWindow::AppWindow(App& app, std::function<Element(AppWindow&)> render) : app_(app), render_(std::move(render)) {}

AppWindow::~AppWindow() = default;

kelm::Result<void> AppWindow::open(const WindowOptions& options) {
  if (auto r = open_native(options); !r) return r;
  return open_renderer();
}

kelm::Result<void> AppWindow::open_native(const WindowOptions& options) {
  auto w = app_.platform().open_window(options, *this);
  if (!w) return kelm::fail(w.error());
  native_ = std::move(*w);
  return {};
}

kelm::Result<void> AppWindow::open_renderer() {
  if (auto surface = native_->native_surface()) {
    float s = native_->scale();
    Rect b = native_->bounds();
    auto gpu = Renderer::create({.width = int(b.w * s), .height = int(b.h * s), .surface = surface});
    if (!gpu) return kelm::fail(gpu.error());
    gpu_ = std::move(*gpu);
  }
  if (built_ahead_) native_->request_frame();
  else refresh();
  return {};
}

void AppWindow::build_ahead() {
  // As a frame's begin does: what was asked so far is this build's, and
  // what its render asks is the next frame's.
  due_ = Due::none;
  build_and_layout();
  built_ahead_ = due_ == Due::none;
  if (built_ahead_) due_ = Due::paint;
}

Size AppWindow::size() const {
  Rect b = native_->bounds();
  return {b.w, b.h};
}

bool AppWindow::visible() const { return !native_ || native_->visible(); }

std::string AppWindow::boundary_of(int node) const {
  for (int n = node; n >= 0 && size_t(n) < nodes_.size(); n = nodes_[size_t(n)].parent)
    if (nodes_[size_t(n)].element->fault_boundary) return nodes_[size_t(n)].element->extras().fault_key;
  return {};
}

void AppWindow::record_fault(const std::string& key, std::string what) {
  std::fprintf(stderr, "varlith: a view stopped after an error: %s\n", what.c_str());
  faults_[key] = std::move(what);
  refresh();
}

void AppWindow::on_resize(Size logical, float scale) {
  if (gpu_) gpu_->resize(int(logical.w * scale), int(logical.h * scale));
  refresh();
  app_.window_moved(*this, native_->bounds());
}

// Observers of the bounds also learn of a window maximized or restored,
// which may leave its restore bounds as they were.
void AppWindow::on_state_changed() { app_.window_moved(*this, native_->bounds()); }

void AppWindow::on_focus(bool focused) {
  // What is drawn follows the window's activity (a terminal's cursor, its
  // blink): the next frame shows the change.
  if (focused != active_) refresh();
  active_ = focused;
  app_.window_activated(*this, focused);
}

void AppWindow::on_close_requested() { app_.close_window(this); }

}  // namespace ui
