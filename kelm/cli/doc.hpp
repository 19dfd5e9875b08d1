#pragma once
// kelm doc: the documents store from the shell. Sending goes to the running
// agent, or into the outbox it takes in once it runs; listing and arranging
// go through the agent; moving the store into the notes vault works on the
// files themselves, while no agent holds them open.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/cli/words.hpp"
#include "kelm/docs/meta.hpp"
#include "kelm/docs/migrate.hpp"
#include "kelm/docs/view.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

// The whole argument list, "doc" included.
int docCommand(const Args& all);

// Writes the line (its two leading spaces included) and a line end to
// standard error and ends the process with status 1.
[[noreturn]] void docFail(const std::string& line);

// The pane this command runs in: TMUX_PANE, behind PSMUX_SESSION and ":" in
// a psmux pane; empty outside a multiplexer pane.
std::string docPane();

// kelm doc ls|list [folder] [--tree] [--by where|run|date] [--here] [--json].
int docList(const Args& words, bool tree, const std::string& by, bool json, bool here);
// The folder tree of ls --tree: folders in the list's order, then the
// documents of each folder.
std::string docTree(const std::vector<Json>& docs, const std::vector<std::string>& folders, const std::string& root);
// A tree worked out from the documents (ls --by).
std::string docView(const docs::Node& node, const std::vector<Json>& docs);
// Every document's folder and each of its parents, once each, in byte order.
std::vector<std::string> foldersOf(const std::vector<Json>& docs);
// kelm doc cat <doc>.
int docCat(const Args& words);
// kelm doc mv|move <doc> <folder> [--title T].
int docMove(const Args& words, const std::optional<std::string>& title);
// kelm doc rm <doc>... [--json]: every reference resolved before any removal.
int docRemove(const Args& words, bool json);
// kelm doc mkdir <folder> | mvdir <from> <to> | rmdir <folder>.
int docFolder(const std::string& verb, const Args& words);
// kelm doc migrate [--undo] [--json].
int docMigrate(bool undo, bool json);
// What a migration did, in the lines the person reads.
std::string migrateSummary(const std::string& flat, const std::string& vault, const docs::MigrateReport& report,
                           const docs::MigrateReport& relayout);

// Where the documents of this pane go: kelm doc here --json answers it.
struct DocPlace {
  std::string session;
  int64_t window = 0;
  std::string windowName;
  int64_t pane = 0;
  std::string paneId, agent, kelmKey, vault, vaultFolder;
  bool migrated = false;
  int64_t count = 0;
};
Json ToJSON(const DocPlace& p);

// The place filled as far as it got, the running agent (when one was
// found), the documents already in the pane's vault folder, and the step
// that failed.
struct DocHere {
  DocPlace place;
  std::optional<state::Agent> agent;
  std::vector<Json> docs;
  std::optional<std::string> error;
};
DocHere docHerePlace();
// kelm doc here [--json].
int docHere(bool json);

}  // namespace kelm::cli
