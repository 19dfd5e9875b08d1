/*
 * Links cuts a Markdown text into lines, leaves out those that belong to a fence, blanks inline
 * code in the rest and hands the text between the brackets to ParseLink. Resolver finds the
 * document for a target: it folds the names of a document list once, and find asks the vault
 * library first when note paths were given, then falls back to its own matches on title, file name
 * and path and ranks several hits. What find returns points into the caller's list or at the
 * source document, so both must outlive it. Resolve wraps one lookup and returns a copy.
 */
#include "kelm/docs/links.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <tuple>

#include "kelm/base/paths.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/docs/text.hpp"

namespace kelm::docs {

namespace {

// The run of backticks, else of tildes, that opens a fence (three or more).
std::string_view fenceOf(std::string_view s) {
  for (char c : {'`', '~'}) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == c) ++n;
    if (n >= 3) return s.substr(0, n);
  }
  return {};
}

// The line with every inline code span blanked.
std::string stripCode(std::string_view line) {
  std::string out(line);
  if (line.find('`') == std::string_view::npos) return out;
  std::size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '`') {
      ++i;
      continue;
    }
    std::size_t n = 0;
    while (i + n < out.size() && out[i + n] == '`') ++n;
    std::string run(n, '`');
    std::size_t close = out.find(run, i + n);
    // A run with no equal run after it is plain text. It is stepped over as a whole, so a link
    // behind it still counts, as in "a ` [[Open]] no close".
    if (close == std::string::npos) {
      i += n;
      continue;
    }
    // For "a `x` b" the run starts at 2 with n = 1 and close = 4, so bytes 2 to 4 turn into spaces
    // and the scan goes on at 5.
    std::fill(out.begin() + std::ptrdiff_t(i), out.begin() + std::ptrdiff_t(close + n), ' ');
    i = close + n;
  }
  return out;
}

std::string lineOf(std::string_view line) {
  std::string_view t = text::trim(line);
  // 199 characters and the ellipsis make 200. utf8_prefix gives the byte length that substr needs,
  // so the cut does not split a character.
  if (utf8_length(t) > 200) return std::string(t.substr(0, utf8_prefix(t, 199))) + "…";
  return std::string(t);
}

// Slashes plus one: "a/b" gives 2, the empty top folder 0.
int parts(const std::string& folder) {
  return folder.empty() ? 0 : int(std::count(folder.begin(), folder.end(), '/')) + 1;
}

// How many leading folder parts two folders share.
int shared(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return 0;
  int n = 0;
  std::size_t i = 0, j = 0;
  while (true) {
    std::size_t ea = a.find('/', i), eb = b.find('/', j);
    std::string_view pa = std::string_view(a).substr(i, ea == std::string::npos ? std::string::npos : ea - i);
    std::string_view pb = std::string_view(b).substr(j, eb == std::string::npos ? std::string::npos : eb - j);
    // Whole parts are compared: "a/b" and "a/x" share 1, but "ab" and "a" share 0.
    if (pa != pb) break;
    ++n;
    if (ea == std::string::npos || eb == std::string::npos) break;
    i = ea + 1;
    j = eb + 1;
  }
  return n;
}

