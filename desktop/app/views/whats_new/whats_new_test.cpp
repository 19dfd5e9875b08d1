/*
 * Checks the page's pure functions against tables of values, then the page itself in a headless
 * app. The page tests open a view with a given feed, so nothing is read over the network, then
 * click or scroll elements by id and compare the texts drawn. Those texts are joined in tree order
 * with a bar after each, so that an expected string can cover several neighbours at once. The
 * running version is the program's own, which the expectations take to be 0.2.0.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/app/views/whats_new/whats_new_view.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace varlith::whats_new {
namespace {

namespace kc = varlith::core;

// The title stays empty, so card_title() falls back to the first change unless a test sets one.
Release release(std::string version, std::vector<std::string> changes = {}, std::string notes = "") {
  return Release{std::move(version), "2026-12-01T10:00:00Z", std::move(changes), "", std::move(notes)};
}
std::vector<Release> feed_of(std::initializer_list<const char*> versions) {
  std::vector<Release> out;
  for (auto v : versions) out.push_back(release(v));
  return out;
}
std::string versions(const std::vector<Release>& rs) {
  std::string out;
  for (auto& r : rs) out += (out.empty() ? "" : " ") + r.version;
  return out;
}

// A release above the running version is in neither list: with 0.2.0 running, 0.2.1 vanishes. With
// nothing seen before, only the running release is new. "soon" is no version and lands among the
// earlier ones. Pre-releases rank below their release, so 0.2.0-rc.2 is too new for a running
// 0.2.0-rc.1 but is news for a running 0.2.0.
TEST(WhatsNewSelection, NewReleasesNewestFirstEarlierInFeedOrderNothingNewer) {
  struct Case {
    std::vector<Release> feed;
    std::optional<std::string> seen;
    std::string running, news, earlier;
  } cases[] = {
      {feed_of({"0.1.6", "0.2.0", "0.1.9", "0.1.5", "0.1.4"}), "0.1.5", "0.2.0", "0.2.0 0.1.9 0.1.6", "0.1.5 0.1.4"},
      {feed_of({"0.2.1", "0.2.0", "0.1.9"}), "0.1.9", "0.2.0", "0.2.0", "0.1.9"},
      {feed_of({"0.2.0", "0.1.9", "soon"}), std::nullopt, "0.2.0", "0.2.0", "0.1.9 soon"},
      {feed_of({"0.2.0-rc.2", "0.2.0", "0.1.9"}), "0.1.9", "0.2.0-rc.1", "", "0.1.9"},
      {feed_of({"0.2.0-rc.2", "0.1.9"}), "0.1.9", "0.2.0", "0.2.0-rc.2", "0.1.9"},
  };
  for (auto& c : cases) {
    auto news = new_releases(c.feed, c.seen, c.running);
    EXPECT_EQ(versions(news), c.news) << c.running;
    EXPECT_EQ(versions(earlier_releases(c.feed, news, c.running)), c.earlier) << c.running;
  }
}

TEST(WhatsNewTexts, SubtitleTitleDateAndWidth) {
  EXPECT_EQ(whats_new_subtitle(3, "0.1.5", "0.2.0"), "3 releases since v0.1.5");
  EXPECT_EQ(whats_new_subtitle(3, "vv0.1.5", "0.2.0"), "3 releases since v0.1.5");
  // A single new release is not counted; the subtitle names the running version.
  EXPECT_EQ(whats_new_subtitle(1, "0.1.5", "0.2.0"), "Varlith v0.2.0");
  EXPECT_EQ(whats_new_subtitle(4, std::nullopt, "0.2.0"), "Varlith v0.2.0");
  EXPECT_TRUE(is_running_release(release("v0.2.0"), "0.2.0"));
  // The comparison is of text, not of parsed versions, so an extra ".0" makes another release.
  EXPECT_FALSE(is_running_release(release("0.2.0.0"), "0.2.0"));

  Release titled = release("0.2.0", {"Tabs: drag them"});
  titled.title = "Big one";
  EXPECT_EQ(card_title(titled), "Big one");
  // The cut falls at the semicolon, and the blanks on both sides of what is left are trimmed.
  EXPECT_EQ(card_title(release("0.2.0", {"  Faster tabs ; they open at once"})), "Faster tabs");
  EXPECT_EQ(card_title(release("0.2.0", {"Plain change"})), "Plain change");
  EXPECT_EQ(card_title(release("0.2.0")), "");

  EXPECT_EQ(card_date("2026-12-01T10:00:00Z"), "2026-12-01");
  EXPECT_EQ(card_date("2026-12-01"), "2026-12-01");
  EXPECT_EQ(card_date(""), "");
  // Nine ASCII bytes are followed by a two-byte character in bytes 10 and 11, so a cut after 10
  // bytes would split it and the whole text is kept.
  EXPECT_EQ(card_date("2026-12-0\xc3\xa9x"), "2026-12-0\xc3\xa9x") << "never cut inside a character";

  // The bare scheme is refused for having nothing after it. The bytes c2 85 are the control
  // character U+0085: neither is a blank or control byte on its own, so it is the comparison with
  // clean_label() that refuses it.
  for (auto [url, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"https://example.com/notes", true}, {"file:///etc/passwd", false}, {"http://example.com", false},
           {"https://", false}, {"https://a b", false}, {"https://a\nb", false}, {"https://a\xc2\x85", false},
           {"javascript:alert(1)", false}})
    EXPECT_EQ(notes_link_opens(url), ok) << url;

  // 300 - 106 is 194, raised to the floor of 200; 500 - 106 is 394; from 760 on the width stays at
  // 654.
  EXPECT_EQ(notes_width(300), 200);
  EXPECT_EQ(notes_width(500), 394);
  EXPECT_EQ(notes_width(760), 654);
  EXPECT_EQ(notes_width(2000), 654);
}

// An element's own text comes before its children's, so the result reads in the order of the tree.
void walk(const ui::Element& e, std::vector<std::string>& ids, std::string& text) {
  if (!e.id_.empty()) ids.push_back(e.id_);
  if (!e.text.empty()) text += e.text + "|";
  for (auto& c : e.children) walk(c, ids, text);
}

// open() must run before text(), which uses both view and w. text() renders the page anew, so it
// shows the view's present state and not the last frame drawn.
struct Page : ::testing::Test {
  ui::test::TestApp t;
  std::optional<WhatsNewEntity> view;
  ui::AppWindow* w = nullptr;
  void open(std::vector<Release> feed, std::optional<std::string> seen, ui::Size size = {900, 4000}) {
    view = new_whats_new_view(t.app, std::move(feed), std::move(seen));
    w = &t.open([this](ui::AppWindow& win) { return render_whats_new(*view, win); }, size);
    t.run_until_idle();
  }
  std::string text() {
    std::vector<std::string> ids;
    std::string out;
    walk(render_whats_new(*view, *w), ids, out);
    return out;
  }
};

TEST_F(Page, CardsEarlierReleasesAndShowMore) {
  std::vector<Release> feed = {release("0.2.0", {"One: x", "Two"}, "Some *notes*"), release("0.1.9", {"Fix"})};
  for (int i = 1; i <= 12; i++) feed.push_back(release("0.0." + std::to_string(i)));
  open(feed, "0.1.8");
  std::string s = text();
  EXPECT_NE(s.find("What's new|2 releases since v0.1.8|All releases ↗|"), std::string::npos) << s;
  EXPECT_NE(s.find("0.2.0|You're on this one|2026-12-01|One|"), std::string::npos) << s;
  EXPECT_NE(s.find("▸ 2 changes|"), std::string::npos) << "notes fold the changes: " << s;
  EXPECT_NE(s.find("0.1.9|2026-12-01|Fix|•|Fix|"), std::string::npos) << "no notes: the list unfolded: " << s;
  // The bars around the version keep 0.0.1 from being found inside 0.0.12.
  auto cards = [&] {
    std::string now = text();
    return std::count_if(view->read(t.app).releases.begin(), view->read(t.app).releases.end(),
                         [&](const Release& r) { return now.find("|" + r.version + "|") != std::string::npos; });
  };
  EXPECT_EQ(cards(), 2 + 5);
  EXPECT_NE(s.find("Show more|"), std::string::npos);
  t.click("whats-new-more");
  // The limit goes from 5 to 15 though only 12 earlier releases exist; rendering caps it, and with
  // all 12 shown "Show more" goes away.
  EXPECT_EQ(view->read(t.app).earlier_shown, 15u);
  EXPECT_EQ(text().find("Show more"), std::string::npos);
  t.click("changes-0.2.0");
  EXPECT_NE(text().find("▾ 2 changes|•|One: x|•|Two|"), std::string::npos) << text();
  t.click("changes-0.2.0");
  EXPECT_NE(text().find("▸ 2 changes|"), std::string::npos);
}

TEST_F(Page, OfManyReleasesOnlyTheCardsInViewAreBuiltAndTheEndIsAScrollAway) {
  std::vector<Release> feed;
  for (int i = 199; i >= 0; i--)
    feed.push_back(release("0.1." + std::to_string(i), {"Fixed: one", "Fixed: two", "Fixed: three"},
                           "## Highlights\n\nA paragraph of the release's notes.\n\n- one\n- two\n"));
  for (int i = 30; i >= 1; i--) feed.push_back(release("0.0." + std::to_string(i), {"Fix"}));
  open(feed, "0.0.30", {900, 600});
  // The rows sit behind a pointer in the view, so this reference also shows the counts after later
  // renders.
  const KeyedRows& rows = *view->read(t.app).rows;
  // The head, 200 new cards, the earlier ones' heading, 5 of them, "Show more" and the end.
  EXPECT_EQ(rows.count(), 1 + 200 + 1 + 5 + 1 + 1u);
  EXPECT_LT(rows.handle().rows().built, 20u);
  EXPECT_TRUE(w->find("notes-0.1.199"));
  EXPECT_FALSE(w->find("notes-0.1.0"));
  EXPECT_FALSE(w->find("whats-new-more"));
  // A jump may stop short of the end, so up to three are made until "Show more" is drawn.
  for (int i = 0; i < 3 && !w->find("whats-new-more"); i++) t.scroll("whats-new-page", {0, -1000000});
  ASSERT_TRUE(w->find("whats-new-more")) << "scrolled to the end";
  EXPECT_FALSE(w->find("notes-0.1.199"));
  t.click("whats-new-more");
  EXPECT_EQ(view->read(t.app).earlier_shown, 15u);
  // Earlier are 0.0.30 down to 0.0.1, 30 in all; 15 are shown, so the "Show more" row remains.
  EXPECT_EQ(rows.count(), 1 + 200 + 1 + 15 + 1 + 1u);
  for (int i = 0; i < 3 && !w->find("whats-new-more"); i++) t.scroll("whats-new-page", {0, -1000000});
  ASSERT_TRUE(w->find("whats-new-more"));
  // The 15 shown run from 0.0.30 to 0.0.16, so this is the last card before "Show more", and its
  // changes are folded until the click.
  t.click("changes-0.0.16");
  EXPECT_NE(text().find("0.0.16|2026-12-01|Fix|▾ 1 change|•|Fix|"), std::string::npos) << text();
}

// The failure is handed straight to apply_changelog(), with loading set by hand as a read in
// progress would have it.
TEST_F(Page, AFailedReadKeepsTheCardsAndSaysWhy) {
  open({release("0.2.0", {"A"})}, std::nullopt);
  view->update(t.app, [](WhatsNewView& v, Wx&) {
    v.loading = true;
    apply_changelog(v, kc::fail(kc::error_with_cause("HTTP 404", kc::Error{"gone", {}, {}})));
  });
  EXPECT_FALSE(view->read(t.app).loading);
  std::string s = text();
  EXPECT_NE(s.find("Could not read the changelog: HTTP 404: gone|Try again|"), std::string::npos) << s;
  EXPECT_NE(s.find("0.2.0|You're on this one|"), std::string::npos) << s;
  EXPECT_NE(s.find("Varlith v0.2.0"), std::string::npos);
}

}  // namespace
}  // namespace varlith::whats_new
