/*
 * Finds links in rows of terminal cells and vets the documents they name. The finders take the run
 * of link characters around a column, cut it down to a URL or a path, and answer nothing if the
 * column falls outside what is left. For wrapped URLs the rows are first joined into one line,
 * searched by the same url_at, and mapped back to cells. A path then goes through
 * resolve_link_path and read_document_file, which check name, type, size and encoding in that
 * order. No state is kept between calls.
 */
#include "desktop/app/shell/links.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <unicode/uchar.h>

#include "fmt/format.h"
#include "kelm/base/utf8.hpp"

namespace varlith::links {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::u32string_view, 3> kSchemes{U"https://", U"http://", U"file://"};

// ASCII blanks are answered first, without asking ICU; the property then covers the rest, such as
// the ideographic space U+3000.
bool is_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Narrows without a check, so it may only be given text made of link characters, which all lie
// between '!' and '~'. Both callers pass a piece of a run.
std::string ascii(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

// The run of link characters around the column: [start, end).
std::optional<std::pair<std::size_t, std::size_t>> run_at(std::u32string_view line, std::size_t column) {
  // Past this test the run holds at least the column itself, so callers never get an empty one.
  if (column >= line.size() || !is_link_char(line[column])) return std::nullopt;
  std::size_t a = column, b = column + 1;
  while (a > 0 && is_link_char(line[a - 1])) a--;
  while (b < line.size() && is_link_char(line[b])) b++;
  return std::pair{a, b};
}

// Trailing punctuation and unbalanced closers off [start, end). The bracket
// counts are taken once and kept as characters leave, so a link of many
// closers stays linear.
std::size_t trim_end(std::u32string_view line, std::size_t start, std::size_t end) {
  std::size_t open_paren = 0, close_paren = 0, open_square = 0, close_square = 0;
  for (std::size_t i = start; i < end; i++) {
    switch (line[i]) {
      case U'(': open_paren++; break;
      case U')': close_paren++; break;
      case U'[': open_square++; break;
      case U']': close_square++; break;
      default: break;
    }
  }
  // Can eat the whole range, in which case start is returned and the caller sees an empty link.
  // Openers are never removed, so only the closer counts have to follow.
  while (end > start) {
    const char32_t c = line[end - 1];
    if (std::u32string_view(U"!\"',.:;?`").find(c) != std::u32string_view::npos) {
      end--;
    } else if (c == U')' && open_paren < close_paren) {
      close_paren--, end--;
    } else if (c == U']' && open_square < close_square) {
      close_square--, end--;
    } else {
      break;
    }
  }
  return end;
}

}  // namespace

bool is_link_char(char32_t c) {
  if (c < U'!' || c > U'~') return false;
  return std::u32string_view(U"\"<>\\^`{|}").find(c) == std::u32string_view::npos;
}

std::optional<LineLink> url_at(std::u32string_view line, std::size_t column) {
  auto run = run_at(line, column);
  if (!run) return std::nullopt;
  const std::u32string_view candidate = line.substr(run->first, run->second - run->first);
  std::size_t found = std::u32string_view::npos;
  // npos is the largest value, so a scheme that does not occur never wins the minimum.
  for (auto scheme : kSchemes) found = std::min(found, candidate.find(scheme));
  if (found == std::u32string_view::npos) return std::nullopt;
  const std::size_t start = run->first + found;
  // The column lies in the text glued on before the scheme, which is not part of the link.
  if (start > column) return std::nullopt;
  const std::size_t end = trim_end(line, start, run->second);
  // "http://" and one character is the shortest that passes.
  if (column >= end || end - start < 9) return std::nullopt;
  return LineLink{start, end, ascii(line.substr(start, end - start))};
}

namespace {

// Shared by the Markdown finder and the rooted one, which add their own test of the text. In
// "--out=docs/a.md:12:3," the start moves behind the '=' to column 6, then the comma, ":3" and
// ":12" come off, leaving "docs/a.md".
std::optional<LineLink> path_at(std::u32string_view line, std::size_t column) {
  auto run = run_at(line, column);
  if (!run) return std::nullopt;
  const std::u32string_view candidate = line.substr(run->first, run->second - run->first);
  if (candidate.find(U"://") != std::u32string_view::npos) return std::nullopt;
  std::size_t start = run->first;
  // The last '=' counts, so "x=y=docs/b.md" gives "docs/b.md".
  if (auto eq = candidate.rfind(U'='); eq != std::u32string_view::npos) start = run->first + eq + 1;
  while (start < run->second && (line[start] == U'\'' || line[start] == U'(' || line[start] == U'[')) start++;
  if (start >= run->second) return std::nullopt;
  std::size_t end = run->second;
  // Punctuation and position suffixes can alternate, so both are tried until neither takes
  // anything. Each lap shortens the range or leaves the loop.
  for (;;) {
    // A line number, or a line and a column, as compilers and greps print them.
    std::size_t digits = end;
    while (digits > start && line[digits - 1] >= U'0' && line[digits - 1] <= U'9') digits--;
    // The digits must follow a colon that has at least one character before it, so a name is never
    // used up. In "a.md:12x" the range ends in a letter and the suffix stays.
    if (digits < end && digits > start + 1 && line[digits - 1] == U':') {
      end = digits - 1;
      continue;
    }
    const std::size_t trimmed = trim_end(line, start, end);
    if (trimmed == end) break;
    end = trimmed;
  }
  if (end <= start || column < start || column >= end) return std::nullopt;
  const std::string text = ascii(line.substr(start, end - start));
  // A bare "~" or another user's "~name" is refused, as resolve_link_path expands only "~/".
  if (text.starts_with("~") && !text.starts_with("~/")) return std::nullopt;
  return LineLink{start, end, text};
}

}  // namespace

std::optional<LineLink> path_link_at(std::u32string_view line, std::size_t column) {
  auto path = path_at(line, column);
  if (!path || !is_markdown_path(path->text)) return std::nullopt;
  return path;
}

std::optional<LineLink> file_path_at(std::u32string_view line, std::size_t column) {
  auto path = path_at(line, column);
  // Any word could be a relative name; only a path that says where it is
  // from is taken for one.
  if (!path || path->text.size() < 2 || !(path->text.starts_with("/") || path->text.starts_with("~/")))
    return std::nullopt;
  return path;
}

// The light, heavy and double box lines, then the thin left and right block edges some programs
// draw borders with.
bool is_vertical_bar(char32_t c) {
  return c == U'\u2502' || c == U'\u2503' || c == U'\u2551' || c == U'\u258F' || c == U'\u2595';
}

std::optional<BoxContent> box_content(std::u32string_view row) {
  std::size_t first = 0;
  while (first < row.size() && is_space(row[first])) first++;
  if (first >= row.size() || !is_vertical_bar(row[first])) return std::nullopt;
  std::size_t last = row.size() - 1;
  while (last > first && !is_vertical_bar(row[last])) last--;
  if (last == first) return std::nullopt;
  BoxContent b;
  b.start = first + 1;
  // Only one cell of padding is skipped; deeper indentation remains content, and its blank keeps a
  // URL from joining across it.
  if (b.start < last && row[b.start] == U' ') b.start++;
  b.end = last;
  while (b.end > b.start && is_space(row[b.end - 1])) b.end--;
  b.reaches_bar = last - b.end < 2;
  return b;
}

bool box_row_continues(const std::vector<std::u32string>& rows, std::size_t row) {
  if (row + 1 >= rows.size()) return false;
  auto here = box_content(rows[row]), next = box_content(rows[row + 1]);
  // The empty ranges must be ruled out before the next line, which reads the last cell of one and
  // the first of the other.
  if (!here || !next || here->end <= here->start || !here->reaches_bar || next->end <= next->start) return false;
  return is_link_char(rows[row][here->end - 1]) && is_link_char(rows[row + 1][next->start]);
}

namespace {

// The URL over rows that continue one another, each row's text being its
// content (a box's inside, a row without its indent); none when it lies on
// one row.
template <class Content, class Continues>
std::optional<BoxLink> url_over_rows(const std::vector<std::u32string>& rows, std::size_t row, std::size_t column,
                                     Content content_of, Continues continues) {
  // The column must lie in the row's content, so a bar or an indent gives no link. continues(r)
  // speaks of rows r and r + 1, which is why the upward walk asks about first - 1 and the downward
  // one about last.
  if (row >= rows.size()) return std::nullopt;
  auto content = content_of(row);
  if (!content || column < content->start || column >= content->end) return std::nullopt;
  std::size_t first = row, last = row;
  while (first > 0 && continues(first - 1)) first--;
  while (last + 1 < rows.size() && continues(last)) last++;
  if (first == row && last == row) return std::nullopt;
  std::u32string joined;
  std::vector<std::pair<std::size_t, std::size_t>> cells;
  std::size_t at = 0;
  for (std::size_t r = first; r <= last; r++) {
    // Holds a value for every row of the span: the asked row was checked above, and both forms of
    // continues demand content on either side.
    auto c = content_of(r);
    for (std::size_t col = c->start; col < c->end; col++) {
      // Notes where the asked cell lands in the joined text. With rows of 9, 9 and 3 characters,
      // the second character of the third row is at 19.
      if (r == row && col == column) at = joined.size();
      joined.push_back(rows[r][col]);
      cells.emplace_back(r, col);
    }
  }
  auto url = url_at(joined, at);
  // cells runs parallel to joined, so the URL's ends tell which rows it touches. Rows may join
  // while the URL itself stays on one, and that case is left out here too.
  if (!url || cells[url->start].first == cells[url->end - 1].first) return std::nullopt;
  return BoxLink{url->text, {cells.begin() + static_cast<std::ptrdiff_t>(url->start),
                             cells.begin() + static_cast<std::ptrdiff_t>(url->end)}};
}

// A row's text without its indent and its trailing blanks.
std::optional<BoxContent> row_content(std::u32string_view row) {
  BoxContent c;
  while (c.start < row.size() && is_space(row[c.start])) c.start++;
  c.end = row.size();
  while (c.end > c.start && is_space(row[c.end - 1])) c.end--;
  if (c.end <= c.start) return std::nullopt;
  return c;
}

}  // namespace

std::optional<BoxLink> link_at(const std::vector<std::u32string>& rows, std::size_t row, std::size_t column) {
  return url_over_rows(
      rows, row, column, [&](std::size_t r) { return box_content(rows[r]); },
      [&](std::size_t r) { return box_row_continues(rows, r); });
}

std::optional<BoxLink> broken_url_at(const std::vector<std::u32string>& rows, const std::vector<bool>& reaches_edge,
                                     std::size_t row, std::size_t column) {
  auto continues = [&](std::size_t r) {
    // A reaches_edge shorter than rows counts as false for the rows it lacks.
    if (r + 1 >= rows.size() || r >= reaches_edge.size() || !reaches_edge[r]) return false;
    auto here = row_content(rows[r]), next = row_content(rows[r + 1]);
    return here && next && is_link_char(rows[r][here->end - 1]) && is_link_char(rows[r + 1][next->start]);
  };
  return url_over_rows(rows, row, column, [&](std::size_t r) { return row_content(rows[r]); }, continues);
}

bool link_scheme(std::string_view text, bool file_links) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string_view rest = text.substr(colon + 1);
  if (scheme == "https" || scheme == "http") return rest.starts_with("//") && rest.size() > 2;
  if (scheme == "mailto") return !rest.empty();
  if (scheme == "file") return file_links && rest.starts_with("//");
  return false;
}

