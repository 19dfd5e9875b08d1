#pragma once
// The rename card as a window runs it: opened on the current name, its save
// (one at a time), the answer of the rename and the person's answers on the
// card. A machine is renamed on the account; a tmux window through the
// window that shows it, which the host knows. The flow holds the card; its
// host is the window it runs in.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/features/rename/rename.hpp"
#include "desktop/app/model/model.hpp"
#include "desktop/app/workspace/api/flow_host.hpp"
#include "desktop/app/workspace/api/flow_step.hpp"
#include "desktop/core/records/machines.hpp"
#include "desktop/core/task.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::renames {

namespace model = workspace::model;

class RenameFlow;

// What the card alone asks of the window it runs in (the rest is the
// window's shared host); every call is made inside the window's update.
class RenameHost {
 public:
  using Step = std::function<void(workspace::api::FeatureHost<RenameHost>&)>;
  virtual ~RenameHost() = default;
  virtual RenameFlow& flow() = 0;
  // Enter in the card's field runs the step.
  virtual ui::Subscription on_enter(const ui::Entity<kit::TextInput>& input, Step step) = 0;
  // The machine renamed on the account (none: back to its host name).
  virtual core::Task<core::Result<core::machines::Machine>> machine_rename_job(std::string slug,
                                                                               std::optional<std::string> name) = 0;
  // The tmux window renamed through the view that shows it; none when that
  // view is gone, or it takes the name once it attaches: the card closes.
  virtual std::optional<core::Task<core::Result<void>>> window_rename_job(const WindowTarget& target,
                                                                          const std::string& name) = 0;
  // The active tab's panes read again.
  virtual void refresh_panes() = 0;
};
using Host = workspace::api::FeatureHost<RenameHost>;

class RenameFlow {
 public:
  // The card shown, if any.
  std::optional<RenameCard> card;

  void open(Host& h, RenameTarget target, std::string current, std::string placeholder);
  // What the card's field holds, then the save (`reset`: "Use hostname").
  void save_typed(Host& h, bool reset);
  // The text given, then the save.
  void save(Host& h, std::string typed);
  // The card's save; `reset` is the machine card's "Use hostname".
  void commit(Host& h, bool reset);
  // The answers of the two renames.
  void apply_machine_rename(Host& h, core::Result<core::machines::Machine> r);
  void apply_window_rename(Host& h, core::Result<void> r);
  // The person's answer on the card: "cancel", "save" or "use_hostname".
  void answer(Host& h, std::string_view answer);
  // The card as the cards view draws it, published to the model.
  void publish(Host& h) const;
};

}  // namespace varlith::renames
