#pragma once
// The application: entities (state owned by the app, reached through
// handles), globals, effects (notify, emitted events, deferred work, all
// run after the outermost update returns), the keymap and action registry,
// application-wide action listeners, and the windows.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "desktop/ui/core/action.hpp"
#include "desktop/ui/core/element.hpp"
#include "desktop/ui/core/keymap.hpp"
#include "desktop/ui/platform/platform.hpp"
#include "desktop/ui/text/text.hpp"

namespace ui {

class App;
class AppWindow;
template <class T>
class Context;

// Keeps a subscription or observer alive; dropping it ends it.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<int> token) : token_(std::move(token)) {}
  void detach() { detached_ = token_; }  // lives as long as the app
  void reset() { token_.reset(); }

 private:
  std::shared_ptr<int> token_;
  std::shared_ptr<int> detached_;
};

namespace internal {
struct SlotBase {
  virtual ~SlotBase() = default;
  uint64_t id = 0;
  bool leased = false;
  // Every update counts, told or not: it had the value to change.
  uint64_t updates = 0;
};
template <class T>
struct Slot final : SlotBase {
  template <class... A>
  explicit Slot(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};
[[noreturn]] void reentrant_update(uint64_t id);
// A small number per type of global, given at its first use: a global found
// by it takes no hashing of its type's name, and a frame asks for the
// theme and the settings thousands of times.
std::size_t next_global_slot();
template <class T>
std::size_t global_slot() {
  static const std::size_t slot = next_global_slot();
  return slot;
}
}  // namespace internal

template <class T>
class WeakEntity;

template <class T>
class Entity {
 public:
  Entity() = default;
  uint64_t id() const { return slot_->id; }
  const T& read(const App&) const { return slot_->value; }
  // How many updates the value has had: what a reader made from it holds
  // while this stays the same.
  uint64_t updates(const App&) const { return slot_->updates; }
  // Runs f(value, context) and then the effects it queued.
  template <class F>
  auto update(App& app, F&& f) const;
  WeakEntity<T> downgrade() const;
  explicit operator bool() const { return bool(slot_); }

 private:
  friend class App;
  template <class U>
  friend class WeakEntity;
  explicit Entity(std::shared_ptr<internal::Slot<T>> s) : slot_(std::move(s)) {}
  std::shared_ptr<internal::Slot<T>> slot_;
};

template <class T>
class WeakEntity {
 public:
  WeakEntity() = default;
  std::optional<Entity<T>> upgrade() const {
    auto s = slot_.lock();
    if (!s) return std::nullopt;
    return Entity<T>(std::move(s));
  }
  // Whether the entity was still there to update.
  template <class F>
  bool update(App& app, F&& f) const {
    auto e = upgrade();
    if (!e) return false;
    e->update(app, std::forward<F>(f));
    return true;
  }

 private:
  friend class Entity<T>;
  std::weak_ptr<internal::Slot<T>> slot_;
};

template <class T>
WeakEntity<T> Entity<T>::downgrade() const {
  WeakEntity<T> w;
  w.slot_ = slot_;
  return w;
}

class App {
 public:
  explicit App(Platform& platform);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Platform& platform() { return platform_; }
  TextSystem& text() { return *text_; }
  Keymap& keymap() { return keymap_; }
  const ActionRegistry& actions() const { return registry_; }
  // The interface faces (Geist, DejaVu Sans Mono) loaded into the text system.
  kelm::Result<void> load_builtin_fonts();

  template <class T, class... A>
  Entity<T> create(A&&... args) {
    auto s = std::make_shared<internal::Slot<T>>(std::forward<A>(args)...);
    s->id = ++next_entity_;
    return Entity<T>(std::move(s));
  }

