// The records of the agent's answers, by family: each case is a body read as
// a record, and either the fields it must give (a JSON object whose keys the
// decoded record must hold with those values) or the start of its error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/catalog.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/core/records/graph.hpp"

namespace {

using varlith::core::records::decode_as;

// One row of a table. The rows are filled by position, so the order of the members matters, and a
// row that leaves out the last one reads a single record.
struct Case {
  // The name decode_as looks the record up by. Where two families have a type of the same name,
  // the row uses a prefix, as in git::Hunk and chat::Hunk.
  const char* record;
  std::string body;
  // "!" and the error's message (its position left out), or a JSON object
  // every key of which the decoded record holds with that value.
  std::string want;
  // True reads the body as an array of records instead of one record. The same body can then mean
  // different things: for SessionInfo, "[]" is an empty list when this is true, but a record with
  // no fields, and so an error, when it is false.
  bool list = false;
};

// Checks that every key of want stands in got with an equal value; objects
// and arrays of the same length are compared the same way, level by level.
::testing::AssertionResult holds(const nlohmann::json& got, const nlohmann::json& want, const std::string& at) {
  // Only arrays of equal length go element by element. With unequal lengths, such as [1] against
  // [1,2], control falls through to the plain comparison below, which fails and prints both arrays
  // whole.
  if (want.is_array() && got.is_array() && want.size() == got.size()) {
    // The path grows with each level, from an empty string to, say, ".windows[0].id", so a failure
    // deep inside names its place. The first mismatch ends the walk, and later ones are not
    // reported.
    for (std::size_t k = 0; k < want.size(); ++k)
      if (auto r = holds(got[k], want[k], at + "[" + std::to_string(k) + "]"); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (!want.is_object()) {
    // The library compares numbers by value across integer and floating types, so 80 equals 80.0
    // here, while the string "5" does not equal 5. A wanted null matches only a null.
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << at << ": " << got.dump() << " != " << want.dump();
  }
  // A wanted object, even an empty one, needs an object on the other side. This also keeps the key
  // lookups below off nulls, strings and arrays.
  if (!got.is_object()) return ::testing::AssertionFailure() << at << ": not an object: " << got.dump();
  for (auto& [k, v] : want.items()) {
    // The key must be there even when the wanted value is null, so "prompt":null in a row proves
    // that the record writes the key. The test has to come before got[k], because on a const
    // object the library's operator[] is undefined for an absent key. Keys of got that want does
    // not name are ignored, which lets a row list just the fields it is about.
    if (!got.contains(k)) return ::testing::AssertionFailure() << at << ": no key " << k << " in " << got.dump();
    if (auto r = holds(got[k], v, at + "." + k); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

// Runs one row by decoding the body, then comparing either the error text or the decoded JSON. The
// ASSERT macros return from this function only, so a row that fails early does not keep checkAll
// from running the rows after it.
void check(const Case& c) {
  // Adds the record name and body to the failures reported below. Rows share the same source lines
  // here, so without it a message would not say which row failed.
  SCOPED_TRACE(std::string(c.record) + " " + c.body);
  // The result has two layers. The outer one is empty when the record name is not known; the inner
  // one holds either the decoded record as JSON text or an error. So *r asks whether decoding
  // worked and **r is the text.
  auto r = decode_as(c.record, c.list, c.body);
  // A mistyped record name must stop here, since *r on an empty outer layer is undefined. It also
  // keeps a wrong name from passing as an expected decoding error.
  ASSERT_TRUE(r.has_value()) << "no record " << c.record;
  // No JSON text begins with an exclamation mark, so the mark cannot be confused with a wanted
  // object, array or null.
  if (c.want.starts_with("!")) {
    ASSERT_FALSE(*r) << "decoded: " << **r;
    std::string msg = r->error().text();
    std::string want = c.want.substr(1);
    EXPECT_EQ(msg.substr(0, msg.find(" at line ")), want);
    // If the position were absent, find would give npos and the line above would compare the whole
    // message and could still pass. This check makes an error without a position fail.
    EXPECT_NE(msg.find(" at line "), std::string::npos) << "no position: " << msg;
    // The return is needed: the wanted text of an error row is not JSON, and the parse below would
    // throw on its first character.
    return;
  }
  ASSERT_TRUE(*r) << r->error().text();
  // The text is parsed again so that spacing and key order do not count. Order is lost on this
  // path, which is why the test on key order of prompt questions compares text instead.
  auto got = nlohmann::json::parse(**r);
  EXPECT_TRUE(holds(got, nlohmann::json::parse(c.want), "")) << **r;
}

// The list and its strings live until the call ends, so the rows can be taken by reference. They
// run in order and share no state, so a row can be added, moved or removed without touching the
// others.
void checkAll(std::initializer_list<Case> cases) {
  for (auto& c : cases) check(c);
}

// Covers the bounds of u32 fields: -1 and 4294967296, one past the largest value, are errors,
// while the signed created takes -5. Type is checked before value, so 1.0 is refused for windows
// although it is a whole number. Keys match by exact case: "currentwindow" is skipped as unknown
// and currentWindow stays empty, and "Index" does not satisfy the required index.
TEST(Records, SessionsWindowsAndClosePreviews) {
  // Null is not the same as an absent key: without currentWindow the default is used, with null
  // the read fails. In the list rows, [2,1,"%4",false] fills window, index, id and active in turn,
  // and a fifth value gives "trailing characters" instead of a length error. A key met twice is an
  // error even when both values agree, as with active.
  checkAll({
      {"SessionInfo", R"({"name":"main"})",
       R"({"name":"main","windows":0,"attached":0,"created":0,"currentWindow":"","agents":0})"},
      {"SessionInfo", R"({"windows":2})", "!missing field `name`"},
      {"SessionInfo", "[]", "!invalid length 0, expected struct SessionInfo with 8 elements"},
      {"SessionInfo", R"({"name":"a","windows":-1})", "!invalid value: integer `-1`, expected u32"},
      {"SessionInfo", R"({"name":"a","agents":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {"SessionInfo", R"({"name":"a","created":-5})", R"({"created":-5})"},
      {"SessionInfo", R"({"name":"a","currentWindow":null})", "!invalid type: null, expected a string"},
      {"SessionInfo", R"({"currentwindow":"x","name":"a"})", R"({"currentWindow":""})"},
      {"SessionInfo", R"([{"name":"a"},{"name":"b","windows":1.0}])",
       "!invalid type: floating point `1.0`, expected u32", true},
      {"SessionInfo", "[]", "[]", true},
      {"WindowInfo", R"({"index":-1,"panes":2,"zoomed":true,"forge":{"a":[1,{"b":null}]}})",
       R"({"index":-1,"name":"","active":false})"},
      {"WindowInfo", R"({"Index":0})", "!missing field `index`"},
      {"WindowInfo", "[]", "!invalid length 0, expected struct WindowInfo with 8 elements"},
      {"ClosePreview", "{}", R"({"processes":false,"clients":0,"windows":[]})"},
      {"ClosePreview", R"({"session":"s","windows":[{"index":1,"panes":2}]})",
       R"({"windows":[{"id":"","name":"","running":[]}]})"},
      {"Running", R"({"pane":"%3","command":"vim","icon":"vim"})", R"({"pane":"%3","agent":"","state":""})"},
      {"PaneInfo", R"([{"window":1,"windowName":"w","index":0,"id":"%1","active":true,"command":"sh"}])",
       R"([{"window":1,"index":0,"id":"%1","active":true}])", true},
      {"PaneInfo", R"([[2,1,"%4",false]])", R"([{"window":2,"index":1,"id":"%4","active":false}])", true},
      {"PaneInfo", R"([[2,1,"%4",false,1]])", "!trailing characters", true},
      {"PaneInfo", R"([{"active":true,"active":true}])", "!duplicate field `active`", true},
      {"PaneInfo", R"([{"id":null}])", "!invalid type: null, expected a string", true},
  });
}

// Geometry needs its four sides and reports the first absent one in field order, so {} names left
// and an object with the first three names height. Numbers stay within u16: 65536 and -1 are
// refused by value, and "5" by type. Keys beyond the four, such as windowWidth, are ignored.
TEST(Records, PaneRowsAndGeometry) {
  // An empty array for PaneRow reports length 3, not 0. The id, active and zoomed places are
  // filled from defaults first, and the read fails at the fourth place, where geometry must stand.
  // A null there is enough, so ["%1",true,false,null] is read. In an object, both an absent
  // geometry and a null one come out as null.
  checkAll({
      {"PaneRow",
       R"([{"id":"%1","active":true,"window":0,"title":"t","geometry":{"left":0,"top":0,"width":80,"height":24,"windowWidth":80,"windowHeight":24}}])",
       R"([{"id":"%1","active":true,"zoomed":false,"geometry":{"left":0,"top":0,"width":80,"height":24}}])", true},
      {"PaneRow", "{}", R"({"id":"","geometry":null})"},
      {"PaneRow", R"({"geometry":null})", R"({"geometry":null})"},
      {"PaneRow", "[]", "!invalid length 3, expected struct PaneRow with 4 elements"},
      {"PaneRow", R"(["%1",true,false,null])", R"({"id":"%1","active":true,"geometry":null})"},
      {"PaneRow", R"({"zoomed":true,"zoomed":false})", "!duplicate field `zoomed`"},
      {"Geometry", R"({"left":1,"top":2,"width":3})", "!missing field `height`"},
      {"Geometry", "{}", "!missing field `left`"},
      {"Geometry", "[1,2]", "!invalid length 2, expected struct Geometry with 4 elements"},
      {"Geometry", "[1,2,3,4]", R"({"left":1,"top":2,"width":3,"height":4})"},
      {"Geometry", R"({"left":0,"top":0,"width":65536,"height":1})", "!invalid value: integer `65536`, expected u16"},
      {"Geometry", R"({"left":-1,"top":0,"width":1,"height":1})", "!invalid value: integer `-1`, expected u16"},
      {"Geometry", R"({"left":"5","top":0,"width":1,"height":1})", "!invalid type: string \"5\", expected u16"},
  });
}

// An empty AgentPane is valid, because none of its fields is required, but a part that is present
// must be valid itself. So "prompt":null is read, while "prompt":{} fails on the id that Prompt
// requires. An empty list and null stay apart for teammates: [] comes back as [] and null as null.
TEST(Records, AgentsPromptsTeams) {
  // The entries of questions are free JSON, so an object, 1, "two" and null can stand side by
  // side, while options is a typed list and refuses null. The array row for AgentPane fixes its
  // first places: in ["%3","main","working",0,1] the last value is pane 1. A change in the field
  // order breaks that row.
  checkAll({
      {"Agents", "{}", R"({"panes":[]})"},
      {"Agents", R"({"panes":null})", "!invalid type: null, expected a sequence"},
      {"AgentPane", "{}",
       R"({"id":"","window":0,"since":0,"turn":null,"lastTurnMs":null,"prompt":null,"orch":null,"subagents":null,"team":null,"teammates":null})"},
      {"AgentPane",
       R"({"id":"%1","windowName":"w","command":"claude","phase":"x","source":"hook","reported":true,"report":{"a":[{"b":1}]},"state":"idle"})",
       R"({"id":"%1","state":"idle"})"},
      {"AgentPane", R"({"prompt":null})", R"({"prompt":null})"},
      {"AgentPane", R"({"prompt":{}})", "!missing field `id`"},
      {"AgentPane", R"({"subagents":{}})", R"({"subagents":{"running":0,"done":0,"lost":0,"items":[]}})"},
      {"AgentPane", R"({"subagents":{"running":4294967296}})", "!invalid value: integer `4294967296`, expected u32"},
      {"AgentPane", R"({"subagents":{"lost":-1}})", "!invalid value: integer `-1`, expected u32"},
      {"AgentPane", R"({"teammates":[]})", R"({"teammates":[]})"},
      {"AgentPane", R"({"teammates":null})", R"({"teammates":null})"},
      {"AgentPane", R"({"turn":{"startedAt":1000,"durationMs":4200}})", R"({"turn":{"startedAt":1000}})"},
      {"AgentPane", R"({"orch":{"role":"worker","briefAt":1000}})",
       R"({"orch":{"role":"worker","briefAt":1000,"run":"","done":false}})"},
      {"AgentPane", R"({"state":"a","state":"b"})", "!duplicate field `state`"},
      {"AgentPane", R"({"window":1.0})", "!invalid type: floating point `1.0`, expected i64"},
      {"AgentPane", R"({"since":-1})", R"({"since":-1})"},
      {"AgentPane", R"(["%3","main","working",0,1])", R"({"id":"%3","session":"main","state":"working","pane":1})"},
      {"SubagentItem", R"({"id":"a1","state":"running","endedAt":null})", R"({"endedAt":null})"},
      {"SubagentItem", R"({"state":"done","endedAt":5000})", R"({"endedAt":5000})"},
      {"Prompt", R"({"id":"p1"})", R"({"id":"p1","kind":"","options":[],"allowText":false,"questions":[]})"},
      {"Prompt", R"({"kind":"question"})", "!missing field `id`"},
      {"Prompt", "[]", "!invalid length 0, expected struct Prompt with 9 elements"},
      {"Prompt", R"(["x"])", R"({"id":"x"})"},
      {"Prompt", R"({"id":"a","id":"a"})", "!duplicate field `id`"},
      {"Prompt", R"({"id":"a","options":[{"label":"Yes","keys":["y"]},{"label":"Type","input":true}],"createdAt":1,"agent":"c"})",
       R"({"options":[{"label":"Yes","input":false},{"label":"Type","input":true}]})"},
      {"Prompt", R"({"id":"a","questions":[{"question":"A?","options":[]},1,"two",null]})",
       R"({"questions":[{"question":"A?","options":[]},1,"two",null]})"},
      {"Prompt", R"({"id":"a","options":null})", "!invalid type: null, expected a sequence"},
  });
}

// Calls the parser for Prompt directly, as the table path would hide what is checked here:
// nlohmann::json sorts object keys, so a changed order would go unseen.
TEST(Records, PromptQuestionsKeepTheirKeyOrder) {
  auto p = varlith::core::json::parse<varlith::core::agents::Prompt>(R"({"id":"a","questions":[{"z":1,"a":2,"z":3}]})");
  ASSERT_TRUE(p) << p.error().text();
  // Stops the test when the list has another size, since the next line reads its first element.
  ASSERT_EQ(p->questions.size(), 1u);
  // The second "z" replaces the value but keeps the first one's place. From z 1, a 2, z 3 the
  // result is z 3, then a 2. Inside free JSON a repeated key is therefore no error, unlike in a
  // record.
  EXPECT_EQ(varlith::core::json::to_json(p->questions[0]), R"({"z":3,"a":2})");
}

// The records differ in which forms they take. DocMeta needs an id and can be read from ["d"],
// while Backlink refuses an array outright, whatever its length. For DocList, null folders and a
// list of folders both read and stay distinct. In DocLink the to part may be null, and the whole
// record may come from an empty array.
TEST(Records, Documents) {
  // Unknown keys are skipped with their nested contents, as x shows in a Doc. The two id values in
  // the duplicate row differ, yet neither wins: the read fails. A number written as 1.7e12 counts
  // as floating point and is refused for createdAt; the message prints it in full as
  // 1700000000000.0. Sizes are unsigned, so -1 fails there.
  checkAll({
      {"DocMeta", R"({"id":"d"})", R"({"id":"d","title":"","createdAt":0,"version":0,"size":0})"},
      {"DocMeta", "{}", "!missing field `id`"},
      {"DocMeta", R"(["d"])", R"({"id":"d"})"},
      {"DocMeta", "[]", "!invalid length 0, expected struct DocMeta with 13 elements"},
      {"DocList", R"({"docs":[],"folders":null})", R"({"folders":null,"maxSize":0})"},
      {"DocList", R"({"docs":[{"id":"a"}],"folders":["x/y"],"maxSize":1048576})",
       R"({"docs":[{"id":"a"}],"folders":["x/y"],"maxSize":1048576})"},
      {"DocLink", "[]", R"({"target":"","embed":false,"to":null})"},
      {"DocLink", R"({"to":{"id":"t"}})", R"({"to":{"id":"t"}})"},
      {"Backlink", R"({"line":"see [[a]]","id":"b","title":"B"})", R"({"line":"see [[a]]","id":"b","title":"B"})"},
      {"Backlink", R"(["x"])", "!invalid type: sequence, expected struct Backlink"},
      {"Backlink", R"({"id":"b"})", R"({"line":""})"},
      {"Doc", R"({"content":"# t","id":"d","x":{"y":[1,2,{"z":null}]},"window":"w","sha256":"ab"})",
       R"({"content":"# t","id":"d"})"},
      {"Doc", R"({"content":"x","size":-1,"id":"d"})", "!invalid value: integer `-1`, expected u64"},
      {"Doc", R"({"id":"d","title":null})", "!invalid type: null, expected a string"},
      {"Doc", R"({"id":"d","createdAt":1.7e12})", "!invalid type: floating point `1700000000000.0`, expected i64"},
      {"Doc", R"({"id":"d","version":3})", R"({"version":3})"},
      {"Doc", R"({"content":"a","content":"b","id":"d"})", "!duplicate field `content`"},
      {"Doc", R"({"id":"d","id":"e"})", "!duplicate field `id`"},
      {"DocLinks", R"({"links":[{"target":"a"}],"backlinks":[{"id":"b","line":"l"}]})",
       R"({"links":[{"target":"a"}],"backlinks":[{"id":"b","line":"l"}]})"},
  });
}

// Errors of a flattened part stand where the enclosing object ends; errors
// of the object's own keys stand where they are met, and come first.
TEST(Records, FlattenedPartsReportAtTheObjectsEnd) {
  // Carries the full error text with its line and column. The check helper cuts the position off,
  // so these rows need a type and a loop of their own.
  struct Pos {
    const char* record;
    std::string body, err;
  };
  // In the first row title belongs to the flattened part, so its null is reported at column 27,
  // the closing brace, not at the null. In the second, content is the object's own key, so the
  // error stands at column 25, on the 5, and the bad id after it is not reached. The Group row
  // with state and stale holds two bad values: state comes first but waits for the end, so stale
  // is reported at column 20.
  const Pos cases[] = {
      {"Doc", R"({"id":"d",  "title":null  })", "invalid type: null, expected a string at line 1 column 27"},
      {"Doc", R"({"title":"x", "content":5, "id":1})", "invalid type: integer `5`, expected a string at line 1 column 25"},
      {"Doc", "{\"content\":\"a\",\n\"content\":\"b\"}", "duplicate field `content` at line 2 column 9"},
      {"Doc", "{\"id\":\"a\",\n\"id\":\"b\"\n}", "duplicate field `id` at line 3 column 1"},
      {"Group", R"({"state":5,"stale":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {"Group", R"({"project":"a","project":"b"})", "duplicate field `project` at line 1 column 24"},
  };
  // These assertions stand in the test body, so a body that decodes by mistake ends the test and
  // the rows after it do not run. A wrong message only records a failure, and the loop goes on.
  for (auto& c : cases) {
    auto r = decode_as(c.record, false, c.body);
    // The order inside the condition matters: r is tested before *r is read, so an unknown record
    // name fails the assertion without touching an empty value.
    ASSERT_TRUE(r && !*r) << c.body;
    EXPECT_EQ(r->error().text(), c.err) << c.body;
  }
}

// The default of pushed is true, so {} and [] both give true, and only an explicit false turns it
// off; null is an error. Group takes the same keys as Board and more, such as project, detail and
// remote, but has to be an object, as "[]" is refused by type. A null list, as in workflows or
// groups, does not stand for an empty one.
TEST(Records, CiChain) {
  // The wording for too many array values depends on the place. The same fifteen values give
  // "trailing characters" when read as a Run alone, but "invalid length 15, expected 14 elements
  // in sequence" inside a Group. Text and numbers under an unknown key are still checked: a broken
  // surrogate escape or 1e400 under x fails the read. The Run rows also pin both upper limits,
  // 4294967295 for attempt and 18446744073709551615 for id, and show that "ID" does not fill id.
  checkAll({
      {"Board", "{}", R"({"state":"","pushed":true,"workflows":[]})"},
      {"Board", "[]", R"({"pushed":true,"workflows":[]})"},
      {"Board", R"({"pushed":false})", R"({"pushed":false})"},
      {"Board", R"({"pushed":null})", "!invalid type: null, expected a boolean"},
      {"Board", R"({"state":"ok","detail":"x","remote":"origin"})", R"({"state":"ok"})"},
      {"Group", R"({"state":"ok","detail":"x","remote":"origin"})",
       R"({"state":"ok","detail":"x","remote":"origin","pushed":true})"},
      {"Group", R"({"state":"a","state":"b"})", "!duplicate field `state`"},
      {"Group", R"({"extra":{"a":[1,2]},"project":"p"})", R"({"project":"p"})"},
      {"Group", "[]", "!invalid type: sequence, expected struct Group"},
      {"Group", R"({"workflows":null})", "!invalid type: null, expected a sequence"},
      {"Group", R"({"workflows":[["ci.yml","CI"]]})", R"({"workflows":[{"file":"ci.yml","name":"CI","runners":[],"run":null}]})"},
      {"Group", R"({"workflows":[{"run":[1,2,0,"","","","","","","","","","",null,5]}]})",
       "!invalid length 15, expected 14 elements in sequence"},
      {"Group", R"({"workflows":[{"run":{"jobs":[{"step":[1,"a",2,3]}]}}]})",
       "!invalid length 4, expected 3 elements in sequence"},
      {"Group", R"({"workflows":[{"run":{"jobs":[{"runner":["hosted","n","g",[],1]}]}}]})",
       "!invalid length 5, expected 4 elements in sequence"},
      {"Group", R"({"workflows":[{"run":{"id":-1}}]})", "!invalid value: integer `-1`, expected u64"},
      {"Group", R"({"workflows":[{"run":{"jobs":[{"step":null,"runner":{"labels":["x"]}}]}}]})",
       R"({"workflows":[{"run":{"jobs":[{"step":null,"runner":{"labels":["x"]}}]}}]})"},
      {"Group", R"({"x":"\udc00"})", "!lone leading surrogate in hex escape"},
      {"Group", R"({"x":"\ud800"})", "!unexpected end of hex escape"},
      {"Group", R"({"x":1e400})", "!number out of range"},
      {"Boards", R"({"groups":null})", "!invalid type: null, expected a sequence"},
      {"Boards", R"({"groups":[]})", R"({"groups":[],"skipped":[]})"},
      {"Opened", R"({"window":3})", R"({"window":3,"session":"","name":""})"},
      {"Opened", R"({"window":-1})", R"({"window":-1})"},
      {"Opened", R"({"window":true})", "!invalid type: boolean `true`, expected i64"},
      {"Opened", R"({"window":1.5})", "!invalid type: floating point `1.5`, expected i64"},
      {"Opened", R"({"window":9223372036854775808})", "!invalid value: integer `9223372036854775808`, expected i64"},
      {"Owner", R"({"how":"cwd"})", R"({"name":"","pane":"","how":"cwd"})"},
      {"Run", "[7,12]", R"({"id":7,"number":12,"attempt":0,"jobs":null})"},
      {"Run", R"({"jobs":[]})", R"({"jobs":[]})"},
      {"Run", R"({"jobs":null,"jobs":[]})", "!duplicate field `jobs`"},
      {"Run", R"({"attempt":4294967295,"id":18446744073709551615})", R"({"attempt":4294967295,"id":18446744073709551615})"},
      {"Run", R"({"attempt":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {"Run", R"({"id":"12"})", "!invalid type: string \"12\", expected u64"},
      {"Run", R"({"ID":5})", R"({"id":0})"},
      {"Run", R"([1,2,0,"","","","","","","","","","",null,5])", "!trailing characters"},
      {"Job", R"({"steps":[{"a":1}]})", R"({"step":null,"runner":{"kind":"","labels":[]}})"},
      {"Job", R"({"runner":null})", "!invalid type: null, expected struct Runner"},
      {"Runner", R"({"labels":null})", "!invalid type: null, expected a sequence"},
      {"Workflow", R"({"runners":[null]})", "!invalid type: null, expected a string"},
      {"Workflow", R"({"run":5})", "!invalid type: integer `5`, expected struct Run"},
      {"Step", "[2,\"Test\",5]", R"({"number":2,"name":"Test","of":5})"},
      {"Step", R"({"number":2.0})", "!invalid type: floating point `2.0`, expected u32"},
      {"Step", R"({"number":1,"number":2})", "!duplicate field `number`"},
  });
}

// A Sample needs only its time, and readings that are absent come out as null, not 0, so a gap
// cannot be taken for an idle machine. Metrics read from an empty array still holds a machine
// object, with null for cpus and memTotal. A null counts as a first value: cpu given as null and
// then as 3.5 is a duplicate.
TEST(Records, MetricsAndUsage) {
  // Floating point fields take whole numbers: 80 becomes 80.0, and memUsed takes 8589934592, which
  // is beyond u32. The reverse does not hold, so 1.7e12 is refused for the integer at. No range is
  // applied to usedPercent, and -3 passes as -3.0. The key "Left" differs in case and leaves left
  // null.
  checkAll({
      {"Metrics", "[]", R"({"every":0,"window":0,"machine":{"os":"","cpus":null,"memTotal":null},"samples":[]})"},
      {"Metrics", R"({"every":-1})", "!invalid value: integer `-1`, expected u64"},
      {"Sample", R"({"at":1700000000000})", R"({"at":1700000000000,"cpu":null,"kelmSelfCpu":null})"},
      {"Sample", "{}", "!missing field `at`"},
      {"Sample", "[]", "!invalid length 0, expected struct Sample with 12 elements"},
      {"Sample", "[1700000000000]", R"({"at":1700000000000,"kelmProcs":null})"},
      {"Sample", R"({"at":1.7e12})", "!invalid type: floating point `1700000000000.0`, expected i64"},
      {"Sample", R"({"at":1,"kelmProcs":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {"Sample", R"({"at":1,"memUsed":8589934592})", R"({"memUsed":8589934592.0})"},
      {"Sample", R"({"at":1,"cpu":null,"cpu":3.5})", "!duplicate field `cpu`"},
      {"Usage", R"({"levels":[80,95]})", R"({"levels":[80.0,95.0],"agents":[],"guard":null})"},
      {"Usage", R"({"guard":{}})", R"({"guard":{"on":false,"agents":[]}})"},
      {"Usage", R"({"agents":null})", "!invalid type: null, expected a sequence"},
      {"UsageWindow", R"({"id":"five_hour","kind":"session","minutes":300,"usedPercent":42})",
       R"({"usedPercent":42.0,"label":"","resetsAt":0})"},
      {"UsageWindow", R"({"usedPercent":null})", "!invalid type: null, expected f64"},
      {"UsageWindow", R"({"usedPercent":-3})", R"({"usedPercent":-3.0})"},
      {"GuardAgent", R"({"agent":"claude","state":"nodata","Left":0.5})",
       R"({"left":null,"timeLeft":null,"guarded":false})"},
  });
}

// A node's team may be a string, an object or an array, and the empty string is kept as a string.
// When no shape fits, the message names the NodeTeam type and not the inner reason, so a negative
// members, a repeated run and a plain 5 read alike. A body that ends too early is still reported
// as an EOF error.
TEST(Records, Graph) {
  // GraphStateMap is a map and not a record, so a second "a" raises no duplicate error, and an
  // array is refused as a whole. Each inner value is a pair of exactly two numbers: one value is a
  // length error, three give "trailing characters", and a bare 5 is a type error. Whole numbers
  // are taken, so [3,4] gives 3.0 and 4.0.
  checkAll({
      {"GraphNode", R"({"id":"%1"})", R"({"kind":"","window":null,"pane":null,"endedAt":null,"team":null,"done":false})"},
      {"GraphNode", R"({"id":"%1","window":2,"since":-1})", R"({"window":2,"since":-1})"},
      {"GraphNode", R"({"id":"%1","team":""})", R"({"team":""})"},
      {"GraphNode", R"({"id":"%1","team":{"run":"r1","members":3}})", R"({"team":{"run":"r1","members":3}})"},
      {"GraphNode", R"({"id":"%1","team":{"members":2}})", R"({"team":{"run":"","members":2}})"},
      {"GraphNode", R"({"id":"%1","team":{"run":"r1","extra":true}})", R"({"team":{"run":"r1","members":0}})"},
      {"GraphNode", R"({"id":"%1","team":[]})", R"({"team":{"run":"","members":0}})"},
      {"GraphNode", R"({"id":"%1","team":["r1"]})", R"({"team":{"run":"r1"}})"},
      {"GraphNode", R"({"id":"%1","team":5})", "!data did not match any variant of untagged enum NodeTeam"},
      {"GraphNode", R"({"id":"%1","team":true})", "!data did not match any variant of untagged enum NodeTeam"},
      {"GraphNode", R"({"id":"%1","team":{"members":-1}})", "!data did not match any variant of untagged enum NodeTeam"},
      {"GraphNode", R"({"id":"%1","team":{"members":"3"}})", "!data did not match any variant of untagged enum NodeTeam"},
      {"GraphNode", R"({"id":"%1","team":{"run":"r1","run":"r2"}})",
       "!data did not match any variant of untagged enum NodeTeam"},
      {"GraphNode", R"({"id":"%1","team":{"run":"r1"})", "!EOF while parsing an object"},
      {"GraphNode", "[]", "!invalid length 0, expected struct GraphNode with 26 elements"},
      {"GraphEdge", R"({"from":"%1","to":"%2"})", R"({"kind":""})"},
      {"GraphEdge", R"({"from":"%1"})", "!missing field `to`"},
      {"GraphEdge", R"(["%1"])", "!invalid length 1, expected struct GraphEdge with 3 elements"},
      {"Graph", R"({"v":1,"seq":9})", R"({"session":"","nodes":[],"edges":[]})"},
      {"GraphSummary", R"({"session":"main"})", R"({"nodes":0,"edges":0,"working":0,"waiting":0})"},
      {"GraphSummary", R"({"session":"main","working":-1})", "!invalid value: integer `-1`, expected u32"},
      {"GraphStateMap", R"({"a":{"n":[1,2.5]},"a":{"m":[3,4]}})", R"({"a":{"m":[3.0,4.0]}})"},
      {"GraphStateMap", R"({"a":{"n":[1]}})", "!invalid length 1, expected a tuple of size 2"},
      {"GraphStateMap", R"({"a":{"n":[1,2,3]}})", "!trailing characters"},
      {"GraphStateMap", R"({"a":{"n":5}})", "!invalid type: integer `5`, expected a tuple of size 2"},
      {"GraphStateMap", "[]", "!invalid type: sequence, expected a map"},
  });
  // This case stands outside the table because JSON has no way to write infinity, so the decoded
  // value must be looked at directly. 1e300 is finite as a double; it comes out infinite since the
  // stored type is narrower. Such a number is accepted, not refused, and code that uses these
  // positions may therefore meet an infinity.
  auto s = varlith::core::graph::decode_graph_state_map(R"({"a":{"n":[1e300,-1e300]}})");
  // Stops the test before *s is read when decoding failed.
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::isinf((*s)["a"]["n"][0]));
  // The sign survives the narrowing, so -1e300 ends up below zero instead of as a positive
  // infinity.
  EXPECT_LT((*s)["a"]["n"][1], 0);
}

// Version has no required field, so an answer that leaves out whole features still reads, with
// null for os, upload and upgrade. Keys must match in full: worktree is ignored beside worktrees.
// A part that is present fills its own gaps, so an upgrade with only latest and available has
// false for can and running and an empty why.
TEST(Records, VersionGitFeeds) {
  // Positions are pinned by the array rows: in a GitDiff, ["a","","modified",3,1] gives 3
  // additions and 1 deletion, and binary keeps its default. A nested record obeys its own rules,
  // so an empty array among the files of a GitStatus fails for want of a path. Only one value may
  // stand in a body, which is why "{} {}" is an error although each half would read alone. Error
  // messages use the declared name, so GitError reports "struct E".
  checkAll({
      {"Version", "{}", R"({"mux":"","persistent":false,"close":0,"chatAgents":[],"os":null,"upload":null,"upgrade":null})"},
      {"Version", "[]", R"({"mux":"","adoptBrief":0})"},
      {"Version", R"({"docs":5,"whatsNew":{"a":[{"b":[]}]}})", R"({"docs":5})"},
      {"Version", R"({"worktree":2,"worktrees":2})", R"({"worktrees":2})"},
      {"Version", R"({"upload":null,"upgrade":null,"os":null})", R"({"upload":null,"upgrade":null,"os":null})"},
      {"Version", R"({"chatAgents":null})", "!invalid type: null, expected a sequence"},
      {"Version", R"({"version":null})", "!invalid type: null, expected a string"},
      {"Version", R"({"ptys":-1})", "!invalid value: integer `-1`, expected u32"},
      {"Version", R"({"ptys":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {"Version", R"({"ptys":4294967295})", R"({"ptys":4294967295})"},
      {"Version", R"({"upgrade":{"latest":"1.2.3","available":true}})",
       R"({"upgrade":{"latest":"1.2.3","available":true,"can":false,"running":false,"why":""}})"},
      {"Version", R"({"upload":{"max":104857600}})", R"({"upload":{"max":104857600,"days":0,"paste":false}})"},
      {"Version", R"("x")", "!invalid type: string \"x\", expected struct Version"},
      {"Version", "null", "!invalid type: null, expected struct Version"},
      {"Version", "5", "!invalid type: integer `5`, expected struct Version"},
      {"GitStatus", "{}", R"({"root":"","detached":false,"ahead":0,"files":[]})"},
      {"GitStatus", R"(["/r","/r/x","main"])", R"({"root":"/r","cwd":"/r/x","branch":"main","head":""})"},
      {"GitStatus", R"({"ahead":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {"GitStatus", R"({"files":[{"path":"a","staged":"M"}]})", R"({"files":[{"path":"a","staged":"M","unstaged":""}]})"},
      {"GitStatus", R"({"files":[[]]})", "!invalid length 0, expected struct StatusFile with 6 elements"},
      {"GitDiff", R"({"cwd":"/x","files":[["a","","modified",3,1]]})",
       R"({"files":[{"path":"a","additions":3,"deletions":1,"binary":false}]})"},
      {"GitDiff", R"({"files":null})", "!invalid type: null, expected a sequence"},
      {"DiffFile", R"({"path":"a","additions":-1})", "!invalid value: integer `-1`, expected u32"},
      {"git::Hunk", R"({"header":"@@","oldStart":1,"oldLines":2,"newStart":1,"newLines":3,"lines":[]})",
       R"({"header":"@@","lines":[]})"},
      {"DiffLine", R"({"kind":"del","old":3,"new":null})", R"({"old":3,"new":null})"},
      {"DiffLine", R"({"text":"x"})", "!missing field `kind`"},
      {"DiffLine", R"({"kind":"add","old":1.5})", "!invalid type: floating point `1.5`, expected u32"},
      {"GitError", R"({"error":"not in a git checkout","cwd":"/x"})", R"({"error":"not in a git checkout","cwd":"/x"})"},
      {"GitError", "5", "!invalid type: integer `5`, expected struct E"},
      {"PaneHistory", R"({"width":65536})", "!invalid value: integer `65536`, expected u16"},
      {"PaneHistory", R"({"historySize":-1})", "!invalid value: integer `-1`, expected usize"},
      {"PaneHistory", R"({"cursorX":1,"pane":"%1"})", R"({"pane":"%1","text":""})"},
      {"Nudge", "{}", R"({"minVersion":"","disable":[],"message":""})"},
      {"Feed", "{}", R"({"releases":[]})"},
      {"Feed", "{} {}", "!trailing characters"},
      {"Release", R"(["1.0","2026-01-01",["a","b"],"T"])", R"({"version":"1.0","changes":["a","b"],"title":"T","notes":""})"},
      {"Release", R"(["1.0","d","x"])", "!invalid type: string \"x\", expected a sequence"},
      {"Release", R"(["1","d",[],"t","n",6])", "!trailing characters"},
      {"Release", R"({"version":"1","version":"2"})", "!duplicate field `version`"},
      {"Release", R"({"url":"u","changes":["a"]})", R"({"changes":["a"],"date":""})"},
  });
}

}  // namespace

namespace {

// A Snapshot reads from nothing at all, but each message in it needs an id, and one message
// without it fails the whole snapshot. The input of a Block is free JSON: null, a string or a
// nested object comes back as it was. A block type that is not known, such as "fancy", is kept as
// text and is no error.
TEST(Records, ChatSnapshotsMessagesBlocks) {
  // A Snapshot has eleven places in its array form, so the row with twelve fitting values ends in
  // "trailing characters". The row with the numbers 1 to 12 is also too long, but fails earlier,
  // on the type of its first value. For chat::Hunk only the list itself may be null; a null inside
  // the list, or a 5 in its place, is still refused.
  checkAll({
      {"Snapshot", "{}", R"({"pane":"","messages":[],"hasMore":false,"since":null,"before":null,"turn":null})"},
      {"Snapshot", "[]", R"({"pane":"","messages":[],"turn":null})"},
      {"Snapshot", R"(["%1","claude","s1"])", R"({"pane":"%1","agent":"claude","sessionId":"s1","unavailable":""})"},
      {"Snapshot", R"({"before":null,"subagent":"a1","movedTo":"%2"})", R"({"before":null,"movedTo":"%2","unavailable":""})"},
      {"Snapshot", R"({"pane":null})", "!invalid type: null, expected a string"},
      {"Snapshot", R"({"hasMore":null})", "!invalid type: null, expected a boolean"},
      {"Snapshot", R"({"messages":null})", "!invalid type: null, expected a sequence"},
      {"Snapshot", R"({"since":1.5})", "!invalid type: floating point `1.5`, expected i64"},
      {"Snapshot", R"({"since":-3})", R"({"since":-3})"},
      {"Snapshot", R"({"pane":"a","pane":"b"})", "!duplicate field `pane`"},
      {"Snapshot", R"([1,2,3,4,5,6,7,8,9,10,11,12])", "!invalid type: integer `1`, expected a string"},
      {"Snapshot", R"(["","","","","",null,"",[],false,null,null,0])", "!trailing characters"},
      {"Snapshot", R"({"messages":[{"role":"user"}]})", "!missing field `id`"},
      {"Message", R"({"id":"m"})",
       R"({"id":"m","role":"","agent":"","blocks":[],"turn":null,"ts":null,"parentId":null,"subagent":null,"error":false,"offset":0})"},
      {"Message", R"(["m"])", R"({"id":"m","offset":0})"},
      {"Message", "[]", "!invalid length 0, expected struct Message with 10 elements"},
      {"Message", R"({"id":"m","offset":null})", "!invalid type: null, expected i64"},
      {"Message", R"({"id":"m","ts":null,"subagent":{"id":"x","type":"explore"}})",
       R"({"ts":null,"subagent":{"type":"explore","description":""}})"},
      {"Block", R"({"type":"fancy"})", R"({"type":"fancy","input":null,"hunks":[],"size":0})"},
      {"Block", "[]", "!invalid length 0, expected struct Block with 12 elements"},
      {"Block", R"({"type":"t","size":-1})", "!invalid value: integer `-1`, expected u64"},
      {"Block", R"({"type":"t","input":null})", R"({"input":null})"},
      {"Block", R"({"type":"t","input":{"cmd":["ls","-l"],"n":1.5}})", R"({"input":{"cmd":["ls","-l"],"n":1.5}})"},
      {"Block", R"({"type":"t","input":"x"})", R"({"input":"x"})"},
      {"Block", R"({"type":"diff","hunks":[{"oldStart":1,"newStart":2,"oldLines":3,"newLines":4,"lines":["-a","+b"]}]})",
       R"({"hunks":[{"oldStart":1,"newStart":2,"lines":["-a","+b"]}]})"},
      // A hunk without lines comes as null from the agent: no lines.
      {"chat::Hunk", R"({"oldStart":1,"lines":null})", R"({"oldStart":1,"lines":[]})"},
      {"chat::Hunk", R"({"lines":[null]})", "!invalid type: null, expected a string"},
      {"chat::Hunk", R"({"lines":5})", "!invalid type: integer `5`, expected a sequence"},
      {"Turn", "{}", R"({"id":"","state":"","at":0,"durationMs":null})"},
      {"Subagent", "{}", R"({"type":"","description":""})"},
  });
}

// The two ghost counts come out as null when they are absent, while the plain counters come out as
// 0. A PtysAnswer may carry an error text and no parts. Health picks ptys from a larger body and
// reads the same from null as from an absent key.
TEST(Records, PtysGhostsHealth) {
  // The row [false,1,[],null] pins the array order of CleanAnswer, with freed in second place,
  // before the list. The object row gives the keys in another order and reads as well, since keys
  // are matched by name. An outcome without left gets an empty list. One bad pid, 2.5, fails the
  // GhostList around it.
  checkAll({
      {"Ptys", "{}", R"({"max":0,"used":0,"approx":false,"full":false,"level":"","ghosts":null,"ghostShells":null,"ghostsAt":0})"},
      {"Ptys", "[]", R"({"max":0,"ghosts":null})"},
      {"Ptys", R"({"max":4096,"used":12,"ghosts":null})", R"({"max":4096,"used":12,"ghosts":null})"},
      {"Ptys", R"({"max":null})", "!invalid type: null, expected u32"},
      {"Ptys", "[4096,12]", R"({"max":4096,"used":12,"approx":false})"},
      {"Ptys", R"({"max":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {"Ptys", R"({"ghostsAt":1.5})", "!invalid type: floating point `1.5`, expected i64"},
      {"Ptys", R"({"ghostsAt":-1})", R"({"ghostsAt":-1})"},
      {"PtysAnswer", R"({"supported":true,"ghosts":null,"error":"scan failed"})",
       R"({"supported":true,"ptys":null,"ghosts":null,"error":"scan failed"})"},
      {"Health", R"({"at":1,"memory":{"a":1},"procs":[1],"level":"ok","ptys":{"max":10}})", R"({"ptys":{"max":10}})"},
      {"Health", R"({"ptys":null})", R"({"ptys":null})"},
      {"Health", "{}", R"({"ptys":null})"},
      {"CleanAnswer", "[false,1,[],null]", R"({"dryRun":false,"freed":1,"ttys":[],"after":null})"},
      {"CleanAnswer", R"({"dryRun":true,"ttys":[{"tty":"pts/3","state":"somehow","pids":[5]}],"freed":0})",
       R"({"dryRun":true,"ttys":[{"tty":"pts/3","state":"somehow","pids":[5],"left":[]}]})"},
      {"GhostList", R"({"ttys":[{"tty":"pts/1","pids":[1,2.5]}]})", "!invalid type: floating point `2.5`, expected i64"},
      {"GhostList", R"({"shells":-1})", "!invalid value: integer `-1`, expected u32"},
      {"GhostList", R"({"ttys":null})", "!invalid type: null, expected a sequence"},
  });
}

// A TokenResponse with only an error still decodes, with empty tokens and 0 for expires_in, so a
// successful read does not mean that a token was given. The signs differ between the two records:
// expires_in takes -5 in TokenResponse, but DeviceStart holds it unsigned, requires it and refuses
// -5.
TEST(Records, SignInAndMachines) {
  // The length in an error is the place where the read stopped, not the size of the array. For
  // DeviceStart, ["a","b","c"] has three values, the fourth place is filled by default, and the
  // read stops at the required fifth with "invalid length 4". Five values are enough and leave
  // interval at 0. In a Machine, agents of a session is an object of counts by state, and giving
  // only working leaves the other counts at 0.
  checkAll({
      {"TokenResponse", R"({"error":"authorization_pending"})",
       R"({"access_token":"","refresh_token":"","expires_in":0,"error":"authorization_pending"})"},
      {"TokenResponse", R"({"access_token":"a","refresh_token":"r","expires_in":300,"token_type":"Bearer","scope":"x"})",
       R"({"access_token":"a","refresh_token":"r","expires_in":300})"},
      {"TokenResponse", "[]", R"({"access_token":"","expires_in":0})"},
      {"TokenResponse", R"({"expires_in":-5})", R"({"expires_in":-5})"},
      {"TokenResponse", R"({"expires_in":"5"})", "!invalid type: string \"5\", expected i64"},
      {"DeviceStart", R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600})",
       R"({"verification_uri_complete":"","interval":0,"expires_in":600})"},
      {"DeviceStart", R"({"device_code":"d","user_code":"u","verification_uri":"v"})", "!missing field `expires_in`"},
      {"DeviceStart", R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-5})",
       "!invalid value: integer `-5`, expected u64"},
      {"DeviceStart", R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":6,"interval":null})",
       "!invalid type: null, expected u64"},
      {"DeviceStart", R"(["a","b","c"])", "!invalid length 4, expected struct DeviceStart with 6 elements"},
      {"DeviceStart", R"(["a","b","c","d",5])", R"({"device_code":"a","expires_in":5,"interval":0})"},
      {"DeviceStart", R"(["a","b","c","d",5,2])", R"({"interval":2})"},
      {"Machine", R"({"slug":"m"})",
       R"({"slug":"m","name":"","online":false,"seen":0,"sessions":[],"status":{"state":"","reason":"","tunnel":""},"os":null,"level":"","metrics":null,"usage":null})"},
      {"Machine", R"([{"slug":"a"},{"name":"b"}])", "!missing field `slug`", true},
      {"Machine", "[]", "!invalid length 0, expected struct Machine with 12 elements"},
      {"Machine", R"(["m"])", R"({"slug":"m"})"},
      {"Machine", R"({"slug":"m","metrics":{}})",
       R"({"metrics":{"latest":{"at":0,"memUsed":null},"series":[],"window":0}})"},
      {"Machine", R"({"slug":"m","os":"linux"})", R"({"os":"linux"})"},
      {"Machine", R"({"slug":"m","status":"up"})", "!invalid type: string \"up\", expected struct MachineStatus"},
      {"Machine", R"({"slug":"m","online":"yes"})", "!invalid type: string \"yes\", expected a boolean"},
      {"Machine", R"({"slug":"m","level":"ok","level":"warn"})", "!duplicate field `level`"},
      {"Machine", R"({"slug":"m","sessions":[{"name":"s","windows":4294967296}]})",
       "!invalid value: integer `4294967296`, expected u32"},
      {"Machine", R"({"slug":"m","sessions":[{"name":"s","agents":{"working":2}}]})",
       R"({"sessions":[{"name":"s","agents":{"working":2,"waiting":0,"idle":0,"done":0,"error":0}}]})"},
      {"Machine", R"({"slug":"m","usage":{"levels":[80]}})", R"({"usage":{"levels":[80.0]}})"},
      {"MetricsPoint", R"({"memPct":5})", "!missing field `at`"},
      {"MetricsPoint", R"({"at":1,"memPct":null})", R"({"at":1,"memPct":null})"},
      {"MetricsLatest", R"({"kelmProcs":-1})", "!invalid value: integer `-1`, expected u32"},
      {"MetricsLatest", R"({"kelmProcs":3})", R"({"kelmProcs":3})"},
  });
}

// WorkerChanges and each of its members need an id of their own. The told map of Adopted takes
// string values only, and null for it stays null instead of turning into an empty map. Asked can
// be read from an empty array, but a window given as "1" or 1.5 is refused, as text and fractions
// are not turned into integers.
TEST(Records, OrchestrationAndSmallAnswers) {
  // The answers that wrap a single value differ in what they demand. ChatBlockAnswer, RunAnswer,
  // DocAnswer and Location fail when their key is absent, while TokenAnswer reads "[]" as an empty
  // token but refuses a null one. The pasteError of an Uploaded is null unless a text was given. A
  // Frame needs its event; its data may be whatever JSON the sender chose, and comes out as null
  // when absent.
  checkAll({
      {"WorkerChanges", R"({"id":"%1"})", R"({"id":"%1","name":"","done":false,"members":[],"truncated":false})"},
      {"WorkerChanges", "{}", "!missing field `id`"},
      {"WorkerChanges", R"(["%1"])", R"({"id":"%1"})"},
      {"WorkerChanges", "[]", "!invalid length 0, expected struct WorkerChanges with 15 elements"},
      {"WorkerChanges", R"({"id":"%1","baseKind":"git","snapshot":{"a":1},"run":"r"})", R"({"id":"%1"})"},
      {"WorkerChanges", R"({"id":"%1","members":[{"id":"%2","stat":"1 file"},{"id":"%3","dirty":true,"state":"x"}]})",
       R"({"members":[{"id":"%2","stat":"1 file","dirty":false},{"id":"%3","stat":"","dirty":true}]})"},
      {"WorkerChanges", R"({"id":"%1","members":[{"name":"n"}]})", "!missing field `id`"},
      {"WorkerChanges", R"({"id":"%1","summary":null})", "!invalid type: null, expected a string"},
      {"WorkerChanges", R"({"id":"%1","diff":"a","diff":"b"})", "!duplicate field `diff`"},
      {"Trees", R"({"trees":[{"id":"t","missing":true}]})", R"({"trees":[{"id":"t","missing":true,"asker":""}]})"},
      {"Asked", "[]", R"({"tree":"","window":0,"reused":false})"},
      {"Asked", R"({"window":1.5})", "!invalid type: floating point `1.5`, expected i64"},
      {"Asked", R"({"window":"1"})", "!invalid type: string \"1\", expected i64"},
      {"Asked", R"({"stage":"a","stage":"b"})", "!duplicate field `stage`"},
      {"Adopted", R"({"ok":true,"run":"r","parent":"%1","child":"%2","name":"w","about":"","told":null})",
       R"({"run":"r","name":"w","told":null,"members":[]})"},
      {"Adopted", R"({"told":{"%1":"a","%2":"b"},"members":["%3","%2"]})",
       R"({"told":{"%1":"a","%2":"b"},"members":["%3","%2"]})"},
      {"Adopted", R"({"told":{"%1":5}})", "!invalid type: integer `5`, expected a string"},
      {"Adopted", R"({"members":null})", "!invalid type: null, expected a sequence"},
      {"UpgradeStatus", "{}", R"({"id":"","rolledBack":false,"hooksUpdated":[],"retryAfter":0})"},
      {"UpgradeStatus", R"({"error":"too many","retryAfter":42})", R"({"error":"too many","retryAfter":42})"},
      {"UpgradeStatus", R"({"state":"downloading","channel":"x","log":["a"]})", R"({"state":"downloading"})"},
      {"UpgradeStatus", R"({"hooksUpdated":null})", "!invalid type: null, expected a sequence"},
      {"UpgradeStatus", R"({"retryAfter":2.5})", "!invalid type: floating point `2.5`, expected u64"},
      {"UpgradeStatus", R"(["i","s","f"])", R"({"id":"i","state":"s","from":"f","to":""})"},
      {"Tunnel", R"({"state":"down","downSince":5})", R"({"state":"down","url":""})"},
      {"Uploaded", R"({"path":"/p"})", R"({"path":"/p","name":"","size":0,"pasted":false,"pasteError":null})"},
      {"Uploaded", R"({"path":"/p","pasted":false,"pasteError":"no pane"})", R"({"pasteError":"no pane"})"},
      {"Uploaded", "{}", "!missing field `path`"},
      {"Uploaded", "[]", "!invalid length 0, expected struct Uploaded with 6 elements"},
      {"ChatBlockAnswer", "{}", "!missing field `block`"},
      {"ChatBlockAnswer", "[]", "!invalid length 0, expected struct B with 1 element"},
      {"RunAnswer", "{}", "!missing field `run`"},
      {"DocAnswer", "{}", "!missing field `doc`"},
      {"Location", "{}", "!missing field `location`"},
      {"Location", "[]", "!invalid length 0, expected struct Location with 1 element"},
      {"AskStage", R"({"pane":"%1","stage":"asked"})", R"({"stage":"asked","error":""})"},
      {"TokenAnswer", R"({"token":null})", "!invalid type: null, expected a string"},
      {"TokenAnswer", "[]", R"({"token":""})"},
      {"UploadLimit", R"({"max":null})", "!invalid type: null, expected u64"},
      {"ErrorAnswer", "5", "!invalid type: integer `5`, expected struct E"},
      {"Frame", R"({"event":"msg","id":3})", R"({"event":"msg","data":null})"},
      {"Frame", R"(["msg",{"a":[1]}])", R"({"event":"msg","data":{"a":[1]}})"},
      {"Frame", R"({"data":1})", "!missing field `event`"},
  });
}

}  // namespace
