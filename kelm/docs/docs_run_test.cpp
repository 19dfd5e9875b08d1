// The documents service inside the whole background agent: its HTTP paths on
// loopback, its files in a temporary kelm home, the outbox as `kelm doc`
// leaves it, decision gates filed as documents, and doc-ready sent sealed to
// the account's devices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/agent_process.hpp"
#include "kelm/testkit/signed_in_agent.hpp"

namespace {

using namespace kelm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A transport failure is recorded as a test failure and gives a default Response, so the calling
// test goes on to its own checks instead of reading a missing result.
http::Response docsCall(const std::string& method, const std::string& url, const std::string& body = "",
                    Headers headers = {}) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  // The header name is compared exactly, so a caller that sets its own type must spell it in lower
  // case, or a JSON type is added beside it.
  if (!body.empty() && std::none_of(r.headers.begin(), r.headers.end(), [](auto& h) { return h.first == "content-type"; }))
    r.headers.emplace_back("content-type", "application/json");
  r.timeout = 30s;
  auto res = http::send(r);
  EXPECT_TRUE(res) << res.error().message();
  return res ? *res : http::Response{};
}

// With exceptions off, a body that is not JSON gives a discarded value instead of throwing out of
// the test.
Json docsBody(const http::Response& r) { return Json::parse(r.body, nullptr, false); }

int docsMode(const std::string& p) {
  // The struct starts zeroed, so a missing file gives mode 0, which matches none of the modes
  // expected below.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return int(st.st_mode & 0777);
}

// The agent is built with the fixture but not started. Each test starts it itself, which lets it
// first put files in the home or set the environment.
struct AgentDocs : ::testing::Test {
  testkit::AgentProcess agent{KELM_BIN};
  std::string url(const std::string& path) const { return agent.url(path); }
  Json post(const Json& doc, long want = 201) {
    auto r = docsCall("POST", url("/api/docs"), doc.dump());
    EXPECT_EQ(r.status, want) << r.body;
    return docsBody(r);
  }
};

}  // namespace

