/*
 * Handles one hook call of a coding agent: it reads the payload, prints a decision if one is due,
 * then posts a reduced form of the event to the local agent. Run drives these steps in that order,
 * so the answer is flushed before any wait on the network. Everything that keeps an event from
 * being delivered ends as a status outside 200 to 299, and the event then goes to the spool, or to
 * the drop log if it is a tool event. A small note of the last outcome is kept per agent,
 * rewritten only when it says something new or has grown old.
 */
#include "kelm/hookclient/hookclient.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/jsontext.hpp"
#include "kelm/base/utf8.hpp"

namespace kelm::hookclient {

namespace {

constexpr std::size_t kInputLimit = 64u << 20;  // far beyond any real event, so a large Write is still judged
// Covers the whole exchange, from connecting to reading the status, not each step.
constexpr int kBudgetMs = 300;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string kelmHome() {
  if (auto h = env("VARLITH_HOME"); !h.empty()) return h;
  if (auto h = env("HOME"); !h.empty()) return h + "/.varlith";
  return ".varlith";
}

// Cuts at n bytes without splitting a character, marking the cut with "…".
std::string cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // The mark comes on top of the limit, so the result can be up to n + 3 bytes long.
  return std::string(s.substr(0, n)) + "\xE2\x80\xA6";
}

// Values that are not strings pass through whole, whatever their size.
Json cutValue(const Json& v, std::size_t n) { return v.is_string() ? Json(cut(v.get_ref<const std::string&>(), n)) : v; }

bool among(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set)
    if (s == x) return true;
  return false;
}

// Deeply nested input is no hook payload; refusing it keeps the recursive
// writers below on a bounded stack.
constexpr int kDepthLimit = 1000;

// The depth is checked on the raw text, before the parser builds anything. Parsing runs without
// exceptions and marks bad input as discarded. Valid JSON that is not an object, such as [], is
// refused too.
std::optional<Json> parseObject(std::string_view payload) {
  if (json_deeper_than(payload, kDepthLimit)) return std::nullopt;
  Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Accepts only absolute paths of at most 4096 bytes with no NUL inside. A path that fails is left
// out of the reduced event instead of being cut, as a shortened path would name another file.
bool goodPath(const Json& v, bool jsonl) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 4096 || s[0] != '/' || s.find('\0') != std::string::npos) return false;
  return !jsonl || s.ends_with(".jsonl");
}

// Turns each run of blanks into one space and leaves none at either end. The space is held back
// until the next character arrives: "  a \n b " gives "a b".
std::string squeeze(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The first key in the list that yields text wins, so the order sets the preference; an empty
// value falls through to the next. A command given as an array is joined: ["git", "status"]
// becomes "git status".
std::string summaryOf(const Json& input) {
  for (const char* key : {"command", "file_path", "plan", "url", "pattern", "description"}) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return cut(it->get_ref<const std::string&>(), 4000);
    if (it->is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& x : *it) {
        if (!x.is_string()) continue;
        joined += (first ? "" : " ") + x.get<std::string>();
        first = false;
      }
      if (!joined.empty()) return cut(joined, 4000);
    }
  }
  return "";
}

