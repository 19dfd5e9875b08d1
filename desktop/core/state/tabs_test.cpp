// tabs.json and window.json: the readers' acceptances and texts, the
// canonical writer, the safe save, and pruning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/app/testkit/home.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/state/tabs.hpp"

namespace {

using namespace varlith::core;
using namespace varlith::core::state;
namespace fs = std::filesystem;

// A text that is wrongly accepted yields "" after a non-fatal failure, so a caller that compares
// the result with an expected message fails as well and shows which text it was. No added kinds
// are passed, so just the file's own eight are known here.
std::string err_of(std::string_view text) {
  auto r = parse_saved_tabs(text);
  EXPECT_FALSE(r) << text;
  return r ? "" : r.error().text();
}

// A refused text is reported and gives an empty SavedTabs. The check is not fatal, so a caller
// that indexes into `tabs` has to assert the size first.
SavedTabs ok_of(std::string_view text) {
  auto r = parse_saved_tabs(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : SavedTabs{};
}

// Calls the writer directly, without the step in saved_tabs_file_text that leaves tabs out. One
// tab that cannot be written therefore fails the check instead of vanishing from the output.
std::string canonical(const SavedTabs& s) {
  std::string out;
  JsonWriter w(out);
  EXPECT_TRUE(saved_tabs_to_json(w, s));
  return out;
}

// One file mixes the spellings the reader takes: a tab as an object or as an array with the kind
// first, `kind` after other members, a target as a string, object or array, and unknown members at
// several depths.
TEST(SavedTabsRead, TabFormsAccepted) {
  auto s = ok_of(R"({"tabs":[
      {"kind":"settings","extra":1},
      ["shortcuts"],
      ["graph","local","main"],
      {"session":"s","target":{"remote":["m1","Box"]},"kind":"graph","window":null},
      {"kind":"doc","target":{"local":{}}},
      {"kind":"vault","root":"/v"},
      {"kind":"term","root":{"split":{"row":true,"sizes":[1,0.5,7],"kids":[
          {"leaf":{"target":"local","session":"a","other":[1]}},
          {"leaf":["local","b",true]}]}}}],
    "note":{"a":[1,2]},"active":3})");
  // Fatal, because the checks below index up to position 6.
  ASSERT_EQ(s.tabs.size(), 7u);
  // The unknown member "extra" is dropped for a kind of the file's own, so the tab equals one made
  // from the bare record.
  EXPECT_EQ(s.tabs[0], saved_tab(tab::Settings{}));
  EXPECT_EQ(s.tabs[1], saved_tab(tab::Shortcuts{}));
  auto g = *saved_tab_as<tab::Graph>(s.tabs[2]);
  EXPECT_EQ(g.session, "main");
  // The array form gave just two of the graph's three elements. A missing window reads as none,
  // while a missing session fails, as the ["graph","local"] case in ErrorTexts shows.
  EXPECT_FALSE(g.window);
  auto g2 = *saved_tab_as<tab::Graph>(s.tabs[3]);
  EXPECT_EQ(g2.target, SavedTarget(RemoteTarget{"m1", "Box"}));
  // A doc tab without a scope reads as the empty scope and is not an error.
  EXPECT_EQ(saved_tab_as<tab::Doc>(s.tabs[4])->scope, "");
  auto term = *saved_tab_as<tab::Term>(s.tabs[6]);
  auto& split = *term.root.split();
  // Three sizes stand beside two kids. The reader neither matches the counts nor normalises the
  // shares; it keeps the numbers as given.
  EXPECT_EQ(split.sizes, (std::vector<float>{1.0f, 0.5f, 7.0f}));
  EXPECT_FALSE(split.kids[0].leaf()->focused);
  EXPECT_TRUE(split.kids[1].leaf()->focused);
  EXPECT_EQ(s.active, 3u);
  // A null `active` is the same as none. The whole file may also be an array of the tabs and then
  // `active`, as the next check has it.
  EXPECT_FALSE(ok_of(R"({"tabs":[],"active":null})").active);
  EXPECT_EQ(ok_of(R"([[],1])").active, 1u);
}

