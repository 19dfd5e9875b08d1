// desk-state: the desktop's saved state as a user's files hold it, on
// $VARLITH_HOME/desktop.
//
//   settings [--save]                 the loaded settings in the file's form
//   tabs [--prune LIVE] [--save]      the saved tabs in the file's form (exit 1 when none);
//                                     LIVE: {"local":[sessions], "slug/name":[sessions]}
//   parse tabs|placement FILE         the record as compact JSON, or the error (exit 1)
//   project save|show|open OUT ERR EXIT|signal
//                                     {"done":…}, {"missing":[…]} or {"failed":"…"}
//   write drafts|graph                the JSON object on standard input in the file's form
//   shell-join TEXT…                  one line of shell words
//
// The file forms are printed as the file holds them, without a line feed
// at the end. Log lines go to standard error as "WARN message" or "ERROR message".
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/ui/test/commands.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/state/from_value.hpp"
#include "desktop/core/state/helpers.hpp"
#include "desktop/core/state/project.hpp"
#include "desktop/core/state/settings.hpp"
#include "desktop/core/state/tabs.hpp"

using namespace varlith::core;
using namespace varlith::core::state;

namespace {

// Returns 2, which keeps a wrong command line apart from the 1 that fail_line gives for a command
// that could not do its work.
int usage() {
  std::cerr << "usage: desk-state settings [--save]\n"
               "       desk-state tabs [--prune LIVE] [--save]\n"
               "       desk-state parse tabs|placement FILE\n"
               "       desk-state project save|show|open OUT ERR EXIT|signal\n"
               "       desk-state write drafts|graph\n"
               "       desk-state shell-join TEXT...\n";
  return 2;
}

std::string stdin_text() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

int fail_line(std::string_view text) {
  std::cerr << text << "\n";
  return 1;
}

// The only argument taken is a single --save; anything else, a repeated --save included, is a
// usage error. The text is printed before the file is written.
int run_settings(const std::vector<std::string>& args) {
  bool save = args.size() == 1 && args[0] == "--save";
  if (!args.empty() && !save) return usage();
  Settings s = load_settings();
  std::cout << settings_file_text(s);
  if (save) save_settings(s);
  return 0;
}

// Turns LIVE into sessions by target. For example, {"local":["a"],"box/main":["b","c"]} gives the
// local target one session and the remote target made of "box" and "main" two. The first bad key
// or list fails the whole text, so a partial result is never used for pruning.
json::Result<LiveSessions> parse_live(std::string_view text) {
  auto v = json::parse<json::Value>(text);
  if (!v) return json::fail(v.error());
  auto* o = std::get_if<json::Object>(&v->v);
  if (!o) return json::fail(json::custom("LIVE is not a JSON object"));
  LiveSessions live;
  for (auto& [k, list] : *o) {
    SavedTarget target = LocalTarget{};
    if (k != "local") {
      // The split is at the first slash, so "a/b/c" becomes "a" and "b/c".
      auto slash = k.find('/');
      if (slash == std::string::npos) return json::fail(json::custom("a machine is \"local\" or \"slug/name\": " + k));
      target = RemoteTarget{k.substr(0, slash), k.substr(slash + 1)};
    }
    std::vector<std::string> sessions;
    if (auto st = text_list_from(list, sessions); !st) return json::fail(st.error());
    // Indexing creates the entry even when the list is empty, so a machine listed with no sessions
    // still differs from one that LIVE does not name.
    live[target].insert(sessions.begin(), sessions.end());
  }
  return live;
}

int run_tabs(const std::vector<std::string>& args) {
  std::optional<std::string> prune;
  bool save = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    // The word after --prune is taken as LIVE whatever it is, so "--prune --save" does not turn
    // saving on. A --prune at the end has no value and falls through to usage; when it is
    // repeated, the last value wins.
    if (args[k] == "--save") save = true;
    else if (args[k] == "--prune" && k + 1 < args.size()) prune = args[++k];
    else return usage();
  }
  auto tabs = load_saved_tabs();
  if (!tabs) return fail_line("no saved tabs");
  // Pruning comes before both printing and saving, so --save stores the pruned tabs. Without
  // --save the file keeps its old contents.
  if (prune) {
    auto live = parse_live(*prune);
    if (!live) return fail_line(live.error().text());
    tabs = prune_saved_tabs(std::move(*tabs), *live);
  }
  // The text is made first, so tabs that have no file form are neither printed nor saved.
  auto text = saved_tabs_file_text(*tabs);
  if (!text) return fail_line("the tabs cannot be written");
  std::cout << *text;
  if (save) save_saved_tabs(*tabs);
  return 0;
}

int run_parse(const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[0] != "tabs" && args[0] != "placement")) return usage();
  // The read is bounded by kMaxStateFile. A missing file gets a message of its own; other read
  // failures print the reason the reader gave.
  auto f = read_file_limited(args[1], kMaxStateFile);
  if (!f.text) return fail_line(args[1] + ": " + (f.missing ? std::string("no such file") : f.reason));
  if (args[0] == "tabs") {
    auto r = parse_saved_tabs(*f.text);
    if (!r) return fail_line(r.error().text());
    std::string out;
    JsonWriter w(out, "");
    (void)saved_tabs_to_json(w, *r);
    std::cout << out << "\n";
    return 0;
  }
  auto r = parse_window_placement(*f.text);
  if (!r) return fail_line(r.error().text());
  std::cout << compact([&](JsonWriter& w) { placement_to_json(w, *r); }) << "\n";
  return 0;
}