// A name must stand before the extension, so ".md" and "dir/.markdown" fail, while "A.Md" passes
// through the ASCII folding.
bool is_markdown_path(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view ext : {std::string_view(".md"), std::string_view(".markdown")})
    if (lower.size() > ext.size() && lower.ends_with(ext) && lower[lower.size() - ext.size() - 1] != '/') return true;
  return false;
}

// Only joins text: nothing is looked up on disk, and ".." parts stay as written.
std::variant<std::string, PathRefusal> resolve_link_path(std::string_view text,
                                                         const std::optional<std::string>& folder,
                                                         const std::optional<std::string>& home) {
  if (text.starts_with("/")) return std::string(text);
  if (text.starts_with("~/")) {
    if (!home) return PathRefusal::no_home;
    return (fs::path(*home) / std::string(text.substr(2))).string();
  }
  // A relative folder counts as none, since the result would then depend on this process's own
  // working directory.
  if (!folder || !fs::path(*folder).is_absolute()) return PathRefusal::no_folder;
  return (fs::path(*folder) / std::string(text)).string();
}

std::variant<std::uint64_t, std::string> check_document_size(bool regular_file, std::uint64_t size) {
  if (!regular_file) return std::string("not a file");
  // The limit itself is allowed: 1048576 bytes pass, and one byte more is refused as "1.0 MB"
  // after rounding.
  if (size <= kDocumentLimit) return size;
  return fmt::format("{:.1f} MB, over the 1 MB a document holds", double(size) / double(kDocumentLimit));
}

