// desk-state as a user runs it, on a private VARLITH_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/testkit/home.hpp"
#include "kelm/base/subprocess.hpp"

namespace {

namespace fs = std::filesystem;

// A default-built Out, with code -1, is what run hands back when the process gave no result, so a
// check for code 0 or 1 fails then.
struct Out {
  int code = -1;
  std::string out, err;
};

// A new fixture is built for each test, so no test sees files put there by another. tmp must stay
// declared before home, because members are initialised in that order and home reads tmp.
struct DeskState : ::testing::Test {
  desk_test::TempDir tmp{"desk-state-test"};
  fs::path home = tmp.path();
  // put does not create folders and does not check its stream, so without this folder its text
  // would be lost without a word.
  void SetUp() override { fs::create_directories(home / "desktop"); }
  Out run(std::vector<std::string> args, std::string input = "") {
    kelm::RunOptions o;
    o.argv = {DESK_STATE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["VARLITH_HOME"] = home.string();
    o.input = std::move(input);
    o.timeout = std::chrono::seconds(60);
    auto r = kelm::run(o);
    // A non-fatal check, because ASSERT_TRUE returns void and cannot be used in a function that
    // returns Out; the empty result then fails the caller's own checks.
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }
  // The unnamed stream closes at the end of the statement, so the text is on file before a later
  // run starts. Opening truncates, so a second put replaces the first.
  void put(const std::string& name, std::string_view text) { std::ofstream(home / "desktop" / name) << text; }
  // A file that cannot be opened reads as empty text, the same as an empty file.
  std::string file(const std::string& name) {
    std::ifstream f(home / "desktop" / name);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

TEST_F(DeskState, SettingsRepairKeyByKey) {
  put("settings.json", R"({"zeta":1,"fontSize":40,"cursor":"Beam","alpha":{"k":[1,-2,2.5,null]}})");
  auto r = run({"settings"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string p = (home / "desktop" / "settings.json").string();
  // The cursor warning is expected first although fontSize stands earlier in the input. The two
  // repairs differ: an unknown word falls back to the default `block`, while the number 40 is
  // pulled to the nearest bound, 28.
  EXPECT_EQ(r.err, "WARN " + p +
                       ": \"cursor\" is not usable (unknown variant `Beam`, expected one of `block`, `beam`, "
                       "`underline`); using its default\n"
                       "WARN " + p + ": \"fontSize\" 40 is out of 8\u201328; using 28\n");
  // Known keys print in a fixed order with defaults filled in; unknown keys follow in input order,
  // zeta before alpha, with nested values kept.
  EXPECT_EQ(r.out, R"({
  "fontFamily": "MesloLGS NF",
  "fontSize": 28.0,
  "lineHeight": 1.45,
  "theme": "varlith",
  "themes": [],
  "appearance": "system",
  "cursor": "block",
  "cursorBlink": true,
  "scrollback": 2000,
  "copyOnSelect": true,
  "optionAsMeta": false,
  "uiMode": true,
  "sidebarOpen": true,
  "sidebarWidth": 440.0,
  "sidebarFontSize": 16.0,
  "autoUpdate": true,
  "rcUpdates": false,
  "startAtLogin": false,
  "dimInactive": false,
  "agentChart": true,
  "agentChartCorner": "top-right",
  "ciBoard": true,
  "ciBoardOpen": false,
  "keepAwake": true,
  "foldedMachines": [],
  "machineColors": {},
  "foldedSessions": [],
  "openDocFolders": [],
  "lastSeenVersion": "",
  "ghostIntroSeen": 0,
  "projectDir": "",
  "skillsCardDismissed": false,
  "zeta": 1,
  "alpha": {
    "k": [
      1,
      -2,
      2.5,
      null
    ]
  }
})");

  // Each bad value misses by its kind or range: 2000.0 is whole but written as a float, 4294967296
  // is one more than a u32 holds, and cursor is an object instead of a word.
  put("settings.json",
      R"({"scrollback":2000.0,"ghostIntroSeen":4294967296,"machineColors":{"b":2,"a":1},"cursor":{"beam":1}})");
  r = run({"settings", "--save"});
  EXPECT_EQ(r.err, "WARN " + p + ": \"scrollback\" is not usable (invalid type: floating point `2000.0`, expected usize); using its default\n"
                   "WARN " + p + ": \"ghostIntroSeen\" is not usable (invalid value: integer `4294967296`, expected u32); using its default\n"
                   "WARN " + p + ": \"cursor\" is not usable (invalid type: integer `1`, expected unit); using its default\n");
  // The colours went in as b, a and are saved as a, b, so this map is written in key order, unlike
  // the unknown keys above.
  EXPECT_NE(file("settings.json").find("\"machineColors\": {\n    \"a\": 1,\n    \"b\": 2\n  },"), std::string::npos);
}

TEST_F(DeskState, UnusableSettingsAreNeverSavedOver) {
  // The first text is not JSON at all; the second is valid JSON but an array where an object is
  // needed. Both must leave the file byte for byte as it was, even with --save.
  for (std::string text : {"{", "[1]"}) {
    put("settings.json", text);
    auto r = run({"settings", "--save"});
    // The exit code stays 0, so the trouble shows only on the error stream.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.starts_with("ERROR ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("until the app restarts\n")) << r.err;
    EXPECT_EQ(file("settings.json"), text);
  }
  // With no file there is nothing to protect: saving writes the defaults without a warning, and
  // the file equals what was printed.
  fs::remove(home / "desktop" / "settings.json");
  auto r = run({"settings", "--save"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file("settings.json"), r.out);
  struct stat st;
  ASSERT_EQ(::stat((home / "desktop" / "settings.json").c_str(), &st), 0);
  // Only the owner may read and write the saved file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry in the folder shows that saving leaves no other file beside settings.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "desktop"), fs::directory_iterator()), 1);
}

TEST_F(DeskState, TabsPrintedCanonicalAndPruned) {
  // The three leaves use three spellings: an array, an object with a local target, and an object
  // with a remote target.
  put("tabs.json", R"({"tabs":[{"root":{"split":{"kids":[{"leaf":["local","a"]},{"leaf":{"session":"b","target":"local"}},
      {"leaf":{"target":{"remote":["m1","Box"]},"session":"c","focused":true}}],"sizes":[0.5,0.25,0.25],"row":true}},
      "kind":"term"}],"active":0})");
  // Session b is not in the live list, so its leaf goes; the remote leaf is matched under the key
  // m1/Box.
  auto r = run({"tabs", "--prune", R"({"local":["a"],"m1/Box":["c"]})", "--save"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Dropping the middle pane leaves 0.5 and 0.25, which are scaled by their sum 0.75 to two thirds
  // and one third, printed with single precision digits.
  EXPECT_NE(r.out.find("\"sizes\": [\n            0.6666667,\n            0.33333334\n          ],"), std::string::npos)
      << r.out;
  EXPECT_EQ(file("tabs.json"), r.out);
  // What was saved prints back byte for byte.
  EXPECT_EQ(run({"tabs"}).out, r.out);

  put("tabs.json", R"({"tabs":[{"kind":"ghosts"}]})");
  EXPECT_EQ(run({"tabs"}).code, 1);
  // parse shows the reader's own error with its position; column 25 is the closing quote of
  // "ghosts".
  auto parsed = run({"parse", "tabs", (home / "desktop" / "tabs.json").string()});
  EXPECT_EQ(parsed.code, 1);
  EXPECT_EQ(parsed.err,
            "unknown variant `ghosts`, expected one of `term`, `docs`, `metrics`, `graph`, `settings`, `shortcuts`, "
            "`vault`, `doc` at line 1 column 25\n");
  // Five elements where six are needed: the error is placed at column 19, the closing bracket.
  put("window.json", "[null,true,0,0,800]");
  parsed = run({"parse", "placement", (home / "desktop" / "window.json").string()});
  EXPECT_EQ(parsed.err, "invalid length 5, expected struct Placement with 6 elements at line 1 column 19\n");
  // The array form is read by position and printed as an object with names, whole numbers gaining
  // ".0".
  put("window.json", "[null,true,0,0,800,600.5]");
  EXPECT_EQ(run({"parse", "placement", (home / "desktop" / "window.json").string()}).out,
            R"({"display":null,"maximized":true,"x":0.0,"y":0.0,"w":800.0,"h":600.5})"
            "\n");
}

TEST_F(DeskState, ProjectWriteAndShellJoin) {
  EXPECT_EQ(run({"project", "open", R"({"ok":false,"missing":[{"dir":"/w","members":["a"]}]})", "", "3"}).out,
            R"({"missing":[{"dir":"/w","members":["a"]}]})"
            "\n");
  // The message is trimmed of the blank lines and spaces around it.
  EXPECT_EQ(run({"project", "save", "", "\n\n  boom  ", "1"}).out, "{\"failed\":\"boom\"}\n");
  // A status of "signal" stands for an end without an exit code, so the text names no number.
  EXPECT_EQ(run({"project", "show", "", "", "signal"}).out, "{\"failed\":\"kelm stopped and said nothing\"}\n");
  EXPECT_EQ(run({"project", "save", R"({"bytes":-1})", "", "0"}).out,
            "{\"failed\":\"kelm's answer did not read: invalid value: integer `-1`, expected u64\"}\n");
  auto done = run({"project", "save", R"({"ok":true,"file":"/f"})", "", "0"});
  EXPECT_TRUE(done.out.starts_with(R"({"done":{"file":"/f","run":"")")) << done.out;

  // Whole coordinates come out as floats, -3 as -3.0, and no newline follows the last brace.
  EXPECT_EQ(run({"write", "graph"}, R"({"S":{"N":[10.5,-3]}})").out,
            "{\n  \"S\": {\n    \"N\": [\n      10.5,\n      -3.0\n    ]\n  }\n}");
  EXPECT_EQ(run({"write", "drafts"}, R"({"b":"x\u001by","a":"/é"})").out,
            "{\n  \"b\": \"x\\u001by\",\n  \"a\": \"/é\"\n}");
  EXPECT_EQ(run({"shell-join", "/tmp/a b", "/tmp/it's"}).out, "'/tmp/a b' '/tmp/it'\\''s' \n");
  auto bad = run({"shell-join", "a\x03"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "a name holds a control character\n");
}

}  // namespace