// A file name without its extension; a name that starts with its only dot is whole.
std::string_view stem(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string noteFolder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

Json ToJSON(const Link& l) {
  Json j = Json::object();
  j["target"] = l.target;
  if (!l.heading.empty()) j["heading"] = l.heading;
  if (!l.alias.empty()) j["alias"] = l.alias;
  if (l.embed) j["embed"] = true;
  if (!l.line.empty()) j["line"] = l.line;
  return j;
}

Json ToJSON(const OutLink& l) {
  Json j = ToJSON(l.link);
  // Without a "to" key the target named no document.
  if (l.to) j["to"] = ToJSON(*l.to);
  return j;
}

Json ToJSON(const Backlink& b) {
  Json j = ToJSON(b.from);
  j["line"] = b.line;
  return j;
}

// One inner text is one link wherever a vault is read: the desktop's vault
// library cuts it the same way.
Link ParseLink(std::string_view inner) {
  kelm::wikilinks::Target t = kelm::wikilinks::parse_target(inner);
  // embed and line keep their defaults here, since the inner text tells neither; Links sets both.
  Link l;
  l.target = std::move(t.target);
  l.heading = std::move(t.heading);
  l.alias = std::move(t.alias);
  return l;
}

std::vector<std::string> AliasesOf(std::string_view text) {
  return kelm::wikilinks::note_aliases(kelm::wikilinks::parse_front_matter(text).entries);
}

std::string TitleOf(std::string_view text) { return kelm::wikilinks::note_title(kelm::wikilinks::parse_front_matter(text)); }

std::vector<Link> Links(std::string_view md) {
  // The inner text needs at least one character and takes no bracket or newline, so "[[]]" and
  // "[[a[b]]" are no links.
  static const RE2 link(R"((!?)\[\[([^\[\]\n]+?)\]\])");
  std::vector<Link> out;
  std::string open;
  std::size_t start = 0;
  while (start <= md.size()) {
    std::size_t nl = md.find('\n', start);
    std::string_view line = md.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    std::string_view fence = indent <= 3 ? fenceOf(line.substr(indent)) : std::string_view();
    // Read before open changes, so that the line that closes a fence is skipped too.
    bool skip = !open.empty();
    if (!fence.empty()) {
      if (open.empty()) {
        open = fence;
        skip = true;
      } else {
        std::string_view rest = line.substr(indent);
        // A fence closes on a run of its own character, at least as long as the opening one, with
        // only blanks after it. Inside "````" neither "```" nor "```` word" closes.
        if (rest.starts_with(open)) {
          std::size_t k = 0;
          while (k < rest.size() && rest[k] == open[0]) ++k;
          if (text::trim(rest.substr(k)).empty()) open.clear();
        }
      }
    }
    if (!skip) {
      std::string blank = stripCode(line);
      // The pieces point into blank, which therefore has to live until the loop ends.
      re2::StringPiece in(blank), bang, inner;
      while (RE2::FindAndConsume(&in, link, &bang, &inner)) {
        Link l = ParseLink(std::string_view(inner.data(), inner.size()));
        l.embed = !bang.empty();
        // Taken from the line as written, not from blank, so code spans stay readable in it.
        l.line = lineOf(line);
        out.push_back(std::move(l));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// docs is held by reference, and keys_ and exact_ work with indexes into it, so the list must
// outlive the resolver and keep its order and length. vault is read only during construction.
Resolver::Resolver(const std::vector<Meta>& docs, const std::map<std::string, std::string>* notes,
                   const VaultFiles* vault)
    : docs_(docs) {
  if (notes) notes_ = *notes;
  if (notes_) {
    std::vector<kelm::wikilinks::Note> listed;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      auto it = notes_->find(docs[i].id);
      // Of several documents with one note path the first keeps it. The others stay out of the
      // library's list, but the flat rules still see them through keys_.
      if (it == notes_->end() || !exact_.emplace(it->second, i).second) continue;
      std::vector<std::string> aliases;
      std::string title;
      if (vault) {
        if (auto a = vault->aliases.find(it->second); a != vault->aliases.end()) aliases = a->second;
        if (auto t = vault->titles.find(it->second); t != vault->titles.end()) title = t->second;
      }
      listed.push_back({it->second, std::move(aliases), std::move(title)});
    }
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    shared_.emplace(std::move(listed), vault ? vault->files : std::vector<std::string>{});
  }
  keys_.reserve(docs.size());
  for (const auto& d : docs) {
    Keys k;
    k.title = text::fold(d.title);
    k.path = text::fold(PathOf(d));
    if (!d.name.empty()) {
      k.stem = text::fold(stem(d.name));
      // The path with the file name in place of the title: "a/b/deep-file" finds a document titled
      // "Deep" in "a/b".
      k.byName = d.folder.empty() ? k.stem : text::fold(d.folder) + "/" + k.stem;
    }
    keys_.push_back(std::move(k));
  }
}

const Meta* Resolver::find(std::string_view target, const Meta& from) const {
  std::string t(text::trim(target));
  // An empty target names the source document itself, provided it has an id.
  if (t.empty()) return from.id.empty() ? nullptr : &from;
  std::string fromPath;
  if (notes_ && !from.id.empty())
    if (auto it = notes_->find(from.id); it != notes_->end()) fromPath = it->second;
  if (shared_) {
    if (auto path = shared_->resolve(t, fromPath)) {
      // A file that is no note names no document.
      auto it = exact_.find(*path);
      return it == exact_.end() ? nullptr : &docs_[it->second];
    }
  }
  // The endings are cut by exact case: "plan.md" becomes "plan", while "Plan.MD" stays as it is.
  if (t.ends_with(".md")) t.resize(t.size() - 3);
  if (t.ends_with(".markdown")) t.resize(t.size() - 9);
  std::vector<std::size_t> found;
  if (t.find('/') == std::string::npos) {
    std::string want = text::fold(t);
    for (std::size_t i = 0; i < docs_.size(); ++i)
      if (keys_[i].title == want) found.push_back(i);
    // File names are looked at only when no title matches.
    if (found.empty())
      for (std::size_t i = 0; i < docs_.size(); ++i)
        if (!keys_[i].stem.empty() && keys_[i].stem == want) found.push_back(i);
  } else {
    // "/c/plan/" becomes "c/plan". It is tried from the top first, and below the source's folder
    // only if that finds nothing.
    std::size_t a = t.find_first_not_of('/'), b = t.find_last_not_of('/');
    std::string path = a == std::string::npos ? "" : t.substr(a, b - a + 1);
    std::vector<std::string> tries{path};
    if (!from.folder.empty()) tries.push_back(from.folder + "/" + path);
    for (const auto& p : tries) {
      std::string want = text::fold(p);
      for (std::size_t i = 0; i < docs_.size(); ++i)
        if (keys_[i].path == want || (!keys_[i].byName.empty() && keys_[i].byName == want)) found.push_back(i);
      if (!found.empty()) break;
    }
  }
  if (found.empty()) return nullptr;
  // In a vault the nearest note wins, as the vault library chooses: the
  // linking note's folder first, then the shorter path, then the bytes.
  if (notes_) {
    std::string fromFolder = noteFolder(fromPath);
    // Tuples compare from left to right and false comes before true: a document with a note beats
    // one without, then a note in the source's own folder wins, then the shorter path, then the
    // path's bytes.
    auto key = [&](std::size_t i) {
      auto it = notes_->find(docs_[i].id);
      const std::string& p = it == notes_->end() ? docs_[i].id : it->second;
      return std::tuple(it == notes_->end(), noteFolder(p) != fromFolder, p.size(), p);
    };
    return &docs_[*std::min_element(found.begin(), found.end(), [&](auto x, auto y) { return key(x) < key(y); })];
  }
  // More shared parts win, then fewer parts in all, then the newer document, then the higher id.
  // Seen from "a/x", "a/b" shares 1 part and "c" none, so "a/b" wins although it lies deeper.
  auto better = [&](std::size_t i, std::size_t j) {
    const Meta &x = docs_[i], &y = docs_[j];
    int sx = shared(x.folder, from.folder), sy = shared(y.folder, from.folder);
    if (sx != sy) return sx > sy;
    int px = parts(x.folder), py = parts(y.folder);
    if (px != py) return px < py;
    if (x.createdAt != y.createdAt) return x.createdAt > y.createdAt;
    return x.id > y.id;
  };
  return &docs_[*std::min_element(found.begin(), found.end(), better)];
}

std::optional<Meta> Resolve(std::string_view target, const std::vector<Meta>& docs, const Meta& from) {
  Resolver r(docs);
  // m may point into docs or at from, so the record is copied out.
  const Meta* m = r.find(target, from);
  return m ? std::optional<Meta>(*m) : std::nullopt;
}

}  // namespace kelm::docs
