// settings.json: decoding by key, the loader's repair and its log lines, the
// file form, and the custom themes the settings carry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/testkit/home.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/state/settings.hpp"

namespace {

using namespace varlith::core;
using namespace varlith::core::state;
namespace fs = std::filesystem;

// The text must hold a JSON object: std::get throws std::bad_variant_access for a list or a plain
// value.
json::Object object_of(std::string_view text) {
  auto v = json::parse<json::Value>(text);
  EXPECT_TRUE(v) << text;
  return std::get<json::Object>(v->v);
}

// Goes straight to settings_from_value, past the loader, so no repair hides the error. If the
// record decodes after all, the failure is recorded and the empty result then fails the caller's
// comparison too.
std::string decode_error(std::string_view text) {
  auto s = settings_from_value(object_of(text));
  EXPECT_FALSE(s) << text;
  return s ? "" : s.error().text();
}

TEST(SettingsDecode, KindsAndTheirErrors) {
  struct Case {
    std::string text, err;
  };
  // Each text has a single key, so the error can only come from that one. The edges are
  // deliberate: 5000.0 and 5e3 are whole by value yet refused for scrollback because they are
  // spelled as floating point, and 4294967296 is 2^32, one more than a u32 holds.
  const Case cases[] = {
      {R"({"fontSize":"13"})", "invalid type: string \"13\", expected f32"},
      {R"({"cursorBlink":null})", "invalid type: null, expected a boolean"},
      {R"({"lastSeenVersion":null})", "invalid type: null, expected a string"},
      {R"({"scrollback":5000.0})", "invalid type: floating point `5000.0`, expected usize"},
      {R"({"scrollback":5e3})", "invalid type: floating point `5000.0`, expected usize"},
      {R"({"scrollback":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"ghostIntroSeen":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"cursor":"Beam"})", "unknown variant `Beam`, expected one of `block`, `beam`, `underline`"},
      {R"({"cursor":{"beam":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"cursor":{"underline":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"cursor":{}})", "invalid value: map, expected map with a single key"},
      {R"({"cursor":{"beam":null,"block":null}})", "invalid value: map, expected map with a single key"},
      {R"({"cursor":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"appearance":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"agentChartCorner":"middle"})",
       "unknown variant `middle`, expected one of `top-right`, `top-left`, `bottom-right`, `bottom-left`"},
      {R"({"machineColors":{"a":-1}})", "invalid value: integer `-1`, expected usize"},
      {R"({"machineColors":[]})", "invalid type: sequence, expected a map"},
      {R"({"foldedMachines":["local",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"themes":{}})", "invalid type: map, expected a sequence"},
  };
  for (auto& c : cases) EXPECT_EQ(decode_error(c.text), c.err) << c.text;

  // Decoding knows no limits: fontSize 40 stays 40 here, while the loader turns the same value
  // into 28 in BadKeysFallBackOneByOne. FontSize differs from fontSize only in case and so counts
  // as one of the other keys.
  auto s = settings_from_value(object_of(
      R"({"zeta":1,"fontSize":40,"FontSize":9,"cursor":{"beam":null},"agentChartCorner":"bottom-left",
          "ghostIntroSeen":4294967295,"machineColors":{"b":2,"a":1},"themes":[{"id":"x"},5,null],
          "alpha":{"k":[1,-2,2.5,null]}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fontSize, 40.0f);
  EXPECT_EQ(s->cursor, Cursor::Beam);
  EXPECT_EQ(s->agentChartCorner, Corner::BottomLeft);
  EXPECT_EQ(s->ghostIntroSeen, 4294967295u);
  // The file gives b before a; the map puts its keys in byte order.
  EXPECT_EQ(s->machineColors.begin()->first, "a");
  // The elements 5 and null are kept beside the object, since the list is not checked for usable
  // themes until custom_themes goes through it.
  EXPECT_EQ(s->themes.size(), 3u);
  ASSERT_EQ(s->extra.size(), 3u);
  EXPECT_EQ(s->extra[0].first, "zeta");
  EXPECT_EQ(s->extra[1].first, "FontSize");
  EXPECT_EQ(s->extra[2].first, "alpha");
  EXPECT_EQ(std::get<std::size_t>(settings_field("skillsCardDismissed")), 31u);
  EXPECT_EQ(std::get<std::string>(settings_field("font_size")), "font_size");
  // An object without keys takes each default on its own, so this holds the decoder's defaults and
  // default_settings together.
  EXPECT_EQ(*settings_from_value({}), default_settings());
}

// Gives each test its own folder and collects what is logged as level and text, for example "WARN
// ...", so that a test can compare the exact lines.
struct SettingsFile : ::testing::Test {
  desk_test::TempDir tmp{"settings-test"};
  fs::path dir, file;
  std::vector<std::string> lines;
  void SetUp() override {
    dir = tmp / "desktop";
    fs::create_directories(dir);
    file = dir / "settings.json";
    set_log_sink([this](Level lv, std::string_view target, std::string_view line) {
      EXPECT_EQ(target, kSettingsTarget);
      lines.push_back(std::string(level_name(lv)) + " " + std::string(line));
    });
  }
  // The sink holds a pointer to this fixture, so it has to go before the fixture does; a later log
  // line would otherwise write into a destroyed vector.
  void TearDown() override { set_log_sink(nullptr); }
  // The inner braces destroy the stream, which flushes and closes the file before the loader opens
  // it.
  Settings load(std::string_view text) {
    { std::ofstream(file) << text; }
    lines.clear();
    return load_settings_from(file);
  }
};

TEST_F(SettingsFile, BadKeysFallBackOneByOne) {
  auto s = load(R"({"zeta":1,"fontSize":40,"cursor":"Beam","scrollback":50,"lineHeight":1.45,
                    "fontFamily":"   ","alpha":{"k":[1,-2,2.5,null]}})");
  const std::string p = file.string();
  // The key that does not decode is reported first, although fontSize stands before it in the
  // file; the range messages follow. A value out of range goes to the nearest limit, 40 to 28 and
  // 50 to 100, while an undecodable one goes to its default. The blank fontFamily is replaced
  // without a line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN " + p +
                           ": \"cursor\" is not usable (unknown variant `Beam`, expected one of `block`, `beam`, "
                           "`underline`); using its default",
                       "WARN " + p + ": \"fontSize\" 40 is out of 8\u201328; using 28",
                       "WARN " + p + ": \"scrollback\" 50 is out of 100\u2013100000; using 100",
                   }));
  EXPECT_EQ(s.fontSize, 28.0f);
  EXPECT_EQ(s.cursor, Cursor::Block);
  EXPECT_EQ(s.fontFamily, "MesloLGS NF");
  EXPECT_FALSE(s.save_blocked);
  auto text = settings_file_text(s);
  // 1.45 is the float's shortest text; widened to a double it would read 1.4500000476837158.
  EXPECT_TRUE(text.starts_with("{\n  \"fontFamily\": \"MesloLGS NF\",\n  \"fontSize\": 28.0,\n  \"lineHeight\": 1.45,"))
      << text;
  EXPECT_TRUE(text.ends_with(
      "  \"skillsCardDismissed\": false,\n  \"zeta\": 1,\n  \"alpha\": {\n    \"k\": [\n      1,\n      -2,\n      "
      "2.5,\n      null\n    ]\n  }\n}"))
      << text;
  // What was written loads back to the same record, with nothing logged.
  auto again = load(text);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(again, s);
}

