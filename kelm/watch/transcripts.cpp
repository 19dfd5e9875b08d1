// What the chat service asks of the watch engine: where a pane's
// conversation is recorded and who owns it now, whether the agent is asking
// or working, and which pane shows a background session.
#include "kelm/watch/transcripts.hpp"

#include <cstring>

#include "kelm/restore/env.hpp"
#include "kelm/watch/watcher.hpp"

namespace kelm::watch {

namespace {

std::chrono::system_clock::time_point timeOf(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// One code point at s[i]; its length in bytes.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length: 0xE2 >> 4 is 14, so three bytes. Any other byte from
  // 0x80 up counts as one code point of length 1, so a caller stepping by len always moves on.
  len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the string is taken as a single byte, which keeps the loop
  // below inside s.
  if (i + len > s.size()) len = 1;
  if (len == 1) return c;
  // The mask drops the length bits of the lead byte. E2 9C B3 has len 3 and mask 0x0F: 2, then
  // 0x9C, then 0x2733.
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return v;
}

bool letterOrDigit(char32_t c) {
  if (c < 0x80) return std::isalnum(int(c)) != 0;
  // Past ASCII: letters of the scripts, not the symbol and dingbat blocks a
  // status glyph comes from.
  if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0xE000 && c <= 0xF8FF)) return false;
  // 0x80 to 0xBF, such as a no-break space or a middle dot, count as no letters either.
  return c >= 0xC0;
}

bool space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x3000; }

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Strips one leading status glyph and the space after it, so that a title can be compared with a
// plain name: "✳ Fix build" gives "Fix build". Only a single glyph directly followed by a space
// goes; "A plan" keeps its first letter.
std::string titleText(std::string_view title) {
  std::string t = trim(title);
  std::size_t l0 = 0, l1 = 0, n = 0;
  for (std::size_t i = 0; i < t.size(); ++n) {
    std::size_t len;
    decode(t, i, len);
    i += len;
  }
  // n counts code points, not bytes. Below three there is no glyph, space and text to tell apart,
  // and from three on both decodes below start inside t.
  if (n < 3) return t;
  char32_t first = decode(t, 0, l0);
  char32_t second = decode(t, l0, l1);
  if (!letterOrDigit(first) && space(second)) t = trim(std::string_view(t).substr(l0 + l1));
  return t;
}

void Transcripts::note(paneState& ps, const std::string& prevID, int64_t now, const std::string& event,
                       const Json& data) {
  auto text = [&](const char* k) {
    auto it = data.find(k);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string path = text("transcript_path"), cwd = text("cwd");
  // ps.resumeID must already hold the new session here, as prevID is compared with it. A first ID
  // after an empty one keeps the transcript; a real change drops the old path even if this hook
  // names no new one.
  if (event == "SessionStart" || (!prevID.empty() && prevID != ps.resumeID)) {
    ps.chat.transcript.clear();
    ps.chat.since = now;
  }
  if (ps.chat.since == 0) ps.chat.since = now;
  if (!path.empty()) ps.chat.transcript = path;
  if (!cwd.empty()) ps.chat.cwd = cwd;
  if (!ps.resumeID.empty()) {
    // Bounds the map by starting over. Until a session's next hook enters it again, owner()
    // answers "" for it.
    if (owners_.size() > 4096) owners_.clear();
    // The last pane to name a session wins. Entries are not removed when a pane closes or changes
    // session, so a reader has to check them against the pane table.
    owners_[ps.pub.agent + ":" + ps.resumeID] = ps.pub.id;
  }
}

std::string Transcripts::owner(const std::string& agent, const std::string& session) const {
  auto it = owners_.find(agent + ":" + session);
  return it == owners_.end() ? "" : it->second;
}

// Copies the pane's fields under the lock, asks claude_ without it when the hooks gave neither
// session nor path, then locks again to look for a newer owner. The second value is false for an
// unknown pane, one without an agent, or agent "other".
std::pair<TranscriptInfo, bool> Watcher::Transcript(const std::string& pane) {
  TranscriptInfo t;
  std::string tty;
  {
    std::lock_guard lk(mu_);
    auto it = panes_.find(pane);
    if (it == panes_.end() || it->second.pub.agent.empty() || it->second.pub.agent == "other") return {{}, false};
    const auto& ps = it->second;
    t.Agent = ps.pub.agent;
    t.SessionID = ps.resumeID;
    t.Path = ps.chat.transcript;
    t.Cwd = ps.chat.cwd;
    t.Since = timeOf(ps.chat.since);
    t.Submitted = timeOf(ps.chat.submitAt);
    t.Stopped = timeOf(ps.turn.stoppedAt);
    t.ClaudeDirs = hooks_->claudeDirs();
    tty = ps.tty;
  }
  // Either a session or a path from the hooks is enough to skip this lookup.
  if (t.Agent == "claude" && t.SessionID.empty() && t.Path.empty()) {
    auto [sid, cwd] = claude_.of(tty, t.ClaudeDirs);
    if (!sid.empty()) {
      t.SessionID = sid;
      if (t.Cwd.empty()) t.Cwd = cwd;
    }
  }
  if (!t.SessionID.empty()) {
    std::lock_guard lk(mu_);
    // The pane table may have changed while the lock was free, and the owner entry may be stale.
    // MovedTo is set only if the other pane still exists and has the same agent and session.
    if (std::string o = transcripts_.owner(t.Agent, t.SessionID); !o.empty() && o != pane) {
      auto other = panes_.find(o);
      if (other != panes_.end() && other->second.pub.agent == t.Agent && other->second.resumeID == t.SessionID)
        t.MovedTo = o;
    }
  }
  return {std::move(t), true};
}

bool Watcher::ChatPending(const std::string& pane) {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return false;
  const auto& ps = it->second;
  if (prompts_->open(ps)) return true;
  return ps.pub.state == "waiting";
}

bool Watcher::Working(const std::string& pane) {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  return it != panes_.end() && it->second.pub.state == "working";
}

// An unknown pane and one with no prompt submitted both give the clock's epoch.
std::chrono::system_clock::time_point Watcher::Submitted(const std::string& pane) {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end() || it->second.chat.submitAt == 0) return {};
  return timeOf(it->second.chat.submitAt);
}

