#pragma once
// The desktop's settings record and its file desktop/settings.json: 32 keys
// in a fixed order, the file's other keys kept, the three enumerations, the
// per-key repair on load and the owner-only save.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/json/reader.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/state/theme.hpp"
#include "desktop/core/state/writer.hpp"

namespace varlith::core::state {

enum class Cursor : std::uint8_t { Block, Beam, Underline };
enum class Appearance : std::uint8_t { System, Dark, Light };
enum class Corner : std::uint8_t { TopRight, TopLeft, BottomRight, BottomLeft };

std::string_view cursor_name(Cursor c);
std::string_view appearance_name(Appearance a);
std::string_view corner_name(Corner c);

// A word as a string, or an object whose one key is the word with null.
json::Result<Cursor> cursor_from_json(const json::Value& v);
json::Result<Appearance> appearance_from_json(const json::Value& v);
json::Result<Corner> corner_from_json(const json::Value& v);
// One member `"key": "word"` of the object the writer is in.
void write_cursor(JsonWriter& w, std::string_view key, Cursor c);
void write_appearance(JsonWriter& w, std::string_view key, Appearance a);
void write_corner(JsonWriter& w, std::string_view key, Corner c);

inline constexpr std::size_t kSettingsKeys = 32;
// The key's position among the 32 (0 for fontFamily), or the key itself.
std::variant<std::size_t, std::string> settings_field(std::string_view key);
std::string_view settings_key(std::size_t field);

struct Settings {
  std::string fontFamily = "MesloLGS NF";
  float fontSize = 13.0f;
  float lineHeight = 1.45f;
  std::string theme = "varlith";
  std::vector<json::Value> themes;
  Appearance appearance = Appearance::System;
  Cursor cursor = Cursor::Block;
  bool cursorBlink = true;
  std::uint64_t scrollback = 2000;
  bool copyOnSelect = true;
  bool optionAsMeta = false;
  bool uiMode = true;
  bool sidebarOpen = true;
  float sidebarWidth = 440.0f;
  float sidebarFontSize = 16.0f;
  bool autoUpdate = true;
  bool rcUpdates = false;
  bool startAtLogin = false;
  bool dimInactive = false;
  bool agentChart = true;
  Corner agentChartCorner = Corner::TopRight;
  bool ciBoard = true;
  bool ciBoardOpen = false;
  bool keepAwake = true;
  std::vector<std::string> foldedMachines;
  std::map<std::string, std::uint64_t> machineColors;  // by key bytes
  std::vector<std::string> foldedSessions;
  std::vector<std::string> openDocFolders;
  std::string lastSeenVersion;
  std::uint32_t ghostIntroSeen = 0;
  std::string projectDir;
  bool skillsCardDismissed = false;

  // The file's other keys in file order, written back after the 32.
  json::Object extra;
  // Set when settings.json existed but could not be used: nothing is saved
  // over it until the app restarts.
  bool save_blocked = false;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();
// The record from the top-level object of settings.json; absent keys take
// their defaults. The first key that does not decode fails the whole record
// with an error that has no position.
json::Result<Settings> settings_from_value(json::Object object);
// The file's text: the 32 keys in order, then the other keys.
std::string settings_file_text(const Settings& s);

std::filesystem::path settings_path();
// Never fails: problems are logged under varlith_terminal::settings and
// repaired key by key.
Settings load_settings();
Settings load_settings_from(const std::filesystem::path& path);
// Writes nothing while save_blocked; failures are silent.
void save_settings(const Settings& s);
void save_settings_to(const std::filesystem::path& path, const Settings& s);

// The usable custom themes of a `themes` list: the first of each id, at
// most 16.
std::vector<CustomTheme> custom_themes(const std::vector<json::Value>& themes);

// The terminal keys that account sync carries between machines.
struct TerminalSettings {
  std::string fontFamily, theme, cursor;
  std::vector<CustomTheme> themes;
  std::uint64_t scrollback = 0;
  float fontSize = 0, lineHeight = 0;
  bool cursorBlink = false, copyOnSelect = false, optionAsMeta = false;
  bool operator==(const TerminalSettings&) const = default;
};
TerminalSettings terminal_settings_for_sync(const Settings& s);

inline constexpr std::string_view kSettingsTarget = "varlith_terminal::settings";

}  // namespace varlith::core::state
