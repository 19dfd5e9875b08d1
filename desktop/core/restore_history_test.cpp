// The restore client's readings of /api/restore answers, and the
// orchestration history's event record, reading and merging.
#include <gtest/gtest.h>

#include "desktop/core/orch_history.hpp"
#include "desktop/core/restore.hpp"

namespace {

using namespace varlith::core;

// Names both an id and sessions, so it counts as a waiting snapshot. The fields it leaves out,
// such as panes and runs, also show that a partial record decodes.
const std::string kPending = R"({"id":"p1","sessions":["a","b"],"windows":2,"agents":{"codex":1,"claude":2}})";

// A waiting snapshot with an empty id or no sessions reads the same as none at all, even when its
// window or pane counts are not zero. Unknown fields are ignored, but a repeated field or anything
// after the value is an error. A record may also come as an array in field order, which is why the
// string "x" is refused as a PendingInfo.
TEST(RestoreState, PendingCountsOnlyWithAnIdAndSessions) {
  struct Case {
    std::string body;
    std::string want;  // pending id, "-" for none, or "!" and the error chain
  } cases[] = {
      {R"({"pending":null})", "-"},
      {"{}", "-"},
      {R"({"pending":{"id":"","sessions":["a"],"windows":3}})", "-"},
      {R"({"pending":{"id":"p","sessions":[],"panes":4}})", "-"},
      {R"({"pending":)" + kPending + R"(,"restoring":true,"other":1})", "p1"},
      {R"(["x",true])", "!GET /api/restore did not answer with JSON: invalid type: string \"x\", expected struct PendingInfo at line 1 column 4"},
      {"{} {}", "!GET /api/restore did not answer with JSON: trailing characters at line 1 column 4"},
      {R"({"restoring":true,"restoring":false})", "!GET /api/restore did not answer with JSON: duplicate field `restoring` at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto r = get_restore_state(c.body);
    // Folds the three results into one string, so that a table row can expect an id, no snapshot
    // or a whole error chain.
    std::string got = !r ? "!" + r.error().chain() : r->pending ? r->pending->id : "-";
    EXPECT_EQ(got, c.want) << c.body;
  }
  // The table compares ids alone; the restoring flag and the nested agents map are read here.
  auto r = get_restore_state(R"({"pending":)" + kPending + R"(,"restoring":true})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->restoring);
  EXPECT_EQ(r->pending->agents.at("claude"), 2u);
}

TEST(RestoreState, PostAnswersByStatus) {
  // A finished restore becomes "done", its action, the number of its sessions and noRecord. A
  // conflict becomes the id now waiting, or "-".
  auto text = [](std::uint16_t status, std::string body) -> std::string {
    auto r = run_restore(status, body);
    if (!r) return "!" + r.error().chain();
    if (auto* d = std::get_if<restore_outcome::Done>(&*r))
      return "done " + d->done.action + " " + std::to_string(d->done.sessions.size()) + " " + std::to_string(d->done.noRecord);
    auto& c = std::get<restore_outcome::Conflict>(*r);
    return "conflict " + (c.pending ? c.pending->id : std::string("-"));
  };
  // The two spaces surround an empty action: an empty object is a valid answer with every field at
  // its default.
  EXPECT_EQ(text(200, "{}"), "done  0 0");
  EXPECT_EQ(text(200, R"({"action":"restore","id":"p1","sessions":["a"],"noRecord":2})" "\n"), "done restore 1 2");
  EXPECT_EQ(text(200, ""), "!POST /api/restore did not answer with JSON: EOF while parsing a value at line 1 column 0");
  // At 409 the status alone makes it a conflict, so a body that cannot be read only means that no
  // newer snapshot is known.
  EXPECT_EQ(text(409, "not json"), "conflict -");
  EXPECT_EQ(text(409, R"({"error":"newer","pending":)" + kPending + "}"), "conflict p1");
  // The rule for a snapshot that counts holds here too: p2 has no sessions and is dropped.
  EXPECT_EQ(text(409, R"({"pending":{"id":"p2","sessions":[]}})"), "conflict -");
  EXPECT_EQ(text(404, "anything"), "!restore is for tmux, and this machine's kelm is not on tmux");
  // The message is the body's error field if that is a string. Otherwise the body itself is quoted
  // with the blanks around it trimmed, as the next two cases show.
  EXPECT_EQ(text(500, R"({"error":"tmux went away"})"), "!kelm could not do it (HTTP 500): tmux went away");
  EXPECT_EQ(text(502, "\n\n  bad gateway \n"), "!kelm could not do it (HTTP 502): bad gateway");
  EXPECT_EQ(text(500, R"({"error":5})"), "!kelm could not do it (HTTP 500): {\"error\":5}");
  // A long failure body is quoted only in part.
  EXPECT_EQ(text(500, std::string(5000, 'x')), "!kelm could not do it (HTTP 500): " + std::string(1000, 'x'));
  EXPECT_EQ(restore_body("decline", "p\"1"), R"({"action":"decline","id":"p\"1"})");
}

TEST(OrchEvents, DecodingAndDuplicates) {
  // Number ranges differ by field: v and bytes refuse -1 while since takes it, and v refuses
  // 4294967296, one more than 32 bits hold. Null is accepted for sender and ok, and a repeated id
  // fails the event.
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {R"({"kind":"start"})", true},       {R"({"v":-1})", false},          {R"({"bytes":-1})", false},
      {R"({"since":-1})", true},           {R"({"v":4294967296})", false},  {R"({"sender":null})", true},
      {R"({"up":[1]})", false},            {R"({"ok":null,"id":"x"})", true}, {R"({"id":"a","id":"a"})", false},
      {"[1,\"e\",2]", true},               {"5", false},                    {R"({"sender":{"name":"app"}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_orch_event(c.value).has_value(), c.ok) << c.value;
  auto e = decode_orch_event(R"({"kind":"start","sender":{"name":"app"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "");
  EXPECT_FALSE(e->ok);
  EXPECT_FALSE(e->recipient);
  ASSERT_TRUE(e->sender);
  EXPECT_EQ(e->sender->name, "app");
  EXPECT_EQ(e->sender->pane, "");
}

// Sets just the fields that the merging tests compare.
OrchEvent ev(std::string id, std::int64_t ts, std::string run = "") {
  OrchEvent e;
  e.id = std::move(id);
  e.ts = ts;
  e.run = std::move(run);
  return e;
}

TEST(OrchEvents, MergedByTimeThenFirstOfEachId) {
  // The second "a" goes because its id was seen at time 1. Both events without an id stay, since
  // an empty id never makes a duplicate, which leaves times 1, 2 and 4.
  std::vector<OrchEvent> d{ev("a", 1), ev("", 2), ev("a", 3), ev("", 4)};
  dedupe_events_by_id(d);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2].ts, 4);

  // Sorted by time, the two runs give s@a, s@b, t@a, y@b, x@a. Equal times keep the order of the
  // runs, so the copy of s that is dropped is b's.
  auto m = merge_run_events({{ev("x", 5, "a"), ev("s", 1, "a"), ev("t", 3, "a")}, {ev("y", 3, "b"), ev("s", 1, "b")}});
  std::vector<std::string> got;
  for (auto& e : m) got.push_back(e.id + "@" + e.run);
  EXPECT_EQ(got, (std::vector<std::string>{"s@a", "t@a", "y@b", "x@a"}));
}

TEST(OrchEvents, ReadingAHistoryAnswer) {
  // A bad element costs only itself: 5 and the event with v of -1 are skipped and e1 is kept.
  // Likewise only r-1 has an objective that is a string.
  auto r = read_orch_events(R"({"events":[5,{"id":"e1","ts":1},{"id":"bad","v":-1}],"other":[],"runs":{"r-1":{"objective":"fix"},"r-2":{"objective":3},"r-3":7}})"
                            "\n");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].id, "e1");
  EXPECT_EQ(r->objectives, (std::map<std::string, std::string>{{"r-1", "fix"}}));
  EXPECT_TRUE(read_orch_events(R"({"events":[]})")->objectives.empty());
  // These fail as a whole: events must be there once, as an array, in an object with nothing after
  // it. Broken syntax inside one event also fails the answer, unlike a well-formed event of the
  // wrong shape.
  for (const char* bad : {"", "{}", R"({"events":{}})", R"({"events":[],"events":[]})", R"({"events":[]} [])",
                          R"({"events":[{"id":}]})", "[]"})
    EXPECT_FALSE(read_orch_events(bad)) << bad;
}

TEST(OrchEvents, Sha256InLowerCaseOnly) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(sha256_matches("abc", abc));
  // The same digest in capitals, to show that the comparison is exact text and not the value of
  // the hex digits.
  std::string upper = abc;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(sha256_matches("abc", upper));
  EXPECT_FALSE(sha256_matches("abc", ""));
  EXPECT_FALSE(sha256_matches("abd", abc));
}

}  // namespace
