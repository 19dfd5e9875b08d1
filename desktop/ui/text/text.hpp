#pragma once
// The text system: faces registered from memory under their family names,
// the system's faces through fontconfig (with per-character fallback, CJK and
// colour emoji included), shaping with HarfBuzz, line breaking with ICU,
// rasterisation with FreeType, and painting into a Scene through the
// renderer's atlases. One text system belongs to the UI thread.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/ui/render/atlas.hpp"
#include "desktop/ui/render/scene.hpp"
#include "kelm/base/error.hpp"

namespace ui {

enum class FontStyle { upright, italic };

// Names of font families, made once and shared unchanged by every style,
// run and font that names them: a frame hands one list to thousands of
// elements, and copying it into each would cost allocations per element.
class FontList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  FontList() = default;
  FontList(std::vector<std::string> names);  // NOLINT: a list of names is one
  FontList(std::initializer_list<std::string> names) : FontList(std::vector<std::string>(names)) {}

  const std::vector<std::string>& names() const;
  operator const std::vector<std::string>&() const { return names(); }  // NOLINT
  const_iterator begin() const { return names().begin(); }
  const_iterator end() const { return names().end(); }
  size_t size() const { return names().size(); }
  bool empty() const { return names().empty(); }
  const std::string& operator[](size_t i) const { return names()[i]; }
  // The names joined, each closed by '\1': what a cache key holds of them.
  const std::string& joined() const;

  bool operator==(const FontList& o) const { return p_ == o.p_ || names() == o.names(); }
  bool operator==(const std::vector<std::string>& o) const { return names() == o; }

 private:
  struct Shared {
    std::vector<std::string> names;
    std::string joined;
  };
  std::shared_ptr<const Shared> p_;
};

// A font as views ask for it: a family, the families tried after it for
// characters it lacks, a weight (100 to 900) and a style.
struct Font {
  std::string family;
  FontList fallbacks;
  int weight = 400;
  FontStyle style = FontStyle::upright;
  bool operator==(const Font&) const = default;
};

using FontId = uint32_t;  // a resolved Font: its chain of faces
using FaceId = uint32_t;

struct FontMetrics {
  float ascent = 0;   // above the baseline, positive
  float descent = 0;  // below the baseline, positive
  float line_gap = 0;
};

struct UnderlineStyle {
  Color color;
  float thickness = 1;
  bool wavy = false;
};

struct StrikethroughStyle {
  Color color;
  float thickness = 1;
};

// A styled stretch of a line's text, len bytes of UTF-8.
struct TextRun {
  size_t len = 0;
  Font font;
  Color color = {1, 1, 1, 1};
  std::optional<UnderlineStyle> underline;
  std::optional<StrikethroughStyle> strikethrough;
  // Painted under the run's clusters from the ascent to the descent, its
  // corners rounded a little (inline code).
  std::optional<Color> background;
};

struct ShapedGlyph {
  FaceId face;
  uint32_t glyph;
  float x, y;     // pen position plus offset, from the line's origin on the baseline
  uint32_t index;  // byte offset of its cluster in the line's text
  uint32_t run;    // which TextRun styles it
  bool is_emoji;
};

struct ShapedLine {
  std::string text;
  float font_size = 0;
  float width = 0;
  float ascent = 0, descent = 0;
  std::vector<TextRun> runs;
  std::vector<ShapedGlyph> glyphs;
  // Caret stops: byte offsets of cluster starts and the text's end, with x.
  std::vector<std::pair<uint32_t, float>> carets;

  float x_for_index(size_t index) const;
  // The byte offset of the caret stop nearest to x.
  size_t index_for_x(float x) const;
};

struct WrappedLine {
  size_t start, end;  // bytes of the text this line shows (end excludes the break's spaces)
  std::shared_ptr<const ShapedLine> line;
};

// A line longer than two pieces is laid out a piece at a time, each piece
// shaped on its own: a key typed into a long line shapes again only the
// piece it lands in, not the whole line.
constexpr size_t kLinePiece = 4096;
// Where the piece of a long line from `from` ends: after the first space
// past a piece's length (nothing shapes across a space), else, in a line
// without one, at the next character boundary.
size_t line_piece_end(std::string_view text, size_t from);

class TextSystem {
 public:
  TextSystem();
  ~TextSystem();
  TextSystem(const TextSystem&) = delete;
  TextSystem& operator=(const TextSystem&) = delete;

  // Registers a batch of font files held in memory (which must outlive the
  // text system; nothing is copied). All or nothing: a face that cannot be
  // read fails the batch and the system keeps what it had.
  kelm::Result<void> add_fonts(std::span<const std::span<const uint8_t>> faces);
  // Families registered from memory, then those of the system, sorted.
  std::vector<std::string> family_names();