// Builds the event from a fixed list of fields plus a few derived ones, so anything not named here
// stays behind. data is set even if no field matched, which is how Run tells a readable payload
// from an unreadable one.
Reduced reduceParsed(std::string_view agent, const Json& p) {
  static const char* const plain[] = {
      "hook_event_name", "session_id", "notification_type", "message", "title", "tool_name", "agent_id",
      "agent_type", "teammate_name", "team_name", "task_subject", "task_id", "stop_hook_active", "source",
      "reason", "permission_mode", "prompt_id", "error", "error_type", "tool_use_id", "type", "turn-id",
      "thread-id", "last-assistant-message"};
  Json d = Json::object();
  for (const char* key : plain)
    if (auto it = p.find(key); it != p.end()) d[key] = cutValue(*it, 500);
  if (auto it = p.find("transcript_path"); it != p.end() && goodPath(*it, true)) d["transcript_path"] = *it;
  if (auto it = p.find("cwd"); it != p.end() && goodPath(*it, false)) d["cwd"] = *it;
  auto tool = p.find("tool_name");
  bool agentTool = tool != p.end() && tool->is_string() && among(tool->get_ref<const std::string&>(), {"Agent", "Task"});
  auto inputIt = p.find("tool_input");
  std::optional<Json> input;
  if (inputIt != p.end()) input = *inputIt;
  if (agentTool && input && input->is_object()) {
    // Must happen before the input is written out as text below, or the whole prompt would be sent
    // along. input is a copy, so the payload used for the decisions keeps it.
    input->erase("prompt");
    if (auto it = input->find("description"); it != input->end() && it->is_string()) {
      std::string desc = squeeze(it->get_ref<const std::string&>());
      // Counts characters, not bytes: 81 or more become the first 79 plus the mark, 80 in all.
      if (utf8_length(desc) > 80) desc = desc.substr(0, utf8_prefix(desc, 79)) + "\xE2\x80\xA6";
      d["agent_desc"] = desc;
    }
    if (auto it = input->find("subagent_type"); it != input->end() && it->is_string()) d["agent_subtype"] = cutValue(*it, 100);
    if (auto it = input->find("name"); it != input->end() && it->is_string()) d["agent_name"] = cutValue(*it, 100);
    if (auto r = p.find("tool_response"); r != p.end() && r->is_object())
      if (auto it = r->find("agentId"); it != r->end() && it->is_string()) d["agent_ref"] = cutValue(*it, 200);
  }
  if (input) {
    // Stored as text and cut at 4000 bytes, so a long input may no longer parse as JSON. The
    // summary is therefore taken from the object and not from this string.
    d["tool_input"] = cut(trim(compact(*input, false)), 4000);
    if (input->is_object())
      if (auto s = summaryOf(*input); !s.empty()) d["tool_summary"] = s;
  }
  // Only the fact is recorded; the prompt's text does not go into the event.
  if (auto it = p.find("prompt"); it != p.end() && it->is_string())
    if (trim(it->get_ref<const std::string&>()).starts_with("<task-notification>")) d["task_notification"] = true;
  Reduced r;
  if (auto it = p.find("hook_event_name"); it != p.end() && it->is_string()) r.event = it->get<std::string>();
  // Codex payloads may name their event under type instead.
  if (agent == "codex" && r.event.empty())
    if (auto it = p.find("type"); it != p.end() && it->is_string()) r.event = it->get<std::string>();
  r.data = std::move(d);
  return r;
}

// A read error ends the input just as its end does. What was read so far is returned, and if it is
// incomplete it fails to parse later.
std::string readAll(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() < limit) {
    // Asking for no more than what is left keeps the total from passing the limit.
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), std::size_t(n));
  }
  return out;
}

int64_t nowMs() { return unix_millis(); }

}  // namespace

// Json keeps keys in the order they were added, so sorting makes equal content print equally.
// Arrays keep their order, since there it carries meaning.
Json sortedKeys(const Json& j) {
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& x : j) out.push_back(sortedKeys(x));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sortedKeys(j.at(k));
  return out;
}

std::string compact(const Json& j, bool escapeHTML) {
  // Invalid UTF-8 is replaced, because the default handler would throw on it.
  std::string s = sortedKeys(j).dump(-1, ' ', false, Json::error_handler_t::replace);
  return escapeHTML ? escape_markup(s) : s;
}

Reduced Reduce(std::string_view agent, std::string_view payload) {
  auto p = parseObject(payload);
  if (!p) return {};
  return reduceParsed(agent, *p);
}