TEST_F(AgentDocs, AnEmptyStoreThenANewDocumentAndWhatIsRefused) {
  agent.start();
  auto empty = docsCall("GET", url("/api/docs"));
  EXPECT_EQ(empty.status, 200);
  // The body is compared byte by byte, so key order and the final line break count too. The critic
  // folder is listed before any document exists.
  EXPECT_EQ(empty.body, "{\"docs\":[],\"folders\":[\"critic\"],\"maxSize\":1048576}\n");
  EXPECT_EQ(empty.header("content-type"), "application/json;charset=utf-8");
  EXPECT_EQ(empty.header("cache-control"), "no-store");
  Json v = docsBody(docsCall("GET", url("/api/version")));
  EXPECT_EQ(v["docs"], 5) << v.dump();
  EXPECT_EQ(v["vault"], 1) << v.dump();

  // No title is given, so it comes from the heading. The folder loses its spaces and its empty
  // segment: " a // b " becomes "a/b".
  Json m = post(Json{{"content", "# Plan\nx"}, {"folder", " a // b "}});
  EXPECT_EQ(m["title"], "Plan");
  EXPECT_EQ(m["folder"], "a/b");
  EXPECT_EQ(m["path"], "a/b/Plan");
  EXPECT_EQ(m["version"], 1);
  EXPECT_EQ(m["source"], "web");
  std::string id = m["id"];
  std::string docs = agent.home + "/docs";
  EXPECT_EQ(docsMode(docs), 0700);
  EXPECT_EQ(docsMode(docs + "/" + id + ".md"), 0600);
  EXPECT_EQ(docsMode(docs + "/" + id + ".json"), 0600);
  EXPECT_EQ(*read_file(docs + "/" + id + ".md"), "# Plan\nx");

  struct Case {
    Json doc;
    long status;
    std::string error;
  } cases[] = {
      {Json{{"content", " \n\t "}}, 400, "empty document"},
      {Json{{"content", std::string(1048576, 'a')}}, 201, ""},
      {Json{{"content", std::string(1048577, 'a')}}, 413, "larger than 1 MB"},
      {Json{{"content", std::string("a\0b", 3)}}, 415, "not UTF-8 text"},
      {Json{{"content", "x"}, {"folder", "critic/x"}}, 400,
       "critic has no folders inside it: put the decision in critic itself"},
      {Json{{"content", "x"}, {"folder", "1/2/3/4/5/6/7/8/9"}}, 400, "not a folder name"},
  };
  // Two of the contents sit on either side of the limit: 1048576 bytes give 201, one more gives
  // 413. The case with a NUL passes its length, 3, since the string would otherwise end after "a".
  // An empty error marks a case that must succeed.
  for (const auto& c : cases) {
    auto r = docsCall("POST", url("/api/docs"), c.doc.dump());
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(docsBody(r)["error"], c.error);
    }
  }
  // Plain text and a multipart file are documents too.
  auto text = docsCall("POST", url("/api/docs?title=From%20text"), "hello", {{"content-type", "text/plain"}});
  EXPECT_EQ(text.status, 201) << text.body;
  EXPECT_EQ(docsBody(text)["title"], "From text");
  // The file part is typed as octet-stream and is taken for its .md name. With neither a title
  // field nor a heading, the title comes from the file name, without its directory and extension.
  std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\nup\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/notes.md\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\nno heading\r\n--XyZ--\r\n";
  auto multi = docsCall("POST", url("/api/docs"), form, {{"content-type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(multi.status, 201) << multi.body;
  EXPECT_EQ(docsBody(multi)["title"], "notes");
  EXPECT_EQ(docsBody(multi)["folder"], "up");
  auto listed = docsBody(docsCall("GET", url("/api/docs")));
  // The four are Plan, the one of exactly the full size, the plain text and the upload; the
  // refused cases must have left nothing behind.
  EXPECT_EQ(listed["docs"].size(), 4u);
  // The folder "a" holds no document of its own but is listed as the parent of "a/b".
  EXPECT_EQ(listed["folders"], Json::parse(R"(["a","a/b","critic","up"])"));
}

TEST_F(AgentDocs, VersionsAndDownload) {
  agent.start();
  std::string id = post(Json{{"content", "# Plan\nx"}})["id"];
  auto put = [&](const std::string& ifMatch, const std::string& content) {
    return docsCall("PUT", url("/api/docs/" + id), Json{{"content", content}}.dump(), {{"if-match", ifMatch}});
  };
  auto ok = put("\"1\"", "# Plan\ny");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("etag"), "\"2\"");
  EXPECT_EQ(docsBody(ok)["version"], 2);
  // The document is now at version 2, so the same If-Match is out of date. The refusal carries the
  // current version in the ETag and in the body, which lets a client merge without another
  // request.
  auto stale = put("\"1\"", "# Plan\nz");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.header("etag"), "\"2\"");
  Json j = docsBody(stale);
  EXPECT_EQ(j["error"], "changed on the machine");
  EXPECT_EQ(j["doc"]["version"], 2);
  EXPECT_EQ(j.begin().key(), "doc");
  // These are malformed rather than out of date, hence 400 and not 409. None may change the
  // document: the next call still names version 2.
  for (const char* bad : {"word", "0", "\"-1\""}) {
    auto r = put(bad, "x");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(docsBody(r)["error"], "If-Match is not a version");
  }
  auto weak = put("W/\"2\"", "# Plan\nw");
  EXPECT_EQ(weak.status, 200) << weak.body;
  // The star matches whatever version is there. The weak tag before it made version 3, so this
  // update makes 4.
  EXPECT_EQ(put("*", "# Plan\nv").header("etag"), "\"4\"");
  // An id has one spelling only: upper case, a slash at the end or a further segment must not lead
  // to the document. The cast is needed because toupper is undefined for negative char values.
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& p : {"/api/docs/" + upper, "/api/docs/" + id + "/", "/api/docs/" + id + "/x"}) {
    auto r = docsCall("GET", url(p));
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(docsBody(r)["error"], "no such document");
  }
  auto got = docsCall("GET", url("/api/docs/" + id));
  EXPECT_EQ(docsBody(got)["content"], "# Plan\nv");
  EXPECT_EQ(got.header("etag"), "\"4\"");
  auto dl = docsCall("GET", url("/api/docs/" + id + "?download"));
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "# Plan\nv");
  EXPECT_EQ(dl.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(dl.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(dl.header("content-disposition"),
            "attachment; filename*=UTF-8''" + docsBody(got)["fileName"].get<std::string>());
  // The parameter counts even with the value 0: the answer is shown inline, not as an attachment.
  EXPECT_EQ(docsCall("GET", url("/api/docs/" + id + "?raw=0")).header("content-disposition").substr(0, 7), "inline;");
  // Rename keeps the folder unless one is given, and an empty one is the top.
  auto patch = [&](const Json& b) { return docsBody(docsCall("PATCH", url("/api/docs/" + id), b.dump())); };
  EXPECT_EQ(patch(Json{{"folder", "f"}})["path"], "f/Plan");
  EXPECT_EQ(patch(Json{{"title", "Renamed"}})["path"], "f/Renamed");
  EXPECT_EQ(patch(Json{{"folder", ""}})["path"], "Renamed");
  EXPECT_EQ(docsCall("PATCH", url("/api/docs/" + id), "nope").status, 400);
  EXPECT_EQ(docsCall("POST", url("/api/docs/" + id)).status, 405);
  EXPECT_EQ(docsBody(docsCall("DELETE", url("/api/docs/" + id)))["ok"], true);
  EXPECT_EQ(docsCall("GET", url("/api/docs/" + id)).status, 404);
}

// Two agents of one kelm home, each with its own store: in each round both
// update the document from the same version, and exactly one wins.
TEST_F(AgentDocs, TwoAgentsOfOneHomeNeverBothWin) {
  agent.start({}, "one");
  testkit::AgentProcess second(KELM_BIN, agent.dir);
  second.start({}, "two");
  std::string id = post(Json{{"content", "# Plan\nx"}})["id"];
  auto put = [&](const testkit::AgentProcess& a, int64_t base, const std::string& content) {
    return docsCall("PUT", a.url("/api/docs/" + id), Json{{"content", content}}.dump(),
                    {{"if-match", "\"" + std::to_string(base) + "\""}});
  };
  // Each round raises the version by exactly one, so the loop counter is also the base that both
  // agents name. In round 1 both send "1", and the document ends at version 2.
  for (int64_t version = 1; version <= 15; ++version) {
    http::Response ra, rb;
    std::string a = "# Plan\nfrom one " + std::to_string(version), b = "# Plan\nfrom two " + std::to_string(version);
    // Each thread writes only its own response, and both are joined before either is read.
    std::thread ta([&] { ra = put(agent, version, a); });
    std::thread tb([&] { rb = put(second, version, b); });
    ta.join();
    tb.join();
    std::vector<long> statuses{ra.status, rb.status};
    std::sort(statuses.begin(), statuses.end());
    // Sorting makes the check independent of which agent won. A wrong pair stops the test, since
    // the later rounds would start from the wrong version.
    ASSERT_EQ(statuses, (std::vector<long>{200, 409})) << "version " << version << ": " << ra.body << " | " << rb.body;
    const auto& lost = ra.status == 200 ? rb : ra;
    EXPECT_EQ(docsBody(lost)["doc"]["version"], version + 1);
    // This always asks the first agent, also when the second one won, so it shows that an agent
    // serves what the other has written.
    auto got = docsBody(docsCall("GET", url("/api/docs/" + id)));
    EXPECT_EQ(got["content"], ra.status == 200 ? a : b);
    EXPECT_EQ(got["version"], version + 1);
  }
}

TEST_F(AgentDocs, LinksFoldersAndResolving) {
  agent.start();
  std::string plan = post(Json{{"content", "# Plan\nx"}, {"folder", "a"}})["id"];
  // The second mention stands in a code span and must not count as a link, so one link and one
  // backlink are expected below.
  std::string other = post(Json{{"content", "# Other\nsee [[Plan]]\nnot `[[Plan]]`"}})["id"];
  Json back = docsBody(docsCall("GET", url("/api/docs/" + plan + "/links")));
  EXPECT_EQ(back.begin().key(), "backlinks");
  ASSERT_EQ(back["backlinks"].size(), 1u) << back.dump();
  EXPECT_EQ(back["backlinks"][0]["id"], other);
  EXPECT_EQ(back["backlinks"][0]["line"], "see [[Plan]]");
  EXPECT_EQ(back["links"], Json::array());
  Json out = docsBody(docsCall("GET", url("/api/docs/" + other + "/links")));
  ASSERT_EQ(out["links"].size(), 1u) << out.dump();
  EXPECT_EQ(out["links"][0]["to"]["id"], plan);
  // The target matches the title "Plan" in spite of its lower case and its extension. The next one
  // carries a heading and a label after the name, and both are left out of the search.
  auto found = docsCall("GET", url("/api/docs/resolve?target=plan.md"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(docsBody(found)["id"], plan);
  EXPECT_EQ(docsCall("GET", url("/api/docs/resolve?target=" + query_escape("Plan#Goals|see"))).status, 200);
  EXPECT_EQ(docsBody(docsCall("GET", url("/api/docs/resolve?target=nothing")))["error"], "no such document");

  auto gone = docsCall("DELETE", url("/api/docs/folders?path=a"));
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(docsBody(gone)["error"], "the folder is not empty");
  // The count is of documents: folder "a" holds only Plan, so one is moved, and "a" is gone from
  // the list further down.
  auto moved = docsCall("POST", url("/api/docs/folders/move"), R"({"from":"a","to":"c"})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "{\"moved\":1,\"ok\":true,\"path\":\"c\"}\n");
  auto made = docsCall("POST", url("/api/docs/folders"), R"({"path":" e / f "})");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.body, "{\"ok\":true,\"path\":\"e/f\"}\n");
  EXPECT_EQ(docsBody(docsCall("POST", url("/api/docs/folders"), "not json"))["error"], "not a folder name");
  EXPECT_EQ(docsBody(docsCall("GET", url("/api/docs/folders")))["folders"], Json::parse(R"(["c","critic","e","e/f"])"));
  // Unlike "a" above, "e" can be removed although "e/f" lies inside it, as neither holds a
  // document.
  EXPECT_EQ(docsCall("DELETE", url("/api/docs/folders?path=e")).status, 200);
  // A name that merely starts like the folders path is not taken for it, and gets 405 rather than
  // the 404 of a misspelt id.
  EXPECT_EQ(docsCall("GET", url("/api/docs/foldersx")).status, 405);
  EXPECT_EQ(docsCall("PUT", url("/api/docs")).status, 405);
}

TEST_F(AgentDocs, TheOutboxIsTakenInAndWhatCannotBeKeptSetAside) {
  std::string box = agent.home + "/outbox";
  // The entries are written before the agent starts, so they stand for what was left while no
  // agent was running.
  fs::create_directories(box);
  // As `kelm doc` leaves it: the sidecar first, then a hidden file renamed into place.
  ASSERT_TRUE(write_file_atomic(box + "/20250307-142200-0a1b2c3d.md.json",
                                R"({"folder":"notes/q3","paneId":"%99","title":"From the outbox"})", 0600));
  ASSERT_TRUE(write_file_atomic(box + "/.20250307-142200-0a1b2c3d", "# Heading\nbody", 0600));
  fs::rename(box + "/.20250307-142200-0a1b2c3d", box + "/20250307-142200-0a1b2c3d.md");
  ASSERT_TRUE(write_file_atomic(box + "/notes.pdf", "%PDF", 0600));
  agent.start();
  Json doc;
  // The intake runs beside the HTTP service, so the list may still be empty at first and is asked
  // for until a document appears.
  ASSERT_TRUE(testkit::eventually([&] {
    Json l = docsBody(docsCall("GET", url("/api/docs")));
    if (l["docs"].empty()) return false;
    doc = l["docs"][0];
    return true;
  }));
  // The sidecar's title wins over the heading in the text, and its folder is created on the way
  // in.
  EXPECT_EQ(doc["source"], "outbox");
  EXPECT_EQ(doc["title"], "From the outbox");
  EXPECT_EQ(doc["folder"], "notes/q3");
  // The intake files the document, then clears its entry: an optimised
  // agent lists the document while the sidecar is still being removed.
  EXPECT_TRUE(testkit::eventually([&] {
    return !fs::exists(box + "/20250307-142200-0a1b2c3d.md") && !fs::exists(box + "/20250307-142200-0a1b2c3d.md.json");
  }));
  // A file of another kind is moved aside and not deleted, and the agent's output names the file,
  // the folder and the reason.
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(box + "/rejected/notes.pdf"); }));
  static const RE2 line("  kelm doc: notes.pdf moved to .*/outbox/rejected: not a \\.md or \\.txt file");
  EXPECT_TRUE(agent.waitFor(line, 15s)) << agent.out;
}