// Prints whichever alternative the answer holds as one JSON line. The last branch takes Failed
// with std::get, so a further alternative added to ProjectAnswer would throw there until it gets
// its own branch.
template <class T>
void print_answer(const project::ProjectAnswer<T>& a) {
  if (auto* done = std::get_if<T>(&a)) {
    std::cout << "{\"done\":" << json::to_json(*done) << "}\n";
  } else if (auto* m = std::get_if<project::FoldersMissing>(&a)) {
    std::cout << "{\"missing\":" << json::to_json(m->missing) << "}\n";
  } else {
    std::string t;
    json::write_string(t, std::get<project::Failed>(a).text);
    std::cout << "{\"failed\":" << t << "}\n";
  }
}

// Missing folders and failed answers also return 0: the outcome is in the printed JSON, and a
// nonzero status here means only a bad command line.
int run_project(const std::vector<std::string>& args) {
  if (args.size() != 4) return usage();
  // Stays empty for "signal", which tells the readers that the process left no exit code.
  std::optional<std::int32_t> exit;
  if (args[3] != "signal") {
    std::int32_t n = 0;
    auto r = std::from_chars(args[3].data(), args[3].data() + args[3].size(), n);
    // The whole argument must be a number that fits 32 bits: "12" and "-1" pass, while "12x" stops
    // short of the end and "3000000000" is out of range.
    if (r.ec != std::errc() || r.ptr != args[3].data() + args[3].size()) return usage();
    exit = n;
  }
  if (args[0] == "save") print_answer(project::read_saved_answer(args[1], args[2], exit));
  else if (args[0] == "show") print_answer(project::read_shown_answer(args[1], args[2], exit));
  else if (args[0] == "open") print_answer(project::read_opened_answer(args[1], args[2], exit));
  else return usage();
  return 0;
}

// Standard input is read and parsed before the form's name is looked at, so bad JSON is reported
// first. Output is gathered in one string and printed at the end, so an entry that fails leaves
// standard output empty.
int run_write(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  auto v = json::parse<json::Value>(stdin_text());
  if (!v) return fail_line(v.error().text());
  auto* o = std::get_if<json::Object>(&v->v);
  if (!o) return fail_line("standard input is not a JSON object");
  std::string out;
  JsonWriter w(out);
  if (args[0] == "drafts") {
    std::vector<std::pair<std::string, std::string>> drafts;
    for (auto& [k, e] : *o) {
      std::string text;
      if (auto st = text_from(e, text); !st) return fail_line(k + ": " + st.error().message);
      drafts.emplace_back(k, std::move(text));
    }
    write_compose_drafts(w, drafts);
  } else if (args[0] == "graph") {
    using Nodes = std::vector<std::pair<std::string, std::array<float, 2>>>;
    std::vector<std::pair<std::string, Nodes>> scopes;
    for (auto& [scope, nodes] : *o) {
      auto* no = std::get_if<json::Object>(&nodes.v);
      if (!no) return fail_line(scope + ": not a JSON object");
      Nodes kept;
      for (auto& [node, point] : *no) {
        // The checks run in this order because the array must exist and hold exactly two elements
        // before either is indexed. A point [1.5, 2] fills p with 1.5 and 2.
        auto* a = std::get_if<json::Array>(&point.v);
        std::array<float, 2> p{};
        if (!a || a->size() != 2 || !f32_from((*a)[0], p[0]) || !f32_from((*a)[1], p[1]))
          return fail_line(scope + "/" + node + ": not two numbers");
        kept.emplace_back(node, p);
      }
      // A scope without nodes is kept, with an empty list.
      scopes.emplace_back(scope, std::move(kept));
    }
    write_graph_state(w, scopes);
  } else {
    return usage();
  }
  std::cout << out;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before any command runs, so log lines from loading go to standard error and stay out
  // of the printed result. The line is a view and needs its length passed; the level name is read
  // through %s and so must end in a NUL.
  set_log_sink([](Level lv, std::string_view, std::string_view line) {
    std::fprintf(stderr, "%s %.*s\n", level_name(lv).data(), int(line.size()), line.data());
  });
  if (argc < 2) return usage();
  using ui::test::CommandLine;
  using ui::test::kAnyCount;
  // Each command checks its own arguments, as the usage lists them.
  ui::test::BasicCommandTable<int> commands;
  commands.unknown = [](const CommandLine&) { return usage(); };
  auto add = [&](std::string name, std::string usage, int (*run)(const std::vector<std::string>&)) {
    // The handler captures run by value, as that parameter is gone by the time the table calls it.
    commands.add(std::move(name), std::move(usage), 0, kAnyCount, [run](const CommandLine& l) { return run(l.args()); });
  };
  add("settings", "[--save]", run_settings);
  add("tabs", "[--prune LIVE] [--save]", run_tabs);
  add("parse", "tabs|placement FILE", run_parse);
  add("project", "save|show|open OUT ERR EXIT|signal", run_project);
  add("write", "drafts|graph", run_write);
  // This lambda must stay without captures, since only then does it convert to the function
  // pointer that add takes.
  add("shell-join", "TEXT...", [](const std::vector<std::string>& args) {
    auto r = shell_join(args);
    if (!r) return fail_line(r.error().text);
    std::cout << *r << "\n";
    return 0;
  });
  // The program's own name is skipped, so the first word is the command; the handlers see only the
  // words after it.
  return commands.run(CommandLine(std::vector<std::string>(argv + 1, argv + argc)));
}
