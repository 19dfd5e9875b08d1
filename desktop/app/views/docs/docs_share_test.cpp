// The documents requests and the documents tab against a real share's
// documents store, the tab driven through desk-workspace.
#include <gtest/gtest.h>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/session_bus.hpp"
#include "desktop/app/testkit/services.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/views/docs/answers.hpp"
#include "desktop/app/views/docs/docs_view.hpp"
#include "desktop/app/views/docs/requests.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/net.hpp"
#include "desktop/ui/test/testkit.hpp"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "desktop/vault/md/blocks.hpp"

namespace {

namespace kc = varlith::core;
namespace docs = varlith::docs;

// The texts' job as the search runs it: only the connector can fail it.
kc::Task<kc::Result<std::vector<kc::docs::Doc>>> texts_of(kc::ApiTarget t, std::vector<std::string> ids) {
  // Both arguments are taken by value and moved on, since a coroutine can outlive the expression
  // that called it.
  co_return co_await kc::fetch_doc_texts(std::move(t), std::move(ids));
}

// Starts a share for each test and stops it afterwards. `ask` and `list` go straight to its store
// without passing through a view, which lets the fixtures built on this one compare what the tab
// shows with what is really stored.
class DocsShare : public desk_test::DeskShare {
 protected:
  void SetUp() override { start_share("bars"); }
  void TearDown() override { stop_share(); }

