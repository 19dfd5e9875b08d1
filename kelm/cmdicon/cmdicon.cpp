/*
 * Turns a pane's command into an icon id and short name, and an icon id into an SVG document.
 * Resolve tries the agent kind, then the normalized command, and for a wrapper the program found
 * in its arguments. Names are looked up in tables parsed from two embedded JSON documents, each
 * read once on first use and constant afterwards. SVG joins the path data of one document with the
 * title from the other.
 */
#include "kelm/cmdicon/cmdicon.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"

// The two documents, placed in the program by icon_data.s.
extern "C" {
extern const char kelm_cmdicon_icons[];
extern const std::uint64_t kelm_cmdicon_icons_size;
extern const char kelm_cmdicon_paths[];
extern const std::uint64_t kelm_cmdicon_paths_size;
}

namespace kelm::cmdicon {

namespace internal {
// The length comes from the separate size symbol, so the data needs no terminating null. The view
// stays valid for the whole run.
std::string_view icons_document() { return {kelm_cmdicon_icons, std::size_t(kelm_cmdicon_icons_size)}; }
std::string_view paths_document() { return {kelm_cmdicon_paths, std::size_t(kelm_cmdicon_paths_size)}; }
}  // namespace internal

namespace {

constexpr std::string_view kFallback = "generic";

// Listed without versions; wrapper_name also accepts forms such as python3.12 by stripping the
// version first.
constexpr std::array<std::string_view, 23> kWrappers = {
    "npx",    "pnpx",   "bunx", "uvx",  "pipx", "npm",  "pnpm", "yarn", "uv",    "bun",  "deno",      "node",
    "nodejs", "python", "ruby", "perl", "php",  "sudo", "doas", "env",  "nohup", "time", "caffeinate"};
// Words that stand between a wrapper and its program: in "npm exec -- jest" both "exec" and "--"
// are passed over.
constexpr std::array<std::string_view, 6> kSubcommands = {"exec", "x", "dlx", "run", "tool", "--"};
constexpr std::array<std::string_view, 8> kScriptSuffixes = {".js", ".mjs", ".cjs", ".ts", ".py", ".rb", ".pl", ".php"};
// What follows one of these is source code, so the search for a program stops there.
constexpr std::array<std::string_view, 5> kInlineCode = {"-e", "-c", "-p", "--eval", "--print"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto w : set)
    if (w == s) return true;
  return false;
}

using Strings = std::map<std::string, std::string, std::less<>>;

// Both maps compare with std::less<>, so a string_view can be looked up without building a string.
struct Registry {
  Strings titles;  // icon id -> title
  Strings names;   // match name -> icon id of its entry
};

// The data is ours and tested, so a document that does not parse is a broken
// build: stop rather than run without icons.
[[noreturn]] void die(std::string_view why) {
  std::fprintf(stderr, "cmdicon: %.*s\n", int(why.size()), why.data());
  std::fflush(stderr);
  std::_Exit(2);
}

Json parse_or_die(std::string_view text) {
  auto j = parse_json(text);
  if (!j) die(j.error().message());
  return std::move(*j);
}

Registry load_registry() {
  Registry r;
  // A missing key or a value of the wrong type throws, and ends the program the same way as text
  // that does not parse.
  try {
    Json doc = parse_or_die(internal::icons_document());
    for (const auto& [id, icon] : doc.at("icons").items()) r.titles[id] = icon.at("title").get<std::string>();
    // Later entries win a name listed twice.
    for (const auto& e : doc.at("commands")) {
      auto icon = e.at("icon").get<std::string>();
      for (const auto& name : e.at("match")) r.names[name.get<std::string>()] = icon;
    }
  } catch (const Json::exception& e) {
    die(e.what());
  }
  return r;
}

// The static is built once, even when several threads call at the same time. It never changes, so
// pointers and views into it hold until the program exits.
const Registry& registry() {
  static const Registry r = load_registry();
  return r;
}

// Kept apart from the registry so that Resolve never parses the path data; only SVG needs it.
const Strings& paths() {
  static const Strings p = [] {
    Strings m;
    try {
      Json doc = parse_or_die(internal::paths_document());
      for (const auto& [id, d] : doc.items()) m[id] = d.get<std::string>();
    } catch (const Json::exception& e) {
      die(e.what());
    }
    return m;
  }();
  return p;
}

// Command names come from other programs and may hold any bytes; Latin-1 makes
// every byte one character, and every pattern here is ASCII.
RE2::Options byte_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Needs at least one dot: "2.1.14" matches and "2" does not.
const RE2& bare_version() {
  static const RE2 re(R"(^\d+(\.\d+)+$)", byte_options());
  return re;
}

// The part kept must end in a lower-case letter or "+", followed by at most one separator and the
// version: "g++-13" gives "g++", "python3.12" gives "python". "3.11" has nothing to keep and does
// not match. Names must be lower-cased before they get here.
const RE2& versioned_name() {
  static const RE2 re(R"(^(.*[a-z+])[-_v]?\d+(\.\d+)*$)", byte_options());
  return re;
}

std::optional<std::string> unversioned(std::string_view name) {
  std::string base;
  if (RE2::PartialMatch(name, versioned_name(), &base)) return base;
  return std::nullopt;
}

const std::string* find(std::string_view name) {
  const auto& names = registry().names;
  auto it = names.find(name);
  return it == names.end() ? nullptr : &it->second;
}

// The icon of a name, trying it without its version when it has none itself.
const std::string* lookup(std::string_view name) {
  // The full name goes first, so an entry that itself ends in digits wins over its shorter form.
  if (auto icon = find(name)) return icon;
  if (auto base = unversioned(name)) return find(*base);
  return nullptr;
}

bool wrapper_name(std::string_view normalized) {
  if (in(kWrappers, normalized)) return true;
  auto base = unversioned(normalized);
  return base && in(kWrappers, *base);
}

// The program named by one argument of a wrapper; empty when it is not one we
// know, or is itself a wrapper.
std::string candidate(std::string_view arg) {
  std::string s(arg);
  // With one kind of slash left, Windows paths go through the same steps as the others.
  for (auto& c : s)
    if (c == '\\') c = '/';
  // The last node_modules counts, so in a nested tree the innermost package is taken. Its
  // directory names the program, not the script inside: "node_modules/jest/bin/jest.js" gives
  // "jest".
  if (auto at = s.rfind("node_modules/"); at != std::string::npos) {
    std::string_view rest = std::string_view(s).substr(at + std::string_view("node_modules/").size());
    auto slash = rest.find('/');
    std::string_view first = rest.substr(0, slash);
    // A scoped package has its name in the second part: "@scope/claude-code/cli.js" gives
    // "claude-code".
    if (first.starts_with('@') && slash != std::string_view::npos) {
      rest = rest.substr(slash + 1);
      first = rest.substr(0, rest.find('/'));
    }
    s = std::string(first);
  } else {
    if (s.starts_with('@'))
      if (auto slash = s.find('/'); slash != std::string::npos) s.erase(0, slash + 1);
    if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  }
  if (auto at = s.find('@', 1); at != std::string::npos) s.resize(at);
  s = to_lower(s);
  // Runs after lower-casing, so ".JS" is removed too, and at most one suffix goes.
  for (auto suffix : kScriptSuffixes)
    if (s.ends_with(suffix)) {
      s.resize(s.size() - suffix.size());
      break;
    }
  // A name that is returned has an icon; Resolve relies on this when it looks the name up again.
  if (!lookup(s) || in(kWrappers, s)) return {};
  return s;
}

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool name_char(char c) { return id_char(c) || c == '.' || c == '_' || c == '+'; }

}  // namespace

