// desk-vault: the vault library from the command line, for tests and for a
// look at a real vault. Results are compact JSON on standard output; a
// failure prints its chain on standard error and exits 1 (3 for a conflict).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/core/json/value.hpp"
#include "desktop/ui/test/commands.hpp"
#include "desktop/vault/md/blocks.hpp"
#include "desktop/vault/md/front_matter.hpp"
#include "desktop/vault/md/inline.hpp"
#include "desktop/vault/md/paths.hpp"
#include "desktop/vault/md/sections.hpp"
#include "desktop/vault/md/wiki.hpp"
#include "desktop/vault/rename.hpp"
#include "desktop/vault/resolve.hpp"
#include "desktop/vault/search.hpp"
#include "desktop/vault/store.hpp"
#include "desktop/vault/views.hpp"

namespace {

using varlith::core::json::Array;
using varlith::core::json::Object;
using varlith::core::json::Value;
using namespace vault;

Value str(std::string_view s) { return Value{std::string(s)}; }
Value num(std::uint64_t n) { return Value{n}; }
Value flag(bool b) { return Value{b}; }
Value strings(const std::vector<std::string>& list) {
  Array a;
  for (const std::string& s : list) a.push_back(str(s));
  return Value{std::move(a)};
}
// Results keep the order of the items, and an empty vector becomes an empty array, not null.
template <class T, class F>
Value list(const std::vector<T>& items, F f) {
  Array a;
  for (const T& x : items) a.push_back(f(x));
  return Value{std::move(a)};
}
// An absent string becomes null and an empty one stays "", so a caller can tell "no answer" from
// an empty answer.
Value opt(const std::optional<std::string>& s) { return s ? str(*s) : Value{}; }
// Seconds and nanoseconds go out as two whole numbers, so no precision is lost and the pair can be
// handed back to save after --expected.
Value time_value(const std::optional<FileTime>& t) {
  if (!t) return Value{};
  return Value{Array{Value{t->seconds}, num(t->nanoseconds)}};
}

Value wiki_target(const md::WikiTarget& t) {
  return Value{Object{{"target", str(t.target)}, {"heading", str(t.heading)}, {"alias", str(t.alias)}}};
}

Value span_kind(const md::SpanKind& k) {
  // The variant's index picks the name, so this list must stay in the order of the alternatives of
  // SpanKind: index 0 prints as Bold. An alternative added there without a name here would read
  // past the end of the array.
  static const char* names[] = {"Bold", "Italic", "Strike", "Code", "Highlight", "Hyperlink", "WikiLink", "Tag"};
  Object o{{"kind", str(names[k.v.index()])}};
  if (auto* h = std::get_if<md::SpanKind::Hyperlink>(&k.v)) o.emplace_back("url", str(h->url));
  if (auto* w = std::get_if<md::SpanKind::WikiLink>(&k.v)) {
    // The link's fields are copied in beside "kind" instead of being nested under a key of their
    // own. The value needs a name here because the loop walks an object inside it.
    Value parts = wiki_target(w->target);
    for (auto& m : *parts.object()) o.push_back(m);
  }
  if (auto* t = std::get_if<md::SpanKind::Tag>(&k.v)) o.emplace_back("name", str(t->name));
  return Value{std::move(o)};
}

Value inline_text(const md::InlineText& t) {
  return Value{Object{{"text", str(t.text)}, {"spans", list(t.spans, [](const md::InlineSpan& s) {
                        return Value{Object{{"start", num(s.start)}, {"end", num(s.end)}, {"kind", span_kind(s.kind)}}};
                      })}}};
}

// Tries the alternatives one after the other and adds a "kind" to each object. A callout holds
// blocks itself, so this function calls itself for its children, as deep as callouts are nested.
Value block(const md::NoteBlock& b) {
  using B = md::NoteBlock;
  if (auto* m = std::get_if<B::Markdown>(&b.v)) return Value{Object{{"kind", str("Markdown")}, {"text", str(m->text)}}};
  if (auto* h = std::get_if<B::Heading>(&b.v))
    return Value{Object{{"kind", str("Heading")}, {"text", inline_text(h->text)}, {"lower_text", str(h->lower_text)},
                        {"level", num(h->level)}}};
  if (auto* l = std::get_if<B::List>(&b.v))
    return Value{Object{{"kind", str("List")}, {"items", list(l->items, [](const md::ListItem& i) {
                          return Value{Object{{"marker", str(i.marker)}, {"text", inline_text(i.text)},
                                              {"indent", num(i.indent)}}};
                        })}}};
  if (auto* c = std::get_if<B::Callout>(&b.v))
    return Value{Object{{"kind", str("Callout")}, {"title", str(c->title)}, {"children", list(c->children, block)},
                        {"class", str(c->class_)}, {"fold", str(std::string(1, c->fold))}}};
  // What is left at this point must be an Embed. A new kind of block without its own test above
  // would make std::get throw here.
  auto& e = std::get<B::Embed>(b.v);
  return Value{Object{{"kind", str("Embed")}, {"target", str(e.target)}, {"heading", str(e.heading)}, {"alias", str(e.alias)}}};
}

Value link_value(const NoteLink& l) {
  return Value{Object{{"target", str(l.target)}, {"heading", str(l.heading)}, {"alias", str(l.alias)},
                      {"line", num(l.line)}, {"embed", flag(l.embed)}}};
}

// The entry's title is not printed, so a change in how titles are found does not show in the
// output of index.
Value entry_value(const NoteEntry& e) {
  return Value{Object{{"path", str(e.path)}, {"name", str(e.name)}, {"folder", str(e.folder)}, {"modified", num(e.modified)},
                      {"links", list(e.links, link_value)}, {"tags", strings(e.tags)}, {"aliases", strings(e.aliases)},
                      {"mtime", time_value(e.mtime)}}};
}

Value hit_value(const NoteHit& h) {
  return Value{Object{{"path", str(h.path)}, {"snippet", str(h.snippet)}, {"line", num(h.line)}}};
}

// Calls itself for the folders below. Items are printed as bare indices, not as notes.
Value folder_value(const md::FolderNode& n) {
  return Value{Object{{"path", str(n.path)}, {"name", str(n.name)}, {"children", list(n.children, folder_value)},
                      {"items", list(n.items, [](std::size_t i) { return num(i); })}}};
}

// Reads unformatted bytes up to the end of input, so spaces, carriage returns and line feeds
// survive. The input is used up by the first call, so a handler that needs the text twice keeps it
// in a variable.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// A value typed on one line: the line feed that ends it is not part of it.
std::string stdin_value() {
  // Just one line feed goes: "a\n\n" becomes "a\n", and a carriage return stays.
  std::string s = read_stdin();
  if (s.ends_with('\n')) s.pop_back();
  return s;
}

// Returns the exit status for success, so a handler can end with "return print(...)". The value is
// first written to a string and then goes out with one line feed.
int print(const Value& v) {
  std::string out;
  varlith::core::json::write_value(out, v);
  std::cout << out << "\n";
  return 0;
}

// Returns the exit status too. The chain goes to standard error, which leaves standard output
// empty for a failed operation.
int fail(const Error& e) {
  std::cerr << e.chain() << "\n";
  return e.is_conflict() ? 3 : 1;
}

// Status 2 keeps a wrongly typed command apart from a failed operation (1) and a conflict (3).
int usage() {
  std::cerr << "usage: desk-vault OP ROOT [ARGS...] | desk-vault md FUNCTION [ARGS...] (text on standard input)\n";
  return 2;
}

// Writes out only on success; callers leave their variables unset until then and must test the
// result.
bool parse_count(const char* s, std::uint64_t& out) {
  char* end = nullptr;
  // strtoull does not clear errno when it succeeds, so an old value would look like an overflow
  // below.
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  // Refuses overflow (errno), trailing characters ("12x") and text without digits, the empty
  // string included (end == s). The test for '-' is needed because strtoull accepts "-1" and wraps
  // it to 18446744073709551615.
  if (errno || !end || *end || end == s || *s == '-') return false;
  out = v;
  return true;
}

using ui::test::CommandLine;
// The functions and operations, each its word and number of arguments; a
// line none takes is answered by the usage.
using Table = ui::test::BasicCommandTable<int>;

// The functions that work on text alone and need no vault. Each handler returns the exit status of
// the program.
Table md_functions() {
  Table t;
  t.unknown = [](const CommandLine&) { return usage(); };
  t.add("front_matter", "< TEXT", 0, 0, [](const CommandLine&) {
    // Both calls below take the full text. Lines count from 0, so front matter of three lines
    // gives a body_start_line of 3.
    std::string text = read_stdin();
    auto fm = md::parse_front_matter(text);
    return print(Value{Object{{"entries", list(fm.entries, [](const md::FrontMatterEntry& e) {
                                 return Value{Object{{"key", str(e.key)}, {"values", strings(e.values)}, {"is_list", flag(e.is_list)}}};
                               })},
                              {"body_start_line", num(md::note_body_start_line(text))}}});
  });
  t.add("blocks", "< TEXT", 0, 0, [](const CommandLine&) {
    return print(list(md::build_note_blocks(read_stdin()), [](const md::PlacedBlock& p) {
      return Value{Object{{"block", block(p.block)}, {"first_line", num(p.first_line)}, {"end_line", num(p.end_line)}}};
    }));
  });
  t.add("inline", "< TEXT", 0, 0, [](const CommandLine&) { return print(inline_text(md::inline_text(read_stdin()))); });
  t.add("section", "HEADING < TEXT", 1, 1,
        [](const CommandLine& l) { return print(opt(md::note_section(read_stdin(), l.arg(0)))); });
  // Tags come from two places: the front matter's entries and the blocks of the body. Only the
  // body is split into blocks, so the front matter is not read as note text.
  t.add("tags", "< TEXT", 0, 0, [](const CommandLine&) {
    std::string text = read_stdin();
    auto fm = md::parse_front_matter(text);
    return print(strings(md::note_tags(fm.entries, md::note_blocks(fm.body))));
  });
  // note_links gets the whole text, front matter included, just as build_note_entry passes it for
  // the index.
  t.add("links", "< TEXT", 0, 0, [](const CommandLine&) { return print(list(note_links(read_stdin()), link_value)); });
  t.add("outline", "< TEXT", 0, 0, [](const CommandLine&) {
    return print(list(note_outline(md::note_blocks(read_stdin())), [](const OutlineEntry& o) {
      return Value{Object{{"text", str(o.text)}, {"level", num(o.level)}, {"block_index", num(o.block_index)}}};
    }));
  });
  // Both functions begin with START END, so they share one handler; splice takes the replacement
  // text as a third argument. The handler copies fn, since it runs after the loop variable is
  // gone.
  for (std::string fn : {"splice", "lines"})
    t.add(fn, fn == "splice" ? "START END TEXT < TEXT" : "START END < TEXT", fn == "splice" ? 3 : 2,
          fn == "splice" ? 3 : 2, [fn](const CommandLine& l) {
            std::uint64_t start, end;
            // The numbers are checked before standard input is read, so a wrong one ends with
            // status 2 without waiting for text.
            if (!parse_count(l.arg(0).c_str(), start) || !parse_count(l.arg(1).c_str(), end)) return usage();
            std::string text = read_stdin();
            if (fn == "splice") return print(str(md::splice_note_line(text, start, end, l.arg(2))));
            return print(str(md::note_lines_text(text, start, end)));
          });
  t.add("sanitize", "< PATH", 0, 0, [](const CommandLine&) { return print(opt(md::sanitize_vault_path(stdin_value()))); });
  t.add("prefixes", "< PATH", 0, 0, [](const CommandLine&) { return print(strings(md::folder_prefixes(stdin_value()))); });
  t.add("title_valid", "< TITLE", 0, 0, [](const CommandLine&) { return print(flag(is_valid_note_title(stdin_value()))); });
  // A line that is no callout header prints null and still counts as success.
  t.add("callout", "< LINE", 0, 0, [](const CommandLine&) {
    auto h = md::parse_callout_header(stdin_value());
    if (!h) return print(Value{});
    return print(Value{Object{{"kind", str(h->kind)}, {"fold", str(std::string(1, h->fold))}, {"title", str(h->title)}}});
  });
  t.add("wiki_target", "< TARGET", 0, 0,
        [](const CommandLine&) { return print(wiki_target(md::parse_wiki_target(stdin_value()))); });
  return t;
}

// The handlers keep a reference to the vault, so it must outlive the returned table. One run of
// the program performs one operation.
Table vault_ops(Vault& v) {
  Table t;
  t.unknown = [](const CommandLine&) { return usage(); };
  t.add("index", "", 0, 0, [&v](const CommandLine&) {
    Object notes;
    for (const auto& [path, entry] : v.notes) notes.emplace_back(path, entry_value(entry));
    return print(Value{Object{{"root", str(v.root.string())}, {"files", strings(v.files)}, {"folders", strings(v.folders)},
                              {"notes", Value{std::move(notes)}}}});
  });
  // The link is typed as its target alone, so the other fields are filled with empty values. FROM
  // is the note the link stands in, which matters for a target such as "../Plan". A link that
  // leads nowhere prints null.
  t.add("resolve", "FROM LINK", 2, 2, [&v](const CommandLine& l) {
    return print(opt(resolve_link(v, NoteLink{l.arg(1), "", "", 0, false}, l.arg(0))));
  });
  t.add("read", "PATH", 1, 1, [&v](const CommandLine& l) {
    auto r = read_note(v, l.arg(0));
    if (!r) return fail(r.error());
    return print(Value{Object{{"text", str(r->text)}, {"modified", time_value(r->modified)}}});
  });
  // The range 1 to 4 would also let two or three arguments through. The last function given here
  // narrows it to one argument, or four with "--expected" as the second.
  t.add({"save", "PATH [--expected S NS] < TEXT", 1, 4,
         [&v](const CommandLine& l) {
           std::optional<FileTime> expected;
           // Four arguments mean the form with --expected, so the handler does not look at that
           // word again and goes straight to the two numbers.
           if (l.arg_count() == 4) {
             std::uint64_t s, ns;
             // The limit keeps the rule of FileTime, 0 to 999,999,999, and makes the cast to 32
             // bits below lossless.
             if (!parse_count(l.arg(2).c_str(), s) || !parse_count(l.arg(3).c_str(), ns) || ns > 999'999'999)
               return usage();
             expected = FileTime{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(ns)};
           }
           // Without --expected the optional stays empty and there is no time to compare. The
           // printed result has the same form as "modified" in read, so it can serve as the
           // expected time of the next save.
           auto r = save_note(v, l.arg(0), read_stdin(), expected);
           if (!r) return fail(r.error());
           return print(time_value(*r));
         },
         [](const CommandLine& l) { return l.arg_count() == 1 || (l.arg_count() == 4 && l.arg(1) == "--expected"); }});
  // Prints the path the note got, which can differ from the title: a second note without a title
  // becomes "Untitled 1.md".
  t.add("create", "FOLDER TITLE < TEXT", 2, 2, [&v](const CommandLine& l) {
    auto p = create_note(v, l.arg(0), l.arg(1), read_stdin());
    if (!p) return fail(p.error());
    return print(str(*p));
  });
  t.add("trash", "PATH", 1, 1, [&v](const CommandLine& l) {
    auto r = trash_note(v, l.arg(0));
    if (!r) return fail(r.error());
    return print(Value{});
  });
  // Prints the paths of the notes whose links were rewritten, not the new path of the renamed
  // note.
  t.add("rename", "PATH NAME", 2, 2, [&v](const CommandLine& l) {
    auto r = rename_note(v, l.arg(0), l.arg(1));
    if (!r) return fail(r.error());
    return print(strings(*r));
  });
  t.add("search", "QUERY", 1, 1, [&v](const CommandLine& l) { return print(list(search_vault(v, l.arg(0)), hit_value)); });
  t.add("backlinks", "PATH", 1, 1,
        [&v](const CommandLine& l) { return print(list(note_backlinks(v, l.arg(0)), hit_value)); });
  t.add("tags", "", 0, 0, [&v](const CommandLine&) {
    Object o;
    for (auto& [tag, paths] : tag_index(v)) o.emplace_back(tag, strings(paths));
    return print(Value{std::move(o)});
  });
  t.add("tree", "", 0, 0, [&v](const CommandLine&) {
    FileTree ft = file_tree(v);
    return print(Value{Object{{"root", folder_value(ft.root)}, {"rows", list(ft.rows, [](const NoteRow& r) {
                                return Value{Object{{"path", str(r.path)}, {"name", str(r.name)}, {"folder", str(r.folder)},
                                                    {"modified", num(r.modified)}}};
                              })}}});
  });
  // An edge is a pair of indices into nodes: [0,1] says that the first note links to the second.
  t.add("graph", "", 0, 0, [&v](const CommandLine&) {
    LinkGraph g = link_graph(v);
    return print(Value{Object{{"nodes", strings(g.nodes)}, {"edges", list(g.edges, [](const auto& e) {
                                return Value{Array{num(e.first), num(e.second)}};
                              })}}});
  });
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Cuts the C++ streams loose from C stdio, so output must keep going through std::cout and
  // std::cerr to stay in order.
  std::ios::sync_with_stdio(false);
  // argv[2] is read in both forms, and argv + 3 must not lie beyond the end of the arguments.
  if (argc < 3) return usage();
  std::string op = argv[1];
  // The word after the operation is the vault's root (the function for md);
  // what follows are its arguments.
  std::vector<std::string> line{argv[2]};
  line.insert(line.end(), argv + 3, argv + argc);
  // Comes before the vault is opened, so the text functions work without any folder.
  if (op == "md") return md_functions().run(CommandLine(line));
  // The opened vault stays in this variable until run returns, because the table refers to it. An
  // unknown operation is noticed only after this step, so a root that cannot be opened is reported
  // first.
  auto opened = open_vault(argv[2]);
  if (!opened) return fail(opened.error());
  // The table expects the operation as its first word, so it takes the root's place: "search ROOT
  // foo" becomes "search foo", and foo is argument 0.
  line[0] = op;
  return vault_ops(*opened).run(CommandLine(line));
}
