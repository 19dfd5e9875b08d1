/*
 * Draws the page of release notes and registers it as a kind of tab. A new view takes the releases
 * it is given or starts a read of the changelog, whose result is stored in the view and followed
 * by a redraw. Each render splits the stored releases into new and earlier ones, names a row for
 * each piece of the page and builds rows by index. Clicks change the view through a weak handle
 * and ask for the next render, so the view's fields are the one state that all steps share.
 */
#include "desktop/app/views/whats_new/whats_new_view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/shell/actions.hpp"
#include "desktop/app/shell/assets.hpp"
#include "desktop/app/shell/log.hpp"
#include "desktop/app/shell/opener.hpp"
#include "desktop/app/shell/palette.hpp"
#include "desktop/app/shell/tips.hpp"
#include "desktop/app/workspace/api/item.hpp"
#include "desktop/app/workspace/api/services.hpp"
#include "desktop/app/workspace/api/window_action.hpp"
#include "desktop/core/changelog.hpp"
#include "desktop/kit/markdown.hpp"

namespace varlith::whats_new {

namespace kc = varlith::core;
namespace api = varlith::workspace::api;

namespace {

// Strips every leading v, so "vv0.1.5" becomes "0.1.5".
std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

}  // namespace

bool notes_link_opens(std::string_view url) {
  if (!url.starts_with("https://") || url.size() <= 8) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  }) && clean_label(url) == url;
}

// Picks the releases after last_seen up to the running one and sorts that copy; the feed keeps its
// order. With no last_seen, a feed of 0.2.0, 0.1.9 and "soon" on 0.2.0 gives just 0.2.0.
std::vector<Release> new_releases(const std::vector<Release>& feed, const std::optional<std::string>& last_seen,
                                  std::string_view running) {
  auto news = kc::releases_between(feed, last_seen.value_or(""), running);
  // Versions that do not parse go last. Two of them compare as equal, as the sort requires of its
  // ordering, and the stable sort then leaves them in feed order.
  std::stable_sort(news.begin(), news.end(), [](const Release& a, const Release& b) {
    auto va = kc::parse_release_version(a.version), vb = kc::parse_release_version(b.version);
    if (va && vb) return *va > *vb;
    return va.has_value() && !vb.has_value();
  });
  return news;
}

// Returns, in feed order, what is neither in news nor above the running version. The news must
// come from new_releases() on the same feed, since releases are matched by their version text.
std::vector<Release> earlier_releases(const std::vector<Release>& feed, const std::vector<Release>& news,
                                      std::string_view running) {
  auto run = kc::parse_release_version(running);
  std::vector<Release> out;
  for (const auto& r : feed) {
    if (std::any_of(news.begin(), news.end(), [&](const Release& n) { return n.version == r.version; })) continue;
    auto v = kc::parse_release_version(r.version);
    // Only a release known to be newer is dropped. If either version does not parse, the release
    // stays and is listed as earlier.
    if (v && run && *v > *run) continue;
    out.push_back(r);
  }
  return out;
}

// The count is shown only from two releases up and with a known last version: 3 and "v0.1.5" give
// "3 releases since v0.1.5", while 1 gives "Varlith v0.2.0".
std::string whats_new_subtitle(std::size_t new_count, const std::optional<std::string>& last_seen,
                               std::string_view running) {
  if (new_count >= 2 && last_seen) return fmt::format("{} releases since v{}", new_count, strip_v(*last_seen));
  return fmt::format("Varlith v{}", running);
}

// Only the release's own v is stripped, so running must come without one.
bool is_running_release(const Release& r, std::string_view running) { return strip_v(r.version) == running; }

// Without a title, the first change up to its first colon or semicolon stands in: "Tabs: drag
// them" gives "Tabs". With neither mark the whole change is used. The result may be empty, and
// card() then draws no title line.
std::string card_title(const Release& r) {
  if (!r.title.empty()) return r.title;
  if (r.changes.empty()) return {};
  std::string_view first = r.changes.front();
  first = first.substr(0, first.find_first_of(":;"));
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!first.empty() && space(first.front())) first.remove_prefix(1);
  while (!first.empty() && space(first.back())) first.remove_suffix(1);
  return std::string(first);
}

