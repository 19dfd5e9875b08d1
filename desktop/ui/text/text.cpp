#include "desktop/ui/text/text.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ot.h>
#include <hb.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace ui {

namespace {

// The thread of the living EarlySystemFonts, if any. It only calls
// fontconfig, which guards its own state; the lock orders its join
// against a text system's wait and the owner's end.
std::mutex early_fonts_mutex;
std::thread* early_fonts = nullptr;  // under early_fonts_mutex

void wait_for_early_fonts() {
  std::lock_guard lock(early_fonts_mutex);
  if (early_fonts && early_fonts->joinable()) early_fonts->join();
}

}  // namespace

EarlySystemFonts::EarlySystemFonts() {
  std::lock_guard lock(early_fonts_mutex);
  if (early_fonts) return;
  thread_ = std::thread([] { FcInit(); });
  early_fonts = &thread_;
}

EarlySystemFonts::~EarlySystemFonts() {
  std::lock_guard lock(early_fonts_mutex);
  if (early_fonts == &thread_) early_fonts = nullptr;
  if (thread_.joinable()) thread_.join();
}

FontList::FontList(std::vector<std::string> names) {
  auto shared = std::make_shared<Shared>();
  for (const std::string& n : names) shared->joined += n + '\1';
  shared->names = std::move(names);
  p_ = std::move(shared);
}

const std::vector<std::string>& FontList::names() const {
  static const std::vector<std::string> none;
  return p_ ? p_->names : none;
}

const std::string& FontList::joined() const {
  static const std::string none;
  return p_ ? p_->joined : none;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes one UTF-8 code point at i, advancing i; bad bytes read as U+FFFD.
char32_t next_char(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    i++;
    return 0xfffd;
  }
  char32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (int k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      i++;
      return 0xfffd;
    }
    cp = cp << 6 | (cc & 0x3f);
  }
  i += n;
  return cp;
}

bool is_emoji(char32_t c) {
  return u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI_PRESENTATION) || c == 0xfe0f || c == 0x200d ||
         (c >= 0x1f3fb && c <= 0x1f3ff);
}

// Joins a character to the cluster before it rather than starting a face switch.
bool clings(char32_t c) {
  if (c < 0x80) return false;
  auto cat = u_charType(UChar32(c));
  return cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_COMBINING_SPACING_MARK || c == 0x200d ||
         c == 0xfe0f || c == 0xfe0e || (c >= 0x1f3fb && c <= 0x1f3ff);
}

// Symbols the interface shows that neither the bundled faces nor common
// systems have, drawn from strokes so that they never come out as the
// missing-glyph box. Coordinates in em, y up from the baseline.
struct Stroke {
  float x0, y0, x1, y1;
};
struct DrawnSymbol {
  char32_t c;
  float advance;
  float width;  // of the strokes
  std::vector<Stroke> strokes;
};

const std::vector<DrawnSymbol>& drawn_symbols() {
  static const std::vector<DrawnSymbol> table = {
      // A fork: a stem with a branch leaving it up and to the right.
      {U'\u2442', 0.62f, 0.075f, {{0.18f, 0.0f, 0.18f, 0.72f}, {0.18f, 0.26f, 0.44f, 0.48f}, {0.44f, 0.46f, 0.44f, 0.72f}}},
      // A tall hollow bar: a pane split down its middle.
      {U'\u2aff', 0.5f, 0.07f,
       {{0.14f, -0.1f, 0.14f, 0.78f}, {0.36f, -0.1f, 0.36f, 0.78f}, {0.105f, -0.1f, 0.395f, -0.1f},
        {0.105f, 0.78f, 0.395f, 0.78f}}},
  };
  return table;
}

const DrawnSymbol* drawn_symbol(char32_t c) {
  for (const auto& d : drawn_symbols())
    if (d.c == c) return &d;
  return nullptr;
}

}  // namespace

float ShapedLine::x_for_index(size_t index) const {
  // Caret stops are kept in byte order, so the stop at or before index is
  // found by halving: hit tests and wrapping ask this once per break.
  auto it = std::upper_bound(carets.begin(), carets.end(), index,
                             [](size_t i, const std::pair<uint32_t, float>& c) { return i < c.first; });
  return it == carets.begin() ? 0.0f : std::prev(it)->second;
}

size_t ShapedLine::index_for_x(float x) const {
  size_t best = 0;
  float dist = 1e30f;
  for (auto& [i, cx] : carets) {
    float d = std::fabs(cx - x);
    if (d < dist) {
      dist = d;
      best = i;
    }
  }
  return best;
}

struct TextSystem::Impl {
  struct Face {
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;
    std::string family;
    int weight = 400;
    bool italic = false;
    bool color = false;  // bitmap colour glyphs (emoji)
    bool scalable = true;
    bool drawn = false;  // the stroke-drawn symbols: no FreeType face
    std::optional<bool> space_inert;  // see space_is_inert
    int upem = 1000;
    float underline_position = -0.1f, underline_thickness = 0.05f;  // in em
    ~Face() {
      if (hb) hb_font_destroy(hb);
      if (ft) FT_Done_Face(ft);
    }
  };

  FT_Library ft = nullptr;
  std::vector<std::unique_ptr<Face>> faces;
  std::map<std::string, std::vector<FaceId>> families;  // lower-case family → registered faces
  std::map<std::string, FaceId> system_faces;          // "path#index" → face
  std::map<std::string, std::optional<FaceId>> system_family_cache;
  std::vector<Font> fonts;  // by FontId
  std::vector<std::vector<FaceId>> chains;
  // By FontId, the families of the list after the last one in its chain:
  // each is looked up (through fontconfig, and its file opened) only when no
  // face before it has a character, so that a text all in the first face
  // opens no other.
  std::vector<std::vector<std::string>> unresolved;
  // The face each ASCII character resolves to, by FontId: a long line of
  // plain text otherwise asks every face of the chain about every byte.
  std::vector<std::array<int32_t, 128>> ascii_faces;
  std::map<std::tuple<char32_t, int, bool>, std::optional<FaceId>> fallback_cache;
  std::optional<FaceId> drawn_face;
  struct GlyphBox {
    int left, top, w, h;
    bool color;
  };
  std::unordered_map<uint64_t, GlyphBox> boxes;
  std::unordered_map<std::string, std::shared_ptr<const ShapedLine>> lines_now, lines_before;
  // Whole wrapped texts by text, runs, size and width: a frame at the same
  // width neither shapes nor breaks them again.
  std::unordered_map<std::string, std::vector<WrappedLine>> wraps_now, wraps_before;
  std::unordered_map<std::string, float> min_widths_now, min_widths_before;
  // The caret stops of words measured for breaking (see measure).
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, float>>> words_now, words_before;
  std::unique_ptr<icu::BreakIterator> breaker;
  // Where a lookup's key is made: most texts of a frame were laid out in
  // the last one, and a found key needs no string of its own.
  std::string key;

  // The entry of key in this frame's generation of a cache, moved there
  // from the last one's when only that has it; none when neither does.
  template <class Map>
  static typename Map::mapped_type* find_now(Map& now, Map& before, const std::string& key) {
    if (auto it = now.find(key); it != now.end()) return &it->second;
    if (auto it = before.find(key); it != before.end()) return &now.insert(before.extract(it)).position->second;
    return nullptr;
  }
  // A frame's generation becomes the last one; what the last one held and
  // no frame asked for again goes, and the buckets are kept.
  template <class Map>
  static void age(Map& now, Map& before) {
    std::swap(now, before);
    now.clear();
  }