  kelm::Result<FontId> font_id(const Font& font);
  FontMetrics metrics(FontId font, float size);
  // Advance of one character in the font's first face; fails when it lacks it.
  kelm::Result<float> advance(FontId font, float size, char32_t ch);
  // The family name of a face, for tests and diagnostics.
  std::string face_family(FaceId face) const;
  bool face_italic(FaceId face) const;

  // Shapes one line: runs cover the text (a last run is stretched or cut to
  // its end); each run splits where its faces' coverage changes. With a
  // forced advance every cluster advances by exactly that much.
  ShapedLine shape_line(std::string_view text, float size, std::span<const TextRun> runs,
                        std::optional<float> forced_advance = std::nullopt);
  // The same through the line cache: lines the last frame used are kept.
  // A line longer than two pieces is shaped piece by piece.
  std::shared_ptr<const ShapedLine> layout_line(std::string_view text, float size, std::span<const TextRun> runs,
                                                std::optional<float> forced_advance = std::nullopt);
  // Ends a frame of the line cache: lines not used in it are dropped.
  void finish_frame();
  size_t cached_lines() const;
  size_t cached_wraps() const;

  // Lines at most width wide, broken where ICU allows (and at line feeds);
  // kept, like lines, while the last frame asked for them.
  std::vector<WrappedLine> wrap(std::string_view text, float size, std::span<const TextRun> runs, float width);
  // The first `most` lines of wrap's, the text broken no further. Without
  // `shape`, the lines' `line` is left empty: for a caller that shapes only
  // the lines it shows of a long text, which would otherwise be shaped
  // twice, once to break it and once a line at a time.
  std::vector<WrappedLine> wrap_first(std::string_view text, float size, std::span<const TextRun> runs, float width,
                                      size_t most, bool shape = true);
  // The wrap of a text after one edit, from its wrap before it (by wrap or
  // rewrap, at the same size, runs and width): text[at, at + inserted) took
  // the place of `removed` bytes. The lines well before the edit are kept,
  // and after it those from where the breaking meets them again, so an edit
  // costs the lines near it rather than the whole text; the lines are
  // those wrap gives. Nothing is cached: the caller keeps the lines.
  // An edit can move every line after it for good (a word pushed down a
  // line of words of one length): past `most` lines after the edit that
  // met none before, the lines stop, each of them final, short of the
  // text's end, and `complete` (when given) says whether they reach it.
  // Without `shape`, the lines made are left without `line`, as
  // wrap_first's (those kept from before keep theirs).
  std::vector<WrappedLine> rewrap(std::string_view text, float size, std::span<const TextRun> runs, float width,
                                  std::span<const WrappedLine> before, size_t at, size_t removed, size_t inserted,
                                  size_t most = size_t(-1), bool* complete = nullptr, bool shape = true);
  // The widest piece of the text between two break opportunities: the
  // narrowest it can be wrapped to without cutting a word. A piece longer
  // than any word (64 bytes) counts only its widest cluster, as it may be
  // cut anywhere.
  float min_content_width(std::string_view text, float size, std::span<const TextRun> runs);
  // One line cut with "…" so that it fits width (unchanged when it fits).
  std::shared_ptr<const ShapedLine> ellipsize(std::string_view text, float size, std::span<const TextRun> runs,
                                              float width);

  // Paints a line with its baseline's left end at origin (logical pixels).
  void paint(Scene& scene, Atlas& mono, Atlas& color, const ShapedLine& line, Point origin);
  // Paints a line in a box of line_height whose top-left corner is origin.
  void paint_in_box(Scene& scene, Atlas& mono, Atlas& color, const ShapedLine& line, Point origin, float line_height);

 private:
  std::vector<std::pair<size_t, bool>> breaks_of(std::string_view text);
  // Lines of text from `from` (a line's start) on, appended to out, until
  // `meets` says a line starting at an offset goes on as lines already in
  // out do; where the breaking stopped.
  size_t wrap_from(std::string_view text, float size, std::span<const TextRun> runs, float width, size_t from,
                   std::vector<WrappedLine>& out, const std::function<bool(size_t)>& meets, bool shape = true);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts fontconfig (its whole configuration and font caches) on a thread
// while it lives, for a program whose first frame asks it for a system
// face: the first question of a text system then waits for that start
// instead of making its own. Its end waits for the thread. One lives at a
// time.
class EarlySystemFonts {
 public:
  EarlySystemFonts();
  ~EarlySystemFonts();
  EarlySystemFonts(const EarlySystemFonts&) = delete;
  EarlySystemFonts& operator=(const EarlySystemFonts&) = delete;

 private:
  std::thread thread_;
};

}  // namespace ui
