// The Markdown parser's tree: the extensions, raw HTML kept as text, images
// as their alt text, and hostile nesting drawn flat; a selection copied.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "desktop/kit/gallery_pages.hpp"
#include "desktop/kit/input.hpp"
#include "desktop/kit/markdown.hpp"
#include "desktop/ui/test/testkit.hpp"

namespace kit {
namespace {

const MdBlock& only(const MdDocument& d) {
  EXPECT_EQ(d.root.children.size(), 1u);
  return d.root.children.at(0);
}

TEST(Markdown, BlocksOfTheSample) {
  MdDocument d = parse_markdown(
      "# Kit sample\nA paragraph with **bold**, *italic*, `code` and a [link](https://example.com/a).\n\n"
      "```\nlet x = 1;\n```\n\n- one\n- two\n\n> quoted\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n---\n");
  std::vector<std::string> kinds;
  for (auto& b : d.root.children) kinds.push_back(md_kind_name(b));
  EXPECT_EQ(kinds, (std::vector<std::string>{"h1", "p", "code", "list", "quote", "table", "rule"}));
  const MdBlock& p = d.root.children[1];
  EXPECT_EQ(p.text, "A paragraph with bold, italic, code and a link.");
  ASSERT_EQ(d.links, (std::vector<std::string>{"https://example.com/a"}));
  int bold = 0, italic = 0, code = 0, link = 0;
  for (auto& r : p.runs) {
    std::string s = p.text.substr(r.start, r.end - r.start);
    if (r.bold) {
      bold++;
      EXPECT_EQ(s, "bold");
    }
    if (r.italic) {
      italic++;
      EXPECT_EQ(s, "italic");
    }
    if (r.code) {
      code++;
      EXPECT_EQ(s, "code");
    }
    if (r.link >= 0) {
      link++;
      EXPECT_EQ(s, "link");
    }
  }
  EXPECT_EQ(bold + italic + code + link, 4);
  EXPECT_EQ(d.root.children[2].text, "let x = 1;");
  EXPECT_EQ(d.root.children[3].children.size(), 2u);
  const MdBlock& table = d.root.children[5];
  ASSERT_EQ(table.children.size(), 2u);
  EXPECT_TRUE(table.children[0].children[0].header);
  EXPECT_EQ(table.children[1].children[1].text, "2");
}

// A "|" inside a wiki link, an embed or inline code is no cell border: each
// row keeps the header's three cells, and the link shows as written.
TEST(Markdown, TableCellsHoldWikiLinksAndCode) {
  MdDocument d = parse_markdown(
      "| a | b | c |\n|---|---|---|\n| [[t|al]] | `x|y` | z |\n| [[t#h|al]] | ![[p.png|20]] | w \\| v |\n"
      "| [[open | `[[a|b` | [[x]] |\n\n```\n[[in|code]]\n```js\n[[still|code]]\n```\n");
  ASSERT_GE(d.root.children.size(), 2u);
  const MdBlock& table = d.root.children[0];
  ASSERT_EQ(table.kind, MdKind::table);
  std::vector<std::vector<std::string>> cells;
  for (const MdBlock& row : table.children) {
    cells.emplace_back();
    for (const MdBlock& cell : row.children) cells.back().push_back(cell.text);
  }
  EXPECT_EQ(cells, (std::vector<std::vector<std::string>>{{"a", "b", "c"},
                                                          {"[[t|al]]", "x|y", "z"},
                                                          {"[[t#h|al]]", "![[p.png|20]]", "w | v"},
                                                          {"[[open", "[[a|b", "[[x]]"}}));
  EXPECT_EQ(d.root.children[1].text, "[[in|code]]\n```js\n[[still|code]]") << "a fenced block shows its bars as written";
}

TEST(Markdown, ExtensionsHtmlImagesAndEntities) {
  struct Case {
    const char* src;
    std::string text;  // of the block holding the text
    std::vector<std::string> links;
  };
  for (const Case& c : std::vector<Case>{
           {"~~gone~~ kept", "gone kept", {}},
           {"<b>raw</b> & <script>x</script>", "<b>raw</b> & <script>x</script>", {}},
           {"see https://x.org/p now", "see https://x.org/p now", {"https://x.org/p"}},
           {"![the alt](http://img.example/x.png)", "the alt", {}},
           {"&amp; &#65; &#x42; &#0; &bogus;", "& A B \xEF\xBF\xBD &bogus;", {}},
       }) {
    MdDocument d = parse_markdown(c.src);
    const MdBlock& b = only(d);
    EXPECT_EQ(b.text, c.text) << c.src;
    EXPECT_EQ(d.links, c.links) << c.src;
  }
  MdDocument s = parse_markdown("~~gone~~");
  EXPECT_TRUE(only(s).runs.at(0).strike);
  MdDocument img = parse_markdown("![alt](http://img.example/x.png)");
  EXPECT_TRUE(only(img).runs.at(0).image) << "shown as its alt text, never fetched";
  MdDocument tasks = parse_markdown("- [x] done\n- [ ] todo\n- plain\n");
  const MdBlock& list = only(tasks);
  ASSERT_EQ(list.children.size(), 3u);
  EXPECT_EQ(list.children[0].task, 'x');
  EXPECT_EQ(list.children[1].task, ' ');
  EXPECT_EQ(list.children[2].task, 0);
  EXPECT_EQ(list.children[1].text, "todo");
  MdDocument ol = parse_markdown("3. a\n4. b\n");
  EXPECT_TRUE(only(ol).ordered);
  EXPECT_EQ(only(ol).start, 3u);
}

int depth(const MdBlock& b) {
  int d = 0;
  for (auto& c : b.children) d = std::max(d, depth(c));
  return d + 1;
}

TEST(Markdown, DeepNestingIsDrawnFlat) {
  // 5,000 quote levels, then a list nested as deep: the tree stops at the
  // limit and the text stays.
  std::string quotes(5000, '>');
  MdDocument d = parse_markdown(quotes + " deep");
  EXPECT_LE(depth(d.root), markdown_max_block_depth + 1);
  std::function<bool(const MdBlock&)> has = [&](const MdBlock& b) {
    if (b.text.find("deep") != std::string::npos) return true;
    for (auto& c : b.children)
      if (has(c)) return true;
    return false;
  };
  EXPECT_TRUE(has(d.root));
  std::string lists;
  for (int i = 0; i < 200; i++) lists += std::string(size_t(i) * 2, ' ') + "- level " + std::to_string(i) + "\n";
  MdDocument l = parse_markdown(lists);
  EXPECT_LE(depth(l.root), markdown_max_block_depth + 1);
  std::string spans;
  for (int i = 0; i < 60; i++) spans += "[*";
  spans += "x";
  for (int i = 0; i < 60; i++) spans += "*](u)";
  MdDocument s = parse_markdown(spans);
  EXPECT_NE(only(s).text.find('x'), std::string::npos);
}

// A line selected by a drag goes to the clipboard with ctrl-c;
// with nothing selected the clipboard keeps what it had.
TEST(Markdown, SelectionCopiesWithCtrlC) {
  ui::test::TestApp t;
  gallery::MarkdownPage page(t.app, [](const std::string&) {});
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return page.render(win); }, {800, 600});
  t.set_clipboard_text("before");
  ASSERT_TRUE(t.click("s1", &w));
  t.key("ctrl-c");
  EXPECT_EQ(t.clipboard_text(), "before");
  auto b = w.bounds_of("s1");
  ASSERT_TRUE(b);
  t.press({b->x + 1, b->y + 4}, &w);
  t.move_to({b->x + b->w / 2, b->y + 4}, &w);
  t.move_to({b->x + b->w - 1, b->y + 4}, &w);
  t.release({b->x + b->w - 1, b->y + 4}, &w);
  std::string word = markdown_selected_text(w, "md");
  ASSERT_FALSE(word.empty());
  t.key("ctrl-c");
  EXPECT_EQ(t.clipboard_text(), word);
}