// The full texts are compared, position included, so a change in wording or in the moment an error
// is raised breaks these cases.
TEST(SavedTabsRead, ErrorTexts) {
  struct Case {
    std::string text, err;
  };
  // The column tells when the reader noticed. An unknown kind is reported at the closing quote of
  // its name: in the first case "ghosts" fills columns 18 to 25, hence 25. A bad member inside a
  // tab is reported at the tab's closing bracket, because members are set aside until the whole
  // tab is read: the target "there" ends at column 40 and the error says 41.
  const Case cases[] = {
      {R"({"tabs":[{"kind":"ghosts"}]})",
       "unknown variant `ghosts`, expected one of `term`, `docs`, `metrics`, `graph`, `settings`, `shortcuts`, "
       "`vault`, `doc` at line 1 column 25"},
      {R"({"tabs":[{"kind":1}]})", "invalid type: integer `1`, expected variant identifier at line 1 column 18"},
      {R"({"tabs":[{"root":1}]})", "missing field `kind` at line 1 column 19"},
      {R"({"tabs":[[]]})", "missing field `kind` at line 1 column 11"},
      {R"({"tabs":[{"kind":"doc","kind":"doc"}]})", "duplicate field `kind` at line 1 column 29"},
      {R"({"tabs":[5]})", "invalid type: integer `5`, expected internally tagged enum SavedTab at line 1 column 10"},
      {R"({"tabs":[{"kind":"vault"}]})", "missing field `root` at line 1 column 25"},
      {R"({"tabs":[["graph","local"]]})",
       "invalid length 1, expected struct variant SavedTab::Graph with 3 elements at line 1 column 26"},
      {R"({"tabs":[["shortcuts",1]]})", "invalid length 1, expected 0 elements in sequence at line 1 column 24"},
      {R"({"tabs":[["docs","local",2]]})", "invalid length 2, expected 1 element in sequence at line 1 column 27"},
      {R"({"tabs":[{"kind":"docs","target":{}}]})",
       "invalid value: map, expected map with a single key at line 1 column 36"},
      {R"({"tabs":[{"kind":"docs","target":"remote"}]})",
       "invalid type: unit variant, expected struct variant at line 1 column 42"},
      {R"({"tabs":[{"kind":"docs","target":{"remote":"x"}}]})",
       "invalid type: string \"x\", expected struct variant at line 1 column 48"},
      {R"({"tabs":[{"kind":"docs","target":{"local":1}}]})",
       "invalid type: integer `1`, expected unit at line 1 column 45"},
      {R"({"tabs":[{"kind":"docs","target":"there"}]})",
       "unknown variant `there`, expected `local` or `remote` at line 1 column 41"},
      {R"({"tabs":[{"kind":"docs","target":[1]}]})", "invalid type: sequence, expected string or map at line 1 column 37"},
      {R"({"tabs":[{"kind":"term","root":{"tree":{}}}]})",
       "unknown variant `tree`, expected `leaf` or `split` at line 1 column 43"},
      {R"({"tabs":[{"kind":"term","root":{"leaf":{"target":"local"}}}]})",
       "missing field `session` at line 1 column 59"},
      {R"({"tabs":[{"kind":"term","root":{"split":{"row":true,"sizes":[null],"kids":[]}}}]})",
       "invalid type: null, expected f32 at line 1 column 79"},
      {R"({"tabs":[{"kind":"graph","target":"local","session":"s","window":1.5}]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 69"},
      {R"({"active":0})", "missing field `tabs` at line 1 column 12"},
      {R"({"tabs":[],"tabs":[]})", "duplicate field `tabs` at line 1 column 17"},
      {R"({"tabs":[],"active":-1})", "invalid value: integer `-1`, expected usize at line 1 column 22"},
      {R"([[]])", "invalid length 1, expected struct SavedTabs with 2 elements at line 1 column 4"},
      {R"([[],1,2])", "trailing characters at line 1 column 7"},
      {R"({"tabs":[]} x)", "trailing characters at line 1 column 13"},
  };
  for (auto& c : cases) EXPECT_EQ(err_of(c.text), c.err) << c.text;
}

