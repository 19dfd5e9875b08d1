// kelm's project answers: the three outcomes, the record rules over a value
// tree, and the lines a failed run leaves.
#include <gtest/gtest.h>

#include "desktop/core/state/project.hpp"

namespace {

using namespace varlith::core;
using namespace varlith::core::state::project;

// Gives a readable mismatch instead of an exception when the answer is not a Failed; the fallback
// text matches no case below.
template <class T>
std::string failed(const ProjectAnswer<T>& a) {
  auto* f = std::get_if<Failed>(&a);
  return f ? f->text : "(not failed)";
}

TEST(ProjectAnswers, OutcomesByWhatStandardOutputHolds) {
  // Exit code 1 does not spoil an answer whose ok is true, the largest unsigned 64-bit number
  // fits, and "File" is another key than "file".
  auto done = read_saved_answer(R"({"ok":true,"file":"/p/x.varlith","bytes":18446744073709551615,"File":"no"})", "", 1);
  ASSERT_TRUE(std::holds_alternative<Saved>(done));
  EXPECT_EQ(std::get<Saved>(done).file, "/p/x.varlith");
  EXPECT_EQ(std::get<Saved>(done).bytes, 18446744073709551615u);
  // An empty array is the positional form with no fields given, so it equals a default Saved.
  EXPECT_EQ(std::get<Saved>(read_saved_answer("[]", "", 0)), Saved{});
  EXPECT_TRUE(std::holds_alternative<Saved>(read_saved_answer(R"({"ok":"no"})", "", 0)));
  // Blank lines after the object do not make the output unparsable, unlike the second object in a
  // case below.
  EXPECT_TRUE(std::holds_alternative<Saved>(read_saved_answer("{}\n\n", "", 0)));

  auto missing = read_opened_answer(
      R"({"ok":false,"error":"folders not on this machine","missing":[{"dir":"/w","members":["a","b"]}]})", "", 3);
  ASSERT_TRUE(std::holds_alternative<FoldersMissing>(missing));
  EXPECT_EQ(std::get<FoldersMissing>(missing).missing, (std::vector<Missing>{{"/w", {"a", "b"}}}));

  struct Case {
    std::string out, err;
    std::optional<std::int32_t> exit;
    std::string text;
  };
  // The rows go from refusals without a usable error text, through an unusable missing list beside
  // a usable error, to answers that do not decode. They end with output that is not JSON, where
  // standard error comes before standard output and the exit code is the last resort.
  const Case cases[] = {
      {R"({"ok":false})", "", 1, "kelm did not say why"},
      {R"({"ok":false,"error":""})", "", 1, "kelm did not say why"},
      {R"({"ok":false,"error":5})", "", 1, "kelm did not say why"},
      {R"({"ok":false,"error":"no run","missing":[]})", "", 1, "no run"},
      {R"({"ok":false,"error":"no run","missing":"x"})", "", 1, "no run"},
      {R"({"ok":false,"error":"no run","missing":[5]})", "", 0, "no run"},
      {R"({"bytes":-1})", "", 0, "kelm's answer did not read: invalid value: integer `-1`, expected u64"},
      {R"({"bytes":10.0})", "", 0, "kelm's answer did not read: invalid type: floating point `10.0`, expected u64"},
      {R"("text")", "", 0, "kelm's answer did not read: invalid type: string \"text\", expected struct Saved"},
      {R"({} {})", "", 0, "{} {}"},
      {"", "\n  \n  boom  \nlater", 1, "boom"},
      {"not json\n", "", 1, "not json"},
      {"", " \n", 2, "kelm stopped with 2 and said nothing"},
      {"", "", std::nullopt, "kelm stopped and said nothing"},
  };
  for (auto& c : cases) EXPECT_EQ(failed(read_saved_answer(c.out, c.err, c.exit)), c.text) << c.out << c.err;
}

TEST(ProjectAnswers, RecordRules) {
  // Dereferences the parse result directly, so the text given must be valid JSON.
  auto v = [](std::string_view t) { return *json::parse<json::Value>(t); };
  EXPECT_EQ(saved_from_value(v(R"({"members":[["n","r","a"]]})"))->members[0].agent, "a");
  // Elements are decoded before the length is compared, so the wrong type of the first one is
  // reported; the next check has 13 good elements and reaches the length error.
  EXPECT_EQ(saved_from_value(v(R"({"members":[[1,2,3,4,5,6,7,8,9,10,11,12,13,14]]})")).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(saved_from_value(v(R"({"members":[["","","","","","","","","","",false,false,"",0]]})")).error().message,
            "invalid length 14, expected fewer elements in array");
  EXPECT_EQ(saved_from_value(v(R"({"members":[{"live":"true"}]})")).error().message,
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(shown_from_value(v(R"({"manifest":{"version":4294967296}})")).error().message,
            "invalid value: integer `4294967296`, expected u32");
  // A two-element array sets format and version and leaves the rest of the manifest at its
  // defaults.
  EXPECT_EQ(shown_from_value(v(R"({"manifest":[" f",1]})"))->manifest.version, 1u);
  // Not even an empty array will do for a ShownMember, whose flattened Member leaves it no
  // positional form.
  EXPECT_EQ(shown_from_value(v(R"({"members":[[]]})")).error().message,
            "invalid type: sequence, expected struct ShownMember");
  EXPECT_EQ(shown_from_value(v(R"({"members":[{"dirNow":5}]})")).error().message,
            "invalid type: integer `5`, expected a string");
  // name passes through to the inner Member, open stays in the row, and pane and about belong to
  // neither and are dropped.
  auto row = shown_from_value(v(R"({"members":[{"name":"w1","open":"new","pane":"%1","about":"x"}]})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->members[0].member.name, "w1");
  EXPECT_EQ(row->members[0].open, "new");
  // An absent list is an empty one, whichever way it was written.
  EXPECT_TRUE(missing_from_value(v(R"({"members":null})"))->members.empty());
  auto shown = read_shown_answer(R"({"manifest":{"label":"login"},"members":null,"missing":null,"ok":true})", "", 0);
  auto* none = std::get_if<Shown>(&shown);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->manifest.label, "login");
  EXPECT_TRUE(none->missing.empty());
  EXPECT_TRUE(saved_from_value(v(R"({"members":null,"refs":null})"))->refs.empty());
  auto opened = opened_from_value(v(R"({"members":[{"conversation":"new","conv":"c1"}],"installed":["/a"]})"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->members[0].conversation, "new");
  EXPECT_EQ(opened->members[0].conv, "c1");
  // A repeated key counts with its later value.
  EXPECT_EQ(std::get<Saved>(read_saved_answer(R"({"run":"a","run":"b"})", "", 0)).run, "b");
  // The written row starts with the Member's keys, not with open; nine characters cover {"name":"
  // exactly.
  EXPECT_EQ(json::to_json(row->members[0]).substr(0, 9), R"({"name":")");
}

TEST(ProjectAnswers, FirstTextLine) {
  // Lines of mere white space are passed over, and the result loses the em space before word as
  // well as the no-break space and carriage return after it.
  EXPECT_EQ(first_text_line("\r\n\t \n\xE2\x80\x83 word\xC2\xA0\r\nnext"), "word");
  EXPECT_EQ(first_text_line("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(first_text_line(" \n\r\n\v"));
  EXPECT_FALSE(first_text_line(""));
}

}  // namespace