namespace internal {

// The first argument that is no flag, subcommand word or assignment decides, whether or not
// candidate knows it; later ones are not tried.
std::string target(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // The word after -m is the module to run. A -m in last place falls through to the flag check
    // and is skipped.
    if (a == "-m" && i + 1 < argv.size()) return candidate(argv[i + 1]);
    if (in(kInlineCode, a)) return {};
    if (a.starts_with('-') || in(kSubcommands, a)) continue;
    // Skips assignments such as FOO=1 in "env FOO=1 vim".
    if (a.find('=') != std::string::npos && a.find('/') == std::string::npos) continue;
    return candidate(a);
  }
  return {};
}

}  // namespace internal

// The order matters: the path is cut before the leading dash is looked for, and lower-casing comes
// before the ".exe" test so that ".EXE" matches. One dash and one ".exe" are removed at most, and
// a path ending in a slash gives an empty name.
std::string Normalize(std::string_view command) {
  std::string_view s = trim(command);
  if (auto sep = s.find_last_of("/\\"); sep != std::string_view::npos) s.remove_prefix(sep + 1);
  std::string n = to_lower(s);
  if (n.starts_with('-')) n.erase(0, 1);
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  return n;
}

bool IsWrapper(std::string_view command) { return wrapper_name(Normalize(command)); }

Resolved Resolve(std::string_view agent_kind, std::string_view command, const ArgsFunc& args) {
  if (!agent_kind.empty())
    if (auto icon = find(agent_kind)) return {*icon, std::string(agent_kind)};
  std::string cmd = Normalize(command);
  if (cmd.empty()) return {};
  // A pane whose program renames itself to its version number is the one
  // coding agent known to do so.
  if (RE2::PartialMatch(cmd, bare_version())) {
    auto icon = find("claude");
    return {icon ? *icon : std::string(kFallback), "claude"};
  }
  // Kept for a wrapper whose arguments name no known program; it then shows its own icon and name.
  const std::string* own = lookup(cmd);
  if (args && wrapper_name(cmd)) {
    std::string t = internal::target(args());
    if (!t.empty()) return {*lookup(t), t};
  }
  // Only the display name is filtered and cut to 40 bytes; the icon was looked up with the full
  // command. "my tool!" is shown as "mytool".
  std::string name;
  for (char c : cmd)
    if (name_char(c)) name += c;
  if (name.size() > 40) name.resize(40);
  return {own ? *own : std::string(kFallback), name};
}

std::optional<std::string> SVG(std::string_view id) {
  if (id.empty() || id.size() > 40) return std::nullopt;
  for (char c : id)
    if (!id_char(c)) return std::nullopt;
  const auto& table = paths();
  auto path = table.find(id);
  if (path == table.end()) return std::nullopt;

  const auto& titles = registry().titles;
  auto t = titles.find(id);
  std::string title;
  // An icon without a title shows its id. Escaping these three characters is enough for element
  // text, where quotes have no special meaning.
  for (char c : t == titles.end() ? id : std::string_view(t->second)) {
    switch (c) {
      case '&':
        title += "&amp;";
        break;
      case '<':
        title += "&lt;";
        break;
      case '>':
        title += "&gt;";
        break;
      default:
        title += c;
    }
  }
  // The path data goes into the attribute unescaped; the data test limits it to digits, path
  // letters and a few signs.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"currentColor\"><title>" + title +
         "</title><path d=\"" + path->second + "\"/></svg>\n";
}

}  // namespace kelm::cmdicon