// Sends one request over loopback and returns the HTTP status, or 0 when none was obtained. The
// socket never blocks; all waiting goes through poll against one deadline, so slow steps share the
// budget instead of each getting a fresh one.
int Post(int port, const std::string& token, std::string_view body, int budgetMs) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(budgetMs);
  auto left = [&] { return int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count()); };
  if (port <= 0 || port > 65535) return 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Works out the time left on each pass, so interruptions by signals do not stretch the deadline.
  // An error or hang-up on the socket counts as ready, and the call that follows then reports it.
  auto wait = [&](short events) {
    while (true) {
      int ms = left();
      if (ms <= 0) return false;
      pollfd pfd{fd, events, 0};
      int n = ::poll(&pfd, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && !(pfd.revents & POLLNVAL);
    }
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) return 0;
    // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
  }
  std::string req = "POST /api/hook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nX-Varlith-Token: " + token +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  std::size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT)) continue;
    return 0;
  }
  std::string head;
  char buf[1024];
  // Reads up to the blank line after the headers, or 64 KiB; the body is not needed for the
  // status.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, std::size_t(n));
      continue;
    }
    // A peer that closes early may still have sent a usable status line, so what arrived is
    // examined.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
    return 0;
  }
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return 0;
  int status = 0;
  // For "HTTP/1.1 204" the digits at 9 to 11 build 2, 20 and then 204.
  for (int i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

// Reads the port and token afresh, so an agent restarted on another port is found. A missing,
// oversized or malformed record gives 0, the same as an agent that does not answer.
int send(const std::string& home, std::string_view body) {
  auto text = read_file(home + "/agent.json");
  if (!text || text->size() > (1 << 20)) return 0;
  auto j = parseObject(*text);
  if (!j) return 0;
  auto port = j->find("port");
  if (port == j->end() || !port->is_number_integer() || port->get<int64_t>() <= 0 || port->get<int64_t>() > 65535)
    return 0;
  std::string token;
  if (auto t = j->find("token"); t != j->end() && t->is_string()) token = t->get<std::string>();
  // The token goes into a header line: a record that would break the line is not ours.
  if (token.find_first_of("\r\n") != std::string::npos) return 0;
  return Post(int(port->get<int64_t>()), token, body, kBudgetMs);
}

std::optional<LastRun> ReadLast(const std::string& home, const std::string& agent) {
  auto text = read_file(home + "/hook-last/" + agent + ".json");
  if (!text) return std::nullopt;
  auto j = parseObject(*text);
  if (!j) return std::nullopt;
  LastRun r;
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (auto it = j->find("at"); it != j->end() && it->is_number_integer()) r.at = it->get<int64_t>();
  r.event = str("event");
  r.outcome = str("outcome");
  r.pane = str("pane");
  // A record without an outcome tells nothing, so it counts as no record; the other fields may be
  // missing.
  if (r.outcome.empty()) return std::nullopt;
  return r;
}

void noteRun(const std::string& home, const std::string& agent, int64_t start, const std::string& event,
             const std::string& outcome, const std::string& pane) {
  // The agent's name comes from the command line and becomes a file name, so anything that would
  // lead out of hook-last is refused.
  if (agent.empty() || agent.size() > 32 || agent.find('/') != std::string::npos || agent == "." || agent == "..")
    return;
  // Spares a write when nothing changed: after a note at 100000, a start at 129999 is skipped and
  // one at 130000 is written. A start before the note, as after the clock was set back, is written
  // too. The event is not compared, so the file may show an older one.
  if (auto last = ReadLast(home, agent);
      last && last->outcome == outcome && last->pane == pane && start - last->at < 30000 && start >= last->at)
    return;
  Json rec = Json::object();
  rec["at"] = start;
  if (!event.empty()) rec["event"] = event;
  rec["outcome"] = outcome;
  if (!pane.empty()) rec["pane"] = pane;
  std::string dir = home + "/hook-last";
  if (!make_dirs(dir, 0700)) return;
  std::string target = dir + "/" + agent + ".json";
  AtomicWrite how;
  how.mode = 0600;
  // A note of the last run is worth less than a sync on every hook.
  how.sync = false;
  (void)write_file_atomic(target, rec.dump(), how);
}

void Run(const std::vector<std::string>& words, int in, std::FILE* out) {
  if (words.empty()) return;
  // A reader that went away must not turn into a non-zero exit.
  std::signal(SIGPIPE, SIG_IGN);
  // Answered before input is read or a note is written, so a probe cannot hang on an open standard
  // input and leaves no trace.
  if (!env("KELM_HOOK_PROBE").empty()) {
    std::fputs("kelm hook ok\n", out);
    std::fflush(out);
    return;
  }
  const std::string& agent = words[0];
  std::string home = kelmHome();
  int64_t start = nowMs();
  std::string pane = env("TMUX_PANE");
  // Such a session has no pane to ask about ownership or goals, so it skips the decisions, but its
  // events are still passed on.
  bool background = pane.empty() && agent == "claude" && env("CLAUDE_CODE_SESSION_KIND") == "bg";

  std::vector<std::string> rest;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // The flag takes a value. Both are skipped, or the 2 in "codex --hv 2" would be taken for the
    // payload.
    if (words[i] == "--hv") {
      ++i;
      continue;
    }
    rest.push_back(words[i]);
  }
  std::string payload;
  // These agents may pass the payload as their last argument; without one it is read from the
  // input.
  if (!rest.empty() && !rest.back().empty() && among(agent, {"codex", "opencode", "pi"}))
    payload = rest.back();
  else
    payload = readAll(in, kInputLimit);

  // The full payload is kept next to the reduced one because the decisions need uncut fields, such
  // as the path inside tool_input.
  auto parsed = parseObject(payload);
  Reduced red = parsed ? reduceParsed(agent, *parsed) : Reduced{};
  if (pane.empty() && !background) {
    noteRun(home, agent, start, red.event, "outside-tmux", pane);
    return;
  }
  // Missing data means that parsed is empty as well, so this return must stay ahead of the uses of
  // *parsed below.
  if (!red.data) {
    noteRun(home, agent, start, "", "unreadable", pane);
    return;
  }
  std::string tmuxEnv = env("TMUX");
  // "/tmp/tmux-1000/default,123,0" gives "/tmp/tmux-1000/default"; an unset TMUX gives "".
  std::string socket = tmuxEnv.substr(0, tmuxEnv.find(','));
  if (!background) {
    // The first check with an answer wins, so at most one decision is printed. The callbacks put
    // off the tmux and guard lookups until a check really needs them.
    std::string answer = ownsCheck(agent, red.event, *parsed, [&] { return paneOwnsOf(socket, pane); });
    if (answer.empty()) answer = tmuxGuard(agent, red.event, *parsed, socket);
    if (answer.empty())
      answer = stopDecision(
          agent, red.event, *parsed, [&] { return paneGoalOf(home, socket, pane); }, [&] { return homeGuardOf(home); });
    if (!answer.empty()) {
      std::fputs((answer + "\n").c_str(), out);
      std::fflush(out);
    }
  }
  if (agent == "claude")
    if (auto dir = env("CLAUDE_CONFIG_DIR"); !dir.empty()) (*red.data)["config_dir"] = dir;
  // Taken after the decisions, which may have waited on tmux; start stays the time the hook began.
  int64_t at = nowMs();
  std::string body = marshalEvent(agent, pane, socket, red.event, at, *red.data, false, background);
  std::string outcome;
  if (int status = send(home, body); status >= 200 && status <= 299) {
    outcome = "delivered";
  } else if (red.event.empty() ||
             among(red.event, {"AfterTool", "BeforeTool", "PreToolUse", "PostToolUse", "PostToolUseFailure"})) {
    // Only the event's name is kept for these; their data is not stored.
    noteDropped(home, red.event);
    outcome = "dropped";
  } else {
    // Stores the same time that was sent, so a later playback shows when the event happened.
    Spool(home, agent, pane, socket, red.event, at, *red.data, false, background);
    outcome = "spooled";
  }
  noteRun(home, agent, start, red.event, outcome, pane);
}

}  // namespace kelm::hookclient
