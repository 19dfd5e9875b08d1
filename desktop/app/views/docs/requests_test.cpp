// The documents view's requests against a loopback stand-in of the agent:
// what each sends, how each answer reads, and the one retry of a stale target.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "desktop/app/views/docs/requests.hpp"
#include "desktop/core/agent.hpp"
#include "desktop/core/net.hpp"
#include "kelm/testkit/served.hpp"

namespace {

namespace kc = varlith::core;
namespace docs = varlith::docs;

// Runs the documents requests over real HTTP against a small server in the test process. FakeAgent
// records each request, then picks its reply from a table the test fills, while its connector
// hands out stale or good targets as told. Tests that go through run() include docs_job and its
// retry; those that take target() call the core functions directly, one request a call. The number
// of recorded requests is how the tests tell a retry from a single try.
struct Seen {
  std::string method, target, body, if_match, content_type;
};

// Answers by "METHOD raw-path"; the stale token gets a bare 401.
class FakeAgent {
 public:
  // The key has the path as sent, escapes kept and the query left out: "GET /api/docs/resolve"
  // answers whatever the target asked for. Change it between requests, since tests write it
  // without the lock.
  std::map<std::string, std::pair<int, std::string>> answers;
  // Counts connector calls, not requests. It runs on below zero, which still means the good
  // target, so a test sets it afresh before each use.
  std::atomic<int> stale_left{0};
  std::atomic<bool> fresh_fails{false};

  FakeAgent()
      : served_([this](kelm::httpd::ResponseWriter& w, kelm::httpd::Request& r) {
          std::pair<int, std::string> a{404, R"({"error":"not here"})"};
          {
            std::lock_guard lock(mu_);
            // Recorded before the reply is chosen, so requests refused for their token count too.
            seen_.push_back({r.method, r.target, r.body, std::string(r.header.get("if-match")),
                             std::string(r.header.get("content-type"))});
            // The token is checked ahead of the table, so a stale request gets an empty 401 even
            // where an answer is set. The empty body is what makes the 401 bare.
            if (r.header.get("x-varlith-token") == "stale") a = {401, ""};
            else if (auto it = answers.find(r.method + " " + r.raw_path); it != answers.end()) a = it->second;
          }
          w.header().set("content-type", "application/json");
          w.write_header(a.first);
          w.write(a.second);
        }) {}

  // The stale token `stale_left` times, then the good one.
  kc::Connector connector() {
    kc::AgentRecord rec;
    rec.port = static_cast<std::uint16_t>(served_.server->port());
    rec.token = "tok";
    kc::ApiTarget good = kc::loopback_target(rec), stale = good;
    stale.auth = kc::TokenAuth{"stale"};
    // Holds a pointer to this agent, which must outlive the connector. A failing fresh call
    // returns before stale_left is touched.
    return kc::make_connector([this, good, stale](bool fresh) -> kc::Task<kc::Result<kc::ApiTarget>> {
      if (fresh && fresh_fails) co_return kc::fail("kelm is not running on this machine");
      co_return stale_left-- > 0 ? stale : good;
    });
  }
  // Returns a copy taken under the lock, so a test can look through it while the server goes on.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The first star takes the value out of run_blocking, the second out of the Result, unchecked:
  // the connector must succeed here, and stale_left must be 0 for a good target.
  kc::ApiTarget target() {
    return **kc::run_blocking(kc::connect_target(connector(), false));
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last, so the lock and the lists exist before the server can call the handler, and the
  // server is destroyed before them.
  kelm::testkit::Served served_;
};

template <class R>
R run(FakeAgent& agent, docs::RequestMaker<R> make) {
  return *kc::run_blocking(docs::docs_job<R>(agent.connector(), std::move(make)));
}

docs::RequestMaker<kc::Result<void>> delete_folder(std::string path) {
  return [path](kc::ApiTarget t) { return kc::delete_doc_folder(std::move(t), path); };
}
docs::RequestMaker<kc::Result<kc::docs::DocList>> list() {
  return [](kc::ApiTarget t) { return kc::list_docs(std::move(t)); };
}

TEST(DocsRequests, AStaleTargetIsAskedAfreshOnceAndNeverTwice) {
  FakeAgent agent;
  agent.answers["GET /api/docs"] = {200, R"({"docs":[{"id":"a","title":"A","version":1}]})"};

  agent.stale_left = 1;
  auto once = run(agent, list());
  ASSERT_TRUE(once) << once.error().chain();
  EXPECT_EQ(once->docs.size(), 1u);
  EXPECT_EQ(agent.seen().size(), 2u);

  // Enough for both connector calls to give the stale target: two more requests make four, and the
  // second 401 is returned as it is.
  agent.stale_left = 5;
  auto twice = run(agent, list());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().chain(), "HTTP 401");
  EXPECT_EQ(agent.seen().size(), 4u);

