#pragma once
// Links in terminal text: the web or file URL or the Markdown path under a
// cell, a URL a program wrapped over the rows of a box it drew, whether a
// link may be opened from here, the checks a document path must pass and
// the reading of the document it names.
// A line is one code point per cell (spacers left out by the caller); the
// finders look at one logical line or one box of rows, in single passes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/error.hpp"

namespace varlith::links {

// Printable ASCII from '!' to '~' but the nine that end a link in prose
// and shells: " < > \ ^ ` { | }.
bool is_link_char(char32_t c);

struct LineLink {
  std::size_t start = 0, end = 0;  // columns, end exclusive
  std::string text;
  bool operator==(const LineLink&) const = default;
};
// The https://, http:// or file:// URL covering the column.
std::optional<LineLink> url_at(std::u32string_view line, std::size_t column);
// The Markdown path covering the column; texts holding "://" are not paths.
std::optional<LineLink> path_link_at(std::u32string_view line, std::size_t column);
// Any path covering the column that starts at "/" or "~/", by the same
// rules: a file the user may be told cannot be opened, and why.
std::optional<LineLink> file_path_at(std::u32string_view line, std::size_t column);

bool is_vertical_bar(char32_t c);
struct BoxContent {
  std::size_t start = 0, end = 0;
  bool reaches_bar = false;  // fewer than two cells before the right bar
};
std::optional<BoxContent> box_content(std::u32string_view row);
bool box_row_continues(const std::vector<std::u32string>& rows, std::size_t row);

struct BoxLink {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> cells;  // (row, column) of each character
};
// A URL wrapped over two or more rows of a box; one on a single row is left
// to the line finders.
std::optional<BoxLink> link_at(const std::vector<std::u32string>& rows, std::size_t row, std::size_t column);
// A URL a program broke with hard line breaks where its rows ran out: a row
// continues into the next when its text reaches the edge (reaches_edge, as
// the caller measures it in cells) and ends in a link character, and the
// next row's text, after its indent, starts with one. One on a single row
// is left to the line finders.
std::optional<BoxLink> broken_url_at(const std::vector<std::u32string>& rows, const std::vector<bool>& reaches_edge,
                                     std::size_t row, std::size_t column);

// http(s)://… and mailto:… always; file://… only where file links are allowed.
bool link_scheme(std::string_view text, bool file_links);
bool is_markdown_path(std::string_view name);

enum class PathRefusal : std::uint8_t { no_folder, no_home };
// The absolute path a link names: as it stands from "/", under the home
// folder from "~/", else under the working folder when that is absolute.
std::variant<std::string, PathRefusal> resolve_link_path(std::string_view text,
                                                         const std::optional<std::string>& folder,
                                                         const std::optional<std::string>& home);

inline constexpr std::uint64_t kDocumentLimit = 1u << 20;
// The size a document tab may hold, or why not ("not a file", the MB text).
std::variant<std::uint64_t, std::string> check_document_size(bool regular_file, std::uint64_t size);
// Name, then metadata (links followed): the size, or "not a Markdown
// file", "no such file", "not a file", "{:.1} MB, over the 1 MB a document holds".
std::variant<std::uint64_t, std::string> check_document_file(const std::string& path);

// Whether the bytes are UTF-8 throughout.
bool valid_utf8(std::string_view s);
// The path as shown to the user: the home folder as "~".
std::string display_tilde_path(const std::string& path, const std::optional<std::string>& home);
// A Markdown file a link names, as its document tab is given it.
struct OpenedDocument {
  std::string path, text;
};
// Checks and reads the file through one descriptor, opened without
// blocking on a FIFO or a device: what is read is what was checked.
kelm::Result<OpenedDocument> read_document_file(const std::string& path, const std::optional<std::string>& home);
// $HOME, else the user's entry in the password database.
std::optional<std::string> home_folder();

std::u32string to_cells(std::string_view utf8);

}  // namespace varlith::links