  // fontconfig reads its whole configuration and its font caches when it
  // starts, which it does on the first question asked of it: the bundled
  // faces draw without it, so a first frame in them never waits for it.
  // A start begun early is waited for before that question (fontconfig
  // would start again beside it).
  bool fc_waited = false;
  void fc_ready() {
    if (!std::exchange(fc_waited, true)) wait_for_early_fonts();
  }
  Impl() {
    FT_Init_FreeType(&ft);
    UErrorCode err = U_ZERO_ERROR;
    breaker.reset(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), err));
    if (U_FAILURE(err)) breaker.reset();
  }
  ~Impl() {
    faces.clear();
    FT_Done_FreeType(ft);
  }

  static std::string sfnt_name(FT_Face f, FT_UShort id) {
    FT_UInt n = FT_Get_Sfnt_Name_Count(f);
    for (FT_UInt i = 0; i < n; i++) {
      FT_SfntName name;
      if (FT_Get_Sfnt_Name(f, i, &name) || name.name_id != id) continue;
      std::string out;
      if (name.platform_id == TT_PLATFORM_MICROSOFT || name.platform_id == TT_PLATFORM_APPLE_UNICODE) {
        for (FT_UInt k = 0; k + 1 < name.string_len; k += 2) {
          unsigned cp = unsigned(name.string[k]) << 8 | name.string[k + 1];
          if (cp < 0x80) out += char(cp);
        }
      } else {
        out.assign(reinterpret_cast<const char*>(name.string), name.string_len);
      }
      if (!out.empty()) return out;
    }
    return {};
  }

  kelm::Result<std::unique_ptr<Face>> open_face(FT_Face f, hb_blob_t* blob, unsigned index) {
    auto face = std::make_unique<Face>();
    face->ft = f;
    hb_face_t* hf = hb_face_create(blob, index);
    face->hb = hb_font_create(hf);
    face->upem = int(hb_face_get_upem(hf));
    hb_face_destroy(hf);
    // The typographic family groups weights that older tables split
    // into families of their own ("Geist Medium" is Geist at 500).
    std::string typographic = sfnt_name(f, TT_NAME_ID_TYPOGRAPHIC_FAMILY);
    face->family = !typographic.empty() ? typographic : f->family_name ? f->family_name : "";
    if (face->family.empty()) return kelm::fail("font has no family name");
    face->italic = (f->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    face->weight = (f->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2)); os2 && os2->version != 0xffff)
      face->weight = os2->usWeightClass;
    face->color = FT_HAS_COLOR(f);
    face->scalable = FT_IS_SCALABLE(f);
    if (face->scalable && f->units_per_EM) {
      face->underline_position = float(f->underline_position) / f->units_per_EM;
      face->underline_thickness = float(f->underline_thickness) / f->units_per_EM;
    }
    return face;
  }

  kelm::Result<void> add_fonts(std::span<const std::span<const uint8_t>> data) {
    std::vector<std::unique_ptr<Face>> batch;
    for (auto bytes : data) {
      FT_Face f;
      if (FT_New_Memory_Face(ft, bytes.data(), FT_Long(bytes.size()), 0, &f))
        return kelm::fail("cannot read a font face of " + std::to_string(bytes.size()) + " bytes");
      hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()),
                                       HB_MEMORY_MODE_READONLY, nullptr, nullptr);
      auto face = open_face(f, blob, 0);
      hb_blob_destroy(blob);
      if (!face) {
        FT_Done_Face(f);
        return kelm::fail(face.error());
      }
      batch.push_back(std::move(*face));
    }
    for (auto& face : batch) {
      families[lower(face->family)].push_back(FaceId(faces.size()));
      faces.push_back(std::move(face));
    }
    chains.clear();  // resolutions may now find these faces
    unresolved.clear();
    ascii_faces.clear();
    fonts.clear();
    return {};
  }

  std::optional<FaceId> load_system_face(const std::string& path, int index) {
    std::string key = path + "#" + std::to_string(index);
    if (auto it = system_faces.find(key); it != system_faces.end()) return it->second;
    FT_Face f;
    if (FT_New_Face(ft, path.c_str(), index, &f)) return std::nullopt;
    hb_blob_t* blob = hb_blob_create_from_file(path.c_str());
    auto face = open_face(f, blob, unsigned(index));
    hb_blob_destroy(blob);
    if (!face) {
      FT_Done_Face(f);
      return std::nullopt;
    }
    FaceId id = FaceId(faces.size());
    faces.push_back(std::move(*face));
    system_faces[key] = id;
    return id;
  }

  static FcPattern* pattern(int weight, bool italic) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddInteger(p, FC_WEIGHT, FcWeightFromOpenType(weight));
    FcPatternAddInteger(p, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    return p;
  }

  std::optional<FaceId> from_match(FcPattern* match) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    return load_system_face(reinterpret_cast<const char*>(file), index);
  }

  // A system face of exactly this family, or nothing (fontconfig's
  // substitutes for a missing family are not that family).
  std::optional<FaceId> system_family(const std::string& family, int weight, bool italic) {
    std::string key = lower(family) + "/" + std::to_string(weight) + (italic ? "i" : "");
    if (auto it = system_family_cache.find(key); it != system_family_cache.end()) return it->second;
    std::optional<FaceId> out;
    fc_ready();
    FcPattern* p = pattern(weight, italic);
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult res;
    if (FcPattern* m = FcFontMatch(nullptr, p, &res)) {
      for (int i = 0;; i++) {
        FcChar8* fam = nullptr;
        if (FcPatternGetString(m, FC_FAMILY, i, &fam) != FcResultMatch) break;
        if (lower(reinterpret_cast<const char*>(fam)) == lower(family)) {
          out = from_match(m);
          break;
        }
      }
      FcPatternDestroy(m);
    }
    FcPatternDestroy(p);
    system_family_cache[key] = out;
    return out;
  }

  // The registered face of the family closest in weight, of the style asked
  // for; with any_style, of the other style when the family has none of it.
  std::optional<FaceId> registered(const std::string& family, int weight, bool italic, bool any_style_allowed) {
    auto it = families.find(lower(family));
    if (it == families.end()) return std::nullopt;
    bool any_style = std::none_of(it->second.begin(), it->second.end(), [&](FaceId f) { return faces[f]->italic == italic; });
    if (any_style && !any_style_allowed) return std::nullopt;
    std::optional<FaceId> best;
    int best_score = 1 << 30;
    for (FaceId f : it->second) {
      if (!any_style && faces[f]->italic != italic) continue;
      int score = std::abs(faces[f]->weight - weight);
      if (score < best_score) {
        best_score = score;
        best = f;
      }
    }
    return best;
  }

  std::optional<FaceId> family_face(const std::string& name, int weight, bool italic) {
    // A family registered upright only (the bundled terminal faces) takes
    // its italic from the system before it slants nothing.
    auto face = registered(name, weight, italic, false);
    if (!face) face = system_family(name, weight, italic);
    if (!face) face = registered(name, weight, italic, true);
    return face;
  }

  // The next face of the font's list into its chain; false when the list
  // has no family left.
  bool extend_chain(FontId font) {
    auto& rest = unresolved[font];
    auto& chain = chains[font];
    while (!rest.empty()) {
      std::string name = std::move(rest.front());
      rest.erase(rest.begin());
      auto face = family_face(name, fonts[font].weight, fonts[font].style == FontStyle::italic);
      if (face && std::find(chain.begin(), chain.end(), *face) == chain.end()) {
        chain.push_back(*face);
        return true;
      }
    }
    return false;
  }

  kelm::Result<FontId> font_id(const Font& font) {
    for (size_t i = 0; i < fonts.size(); i++)
      if (fonts[i] == font) return FontId(i);
    bool italic = font.style == FontStyle::italic;
    std::vector<FaceId> chain;
    std::vector<std::string> names = {font.family};
    names.insert(names.end(), font.fallbacks.begin(), font.fallbacks.end());
    // The first family that has a face heads the chain; the rest wait.
    size_t next = 0;
    while (chain.empty() && next < names.size())
      if (auto face = family_face(names[next++], font.weight, italic)) chain.push_back(*face);
    if (chain.empty()) {
      // No family of the list exists: the system's default face stands in.
      auto face = system_family_default(font.weight, italic);
      if (!face) return kelm::fail("no font for family " + font.family);
      chain.push_back(*face);
    }
    fonts.push_back(font);
    chains.push_back(std::move(chain));
    unresolved.emplace_back(names.begin() + std::ptrdiff_t(next), names.end());
    ascii_faces.emplace_back().fill(-1);
    return FontId(fonts.size() - 1);
  }

  std::optional<FaceId> system_family_default(int weight, bool italic) {
    fc_ready();
    FcPattern* p = pattern(weight, italic);
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult res;
    std::optional<FaceId> out;
    if (FcPattern* m = FcFontMatch(nullptr, p, &res)) {
      out = from_match(m);
      FcPatternDestroy(m);
    }
    FcPatternDestroy(p);
    return out;
  }

  bool covers(FaceId f, char32_t c) {
    return faces[f]->drawn ? drawn_symbol(c) != nullptr : FT_Get_Char_Index(faces[f]->ft, FT_ULong(c)) != 0;
  }

  FaceId drawn() {
    if (!drawn_face) {
      auto face = std::make_unique<Face>();
      face->family = "drawn symbols";
      face->drawn = true;
      drawn_face = FaceId(faces.size());
      faces.push_back(std::move(face));
    }
    return *drawn_face;
  }

  std::optional<FaceId> fallback(char32_t c, int weight, bool italic) {
    auto key = std::make_tuple(c, weight, italic);
    if (auto it = fallback_cache.find(key); it != fallback_cache.end()) return it->second;
    // Every font's list whole before the faces are looked through: which
    // face stands in for a character must not hang on what was drawn
    // before it.
    for (size_t f = 0; f < fonts.size(); f++)
      while (extend_chain(FontId(f))) {
      }
    std::optional<FaceId> out;
    // Registered faces first, then whatever the system has for the character.
    for (FaceId f = 0; f < faces.size() && !out; f++)
      if (!faces[f]->drawn && covers(f, c)) out = f;
    if (!out) {
      fc_ready();
      FcPattern* p = pattern(weight, italic);
      FcCharSet* cs = FcCharSetCreate();
      FcCharSetAddChar(cs, FcChar32(c));
      FcPatternAddCharSet(p, FC_CHARSET, cs);
      if (is_emoji(c)) FcPatternAddBool(p, FC_COLOR, FcTrue);
      FcConfigSubstitute(nullptr, p, FcMatchPattern);
      FcDefaultSubstitute(p);
      FcResult res;
      if (FcFontSet* set = FcFontSort(nullptr, p, FcTrue, nullptr, &res)) {
        for (int i = 0; i < set->nfont && !out; i++) {
          FcCharSet* have = nullptr;
          if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &have) == FcResultMatch && FcCharSetHasChar(have, FcChar32(c)))
            out = from_match(set->fonts[i]);
        }
        FcFontSetDestroy(set);
      }
      FcCharSetDestroy(cs);
      FcPatternDestroy(p);
    }
    fallback_cache[key] = out;
    return out;
  }

  FaceId face_for(FontId font, char32_t c) {
    if (c < 0x80) {
      int32_t& known = ascii_faces[font][c];
      if (known < 0) known = int32_t(resolve_face(font, c));
      return FaceId(known);
    }
    return resolve_face(font, c);
  }

  FaceId resolve_face(FontId font, char32_t c) {
    bool emoji = is_emoji(c);
    // An emoji takes a colour face from anywhere in the list before a plain
    // one: the whole list is looked up. Anything else takes the first face
    // that has it, and the list is looked up as far as that face.
    if (emoji)
      while (extend_chain(font)) {
      }
    for (size_t i = 0; i < chains[font].size() || extend_chain(font); i++) {
      FaceId f = chains[font][i];
      if ((!emoji || faces[f]->color) && covers(f, c)) return f;
    }
    const auto& chain = chains[font];
    if (emoji)
      if (auto f = fallback(c, fonts[font].weight, fonts[font].style == FontStyle::italic); f && faces[*f]->color) return *f;
    for (FaceId f : chain)
      if (covers(f, c)) return f;
    if (auto f = fallback(c, fonts[font].weight, fonts[font].style == FontStyle::italic)) return *f;
    if (drawn_symbol(c)) return drawn();
    return chain.front();
  }

  void set_size(Face& face, float size) {
    hb_font_set_scale(face.hb, int(std::lround(size * 64)), int(std::lround(size * 64)));
  }

  FontMetrics metrics(FontId id, float size) {
    Face& face = *faces[chains[id].front()];
    set_size(face, size);
    hb_font_extents_t ext;
    hb_font_get_h_extents(face.hb, &ext);
    return {ext.ascender / 64.0f, -ext.descender / 64.0f, ext.line_gap / 64.0f};
  }

  kelm::Result<float> advance(FontId id, float size, char32_t ch) {
    Face& face = *faces[chains[id].front()];
    set_size(face, size);
    hb_codepoint_t g;
    if (!hb_font_get_nominal_glyph(face.hb, ch, &g)) return kelm::fail("the font has no glyph for that character");
    return hb_font_get_glyph_h_advance(face.hb, g) / 64.0f;
  }

  std::vector<TextRun> cover(std::string_view text, std::span<const TextRun> runs) {
    std::vector<TextRun> out(runs.begin(), runs.end());
    if (out.empty()) out.push_back(TextRun{text.size(), Font{"Geist"}});
    size_t pos = 0;
    for (size_t i = 0; i < out.size(); i++) {
      if (i + 1 == out.size() || pos + out[i].len >= text.size()) {
        out[i].len = text.size() - pos;
        out.resize(i + 1);
        break;
      }
      pos += out[i].len;
    }
    return out;
  }

  // The buffer's script is guessed from the text unless one is given.
  // Without `glyphs` only the caret stops and the width are made: what
  // breaking measures, which would otherwise copy the text and keep a
  // glyph for every character of a long line it only reads the stops of.
  ShapedLine shape(std::string_view text, float size, std::span<const TextRun> in_runs, std::optional<float> forced,
                   hb_script_t script = HB_SCRIPT_INVALID, bool glyphs = true) {
    ShapedLine line;
    if (glyphs) line.text = std::string(text);
    line.font_size = size;
    line.runs = cover(text, in_runs);
    if (!glyphs) line.carets.reserve(text.size() + 1);
    float pen = 0;
    hb_buffer_t* buf = hb_buffer_create();
    size_t run_start = 0;
    uint32_t last_cluster = UINT32_MAX;
    for (uint32_t r = 0; r < line.runs.size(); r++) {
      const TextRun& run = line.runs[r];
      auto id = font_id(run.font);
      if (!id) {
        run_start += run.len;
        continue;
      }
      FontMetrics m = metrics(*id, size);
      line.ascent = std::max(line.ascent, m.ascent);
      line.descent = std::max(line.descent, m.descent);
      // Segments of one face each.
      size_t i = run_start, end = run_start + run.len;
      while (i < end) {
        size_t seg = i;
        size_t j = i;
        char32_t c = next_char(text, j);
        FaceId face = face_for(*id, c);
        size_t k = j;
        while (k < end) {
          size_t probe = k;
          char32_t d = next_char(text, probe);
          if (!clings(d) && face_for(*id, d) != face) break;
          k = probe;
        }
        Face& f = *faces[face];
        if (f.drawn) {
          for (size_t at = seg; at < k;) {
            uint32_t cluster = uint32_t(at);
            const DrawnSymbol* d = drawn_symbol(next_char(text, at));
            if (!d) continue;  // a mark clinging to the symbol
            if (cluster != last_cluster) line.carets.push_back({cluster, pen});
            last_cluster = cluster;
            if (glyphs) line.glyphs.push_back({face, uint32_t(d->c), pen, 0, cluster, r, false});
            pen += forced ? *forced : d->advance * size;
          }
          i = k;
          continue;
        }
        set_size(f, size);
        hb_buffer_clear_contents(buf);
        hb_buffer_add_utf8(buf, text.data(), int(text.size()), unsigned(seg), int(k - seg));
        if (script != HB_SCRIPT_INVALID) hb_buffer_set_script(buf, script);
        hb_buffer_guess_segment_properties(buf);
        hb_shape(f.hb, buf, nullptr, 0);
        unsigned n = 0;
        hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
        for (unsigned g = 0; g < n; g++) {
          bool new_cluster = info[g].cluster != last_cluster;
          if (new_cluster) line.carets.push_back({info[g].cluster, pen});
          last_cluster = info[g].cluster;
          if (glyphs)
            line.glyphs.push_back({face, info[g].codepoint, pen + pos[g].x_offset / 64.0f, -pos[g].y_offset / 64.0f,
                                   info[g].cluster, r, f.color});
          pen += forced ? (new_cluster ? *forced : 0.0f) : pos[g].x_advance / 64.0f;
        }
        i = k;
      }
      run_start = end;
    }
    hb_buffer_destroy(buf);
    line.width = pen;
    line.carets.push_back({uint32_t(text.size()), pen});
    // Right-to-left stretches give their clusters in visual order.
    if (!std::is_sorted(line.carets.begin(), line.carets.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; }))
      std::stable_sort(line.carets.begin(), line.carets.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    if (line.ascent == 0 && line.descent == 0) {
      line.ascent = size * 0.8f;
      line.descent = size * 0.2f;
    }
    return line;
  }

  // Whether no lookup of a face's kerning, positioning or substitution
  // names the space, in its input or its context: only then does shaping
  // a line word by word give the stops shaping it whole does. A system
  // face picked in the settings may kern against the space; such faces,
  // and those with an old kerning table (which cannot be read by glyph
  // here), are shaped whole.
  bool space_is_inert(Face& f) {
    if (f.space_inert) return *f.space_inert;
    bool inert = false;
    hb_codepoint_t space = 0;
    if (!f.drawn && f.hb && hb_font_get_nominal_glyph(f.hb, ' ', &space)) {
      hb_face_t* hf = hb_font_get_face(f.hb);
      hb_blob_t* kern = hb_face_reference_table(hf, HB_TAG('k', 'e', 'r', 'n'));
      inert = hb_blob_get_length(kern) == 0;
      hb_blob_destroy(kern);
      hb_set_t* sets[4] = {hb_set_create(), hb_set_create(), hb_set_create(), hb_set_create()};
      for (hb_tag_t table : {HB_OT_TAG_GSUB, HB_OT_TAG_GPOS}) {
        unsigned n = inert ? hb_ot_layout_table_get_lookup_count(hf, table) : 0;
        for (unsigned i = 0; i < n && inert; i++) {
          for (hb_set_t* set : sets) hb_set_clear(set);
          hb_ot_layout_lookup_collect_glyphs(hf, table, i, sets[0], sets[1], sets[2], sets[3]);
          for (hb_set_t* set : sets) inert = inert && !hb_set_has(set, space);
        }
      }
      for (hb_set_t* set : sets) hb_set_destroy(set);
    }
    f.space_inert = inert;
    return inert;
  }

  // Whether every face the run's characters take has an inert space.
  bool words_shape_apart(std::string_view text, const TextRun& run) {
    auto id = font_id(run.font);
    if (!id) return false;
    std::array<bool, 128> seen{};
    for (char c : text) {
      if (seen[static_cast<unsigned char>(c)]) continue;
      seen[static_cast<unsigned char>(c)] = true;
      if (!space_is_inert(*faces[face_for(*id, char32_t(c))])) return false;
    }
    return true;
  }

  // A stretch of a line as breaking measures it: the caret stops its
  // shaping gives. Shaping a long line costs far more than looking up its
  // words, and nothing shapes across a space, so printable ASCII in one
  // run is measured a word at a time (each with the spaces after it),
  // shaped with the script the whole stretch would have and kept like
  // lines: the stops are the same, as sums of whole 64ths of a pixel are
  // exact in a float while they stay this short.
  ShapedLine measure(std::string_view text, float size, std::span<const TextRun> runs) {
    auto printable = [](char c) { return c >= 0x20 && c <= 0x7e; };
    if (text.size() < 256 || runs.size() != 1 || !std::all_of(text.begin(), text.end(), printable) ||
        !words_shape_apart(text, runs[0]))
      return shape(text, size, runs, std::nullopt, HB_SCRIPT_INVALID, false);
    auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    hb_script_t script = std::any_of(text.begin(), text.end(), letter) ? HB_SCRIPT_LATIN : HB_SCRIPT_INVALID;
    ShapedLine line;
    line.font_size = size;
    line.runs = cover(text, runs);
    TextRun run = line.runs[0];
    float pen = 0;
    for (size_t a = 0; a < text.size();) {
      size_t b = a;
      while (b < text.size() && text[b] != ' ') b++;
      while (b < text.size() && text[b] == ' ') b++;
      std::string_view word = text.substr(a, b - a);
      run.len = word.size();
      // A run longer than any word (a hash, minified text) is not met again.
      std::vector<std::pair<uint32_t, float>> once;
      const std::vector<std::pair<uint32_t, float>>* stops = &once;
      if (word.size() > 64) {
        once = shape(word, size, std::span(&run, 1), std::nullopt, script, false).carets;
      } else {
        cache_key(word, size, std::span(&run, 1), std::nullopt);
        key += char(script == HB_SCRIPT_LATIN);
        stops = find_now(words_now, words_before, key);
        if (!stops) {
          std::string k = key;
          stops = &words_now.emplace(std::move(k), shape(word, size, std::span(&run, 1), std::nullopt, script, false).carets)
                       .first->second;
        }
      }
      // A stretch that is one word was shaped whole: its stops are exact
      // at any length.
      if (a == 0 && b == text.size() && stops == &once) {
        line.carets = std::move(once);
        line.width = line.carets.back().second;
        return line;
      }
      for (size_t i = 0; i + 1 < stops->size(); i++) line.carets.push_back({uint32_t(a) + (*stops)[i].first, pen + (*stops)[i].second});
      pen += stops->back().second;
      if (pen > 65536) return shape(text, size, runs, std::nullopt, HB_SCRIPT_INVALID, false);
      a = b;
    }
    line.width = pen;
    line.carets.push_back({uint32_t(text.size()), pen});
    return line;
  }

  // Made in `key`.
  const std::string& cache_key(std::string_view text, float size, std::span<const TextRun> runs, std::optional<float> forced) {
    std::string& k = key;
    k.clear();
    // One long text does not keep its room for the short ones after it.
    if (k.capacity() > 65536 && k.capacity() > 4 * text.size()) k.shrink_to_fit();
    k += text;
    auto add = [&](const void* p, size_t n) { k.append(static_cast<const char*>(p), n); };
    k += '\0';
    add(&size, sizeof size);
    float f = forced.value_or(-1);
    add(&f, sizeof f);
    for (const auto& r : runs) {
      add(&r.len, sizeof r.len);
      k += r.font.family;
      k += '\0';
      k += r.font.fallbacks.joined();
      add(&r.font.weight, sizeof r.font.weight);
      add(&r.font.style, sizeof r.font.style);
      add(&r.color, sizeof r.color);
      k += r.underline ? (r.underline->wavy ? 'w' : 'u') : '-';
      if (r.underline) add(&*r.underline, sizeof *r.underline);
      k += r.strikethrough ? 's' : '-';
      if (r.strikethrough) add(&*r.strikethrough, sizeof *r.strikethrough);
      k += r.background ? 'b' : '-';
      if (r.background) add(&*r.background, sizeof *r.background);
    }
    return k;
  }

  // The strokes of a drawn symbol as one outline, each a quadrilateral
  // wound the same way so that where they cross is filled once.
  Atlas::Raster rasterize_drawn(const DrawnSymbol& d, float size, float subpixel, GlyphBox& box) {
    Atlas::Raster out;
    box = {0, 0, 0, 0, false};
    std::vector<FT_Vector> points;
    std::vector<short> ends;
    float half = d.width * size / 2;
    for (const Stroke& st : d.strokes) {
      float x0 = st.x0 * size + subpixel, y0 = st.y0 * size, x1 = st.x1 * size + subpixel, y1 = st.y1 * size;
      float dx = x1 - x0, dy = y1 - y0, len = std::hypot(dx, dy);
      if (len <= 0) continue;
      // Along the stroke by half its width past each end, across by half.
      float ux = dx / len * half, uy = dy / len * half, nx = -uy, ny = ux;
      float px[4] = {x0 - ux - nx, x1 + ux - nx, x1 + ux + nx, x0 - ux + nx};
      float py[4] = {y0 - uy - ny, y1 + uy - ny, y1 + uy + ny, y0 - uy + ny};
      for (int k = 0; k < 4; k++) points.push_back({FT_Pos(std::lround(px[k] * 64)), FT_Pos(std::lround(py[k] * 64))});
      ends.push_back(short(points.size() - 1));
    }
    if (points.empty()) return out;
    std::vector<char> tags(points.size(), FT_CURVE_TAG_ON);
    FT_Outline outline{};
    outline.n_points = short(points.size());
    outline.n_contours = short(ends.size());
    outline.points = points.data();
    outline.tags = tags.data();
    outline.contours = ends.data();
    outline.flags = FT_OUTLINE_NONE;
    FT_BBox cb;
    FT_Outline_Get_CBox(&outline, &cb);
    FT_Pos left = cb.xMin >> 6, bottom = cb.yMin >> 6, right = (cb.xMax + 63) >> 6, top = (cb.yMax + 63) >> 6;
    int w = int(right - left), h = int(top - bottom);
    if (w <= 0 || h <= 0) return out;
    FT_Outline_Translate(&outline, -left * 64, -bottom * 64);
    out = {w, h, std::vector<uint8_t>(size_t(w) * h)};
    FT_Bitmap bm{};
    bm.rows = unsigned(h);
    bm.width = unsigned(w);
    bm.pitch = w;
    bm.buffer = out.pixels.data();
    bm.num_grays = 256;
    bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    if (FT_Outline_Get_Bitmap(ft, &outline, &bm)) return {};
    box = {int(left), int(top), w, h, false};
    return out;
  }

  Atlas::Raster rasterize(FaceId id, uint32_t glyph, float size, float subpixel, GlyphBox& box) {
    Face& face = *faces[id];
    if (face.drawn) {
      if (const DrawnSymbol* d = drawn_symbol(char32_t(glyph))) return rasterize_drawn(*d, size, subpixel, box);
      box = {0, 0, 0, 0, false};
      return {};
    }
    FT_Face f = face.ft;
    Atlas::Raster out;
    box = {0, 0, 0, 0, false};
    float scale = 1;
    if (face.scalable) {
      if (FT_Set_Char_Size(f, 0, FT_F26Dot6(std::lround(size * 64)), 72, 72)) return out;
    } else {
      // Bitmap strikes (colour emoji): the nearest strike, scaled after.
      int best = 0;
      for (int i = 0; i < f->num_fixed_sizes; i++)
        if (std::abs(f->available_sizes[i].y_ppem - size * 64) < std::abs(f->available_sizes[best].y_ppem - size * 64))
          best = i;
      if (f->num_fixed_sizes == 0 || FT_Select_Size(f, best)) return out;
      scale = size / (f->available_sizes[best].y_ppem / 64.0f);
    }
    FT_Int32 flags = FT_LOAD_TARGET_LIGHT | (face.color ? FT_LOAD_COLOR : 0);
    if (FT_Load_Glyph(f, glyph, flags)) return out;
    if (f->glyph->format == FT_GLYPH_FORMAT_OUTLINE) FT_Outline_Translate(&f->glyph->outline, FT_Pos(subpixel * 64), 0);
    if (f->glyph->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL)) return out;
    FT_Bitmap& bm = f->glyph->bitmap;
    if (bm.width == 0 || bm.rows == 0) return out;
    if (bm.pixel_mode == FT_PIXEL_MODE_BGRA) {
      int sw = int(bm.width), sh = int(bm.rows);
      int w = std::max(1, int(std::lround(sw * scale))), h = std::max(1, int(std::lround(sh * scale)));
      out = {w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
      // Box filter from the strike down to the size asked for.
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          int x0 = int(x / scale), x1 = std::max(x0 + 1, std::min(sw, int((x + 1) / scale)));
          int y0 = int(y / scale), y1 = std::max(y0 + 1, std::min(sh, int((y + 1) / scale)));
          unsigned acc[4] = {0, 0, 0, 0}, n = 0;
          for (int yy = y0; yy < y1 && yy < sh; yy++)
            for (int xx = x0; xx < x1 && xx < sw; xx++) {
              const uint8_t* p = bm.buffer + yy * bm.pitch + xx * 4;
              acc[0] += p[2];  // BGRA → RGBA, premultiplied already
              acc[1] += p[1];
              acc[2] += p[0];
              acc[3] += p[3];
              n++;
            }
          uint8_t* q = &out.pixels[(size_t(y) * w + x) * 4];
          for (int c = 0; c < 4; c++) q[c] = uint8_t(n ? acc[c] / n : 0);
        }
      box = {int(std::lround(f->glyph->bitmap_left * scale)), int(std::lround(f->glyph->bitmap_top * scale)), w, h, true};
      return out;
    }
    int w = int(bm.width), h = int(bm.rows);
    out = {w, h, std::vector<uint8_t>(size_t(w) * h)};
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        uint8_t v;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO) v = (bm.buffer[y * bm.pitch + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
        else v = bm.buffer[y * bm.pitch + x];
        out.pixels[size_t(y) * w + x] = v;
      }
    box = {f->glyph->bitmap_left, f->glyph->bitmap_top, w, h, false};
    return out;
  }

  void paint(Scene& scene, Atlas& mono, Atlas& color, const ShapedLine& line, Point origin) {
    // Backgrounds first, so the glyphs are drawn over them.
    size_t at = 0;
    for (const TextRun& run : line.runs) {
      if (run.background && run.len) {
        float x0 = line.x_for_index(at), x1 = line.x_for_index(at + run.len);
        scene.add(Quad{{origin.x + x0, origin.y - line.ascent, x1 - x0, line.ascent + line.descent}, *run.background, {}, {},
                       BorderStyle::solid, Corners::all(std::min(3.0f, line.font_size * 0.2f))});
      }
      at += run.len;
    }
    float s = scene.scale();
    float dsize = line.font_size * s;
    // Glyphs the clip hides are not drawn: a line of any length costs a
    // frame what can be seen of it (a glyph reaches at most a few ems from
    // its pen position).
    Rect seen = scene.clip();
    float reach = 4 * dsize;
    for (const ShapedGlyph& g : line.glyphs) {
      const TextRun& run = line.runs[g.run];
      float dx = (origin.x + g.x) * s, dy = (origin.y + g.y) * s;
      if (dx + reach < seen.x || dx - reach > seen.x + seen.w || dy + reach < seen.y || dy - reach > seen.y + seen.h) continue;
      float ix = std::floor(dx);
      int variant = faces[g.face]->color ? 0 : int((dx - ix) * 4) & 3;
      float iy = std::round(dy);
      uint64_t key = atlas_key(uint64_t(g.face) << 32 | g.glyph, uint64_t(std::lround(dsize * 64)) << 4 | uint64_t(variant));
      GlyphBox box{};
      bool have_box = false;
      auto make = [&] {
        auto r = rasterize(g.face, g.glyph, dsize, variant / 4.0f, box);
        boxes[key] = box;
        have_box = true;
        return r;
      };
      bool is_color = faces[g.face]->color;
      Atlas& atlas = is_color ? color : mono;
      // By reference: the lambda is too large for std::function's inline
      // room, and wrapping it anew would allocate for every glyph painted.
      auto tile = atlas.get(key, std::ref(make));
      if (!have_box) {
        auto it = boxes.find(key);
        if (it == boxes.end()) continue;
        box = it->second;
      }
      if (!tile) continue;
      Rect r{ix + box.left, iy - box.top, float(box.w), float(box.h)};
      if (box.color) scene.add(ColorSprite{r, *tile, run.color.a});
      else scene.add(MonoSprite{r, run.color, *tile});
    }
    // Decorations per run, over the x range its clusters take.
    size_t start = 0;
    for (const TextRun& run : line.runs) {
      size_t end = start + run.len;
      if (run.underline || run.strikethrough) {
        float x0 = line.x_for_index(start), x1 = line.x_for_index(end);
        float size = line.font_size;
        if (run.underline) {
          float y = origin.y + std::max(size * 0.1f, 1.5f) + (run.underline->wavy ? 1.0f : 0.0f);
          scene.add(Decoration{{origin.x + x0, y}, x1 - x0, run.underline->thickness, run.underline->color,
                               run.underline->wavy ? LineStyle::wavy : LineStyle::straight});
        }
        if (run.strikethrough) {
          float y = origin.y - line.ascent * 0.3f;
          scene.add(Decoration{{origin.x + x0, y}, x1 - x0, run.strikethrough->thickness, run.strikethrough->color});
        }
      }
      start = end;
    }
  }
};

