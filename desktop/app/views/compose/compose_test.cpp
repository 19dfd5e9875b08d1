// The composer's texts and drafts store: what it types, counts, cuts,
// names and keeps.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>

#include "desktop/app/testkit/services.hpp"
#include "desktop/app/views/compose/compose_view.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace compose = varlith::compose;
namespace fs = std::filesystem;

// CR LF, LF and a lone CR each count as one line break and become ESC CR. Breaks at the end are
// dropped, while those at the start or in the middle stay, as do spaces: "a\n\n b \n" keeps two
// breaks and the space after b. A draft of whitespace alone gives no text at all, which is
// different from an empty one.
TEST(ComposeTexts, TheTerminalGetsLinesJoinedByEscCr) {
  struct Case {
    const char* draft;
    std::optional<std::string> typed;
  } cases[] = {
      {"a\r\nb\n\n", "a\x1b\rb"},
      {"\nx", "\x1b\rx"},
      {"one", "one"},
      {"a\rb", "a\x1b\rb"},  // a lone CR breaks the line, it never submits
      {"a\n\n b \n", "a\x1b\r\x1b\r b "},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(compose::terminal_text(c.draft), c.typed) << c.draft;
}

TEST(ComposeTexts, CountsAreLinesAndCharacters) {
  EXPECT_EQ(compose::counts_text("word"), "1 line · 4 characters");
  // Line feeds count as characters: a, LF, LF, b make 4, and the empty line in the middle is
  // counted too.
  EXPECT_EQ(compose::counts_text("a\n\nb"), "3 lines · 4 characters");
  EXPECT_EQ(compose::counts_text("a\n"), "1 line · 2 characters");
  // é is two bytes in UTF-8 but one character, and the singular form is used.
  EXPECT_EQ(compose::counts_text("é"), "1 line · 1 character");
  EXPECT_EQ(compose::counts_text(" \n "), "");
}

// "aé" is three bytes, with é at offsets 1 and 2. A limit of 2 would split it, so the cut falls
// back to 1; a limit past the end gives the text's own length.
TEST(ComposeTexts, CutsLandOnCharacterBoundaries) {
  EXPECT_EQ(compose::fit_at_char_boundary("abc", 5), 3u);
  EXPECT_EQ(compose::fit_at_char_boundary("aé", 2), 1u);
  EXPECT_EQ(compose::fit_at_char_boundary("aé", 3), 3u);
  EXPECT_EQ(compose::fit_at_char_boundary("é", 0), 0u);
}

TEST(ComposeTexts, MediaTypesNamesAndSizes) {
  // The extension is matched without regard to case and only from the last dot, so archive.tar.gz
  // is judged by "gz". A name without a known extension gets the general binary type.
  for (auto [name, type] : {std::pair{"Photo.JPG", "image/jpeg"},
                            {"notes.Markdown", "application/octet-stream"},
                            {".env", "application/octet-stream"},
                            {"report.PDF", "application/pdf"},
                            {"archive.tar.gz", "application/octet-stream"},
                            {"x.yaml", "text/plain; charset=utf-8"},
                            {"noext", "application/octet-stream"}})
    EXPECT_EQ(compose::media_type_for_extension(name), type) << name;
  EXPECT_EQ(compose::attachment_name("/tmp/a b.png"), "a b.png");
  // A trailing slash is ignored, and a path that leaves no usable name, such as ".." or the root,
  // falls back to "file".
  EXPECT_EQ(compose::attachment_name("/tmp/dir/"), "dir");
  EXPECT_EQ(compose::attachment_name("/tmp/.."), "file");
  EXPECT_EQ(compose::attachment_name("/"), "file");
  EXPECT_EQ(compose::larger_than_text(20971520), "larger than 20 MB, the most the machine takes");
  // 1500000 / 1048576 is 1.43, shown as 1.4, while 500000 / 1024 is 488.3, shown as 489: kilobytes
  // round up, megabytes here do not.
  EXPECT_EQ(compose::larger_than_text(1500000), "larger than 1.4 MB, the most the machine takes");
  EXPECT_EQ(compose::larger_than_text(500000), "larger than 489 KB, the most the machine takes");
  EXPECT_EQ(compose::picture_type("jpeg"), (std::pair<std::string, std::string>{"jpg", "image/jpeg"}));
  EXPECT_EQ(compose::picture_type("ico"), std::nullopt);
  EXPECT_TRUE(compose::pasted_name("png", 0).starts_with("pasted-"));
  EXPECT_EQ(compose::pasted_name("png", 0).size(), std::string("pasted-000000.png").size());
}

// path_insertion gives only the piece to put at a byte offset: a space before it unless the offset
// is at the start or after whitespace, and a space after it. without_path undoes this by removing
// the first occurrence along with one neighbouring space.
TEST(ComposeTexts, StoredPathsGoInAndComeOut) {
  EXPECT_EQ(compose::path_insertion("", 0, "/p"), "/p ");
  EXPECT_EQ(compose::path_insertion("ab", 2, "/p"), " /p ");
  EXPECT_EQ(compose::path_insertion("a ", 2, "/p"), "/p ");
  EXPECT_EQ(compose::path_insertion("a\n", 2, "/p"), "/p ");
  // U+3000 takes three bytes, so the offset after it is 1 + 3 = 4. This wide space counts as
  // whitespace too.
  EXPECT_EQ(compose::path_insertion("a\u3000", 4, "/p"), "/p ");
  EXPECT_EQ(compose::without_path("one /p two", "/p"), "one two");
  EXPECT_EQ(compose::without_path("/p rest", "/p"), "rest");
  EXPECT_EQ(compose::without_path("before /p", "/p"), "before");
  // The search is for the bare text, not a whole word, so a path inside a word is cut out as well.
  EXPECT_EQ(compose::without_path("x/py", "/p"), "xy");
  EXPECT_EQ(compose::without_path("edited", "/p"), "edited");
  EXPECT_EQ(compose::without_path("a /p b /p c", "/p"), "a b /p c");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One test: the store is read once per process, from the home set first.
TEST(ComposeDrafts, SavedAtomicallyOwnerOnlyAndOnlyOnAChange) {
  fs::path dir = kelm::testkit::tempDir("compose-drafts");
  ASSERT_FALSE(dir.empty());
  fs::path home = dir / "home";
  fs::create_directories(home / "desktop");
  fs::path file = home / "desktop" / "compose-drafts.json";
  // A later duplicate wins; a trailing line feed is allowed.
  std::ofstream(file) << "{\"local/bars/0\":\"old\",\"local/bars/0\":\"a\\r\\nb\\n\\n\"}\n";
  ::setenv("VARLITH_HOME", home.c_str(), 1);

  // This first load reads the file; later ones answer from the store in memory, so VARLITH_HOME
  // must be set by now.
  EXPECT_EQ(compose::load_draft("local/bars/0"), "a\r\nb\n\n");
  EXPECT_EQ(compose::load_draft("local/bars/1"), "");
  // Saving an empty text removes the key instead of keeping an empty entry.
  compose::save_draft("local/bars/0", "");
  EXPECT_EQ(slurp(file), "{}");
  compose::save_draft("local/bars/0", "hello");
  EXPECT_EQ(slurp(file), "{\n  \"local/bars/0\": \"hello\"\n}");
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  // The same text again writes nothing.
  compose::save_draft("local/bars/0", "hello");
  struct stat same {};
  ASSERT_EQ(::stat(file.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, first.st_ino);
  // Inode and modification time together rule out both a replaced file and one rewritten in place.
  EXPECT_EQ(same.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  // A change replaces the file whole.
  compose::save_draft("local/bars/0", "hello\"\\\n");
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_NE(second.st_ino, first.st_ino);
  EXPECT_EQ(compose::load_draft("local/bars/0"), "hello\"\\\n");

  compose::save_draft("k", "draft\n\n");
  compose::append_to_draft("k", "note");
  // The draft's trailing line feeds shrink to a single one before the note. An empty draft takes
  // the note with no break, and a blank note changes nothing.
  EXPECT_EQ(compose::load_draft("k"), "draft\nnote");
  compose::append_to_draft("blank", "note");
  EXPECT_EQ(compose::load_draft("blank"), "note");
  compose::append_to_draft("nothing", " ");
  EXPECT_EQ(compose::load_draft("nothing"), "");
  fs::remove_all(dir);
}

// ---- The view against a loopback stand-in of the agent

namespace kc = varlith::core;

// Answers by path; a request with the stale token answers a bare 401.
class FakeAgent {
 public:
  std::map<std::string, std::pair<int, std::string>> answers;
  std::atomic<int> stale_left{0}, requests{0};

  FakeAgent()
      : served_([this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
          // Every request counts, refused ones too, so an unchanged count proves that nothing was
          // sent.
          requests++;
          std::pair<int, std::string> a{404, R"({"error":"not here"})"};
          if (r.header.get("x-varlith-token") == "stale") a = {401, ""};
          else if (auto it = answers.find(r.path); it != answers.end()) a = it->second;
          w.header().set("content-type", "application/json");
          w.write_header(a.first);
          w.write(a.second);
        }) {}
  // Hands out the stale token `stale_left` times, then the good one.
  kc::Connector connector() {
    kc::AgentRecord rec;
    rec.port = static_cast<std::uint16_t>(served_.server->port());
    rec.token = "tok";
    kc::ApiTarget good = kc::loopback_target(rec), stale = good;
    stale.auth = kc::TokenAuth{"stale"};
    // The task captures this object by pointer, so the agent has to outlive every connector it
    // gives out. The flag passed in is ignored.
    return kc::make_connector([this, good, stale](bool) -> kc::Task<kc::Result<kc::ApiTarget>> {
      // With stale_left at 1, the first call gives the stale target and the second the good one.
      // The count then goes on below zero, which still gives the good one.
      co_return stale_left-- > 0 ? stale : good;
    });
  }

 private:
  // Declared last, so the server starts after the members its handler uses and is destroyed before
  // them.
  kelm::testkit::Served served_;
};

using Services = desk_test::StubServices;

// A draft of `n` bytes in short lines: one line of 64 KB is slow to wrap.
std::string lines_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += (s.size() % 100 == 99) ? '\n' : 'a';
  return s;
}

// Runs a real composer view in a test app against the fake agent. A test changes the view through
// with(), which settles afterwards, so checks inside the callback see the moment before an answer
// lands and checks after it see the outcome.
class ComposeViewTest : public ::testing::Test {
 protected:
  ui::test::TestApp t;
  Services services{t};
  FakeAgent agent;
  ui::AppWindow* window = nullptr;
  std::optional<ui::Entity<compose::ComposeView>> view;
  std::vector<compose::ComposeEvent> events;
  ui::Subscription watch;

  void SetUp() override {
    // The drafts store must never reach the real home.
    static struct Home {
      fs::path dir;
      ~Home() {
        if (!dir.empty()) fs::remove_all(dir);
      }
    } home;
    // A home set by an earlier test in this process is kept, as the store has already been read
    // from it. The static object removes the directory only when the process ends.
    if (!::getenv("VARLITH_HOME")) {
      home.dir = kelm::testkit::tempDir("compose-home");
      ::setenv("VARLITH_HOME", home.dir.c_str(), 1);
    }
    // The version answer is what lets the view offer documents and uploads; files may be at most
    // 1000 bytes.
    agent.answers["/api/version"] = {200, R"({"docs":1,"upload":{"max":1000}})"};
    // Draws an empty element until open() has made the view.
    window = &t.open([this](ui::AppWindow& w) {
      return view ? compose::render_compose(*view, w) : ui::div();
    });
  }
  void open(std::string draft = {}) {
    // Tests in one process share this key, so open() sets the input's text itself instead of
    // relying on what the store holds.
    view = compose::new_compose_view(agent.connector(), "test/key/" + std::to_string(::getpid()), "t",
                                     compose::Host{&services, &t.exec, window}, t.app);
    watch = t.app.subscribe_raw(view->id(), typeid(compose::ComposeEvent), [this](const void* e, ui::App&) {
      events.push_back(*static_cast<const compose::ComposeEvent*>(e));
    });
    with([&](compose::ComposeView& v, compose::Cx&) {
      v.input.update(t.app, [&](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text(draft, c); });
    });
    settle();
  }
  // Jobs finish outside the app's own loop, so an idle loop does not mean they are done. This
  // polls for up to 500 × 5 ms, 2.5 seconds, and the last run delivers what the final job posted.
  void settle() {
    for (int i = 0; i < 500; i++) {
      t.run_until_idle();
      if (varlith::workspace::api::view_jobs_in_flight() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.run_until_idle();
  }
  template <class F>
  void with(F f) {
    view->update(t.app, [&](compose::ComposeView& v, compose::Cx& cx) { f(v, cx); });
    settle();
  }
  const compose::ComposeView& v() { return view->read(t.app); }
  std::string text() { return compose::draft_text(v(), t.app); }
};

TEST_F(ComposeViewTest, AStaleTargetIsAskedAfreshOnceAndThenTheFailureShows) {
  agent.answers["/api/docs"] = {200, R"({"docs":[{"id":"d1","title":"Plan"}]})"};
  open();
  ASSERT_TRUE(compose::keeps_docs(v()) && compose::takes_files(v()));
  // One stale target: the first request gets a 401, the connector is asked again, and the retry
  // succeeds. With two stale ones the retry fails as well, and its 401 is what the picker shows.
  agent.stale_left = 1;
  with([](compose::ComposeView& v, compose::Cx& cx) { compose::open_doc_picker(v, cx); });
  ASSERT_TRUE(v().doc_picker && v().doc_picker->docs);
  EXPECT_EQ(v().doc_picker->docs->size(), 1u);
  EXPECT_EQ(v().doc_picker->message, std::nullopt);

  agent.stale_left = 2;
  with([](compose::ComposeView& v, compose::Cx& cx) { compose::open_doc_picker(v, cx); });
  ASSERT_TRUE(v().doc_picker);
  EXPECT_EQ(v().doc_picker->message, std::optional<std::string>("Could not read the documents: HTTP 401"));
}

TEST_F(ComposeViewTest, InsertedTextIsCutToTheDraftsRoomAndAReadAfterClosingStillLands) {
  agent.answers["/api/docs/d1"] = {200, R"({"id":"d1","content":")" + std::string(1000, 'b') + R"("})"};
  // 65000 bytes leave room for 536 of the document's 1000 before the limit of 65536.
  open(lines_of(65000));
  // All three calls happen before anything settles, so the text surely arrives after the picker
  // has closed.
  with([](compose::ComposeView& v, compose::Cx& cx) {
    compose::open_doc_picker(v, cx);
    compose::read_document(v, "d1", cx);
    // Closed before the text comes: it is inserted all the same.
    compose::close_doc_picker(v, cx);
  });
  EXPECT_EQ(text().size(), 65536u);
  EXPECT_EQ(v().notice, std::optional<std::string>("The draft holds 64 KB; the rest was left out."));
  EXPECT_FALSE(v().doc_picker);

  // A failed read clears the row's mark and shows in place of the list. The
  // list itself reads well, or its failure could land after the read's.
  agent.answers["/api/docs"] = {200, R"({"docs":[{"id":"d2","title":"Gone"}]})"};
  agent.answers["/api/docs/d2"] = {404, R"({"error":"no such document"})"};
  with([](compose::ComposeView& v, compose::Cx& cx) {
    v.notice.reset();
    compose::open_doc_picker(v, cx);
    compose::read_document(v, "d2", cx);
  });
  ASSERT_TRUE(v().doc_picker);
  EXPECT_EQ(v().doc_picker->reading, std::nullopt);
  EXPECT_EQ(v().doc_picker->message, std::optional<std::string>("Could not read it: HTTP 404"));
}

TEST_F(ComposeViewTest, UploadsRecordTheirOutcomeAndHoldBackTheSend) {
  fs::path dir = kelm::testkit::tempDir("compose-view");
  fs::path small = dir / "a.txt", grown = dir / "grown.txt";
  std::ofstream(small) << "hi";
  // 524288000 / 1048576 is 500, so the failure text takes its limit from this answer and not from
  // the 1000 in the version.
  agent.answers["/api/upload"] = {413, R"({"max":524288000,"error":"too large"})"};
  open("word");
  with([&](compose::ComposeView& v, compose::Cx& cx) {
    compose::attach_paths(v, {small.string()}, cx);
    // Still uploading: nothing is sent.
    compose::send_draft(v, true, cx);
    EXPECT_EQ(v.notice, std::optional<std::string>("A file is still uploading."));
    EXPECT_TRUE(compose::blocked(v, cx.app()));
  });
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(v().attachments.size(), 1u);
  EXPECT_EQ(std::get<compose::attachment_state::Failed>(v().attachments[0].state).text,
            "too large: the machine takes up to 500 MB");

  // The answer's path, when it does not fit, stays out of the draft.
  agent.answers["/api/upload"] = {200, R"({"path":"/up/a.txt"})"};
  with([&](compose::ComposeView& v, compose::Cx& cx) {
    // This leaves 6 bytes free and the path alone needs 9. Unlike a document's text, a path is
    // never inserted in part, yet the upload still counts as done.
    v.input.update(cx.app(), [](kit::TextInput& in, ui::Context<kit::TextInput>& c) { in.set_text(lines_of(65530), c); });
    compose::attach_paths(v, {small.string()}, cx);
  });
  ASSERT_EQ(v().attachments.size(), 2u);
  EXPECT_EQ(std::get<compose::attachment_state::Uploaded>(v().attachments[1].state).path, "/up/a.txt");
  EXPECT_EQ(text().size(), 65530u);
  EXPECT_EQ(v().notice, std::optional<std::string>("The draft holds 64 KB; the path did not fit."));

  // A file that grew past the limit after it was measured is not sent whole.
  std::ofstream(grown) << "12";
  compose::UploadSource source =
      std::make_shared<const std::variant<compose::UploadBytes, compose::UploadPath>>(compose::UploadPath{grown.string(), 1});
  const int before = agent.requests;
  with([&](compose::ComposeView& v, compose::Cx& cx) {
    // Added by hand because attach_paths would measure the file itself. start_upload finds the
    // entry by its id, 99, to record the outcome.
    v.attachments.push_back({99, "grown.txt", compose::attachment_state::Uploading{}});
    compose::start_upload(v, 99, "grown.txt", "text/plain; charset=utf-8", source, cx);
  });
  EXPECT_EQ(std::get<compose::attachment_state::Failed>(v().attachments.back().state).text,
            "larger than 1 KB, the most the machine takes");
  // The refusal comes before any request reaches the agent.
  EXPECT_EQ(agent.requests, before);
  fs::remove_all(dir);
}

}  // namespace
