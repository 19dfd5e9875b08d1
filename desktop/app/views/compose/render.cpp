// The composer's card, derived whole from the view on each redraw.
#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/color.hpp"
#include "desktop/app/shell/helpers.hpp"
#include "desktop/app/shell/icons.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/records/helpers.hpp"
#include "desktop/ui/core/utf16.hpp"

namespace varlith::compose {

namespace {

namespace st = attachment_state;
using ui::px;
using ui::rems;
using Weak = ui::WeakEntity<ComposeView>;

// A listener that runs `f` on the view, if it is still there.
template <class F>
auto on_view(Weak weak, F f) {
  // `f` is copied into the listener, while the inner lambda borrows it and is only good for the
  // length of the update call. The event is dropped, so a listener that needs it, like the one for
  // dropped files, is written out in full.
  return [weak, f](const auto&, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](ComposeView& v, Cx& cx) { f(v, cx); });
  };
}

// The mouse form of on_view, in the one type that button() takes. It holds the view weakly, so an
// element left from an earlier redraw does not keep a closed composer alive.
ui::MouseListener click(Weak weak, std::function<void(ComposeView&, Cx&)> f) {
  return [weak, f](const ui::MouseEvent&, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](ComposeView& v, Cx& cx) { f(v, cx); });
  };
}

// A role the palette does not have falls back to the plain text colour, so an unknown name still
// draws.
Hsla role(const Palette& p, std::string_view name) { return palette_role(p, name).value_or(p.text); }

ui::Element small(std::string text, Hsla color) {
  return ui::text(std::move(text)).text_size(rems(0.75f)).text_color(color_of(color));
}

// `on` is attached only when the button is enabled. A disabled one returns before the hand cursor,
// hover and click are added, so a click on it runs nothing; its tip is set earlier and stays.
ui::Element button(std::string id, std::string label, std::optional<std::string_view> icon, std::optional<std::string> tip,
                   bool disabled, const Palette& p, ui::MouseListener on) {
  ui::Element b = ui::div()
                      .id(std::move(id))
                      .flex_row()
                      .items(ui::Align::center)
                      .gap(4)
                      .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.625f), rems(0.25f), rems(0.625f)}; })
                      .rounded(6)
                      .border(1, color_of(p.border))
                      .text_size(rems(0.75f))
                      .text_color(color_of(p.text));
  // When svg_icon gives no icon, the label stands alone.
  if (icon)
    if (auto i = svg_icon(*icon, color_of(p.muted_text), 14)) b.child(std::move(*i));
  b.child(ui::text(std::move(label)));
  if (tip) b.tooltip(tip_builder(std::move(*tip)));
  if (disabled) return std::move(b).opacity(0.5f);
  return std::move(b).cursor(ui::CursorShape::hand).hover([c = color_of(p.hover)](ui::Style& s) { s.background = c; }).on_click(std::move(on));
}

// One chip for each attachment in list order, wrapping onto further rows. Element ids are built
// from the attachment's id and not its name, as two files may share a name.
ui::Element chips(const ComposeView& v, Weak weak, const Palette& p) {
  ui::Element row = ui::div().id("compose-chips").flex_row().gap(4).with([](ui::Style& s) { s.wrap = true; });
  for (auto& a : v.attachments) {
    const bool failed = std::holds_alternative<st::Failed>(a.state);
    ui::Element chip = ui::div()
                           .id("compose-chip-" + std::to_string(a.id))
                           .flex_row()
                           .items(ui::Align::center)
                           .gap(4)
                           .border(1, color_of(failed ? p.error : p.border))
                           .with([](ui::Style& s) { s.padding = {rems(0.125f), rems(0.5f), rems(0.125f), rems(0.5f)}; })
                           .rounded(6)
                           .text_size(rems(0.75f))
                           .child(small(a.name, p.text));
    // The last branch is reached only for Failed, which the std::get there relies on. A state
    // added to the variant would show as uploaded until it gets a branch here.
    if (std::holds_alternative<st::Uploading>(a.state)) chip.child(small("uploading…", role(p, "body text")));
    else if (!failed) chip.child(small("✓", p.success));
    else {
      chip.child(small("failed", p.error));
      // Past 320 px the reason ends in an ellipsis instead of stretching the row.
      chip.child(small(std::get<st::Failed>(a.state).text, p.error).max_w(px(320)).ellipsis());
    }
    // Copied for the listener, which runs after this redraw, when `a` may no longer refer to this
    // attachment.
    const std::uint64_t id = a.id;
    chip.child(small("×", role(p, "muted text"))
                   .id("compose-chip-x-" + std::to_string(id))
                   .cursor(ui::CursorShape::hand)
                   .on_click(click(weak, [id](ComposeView& v, Cx& cx) { remove_attachment(v, id, cx); })));
    row.child(std::move(chip));
  }
  return row;
}