// A scrolled view of 2,000 sections in a 400 px high window: only the
// blocks in view are laid out, a new width lays out only those again, and
// an edit only the block it changed.
TEST(Markdown, ScrolledViewLaysOutBlocksInViewOncePerWidth) {
  using namespace ui;
  std::string doc;
  for (int i = 0; i < 2000; i++)
    doc += "## Section " + std::to_string(i) + "\n\nA paragraph of section " + std::to_string(i) + " with *some* words.\n\n";
  test::TestApp t;
  float width = 500;
  AppWindow& w = t.open([&](AppWindow& win) {
    return div().size(pct(100), pct(100)).flex_col().child(
        markdown("md", doc).scrolled().selectable().render(win).w(px(width)).grow(1).basis(px(0)).min_h(px(0)));
  }, {600, 400});
  size_t first = w.layout_cache().take_fresh();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, 60u) << "of 4,000 blocks";
  auto frame = [&] {
    w.refresh();
    t.run_until_idle();
  };
  // The next frame builds the margin as the measured heights put it.
  frame();
  EXPECT_LT(w.layout_cache().take_fresh(), 10u);
  frame();
  EXPECT_EQ(w.layout_cache().take_fresh(), 0u) << "the same width keeps every layout";
  width = 450;
  frame();
  EXPECT_LT(w.layout_cache().take_fresh(), 60u);
  // An edit of one paragraph in view.
  std::string from = "A paragraph of section 2 with";
  doc.replace(doc.find(from), from.size(), "A paragraph of section 2, edited, with");
  frame();
  EXPECT_EQ(w.layout_cache().take_fresh(), 1u);
  ASSERT_TRUE(w.find("md"));
  // Far down, the texts are numbered as the document's own: heading k is
  // text 2k, whichever blocks were built before.
  t.scroll("md", {0, -100000});
  size_t checked = 0;
  for (const FrameNode& n : w.nodes()) {
    const Element& e = *n.element;
    if (e.kind != ElementKind::text || !e.id_.starts_with("s")) continue;
    size_t seg = std::stoul(e.id_.substr(1));
    if (seg % 2 != 0) continue;
    EXPECT_EQ(e.text, "Section " + std::to_string(seg / 2));
    checked++;
  }
  EXPECT_GT(checked, 2u);
  EXPECT_GT(w.find("md")->element->children.size(), 3u);
  EXPECT_EQ(markdown_document(w, "md")->root.children.size(), 4000u);
}

// The texts of the view with that id as the last frame built them, each
// where it lies from the view's top.
std::map<std::string, ui::Rect> texts_of(ui::AppWindow& w, const std::string& id) {
  std::map<std::string, ui::Rect> out;
  const ui::FrameNode* md = w.find(id);
  if (!md) return out;
  const auto& nodes = w.nodes();
  size_t at = size_t(md - nodes.data());
  ui::Rect root = md->element->bounds;
  for (size_t j = at + 1; j < md->end; j++) {
    const ui::Element& e = *nodes[j].element;
    if (e.kind != ui::ElementKind::text || !e.id_.starts_with("s")) continue;
    ui::Rect b = e.bounds;
    out[e.id_] = {b.x - root.x, b.y - root.y, b.w, b.h};
  }
  return out;
}

