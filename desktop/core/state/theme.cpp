#include "desktop/core/state/theme.hpp"

#include <fmt/format.h>

#include <charconv>

#include "desktop/core/files.hpp"

namespace kelm_core::state {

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
  return key.starts_with("UI ") && key.ends_with(" Color") && key.size() > 9 && !is_theme_color_key(key);
}

// Decodes one UTF-8 scalar at i (the text is valid UTF-8) and its length.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return len = 1, c;
  if (c < 0xE0) return len = 2, char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F));
  if (c < 0xF0) return len = 3, char32_t((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F));
  return len = 4, char32_t((c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F));
}

}  // namespace

std::string rgb_text(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

std::optional<Rgb> parse_hex_color(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  std::uint8_t ch[3];
  for (int k = 0; k < 3; ++k) {
    int hi = hex_digit(t[1 + 2 * k]), lo = hex_digit(t[2 + 2 * k]);
    if (hi < 0 || lo < 0) return std::nullopt;
    ch[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb{ch[0], ch[1], ch[2]};
}

bool is_ansi_color_key(std::string_view key) {
  if (key.size() < 12 || !key.starts_with("Ansi ") || !key.ends_with(" Color")) return false;
  std::string_view n = key.substr(5, key.size() - 11);
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return false;
  unsigned v = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), v);
  return r.ec == std::errc() && r.ptr == n.data() + n.size() && v < 16;
}

bool is_theme_color_key(std::string_view key) {
  for (int k = 0; k < 16; ++k)
    if (key == fmt::format("Ansi {} Color", k)) return true;
  for (auto t : kTerminalKeys)
    if (key == t) return true;
  for (auto u : theme_ui_color_keys)
    if (key == u) return true;
  return false;
}

std::string custom_theme_id(std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    // Every byte of a non-ASCII character is "other": runs fold to one "-".
    if (c >= 'A' && c <= 'Z') slug.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug.push_back(static_cast<char>(c));
    else if (!slug.empty() && slug.back() != '-') slug.push_back('-');
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > 33) slug.resize(33);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) slug = "theme";
  return "custom-" + slug;
}

std::string clean_theme_name(std::string_view name) {
  std::string s = utf8_lossy(name);
  std::string kept;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = scalar_at(s, i, len);
    if (!(c < 32 || (c >= 127 && c <= 159))) kept.append(s, i, len);
    i += len;
  }
  std::string_view t = trim_unicode_space(kept);
  std::string out;
  std::size_t count = 0;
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
  for (auto& [k, c] : t.colors) o.emplace_back(k, json::Value{rgb_text(c)});
  return json::Value{std::move(o)};
}

std::optional<CustomTheme> theme_from_json(const json::Object& object) {
  auto find = [&](std::string_view key) -> const json::Value* {
    for (auto& [k, v] : object)
      if (k == key) return &v;
    return nullptr;
  };
  CustomTheme t;
  auto* id = find("id");
  if (!id || !id->string()) return std::nullopt;
  const std::string& ids = *id->string();
  if (ids.size() < 8 || ids.size() > 40 || !ids.starts_with("custom-")) return std::nullopt;
  for (char c : std::string_view(ids).substr(7))
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  t.id = ids;
  auto* name = find("name");
  if (!name || !name->string()) return std::nullopt;
  t.name = clean_theme_name(*name->string());
  if (t.name.empty()) return std::nullopt;
  for (auto& [k, v] : object) {
    if (is_theme_color_key(k)) {
      auto c = v.string() ? parse_hex_color(*v.string()) : std::nullopt;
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

}  // namespace kelm_core::state
