// The reader's inline texts: each span styled (later spans winning where
// two overlap), wiki links dimmed when they lead nowhere, and links and
// tags clickable on the bytes they own.
#include <algorithm>
#include <set>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "desktop/app/shell/tips.hpp"
#include "desktop/app/views/vault/internal.hpp"
#include "desktop/app/views/vault/vault_view.hpp"
#include "desktop/vault/resolve.hpp"

namespace varlith::vault_view {

using namespace internal;

namespace {

// Each byte of the text gets the style of every span over it, later spans
// winning where two set the same thing: nested markup overlaps. One sweep
// over the spans' ends: for each thing a style sets, the latest open span
// setting it wins, so a line of many links costs what it holds.
std::vector<ui::TextRunStyle> span_runs(const VaultView& v, const vault::md::InlineText& t, std::string_view path,
                                        const Colors& c) {
  // Span positions and run lengths are counted in bytes of the text, and this length is the limit
  // they are cut to.
  const std::size_t n = t.text.size();
  // The styles once per span, not once per piece.
  std::vector<ui::TextStyle> styles;
  // One entry is made for each span, including spans the sweep later drops, so styles[j] belongs
  // to t.spans[j].
  styles.reserve(t.spans.size());
  for (const auto& s : t.spans) {
    ui::TextStyle st;
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          // Each kind sets only its own fields. A field left unset takes no part in the sweep, so
          // bold over a link changes the weight and leaves the link's colour and underline alone.
          if constexpr (std::is_same_v<K, vault::md::SpanKind::Bold>) st.weight = 700;
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Italic>) st.italic = true;
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Strike>) st.strikethrough = true;
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Code>) st.background = c.hover;
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Highlight>)
            st.background = ui::Hsla{0.13319f, 0.95816f, 0.53137f, 0.35f}.rgb();
          else if constexpr (std::is_same_v<K, vault::md::SpanKind::Hyperlink>) {
            st.color = c.accent;
            st.underline = true;
            st.underline_color = faded(c.accent, 0.4f);
          } else if constexpr (std::is_same_v<K, vault::md::SpanKind::WikiLink>) {
            // With no vault loaded nothing can be looked up, so the link is drawn as found rather
            // than dimmed.
            bool found = !v.vault || resolve(v, vault::NoteLink{k.target.target, k.target.heading,
                                                                                    k.target.alias},
                                                         path);
            st.color = found ? c.accent : faded(c.accent, 0.55f);
            st.underline = true;
            st.underline_color = faded(c.accent, 0.4f);
          } else {
            // Whatever kind is not named above lands here, so a new kind gets this colour and
            // background until it has a branch of its own.
            st.color = c.accent;
            st.background = faded(c.accent, 0.14f);
          }
        },
        s.kind.v);
    styles.push_back(std::move(st));
  }
  // Opening and closing points: a span covers the pieces between them.
  std::vector<std::pair<std::size_t, std::size_t>> opens, closes;  // position, span
  for (std::size_t j = 0; j < t.spans.size(); j++) {
    // Ends past the text are cut to it. A span left empty is dropped: the sweep takes closes
    // before opens at one position, so an empty span would be opened after its close had passed
    // and would style the rest of the text.
    std::size_t a = std::min(t.spans[j].start, n), b = std::min(t.spans[j].end, n);
    if (a >= b) continue;
    opens.emplace_back(a, j);
    closes.emplace_back(b, j);
  }
  std::sort(opens.begin(), opens.end());
  std::sort(closes.begin(), closes.end());
  // Starting from 0 and n makes the runs cover the whole text, plain stretches included. With 10
  // bytes, bold over 0 to 6 and italic over 4 to 10, the cuts are 0, 4, 6, 10 and the runs are 4
  // bytes bold, 2 bold italic, 4 italic. An empty text leaves a single cut and so no run.
  std::vector<std::size_t> cuts{0, n};
  for (auto& [p, j] : opens) cuts.push_back(p);
  for (auto& [p, j] : closes) cuts.push_back(p);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  enum { kWeight, kItalic, kStrike, kUnderline, kColor, kBackground, kAttrs };
  // For each attribute, the indexes of the open spans that set it, in order, so the last element
  // is the latest span.
  std::set<std::size_t> open[kAttrs];
  auto each_attr = [&](std::size_t j, auto&& f) {
    const ui::TextStyle& st = styles[j];
    if (st.weight) f(kWeight);
    if (st.italic) f(kItalic);
    if (st.strikethrough) f(kStrike);
    if (st.underline) f(kUnderline);
    if (st.color) f(kColor);
    if (st.background) f(kBackground);
  };
  std::vector<ui::TextRunStyle> runs;
  std::size_t oi = 0, ci = 0;
  for (std::size_t i = 0; i + 1 < cuts.size(); i++) {
    std::size_t at = cuts[i];
    // Ends are exclusive: a span leaves its sets at the cut where it ends, before the run starting
    // there is styled.
    for (; ci < closes.size() && closes[ci].first <= at; ci++)
      each_attr(closes[ci].second, [&](int a) { open[a].erase(closes[ci].second); });
    for (; oi < opens.size() && opens[oi].first <= at; oi++)
      each_attr(opens[oi].second, [&](int a) { open[a].insert(opens[oi].second); });
    // A run holds its length, not its position, so runs must be pushed in text order without gaps.
    ui::TextRunStyle run{cuts[i + 1] - at, {}};
    auto latest = [&](int a) -> const ui::TextStyle* { return open[a].empty() ? nullptr : &styles[*open[a].rbegin()]; };
    if (auto* st = latest(kWeight)) run.style.weight = st->weight;
    if (auto* st = latest(kItalic)) run.style.italic = st->italic;
    if (auto* st = latest(kStrike)) run.style.strikethrough = st->strikethrough;
    // The underline and its colour come from the same span, while the text colour is chosen
    // separately and may come from another.
    if (auto* st = latest(kUnderline)) {
      run.style.underline = st->underline;
      run.style.underline_color = st->underline_color;
    }
    if (auto* st = latest(kColor)) run.style.color = st->color;
    if (auto* st = latest(kBackground)) run.style.background = st->background;
    runs.push_back(std::move(run));
  }
  return runs;
}

