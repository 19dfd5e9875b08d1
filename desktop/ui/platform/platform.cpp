#include "desktop/ui/platform/platform.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/ui/platform/headless.hpp"

namespace ui {

std::vector<std::string> modifier_names(uint8_t mods) {
  std::vector<std::string> out;
  if (mods & mod_shift) out.push_back("shift");
  if (mods & mod_control) out.push_back("control");
  if (mods & mod_alt) out.push_back("alt");
  if (mods & mod_super) out.push_back("super");
  return out;
}

Platform::Platform() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Platform::wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

void Platform::run(const std::function<bool()>& keep_going) {
  dispatch();
  while (keep_going()) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd(), POLLIN, 0}};
    int n = fd() >= 0 ? 2 : 1;
    if (poll(fds, nfds_t(n), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof v);
    }
    dispatch();
  }
}

struct HeadlessPlatform::State {
  WindowOptions options;
  WindowHandler* handler;
  Rect bounds;
  std::vector<std::function<void()>>* pending;
  // The last bounds while neither maximized nor full screen.
  Rect restore = bounds;
  bool frame_requested = true;
  bool open = true;
  bool visible = true;
  std::optional<Rect> ime_spot;

  // Told at the next dispatch, as a window system tells it.
  void show(bool on) {
    if (visible == on) return;
    visible = on;
    pending->push_back([this, on] {
      if (!open) return;
      handler->on_visibility(on);
      if (on) frame_requested = true;
    });
  }

  void place(Rect r) {
    bounds = {r.x, r.y, std::max(r.w, options.min_size.w), std::max(r.h, options.min_size.h)};
    if (!options.maximized && !options.fullscreen) restore = bounds;
    handler->on_resize({bounds.w, bounds.h}, 1);
    frame_requested = true;
  }
};

namespace {

class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(std::shared_ptr<HeadlessPlatform::State> s) : s_(std::move(s)) {}
  ~HeadlessWindow() override { s_->open = false; }
  void set_title(const std::string& title) override { s_->options.title = title; }
  void request_frame() override { s_->frame_requested = true; }
  void set_cursor(CursorShape) override {}
  // Without a window manager the bounds stay until the test moves the window.
  void set_maximized(bool on) override { change(s_->options.maximized, on); }
  void set_fullscreen(bool on) override { change(s_->options.fullscreen, on); }
  BoundsState bounds_state() const override { return {s_->restore, s_->options.maximized && !s_->options.fullscreen}; }
  void minimize() override { s_->show(false); }
  bool visible() const override { return s_->visible; }
  Rect bounds() const override { return s_->bounds; }
  float scale() const override { return 1; }
  std::optional<NativeSurface> native_surface() const override { return std::nullopt; }
  void set_ime_spot(Rect r) override { s_->ime_spot = r; }

 private:
  // Told at the next dispatch, as a window system tells it: never from
  // inside the caller's own update.
  void change(bool& flag, bool on) {
    if (flag == on) return;
    flag = on;
    s_->pending->push_back([s = s_] {
      if (s->open) s->handler->on_state_changed();
    });
  }

  std::shared_ptr<HeadlessPlatform::State> s_;
};

}  // namespace

HeadlessPlatform::HeadlessPlatform(std::vector<Display> displays) : displays_(std::move(displays)) {}

kelm::Result<std::unique_ptr<Window>> HeadlessPlatform::open_window(const WindowOptions& options, WindowHandler& handler) {
  auto s = std::make_shared<State>(State{options, &handler, options.bounds, &pending_});
  s->bounds.w = std::max(s->bounds.w, options.min_size.w);
  s->bounds.h = std::max(s->bounds.h, options.min_size.h);
  s->restore = s->bounds;
  windows_.push_back(s);
  return std::unique_ptr<Window>(std::make_unique<HeadlessWindow>(s));
}

void HeadlessPlatform::dispatch() {
  // What the handlers queue meanwhile (a clipboard read) is answered too.
  while (!pending_.empty()) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& f : pending) f();
  }
  for (auto& w : windows_) {
    if (w->open && w->frame_requested) {
      w->frame_requested = false;
      w->handler->on_frame();
    }
  }
}

void HeadlessPlatform::send_key(size_t n, const KeyEvent& e) {
  pending_.push_back([s = windows_.at(n), e] {
    if (s->open) s->handler->on_key(e);
  });
}

