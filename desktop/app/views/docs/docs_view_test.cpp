// The documents view's own steps with no agent behind it: the panes and
// their split tree, the names it shows and the parts it cuts a target or
// a path into.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "desktop/app/testkit/home.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/app/testkit/services.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/core/files.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace docs = varlith::docs;
namespace kd = varlith::core::docs;

struct View : ::testing::Test {
  ui::test::TestApp t;
  // No services: nothing is asked of an agent.
  docs::DocsViewEntity view = docs::new_docs_view("Desk", nullptr, docs::Host{}, t.app);

  template <class F>
  auto with(F f) {
    return view.update(t.app, [&](docs::DocsView& v, docs::Cx& cx) { return f(v, cx); });
  }
};

TEST_F(View, SplitsTakeTwoIdsAndClosingGivesTheSiblingItsPlace) {
  with([](docs::DocsView& v, docs::Cx& cx) {
    EXPECT_EQ(v.focused, 1u);
    v.panes[1].doc = "a";
    v.panes[1].mode = docs::DocMode::Live;
    EXPECT_EQ(docs::split_doc_pane(v, 1, docs::SplitDirection::Right, cx), 2u);
    EXPECT_EQ(v.tree.id, 3u);
    EXPECT_EQ(v.panes[2].doc, "a");
    EXPECT_EQ(v.panes[2].mode, docs::DocMode::Live);
    EXPECT_EQ(v.focused, 2u);
    EXPECT_EQ(docs::split_doc_pane(v, 1, docs::SplitDirection::Down, cx), 4u);
    EXPECT_EQ(varlith::doc_pane_ids(v.tree), (std::vector<std::uint64_t>{1, 4, 2}));
    // A pane not in the tree splits nothing, and its two ids are gone.
    EXPECT_EQ(docs::split_doc_pane(v, 99, docs::SplitDirection::Right, cx), 99u);
    EXPECT_EQ(v.next_id, 8u);

    v.focused = 1;
    docs::close_doc_pane(v, 1, cx);
    EXPECT_EQ(varlith::doc_pane_ids(v.tree), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(v.tree.id, 3u);
    EXPECT_EQ(v.focused, 4u);
    EXPECT_FALSE(v.panes.count(1));
    docs::close_doc_pane(v, 4, cx);
    docs::close_doc_pane(v, 2, cx);
    EXPECT_EQ(varlith::doc_pane_ids(v.tree), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(v.panes.size(), 1u);
  });
}

TEST_F(View, ADividerFollowsThePointerWithinItsBounds) {
  with([](docs::DocsView& v, docs::Cx& cx) {
    docs::split_doc_pane(v, 1, docs::SplitDirection::Right, cx);
    v.split_bounds[3] = std::make_shared<ui::Rect>(ui::Rect{100, 0, 400, 300});
    v.divider_drag = 3;
    struct Case {
      float x, ratio;
    } cases[] = {{300, 0.5f}, {0, 0.15f}, {1000, 0.85f}, {200, 0.25f}};
    for (auto c : cases) {
      docs::drag_divider_to(v, {c.x, 10}, cx);
      EXPECT_FLOAT_EQ(v.tree.ratio, c.ratio) << c.x;
    }
    // Laid out 0 wide, the extent counts as 1 px.
    *v.split_bounds[3] = ui::Rect{100, 0, 0, 0};
    docs::drag_divider_to(v, {100.5f, 0}, cx);
    EXPECT_FLOAT_EQ(v.tree.ratio, 0.5f);
    docs::end_divider_drag(v, cx);
    docs::drag_divider_to(v, {1000, 0}, cx);
    EXPECT_FLOAT_EQ(v.tree.ratio, 0.5f);
  });
}

TEST_F(View, AFileShowsReadOnlyInTheFocusedPane) {
  with([](docs::DocsView& v, docs::Cx& cx) {
    v.list.note = "older";
    docs::show_file_doc(v, "/home/u/archive.tar.gz", "# x\n", cx);
    const auto* d = docs::loaded_doc(v, "file:/home/u/archive.tar.gz");
    ASSERT_TRUE(d);
    EXPECT_EQ(v.panes[1].doc, "file:/home/u/archive.tar.gz");
    EXPECT_EQ(v.panes[1].mode, docs::DocMode::Reading);
    EXPECT_EQ(d->meta.source, "file");
    EXPECT_EQ(d->meta.size, 4u);
    // No agent was asked for its links.
    EXPECT_FALSE(d->links);
  });
}

TEST_F(View, OnlyAStoreWithFoldersRenamesADocumentFromItsTitle) {
  with([](docs::DocsView& v, docs::Cx& cx) {
    docs::LoadedDoc d;
    d.meta.id = "a";
    d.meta.title = "Plan";
    v.list.loaded_docs["a"] = d;
    v.panes[1].doc = "a";
    struct Case {
      std::uint32_t level;
      bool folders;
      bool opens;
    } cases[] = {{3, true, true}, {2, true, false}, {3, false, false}};
    for (auto c : cases) {
      v.naming.reset();
      v.level = c.level;
      v.list.folders.reset();
      if (c.folders) v.list.folders.emplace();
      docs::rename_pane_doc(v, 1, cx);
      ASSERT_EQ(v.naming.has_value(), c.opens) << c.level << c.folders;
      if (c.opens) {
        EXPECT_EQ(v.naming->kind, docs::NamingKind::RenameDoc);
        EXPECT_EQ(v.naming->text, "a");
        EXPECT_EQ(v.naming->input.read(cx.app()).text(), "Plan");
      }
    }
    v.naming.reset();
    docs::show_file_doc(v, "/n/x.md", "x", cx);
    docs::rename_pane_doc(v, 1, cx);
    EXPECT_FALSE(v.naming);
  });
}

TEST_F(View, AHeadingIsFoundAmongTheTopLevelHeadingsOnly) {
  with([](docs::DocsView& v, docs::Cx&) {
    docs::LoadedDoc d;
    d.meta.id = "a";
    d.text = "---\ntags: x\n---\n# Intro\n\ntext\n\n## Risks\n\n> [!note] In\n> # Hidden\n";
    v.list.loaded_docs["a"] = d;
    v.panes[1].doc = "a";
    using Target = ui::ScrollHandle::Target;
    struct Case {
      const char* heading;
      std::optional<std::size_t> child;
    } cases[] = {{"  RISKS ", 3}, {"intro", 1}, {"Hidden", std::nullopt}, {"Risk", std::nullopt}};
    for (auto& c : cases) {
      v.panes[1].reading_scroll = ui::ScrollHandle();
      docs::scroll_pane_to_heading(v, 1, c.heading);
      const auto& st = v.panes[1].reading_scroll.state();
      if (!c.child) {
        EXPECT_EQ(st.target, Target::none) << c.heading;
        continue;
      }
      EXPECT_EQ(st.target, Target::item) << c.heading;
      // One child further down for the front matter.
      EXPECT_EQ(st.item, *c.child) << c.heading;
    }
  });
}

TEST_F(View, LinksOpenWhatTheyResolveToOrATitleBelowLevelThree) {
  with([](docs::DocsView& v, docs::Cx& cx) {
    kd::DocMeta plan;
    plan.id = "p1";
    plan.title = "plan";
    v.list.docs = {plan};
    docs::LoadedDoc from;
    from.meta.id = "f";
    kd::DocLinks links;
    kd::DocLink to_beta;
    to_beta.target = "Beta";
    to_beta.to = kd::DocMeta{};
    to_beta.to->id = "b1";
    links.links.push_back(to_beta);
    from.links = links;
    v.list.loaded_docs["f"] = from;
    v.level = 2;
    kd::DocLink link;
    link.target = "PLAN";
    docs::follow_doc_link(v, 1, "f", link, false, cx);
    EXPECT_EQ(v.panes[1].doc, "p1");
    // A non-ASCII capital is not its small letter.
    v.list.docs[0].title = "émile";
    link.target = "ÉMILE";
    docs::follow_doc_link(v, 1, "f", link, false, cx);
    EXPECT_EQ(v.panes[1].doc, "p1");
    // The agent's own reading of the document's links comes first, at any level.
    docs::follow_doc_link(v, 1, "f", to_beta, true, cx);
    EXPECT_EQ(v.panes[2].doc, "b1");
    EXPECT_EQ(v.focused, 2u);
  });
}

// A kept copy is read off the UI thread and bounded: a FIFO or a file too
// long for a document is told in the note and never read whole.
TEST(DocsKeptCopy, TheCopyOrWhyItCannotBeShown) {
  ui::test::TestApp t;
  desk_test::StubServices services(t);
  // No agent: the version and list requests fail and tell it in the note.
  auto none = varlith::core::make_connector(
      [](bool) -> varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> { co_return varlith::core::fail("no agent"); });
  auto view = docs::new_docs_view("Desk", none, docs::Host{&services, &t.exec, nullptr}, t.app);
  const std::filesystem::path dir = kelm::testkit::tempDir("docs-kept");
  std::ofstream(dir / "ok.md") << "# kept\n";
  std::ofstream(dir / "big.md") << std::string(1048577, 'a');
  ASSERT_EQ(mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  const std::string d = dir.string();
  struct Case {
    docs::KeptCopy copy;
    std::optional<std::string> reason;
    std::optional<std::string> note;
    bool shown;
  } cases[] = {
      {docs::kept::File{d + "/ok.md"}, std::nullopt, std::nullopt, true},
      {docs::kept::File{d + "/ok.md"}, "deleted", "The document was deleted: this is the copy kelm kept when it was sent.",
       true},
      {docs::kept::File{d + "/pipe.md"}, std::nullopt, "Could not read it (" + d + "/pipe.md: not a file).", false},
      {docs::kept::File{d + "/big.md"}, std::nullopt,
       "Could not read it (" + d + "/big.md: 1.0 MB, over the 1 MB a document holds).", false},
      {docs::kept::File{d + "/gone.md"}, "changed since it was sent",
       "The document was changed since it was sent, and its copy could not be read (" + d + "/gone.md: no such file).",
       false},
      {docs::kept::None{}, std::nullopt, "Could not read it (kelm kept no copy of it).", false},
  };
  auto drain = [&] {
    for (int i = 0; i < 500 && varlith::workspace::api::view_jobs_in_flight() > 0; i++) {
      t.run_until_idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.run_until_idle();
  };
  drain();
  EXPECT_EQ(view.read(t.app).list.note, "Could not read the documents: no agent");
  for (auto& c : cases) {
    view.update(t.app, [&](docs::DocsView& v, docs::Cx& cx) {
      v.list.loaded_docs.clear();
      v.panes[1].doc.reset();
      v.list.note = "older";
      docs::show_kept_copy(v, c.copy, c.reason, cx);
    });
    drain();
    const docs::DocsView& v = view.read(t.app);
    EXPECT_EQ(v.list.note, c.note) << (c.note ? *c.note : "none");
    EXPECT_EQ(v.panes.at(1).doc.has_value(), c.shown) << (c.note ? *c.note : "none");
  }
  std::filesystem::remove_all(dir);
}

TEST(DocsNames, FileCopiesAndUploadsAreNamedByTheirLastComponent) {
  struct Case {
    const char *path, *title, *file;
  } cases[] = {
      {"/home/u/archive.tar.gz", "archive.tar", "archive.tar.gz"},
      {"/n/a.md", "a", "a.md"},
      {"/n/.bashrc", ".bashrc", ".bashrc"},
      {"/n/plain", "plain", "plain"},
      {"/n/..", "", ""},
  };
  for (auto& c : cases) {
    auto m = docs::file_doc_meta(c.path, 0);
    EXPECT_EQ(m.id, std::string("file:") + c.path);
    EXPECT_EQ(m.title, c.title) << c.path;
    EXPECT_EQ(m.fileName, c.file) << c.path;
    EXPECT_EQ(docs::upload_title(c.path), c.title) << c.path;
  }
  EXPECT_EQ(docs::upload_title("/n/.env"), ".env");
  // Bytes that are not UTF-8 are shown replaced.
  EXPECT_EQ(docs::upload_title("/n/a\xff.md"), "a\xEF\xBF\xBD");
}

TEST(DocsNames, AMissingTargetIsCutAtItsLastSlash) {
  struct Case {
    const char *target, *from_folder, *name, *folder;
  } cases[] = {
      {"notes/plan", "work", "plan", "notes"},
      {"plan", "work", "plan", "work"},
      {"plan", "", "plan", ""},
      {"a/b/c", "", "c", "a/b"},
  };
  for (auto& c : cases) {
    auto [name, folder] = docs::missing_target_parts(c.target, c.from_folder);
    EXPECT_EQ(name, c.name) << c.target;
    EXPECT_EQ(folder, c.folder) << c.target;
  }
}

TEST(DocsNames, FoldersDroppedGoUnderTheTargetByTheirLastName) {
  EXPECT_EQ(docs::folder_drop_target("a/b", std::nullopt), "b");
  EXPECT_EQ(docs::folder_drop_target("b", std::nullopt), "b");
  EXPECT_EQ(docs::folder_drop_target("a/b", "c"), "c/b");
  EXPECT_EQ(docs::folder_drop_target("a/b", "a"), "a/b");
}

TEST(DocsNames, LinksFromHereAreKeptOncePerDocumentOrTarget) {
  kd::DocMeta beta;
  beta.id = "b1";
  auto link = [&](std::string target, bool resolves) {
    kd::DocLink l;
    l.target = std::move(target);
    if (resolves) l.to = beta;
    return l;
  };
  std::vector<kd::DocLink> links{link("Beta", true), link("beta", true), link("Gamma", false),
                                 link("Gamma", false), link("", false),   link("b1", false)};
  auto kept = docs::reduced_links(links);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], &links[0]);
  EXPECT_EQ(kept[1], &links[2]);
  // A target that does not resolve is its own key, even beside a resolved
  // link to a document of that id.
  EXPECT_EQ(kept[2], &links[5]);
}

TEST(DocsNames, TitlesMatchWithoutCaseForAsciiLettersOnly) {
  std::vector<kd::DocMeta> list(3);
  list[0].id = "1", list[0].title = "plan";
  list[1].id = "2", list[1].title = "émile";
  list[2].id = "3", list[2].title = "Plan";
  ASSERT_TRUE(docs::title_match(list, "PLAN"));
  EXPECT_EQ(docs::title_match(list, "PLAN")->id, "1");
  EXPECT_FALSE(docs::title_match(list, "ÉMILE"));
  EXPECT_FALSE(docs::title_match(list, "pla"));
}

TEST(DocsNames, ControlCharactersFromOtherMachinesAreDropped) {
  EXPECT_EQ(docs::shown_text("a\x1b[31mb\tc\xc2\x9b" "d\x7f" "é"), "a[31mbcdé");
}

}  // namespace

namespace {

docs::LoadedDoc loaded(std::string id, std::string text) {
  docs::LoadedDoc d;
  d.meta.id = std::move(id);
  d.meta.title = "Plan";
  d.text = std::move(text);
  return d;
}

// Document "a" read in pane 1 of a window of 1280×800, laid out once.
ui::AppWindow& open_reading(ui::test::TestApp& t, docs::DocsViewEntity& view, const std::string& text) {
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) {
    v.list.loaded_docs["a"] = loaded("a", text);
    v.panes[1].doc = "a";
    v.panes[1].mode = docs::DocMode::Reading;
  });
  ui::AppWindow& w = t.open([&view](ui::AppWindow& win) { return docs::render_docs_view(view, win); }, {1280, 800});
  t.run_until_idle();
  w.build_and_layout();
  return w;
}