TEST_F(AgentDocs, ASettledGateIsFiledAsADecision) {
  agent.start();
  // The pane runs what an agent would, and a hook names it claude.
  agent.runTmux({"respawn-pane", "-k", "-t", "%0", "sleep", "300"});
  Json hook{{"kind", "claude"}, {"pane", "%0"}, {"event", "UserPromptSubmit"}, {"at", unix_millis()}};
  std::string id;
  // Hook and gate are sent again together until the gate is accepted, because the agent may not
  // yet know the pane as claude. The id is set only by the accepted round.
  ASSERT_TRUE(testkit::eventually([&] {
    docsCall("POST", url("/api/hook"), hook.dump());
    auto r = docsCall("POST", url("/api/gates"),
                  Json{{"pane", "%0"}, {"title", "Ship it"}, {"question", "Now?"}, {"options", {"yes", "no"}}}.dump());
    if (r.status != 200) return false;
    id = docsBody(r)["id"];
    return true;
  }));
  // Option 0 is "yes", the first of the options. The answer returns the id of the document in
  // which the decision was recorded.
  auto a = docsCall("POST", url("/api/prompts/" + id + "/answer"), R"({"option":0})");
  // The agent's own output says why, should it answer nothing at all.
  ASSERT_EQ(a.status, 200) << a.body << "\n" << agent.out;
  std::string recorded = docsBody(a).value("recorded", "");
  // A document id has 24 characters. The test stops here on a missing one, since with an empty id
  // the URL below would no longer name a document.
  ASSERT_EQ(recorded.size(), 24u) << a.body;
  Json d = docsBody(docsCall("GET", url("/api/docs/" + recorded)));
  EXPECT_EQ(d["source"], "critic");
  EXPECT_EQ(d["folder"], "critic");
  EXPECT_EQ(d["title"], "Ship it");
  EXPECT_EQ(d["paneId"], "%0");
  EXPECT_EQ(d["session"], "s1");
  EXPECT_NE(d["content"].get<std::string>().find("Now?"), std::string::npos);
}

