#pragma once
// Wiki links between documents ([[target#heading|alias]], embeds with a
// leading "!"), found outside code, and a link target resolved to the
// document it names.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/docs/meta.hpp"
#include "kelm/wikilinks/wikilinks.hpp"

namespace kelm::docs {

struct Link {
  std::string target, heading, alias;
  bool embed = false;
  std::string line;  // the line it stands on, trimmed, at most 200 characters
};

struct OutLink {
  Link link;
  std::optional<Meta> to;  // the document it resolves to
};

struct Backlink {
  Meta from;
  std::string line;
};

Json ToJSON(const Link& l);
Json ToJSON(const OutLink& l);
Json ToJSON(const Backlink& b);

// The text between "[[" and "]]" as target, heading and alias.
Link ParseLink(std::string_view inner);
// The links of a Markdown text in order, none inside fenced code or inline code.
std::vector<Link> Links(std::string_view markdown);
// The document the target names, seen from the document the link stands in
// (none: from has no id).
std::optional<Meta> Resolve(std::string_view target, const std::vector<Meta>& docs, const Meta& from);

// What a vault holds beside its notes' paths: each note's aliases (its
// front matter's "aliases") and the title it gives itself, by note path,
// and the files that are not notes.
struct VaultFiles {
  std::map<std::string, std::vector<std::string>> aliases;
  std::map<std::string, std::string> titles;
  std::vector<std::string> files;  // sorted by bytes
};
// The aliases a note's text names in its front matter.
std::vector<std::string> AliasesOf(std::string_view text);
// The title a note's text gives itself (kelm::wikilinks::note_title): its
// front matter's "title", else its first heading.
std::string TitleOf(std::string_view text);

// Resolve over one list for many links: each document's names are folded
// once, not once per link. In a notes vault (notes: each document's note
// path, relative to the vault) a target resolves as the desktop's vault
// library resolves it (kelm::wikilinks: path, name, alias, the title the
// note's text gives; the nearest note); one the vault names no note for
// then goes to the flat rules, the document's own title first, and of
// several the nearest note, not the newest.
class Resolver {
 public:
  explicit Resolver(const std::vector<Meta>& docs, const std::map<std::string, std::string>* notes = nullptr,
                    const VaultFiles* vault = nullptr);
  const Meta* find(std::string_view target, const Meta& from) const;

 private:
  struct Keys {
    std::string title, stem, path, byName;  // folded; stem and byName empty without a name
  };

  const std::vector<Meta>& docs_;
  std::vector<Keys> keys_;
  std::optional<std::map<std::string, std::string>> notes_;  // a copy: reading texts may find notes moved
  std::optional<kelm::wikilinks::Resolver> shared_;
  std::unordered_map<std::string, std::size_t> exact_;  // note path to its document
};

}  // namespace kelm::docs