// A kind a view added is kept as the file gives it, beside the file's own
// kinds; a kind nobody added still fails the whole file, and the error then
// names the added kinds too.
TEST(SavedTabsRead, AddedKindsAreKeptAsGiven) {
  // "settings" is also one of the file's own kinds. The name is put here to show that the file's
  // own record wins and that the error text does not list the name twice.
  const AddedKinds added{"example", "settings"};
  auto s = parse_saved_tabs(R"({"tabs":[
      {"n":[1,{"b":null}],"kind":"example","a":"x"},
      ["example"],
      {"kind":"settings","extra":1}],"active":0})",
                            added);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->tabs.size(), 3u);
  // Two members are left of the three in the text: `kind` is taken out even though it stood
  // between the others, and "n" and "a" keep their order.
  json::Object members = s->tabs[0].fields;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(s->tabs[0].kind, "example");
  EXPECT_EQ(members[0].first, "n");
  EXPECT_EQ(members[1], (json::Member{"a", json::Value{std::string("x")}}));
  // The array form of an added kind carries the name alone and gives a tab without members.
  EXPECT_EQ(s->tabs[1], (SavedTab{"example", {}}));
  // An added name of the file's own kinds reads as that kind's record.
  EXPECT_EQ(s->tabs[2], saved_tab(tab::Settings{}));

  struct Case {
    std::string text, err;
  };
  // Members of an added kind may be any JSON, but they are still checked. A repeated name is found
  // when the tab ends, at column 39, while broken syntax stops at the offending character, at
  // column 33.
  const Case cases[] = {
      {R"({"tabs":[{"kind":"ghosts"}]})",
       "unknown variant `ghosts`, expected one of `term`, `docs`, `metrics`, `graph`, `settings`, `shortcuts`, "
       "`vault`, `doc`, `example` at line 1 column 25"},
      {R"({"tabs":[{"kind":"example","a":1,"a":2}]})", "duplicate field `a` at line 1 column 39"},
      {R"({"tabs":[["example",1]]})", "invalid length 1, expected 0 elements in sequence at line 1 column 22"},
      {R"({"tabs":[{"kind":"example","a":[}]})", "expected value at line 1 column 33"},
  };
  for (auto& c : cases) {
    auto r = parse_saved_tabs(c.text, added);
    // Fatal, since there is no error to read from a result that succeeded.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.err) << c.text;
  }
  // Without the kind added, one such tab fails the file with the file's own
  // eight kinds named.
  EXPECT_EQ(err_of(R"({"tabs":[{"kind":"settings"},{"kind":"example"}]})"),
            "unknown variant `example`, expected one of `term`, `docs`, `metrics`, `graph`, `settings`, "
            "`shortcuts`, `vault`, `doc` at line 1 column 46");
}