// Joins session, age and reading mark with dots. Without a session the line starts at the age,
// with no separator before it.
std::string doc_meta_line(const docs::DocMeta& d, const DocPicker& picker) {
  std::string line;
  auto add = [&](std::string_view part) {
    if (!line.empty()) line += " · ";
    line += part;
  };
  if (!d.session.empty()) add(d.session);
  // The later time counts: created at 200 and updated at 0 gives the age since 200.
  add(time_ago(std::max(d.createdAt, d.updatedAt)));
  if (picker.reading && *picker.reading == d.id) add("reading…");
  return line;
}

// The head with the filter and Back shows in every state; below it comes either one message or the
// list. The early returns set the order: an error, still reading, no documents, no match, then the
// rows.
ui::Element picker_view(const DocPicker& picker, ui::AppWindow& w, Weak weak, const Palette& p) {
  ui::Element col = ui::div().id("compose-picker").flex_col().gap(6);
  col.child(ui::div()
                .flex_row()
                .items(ui::Align::center)
                .gap(8)
                .child(small("Insert from Documents", p.text))
                .child(kit::TextInput::render(picker.filter, w, "compose-docs-filter").grow())
                .child(button("compose-docs-back", "Back", std::nullopt, std::nullopt, false, p,
                              click(weak, [](ComposeView& v, Cx& cx) { close_doc_picker(v, cx); }))));
  const std::string filter = picker.filter.read(w.app()).text();
  if (picker.message) return std::move(col).child(small(*picker.message, p.error).id("compose-docs-message"));
  // No value means the list has not arrived; an empty list, handled next, is an answer with
  // nothing in it.
  if (!picker.docs) return std::move(col).child(small("Reading the documents…", p.muted_text).id("compose-docs-message"));
  if (picker.docs->empty())
    return std::move(col).child(
        small("No documents on this machine yet (kelm doc adds them).", p.muted_text).id("compose-docs-message"));
  // The pointers lead into *picker.docs and are used only within this redraw. The click listeners
  // take a copy of the id instead, as the list may have changed by then.
  auto shown = matching_docs(*picker.docs, filter);
  if (shown.empty()) return std::move(col).child(small("None match.", p.muted_text).id("compose-docs-message"));
  ui::Element list = ui::div().id("compose-docs").flex_col().max_h(px(260)).overflow_scroll();
  for (const docs::DocMeta* d : shown) {
    std::string id = d->id;
    // A document without a title goes by its file name.
    list.child(ui::div()
                   .id("compose-doc-" + d->id)
                   .flex_col()
                   .cursor(ui::CursorShape::hand)
                   .hover([c = color_of(p.hover)](ui::Style& s) { s.background = c; })
                   .on_click(click(weak, [id](ComposeView& v, Cx& cx) { read_document(v, id, cx); }))
                   .child(ui::text(d->title.empty() ? d->fileName : d->title)
                              .text_size(rems(0.875f))
                              .text_color(color_of(p.text)))
                   .child(small(doc_meta_line(*d, picker), role(p, "muted text"))));
  }
  return std::move(col).child(std::move(list));
}