// Covers JSON that is cut off, a top level that is not an object, and a byte, 0xff, that cannot
// occur in UTF-8.
TEST_F(SettingsFile, UnusableFileBlocksSaving) {
  for (std::string text : {"{", "[1]", "\xff{}"}) {
    auto s = load(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(lines[0].starts_with("ERROR " + file.string() + ": ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; using the defaults and not saving over it until the app restarts")) << lines[0];
    EXPECT_TRUE(s.save_blocked);
    // The changed size makes a save visible: had the block not held, the file's bytes would differ
    // from the text.
    s.fontSize = 20;
    save_settings_to(file, s);
    EXPECT_EQ(*read_file(file), text);
  }
  // The values are the defaults, but save_blocked takes part in the comparison and makes the two
  // records unequal.
  EXPECT_NE(load("[1]") , default_settings());
  EXPECT_EQ(lines[0], "ERROR " + file.string() + ": not a JSON object; using the defaults and not saving over it until the app restarts");
  load("{");
  EXPECT_EQ(lines[0], "ERROR " + file.string() +
                          ": EOF while parsing an object at line 1 column 1; using the defaults and not saving over it "
                          "until the app restarts");
}

// The comparison with the defaults also shows that save_blocked stays false, so the first save can
// create the file.
TEST_F(SettingsFile, MissingOrBlankFileIsTheDefaultsSilently) {
  EXPECT_EQ(load(" \n\t"), default_settings());
  EXPECT_TRUE(lines.empty());
  fs::remove(file);
  auto s = load_settings_from(file);
  EXPECT_EQ(s, default_settings());
  EXPECT_TRUE(lines.empty());
  save_settings_to(file, s);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves out the file type bits; 0600 is reading and writing for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The one entry is settings.json itself: the save must leave no helper file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(load_settings_from(file), s);
}

// The extra text goes in raw before the closing brace, so it has to begin with a comma.
json::Value theme(std::string id, std::string name, std::string extra = "") {
  std::string t = R"({"id":")" + id + R"(","name":")" + name + "\"";
  for (int k = 0; k < 16; ++k) t += ",\"Ansi " + std::to_string(k) + " Color\":\"#000000\"";
  t += R"(,"Background Color":"#1E1E1E","Foreground Color":"#dadada")" + extra + "}";
  return *json::parse<json::Value>(t);
}

