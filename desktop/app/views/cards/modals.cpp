// The cards as modals of the window: each reads its record from the model
// and sends what the person answers to the window's services, which hand it
// to the flow that put the card up.
#include <memory>

#include "desktop/app/views/cards/cards.hpp"
#include "desktop/app/workspace/api/modal.hpp"
#include "desktop/app/workspace/api/services.hpp"

namespace varlith::cards {

namespace {

namespace api = workspace::api;

// Builds a button's action that sends one fixed answer for one card. The two views are copied into
// strings that the closure owns, because the action runs on a later event, when the text behind
// the views may be gone. With null services the action does nothing.
Action answer(api::Services* s, std::string_view card, std::string_view what) {
  return [s, card = std::string(card), what = std::string(what)](ui::EventContext&) {
    if (s) s->answer_card(card, what);
  };
}

// A modal over one card of the model: none in a window without services.
class CardModal : public api::Modal {
 public:
  explicit CardModal(api::Services* s) : s_(s) {}
  std::optional<ui::Element> render(api::ItemContext& cx) final {
    // The one null check for the subclasses: draw runs only past this line, so the overrides use
    // s_ and capture it in their lambdas without testing it again.
    if (!s_) return std::nullopt;
    return draw(s_->model(), cx.window);
  }

 protected:
  // Returning nullopt means there is no card to show. Each override does so when its record is
  // absent from the model, so clearing the record takes the card off at the next render.
  virtual std::optional<ui::Element> draw(const model::Model& m, ui::AppWindow& window) = 0;
  // Not owned. Actions copy this pointer rather than `this`, so they do not depend on the modal's
  // lifetime, but the services must outlive them.
  api::Services* s_;
};

class RestoreModal final : public CardModal {
 public:
  using CardModal::CardModal;

 private:
  std::optional<ui::Element> draw(const model::Model& m, ui::AppWindow& window) override {
    const auto& c = m.cards.read(window.app());
    if (!c.restore) return std::nullopt;
    return render_restore_card(*c.restore, palette(window.app()),
                               {answer(s_, "restore", "restore"), answer(s_, "restore", "decline"),
                                answer(s_, "restore", "enter"), c.restore_focus});
  }
};

class QrModal final : public CardModal {
 public:
  using CardModal::CardModal;

 private:
  std::optional<ui::Element> draw(const model::Model& m, ui::AppWindow& window) override {
    const auto& c = m.cards.read(window.app());
    if (!c.qr) return std::nullopt;
    // The code is made again only when the link changes.
    if (c.qr->link != link_) {
      // link_ and code_ change together. Both start empty, so a card without a link draws empty
      // cells and nothing is encoded. Closing the card returns above without touching them, so
      // showing the same link again through this modal reuses its code.
      link_ = c.qr->link;
      code_ = link_ ? encode_qr(*link_) : QrCells{};
    }
    return render_qr_card(*c.qr, code_, palette(window.app()), answer(s_, "qr", "close"));
  }
  std::optional<std::string> link_;
  QrCells code_;
};

class ProjectModal final : public CardModal {
 public:
  using CardModal::CardModal;

 private:
  std::optional<ui::Element> draw(const model::Model& m, ui::AppWindow& window) override {
    const auto& c = m.project_card.read(window.app());
    if (!c.card) return std::nullopt;
    ProjectActions actions;
    // One handler serves all the card's buttons, with the button's id as the third argument: a
    // press on project-ok arrives as "project", "click", "project-ok".
    actions.click = [s = s_](const std::string& id, ui::EventContext&) { s->answer_card("project", "click", id); };
    actions.key = [s = s_](bool enter, ui::EventContext&) { s->answer_card("project", enter ? "enter" : "escape"); };
    // The focus handle is kept in the cards record, while the card's own state comes from
    // project_card, so this draw reads both.
    actions.focus = m.cards.read(window.app()).project_focus;
    return render_project_card(project_card_text(*c.card, m.machines.read(window.app()).account_machines),
                               palette(window.app()), std::move(actions));
  }
};

class RenameModal final : public CardModal {
 public:
  using CardModal::CardModal;

 private:
  std::optional<ui::Element> draw(const model::Model& m, ui::AppWindow& window) override {
    const auto& c = m.cards.read(window.app());
    // The input is created elsewhere and only borrowed here; a record that has no input yet draws
    // no card, since the field could not be rendered.
    if (!c.rename || !c.rename->input) return std::nullopt;
    RenameCardView view{c.rename->machine, c.rename->error, c.rename->saving};
    return render_rename_card(view, c.rename->input, window, palette(window.app()),
                              {answer(s_, "rename", "cancel"), answer(s_, "rename", "save"),
                               answer(s_, "rename", "use_hostname")});
  }
};

class UpgradeModal final : public CardModal {
 public:
  using CardModal::CardModal;

 private:
  std::optional<ui::Element> draw(const model::Model& m, ui::AppWindow& window) override {
    const auto& u = m.upgrades.read(window.app());
    if (!u.card) return std::nullopt;
    UpgradeActions actions{answer(s_, "upgrade", "go"), answer(s_, "upgrade", "cancel"),
                           [s = s_](const std::string& version, ui::EventContext&) {
                             s->answer_card("upgrade", "toggle", version);
                           },
                           m.cards.read(window.app()).upgrade_focus};
    // The view passed below holds references into this record, so nothing is copied each frame. It
    // is a temporary that ends with the call, so handlers that outlive the call must not keep it.
    const auto& c = *u.card;
    return render_upgrade_card({c.name, c.target, c.releases, c.expanded}, palette(window.app()), window,
                               std::move(actions));
  }
};

// Registers a factory instead of a finished modal: M is built when the factory is called, with the
// services in that call's arguments. They may be null, and then the modal renders nothing. M needs
// a constructor taking the services pointer, which the subclasses inherit.
template <class M>
void add(ui::App& app) {
  api::register_modal(app, [](ui::App&, const api::ItemArgs& a) -> api::ModalHandle {
    return std::make_shared<M>(a.services);
  });
}

}  // namespace

void register_start_cards(ui::App& app) {
  add<RestoreModal>(app);
  add<QrModal>(app);
}

void register_cards(ui::App& app) {
  add<ProjectModal>(app);
  add<RenameModal>(app);
  add<UpgradeModal>(app);
}

}  // namespace varlith::cards