TextSystem::TextSystem() : impl_(std::make_unique<Impl>()) {}
TextSystem::~TextSystem() = default;

kelm::Result<void> TextSystem::add_fonts(std::span<const std::span<const uint8_t>> faces) { return impl_->add_fonts(faces); }

std::vector<std::string> TextSystem::family_names() {
  std::set<std::string> names;
  for (auto& f : impl_->faces)
    if (!f->drawn) names.insert(f->family);
  impl_->fc_ready();
  FcPattern* p = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (FcFontSet* set = FcFontList(nullptr, p, os)) {
    for (int i = 0; i < set->nfont; i++) {
      FcChar8* fam;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &fam) == FcResultMatch) names.insert(reinterpret_cast<const char*>(fam));
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(os);
  FcPatternDestroy(p);
  return {names.begin(), names.end()};
}

kelm::Result<FontId> TextSystem::font_id(const Font& font) { return impl_->font_id(font); }
FontMetrics TextSystem::metrics(FontId font, float size) { return impl_->metrics(font, size); }
kelm::Result<float> TextSystem::advance(FontId font, float size, char32_t ch) { return impl_->advance(font, size, ch); }
std::string TextSystem::face_family(FaceId face) const {
  return face < impl_->faces.size() ? impl_->faces[face]->family : std::string();
}

