/*
 * Custom themes come in as JSON, are checked, and are resolved into plain drawing values that sit
 * beside a constant table of built-ins. theme_from_json yields a CustomTheme, set_custom_themes
 * resolves a batch of them into one shared list, and theme_by_id and all_themes hand out copies
 * from the table and that list. The list holds themes before the interface defaults; these are
 * filled in at each lookup. A shared mutex guards the list, and the texts of resolved themes are
 * interned so that their views outlive the settings they came from.
 */
#include "desktop/core/state/theme.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "desktop/core/files.hpp"

namespace varlith::core::state {

// The position is the slot number: the ui_colors of kBuiltins and the defaults in fill_ui_defaults
// follow this order for slots 0 to 11, so a reordering here must be repeated there. Slots 12 to 17
// have no default and stay unset unless a theme names them.
const std::array<std::string_view, 18> theme_ui_color_keys = {
    "UI Background Color", "UI Sidebar Color", "UI Panel Color",       "UI Border Color",
    "UI Hover Color",      "UI Selection Color", "UI Text Color",      "UI Muted Text Color",
    "UI Accent Color",     "UI Agent Color",   "UI Success Color",     "UI Error Color",
    "UI Coordinator Color", "UI Worker Color", "UI Team Color",        "UI Subagent Color",
    "UI Session Color",    "UI Warning Color"};

namespace {

constexpr std::array<std::string_view, 7> kTerminalKeys = {"Background Color", "Foreground Color", "Bold Color",
                                                           "Cursor Color",     "Cursor Text Color", "Selection Color",
                                                           "Selected Text Color"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An interface key a later version may know: kept so that its theme survives
// a round trip through this one.
bool unknown_ui_key(std::string_view key) {
  // The fixed parts take 3 + 6 = 9 bytes, so more than 9 means there is a word between them. It
  // also rules out "UI Color", where both tests match by sharing one space.
  return key.starts_with("UI ") && key.ends_with(" Color") && key.size() > 9 && !is_theme_color_key(key);
}

// Decodes one UTF-8 scalar at i (the text is valid UTF-8) and its length.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return len = 1, c;
  // For "é", bytes C3 A9, this gives 3 << 6 | 0x29 = 233. The following bytes are read without a
  // bounds check, which is why the text must be valid.
  if (c < 0xE0) return len = 2, char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F));
  if (c < 0xF0) return len = 3, char32_t((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F));
  return len = 4, char32_t((c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F));
}

}  // namespace

