// desk-decode as a user runs it: the body on standard input, the record on
// the command line, the record as JSON or the decoding error on stderr.
#include <gtest/gtest.h>

#include <string>

#include "kelm/base/subprocess.hpp"

namespace {

// The code starts at -1, which no test expects, so a run that never finished can't pass for a real
// exit code.
struct Out {
  int code = -1;
  std::string out, err;
};

// Runs the built program once, with its path from the DESK_DECODE macro as the first argument and
// input as its standard input. The timeout turns a hang into a failure.
Out deskDecode(std::vector<std::string> args, std::string input) {
  kelm::RunOptions o;
  o.argv = {DESK_DECODE};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.input = std::move(input);
  o.timeout = std::chrono::seconds(60);
  auto r = kelm::run(o);
  // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void. The early
  // return then avoids reading an empty result.
  EXPECT_TRUE(r);
  if (!r) return {};
  return {r->exit_code, r->out, r->err};
}

// Gives n arrays one inside the other: nested(2) is [[]].
std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Pins the error text to the letter, position included, along with exit code 1 and an empty
// standard output. Columns count bytes from 1, and empty input is reported at column 0.
TEST(DeskDecode, ErrorsReadExactly) {
  struct Case {
    std::vector<std::string> args;
    std::string body, err;
  };
  // The column marks where the reader stopped, not where the mistake begins: in
  // {"chat":1,"chat":2} it is 16, the end of the second key, found before its value is read. The
  // two Group cases stop at the group's closing brace, because Board's keys share the group's
  // object. In the depth case the object is level 1, so the 127th bracket opens level 128; it
  // stands after the 6 bytes of {"os": and so at column 133.
  const Case cases[] = {
      {{"SessionInfo", "--list"}, "", "EOF while parsing a value at line 1 column 0"},
      {{"Version"}, "   ", "EOF while parsing a value at line 1 column 3"},
      {{"SessionInfo", "--list"}, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {{"Version"}, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {{"Version"}, "{}{}", "trailing characters at line 1 column 3"},
      {{"Version"}, R"({"ptys":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
      {{"Version"}, R"({"chat":1,"chat":2})", "duplicate field `chat` at line 1 column 16"},
      {{"PaneRow"}, R"(["%1",true,false])", "invalid length 3, expected struct PaneRow with 4 elements at line 1 column 17"},
      {{"GraphNode"}, R"({"id":"n","team":["r1",3,4]})",
       "data did not match any variant of untagged enum NodeTeam at line 1 column 28"},
      {{"Group"}, R"({"state":5,"stale":true})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {{"Boards"}, R"({"groups":[{"state":"ok","workflows":[["ci.yml","CI",[],null,1]]}]})",
       "invalid length 5, expected 4 elements in sequence at line 1 column 65"},
      {{"Doc"}, R"({"title":"x"})", "missing field `id` at line 1 column 13"},
      // A value at the end of the input after a separator, and a container left open.
      {{"Version"}, R"({"chat":)", "EOF while parsing a value at line 1 column 8"},
      {{"Version"}, R"({"chat":1,)", "EOF while parsing a value at line 1 column 10"},
      {{"Version"}, R"({"chat":1)", "EOF while parsing an object at line 1 column 9"},
      {{"SessionInfo", "--list"}, R"([["a"])", "EOF while parsing a list at line 1 column 6"},
      // 127 levels decode, the 128th fails.
      {{"Version"}, R"({"os":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 133"},
  };
  for (auto& c : cases) {
    auto r = deskDecode(c.args, c.body);
    EXPECT_EQ(r.code, 1) << c.body;
    // The program ends its message with a newline, which the table leaves out.
    EXPECT_EQ(r.err, c.err + "\n") << c.body;
    EXPECT_EQ(r.out, "") << c.body;
  }
}

// Covers looser input that must still decode, with exit code 0. A case with an empty out checks
// the exit code alone.
TEST(DeskDecode, AcceptsWhatTheAgentMaySend) {
  struct Case {
    std::string record, body, out;
  };
  // A record may come as an array of its values in key order. SessionInfo and Board accept a short
  // array and fill in defaults, but PaneRow needs all 4 values, so its geometry has to be sent as
  // null; with 3 values it fails in the test above.
  const Case cases[] = {
      {"SessionInfo", R"(["main"])",
       R"({"name":"main","windows":0,"attached":0,"created":0,"currentWindow":"","icon":"","command":"","agents":0})"},
      {"Board", R"(["ok","github"])",
       R"({"state":"ok","provider":"github","repo":"","host":"","root":"","branch":"","sha":"","pushed":true,"url":"","polledAt":"","workflows":[]})"},
      {"GraphNode", R"({"id":"n","team":"red"})", ""},
      {"PaneRow", R"(["%1",true,false,null])", R"({"id":"%1","active":true,"zoomed":false,"geometry":null})"},
  };
  for (auto& c : cases) {
    auto r = deskDecode({c.record}, c.body);
    EXPECT_EQ(r.code, 0) << c.body << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out + "\n");
    }
  }

  // The five values fill id, session, state, window and pane, and the remaining keys of the pane
  // print with their defaults. This checks the array form inside a list inside a record.
  auto agents = deskDecode({"Agents"}, R"({"panes":[["%3","main","working",0,1]]})");
  // Stops the test here on failure, since the comparison below would only add noise.
  ASSERT_EQ(agents.code, 0) << agents.err;
  EXPECT_EQ(agents.out,
            R"({"panes":[{"id":"%3","session":"main","state":"working","window":0,"pane":1,"agent":"","icon":"",)"
            R"("title":"","since":0,"turn":null,"lastTurnMs":null,"prompt":null,"orch":null,"subagents":null,)"
            R"("team":null,"teammates":null}]})"
            "\n");

  // NodeTeam prints as null, a string or an object.
  auto team = [&](const std::string& v) {
    // Cuts the value of team out of the output: 7 is the length of "team": with its quotes and
    // colon, and the cut ends at the parent key. It relies on parent being printed right after
    // team, and it lets the value hold commas of its own.
    auto r = deskDecode({"GraphNode"}, R"({"id":"n","team":)" + v + "}");
    auto at = r.out.find("\"team\":");
    return r.out.substr(at + 7, r.out.find(",\"parent\"") - at - 7);
  };
  EXPECT_EQ(team("null"), "null");
  EXPECT_EQ(team(R"("red")"), R"("red")");
  // The array form of a team has exactly two values; the one with three is refused in the error
  // test above.
  EXPECT_EQ(team(R"(["r1",3])"), R"({"run":"r1","members":3})");
}

// The index has its own reading rules, so it gets its own cases. Only layout and dirs are kept.
TEST(DeskDecode, ReadsTheDocumentsIndex) {
  // docs and names are in the body to show that they are skipped: they're gone from the expected
  // output.
  const std::string sample =
      R"({"layout":2,"docs":{"d1":{"title":"t"}},"names":{"x":["y"]},"dirs":{"":{"s1":"s1"},"s1":{"w1":"w1"}}})";
  struct Case {
    std::string body, out;
  };
  // An empty array counts as an index with both fields at their defaults, and white space after
  // the value is accepted.
  const Case ok[] = {
      {"{}", R"({"layout":0,"dirs":{}})"},
      {"[]", R"({"layout":0,"dirs":{}})"},
      {sample, R"({"layout":2,"dirs":{"":{"s1":"s1"},"s1":{"w1":"w1"}}})"},
      {"{\"layout\":2}\n", R"({"layout":2,"dirs":{}})"},
  };
  for (auto& c : ok) {
    auto r = deskDecode({"VaultIndexFile"}, c.body);
    EXPECT_EQ(r.code, 0) << c.body << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.body;
  }
  // Here out holds the error text. 4294967296 is one more than a u32 can hold. The array form has
  // two places, so the third value in [1,{},3] counts as trailing text at column 7. The errors
  // name the type File, not the name used on the command line. In the last case the type is wrong
  // at the first bracket, so the error comes at column 8 and the depth of 129 is never reached.
  const Case bad[] = {
      {R"({"layout":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"layout":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"layout":1,"layout":2})", "duplicate field `layout` at line 1 column 20"},
      {R"([1,{},3])", "trailing characters at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct File at line 1 column 3"},
      {R"({"layout":2}x)", "trailing characters at line 1 column 13"},
      {R"({"dirs":{"":{"s1":null}}})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"dirs":)" + nested(129) + "}", "invalid type: sequence, expected a map at line 1 column 8"},
  };
  for (auto& c : bad) {
    auto r = deskDecode({"VaultIndexFile"}, c.body);
    EXPECT_EQ(r.code, 1) << c.body;
    EXPECT_EQ(r.err, c.out + "\n") << c.body;
  }
}

TEST(DeskDecode, SurvivesAMillionBrackets) {
  // An unknown key's value is skipped without recursion, so no depth of it
  // can exhaust the stack; the unclosed arrays are an ordinary error.
  std::string body = R"({"x":)" + std::string(100000, '[') + "}";
  // The closing brace stands where the innermost array needs a value, so the error is about that
  // and not about depth.
  auto r = deskDecode({"Version"}, body);
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 tests only the start of the text, which leaves the column number open.
  EXPECT_EQ(r.err.rfind("expected value at line 1 column ", 0), 0u) << r.err;

  // The same shape, now closed properly and ten times as deep, is valid. The limit of 127 levels
  // in the first test applies to os, a key that Version keeps.
  body = R"({"x":)" + nested(1000000) + "}";
  r = deskDecode({"Version"}, body);
  EXPECT_EQ(r.code, 0) << r.err;
}

// Exit code 2 stands for a wrong command line and 1 for a body that doesn't decode. The body here
// is valid, so only the name can cause the failure.
TEST(DeskDecode, RefusesUnknownRecords) {
  auto r = deskDecode({"Nope"}, "{}");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "desk-decode: no record named Nope\n");
}

}  // namespace

