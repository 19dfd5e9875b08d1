#pragma once
// Project files: one orchestration run as a zip archive with the .varlith
// extension (its record, events, handed documents, task files, summaries,
// the tree of its agents and references to their conversations, and on
// request the conversations themselves), read back and checked, and opened
// again on this or another machine with a tmux window per agent.
//
// A project file comes from someone else: nothing it names becomes a path
// here except through the checks of Read, under, place and install.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/orch/events.hpp"
#include "kelm/orch/runs.hpp"

namespace kelm::project {

using Ctx = mux::Ctx;
// Runs one tmux command: its standard output, or the failure. Null: no tmux.
using Tmux = std::function<Result<std::string>(const Ctx&, const std::vector<std::string>&)>;

inline constexpr std::string_view kFormat = "varlith-project";
inline constexpr int kVersion = 1;
inline constexpr std::string_view kWarning =
    "This project file holds the agents' full conversations: every file they read, command they ran and answer "
    "they gave, with code, paths and anything else in them. Share it as you would the code itself.";

// --- records --------------------------------------------------------------

struct Manifest {
  std::string format;
  int64_t version = 0;
  std::string run, label, objective, saved, host, kelm;
  bool conversations = false;
  std::string warning;
};

struct Member {
  std::string name, role, agent, key, parent, parentKey, about, session, window, dir, conv, machine;
  bool live = false;
  bool done = false;
  std::string summary;
};

struct Ref {
  std::string name, agent, conv;
  bool found = false;
  bool included = false;
  std::string path, rel;
  int64_t bytes = 0;
};

struct Tree {
  std::string run, label, session;
  std::vector<Member> members;
};

struct Saved {
  std::string file, run, label;
  int64_t bytes = 0;
  bool archived = false;
  bool conversations = false;
  std::string warning;
  std::vector<Member> members;
  std::vector<Ref> refs;
};

struct MissingDir {
  std::string dir;
  std::vector<std::string> members;
};

struct OpenedMember {
  std::string name, role, agent, parent, conversation, conv, pane, session, window, dir, context, why;
};

struct Opened {
  std::string run, label, record;
  std::vector<OpenedMember> members;
  std::vector<std::string> installed;
};

// In the files' own key order, empty values left out where they may be.
Json ToJSON(const Manifest& m);
Json ToJSON(const Member& m);
Json ToJSON(const Ref& r);
Json ToJSON(const Tree& t);
Json ToJSON(const MissingDir& d);
Json ToJSON(const OpenedMember& m);
// With the optional keys left out (the commands add what they always show).
Json ToJSON(const Saved& s);
Json ToJSON(const Opened& o);
Result<Manifest> ManifestFromJSON(const Json& j);
Result<Member> MemberFromJSON(const Json& j);
Result<Ref> RefFromJSON(const Json& j);
Result<Tree> TreeFromJSON(const Json& j);

// --- saving ---------------------------------------------------------------

// The first non-blank line of the objective, at most 80 characters; else the run id.
std::string Label(const orch::Run& run);
// The label made safe as a file name, with ".varlith".
std::string FileName(const orch::Run& run);
// The run from the live runs, or from the archive (then archived is true).
struct Loaded {
  orch::Run run;
  bool archived = false;
};
Result<Loaded> LoadRun(const std::string& id);
// Every agent of the run as the record and the live panes show it now.
std::vector<Member> Members(const Ctx& ctx, const orch::Run& run, const Tmux& tmux);
// Writes the project file through a temporary sibling renamed into place;
// a zero time means now.
Result<Saved> Save(const Ctx& ctx, const orch::Run& run, bool archived, const std::string& path,
                   bool withConversations, const Tmux& tmux, const std::string& host, const std::string& version,
                   std::chrono::system_clock::time_point saved = {});

// --- reading --------------------------------------------------------------

namespace internal {
class ZipReader;
}

// The missing folders, sorted by folder.
struct MissingError {
  std::vector<MissingDir> Dirs;
  std::string Error() const;
};

// A path with duplicate separators, "." and ".." steps resolved lexically
// and no trailing separator.
std::string CleanPath(std::string_view p);

// Saved folder → folder here, both cleaned.
using FolderMap = std::map<std::string, std::string>;
struct Planned {
  std::map<std::string, std::string> dirs;  // member name → folder here
  std::vector<MissingDir> missing;
};

// An opened project file; entries are read from it on demand until Close.
class Project {
 public:
  ~Project();
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  Manifest manifest;
  Tree tree;
  std::vector<Ref> refs;
  orch::Run run;

  void Close();
  Planned Plan(const FolderMap& map) const;
  bool HasConversation(const Member& m) const;

  // Whether the file has the entry, and its whole content (at most limit bytes).
  bool has(const std::string& name) const;
  Result<std::string> bytes(const std::string& name, int64_t limit) const;
  // The plain names directly below the folder prefix, in byte order.
  std::vector<std::string> under(const std::string& prefix) const;
  // The entry's declared size; -1 when it declares none or is not there.
  int64_t size(const std::string& name) const;
  // Streams the entry into the open file, at most limit bytes when not negative.
  Result<> copyTo(const std::string& name, int fd, int64_t limit) const;
  // The ordinal of an entry in the archive (for reading several in order).
  int ordinal(const std::string& name) const;

 private:
  friend Result<std::unique_ptr<Project>> Read(const std::string& path, int64_t ceiling);
  Project() = default;
  std::unique_ptr<internal::ZipReader> zip_;
  std::string path_;
};

// The file's entries may unpack to at most 100 times its size and at most
// ceiling bytes together; past that it is refused before anything is read.
Result<std::unique_ptr<Project>> Read(const std::string& path);
Result<std::unique_ptr<Project>> Read(const std::string& path, int64_t ceiling);

// --- opening --------------------------------------------------------------

// Asked for a saved folder and its members: the folder here, or "" to stop.
using Asker = std::function<std::string(const std::string& dir, const std::vector<std::string>& members)>;

struct OpenOptions {
  Tmux tmux;
  FolderMap map;
  Asker ask;          // absent: nobody can be asked
  std::string shell;  // the command new windows run; empty: tmux's default
  std::string name;   // how the context notes name the project; empty: its label
};

// A failure of Open; missing is set when folders are not here (nothing was changed then).
struct OpenError {
  std::string message;
  std::optional<MissingError> missing;
};

std::expected<Opened, OpenError> Open(const Ctx& ctx, Project& p, const OpenOptions& o);

// The folder of a run's context notes.
std::string ContextDir(const std::string& run);

namespace internal {
std::string summaryOf(const orch::Run& run, const Member& m);
std::string storeRel(const std::string& agent, const std::string& record);
std::string recordDir(const std::string& record);
std::string mapDir(const FolderMap& map, const std::string& path);
std::string contextText(const orch::Run& run, const Manifest& manifest, const Tree& tree,
                        const std::vector<orch::Event>& events, const std::string& name, const Member& m);
Result<std::string> writeContext(const orch::Run& run, const Manifest& manifest, const Tree& tree,
                                 const std::vector<orch::Event>& events, const std::string& name, const Member& m);
std::string lastSummary(const orch::Run& run, const std::string& worker);
std::vector<std::string> docsOf(const orch::Run& run, const std::vector<orch::Event>& events, const Member& m);
// A text as the shell reads it literally.
std::string shellWord(const std::string& s);
}  // namespace internal

}  // namespace kelm::project