bool TextSystem::face_italic(FaceId face) const { return face < impl_->faces.size() && impl_->faces[face]->italic; }

ShapedLine TextSystem::shape_line(std::string_view text, float size, std::span<const TextRun> runs,
                                  std::optional<float> forced_advance) {
  return impl_->shape(text, size, runs, forced_advance);
}

size_t line_piece_end(std::string_view text, size_t from) {
  size_t want = from + kLinePiece;
  if (want >= text.size()) return text.size();
  size_t limit = std::min(text.size(), want + 1024);
  for (size_t i = want; i < limit; i++)
    if (text[i] == ' ') return i + 1;
  size_t i = want;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i++;
  return i;
}

std::shared_ptr<const ShapedLine> TextSystem::layout_line(std::string_view text, float size, std::span<const TextRun> runs,
                                                          std::optional<float> forced_advance) {
  if (auto* found = Impl::find_now(impl_->lines_now, impl_->lines_before, impl_->cache_key(text, size, runs, forced_advance)))
    return *found;
  // Its own: shaping the pieces of a long line makes their keys.
  std::string key = impl_->key;
  std::shared_ptr<const ShapedLine> line;
  if (text.size() > 2 * kLinePiece) {
    ShapedLine whole;
    whole.text = std::string(text);
    whole.font_size = size;
    whole.runs = impl_->cover(text, runs);
    std::vector<size_t> starts;
    size_t pos = 0;
    for (const TextRun& r : whole.runs) starts.push_back(pos), pos += r.len;
    float pen = 0;
    for (size_t a = 0; a < text.size();) {
      size_t b = line_piece_end(text, a);
      // The runs over [a, b), and the index of the first of them.
      auto it = std::upper_bound(starts.begin(), starts.end(), a);
      uint32_t first = it == starts.begin() ? 0 : uint32_t(it - starts.begin()) - 1;
      std::vector<TextRun> cut;
      for (size_t k = first; k < whole.runs.size() && starts[k] < b; k++) {
        size_t x = std::max(starts[k], a), y = std::min(starts[k] + whole.runs[k].len, b);
        TextRun r = whole.runs[k];
        r.len = y > x ? y - x : 0;
        cut.push_back(std::move(r));
      }
      auto piece = layout_line(text.substr(a, b - a), size, cut, forced_advance);
      for (ShapedGlyph g : piece->glyphs) {
        g.x += pen;
        g.index += uint32_t(a);
        g.run += first;
        whole.glyphs.push_back(g);
      }
      // A piece's last stop is the next piece's first.
      size_t stops = piece->carets.size() - (b < text.size() && !piece->carets.empty() ? 1 : 0);
      for (size_t c = 0; c < stops; c++) whole.carets.push_back({piece->carets[c].first + uint32_t(a), piece->carets[c].second + pen});
      whole.ascent = std::max(whole.ascent, piece->ascent);
      whole.descent = std::max(whole.descent, piece->descent);
      pen += piece->width;
      a = b;
    }
    whole.width = pen;
    line = std::make_shared<const ShapedLine>(std::move(whole));
  } else {
    line = std::make_shared<const ShapedLine>(impl_->shape(text, size, runs, forced_advance));
  }
  impl_->lines_now.emplace(std::move(key), line);
  return line;
}

