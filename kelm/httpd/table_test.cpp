// The route table's order: whole paths before prefixes, longer prefixes
// before shorter, entries that pass fall through to the next; and two
// entries on one method and path are reported, wherever the gate puts them.

#include "kelm/httpd/table.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelm::httpd;

// Notes each call in who, separated by spaces, so a test can compare the whole order as one
// string. With answers false the entry passes the request on. It writes nothing to the response
// either way.
Serve says(std::string* who, std::string name, bool answers = true) {
  return [who, name, answers](ResponseWriter&, Request&) {
    *who += who->empty() ? name : " " + name;
    return answers;
  };
}

// Keeps what was written. The status stays 0 until a header is written, and since the handlers
// from says write none, 0 tells a served request from a refused one.
struct Recorder final : ResponseWriter {
  Headers h;
  int status = 0;
  std::string body;
  Headers& header() override { return h; }
  void write_header(int s) override { status = s; }
  void write(std::string_view b) override { body += b; }
  bool take_over(UpgradeHandler) override { return false; }
  bool wrote_header() const override { return status != 0; }
};

// Drops everything, for tests where only the order of the calls matters.
struct NoWriter final : ResponseWriter {
  Headers h;
  Headers& header() override { return h; }
  void write_header(int) override {}
  void write(std::string_view) override {}
  bool take_over(UpgradeHandler) override { return false; }
  bool wrote_header() const override { return false; }
};

// The prefixes are added shortest first, so the expected order can't come from the order of
// adding.
TEST(Table, WholePathsThenLongerPrefixesAndFallThrough) {
  std::string asked;
  Table t;
  t.add(prefix("pages", "", "/", says(&asked, "root")));
  t.add(prefix("watch", "", "/api/", says(&asked, "api", false)));
  t.add(prefix("orch", "", "/api/orch/", says(&asked, "orch", false)));
  // Passes the request on, so a GET goes through every longer prefix down to "/": "getx orch api
  // root". A POST skips this entry, which lists only GET and has no refusal, and ends at the next
  // one.
  t.add(exact("agent", "GET", "/api/orch/x", says(&asked, "getx", false)));
  t.add(exact("views", "POST", "/api/orch/x", says(&asked, "postx")));
  Route icons = prefix("pages", "", "/icons/", says(&asked, "icon"));
  icons.suffix = ".svg";
  icons.open = true;
  t.add(std::move(icons));
  // The two entries on "/api/orch/x" belong to different owners but share no method, so they don't
  // clash.
  EXPECT_TRUE(t.clashes().empty());

  struct Case {
    const char* method;
    const char* path;
    bool open;
    const char* asked;
  } cases[] = {
      {"GET", "/api/orch/x", false, "getx orch api root"},
      {"POST", "/api/orch/x", false, "postx"},
      {"GET", "/api/other", false, "api root"},
      {"GET", "/icons/a.svg", false, "root"},
      {"GET", "/icons/a.svg", true, "icon"},
      {"GET", "/icons/a.png", true, ""},
  };
  NoWriter w;
  for (const auto& c : cases) {
    asked.clear();
    Request r;
    r.method = c.method;
    r.path = c.path;
    // Runs one side of the login check at a time, so the icon entry shows up only in the open
    // pass. "/icons/a.png" lacks the suffix, which leaves the open pass with nobody to ask.
    t.each(r, c.open, [&](const Route& e) { return e.serve(w, r); });
    EXPECT_EQ(asked, c.asked) << c.method << " " << c.path << (c.open ? " before the gate" : "");
  }
}