// An input handler that passes every request on to the draft input's own.
class ImeFixHandler final : public ui::InputHandler {
 public:
  // `inner` must not be null: the methods call straight through it.
  explicit ImeFixHandler(std::shared_ptr<ui::InputHandler> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> text_for_range(ui::Utf16Range r, ui::Utf16Range& adjusted, ui::EventContext& cx) override {
    return inner_->text_for_range(r, adjusted, cx);
  }
  std::optional<Selected> selected_range(ui::EventContext& cx) override { return inner_->selected_range(cx); }
  std::optional<ui::Utf16Range> marked_range(ui::EventContext& cx) override { return inner_->marked_range(cx); }
  void unmark(ui::EventContext& cx) override { inner_->unmark(cx); }
  void replace_text(std::optional<ui::Utf16Range> r, const std::string& text, ui::EventContext& cx) override {
    inner_->replace_text(r, text, cx);
  }
  // Offsets are in UTF-16 units, so they are compared with utf16_length and not with the byte
  // size. For "né", 2 units but 3 bytes, a selection 2..2 is dropped, while 1..1 and 0..2 pass
  // unchanged. An empty text drops 0..0 too.
  void replace_and_mark(std::optional<ui::Utf16Range> r, const std::string& text, std::optional<ui::Utf16Range> sel,
                        ui::EventContext& cx) override {
    // A caret at the very end of the composition is no selection: some
    // input methods send it and would leave the caret stuck there.
    if (sel && sel->start == sel->end && sel->end == ui::utf16_length(text)) sel.reset();
    inner_->replace_and_mark(r, text, sel, cx);
  }
  std::optional<ui::Rect> bounds_for_range(ui::Utf16Range r, ui::EventContext& cx) override {
    return inner_->bounds_for_range(r, cx);
  }

 private:
  std::shared_ptr<ui::InputHandler> inner_;
};

}  // namespace

// Takes the input entity from ime_fix, and wraps that input's own handler anew on each call, so
// nothing is kept between redraws.
void register_compose_input(ui::Element& input, const ComposeView& v, ui::App& app) {
  const ImeFix& fix = v.ime_fix.read(app);
  input.input_handler(std::make_shared<ImeFixHandler>(kit::TextInput::input_handler(fix.input, app)));
}

