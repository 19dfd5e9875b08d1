// The QR link card: its content from this machine's tunnel, and its drawing
// over the window (a press on the dark layer closes it).
#include "desktop/app/workspace/join_card.hpp"

#include <fmt/format.h>

#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/workspace.hpp"

namespace varlith::workspace {

namespace {
// The token must not reach the card's text by way of an error that quotes
// a request.
std::string without_token(std::string text, const std::string& token) {
  // An empty token is found at every position and replacing it removes nothing, so without this
  // return the loop below would insert marks forever.
  if (token.empty()) return text;
  // Each search resumes where the last replacement was made, so repeated tokens all go: with token
  // "abc", "abc, abc" becomes "…, …".
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.replace(at, token.size(), "…");
  return text;
}
}  // namespace

// Turns one tunnel answer into a card that holds either a link with its code or a message.
// render_qr_card tells the two apart by whether link is set, so each branch without a link has to
// leave a message.
QrCard qr_card_of(std::string name, const JoinAnswer& a) {
  QrCard card;
  card.name = std::move(name);
  if (!a.tunnel) {
    // The error chain can quote the request, so the token is cut out before the text becomes
    // visible on the card.
    card.message = "Could not ask kelm: " + without_token(a.tunnel.error().chain(), a.record.token);
    return card;
  }
  card.agent_link = a.record.link;
  const auto& t = *a.tunnel;
  // Both conditions are needed: a tunnel that is "up" but has no address yet gives nothing to
  // encode, and falls through to the last branch, which asks for another try.
  if (t.state == "up" && !t.url.empty()) {
    std::string link = stable_link(join_link(t.url, a.record.token));
    // The code is made before the string is moved into the card, so the picture and the link shown
    // under it hold the same text.
    card.code = encode_qr(link);
    card.link = std::move(link);
  } else if (t.state == "unreachable") {
    card.message = fmt::format(
        "{} does not answer from outside. kelm starts a new tunnel by itself; if this stays, run `kelm restart` on "
        "this machine.",
        t.url.empty() ? std::string("Its address") : clean_label(t.url));
  } else if (t.state == "off") {
    card.message = "This machine is not shared: kelm runs without a tunnel (--no-tunnel). Run `kelm restart` to share it.";
  } else {
    card.message = "The tunnel is down; kelm is reconnecting. Try again in a moment.";
  }
  return card;
}

// Replaces whatever card was there, then notifies so that the window draws the new one.
void fill_qr_card(Workspace& ws, JoinAnswer a, Cx& cx) {
  ws.qr_card = qr_card_of(this_machine_name(ws), a);
  cx.notify();
}

namespace {

using ui::px;
using ui::rems;

// Clearing the record is what closes the card: render_qr_card returns nothing once it is empty.
// The listeners hold the workspace weakly, so an open card does not keep it alive.
void close_card(ui::WeakEntity<Workspace> weak, ui::EventContext& ecx) {
  weak.update(ecx.app, [](Workspace& w, Cx& cx) {
    w.qr_card.reset();
    cx.notify();
  });
}

}  // namespace

// Builds the card from the workspace's record at each draw and keeps no state of its own. A record
// without a link gets its message and a Close chip; one with a link gets the code, the link text,
// a note on who can open it, and the chips.
std::optional<ui::Element> render_qr_card(Workspace& ws, ui::WeakEntity<Workspace> weak, ui::AppWindow& window) {
  if (!ws.qr_card) return std::nullopt;
  const QrCard& q = *ws.qr_card;
  Palette p = palette(window.app());
  auto close = [weak](const ui::MouseEvent&, ui::EventContext& ecx) {
    ecx.stop_propagation();
    close_card(weak, ecx);
  };
  ui::Element card = card_box("qr-card", 360, p)
                         .items(ui::Align::center)
                         .child(ui::text(fmt::format("Open {} on your phone", clean_label(q.name)))
                                    .text_size(rems(1))
                                    .text_color(color_of(p.text)));
  if (!q.link) {
    card.child(ui::text(q.message).id("qr-message").text_size(rems(0.875f)).text_color(color_of(p.muted_text)));
    card.child(card_chip("qr-close", "Close", p.text, p.border).on_click(close));
  } else {
    // The copy listener outlives this call, and the record that q refers to may be reset by then,
    // so the listener captures its own copy of the link.
    const std::string link = *q.link;
    card.child(ui::text("Scan with the Varlith app, or the phone's camera.").text_size(rems(0.75f)).text_color(color_of(p.muted_text)));
    card.child(ui::div()
                   .id("qr-tile")
                   .p(rems(0.75f))
                   .rounded(8)
                   .bg(ui::Color{1, 1, 1, 1})
                   .child(qr_canvas(q.code, 232).id("qr-code")));
    card.child(ui::text(link).id("qr-link").w(ui::pct(100)).ellipsis().text_size(rems(0.75f)).text_color(color_of(p.faint_text)));
    // The two notes describe different links. Without signs_in the link is one such as qr_card_of
    // builds, with the machine's token inside, so holding it is enough to get in.
    if (q.signs_in)
      card.child(ui::text("The phone signs in with this account to open it; there is no key in the code.")
                     .text_size(rems(0.75f))
                     .text_color(color_of(p.muted_text)));
    else
      card.child(ui::text("Anyone with this code gets this machine's shell. Show it only to your own phone.")
                     .id("qr-warning")
                     .text_size(rems(0.75f))
                     .text_color(color_of(p.attention)));
    if (!q.agent_link.empty())
      card.child(ui::text(fmt::format("Signed in on the phone? {} opens it too, and stays the same.", clean_label(q.agent_link)))
                     .text_size(rems(0.75f))
                     .text_color(color_of(p.muted_text)));
    card.child(ui::div()
                   .flex_row()
                   .gap(8)
                   .child(card_chip("qr-copy", "Copy link", p.text, p.border)
                              .on_click([link](const ui::MouseEvent&, ui::EventContext& ecx) {
                                ecx.stop_propagation();
                                ecx.app.platform().write_clipboard(ui::Selection::clipboard, {ui::ClipboardItem{link, {}}});
                              }))
                   .child(card_chip("qr-close", "Close", p.text, p.border).on_click(close)));
  }
  // Every press on the layer is stopped by card_layer, but only the left button closes the card.
  return card_layer("qr-layer", std::move(card), [weak](const ui::MouseEvent& e, ui::EventContext& ecx) {
    if (e.button == ui::MouseButton::left) close_card(weak, ecx);
  });
}

// Covers the whole window with a dark layer and centres the card on it. The press callback may be
// empty, which gives a layer that swallows presses and does nothing else.
ui::Element card_layer(std::string id, ui::Element card, ui::MouseListener press) {
  return ui::div()
      .id(std::move(id))
      .absolute()
      .top(px(0))
      .left(px(0))
      .size(ui::pct(100), ui::pct(100))
      .bg(ui::Color::hex(0, 0.45f))
      .flex_col()
      .items(ui::Align::center)
      .justify(ui::Justify::center)
      .deferred(2)
      .occlude()
      .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                [press = std::move(press)](const ui::MouseEvent& e, ui::EventContext& ecx) {
                  // Stopped before the callback is looked at, so a press does not go on to what
                  // lies outside the layer even when there is no callback.
                  ecx.stop_propagation();
                  if (press) press(e, ecx);
                })
      .child(std::move(card));
}