// A view laid out whole, of 2,000 sections in a scroll area 400 px high: a
// frame at the width of the last lays out no block again and builds only
// those near the view, a jump far down builds those in view at once, and
// every text built lies where a whole build puts it, at the old width and
// at a new one.
TEST(Markdown, WholeViewBuildsOnlyTheBlocksNearWhatIsSeen) {
  using namespace ui;
  std::string doc;
  for (int i = 0; i < 2000; i++)
    doc += "## Section " + std::to_string(i) + "\n\nA paragraph of section " + std::to_string(i) +
           " with *some* words, long enough to wrap at the narrower width here.\n\n";
  test::TestApp t;
  float width = 500;
  ScrollHandle scroll;
  auto open = [&](test::TestApp& app) -> AppWindow& {
    return app.open([&](AppWindow& win) {
      ScrollArea area("area", scroll);
      area.child(markdown("md", doc).selectable().render(win).w(px(width)));
      return div().size(pct(100), pct(100)).flex_col().child(area.render(win).grow(1).basis(px(0)).min_h(px(0)));
    }, {600, 400});
  };
  AppWindow& w = open(t);
  auto whole = texts_of(w, "md");
  ASSERT_EQ(whole.size(), 4000u) << "a first frame lays every block out";
  float height = w.find("md")->element->bounds.h;
  auto frame = [&] {
    w.layout_cache().take_fresh();
    w.refresh();
    t.run_until_idle();
  };
  // What lies in view is built, and each text built lies where it did.
  auto expect_as_whole = [&](const std::map<std::string, Rect>& all) {
    auto built = texts_of(w, "md");
    EXPECT_LT(built.size(), 200u);
    float top = w.find("area")->element->bounds.y - w.find("md")->element->bounds.y;
    size_t seen = 0;
    for (auto& [seg, r] : all) {
      auto it = built.find(seg);
      bool in_view = r.y < top + 400 && r.y + r.h > top;
      if (in_view) seen++;
      if (it == built.end()) {
        EXPECT_FALSE(in_view) << seg << " is in view, not built";
        continue;
      }
      EXPECT_EQ(it->second.x, r.x) << seg;
      EXPECT_EQ(it->second.y, r.y) << seg;
      EXPECT_EQ(it->second.w, r.w) << seg;
      EXPECT_EQ(it->second.h, r.h) << seg;
    }
    EXPECT_GT(seen, 3u);
  };
  frame();
  EXPECT_EQ(w.layout_cache().take_fresh(), 0u) << "nothing changed: no block laid out again";
  EXPECT_FLOAT_EQ(w.find("md")->element->bounds.h, height);
  expect_as_whole(whole);
  // A jump far down, as a thumb dragged there.
  scroll.scroll_to(height / 2);
  frame();
  EXPECT_LT(w.layout_cache().take_fresh(), 100u);
  EXPECT_FLOAT_EQ(w.find("md")->element->bounds.h, height);
  expect_as_whole(whole);
  // A new width lays out all again, as a whole build at that width does.
  width = 200;
  frame();
  test::TestApp fresh_app;
  AppWindow& fresh = open(fresh_app);
  auto narrow = texts_of(fresh, "md");
  ASSERT_EQ(narrow.size(), 4000u);
  float narrow_height = fresh.find("md")->element->bounds.h;
  EXPECT_GT(narrow_height, height);
  EXPECT_FLOAT_EQ(w.find("md")->element->bounds.h, narrow_height);
  frame();
  EXPECT_FLOAT_EQ(w.find("md")->element->bounds.h, narrow_height);
  expect_as_whole(narrow);
  // A text that is all in view follows a new width as well.
  doc = "A paragraph long enough to wrap over more lines at the narrower of the two widths here.\n\n## End\n";
  width = 500;
  frame();
  frame();
  float wide = w.find("md")->element->bounds.h;
  width = 150;
  frame();
  EXPECT_GT(w.find("md")->element->bounds.h, wide);
  EXPECT_EQ(texts_of(w, "md").size(), 2u);
  test::TestApp small_app;
  EXPECT_FLOAT_EQ(w.find("md")->element->bounds.h, open(small_app).find("md")->element->bounds.h);
}