// Each embed draws its link line, then its document or the one note that
// says why not: a picture (inside an embedded document too, before the
// nesting rule), an embed inside an embed, a document the agent did not
// find, links not read yet, a document not read yet, a heading it lacks.
// A heading it has draws that section alone.
TEST(DocsReader, AnEmbedShowsItsDocumentOrTheNoteThatSaysWhyNot) {
  ui::test::TestApp t;
  varlith::start_app(t.app);
  varlith::apply_settings(t.app);
  auto view = docs::new_docs_view("Desk", nullptr, docs::Host{}, t.app);
  auto meta = [](const std::string& id, const std::string& title) {
    kd::DocMeta m;
    m.id = id;
    m.title = title;
    return m;
  };
  auto link = [](std::string target, std::string heading, std::optional<kd::DocMeta> to) {
    kd::DocLink l;
    l.target = std::move(target);
    l.heading = std::move(heading);
    l.embed = true;
    l.to = std::move(to);
    return l;
  };
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) {
    docs::LoadedDoc s;
    s.meta = meta("s", "Source");
    s.text = "![[Beta#Part]]\n\n![[Beta#Nowhere]]\n\n![[Gone]]\n\n![[Unread]]\n\n![[Later]]\n\n![[shot.JPEG]]\n";
    // The agent's targets differ in case: links match without it.
    s.links = kd::DocLinks{{link("beta", "Part", meta("b", "Beta")), link("BETA", "Nowhere", meta("b", "Beta")),
                            link("Gone", "", std::nullopt), link("Unread", "", meta("u", "Unread"))},
                           {}};
    v.list.loaded_docs["s"] = s;
    docs::LoadedDoc b;
    b.meta = meta("b", "Beta");
    b.text = "---\ntags: x\n---\n# Beta\nabove\n\n## Part\npart words\n\n![[pic.png]]\n\n![[Other]]\n\n## Rest\nrest words\n";
    v.list.loaded_docs["b"] = b;
    v.panes[1].doc = "s";
    v.panes[1].mode = docs::DocMode::Reading;
  });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return docs::render_docs_view(view, win); }, {1280, 4000});
  t.run_until_idle();
  w.build_and_layout();
  // The texts drawn under an element, in order.
  auto texts = [&](const std::string& id) {
    std::vector<std::string> out;
    const ui::FrameNode* at = w.find(id);
    if (!at) return out;
    const auto& nodes = w.nodes();
    for (std::size_t i = std::size_t(at - nodes.data()); i < at->end; i++)
      if (nodes[i].element->kind == ui::ElementKind::text) out.push_back(nodes[i].element->text);
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts("dv-em-1-s-1"), (Texts{"↳ Beta › Nowhere", "No heading “Nowhere” in it."}));
  EXPECT_EQ(texts("dv-em-1-s-2"), (Texts{"↳ Gone", "No document “Gone”."}));
  EXPECT_EQ(texts("dv-em-1-s-3"), (Texts{"↳ Unread", "Reading…"}));
  EXPECT_EQ(texts("dv-em-1-s-4"), (Texts{"↳ Later", "Reading…"}));
  EXPECT_EQ(texts("dv-em-1-s-5"), (Texts{"↳ shot.JPEG", "A picture: kelm doc keeps text only."}));
  auto part = texts("dv-em-1-s-0");
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(part.front(), "↳ Beta › Part");
  auto has = [&](const std::string& text) { return std::find(part.begin(), part.end(), text) != part.end(); };
  EXPECT_TRUE(has("Part"));
  EXPECT_TRUE(has("part words"));
  EXPECT_FALSE(has("above"));
  EXPECT_FALSE(has("rest words"));
  EXPECT_EQ(texts("dv-em-1-b-e0.2"), (Texts{"↳ pic.png", "A picture: kelm doc keeps text only."}));
  EXPECT_EQ(texts("dv-em-1-b-e0.3"), (Texts{"↳ Other", "An embed inside an embed is shown as a link."}));
}

