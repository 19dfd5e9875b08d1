#pragma once
// What a restored pane does about the program that ran in it: resume a coding
// agent's conversation, only type its resume line, mention another program,
// or nothing; where the agents keep their conversations; the resume lines
// with the options of the agent's command line carried over; and the start
// command of a restored pane with its dimmed notes.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/restore/snapshot.hpp"

namespace kelm::restore {

using RecordTest = std::function<bool(const Agent&)>;

// The options of a restore.
struct ApplyOptions {
  bool Resume = false;    // enter the resume lines of agents on record here
  RecordTest HasRecord;   // absent: restore::HasRecord
  std::optional<std::chrono::system_clock::time_point> Stopped;  // shown in each pane's note
  std::chrono::system_clock::time_point Now{};                   // zero: the clock
  std::map<std::string, Agent> Keys;                             // pane key → conversation
  std::string Home;                                              // empty: the user's home
  bool DryRun = false;
  std::function<void(const std::string&)> Log;                   // what was left undone and why; absent: unsaid
};

struct Decision {
  std::string Action;  // "run", "type", "command" or ""
  std::string Line;
  std::string Reason;
  bool NoRecord = false;
  std::vector<std::string> LeftOut;
};

struct Counts {
  int Resumes = 0, Typed = 0, NoRecord = 0, Commands = 0;
  void add(const Decision& d);
  bool operator==(const Counts&) const = default;
};

Decision Decide(const Pane& pane, const ApplyOptions& options);
// Over the named sessions; all of them when sessions is null.
Counts CountPanes(const Snapshot& snap, const std::set<std::string>* sessions, const ApplyOptions& options);

// Whether a conversation id may name a file or stand on a command line.
bool validConversationID(std::string_view id);
std::string ClaudeDir();
std::string CodexDir();
// The newest non-empty record of the agent's conversation here, or "".
std::string RecordPath(const Agent& agent);
bool HasRecord(const Agent& agent);

// The bare resume line of a kind; "" for kinds without one.
std::string ResumeLine(std::string_view kind, std::string_view id);

struct Resumed {
  std::string line;
  std::vector<std::string> leftOut;
};
// The resume line with the carried options; an id that is not valid counts
// as none, so it never reaches a prompt.
Resumed resumeWith(const std::optional<Agent>& agent, std::string_view args);
struct Carried {
  std::vector<std::string> kept;
  std::vector<std::string> leftOut;
};
Carried resumeOptions(std::string_view kind, std::string_view args);

// The text in single quotes for the shell.
std::string shq(std::string_view s);

struct StartDir {
  std::string folder;
  std::string note;  // set when the old folder is gone
};
StartDir dir(const std::string& folder, const std::string& home);
// The shell command line a restored pane starts with.
std::string paneCommand(const std::string& note, const Pane& pane, const ApplyOptions& options);

namespace internal {
// HH:MM in local time.
std::string clockText(std::chrono::system_clock::time_point t);
std::string userHome();
}  // namespace internal

}  // namespace kelm::restore
