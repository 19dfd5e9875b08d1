// Theme import, the named settings changes, start at login, keeping the
// machine awake, the pulsing dots, and the settings and shortcuts pages as
// desk-app drives them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/shell/awake.hpp"
#include "desktop/app/shell/features.hpp"
#include "desktop/app/shell/start.hpp"
#include "desktop/app/testkit/driver.hpp"
#include "desktop/app/testkit/home.hpp"
#include "desktop/app/testkit/share.hpp"
#include "desktop/app/shell/changes.hpp"
#include "desktop/app/views/settings/login_item.hpp"
#include "desktop/app/shell/motion.hpp"
#include "desktop/app/views/settings/settings_view.hpp"
#include "desktop/app/views/settings/shortcuts.hpp"
#include "desktop/app/views/settings/theme_import.hpp"
#include "desktop/app/shell/themes.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/ui/platform/headless.hpp"
#include "desktop/ui/render/image.hpp"
#include "desktop/ui/test/testkit.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace varlith {
namespace {

namespace fs = std::filesystem;
namespace st = varlith::core::state;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using nlohmann::json;

// A missing or unreadable file comes back as an empty string, the same as an empty one. Tests that
// need to tell these apart ask `fs::exists`, and JSON callers check `is_object()` before they
// index.
std::string read(const fs::path& p) { return varlith::core::read_file(p).value_or(""); }
// The parent folders come first because `std::ofstream` creates a file but no directories. The
// stream is a temporary that closes at the end of its statement, so the text is on disk when this
// returns and a child process can read it. An existing file is replaced whole.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct Dir : desk_test::TempDir {
  Dir() : TempDir("desk-settings") {}
};

// The manifest of Mesa's lavapipe, a Vulkan driver that renders on the CPU, so that pages can be
// painted on a machine without a GPU.
const char* kIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Runs desk-app to its end and hands back exit code, output and error text. `args` starts with the
// subcommand, since the program's path is put in front here. A run that cannot start or times out
// is recorded as a test failure, and the caller still gets a result it can read.
kelm::RunResult desk(std::vector<std::string> args, Env env, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), DESK_APP);
  // `emplace` leaves a key that is already there alone, so a test that passes its own value for
  // one of these variables keeps it.
  env.emplace("VK_ICD_FILENAMES", kIcd);
  env.emplace("VK_DRIVER_FILES", kIcd);
  env.emplace("DISPLAY", std::nullopt);
  // Standard error is compared: the leak checker keeps its list to itself.
  env.emplace("LSAN_OPTIONS", "print_suppressions=0");
  auto r = kelm::run({.argv = args, .env = env, .timeout = 120s, .input = std::move(input)});
  EXPECT_TRUE(r) << r.error().message();
  // The program was inserted at index 0, so `args[1]` is the subcommand and names the run that
  // hung.
  EXPECT_FALSE(r && r->timed_out) << args[1];
  // When there was no result, an empty one goes back: the checks that follow then fail with
  // messages instead of reading an error as a value.
  return r ? *r : kelm::RunResult{};
}

// ---- Theme import

std::string all_colors_json(std::string_view skip = "") {
  // Builds the members of a theme object without the braces around them and without a comma at
  // either end, so callers can put it between `{` and `}` or join more members with a comma.
  // `skip` leaves out one Ansi key, which lets a case supply its own version without a duplicate.
  std::string out;
  for (int n = 0; n < 16; n++) {
    std::string k = fmt::format("Ansi {} Color", n);
    // Each entry differs in its red byte, which is ten times the number: Ansi 1 is `#0a0000` and
    // Ansi 15 is `#960000`. The trailing comma is wanted, because the background always follows
    // the loop.
    if (k != skip) out += fmt::format("\"{}\":\"#{:02x}0000\",", k, n * 10);
  }
  // With these two the set of required colours is complete, so a case that adds one wrong member
  // fails for that member and not for a missing colour.
  out += "\"Background Color\":\"#101010\",\"Foreground Color\":\"#f0f0f0\"";
  return out;
}

std::string plist_color(double r, double g, double b, std::string_view space = "sRGB", std::string_view extra = "") {
  // Components are fractions from 0 to 1, as iTerm2 stores them. `extra` is pasted unescaped
  // before the closing tag, so it has to be well-formed XML itself.
  return fmt::format("<dict><key>Red Component</key><real>{}</real><key>Green Component</key><real>{}</real>"
                     "<key>Blue Component</key><real>{}</real><key>Color Space</key><string>{}</string>{}</dict>",
                     r, g, b, space, extra);
}

// A preset with every required colour; `entries` come first.
std::string plist(const std::string& entries, bool with_background = true) {
  // Because `entries` stand before the generated colours, a case that passes its own Ansi 3 ends
  // up with that key twice, its own first. `with_background` set to false leaves the background
  // out, for cases about its variants or its absence.
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n" +
                     entries;
  // Red rises by a twentieth per colour. Ansi 1 is 0.05, and 0.05 × 255 = 12.75 rounds to 13,
  // which is the `#0d0000` expected further down.
  for (int n = 0; n < 16; n++) body += fmt::format("<key>Ansi {} Color</key>{}\n", n, plist_color(n / 20.0, 0, 0));
  // Half blue gives 127.5, which rounds up to 128 and is read back as `#000080`.
  if (with_background) body += "<key>Background Color</key>" + plist_color(0, 0, 0.5) + "\n";
  body += "<key>Foreground Color</key>" + plist_color(1, 1, 1) + "\n</dict>\n</plist>\n";
  return body;
}