TEST_F(View, OfManyBlocksOnlyThoseInViewAreBuiltAndTheLastIsAScrollAway) {
  constexpr int kBlocks = 3000;
  auto text_of = [](std::string_view top) {
    std::string text = std::string(top) + "\n\n";
    for (int i = 1; i < kBlocks; i++) text += fmt::format("Paragraph {} of the plan.\n\n", i);
    return text;
  };
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) {
    v.list.loaded_docs["a"] = loaded("a", text_of("The first words."));
    v.panes[1].doc = "a";
    v.panes[1].mode = docs::DocMode::Live;
  });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return docs::render_docs_view(view, win); }, {1280, 800});
  t.run_until_idle();
  w.build_and_layout();
  std::string first = "dv-ed-1-0-1", last = fmt::format("dv-ed-1-{}-{}", 2 * (kBlocks - 1), 2 * (kBlocks - 1) + 1);
  const docs::DocPane& pane = view.read(t.app).panes.at(1);
  EXPECT_EQ(pane.reading_scroll.rows().count, kBlocks + 1u) << "each block and the end";
  EXPECT_LT(pane.reading_scroll.rows().built, 60u);
  EXPECT_TRUE(w.find(first));
  EXPECT_FALSE(w.find(last));
  for (int i = 0; i < 3 && !w.find(last); i++) t.scroll("dv-body-1", {0, -1000000}, &w);
  ASSERT_TRUE(w.find(last)) << "scrolled to the end";
  EXPECT_FALSE(w.find(first));
  // The first block's text changes out of view: it alone is measured anew,
  // and the view stays where it was.
  std::size_t measured = pane.reading_rows->state().measured();
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) { v.list.loaded_docs["a"].text = text_of("Other first words."); });
  w.build_and_layout();
  EXPECT_EQ(pane.reading_rows->state().measured(), measured - 1);
  ASSERT_TRUE(w.find(last));
  // The last block opens its editor in place.
  t.click(last, &w);
  ASSERT_TRUE(view.read(t.app).block_edit);
  EXPECT_EQ(view.read(t.app).block_edit->first, 2u * (kBlocks - 1));
  EXPECT_TRUE(w.find("dv-block-1"));
}