TEST(SavedTabsRead, NestingBudgetCoversSetAsideTrees) {
  // Three levels per split ({"split":{…"kids":[…]}}): 41 splits fit under the
  // 128 levels with the file's own three, 42 do not.
  auto tree = [](int depth) {
    std::string t = R"({"leaf":{"target":"local","session":"s"}})";
    // Each pass wraps the tree so far as the sole kid of a new split. With the two levels of the
    // leaf and the three of the file, 40 splits come to 3 + 120 + 2 = 125 levels and 42 come to
    // 131.
    for (int k = 0; k < depth; ++k) t = R"({"split":{"row":true,"sizes":[1],"kids":[)" + t + "]}}";
    return R"({"tabs":[{"kind":"term","root":)" + t + "}]}";
  };
  EXPECT_TRUE(parse_saved_tabs(tree(40)));
  auto deep = parse_saved_tabs(tree(42));
  ASSERT_FALSE(deep);
  // Compares the bare message, because text() would add the line and column.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(SavedTabsWrite, NonCanonicalFileComesOutCanonical) {
  // Input that is valid but far from what the writer produces: array forms for the file, the split
  // and a leaf, `kind` after `root`, members in another order, and unknown members "zzz" and "x".
  auto s = ok_of(R"([[{"root":{"split":[false,[1,2],[{"leaf":{"session":"a","target":"local"}},
      {"leaf":[{"remote":{"name":"Box","slug":"m1","x":0}},"b"]}]]},"kind":"term","zzz":null},
      ["graph",{"remote":["m1","Box"]},"g",7]],0])");
  // The writer puts `kind` first and the members in a fixed order, writes whole floats with ".0",
  // spells out `focused` even when false, and gives a remote target as an object. Unknown members
  // are gone.
  EXPECT_EQ(canonical(s), R"({
  "tabs": [
    {
      "kind": "term",
      "root": {
        "split": {
          "row": false,
          "sizes": [
            1.0,
            2.0
          ],
          "kids": [
            {
              "leaf": {
                "target": "local",
                "session": "a",
                "focused": false
              }
            },
            {
              "leaf": {
                "target": {
                  "remote": {
                    "slug": "m1",
                    "name": "Box"
                  }
                },
                "session": "b",
                "focused": false
              }
            }
          ]
        }
      }
    },
    {
      "kind": "graph",
      "target": {
        "remote": {
          "slug": "m1",
          "name": "Box"
        }
      },
      "session": "g",
      "window": 7
    }
  ],
  "active": 0
})");
  // Reading the canonical text gives equal tabs again, so the rewriting lost nothing the records
  // hold.
  EXPECT_EQ(ok_of(canonical(s)), s);
}

// An unfocused leaf on this machine; the prune tests compare whole nodes with it, so its defaults
// matter there.
SavedNode leaf(std::string session) { return SavedNode{SavedLeaf{LocalTarget{}, std::move(session), false}}; }
// Sizes and kids are not matched up here, so that tests can build splits with missing or surplus
// shares.
SavedNode split(std::vector<float> sizes, std::vector<SavedNode> kids) {
  return SavedNode{SavedSplit{true, std::move(sizes), std::move(kids)}};
}

// Three kinds of trouble in one save: a root that cannot be written, a tree too deep to read back,
// and a share that is not a number. The first two cost the tab; the third is repaired.
TEST(SavedTabsWrite, SaveLeavesOutWhatWouldNotReadBack) {
  std::vector<std::string> warnings;
  set_log_sink([&](Level, std::string_view, std::string_view line) { warnings.emplace_back(line); });
  SavedNode deep = leaf("s");
  // 45 splits need 135 levels for themselves, over the limit of 128 even when the tab is read on
  // its own.
  for (int k = 0; k < 45; ++k) deep = split({1}, {deep});
  SavedTabs s;
  s.tabs = {saved_tab(tab::Settings{}), saved_tab(tab::Vault{fs::path("/v/\xff")}), saved_tab(tab::Term{deep}),
            saved_tab(tab::Shortcuts{}), saved_tab(tab::Term{split({NAN, 1}, {leaf("a"), leaf("b")})})};
  // Points at the shortcuts tab. Two tabs before it are left out, so it has to come back as 1.
  s.active = 3;
  auto text = saved_tabs_file_text(s);
  // The sink holds a reference to the local `warnings`. It is taken down before the first fatal
  // check, which could leave the test early with the sink still in place.
  set_log_sink(nullptr);
  ASSERT_TRUE(text);
  auto back = ok_of(*text);
  ASSERT_EQ(back.tabs.size(), 3u);
  EXPECT_EQ(back.tabs[1].kind, "shortcuts");
  EXPECT_EQ(back.active, 1u);
  // A share that is not finite would be null, which the reader refuses.
  EXPECT_EQ(saved_tab_as<tab::Term>(back.tabs[2])->root.split()->sizes, (std::vector<float>{0.5f, 0.5f}));
  // The repaired tab causes no warning. The warnings count tabs from 1, so the vault at position 1
  // is called tab 2.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "tabs.json: tab 2 (vault) is left out: path contains invalid UTF-8 characters");
  EXPECT_EQ(warnings[1], "tabs.json: tab 3 (term) is left out: recursion limit exceeded");

  // When the active tab itself is left out, the saved file has no active tab; a neighbour is not
  // chosen. Pruning behaves differently, see below.
  s.active = 1;  // the vault tab
  EXPECT_FALSE(ok_of(*saved_tabs_file_text(s)).active);
}

