// From (status, body) to what a call gives: the plain and checked reads and
// the calls whose status picks the record.
#include <gtest/gtest.h>

#include "desktop/core/records/calls.hpp"

namespace {

using namespace varlith::core;
using namespace varlith::core::answers;

// Flattens an outcome to one string, so a table row can compare the message and its decoding cause
// at once; "ok" stands for any success.
template <class T>
std::string errorOf(const Call<T>& c) {
  return c ? std::string("ok") : c.error().chain();
}

TEST(Calls, PlainAndCheckedReads) {
  // The plain read never opens a failed answer's body.
  EXPECT_EQ(errorOf(plain_read(404, R"({"error":"x"})", parse_agents)), "HTTP 404");
  // An empty body fails even with a 200: a successful status does not excuse the parser.
  EXPECT_EQ(errorOf(plain_read(200, "", parse_agents)),
            "error decoding response body: EOF while parsing a value at line 1 column 0");
  // Any 2xx is read, not just 200, and an empty object is enough for this record, whose fields may
  // be missing.
  EXPECT_EQ(errorOf(plain_read(204, "{}", parse_agents)), "ok");

  // The rows cover the ways an error body can be of no use: empty text, missing field, not JSON,
  // wrong type. Each must fall back to the bare status.
  struct Case {
    long status;
    std::string body, err;
  };
  const Case cases[] = {
      {404, R"({"error":"no such message","reason":"x"})", "no such message (404)"},
      {500, R"({"error":""})", "HTTP 500"},
      {500, "{}", "HTTP 500"},
      {500, "<html>oops</html>", "HTTP 500"},
      {500, R"({"error":5})", "HTTP 500"},
      {400, R"({"error":"name the ttys, or all"})", "name the ttys, or all (400)"},
  };
  // The parser is never reached in these rows, as none has a 2xx status; the body is printed to
  // tell a failing row apart.
  for (auto& c : cases) EXPECT_EQ(errorOf(checked_read(c.status, c.body, parse_adopted)), c.err) << c.body;
  // A 2xx body that does not decode is a decoding failure, not an error answer.
  EXPECT_EQ(errorOf(checked_read(200, "   ", parse_adopted)),
            "error decoding response body: EOF while parsing a value at line 1 column 3");
}

// A 404 may come from an agent that lacks the path, so only text that mentions a worktree is
// shown, and without the status after it.
TEST(Calls, AskSpeaksOnlyOfWorktrees) {
  EXPECT_EQ(errorOf(ask_answer(404, R"x({"error":"no worktree w on this machine (kelm worker trees lists them)"})x")),
            "no worktree w on this machine (kelm worker trees lists them)");
  // The search is case-sensitive, so a capital W does not count.
  EXPECT_EQ(errorOf(ask_answer(404, R"({"error":"no Worktree w"})")), "HTTP 404");
  EXPECT_EQ(errorOf(ask_answer(404, "")), "HTTP 404");
  EXPECT_EQ(errorOf(ask_answer(404, "not json")), "HTTP 404");
  // Outside 404 the error text is shown whatever it says, with its status.
  EXPECT_EQ(errorOf(ask_answer(500, R"({"error":"boom"})")), "boom (500)");
  auto ok = ask_answer(200, R"({"tree":"t","stage":"asked","reused":true,"window":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->window, 2);
  EXPECT_TRUE(ok->reused);
}

// The rows sit on either side of each change of unit and rounding step, so a changed constant or
// division shows up here.
TEST(Calls, UploadLimitsReadInKilobytesAndMegabytes) {
  struct Case {
    std::uint64_t max;
    std::string text;
  };
  // One decimal, rounded to nearest: 1.04 MB reads 1.0, 1.05 MB reads 1.1
  // (the half rounds up), 1.96 MB reads 2.0.
  const Case cases[] = {
      {524288, "too large: the machine takes up to 512 KB"},
      {1000, "too large: the machine takes up to 1 KB"},
      {1025, "too large: the machine takes up to 2 KB"},
      {1048575, "too large: the machine takes up to 1024 KB"},
      {1048576, "too large: the machine takes up to 1 MB"},
      {1572864, "too large: the machine takes up to 1.5 MB"},
      {1048576 + 41943, "too large: the machine takes up to 1.0 MB"},
      {1048576 + 52429, "too large: the machine takes up to 1.1 MB"},
      {2055209, "too large: the machine takes up to 2.0 MB"},
      {104857600, "too large: the machine takes up to 100 MB"},
      {0, "too large for the machine"},
  };
  // The sizes 1048576 + 41943 and 1048576 + 52429 pin the rounding: 52429 is the smallest
  // remainder that reaches the next tenth.
  for (auto& c : cases) EXPECT_EQ(upload_too_large(c.max), c.text) << c.max;

  // Only max counts here; the error text and maxVideo leave the sentence unchanged.
  EXPECT_EQ(errorOf(upload_answer(413, R"({"error":"too large","max":1572864,"maxVideo":1})")),
            "too large: the machine takes up to 1.5 MB");
  // A missing limit and a negative one both end in the sentence for 0, not in a decoding error.
  EXPECT_EQ(errorOf(upload_answer(413, R"({"error":"too large"})")), "too large for the machine");
  EXPECT_EQ(errorOf(upload_answer(413, R"({"max":-1})")), "too large for the machine");
  EXPECT_EQ(errorOf(upload_answer(415, "{}")), "not a type kelm keeps (PNG, JPEG, GIF, WebP, HEIC, PDF or text)");
  // Other failures keep the machine's own words.
  EXPECT_EQ(errorOf(upload_answer(507, R"({"error":"the disk is full"})")), "the disk is full (507)");
  auto ok = upload_answer(200, R"({"path":"/u/a.png","size":3,"pasted":true})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "/u/a.png");
}

// Both 200 and 409 are successes that differ in the variant they hold; std::get throws, and so
// fails the test, if the wrong one comes back.
TEST(Calls, DocumentSaves) {
  auto saved = doc_put_answer(200, R"({"id":"d","version":4})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::get<DocSaved>(*saved).doc.version, 4u);
  auto changed = doc_put_answer(409, R"({"error":"changed on the machine","doc":{"id":"d","version":5}})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::get<DocChanged>(*changed).doc.version, 5u);
  // A 204 is a success by its number but brings no version to keep, so it must not pass as a save.
  EXPECT_EQ(errorOf(doc_put_answer(204, "")), "unexpected answer");
  // A conflict without its document cannot be presented as one; the decoding error names the
  // missing field.
  EXPECT_EQ(errorOf(doc_put_answer(409, "{}")), "error decoding response body: missing field `doc` at line 1 column 2");
  EXPECT_EQ(errorOf(doc_put_answer(412, R"({"error":"stale"})")), "stale (412)");
}

// A refusal carries data too: retryAfter must survive a 429.
TEST(Calls, UpgradeStartKeepsTheStatusBesideTheRecord) {
  auto refused = upgrade_post_answer(429, R"({"error":"too many updates","retryAfter":42})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.record.retryAfter, 42u);
  // The page is no JSON, yet the status still arrives and the record holds its defaults.
  auto garbled = upgrade_post_answer(502, "<html>");
  EXPECT_EQ(garbled.status, 502);
  EXPECT_EQ(garbled.record.state, "");
}

// The two calls treat bodies differently: rename may show the control plane's text, while open
// reports a failed status by number alone.
TEST(Calls, ControlPlaneRenameAndOpen) {
  struct Case {
    long status;
    std::string body, err;
  };
  // The first two rows carry error texts that must lose to the fixed sentences; the 400 rows show
  // a text being used and its fallback.
  const Case rename[] = {
      {401, R"({"error":"x"})", "signed out; sign in again"},
      {404, R"({"error":"whatever"})", "this machine is not on your account"},
      {429, "", "too many renames just now: try again in a minute"},
      {400, R"({"error":"name too long"})", "name too long"},
      {400, "", "control plane: HTTP 400"},
      {500, R"({"error":""})", "control plane: HTTP 500"},
  };
  for (auto& c : rename) EXPECT_EQ(errorOf(machine_rename_answer(c.status, c.body)), c.err) << c.status;
  auto renamed = machine_rename_answer(200, R"({"slug":"m","name":"New"})");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "New");

  // An address that parses but has another scheme gets a different message from one that does not
  // parse at all. The 201 row has a good address, so only its status can fail it.
  const Case open[] = {
      {200, R"({"location":"http://h/"})", "the control plane gave a non-https address"},
      {200, R"({"location":"not a url"})", "bad address from the control plane"},
      {200, R"({"location":""})", "bad address from the control plane"},
      {200, R"({"location":"ftp://h/"})", "the control plane gave a non-https address"},
      {200, "{}", "error decoding response body: missing field `location` at line 1 column 2"},
      {201, R"({"location":"https://h/"})", "control plane: HTTP 201"},
  };
  for (auto& c : open) EXPECT_EQ(errorOf(machine_open_answer(c.status, c.body)), c.err) << c.body;
  // The scheme is compared without regard to case, but the address comes back with its capitals
  // intact.
  auto ok = machine_open_answer(200, R"({"location":"HTTPS://m.example/open?c=1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "HTTPS://m.example/open?c=1");
}

// Only a 404 with the exact sentence becomes NotACheckout, and it has to keep the folder from the
// body.
TEST(Calls, GitErrors) {
  auto not_checkout = git_status_answer(404, R"({"error":"not in a git checkout","cwd":"/tmp/x"})");
  ASSERT_TRUE(not_checkout);
  EXPECT_EQ(std::get<NotACheckout>(*not_checkout).cwd, "/tmp/x");
  EXPECT_EQ(errorOf(git_status_answer(500, R"({"error":"not in a git checkout"})")), "not in a git checkout (500)");
  // The trailing space defeats the match and stays in the message, hence the two spaces before the
  // status.
  EXPECT_EQ(errorOf(git_status_answer(404, R"({"error":"not in a git checkout "})")), "not in a git checkout  (404)");
  EXPECT_EQ(errorOf(git_diff_answer(403, R"({"error":"read-only"})")), "read-only (403)");
  EXPECT_EQ(errorOf(git_diff_answer(502, "bad gateway")), "HTTP 502");
  // One success through the diff wrapper shows that it passes its own parser to the shared code.
  auto diff = git_diff_answer(200, R"({"root":"/r","staged":true,"cwd":"/r"})");
  ASSERT_TRUE(diff);
  EXPECT_TRUE(std::get<git::GitDiff>(*diff).staged);
}

// These calls have no error to return, so each failure must show up as a default field or nullopt.
TEST(Calls, DroppedAndReplacedFailures) {
  EXPECT_EQ(token_poll_answer("<html>").error, "");
  EXPECT_EQ(token_poll_answer(R"({"error":"slow_down"})").error, "slow_down");
  EXPECT_EQ(refreshed_access_token(200, R"({"access_token":"a2"})"), "a2");
  EXPECT_EQ(refreshed_access_token(200, "garbage"), std::nullopt);
  // The body is a valid token answer; the status alone rules it out.
  EXPECT_EQ(refreshed_access_token(400, R"({"access_token":"a2"})"), std::nullopt);
  EXPECT_EQ(nudge_answer(200, R"({"minVersion":"1.2.0","message":"update"})").minVersion, "1.2.0");
  EXPECT_EQ(nudge_answer(200, "{").minVersion, "");
  EXPECT_EQ(nudge_answer(404, R"({"minVersion":"1.2.0"})").minVersion, "");
  // A frame without an event does not decode, so it is dropped and not delivered with an empty
  // name.
  EXPECT_FALSE(chat_frame(R"({"data":1})"));
  auto f = chat_frame(R"({"event":"messages","id":"7","data":[1,2]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->event, "messages");
  // The data is kept as a JSON value of any shape and written back compactly.
  EXPECT_EQ(json::to_json(f->data), "[1,2]");
}

// Space around the single value is accepted, and a bare null or number is a whole body.
TEST(Calls, JsonValueBodies) {
  EXPECT_EQ(json::to_json(*parse_json_value(" null ")), "null");
  EXPECT_EQ(json::to_json(*parse_json_value("12")), "12");
  // A byte order mark is not skipped as whitespace, so parsing stops at the first column.
  EXPECT_EQ(parse_json_value("\xEF\xBB\xBF{}").error().text(), "expected value at line 1 column 1");
  // After the closing brace only whitespace may follow; the x is the fourth character.
  EXPECT_EQ(parse_json_value("{} x").error().text(), "trailing characters at line 1 column 4");
}

// Pins the depth limit from both sides, so a deeply nested body ends in an error and not in
// unbounded recursion.
TEST(Calls, NestingBudgetPerBody) {
  // Opens n arrays and closes them again: nested(2) is "[[]]".
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(errorOf(plain_read(200, nested(127), parse_json_value)), "ok");
  // One level more fails at the 128th opening bracket, which is why the column equals the depth.
  EXPECT_EQ(errorOf(plain_read(200, nested(128), parse_json_value)),
            "error decoding response body: recursion limit exceeded at line 1 column 128");
}

}  // namespace