// The side panel's outline of a document of many headings builds only the
// rows in view; its last row, a scroll away, takes the pane to its heading.
TEST_F(View, OfManyHeadingsTheOutlineBuildsOnlyTheRowsInView) {
  constexpr int kHeadings = 2000;
  std::string text;
  for (int i = 0; i < kHeadings; i++) text += fmt::format("## Part {}\n\nwords of part {}\n\n", i, i);
  ui::AppWindow& w = open_reading(t, view, text);
  auto built = [&] {
    std::size_t n = 0;
    for (int i = 0; i < kHeadings; i++) n += w.find(fmt::format("dv-out-{}", i)) != nullptr;
    return n;
  };
  std::string last = fmt::format("dv-out-{}", kHeadings - 1);
  ASSERT_TRUE(w.find("dv-out-0"));
  EXPECT_LT(built(), 60u);
  EXPECT_FALSE(w.find(last));
  // Rows come into view measured at the estimate: the end settles in turns.
  for (int i = 0; i < 3; i++) t.scroll("dv-side", {0, -1000000}, &w);
  ASSERT_TRUE(w.find(last)) << "scrolled to the outline's end";
  EXPECT_LT(built(), 60u);
  std::string heading = fmt::format("dv-rt-1-a-{}-h", 2 * (kHeadings - 1));
  EXPECT_FALSE(w.find(heading));
  t.click(last, &w);
  t.run_until_idle();
  w.build_and_layout();
  w.build_and_layout();
  EXPECT_TRUE(w.find(heading)) << "the pane went to the last heading";
}

// A drag from the first paragraph past the pane's bottom scrolls the pane
// until the last paragraph is in view and ends there: the copy holds every
// block between (a heading, a list and a callout among them) though most
// of their rows were never built; select-all with the keys on the view
// copies the same, and an edit drops the selection.
TEST(DocsReader, ASelectionOverALongDocumentCopiesEveryBlockBetween) {
  ui::test::TestApp t;
  varlith::start_app(t.app);
  varlith::apply_settings(t.app);
  auto view = docs::new_docs_view("Desk", nullptr, docs::Host{}, t.app);
  constexpr int kParagraphs = 400;
  std::string text, expected;
  for (int i = 0; i < kParagraphs; i++) {
    if (i == 150) text += "## The middle\n\n", expected += "The middle\n";
    if (i == 250) text += "- one\n- two\n\n", expected += "one\ntwo\n";
    if (i == 300) text += "> [!tip] A tip\n> Inside it.\n\n", expected += "A tip\nInside it.\n";
    text += fmt::format("Paragraph {} of the plan.\n\n", i);
    expected += fmt::format("Paragraph {} of the plan.", i) + (i + 1 < kParagraphs ? "\n" : "");
  }
  ui::AppWindow& w = open_reading(t, view, text);
  // Where the copy first parts from the expected text, in a few words.
  auto differs = [&](const std::string& copied) -> std::string {
    if (copied == expected) return "";
    std::size_t at = 0;
    while (at < copied.size() && at < expected.size() && copied[at] == expected[at]) at++;
    return fmt::format("at byte {} of {} (expected {}): {:?} instead of {:?}", at, copied.size(), expected.size(),
                       copied.substr(at, 40), expected.substr(at, 40));
  };
  auto text_at = [&](std::string_view shown) -> std::optional<ui::Rect> {
    for (const auto& n : w.nodes())
      if (n.element->kind == ui::ElementKind::text && n.element->text == shown) return n.element->bounds;
    return std::nullopt;
  };
  std::string first_text = "Paragraph 0 of the plan.", last_text = fmt::format("Paragraph {} of the plan.", kParagraphs - 1);
  auto first = text_at(first_text);
  auto body = w.bounds_of("dv-body-1");
  ASSERT_TRUE(first && body);
  ASSERT_FALSE(text_at(last_text)) << "the document is longer than the pane";
  t.set_clipboard_text("before");
  t.press({first->x - 3, first->y + 4}, &w);
  t.move_to({first->x + 30, first->y + 4}, &w);
  // Held still below the pane, the pointer scrolls it on and on.
  t.move_to({first->x + 30, body->y + body->h + 300}, &w);
  for (int i = 0; i < 2000 && !text_at(last_text); i++) {
    t.exec.advance(std::chrono::milliseconds(50));
    t.run_until_idle();
  }
  auto last = text_at(last_text);
  ASSERT_TRUE(last) << "scrolled to the end";
  EXPECT_FALSE(text_at(first_text)) << "the first block is out of view";
  EXPECT_LT(view.read(t.app).panes.at(1).reading_scroll.rows().built, 100u);
  t.move_to({last->x + last->w + 5, last->y + 4}, &w);
  t.release({last->x + last->w + 5, last->y + 4}, &w);
  t.key("ctrl-c", &w);
  EXPECT_EQ(differs(t.clipboard_text()), "");

  // Select-all from the view's own focus, with the pane scrolled back up.
  t.set_clipboard_text("before");
  t.scroll("dv-body-1", {0, 1000000}, &w);
  ASSERT_TRUE(text_at(first_text));
  ASSERT_TRUE(t.focus("docs-view", &w));
  t.key("ctrl-a", &w);
  t.key("ctrl-c", &w);
  EXPECT_EQ(differs(t.clipboard_text()), "");
  // The rows in view show it: a highlight under each line.
  auto quads_in_body = [&] {
    ui::Atlas mono(ui::Atlas::Format::alpha8, 1024), color(ui::Atlas::Format::rgba8, 256);
    ui::Scene scene;
    w.draw(scene, mono, color);
    std::size_t n = 0;
    for (const ui::Instance& i : scene.instances())
      if (i.meta[0] == 0 && i.bounds[1] >= body->y && i.bounds[1] < body->y + body->h) n++;
    return n;
  };
  std::size_t highlighted = quads_in_body();

  // The text changes under the selection: nothing is selected any more.
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) { v.list.loaded_docs["a"].text = "Other words.\n\n" + text; });
  w.refresh();
  t.run_until_idle();
  t.set_clipboard_text("before");
  t.key("ctrl-c", &w);
  EXPECT_EQ(t.clipboard_text(), "before");
  EXPECT_GT(highlighted, quads_in_body() + 10);
}