// A tab of an added kind is written back as it was read, byte for byte;
// saved without its kind added it would not read back, and is left out.
TEST(SavedTabsFile, AddedKindsReadBackToTheSameBytes) {
  // "z" comes before "a" so that a writer or reader that sorted the members would be caught.
  SavedTabs s;
  s.tabs = {saved_tab(tab::Settings{}),
            SavedTab{"example", {{"z", json::Value{std::int64_t{-3}}},
                                 {"a", json::Value{json::Array{json::Value{true}, json::Value{}}}}}},
            saved_tab(tab::Shortcuts{})};
  s.active = 2;
  auto text = saved_tabs_file_text(s, {"example"});
  ASSERT_TRUE(text);
  auto back = parse_saved_tabs(*text, {"example"});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  // Writing what was read gives the same text, so repeated loads and saves do not change the file.
  EXPECT_EQ(saved_tabs_file_text(*back, {"example"}), text);
  EXPECT_NE(text->find("\"kind\": \"example\",\n      \"z\": -3,"), std::string::npos) << *text;

  std::vector<std::string> warnings;
  set_log_sink([&](Level, std::string_view, std::string_view line) { warnings.emplace_back(line); });
  // The same tabs without the added kind: the tab at position 1 goes, and `active` moves from 2 to
  // 1 to stay on shortcuts.
  auto without = saved_tabs_file_text(s);
  set_log_sink(nullptr);
  ASSERT_TRUE(without);
  EXPECT_EQ(ok_of(*without).tabs, (std::vector<SavedTab>{saved_tab(tab::Settings{}), saved_tab(tab::Shortcuts{})}));
  EXPECT_EQ(ok_of(*without).active, 1u);
  ASSERT_EQ(warnings.size(), 1u);
  // Just the start is compared; the rest of the message lists the known kinds and a position.
  EXPECT_TRUE(warnings[0].starts_with("tabs.json: tab 2 (example) is left out: unknown variant `example`"))
      << warnings[0];
}