// Only reads the view. Changes happen later, in the listeners, which reach the view through `weak`
// and call the functions of compose_view.hpp.
ui::Element render_compose(const ui::Entity<ComposeView>& self, ui::AppWindow& w) {
  ui::App& app = w.app();
  // For use during this redraw only. The listeners below must not capture it; the `v` they name is
  // their own parameter, handed to them by update.
  const ComposeView& v = self.read(app);
  const Palette p = palette(app);
  Weak weak = self.downgrade();
  const std::string draft = draft_text(v, app);
  // Worked out once for both send buttons, so they are enabled and disabled together.
  const bool is_blocked = blocked(v, app);

  // Mouse presses stop at the card, so they do not bubble on to the backdrop around it, where a
  // left click stores the draft and closes the composer.
  ui::Element card =
      ui::div()
          .id("compose-card")
          .key_context("Compose")
          .w(px(820))
          .max_w(ui::pct(100))
          .p(rems(1.25f))
          .rounded(12)
          .bg(color_of(p.background))
          .border(1, color_of(p.border))
          .flex_col()
          .gap(10)
          .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                    [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); })
          .on_action<::compose::ComposeSend>(on_view(weak, [](ComposeView& v, Cx& cx) {
            // While the picker is open the send action does nothing. Otherwise send_draft is
            // called without a look at is_blocked, which only governs the two buttons.
            if (!v.doc_picker) send_draft(v, true, cx);
          }))
          .on_action<::compose::ComposeCancel>(on_view(weak, [](ComposeView& v, Cx& cx) { on_compose_cancel(v, cx); }))
          .on_action<::compose::ComposePaste>(on_view(weak, [](ComposeView& v, Cx& cx) { paste_picture(v, cx); }))
          .on_drop<ui::ExternalPaths>(
              [weak](const ui::ExternalPaths& d, ui::EventContext& ecx) {
                // The drop handler is attached whatever takes_files says, so attach_paths can be
                // called when the upload button and the hint are not drawn.
                weak.update(ecx.app, [&](ComposeView& v, Cx& cx) { attach_paths(v, d.paths, cx); });
              },
              [c = color_of(role(p, "link"))](ui::Style& s) { s.background = c; });

  // The title takes the free width, and its minimum of 0 lets it shrink to an ellipsis, so a long
  // one does not push the counts out. For a blank draft the counts are an empty text.
  card.child(ui::div()
                 .flex_row()
                 .items(ui::Align::center)
                 .gap(8)
                 .child(ui::text("Compose").text_size(rems(1.125f)).text_color(color_of(p.text)).with([](ui::Style& s) {
                   s.text.weight = 600;
                 }))
                 .child(small(v.title, role(p, "body text")).id("compose-title").grow().min_w(px(0)).ellipsis())
                 .child(small(counts_text(draft), role(p, "muted text")).id("compose-counts")));

  ui::Element input = kit::TextInput::render(v.input, w, "compose-input");
  // Has to come after render, which makes the element, and before the element is moved into the
  // card.
  register_compose_input(input, v, app);
  card.child(std::move(input));

  // Chips, picker and notice are added only when there is something to show, in this order between
  // the input and the buttons.
  if (!v.attachments.empty()) card.child(chips(v, weak, p));
  if (v.doc_picker) card.child(picker_view(*v.doc_picker, w, weak, p));
  if (v.notice)
    card.child(small(*v.notice, p.attention)
                   .id("compose-note")
                   .cursor(ui::CursorShape::hand)
                   .on_click(click(weak, [](ComposeView& v, Cx& cx) { on_notice_click(v, cx); })));

  // The upload and document buttons depend on takes_files and keeps_docs. The text file comes from
  // this computer, so its button is there in either case.
  ui::Element left = ui::div().flex_row().gap(4);
  if (takes_files(v))
    left.child(button("compose-attach", "Upload to machine…", "generic-upload",
                      "Upload files from this computer to the machine; their paths go into the text", false, p,
                      click(weak, [](ComposeView& v, Cx& cx) { on_upload_to_machine(v, cx); })));
  if (keeps_docs(v))
    left.child(button("compose-doc", "Insert from Documents…", "generic-docs",
                      "One of the machine's documents (kelm doc), its text into the text", false, p,
                      click(weak, [](ComposeView& v, Cx& cx) { open_doc_picker(v, cx); })));
  left.child(button("compose-file", "Insert text file…", "generic-file",
                    "A text file from this computer, its text into the text", false, p,
                    click(weak, [](ComposeView& v, Cx& cx) { on_insert_text_file(v, cx); })));
  ui::Element right = ui::div().flex_row().gap(8);
  // Cancel does not discard the text: store_and_close saves the draft first. The cancel action
  // above goes through on_compose_cancel instead.
  right.child(button("compose-cancel", "Cancel", std::nullopt, std::nullopt, false, p,
                     click(weak, [](ComposeView& v, Cx& cx) { store_and_close(v, cx); })));
  // The flag passed to send_draft is the only difference between the two buttons: false types the
  // text, true also submits it.
  right.child(button("compose-type", "Type only", std::nullopt, "Type it into the terminal without pressing Enter",
                     is_blocked, p, click(weak, [](ComposeView& v, Cx& cx) { send_draft(v, false, cx); })));
  right.child(button("compose-send", "Send Ctrl+Enter", std::nullopt, std::nullopt, is_blocked, p,
                     click(weak, [](ComposeView& v, Cx& cx) { send_draft(v, true, cx); })));
  card.child(ui::div()
                 .flex_row()
                 .items(ui::Align::center)
                 .justify(ui::Justify::space_between)
                 .child(std::move(left))
                 .child(std::move(right)));
  // Same condition as the upload button, so the hint and the button appear together.
  if (takes_files(v))
    card.child(small("Drop files here or paste a picture (Ctrl+V) to upload it to the machine.", role(p, "body text"))
                   .id("compose-drop-note"));
  return card;
}

}  // namespace varlith::compose