void TextSystem::finish_frame() {
  Impl::age(impl_->lines_now, impl_->lines_before);
  Impl::age(impl_->wraps_now, impl_->wraps_before);
  Impl::age(impl_->min_widths_now, impl_->min_widths_before);
  Impl::age(impl_->words_now, impl_->words_before);
}

size_t TextSystem::cached_lines() const { return impl_->lines_now.size() + impl_->lines_before.size(); }
size_t TextSystem::cached_wraps() const { return impl_->wraps_now.size() + impl_->wraps_before.size(); }

namespace {

// A piece between break opportunities longer than this many bytes is no
// word but a run that may be cut anywhere (overflow-wrap: anywhere).
constexpr size_t kLongWord = 64;

// Runs that cover a whole text, with where each starts, so that the runs of
// any stretch are found by halving rather than by walking them all: a line
// of many links has as many runs, and is cut into many lines.
class RunIndex {
 public:
  explicit RunIndex(std::vector<TextRun> runs) : runs_(std::move(runs)) {
    size_t pos = 0;
    starts_.reserve(runs_.size());
    for (const TextRun& r : runs_) {
      starts_.push_back(pos);
      pos += r.len;
    }
  }
  // The runs of text[start, end).
  std::vector<TextRun> slice(size_t start, size_t end) const {
    std::vector<TextRun> out;
    auto it = std::upper_bound(starts_.begin(), starts_.end(), start);
    size_t k = it == starts_.begin() ? 0 : size_t(it - starts_.begin()) - 1;
    for (; k < runs_.size() && starts_[k] < end; k++) {
      size_t a = std::max(starts_[k], start), b = std::min(starts_[k] + runs_[k].len, end);
      if (a < b) {
        TextRun cut = runs_[k];
        cut.len = b - a;
        out.push_back(std::move(cut));
      }
    }
    return out;
  }