// These are the kinds on_reader_text_click acts on; a kind added to one needs adding to the other.
bool clickable(const vault::md::SpanKind& k) {
  return std::holds_alternative<vault::md::SpanKind::Hyperlink>(k.v) ||
         std::holds_alternative<vault::md::SpanKind::WikiLink>(k.v) ||
         std::holds_alternative<vault::md::SpanKind::Tag>(k.v);
}

}  // namespace

// The path is that of the note holding the text, from which a wiki link is followed. Only wiki
// links use new_tab; a tag becomes a search and a hyperlink goes to open_file.
void on_reader_text_click(VaultView& v, const std::string& path, const vault::md::SpanKind& kind, bool new_tab,
                          Cx& cx) {
  if (auto* tag = std::get_if<vault::md::SpanKind::Tag>(&kind.v)) set_search_query(v, "tag:" + tag->name, cx);
  else if (auto* w = std::get_if<vault::md::SpanKind::WikiLink>(&kind.v)) follow_link(v, path, w->target, new_tab, cx);
  else if (auto* h = std::get_if<vault::md::SpanKind::Hyperlink>(&kind.v)) {
    // A returned value is the reason the link was not opened, shown as the view's notice.
    if (auto refused = v.open_file(h->url)) {
      v.notice = clean_label(*refused);
      cx.notify();
    }
  }
}

ui::Element render_inline_text(const VaultViewEntity& view, const vault::md::InlineText& t, std::string_view path,
                               std::string_view key, ui::AppWindow& window) {
  const VaultView& v = view.read(window.app());
  Colors c = colors(window.app());
  std::string shown = t.text;
  ui::Element text = ui::styled_text(std::move(shown), span_runs(v, t, path, c));
  // Where clickable spans overlap the first in span order has the click:
  // each byte goes to the lowest open span over it, and runs of bytes of
  // one owner are one range.
  std::vector<std::pair<std::size_t, std::size_t>> opens, closes;  // position, span
  for (std::size_t j = 0; j < t.spans.size(); j++) {
    const auto& s = t.spans[j];
    std::size_t a = std::min(s.start, t.text.size()), b = std::min(s.end, t.text.size());
    if (!clickable(s.kind) || a >= b) continue;
    opens.emplace_back(a, j);
    closes.emplace_back(b, j);
  }
  std::sort(opens.begin(), opens.end());
  std::sort(closes.begin(), closes.end());
  // Unlike the cuts for styles, these leave out 0 and n, since bytes outside clickable spans need
  // no range. With a link as span 0 over 2 to 8 and a tag as span 1 over 5 to 12, the link owns 2
  // to 8 and the tag 8 to 12.
  std::vector<std::size_t> cuts;
  for (auto& [p, j] : opens) cuts.push_back(p);
  for (auto& [p, j] : closes) cuts.push_back(p);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::set<std::size_t> live;
  std::size_t oi = 0, ci = 0;
  // The click handlers hold the view weakly and share one owned copy of the path, because the
  // string_view passed in may not outlive this call.
  auto w = view.downgrade();
  auto owned = std::make_shared<const std::string>(path);
  std::optional<std::pair<std::size_t, std::size_t>> range;  // start, owner
  auto close_range = [&](std::size_t end) {
    if (!range) return;
    text.clickable_range(range->first, end,
                         [w, owned, kind = t.spans[range->second].kind](std::size_t, std::uint8_t mods, ui::EventContext& ecx) {
                           bool new_tab = (mods & ui::mod_control) != 0;
                           w.update(ecx.app, [&](VaultView& v, Cx& cx) { on_reader_text_click(v, *owned, kind, new_tab, cx); });
                         });
    range.reset();
  };
  for (std::size_t at : cuts) {
    for (; ci < closes.size() && closes[ci].first <= at; ci++) live.erase(closes[ci].second);
    for (; oi < opens.size() && opens[oi].first <= at; oi++) live.insert(opens[oi].second);
    std::optional<std::size_t> owner;
    if (!live.empty()) owner = *live.begin();
    // The same owner across a cut keeps its range growing; a gap has no owner, which never equals
    // the range's, so the range closes there.
    if (range && owner == range->second) continue;
    close_range(at);
    if (owner) range = std::pair{at, *owner};
  }
  close_range(t.text.size());
  // The drawn text is kept under its element's id, replacing an earlier entry with that id. This
  // has to come before the id is moved into the element.
  std::string id = fmt::format("rt-{}-{}", path, key);
  (*v.drawn_texts)[id] = t;
  return ui::div().id(std::move(id)).child(std::move(text));
}
}  // namespace varlith::vault_view