TEST(Table, TwoEntriesOnOneMethodAndPathAreReported) {
  std::string asked;
  Table t;
  t.add(exact("agent", "GET", "/api/a", says(&asked, "a")));
  t.add(exact("views", "POST", "/api/a", says(&asked, "a")));
  // Every method overlaps with both the GET and the POST entry, so this one add reports two
  // clashes, in the order the earlier entries came.
  t.add(exact("watch", "", "/api/a", says(&asked, "a")));
  // One answered before the login check shadows one after it.
  Route open = exact("agent", "", "/healthz", says(&asked, "h"));
  // Clashes are found without regard to this flag, so the metrics entry added next is still
  // reported.
  open.open = true;
  t.add(std::move(open));
  t.add(exact("metrics", "GET", "/healthz", says(&asked, "h")));
  t.add(prefix("orch", "", "/api/orch/", says(&asked, "o")));
  t.add(prefix("docs", "DELETE", "/api/orch/", says(&asked, "o")));
  // Each text leads with the methods of the newcomer, not those of the entry it runs into:
  // "DELETE" for docs, although orch claims every method.
  EXPECT_EQ(t.clashes(), (std::vector<std::string>{
                             "* /api/a (watch, and agent before)",
                             "* /api/a (watch, and views before)",
                             "GET /healthz (metrics, and agent before)",
                             "DELETE /api/orch/\xe2\x80\xa6 (docs, and orch before)",
                         }));
}