// A long document is parsed in a job when the view has an executor: until
// it is in, the view answers (a split) and its pane draws no blocks; then
// its blocks are drawn, those the parse on the UI thread makes, and a
// frame with nothing changed starts no other job.
TEST(DocsReader, ALongDocumentIsParsedOffTheUiThread) {
  ui::test::TestApp t;
  docs::DocsViewEntity view = docs::new_docs_view("Desk", nullptr, docs::Host{nullptr, &t.exec, nullptr}, t.app);
  std::string text = "# Plan\n\n";
  while (text.size() < 100000) text += "A paragraph with **bold** words and [[Doc]] in it.\n\n";
  text += "## Last\n";
  // The pool's one thread waits until the test lets it go (at the latest
  // when it ends, before the view and its pool).
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> open = p.get_future().share();
    bool done = false;
    void release() {
      if (!done) p.set_value();
      done = true;
    }
    ~Gate() { release(); }
  } gate;
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) {
    v.parse_pool->submit([open = gate.open] { open.wait(); });
    v.list.loaded_docs["a"] = loaded("a", text);
    v.panes[1].doc = "a";
    v.panes[1].mode = docs::DocMode::Reading;
  });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return docs::render_docs_view(view, win); }, {1280, 800});
  t.run_until_idle();
  w.build_and_layout();
  // The document's first heading, at the top of pane 1.
  auto blocks_drawn = [&] { return w.find("dv-rt-1-a-0-h") != nullptr; };
  EXPECT_EQ(view.read(t.app).parse_jobs, 1u);
  EXPECT_FALSE(view.read(t.app).parses_pending.empty());
  EXPECT_FALSE(blocks_drawn());
  EXPECT_TRUE(w.find("dv-laying-out-1"));
  std::uint64_t split = view.update(
      t.app, [](docs::DocsView& v, docs::Cx& cx) { return docs::split_doc_pane(v, 1, docs::SplitDirection::Right, cx); });
  t.run_until_idle();
  w.build_and_layout();
  EXPECT_TRUE(w.find(fmt::format("dv-pane-{}", split))) << "the view answers while the document is parsed";
  gate.release();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!view.read(t.app).parses_pending.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.run_until_idle();
  }
  ASSERT_TRUE(view.read(t.app).parses_pending.empty());
  w.build_and_layout();
  EXPECT_TRUE(blocks_drawn());
  EXPECT_FALSE(w.find("dv-laying-out-1"));
  auto note = view.read(t.app).parse_caches.at("a").note;
  ASSERT_TRUE(note);
  // Only read, the text is not copied again: no room kept for it.
  EXPECT_FALSE(view.read(t.app).parse_caches.at("a").spare);
  varlith::ParsedNote here = varlith::parse_note(text);
  EXPECT_EQ(note->blocks, here.blocks);
  EXPECT_EQ(note->outline, here.outline);
  EXPECT_EQ(note->front_matter, here.front_matter);
  w.build_and_layout();
  EXPECT_EQ(view.read(t.app).parse_jobs, 1u) << "one job for the text";
  // Typed into in the other pane, the job makes the room the text's next
  // copy goes into, and lets go of it.
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) {
    v.panes[split].mode = docs::DocMode::Source;
    v.list.loaded_docs["a"].text += "\nmore\n";
  });
  w.build_and_layout();
  while (!view.read(t.app).parses_pending.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.run_until_idle();
  }
  EXPECT_EQ(view.read(t.app).parse_jobs, 2u);
  const auto& spare = view.read(t.app).parse_caches.at("a").spare;
  ASSERT_TRUE(spare);
  EXPECT_GE(spare->capacity(), text.size());
  EXPECT_EQ(spare.use_count(), 1);
}

// Edits to a long document while its parse is out start no other job: the
// parse in is drawn and the text as it is then is parsed next, so the last
// edit is the one read in the end, in two jobs however many keys.
TEST(DocsReader, EditsWhileALongDocumentIsParsedStartOneJobAtATime) {
  ui::test::TestApp t;
  docs::DocsViewEntity view = docs::new_docs_view("Desk", nullptr, docs::Host{nullptr, &t.exec, nullptr}, t.app);
  std::string text = "# Plan\n\n";
  while (text.size() < 100000) text += "A paragraph with **bold** words and [[Doc]] in it.\n\n";
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{opened};
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) { v.parse_pool->submit([open] { open.wait(); }); });
  ui::AppWindow& w = open_reading(t, view, text);
  for (int k = 0; k < 5; k++) {
    text += fmt::format("## Edit {}\n", k);
    view.update(t.app, [&](docs::DocsView& v, docs::Cx&) { v.list.loaded_docs["a"].text = text; });
    t.run_until_idle();
    w.build_and_layout();
  }
  EXPECT_EQ(view.read(t.app).parse_jobs, 1u) << "one job out at a time";
  release();
  auto settled = [&] {
    const docs::DocsView& v = view.read(t.app);
    const varlith::ParseCache& c = v.parse_caches.at("a");
    return v.parses_pending.empty() && c.note && c.note_stamp == c.seen_stamp;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.run_until_idle();
    w.build_and_layout();
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(view.read(t.app).parse_jobs, 2u);
  auto note = view.read(t.app).parse_caches.at("a").note;
  EXPECT_EQ(note->outline, varlith::parse_note(text).outline) << "the last edit is read";
  w.build_and_layout();
  EXPECT_TRUE(w.find("dv-out-5")) << "its headings in the outline";
}

