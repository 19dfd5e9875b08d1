#pragma once
// What the chat service reads of the panes: each pane's transcript as its
// hooks name it, and which pane's hooks last named each agent session, so
// a conversation that moved to another pane is followed there.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::watch {

struct paneState;

// What the chat service reads of a pane: its transcript and folder, since
// when the transcript is the one it writes, and when a prompt was last
// submitted.
struct PaneChat {
  std::string transcript, cwd;
  int64_t since = 0;
  int64_t submitAt = 0;
};

class Transcripts {
 public:
  // With the pane table's lock held: what a hook of the pane's main agent
  // tells of its transcript (prevID: the session the pane had before it).
  void note(paneState& ps, const std::string& prevID, int64_t now, const std::string& event, const Json& data);
  // The pane whose hooks last named the agent's session; "" when none.
  std::string owner(const std::string& agent, const std::string& session) const;

 private:
  std::map<std::string, std::string> owners_;
};

// The names Claude Code gave its background sessions, as their job files
// under its folders say; what was read is kept for 10 s, a name or none.
class BackgroundNames {
 public:
  // The session's name, "" when none; the files are read without the lock.
  std::string of(const std::string& sessionID, const std::vector<std::string>& dirs, int64_t now);

 private:
  struct entry {
    std::string name;
    int64_t at = 0;
  };
  std::mutex mu_;
  std::map<std::string, entry> names_;
};

}  // namespace kelm::watch