std::variant<std::uint64_t, std::string> check_document_file(const std::string& path) {
  // The name is tested first, so other files are refused without touching the disk. After that, a
  // stat that fails for whatever reason reads as "no such file".
  if (!is_markdown_path(fs::path(path).filename().string())) return std::string("not a Markdown file");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("no such file");
  return check_document_size(S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size));
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = kelm::utf8_step(s, i);
    // No well-formed sequence that starts with a high byte is one byte long, so a step of 1 here
    // marks malformed input.
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

std::string display_tilde_path(const std::string& path, const std::optional<std::string>& home) {
  if (home && !home->empty()) {
    if (path == *home) return "~";
    // The prefix ends in a slash so that a sibling does not match: with home "/home/u",
    // "/home/u2/a.md" is shown in full.
    std::string prefix = home->back() == '/' ? *home : *home + "/";
    if (path.starts_with(prefix)) return "~/" + path.substr(prefix.size());
  }
  return path;
}

kelm::Result<OpenedDocument> read_document_file(const std::string& path, const std::optional<std::string>& home) {
  const std::string shown = display_tilde_path(path, home);
  auto refuse = [&](std::string_view why) { return kelm::fail(fmt::format("{}: {}", shown, why)); };
  if (!is_markdown_path(fs::path(path).filename().string())) return refuse("not a Markdown file");
  // One descriptor for the check and the read: a FIFO does not block the
  // open, and a file swapped in after the check is never the one read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse("no such file");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse("no such file");
  auto checked = links::check_document_size(S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size));
  if (auto* why = std::get_if<std::string>(&checked)) return refuse(*why);
  std::string text;
  // One byte over the limit, so that a file that grew after the size check is noticed instead of
  // silently cut.
  text.resize(kDocumentLimit + 1);
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until the end of the file or a full buffer;
  // an interrupted call is simply tried again.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("not text");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kDocumentLimit) return refuse("over the 1 MB a document holds");
  // Drops the zero bytes left from the first resize; zeros are valid UTF-8, so the check below
  // would let them into the document.
  text.resize(got);
  if (!valid_utf8(text)) return refuse("not text");
  return OpenedDocument{path, std::move(text)};
}

std::optional<std::string> home_folder() {
  // An empty HOME counts as unset. Both sources point to storage owned by the C library, so the
  // text is copied at once.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

// Gives one element per code point, so a wide character takes one element with no spacer. Each
// malformed byte becomes its own U+FFFD, and the text after it is still decoded. For "é", bytes C3
// A9, the result is (3 << 6) | 0x29 = 0xE9.
std::u32string to_cells(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = kelm::utf8_step(utf8, i);
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    char32_t c = b0;
    if (n == 1 && b0 >= 0x80) c = U'\uFFFD';
    else if (n == 2) c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
    else if (n == 3)
      c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
    else if (n == 4)
      c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 12) |
          ((static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(utf8[i + 3]) & 0x3Fu);
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace varlith::links
