#pragma once
// Closing what programs may still run in, as a window runs it: a pane, a
// window and a whole session. Each close asks its machine what would stop,
// asks the person when something would, and then acts on what it asked
// about, never on whatever has the focus when the answer comes. One
// question per target: a second close of a pane, window or session while
// its question is under way is dropped. The flow holds the targets asked
// about; its host is the window, which reads the previews and sends the
// closes.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/core/error.hpp"
#include "desktop/core/records/mux.hpp"
#include "desktop/core/state/tabs.hpp"
#include "desktop/core/task.hpp"
#include "desktop/kit/prompt.hpp"

namespace varlith::closing {

using core::state::SavedTarget;

// A close question: its level, sentence, detail and buttons (the first
// one closes).
struct Question {
  ui::PromptLevel level = ui::PromptLevel::warning;
  std::string message, detail;
  std::vector<std::string> buttons;
};
Question close_pane_question(std::string detail);
// "Close this shell?", with the programs still running in it.
Question close_shell_question(const std::vector<std::string>& names);
Question close_window_question(const std::string& name, std::string detail);
Question end_session_question(const std::string& name, std::string detail);

// The view a pane close was asked for.
struct PaneTarget {
  SavedTarget machine;
  std::string session, client;
};

class ClosingFlow;

// What the closes alone ask of the window they run in (the rest is the
// window's shared host); every call is made inside the window's update.
class ClosingHost {
 public:
  virtual ~ClosingHost() = default;
  virtual ClosingFlow& flow() = 0;
  // What would stop in the session: in one window, or in all of them.
  virtual core::Task<core::Result<core::mux::ClosePreview>> preview(const SavedTarget& machine,
                                                                   const std::string& session,
                                                                   std::optional<std::string> window) = 0;
  // The closes asked about, sent.
  virtual void send_close_pane(const PaneTarget& target) = 0;
  virtual void kill_view_pane(const std::string& pane) = 0;
  virtual void send_close_window(const SavedTarget& machine, const std::string& session,
                                 const std::string& window_id) = 0;
  virtual void send_end_session(const SavedTarget& machine, const std::string& session) = 0;
};
using Host = workspace::api::FeatureHost<ClosingHost>;

class ClosingFlow {
 public:
  // workspace::ClosePane on a tmux view: its machine closes the active
  // pane of this very view ("close-pane"); `window` is the view's active
  // window, whose programs the question names.
  void close_pane(Host& h, PaneTarget target, std::optional<std::string> window);
  // A terminal view's close of one pane of this machine's session.
  void close_view_pane(Host& h, const SavedTarget& machine, const std::string& session, std::string pane,
                       std::optional<std::string> window);
  // A tmux window, by its id.
  void close_window(Host& h, const SavedTarget& machine, const std::string& session,
                    const std::string& window_id, const std::string& name);
  // Ending a session: its preview, then always the question; `note` says
  // where the session's run went, in front of the detail.
  void end_session(Host& h, const SavedTarget& machine, const std::string& session,
                   std::optional<std::string> note);

  // Whether a question about the target is under way.
  bool asking(const std::string& key) const { return open_.contains(key); }

 private:
  using Step = Host::Step;
  using Preview = core::Result<core::mux::ClosePreview>;
  using AfterPreview = std::function<void(Host&, Preview)>;
  // Whether the target may be asked about now; it is then taken until its
  // flow ends.
  bool claim(const std::string& key) { return open_.insert(key).second; }
  // The preview read, then `then`; a lost read stands in as a failure.
  void after_preview(Host& h, const SavedTarget& machine, const std::string& session,
                     std::optional<std::string> window, AfterPreview then);
  static Step release(std::string key);
  static void ask(Host& h, Question q, Step go, Step done);
  static void close_pane_or_ask(Host& h, const std::string& key, const std::string& detail, Step go);

  // The closes whose question is under way, one per target.
  std::set<std::string> open_;
};

}  // namespace varlith::closing