// Keeps the day of a timestamp: "2026-12-01T10:00:00Z" becomes "2026-12-01". A text of 10 bytes or
// fewer is returned whole, as is one whose 11th byte is a UTF-8 continuation byte (top bits 10).
std::string card_date(std::string_view date) {
  // The 11th byte must begin a character, so the cut never splits one.
  if (date.size() > 10 && (static_cast<unsigned char>(date[10]) & 0xC0) != 0x80) return std::string(date.substr(0, 10));
  return std::string(date);
}

// The two branches meet at 760, where 760 - 106 is 654, so the width does not jump. Narrow pages
// stop at 200: 300 - 106 would be 194.
float notes_width(float w) {
  float width = w >= 760 ? 654 : w - 106;
  return std::max(width, 200.0f);
}

// A failure leaves the releases alone, so cards already shown stay below the message. A success
// does not touch v.error, which load_whats_new() cleared before the read.
void apply_changelog(WhatsNewView& v, kc::Result<std::vector<Release>> result) {
  v.loading = false;
  if (result) v.releases = std::move(*result);
  else v.error = fmt::format("Could not read the changelog: {}", result.error().chain());
}

// Marks the view as loading and clears the old error before the read starts, so a retry shows
// progress in place of the last failure.
void load_whats_new(WhatsNewView& v, Wx& cx) {
  v.loading = true;
  v.error.reset();
  WhatsNewLoad load;
  // The callback holds the view weakly, so a read that is still under way does not keep a closed
  // page alive. The App is held by plain pointer and must outlive the read.
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  varlith::load_whats_new(load, cx.app(), [weak, app](kc::Result<std::vector<Release>> r) {
    weak.update(*app, [&](WhatsNewView& self, Wx& c) {
      apply_changelog(self, std::move(r));
      // The result can arrive long after the notify below, so it needs a redraw of its own.
      c.notify();
    });
  });
  cx.notify();
}

// erase() returns 0 when the version was not in the set, and only then is it inserted. Entries of
// the same version fold and unfold together.
void toggle_release_changes(WhatsNewView& v, const std::string& version) {
  if (!v.expanded.erase(version)) v.expanded.insert(version);
}

// Not capped here; render_whats_new() limits it to the releases there are.
void show_more_releases(WhatsNewView& v) { v.earlier_shown += 10; }

// Releases passed in are shown without a read, even if the list is empty; only a missing list
// starts load_whats_new().
WhatsNewEntity new_whats_new_view(ui::App& app, std::optional<std::vector<Release>> releases,
                                  std::optional<std::string> last_seen) {
  WhatsNewEntity e = app.create<WhatsNewView>();
  e.update(app, [&](WhatsNewView& v, Wx& cx) {
    v.focus_handle = app.focus_handle();
    v.last_seen = std::move(last_seen);
    if (releases) v.releases = std::move(*releases);
    else load_whats_new(v, cx);
  });
  return e;
}

