/*
 * Checks note titles, derives names from paths and pulls the links out of a note's text.
 * note_links keeps the code fence state from line to line and hands the lines outside fences to
 * scan_line, which appends links in the order they stand. Inline code state lasts for one line
 * only. The line index stored with a link counts from zero, so code that edits by it must split
 * the text at the same line feeds.
 */
#include "desktop/vault/names.hpp"

#include "desktop/core/files.hpp"
#include "desktop/vault/md/text.hpp"
#include "desktop/vault/md/wiki.hpp"
#include "kelm/wikilinks/wikilinks.hpp"

namespace vault {

namespace text = md::text;

bool is_valid_note_title(std::string_view title) {
  std::string_view t = text::trim(title);
  // The leading dot test also rules out "." and "..".
  if (t.empty() || t[0] == '.') return false;
  for (std::size_t i = 0; i < t.size();) {
    text::Char c = text::char_at(t, i);
    if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return false;
    // The range test must come before the cast: U+0123 cut down to one byte would be 0x23, a "#".
    if (c.cp < 0x80 && std::string_view("#/:[\\]^|").find(static_cast<char>(c.cp)) != std::string_view::npos)
      return false;
    i += c.size;
  }
  return true;
}

std::string note_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.size() >= 3 && text::lower(last.substr(last.size() - 3)) == ".md") last.remove_suffix(3);
  return std::string(last);
}

std::string file_name_of(const std::filesystem::path& path) {
  return varlith::core::utf8_lossy(path.filename().native());
}

std::string display_file_name(const std::filesystem::path& folder) {
  std::filesystem::path name = folder.filename();
  // A path such as "/" or "a/b/" has an empty last component, and ".." names no folder, so the
  // whole path is shown.
  if (name.empty() || name == "..") return varlith::core::utf8_lossy(folder.native());
  return varlith::core::utf8_lossy(name.native());
}

std::optional<std::string> normalize_vault_path(std::string_view path) { return kelm::wikilinks::normalize_path(path); }

namespace {

// The run of backticks and tildes that opens the line after its indent, empty when there is none;
// the caller decides whether it is long enough for a fence.
std::string_view fence_marker(std::string_view line) {
  std::string_view s = text::trim_start(line);
  std::size_t n = 0;
  while (n < s.size() && (s[n] == '`' || s[n] == '~')) ++n;
  return s.substr(0, n);
}

// The first place of a needle at or after a start that never goes back; a
// needle missing after p is missing after any later start.
struct LineFinder {
  std::string_view hay, needle;
  std::size_t from = 0, hit = std::string_view::npos;
  bool cached = false;
  std::size_t find(std::size_t start) {
    // After find(2) gave 10, find(5) returns 10 without a search and find(11) searches again. This
    // keeps a line of many unclosed "[[" from being searched to its end for each of them.
    if (cached && start >= from && (hit == std::string_view::npos || start <= hit)) return hit;
    cached = true;
    from = start;
    hit = hay.find(needle, start);
    return hit;
  }
};

void scan_line(std::string_view line, std::size_t index, std::vector<NoteLink>& out) {
  LineFinder wiki_close{line, "]]"}, paren_close{line, ")"};
  bool code = false;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '`') {
      // Each backtick flips the state, so a pair side by side cancels out and one without a
      // partner hides the rest of the line.
      code = !code;
      ++i;
      continue;
    }
    if (code) {
      ++i;
      continue;
    }
    if (c == '[' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t close = wiki_close.find(i + 2);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      std::string_view inner = line.substr(i + 2, close - i - 2);
      if (!inner.empty() && inner.find('[') == std::string_view::npos) {
        md::WikiTarget t = md::parse_wiki_target(inner);
        out.push_back({std::move(t.target), std::move(t.heading), std::move(t.alias), index,
                       i > 0 && line[i - 1] == '!'});
      }
      i = close + 2;
      continue;
    }
    // The match starts at "](", so the text shown for a link is never looked at.
    if (c == ']' && i + 1 < line.size() && line[i + 1] == '(') {
      std::size_t close = paren_close.find(i + 2);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      std::string_view raw = text::trim(line.substr(i + 2, close - i - 2));
      // The path ends at the first "#" or space, which cuts off a quoted title: `a.md "Title"`
      // gives "a.md".
      std::string_view path_part = raw.substr(0, raw.find_first_of("# "));
      if (raw.find("://") == std::string_view::npos && path_part.size() >= 3 &&
          text::lower(path_part.substr(path_part.size() - 3)) == ".md") {
        std::string target(path_part);
        text::replace_all(target, "%20", " ");
        std::size_t hash = raw.find('#');
        // "](my%20plan.md#Bio)" gives the target "my plan.md" and the heading "Bio". Only the
        // target has its "%20" replaced.
        std::string heading = hash == std::string_view::npos ? "" : std::string(raw.substr(hash + 1));
        out.push_back({std::move(target), std::move(heading), "", index, false});
      }
      i = close + 1;
      continue;
    }
    ++i;
  }
}

}  // namespace

std::vector<NoteLink> note_links(std::string_view note) {
  std::vector<NoteLink> out;
  std::string fence;
  auto lines = text::lines(note);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::string_view line = lines[index];
    std::string_view marker = fence_marker(line);
    if (marker.size() >= 3) {
      // A fence closes only on a run that begins with the opening one: "```" does not close
      // "````", nor does "~~~" close "```". A fence left open hides the rest of the note.
      if (fence.empty()) fence = marker;
      else if (marker.size() >= fence.size() && marker.starts_with(fence)) fence.clear();
      continue;
    }
    if (!fence.empty() || line.empty()) continue;
    scan_line(line, index, out);
  }
  return out;
}

}  // namespace vault