// A path's rules are those of the entry a request is asked of first, before
// the gate or after it, whether that entry answers or passes it on.
TEST(Table, RulesComeFromTheFirstEntryAsked) {
  std::string asked;
  Table t;
  // Must come before the entry for every method on the same path, or a POST would meet that one
  // first and lose its limit and its streaming. A GET skips this entry and gets the default of 1
  // MiB.
  t.add(with(exact("upload", "POST", "/api/upload", says(&asked, "u")), {.bodyLimit = 20 << 20, .streams = true}));
  t.add(exact("upload", "", "/api/upload", says(&asked, "u")));
  // Has the same prefix as the entry added after it, so being added first is what puts it ahead.
  // It passes requests on, yet its limit still holds: the rules come from the first entry asked,
  // not from the one that answers.
  Route send = prefix("orch", "", "/api/orch/workers/", says(&asked, "o", false));
  send.suffix = "/send";
  send.rules.bodyLimit = 2162688;
  t.add(std::move(send));
  t.add(prefix("orch", "", "/api/orch/workers/", says(&asked, "o")));
  t.add(with(prefix("admin", "", "/api/hooks/", says(&asked, "a")), {.jsonRefusal = true}));
  Route open = with(exact("tunnel", "", "/api/handover", says(&asked, "h")), {.bodyLimit = 4096});
  open.open = true;
  t.add(std::move(open));
  // Covers every path that starts with a slash, so first finds an entry for each case below, even
  // "/nothing/here".
  t.add(prefix("pages", "", "/", says(&asked, "p")));
  // An entry of one package ahead of its own entry for every method is no clash.
  EXPECT_TRUE(t.clashes().empty()) << ::testing::PrintToString(t.clashes());

  struct Case {
    const char* method;
    const char* path;
    std::size_t limit;
    bool streams;
    bool json;
  } cases[] = {
      {"POST", "/api/upload", 20 << 20, true, false},
      {"GET", "/api/upload", 1 << 20, false, false},
      {"POST", "/api/orch/workers/%7/send", 2162688, false, false},
      {"POST", "/api/orch/workers/%7/stop", 1 << 20, false, false},
      {"POST", "/api/hooks/install", 1 << 20, false, true},
      {"POST", "/api/handover", 4096, false, false},
      {"GET", "/nothing/here", 1 << 20, false, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(t.bodyLimit(r), c.limit) << c.method << " " << c.path;
    EXPECT_EQ(t.streams(r), c.streams) << c.method << " " << c.path;
    ASSERT_NE(t.first(r), nullptr) << c.path;
    EXPECT_EQ(t.first(r)->rules.jsonRefusal, c.json) << c.path;
  }
  // Positions follow the order of adding, so an entry put in above would shift these indexes. 20
  // << 20 is 20971520; the entry at 1 has only defaults and gives an empty text.
  EXPECT_EQ(t.routes()[0].rulesText(), "limit=20971520 streams");
  EXPECT_EQ(t.routes()[4].rulesText(), "json");
  EXPECT_EQ(t.routes()[1].rulesText(), "");
}

// An entry that lists its methods answers another method itself when it
// refuses them, in its turn, before the entries after it; one that does not
// leaves it to them, and a refusal may decline too. A refused body is read
// whole, never streamed.
TEST(Table, AnEntryRefusesTheMethodsItDoesNotList) {
  std::string asked;
  Table t;
  // Takes only the writer, so refusing picks the overload that ends the request after the call.
  auto notAllowed = [](ResponseWriter& w) {
    w.write_header(405);
    w.write("method not allowed");
  };
  t.add(refusing(exact("quick", "GET", "/api/quick", "Service::list", says(&asked, "list")), notAllowed));
  // Both entries on this path refuse, yet neither may block the other: a PUT passes the GET entry
  // because this one takes it. A DELETE is taken by neither, so the first refuses it.
  t.add(refusing(exact("quick", "PUT", "/api/quick", "Service::put", says(&asked, "put")), notAllowed));
  // Has no refusal, so a POST here falls through to the pages entry.
  t.add(exact("agent", "GET", "/api/clients", "Proxy::clients", says(&asked, "clients")));
  Route answer = prefix("watch", "POST", "/api/prompts/", "Watcher::serveAnswer", says(&asked, "answer"));
  answer.suffix = "/answer";
  answer.refuse = [](ResponseWriter& w, Request& r) {
    // 44 is 13 bytes of "/api/prompts/", 24 of id and 7 of "/answer". A GET for an id of that
    // length gets the 405; "/api/prompts/x/answer" has 21 bytes, so the refusal declines and the
    // pages entry answers.
    if (r.path.size() != 44) return false;
    w.write_header(405);
    return true;
  };
  t.add(std::move(answer));
  // refusing changes only the refusal, so the rules set by with stay in place.
  t.add(refusing(with(exact("upload", "POST", "/api/upload", "Service::upload", says(&asked, "upload")),
                      {.bodyLimit = 20 << 20, .streams = true}),
                 notAllowed));
  t.add(prefix("pages", "", "/", "Pages::file", says(&asked, "page")));
  EXPECT_EQ(t.routes()[0].handler, "Service::list");

  struct Case {
    const char* method;
    const char* path;
    const char* asked;
    int status;
  } cases[] = {
      {"GET", "/api/quick", "list", 0},
      {"PUT", "/api/quick", "put", 0},
      {"DELETE", "/api/quick", "", 405},
      {"POST", "/api/clients", "page", 0},
      {"POST", "/api/prompts/0123456789abcdef01234567/answer", "answer", 0},
      {"GET", "/api/prompts/0123456789abcdef01234567/answer", "", 405},
      {"GET", "/api/prompts/x/answer", "page", 0},
      {"GET", "/api/upload", "", 405},
  };
  for (const auto& c : cases) {
    asked.clear();
    Request r;
    r.method = c.method;
    r.path = c.path;
    Recorder w;
    // True for a refusal as well: the 405 is a whole answer, and nothing after it may be asked.
    EXPECT_TRUE(t.serve(w, r)) << c.method << " " << c.path;
    EXPECT_EQ(asked, c.asked) << c.method << " " << c.path;
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
  }
  Request get;
  get.method = "GET";
  get.path = "/api/upload";
  // The upload entry is still the first one asked for a GET, but it only refuses, so neither its
  // streaming nor its 20 MiB applies.
  EXPECT_FALSE(t.streams(get));
  EXPECT_EQ(t.bodyLimit(get), std::size_t(1) << 20);
  // Differs from the request above only in its method, which alone turns streaming on.
  Request post = get;
  post.method = "POST";
  EXPECT_TRUE(t.streams(post));
}

}  // namespace