namespace {

ui::Color paint(Hsla h) { return color_of(h); }
Hsla half(Hsla h) { return Hsla{h.h, h.s, h.l, h.a * 0.5f}; }

using Op = std::function<void(WhatsNewView&, Wx&)>;
// Wraps a change of the view as a click listener. The weak handle keeps a drawn element from
// holding the view alive, and the notify after op means that op itself need not ask for a redraw.
ui::MouseListener raise(ui::WeakEntity<WhatsNewView> weak, Op op) {
  return [weak, op = std::move(op)](const ui::MouseEvent&, ui::EventContext& ecx) {
    weak.update(ecx.app, [&](WhatsNewView& v, Wx& cx) {
      op(v, cx);
      cx.notify();
    });
  };
}

// Draws one release. A new one has the accent border and shows its notes; an earlier one never
// shows notes and starts with its changes folded. mark adds the line for the running release, and
// only on a new card.
ui::Element card(const WhatsNewView& v, const Release& r, bool fresh, bool mark, const Palette& p,
                 ui::AppWindow& window, ui::WeakEntity<WhatsNewView> weak) {
  // The cleaned version is for display and element ids. v.expanded is keyed by the raw r.version,
  // both where it is read and where the click toggles it, and the two must stay the same.
  const std::string version = clean_label(r.version);
  ui::Element c = ui::div().flex_col().gap(12).p(ui::rems(1.25f)).rounded(8);
  if (fresh) c.border(1, paint(half(p.accent))).bg(paint(half(p.panel)));
  else c.border(1, paint(p.border));
  ui::Element top = ui::div().flex_row().items(ui::Align::center).gap(8);
  ui::Element pill = ui::div()
                         .rounded(6)
                         .with([](ui::Style& st) {
                           st.padding.left = st.padding.right = ui::rems(0.5f);
                           st.padding.top = st.padding.bottom = ui::rems(0.125f);
                           st.text.weight = 600;
                         })
                         .text_size(ui::rems(0.75f))
                         .child(ui::text(version).no_wrap());
  if (fresh) pill.bg(paint(p.accent)).text_color(paint(p.background));
  else pill.bg(paint(p.panel)).text_color(paint(p.muted_text));
  top.child(std::move(pill));
  if (fresh && mark)
    top.child(ui::text("You're on this one").text_size(ui::rems(0.75f)).text_color(paint(p.accent)).no_wrap());
  top.child(ui::div().grow(1));
  top.child(ui::text(clean_label(card_date(r.date))).text_size(ui::rems(0.75f)).text_color(paint(p.faint_text)));
  c.child(std::move(top));
  if (std::string title = card_title(r); !title.empty())
    c.child(ui::text(clean_label(title))
                .text_color(paint(p.text))
                .text_size(ui::rems(fresh ? 1.25f : 1.0f))
                .with([](ui::Style& st) { st.text.weight = 600; }));
  bool notes = fresh && !r.notes.empty();
  if (notes)
    c.child(ui::div()
                .w(ui::px(v.content_width))
                .text_size(ui::rems(0.875f))
                .text_color(paint(p.text))
                .child(kit::markdown("notes-" + version, r.notes)
                           .on_link([](const std::string& url, ui::EventContext&) {
                             // The address comes from the release's notes, so it is checked at the
                             // click, before open_url() sees it, and a refused one is cleaned
                             // before it is logged.
                             if (!notes_link_opens(url)) {
                               log_warn("varlith_terminal::whats_new", fmt::format("not a link to open: {}", clean_label(url)));
                               return;
                             }
                             if (auto refused = open_url(url)) log_warn("varlith_terminal::whats_new", *refused);
                           })
                           .render(window)));
  if (r.changes.empty()) return c;
  // Reads as (!fresh || notes) ? expanded : true. A new card without notes has its list open and
  // no toggle; every other card with changes follows v.expanded.
  bool open = !fresh || notes ? v.expanded.contains(r.version) : true;
  if (!fresh || notes) {
    std::size_t n = r.changes.size();
    c.child(ui::text(fmt::format("{} {} change{}", open ? "▾" : "▸", n, n == 1 ? "" : "s"))
                .id("changes-" + version)
                .text_size(ui::rems(0.75f))
                .text_color(paint(p.muted_text))
                .cursor(ui::CursorShape::hand)
                .hover([t = paint(p.text)](ui::Style& st) { st.text.color = t; })
                .on_click(raise(weak, [version = r.version](WhatsNewView& self, Wx&) {
                  toggle_release_changes(self, version);
                })));
  }
  if (open) {
    ui::Element list = ui::div().flex_col().gap(6);
    // The zero minimum width lets a long change shrink and wrap beside its bullet, where it would
    // otherwise push past the card.
    for (const auto& change : r.changes)
      list.child(ui::div()
                     .flex_row()
                     .gap(8)
                     .text_size(ui::rems(0.875f))
                     .child(ui::text("•").text_color(paint(p.accent)))
                     .child(ui::text(clean_label(change)).text_color(paint(p.muted_text)).grow(1).shrink(1).min_w(ui::px(0))));
    c.child(std::move(list));
  }
  return c;
}

}  // namespace