TEST_F(AgentDocs, ANewDocumentSendsDocReadyToTheDevices) {
  // This test uses an agent with an account and a device, so the fixture's own agent is never
  // started. Requests to it carry an authorization header.
  testkit::SignedInAgent s(KELM_BIN);
  s.fake.addDevice("phone");
  s.start();
  ASSERT_TRUE(testkit::eventually([&] { return s.beats() >= 1; })) << s.agent.out;
  auto r = docsCall("POST", s.agent.url("/api/docs"), Json{{"content", "# Release notes\nv2"}}.dump(), {s.auth()});
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = docsBody(r)["id"];
  Json opened;
  ASSERT_TRUE(testkit::eventually([&] {
    // The fake's lock is held while its list is walked, as its server may add to it meanwhile.
    std::lock_guard lk(s.fake.mu);
    for (const auto& [event, devices] : s.fake.opened)
      for (const auto& [device, plain] : devices) {
        Json j = Json::parse(plain, nullptr, false);
        // The object test must come before value(), which throws on anything but an object, a
        // discarded parse result included.
        if (device == "phone" && j.is_object() && j.value("type", "") == "doc-ready") opened = j;
      }
    return !opened.is_null();
  })) << s.agent.out;
  EXPECT_EQ(opened["docId"], id);
  EXPECT_EQ(opened["docTitle"], "Release notes");
  EXPECT_NE(opened["title"].get<std::string>().find("Release notes"), std::string::npos);
}