// Padding to two digits keeps the text at the 7 bytes parse_hex_color demands.
std::string rgb_text(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

std::optional<Rgb> parse_hex_color(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  // The exact length also keeps the indexes 1 to 6 below in range.
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  std::uint8_t ch[3];
  for (int k = 0; k < 3; ++k) {
    int hi = hex_digit(t[1 + 2 * k]), lo = hex_digit(t[2 + 2 * k]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "fb" gives 15 * 16 + 11 = 251.
    ch[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb{ch[0], ch[1], ch[2]};
}

bool is_ansi_color_key(std::string_view key) {
  // "Ansi " and " Color" take 5 + 6 = 11 bytes, so 12 is the least that leaves room for a number.
  if (key.size() < 12 || !key.starts_with("Ansi ") || !key.ends_with(" Color")) return false;
  std::string_view n = key.substr(5, key.size() - 11);
  // from_chars takes no plus sign, so one is removed first; "+7" passes and "++7" does not.
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return false;
  unsigned v = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), v);
  // The end pointer must reach the end of the number, which turns away "7x"; a number too large
  // for unsigned fails through the error code.
  return r.ec == std::errc() && r.ptr == n.data() + n.size() && v < 16;
}

// Compares exact spellings, so "Ansi 07 Color" is refused here although is_ansi_color_key takes
// it.
bool is_theme_color_key(std::string_view key) {
  for (int k = 0; k < 16; ++k)
    if (key == fmt::format("Ansi {} Color", k)) return true;
  for (auto t : kTerminalKeys)
    if (key == t) return true;
  for (auto u : theme_ui_color_keys)
    if (key == u) return true;
  return false;
}

// The id depends on the name alone, so "My Theme" and "my-theme" both give "custom-my-theme". A
// dash is added only after a kept character, so "Été Noir" gives "custom-t-noir".
std::string custom_theme_id(std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    // Every byte of a non-ASCII character is "other": runs fold to one "-".
    if (c >= 'A' && c <= 'Z') slug.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug.push_back(static_cast<char>(c));
    else if (!slug.empty() && slug.back() != '-') slug.push_back('-');
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // The prefix of 7 and 33 more make the 40 bytes theme_from_json allows. The cut can leave a dash
  // at the end, hence the second trim.
  if (slug.size() > 33) slug.resize(33);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A name without ASCII letters or digits would otherwise give a bare "custom-", which
  // theme_from_json refuses as too short.
  if (slug.empty()) slug = "theme";
  return "custom-" + slug;
}

std::string clean_theme_name(std::string_view name) {
  // Invalid bytes are replaced first because scalar_at trusts its input.
  std::string s = utf8_lossy(name);
  std::string kept;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = scalar_at(s, i, len);
    // Control characters are dropped, not replaced by a space: "a", tab, "b" becomes "ab".
    if (!(c < 32 || (c >= 127 && c <= 159))) kept.append(s, i, len);
    i += len;
  }
  // Trimming follows the removal, since a dropped control may have hidden a space at either end.
  std::string_view t = trim_unicode_space(kept);
  std::string out;
  std::size_t count = 0;
  // Counts scalars, not bytes, so the cut never splits a character; 60 of them can take up to 240
  // bytes.
  for (std::size_t i = 0; i < t.size() && count < 60; ++count) {
    std::size_t len = 1;
    scalar_at(t, i, len);
    out.append(t.substr(i, len));
    i += len;
  }
  return out;
}

Result<void> check_required_colors(const std::map<std::string, Rgb>& colors) {
  std::string missing;
  // Collects each absent key instead of stopping at the first, so one message names them all.
  auto need = [&](std::string key) {
    if (colors.contains(key)) return;
    if (!missing.empty()) missing += ", ";
    missing += key;
  };
  for (int k = 0; k < 16; ++k) need(fmt::format("Ansi {} Color", k));
  need("Background Color");
  need("Foreground Color");
  if (missing.empty()) return {};
  return fail("missing " + missing);
}

json::Value theme_to_json(const CustomTheme& t) {
  json::Object o;
  o.emplace_back("id", json::Value{t.id});
  o.emplace_back("name", json::Value{t.name});
  if (t.appearance)
    o.emplace_back("appearance", json::Value{std::string(*t.appearance == ThemeAppearance::Dark ? "dark" : "light")});
  // Key order is by bytes, so "Ansi 10 Color" comes before "Ansi 2 Color".
  for (auto& [k, c] : t.colors) o.emplace_back(k, json::Value{rgb_text(c)});
  return json::Value{std::move(o)};
}

std::optional<CustomTheme> theme_from_json(const json::Object& object) {
  // Takes the first member of that name, whereas a repeated colour key below keeps its last value.
  auto find = [&](std::string_view key) -> const json::Value* {
    for (auto& [k, v] : object)
      if (k == key) return &v;
    return nullptr;
  };
  CustomTheme t;
  auto* id = find("id");
  if (!id || !id->string()) return std::nullopt;
  const std::string& ids = *id->string();
  // The lower bound of 8 asks for at least one character after the prefix.
  if (ids.size() < 8 || ids.size() > 40 || !ids.starts_with("custom-")) return std::nullopt;
  for (char c : std::string_view(ids).substr(7))
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  t.id = ids;
  auto* name = find("name");
  if (!name || !name->string()) return std::nullopt;
  // The name is cleaned before the test for emptiness, so one made of controls and spaces is
  // refused.
  t.name = clean_theme_name(*name->string());
  if (t.name.empty()) return std::nullopt;
  for (auto& [k, v] : object) {
    if (is_theme_color_key(k)) {
      auto c = v.string() ? parse_hex_color(*v.string()) : std::nullopt;
      // A bad value under a known key refuses the whole theme, while one under an unknown
      // interface key is just skipped. Keys of neither kind are ignored.
      if (!c) return std::nullopt;
      t.colors.insert_or_assign(k, *c);
    } else if (unknown_ui_key(k)) {
      if (auto c = v.string() ? parse_hex_color(*v.string()) : std::nullopt) t.colors.insert_or_assign(k, *c);
    }
  }
  if (auto* a = find("appearance")) {
    if (!a->string()) return std::nullopt;
    if (*a->string() == "dark") t.appearance = ThemeAppearance::Dark;
    else if (*a->string() == "light") t.appearance = ThemeAppearance::Light;
    else return std::nullopt;
  }
  if (!check_required_colors(t.colors)) return std::nullopt;
  return t;
}

// ---- The drawn half

namespace {

// Colours are packed as 0xRRGGBB to keep the table constant; rgb_hex unpacks them.
struct Builtin {
  std::string_view id, name;
  ThemeAppearance appearance;
  std::uint32_t background, foreground, cursor, selection;
  std::array<std::uint32_t, 16> ansi;
  bool ui;  // slots 0 to 11 from the table below
  std::array<std::uint32_t, 12> ui_colors;
};

// The first entry is what theme_by_id falls back to, so it must stay first. The order is also that
// of all_themes.
constexpr Builtin kBuiltins[] = {
    {"varlith", "varlith", ThemeAppearance::Dark, 0x1e1e1e, 0xdadada, 0xdadada, 0x392e54,
     {0x363636, 0xfb464c, 0x44cf6e, 0xe0de71, 0x2382fe, 0xa882ff, 0x53dfdd, 0xb3b3b3, 0x999999, 0xfe7874, 0x5fe684,
      0xf7f588, 0x579cfe, 0xbaa1ff, 0x6ef6f4, 0xffffff},
     true,
     {0x1e1e1e, 0x262626, 0x262626, 0x363636, 0x363636, 0x352e45, 0xdadada, 0xb3b3b3, 0x8a5cf5, 0xe9973f, 0x44cf6e,
      0xfb464c}},
    {"solarized-dark", "Solarized Dark", ThemeAppearance::Dark, 0x002b36, 0x839496, 0x93a1a1, 0x073642,
     {0x073642, 0xdc322f, 0x859900, 0xb58900, 0x268bd2, 0xd33682, 0x2aa198, 0xeee8d5, 0x002b36, 0xcb4b16, 0x586e75,
      0x657b83, 0x839496, 0x6c71c4, 0x93a1a1, 0xfdf6e3},
     false,
     {}},
    {"dracula", "Dracula", ThemeAppearance::Dark, 0x282a36, 0xf8f8f2, 0xf8f8f2, 0x44475a,
     {0x21222c, 0xff5555, 0x50fa7b, 0xf1fa8c, 0xbd93f9, 0xff79c6, 0x8be9fd, 0xf8f8f2, 0x6272a4, 0xff6e6e, 0x69ff94,
      0xffffa5, 0xd6acff, 0xff92df, 0xa4ffff, 0xffffff},
     false,
     {}},
    {"light", "Light", ThemeAppearance::Light, 0xffffff, 0x222222, 0x222222, 0xe8defd,
     {0x222222, 0xe22841, 0x038938, 0x947000, 0x086ddd, 0x7852ee, 0x008381, 0xe0e0e0, 0x707070, 0xe93147, 0x01ab47,
      0xba8e08, 0x086ddd, 0x7852ee, 0x09a5a2, 0xffffff},
     true,
     {0xffffff, 0xf6f6f6, 0xf6f6f6, 0xe0e0e0, 0xe4e4e4, 0xe6dff6, 0x222222, 0x5c5c5c, 0x9873f7, 0xec7500, 0x08b94e,
      0xe93147}},
};

// The casts keep the low 8 bits of each shift: 0x392e54 gives 57, 46, 84.
Rgb rgb_hex(std::uint32_t v) { return {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

TerminalTheme builtin_theme(const Builtin& b) {
  TerminalTheme t;
  t.id = b.id;
  t.name = b.name;
  t.appearance = b.appearance;
  t.background = rgb_hex(b.background);
  t.foreground = rgb_hex(b.foreground);
  t.cursor = rgb_hex(b.cursor);
  t.selection = rgb_hex(b.selection);
  for (std::size_t i = 0; i < 16; i++) t.ansi[i] = rgb_hex(b.ansi[i]);
  // Without its own interface colours a built-in leaves these slots unset, and fill_ui_defaults
  // derives them.
  if (b.ui)
    for (std::size_t i = 0; i < 12; i++) t.ui[i] = rgb_hex(b.ui_colors[i]);
  return t;
}

// Clamped before the cast, because converting a double outside the range of the target type is
// undefined.
std::uint8_t channel(double v) { return std::uint8_t(std::clamp(std::round(v), 0.0, 255.0)); }

// Guards custom_list: shared for reading, exclusive for replacing.
std::shared_mutex& custom_lock() {
  static std::shared_mutex m;
  return m;
}
std::vector<TerminalTheme>& custom_list() {
  static std::vector<TerminalTheme> list;
  return list;
}

}  // namespace

Rgb selection_color(const CustomTheme& t) {
  if (auto it = t.colors.find("Selection Color"); it != t.colors.end()) return it->second;
  auto get = [&](std::string_view k, Rgb dflt) {
    auto it = t.colors.find(std::string(k));
    return it == t.colors.end() ? dflt : it->second;
  };
  Rgb bg = get("Background Color", {0, 0, 0}), fg = get("Foreground Color", {255, 255, 255});
  // With background 30 and foreground 218 the result is 30 + 188 * 0.25 = 77.
  auto quarter = [](std::uint8_t b, std::uint8_t f) { return channel(double(b) + (double(f) - double(b)) * 0.25); };
  return {quarter(bg.r, fg.r), quarter(bg.g, fg.g), quarter(bg.b, fg.b)};
}

std::array<std::optional<Rgb>, 18> theme_ui_colors(const CustomTheme& t) {
  std::array<std::optional<Rgb>, 18> out;
  for (std::size_t i = 0; i < 18; i++)
    if (auto it = t.colors.find(std::string(theme_ui_color_keys[i])); it != t.colors.end()) out[i] = it->second;
  return out;
}

TerminalTheme resolve_theme(const CustomTheme& c) {
  auto find = [&](const std::string& k) -> std::optional<Rgb> {
    auto it = c.colors.find(k);
    if (it == c.colors.end()) return std::nullopt;
    return it->second;
  };
  TerminalTheme t;
  for (int n = 0; n < 16; n++) t.ansi[std::size_t(n)] = find(fmt::format("Ansi {} Color", n)).value_or(Rgb{0, 0, 0});
  t.background = find("Background Color").value_or(Rgb{0, 0, 0});
  auto fg = find("Foreground Color");
  t.foreground = fg.value_or(Rgb{255, 255, 255});
  // A missing cursor colour follows the theme's foreground, and is white only when that is missing
  // too.
  t.cursor = find("Cursor Color").value_or(fg.value_or(Rgb{255, 255, 255}));
  t.selection = selection_color(c);
  if (c.appearance) {
    t.appearance = *c.appearance;
  } else {
    // The background alone decides: 0x1e1e1e gives 30 / 255, about 0.12, and so counts as dark.
    double y = (0.2126 * t.background.r + 0.7152 * t.background.g + 0.0722 * t.background.b) / 255;
    t.appearance = y > 0.5 ? ThemeAppearance::Light : ThemeAppearance::Dark;
  }
  t.ui = theme_ui_colors(c);
  // TerminalTheme holds views, which would dangle once the CustomTheme is gone if they pointed
  // into it.
  t.id = intern_text(c.id);
  t.name = intern_text(c.name);
  return t;
}

TerminalTheme fill_ui_defaults(TerminalTheme t) {
  // f is the foreground's share: for background 40 and foreground 248, 0.14 gives 69.12, rounded
  // to 69.
  auto mixed = [&](float f) {
    auto ch = [f](std::uint8_t b, std::uint8_t g) {
      float v = float(b) + (float(g) - float(b)) * f;
      return std::uint8_t(std::clamp(std::round(v), 0.0f, 255.0f));
    };
    return Rgb{ch(t.background.r, t.foreground.r), ch(t.background.g, t.foreground.g),
               ch(t.background.b, t.foreground.b)};
  };
  // Listed in slot order. Slots the theme has set are kept, so filling a second time changes
  // nothing.
  const Rgb defaults[12] = {t.background, t.background, mixed(0.05f), mixed(0.14f), mixed(0.08f), t.selection,
                            t.foreground, mixed(0.62f), t.ansi[4],    t.ansi[3],    t.ansi[2],    t.ansi[1]};
  for (std::size_t i = 0; i < 12; i++)
    if (!t.ui[i]) t.ui[i] = defaults[i];
  return t;
}

void set_custom_themes(const std::vector<CustomTheme>& themes) {
  std::vector<TerminalTheme> resolved;
  resolved.reserve(themes.size());
  // Resolving happens before the lock is taken, so readers wait only for the swap. The old list
  // ends up in resolved, which is destroyed after the lock is released.
  for (auto& c : themes) resolved.push_back(resolve_theme(c));
  std::unique_lock l(custom_lock());
  custom_list().swap(resolved);
}

TerminalTheme theme_by_id(std::string_view id) {
  // Built-ins are searched first, so a registered theme cannot replace one by sharing its id.
  for (auto& b : kBuiltins)
    if (b.id == id) return fill_ui_defaults(builtin_theme(b));
  {
    std::shared_lock l(custom_lock());
    // The copy is made while the lock is held; no reference into the list leaves this function.
    for (auto& t : custom_list())
      if (t.id == id) return fill_ui_defaults(t);
  }
  return fill_ui_defaults(builtin_theme(kBuiltins[0]));
}

std::vector<TerminalTheme> all_themes() {
  std::vector<TerminalTheme> out;
  for (auto& b : kBuiltins) out.push_back(fill_ui_defaults(builtin_theme(b)));
  std::shared_lock l(custom_lock());
  for (auto& t : custom_list()) out.push_back(fill_ui_defaults(t));
  return out;
}

std::string_view intern_text(std::string_view text) {
  static std::mutex m;
  // A deque never moves what it holds, so handed-out views stay valid.
  // Kept past the static destructors, for themes copied into other statics.
  static auto* table = new std::deque<std::string>;
  std::lock_guard l(m);
  // Reusing an equal text keeps the table from growing when the same themes are registered again.
  // Entries are not removed, and the search is linear.
  for (auto& s : *table)
    if (s == text) return s;
  return table->emplace_back(text);
}

}  // namespace varlith::core::state