TEST(SavedTabsFile, SaveIsOwnerOnlyAndLeavesNoTemporary) {
  desk_test::TempDir tmp("tabs-test");
  // The test does not create this directory, so the save has to manage with a missing parent.
  fs::path dir = tmp / "desktop";
  SavedTabs s;
  s.tabs = {saved_tab(tab::Metrics{LocalTarget{}})};
  save_saved_tabs_to(dir / "tabs.json", s);
  struct stat st;
  // Fatal, because `st` is not filled in when stat fails.
  ASSERT_EQ(::stat((dir / "tabs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry means that the temporary file was moved into place and not left beside the
  // result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(load_saved_tabs_from(dir / "tabs.json"), s);
  { std::ofstream(dir / "tabs.json") << R"({"tabs":[{"kind":"ghosts"}]})"; }
  // Loading gives none both for a file that does not decode and for one that does not exist; the
  // caller cannot tell them apart.
  EXPECT_FALSE(load_saved_tabs_from(dir / "tabs.json"));
  EXPECT_FALSE(load_saved_tabs_from(dir / "none.json"));
}

TEST(Placement, ReadAndWrite) {
  auto p = parse_window_placement(R"({"maximized":false,"x":10,"y":-20,"w":1280,"h":800})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->display);
  EXPECT_EQ(p->y, -20.0f);
  EXPECT_TRUE(parse_window_placement("[null,true,0,0,800,600]"));
  struct Case {
    std::string text, err;
  };
  // As an object the placement may omit `display`, but the array form goes by position: its first
  // element must be null or a string, so a boolean there is refused instead of being taken for
  // `maximized`.
  const Case cases[] = {
      {"[null,true,0,0,800]", "invalid length 5, expected struct Placement with 6 elements at line 1 column 19"},
      {"[true,0,0,800,600]", "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {"[null,true,0,0,800,600,1]", "trailing characters at line 1 column 24"},
      {R"({"maximized":true,"y":0,"w":1})", "missing field `x` at line 1 column 30"},
      {R"({"maximized":1,"x":0,"y":0,"w":1,"h":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"maximized":true,"x":"10","y":0,"w":1,"h":1})",
       "invalid type: string \"10\", expected f32 at line 1 column 26"},
  };
  for (auto& c : cases) {
    auto r = parse_window_placement(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.err);
  }
  // JSON has no infinity, so the height is written as null, while whole numbers keep their ".0".
  Placement q{std::string("0b3c-uuid"), true, 0.5f, -2.0f, 640.0f, INFINITY};
  EXPECT_EQ(pretty([&](JsonWriter& w) { placement_to_json(w, q); }),
            "{\n  \"display\": \"0b3c-uuid\",\n  \"maximized\": true,\n  \"x\": 0.5,\n  \"y\": -2.0,\n  \"w\": 640.0,\n"
            "  \"h\": null\n}");
}

TEST(Prune, SplitsKeepSurvivorsWithRenormalisedShares) {
  // This machine is known and has "a" and "c". No remote machine is listed, so nothing is known
  // about their sessions.
  LiveSessions live{{LocalTarget{}, {"a", "c"}}};
  auto three = split({0.5f, 0.25f, 0.25f}, {leaf("a"), leaf("b"), leaf("c")});
  auto p = prune_saved_node(three, live);
  ASSERT_TRUE(p && p->split());
  // Without "b" the shares left are 0.5 and 0.25, a sum of 0.75, which gives 0.5 / 0.75 =
  // 0.6666667 and 0.25 / 0.75 = 0.33333334.
  EXPECT_EQ(p->split()->sizes, (std::vector<float>{0.6666667f, 0.33333334f}));
  EXPECT_EQ(compact([&](JsonWriter& w) { saved_node_to_json(w, *p); }).find("[0.6666667,0.33333334]") !=
                std::string::npos,
            true);
  // A split with one survivor is replaced by that survivor, so no split with a single kid remains.
  EXPECT_EQ(prune_saved_node(split({0.5f, 0.5f}, {leaf("a"), leaf("b")}), live), leaf("a"));
  // Without usable shares the survivors get equal ones. That covers missing sizes and, in the next
  // check, -1 and 1, whose sum of 0 cannot be divided by.
  EXPECT_EQ(prune_saved_node(split({}, {leaf("a"), leaf("c")}), live)->split()->sizes,
            (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(prune_saved_node(split({-1, 1}, {leaf("a"), leaf("c")}), live)->split()->sizes,
            (std::vector<float>{0.5f, 0.5f}));
  EXPECT_FALSE(prune_saved_node(leaf("gone"), live));
  // With no entry for the machine the leaf stays: an unknown machine is not the same as a machine
  // without sessions.
  EXPECT_TRUE(prune_saved_node(leaf("gone"), {}));
  SavedNode remote{SavedLeaf{RemoteTarget{"m", "M"}, "gone", false}};
  EXPECT_TRUE(prune_saved_node(remote, live));

  SavedTabs saved;
  saved.tabs = {saved_tab(tab::Term{leaf("gone")}), saved_tab(tab::Settings{}), saved_tab(tab::Term{leaf("a")})};
  // The active tab is the one that gets dropped. `active` stays at 0 and so lands on the settings
  // tab that moved up, whereas saving would clear it.
  saved.active = 0;
  auto pruned = prune_saved_tabs(saved, live);
  EXPECT_EQ(pruned.tabs.size(), 2u);
  EXPECT_EQ(pruned.active, 0u);
  saved.active = 2;
  EXPECT_EQ(prune_saved_tabs(saved, live).active, 1u);

  std::set<SavedTarget> targets;
  // The two local leaves fold into one target, which with the remote one makes 2.
  collect_layout_targets(split({1, 1}, {leaf("a"), remote, leaf("b")}), targets);
  EXPECT_EQ(targets.size(), 2u);
}

}  // namespace

// Every kind of tab as the desktop wrote it before tabs went through the
// views' registry: the file reads into the same tabs and is written back to
// the same bytes.
SavedTabs every_kind_tabs() {
  // These values have to match the fixture file exactly. They include a split within a split, a
  // quote that needs escaping, text beyond ASCII, an empty session, an absent window and an empty
  // scope.
  SavedTabs s;
  RemoteTarget box{"m1", "Box \"one\""};
  s.tabs = {
      saved_tab(tab::Term{SavedNode{SavedSplit{
          true,
          {0.33333334f, 0.6666666f},
          {SavedNode{SavedLeaf{LocalTarget{}, "main", true}},
           SavedNode{SavedSplit{false,
                                {0.25f, 0.75f},
                                {SavedNode{SavedLeaf{box, "build", false}},
                                 SavedNode{SavedLeaf{LocalTarget{}, "logs ünïcode", false}}}}}}}}}),
      saved_tab(tab::Term{SavedNode{SavedLeaf{box, "solo", false}}}),
      saved_tab(tab::Docs{LocalTarget{}}),
      saved_tab(tab::Docs{box}),
      saved_tab(tab::Metrics{box}),
      saved_tab(tab::Graph{LocalTarget{}, "main", 3}),
      saved_tab(tab::Graph{box, "", std::nullopt}),
      saved_tab(tab::Settings{}),
      saved_tab(tab::Shortcuts{}),
      saved_tab(tab::Vault{"/home/u/notes"}),
      saved_tab(tab::Doc{LocalTarget{}, ""}),
      saved_tab(tab::Doc{box, "projects/plan"}),
  };
  // Position 5 is the graph tab on this machine.
  s.active = 5;
  return s;
}

TEST(SavedTabsFile, EveryKindReadsBackToTheSameBytes) {
  const fs::path fixture = fs::path(DESKTOP_STATE_TESTDATA) / "tabs_every_kind.json";
  // Binary mode keeps the bytes as they are on disk, since the text is compared byte for byte.
  std::ifstream in(fixture, std::ios::binary);
  ASSERT_TRUE(in) << fixture;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loaded = load_saved_tabs_from(fixture);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, every_kind_tabs());
  std::vector<std::string> kinds;
  for (auto& t : loaded->tabs) kinds.push_back(t.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"term", "term", "docs", "docs", "metrics", "graph", "graph", "settings",
                                             "shortcuts", "vault", "doc", "doc"}));
  // Checked from the loaded tabs and then from the tabs built in code, so a mistake that reading
  // and writing both make, and that would cancel out over a round trip, still shows.
  EXPECT_EQ(saved_tabs_file_text(*loaded), text);
  EXPECT_EQ(saved_tabs_file_text(every_kind_tabs()), text);

  desk_test::TempDir tmp("tabs-every-kind");
  // Repeats the comparison through the real save, so the bytes that reach the disk are covered and
  // not just the text made in memory.
  save_saved_tabs_to(tmp / "tabs.json", *loaded);
  std::ifstream again(tmp / "tabs.json", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), text);
}