// A document of one line of 300 KB: read, it is rows of pieces and only
// those in view are built, the last a scroll away; in its source, the
// editor starts at its start and shows the rows of the pane.
TEST_F(View, AOneLineDocumentIsLaidOutAPieceAtATime) {
  std::string line;
  while (line.size() < 300000) line += "words of one long line ";
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) {
    v.list.loaded_docs["a"] = loaded("a", line + "\n\nthe last words\n");
    v.panes[1].doc = "a";
    v.panes[1].mode = docs::DocMode::Reading;
  });
  ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return docs::render_docs_view(view, win); }, {1280, 800});
  t.run_until_idle();
  w.build_and_layout();
  const docs::DocPane& pane = view.read(t.app).panes.at(1);
  EXPECT_GT(pane.reading_scroll.rows().count, 18u) << "the line cut into pieces";
  EXPECT_LT(pane.reading_scroll.rows().built, 8u);
  // The pieces are of block 0, the last words block 1.
  auto shown = [&](std::string_view prefix) {
    for (const auto& n : w.nodes())
      if (n.element->id_.starts_with(prefix)) return true;
    return false;
  };
  EXPECT_TRUE(shown("dv-md-1-a-0-"));
  EXPECT_FALSE(shown("dv-md-1-a-1-"));
  for (int i = 0; i < 20 && !shown("dv-md-1-a-1-"); i++) t.scroll("dv-body-1", {0, -1000000}, &w);
  EXPECT_TRUE(shown("dv-md-1-a-1-")) << "scrolled to the end";

  view.update(t.app, [&](docs::DocsView& v, docs::Cx& cx) { docs::set_doc_mode(v, 1, docs::DocMode::Source, cx); });
  t.run_until_idle();
  w.build_and_layout();
  ASSERT_TRUE(pane.source_editor);
  const kit::TextInput& in = pane.source_editor->read(t.app);
  EXPECT_EQ(in.caret(), 0u);
  EXPECT_LT(in.rows_shown(), 100) << "the rows of the pane";
}

}  // namespace

