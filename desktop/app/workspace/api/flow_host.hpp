#pragma once
// The window as every feature's flow sees it: the calls all of them make
// (the app, the model, the clock, a redraw, a question, the focus, a job and
// a timer whose answer comes back as a step), made once by the window, and
// the feature's own part of the host, which holds only what that feature
// alone asks of the window. Every call is made inside the window's update;
// a step runs in a later one, with a fresh host.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "desktop/app/model/model.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/core/task.hpp"
#include "desktop/kit/prompt.hpp"
#include "desktop/ui/core/app.hpp"
#include "desktop/ui/exec/executor.hpp"

namespace varlith::workspace::api {

class FlowHost {
 public:
  using Step = std::function<void(FlowHost&)>;
  // The button chosen, or none when the question went without a choice (at
  // once when there is no window to ask in).
  using Answer = std::function<void(FlowHost&, std::optional<int>)>;
  virtual ~FlowHost() = default;
  virtual ui::App& app() = 0;
  virtual const model::Model& model() const = 0;
  // The window's clock: its loop's while it has one.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void notify() = 0;
  // The window's keyboard focus goes to the handle, or back to the window.
  virtual void focus(ui::FocusHandle h) = 0;
  virtual void focus_window() = 0;
  // The machine's connector: this machine's agent, or the opened remote one.
  virtual core::Connector connector_for(const core::state::SavedTarget& machine) const = 0;
  // This machine's name as the window shows it.
  virtual std::string this_machine_name() const = 0;
  // The account's machines read again (signed out: whether the control
  // plane answers).
  virtual void refresh_machines() = 0;
  // The sidebar's notice under its machines.
  virtual void sidebar_notice(std::string text) = 0;
  virtual void ask(ui::PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
                   Answer then) = 0;
  // The job runs off the UI thread; its step runs in a later update of the
  // window, `dropped` in its place when the job ended without a value.
  virtual void run(core::Task<Step> job, Step dropped) = 0;
  // The step in a later update, after the delay; dropping the timer stops
  // it. A window without loops never makes it.
  virtual ui::Timer after(std::chrono::milliseconds delay, Step step) = 0;
  // Where a step may be sent from any thread: each runs in a later update
  // of the window, in the order sent; none once the window is gone.
  using Post = std::function<void(Step)>;
  virtual Post poster() = 0;

  // The window's own part for one feature; none when the window hosts no
  // such feature.
  template <class Part>
  Part* part() {
    return static_cast<Part*>(part_of(std::type_index(typeid(Part))));
  }

 protected:
  virtual void* part_of(std::type_index part) = 0;
};

// One feature's host: the shared calls, and `own()`, the feature's part of
// the window. Steps and answers take this host, made again from the window
// in the update they run in.
template <class Part>
class FeatureHost {
 public:
  using Step = std::function<void(FeatureHost&)>;
  using Answer = std::function<void(FeatureHost&, std::optional<int>)>;
  using Chosen = std::function<void(FeatureHost&, int)>;

  explicit FeatureHost(FlowHost& window) : window_(window), own_(*window.part<Part>()) {}
  // Made again in each update a step runs in: a copy kept past it would
  // outlive the window's update.
  FeatureHost(const FeatureHost&) = delete;
  FeatureHost& operator=(const FeatureHost&) = delete;

  Part& own() { return own_; }
  FlowHost& window() { return window_; }
  auto& flow() { return own_.flow(); }

  ui::App& app() { return window_.app(); }
  const model::Model& model() const { return window_.model(); }
  std::chrono::steady_clock::time_point now() const { return window_.now(); }
  void notify() { window_.notify(); }
  void focus(ui::FocusHandle h) { window_.focus(h); }
  void focus_window() { window_.focus_window(); }
  core::Connector connector_for(const core::state::SavedTarget& machine) const {
    return window_.connector_for(machine);
  }
  std::string this_machine_name() const { return window_.this_machine_name(); }
  void refresh_machines() { window_.refresh_machines(); }
  void sidebar_notice(std::string text) { window_.sidebar_notice(std::move(text)); }

  // `then` hears the button chosen, or none when the question went without
  // a choice.
  void ask_answer(ui::PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
                  Answer then) {
    window_.ask(level, std::move(message), std::move(detail), std::move(buttons),
                [then = std::move(then)](FlowHost& w, std::optional<int> answer) {
                  FeatureHost h{w};
                  then(h, answer);
                });
  }
  // `then` hears which button was chosen, and nothing when none was.
  void ask(ui::PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
           Chosen then) {
    ask_answer(level, std::move(message), std::move(detail), std::move(buttons),
               [then = std::move(then)](FeatureHost& h, std::optional<int> answer) {
                 if (answer) then(h, *answer);
               });
  }

  void run(core::Task<Step> job, Step dropped) { window_.run(lift(std::move(job)), lift(std::move(dropped))); }
  ui::Timer after(std::chrono::milliseconds delay, Step step) { return window_.after(delay, lift(std::move(step))); }
  std::function<void(Step)> poster() {
    return [post = window_.poster()](Step step) { post(lift(std::move(step))); };
  }

  // The feature's step as the window's.
  static FlowHost::Step lift(Step step) {
    return [step = std::move(step)](FlowHost& w) {
      FeatureHost h{w};
      if (step) step(h);
    };
  }

 private:
  static core::Task<FlowHost::Step> lift(core::Task<Step> job) {
    Step step = co_await std::move(job);
    co_return lift(std::move(step));
  }

  FlowHost& window_;
  Part& own_;
};

// A feature's host in a later update of the window, for a loop the feature
// runs: `step` runs inside that update; false once the window is gone, which
// ends the loop.
template <class Part>
using InWindow = std::function<bool(const std::function<void(FeatureHost<Part>&)>& step)>;

}  // namespace varlith::workspace::api