 private:
  std::vector<TextRun> runs_;
  std::vector<size_t> starts_;
};

// A line's end before the spaces and line feeds of its break.
size_t trimmed_end(std::string_view text, size_t a, size_t b) {
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\n' || text[b - 1] == '\r' || text[b - 1] == '\t')) b--;
  return b;
}

}  // namespace

std::vector<WrappedLine> TextSystem::wrap(std::string_view text, float size, std::span<const TextRun> runs, float width) {
  impl_->cache_key(text, size, runs, std::nullopt);
  impl_->key.append(reinterpret_cast<const char*>(&width), sizeof width);
  if (auto* found = Impl::find_now(impl_->wraps_now, impl_->wraps_before, impl_->key)) return *found;
  std::string key = impl_->key;
  std::vector<WrappedLine> out;
  wrap_from(text, size, runs, width, 0, out, {});
  impl_->wraps_now.emplace(std::move(key), out);
  return out;
}

// Break opportunities of a text in UTF-8 offsets, with whether each is
// mandatory; without a line breaker only the text's end. The UTF-16
// offsets the breaker gives only grow, so one walk over the text turns
// them into UTF-8 ones.
std::vector<std::pair<size_t, bool>> TextSystem::breaks_of(std::string_view text) {
  std::vector<std::pair<size_t, bool>> breaks;
  if (impl_->breaker) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    impl_->breaker->setText(u);
    // In ASCII a UTF-16 offset is the UTF-8 one: nothing to walk.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    int32_t i16 = 0;
    size_t i8 = 0;
    for (int32_t p = impl_->breaker->first(); p != icu::BreakIterator::DONE; p = impl_->breaker->next()) {
      if (p == 0) continue;
      if (ascii) i16 = p, i8 = size_t(p);
      while (i16 < p && i16 < u.length()) {
        UChar32 c = u.char32At(i16);
        i16 += U16_LENGTH(c);
        i8 += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      }
      bool hard = impl_->breaker->getRuleStatus() >= UBRK_LINE_HARD;
      breaks.push_back({i16 >= u.length() ? text.size() : std::min(i8, text.size()), hard});
    }
  } else {
    breaks.push_back({text.size(), false});
  }
  return breaks;
}

