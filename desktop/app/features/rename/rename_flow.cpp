// The rename card's state for a window: opening it on the current name,
// its save (one at a time) and the answer of the rename.
#include "desktop/app/features/rename/rename_flow.hpp"

namespace varlith::renames {

namespace kc = varlith::core;
using workspace::api::step_after;

namespace {

// The card as it is now goes to the model when the scope ends, whichever
// way it ends.
struct Publish {
  const RenameFlow& flow;
  Host& host;
  ~Publish() { flow.publish(host); }
};

}  // namespace

void RenameFlow::open(Host& h, RenameTarget target, std::string current, std::string placeholder) {
  Publish publish{*this, h};
  RenameCard next;
  next.target = std::move(target);
  next.text = current;
  next.current = std::move(current);
  next.placeholder = std::move(placeholder);
  ui::App& app = h.app();
  auto input = app.create<kit::TextInput>(app, kit::TextInputOptions{.placeholder = next.placeholder});
  input.update(app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(next.text, icx); });
  next.events->push_back(h.own().on_enter(input, [](Host& h2) {
    // The save may close the card, and with it this very subscription:
    // it is let go after this update.
    RenameFlow& f = h2.flow();
    auto hold = f.card ? f.card->events : nullptr;
    f.save_typed(h2, false);
    h2.app().defer([hold](ui::App&) {});
  }));
  h.focus(input.read(app).focus_handle());
  next.input = std::move(input);
  card = std::move(next);
  h.notify();
}

void RenameFlow::save_typed(Host& h, bool reset) {
  if (!card || card->saving) return;
  if (card->input) card->text = card->input->read(h.app()).text();
  commit(h, reset);
}

void RenameFlow::save(Host& h, std::string typed) {
  if (!card || card->saving) return;
  card->text = std::move(typed);
  commit(h, false);
}

void RenameFlow::commit(Host& h, bool reset) {
  Publish publish{*this, h};
  if (!card) return;
  RenameCommit what = rename_commit(*card, reset);
  if (what.kind == RenameCommit::nothing) return;
  if (what.kind == RenameCommit::close) {
    card.reset();
    h.notify();
    return;
  }
  card->saving = true;
  card->error.reset();
  h.notify();
  if (auto* machine = std::get_if<MachineTarget>(&card->target)) {
    h.run(step_after<Host>(h.own().machine_rename_job(machine->slug, what.name),
                                 [](Host& h2, kc::Result<kc::machines::Machine> r) {
                                   h2.flow().apply_machine_rename(h2, std::move(r));
                                 }),
          [](Host&) {});
    return;
  }
  auto job = h.own().window_rename_job(std::get<WindowTarget>(card->target), *what.name);
  if (!job) {
    card.reset();
    return;
  }
  h.run(step_after<Host>(std::move(*job),
                               [](Host& h2, kc::Result<void> r) { h2.flow().apply_window_rename(h2, std::move(r)); }),
        [](Host&) {});
}

void RenameFlow::apply_machine_rename(Host& h, kc::Result<kc::machines::Machine> r) {
  Publish publish{*this, h};
  if (!r) {
    if (card) {
      card->saving = false;
      card->error = r.error().chain();
    }
    h.notify();
    return;
  }
  h.model().machines.update(h.app(), [&](model::Machines& m, ui::Context<model::Machines>& c) {
    bool found = false;
    for (auto& entry : m.account_machines)
      if (entry.slug == r->slug) {
        entry = *r;
        found = true;
      }
    if (found) c.notify();
  });
  card.reset();
  h.refresh_machines();
  h.notify();
}

void RenameFlow::apply_window_rename(Host& h, kc::Result<void> r) {
  Publish publish{*this, h};
  if (!r) {
    // The card stays with what was typed, so it can be mended or cancelled.
    if (card) {
      card->saving = false;
      card->error = r.error().text;
    }
  } else {
    card.reset();
  }
  h.own().refresh_panes();
  h.notify();
}

void RenameFlow::answer(Host& h, std::string_view answer) {
  if (answer == "cancel") {
    // Closed: what was typed is dropped with the card.
    Publish publish{*this, h};
    card.reset();
    h.notify();
  } else if (answer == "save") {
    save_typed(h, false);
  } else if (answer == "use_hostname") {
    save_typed(h, true);
  }
}

void RenameFlow::publish(Host& h) const {
  std::optional<model::RenameCard> shown;
  if (card && card->input)
    shown = model::RenameCard{std::holds_alternative<MachineTarget>(card->target), card->error, card->saving,
                              *card->input};
  h.model().cards.update(h.app(), [&](model::Cards& c, ui::Context<model::Cards>& cx) {
    c.rename = std::move(shown);
    cx.notify();
  });
}

}  // namespace varlith::renames