// The frame shared by cards. It stops presses in the bubble phase, where the inner element hears
// them first; otherwise a press inside the card would reach the listener of card_layer and could
// close it.
ui::Element card_box(std::string id, float width, const Palette& p) {
  return ui::div()
      .id(std::move(id))
      .w(px(width))
      .p(rems(1.25f))
      .rounded(12)
      .bg(color_of(p.background))
      .border(1, color_of(p.border))
      .shadow({ui::Color::hex(0, 0.1f), {0, 10}, 15, -3})
      .shadow({ui::Color::hex(0, 0.1f), {0, 4}, 6, -4})
      .flex_col()
      .gap(12)
      .on_mouse(ui::PointerEvent::down, ui::Phase::bubble,
                [](const ui::MouseEvent&, ui::EventContext& ecx) { ecx.stop_propagation(); });
}

// Only the look of a button: the caller adds the click listener to the element returned.
ui::Element card_chip(std::string id, std::string label, Hsla text, Hsla border) {
  return ui::div()
      .id(std::move(id))
      .child(ui::text(std::move(label)))
      .text_size(rems(0.75f))
      .text_color(color_of(text))
      .with([](ui::Style& s) { s.padding = {rems(0.25f), rems(0.625f), rems(0.25f), rems(0.625f)}; })
      .rounded(6)
      .border(1, color_of(border))
      .cursor(ui::CursorShape::hand);
}

}  // namespace varlith::workspace