namespace {

// Runs the same binary as a command, with the agent's environment, so that both work on the same
// kelm home. A run that fails to start is recorded and gives an empty result.
RunResult kelmDoc(const testkit::AgentProcess& a, std::vector<std::string> args) {
  RunOptions o;
  o.argv = {KELM_BIN, "doc"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = a.env();
  o.timeout = 60s;
  auto r = run(o);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : RunResult{};
}

// A flat document as the store leaves it.
void flatDoc(const std::string& dir, const std::string& id, int64_t at, const std::string& text) {
  fs::create_directories(dir);
  // Title, session and window are the same for every document made here, so two of them compete
  // for one file name in the vault. A failed assertion below leaves only this helper, not the
  // calling test.
  Json m{{"id", id},           {"title", "Plan"}, {"session", "main"},           {"windowName", "editor"},
         {"source", "cli"},    {"createdAt", at}, {"version", 1},                {"size", text.size()},
         {"fileName", "plan.md"}};
  ASSERT_TRUE(write_file_atomic(dir + "/" + id + ".json", m.dump(2), 0600));
  ASSERT_TRUE(write_file_atomic(dir + "/" + id + ".md", text, 0600));
}

// Waits for the process to end before going on, because a migration is refused while an agent
// runs. The test writes agent.json itself and so removes it here; removing a file that is not
// there is no error.
void stopAgent(testkit::AgentProcess& a) {
  a.proc.kill(SIGTERM);
  EXPECT_GE(a.exitWithin(15s), 0) << a.out;
  fs::remove(a.home + "/agent.json");
}

}  // namespace

TEST_F(AgentDocs, MigrateIntoTheVaultServeItAndUndo) {
  // The second document is one second younger than the first, which settles who keeps the plain
  // name later on.
  const std::string older = "018bcfe568000000000000a1", newer = "018bcfe568010000000000b2";
  std::string flat = agent.home + "/docs", vault = agent.home + "/vault/machine";
  flatDoc(flat, older, 1700000000000, "# Plan\nfirst");
  flatDoc(flat, newer, 1700000001000, "# Plan\nsecond");
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The token is fixed in advance so that the agent and the agent.json written below agree on it.
  agent.extraEnv = {{"VARLITH_TOKEN", token}};
  agent.start();
  ASSERT_TRUE(write_json(agent.home + "/agent.json",
                         Json{{"pid", agent.proc.pid()}, {"port", agent.port}, {"token", token}, {"session", "s1"},
                              {"startedAt", 1}},
                         0600));
  // The refusal must come before anything is touched: the flat files are still there and no vault
  // has been made.
  auto refused = kelmDoc(agent, {"migrate"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "  kelm is running and keeps the documents where they are: kelm stop, then kelm doc migrate, then start "
            "kelm again (quit the desktop app too: it runs kelm)\n");
  EXPECT_TRUE(fs::exists(flat + "/" + older + ".md"));
  EXPECT_FALSE(fs::exists(vault));
  // Only the migration is refused while the agent runs; listing still works, with one line for
  // each of the two documents.
  auto other = kelmDoc(agent, {"ls"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(std::count(other.out.begin(), other.out.end(), '\n'), 2) << other.out;
  stopAgent(agent);

  auto moved = kelmDoc(agent, {"migrate", "--json"});
  ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  Json j = Json::parse(moved.out);
  EXPECT_EQ(j.begin().key(), "ok");
  // Both documents move, and one needs a number: the older keeps Plan.md and the newer becomes
  // "Plan (1).md". They land in main/editor, their final place, so the relayout has nothing left
  // to move.
  EXPECT_EQ(j["report"]["moved"], 2);
  EXPECT_EQ(j["report"]["numbered"], 1);
  EXPECT_EQ(j["relayout"]["moved"], 0);
  std::string record = j["report"]["record"];
  EXPECT_TRUE(RE2::FullMatch(record, R"(.*/vault/machine/\.kelm/migration-\d{8}-\d{6}\.\d{3}\.json)")) << record;
  // The front matter holds the id, so this tells which document got which file name, not just that
  // both files exist.
  auto begins = [](const std::string& text, const std::string& id) {
    return text.starts_with("---\nkelm-id: " + id + "\nkelm-session: main\nkelm-window: editor\n");
  };
  EXPECT_TRUE(begins(*read_file(vault + "/main/editor/Plan.md"), older));
  EXPECT_TRUE(begins(*read_file(vault + "/main/editor/Plan (1).md"), newer));
  // A second migration succeeds without doing anything, so it can be repeated without harm to the
  // documents.
  auto again = kelmDoc(agent, {"migrate"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "  nothing to move: the documents are in " + vault + "\n");

  agent.out.clear();  // the banner of the first start
  agent.extraEnv.clear();  // and no token: the calls below carry none
  agent.start();
  auto list = docsCall("GET", url("/api/docs"));
  ASSERT_EQ(list.status, 200) << list.body << agent.out;
  Json listed = docsBody(list);
  ASSERT_EQ(listed["docs"].size(), 2u) << listed.dump();
  for (const auto& d : listed["docs"]) EXPECT_EQ(d["vaultFolder"], "main/editor");
  // The list puts the newest first, so the numbered file comes before Plan.md.
  EXPECT_EQ(listed["docs"][0]["name"], "Plan (1).md");
  fs::create_directories(vault + "/Archive");
  // Moves the file behind the agent's back. The old id must still find it, through the id in its
  // front matter, and the index must then hold the new path. The content comes back without the
  // front matter.
  fs::rename(vault + "/main/editor/Plan.md", vault + "/Archive/x.md");
  auto got = docsCall("GET", url("/api/docs/" + older));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(docsBody(got)["content"], "# Plan\nfirst");
  EXPECT_EQ(Json::parse(*read_file(vault + "/.kelm/index.json"))["docs"][older], "Archive/x.md");
  // A file written by hand, with no front matter and an upper-case extension, becomes a document
  // too. The scan may take a while, so the list is asked repeatedly.
  ASSERT_TRUE(write_file_atomic(vault + "/ideas.MD", "# Ideas\nmine", 0600));
  Json ideas;
  ASSERT_TRUE(testkit::eventually([&] {
    Json now = docsBody(docsCall("GET", url("/api/docs")));
    for (const auto& d : now["docs"])
      if (d.value("name", "") == "ideas.MD") ideas = d;
    return !ideas.is_null();
  }));
  EXPECT_EQ(ideas["source"], "vault");
  stopAgent(agent);

  // Only the two migrated documents go back, among them the one moved to Archive, with its front
  // matter taken off. The handwritten file was never in the flat store and stays in the vault.
  auto back = kelmDoc(agent, {"migrate", "--undo"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "  2 documents back in " + flat + "\n");
  EXPECT_EQ(*read_file(flat + "/" + older + ".md"), "# Plan\nfirst");
  EXPECT_EQ(*read_file(vault + "/ideas.MD"), "# Ideas\nmine");
  // Cutting five characters removes ".json", so migration-X.json is expected as
  // migration-X.undone.json.
  EXPECT_TRUE(fs::exists(record.substr(0, record.size() - 5) + ".undone.json"));
  // After the undo the flat folder is in use again, so a second undo has nothing to work on and
  // must fail.
  auto twice = kelmDoc(agent, {"migrate", "--undo"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.err, "  the documents are not in the vault (kelm doc migrate)\n");
}

// The index entry leads from vault/machine up to vault/outside.md, a file that really exists.
// Deleting the document must drop its record and leave that file alone.
TEST_F(AgentDocs, AnIndexPathOutsideTheVaultIsNeverRemoved) {
  const std::string id = "018bcfe568000000000000c3";
  std::string vault = agent.home + "/vault/machine";
  fs::create_directories(vault + "/.kelm");
  ASSERT_TRUE(write_file_atomic(vault + "/.kelm/index.json",
                                Json{{"layout", 2}, {"docs", {{id, "../outside.md"}}}, {"dirs", Json::object()},
                                     {"names", Json::object()}}
                                    .dump(2),
                                0600));
  // The sidecar makes the id a known document, so the delete below reaches the step where the file
  // itself would be removed.
  ASSERT_TRUE(write_file_atomic(vault + "/.kelm/" + id + ".json",
                                Json{{"id", id}, {"title", "Outside"}, {"source", "vault"}, {"createdAt", 1},
                                     {"version", 1}, {"size", 4}, {"fileName", "x.md"}}
                                    .dump(2),
                                0600));
  ASSERT_TRUE(write_file_atomic(agent.home + "/vault/outside.md", "keep", 0600));
  agent.start();
  auto gone = docsCall("DELETE", url("/api/docs/" + id));
  // The delete still succeeds, and the id is gone afterwards, so a bad path does not leave an
  // entry that cannot be removed.
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(*read_file(agent.home + "/vault/outside.md"), "keep");
  EXPECT_EQ(docsCall("GET", url("/api/docs/" + id)).status, 404);
}
