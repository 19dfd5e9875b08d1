/*
 * Runs the application's effect queue and owns its windows. Notifications, emitted events and
 * deferred calls become functions in effects_; depth_ counts the updates in progress, and the
 * queue runs when the outermost ends, or at once when there is none. Observers are kept with a
 * weak token whose strong half is in the returned Subscription, and expired ones are skipped.
 * Quit, activation and bounds observers are called directly, with a flush after them. Closed
 * windows wait in closing_ until the queue has run.
 */
#include "desktop/ui/core/app.hpp"

#include <algorithm>
#include <atomic>

#include "desktop/ui/core/window.hpp"
#include "desktop/ui/text/builtin_fonts.hpp"

namespace ui {

namespace internal {
void reentrant_update(uint64_t id) {
  // Two live references to one entity's state: stop here, where the caller
  // is still on the stack, instead of corrupting it.
  std::fprintf(stderr, "ui: entity %llu updated while it is being updated\n", static_cast<unsigned long long>(id));
  std::abort();
}
// Atomic, so types first used on different threads still get distinct slots.
std::size_t next_global_slot() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1);
}
}  // namespace internal

App::App(Platform& platform) : platform_(platform), text_(std::make_unique<TextSystem>()) {
  auto r = ActionRegistry::from_static();
  if (!r) {
    std::fprintf(stderr, "ui: %s\n", r.error().message().c_str());
    std::abort();
  }
  registry_ = std::move(*r);
}

// Windows go while the other members still exist; members declared after windows_, such as the
// observer lists, would otherwise be destroyed before it.
App::~App() {
  closing_.clear();
  windows_.clear();
}

kelm::Result<void> App::load_builtin_fonts() {
  for (auto batch : {builtin_terminal_faces(), builtin_ui_faces()}) {
    std::vector<std::span<const uint8_t>> data;
    for (auto& f : batch) data.push_back(f.data);
    if (auto r = text_->add_fonts(data); !r) return r;
  }
  return {};
}

void App::defer(std::function<void(App&)> fn) {
  effects_.push_back(std::move(fn));
  if (depth_ == 0) flush_effects();
}

// With one update nested in another, the inner end takes depth_ from 2 to 1 and runs nothing; the
// outer end reaches 0 and flushes.
void App::end_update() {
  if (--depth_ == 0) flush_effects();
}

void App::flush_effects() {
  if (flushing_) return;
  flushing_ = true;
  // Effects may queue more; run until none are left.
  for (size_t i = 0; i < effects_.size(); i++) {
    // Moved out first: an effect that queues another can make effects_ reallocate, which would
    // destroy the function while it runs.
    auto fn = std::move(effects_[i]);
    // Holding depth_ above zero makes anything queued by the effect wait its turn in this loop.
    depth_++;
    fn(*this);
    depth_--;
  }
  effects_.clear();
  closing_.clear();
  flushing_ = false;
}

void App::notify(uint64_t entity) {
  for (auto& w : windows_) w->refresh();
  tell_observers(entity);
}

void App::notify_paint(uint64_t entity) {
  for (auto& w : windows_) w->repaint();
  tell_observers(entity);
}

void App::tell_observers(uint64_t entity) {
  effects_.push_back([this, entity](App&) {
    auto it = entity_observers_.find(entity);
    if (it == entity_observers_.end()) return;
    // A copy, since an observer may add others to the same list. Expiry is tested just before each
    // call, so one dropped by an earlier observer is not told.
    auto list = it->second;
    for (auto& o : list)
      if (!o.alive.expired()) o.fn(*this);
  });
  if (depth_ == 0) flush_effects();
}

Subscription App::subscribe_raw(uint64_t emitter, std::type_index event, std::function<void(const void*, App&)> fn) {
  auto token = std::make_shared<int>(0);
  event_subs_[emitter].push_back({token, event, std::move(fn)});
  return Subscription(token);
}

