/*
 * Makes the window's cards from the registered makers, draws the topmost open one, and hands
 * answers to routes kept by card name, which hosting again leaves in place.
 */
#include "desktop/app/workspace/modal_layer.hpp"

namespace varlith::workspace {

void ModalLayer::host(ui::App& app, const api::ItemArgs& args) {
  modals_.clear();
  composer_.reset();
  shown_.reset();
  for (auto& make : api::modal_makers(app))
    if (auto modal = make(app, args)) {
      // The composer is also kept among the cards, so both handles share one object.
      if (auto composer = std::dynamic_pointer_cast<api::Composer>(modal)) composer_ = std::move(composer);
      modals_.push_back(std::move(modal));
    }
}

std::optional<ui::Element> ModalLayer::render(api::ItemContext& cx) {
  // Counts down from the last registered; the first card that draws ends the search.
  for (std::size_t i = modals_.size(); i-- > 0;)
    if (auto card = modals_[i]->render(cx)) {
      shown_ = i;
      return card;
    }
  shown_.reset();
  return std::nullopt;
}

void ModalLayer::route(std::string card, Answer answer) { routes_[std::move(card)] = std::move(answer); }

bool ModalLayer::answer(Workspace& ws, Cx& cx, std::string_view card, std::string_view answer,
                        const std::string& value) const {
  auto it = routes_.find(card);
  if (it == routes_.end()) return false;
  it->second(ws, cx, answer, value);
  return true;
}

}  // namespace varlith::workspace