ui::Element render_whats_new(const WhatsNewEntity& view, ui::AppWindow& window) {
  ui::App& app = window.app();
  const WhatsNewView& v = view.read(app);
  // The rows are held by pointer, so the list can be set here although the view is read as const.
  KeyedRows& list = *v.rows;
  // The notes' width follows the page as the last frame laid it out.
  float page = list.handle().bounds().w;
  // A width under 100 is taken to mean that the page has not been laid out yet, and the window's
  // width stands in.
  if (page < 100) page = window.size().w;
  // The view is written and another frame requested only when the width changes; without the
  // comparison each frame would ask for the next one.
  if (float want = notes_width(page); want != v.content_width) {
    view.update(app, [want](WhatsNewView& self, Wx&) { self.content_width = want; });
    window.refresh();
  }
  Palette p = palette(app);
  auto weak = view.downgrade();
  std::string running(kVersion);
  // The page is one list of rows (its head, each card, the earlier ones'
  // heading and "Show more"), so that of hundreds of cards only those in
  // view are built; each row is a piece of the page's centred column.
  struct Cards {
    std::vector<Release> news, earlier;
    std::size_t earlier_shown = 0;
  };
  auto cards = std::make_shared<Cards>();
  // The news must be worked out first, since earlier_releases() leaves out what they contain.
  cards->news = new_releases(v.releases, v.last_seen, running);
  cards->earlier = earlier_releases(v.releases, cards->news, running);
  cards->earlier_shown = std::min(cards->earlier.size(), v.earlier_shown);
  // The order of the keys is a contract with render_row, which finds a row's content from its
  // index alone. With 2 new and 12 earlier releases, 5 of them shown, the rows are head 0, new 1
  // and 2, heading 3, cards 4 to 8, "Show more" 9 and end 10. A row added here needs its step
  // there.
  std::vector<std::string> keys{"head"};
  for (const auto& r : cards->news) keys.push_back("new:" + r.version);
  if (!cards->earlier.empty()) {
    keys.push_back("earlier");
    for (std::size_t i = 0; i < cards->earlier_shown; i++) keys.push_back("card:" + cards->earlier[i].version);
    if (cards->earlier.size() > cards->earlier_shown) keys.push_back("more");
  }
  keys.push_back("end");
  list.set(keys);

  ui::Element col = ui::div().flex_col().gap(16);
  ui::Element head = ui::div().flex_row().items(ui::Align::center).gap(16).with([](ui::Style& st) {
    st.padding.bottom = ui::rems(0.5f);
  });
  if (auto icon = logo_image()) head.child(ui::image(icon).size(ui::px(48), ui::px(48)).rounded(8));
  head.child(ui::div()
                 .flex_col()
                 .child(ui::text("What's new")
                            .text_size(ui::rems(1.5f))
                            .text_color(paint(p.text))
                            .with([](ui::Style& st) { st.text.weight = 700; }))
                 .child(ui::text(whats_new_subtitle(cards->news.size(), v.last_seen, running))
                            .text_size(ui::rems(0.875f))
                            .text_color(paint(p.muted_text))));
  head.child(ui::div().grow(1));
  head.child(ui::text("All releases ↗")
                 .id("whats-new-all")
                 .text_size(ui::rems(0.75f))
                 .text_color(paint(p.muted_text))
                 .hover([a = paint(p.accent)](ui::Style& st) { st.text.color = a; })
                 .cursor(ui::CursorShape::hand)
                 .on_click([](const ui::MouseEvent&, ui::EventContext& ecx) { open_download_page(ecx.app); }));
  col.child(std::move(head));
  // Loading and error lines belong to the head row, so they appear above the cards of an earlier
  // read without changing the row count.
  if (v.loading)
    col.child(ui::text("Reading the changelog…").text_size(ui::rems(0.875f)).text_color(paint(p.muted_text)));
  if (v.error)
    col.child(ui::div()
                  .flex_row()
                  .items(ui::Align::center)
                  .gap(12)
                  .child(ui::text(clean_label(*v.error)).text_size(ui::rems(0.875f)).text_color(paint(p.error)))
                  .child(ui::text("Try again")
                             .id("whats-new-retry")
                             .text_size(ui::rems(0.875f))
                             .text_color(paint(p.accent))
                             .cursor(ui::CursorShape::hand)
                             .on_click(raise(weak, [](WhatsNewView& self, Wx& cx) { load_whats_new(self, cx); }))));
  // Row 0 may be built more than once, so render_row copies the head from here and does not move
  // it out.
  auto top = std::make_shared<ui::Element>(std::move(col));
  std::size_t count = keys.size();
  // The palette is a local held by reference, so rows have to be built before this function
  // returns. The release lists are shared by pointer, which keeps them alive as long as the
  // lambda.
  auto render_row = [&v, &p, &window, weak, cards, top, count](std::size_t i) -> std::optional<ui::Element> {
    // The column's width and padding, and above each piece but the first the column's gap.
    ui::Element piece = ui::div().flex_col().w(ui::pct(100)).max_w(ui::px(760)).with([i](ui::Style& st) {
      st.margin.left = st.margin.right = ui::auto_length();
      st.padding.left = st.padding.right = ui::rems(2);
      st.padding.top = i == 0 ? ui::rems(2) : ui::px(16);
    });
    if (i == 0) return std::move(piece).child(*top);
    // Tested before the index arithmetic, because without earlier releases the end row comes
    // straight after the news and would be taken for the heading.
    if (i + 1 == count) return std::move(piece).with([](ui::Style& st) { st.padding.top = ui::rems(2); });
    std::size_t at = i - 1;
    if (at < cards->news.size()) {
      const Release& r = cards->news[at];
      return std::move(piece).child(card(v, r, true, is_running_release(r, kVersion), p, window, weak));
    }
    at -= cards->news.size();
    // The heading must be ruled out before the decrement below, which would wrap an unsigned 0 to
    // a huge number.
    if (at == 0)
      return std::move(piece).child(
          ui::text("EARLIER").text_size(ui::rems(0.75f)).text_color(paint(p.faint_text)).with([](ui::Style& st) {
            st.padding.top = ui::rems(1);
          }));
    // With 2 new releases and 5 earlier ones shown, row 4 becomes 3, then 1, then 0, the first
    // earlier card; row 9 ends at 5, which is past the cards and so "Show more".
    if (--at < cards->earlier_shown) return std::move(piece).child(card(v, cards->earlier[at], false, false, p, window, weak));
    return std::move(piece).child(ui::text("Show more")
                                      .id("whats-new-more")
                                      .text_size(ui::rems(0.875f))
                                      .text_color(paint(p.accent))
                                      .cursor(ui::CursorShape::hand)
                                      .on_click(raise(weak, [](WhatsNewView& self, Wx&) { show_more_releases(self); })));
  };
  return ui::list(window, "whats-new-page", list.state(), std::move(render_row))
      .w(ui::pct(100))
      .h(ui::pct(100))
      .bg(paint(p.background))
      .track_focus(v.focus_handle);
}