// An import that fails has to name the file's first problem in words fit for the page. The first
// table compares whole messages; the second compares just the fixed beginning, as the rest comes
// from the decoders.
TEST(ThemeImport, FilesThatDoNotImportSayWhy) {
  // A Windows Terminal scheme that is whole except for purple and bright purple. These two map to
  // Ansi 5 and Ansi 13, and the message names them by those keys.
  std::string wt_no_purple =
      R"({"name":"W","background":"#000000","foreground":"#ffffff","black":"#000000","red":"#110000","green":"#001100",)"
      R"("yellow":"#111100","blue":"#000011","cyan":"#001111","white":"#eeeeee","brightBlack":"#222222",)"
      R"("brightRed":"#220000","brightGreen":"#002200","brightYellow":"#222200","brightBlue":"#000022",)"
      R"("brightCyan":"#002222","brightWhite":"#ffffff"})";
  // `name` is handed over as the file's name, `bytes` as its contents, and `message` is the entire
  // error chain.
  struct Case {
    std::string name, bytes, message;
  };
  // Several cases fix the order of the checks. `format.json`, `schema.json` and `look.json` lack
  // nearly all colours, yet the message is about the one bad member, so members are judged before
  // missing colours are counted. Version `1.0` is refused although it equals 1 as a number, and a
  // name of three blanks counts as empty. A lone `(Light)` background does not fill in for the
  // plain one.
  const Case cases[] = {
      {"v2.json", R"({"format":"varlith-theme","version":2,)" + all_colors_json() + "}",
       "\"version\": 1 (this app reads version 1)"},
      {"v1.0.json", R"({"format":"varlith-theme","version":1.0,)" + all_colors_json() + "}",
       "\"version\": 1 (this app reads version 1)"},
      {"id.json", R"({"format":"varlith-theme","id":"custom-x",)" + all_colors_json() + "}",
       "\"id\" is not a key of a theme (theme-v1)"},
      {"ui-dark.json", "{" + all_colors_json() + R"~(,"UI Accent Color (Dark)":"#123456"})~",
       "\"UI Accent Color (Dark)\" is not a key of a theme (theme-v1)"},
      {"link.json", "{" + all_colors_json() + R"(,"Link Color":"#zzzzzz"})", "\"Link Color\": not a #rrggbb color"},
      {"green.json", "{" + all_colors_json("Ansi 3 Color") + R"(,"Ansi 3 Color":{"Red Component":1,"Blue Component":0}})",
       "\"Ansi 3 Color\": no Green Component"},
      {"type.json", "{" + all_colors_json() + R"(,"Cursor Color":5})",
       "\"Cursor Color\": #rrggbb or iTerm2's color dictionary"},
      {"member.json", "{" + all_colors_json() + R"(,"Cursor Color":{"Red Component":1,"Hue":0}})",
       "\"Cursor Color\": \"Hue\" is not part of a color"},
      {"range.json", "{" + all_colors_json() + R"(,"Cursor Color":{"Red Component":1.5}})",
       "\"Cursor Color\": Red Component: a number from 0 to 1"},
      {"device.itermcolors", plist("<key>Ansi 3 Color</key>" + plist_color(1, 0, 0, "Device") + "\n"),
       "Ansi 3 Color: Color Space: sRGB, Calibrated or P3"},
      {"nodict.itermcolors", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
       "the property list has no dictionary"},
      {"wt.json", wt_no_purple, "missing Ansi 5 Color, Ansi 13 Color"},
      {"wt-bad.json", R"({"background":"#000000","black":"#000000","magenta":"red"})", "magenta: not a #rrggbb color"},
      {"settings.json", R"({"profiles":{},"schemes":[{"name":"x","background":"#000000","black":"#000000"}]})",
       "the JSON has neither iTerm2's keys (\"Background Color\", \"Ansi 0 Color\" …) nor Windows Terminal's "
       "(\"background\", \"black\" …)"},
      {"array.json", "[1, 2]", "the JSON is not an object"},
      {"long.json", R"({"name":")" + std::string(61, 'n') + "\"," + all_colors_json() + "}",
       "\"name\": text of 1 to 60 characters"},
      {"blank.json", R"({"name":"   ",)" + all_colors_json() + "}", "\"name\": text of 1 to 60 characters"},
      {"format.json", R"({"format":"other","Background Color":"#000000"})", "\"format\": \"varlith-theme\""},
      {"schema.json", R"({"$schema":1,"Background Color":"#000000"})", "\"$schema\": text"},
      {"look.json", R"({"appearance":"Dark","Background Color":"#000000"})", "\"appearance\": \"dark\" or \"light\""},
      {"missing.json", R"({"Ansi 0 Color":"#000000"})",
       "missing Ansi 1 Color, Ansi 2 Color, Ansi 3 Color, Ansi 4 Color, Ansi 5 Color, Ansi 6 Color, Ansi 7 Color, "
       "Ansi 8 Color, Ansi 9 Color, Ansi 10 Color, Ansi 11 Color, Ansi 12 Color, Ansi 13 Color, Ansi 14 Color, "
       "Ansi 15 Color, Background Color, Foreground Color"},
      {"light.itermcolors", plist("<key>Background Color (Light)</key>" + plist_color(1, 1, 1) + "\n", false),
       "missing Background Color"},
  };
  // Stops at the first input that imports after all, since there would be no error to read from
  // it.
  for (auto& c : cases) {
    auto r = import_theme(c.bytes, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), c.message) << c.name;
  }
  // The causes the decoders give stand after the fixed words.
  const std::pair<std::string, std::string> prefixes[] = {{"", "neither an .itermcolors file nor JSON: "},
                                                          {"{\"a\":1,}", "neither an .itermcolors file nor JSON: "},
                                                          {"\xff\xfe", "not a text file: "},
                                                          {"<plist><dict>", "not a readable .itermcolors file: "}};
  // The inputs are an empty file, JSON with a trailing comma, bytes that are not UTF-8, and a
  // property list cut off in the middle.
  for (auto& [bytes, prefix] : prefixes) {
    // The name ends in `.json` for the property list too, and its message still speaks of an
    // .itermcolors file: the contents decide how the bytes are read, not the ending.
    auto r = import_theme(bytes, "x.json");
    ASSERT_FALSE(r) << bytes;
    EXPECT_TRUE(r.error().chain().starts_with(prefix)) << r.error().chain();
    // Longer than the prefix means that a cause follows it, without tying the test to a parser's
    // wording.
    EXPECT_GT(r.error().chain().size(), prefix.size()) << bytes;
  }
}

// Follows three kinds of input to a finished theme: an iTerm2 preset, the app's own JSON, and a
// Windows Terminal scheme. Each part looks at what was kept, what was dropped, and where the name
// came from.
TEST(ThemeImport, PresetsAndSchemesImport) {
  // A byte-order mark and blank lines before the declaration; a plain key
  // wins over its dark variant in either order; a lone dark variant counts.
  std::string preset = "\xEF\xBB\xBF\n\n" +
                       plist("<key>Cursor Color (Dark)</key>" + plist_color(0, 1, 0) +
                                 "<key>Cursor Color</key>" + plist_color(1, 1, 0) +
                                 "<key>Selection Color</key>" + plist_color(1, 0, 0, "P3") +
                                 "<key>Selection Color (Dark)</key>" + plist_color(0, 0, 1) +
                                 "<key>Bold Color</key>" + plist_color(0.5, 0.5, 0.5, "P3") +
                                 "<key>Badge Color</key><string>not a dict</string>"
                                 "<key>Cursor Text Color (Light)</key>" + plist_color(1, 1, 1) +
                                 "<key>Tab Color</key>" + plist_color(0.5, 0.5, 0.5, "Calibrated") + "\n",
                             false);
  // The preset was built without a background, so this dark variant is the only one and has to
  // stand in for it: 0.2 × 255 = 51, or `#000033`.
  preset.insert(preset.find("<key>Foreground"), "<key>Background Color (Dark)</key>" + plist_color(0, 0, 0.2) + "\n");
  auto t = import_theme(preset, "themes/Night Sky.itermcolors");
  ASSERT_TRUE(t) << t.error().chain();
  // The folder and the ending are cut off to get the name. The id is `custom-` followed by the
  // name in lower case with the blank turned into a dash.
  EXPECT_EQ(t->id, "custom-night-sky");
  EXPECT_EQ(t->name, "Night Sky");
  EXPECT_EQ(st::rgb_text(t->colors.at("Cursor Color")), "#ffff00");
  // Full P3 red lies outside what sRGB can hold, so the converted channels are clamped to 0 and
  // 255 rather than wrapping round.
  EXPECT_EQ(st::rgb_text(t->colors.at("Selection Color")), "#ff0000");
  // A grey stays the same grey, because P3 here shares sRGB's white and tone curve: 0.5 becomes
  // 128 or `80` in each channel.
  EXPECT_EQ(st::rgb_text(t->colors.at("Bold Color")), "#808080");
  EXPECT_EQ(st::rgb_text(t->colors.at("Background Color")), "#000033");
  // A well-formed colour under a key the theme does not use is left out without an error. A lone
  // light variant is left out as well, and nothing in a preset sets the appearance.
  EXPECT_FALSE(t->colors.count("Tab Color"));
  EXPECT_FALSE(t->colors.count("Cursor Text Color"));
  EXPECT_FALSE(t->appearance);

  // Own file: name, appearance, an unknown interface key kept or dropped.
  auto own = import_theme(R"({"$schema":"x","format":"varlith-theme","version":1,"name":"  Mine  ","author":"me",)"
                          R"("appearance":"light","UI Frame Color":"#zzzzzz","UI Glow Color":"#123456",)"
                          R"~("Ansi 4 Color (Dark)":"#abcdef","Link Color (Light)":"#zzzzzz",)~" +
                              all_colors_json("Ansi 4 Color") + "}",
                          "mine.json");
  ASSERT_FALSE(own) << "a (Light) colour is checked";
  // Ansi 4 is skipped in the generated part and comes just as a dark variant, so the value found
  // later under the plain key shows that the fallback works for JSON as it does for property
  // lists.
  own = import_theme(R"({"format":"varlith-theme","version":1,"name":"  Mine  ","appearance":"light",)"
                     R"~("UI Frame Color":"#zzzzzz","UI Glow Color":"#123456","Ansi 4 Color (Dark)":"#abcdef",)~" +
                         all_colors_json("Ansi 4 Color") + "}",
                     "mine.json");
  ASSERT_TRUE(own) << own.error().chain();
  // Blanks around a name are trimmed before its length counts.
  EXPECT_EQ(own->name, "Mine");
  EXPECT_EQ(own->appearance, st::ThemeAppearance::Light);
  EXPECT_EQ(st::rgb_text(own->colors.at("Ansi 4 Color")), "#abcdef");
  EXPECT_EQ(st::rgb_text(own->colors.at("UI Glow Color")), "#123456");
  // A `UI …` key with a broken value is dropped and the rest still imports, while a broken
  // terminal colour such as `Link Color` fails the whole file. Its valid neighbour `UI Glow Color`
  // is kept, even though it is an unknown interface key.
  EXPECT_FALSE(own->colors.count("UI Frame Color"));

  // Windows Terminal with magenta for purple; the file's name without a name.
  std::string wt = R"({"background":"#000000","foreground":"#ffffff","cursorColor":"#ff00ff",)"
                   R"("black":"#000000","red":"#110000","green":"#001100","yellow":"#111100","blue":"#000011",)"
                   R"("magenta":"#550055","cyan":"#001111","white":"#eeeeee","brightBlack":"#222222",)"
                   R"("brightRed":"#220000","brightGreen":"#002200","brightYellow":"#222200","brightBlue":"#000022",)"
                   R"("brightMagenta":"#660066","brightCyan":"#002222","brightWhite":"#ffffff"})";
  // The backslashes count as folder separators on Linux as well, and the whole `.scheme.json`
  // ending goes, which leaves `my`.
  auto w = import_theme(wt, "C:\\themes\\my.scheme.json");
  ASSERT_TRUE(w) << w.error().chain();
  EXPECT_EQ(w->name, "my");
  EXPECT_EQ(st::rgb_text(w->colors.at("Ansi 5 Color")), "#550055");
  EXPECT_EQ(st::rgb_text(w->colors.at("Ansi 13 Color")), "#660066");
  EXPECT_EQ(st::rgb_text(w->colors.at("Cursor Color")), "#ff00ff");
  // Nothing is left of this name once the ending is gone, so the fixed fallback name is used in
  // place of an empty one.
  auto unnamed = import_theme(wt, ".json");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "Imported");
}

// Calls `parse_color_dict` and `plist_dict_entries` directly, to pin the details a whole import
// would hide: channel rounding, which error comes first, and how keys are paired with values.
TEST(ThemeImport, ColourDictionaries) {
  namespace json = varlith::core::json;
  // `json` is the app's own value type in this test, not nlohmann's. Its object is filled as a
  // list of pairs and keeps their order, which matters because the cases below depend on which bad
  // member is met first.
  auto dict = [](std::vector<std::pair<std::string, json::Value>> m) {
    json::Object o;
    for (auto& [k, v] : m) o.emplace_back(k, v);
    return o;
  };
  auto num = [](double d) { return json::Value{d}; };
  auto text = [](std::string s) { return json::Value{s}; };
  struct Case {
    json::Object members;
    std::string result;
  };
  // Members are judged in the order given, before absent ones are looked for: an alpha of 2 in
  // front of `Hue` is reported as alpha, and `Hue` in front of a red of 7 is reported as `Hue`. An
  // alpha within range is accepted and has no effect on the result. An integer 1 is a number, the
  // text `1` is not, and `srgb` in lower case is not a known space.
  const Case cases[] = {
      {dict({{"Red Component", num(1)}, {"Green Component", num(0)}, {"Blue Component", num(0)}, {"Color Space", text("P3")}}), "#ff0000"},
      {dict({{"Red Component", num(0)}, {"Green Component", num(1)}, {"Blue Component", num(0)}, {"Color Space", text("P3")}}), "#00ff00"},
      {dict({{"Red Component", num(0.5)}, {"Green Component", num(0.5)}, {"Blue Component", num(0.5)}, {"Color Space", text("P3")}}), "#808080"},
      {dict({{"Blue Component", num(0.5)}, {"Alpha Component", num(0)}, {"Green Component", num(0.5)}, {"Red Component", num(0.5)}}), "#808080"},
      {dict({{"Red Component", json::Value{std::uint64_t(1)}}, {"Green Component", num(0)}, {"Blue Component", num(0)}}), "#ff0000"},
      {dict({{"Green Component", num(0)}}), "no Red Component"},
      {dict({{"Red Component", num(0)}, {"Green Component", num(0)}}), "no Blue Component"},
      {dict({{"Alpha Component", num(2)}, {"Hue", num(0)}}), "Alpha Component: a number from 0 to 1"},
      {dict({{"Red Component", text("1")}}), "Red Component: a number from 0 to 1"},
      {dict({{"Color Space", text("srgb")}}), "Color Space: sRGB, Calibrated or P3"},
      {dict({{"Hue", num(0)}, {"Red Component", num(7)}}), "\"Hue\" is not part of a color"},
  };
  for (auto& c : cases) {
    auto r = parse_color_dict(c.members);
    // Colour and error text go through the same comparison, so a case that succeeds where it
    // should fail shows the colour it produced.
    EXPECT_EQ(r ? st::rgb_text(*r) : r.error().chain(), c.result);
  }
  // Pairs of element children; a pair not led by a key, and a last element
  // alone, are passed over; comments and text between do not count.
  pugi::xml_document doc;
  // The element children pair up as `a` with 1, `x` with 2, the nested key with 3, and `last` with
  // nothing. The second pair is led by a string and is skipped whole, so 2 is not taken for a
  // value of something else. The third key holds an element and no text, so its name is empty but
  // the pair still counts.
  ASSERT_TRUE(doc.load_string("<dict><key>a</key><!-- c --><real>1</real> text <string>x</string><real>2</real>"
                              "<key><b/></key><integer>3</integer><key>last</key></dict>"));
  auto entries = plist_dict_entries(doc.child("dict"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_STREQ(entries[0].second.name(), "real");
  EXPECT_EQ(entries[1].first, "");
  EXPECT_STREQ(entries[1].second.name(), "integer");
}

TEST(ThemeImport, APropertyListReachesNothingOutside) {
  // Entities of a document type are neither expanded nor fetched.
  Dir d;
  // The contents would pass as a colour, so text pulled in from here would be hard to miss in a
  // result.
  write(d.path() / "secret", "#abcdef");
  // One entity names a file outside the preset, and another is ten copies of ten letters, 100
  // characters once expanded. The red component refers to the second.
  std::string hostile = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" +
                        (d.path() / "secret").string() +
                        "\"><!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>\n"
                        "<plist><dict><key>Cursor Color</key><dict><key>Red Component</key><real>&b;</real></dict>"
                        "</dict></plist>";
  auto r = import_theme(hostile, "x.itermcolors");
  ASSERT_FALSE(r);
  // The reference is judged as it stands in the file, and it is no number. The ordinary range
  // message is the proof that no expansion took place before the check.
  EXPECT_EQ(r.error().chain(), "Cursor Color: Red Component: a number from 0 to 1");
}

// The command has two outcomes: the stored theme as JSON on standard output with exit code 0, or
// one line on standard error with exit code 1 and nothing on standard output.
TEST(DeskApp, ImportThemePrintsTheStoredThemeOrTheShownLine) {
  Dir d;
  // The dark Ansi 1 is green and stands first, but the preset has the plain key too, so `#0d0000`
  // is expected and not green.
  write(d.path() / "Night Sky.itermcolors", plist("<key>Ansi 1 Color (Dark)</key>" + plist_color(0, 1, 0) + "\n"));
  auto r = desk({"import_theme", (d.path() / "Night Sky.itermcolors").string()}, {{"VARLITH_HOME", d.path().string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // `ordered_json` keeps the members as they were printed. The ordinary type sorts its keys, which
  // would make the order checks below pass for any output. The last argument turns a parse error
  // into a discarded value, which the next line catches.
  auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[1], "name");
  // Past `id` and `name` the keys are in byte order, so the same theme is printed the same way
  // each time.
  EXPECT_TRUE(std::is_sorted(keys.begin() + 2, keys.end())) << r.out;
  EXPECT_EQ(j["id"], "custom-night-sky");
  EXPECT_EQ(j["Ansi 1 Color"], "#0d0000");
  EXPECT_EQ(j["Background Color"], "#000080");

  write(d.path() / "nested" / "v2.json", R"({"format":"varlith-theme","version":2})");
  r = desk({"import_theme", (d.path() / "nested" / "v2.json").string()}, {{"VARLITH_HOME", d.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The message starts with the file's own name and leaves out the folders above it.
  EXPECT_EQ(r.err, "v2.json: \"version\": 1 (this app reads version 1)\n");
}

// ---- Settings changes

class InApp : public ::testing::Test {
 protected:
  // Declared before the platform and the app, so it is created first and removed last. `file()`
  // points at the settings file inside it.
  kelm::testkit::TempHome home{"desk-settings-app"};
  ui::HeadlessPlatform platform;
  ui::App app{platform};
  fs::path file() const { return fs::path(home.path) / "desktop" / "settings.json"; }
  // The defaults are set in memory and no file is read, so each test starts from the same settings
  // whatever is on disk.
  void SetUp() override { app.set_global(st::default_settings()); }
  // Goes through the real import, so the theme carries the id an imported file would get: `t3`
  // becomes `custom-t3`. Themes made here differ in name and id and share their colours.
  CustomTheme theme(std::string name) {
    auto t = import_theme("{" + all_colors_json() + "}", name + ".json");
    EXPECT_TRUE(t);
    return *t;
  }
};

// The list holds at most sixteen imported themes. A known id is replaced where it stands, a new
// one goes to the end and pushes out the oldest, and each import selects the last theme it added.
TEST_F(InApp, ImportedThemesReplaceTheirIdAndKeepSixteen) {
  std::vector<CustomTheme> first;
  for (int i = 0; i < 16; i++) first.push_back(theme(fmt::format("t{}", i)));
  add_custom_theme(app, first);
  EXPECT_EQ(settings(app).theme, "custom-t15");
  CustomTheme again = theme("t3");
  // One changed colour is enough to tell the replacement from the theme that held the same id
  // before.
  again.colors["Cursor Color"] = {1, 2, 3};
  add_custom_theme(app, {again});
  auto list = st::custom_themes(settings(app).themes);
  ASSERT_EQ(list.size(), 16u);
  // The new version sits at index 3, where the old one was, and the count stayed at sixteen.
  EXPECT_EQ(list[3], again);
  EXPECT_EQ(settings(app).theme, "custom-t3");
  add_custom_theme(app, {theme("t16")});
  list = st::custom_themes(settings(app).themes);
  ASSERT_EQ(list.size(), 16u);
  // `t16` was the seventeenth id, so `t0` made room for it at the front.
  EXPECT_EQ(list.front().id, "custom-t1");
  EXPECT_EQ(list.back().id, "custom-t16");
  // The change is already in the file when the call returns; no separate save is needed.
  EXPECT_TRUE(read(file()).find("custom-t16") != std::string::npos);

  remove_custom_theme(app, "custom-t5");
  // `t5` was not the selected theme, so the selection stays. Removing the selected one two lines
  // below falls back to the built-in `varlith`, so the setting never names a theme that is gone.
  EXPECT_EQ(settings(app).theme, "custom-t16");
  EXPECT_EQ(st::custom_themes(settings(app).themes).size(), 15u);
  remove_custom_theme(app, "custom-t16");
  EXPECT_EQ(settings(app).theme, "varlith");
}

// Synced settings come from another machine and may hold values this app would not write itself.
// They are brought into range when applied, not refused.
TEST_F(InApp, SyncedSettingsAreKeptInRange) {
  st::TerminalSettings synced = st::terminal_settings_for_sync(st::default_settings());
  // Four more than the list may hold; sixteen are left after the sync.
  for (int i = 0; i < 20; i++) synced.themes.push_back(theme(fmt::format("s{}", i)));
  // Not a cursor this app knows, so the block cursor is used.
  synced.cursor = "Beam";
  // 50 is raised to the lower limit of 100, 500000 is cut to the upper limit of 100000, and 3000
  // passes through unchanged.
  for (auto [given, kept] : {std::pair<std::uint64_t, std::uint64_t>{50, 100}, {500000, 100000}, {3000, 3000}}) {
    synced.scrollback = given;
    apply_synced_settings(app, synced);
    EXPECT_EQ(settings(app).scrollback, kept);
  }
  EXPECT_EQ(settings(app).themes.size(), 16u);
  EXPECT_EQ(settings(app).cursor, st::Cursor::Block);
}

TEST_F(InApp, HandlersOutsideThePage) {
  // More steps than the range has room for, so the size ends at its upper limit of 28 and the
  // surplus calls change nothing.
  for (int i = 0; i < 20; i++) font_bigger(app);
  EXPECT_EQ(settings(app).fontSize, 28.0f);
  // Taken at the limit: one more step leaves the value as it is, and an unchanged value must not
  // touch the file. The time of last write would give it away.
  auto written = fs::last_write_time(file());
  font_bigger(app);
  EXPECT_EQ(fs::last_write_time(file()), written);
  font_reset(app);
  EXPECT_EQ(settings(app).fontSize, 13.0f);
  // Ten steps down from 13 reach the lower limit of 8 before they are used up.
  for (int i = 0; i < 10; i++) font_smaller(app);
  EXPECT_EQ(settings(app).fontSize, 8.0f);
  std::vector<st::Corner> seen;
  // Four moves visit each corner once, so the chart can be brought back to any corner by repeating
  // the same command.
  for (int i = 0; i < 4; i++) {
    move_agent_chart(app);
    seen.push_back(settings(app).agentChartCorner);
  }
  EXPECT_EQ(seen, (std::vector<st::Corner>{st::Corner::BottomRight, st::Corner::BottomLeft, st::Corner::TopLeft,
                                            st::Corner::TopRight}));
  std::string opened;
  // Catches the address instead of handing it to a browser.
  app.link_opener = [&](const std::string& url) { opened = url; };
  open_download_page(app);
  EXPECT_EQ(opened, download_page_url());
  bump_ghost_intro_seen(app);
  EXPECT_EQ(settings(app).ghostIntroSeen, 1u);
  // The largest 32-bit count. One more would wrap to 0 and make the intro look unseen, so the
  // counter stays there, and the file is not written for it.
  update_settings(app, [](Settings& s) { s.ghostIntroSeen = 4294967295u; });
  written = fs::last_write_time(file());
  bump_ghost_intro_seen(app);
  EXPECT_EQ(fs::last_write_time(file()), written);
  // Colours already assigned win over merged ones: `local` keeps 2 when 5 arrives. A merge adds
  // machines and removes none, so `box` is still there after the second call.
  merge_machine_colors(app, {{"local", 2}, {"box", 3}});
  merge_machine_colors(app, {{"local", 5}});
  EXPECT_EQ(settings(app).machineColors, (std::map<std::string, std::uint64_t>{{"box", 3}, {"local", 2}}));
}

// The tile depends on a flag the agent's answer sets, so the page is drawn before and after the
// flag within one window.
TEST(SettingsPage, TheGitHubCiSwitchWaitsForAnAgentThatServesIt) {
  kelm::testkit::TempHome home{"desk-settings-ci"};
  ui::test::TestApp t;
  start_app(t.app);
  apply_settings(t.app);
  // Filled on the first draw, because making the view takes the window that draws it. Later draws
  // reuse the same entity, so its state outlasts a refresh.
  std::optional<ui::Entity<SettingsView>> view;
  ui::AppWindow& w = t.open(
      [&](ui::AppWindow& win) {
        if (!view) view = new_settings_view(win, win.app());
        return render_settings_view(*view, win);
      },
      {900, 6000});
  t.run_until_idle();
  EXPECT_EQ(ui::test::TestApp::dump_tree(w).find("ci-board"), std::string::npos);
  // A tile that does not wait for the agent is in the dump, so the missing `ci-board` above is not
  // the result of an empty page.
  EXPECT_NE(ui::test::TestApp::dump_tree(w).find("keep-awake"), std::string::npos);
  // The call takes neither app nor window, so it alone redraws nothing here; the refresh makes the
  // page look at the flag again. Nothing in this test takes the flag back.
  set_github_ci_served();
  w.refresh();
  t.run_until_idle();
  EXPECT_NE(ui::test::TestApp::dump_tree(w).find("ci-board"), std::string::npos);
}

// A release candidate uses the candidates' feed even with the setting off. For a release, and for
// a version that cannot be parsed, the setting decides.
TEST(WhatsNew, FeedFollowsTheBuildThenTheSetting) {
  EXPECT_TRUE(whats_new_uses_rc_feed("0.2.0-rc.1", false));
  EXPECT_FALSE(whats_new_uses_rc_feed("0.2.0", false));
  EXPECT_TRUE(whats_new_uses_rc_feed("0.2.0", true));
  EXPECT_TRUE(whats_new_uses_rc_feed("not a version", true));
  EXPECT_FALSE(whats_new_uses_rc_feed("not a version", false));
}

// Each `desk` call is a process of its own, so anything one command leaves for the next has passed
// through the settings file.
TEST(DeskApp, ChangesGoThroughTheSettingsFile) {
  Dir d;
  Env env{{"VARLITH_HOME", d.path().string()}};
  fs::path file = d.path() / "desktop" / "settings.json";
  // Blinking is already on by default, so this sets the value it finds.
  auto r = desk({"change", "set_cursor_blink", "true"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(file)) << "a change that changes nothing writes nothing";

  // 100 is stored as given. The range is applied when the file is read, which is why the next
  // command, about another setting, is the one that warns and uses 180.
  r = desk({"change", "set_sidebar_width", "100"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read(file).find("\"sidebarWidth\": 100.0,"), std::string::npos) << read(file);
  r = desk({"change", "set_cursor_blink", "true"}, env);
  EXPECT_NE(r.err.find(file.string() + ": \"sidebarWidth\" 100 is out of 180–480; using 180"), std::string::npos)
      << r.err;

  write(file, R"({"foldedSessions": ["a", "b"]})");
  // The first toggle takes `a` out, and the second puts it back at the end, behind `b`. The order
  // in the file is the order in which sessions were folded.
  desk({"change", "toggle_folded_session", "a"}, env);
  EXPECT_NE(read(file).find("\"foldedSessions\": [\n    \"b\"\n  ],"), std::string::npos) << read(file);
  desk({"change", "toggle_folded_session", "a"}, env);
  EXPECT_NE(read(file).find("\"foldedSessions\": [\n    \"b\",\n    \"a\"\n  ],"), std::string::npos) << read(file);

  // An unknown change, a word that is no boolean, and a word that is no number. Each has to end
  // with exit code 1 and a line that names the program.
  for (std::vector<std::string> bad : {std::vector<std::string>{"change", "no_such_change"},
                                       {"change", "set_ci_board", "maybe"}, {"change", "set_sidebar_width", "wide"}}) {
    r = desk(bad, env);
    EXPECT_EQ(r.exit_code, 1) << bad[1];
    EXPECT_TRUE(r.err.starts_with("desk-app: ")) << r.err;
  }
}

// ---- Start at login

TEST(LoginItem, EntryTextsAndStatus) {
  // `exec` is the quoted argument exactly as it is written to the `Exec` line.
  struct Quote {
    const char *path, *exec;
  };
  // Two layers of escaping meet in an `Exec` line: the quoted argument needs a backslash before
  // `$`, a quote, a backslash or a backtick, and the entry's string format doubles each backslash
  // again. So `$` gets two backslashes in front and a backslash becomes four. A percent sign is
  // doubled, because a single one starts a field code.
  for (auto q : {Quote{"/opt/v/varlith-terminal", "\"/opt/v/varlith-terminal\""},
                 Quote{"/a b/$x%y", "\"/a b/\\\\$x%%y\""}, Quote{"/q\"\\`", "\"/q\\\\\"\\\\\\\\\\\\`\""}})
    EXPECT_EQ(quote_exec_arg(q.path), q.exec) << q.path;

  struct Value {
    const char* entry;
    std::optional<std::string> hidden;
  };
  // A key counts just inside the `[Desktop Entry]` group, and its case matters. Blanks and a
  // carriage return around name and value are trimmed, a line without an equals sign is passed
  // over, and of two equal keys the first wins, here `True`.
  for (auto v : {Value{"[Desktop Entry]\nHidden=true\n", "true"}, Value{"Hidden=true\n[Desktop Entry]\n", std::nullopt},
                 Value{"[Other]\nHidden=true\n[Desktop Entry]\nX=1\n", std::nullopt},
                 Value{"[Desktop Entry]\r\n  Hidden  =  True \r\nHidden=true\n", "True"},
                 Value{"[Desktop Entry]\nnoequals\nhidden=true\n", std::nullopt}})
    EXPECT_EQ(desktop_entry_value(v.entry, "Hidden"), v.hidden) << v.entry;

  Dir d;
  ::setenv("XDG_CONFIG_HOME", d.str().c_str(), 1);
  // Nothing has to exist at this path: it is compared as text with what the entry says.
  const std::string place = "/opt/v/varlith-terminal";
  fs::path entry = d.path() / "autostart" / "varlith-terminal.desktop";
  using K = LoginItemStatus::Kind;
  // No entry file means off, not an error.
  EXPECT_EQ(read_autostart_status(place).kind, K::Off);
  ASSERT_TRUE(write_autostart_entry(place));
  EXPECT_EQ(read_autostart_status(place).kind, K::On);
  struct Status {
    std::string text;
    LoginItemStatus status;
  };
  // The `Exec` line is compared in its quoted form, so the same path without quotes counts as
  // another copy. `Hidden` turns the entry off for `true` in lower case, and `True` leaves it on.
  // The GNOME key is looked at before `Exec`, since its case has no `Exec` line and is still
  // reported as turned off. Bytes that are not UTF-8 give a status with the reason.
  const Status cases[] = {
      {"[Desktop Entry]\nExec=/opt/v/varlith-terminal\n", {K::Elsewhere, "/opt/v/varlith-terminal"}},
      {"[Desktop Entry]\nExec=\"/opt/v/varlith-terminal\"\nHidden=true\n", {K::TurnedOffIn, "the desktop's startup applications"}},
      {"[Desktop Entry]\nExec=\"/opt/v/varlith-terminal\"\nHidden=True\n", {K::On, ""}},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", {K::TurnedOffIn, "the desktop's startup applications"}},
      {"[Desktop Entry]\nName=Varlith\n", {K::Elsewhere, "(no Exec line)"}},
      {"\xff\xfe", {K::Unavailable, "Could not read " + entry.string() + ": stream did not contain valid UTF-8"}},
  };
  for (auto& c : cases) {
    // Replaces the entry completely, so no case sees a line of the one before.
    write(entry, c.text);
    EXPECT_EQ(read_autostart_status(place), c.status) << c.text;
  }
  ASSERT_TRUE(remove_autostart_entry());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(remove_autostart_entry()) << "no entry counts as removed";
  ::unsetenv("XDG_CONFIG_HOME");

  // The debug text escapes quotes and backslashes, which keeps a status on one line that can be
  // read back without doubt.
  EXPECT_EQ((LoginItemStatus{K::Elsewhere, "a\"b\\c"}).debug(), "Elsewhere(\"a\\\"b\\\\c\")");
  EXPECT_EQ(login_item_note({K::TurnedOffIn, "the desktop's startup applications"}),
            "Turned off in the desktop's startup applications. Turning it on here turns it back on.");
  EXPECT_EQ(login_item_note({K::Elsewhere, "/x"}), "Starts another copy: /x. Turn it off and on to start this one.");
  EXPECT_EQ(login_item_note({K::On, ""}), std::nullopt);
  // A copy below a build's `target` folder may vanish or change with the next build, so it is
  // refused as a place to start from.
  EXPECT_EQ(login_item_place_of("/p/target/x/release/varlith-terminal").error().text, kBuildFolderText);
  // A line break in the path would end the `Exec` line and make the rest of the path a key of its
  // own, here `Hidden=true`.
  EXPECT_EQ(login_item_place_of("/opt/a\nHidden=true/varlith-terminal").error().text, kControlCharacterText);
  EXPECT_EQ(login_item_place_of("/opt/v/varlith-terminal").value(), "/opt/v/varlith-terminal");
}

// A message is due just when the state found afterwards disagrees with the switch, whether or not
// the call reported a failure.
TEST(LoginItem, TheSwitchSaysWhatTheSystemDid) {
  using K = LoginItemStatus::Kind;
  struct Case {
    bool wanted;
    LoginItemStatus now;
    std::optional<std::string> failure, message;
  };
  // `Elsewhere` counts as on in both directions: turning on is content with it despite `boom`, and
  // turning off complains about it. Where state and switch disagree, the reported failure becomes
  // the reason; without one, the text says that the system took the change but shows the opposite.
  // A failure while turning off something already off is not mentioned.
  const Case cases[] = {
      {true, {K::On, ""}, std::nullopt, std::nullopt},
      {true, {K::Elsewhere, "/x"}, "boom", std::nullopt},
      {true, {K::NeedsApproval, ""}, std::nullopt, std::nullopt},
      {true, {K::Unavailable, "why"}, "why", "Could not turn it on: why"},
      {true, {K::TurnedOffIn, "t"}, std::nullopt, "The system took the change but still says off."},
      {false, {K::On, ""}, "no", "Could not turn it off: no"},
      {false, {K::Elsewhere, "/x"}, std::nullopt, "The system took the change but still says on."},
      {false, {K::Off, ""}, "no", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(login_message_for(c.wanted, c.now, c.failure), c.message) << c.now.debug();
}

class LoginCommand : public ::testing::Test {
 protected:
  // Declared before `home` and `config`, whose initialisers use its path.
  Dir d;
  fs::path home = d.path() / "home", config = d.path() / "config";
  // `HOME` lies in the temporary folder as well, so the fallback to `.config` never reaches the
  // real home of whoever runs the tests.
  Env env(std::optional<std::string> xdg) const {
    return {{"VARLITH_HOME", (home / ".varlith").string()}, {"HOME", home.string()}, {"XDG_CONFIG_HOME", xdg},
            {"PATH", "/usr/bin:/bin"}};
  }
  // The program copied outside any build tree, as an install has it.
  fs::path install(const std::string& folder) {
    fs::path exe = d.path() / folder / "varlith-terminal";
    fs::create_directories(exe.parent_path());
    // Fails when the target exists, so a test can install into a given folder once.
    fs::copy_file(VARLITH_TERMINAL, exe);
    return exe;
  }
  // Takes the program as an argument, so the same call can run an installed copy or the one in the
  // build tree.
  kelm::RunResult run(const fs::path& exe, std::vector<std::string> args, std::optional<std::string> xdg) {
    args.insert(args.begin(), exe.string());
    auto r = kelm::run({.argv = args, .env = env(xdg), .timeout = 60s});
    EXPECT_TRUE(r);
    return r ? *r : kelm::RunResult{};
  }
};

TEST_F(LoginCommand, TheInstalledCopyTurnsItselfOnAndOff) {
  // The folder's name holds a `$` and a `%`, the two characters the entry escapes in different
  // ways.
  fs::path exe = install("in$st%all");
  // The program reports its path with links resolved, and the temporary folder may itself lie
  // behind a link.
  std::string place = fs::canonical(exe).string();
  fs::path entry = config / "autostart" / "varlith-terminal.desktop";
  auto r = run(exe, {"--login-item", "on"}, config.string());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "on: ok\nplace: " + place + "\nstatus: On\n");
  // Compared whole, so an added, lost or reordered line shows up here.
  EXPECT_EQ(read(entry), "[Desktop Entry]\nType=Application\nName=Varlith\nComment=Start Varlith when you log in\n"
                         "Exec=" + quote_exec_arg(place) + "\nIcon=varlith-terminal\nTerminal=false\n"
                         "X-GNOME-Autostart-enabled=true\n");
  EXPECT_NE(read(entry).find("\\\\$st%%all"), std::string::npos);
  for (auto& e : fs::directory_iterator(entry.parent_path())) EXPECT_EQ(e.path(), entry) << "no temporary file is left";

  // Adds the key by which a desktop can switch an entry off while leaving the file in place.
  write(entry, read(entry) + "Hidden=true\n");
  r = run(exe, {"--login-item", "status"}, config.string());
  // Asking for the status succeeds whatever the status is; the exit code does not tell on from
  // off.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "place: " + place + "\nstatus: TurnedOffIn(\"the desktop's startup applications\")\n"
                   "note: Turned off in the desktop's startup applications. Turning it on here turns it back on.\n");

  r = run(exe, {"--login-item", "off"}, config.string());
  EXPECT_EQ(r.out, "off: ok\nplace: " + place + "\nstatus: Off\n");
  EXPECT_FALSE(fs::exists(entry));
  // Turning off twice is no error, as the wanted state is already there.
  r = run(exe, {"--login-item", "off"}, config.string());
  EXPECT_EQ(r.exit_code, 0);

  // A relative or empty XDG_CONFIG_HOME means the home folder's .config.
  for (std::string xdg : {"relative/config", ""}) {
    r = run(exe, {"--login-item", "on"}, xdg);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(fs::exists(home / ".config" / "autostart" / "varlith-terminal.desktop")) << xdg;
    // Clears the entry after each round. Otherwise the file from the first value would satisfy the
    // check for the second.
    run(exe, {"--login-item", "off"}, xdg);
  }
  EXPECT_FALSE(fs::exists(home / ".varlith")) << "the command makes no desktop folder";
}

// The program in the build tree refuses to register itself. The same sentence stands in for the
// result, the place, the reason in the status and the note, and no autostart folder is made on the
// way.
TEST_F(LoginCommand, TheBuildsCopyCannotStartAtLogin) {
  std::string text(kBuildFolderText);
  auto r = run(VARLITH_TERMINAL, {"--login-item", "on"}, config.string());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "on: " + text + "\nplace: " + text + "\nstatus: Unavailable(\"" + text + "\")\nnote: " + text + "\n");
  EXPECT_FALSE(fs::exists(config / "autostart"));
  // One call has too few arguments and the other too many. Both are usage errors with exit code 2,
  // apart from the 1 of a command that was understood and failed.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--login-item"}, {"--login-item", "maybe", "on"}}) {
    r = run(VARLITH_TERMINAL, bad, config.string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: varlith-terminal --login-item status|on|off\n");
  }
  EXPECT_FALSE(fs::exists(home / ".varlith"));
}

// ---- Keeping awake

// A desk-app reading commands and answering one JSON line each.
class Lines : public desk_test::LineDriver {
 public:
  using LineDriver::LineDriver;
  // The next line that parses as JSON; the others (the log) are kept.
  json send(const std::string& cmd) {
    // One command is out at a time, so the next object that arrives is its answer. A command that
    // answers nothing holds the test for the full 90 seconds and then fails with the log lines
    // skipped so far.
    write_line(cmd);
    json j = next_object(std::chrono::steady_clock::now() + 90s);
    if (j.is_null()) ADD_FAILURE() << "no answer to " << cmd << "\n" << skipped;
    return j;
  }
};

bool running(int pid) {
  // Reaped processes are gone from /proc; a zombie still shows as "Z".
  std::string stat = read(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return false;
  // The second field is the program's name in parentheses and may itself contain blanks or a
  // closing parenthesis, so the last one is the safe mark. The state letter stands two characters
  // on: in `123 (sleep) S` the parenthesis is at index 10 and the letter at 12.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class Awake : public ::testing::Test, public desk_test::Share {
 protected:
  fs::path bin, calls;
  std::string port, token;

  void SetUp() override {
    ASSERT_TRUE(make_folders("desk-settings"));
    bin = dir / "bin";
    calls = dir / "calls";
    fs::create_directories(calls);
    // Starts a real agent with one session. It leaves its port and its token in `agent.json`,
    // which the HTTP calls below need.
    auto r = run({KELM_BIN, "--no-tunnel", "--session", "awake"});
    ASSERT_TRUE(r.ok()) << r.out + r.err;
    auto rec = json::parse(read(home / "agent.json"), nullptr, false);
    ASSERT_TRUE(rec.is_object());
    port = std::to_string(rec["port"].get<int>());
    token = rec.value("token", "");
    // The pane runs a program that is no shell: the watch engine takes a
    // shell in the pane for an agent gone back to it and clears the state,
    // racing the hooks below.
    auto tm = home / "runtime" / rec.value("runtime", "") / "bin" / "tmux";
    // The folders between here and the tmux socket depend on the system, so the tree is searched
    // for a socket rather than built from a fixed path.
    for (auto& e : fs::recursive_directory_iterator(tmux))
      if (e.is_socket()) {
        // Once the agent's control clients are attached: a change while one
        // identifies itself crashes tmux 3.3a.
        EXPECT_TRUE(kelm::testkit::eventually([&] {
          // The server may not answer yet. `l` is tested in the loop's condition, so a failed call
          // counts as no clients and is tried again.
          auto l = kelm::run({.argv = {tm.string(), "-S", e.path().string(), "list-clients", "-F", "#{client_flags}"}});
          std::size_t n = 0;
          // Counts how often the flag occurs in the list; 12 is the length of `control-mode`, so
          // the search goes on behind each find.
          for (std::size_t at = 0; l && (at = l->out.find("control-mode", at)) != std::string::npos; at += 12) ++n;
          return n >= 2;
        }));
        // `-k` ends the shell that runs in the pane, and `exec` replaces the shell tmux starts for
        // the command, so `sleep` is the pane's own process.
        auto r2 = kelm::run({.argv = {tm.string(), "-S", e.path().string(), "respawn-pane", "-k", "-t", "%0",
                                      "exec sleep 1000"}});
        ASSERT_TRUE(r2 && r2->ok()) << (r2 ? r2->out + r2->err : r2.error().message());
      }
    // The inhibitor stands in as a script that notes its arguments and then
    // holds, as the real one does around `sleep infinity`.
    // Renamed into place once whole, so a reader never meets it half written.
    write(bin / "systemd-inhibit", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + calls.string() + "/.$$ && mv " + calls.string() +
                                       "/.$$ " + calls.string() + "/$$\nexec sleep 1000\n");
    // Adds the right to execute; a file written by a stream does not have it.
    fs::permissions(bin / "systemd-inhibit", fs::perms::owner_all);
  }
  void TearDown() override {
    // Assigning an empty thread asks the old one to stop and waits for it. That has to come before
    // `stop()`, or the thread would go on posting hooks to an agent that is shutting down.
    keeper = {};
    stop();
  }
  // A request that fails gives an empty response. Its body is no JSON object, so the polling
  // callers treat it as not ready yet and ask again.
  kelm::http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    kelm::http::Request r{.method = method, .url = "http://127.0.0.1:" + port + path, .body = body};
    if (!token.empty()) r.headers.push_back({"x-varlith-token", token});
    if (!body.empty()) r.headers.push_back({"content-type", "application/json"});
    auto res = kelm::http::send(r);
    return res ? *res : kelm::http::Response{};
  }
  // A Claude pane reporting the event until the agents answer shows the
  // state; while working it goes on reporting its prompt, as a busy agent's
  // hooks do, so a slow machine never sees the state lapse.
  void pane_state(const std::string& event, bool working) {
    // Ends the reporting started by an earlier call first. Left running, it would set the pane
    // back to working right after `Stop`.
    keeper = {};
    EXPECT_TRUE(kelm::testkit::eventually([&] {
      // The hook is sent again on each try, so one that arrives before the agent can take it does
      // no harm.
      hook(event);
      auto j = json::parse(call("GET", "/api/agents").body, nullptr, false);
      // Wants exactly one pane, and compares its state as a yes or no: with `working` false any
      // other state will do.
      return j.is_object() && j["panes"].size() == 1 && (j["panes"][0]["state"] == "working") == working;
    })) << call("GET", "/api/agents").body;
    // A pane at rest needs no repeats. The thread copies the event, since the caller's string may
    // be gone while it still runs; `this` stays valid because `TearDown` joins it.
    if (working)
      keeper = std::jthread([this, event](std::stop_token stop) {
        while (!stop.stop_requested()) {
          hook(event);
          std::this_thread::sleep_for(200ms);
        }
      });
  }
  void hook(const std::string& event) {
    // The event is placed in the JSON as it is, so it must not contain characters that need
    // escaping. `%0` is the first pane of the tmux server, the one respawned above.
    call("POST", "/api/hook", R"({"kind":"claude","pane":"%0","event":")" + event + R"(","at":1})");
  }
  std::jthread keeper;
  Lines desk_awake(const std::string& path) {
    Env env{{"VARLITH_HOME", home.string()}, {"HOME", dir.string()}, {"PATH", path}};
    return Lines({DESK_APP, "awake"}, env);
  }
  // The contents of each finished note, one for each start. The order is that of the directory and
  // means nothing.
  std::vector<std::string> inhibitors() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(calls))
      if (!e.path().filename().string().starts_with(".")) out.push_back(read(e.path()));
    return out;
  }
};

// Follows one hold from its start through a repeated tick to its release, and then releases it in
// three other ways.
TEST_F(Awake, HeldWhileAnAgentWorks) {
  pane_state("UserPromptSubmit", true);
  Lines a = desk_awake(bin.string() + ":/usr/bin:/bin");
  json j = a.send("tick");
  EXPECT_EQ(j["wanted"], true);
  ASSERT_TRUE(j["pid"].is_number()) << j.dump() << a.skipped;
  int pid = j["pid"];
  // The answer with the process id can arrive before the script has written its note, so the note
  // is waited for.
  EXPECT_TRUE(kelm::testkit::eventually([&] { return inhibitors().size() == 1; }));
  // The script writes one argument to a line, so this is the exact command line, ending in the
  // command the lock is held around.
  EXPECT_EQ(inhibitors(), (std::vector<std::string>{
                              "--what=idle:sleep\n--who=Varlith\n--why=An agent is working\n--mode=block\nsleep\ninfinity\n"}));
  j = a.send("tick");
  EXPECT_EQ(j["pid"], pid) << "a second tick starts none";
  EXPECT_EQ(inhibitors().size(), 1u);

  pane_state("Stop", false);
  j = a.send("tick");
  EXPECT_EQ(j["wanted"], false);
  EXPECT_TRUE(j["pid"].is_null());
  // Looked at once and not polled: the tick's answer has to come after the process is gone.
  EXPECT_FALSE(running(pid)) << "killed and reaped";
  EXPECT_NE(a.skipped.find("keep awake on: an agent is working"), std::string::npos) << a.skipped;

  // Turned off by the setting, by the update nudge, or by the window going.
  pane_state("UserPromptSubmit", true);
  // Each round starts with a hold of its own. From the second on, the setting is switched back on
  // first, since the round before left it without one.
  for (std::string off : {"set keepAwake false", "drop", "disable keepAwake"}) {
    if (off != "set keepAwake false") a.send("set keepAwake true");
    j = a.send("tick");
    ASSERT_TRUE(j["pid"].is_number()) << off << " " << j.dump();
    pid = j["pid"];
    j = a.send(off);
    // `drop` answers with the state after it has let go. The two changes of the setting take
    // effect with the next tick.
    if (off != "drop") j = a.send("tick");
    EXPECT_EQ(j["wanted"], false) << off;
    EXPECT_FALSE(running(pid)) << off;
  }
  ::close(a.process().input_fd());
  // With its input closed desk-app ends by itself, and after the wait no more output can be added.
  a.process().wait();
  std::string rest;
  char buf[4096];
  // Reads what is left up to the end of the pipe. The closing line may be here or among the lines
  // skipped earlier, so both are searched.
  for (ssize_t n; (n = ::read(a.process().output_fd(), buf, sizeof buf)) > 0;) rest.append(buf, size_t(n));
  EXPECT_NE((a.skipped + rest).find("keep awake off"), std::string::npos);
}

// The wish to stay awake and the process that does it are kept apart: `wanted` stays true while
// there is no process id.
TEST_F(Awake, WithoutTheInhibitorItSaysSoOnce) {
  pane_state("UserPromptSubmit", true);
  fs::create_directories(dir / "empty");
  // `PATH` holds nothing but an empty folder, so the inhibitor cannot be found even on a machine
  // that has one.
  Lines a = desk_awake((dir / "empty").string());
  json j = a.send("tick");
  EXPECT_EQ(j["wanted"], true);
  EXPECT_TRUE(j["pid"].is_null());
  j = a.send("tick");
  EXPECT_TRUE(j["pid"].is_null());
  auto first = a.skipped.find("keep awake: ");
  ASSERT_NE(first, std::string::npos) << a.skipped;
  EXPECT_LT(first, a.skipped.find("keep awake on: an agent is working"));
  // The text with the colon directly behind `awake` occurs in the failure but not in the line that
  // says it is on. A second find would mean that the second tick tried again.
  EXPECT_EQ(a.skipped.find("keep awake: ", first + 1), std::string::npos) << "no second attempt\n" << a.skipped;
  EXPECT_TRUE(inhibitors().empty());
}

TEST(AwakeHold, NoAgentNoKeepAwakeNoHold) {
  kelm::testkit::TempHome home{"desk-awake"};
  ui::HeadlessPlatform platform;
  ui::App app{platform};
  app.set_global(st::default_settings());
  auto hold = std::make_shared<AwakeHold>();
  bool answered = false;
  // Without an agent there is nobody to ask, so the callback runs before the call returns and the
  // hold stays unwanted.
  keep_awake_tick(hold, false, std::nullopt, app, [&] { answered = true; });
  EXPECT_TRUE(answered);
  EXPECT_FALSE(hold->wanted());
  varlith::core::agents::Agents working;
  working.panes.push_back({.state = "working"});
  // A failed answer counts as no agent at work; it must not keep the machine awake.
  keep_awake_answer(*hold, varlith::core::fail("no agent"), app);
  EXPECT_FALSE(hold->wanted());
  // Switched off after the question could have been sent. The answer says an agent is working, and
  // the hold still may not start.
  set_keep_awake(app, false);
  keep_awake_answer(*hold, working, app);
  EXPECT_FALSE(hold->wanted()) << "keepAwake is read again when the answer comes";
  answered = false;
  keep_awake_tick(hold, true, std::nullopt, app, [&] { answered = true; });
  EXPECT_FALSE(answered) << "an extra window does nothing";
}

// ---- Pulsing dots

TEST(Pulse, TheWaveFollowsTheWallClock) {
  // 1000 whole cycles of 1600 ms, so the wave begins at its peak. 800 ms later it is half a cycle
  // on, at the floor of 0.4.
  std::uint64_t now = 1600 * 1000;
  // The clock holds a reference to the local `now`. It is put back at the end, because a later
  // paint through it would read a variable that no longer exists.
  set_motion_clock([&] { return now; });
  ::setenv("VARLITH_REDUCE_MOTION", "0", 1);
  PulseFloor floor{true, 0.4f};
  EXPECT_FLOAT_EQ(pulse_paint(true, floor).factor, 1.0f);
  now += 800;
  EXPECT_NEAR(pulse_paint(true, floor).factor, 0.4f, 1e-5);
  EXPECT_EQ(last_pulse_paint.load(), now);
  EXPECT_FALSE(pulse_paint(true, floor).ring);
  // A floor whose flag is false asks for no movement: the dot is drawn steady at full strength,
  // with a ring to mark it.
  PulsePaint still = pulse_paint(true, PulseFloor{false, 0});
  EXPECT_TRUE(still.ring);
  EXPECT_EQ(still.factor, 1.0f);
  // A dot that is not active gets neither ring nor dimming. The ring thus means active but still.
  PulsePaint off = pulse_paint(false, floor);
  EXPECT_FALSE(off.ring);
  EXPECT_EQ(off.factor, 1.0f);
  ::setenv("VARLITH_REDUCE_MOTION", "true", 1);
  EXPECT_TRUE(pulse_paint(true, floor).ring);
  ::unsetenv("VARLITH_REDUCE_MOTION");
  set_motion_clock({});
}

// The pulse loop sleeps until the shade next moves: at the time it names
// the shade has moved, and a millisecond before the crossing it had not.
TEST(Pulse, TheNextStepIsWhenTheShadeMoves) {
  std::uint64_t now = 0;
  set_motion_clock([&] { return now; });
  ::setenv("VARLITH_REDUCE_MOTION", "0", 1);
  // The shade moves in steps, not smoothly, so the loop can sleep between them.
  const PulseFloor floor{true, 0.3f};
  int steps = 0;
  // Walks through one cycle from 80000 to 81600 ms, jumping by the wait each call names, as the
  // pulse loop would.
  for (std::uint64_t start = 1600 * 50; start < 1600 * 51; start += pulse_next_step_ms(start)) {
    SCOPED_TRACE(start);
    now = start;
    const float here = pulse_paint(true, floor).factor;
    const std::uint64_t wait = pulse_next_step_ms(start);
    // Keeps the unsigned subtraction below from going under `start`. A wait of 0 would also keep
    // the loop at the same place for ever.
    ASSERT_GE(wait, 2u);
    now = start + wait - 2;
    EXPECT_EQ(pulse_paint(true, floor).factor, here) << "moved before the step";
    now = start + wait;
    EXPECT_NE(pulse_paint(true, floor).factor, here) << "the step came and the shade stayed";
    // A step that lands on the end of the cycle or behind it belongs to the next one and is not
    // counted.
    if (start + wait < 1600 * 51) steps++;
  }
  EXPECT_EQ(steps, 12) << "six shades each way in a cycle";
  ::unsetenv("VARLITH_REDUCE_MOTION");
  set_motion_clock({});
}

class PulseRun : public ::testing::Test {
 protected:
  Dir d;
  // gsettings stands in as a script that says the desktop's animations are
  // off. It answers after a pause: the probe starts with the first paint,
  // and on a loaded machine an answer at once could come before that paint.
  void SetUp() override {
    write(d.path() / "bin" / "gsettings", "#!/bin/sh\nsleep 0.3\necho false\n");
    fs::permissions(d.path() / "bin" / "gsettings", fs::perms::owner_all);
  }
  // Has desk-app paint an active white dot `count` times, `ms` apart, and returns one object for
  // each paint. `reduce` is the value given to the variable that can turn motion off.
  std::vector<json> paints(std::optional<std::string> reduce, int count, int ms) {
    Env env{{"VARLITH_HOME", d.path().string()}, {"VARLITH_REDUCE_MOTION", reduce},
            {"PATH", (d.path() / "bin").string() + ":/usr/bin:/bin"}};
    auto r = desk({"pulse", "#ffffff", "true", std::to_string(count), std::to_string(ms)}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    EXPECT_EQ(out.size(), size_t(count));
    return out;
  }
};

TEST_F(PulseRun, TheVariableDecidesBeforeTheDesktop) {
  for (auto& p : paints("1", 3, 10)) {
    EXPECT_EQ(p["ring"], true);
    EXPECT_EQ(p["alpha"], 1.0);
  }
  std::set<double> alphas;
  // 30 paints at 40 ms cover 1.2 seconds, three quarters of a cycle, enough to pass through more
  // than three shades.
  for (auto& p : paints("0", 30, 40)) {
    EXPECT_EQ(p["ring"], false);
    alphas.insert(p["alpha"].get<double>());
  }
  EXPECT_GT(alphas.size(), 3u) << "the dot moves though the desktop says no animations";
  // Any other value leaves it to the desktop: moving until its answer, still after.
  auto seen = paints("TRUE", 120, 50);
  EXPECT_EQ(seen.front()["ring"], false);
  EXPECT_EQ(seen.back()["ring"], true);
  bool stilled = false;
  for (auto& p : seen) {
    // The answer may arrive at any paint, so the test does not say which; after the first ring,
    // none may be without one.
    if (stilled) {
      EXPECT_EQ(p["ring"], true) << "once still, it stays still";
    }
    stilled = stilled || p["ring"] == true;
  }
}

// The desktop's answer is asked again only when its settings store changed:
// here the stand-in's first run changes it (as a user switching animations
// off would) and answers on, the second answers off, and six seconds of
// painting start no third.
TEST(PulseProbe, GsettingsRunsAgainOnlyWhenTheSettingsStoreChanged) {
  Dir d;
  const fs::path runs = d.path() / "runs", store = d.path() / "config" / "dconf" / "user";
  // The first run finds no store, creates it and prints true. A later run finds it and prints
  // false. Each run adds a line to `runs`, which is how they are counted.
  write(d.path() / "bin" / "gsettings",
        fmt::format("#!/bin/sh\necho run >> '{}'\nif [ -f '{}' ]; then echo false; exit 0; fi\n"
                    "mkdir -p '{}' && : > '{}'\necho true\n",
                    runs.string(), store.string(), store.parent_path().string(), store.string()));
  fs::permissions(d.path() / "bin" / "gsettings", fs::perms::owner_all);
  // `XDG_CONFIG_HOME` points at the folder the script writes to, so the store the app watches is
  // the one the script changes, not the user's own.
  Env env{{"VARLITH_HOME", d.path().string()}, {"VARLITH_REDUCE_MOTION", std::nullopt},
          {"XDG_CONFIG_HOME", (d.path() / "config").string()}, {"GSETTINGS_BACKEND", std::nullopt},
          {"PATH", (d.path() / "bin").string() + ":/usr/bin:/bin"}};
  auto r = desk({"pulse", "#ffffff", "true", "120", "50"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> seen;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) seen.push_back(json::parse(line));
  ASSERT_EQ(seen.size(), 120u);
  // Motion goes on before the first answer and after it, until the second one stops it.
  EXPECT_EQ(seen.front()["ring"], false);
  EXPECT_EQ(seen.back()["ring"], true) << "the changed setting shows";
  std::ifstream counted(runs);
  int n = 0;
  for (std::string line; std::getline(counted, line);) n++;
  EXPECT_EQ(n, 2) << "an unchanged store asks gsettings nothing";
}

// ---- The pages

struct Shown {
  std::string id, text;
  // Position and size as laid out, in pixels. They stay 0 for an element dumped without bounds.
  float x = 0, y = 0, w = 0, h = 0;
};
// The elements of a page's dump by id (the first of each id).
struct Page {
  // `all` keeps the elements in page order, with those that have no id and those whose id repeats.
  std::vector<Shown> all;
  std::map<std::string, Shown> by_id;
  bool has(const std::string& id) const { return by_id.count(id) > 0; }
  // An id that is not there fails the test and gives back an empty element, so the caller's next
  // checks run on zeros instead of crashing. It is static because a reference to it is returned.
  const Shown& at(const std::string& id) const {
    static Shown none;
    auto it = by_id.find(id);
    EXPECT_NE(it, by_id.end()) << id;
    return it == by_id.end() ? none : it->second;
  }
};

Page page_of(const std::string& dump) {
  Page p;
  auto j = json::parse(dump, nullptr, false);
  // Text that is no JSON object gives an empty page, and the lookups on it then name what they
  // miss.
  if (!j.is_object()) return p;
  for (auto& e : j["elements"]) {
    // A wrapped text comes back with its breaks: each one stood for a space.
    std::string text = e.value("text", "");
    std::replace(text.begin(), text.end(), '\n', ' ');
    Shown s{e.value("id", ""), text};
    if (e.contains("bounds") && e["bounds"].size() == 4) {
      s.x = e["bounds"][0], s.y = e["bounds"][1], s.w = e["bounds"][2], s.h = e["bounds"][3];
    }
    p.all.push_back(s);
    // `emplace` does not replace, which is what makes the first of equal ids count.
    if (!s.id.empty()) p.by_id.emplace(s.id, s);
  }
  return p;
}

// Each "dump" of the commands, read back.
std::vector<Page> view(const std::string& which, const std::string& commands, Env env, std::string size = "900x700") {
  // The commands go to desk-app's standard input, one to a line, and are carried out in that order
  // in one process.
  auto r = desk({"view", which, "--size", size}, std::move(env), commands);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Page> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("{\"elements\"")) out.push_back(page_of(line));
  return out;
}

TEST(ShortcutsPage, ListsTheKeymapInWords) {
  Dir d;
  auto pages = view("shortcuts", "dump\n", {{"VARLITH_HOME", d.path().string()}});
  ASSERT_EQ(pages.size(), 1u);
  const Page& p = pages[0];
  std::vector<int> rows;
  std::vector<std::string> headings;
  for (auto& e : p.all) {
    int n = 0;
    char tail = 0;
    // The `%c` tells a row from its parts: `shortcut-1` fills the number alone and gives 1, while
    // `shortcut-1-label` also fills the character and gives 2. A heading has no number and gives
    // 0.
    if (std::sscanf(e.id.c_str(), "shortcut-%d%c", &n, &tail) == 1) rows.push_back(n);
    if (e.id.starts_with("shortcut-heading-")) headings.push_back(e.text);
    // On Linux the keys are written out as words, so none of the Mac's modifier signs may appear.
    for (std::string_view mac : {"⌘", "⇧", "⌥", "⌃"}) EXPECT_EQ(e.text.find(mac), std::string::npos) << e.text;
  }
  // The numbers are places in `shortcut_entries`, counted from 1. Entries this page does not show
  // leave gaps, so 5 is followed by 9; an entry inserted in the table shifts the numbers behind
  // it.
  EXPECT_EQ(rows, (std::vector<int>{1,  2,  3,  4,  5,  9,  13, 14, 15, 16, 18, 27, 29, 31, 32, 33, 34,
                                    35, 36, 38, 40, 43, 44, 45, 47, 49, 50, 52, 55, 56, 57, 58, 59, 60,
                                    63, 64, 65, 66, 67, 68, 69, 71, 72, 73, 74, 75, 76, 77, 78}));
  EXPECT_EQ(headings, (std::vector<std::string>{"Panes", "Windows (tabs)", "Sessions", "Terminal", "Views", "View",
                                                "Panes", "Sessions", "Panes", "Agents", "Doc", "Projects", "App"}));
  EXPECT_EQ(p.at("shortcut-1-label").text, "Split right");
  EXPECT_EQ(p.at("shortcut-1-keys").text, "Ctrl+Shift+D");
  EXPECT_EQ(p.at("shortcut-77-label").text, "This list");
  EXPECT_EQ(p.at("shortcut-77-keys").text, "Ctrl+Shift+/");
  EXPECT_EQ(p.at("shortcuts-mode-note").text, kShortcutsModeNote);
  EXPECT_EQ(p.at("shortcuts-ui-note").text, kShortcutsUiNote);
  // The row's two children sit at its two ends.
  const Shown &row = p.at("shortcut-1"), &keys = p.at("shortcut-1-keys");
  // The right edge of the keys meets the right edge of the row, give or take a pixel of rounding.
  EXPECT_NEAR(keys.x + keys.w, row.x + row.w, 1);
  // Every text as the table has it; a long one wraps in the layout, never
  // in its text.
  for (int n : rows) {
    // Row numbers start at 1 and the table at 0.
    const ShortcutEntry& e = shortcut_entries[std::size_t(n - 1)];
    EXPECT_EQ(e.label.find('\n'), std::string_view::npos) << n;
    EXPECT_EQ(p.at(fmt::format("shortcut-{}-label", n)).text, e.label) << n;
    EXPECT_EQ(p.at(fmt::format("shortcut-{}-keys", n)).text, e.linux_keys) << n;
  }
  EXPECT_EQ(shortcut_entries[32].label,
            "New shell on this machine, without tmux (in it Ctrl+Shift+T, Ctrl+Shift+D, Alt+1 … act on the app's tabs "
            "and panes)");
  const Shown &long_label = p.at("shortcut-33-label"), &short_label = p.at("shortcut-32-label");
  // Measured against a neighbour with a short label, so the check holds whatever the font's line
  // height is.
  EXPECT_GT(long_label.h, 1.5f * short_label.h) << "wrapped in the layout";
}

// Collects the ids of the tiles themselves. The parts inside a tile share its prefix and are told
// apart by their endings.
std::set<std::string> tiles(const Page& p) {
  std::set<std::string> out;
  for (auto& e : p.all)
    if (e.id.starts_with("tile-") && e.id.find("-label") == std::string::npos &&
        e.id.find("-hint") == std::string::npos && e.id.find("-texts") == std::string::npos)
      out.insert(e.id);
  return out;
}
// Skips the boxes that hold a section's tiles, so just a section itself counts.
bool any_section(const Page& p) {
  for (auto& e : p.all)
    if (e.id.starts_with("section-") && e.id.find("-tiles") == std::string::npos) return true;
  return false;
}

// Each query starts a fresh desk-app, so no search text is left over from the case before.
TEST(SettingsPage, SearchLeavesTheMatchingTiles) {
  Dir d;
  Env env{{"VARLITH_HOME", d.path().string()}, {"HOME", d.path().string()}};
  auto full = view("settings", "dump\n", env);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_TRUE(full[0].has("sample-terminal"));
  EXPECT_TRUE(full[0].has("section-5"));
  // GitHub CI's tile waits for an agent that serves it.
  EXPECT_GE(tiles(full[0]).size(), 19u);
  EXPECT_FALSE(full[0].has("tile-ci-board"));
  struct Case {
    std::string query;
    std::set<std::string> tiles;
  };
  // Blanks around the query are ignored. A query with no match leaves an empty page, and one such
  // as `size` can match tiles of different sections.
  const Case cases[] = {{"blink", {"tile-cursor-blink"}},
                        {"  Hangul ", {"tile-select"}},
                        {"zzzz", {}},
                        {"size", {"tile-size", "tile-sidebar-size"}},
                        // The skills tile's hint reads "Checking…" until kelm answers.
                        {"tmux", {"tile-scrollback", "tile-ui-mode"}}};
  for (auto& c : cases) {
    auto pages = view("settings", "click search\ntype " + c.query + "\ndump\n", env);
    ASSERT_EQ(pages.size(), 1u) << c.query;
    EXPECT_EQ(tiles(pages[0]), c.tiles) << c.query;
    // While a search is on, sections and the sample terminal are gone, but the title and the
    // search field stay, so the search can be changed or cleared.
    EXPECT_FALSE(any_section(pages[0])) << c.query;
    EXPECT_FALSE(pages[0].has("sample-terminal")) << c.query;
    EXPECT_TRUE(pages[0].has("settings-title"));
    EXPECT_TRUE(pages[0].has("search"));
  }
}

TEST(SettingsPage, NarrowPagesStackTheirTiles) {
  Dir d;
  Env env{{"VARLITH_HOME", d.path().string()}, {"HOME", d.path().string()}};
  auto narrow = view("settings", "wait 50\ndump\n", env, "560x700");
  ASSERT_EQ(narrow.size(), 1u);
  // The same pair is measured at both widths: at 560 the switch starts below its label, at 900 to
  // the right of it and on the same height.
  const Shown &sw = narrow[0].at("cursor-blink"), &label = narrow[0].at("tile-cursor-blink-label");
  EXPECT_GE(sw.y, label.y + label.h) << "the switch lies under its label";
  // Stacked, the picker grows beyond the 280 pixels it is fixed to on a wide page.
  EXPECT_GT(narrow[0].at("select").w, 280);
  auto wide = view("settings", "dump\n", env, "900x700");
  ASSERT_EQ(wide.size(), 1u);
  const Shown &sw2 = wide[0].at("cursor-blink"), &label2 = wide[0].at("tile-cursor-blink-label");
  EXPECT_GE(sw2.x, label2.x + label2.w) << "the switch lies beside its label";
  EXPECT_LT(sw2.y, label2.y + label2.h);
  EXPECT_FLOAT_EQ(wide[0].at("select").w, 280);
}

// Beside an open sidebar the page may have 200 px: the search goes under
// the title, the font picker takes the tile's width, and no text runs past
// the page's edge but the sample terminal's lines, which it clips.
TEST(SettingsPage, ATwoHundredPixelPageKeepsItsTextsWithinIt) {
  Dir d;
  Env env{{"VARLITH_HOME", d.path().string()}, {"HOME", d.path().string()}};
  auto pages = view("settings", "wait 50\ndump\n", env, "200x700");
  ASSERT_EQ(pages.size(), 1u);
  const Page& p = pages[0];
  EXPECT_GE(p.at("search").y, p.at("settings-title").y + p.at("settings-title").h);
  // The picker ends inside its own tile, where its usual 280 pixels would be wider than the whole
  // page.
  EXPECT_LE(p.at("select").x + p.at("select").w, p.at("tile-select").x + p.at("tile-select").w);
  const Shown& sample = p.at("sample-terminal");
  EXPECT_LE(sample.x + sample.w, 200);
  std::size_t texts = 0;
  for (const Shown& e : p.all) {
    if (e.text.empty() || e.id.starts_with("sample-line-")) continue;
    texts++;
    // Half a pixel is allowed for rounding in the layout.
    EXPECT_LE(e.x + e.w, 200.5f) << e.id << " " << e.text;
  }
  // Guards the loop above: with hardly any texts in the dump it would pass without having checked
  // much.
  EXPECT_GT(texts, 40u);
}

// Compares the first three bytes of a pixel with red, green and blue of a `0xrrggbb` value, each
// within `slack`. A fourth byte is not looked at.
bool near(const uint8_t* px, uint32_t rgb, int slack = 2) {
  int c[3] = {int(rgb >> 16 & 0xff), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
  for (int i = 0; i < 3; i++)
    if (std::abs(int(px[i]) - c[i]) > slack) return false;
  return true;
}

TEST(SettingsPage, LightAppearanceKeepsTheSampleInItsTheme) {
  Dir d;
  // Written before the start, so the page opens with a light appearance and a dark terminal theme
  // together.
  write(d.path() / "desktop" / "settings.json", R"({"appearance": "light", "theme": "varlith"})");
  fs::path shot = d.path() / "page.png";
  auto pages = view("settings", "dump\nshot " + shot.string() + "\n", {{"VARLITH_HOME", d.path().string()}});
  ASSERT_EQ(pages.size(), 1u);
  auto img = ui::read_png(shot.string());
  ASSERT_TRUE(img) << img.error().message();
  // A point near the left edge, on the page's own background.
  EXPECT_TRUE(near(img->at(4, 400), 0xffffff));
  const Shown& sample = pages[0].at("sample-terminal");
  // Four pixels in from the sample's left edge at half its height, on its background. It stays
  // dark although the page around it is white.
  EXPECT_TRUE(near(img->at(int(sample.x) + 4, int(sample.y + sample.h / 2)), 0x1e1e1e));
  const Shown& line = pages[0].at("sample-line-2");
  bool green = false;
  // Smoothed letters reach their full colour in few pixels, so the line is searched for one that
  // comes close instead of testing a fixed point. The search stops at the first.
  for (int y = int(line.y); y < int(line.y + line.h) && !green; y++)
    for (int x = int(line.x); x < int(line.x + line.w) && !green; x++) green = near(img->at(x, y), 0x44cf6e, 6);
  EXPECT_TRUE(green);
}

TEST(SettingsPage, ImportsByTheDialogAndByDrops) {
  Dir d;
  Env env{{"VARLITH_HOME", d.path().string()}, {"HOME", d.path().string()}};
  write(d.path() / "good.json", "{\"name\":\"Good One\"," + all_colors_json() + "}");
  write(d.path() / "other.json", "{\"name\":\"Other\"," + all_colors_json() + "}");
  // 256 KB is 262144 bytes; this file is one byte over.
  write(d.path() / "big.json", std::string(262145, ' '));
  write(d.path() / "bad.json", "[]");
  // Opening a pipe that has no writer would block, so it has to be turned away by its type before
  // it is read.
  ASSERT_EQ(::mkfifo((d.path() / "fifo").c_str(), 0600), 0);
  // Three imports in one process with a dump after each. The first pairs a good file with one that
  // is too large: the good one is stored and the message speaks of the other. The second joins two
  // messages.
  auto pages = view("settings",
                    "import " + (d.path() / "good.json").string() + " " + (d.path() / "big.json").string() + "\ndump\n" +
                        "import " + (d.path() / "fifo").string() + " " + (d.path() / "bad.json").string() + "\ndump\n" +
                        "drop themes " + (d.path() / "other.json").string() + "\ndump\n",
                    env, "900x1600");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].at("import-message").text, "big.json: larger than 256 KB");
  EXPECT_EQ(pages[1].at("import-message").text, "fifo: not a regular file bad.json: the JSON is not an object");
  EXPECT_FALSE(pages[2].has("import-message")) << "a clean import clears the message";
  auto file = json::parse(read(d.path() / "desktop" / "settings.json"), nullptr, false);
  ASSERT_TRUE(file.is_object());
  // The last import is the selected theme, while the earlier one stays in the list in front of it.
  EXPECT_EQ(file["theme"], "custom-other");
  ASSERT_EQ(file["themes"].size(), 2u);
  EXPECT_EQ(file["themes"][0]["id"], "custom-good-one");

  // Removing a theme that is not selected keeps the selection: the click
  // stops at the remove button; a tile's click selects its theme.
  pages = view("settings", "click theme-x-4\ndump\n", env, "900x1600");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_FALSE(pages[0].has("theme-5"));
  file = json::parse(read(d.path() / "desktop" / "settings.json"), nullptr, false);
  EXPECT_EQ(file["theme"], "custom-other");
  ASSERT_EQ(file["themes"].size(), 1u);
  EXPECT_FALSE(pages[0].has("theme-x-0")) << "built-in themes have no remove button";
  view("settings", "click theme-1\n", env, "900x1600");
  file = json::parse(read(d.path() / "desktop" / "settings.json"), nullptr, false);
  EXPECT_EQ(file["theme"], "solarized-dark");
  // `Other` has moved to place 4, so the same id now removes a different theme. The selection is a
  // built-in one and is not affected.
  view("settings", "click theme-x-4\n", env, "900x1600");
  file = json::parse(read(d.path() / "desktop" / "settings.json"), nullptr, false);
  EXPECT_EQ(file["theme"], "solarized-dark");
  EXPECT_EQ(file["themes"].size(), 0u);
}

TEST(ThemeFiles, OnlyRegularFilesUpToTheLimitAreRead) {
  Dir d;
  // Exactly at the limit and still read whole; the page test above has the file one byte larger.
  write(d.path() / "limit.json", std::string(262144, 'x'));
  EXPECT_EQ(read_theme_file((d.path() / "limit.json").string())->size(), 262144u);
  EXPECT_EQ(read_theme_file(d.path().string()).error().text, "not a regular file");
  // A device with no end: it must be refused for what it is, because reading up to its end would
  // never finish.
  EXPECT_EQ(read_theme_file("/dev/zero").error().text, "not a regular file");
  // Error 2 is the system's code for a file that does not exist, so the cause is passed on and not
  // reported as a wrong kind of file.
  EXPECT_TRUE(read_theme_file((d.path() / "none").string()).error().text.ends_with("(os error 2)"));
  // A link is judged by what it points to, so one to a regular file is read.
  fs::create_symlink(d.path() / "limit.json", d.path() / "link.json");
  EXPECT_TRUE(read_theme_file((d.path() / "link.json").string()));
}

TEST(FontList, MonospaceNamesComeFirst) {
  // A name that starts with a dot is hidden, and an exact duplicate is dropped, while `arial`
  // stays beside `Arial`. Names that look monospaced come first, with `MesloLGS NF` ahead of the
  // otherwise sorted group; the rest follow sorted, the empty name in front.
  auto list = font_family_list_of({"Arial", ".Hidden", "JetBrains Mono", "MesloLGS NF", "Arial", "arial",
                                   "DejaVu Sans Mono", "Zeta NF", "", "Noto Serif"});
  EXPECT_EQ(list, (std::vector<std::string>{"MesloLGS NF", "DejaVu Sans Mono", "JetBrains Mono", "Zeta NF", "",
                                            "Arial", "arial", "Noto Serif"}));
  // An empty query matches everything, so clearing the search brings the whole page back.
  EXPECT_TRUE(matches_filter("", "x", std::nullopt));
  // Case is ignored beyond ASCII too. The hint is searched like the label, and without a hint the
  // label alone decides.
  EXPECT_TRUE(matches_filter("ünï", "ÜNÏCODE", std::nullopt));
  EXPECT_TRUE(matches_filter("tmux", "Scrollback", std::optional<std::string_view>("tmux keeps")));
  EXPECT_FALSE(matches_filter("tmux", "Scrollback", std::nullopt));
}

}  // namespace
}  // namespace varlith
