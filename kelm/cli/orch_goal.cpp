// kelm goal: a standing goal for one Claude Code pane, kept in a file under
// the kelm home that the pane's @kelm-goal names; kelm's Stop hook keeps the
// pane's turns going while it has one. Works on tmux and files alone.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/home/home.hpp"
#include "kelm/hookclient/hookclient.hpp"
#include "kelm/orch/runs.hpp"
#include "kelm/cli/tooling.hpp"

namespace kelm::cli {
namespace {

// Stores a pane's goal as a file in the goals folder and points the pane's @kelm-goal option at
// it. goalCommand sorts flags from words, settles on a pane and checks that it is alive, then
// shows, sets or clears the goal. The option's value is read once, before any change, because set
// and clear need the old path to remove the old file. Setting goes in a strict order: write the
// new file, point the option at it, then remove the old one.
std::string goalsDir() { return home::Dir() + "/goals"; }

// @kelm-goal is a pane option any program in the session can set: only a
// regular file of our own naming (digits, then .md) in the goals folder is
// ever removed.
bool ownGoalFile(const std::string& path) {
  namespace fs = std::filesystem;
  // The comparison is on the path as written, so a path that climbs out of the folder with ".."
  // has a different parent and is refused.
  fs::path p(path);
  if (p.parent_path() != fs::path(goalsDir())) return false;
  std::string name = p.filename().string();
  // Four characters is the shortest valid name, one digit and the ending: "7.md" passes, ".md"
  // does not.
  if (name.size() < 4 || !name.ends_with(".md")) return false;
  for (std::size_t i = 0; i + 3 < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  // lstat looks at the entry itself, so a symbolic link with a fitting name is not a regular file
  // here and stays.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty path, meaning that the pane had no goal, does nothing; so does a path that ownGoalFile
// refuses.
void removeGoal(const std::string& path) {
  if (!path.empty() && ownGoalFile(path)) std::filesystem::remove(path);
}

int failed(const std::string& msg) {
  std::fprintf(stderr, "kelm goal: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int goalCommand(const Args& args) {
  std::string pane, file;
  bool fileGiven = false;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A flag without a value after it falls through to the words, as does anything else that is
    // not recognised.
    if (args[i] == "--pane" && i + 1 < args.size()) pane = args[++i];
    else if (args[i] == "--file" && i + 1 < args.size()) {
      file = args[++i];
      // Kept apart from the path, so that --file with an empty name still counts as given and
      // fails on reading instead of falling back to the words.
      fileGiven = true;
    } else {
      words.push_back(args[i]);
    }
  }
  const char* tmux = std::getenv("TMUX");
  if (pane.empty())
    if (const char* p = std::getenv("TMUX_PANE")) pane = p;
  // TMUX is required even with --pane, since the pane is looked up on the server this command runs
  // under.
  if (!tmux || !*tmux || pane.empty()) {
    std::fprintf(stderr, "kelm goal: run this inside a tmux pane (or --pane %%N from one on the same server)\n");
    return 1;
  }
  if (!paneAlive(pane)) return failed("no pane " + pane + " on this tmux server");
  std::string current = paneOpt(pane, "@kelm-goal");

  if (words.empty()) {
    std::string goal = hookclient::ReadGoal(current);
    if (!goal.empty())
      std::printf("  %s's goal (%s):\n\n%s\n", pane.c_str(), current.c_str(), goal.c_str());
    else
      std::printf("  %.*s%s has no goal%.*s\n", int(kDim.size()), kDim.data(), pane.c_str(), int(kReset.size()),
                  kReset.data());
    return 0;
  }
  if (words[0] == "set") {
    std::string text;
    if (fileGiven) {
      auto r = read_file(file);
      if (!r) return failed(r.error().message());
      text = std::string(trim(*r));
    } else {
      // Starts after "set": the words set, fix, tests become "fix tests".
      for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? " " : "") + words[i];
      text = std::string(trim(text));
    }
    if (text.empty()) {
      std::fprintf(stderr, "usage: kelm goal set <text…> | --file <f>\n");
      return 2;
    }
    if (auto d = orch::makePrivateDir(goalsDir()); !d) return failed(d.error().message());
    // The nanosecond count makes a name of digits alone, the form ownGoalFile demands before it
    // lets a later set or clear remove the file.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string path = goalsDir() + "/" + std::to_string(ns.count()) + ".md";
    // Written before the option changes, so the pane is not pointed at a file that is still
    // missing. Mode 0600 keeps the goal readable by its owner.
    if (auto w = write_file_atomic(path, text + "\n", 0600); !w) return failed(w.error().message());
    if (auto s = setPaneOpts(pane, {"@kelm-goal", path}); !s) return failed(s.error().message());
    // Comes last: if writing the file or setting the option fails, the function has already
    // returned and the previous goal is still in place.
    if (current != path) removeGoal(current);
    bool guard = usageGuardOn();
    std::string note = guard ? " (the usage guard is on)" : " (the usage guard is off: kelm usage guard on)";
    std::printf("  %s has a goal: its turns go on until kelm goal clear%.*s%s%.*s\n", pane.c_str(), int(kDim.size()),
                kDim.data(), note.c_str(), int(kReset.size()), kReset.data());
    return 0;
  }
  if (words[0] == "clear") {
    (void)tx({"set-option", "-pu", "-t", pane, "@kelm-goal"});
    // Uses the path read at the start, as the option that held it has been unset by now.
    removeGoal(current);
    std::printf("  %s has no goal\n", pane.c_str());
    return 0;
  }
  std::fputs(commandHelp("goal").c_str(), stderr);
  return 2;
}

}  // namespace kelm::cli