  template <class T>
  void set_global(T value) {
    auto held = std::make_shared<T>(std::move(value));
    const std::size_t slot = internal::global_slot<std::remove_cv_t<T>>();
    if (slot >= global_slots_.size()) global_slots_.resize(slot + 1);
    // The slot is set last: a map that cannot take the value leaves it
    // pointing at the one it holds.
    T* raw = held.get();
    globals_[typeid(T)] = std::move(held);
    global_slots_[slot] = raw;
    notify_global(typeid(T));
  }
  template <class T>
  T* try_global() {
    const std::size_t slot = internal::global_slot<std::remove_cv_t<T>>();
    return slot < global_slots_.size() ? static_cast<T*>(global_slots_[slot]) : nullptr;
  }
  template <class T>
  void update_global(const std::function<void(T&, App&)>& f) {
    T* g = try_global<T>();
    if (!g) return;
    f(*g, *this);
    notify_global(typeid(T));
  }
  template <class T>
  Subscription observe_global(std::function<void(App&)> fn) {
    return add_observer(global_observers_[typeid(T)], std::move(fn));
  }

  // Runs after the current effects (at once when none are running).
  void defer(std::function<void(App&)> fn);

  template <class A>
  void on_action(std::function<void(const A&, App&)> fn) {
    global_actions_[typeid(A)].push_back([fn = std::move(fn)](const Action& a, App& app) {
      fn(static_cast<const A&>(a), app);
    });
  }
  // Application-wide listeners for the action; false when there were none.
  bool dispatch_global_action(const Action& a);
  // Whether an application-wide listener takes actions of this type.
  bool has_global_action(std::type_index type) const {
    auto it = global_actions_.find(type);
    return it != global_actions_.end() && !it->second.empty();
  }

  // Asks the run loop to end: the quit observers run once, at the first
  // call; whoever runs the loop stops when quitting() turns true.
  void quit();
  bool quitting() const { return quitting_; }
  Subscription observe_quit(std::function<void(App&)> fn);

  // The program's asset source: the bytes of an image by path (none when
  // unknown) and the paths in a folder. Either may be called from any thread.
  struct AssetSource {
    std::function<std::optional<std::string>(std::string_view path)> load;
    std::function<std::vector<std::string>(std::string_view folder)> list;
  };
  AssetSource assets;

  // Opens a link a view hands on (views never open one themselves).
  std::function<void(const std::string& url)> link_opener;

  // The clock and the timers given to every window opened from now on
  // (ui::install_timers sets them): a window without a schedule never shows
  // a tooltip, turns a spinner or ends a timed notice.
  std::function<std::chrono::steady_clock::time_point()> window_now;
  std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)> window_schedule;

  // attach runs once the native window exists and is listed, before its
  // renderer is made: the views it attaches are built and laid out then,
  // while an EarlyRenderer's thread may still be making the device. A
  // renderer that fails after an attach closes the window as a user would,
  // so that the views attached hear of it.
  kelm::Result<AppWindow*> open_window(const WindowOptions& options, std::function<Element(AppWindow&)> render,
                                       const std::function<void(AppWindow&)>& attach = {});
  void close_window(AppWindow* w);
  std::vector<AppWindow*> windows() const;
  Subscription observe_activation(std::function<void(AppWindow&, bool active)> fn);
  Subscription observe_bounds(std::function<void(AppWindow&, Rect)> fn);
  Subscription observe_window_closed(std::function<void(App&)> fn);
  FocusHandle focus_handle() { return FocusHandle{++next_focus_}; }

  // Effects of entities.
  void notify(uint64_t entity);
  // The entity changed only what elements paint from it at prepaint (a
  // custom element's content), not what the views build: its observers are
  // told as by notify, and the windows paint their last layout again
  // unless something else since their last frame asked them to build anew.
  void notify_paint(uint64_t entity);
  Subscription subscribe_raw(uint64_t emitter, std::type_index event,
                             std::function<void(const void* event, App&)> fn);
  void emit_raw(uint64_t emitter, std::type_index event, std::shared_ptr<const void> value);
  Subscription observe_raw(uint64_t entity, std::function<void(App&)> fn);
  void begin_update() { depth_++; }
  void end_update();
  void flush_effects();

  // For windows, through AppWindow.
  void window_activated(AppWindow& w, bool active);
  void window_moved(AppWindow& w, Rect bounds);