  // The fresh call failing is what the caller sees, not the 401.
  agent.stale_left = 1;
  // The first call still gives the stale target and sends the fifth request; the fresh call then
  // fails before a sixth is sent.
  agent.fresh_fails = true;
  auto gone = run(agent, list());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().chain(), "kelm is not running on this machine");
  EXPECT_EQ(agent.seen().size(), 5u);
}

TEST(DocsRequests, A401WithTheAgentsWordsIsAnAnswerForWritesOnly) {
  FakeAgent agent;
  // The words in the body become the error's cause, so is_bare_401 is false and docs_job returns
  // after one request.
  agent.answers["DELETE /api/docs/folders"] = {401, R"({"error":"read-only"})"};
  agent.answers["GET /api/docs"] = {401, R"({"error":"read-only"})"};
  auto del = run(agent, delete_folder("plans"));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().chain(), "read-only (401)");
  EXPECT_EQ(agent.seen().size(), 1u);
  // A read never reads the body, so its 401 is bare and retried.
  auto l = run(agent, list());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().chain(), "HTTP 401");
  EXPECT_EQ(agent.seen().size(), 3u);
}

TEST(DocsRequests, SaveAnswersAreSavedConflictOrFailed) {
  FakeAgent agent;
  // The id holds a space and a slash to show that both are escaped within one path segment.
  auto save = [&](std::optional<std::uint64_t> base) {
    return run<kc::SaveAnswer>(agent, [base](kc::ApiTarget t) { return kc::save_doc(std::move(t), "a b/c", "text", base); });
  };
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // "saved N", "conflict N" or the failure's text
  } cases[] = {
      {200, R"({"id":"a b/c","title":"A","version":8})", "saved 8"},
      {409, R"({"error":"changed","doc":{"id":"a b/c","title":"A","version":9}})", "conflict 9"},
      {409, R"({"error":"changed"})", "failed"},
      {204, "", "unexpected answer"},
      {412, R"({"error":"stale"})", "stale (412)"},
      {500, "", "HTTP 500"},
  };
  // Each case replaces the answer under the same key. A 409 counts as a conflict only with the
  // document in its body, and a 204 is no save, as it brings no version.
  for (auto& c : cases) {
    agent.answers["PUT /api/docs/a%20b%2Fc"] = {c.status, c.body};
    auto a = save(7);
    std::string got;
    if (auto* s = std::get_if<kc::SaveSaved>(&a)) got = "saved " + std::to_string(s->meta.version);
    else if (auto* k = std::get_if<kc::SaveConflict>(&a)) got = "conflict " + std::to_string(k->theirs.version);
    else got = std::get<kc::SaveFailed>(a).error.chain();
    // Here "failed" stands for any decoding error: only the start of the text is compared, as the
    // rest is the JSON parser's own.
    if (c.outcome == "failed") EXPECT_TRUE(got.starts_with("error decoding response body")) << got;
    else EXPECT_EQ(got, c.outcome) << c.status;
  }
  auto s = agent.seen();
  EXPECT_EQ(s.back().method, "PUT");
  EXPECT_EQ(s.back().target, "/api/docs/a%20b%2Fc");
  EXPECT_EQ(s.back().if_match, "\"7\"");
  EXPECT_EQ(s.back().body, R"({"content":"text"})");
  EXPECT_EQ(s.back().content_type, "application/json");
  // Without a base version the header is "*" in place of a quoted number.
  save(std::nullopt);
  EXPECT_EQ(agent.seen().back().if_match, "*");

  // A stale target is retried for a save too.
  agent.answers["PUT /api/docs/a%20b%2Fc"] = {200, R"({"id":"a b/c","version":8})"};
  agent.stale_left = 1;
  auto n = agent.seen().size();
  EXPECT_TRUE(std::holds_alternative<kc::SaveSaved>(save(7)));
  // One request with the stale token and one with the good one.
  EXPECT_EQ(agent.seen().size(), n + 2);
}