// A view laid out whole of a text too long to lay out in one frame, in a
// scroll area 400 px high: the first frame lays out only the blocks near
// the top, each where a whole layout of the same blocks puts it; a jump and
// a new width lay out only those near what is seen, and no block standing
// in lies in view; a select-all copies every block, laid out or not.
TEST(Markdown, LongWholeViewLaysOutOnlyTheBlocksNearWhatIsSeen) {
  using namespace ui;
  auto section = [](int i) {
    return "## Section " + std::to_string(i) + "\n\nA paragraph of section " + std::to_string(i) +
           " with *some* words and a [link](https://example.com/" + std::to_string(i) +
           "), WWWWWW WWWWWW WWWWWW WWWWWW, wider than most words, long enough to wrap at the widths here.\n\n";
  };
  std::string doc, head;
  for (int i = 0; doc.size() <= (300u << 10); i++) {
    doc += section(i);
    if (i < 40) head += section(i);
  }
  float width = 500;
  ScrollHandle scroll;
  auto open = [&](test::TestApp& app, const std::string& text) -> AppWindow& {
    return app.open([&](AppWindow& win) {
      ScrollArea area("area", scroll);
      area.child(markdown("md", text).selectable().render(win).w(px(width)));
      return div().size(pct(100), pct(100)).flex_col().child(area.render(win).grow(1).basis(px(0)).min_h(px(0)));
    }, {600, 400});
  };
  test::TestApp t;
  init(t.app);
  AppWindow& w = open(t, doc);
  size_t blocks = markdown_document(w, "md")->root.children.size();
  ASSERT_GT(blocks, 3000u);
  EXPECT_LT(w.layout_cache().take_fresh(), 200u) << "of " << blocks << " blocks";
  // The first blocks lie where a whole layout of them alone puts them.
  test::TestApp small_app;
  auto whole = texts_of(open(small_app, head), "md");
  auto built = texts_of(w, "md");
  ASSERT_TRUE(built.count("s0"));
  EXPECT_LT(built.size(), 400u);
  size_t compared = 0;
  for (auto& [seg, r] : built) {
    auto it = whole.find(seg);
    if (it == whole.end() || r.y > 400) continue;
    EXPECT_EQ(it->second.y, r.y) << seg;
    EXPECT_EQ(it->second.h, r.h) << seg;
    compared++;
  }
  EXPECT_GT(compared, 3u);
  auto frame = [&] {
    w.layout_cache().take_fresh();
    w.refresh();
    t.run_until_idle();
  };
  // No box standing in for blocks lies in the area, and the texts built go
  // down the view in the document's order.
  auto expect_view_built = [&] {
    const FrameNode* md = w.find("md");
    Rect area = w.find("area")->element->bounds;
    ASSERT_TRUE(md);
    size_t stand_ins = 0;
    for (const Element& c : md->element->children) {
      if (c.kind != ElementKind::div || !c.children.empty()) continue;
      stand_ins++;
      EXPECT_FALSE(c.bounds.y < area.y + area.h && c.bounds.y + c.bounds.h > area.y)
          << "a box standing in at " << c.bounds.y << " in the area at " << area.y;
    }
    EXPECT_GT(stand_ins, 0u);
    std::map<size_t, Rect> by_seg;
    for (auto& [seg, r] : texts_of(w, "md")) by_seg[std::stoul(seg.substr(1))] = r;
    float y = -1e30f;
    size_t in_view = 0;
    for (auto& [seg, r] : by_seg) {
      EXPECT_GT(r.y, y) << "s" << seg;
      y = r.y;
      float at = md->element->bounds.y + r.y;
      if (at < area.y + area.h && at + r.h > area.y) in_view++;
    }
    EXPECT_GT(in_view, 3u);
  };
  frame();
  EXPECT_EQ(w.layout_cache().take_fresh(), 0u) << "nothing changed: no block laid out again";
  float height = w.find("md")->element->bounds.h;
  expect_view_built();
  // Read down a few pages, then an edit of a paragraph in view: it lays out
  // that block alone, and what lies above it stays where it was.
  for (int step = 1; step <= 10; step++) {
    scroll.scroll_to(300.0f * float(step));
    frame();
  }
  frame();
  expect_view_built();
  const FrameNode* md = w.find("md");
  Rect area = w.find("area")->element->bounds;
  std::string heading;
  for (auto& [seg, r] : texts_of(w, "md")) {
    size_t n = std::stoul(seg.substr(1));
    float at = md->element->bounds.y + r.y;
    if (n % 2 == 0 && at > area.y && at + 2 * r.h < area.y + area.h) heading = seg;
  }
  ASSERT_FALSE(heading.empty());
  float heading_y = texts_of(w, "md")[heading].y;
  std::string from = "A paragraph of section " + std::to_string(std::stoul(heading.substr(1)) / 2) + " with";
  ASSERT_NE(doc.find(from), std::string::npos);
  doc.replace(doc.find(from), from.size(), from + " an edit and");
  frame();
  EXPECT_LE(w.layout_cache().take_fresh(), 2u);
  EXPECT_EQ(texts_of(w, "md")[heading].y, heading_y) << heading;
  expect_view_built();
  // A jump far down, as a thumb dragged there.
  scroll.scroll_to(height / 2);
  frame();
  EXPECT_LT(w.layout_cache().take_fresh(), 200u);
  expect_view_built();
  // A new width.
  width = 300;
  frame();
  EXPECT_LT(w.layout_cache().take_fresh(), 400u);
  expect_view_built();
  // Every block is copied, those never laid out too.
  std::string all;
  for (const std::string& s : markdown_segments(doc)) all += (all.empty() ? "" : "\n") + s;
  std::string in_view;
  area = w.find("area")->element->bounds;
  for (const FrameNode& n : w.nodes())
    if (n.element->kind == ElementKind::text && n.element->id_.starts_with("s") && n.element->bounds.y > area.y &&
        n.element->bounds.y + n.element->bounds.h < area.y + area.h)
      in_view = n.element->id_;
  ASSERT_FALSE(in_view.empty());
  ASSERT_TRUE(t.click(in_view, &w));
  t.key("ctrl-a");
  t.key("ctrl-c");
  std::string copied = t.clipboard_text();
  EXPECT_EQ(copied.size(), all.size());
  EXPECT_TRUE(copied == all) << "copied text differs";
}

