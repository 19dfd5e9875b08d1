#pragma once
// The past conversations of the coding agents that resume by id (Claude Code
// and Codex), read from the session files those agents keep in their own
// folders. Nothing is written: the agents' files are only read.

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/files.hpp"

namespace kelm::history {

// Where the agents keep their files.
struct Env {
  std::string ClaudeDir;
  std::string CodexDir;
};
// CLAUDE_CONFIG_DIR or ~/.claude, CODEX_HOME or ~/.codex.
Env DefaultEnv();

// One past session as listed.
struct Session {
  std::string Agent;  // "claude" or "codex"
  std::string ID;
  std::string Cwd;
  std::string Title;
  std::string TitleFrom;  // "name", "prompt" or ""
  int64_t StartedAt = 0;  // Unix ms; 0 unknown
  int64_t LastActivity = 0;
  int64_t Messages = 0;
  int64_t Prompts = 0;
  bool Gone = false;  // the recorded folder is no longer a folder
};
Json toJSON(const Session& s);

// 8 to 64 letters, digits and hyphens, not starting with a hyphen.
bool ValidID(std::string_view id);
// "claude --resume <id>", "codex resume <id>"; "" for any other agent.
std::string ResumeLine(std::string_view agent, std::string_view id);

namespace internal {
// What has been learned from one session file so far.
struct Parsed {
  int64_t size = 0;
  timespec mod{};
  int64_t off = 0;  // just past the last complete line consumed
  Session s;        // title, title-from and gone are left to each listing
  std::string custom, generated, prompt;
  bool skip = false;  // a session Codex made for itself
};
}  // namespace internal

// Lists past sessions with a cache of parsed files: an unchanged file is not
// read again and a grown one only from where the last read stopped.
class Lister {
 public:
  explicit Lister(Env env) : env_(std::move(env)) {}
  // Newest first. agent: "" (both), "claude" or "codex"; cwd: "" or an
  // absolute folder; limit 0 or less means 50.
  std::vector<Session> List(const std::string& agent, const std::string& cwd, int limit);
  // The listed session of that agent with that id.
  std::optional<Session> Find(const std::string& agent, const std::string& id);
  // Cached files, for tests of the pruning.
  std::size_t cached();

 private:
  struct File;
  internal::Parsed* read(const File& f);
  Env env_;
  std::mutex mu_;
  std::map<std::string, internal::Parsed> cache_;
};

namespace internal {
// Line decoders, each adding what one complete line (without its line end) says.
void claudeLine(Parsed& p, std::string_view line);
void codexLine(Parsed& p, std::string_view line);
// Text an agent or its harness put in the user's place.
bool harnessTurn(std::string_view text);
// The first non-empty line with white space collapsed, at most 120 characters.
std::string titleLine(std::string_view text);
// A folder as Claude Code names its project folder.
std::string encodeProject(std::string_view path);
bool sameDir(std::string_view a, std::string_view b);
// Lines longer than this are consumed without being decoded.
inline constexpr std::size_t kMaxLine = 64u << 20;
}  // namespace internal

}  // namespace kelm::history
