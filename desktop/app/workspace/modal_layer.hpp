#pragma once
// The window's modal layer: the cards the views and features registered
// (the composer among them), the one shown over the window, and where the
// person's answer on a card goes. Of the cards open at once, the one
// registered last is shown.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/workspace/api/composer.hpp"
#include "desktop/app/workspace/api/modal.hpp"
#include "desktop/ui/core/app.hpp"

namespace varlith::workspace {

class Workspace;
using Cx = ui::Context<Workspace>;

class ModalLayer {
 public:
  // What a card's answer does: the answer's name (a button or key) and
  // what it carries (a button's id, a release's version).
  using Answer = std::function<void(Workspace&, Cx&, std::string_view answer, const std::string& value)>;

  // The window's cards, made from what was registered, with the args they
  // are made with; those made before are dropped.
  void host(ui::App& app, const api::ItemArgs& args);
  // The card over the window, none while no card is open.
  std::optional<ui::Element> render(api::ItemContext& cx);
  // The index among the cards of the one last drawn; none when none was.
  std::optional<std::size_t> shown() const { return shown_; }
  std::size_t size() const { return modals_.size(); }
  // The composer among the cards; none when no view registered one.
  api::Composer* composer() const { return composer_.get(); }

  // The card's answers go to `answer` from now on.
  void route(std::string card, Answer answer);
  // Hands the answer to the card's route; false for a card with none.
  bool answer(Workspace& ws, Cx& cx, std::string_view card, std::string_view answer, const std::string& value) const;

 private:
  std::vector<api::ModalHandle> modals_;
  std::shared_ptr<api::Composer> composer_;
  std::optional<std::size_t> shown_;
  std::map<std::string, Answer, std::less<>> routes_;
};

}  // namespace varlith::workspace