// Blocks first laid out above what is seen take their own heights in place
// of guesses; what is seen stays where it was on screen, as in a view whose
// heights were all known.
TEST(Markdown, LongWholeViewKeepsWhatIsSeenInPlaceWhileScrollingUp) {
  using namespace ui;
  std::string doc;
  for (int i = 0; doc.size() <= (300u << 10); i++) {
    // Paragraphs of differing lengths, so that guesses at their heights miss.
    doc += "## Section " + std::to_string(i) + "\n\n";
    for (int j = 0; j <= i % 7; j++) doc += "WWWWWWWWWWWW iii WWWW, " + std::string(size_t(1 + i % 5), 'l') + " ";
    doc += "\n\n";
  }
  ScrollHandle scroll;
  test::TestApp t;
  init(t.app);
  float width = 500;
  AppWindow& w = t.open([&](AppWindow& win) {
    ScrollArea area("area", scroll);
    area.child(markdown("md", doc).render(win).w(px(width)));
    return div().size(pct(100), pct(100)).flex_col().child(area.render(win).grow(1).basis(px(0)).min_h(px(0)));
  }, {600, 400});
  auto frame = [&] {
    w.refresh();
    t.run_until_idle();
  };
  // A text wholly in view, and where it is on screen.
  auto in_view = [&]() -> std::pair<std::string, float> {
    const FrameNode* md = w.find("md");
    Rect area = w.find("area")->element->bounds;
    for (auto& [seg, r] : texts_of(w, "md")) {
      float at = md->element->bounds.y + r.y;
      if (at > area.y + 40 && at + r.h < area.y + area.h) return {seg, at};
    }
    return {};
  };
  // The first frame's height is the one its blocks settle at, not kept
  // from a rough guess until something else draws a frame.
  float height = w.find("md")->element->bounds.h;
  frame();
  EXPECT_EQ(w.find("md")->element->bounds.h, height) << "a frame after the first";
  std::vector<std::pair<const char*, float>> jumps = {{"a jump", height / 2}, {"a new width", height / 3}};
  for (auto& [what, to] : jumps) {
    if (std::string(what) == "a new width") width = 340;
    scroll.scroll_to(to);
    frame();
    frame();
    // Up in steps through blocks never laid out, each step a frame and one
    // after it, with nothing else changed.
    for (int step = 0; step < 30; step++) {
      auto [seg, at] = in_view();
      ASSERT_FALSE(seg.empty()) << what << ", step " << step;
      float from = scroll.offset().y;
      scroll.scroll_to(from - 150);
      frame();
      float moved = from - scroll.offset().y;
      ASSERT_GT(moved, 100) << what << ", step " << step;
      for (const char* when : {"the step's frame", "a frame after"}) {
        if (std::string(when) == "a frame after") frame();
        auto texts = texts_of(w, "md");
        ASSERT_TRUE(texts.count(seg)) << seg;
        EXPECT_NEAR(w.find("md")->element->bounds.y + texts[seg].y, at + moved, 0.5f)
            << what << ", step " << step << ", " << when << ": " << seg;
      }
    }
  }
}

// Whether two trees are the same block for block: kinds, texts, runs and
// their links' targets (the view's numbering of its text blocks aside).
void expect_same_tree(const MdBlock& a, const MdDocument& da, const MdBlock& b, const MdDocument& db,
                      const std::string& where) {
  ASSERT_EQ(md_kind_name(a), md_kind_name(b)) << where;
  EXPECT_EQ(a.ordered, b.ordered) << where;
  EXPECT_EQ(a.start, b.start) << where;
  EXPECT_EQ(a.task, b.task) << where;
  EXPECT_EQ(a.header, b.header) << where;
  ASSERT_EQ(a.text, b.text) << where;
  ASSERT_EQ(a.runs.size(), b.runs.size()) << where;
  for (size_t i = 0; i < a.runs.size(); i++) {
    const MdRun &x = a.runs[i], &y = b.runs[i];
    EXPECT_TRUE(x.start == y.start && x.end == y.end && x.bold == y.bold && x.italic == y.italic && x.code == y.code &&
                x.strike == y.strike && x.image == y.image)
        << where << ", run " << i;
    ASSERT_EQ(x.link < 0, y.link < 0) << where << ", run " << i;
    if (x.link >= 0) {
      EXPECT_EQ(da.links.at(size_t(x.link)), db.links.at(size_t(y.link))) << where << ", run " << i;
    }
  }
  ASSERT_EQ(a.children.size(), b.children.size()) << where;
  for (size_t i = 0; i < a.children.size(); i++)
    expect_same_tree(a.children[i], da, b.children[i], db, where + "/" + std::to_string(i));
}

// A text past what a view parses on the spot: every kind of block, a
// blank line inside fences and between list items, `pad` bytes of words at
// the top (so the head read at once ends in another place among them),
// and the definition of a link at the very end that the first paragraph
// uses.
std::string long_text(size_t bytes, size_t pad) {
  std::string d = "# Top\n\nThe first paragraph links to [the end][late] " + std::string(pad, 'w') + ".\n\n";
  for (int i = 0; d.size() < bytes; i++) {
    std::string n = std::to_string(i);
    d += "## Section " + n + "\n\nA paragraph of section " + n + " with *some* words, `code` and a [link](https://example.com/" + n +
         ").\nIts second line.\nSetext\n---\n\n```\nfenced " + n + "\n\nafter a blank line\n```\n\n- one\n- two " + n +
         "\n\n  still two\n- three\n\n> quoted " + n + "\n> more\n\n| a | b |\n|---|---|\n| " + n + " | x |\n\n1. first\n2. second\n\n";
  }
  return d + "[late]: https://example.com/late\n";
}

// Frames on the manual clock, a frame's time apart, until the view with
// that id has its whole text.
void read_whole(ui::test::TestApp& t, ui::AppWindow& w, const std::string& id) {
  for (int i = 0; i < 6000 && markdown_reading(w, id); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.exec.advance(std::chrono::milliseconds(16));
  }
  ASSERT_FALSE(markdown_reading(w, id));
}