 private:
  template <class Fn>
  struct Observer {
    std::weak_ptr<int> alive;
    Fn fn;
  };
  template <class Fn>
  Subscription add_observer(std::vector<Observer<Fn>>& list, Fn fn) {
    auto token = std::make_shared<int>(0);
    list.push_back({token, std::move(fn)});
    return Subscription(token);
  }
  void notify_global(std::type_index t);
  void tell_observers(uint64_t entity);

  Platform& platform_;
  std::unique_ptr<TextSystem> text_;
  Keymap keymap_;
  ActionRegistry registry_;
  uint64_t next_entity_ = 0, next_focus_ = 0;
  std::unordered_map<std::type_index, std::shared_ptr<void>> globals_;
  std::vector<void*> global_slots_;  // what globals_ holds, by internal::global_slot
  std::unordered_map<std::type_index, std::vector<Observer<std::function<void(App&)>>>> global_observers_;
  std::unordered_map<std::type_index, std::vector<std::function<void(const Action&, App&)>>> global_actions_;
  struct EventSub {
    std::weak_ptr<int> alive;
    std::type_index type;
    std::function<void(const void*, App&)> fn;
  };
  std::unordered_map<uint64_t, std::vector<EventSub>> event_subs_;
  std::unordered_map<uint64_t, std::vector<Observer<std::function<void(App&)>>>> entity_observers_;
  std::vector<std::function<void(App&)>> effects_;
  int depth_ = 0;
  bool flushing_ = false;
  std::vector<std::unique_ptr<AppWindow>> windows_;
  std::vector<std::unique_ptr<AppWindow>> closing_;
  std::vector<Observer<std::function<void(AppWindow&, bool)>>> activation_;
  std::vector<Observer<std::function<void(AppWindow&, Rect)>>> bounds_;
  std::vector<Observer<std::function<void(App&)>>> closed_;
  std::vector<Observer<std::function<void(App&)>>> quit_;
  bool quitting_ = false;
};

// What an entity's update gets beside its value.
template <class T>
class Context {
 public:
  Context(App& app, Entity<T> self) : app_(app), self_(std::move(self)) {}
  App& app() { return app_; }
  Entity<T> entity() const { return self_; }
  WeakEntity<T> weak_entity() const { return self_.downgrade(); }
  // Redraws the windows (once per batch of notifies) and tells observers.
  void notify() { app_.notify(self_.id()); }
  // Only what it paints changed: the windows repaint without building.
  void notify_paint() { app_.notify_paint(self_.id()); }
  // Delivered to subscribers after this update returns.
  template <class E>
  void emit(E event) {
    app_.emit_raw(self_.id(), typeid(E), std::make_shared<const E>(std::move(event)));
  }
  // Events of type E from emitter, handed to this entity while it lives.
  template <class U, class E>
  Subscription subscribe(const Entity<U>& emitter, std::function<void(T&, const E&, Context<T>&)> fn) {
    return app_.subscribe_raw(emitter.id(), typeid(E), [w = weak_entity(), fn = std::move(fn)](const void* e, App& app) {
      w.update(app, [&](T& self, Context<T>& cx) { fn(self, *static_cast<const E*>(e), cx); });
    });
  }
  template <class U>
  Subscription observe(const Entity<U>& other, std::function<void(T&, Context<T>&)> fn) {
    return app_.observe_raw(other.id(), [w = weak_entity(), fn = std::move(fn)](App& app) {
      w.update(app, [&](T& self, Context<T>& cx) { fn(self, cx); });
    });
  }
  void defer(std::function<void(T&, Context<T>&)> fn) {
    app_.defer([w = weak_entity(), fn = std::move(fn)](App& app) { w.update(app, fn); });
  }

 private:
  App& app_;
  Entity<T> self_;
};

template <class T>
template <class F>
auto Entity<T>::update(App& app, F&& f) const {
  auto& s = *slot_;
  if (s.leased) internal::reentrant_update(s.id);
  s.leased = true;
  app.begin_update();
  Context<T> cx(app, *this);
  struct Release {
    internal::SlotBase& s;
    App& app;
    ~Release() {
      s.leased = false;
      s.updates++;
      app.end_update();
    }
  } release{s, app};
  return f(s.value, cx);
}

}  // namespace ui