float TextSystem::min_content_width(std::string_view text, float size, std::span<const TextRun> runs) {
  if (auto* found = Impl::find_now(impl_->min_widths_now, impl_->min_widths_before, impl_->cache_key(text, size, runs, std::nullopt)))
    return *found;
  std::string key = impl_->key;
  auto whole = layout_line(text, size, runs);
  const auto& carets = whole->carets;
  float widest = 0;
  size_t start = 0;
  for (auto [at, hard] : breaks_of(text)) {
    (void)hard;
    size_t end = trimmed_end(text, start, at);
    if (end - start <= kLongWord) {
      widest = std::max(widest, whole->x_for_index(end) - whole->x_for_index(start));
    } else {
      // No word is this long: a run of it (a link, a hash, minified text)
      // may be cut anywhere, so only its widest cluster cannot give way.
      auto it = std::upper_bound(carets.begin(), carets.end(), start,
                                 [](size_t v, const std::pair<uint32_t, float>& c) { return v < c.first; });
      if (it != carets.begin()) --it;
      for (; it + 1 != carets.end() && it->first < end; ++it) widest = std::max(widest, (it + 1)->second - it->second);
    }
    start = at;
  }
  impl_->min_widths_now.emplace(std::move(key), widest);
  return widest;
}

namespace {

// Lines are broken a piece of the text at a time, from a line's start, so
// that a text of megabytes is never shaped whole and an edit breaks again
// only the lines near it. What lies within kPieceMargin of a piece's cut
// waits for the next piece, as its shaping and break opportunities may
// depend on what follows the cut.
constexpr size_t kPiece = 4096, kPieceMargin = 256;

// The start of the UTF-8 character at or before i.
size_t char_start(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) i--;
  return i;
}

}  // namespace