  template <class R>
  R ask(docs::RequestMaker<R> make) {
    // The variable is set for the length of the call, and the call blocks until the job is done,
    // so the job runs with this share's home. `this->` is needed because the guard is itself
    // called `home` and hides the member, even in its own initializer.
    desk_test::ScopedEnv home("VARLITH_HOME", this->home.string());
    // The star takes off the outer wrapper of the blocking run; a refusal by the store stays
    // inside R, where the test can look at it.
    return *kc::run_blocking(docs::docs_job<R>(kc::local_connector(), std::move(make)));
  }
  kc::docs::DocList list() {
    auto l = ask<kc::Result<kc::docs::DocList>>([](kc::ApiTarget t) { return kc::list_docs(std::move(t)); });
    // A fatal assertion cannot be used in a function that returns a value, so a failed request is
    // recorded here and the caller goes on with an empty list.
    EXPECT_TRUE(l) << l.error().chain();
    return l ? *l : kc::docs::DocList{};
  }
};

// The steps build on one another: the document is put into the folder, so the folder cannot be
// deleted, then the folder is renamed under it, and the version read after that is the base of the
// saves.
TEST_F(DocsShare, FoldersDocumentsSavesAndLinksOnTheRealStore) {
  auto empty = list();
  EXPECT_TRUE(empty.docs.empty());
  ASSERT_TRUE(empty.folders);
  // A new store has no documents, yet its folder list already holds "critic".
  EXPECT_NE(std::find(empty.folders->begin(), empty.folders->end(), "critic"), empty.folders->end());

  auto made = ask<kc::Result<void>>([](kc::ApiTarget t) { return kc::create_doc_folder(std::move(t), "plans"); });
  ASSERT_TRUE(made) << made.error().chain();
  auto doc = ask<kc::Result<kc::docs::DocMeta>>(
      [](kc::ApiTarget t) { return kc::create_doc(std::move(t), "Untitled", "# Untitled\n\n", ""); });
  ASSERT_TRUE(doc) << doc.error().chain();
  EXPECT_EQ(doc->source, "app");
  std::string id = doc->id;
  auto moved = ask<kc::Result<kc::docs::DocMeta>>(
      [id](kc::ApiTarget t) { return kc::update_doc_meta(std::move(t), id, std::string("plans"), std::nullopt); });
  ASSERT_TRUE(moved) << moved.error().chain();

  auto refused = ask<kc::Result<void>>([](kc::ApiTarget t) { return kc::delete_doc_folder(std::move(t), "plans"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(docs::delete_folder_note(refused.error()), "Could not delete the folder: the folder is not empty (409)");

  auto renamed =
      ask<kc::Result<void>>([](kc::ApiTarget t) { return kc::move_doc_folder(std::move(t), "plans", "done"); });
  ASSERT_TRUE(renamed) << renamed.error().chain();
  auto after = list();
  ASSERT_EQ(after.docs.size(), 1u);
  // Renaming the folder takes the document inside it along.
  EXPECT_EQ(after.docs[0].folder, "done");

  // A save from the version it started at lands; one from an older version
  // meets the newer copy.
  auto v = after.docs[0].version;
  auto saved = ask<kc::SaveAnswer>([id, v](kc::ApiTarget t) { return kc::save_doc(std::move(t), id, "# Untitled\nsee [[Gamma]]\n", v); });
  ASSERT_TRUE(std::holds_alternative<kc::SaveSaved>(saved));
  EXPECT_GT(std::get<kc::SaveSaved>(saved).meta.version, v);
  // Sent with the same `v`, which the save above has made old. The conflict carries that save's
  // version, and "late" is not stored, as the texts read further down show.
  auto stale = ask<kc::SaveAnswer>([id, v](kc::ApiTarget t) { return kc::save_doc(std::move(t), id, "late", v); });
  ASSERT_TRUE(std::holds_alternative<kc::SaveConflict>(stale));
  EXPECT_EQ(std::get<kc::SaveConflict>(stale).theirs.version, std::get<kc::SaveSaved>(saved).meta.version);

  auto links = ask<kc::Result<kc::docs::DocLinks>>([id](kc::ApiTarget t) { return kc::get_doc_links(std::move(t), id); });
  ASSERT_TRUE(links) << links.error().chain();
  // There are two layers to check: the request must succeed, and the optional inside must be
  // empty, because the text links to Gamma but no document has that title.
  auto missing = ask<kc::Result<std::optional<kc::docs::DocMeta>>>(
      [id](kc::ApiTarget t) { return kc::resolve_doc_remote(std::move(t), "Gamma", id); });
  ASSERT_TRUE(missing) << missing.error().chain();
  EXPECT_FALSE(*missing);

  // An unknown id is left out of the answer and does not fail the request: two ids are asked for
  // and one text comes back.
  auto texts = ask<kc::Result<std::vector<kc::docs::Doc>>>(
      [id](kc::ApiTarget t) { return texts_of(std::move(t), {id, "no-such"}); });
  ASSERT_TRUE(texts && texts->size() == 1u);
  EXPECT_EQ((*texts)[0].content, "# Untitled\nsee [[Gamma]]\n");

  auto gone = ask<kc::Result<void>>([id](kc::ApiTarget t) { return kc::delete_doc(std::move(t), id); });
  ASSERT_TRUE(gone) << gone.error().chain();
  EXPECT_TRUE(list().docs.empty());
}

// A sent document read again: the agent's copy while the digest taken at
// sending still holds, else kelm's copy with the reason.
TEST_F(DocsShare, ASentDocumentIsReadAgainOrItsKeptCopyShown) {
  // Held for the whole test, because the view made below sends requests of its own, at times when
  // the setting inside `ask` is not in force.
  desk_test::ScopedEnv env("VARLITH_HOME", this->home.string());
  auto sent = ask<kc::Result<kc::docs::DocMeta>>(
      [](kc::ApiTarget t) { return kc::create_doc(std::move(t), "Sent", "# Sent\n", ""); });
  ASSERT_TRUE(sent);
  std::ofstream(dir / "kept.md") << "# kept\n";
  unsigned char sum[SHA256_DIGEST_LENGTH];
  std::string text = "# Sent\n";
  // The digest is taken over exactly the bytes the document was created with and written as
  // lower-case hex, two digits a byte.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  std::string digest;
  for (unsigned char b : sum) digest += fmt::format("{:02x}", b);
  // The same digest in capitals. Its case below expects the document to count as changed, so the
  // digests are compared as text and not as numbers.
  std::string upper = digest;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));

  ui::test::TestApp t;
  desk_test::StubServices services(t);
  auto view = docs::new_docs_view("Desk", kc::local_connector(), docs::Host{&services, &t.exec, nullptr}, t.app);
  // Turns the executor and real time by turns while jobs are in flight, for at most 1000 rounds of
  // 5 ms, about five seconds of sleep. The last run handles what a job handed over after the
  // loop's final turn.
  auto drain = [&] {
    for (int i = 0; i < 1000 && varlith::workspace::api::view_jobs_in_flight() > 0; i++) {
      t.run_until_idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.run_until_idle();
  };
  drain();
  const std::string kept = "file:" + (dir / "kept.md").string();
  // `shown` is what pane 1 must end up with: the document's id when the agent's copy is drawn, or
  // `file:` and the path of kept.md when the kept copy is. `note` is the sentence that has to go
  // with it, if there is one.
  struct Case {
    std::string id, digest;
    std::string shown;
    std::optional<std::string> note;
  } cases[] = {
      {sent->id, digest, sent->id, std::nullopt},
      {sent->id, "", sent->id, std::nullopt},
      {sent->id, upper, kept, "The document was changed since it was sent: this is the copy kelm kept when it was sent."},
      {"0123456789abcdef01234567", digest, kept, "The document was deleted: this is the copy kelm kept when it was sent."},
      {"", digest, kept, std::nullopt},
  };
  for (auto& c : cases) {
    // One view serves all the cases, so the note, the loaded documents and the pane are emptied
    // first. Otherwise a case with the same id as the one before could pass on what that one left
    // behind.
    view.update(t.app, [&](docs::DocsView& v, docs::Cx& cx) {
      v.list.note.reset();
      v.list.loaded_docs.clear();
      v.panes[1].doc.reset();
      docs::reread_sent_doc(v, c.id, c.digest, docs::kept::File{(dir / "kept.md").string()}, cx);
    });
    drain();
    const auto& v = view.read(t.app);
    EXPECT_EQ(v.panes.at(1).doc, c.shown) << c.id << " " << c.digest;
    EXPECT_EQ(v.list.note, c.note) << c.id << " " << c.digest;
  }
}

// ---- the documents tab in desk-workspace

using nlohmann::json;

// Adds a running desk to the share. `docs`, `doc_of` and `elements` ask the desk what it holds and
// draws, while `list`, `id_of` and `agent_doc` ask the store; a test that needs to know a change
// has landed has to use the second kind.
class DocsTab : public DocsShare {
 protected:
  void SetUp() override {
    DocsShare::SetUp();
    start_desk();
    // The window gets a fixed size because the tests measure bounds and drag by distances.
    send("resize 1400 900");
  }
  // A command may answer with several lines, and the first that carries the state is taken.
  // Without one the result is a null value.
  json docs() {
    for (auto& l : send("docs"))
      if (l.contains("docs")) return l["docs"];
    return json();
  }
  // The documents state once `ok` holds of it, or after a minute.
  template <class F>
  json docs_when(F ok) {
    // Kept outside the predicate so that the last state seen can be both returned and printed.
    // Running out of time is recorded as a failure that does not stop the test, which then goes on
    // with that last state.
    json d;
    if (!desk_until([&] {
          send("settle");
          return ok(d = docs());
        }, {"wait 50"}))
      ADD_FAILURE() << "never: " << d.dump();
    return d;
  }
  json elements() {
    // Settling first lets the work begun by the last key or click finish, so the dump shows its
    // outcome.
    send("settle");
    for (auto& l : send("dump"))
      if (l.contains("elements")) return l["elements"];
    return json::array();
  }
  bool shows_id(const std::string& id) {
    for (auto& e : elements())
      if (e.value("id", "") == id) return true;
    return false;
  }
  // The whole text of one element must match, not a part of it. Visibility is not looked at,
  // unlike in `texts_in`.
  bool shows_text(const std::string& text) {
    for (auto& e : elements())
      if (e.value("text", "") == text) return true;
    return false;
  }
  // The texts drawn inside the element with the id, in order.
  std::vector<std::string> texts_in(const std::string& id) {
    // One dump serves both passes, so the path found in the first still names the same element in
    // the second.
    auto all = elements();
    std::string path;
    for (auto& e : all)
      if (e.value("id", "") == id) path = e.value("path", "");
    std::vector<std::string> out;
    if (path.empty()) return out;
    for (auto& e : all) {
      std::string p = e.value("path", "");
      // The slash keeps siblings apart: inside "a/1" lies "a/1/0" but not "a/10". An element that
      // says nothing about being visible counts as visible.
      if (e.contains("text") && e.value("visible", true) && (p == path || p.starts_with(path + "/")))
        out.push_back(e["text"]);
    }
    return out;
  }
  // Asks the store for the exact title and gives an empty string when no document has it, which
  // the tests use to see that a document is gone.
  std::string id_of(const std::string& title) {
    for (auto& d : list().docs)
      if (d.title == title) return d.id;
    return {};
  }
  // The agent's copy of a document.
  kc::docs::Doc agent_doc(const std::string& id) {
    // Reads past the view, so an edit shows here only once it has been saved.
    auto d = ask<kc::Result<kc::docs::Doc>>([id](kc::ApiTarget t) { return kc::get_doc(std::move(t), id); });
    EXPECT_TRUE(d) << d.error().chain();
    return d ? *d : kc::docs::Doc{};
  }
  // The view's entry of a loaded document.
  json doc_of(const std::string& id) {
    for (auto& l : send("doc " + id))
      if (l.contains("doc")) return l["doc"];
    return json();
  }
  // The entry once `ok` holds of it, or after a minute.
  template <class F>
  json doc_of_when(const std::string& id, F ok) {
    json d;
    if (!desk_until([&] {
          send("settle");
          return ok(d = doc_of(id));
        }, {"wait 50"}))
      ADD_FAILURE() << "never: " << d.dump();
    return d;
  }
  // A document "Alpha" made on the agent and opened in pane 1 of the tab.
  std::optional<kc::docs::DocMeta> open_alpha() {
    auto alpha = ask<kc::Result<kc::docs::DocMeta>>(
        [](kc::ApiTarget t) { return kc::create_doc(std::move(t), "Alpha", "# Alpha\n", ""); });
    EXPECT_TRUE(alpha) << alpha.error().chain();
    if (!alpha) return std::nullopt;
    const std::string id = alpha->id;
    send("action workspace::ShowDocs");
    docs_when([](const json& d) { return d["docs"].size() == 1 && d["level"].get<int>() > 2; });
    send("click dv-d-" + id + " 1");
    // The click merely starts the loading. The entry has to be there before a test can edit the
    // document or ask for its state.
    docs_when([&](const json& d) { return d["loaded_docs"].contains(id); });
    return *alpha;
  }
  // Typed in pane 1's source editor with the caret at the end of the text
  // (two lines at most).
  void type_at_end(const std::string& text) {
    // The click may put the caret on either line, so two downs reach the last line from wherever
    // it is, and `end` goes to the end of that line. A text with more lines would need more downs.
    send("click dv-src-1 1");
    for (auto k : {"down", "down", "end"}) send(std::string("key ") + k);
    send("type " + text);
  }
};

// Walks one document through an empty store: made, split into two panes and back, then moved into
// a folder that is refused for deletion and renamed. Each part starts from the state the one
// before it left.
TEST_F(DocsTab, TheDocumentsTabOnARealStore) {
  send("action workspace::ShowDocs");
  auto d = docs_when([](const json& d) { return d.is_object() && d["loaded"] == true && d["level"].get<int>() > 2; });
  for (auto id : {"dv-new", "dv-folder", "dv-upload", "dv-refresh", "dv-f-critic", "dv-filter"})
    EXPECT_TRUE(shows_id(id)) << id;
  EXPECT_TRUE(shows_text("No documents yet. `kelm doc <file>` on this machine sends one here."));
  {
    // The sentence wraps inside the list's column instead of running over
    // the pane beside it.
    json column, sentence;
    for (auto& e : elements()) {
      if (e.value("id", "") == "dv-column") column = e["bounds"];
      if (e.value("text", "") == "No documents yet. `kelm doc <file>` on this machine sends one here.") sentence = e["bounds"];
    }
    // Bounds hold the left edge first and the width third, so [0] + [2] is the right edge. Both
    // edges of the sentence must lie within the column's.
    ASSERT_TRUE(column.is_array() && sentence.is_array());
    EXPECT_GE(sentence[0].get<float>(), column[0].get<float>());
    EXPECT_LE(sentence[0].get<float>() + sentence[2].get<float>(), column[0].get<float>() + column[2].get<float>())
        << sentence.dump() << " in " << column.dump();
  }
  EXPECT_TRUE(shows_text("No documents."));
  // With a single pane there is no close button; the one clicked further down belongs to the
  // second pane.
  EXPECT_FALSE(shows_id("dv-close-1"));

  // A new document: its text and source, shown live in pane 1.
  send("click dv-new 1");
  d = docs_when([](const json& d) { return d["docs"].size() == 1 && d["loaded_docs"].size() == 1; });
  std::string untitled = d["docs"][0];
  auto doc = ask<kc::Result<kc::docs::Doc>>([untitled](kc::ApiTarget t) { return kc::get_doc(std::move(t), untitled); });
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->content, "# Untitled\n\n");
  EXPECT_EQ(doc->meta.source, "app");
  EXPECT_EQ(d["panes"]["1"]["doc"], untitled);
  EXPECT_EQ(d["panes"]["1"]["mode"], 1);

  send("key ctrl-alt-\\");
  d = docs();
  // The new pane is number 2 and the split itself 3. Closing pane 2 puts the remaining leaf back
  // in the split's place and returns the focus to pane 1.
  EXPECT_EQ(d["tree"], json::parse(R"({"split":3,"direction":"right","ratio":0.5,"first":{"pane":1},"second":{"pane":2}})"));
  EXPECT_EQ(d["panes"]["2"]["doc"], untitled);
  EXPECT_EQ(d["focused"], 2);
  send("click dv-close-2 1");
  d = docs();
  EXPECT_EQ(d["tree"], json::parse(R"({"pane":1})"));
  EXPECT_EQ(d["focused"], 1);

  // Folders: made, refused, dropped on, refused again, renamed.
  send("click dv-folder 1");
  // The spaces around the name are typed on purpose: the folder that appears is "plans", without
  // them.
  send("type  plans ");
  send("key enter");
  d = docs_when([](const json& d) {
    return d["folders"].is_array() && std::find(d["folders"].begin(), d["folders"].end(), "plans") != d["folders"].end();
  });
  EXPECT_EQ(d["selected_folder"], "plans");
  EXPECT_TRUE(shows_text("▾")) << "plans is unfolded";
  {
    std::ifstream in(home / "desktop" / "settings.json");
    // Parsed without exceptions, so a broken file gives a discarded value that the assertion on
    // the next line catches. The unfolded folder must have been written out, as one entry ending
    // in "/plans".
    auto settings = json::parse(in, nullptr, false);
    ASSERT_TRUE(settings.is_object());
    auto open = settings.value("openDocFolders", json::array());
    ASSERT_EQ(open.size(), 1u) << open.dump();
    EXPECT_TRUE(open[0].get<std::string>().ends_with("/plans")) << open.dump();
  }
  send("click dv-folder 1");
  send("type a/../b");
  send("key enter");
  // The bad name is answered with a note, and the naming field closes instead of staying open for
  // another try.
  d = docs();
  EXPECT_EQ(d["note"], "Not a folder name.");
  EXPECT_EQ(d["naming"], nullptr);
  // The note is closed so that a later wait for a note cannot end on this one.
  send("click dv-note-x 1");

  // Onto the plans row, the one above the document's (plans is empty).
  send("drag dv-d-" + untitled + " 0 -26");
  // Leaves the view's state aside and asks the store, so the test goes on only when the move has
  // landed there.
  docs_when([&](const json&) { return list().docs.size() == 1 && list().docs[0].folder == "plans"; });
  // Acts on the selected folder, which is still plans from when it was made.
  send("click dv-delete-folder 1");
  d = docs_when([](const json& d) { return d["note"].is_string(); });
  EXPECT_EQ(d["note"], "Could not delete the folder: the folder is not empty (409)");
  send("click dv-rename-folder 1");
  // Selects whatever name the field starts with, so that the typed one replaces it.
  send("key ctrl-a");
  send("type done");
  send("key enter");
  docs_when([&](const json&) { return list().docs.size() == 1 && list().docs[0].folder == "done"; });
  // The selection follows the folder to its new name.
  EXPECT_EQ(docs()["selected_folder"], "done");
}

// Both documents exist before the tab is opened. Alpha links to Beta, which exists, and to Gamma,
// which does not, so one text serves the search, the links both ways and the offer to write a
// missing document.
TEST_F(DocsTab, SearchLinksAndAMissingDocument) {
  auto alpha = ask<kc::Result<kc::docs::DocMeta>>([](kc::ApiTarget t) {
    return kc::create_doc(std::move(t), "Alpha", "# Alpha\nsee [[Beta]] and [[Gamma]]\nthe ZEBRA line", "");
  });
  auto beta = ask<kc::Result<kc::docs::DocMeta>>(
      [](kc::ApiTarget t) { return kc::create_doc(std::move(t), "Beta", "# Beta\n#plan", ""); });
  ASSERT_TRUE(alpha && beta);
  send("action workspace::ShowDocs");
  docs_when([](const json& d) { return d["docs"].size() == 2 && d["level"].get<int>() > 2; });

  send("click dv-filter 1");
  send("type zebra");
  send("key enter");
  auto d = docs_when([](const json& d) { return d["found"].is_array() && !d["found"][1].empty(); });
  // `found` pairs the query as it was typed with the ids that match. The text has ZEBRA in
  // capitals, so case does not matter to the search; the tag search below shows the same, with
  // #PLAN finding #plan.
  EXPECT_EQ(d["found"], json::array({"zebra", json::array({alpha->id})}));
  EXPECT_TRUE(shows_text("documents with zebra · 1"));
  EXPECT_FALSE(shows_id("dv-d-" + beta->id));
  send("key ctrl-a");
  send("type #PLAN");
  send("key enter");
  // The zebra result is still an array with a hit in it, so the wait names the new query as well
  // and cannot end on the old answer.
  d = docs_when([](const json& d) { return d["found"].is_array() && d["found"][0] == "#PLAN" && !d["found"][1].empty(); });
  EXPECT_EQ(d["found"][1], json::array({beta->id}));
  send("click dv-found-back 1");
  EXPECT_EQ(docs()["found"], nullptr);

  send("click dv-d-" + alpha->id + " 1");
  // Links are numbered in the order of the text: 0 is Beta and 1 is Gamma. Their rows are waited
  // for, since they appear some time after the click on the document.
  docs_when([&](const json&) { return shows_id("dv-ol-0"); });
  EXPECT_TRUE(shows_text("Links from here"));
  EXPECT_TRUE(shows_text("Beta"));
  send("click dv-d-" + beta->id + " 1");
  // The row of a linked mention carries the id of the document that links here, in this case
  // Alpha.
  docs_when([&](const json&) { return shows_id("dv-bl-" + alpha->id); });
  EXPECT_TRUE(shows_text("Linked mentions · 1"));

  // A tag of the side panel searches for it.
  send("click dv-tag-plan 1");
  // `found` was emptied by going back to the list, so any hit seen now comes from the tag. The
  // click also writes the tag into the filter field.
  d = docs_when([](const json& d) { return d["found"].is_array() && !d["found"][1].empty(); });
  EXPECT_EQ(d["found"], json::array({"#plan", json::array({beta->id})}));
  EXPECT_EQ(d["filter"], "#plan");
  send("click dv-found-back 1");

  // Control held, a row opens in a new pane split off to the right.
  send("click dv-d-" + alpha->id + " 1 ctrl");
  // Beta stays in pane 1, and Alpha opens in the new pane 2, which takes the focus.
  d = docs();
  EXPECT_EQ(d["tree"]["split"], 3);
  EXPECT_EQ(d["focused"], 2);
  EXPECT_EQ(d["panes"]["1"]["doc"], beta->id);
  EXPECT_EQ(d["panes"]["2"]["doc"], alpha->id);
  docs_when([&](const json&) { return shows_id("dv-ol-1"); });
  send("click dv-ol-1 1");
  docs_when([&](const json&) { return shows_text("No document “Gamma”"); });
  EXPECT_TRUE(shows_text("Write it now?"));
  // Answer 0 agrees to the offer, and the store then holds a third document under the title the
  // link named.
  send("answer 0");
  docs_when([](const json& d) { return d["docs"].size() == 3; });
  EXPECT_FALSE(id_of("Gamma").empty());
}

// Picked files become documents in the selected folder; a file that is not
// UTF-8 or not a regular file (a FIFO would hold the window) is left out.
TEST_F(DocsTab, UploadedFilesBecomeDocuments) {
  send("action workspace::ShowDocs");
  docs_when([](const json& d) { return d.is_object() && d["loaded"] == true && d["level"].get<int>() > 2; });
  std::ofstream(dir / "a.md") << "# a\n";
  // Neither byte can occur in UTF-8 text.
  std::ofstream(dir / "b.bin") << "\xff\xfe";
  std::ofstream(dir / "c.txt") << "c";
  ASSERT_EQ(mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  send("click dv-upload 1");
  // The two files to be left out stand between the good ones, so c.txt also shows that a rejected
  // file does not stop the rest.
  auto lines = send("pick " + (dir / "a.md").string() + " " + (dir / "b.bin").string() + " " +
                    (dir / "pipe.md").string() + " " + (dir / "c.txt").string());
  for (auto& l : lines) EXPECT_FALSE(l.contains("error")) << l.dump();
  docs_when([](const json& d) { return d["docs"].size() == 2; });
  std::set<std::string> titles;
  for (auto& d : list().docs) {
    titles.insert(d.title);
    EXPECT_EQ(d.source, "app");
  }
  // A title is the file's name without its extension.
  EXPECT_EQ(titles, (std::set<std::string>{"a", "c"}));
}

// An open document written in source mode, saved a second after the last
// edit, its conflicts settled each of the three ways, then deleted.
TEST_F(DocsTab, AnOpenDocumentIsWrittenSavedAndSettledInItsPane) {
  auto alpha = ask<kc::Result<kc::docs::DocMeta>>(
      [](kc::ApiTarget t) { return kc::create_doc(std::move(t), "Alpha", "# Alpha\n", ""); });
  ASSERT_TRUE(alpha) << alpha.error().chain();
  const std::string id = alpha->id;
  auto agent = [&] { return agent_doc(id); };
  auto doc = [&] { return doc_of(id); };
  auto doc_when = [&](auto ok) { return doc_of_when(id, ok); };
  auto tooltip = [&](const std::string& of) {
    send("hover " + of);
    for (auto& e : elements())
      if (e["id"] == "tooltip") return e.value("text", "");
    return std::string();
  };
  // The agent's copy moved on from the view's base: the view's next save meets it.
  auto changed_on_agent = [&](const std::string& text) {
    // Saving from the view's own base is accepted by the store and raises the version by one, for
    // example from 3 to 4, while the view still holds 3. This works only while the view's base is
    // the store's newest version.
    auto base = doc()["base"].get<std::uint64_t>();
    auto put = ask<kc::SaveAnswer>([id, text, base](kc::ApiTarget t) { return kc::save_doc(std::move(t), id, text, base); });
    ASSERT_TRUE(std::holds_alternative<kc::SaveSaved>(put));
  };

  auto type = [&](const std::string& text) { type_at_end(text); };

  send("action workspace::ShowDocs");
  docs_when([](const json& d) { return d["docs"].size() == 1 && d["level"].get<int>() > 2; });
  send("click dv-d-" + id + " 1");
  docs_when([&](const json& d) { return d["loaded_docs"].contains(id); });
  EXPECT_EQ(tooltip("dv-split-r-1"), "Split right (Ctrl+Alt+\\)");
  EXPECT_EQ(tooltip("dv-mode-1-Reading"), "Read it (Ctrl+Alt+E between reading and writing)");
  EXPECT_FALSE(shows_id("dv-close-1"));
  for (auto b : {"dv-mode-1-Live", "dv-mode-1-Source", "dv-split-d-1", "dv-copy-1", "dv-save-as-1", "dv-del-1"})
    EXPECT_TRUE(shows_id(b)) << b;

  send("click dv-mode-1-Source 1");
  EXPECT_EQ(docs()["panes"]["1"]["mode"], 2);
  type(" more");
  // The desk's clock is moved by hand. After 999 ms the edit is still unsaved, and one more
  // millisecond completes the second and sends the save.
  send("advance 999");
  EXPECT_EQ(doc()["state"], "edited");
  EXPECT_EQ(agent().meta.version, 1u);
  send("advance 1");
  auto d = doc_when([](const json& d) { return d["state"] == "saved"; });
  auto a = agent();
  EXPECT_EQ(a.meta.version, 2u);
  // The text typed starts with a space, which is kept.
  EXPECT_EQ(a.content, "# Alpha\n more");
  EXPECT_EQ(d["base"], 2);
  EXPECT_TRUE(shows_text("saved"));

  // Each edit starts the second anew: a at 0, b at 500 and c at 1000 are saved together at 2000.
  // The version going from 2 to 3 shows that one save was made and none at 1000.
  for (auto text : {"a", "b"}) {
    type(text);
    send("advance 500");
  }
  type("c");
  send("advance 1000");
  doc_when([](const json& d) { return d["state"] == "saved"; });
  EXPECT_EQ(agent().meta.version, 3u);
  EXPECT_EQ(agent().content, "# Alpha\n moreabc");

  // Overwrite: the view's text over the agent's newer copy.
  changed_on_agent("theirs 4");
  type("!");
  send("advance 1000");
  d = doc_when([](const json& d) { return d["state"] == "conflict"; });
  EXPECT_EQ(d["theirs"], 4);
  EXPECT_TRUE(shows_text("changed on the computer"));
  EXPECT_TRUE(shows_text("Saved on the computer after you began (version 4)."));
  // The edit is kept although nothing is sent: overwriting below stores both the "!" and the "?".
  type("?");
  send("advance 1000");
  EXPECT_EQ(doc()["state"], "conflict") << "an edit in a conflict saves nothing";
  send("click dv-over-1 1");
  doc_when([](const json& d) { return d["state"] == "saved"; });
  a = agent();
  // Overwriting adds a version on top of the agent's 4 and does not take its number.
  EXPECT_EQ(a.meta.version, 5u);
  EXPECT_EQ(a.content, "# Alpha\n moreabc!?");

  // Keep both: the view's text as a copy, then the agent's Alpha.
  changed_on_agent("theirs 6");
  type("+");
  send("advance 1000");
  doc_when([](const json& d) { return d["state"] == "conflict"; });
  send("click dv-both-1 1");
  // Waits for the note and for the second document in the list, as both are checked next.
  d = docs_when([](const json& d) { return d["note"].is_string() && d["docs"].size() == 2; });
  EXPECT_EQ(d["note"], "Kept both: saved as “Alpha (edited)”.");
  std::string copy = id_of("Alpha (edited)");
  ASSERT_FALSE(copy.empty());
  auto kept = ask<kc::Result<kc::docs::Doc>>([copy](kc::ApiTarget t) { return kc::get_doc(std::move(t), copy); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content, "# Alpha\n moreabc!?+");
  d = doc_when([](const json& d) { return d["state"] == "clean"; });
  // The edits now live in the copy, and the pane has gone over to the agent's text with nothing
  // left to save.
  EXPECT_EQ(d["text"], "theirs 6");
  // The keys typed next still go into the source, without a click first.
  auto typed_on = [&](const std::string& base) {
    send("type !");
    auto t = doc()["text"].get<std::string>();
    EXPECT_NE(t.find('!'), std::string::npos) << t;
    send("key backspace");
    EXPECT_EQ(doc()["text"], base);
    send("advance 1000");
    // With the text back at its base, both states are accepted. No version numbers are checked
    // after this point, since a save may or may not have been made here.
    doc_when([](const json& d) { return d["state"] == "saved" || d["state"] == "clean"; });
  };
  typed_on("theirs 6");
  send("click dv-note-x 1");

  // Take theirs.
  changed_on_agent("theirs 7");
  type("-");
  send("advance 1000");
  doc_when([](const json& d) { return d["state"] == "conflict"; });
  send("click dv-theirs-1 1");
  d = doc_when([](const json& d) { return d["state"] == "clean"; });
  EXPECT_EQ(d["text"], agent().content);
  EXPECT_EQ(d["text"], "theirs 7");
  typed_on("theirs 7");

  // Live mode: a block is written in place, Escape splices it, and the
  // save follows a second later.
  send("click dv-mode-1-Live 1");
  send("click dv-ed-1-0-1 1");
  EXPECT_TRUE(shows_id("dv-block-input-1"));
  send("key end");
  send("type  live");
  send("key escape");
  d = doc();
  // Splicing the block back ends it with a newline, which "theirs 7" did not have.
  EXPECT_EQ(d["text"], "theirs 7 live\n");
  EXPECT_EQ(d["state"], "edited");
  EXPECT_FALSE(shows_id("dv-block-input-1"));
  send("advance 1000");
  doc_when([](const json& d) { return d["state"] == "saved"; });
  EXPECT_EQ(agent().content, "theirs 7 live\n");

  // Save as: the chosen file replaced whole, its mode kept; a folder that
  // is not there told in the system's words.
  std::ofstream(dir / "out.md") << "an older and much longer text";
  ::chmod((dir / "out.md").c_str(), 0600);
  send("click dv-save-as-1 1");
  for (auto& l : send("pick " + (dir / "out.md").string())) EXPECT_FALSE(l.contains("error")) << l.dump();
  auto saved = docs_when([](const json& d) { return d["note"].is_string(); });
  EXPECT_EQ(saved["note"], "Saved to " + (dir / "out.md").string());
  // The old file was longer, 29 bytes against 14, so a tail left over from it would show here.
  EXPECT_EQ(kc::read_file(dir / "out.md"), "theirs 7 live\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out.md").c_str(), &st), 0);
  // A new file under the common umask of 022 would have 0644, so 0600 shows that the mode was
  // carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  send("click dv-note-x 1");
  send("click dv-save-as-1 1");
  send("pick " + (dir / "none" / "out.md").string());
  saved = docs_when([](const json& d) { return d["note"].is_string(); });
  EXPECT_EQ(saved["note"], "Could not save: No such file or directory");
  send("click dv-note-x 1");

  // Deleting asks first; only "Delete" deletes.
  auto asks = [&] {
    // The words after "from" are not fixed by the test, so only the beginning and the end of the
    // question are compared.
    for (auto& e : elements()) {
      std::string t = e.value("text", "");
      if (t.starts_with("Delete “Alpha” from ") && t.ends_with("?")) return true;
    }
    return false;
  };
  send("click dv-del-1 1");
  EXPECT_TRUE(asks());
  EXPECT_TRUE(shows_text("Copies already saved or shared stay as they are."));
  send("answer 1");
  // Gives a deletion wrongly begun the time to reach the store before the store is asked.
  send("settle");
  EXPECT_FALSE(id_of("Alpha").empty());
  send("click dv-del-1 1");
  send("answer 0");
  // The document that remains is "Alpha (edited)", the copy made by keeping both; `id_of` compares
  // whole titles and does not take it for Alpha.
  docs_when([](const json& d) { return d["docs"].size() == 1; });
  EXPECT_TRUE(id_of("Alpha").empty());
  docs_when([](const json& d) { return d["panes"]["1"]["doc"].is_null(); });
  EXPECT_TRUE(shows_text("Pick a document."));
}

// Saves through a proxy that holds them: an edit made while one is on its
// way is saved by that save's answer (a second save from the same base
// would meet the first as a conflict), and a save never answered ends
// failed in the client's own words.
class DocsTabHeld : public DocsTab {
 protected:
  std::unique_ptr<desk_test::RecordingProxy> proxy;
  void SetUp() override {
    // Calls the share's set-up and not the tab's, which would start the desk too soon: the proxy
    // has to stand in front of the share before the desk connects.
    DocsShare::SetUp();
    proxy = desk_test::proxy_in_front(*this);
    start_desk();
    send("resize 1400 900");
  }
};

TEST_F(DocsTabHeld, AnEditDuringASaveIsSavedAfterItAndASaveNeverAnsweredFails) {
  auto alpha = open_alpha();
  ASSERT_TRUE(alpha);
  const std::string id = alpha->id;
  // Counts the saves of this one document that have reached the proxy. A held request is counted
  // too, which is how the test knows that a save is on its way.
  auto puts = [&] {
    std::size_t n = 0;
    for (auto& s : proxy->seen()) n += s.method == "PUT" && s.target == "/api/docs/" + id;
    return n;
  };
  proxy->hold_target("/api/docs/" + id);
  proxy->hold(true);
  // `doc-edit` is used instead of typing because it does not wait for the save it starts, and this
  // save cannot finish while it is held. The second space belongs to the text.
  send("doc-edit " + id + " 1000  one");
  EXPECT_TRUE(desk_test::eventually([&] { return puts() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(doc_of(id)["state"], "saving");
  send("doc-edit " + id + " 1000  two");
  // Real time, for a second request to turn up if one was sent. The desk's clock has already moved
  // the full second for the later edit, so only the save on its way holds it back.
  send("wait 300");
  EXPECT_EQ(puts(), 1u) << "the later edit waits for the save on its way";
  proxy->hold(false);
  auto d = doc_of_when(id, [](const json& d) { return d["state"] == "saved"; });
  // The second save starts from the version the first one's answer gave, so the versions go from 1
  // to 2 to 3 without a conflict.
  EXPECT_EQ(puts(), 2u);
  EXPECT_EQ(d["text"], "# Alpha\n one two");
  auto a = agent_doc(id);
  EXPECT_EQ(a.content, "# Alpha\n one two");
  EXPECT_EQ(a.meta.version, 3u);
  EXPECT_EQ(d["base"], 3);

  // Held past the client's time limit: the save ends failed, in its words.
  proxy->hold(true);
  send("doc-edit " + id + " 1000 !");
  // The failure has to arrive within the minute this wait allows.
  doc_of_when(id, [](const json& d) { return d["state"] == "failed"; });
  EXPECT_TRUE(shows_text("not saved"));
  std::string banner;
  for (auto& e : elements())
    if (e.value("text", "").starts_with("Not saved: ")) banner = e["text"];
  // The port in the message is the proxy's, which shows that the desk's request went through it.
  EXPECT_EQ(banner, "Not saved: error sending request for url (http://127.0.0.1:" + std::to_string(proxy->port()) +
                        "/api/docs/" + id + "): operation timed out");
  // Lets the held request go before the fixture is taken down.
  proxy->hold(false);
}

// Save as through the desktop portal's file chooser on a bus of the test's
// own: the name and the downloads folder it is offered, then what it
// answers: a path written over, one that cannot be, or no path at all.
class DocsTabPortal : public DocsTab {
 protected:
  desk_test::SessionBus bus;
  void SetUp() override {
    // Starts the desk by hand instead of through `start_desk`, because its environment has to name
    // the test's own bus.
    DocsShare::SetUp();
    ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
    std::filesystem::create_directories(dir / ".config");
    std::filesystem::create_directories(dir / "Fetched");
    // The folder has an unusual name, so the desk can only offer it by having read this file.
    // XDG_CONFIG_HOME gets no value below, which leaves .config under the home as the place to
    // look.
    std::ofstream(dir / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    auto e = env();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    e["XDG_CONFIG_HOME"] = std::nullopt;
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, e, dir.string());
    ASSERT_TRUE(desk->started());
    send("resize 1400 900");
  }
  // The portal answering its calls with these arguments, and its log of them.
  std::pair<kelm::Process, std::unique_ptr<ui::testing::Lines>> portal(std::vector<std::string> args) {
    // Waits for the ready line, so the desk does not call a portal that is not up yet. The death
    // signal ends the portal should the test process die, and the reader is returned with the
    // process because the log is read on from where it stopped.
    args.insert(args.begin(), KIT_FAKE_PORTAL_BIN);
    auto e = env();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    auto p = kelm::start({.argv = std::move(args), .env = e, .death_signal = SIGKILL});
    EXPECT_TRUE(p) << p.error().message();
    auto lines = std::make_unique<ui::testing::Lines>(p->output_fd());
    EXPECT_TRUE(lines->until(R"({"ready":true})", ui::testing::Clock::now() + std::chrono::seconds(60)));
    return {std::move(*p), std::move(lines)};
  }
};

TEST_F(DocsTabPortal, SaveAsWritesWhatThePortalChose) {
  auto alpha = open_alpha();
  ASSERT_TRUE(alpha);
  const std::string id = alpha->id;

  const std::filesystem::path folder = dir / "Chosen";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "out.md") << "an older and much longer text";
  ::chmod((folder / "out.md").c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> note;
  } cases[] = {
      {{"file://" + (folder / "out.md").string()}, "Saved to " + (folder / "out.md").string()},
      {{"file://" + (folder / "none" / "out.md").string()}, "Could not save: No such file or directory"},
      {{"--cancel"}, std::nullopt},
  };
  // A portal's answer is fixed by its arguments, so each case starts a new one. All three cases
  // use the same open document.
  for (auto& c : cases) {
    auto [p, log] = portal(c.args);
    send("click dv-save-as-1 1");
    for (auto& l : send("pick-portal")) EXPECT_FALSE(l.contains("error")) << l.dump();
    auto call = log->next(ui::testing::Clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(call);
    auto j = json::parse(*call);
    EXPECT_EQ(j["method"], "SaveFile");
    EXPECT_EQ(j["options"]["current_name"], alpha->fileName) << "the store's file name";
    EXPECT_EQ(j["options"]["current_folder"], (dir / "Fetched").string());
    // A cancelled choice brings no note to wait for, so the state is read at once and must hold
    // none.
    auto d = c.note ? docs_when([](const json& d) { return d["note"].is_string(); }) : docs();
    EXPECT_EQ(d["note"].is_null() ? std::nullopt : std::optional<std::string>(d["note"]), c.note) << c.args[0];
    // Closed so that the next case neither ends its wait on this note nor, when cancelled, finds
    // it still there.
    if (c.note) send("click dv-note-x 1");
    p.kill(SIGTERM);
    // The old portal must be gone before the next one starts on the same bus.
    p.wait();
  }
  // Written over in place of the old file: its text, its mode, and no
  // sibling left behind.
  EXPECT_EQ(kc::read_file(folder / "out.md"), "# Alpha\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "out.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"out.md"});
}

// The oracle of block ids: SipHash-1-3 with a zero key over the text and
// one 0xFF, as OpenSSL computes it.
std::uint64_t siphash13(std::string text) {
  // `text` is a copy, so the mark becomes part of the hashed message without touching the caller's
  // string.
  text.push_back('\xff');
  unsigned char key[16] = {};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // One compression round and three final ones; without these parameters the usual 2 and 4 would
  // be used, and the ids would not match. The size asks for the 64-bit result instead of the
  // 128-bit one.
  unsigned int c = 1, d = 3;
  std::size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_uint("c-rounds", &c),
                         OSSL_PARAM_construct_uint("d-rounds", &d), OSSL_PARAM_construct_end()};
  unsigned char out[8] = {};
  std::size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MAC_final(ctx, out, &n, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t v = 0;
  // The bytes come lowest first, so they are taken from the last to the first: 01 followed by
  // seven zeros gives 1.
  for (int i = 7; i >= 0; i--) v = (v << 8) | out[i];
  return v;
}

// A callout folded at first opens in its pane on a click; an embed draws
// the embedded document's blocks, a picture only its note.
TEST_F(DocsTab, TheReaderFoldsCalloutsAndDrawsEmbeds) {
  // Four blocks parted by blank lines, numbered from 0: the callout, the embed of Beta, the
  // picture and the paragraph. The ids below use these numbers. The minus after the callout's kind
  // folds it at first.
  const std::string text = "> [!tip]- Hidden\n> inside\n\n![[Beta]]\n\n![[pic.PNG]]\n\nplain *text*";
  auto beta = ask<kc::Result<kc::docs::DocMeta>>(
      [](kc::ApiTarget t) { return kc::create_doc(std::move(t), "Beta", "Beta's own words", ""); });
  auto gamma = ask<kc::Result<kc::docs::DocMeta>>(
      [text](kc::ApiTarget t) { return kc::create_doc(std::move(t), "Gamma", text, ""); });
  ASSERT_TRUE(beta && gamma);
  const std::string id = gamma->id;
  send("action workspace::ShowDocs");
  docs_when([](const json& d) { return d["docs"].size() == 2; });
  send("click dv-d-" + id + " 1");
  // Waits for Beta's words and not just for Gamma, since the embedded document is a second one
  // with a text of its own to fetch.
  docs_when([&](const json&) {
    auto t = texts_in("dv-em-1-" + id + "-1");
    return std::find(t.begin(), t.end(), "Beta's own words") != t.end();
  });
  const std::string co = "dv-co-1-" + id + ":0";
  auto shown = [&](const std::string& of, const std::string& text) {
    auto t = texts_in(of);
    return std::find(t.begin(), t.end(), text) != t.end();
  };
  EXPECT_TRUE(shown(co, "▸"));
  EXPECT_TRUE(shown(co, "✦"));
  // A folded body is not in the dump at all: this check would find even an invisible element.
  EXPECT_FALSE(shows_text("inside"));
  send("click " + co + " 1");
  EXPECT_TRUE(shown(co, "▾"));
  EXPECT_TRUE(shows_text("inside"));

  EXPECT_TRUE(shown("dv-em-1-" + id + "-1", "↳ Beta"));
  // The extension is in capitals and still makes it a picture, so the note is drawn and no
  // document is looked for under that name.
  EXPECT_EQ(texts_in("dv-em-1-" + id + "-2"),
            (std::vector<std::string>{"↳ pic.PNG", "A picture: kelm doc keeps text only."}));
  // The same parser splits the text here, so the hash covers the block's text exactly as the
  // parser gives it. The id joins the pane, the document, the block's number and that hash, and so
  // changes with the block's text.
  auto blocks = vault::md::note_blocks(text);
  ASSERT_EQ(blocks.size(), 4u);
  std::string md = std::get<vault::md::NoteBlock::Markdown>(blocks[3].v).text;
  EXPECT_TRUE(shows_id(fmt::format("dv-md-1-{}-3-{}", id, siphash13(md))));
}

}  // namespace