namespace {

// Checks the error a call reports for a given status and body. Without --status and --service a
// case runs as status 200 from the agent.
TEST(DeskDecode, AnswersFailAsTheCallDoes) {
  struct Case {
    std::vector<std::string> args;
    std::string body, err;
  };
  const std::string upload = "POST /api/upload?name=a";
  // Whether the body's own error text is used depends on the call: about shows it with the status
  // added, agents shows only HTTP 404, and ask passes on the lower-case "no worktree" text but not
  // "no Worktree". For an upload, max is turned into a size: 1572864 is 1.5 times 1048576, so 1.5
  // MB, and 524288 is 512 times 1024, so 512 KB. One raw string has the delimiter x because its
  // text contains a parenthesis followed by a quote, which would end a plain one.
  const Case cases[] = {
      {{"--answer", "GET /api/agents", "--status", "404"}, R"({"error":"x"})", "HTTP 404"},
      {{"--answer", "POST /api/orch/about", "--status", "404"}, R"({"error":"no such message","reason":"x"})",
       "no such message (404)"},
      {{"--answer", "POST /api/orch/adopt", "--status", "500"}, "{}", "HTTP 500"},
      {{"--answer", "POST /api/orch/ask", "--status", "404"},
       R"x({"error":"no worktree w on this machine (kelm worker trees lists them)"})x",
       "no worktree w on this machine (kelm worker trees lists them)"},
      {{"--answer", "POST /api/orch/ask", "--status", "404"}, R"({"error":"no Worktree w"})", "HTTP 404"},
      {{"--answer", upload, "--status", "413"}, R"({"max":1572864})", "too large: the machine takes up to 1.5 MB"},
      {{"--answer", upload, "--status", "413"}, R"({"max":524288})", "too large: the machine takes up to 512 KB"},
      {{"--answer", upload, "--status", "413"}, R"({"error":"too large"})", "too large for the machine"},
      {{"--answer", upload, "--status", "415"}, "", "not a type kelm keeps (PNG, JPEG, GIF, WebP, HEIC, PDF or text)"},
      {{"--answer", "PUT /api/docs/x", "--status", "204"}, "", "unexpected answer"},
      {{"--answer", "PATCH /api/machines/m", "--status", "404", "--service", "control"}, "{}",
       "this machine is not on your account"},
      {{"--answer", "PATCH /api/machines/m", "--status", "400", "--service", "control"}, "", "control plane: HTTP 400"},
      {{"--answer", "POST /api/machines/m/open", "--service", "control"}, R"({"location":"http://h/"})",
       "the control plane gave a non-https address"},
      {{"--answer", "POST /api/machines/m/open", "--service", "control"}, R"({"location":"not a url"})",
       "bad address from the control plane"},
      {{"--answer", "GET /api/chat"}, R"({"messages":[[]]})",
       "error decoding response body: invalid length 0, expected struct Message with 10 elements at line 1 column 15"},
      {{"--answer", "POST /protocol/openid-connect/auth/device", "--service", "identity"}, R"(["a","b","c"])",
       "error decoding response body: invalid length 4, expected struct DeviceStart with 6 elements at line 1 column 13"},
      {{"--answer", "GET /api/machines", "--service", "control"}, R"([{"slug":"a"},{"name":"b"}])",
       "error decoding response body: missing field `slug` at line 1 column 26"},
      {{"--answer", "POST /api/chat/send"}, std::string(128, '[') + std::string(128, ']'),
       "error decoding response body: recursion limit exceeded at line 1 column 128"},
  };
  for (auto& c : cases) {
    auto r = deskDecode(c.args, c.body);
    // args[1] is the method and path, so a failure message tells which call it was.
    EXPECT_EQ(r.code, 1) << c.args[1] << " " << c.body;
    EXPECT_EQ(r.err, c.err + "\n") << c.args[1] << " " << c.body;
  }
}

// Checks that the method, path, query, status and service lead to the right record, seen by which
// keys are printed.
TEST(DeskDecode, AnswersPickTheirRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string body, out;
  };
  // The query matters: panes with only a session prints window and index, while adding window=0
  // gives the rows with zoomed and geometry. Some calls unwrap their answer, so the token prints
  // as a bare string and the graph as a list. Two bodies that aren't valid JSON, from the token
  // call at 400 and the nudge, still succeed and print a record of defaults. The 127 brackets pair
  // with the 128 that fail in the test above.
  const Case cases[] = {
      {{"--answer", "POST /api/ptys/clean"}, "[false,1,[],null]", R"({"dryRun":false,"freed":1,"ttys":[],"after":null})"},
      {{"--answer", "POST /api/chat/send"}, std::string(127, '[') + std::string(127, ']'),
       std::string(127, '[') + std::string(127, ']')},
      {{"--answer", "GET /api/chat"}, R"({"messages":[{"id":"m","blocks":[{"type":"diff","hunks":[{"lines":null}]}]}]})", ""},
      {{"--answer", "GET /api/panes?session=work"}, R"([{"window":0,"index":1,"id":"%2","active":true,"zoomed":false}])",
       R"([{"window":0,"index":1,"id":"%2","active":true}])"},
      {{"--answer", "GET /api/panes?session=work&window=0"}, R"([{"id":"%2","active":true,"zoomed":false}])",
       R"([{"id":"%2","active":true,"zoomed":false,"geometry":null}])"},
      {{"--answer", "GET /token"}, R"({"token":"abc"})", R"("abc")"},
      {{"--answer", "GET /api/graph"}, R"({"sessions":[{"session":"main"}]})",
       R"([{"session":"main","nodes":0,"edges":0,"working":0,"waiting":0}])"},
      {{"--answer", "POST /api/upgrade", "--status", "409"}, R"({"already":true})", ""},
      {{"--answer", "POST /protocol/openid-connect/token", "--status", "400", "--service", "identity"}, "<html>",
       R"({"access_token":"","refresh_token":"","expires_in":0,"error":""})"},
      {{"--answer", "GET /latest/nudge.json", "--service", "download"}, "{", R"({"minVersion":"","disable":[],"message":""})"},
  };
  for (auto& c : cases) {
    auto r = deskDecode(c.args, c.body);
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    // An empty out leaves the output unchecked; the upgrade answer is looked at in part below.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out + "\n") << c.args[1];
    }
  }
  auto upgrade = deskDecode({"--answer", "POST /api/upgrade", "--status", "409"}, R"({"already":true})");
  // 25 is the length of the expected start. A 409 is a result for this call, not an error, so the
  // output carries the status beside the record.
  EXPECT_EQ(upgrade.out.substr(0, 25), R"({"status":409,"record":{")");
  EXPECT_NE(upgrade.out.find(R"("already":true)"), std::string::npos);

  // An unknown call is a command line error with exit code 2, like an unknown record.
  auto none = deskDecode({"--answer", "GET /api/nothing"}, "{}");
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "desk-decode: no call GET /api/nothing\n");
}

}  // namespace