namespace {

// Holds the view by a strong handle, which keeps it alive while the tab is open; the listeners and
// the changelog callback have only weak ones. The App is a reference and must outlive the item.
class WhatsNewItem final : public api::Item {
 public:
  WhatsNewItem(WhatsNewEntity view, ui::App& app) : view_(std::move(view)), app_(app) {}
  ui::FocusHandle focus_handle() const override { return view_.read(app_).focus_handle; }
  ui::Element render(api::ItemContext& cx) override { return render_whats_new(view_, cx.window); }

 private:
  WhatsNewEntity view_;
  ui::App& app_;
};

}  // namespace

// The kind's name has to match the one that the window action opens.
void register_whats_new_item(ui::App& app) {
  // Arguments that carry releases spare the view its own read of the changelog.
  auto make_whats_new = [](ui::App& a, const api::ItemArgs& args) -> api::ItemHandle {
    return std::make_shared<WhatsNewItem>(new_whats_new_view(a, args.releases, args.last_seen), a);
  };
  api::register_item_kind(app, "whats_new",
                          {.make = make_whats_new,
                           .one_per_program = true,
                           .title = [](const api::ItemKey&, const std::string&, std::optional<std::int64_t>) {
                             return std::string("What's New");
                           }});
  // Opens the tab without releases, so a view made this way reads the changelog itself.
  api::register_window_action(app, std::string(::workspace::ShowWhatsNew::action_name),
                              [](ui::App&, api::Services& s) { s.open("whats_new", {}); });
}

}  // namespace varlith::whats_new
