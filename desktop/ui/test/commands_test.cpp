// The drivers' command table: a line's words and the text after them, the
// command picked by word, argument count and condition, and what a line no
// command takes or a command that throws is answered with.
#include "desktop/ui/test/commands.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace ui::test {
namespace {

// Words split at blanks, arguments are numbered from 0 after the command's name, and the text
// functions hand back the original characters untouched, trailing blanks included.
TEST(CommandLine, WordsAndTheTextAfterThem) {
  CommandLine l("  drop 1100  100 [\"/a b\"]  ");
  EXPECT_EQ(l.name(), "drop");
  // Quotes do not group: the bracketed part splits at its blank into two words, which with 1100
  // and 100 makes four.
  EXPECT_EQ(l.arg_count(), 4u);
  EXPECT_EQ(l.arg(1), "100");
  // A place past the last argument reads as empty.
  EXPECT_EQ(l.arg(9), "");
  // By place, not by text: "100" is found after the first number, not in it.
  EXPECT_EQ(l.after_word(2), "[\"/a b\"]  ");
  // Just one separating blank is dropped, so the second of the two after 1100 stays in the text.
  EXPECT_EQ(l.after_word(1), " 100 [\"/a b\"]  ");
  EXPECT_EQ(l.from_word(3), "[\"/a b\"]  ");
  EXPECT_EQ(l.rest(), "1100  100 [\"/a b\"]  ");
  EXPECT_EQ(CommandLine("type").after_word(0), "");
  EXPECT_EQ(CommandLine("type  two  blanks").after_word(0), " two  blanks");
  EXPECT_TRUE(CommandLine(" \t ").empty());
  // Words that come already split are kept as given: the empty one counts, and "x y" stays one
  // argument.
  CommandLine argv(std::vector<std::string>{"call", "", "x y"});
  EXPECT_EQ(argv.arg_count(), 2u);
  EXPECT_EQ(argv.arg(1), "x y");
}

TEST(CommandTable, PicksByWordCountAndCondition) {
  std::string ran;
  CommandTable t;
  // The handler copies the name, because the parameter is gone by the time the table calls it.
  auto mark = [&](std::string what) {
    return [&ran, what](const CommandLine&) {
      ran = what;
      return std::string();
    };
  };
  // Two entries share the word and the argument count decides: "click a 2" has two, "click a" has
  // one, and a bare "click" fits neither.
  t.add("click", "ID COUNT", 2, 2, mark("count"));
  t.add("click", "ID", 1, 1, mark("one"));
  // "row pane" has the right count but fails the condition, so it is answered like an unknown
  // word.
  t.add({"row", "window|agent", 1, 1, mark("row"), [](const CommandLine& l) { return l.arg(0) == "window"; }});
  t.add("bad", "", 0, kAnyCount, [](const CommandLine&) -> std::string { throw std::invalid_argument("stoi"); });
  struct Case {
    const char* line;
    const char* error;
    const char* ran;
  } cases[] = {
      {"click a 2", "", "count"}, {"click a", "", "one"},          {"click", "unknown command click", ""},
      {"row window", "", "row"},  {"row pane", "unknown command row", ""}, {"nosuch", "unknown command nosuch", ""},
  };
  for (auto& c : cases) {
    // Cleared for each case, so a name left by the one before cannot pass for a handler that ran.
    ran.clear();
    EXPECT_EQ(t.run(CommandLine(c.line)), c.error) << c.line;
    EXPECT_EQ(ran, c.ran) << c.line;
  }
  // Without a failed handler the exception leaves run; once one is set, its text becomes the
  // answer.
  EXPECT_THROW(t.run(CommandLine("bad")), std::invalid_argument);
  t.failed = [](const std::exception& x) { return std::string("bad argument: ") + x.what(); };
  EXPECT_EQ(t.run(CommandLine("bad")), "bad argument: stoi");
  // Help keeps the order of adding, and an empty usage leaves the word alone with no blank after
  // it.
  EXPECT_EQ(t.help(), (std::vector<std::string>{"click ID COUNT", "click ID", "row window|agent", "bad"}));
  EXPECT_EQ(help_json({"a \"b\"", "c\\d\te"}), R"({"help":["a \"b\"","c\\d\u0009e"]})");
}

TEST(CommandTable, AProgramsOperationsAnswerTheirExitStatus) {
  BasicCommandTable<int> ops;
  // With int results there is no error text, so unknown supplies the status: "theme" without its
  // ID gives 2.
  ops.unknown = [](const CommandLine&) { return 2; };
  ops.add("theme", "ID", 1, 1, [](const CommandLine& l) { return l.arg(0) == "dark" ? 0 : 1; });
  EXPECT_EQ(ops.run(CommandLine(std::vector<std::string>{"theme", "dark"})), 0);
  EXPECT_EQ(ops.run(CommandLine(std::vector<std::string>{"theme"})), 2);
  // Blank lines never reach the callback, and the line that returns false is still seen before
  // reading stops.
  std::istringstream in("one\n\n  \nquit\nnever\n");
  std::vector<std::string> seen;
  for_each_command(in, [&](const CommandLine& l) {
    seen.push_back(l.name());
    return l.name() != "quit";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "quit"}));
}

}  // namespace
}  // namespace ui::test