// While one lives, each parse off the UI thread started waits until it
// is let go (or the holder goes), so a test sees the view before the whole
// is read however fast the machine is.
class HeldReading {
 public:
  HeldReading() {
    set_markdown_reading_hook([g = gate_] {
      std::unique_lock lock(g->m);
      g->cv.wait(lock, [&] { return !g->held; });
    });
  }
  void let_go() {
    {
      std::lock_guard lock(gate_->m);
      gate_->held = false;
    }
    gate_->cv.notify_all();
  }
  ~HeldReading() {
    set_markdown_reading_hook({});
    let_go();
  }

 private:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool held = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The view's text that reads as the line of what is left, if built.
std::optional<std::string> reading_line(ui::AppWindow& w) {
  for (const ui::FrameNode& n : w.nodes())
    if (n.element->kind == ui::ElementKind::text && n.element->text.starts_with("Reading\u2026")) return n.element->text;
  return std::nullopt;
}

// A window of the view of a text, 500 px wide: scrolling itself, or laid
// out whole in a scroll area.
ui::AppWindow& open_view(ui::test::TestApp& t, const std::string& doc, bool scrolled, ui::ScrollHandle& scroll) {
  using namespace ui;
  return t.open([&doc, scrolled, &scroll](AppWindow& win) {
    if (scrolled)
      return div().size(pct(100), pct(100)).flex_col().child(
          markdown("md", doc).scrolled().render(win).w(px(500)).grow(1).basis(px(0)).min_h(px(0)));
    ScrollArea area("area", scroll);
    area.child(markdown("md", doc).render(win).w(px(500)));
    return div().size(pct(100), pct(100)).flex_col().child(area.render(win).grow(1).basis(px(0)).min_h(px(0)));
  }, {600, 400});
}

// A long text, laid out whole in a scroll area or scrolling itself, first
// shows the blocks of its head, each as the whole text's parse gives it,
// and a line of how much is left at its end; once the whole is read its
// tree is the one a parse on the spot gives (the link to the definition
// at the end mended), the line is gone, and what was seen stays in place.
TEST(Markdown, LongTextShowsItsHeadWhileTheWholeIsRead) {
  using namespace ui;
  for (bool scrolled : {false, true})
    for (size_t pad : {0, 40, 90, 150, 230}) {
      SCOPED_TRACE(std::string(scrolled ? "scrolled" : "whole") + ", pad " + std::to_string(pad));
      const std::string doc = long_text(3u << 20, pad);
      const MdDocument whole = parse_markdown(doc);
      // The same text without the definition at its end, as the head reads it.
      const MdDocument unlinked = parse_markdown(doc.substr(0, doc.rfind("[late]:")));
      ScrollHandle scroll;
      test::TestApp t;
      init(t.app);
      HeldReading held;
      AppWindow& w = open_view(t, doc, scrolled, scroll);
      ASSERT_TRUE(markdown_reading(w, "md"));
      auto head = markdown_document(w, "md");
      ASSERT_GT(head->root.children.size(), 20u);
      ASSERT_LT(head->root.children.size(), whole.root.children.size() / 10);
      for (size_t i = 0; i < head->root.children.size(); i++)
        expect_same_tree(head->root.children[i], *head, unlinked.root.children[i], unlinked, "block " + std::to_string(i));
      auto texts = texts_of(w, "md");
      ASSERT_TRUE(texts.count("s0"));
      EXPECT_EQ(w.find("s0")->element->text, "Top");
      EXPECT_LT(texts["s0"].y, 40);
      // The line of what is left, at the view's end.
      if (scrolled) t.scroll("md", {0, -1e7f});
      else scroll.scroll_to(1e7f), w.refresh(), t.run_until_idle();
      auto line = reading_line(w);
      ASSERT_TRUE(line);
      EXPECT_TRUE(line->ends_with(" MiB left")) << *line;
      EXPECT_TRUE(line->starts_with("Reading\u2026 2.") || line->starts_with("Reading\u2026 3.")) << *line;
      // Back to a place in the head, which stays where it is seen.
      if (scrolled) t.scroll("md", {0, 1e7f}), t.scroll("md", {0, -300});
      else scroll.scroll_to(300), w.refresh(), t.run_until_idle();
      std::string seen;
      float seen_at = 0;
      for (auto& [seg, r] : texts_of(w, "md")) {
        float at = w.find(seg)->element->bounds.y;
        if (at > 60 && at < 300) seen = seg, seen_at = at;
      }
      ASSERT_FALSE(seen.empty());
      held.let_go();
      read_whole(t, w, "md");
      w.refresh();
      t.run_until_idle();
      auto full = markdown_document(w, "md");
      expect_same_tree(full->root, *full, whole.root, whole, "whole");
      EXPECT_EQ(full->links.front(), "https://example.com/late");
      ASSERT_TRUE(w.find(seen));
      EXPECT_NEAR(w.find(seen)->element->bounds.y, seen_at, 0.5f) << seen;
      EXPECT_FALSE(reading_line(w));
      if (scrolled) t.scroll("md", {0, -1e8f});
      else scroll.scroll_to(1e8f), w.refresh(), t.run_until_idle();
      EXPECT_FALSE(reading_line(w)) << "at the end";
    }
}

// A long text read whole and then edited far above what is seen: the view
// keeps showing the text it had, what is seen where it was, until the
// edited text is read whole, which then takes its place with what is seen
// still in place.
TEST(Markdown, LongTextEditedKeepsWhatIsSeenWhileRead) {
  using namespace ui;
  for (bool scrolled : {false, true}) {
    SCOPED_TRACE(scrolled ? "scrolled" : "whole");
    std::string doc = long_text(3u << 20, 0);
    ScrollHandle scroll;
    test::TestApp t;
    init(t.app);
    AppWindow& w = open_view(t, doc, scrolled, scroll);
    read_whole(t, w, "md");
    auto frame = [&] {
      w.refresh();
      t.run_until_idle();
    };
    // Far down, well past the head, in steps so that the blocks seen are
    // laid out.
    for (int step = 1; step <= 60; step++) {
      if (scrolled) t.scroll("md", {0, -3000});
      else scroll.scroll_to(3000.0f * float(step)), frame();
    }
    frame();
    auto seen = [&]() -> std::pair<std::string, float> {
      for (auto& [seg, r] : texts_of(w, "md"))
        if (float at = w.find(seg)->element->bounds.y; at > 60 && at < 300) return {seg, at};
      return {};
    };
    auto [seg, at] = seen();
    ASSERT_FALSE(seg.empty());
    ASSERT_GT(std::stoul(seg.substr(1)), 5000u);
    const std::string was_text = w.find(seg)->element->text;
    std::string from = "A paragraph of section 3 with";
    doc.replace(doc.find(from), from.size(), "A paragraph of section 3, edited, with");
    frame();
    ASSERT_TRUE(markdown_reading(w, "md"));
    ASSERT_TRUE(w.find(seg));
    EXPECT_EQ(w.find(seg)->element->text, was_text);
    EXPECT_NEAR(w.find(seg)->element->bounds.y, at, 0.5f) << "while the edit is read";
    EXPECT_FALSE(reading_line(w));
    read_whole(t, w, "md");
    frame();
    MdDocument want = parse_markdown(doc);
    auto got = markdown_document(w, "md");
    expect_same_tree(got->root, *got, want.root, want, "whole");
    ASSERT_TRUE(w.find(seg));
    EXPECT_EQ(w.find(seg)->element->text, was_text);
    EXPECT_NEAR(w.find(seg)->element->bounds.y, at, 0.5f) << "once it is read";
  }
}

// The view reads the text its caller holds where it lies: an edit made
// there, the text as long as before and in the same place, is drawn as
// the new text, short or long, whole or scrolling itself.
TEST(Markdown, TextEditedWhereItLiesIsDrawnAnew) {
  using namespace ui;
  for (bool scrolled : {false, true})
    for (size_t bytes : {size_t(4) << 10, size_t(1) << 20}) {
      SCOPED_TRACE(std::string(scrolled ? "scrolled" : "whole") + ", " + std::to_string(bytes) + " bytes");
      std::string doc = long_text(bytes, 0);
      ScrollHandle scroll;
      test::TestApp t;
      init(t.app);
      AppWindow& w = open_view(t, doc, scrolled, scroll);
      read_whole(t, w, "md");
      const char* at = doc.data();
      const size_t size = doc.size();
      doc.replace(doc.find("# Top"), 5, "# Tip");
      ASSERT_EQ(doc.data(), at);
      ASSERT_EQ(doc.size(), size);
      w.refresh();
      t.run_until_idle();
      read_whole(t, w, "md");
      w.refresh();
      t.run_until_idle();
      MdDocument want = parse_markdown(doc);
      auto got = markdown_document(w, "md");
      expect_same_tree(got->root, *got, want.root, want, "edited");
      ASSERT_TRUE(w.find("s0"));
      EXPECT_EQ(w.find("s0")->element->text, "Tip");
    }
}

// A long text of one block has no settled block in its head: the view
// shows only the line of what is left until the whole is read.
TEST(Markdown, LongTextOfOneBlockShowsWhatIsLeftUntilRead) {
  using namespace ui;
  std::string doc = "```\n";
  for (int i = 0; doc.size() < (1u << 20); i++) doc += "line " + std::to_string(i) + " of one fenced block\n";
  doc += "```\n";
  for (bool scrolled : {false, true}) {
    SCOPED_TRACE(scrolled ? "scrolled" : "whole");
    test::TestApp t;
    init(t.app);
    AppWindow& w = t.open([&](AppWindow& win) {
      Element md = markdown("md", doc).scrolled(scrolled).render(win).w(px(500));
      if (scrolled) md.grow(1).basis(px(0)).min_h(px(0));
      return div().size(pct(100), pct(100)).flex_col().child(std::move(md));
    }, {600, 400});
    ASSERT_TRUE(markdown_reading(w, "md"));
    EXPECT_TRUE(markdown_document(w, "md")->root.children.empty());
    auto line = reading_line(w);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Reading\u2026 1.0 MiB left");
    read_whole(t, w, "md");
    w.refresh();
    t.run_until_idle();
    auto got = markdown_document(w, "md");
    ASSERT_EQ(got->root.children.size(), 1u);
    EXPECT_EQ(md_kind_name(got->root.children[0]), "code");
    EXPECT_FALSE(reading_line(w));
    EXPECT_TRUE(w.find("s0"));
  }
}

// The line of what is left counts from where the blocks shown end: here
// a long fenced block begins inside the head, which is left out whole.
TEST(Markdown, LongTextSaysWhatIsLeftAfterWhatIsShown) {
  using namespace ui;
  std::string doc;
  for (int i = 0; doc.size() < 60000; i++) doc += "Paragraph " + std::to_string(i) + ".\n\n";
  const size_t code = doc.size() + 4;  // the fenced block's first text
  doc += "```\n";
  for (int i = 0; doc.size() < (600u << 10); i++) doc += "line " + std::to_string(i) + " of a long fenced block\n";
  doc += "```\n";
  test::TestApp t;
  init(t.app);
  HeldReading held;
  AppWindow& w = t.open([&](AppWindow& win) {
    return div().size(pct(100), pct(100)).flex_col().child(
        markdown("md", doc).scrolled().render(win).w(px(500)).grow(1).basis(px(0)).min_h(px(0)));
  }, {600, 400});
  ASSERT_TRUE(markdown_reading(w, "md"));
  t.scroll("md", {0, -1e7f});
  auto line = reading_line(w);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Reading\u2026 " + std::to_string((doc.size() - code + 1023) >> 10) + " KiB left");
}

// Select-all and copy take every block of a long text, while its head is
// all the view has and once it has the whole.
TEST(Markdown, LongTextCopiesWholeWhileRead) {
  using namespace ui;
  const std::string doc = long_text(4u << 20, 0);
  std::string all;
  for (const std::string& s : markdown_segments(doc)) all += (all.empty() ? "" : "\n") + s;
  test::TestApp t;
  init(t.app);
  HeldReading held;
  AppWindow& w = t.open([&](AppWindow& win) {
    return div().size(pct(100), pct(100)).flex_col().child(
        markdown("md", doc).scrolled().selectable().render(win).w(px(500)).grow(1).basis(px(0)).min_h(px(0)));
  }, {600, 400});
  for (const char* when : {"while reading", "read whole"}) {
    const bool reading = std::string(when) == "while reading";
    if (!reading) read_whole(t, w, "md");
    t.set_clipboard_text("before");
    ASSERT_TRUE(t.click("s2", &w)) << when;
    t.key("ctrl-a");
    std::thread letting_go;
    if (reading) {
      // The copy waits for the rest of the parse, let go while it waits.
      ASSERT_TRUE(markdown_reading(w, "md"));
      letting_go = std::thread([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held.let_go();
      });
    }
    t.key("ctrl-c");
    if (letting_go.joinable()) letting_go.join();
    std::string copied = t.clipboard_text();
    EXPECT_EQ(copied.size(), all.size()) << when;
    EXPECT_TRUE(copied == all) << when << ": copied text differs";
  }
}

// A window of a view scrolling itself, of the text `doc` points to, drawn
// while `shown`.
ui::AppWindow& open_droppable(ui::test::TestApp& t, const bool& shown, const std::string* const& doc) {
  using namespace ui;
  return t.open([&shown, &doc](AppWindow& win) {
    Element root = div().size(pct(100), pct(100)).flex_col();
    if (shown) root.child(markdown("md", *doc).scrolled().render(win).w(px(500)).grow(1).basis(px(0)).min_h(px(0)));
    return root;
  }, {600, 400});
}

// A view dropped, given another text, or in a window closed while its
// text is read or once it is: the parse stops, nothing is left behind (the
// sanitizers see), the tree let go is freed (off the UI thread), and a new
// text is read whole in its place. A view dropped and drawn again at once
// reads its text anew while what it held is freed elsewhere.
TEST(Markdown, LongTextViewGoesWhileRead) {
  using namespace ui;
  const std::string first = long_text(4u << 20, 0), second = long_text(3u << 20, 7);
  auto freed = [](const std::weak_ptr<const MdDocument>& tree) {
    for (int i = 0; i < 2000 && !tree.expired(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return tree.expired();
  };
  for (std::string how : {"dropped", "another text", "window closed", "dropped once read", "another text once read",
                           "dropped once read and drawn again"}) {
    SCOPED_TRACE(how);
    test::TestApp t;
    init(t.app);
    bool shown = true;
    const std::string* doc = &first;
    AppWindow& w = open_droppable(t, shown, doc);
    ASSERT_TRUE(markdown_reading(w, "md"));
    if (how == "window closed") continue;
    if (how.ends_with("once read")) read_whole(t, w, "md");
    std::weak_ptr<const MdDocument> tree = markdown_document(w, "md");
    if (how.starts_with("dropped")) shown = false;
    else doc = &second;
    w.refresh();
    t.run_until_idle();
    if (!shown) {
      EXPECT_FALSE(w.find("md"));
      if (how.ends_with("drawn again")) {
        shown = true;
        w.refresh();
        t.run_until_idle();
        ASSERT_TRUE(markdown_reading(w, "md"));
        read_whole(t, w, "md");
        MdDocument want = parse_markdown(first);
        auto got = markdown_document(w, "md");
        expect_same_tree(got->root, *got, want.root, want, "again");
      }
      EXPECT_TRUE(freed(tree));
      continue;
    }
    ASSERT_TRUE(markdown_reading(w, "md"));
    read_whole(t, w, "md");
    MdDocument want = parse_markdown(second);
    auto got = markdown_document(w, "md");
    expect_same_tree(got->root, *got, want.root, want, "whole");
    EXPECT_TRUE(freed(tree));
  }
}

// A parse off the UI thread that throws (out of memory) ends no program:
// the frame that would take its tree records the fault, as a parse on the
// spot would, and the next frame reads the text again.
TEST(Markdown, LongTextParseThatThrowsIsAFaultOfTheView) {
  using namespace ui;
  const std::string doc = long_text(1u << 20, 0);
  test::TestApp t;
  init(t.app);
  set_markdown_reading_hook([] { throw std::bad_alloc(); });
  ScrollHandle scroll;
  AppWindow& w = open_view(t, doc, true, scroll);
  set_markdown_reading_hook({});
  read_whole(t, w, "md");
  bool recorded = false;
  for (auto& [key, what] : w.faults()) recorded |= what.find("bad_alloc") != std::string::npos;
  EXPECT_TRUE(recorded);
  w.refresh();
  t.run_until_idle();
  read_whole(t, w, "md");
  MdDocument want = parse_markdown(doc);
  auto got = markdown_document(w, "md");
  ASSERT_TRUE(got);
  expect_same_tree(got->root, *got, want.root, want, "whole");
}

}  // namespace
}  // namespace kit
