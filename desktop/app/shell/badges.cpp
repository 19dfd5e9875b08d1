/*
 * Turns agent rows into a map of waiting windows and draws the sidebar's and strips' marks from
 * such lookups. waiting_map_of cleans and shortens each prompt, and render_waiting_badge later
 * finds the text by session and window and hands it to question_badge as a tooltip. The functions
 * keep no state, so a mark depends on the arguments alone. A lookup that finds nothing gives
 * nullopt rather than an empty element.
 */
#include "desktop/app/shell/badges.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/app/shell/tips.hpp"
#include "desktop/core/avatar.hpp"
#include "desktop/core/files.hpp"

namespace varlith {

namespace {

using ui::px;

// A colour channel that is not a number reads as 0, so no theme makes the
// maths below leave the finite numbers.
float channel(float x) { return std::isfinite(x) ? std::clamp(x, 0.0f, 1.0f) : 0.0f; }
// Needed beside the clamping of the HSL fields, so that the luminance formula is fed channels in
// 0..1 whatever the conversion gives.
Rgb3 finite_rgb(Rgb3 c) { return {channel(c.r), channel(c.g), channel(c.b)}; }

}  // namespace

// The fill's alpha plays no part: the mark is chosen as if the fill were opaque.
Rgb3 question_mark_color(Hsla fill) {
  fill.h = channel(fill.h), fill.s = channel(fill.s), fill.l = channel(fill.l);
  return question_mark_on(luminance_wcag(finite_rgb(hsl_to_rgb(fill))));
}

Rgb3 question_mark_on(float l) {
  l = channel(l);
  // Both are contrast ratios against luminance 0 and 1. A fill of 0.5 gives 11 for black and about
  // 1.9 for white, so black is taken; a fill of 0 gives 1 and 21, so white.
  float with_black = (l + 0.05f) / 0.05f, with_white = 1.05f / (l + 0.05f);
  return with_black < with_white ? kWhite : kBlack;
}

ui::Element question_badge(std::string id, std::string tooltip, const Palette& p) {
  Rgb3 mark = question_mark_color(p.attention);
  return ui::div()
      .id(std::move(id))
      .w(px(14))
      .h(px(14))
      .shrink(0)
      .grow(0)
      .self_align(ui::Align::center)
      .rounded(7)
      .flex_row()
      .items(ui::Align::center)
      .justify(ui::Justify::center)
      .bg(color_of(p.attention))
      .tooltip(tip_builder(std::move(tooltip)))
      .child(ui::text("?")
                 .text_size(px(10))
                 .text_color(ui::Color{mark.r, mark.g, mark.b, 1})
                 .with([](ui::Style& s) { s.text.weight = 700; }));
}

std::optional<ui::Element> render_waiting_badge(const workspace::model::Waiting& waiting,
                                                const core::state::SavedTarget& machine, std::string_view session,
                                                std::int64_t window, const Palette& p) {
  // The map's key holds no machine, so without this test a remote session named like a local one
  // would show the local window's question.
  if (!std::holds_alternative<core::state::LocalTarget>(machine)) return std::nullopt;
  auto it = waiting.waiting.find({std::string(session), window});
  if (it == waiting.waiting.end()) return std::nullopt;
  return question_badge(ui::element_id("ask", std::string(session), window), "Waiting for you: " + it->second, p);
}

std::optional<ui::Element> owner_avatar(const workspace::model::Avatars& avatars, std::string_view repo) {
  auto owner = varlith::core::repo_owner(repo);
  if (!owner) return std::nullopt;
  // Only ASCII letters are lowered, which fits cache keys written in lower case: "Some-Org/app"
  // looks up "some-org".
  for (char& ch : *owner)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  auto it = avatars.avatars.find(*owner);
  // An owner can be in the cache with a null picture; that counts as no avatar, so the image
  // element is not built from null.
  if (it == avatars.avatars.end() || !it->second) return std::nullopt;
  return ui::image(it->second).w(px(14)).h(px(14)).shrink(0).rounded(4);
}

ui::Element render_offline_badge(const Palette& p) {
  return ui::div()
      .flex_row()
      .items(ui::Align::center)
      .gap(6)
      .with([](ui::Style& s) { s.padding = {px(2), px(8), px(2), px(8)}; })
      .rounded(6)
      .border(1, color_of(p.attention))
      .text_size(px(12))
      .text_color(color_of(p.attention))
      .child(ui::div().size(px(7), px(7)).shrink(0).rounded(3.5f).bg(color_of(p.attention)))
      .child(ui::text("Offline"));
}

std::map<std::pair<std::string, std::int64_t>, std::string> waiting_map_of(
    const std::vector<core::agents::AgentPane>& rows) {
  std::map<std::pair<std::string, std::int64_t>, std::string> out;
  for (auto& r : rows) {
    // No prompt means no entry, while a prompt whose texts are all blank still gets one, with the
    // fallback text below.
    if (!r.prompt) continue;
    const auto& pr = *r.prompt;
    // The agent's own words, without controls and cut whole characters at
    // 80, so that no answer can draw what it likes or split a sequence.
    std::string text = "a question";
    // The first text with something left after cleaning wins. Trimming comes before the cut, so
    // leading blanks do not use up the 80 characters.
    for (const std::string* part : {&pr.title, &pr.question, &pr.tool, &pr.kind}) {
      std::string clean(core::trim(clean_label(core::utf8_lossy(*part))));
      if (clean.empty()) continue;
      std::size_t at = 0, scalars = 0;
      while (at < clean.size() && scalars < 80) {
        // Takes one lead byte and then its continuation bytes (10xxxxxx) as one character. Ninety
        // "é" of two bytes each stop at byte 160, after 80 characters.
        at++;
        while (at < clean.size() && (static_cast<unsigned char>(clean[at]) & 0xC0) == 0x80) at++;
        scalars++;
      }
      clean.resize(at);
      text = std::move(clean);
      break;
    }
    // A later row of the same window wins.
    out.insert_or_assign(std::pair{r.session, r.window}, std::move(text));
  }
  return out;
}

}  // namespace varlith