// One pass over the break opportunities, and over the caret stops where a
// word is wider than the line: each line costs its own length, so a text
// of any length without spaces is cut at the width in linear time. A line
// is decided once the opportunity that ends it is known not to fit, so a
// piece's lines are final up to its margin, and the next piece starts at
// the line being filled.
size_t TextSystem::wrap_from(std::string_view text, float size, std::span<const TextRun> runs, float width, size_t from,
                             std::vector<WrappedLine>& out, const std::function<bool(size_t)>& meets, bool shape) {
  RunIndex covered(impl_->cover(text, runs));
  // A line from a to b (the next line's start); whether the lines known
  // before go on from b.
  auto emit = [&](size_t a, size_t b) {
    size_t e = trimmed_end(text, a, b);
    out.push_back({a, e, shape ? layout_line(text.substr(a, e - a), size, covered.slice(a, e)) : nullptr});
    return meets && b < text.size() && meets(b);
  };
  size_t start = from, piece = kPiece;
  for (;;) {
    size_t base = start;
    size_t limit = text.size() - base <= piece + kPieceMargin ? text.size() : char_start(text, base + piece);
    bool whole = limit == text.size();
    size_t sure = whole ? limit : limit - kPieceMargin;
    std::string_view part = text.substr(base, limit - base);
    ShapedLine shaped = impl_->measure(part, size, covered.slice(base, limit));
    const auto& carets = shaped.carets;
    auto x_at = [&](size_t i) { return shaped.x_for_index(i - base); };
    // The first caret stop after a byte offset.
    auto stop_after = [&](size_t i) {
      return size_t(std::upper_bound(carets.begin(), carets.end(), i - base,
                                     [](size_t v, const std::pair<uint32_t, float>& c) { return v < c.first; }) -
                    carets.begin());
    };
    size_t last_fit = start;
    float x0 = x_at(start);
    // Cuts a word wider than the line at the last cluster that fits, walking
    // the stops forward once, while what is left of it up to `to` is still
    // too wide; false when a line made meets the lines known before.
    auto cut_word = [&](size_t to) {
      size_t s = stop_after(start);
      while (start < to) {
        size_t cut = start;
        while (s < carets.size() && base + carets[s].first <= to && carets[s].second - x0 <= width) cut = base + carets[s++].first;
        // Not even one cluster fits: it takes a line of its own.
        if (cut == start && s < carets.size()) cut = base + carets[s++].first;
        if (cut == start || cut >= to) break;
        bool done = emit(start, cut);
        start = cut;
        if (done) return false;
        x0 = x_at(start);
        if (x_at(trimmed_end(text, start, to)) - x0 <= width) break;
      }
      return true;
    };
    for (auto [rel, hard] : breaks_of(part)) {
      size_t at = base + rel;
      if (at > sure) break;
      float w = x_at(trimmed_end(text, start, at)) - x0;
      if (w > width && last_fit > start) {
        if (emit(start, last_fit)) return last_fit;
        start = last_fit;
        x0 = x_at(start);
        w = x_at(trimmed_end(text, start, at)) - x0;
      }
      if (w > width && !cut_word(at)) return start;
      last_fit = at;
      if (hard) {
        if (emit(start, at)) return at;
        start = last_fit = at;
        x0 = x_at(start);
      }
    }
    if (whole) {
      if (start < text.size() || out.empty()) emit(start, text.size());
      return text.size();
    }
    // The line being filled already overflows before the margin: its next
    // opportunity, wherever it is, cannot fit either, so what the whole
    // text would make of it up to there is known now. Widths only grow
    // with the text, so the width up to the margin bounds the one beyond.
    if (x_at(trimmed_end(text, start, sure)) - x0 > width) {
      if (last_fit > start) {
        if (emit(start, last_fit)) return last_fit;
        start = last_fit;
        x0 = x_at(start);
      }
      if (x_at(trimmed_end(text, start, sure)) - x0 > width && !cut_word(sure)) return start;
    }
    // A line longer than the piece: a longer piece. Pieces of a row's
    // length after it keep the pen's sum within what a float holds
    // exactly (a 64th of a pixel below 2^18 px).
    piece = start == base ? piece * 2 : kPiece;
  }
}

std::vector<WrappedLine> TextSystem::wrap_first(std::string_view text, float size, std::span<const TextRun> runs,
                                                float width, size_t most, bool shape) {
  std::vector<WrappedLine> out;
  if (most > 0) wrap_from(text, size, runs, width, 0, out, [&](size_t) { return out.size() >= most; }, shape);
  return out;
}

std::vector<WrappedLine> TextSystem::rewrap(std::string_view text, float size, std::span<const TextRun> runs, float width,
                                            std::span<const WrappedLine> before, size_t at, size_t removed,
                                            size_t inserted, size_t most, bool* complete, bool shape) {
  std::vector<WrappedLine> out;
  if (complete) *complete = true;
  if (before.empty()) {
    wrap_from(text, size, runs, width, 0, out, {}, shape);
    return out;
  }
  auto by_start = [](size_t v, const WrappedLine& l) { return v < l.start; };
  // The line holding the edit, and the two before it: a word made shorter
  // or cut by a space may now fit at the end of either.
  size_t r = size_t(std::upper_bound(before.begin(), before.end(), at, by_start) - before.begin());
  r = r > 0 ? r - 1 : 0;
  size_t keep = r >= 2 ? r - 2 : 0;
  out.assign(before.begin(), before.begin() + long(keep));
  // Past the edit, a line that starts where one started before starts the
  // same lines as before, moved by what the edit added.
  size_t past = 0;
  auto meets = [&](size_t s) {
    if (s <= at + inserted) return false;
    size_t was = s - inserted + removed;
    auto it = std::lower_bound(before.begin() + long(r), before.end(), was,
                               [](const WrappedLine& l, size_t v) { return l.start < v; });
    if (it == before.end() || it->start != was) {
      if (++past <= most) return false;
      if (complete) *complete = false;
      return true;
    }
    for (; it != before.end(); ++it) out.push_back({it->start - removed + inserted, it->end - removed + inserted, it->line});
    return true;
  };
  wrap_from(text, size, runs, width, before[keep].start, out, meets, shape);
  return out;
}

std::shared_ptr<const ShapedLine> TextSystem::ellipsize(std::string_view text, float size, std::span<const TextRun> runs,
                                                        float width) {
  auto full = layout_line(text, size, runs);
  if (full->width <= width) return full;
  auto covered = impl_->cover(text, runs);
  std::string_view ellipsis = "\xe2\x80\xa6";
  TextRun last = covered.back();
  last.len = ellipsis.size();
  float ew = impl_->shape(ellipsis, size, std::span<const TextRun>(&last, 1), std::nullopt).width;
  size_t cut = 0;
  for (auto& [i, x] : full->carets)
    if (x + ew <= width && i < text.size()) cut = i;
  std::string cut_text = std::string(text.substr(0, cut)) + std::string(ellipsis);
  auto sliced = RunIndex(covered).slice(0, cut);
  if (!sliced.empty() && sliced.back().font == last.font && sliced.back().color == last.color) sliced.back().len += ellipsis.size();
  else sliced.push_back(last);
  return layout_line(cut_text, size, sliced);
}

void TextSystem::paint(Scene& scene, Atlas& mono, Atlas& color, const ShapedLine& line, Point origin) {
  impl_->paint(scene, mono, color, line, origin);
}

void TextSystem::paint_in_box(Scene& scene, Atlas& mono, Atlas& color, const ShapedLine& line, Point origin,
                              float line_height) {
  float baseline = origin.y + (line_height - (line.ascent + line.descent)) / 2 + line.ascent;
  impl_->paint(scene, mono, color, line, {origin.x, baseline});
}

}  // namespace ui