// Of the first six entries only custom-a and custom-d are usable; the repeated id, the number, the
// id with a capital and the colour "red" fall out. That leaves 14 places, which custom-n0 to
// custom-n13 fill.
TEST(CustomThemes, UsableFirstOfEachIdAtMostSixteen) {
  std::vector<json::Value> themes = {theme("custom-a", "A"), theme("custom-a", "Again"), json::Value{5.0},
                                     theme("custom-B", "Bad id"), theme("custom-c", "C", R"(,"Bold Color":"red")"),
                                     theme("custom-d", "D", R"(,"UI Foo Color":"#123456","appearance":"dark")")};
  for (int k = 0; k < 20; ++k) themes.push_back(theme("custom-n" + std::to_string(k), "N"));
  auto got = custom_themes(themes);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0].name, "A");
  EXPECT_EQ(got[1].id, "custom-d");
  auto back = theme_to_json(got[1]);
  auto& o = std::get<json::Object>(back.v);
  EXPECT_EQ(o[0].first, "id");
  EXPECT_EQ(o[2].first, "appearance");
  EXPECT_EQ(o[3].first, "Ansi 0 Color");
  EXPECT_EQ(o[4].first, "Ansi 1 Color");
  // Colours follow the byte order of their keys, not their numbers, so 10 comes straight after 1
  // and before 2.
  EXPECT_EQ(o[5].first, "Ansi 10 Color");
  EXPECT_EQ(*back.find("Background Color")->string(), "#1e1e1e");
  EXPECT_EQ(*back.find("UI Foo Color")->string(), "#123456");

  Settings s;
  s.themes = themes;
  s.cursor = Cursor::Underline;
  auto sync = terminal_settings_for_sync(s);
  EXPECT_EQ(sync.cursor, "underline");
  EXPECT_EQ(sync.themes.size(), 16u);
}

TEST(Themes, KeysIdsNamesAndColours) {
  // The index is read as a number, so a leading zero or plus sign passes as long as the value lies
  // in 0 to 15. is_theme_color_key below is stricter and refuses the 07 spelling.
  EXPECT_TRUE(is_ansi_color_key("Ansi 07 Color"));
  EXPECT_TRUE(is_ansi_color_key("Ansi +15 Color"));
  EXPECT_FALSE(is_ansi_color_key("Ansi 16 Color"));
  EXPECT_FALSE(is_ansi_color_key("Ansi -1 Color"));
  EXPECT_FALSE(is_theme_color_key("Ansi 07 Color"));
  EXPECT_TRUE(is_theme_color_key("UI Warning Color"));
  EXPECT_EQ(custom_theme_id("Solarized Dark (Mine)"), "custom-solarized-dark-mine");
  EXPECT_EQ(custom_theme_id("My  Theme!!"), "custom-my-theme");
  // The literal is split because the c of "code" would otherwise be read as a further hex digit of
  // \xAF. Both accented letters act as separators, and the one at the start leaves no hyphen.
  EXPECT_EQ(custom_theme_id("\xC3\x9Cn\xC3\xAF" "code"), "custom-n-code");
  EXPECT_EQ(custom_theme_id("   "), "custom-theme");
  EXPECT_EQ(custom_theme_id("--a--b--"), "custom-a-b");
  EXPECT_EQ(custom_theme_id(std::string(32, 'a') + " b"), "custom-" + std::string(32, 'a'));
  // \x01 and the pair C2 85, which is U+0085, are control characters and vanish; the spaces at
  // both ends go as well.
  EXPECT_EQ(clean_theme_name("  a\x01" "b\xC2\x85" "c  "), "abc");
  EXPECT_EQ(clean_theme_name(std::string(70, 'x')).size(), 60u);
  EXPECT_EQ(parse_hex_color(" #A0b1C2 "), (Rgb{0xa0, 0xb1, 0xc2}));
  EXPECT_FALSE(parse_hex_color("#a0b1c"));
  // Seven characters are the right length for a hash and six digits, but here the hash is absent.
  EXPECT_FALSE(parse_hex_color("a0b1c2f"));
  std::map<std::string, Rgb> colors;
  for (int k = 0; k < 16; ++k)
    if (k != 8 && k != 9) colors["Ansi " + std::to_string(k) + " Color"] = {};
  colors["Foreground Color"] = {};
  // One error names all the missing colours together instead of stopping at the first.
  EXPECT_EQ(check_required_colors(colors).error().text, "missing Ansi 8 Color, Ansi 9 Color, Background Color");
}

}  // namespace