// Names the environment variable as the cause if a process on the pane's terminal has it set to a
// non-empty value. The tty is copied first so that the processes are looked through without the
// lock.
std::string Watcher::NotRecordingCause(const std::string& pane) {
  std::string tty;
  {
    std::lock_guard lk(mu_);
    auto it = panes_.find(pane);
    if (it == panes_.end()) return "";
    tty = it->second.tty;
  }
  if (tty.empty()) return "";
  for (const auto& p : claude_.procs(tty))
    if (!restore::envOf(p.PID, "CLAUDE_CODE_CHILD_SESSION").empty()) return "CLAUDE_CODE_CHILD_SESSION";
  return "";
}

std::string BackgroundNames::of(const std::string& sessionID, const std::vector<std::string>& dirs, int64_t now) {
  {
    std::lock_guard lk(mu_);
    // An empty name is served from here too, so a session without a job file is not searched for
    // on every call. A result read at 5000 is used up to 14999 and read anew from 15000.
    if (auto it = names_.find(sessionID); it != names_.end() && now - it->second.at < 10000) return it->second.name;
  }
  std::string name;
  for (const auto& d : dirs) {
    // The job folder is named by the first 8 characters of the session ID.
    auto text = readLimited(d + "/jobs/" + sessionID.substr(0, 8) + "/state.json", 4 << 20, true);
    if (!text) continue;
    auto j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto sid = j.find("sessionId");
    // Two sessions can share those 8 characters, so the file counts only if it holds the full ID.
    if (sid == j.end() || !sid->is_string() || sid->get<std::string>() != sessionID) continue;
    if (auto n = j.find("name"); n != j.end() && n->is_string()) name = trim(n->get<std::string>());
    // The first folder with a non-empty name wins, so the order of dirs matters.
    if (!name.empty()) break;
  }
  std::lock_guard lk(mu_);
  if (names_.size() > 256) names_.clear();
  names_[sessionID] = entry{name, now};
  return name;
}

std::string Watcher::bgPane(const std::string& sessionID, const std::string& configDir) {
  // The ID becomes part of a file path, so separators and dots are refused, and it must fill the
  // 8-character folder name.
  if (sessionID.size() <= 7 || sessionID.find_first_of("/\\.") != std::string::npos) return "";
  std::vector<std::string> dirs;
  // Put first so that the session's own folder is preferred to those the hooks know.
  if (!configDir.empty()) dirs.push_back(configDir);
  {
    std::lock_guard lk(mu_);
    for (auto& d : hooks_->claudeDirs()) dirs.push_back(std::move(d));
  }
  // Called between the two locks, since it may read files.
  std::string name = bgNames_.of(sessionID, dirs, ms());
  if (name.empty()) return "";
  std::lock_guard lk(mu_);
  std::string found;
  for (const auto& [id, ps] : panes_) {
    if (ps.pub.agent != "claude" || titleText(ps.pub.title) != name) continue;
    // Two panes with the same title cannot be told apart, so neither is returned.
    if (!found.empty()) return "";
    found = id;
  }
  return found;
}

std::pair<std::string, std::string> Watcher::claudeSession(const std::string& tty, std::vector<std::string> dirs) {
  return claude_.of(tty, std::move(dirs));
}

}  // namespace kelm::watch
