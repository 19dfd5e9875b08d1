/*
 * Loads, checks and saves the desktop's settings as one JSON object, driven by the table kKeys,
 * which pairs each key with its reader and its writer. settings_field turns a key into a row of
 * that table, or gives the key back when no row has it; such keys travel in Settings::extra and
 * are written again after the known ones. load_settings_from forgives single bad values and clamps
 * numbers, while settings_from_value stops at the first bad value. When the file as a whole cannot
 * be used, loading sets save_blocked, and save_settings_to then leaves the file alone.
 */
#include "desktop/core/state/settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/json/record.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/state/from_value.hpp"
#include "desktop/core/state/variants.hpp"

namespace varlith::core::state {

using json::Status;
using json::Value;

namespace {

// The position of a word is the value of its enumerator: enum_from casts the index to the enum and
// cursor_name indexes back, so the words must keep the enumerators' order. The same holds for the
// two tables below.
constexpr std::array<std::string_view, 3> kCursorNames = {"block", "beam", "underline"};
constexpr std::array<std::string_view, 3> kAppearanceNames = {"system", "dark", "light"};
constexpr std::array<std::string_view, 4> kCornerNames = {"top-right", "top-left", "bottom-right", "bottom-left"};

// Takes a plain word, or a map with that word as its one key and null as its value: "beam" and
// {"beam":null} both give index 1 of kCursorNames.
template <class E, std::size_t N>
json::Result<E> enum_from(const Value& v, const std::array<std::string_view, N>& names) {
  auto word_of = [&](std::string_view w) -> json::Result<E> {
    for (std::size_t k = 0; k < N; ++k)
      if (w == names[k]) return static_cast<E>(k);
    return json::fail(json::unknown_variant(w, {names.begin(), names.end()}));
  };
  if (auto* s = v.string()) return word_of(*s);
  if (auto* o = v.object()) {
    if (o->size() != 1) return json::fail(json::invalid_value("map", "map with a single key"));
    auto e = word_of(o->front().first);
    if (!e) return e;
    // Comes after the word check, so {"wave":1} reports the unknown word and {"beam":1} the value
    // that is not null.
    if (!o->front().second.is_null()) return json::fail(value_invalid_type(o->front().second, "unit"));
    return e;
  }
  return json::fail(value_invalid_type(v, "string or map"));
}

// One row per key, in the file's order: how the key is read into the record
// (the record is changed only when the value decodes) and written from it.
struct KeyDef {
  std::string_view key;
  // Must leave the record as it was on failure, since load_settings_from goes on using it after a
  // bad value.
  Status (*read)(Value&, Settings&);
  void (*write)(JsonWriter&, const Settings&);
};

// The member pointer is a template argument, which makes each instance an ordinary function that
// fits KeyDef::read. The text is decoded aside and moved in only on success.
template <auto M>
Status rd_text(Value& v, Settings& s) {
  std::string t;
  if (auto st = text_from(v, t); !st) return st;
  s.*M = std::move(t);
  return {};
}
template <auto M>
void wr_text(JsonWriter& w, const Settings& s) {
  w.string(s.*M);
}
// Decodes straight into the field, so a failed read leaves the setting alone only as far as
// f32_from does; the same goes for the other readers that pass a field of s directly.
template <auto M>
Status rd_f32(Value& v, Settings& s) {
  return f32_from(v, s.*M);
}
template <auto M>
void wr_f32(JsonWriter& w, const Settings& s) {
  w.f32(s.*M);
}
template <auto M>
Status rd_bool(Value& v, Settings& s) {
  return bool_from(v, s.*M);
}
template <auto M>
void wr_bool(JsonWriter& w, const Settings& s) {
  w.boolean(s.*M);
}
template <auto M>
Status rd_list(Value& v, Settings& s) {
  std::vector<std::string> t;
  if (auto st = text_list_from(v, t); !st) return st;
  s.*M = std::move(t);
  return {};
}
template <auto M>
void wr_list(JsonWriter& w, const Settings& s) {
  w.begin_array();
  for (auto& e : s.*M) w.string(e);
  w.end_array();
}

// Themes are kept as raw JSON without a look at the elements; custom_themes picks out the usable
// ones later, and the others still go back to the file on saving.
Status rd_themes(Value& v, Settings& s) {
  auto* a = std::get_if<json::Array>(&v.v);
  if (!a) return json::fail(value_invalid_type(v, "a sequence"));
  s.themes = std::move(*a);
  return {};
}
void wr_themes(JsonWriter& w, const Settings& s) {
  w.begin_array();
  for (auto& e : s.themes) w.value(e);
  w.end_array();
}
Status rd_scrollback(Value& v, Settings& s) { return u64_from(v, s.scrollback, "usize"); }
void wr_scrollback(JsonWriter& w, const Settings& s) { w.u64(s.scrollback); }
Status rd_ghost(Value& v, Settings& s) { return u32_from(v, s.ghostIntroSeen); }
void wr_ghost(JsonWriter& w, const Settings& s) { w.u64(s.ghostIntroSeen); }
// One bad number rejects the whole map, because m replaces the old colors only after the loop. A
// key that occurs twice keeps its later number.
Status rd_colors(Value& v, Settings& s) {
  auto* o = std::get_if<json::Object>(&v.v);
  if (!o) return json::fail(value_invalid_type(v, "a map"));
  std::map<std::string, std::uint64_t> m;
  for (auto& [k, e] : *o) {
    std::uint64_t n = 0;
    if (auto st = u64_from(e, n, "usize"); !st) return st;
    m.insert_or_assign(k, n);
  }
  s.machineColors = std::move(m);
  return {};
}
void wr_colors(JsonWriter& w, const Settings& s) {
  w.begin_object();
  for (auto& [k, n] : s.machineColors) {
    w.key(k);
    w.u64(n);
  }
  w.end_object();
}
Status rd_appearance(Value& v, Settings& s) {
  auto e = appearance_from_json(v);
  if (!e) return json::fail(e.error());
  s.appearance = *e;
  return {};
}
Status rd_cursor(Value& v, Settings& s) {
  auto e = cursor_from_json(v);
  if (!e) return json::fail(e.error());
  s.cursor = *e;
  return {};
}
Status rd_corner(Value& v, Settings& s) {
  auto e = corner_from_json(v);
  if (!e) return json::fail(e.error());
  s.agentChartCorner = *e;
  return {};
}
void wr_string_of(JsonWriter& w, std::string_view word) { w.string(word); }

// A row's position is both its place in the saved file and the index that settings_field gives out
// and settings_key takes, so reordering changes both. The number of rows must match kSettingsKeys:
// one too many does not compile, and one too few leaves an entry with an empty key and null
// function pointers.
const std::array<KeyDef, kSettingsKeys> kKeys = {{
    {"fontFamily", &rd_text<&Settings::fontFamily>, &wr_text<&Settings::fontFamily>},
    {"fontSize", &rd_f32<&Settings::fontSize>, &wr_f32<&Settings::fontSize>},
    {"lineHeight", &rd_f32<&Settings::lineHeight>, &wr_f32<&Settings::lineHeight>},
    {"theme", &rd_text<&Settings::theme>, &wr_text<&Settings::theme>},
    {"themes", &rd_themes, &wr_themes},
    {"appearance", &rd_appearance, [](JsonWriter& w, const Settings& s) { wr_string_of(w, appearance_name(s.appearance)); }},
    {"cursor", &rd_cursor, [](JsonWriter& w, const Settings& s) { wr_string_of(w, cursor_name(s.cursor)); }},
    {"cursorBlink", &rd_bool<&Settings::cursorBlink>, &wr_bool<&Settings::cursorBlink>},
    {"scrollback", &rd_scrollback, &wr_scrollback},
    {"copyOnSelect", &rd_bool<&Settings::copyOnSelect>, &wr_bool<&Settings::copyOnSelect>},
    {"optionAsMeta", &rd_bool<&Settings::optionAsMeta>, &wr_bool<&Settings::optionAsMeta>},
    {"uiMode", &rd_bool<&Settings::uiMode>, &wr_bool<&Settings::uiMode>},
    {"sidebarOpen", &rd_bool<&Settings::sidebarOpen>, &wr_bool<&Settings::sidebarOpen>},
    {"sidebarWidth", &rd_f32<&Settings::sidebarWidth>, &wr_f32<&Settings::sidebarWidth>},
    {"sidebarFontSize", &rd_f32<&Settings::sidebarFontSize>, &wr_f32<&Settings::sidebarFontSize>},
    {"autoUpdate", &rd_bool<&Settings::autoUpdate>, &wr_bool<&Settings::autoUpdate>},
    {"rcUpdates", &rd_bool<&Settings::rcUpdates>, &wr_bool<&Settings::rcUpdates>},
    {"startAtLogin", &rd_bool<&Settings::startAtLogin>, &wr_bool<&Settings::startAtLogin>},
    {"dimInactive", &rd_bool<&Settings::dimInactive>, &wr_bool<&Settings::dimInactive>},
    {"agentChart", &rd_bool<&Settings::agentChart>, &wr_bool<&Settings::agentChart>},
    {"agentChartCorner", &rd_corner, [](JsonWriter& w, const Settings& s) { wr_string_of(w, corner_name(s.agentChartCorner)); }},
    {"ciBoard", &rd_bool<&Settings::ciBoard>, &wr_bool<&Settings::ciBoard>},
    {"ciBoardOpen", &rd_bool<&Settings::ciBoardOpen>, &wr_bool<&Settings::ciBoardOpen>},
    {"keepAwake", &rd_bool<&Settings::keepAwake>, &wr_bool<&Settings::keepAwake>},
    {"foldedMachines", &rd_list<&Settings::foldedMachines>, &wr_list<&Settings::foldedMachines>},
    {"machineColors", &rd_colors, &wr_colors},
    {"foldedSessions", &rd_list<&Settings::foldedSessions>, &wr_list<&Settings::foldedSessions>},
    {"openDocFolders", &rd_list<&Settings::openDocFolders>, &wr_list<&Settings::openDocFolders>},
    {"lastSeenVersion", &rd_text<&Settings::lastSeenVersion>, &wr_text<&Settings::lastSeenVersion>},
    {"ghostIntroSeen", &rd_ghost, &wr_ghost},
    {"projectDir", &rd_text<&Settings::projectDir>, &wr_text<&Settings::projectDir>},
    {"skillsCardDismissed", &rd_bool<&Settings::skillsCardDismissed>, &wr_bool<&Settings::skillsCardDismissed>},
}};

// Shortest decimal, without ".0" on a whole number: 40, 1.45.
std::string number_text(float f) {
  // to_chars writes the shortest digits that read back as the same float, so 1.45f gives 1.45 and
  // not its longer exact value. It adds no terminating zero, hence the end taken from r.ptr.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

void warn(std::string line) { log_line(Level::Warn, kSettingsTarget, line); }

// Limits v to lo through hi, both included, and logs a line only when the value changes: a
// fontSize of 40 with limits 8 and 28 becomes 28, while 28 itself passes silently.
template <class T>
void clamp_logged(const std::string& path, std::string_view key, T& v, T lo, T hi) {
  T used = v < lo ? lo : v > hi ? hi : v;
  if (used == v) return;
  if constexpr (std::is_same_v<T, float>)
    warn(fmt::format("{}: \"{}\" {} is out of {}\u2013{}; using {}", path, key, number_text(v), number_text(lo),
                     number_text(hi), number_text(used)));
  else
    warn(fmt::format("{}: \"{}\" {} is out of {}\u2013{}; using {}", path, key, v, lo, hi, used));
  v = used;
}

bool blank(std::string_view t) {
  for (char c : t)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

// c must be one of the declared enumerators, because its number is used directly as the index.
std::string_view cursor_name(Cursor c) { return kCursorNames[static_cast<std::size_t>(c)]; }
std::string_view appearance_name(Appearance a) { return kAppearanceNames[static_cast<std::size_t>(a)]; }
std::string_view corner_name(Corner c) { return kCornerNames[static_cast<std::size_t>(c)]; }

json::Result<Cursor> cursor_from_json(const Value& v) { return enum_from<Cursor>(v, kCursorNames); }
json::Result<Appearance> appearance_from_json(const Value& v) { return enum_from<Appearance>(v, kAppearanceNames); }
json::Result<Corner> corner_from_json(const Value& v) { return enum_from<Corner>(v, kCornerNames); }

void write_cursor(JsonWriter& w, std::string_view key, Cursor c) {
  w.key(key);
  w.string(cursor_name(c));
}
void write_appearance(JsonWriter& w, std::string_view key, Appearance a) {
  w.key(key);
  w.string(appearance_name(a));
}
void write_corner(JsonWriter& w, std::string_view key, Corner c) {
  w.key(key);
  w.string(corner_name(c));
}

// The match is exact and case-sensitive. The string in the result is an owned copy of the key, so
// callers can move it into extra.
std::variant<std::size_t, std::string> settings_field(std::string_view key) {
  for (std::size_t k = 0; k < kKeys.size(); ++k)
    if (kKeys[k].key == key) return k;
  return std::string(key);
}

std::string_view settings_key(std::size_t field) { return kKeys[field].key; }

Settings default_settings() { return Settings{}; }

// Starts from the defaults, so absent keys keep them. Numbers stay as decoded: the limits and the
// font fallback belong to load_settings_from.
json::Result<Settings> settings_from_value(json::Object object) {
  Settings s = default_settings();
  for (auto& [k, v] : object) {
    auto f = settings_field(k);
    if (auto* other = std::get_if<std::string>(&f)) {
      s.extra.emplace_back(std::move(*other), std::move(v));
      continue;
    }
    if (auto st = kKeys[std::get<std::size_t>(f)].read(v, s); !st) return json::fail(st.error());
  }
  return s;
}

// Writes the known keys even when they are still at their defaults, so a saved file spells out the
// full table.
std::string settings_file_text(const Settings& s) {
  return pretty([&](JsonWriter& w) {
    w.begin_object();
    for (auto& k : kKeys) {
      w.key(k.key);
      k.write(w, s);
    }
    for (auto& [k, v] : s.extra) {
      w.key(k);
      w.value(v);
    }
    w.end_object();
  });
}

std::filesystem::path settings_path() { return varlith_home() / "desktop" / "settings.json"; }

// A missing or blank file gives defaults that may be saved. A file that cannot be read, is not
// UTF-8 or holds no JSON object gives defaults too, but with save_blocked set, so that the user's
// text is not overwritten.
Settings load_settings_from(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto unusable = [&](std::string_view reason) {
    log_line(Level::Error, kSettingsTarget,
             fmt::format("{}: {}; using the defaults and not saving over it until the app restarts", shown, reason));
    Settings d = default_settings();
    d.save_blocked = true;
    return d;
  };
  auto f = read_file_limited(path, kMaxStateFile);
  if (f.missing) return default_settings();
  if (!f.text) return unusable(f.reason);
  if (!valid_utf8(*f.text)) return unusable("not UTF-8 text");
  // Has to come before the parser, which would refuse empty text and so block saving.
  if (blank(*f.text)) return default_settings();
  auto parsed = json::parse<Value>(*f.text);
  if (!parsed) return unusable(parsed.error().text());
  auto* object = std::get_if<json::Object>(&parsed->v);
  if (!object) return unusable("not a JSON object");

  // Each key on its own: a value that does not decode leaves its field at the
  // default, and the record changes only when a value decodes, so one pass
  // gives what decoding the kept keys together would.
  Settings s = default_settings();
  for (auto& [k, v] : *object) {
    auto field = settings_field(k);
    if (auto* other = std::get_if<std::string>(&field)) {
      s.extra.emplace_back(std::move(*other), std::move(v));
      continue;
    }
    if (auto st = kKeys[std::get<std::size_t>(field)].read(v, s); !st)
      warn(fmt::format("{}: \"{}\" is not usable ({}); using its default", shown, k, st.error().message));
  }
  // The limited value replaces the file's value in the record, so the next save writes it out.
  clamp_logged(shown, "fontSize", s.fontSize, 8.0f, 28.0f);
  clamp_logged(shown, "lineHeight", s.lineHeight, 1.0f, 2.0f);
  // The type is named because 100 and 100000 are int and would clash with the std::uint64_t
  // deduced from scrollback.
  clamp_logged<std::uint64_t>(shown, "scrollback", s.scrollback, 100, 100000);
  clamp_logged(shown, "sidebarWidth", s.sidebarWidth, 180.0f, 480.0f);
  clamp_logged(shown, "sidebarFontSize", s.sidebarFontSize, 12.0f, 20.0f);
  if (trim_unicode_space(s.fontFamily).empty()) s.fontFamily = "MesloLGS NF";
  return s;
}

Settings load_settings() { return load_settings_from(settings_path()); }

void save_settings_to(const std::filesystem::path& path, const Settings& s) {
  // The flag is part of the record, so it must be carried along when settings are copied or
  // rebuilt in memory, or the unusable file is overwritten.
  if (s.save_blocked) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)write_state_file(path, settings_file_text(s));
}

void save_settings(const Settings& s) { save_settings_to(settings_path(), s); }

// Entries that are not objects or that theme_from_json refuses are skipped without using up one of
// the 16 places, and of two themes with the same id the first one stays.
std::vector<CustomTheme> custom_themes(const std::vector<Value>& themes) {
  std::vector<CustomTheme> out;
  for (auto& v : themes) {
    if (out.size() == 16) break;
    auto* o = v.object();
    if (!o) continue;
    auto t = theme_from_json(*o);
    if (!t) continue;
    bool seen = false;
    for (auto& k : out) seen = seen || k.id == t->id;
    if (!seen) out.push_back(std::move(*t));
  }
  return out;
}

// The cursor goes out as its word and the themes as the filtered list, not as the raw values that
// the file keeps. A further setting reaches the result only when it is copied here by hand.
TerminalSettings terminal_settings_for_sync(const Settings& s) {
  TerminalSettings t;
  t.fontFamily = s.fontFamily;
  t.theme = s.theme;
  t.cursor = std::string(cursor_name(s.cursor));
  t.themes = custom_themes(s.themes);
  t.scrollback = s.scrollback;
  t.fontSize = s.fontSize;
  t.lineHeight = s.lineHeight;
  t.cursorBlink = s.cursorBlink;
  t.copyOnSelect = s.copyOnSelect;
  t.optionAsMeta = s.optionAsMeta;
  return t;
}

}  // namespace varlith::core::state