void HeadlessPlatform::send_pointer(size_t n, const PointerEvent& e) {
  pending_.push_back([s = windows_.at(n), e] {
    if (s->open) s->handler->on_pointer(e);
  });
}

void HeadlessPlatform::send_scroll(size_t n, const ScrollEvent& e) {
  pending_.push_back([s = windows_.at(n), e] {
    if (s->open) s->handler->on_scroll(e);
  });
}

void HeadlessPlatform::resize(size_t n, Size size) {
  pending_.push_back([s = windows_.at(n), size] {
    if (!s->open) return;
    s->place({s->bounds.x, s->bounds.y, size.w, size.h});
  });
}

void HeadlessPlatform::set_bounds(size_t n, Rect r) {
  pending_.push_back([s = windows_.at(n), r] {
    if (s->open) s->place(r);
  });
}

void HeadlessPlatform::request_close(size_t n) {
  pending_.push_back([s = windows_.at(n)] {
    if (s->open) s->handler->on_close_requested();
  });
}

void HeadlessPlatform::set_visible(size_t n, bool on) { windows_.at(n)->show(on); }

void HeadlessPlatform::ime_preedit(size_t n, const std::string& text, size_t caret) {
  pending_.push_back([s = windows_.at(n), text, caret] {
    if (s->open) s->handler->on_ime_preedit(text, caret);
  });
}

void HeadlessPlatform::ime_commit(size_t n, const std::string& text) {
  pending_.push_back([s = windows_.at(n), text] {
    if (s->open) s->handler->on_ime_commit(text);
  });
}

void HeadlessPlatform::drop_paths(size_t n, Point p, std::vector<std::string> paths, std::function<void(bool)> done) {
  pending_.push_back([s = windows_.at(n), p, paths = std::move(paths), done = std::move(done)] {
    bool took = s->open && s->handler->on_drop_over(p) && s->handler->on_drop_paths(p, paths);
    if (!took && s->open) s->handler->on_drop_leave();
    if (done) done(took);
  });
}

std::optional<Rect> HeadlessPlatform::ime_spot(size_t n) const { return windows_.at(n)->ime_spot; }

void HeadlessPlatform::write_clipboard(Selection which, std::vector<ClipboardItem> items) {
  (which == Selection::primary ? primary_ : clipboard_) = std::move(items);
}

void HeadlessPlatform::read_clipboard(Selection which, std::function<void(kelm::Result<std::vector<ClipboardItem>>)> done) {
  pending_.push_back([this, which, done = std::move(done)] { done(clipboard(which)); });
}

bool HeadlessPlatform::answer_pick(PickResult r) {
  if (!held_pick) return false;
  auto done = std::move(held_pick->done);
  held_pick.reset();
  pending_.push_back([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  return true;
}

void HeadlessPlatform::pick_paths(Window&, const PickOptions& o, std::function<void(PickResult)> done) {
  if (hold_picks && !chooser) {
    answer_pick(std::optional<std::vector<std::string>>{});
    held_pick = HeldPick{false, o.directories, o.multiple, o.prompt, "", "", std::move(done)};
    return;
  }
  pending_.push_back([this, prompt = o.prompt, done = std::move(done)] {
    done(chooser ? chooser(false, prompt) : PickResult(kelm::fail("no file chooser: none in tests")));
  });
}

void HeadlessPlatform::pick_save_path(Window&, const SaveOptions& o, std::function<void(PickResult)> done) {
  if (hold_picks && !chooser) {
    answer_pick(std::optional<std::vector<std::string>>{});
    held_pick = HeldPick{true, false, false, o.prompt, o.folder, o.name, std::move(done)};
    return;
  }
  pending_.push_back([this, prompt = o.prompt, done = std::move(done)] {
    done(chooser ? chooser(true, prompt) : PickResult(kelm::fail("no file chooser: none in tests")));
  });
}

// Window systems without these: the clipboard holds nothing, and there is
// no file chooser.
void Platform::write_clipboard(Selection, std::vector<ClipboardItem>) {}

void Platform::read_clipboard(Selection, std::function<void(kelm::Result<std::vector<ClipboardItem>>)> done) {
  done(std::vector<ClipboardItem>{});
}

void Platform::pick_paths(Window&, const PickOptions&, std::function<void(PickResult)> done) {
  done(kelm::fail("no file chooser: the window system has none"));
}

void Platform::pick_save_path(Window&, const SaveOptions&, std::function<void(PickResult)> done) {
  done(kelm::fail("no file chooser: the window system has none"));
}

}  // namespace ui
