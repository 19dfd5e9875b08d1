/*
 * Turns the bytes of a theme file into a custom theme, or into an error with its cause attached.
 * import_theme checks the encoding, picks a reader from the content (XML property list, JSON with
 * iTerm2's key names, or a Windows Terminal scheme), and then settles the name and checks for
 * required colours in one place. The readers produce the same map from theme key to Rgb, so what
 * follows does not depend on the format. Colour dictionaries from both XML and JSON go through
 * parse_color_dict, which means the same ranges and colour space rules apply to both.
 */
#include "desktop/app/views/settings/theme_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "desktop/core/files.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith {

namespace st = varlith::core::state;
namespace json = varlith::core::json;
using varlith::core::Error;
using varlith::core::Result;

namespace {

// These keys may appear in a JSON theme, also with a dark or light suffix, without being refused
// as unknown. Their values must still parse as colours.
constexpr std::array<std::string_view, 8> kOtherItermColors = {
    "Tab Color",        "Link Color",         "Badge Color",           "Underline Color",
    "IME Cursor Color", "Cursor Guide Color", "Match Background Color", "Active Pane Border Color"};
// The leading space belongs to the suffix, so cutting it off leaves a bare key: "Background Color
// (Dark)" has 23 characters, and without the last 7 it is "Background Color".
constexpr std::string_view kDark = " (Dark)", kLight = " (Light)";

bool other_iterm_color(std::string_view key) {
  for (auto k : kOtherItermColors)
    if (k == key) return true;
  return false;
}
bool unknown_ui_key(std::string_view key) {
  // The prefix and suffix take 9 characters together, so a longer key has something between them.
  // Without the size test "UI Color", with 8 characters, would match, because both ends can share
  // its one space.
  return key.starts_with("UI ") && key.ends_with(" Color") && key.size() > 9 && !st::is_theme_color_key(key);
}
std::string quoted(std::string_view key) { return fmt::format("\"{}\"", key); }
Error wrapped(std::string text, Error cause) { return varlith::core::error_with_cause(std::move(text), std::move(cause)); }

// Where the bytes stop being UTF-8, in the decoder's words.
std::optional<std::string> utf8_fault(std::string_view s) {
  // Stands at the start of a character on each pass; the index in a message is a byte offset, not
  // a character count.
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The high bits of the lead byte give the length. A continuation byte or a lead of 0xF8 and
    // above gets 0 and is refused below.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, and leads above 0xF4 would go past
    // U+10FFFF.
    if (len == 0 || (len == 2 && c < 0xC2) || (len == 4 && c > 0xF4))
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // Must come before the continuation bytes are read, or a character cut off at the end would be
    // read past the view.
    if (i + len > s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    for (size_t k = 1; k < len; k++)
      if ((b(i + k) & 0xC0) != 0x80) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    if (len == 3) {
      unsigned cp = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
      // Refuses overlong forms and the surrogate range. The bytes E2 82 AC, for example, give
      // 0x2000 + 0x80 + 0x2C = 0x20AC, which passes.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    if (len == 4) {
      unsigned cp = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
      if (cp < 0x10000 || cp > 0x10FFFF) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    i += len;
  }
  return std::nullopt;
}

// Unicode scalar values of valid UTF-8.
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes, so a two-byte letter adds one. On invalid
  // input the number would mean little, which is why the encoding is checked first.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The leading byte-order marks and Unicode white space.
std::string_view skip_lead(std::string_view s) {
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  // The subtraction below needs the trimmed view to point into s. Only the start is moved; white
  // space at the end stays for the parsers.
  std::string_view t = varlith::core::trim_unicode_space(s);
  return s.substr(t.empty() ? s.size() : size_t(t.data() - s.data()));
}

// Drops folders written with either slash, then everything from the first dot:
// "themes/night.dark.json" gives "night". A name that starts with a dot gives an empty string,
// which import_theme later replaces.
std::string fallback_name(std::string_view file_name) {
  size_t slash = file_name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  return std::string(last.substr(0, last.find('.')));
}

// A JSON number may be held as either integer type or as a double, so a component written as 1
// works like 1.0. Other kinds of value give nothing.
std::optional<double> number_of(const json::Value& v) {
  if (auto* u = std::get_if<std::uint64_t>(&v.v)) return double(*u);
  if (auto* i = std::get_if<std::int64_t>(&v.v)) return double(*i);
  if (auto* d = std::get_if<double>(&v.v)) return *d;
  return std::nullopt;
}

// Maps 0 to 1 onto 0 to 255 with rounding: 0.5 becomes 127.5 and then 128.
std::uint8_t channel(double c) {
  double v = std::round(std::clamp(c, 0.0, 1.0) * 255.0);
  return std::uint8_t(std::clamp(v, 0.0, 255.0));
}

// The sRGB transfer curve and, below it, its inverse. Display P3 uses the same curve, so this pair
// serves both ends of the conversion in parse_color_dict.
double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double encoded(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// A plist text that reads as a finite decimal number: sign, digits with an
// optional point, an optional exponent.
std::optional<double> plist_number(std::string_view t) {
  // Digits on both sides of the point are counted together, so ".5" and "5." are numbers but a
  // lone "." is not.
  size_t i = 0, digits = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, digits++;
  if (i < t.size() && t[i] == '.') {
    i++;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, digits++;
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, exp++;
    if (exp == 0) return std::nullopt;
  }
  // The whole text has to be used up. Checking the form by hand keeps out what strtod would also
  // take, such as hexadecimal, "inf" and "nan".
  if (i != t.size()) return std::nullopt;
  double d = std::strtod(std::string(t).c_str(), nullptr);
  // Text of the right form can still overflow: "1e999" becomes infinity and is refused.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Looks at the first child alone, so an empty element, or one that starts with a nested element,
// gives an empty string.
std::string node_text(pugi::xml_node n) {
  pugi::xml_node c = n.first_child();
  if (c && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)) return c.value();
  return {};
}

// A colour dict of a property list as JSON members: a string element's
// trimmed text, another element's number, else null (which no member takes).
json::Object plist_color_members(pugi::xml_node dict) {
  json::Object out;
  for (auto& [key, value] : plist_dict_entries(dict)) {
    std::string text = std::string(varlith::core::trim_unicode_space(node_text(value)));
    json::Value v;
    // The element's name decides, not its text: 0.5 inside a string element stays text, and
    // parse_color_dict then refuses it as a component.
    if (std::string_view(value.name()) == "string") v.v = text;
    else if (auto d = plist_number(text)) v.v = *d;
    out.emplace_back(key, std::move(v));
  }
  return out;
}

// Reads the first dictionary of the property list. Keys that are not theme colours, or whose value
// is not a dictionary, are passed over, while a theme colour that cannot be read fails the whole
// import under its key.
Result<std::map<std::string, Rgb>> plist_colors(std::string_view text) {
  pugi::xml_document doc;
  std::string owned(text);
  auto r = doc.load_buffer(owned.data(), owned.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!r)
    return varlith::core::fail(wrapped("not a readable .itermcolors file",
                                   Error{fmt::format("{} at offset {}", r.description(), r.offset)}));
  pugi::xml_node root = doc.document_element();
  pugi::xml_node dict;
  // The first dict below the root, in document order.
  for (pugi::xml_node n = root.first_child(); n && !dict;) {
    if (n.type() == pugi::node_element && std::string_view(n.name()) == "dict") {
      dict = n;
      break;
    }
    // Goes down before it goes sideways, which is what makes the result the first in document
    // order even when the dictionary is nested.
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    // Having climbed back to the root, the walk is over; going on to a sibling of the root would
    // leave the tree being searched.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  if (!dict) return varlith::core::fail("the property list has no dictionary");
  std::map<std::string, Rgb> plain, dark;
  for (auto& [key, value] : plist_dict_entries(dict)) {
    std::string_view k = key;
    // Light variants are skipped, so the plain key, or failing that the dark one, decides the
    // colour.
    if (k.ends_with(kLight)) continue;
    bool is_dark = k.ends_with(kDark);
    std::string base(is_dark ? k.substr(0, k.size() - kDark.size()) : k);
    if (!st::is_theme_color_key(base) || std::string_view(value.name()) != "dict") continue;
    auto c = parse_color_dict(plist_color_members(value));
    if (!c) return varlith::core::fail(wrapped(key, c.error()));
    if (is_dark) {
      dark.emplace(base, *c);
    } else {
      plain[base] = *c;
    }
  }
  // emplace leaves existing keys alone, so a dark variant fills in only where the plain key is
  // absent. This has to wait until the loop ends, since the two may come in either order.
  for (auto& [k, c] : dark) plain.emplace(k, c);
  return plain;
}

// Suffixed keys are accepted for the terminal colours and for iTerm2's other colours, but not for
// keys that start with "UI ", which have no dark and light variants here.
bool allowed_theme_key(std::string_view k) {
  for (std::string_view m : {"$schema", "format", "version", "name", "author", "description", "appearance"})
    if (k == m) return true;
  if (st::is_theme_color_key(k) || unknown_ui_key(k) || other_iterm_color(k)) return true;
  for (std::string_view suffix : {kDark, kLight}) {
    if (!k.ends_with(suffix)) continue;
    std::string_view base = k.substr(0, k.size() - suffix.size());
    if ((st::is_theme_color_key(base) && !base.starts_with("UI ")) || other_iterm_color(base)) return true;
  }
  return false;
}

// A missing key is fine and a repeated one counts with its last value. Blank text is refused, but
// the length is that of the text as written, surrounding spaces included.
Result<void> check_text(const json::Object& o, std::string_view key, size_t limit) {
  const json::Value* v = nullptr;
  for (auto& [k, val] : o)
    if (k == key) v = &val;
  if (!v) return {};
  auto* s = v->string();
  if (!s || varlith::core::trim_unicode_space(*s).empty() || scalar_count(*s) > limit)
    return varlith::core::fail(fmt::format("\"{}\": text of 1 to {} characters", key, limit));
  return {};
}

// What the JSON readers hand back. The appearance stays empty unless the file states one.
struct Read {
  std::map<std::string, Rgb> colors;
  std::optional<st::ThemeAppearance> appearance;
};

// Refuses unknown keys before looking at any value, so a misspelt key is reported instead of being
// lost. The format, version and text members are optional but must be right when present.
Result<Read> iterm_keys(const json::Object& o) {
  for (auto& [k, v] : o)
    if (!allowed_theme_key(k)) return varlith::core::fail(fmt::format("\"{}\" is not a key of a theme (theme-v1)", k));
  const json::Value* appearance = nullptr;
  auto find = [&](std::string_view key) -> const json::Value* {
    const json::Value* found = nullptr;
    for (auto& [k, v] : o)
      if (k == key) found = &v;
    return found;
  };
  if (auto* f = find("format"); f && !(f->string() && *f->string() == "varlith-theme"))
    return varlith::core::fail("\"format\": \"varlith-theme\"");
  if (auto* v = find("version")) {
    // Version 1 has to be held as an integer; a value held as a double is refused even if it
    // equals 1.
    auto* u = std::get_if<std::uint64_t>(&v->v);
    auto* i = std::get_if<std::int64_t>(&v->v);
    if (!((u && *u == 1) || (i && *i == 1))) return varlith::core::fail("\"version\": 1 (this app reads version 1)");
  }
  if (auto* s = find("$schema"); s && !s->string()) return varlith::core::fail("\"$schema\": text");
  if (auto r = check_text(o, "name", 60); !r) return varlith::core::fail(r.error());
  if (auto r = check_text(o, "author", 100); !r) return varlith::core::fail(r.error());
  if (auto r = check_text(o, "description", 300); !r) return varlith::core::fail(r.error());
  Read out;
  if ((appearance = find("appearance"))) {
    auto* s = appearance->string();
    if (s && *s == "dark") out.appearance = st::ThemeAppearance::Dark;
    else if (s && *s == "light") out.appearance = st::ThemeAppearance::Light;
    else return varlith::core::fail("\"appearance\": \"dark\" or \"light\"");
  }
  std::map<std::string, Rgb> dark;
  for (auto& [k, v] : o) {
    std::string_view key = k;
    if (!key.ends_with(" Color") && !key.ends_with(" Color (Dark)") && !key.ends_with(" Color (Light)")) continue;
    // UI colours this code does not know are kept if they can be read and dropped without an error
    // if not, so one unfamiliar key does not stop the import. This has to come before the strict
    // parsing below.
    if (unknown_ui_key(key)) {
      std::optional<Rgb> c;
      if (auto* s = v.string()) c = st::parse_hex_color(*s);
      else if (auto* d = v.object())
        if (auto r = parse_color_dict(*d)) c = *r;
      if (c) out.colors[k] = *c;
      continue;
    }
    // Parsed before it is known whether the colour is kept. A bad value in a key such as "Tab
    // Color" therefore still fails the import.
    Rgb c;
    if (auto* s = v.string()) {
      auto h = st::parse_hex_color(*s);
      if (!h) return varlith::core::fail(fmt::format("\"{}\": not a #rrggbb color", key));
      c = *h;
    } else if (auto* d = v.object()) {
      auto r = parse_color_dict(*d);
      if (!r) return varlith::core::fail(wrapped(quoted(key), r.error()));
      c = *r;
    } else {
      return varlith::core::fail(fmt::format("\"{}\": #rrggbb or iTerm2's color dictionary", key));
    }
    if (key.ends_with(kDark)) {
      std::string base(key.substr(0, key.size() - kDark.size()));
      if (st::is_theme_color_key(base)) dark.emplace(base, c);
    } else if (st::is_theme_color_key(key)) {
      out.colors[k] = c;
    }
  }
  for (auto& [k, c] : dark) out.colors.emplace(k, c);
  return out;
}

// Maps a scheme's member names to theme keys and ignores members it has no use for. A missing
// colour is no error here; import_theme checks the required ones afterwards.
Result<Read> windows_terminal(const json::Object& o) {
  static constexpr std::array<std::string_view, 16> ansi = {
      "black",       "red",      "green",       "yellow",       "blue",       "purple",       "cyan",       "white",
      "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightPurple", "brightCyan", "brightWhite"};
  auto find = [&](std::string_view key) -> const json::Value* {
    const json::Value* found = nullptr;
    for (auto& [k, v] : o)
      if (k == key) found = &v;
    return found;
  };
  Read out;
  auto take = [&](std::string_view member, std::string key) -> Result<void> {
    const json::Value* v = find(member);
    std::string name(member);
    // Looks for the magenta spelling when the purple one is absent. "urple" matches both "purple"
    // and "brightPurple", so the latter is tried again as "brightMagenta", and an error names the
    // spelling that was found.
    if (!v && member.find("urple") != std::string_view::npos) {
      std::string alt = name;
      if (auto at = alt.find("purple"); at != std::string::npos) alt.replace(at, 6, "magenta");
      if (auto at = alt.find("Purple"); at != std::string::npos) alt.replace(at, 6, "Magenta");
      v = find(alt);
      name = alt;
    }
    if (!v) return {};
    std::optional<Rgb> c;
    if (auto* s = v->string()) c = st::parse_hex_color(*s);
    if (!c) return varlith::core::fail(fmt::format("{}: not a #rrggbb color", name));
    out.colors[std::move(key)] = *c;
    return {};
  };
  // The position in the list is the ANSI number: brightPurple is at index 13 and becomes "Ansi 13
  // Color".
  for (size_t n = 0; n < 16; n++)
    if (auto r = take(ansi[n], fmt::format("Ansi {} Color", n)); !r) return varlith::core::fail(r.error());
  const std::pair<std::string_view, std::string_view> rest[] = {{"background", "Background Color"},
                                                                 {"foreground", "Foreground Color"},
                                                                 {"cursorColor", "Cursor Color"},
                                                                 {"selectionBackground", "Selection Color"}};
  for (auto& [m, key] : rest)
    if (auto r = take(m, std::string(key)); !r) return varlith::core::fail(r.error());
  return out;
}

}  // namespace

// Takes the elements two at a time and keeps a pair when its first element is a key. A key left
// without a partner at the end is dropped. The nodes are handles into the parsed document, so they
// must not be used after it is gone.
std::vector<std::pair<std::string, pugi::xml_node>> plist_dict_entries(pugi::xml_node dict) {
  std::vector<std::pair<std::string, pugi::xml_node>> out;
  pugi::xml_node first;
  for (pugi::xml_node n = dict.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (!first) {
      first = n;
      continue;
    }
    if (std::string_view(first.name()) == "key") out.emplace_back(node_text(first), n);
    first = pugi::xml_node();
  }
  return out;
}

// Needs red, green and blue; alpha is checked for its range but does not enter the result. Members
// may come in any order, because the colour space is applied after all of them are read.
Result<Rgb> parse_color_dict(const json::Object& members) {
  static constexpr std::array<std::string_view, 4> numbers = {"Red Component", "Green Component", "Blue Component",
                                                               "Alpha Component"};
  std::map<std::string_view, double> got;
  bool p3 = false;
  for (auto& [k, v] : members) {
    bool number = false;
    for (auto n : numbers) number = number || n == k;
    if (number) {
      auto d = number_of(v);
      if (!d || *d < 0 || *d > 1) return varlith::core::fail(fmt::format("{}: a number from 0 to 1", k));
      // Stores the constant's view rather than one of k, so the map's keys do not depend on the
      // caller's strings. A repeated component takes its last value.
      got[k == "Red Component" ? numbers[0] : k == "Green Component" ? numbers[1] : k == "Blue Component" ? numbers[2] : numbers[3]] = *d;
    } else if (k == "Color Space") {
      auto* s = v.string();
      if (!s || (*s != "sRGB" && *s != "Calibrated" && *s != "P3"))
        return varlith::core::fail("Color Space: sRGB, Calibrated or P3");
      p3 = *s == "P3";
    } else {
      return varlith::core::fail(fmt::format("\"{}\" is not part of a color", k));
    }
  }
  for (size_t i = 0; i < 3; i++)
    if (!got.count(numbers[i])) return varlith::core::fail(fmt::format("no {}", numbers[i]));
  double r = got[numbers[0]], g = got[numbers[1]], b = got[numbers[2]];
  // Without a colour space, or with sRGB or Calibrated, the components are used as they are.
  if (p3) {
    double R = linear(r), G = linear(g), B = linear(b);
    // The matrix works on linear light, hence the decoding before and the encoding after. Its rows
    // add up to 1, so greys and white keep their value. Colours outside sRGB are clamped: pure P3
    // red gives 1.22 and two negative values, and ends as 255, 0, 0.
    r = encoded(1.2249402 * R - 0.2249402 * G);
    g = encoded(-0.0420569 * R + 1.0420569 * G);
    b = encoded(-0.0196376 * R - 0.0786361 * G + 1.0982737 * B);
  }
  return Rgb{channel(r), channel(g), channel(b)};
}

Result<CustomTheme> import_theme(std::string_view bytes, std::string_view file_name) {
  // Comes first because scalar_count and the parsers further on expect valid UTF-8.
  if (auto fault = utf8_fault(bytes)) return varlith::core::fail(wrapped("not a text file", Error{*fault}));
  std::string_view text = skip_lead(bytes);
  std::string fallback = fallback_name(file_name);
  Read read;
  std::optional<std::string> named;
  if (text.starts_with("<")) {
    auto colors = plist_colors(text);
    if (!colors) return varlith::core::fail(colors.error());
    read.colors = std::move(*colors);
  } else {
    auto value = varlith::core::answers::parse_json_value(text);
    if (!value)
      return varlith::core::fail(wrapped("neither an .itermcolors file nor JSON", Error{value.error().text()}));
    const json::Object* o = value->object();
    if (!o) return varlith::core::fail("the JSON is not an object");
    bool has_background = false, has_ansi = false, has_format = false, wt_background = false, wt_black = false;
    for (auto& [k, v] : *o) {
      if (k == "name" && v.string()) named = *v.string();
      has_background = has_background || k == "Background Color";
      has_ansi = has_ansi || st::is_ansi_color_key(k);
      has_format = has_format || (k == "format" && v.string() && *v.string() == "varlith-theme");
      wt_background = wt_background || k == "background";
      wt_black = wt_black || k == "black";
    }
    // The order matters: iTerm2's key names or the format marker win over Windows Terminal's
    // names. The marker alone is enough, so a theme without colours gets an error about its own
    // contents rather than about an unknown format. A scheme needs both "background" and "black"
    // to be recognised.
    Result<Read> r = (has_background || has_ansi || has_format) ? iterm_keys(*o)
                     : (wt_background && wt_black)
                         ? windows_terminal(*o)
                         : Result<Read>(varlith::core::fail(
                               "the JSON has neither iTerm2's keys (\"Background Color\", \"Ansi 0 Color\" …) nor "
                               "Windows Terminal's (\"background\", \"black\" …)"));
    if (!r) return varlith::core::fail(r.error());
    read = std::move(*r);
  }
  // The file's own name wins unless it is blank. Property lists leave it unset, so they are named
  // after the file. Cleaning may empty either one, hence the last resort below.
  std::string name = named && !varlith::core::trim_unicode_space(*named).empty() ? *named : fallback;
  name = st::clean_theme_name(name);
  if (name.empty()) name = "Imported";
  if (auto ok = st::check_required_colors(read.colors); !ok) return varlith::core::fail(ok.error());
  CustomTheme t;
  // The id is made from the cleaned name and has to be taken before the name is moved away.
  t.id = st::custom_theme_id(name);
  t.name = std::move(name);
  t.colors = std::move(read.colors);
  t.appearance = read.appearance;
  return t;
}

}  // namespace varlith