// The header's folder for a file copy, one unit of width per character.
TEST(DocsHeader, AFileCopysFolderKeepsTheLongestTailThatFits) {
  auto width = [](std::string_view s) {
    return float(std::count_if(s.begin(), s.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
  };
  struct Case {
    float room;
    std::string shown;
  } cases[] = {{7, "a/b/c/d"}, {6.5f, "…/c/d"}, {5, "…/c/d"}, {4, "…/d"}, {3, "…/d"}, {2, "…"}, {-4, "…"}};
  for (auto& c : cases) EXPECT_EQ(docs::fitted_folder("a/b/c/d", c.room, width), c.shown) << c.room;
  EXPECT_EQ(docs::fitted_folder("/home/u", 4, width), "…/u");
}

TEST(DocsHeader, EachSaveStateHasItsWord) {
  namespace ss = docs::save_state;
  struct Case {
    docs::SaveState state;
    std::optional<std::string_view> word;
  } cases[] = {{ss::Clean{}, std::nullopt},
               {ss::Edited{}, "saving…"},
               {ss::Saving{}, "saving…"},
               {ss::Saved{}, "saved"},
               {ss::Conflict{}, "changed on the computer"},
               {ss::Failed{"x"}, "not saved"}};
  for (auto& c : cases) EXPECT_EQ(docs::save_state_word(c.state), c.word) << c.state.index();
}

TEST_F(View, TheToggleGoesBetweenReadingAndTheLastWritingMode) {
  with([](docs::DocsView& v, docs::Cx& cx) {
    docs::toggle_doc_mode(v, cx);
    EXPECT_EQ(v.panes[1].mode, docs::DocMode::Reading) << "no document, no change";
    v.list.loaded_docs["a"] = loaded("a", "# a\n");
    v.panes[1].doc = "a";
    docs::toggle_doc_mode(v, cx);
    EXPECT_EQ(v.panes[1].mode, docs::DocMode::Live) << "never written";
    docs::set_doc_mode(v, 1, docs::DocMode::Source, cx);
    EXPECT_TRUE(v.panes[1].source_editor);
    docs::toggle_doc_mode(v, cx);
    EXPECT_EQ(v.panes[1].mode, docs::DocMode::Reading);
    EXPECT_EQ(docs::remembered_mode(v.modes, "a"), docs::DocMode::Reading);
    docs::toggle_doc_mode(v, cx);
    EXPECT_EQ(v.panes[1].mode, docs::DocMode::Source) << "last written in source";

    // A file copy keeps its mode.
    v.list.loaded_docs["file:/x.md"] = loaded("file:/x.md", "x");
    v.panes[1].doc = "file:/x.md";
    v.panes[1].mode = docs::DocMode::Reading;
    docs::set_doc_mode(v, 1, docs::DocMode::Source, cx);
    docs::toggle_doc_mode(v, cx);
    EXPECT_EQ(v.panes[1].mode, docs::DocMode::Reading);
  });
}

// An edit marks the document edited, a conflict stays, and every other
// source editor of the document follows but the one typed in.
TEST_F(View, AnEditReachesTheOtherSourceEditorsAndKeepsAConflict) {
  with([this](docs::DocsView& v, docs::Cx& cx) {
    v.list.loaded_docs["a"] = loaded("a", "one");
    v.panes[1].doc = "a";
    docs::set_doc_mode(v, 1, docs::DocMode::Source, cx);
    docs::split_doc_pane(v, 1, docs::SplitDirection::Right, cx);
    ASSERT_TRUE(v.panes[2].source_editor);
    namespace ss = docs::save_state;
    struct Case {
      docs::SaveState before;
      std::string text;
      std::size_t after;
      std::uint64_t edits;
    } cases[] = {
        {ss::Clean{}, "two", 1, 1},         {ss::Failed{"refused"}, "three", 1, 2},
        {ss::Conflict{}, "four", 4, 3},     {ss::Saved{}, "four", 3, 3},  // the same text is no edit
    };
    for (auto& c : cases) {
      v.list.loaded_docs["a"].state = c.before;
      docs::set_document_text(v, "a", c.text, 1, cx);
      EXPECT_EQ(v.list.loaded_docs["a"].state.index(), c.after) << c.text;
      EXPECT_EQ(v.list.loaded_docs["a"].edits, c.edits) << c.text;
      EXPECT_EQ(v.panes[2].source_editor->read(t.app).text(), c.text);
    }
    // The pane typed in is left alone: its editor holds what was typed.
    EXPECT_EQ(v.panes[1].source_editor->read(t.app).text(), "one");
    v.list.loaded_docs["file:/x"] = loaded("file:/x", "x");
    docs::set_document_text(v, "file:/x", "y", std::nullopt, cx);
    EXPECT_EQ(v.list.loaded_docs["file:/x"].text, "x");
  });
}

// Document "a" of a text open in source in pane 1 (and, split, in pane 2
// beside it), drawn in a window.
struct SourcePanes {
  ui::test::TestApp t;
  bool ready = (varlith::start_app(t.app), varlith::apply_settings(t.app), true);
  docs::DocsViewEntity view = docs::new_docs_view("Desk", nullptr, docs::Host{}, t.app);
  ui::AppWindow* w = nullptr;
  SourcePanes(const std::string& text, bool split) {
    view.update(t.app, [&](docs::DocsView& v, docs::Cx& cx) {
      v.list.loaded_docs["a"] = loaded("a", text);
      v.panes[1].doc = "a";
      docs::set_doc_mode(v, 1, docs::DocMode::Source, cx);
      if (split) docs::split_doc_pane(v, 1, docs::SplitDirection::Right, cx);
    });
    w = &t.open([this](ui::AppWindow& win) { return docs::render_docs_view(view, win); }, {1280, 800});
    t.run_until_idle();
  }
};

// Two panes in source on one document stay in step over keys, undos and a
// backspace typed in either: each editor holds the document's text after
// every step, an undo takes back the last change its own pane saw (one
// typed elsewhere too), and the pane not typed in keeps its caret on the
// text it was at.
TEST(DocsSource, TwoPanesOnOneDocumentStayInStepOverEditsAndUndos) {
  SourcePanes f("alpha\nbeta\n", true);
  ui::test::TestApp& t = f.t;
  docs::DocsViewEntity& view = f.view;
  ui::AppWindow& w = *f.w;
  auto editor = [&](std::uint64_t pane) { return *view.read(t.app).panes.at(pane).source_editor; };
  struct Step {
    std::uint64_t pane;
    std::optional<std::size_t> caret;  // set before the keys
    std::vector<std::string> keys;
    std::string text;
    std::size_t other_caret;  // of the pane not typed in, after
  } steps[] = {
      {1, 5, {"1", "2"}, "alpha12\nbeta\n", 0},
      {2, 13, {"z"}, "alpha12\nbeta\nz", 7},
      {1, std::nullopt, {"ctrl-z"}, "alpha12\nbeta\n", 13},  // the z typed in pane 2
      {2, std::nullopt, {"ctrl-z"}, "alpha12\nbeta\nz", 7},  // pane 1's undo of it
      {2, std::nullopt, {"ctrl-z", "ctrl-z"}, "alpha1\nbeta\n", 6},
      {1, std::nullopt, {"backspace"}, "alpha\nbeta\n", 0},  // where pane 2's undos put it
      {2, 0, {"#", " "}, "# alpha\nbeta\n", 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    ui::Entity<kit::TextInput> in = editor(s.pane);
    w.focus(in.read(t.app).focus_handle());
    if (s.caret) in.update(t.app, [&](kit::TextInput& i, ui::Context<kit::TextInput>& icx) { i.set_caret(*s.caret, icx); });
    t.run_until_idle();
    for (const std::string& k : s.keys) t.key(k, &w);
    t.run_until_idle();
    EXPECT_EQ(view.read(t.app).list.loaded_docs.at("a").text, s.text);
    EXPECT_EQ(editor(1).read(t.app).text(), s.text);
    EXPECT_EQ(editor(2).read(t.app).text(), s.text);
    EXPECT_EQ(editor(s.pane == 1 ? 2 : 1).read(t.app).caret(), s.other_caret);
  }
  EXPECT_TRUE(std::holds_alternative<docs::save_state::Edited>(view.read(t.app).list.loaded_docs.at("a").state));
}

// A document just opened in source: undo has nothing of it to take back,
// and a character typed over itself changes nothing, so neither leaves the
// document edited.
TEST(DocsSource, NeitherAnUndoInANewPaneNorTheSameBytesTypedOverEditTheDocument) {
  SourcePanes f("alpha\nbeta\n", false);
  ui::test::TestApp& t = f.t;
  docs::DocsViewEntity& view = f.view;
  ui::AppWindow& w = *f.w;
  ui::Entity<kit::TextInput> in = *view.read(t.app).panes.at(1).source_editor;
  w.focus(in.read(t.app).focus_handle());
  t.run_until_idle();
  for (const char* k : {"ctrl-z", "ctrl-z"}) t.key(k, &w);
  t.run_until_idle();
  EXPECT_EQ(in.read(t.app).text(), "alpha\nbeta\n");
  in.update(t.app, [](kit::TextInput& i, ui::Context<kit::TextInput>& icx) { i.set_caret(0, icx); });
  t.run_until_idle();
  t.key("shift-right", &w);
  t.key("a", &w);
  t.run_until_idle();
  const auto& doc = view.read(t.app).list.loaded_docs.at("a");
  EXPECT_EQ(doc.text, "alpha\nbeta\n");
  EXPECT_FALSE(std::holds_alternative<docs::save_state::Edited>(doc.state));
}

// The delay saves once, a second after the last of a run of edits, and
// an edit made in a conflict starts no save. The failing connector counts
// the saves that reached it.
TEST(DocsAutosave, ARunOfEditsIsSavedOnceASecondAfterTheLast) {
  ui::test::TestApp t;
  desk_test::StubServices services(t);
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto none = varlith::core::make_connector(
      [asked](bool) -> varlith::core::Task<varlith::core::Result<varlith::core::ApiTarget>> {
        ++*asked;
        co_return varlith::core::fail("no agent");
      });
  auto view = docs::new_docs_view("Desk", none, docs::Host{&services, &t.exec, nullptr}, t.app);
  auto drain = [&] {
    for (int i = 0; i < 500 && varlith::workspace::api::view_jobs_in_flight() > 0; i++) {
      t.run_until_idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.run_until_idle();
  };
  drain();
  int at_start = *asked;
  auto edit = [&](std::string text) {
    view.update(t.app, [&](docs::DocsView& v, docs::Cx& cx) { docs::set_document_text(v, "a", text, std::nullopt, cx); });
  };
  auto state = [&] { return view.read(t.app).list.loaded_docs.at("a").state.index(); };
  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) { v.list.loaded_docs["a"] = loaded("a", "0"); });
  for (auto text : {"1", "2", "3"}) {
    edit(text);
    t.exec.advance(std::chrono::milliseconds(500));
    drain();
  }
  t.exec.advance(std::chrono::milliseconds(499));
  drain();
  EXPECT_EQ(*asked, at_start);
  EXPECT_EQ(state(), 1u);
  t.exec.advance(std::chrono::milliseconds(1));
  drain();
  EXPECT_EQ(*asked, at_start + 1);
  EXPECT_EQ(state(), 5u) << "the save failed";
  EXPECT_EQ(std::get<docs::save_state::Failed>(view.read(t.app).list.loaded_docs.at("a").state).text, "no agent");

  view.update(t.app, [&](docs::DocsView& v, docs::Cx&) { v.list.loaded_docs["a"].state = docs::save_state::Conflict{}; });
  edit("4");
  t.exec.advance(std::chrono::milliseconds(2000));
  drain();
  EXPECT_EQ(*asked, at_start + 1);
  EXPECT_EQ(state(), 4u);
}

TEST(DocsSaveAs, TheFileNameOrTheTitleInTheDownloadsFolder) {
  const kelm::testkit::TempFolder folder("docs-save-as");
  const std::filesystem::path home = folder.path;
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "Fetched");
  desk_test::ScopedEnv h("HOME", home.string());
  desk_test::ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(docs::save_as_folder(), home.string()) << "no user-dirs.dirs";
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(docs::save_as_folder(), (home / "Fetched").string());
  kd::DocMeta m;
  m.title = "Notes";
  EXPECT_EQ(docs::save_as_name(m), "Notes.md");
  m.fileName = "plan.txt";
  EXPECT_EQ(docs::save_as_name(m), "plan.txt");
}

// Save as replaces the chosen file through a fresh sibling: the old mode
// stays, a new file is 0644, and a failure leaves the old text and no
// sibling behind, told in the system's words alone.
TEST(DocsSaveAs, TheChosenFileIsReplacedWholeAndKeepsItsMode) {
  const kelm::testkit::TempFolder folder("docs-replace");
  const std::filesystem::path dir = folder.path;
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  std::ofstream(dir / "old.md") << "a much longer old text\n";
  ::chmod((dir / "old.md").c_str(), 0600);
  ASSERT_TRUE(varlith::core::replace_user_file(dir / "old.md", "new\n"));
  EXPECT_EQ(varlith::core::read_file(dir / "old.md"), "new\n");
  EXPECT_EQ(mode_of(dir / "old.md"), 0600u);
  ::umask(0077);
  ASSERT_TRUE(varlith::core::replace_user_file(dir / "fresh.md", "x"));
  ::umask(0022);
  EXPECT_EQ(mode_of(dir / "fresh.md"), 0644u);
  auto gone = varlith::core::replace_user_file(dir / "none" / "x.md", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "No such file or directory");
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// A written block is spliced over its lines with a line feed ending it;
// an empty one removes them, and a file copy opens no block.
TEST_F(View, AWrittenBlockIsSplicedOverItsLines) {
  struct Case {
    std::string text;
    std::size_t first, end;
    std::string written, after;
  } cases[] = {
      {"a\nb\nc\nd\n", 1, 3, "x", "a\nx\nd\n"},
      {"a\nb\nc\nd\n", 1, 3, "", "a\nd\n"},
      {"a\nb", 1, 2, "z", "a\nz\n"},
  };
  for (auto& c : cases)
    with([&](docs::DocsView& v, docs::Cx& cx) {
      v.list.loaded_docs["a"] = loaded("a", c.text);
      docs::open_block_edit(v, 2, "a", c.first, c.end, cx);
      ASSERT_TRUE(v.block_edit);
      EXPECT_EQ(v.focused, 2u);
      v.block_edit->input.update(t.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& icx) { in.set_text(c.written, icx); });
      docs::commit_block_edit(v, cx);
      EXPECT_FALSE(v.block_edit);
      EXPECT_EQ(v.list.loaded_docs["a"].text, c.after) << c.text << c.written;
    });
  with([](docs::DocsView& v, docs::Cx& cx) {
    v.list.loaded_docs["file:/x"] = loaded("file:/x", "x\n");
    docs::open_block_edit(v, 1, "file:/x", 0, 1, cx);
    EXPECT_FALSE(v.block_edit);
  });
}

namespace {

// A document of one line and no spaces, as minified answers and logs are,
// lays out at the pane's width in each reading mode: every line of it
// within the window, the frame built at once. Cut per character, as breaking
// once did, a line of 1 MB never finished.
TEST_F(View, AOneLineDocumentOfAMegabyteWrapsAtThePanesWidth) {
  std::string line(1u << 20, 'x');
  for (std::size_t i = 64; i < line.size(); i += 97) line[i] = ',';
  for (docs::DocMode mode : {docs::DocMode::Reading, docs::DocMode::Live}) {
    view.update(t.app, [&](docs::DocsView& v, docs::Cx&) {
      v.list.loaded_docs["a"] = loaded("a", line + "\n");
      v.panes[1].doc = "a";
      v.panes[1].mode = mode;
    });
    ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return docs::render_docs_view(view, win); }, {1280, 800});
    t.run_until_idle();
    w.build_and_layout();
    std::size_t longest = 0, lines = 0;
    for (const ui::FrameNode& n : w.nodes())
      for (const auto& l : n.element->wrapped) {
        lines++;
        longest = std::max(longest, l.end - l.start);
        EXPECT_LE(l.line->width, 1280.f);
      }
    // Only the pieces of it in view are built: enough lines to fill the
    // pane, where shown whole each piece would be one line.
    EXPECT_GT(lines, 40u) << "the line is cut at the width, not shown whole";
    EXPECT_LT(longest, 1000u);
    t.app.close_window(&w);
    t.run_until_idle();
  }
}

}  // namespace