TEST(DocsRequests, BodiesPathsAndQueriesAreWrittenInOrder) {
  FakeAgent agent;
  auto t = agent.target();
  // The delimiter j is needed because the text contains )" after "edited", which would end a plain
  // raw string.
  agent.answers["POST /api/docs"] = {201, R"j({"id":"n","title":"A (edited)","version":1})j"};
  agent.answers["POST /api/docs/folders"] = {200, R"({"ok":true,"path":"p"})"};
  agent.answers["POST /api/docs/folders/move"] = {200, R"({"ok":true})"};
  agent.answers["DELETE /api/docs/folders"] = {409, R"({"error":"the folder is not empty"})"};
  // Not JSON on purpose: the delete must succeed on its status without parsing the body.
  agent.answers["DELETE /api/docs/x"] = {200, R"(whatever)"};
  agent.answers["GET /api/docs/x%23y/links"] = {200, R"({"links":[],"backlinks":[]})"};

  ASSERT_TRUE(kc::run_blocking(kc::add_doc_copy(t, "A", "body", "x"))->has_value());
  ASSERT_TRUE(kc::run_blocking(kc::add_doc_copy(t, "A", "body", std::nullopt))->has_value());
  ASSERT_TRUE(kc::run_blocking(kc::create_doc_folder(t, "a b"))->has_value());
  ASSERT_TRUE(kc::run_blocking(kc::move_doc_folder(t, "a", "b/c"))->has_value());
  auto del = *kc::run_blocking(kc::delete_doc_folder(t, "a b&c"));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().chain(), "the folder is not empty (409)");
  EXPECT_TRUE(kc::run_blocking(kc::delete_doc(t, "x"))->has_value());
  EXPECT_TRUE(kc::run_blocking(kc::get_doc_links(t, "x#y"))->has_value());

  auto s = agent.seen();
  ASSERT_EQ(s.size(), 7u);
  // add_doc_copy adds "(edited)" to the title itself, and with no source id it leaves copyOf out
  // instead of sending null.
  EXPECT_EQ(s[0].body, R"j({"title":"A (edited)","content":"body","source":"app","copyOf":"x"})j");
  EXPECT_EQ(s[1].body, R"j({"title":"A (edited)","content":"body","source":"app"})j");
  EXPECT_EQ(s[2].body, R"({"path":"a b"})");
  EXPECT_EQ(s[3].body, R"({"from":"a","to":"b/c"})");
  // In a query a space is written as + and & as %26; in a path, as in the save test, a space is
  // %20.
  EXPECT_EQ(s[4].target, "/api/docs/folders?path=a+b%26c");
  EXPECT_EQ(s[4].method, "DELETE");
  EXPECT_EQ(s[6].target, "/api/docs/x%23y/links");
}

TEST(DocsRequests, ResolveTellsNoDocumentFromAFailure) {
  FakeAgent agent;
  auto t = agent.target();
  agent.answers["GET /api/docs/resolve"] = {404, R"({"error":"no such document"})"};
  // A 404 is a successful answer holding nothing, hence the two checks: the Result is good and the
  // optional inside is empty.
  auto none = *kc::run_blocking(kc::resolve_doc_remote(t, "Gamma#Top", std::nullopt));
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  EXPECT_EQ(agent.seen().back().target, "/api/docs/resolve?target=Gamma%23Top");

  agent.answers["GET /api/docs/resolve"] = {200, R"({"id":"g","title":"Gamma","version":2})"};
  auto found = *kc::run_blocking(kc::resolve_doc_remote(t, "Gamma", "a"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "g");
  EXPECT_EQ(agent.seen().back().target, "/api/docs/resolve?target=Gamma&from=a");

  agent.answers["GET /api/docs/resolve"] = {500, R"({"error":"broken"})"};
  auto broken = *kc::run_blocking(kc::resolve_doc_remote(t, "Gamma", "a"));
  ASSERT_FALSE(broken);
  // The body's "broken" does not appear, as this read reports the status alone.
  EXPECT_EQ(broken.error().chain(), "HTTP 500");
}

TEST(DocsRequests, TextsAreFetchedInTurnAndFailuresLeftOut) {
  FakeAgent agent;
  auto t = agent.target();
  agent.answers["GET /api/docs/one"] = {200, R"({"id":"one","content":"1","version":1})"};
  agent.answers["GET /api/docs/three"] = {200, R"({"id":"three","content":"3","version":1})"};
  // Nothing is set for "two", so it gets the default 404 and is skipped; the others keep the order
  // asked for.
  auto got = *kc::run_blocking(kc::fetch_doc_texts(t, {"one", "two", "three"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].meta.id, "one");
  EXPECT_EQ(got[1].content, "3");
  EXPECT_TRUE(kc::run_blocking(kc::fetch_doc_texts(t, {}))->empty());

  agent.answers["GET /api/docs"] = {200, R"({"docs":[{"id":"a","version":1}],"folders":["p"]})"};
  auto entries = *kc::run_blocking(kc::list_doc_entries(t));
  ASSERT_TRUE(entries);
  // The folder "p" is not counted: the entries are the documents alone.
  EXPECT_EQ(entries->size(), 1u);
}

}  // namespace