void App::emit_raw(uint64_t emitter, std::type_index event, std::shared_ptr<const void> value) {
  // Subscribers are looked up at delivery, so one added after the emit but before the flush still
  // gets the event. The captured pointer keeps the value alive until then.
  effects_.push_back([this, emitter, event, value](App&) {
    auto it = event_subs_.find(emitter);
    if (it == event_subs_.end()) return;
    auto& subs = it->second;
    std::erase_if(subs, [](const EventSub& s) { return s.alive.expired(); });
    auto list = subs;
    for (auto& s : list)
      if (s.type == event && !s.alive.expired()) s.fn(value.get(), *this);
  });
  if (depth_ == 0) flush_effects();
}

Subscription App::observe_raw(uint64_t entity, std::function<void(App&)> fn) {
  return add_observer(entity_observers_[entity], std::move(fn));
}

void App::notify_global(std::type_index t) {
  auto it = global_observers_.find(t);
  if (it == global_observers_.end()) return;
  // Unlike entity observers, these are copied now: one added before the effect runs misses this
  // change.
  auto list = it->second;
  defer([list](App& app) {
    for (auto& o : list)
      if (!o.alive.expired()) o.fn(app);
  });
}

bool App::dispatch_global_action(const Action& a) {
  auto it = global_actions_.find(a.type_id());
  if (it == global_actions_.end() || it->second.empty()) return false;
  for (auto& fn : it->second) fn(a, *this);
  return true;
}

kelm::Result<AppWindow*> App::open_window(const WindowOptions& options, std::function<Element(AppWindow&)> render,
                                          const std::function<void(AppWindow&)>& attach) {
  auto w = std::make_unique<AppWindow>(*this, std::move(render));
  if (window_now) w->now = window_now;
  if (window_schedule) w->schedule = window_schedule;
  if (auto r = w->open_native(options); !r) return kelm::fail(r.error());
  AppWindow* at = w.get();
  // Listed before attach runs, so that code called from there finds the window in windows().
  windows_.push_back(std::move(w));
  if (attach) {
    attach(*at);
    at->build_ahead();
  }
  if (auto r = at->open_renderer(); !r) {
    // Attached views point at the window: it closes as a user's would.
    if (attach) close_window(at);
    else windows_.pop_back();
    return kelm::fail(r.error());
  }
  return at;
}

void App::close_window(AppWindow* w) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& p) { return p.get() == w; });
  if (it == windows_.end()) return;
  // A window may close from its own listener: it goes once the effects ran.
  closing_.push_back(std::move(*it));
  windows_.erase(it);
  auto list = closed_;
  defer([list](App& app) {
    for (auto& o : list)
      if (!o.alive.expired()) o.fn(app);
  });
}

std::vector<AppWindow*> App::windows() const {
  std::vector<AppWindow*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

Subscription App::observe_activation(std::function<void(AppWindow&, bool)> fn) {
  return add_observer(activation_, std::move(fn));
}

Subscription App::observe_bounds(std::function<void(AppWindow&, Rect)> fn) { return add_observer(bounds_, std::move(fn)); }

Subscription App::observe_window_closed(std::function<void(App&)> fn) { return add_observer(closed_, std::move(fn)); }

Subscription App::observe_quit(std::function<void(App&)> fn) { return add_observer(quit_, std::move(fn)); }

void App::quit() {
  if (quitting_) return;
  // Set before the observers run, so a quit() from one of them returns at once.
  quitting_ = true;
  auto list = quit_;
  for (auto& o : list)
    if (!o.alive.expired()) o.fn(*this);
  flush_effects();
  platform_.wake();
}

void App::window_activated(AppWindow& w, bool active) {
  auto list = activation_;
  for (auto& o : list)
    if (!o.alive.expired()) o.fn(w, active);
  flush_effects();
}

void App::window_moved(AppWindow& w, Rect bounds) {
  auto list = bounds_;
  for (auto& o : list)
    if (!o.alive.expired()) o.fn(w, bounds);
  flush_effects();
}

}  // namespace ui