// Beside an open sidebar the view may be given 200 px: the list column
// gives up its width rather than run past the window's edge, and its
// empty-state sentence wraps inside it. Where 240 px fit, the column keeps them.
TEST_F(View, TheListColumnShrinksToANarrowWindowAndKeepsItsWidthWhereItFits) {
  const std::string sentence = "No documents yet. `kelm doc <file>` on this machine sends one here.";
  view.update(t.app, [](docs::DocsView& v, docs::Cx&) { v.list.loaded = true; });
  struct Case {
    float width;
    float column;  // the column's width; 0: the window's
  };
  for (Case c : {Case{200, 0}, Case{900, 240}}) {
    SCOPED_TRACE(c.width);
    ui::AppWindow& w = t.open([&](ui::AppWindow& win) { return docs::render_docs_view(view, win); }, {c.width, 400});
    t.run_until_idle();
    w.build_and_layout();
    auto column = w.bounds_of("dv-column");
    ASSERT_TRUE(column);
    EXPECT_FLOAT_EQ(column->w, c.column ? c.column : c.width);
    std::optional<ui::Rect> text;
    for (const ui::FrameNode& n : w.nodes())
      if (n.element->kind == ui::ElementKind::text && n.element->text == sentence) text = n.element->bounds;
    ASSERT_TRUE(text);
    EXPECT_GE(text->x, column->x);
    EXPECT_LE(text->x + text->w, column->x + column->w);
    EXPECT_LE(text->x + text->w, c.width);
    // The empty pane beside it shows nothing over the column.
    for (const ui::FrameNode& n : w.nodes()) {
      if (n.element->kind != ui::ElementKind::text || n.element->text != "No documents.") continue;
      EXPECT_TRUE(n.clip.w <= 0 || n.clip.x >= column->x + column->w) << n.clip.x << "+" << n.clip.w;
    }
    for (const char* id : {"dv-new", "dv-folder", "dv-upload", "dv-refresh"}) {
      auto b = w.bounds_of(id);
      if (!b) continue;
      EXPECT_LE(b->x + b->w, column->x + column->w) << id;
    }
  }
}
