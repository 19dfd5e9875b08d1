// The composer as the window's modal: it holds the view while it is open,
// draws it over its backdrop, and tells the workspace how it ended.
#include <memory>

#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/app/workspace/api/composer.hpp"
#include "desktop/kit/layer.hpp"

namespace varlith::compose {

namespace {

namespace api = workspace::api;

// What hears the view's events: an entity of its own, since the modal is
// none.
struct Relay {};

class ComposerModal final : public api::Composer {
 public:
  explicit ComposerModal(api::Services* services) : services_(services) {}

  std::optional<std::uint32_t> target() const override {
    if (!open_) return std::nullopt;
    return open_->target;
  }

  void open(ui::App& app, api::ComposeRequest rq, std::function<void(api::ComposeOutcome)> ended) override {
    // The composer that was open keeps its text as its own window's draft,
    // read again by the new one when both are of one window.
    store_and_close(app);
    Open o;
    o.target = rq.view;
    o.view = new_compose_view(std::move(rq.connector), std::move(rq.draft_key), std::move(rq.title),
                              Host{services_, rq.exec, rq.window}, app);
    o.relay = app.create<Relay>();
    o.relay.update(app, [&](Relay&, ui::Context<Relay>& c) {
      o.events = c.subscribe<ComposeView, ComposeEvent>(
          o.view, [this, ended = std::move(ended)](Relay&, const ComposeEvent& e, ui::Context<Relay>& rc) {
            api::ComposeOutcome out;
            out.view = open_ ? open_->target : 0;
            if (auto* send = std::get_if<compose_event::Send>(&e)) {
              out.text = send->text;
              out.submit = send->submit;
            }
            // Let go after this update, which also ends this very subscription.
            if (open_) rc.app().defer([held = std::make_shared<Open>(std::move(*open_))](ui::App&) {});
            open_.reset();
            ended(std::move(out));
          });
    });
    open_ = std::move(o);
  }

  void focus(ui::App& app) override {
    if (open_) open_->view.update(app, [](ComposeView& v, Cx& cx) { focus_draft(v, cx.app()); });
  }

  void store_and_close(ui::App& app) override {
    if (!open_) return;
    Open held = std::move(*open_);
    open_.reset();
    // Closed from here: no one is told.
    held.events = {};
    held.view.update(app, [](ComposeView& v, Cx& cx) { compose::store_and_close(v, cx); });
  }

  void append_to_draft(std::string_view draft_key, std::string_view note) override {
    compose::append_to_draft(draft_key, note);
  }

  std::any view() const override {
    if (!open_) return {};
    return open_->view;
  }

  std::optional<ui::Element> render(api::ItemContext& cx) override {
    if (!open_) return std::nullopt;
    ui::WeakEntity<ComposeView> weak = open_->view.downgrade();
    return kit::card_layer("compose-backdrop", render_compose(open_->view, cx.window),
                           [weak](const ui::MouseEvent& e, ui::EventContext& ecx) {
                             if (e.button != ui::MouseButton::left) return;
                             weak.update(ecx.app, [](ComposeView& v, Cx& c) { compose::store_and_close(v, c); });
                           });
  }

 private:
  struct Open {
    std::uint32_t target = 0;
    ui::Entity<ComposeView> view;
    ui::Entity<Relay> relay;
    ui::Subscription events;
  };
  api::Services* services_;
  std::optional<Open> open_;
};

}  // namespace

void register_composer(ui::App& app) {
  api::register_modal(app, [](ui::App&, const api::ItemArgs& a) -> api::ModalHandle {
    return std::make_shared<ComposerModal>(a.services);
  });
}

}  // namespace varlith::compose
