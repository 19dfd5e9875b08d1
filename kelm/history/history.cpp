/*
 * Lists past Claude and Codex sessions from their JSONL files, newest first, with titles, counts
 * and times. Lister::List gathers the files, sorts them by modification time and lets read() parse
 * one after another until the limit is reached. read() hands complete lines to claudeLine or
 * codexLine, which collect what they learn in a Parsed; text searches pick the lines worth
 * decoding as JSON. Each Parsed stays in cache_ under its path with the offset reached, so a file
 * that grew is read on from there. List holds mu_ while it uses the cache.
 */
#include "kelm/history/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/restore/resume.hpp"

namespace kelm::history {

namespace fs = std::filesystem;
using internal::Parsed;

Env DefaultEnv() { return Env{restore::ClaudeDir(), restore::CodexDir()}; }

// Leaves out cwd, titleFrom, startedAt and gone when they hold no value; the other fields are
// present even when empty or 0.
Json toJSON(const Session& s) {
  Json j;
  j["agent"] = s.Agent;
  j["id"] = s.ID;
  if (!s.Cwd.empty()) j["cwd"] = s.Cwd;
  j["title"] = s.Title;
  if (!s.TitleFrom.empty()) j["titleFrom"] = s.TitleFrom;
  if (s.StartedAt != 0) j["startedAt"] = s.StartedAt;
  j["lastActivity"] = s.LastActivity;
  j["messages"] = s.Messages;
  j["prompts"] = s.Prompts;
  if (s.Gone) j["gone"] = true;
  return j;
}

namespace {

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// 8 to 64 ASCII letters, digits and dashes. The first may not be a dash, so a command does not
// take the id for an option. The size is checked before id[0] is read.
bool ValidID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64 || !alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return alnum(c) || c == '-'; });
}

// The id goes in as it stands, without quotes or a check. An agent other than these two gives an
// empty line.
std::string ResumeLine(std::string_view agent, std::string_view id) {
  if (agent == "claude") return "claude --resume " + std::string(id);
  if (agent == "codex") return "codex resume " + std::string(id);
  return "";
}

namespace internal {
namespace {

// A needle in its compact form and with one blank after the colon.
struct Field {
  std::string_view compact, spaced;
  // An empty spaced has to be skipped, since searching for an empty string succeeds on every line.
  bool in(std::string_view line) const {
    return line.find(compact) != std::string_view::npos ||
           (!spaced.empty() && line.find(spaced) != std::string_view::npos);
  }
};

// These needles match raw text. Quotes inside a JSON string are escaped, so a message that quotes
// a needle does not match, but a nested object can. Where that matters, the decoded type is
// checked again.
constexpr Field kAssistantType{R"("type":"assistant")", R"("type": "assistant")"};
constexpr Field kUserType{R"("type":"user")", R"("type": "user")"};
constexpr Field kSidechain{R"("isSidechain":true)", R"("isSidechain": true)"};
constexpr Field kMeta{R"("isMeta":true)", R"("isMeta": true)"};
constexpr Field kToolResult{R"("tool_result")", ""};
constexpr Field kCustomTitle{R"("type":"custom-title")", R"("type": "custom-title")"};
constexpr Field kAITitle{R"("type":"ai-title")", R"("type": "ai-title")"};
constexpr Field kSummary{R"("type":"summary")", R"("type": "summary")"};
constexpr Field kFolder{R"("cwd")", ""};
constexpr Field kSessionMeta{R"("type":"session_meta")", R"("type": "session_meta")"};
constexpr Field kUserMessage{R"("user_message")", ""};
constexpr Field kUserRole{R"("role":"user")", R"("role": "user")"};
constexpr Field kUserMessageOther{R"("UserMessage")", ""};
constexpr Field kAssistantRole{R"("role":"assistant")", R"("role": "assistant")"};

std::string_view head(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

// Broken JSON throws nothing: it gives a discarded value, for which is_object() is false, so
// callers test that first.
Json decode(std::string_view line) { return Json::parse(line, nullptr, false); }

std::string str(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 0 stands for a missing or unreadable time. Callers take 0 as not known yet, so a later line can
// still supply it.
int64_t startOf(const std::string& ts) {
  if (ts.empty()) return 0;
  auto t = parse_rfc3339(ts);
  return t ? unix_millis(*t) : 0;
}

// The first usable value wins: a session that changes its folder later keeps the cwd it began
// with.
void metaOf(Parsed& p, const Json& rec) {
  if (p.s.ID.empty())
    if (std::string id = str(rec, "sessionId"); ValidID(id)) p.s.ID = id;
  if (p.s.Cwd.empty()) p.s.Cwd = str(rec, "cwd");
  if (p.s.StartedAt == 0) p.s.StartedAt = startOf(str(rec, "timestamp"));
}

void decodeClaudeMeta(Parsed& p, std::string_view line) {
  Json rec = decode(line);
  if (rec.is_object()) metaOf(p, rec);
}

bool blank(std::string_view s) { return trim(s).empty(); }

std::string contentText(const Json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (!c.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& item : c) {
    if (!item.is_object()) continue;
    auto t = item.find("type");
    std::string type = t != item.end() && t->is_string() ? t->get<std::string>() : "";
    // A missing or null type counts as text; a number, an object or the like rules the item out.
    if (t != item.end() && !t->is_string() && !t->is_null()) continue;
    if (!type.empty() && type != "text" && type != "input_text" && type != "output_text") continue;
    std::string text = str(item, "text");
    if (blank(text)) continue;
    if (!first) out += "\n";
    out += text;
    first = false;
  }
  return out;
}

std::string messageText(const Json& rec) {
  auto m = rec.find("message");
  if (m == rec.end() || !m->is_object()) return "";
  auto c = m->find("content");
  return c == m->end() ? std::string() : contentText(*c);
}

// A text without a visible line yields an empty title, so the next prompt gets its chance.
void keepPrompt(Parsed& p, std::string_view text) {
  if (p.prompt.empty()) p.prompt = titleLine(text);
}

// True for threads marked internal or subagent, either in thread_source or in source, which may be
// a string or an object with such a key. codexLine then sets skip, and List leaves the file out.
bool codexOwn(const Json& payload) {
  std::string ts = str(payload, "thread_source");
  if (ts == "internal" || ts == "subagent") return true;
  auto s = payload.find("source");
  if (s == payload.end()) return false;
  if (s->is_string()) return *s == "subagent" || *s == "internal";
  return s->is_object() && (s->contains("subagent") || s->contains("internal"));
}

// White_Space of Unicode.
bool space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

char32_t decodeAt(std::string_view s, std::size_t i, std::size_t n) {
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  // Keeps the payload bits of the first byte, and each further byte adds six. For C2 A0, n is 2:
  // 0xC2 & 0x1f = 2, then (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = b & (0xff >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return c;
}

// One line with every run of white space one blank, trimmed.
std::string collapse(std::string_view line) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = utf8_step(line, i);
    if (space(decodeAt(line, i, n))) {
      gap = true;
    } else {
      // The blank is written only once a visible character follows, so none appears at the start
      // or the end.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(line.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The names are in lower case because harnessTurn lowers the text before it looks them up. The
// views point at string literals and stay valid.
const std::unordered_set<std::string_view>& harnessTags() {
  static const std::unordered_set<std::string_view> tags = {
      "agent-message",        "bash-input",          "bash-stderr",
      "bash-stdout",          "command-args",        "command-message",
      "command-name",         "cross-session-message", "fork-boilerplate",
      "local-command-caveat", "local-command-stderr", "local-command-stdout",
      "mcp-polling-update",   "mcp-resource-update", "system-reminder",
      "task-notification",    "teammate-message",    "user-memory-input",
      "user-prompt-submit-hook", "environment_context", "user_instructions",
      "instructions",         "turn_aborted",        "user_shell_command",
      "subagent_notification"};
  return tags;
}

}  // namespace

// Tells a turn that a program put in the user's place from one a person typed, judging by its
// opening alone. Such turns give no title and do not count as prompts.
bool harnessTurn(std::string_view text) {
  // Blanks and byte order marks may come in any mix, so the loop goes on until neither is in
  // front.
  while (!text.empty()) {
    if (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n') text.remove_prefix(1);
    else if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    else break;
  }
  // A turn can be very long; the first 256 bytes are enough for every opening tested here.
  std::string t = to_lower(head(text, 256));
  if (t.size() >= 2 && t[0] == '<' && t[1] >= 'a' && t[1] <= 'z') {
    std::size_t j = 2;
    auto tagChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
    while (j < t.size() && tagChar(t[j])) ++j;
    // Reaching the end of t counts as an end too, since the text may stop, or be cut at 256 bytes,
    // within the tag.
    bool ends = j == t.size() || t[j] == '>' || t[j] == ' ' || t[j] == '\t' || t[j] == '\n' || t[j] == '\f' || t[j] == '\r';
    if (ends) {
      std::string_view name = std::string_view(t).substr(1, j - 1);
      // "<system-reminder>" is found in the list, and "<my_tag>" passes for its underscore.
      // "<div>" is neither, so such a turn can still be a prompt.
      if (harnessTags().count(name) || name.find('_') != std::string_view::npos) return true;
    }
  }
  static constexpr std::string_view kOpenings[] = {
      "<channel source=",
      "[request interrupted",
      "a message arrived from ",
      "another claude session sent a message",
      "no response requested.",
      "caveat: the messages below were generated by the user while running local commands",
      "this session is being continued from a previous conversation",
      "# agents.md instructions"};
  return std::any_of(std::begin(kOpenings), std::end(kOpenings), [&](std::string_view o) { return t.starts_with(o); });
}

// Takes the first line with something visible in it. Up to 120 characters stay whole; a longer
// line keeps at most 119 and gets an ellipsis. Text that is all blank gives an empty title.
std::string titleLine(std::string_view text) {
  while (true) {
    std::size_t nl = text.find('\n');
    std::string line = collapse(text.substr(0, nl));
    if (!line.empty()) {
      if (utf8_length(line) <= 120) return line;
      // The cut can fall right after a word, so trim removes a blank left before the ellipsis.
      std::string cut(trim(std::string_view(line).substr(0, utf8_prefix(line, 119))));
      return cut + "\u2026";
    }
    if (nl == std::string_view::npos) return "";
    text.remove_prefix(nl + 1);
  }
}

// "/home/me/my.app/" becomes "-home-me-my-app", and a character of several bytes becomes one dash.
// Different paths can meet: "/a/b" and "/a-b" both give "-a-b". That is why List still compares
// the recorded cwd with sameDir.
std::string encodeProject(std::string_view path) {
  if (path.size() >= 2)
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t n = utf8_step(path, i);
    out += n == 1 && alnum(path[i]) ? path[i] : '-';
    i += n;
  }
  return out;
}

bool sameDir(std::string_view a, std::string_view b) {
  // An unknown folder equals nothing, not even another unknown one, so a session without a cwd is
  // left out of a listing for one folder.
  if (a.empty() || b.empty()) return false;
  return clean_path(a) == clean_path(b);
}

void claudeLine(Parsed& p, std::string_view line) {
  // Assistant lines are counted on the text match alone. They are decoded only while the folder or
  // the start time is missing, which spares parsing long answers.
  if (kAssistantType.in(line)) {
    ++p.s.Messages;
    if (p.s.Cwd.empty() || p.s.StartedAt == 0) decodeClaudeMeta(p, line);
    return;
  }
  if (kUserType.in(line)) {
    // User lines of a side chain add nothing, not even to the message count.
    if (kSidechain.in(line)) return;
    if (kMeta.in(line)) {
      // A meta line is no message, but it may be the first to name the folder.
      if (p.s.Cwd.empty()) decodeClaudeMeta(p, line);
      return;
    }
    ++p.s.Messages;
    // A tool result travels as a user line: it counts as a message, but not as a prompt.
    if (kToolResult.in(line)) {
      if (p.s.Cwd.empty()) decodeClaudeMeta(p, line);
      return;
    }
    Json rec = decode(line);
    // The needle may have matched in a nested object, so the record's own type decides whether its
    // text can be a prompt.
    if (!rec.is_object() || str(rec, "type") != "user") return;
    metaOf(p, rec);
    std::string text = messageText(rec);
    if (text.empty() || harnessTurn(text)) return;
    ++p.s.Prompts;
    keepPrompt(p, text);
    return;
  }
  // Title records are recognised within the first 600 bytes, so a long line is not searched three
  // more times to its end.
  std::string_view first = head(line, 600);
  if (kCustomTitle.in(first) || kAITitle.in(first) || kSummary.in(first)) {
    Json rec = decode(line);
    if (!rec.is_object()) return;
    std::string type = str(rec, "type");
    if (type == "custom-title") {
      // The latest custom title replaces the one before, even with an empty one, after which the
      // generated title shows again.
      p.custom = titleLine(str(rec, "customTitle"));
    } else if (type == "ai-title") {
      if (std::string t = titleLine(str(rec, "aiTitle")); !t.empty()) p.generated = t;
    } else if (type == "summary") {
      // A summary only fills a gap. An "ai-title" replaces it later, while a summary that follows
      // an "ai-title" is ignored.
      if (std::string t = titleLine(str(rec, "summary")); !t.empty() && p.generated.empty()) p.generated = t;
    }
    return;
  }
  if (p.s.Cwd.empty() && kFolder.in(line)) decodeClaudeMeta(p, line);
}

void codexLine(Parsed& p, std::string_view line) {
  // Lines without any of these marks are dropped undecoded. The session_meta mark is looked for
  // only near the start, the others in the whole line.
  if (!kSessionMeta.in(head(line, 200)) && !kUserMessage.in(line) && !kUserRole.in(line) &&
      !kUserMessageOther.in(line) && !kAssistantRole.in(line))
    return;
  Json rec = decode(line);
  if (!rec.is_object()) return;
  // payload is a reference, so the stand-by object has to be static. With it, a record without a
  // payload runs through the same code and finds every field empty.
  static const Json kNone = Json::object();
  auto pi = rec.find("payload");
  const Json& payload = pi != rec.end() && pi->is_object() ? *pi : kNone;
  std::string type = str(rec, "type");
  if (type == "session_meta") {
    if (p.s.ID.empty())
      if (std::string id = str(payload, "id"); ValidID(id)) p.s.ID = id;
    if (p.s.Cwd.empty()) p.s.Cwd = str(payload, "cwd");
    if (p.s.StartedAt == 0) {
      // The payload's own timestamp comes first; the record's is used only when the payload has
      // none.
      std::string ts = payload.contains("timestamp") ? str(payload, "timestamp") : str(rec, "timestamp");
      p.s.StartedAt = startOf(ts);
    }
    if (codexOwn(payload)) p.skip = true;
  } else if (type == "response_item" && str(payload, "type") == "message") {
    std::string role = str(payload, "role");
    if (role == "assistant") {
      ++p.s.Messages;
    } else if (role == "user") {
      auto c = payload.find("content");
      std::string text = c == payload.end() ? std::string() : contentText(*c);
      // Unlike in claudeLine, a harness turn is left out of the message count here as well.
      if (text.empty() || harnessTurn(text)) return;
      ++p.s.Messages;
      ++p.s.Prompts;
      keepPrompt(p, text);
    }
  } else if (type == "event_msg" && str(payload, "type") == "user_message") {
    // The event only supplies a missing title and leaves the counts alone, so a prompt recorded
    // both as an event and as a response item is not counted twice.
    if (!p.prompt.empty()) return;
    std::string message = str(payload, "message");
    if (std::string t = titleLine(message); !t.empty() && !harnessTurn(message)) p.prompt = t;
  }
}

}  // namespace internal

// What the listing saw of one file. read() compares size and mod with the cached entry and takes
// size as the end of its reading.
struct Lister::File {
  std::string agent, path;
  int64_t size = 0;
  timespec mod{};
};

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}
int64_t millisOf(const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Only regular files are session files: a pipe would never end its open or
// its read, a device such as /dev/zero never its read. An agent writes its
// sessions as files of their own, never as links: a link there leads to
// whatever someone made it name.
template <class F>
void addFile(std::vector<F>& out, const std::string& agent, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  out.push_back(F{agent, path, int64_t(st.st_size), st.st_mtim});
}

// The file opened for reading when what was opened is a regular file; -1
// otherwise. The entry may have changed since it was looked at: the open does
// not wait on a pipe, and what is checked is what was opened.
int openRegular(const std::string& path, int64_t* size = nullptr) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link by now, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (size) *size = int64_t(st.st_size);
  return fd;
}

template <class F>
void claudeFiles(const Env& env, const std::string& cwd, std::vector<F>& out) {
  fs::path projects = fs::path(env.ClaudeDir) / "projects";
  std::vector<fs::path> dirs;
  std::error_code ec;
  // With a cwd only the one folder its path encodes to is searched, otherwise every folder under
  // projects. A folder that is missing or cannot be read adds no files and raises no error.
  if (!cwd.empty()) {
    dirs.push_back(projects / internal::encodeProject(cwd));
  } else {
    for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
      if (std::error_code e2; it->is_directory(e2)) dirs.push_back(it->path());
  }
  for (const auto& d : dirs) {
    std::error_code e;
    for (fs::directory_iterator it(d, e), end; !e && it != end; it.increment(e)) {
      std::string name = it->path().filename().string();
      // 6 is the length of ".jsonl". The ending is tested first, so the subtraction cannot wrap
      // around on a short name.
      if (!name.ends_with(".jsonl") || !ValidID(std::string_view(name).substr(0, name.size() - 6))) continue;
      addFile(out, "claude", it->path().string());
    }
  }
}

// Takes no cwd, so List can filter Codex sessions by folder only after parsing them.
template <class F>
void codexWalk(const fs::path& dir, std::vector<F>& out, int depth) {
  if (depth > 32) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // symlink_status does not follow links, so a linked folder is not entered and cannot lead the
    // walk in a circle.
    if (it->symlink_status(e2).type() == fs::file_type::directory) {
      codexWalk(it->path(), out, depth + 1);
      continue;
    }
    std::string name = it->path().filename().string();
    if (name.starts_with("rollout-") && name.ends_with(".jsonl")) addFile(out, "codex", it->path().string());
  }
}

// Codex's thread names by session id.
std::unordered_map<std::string, std::string> codexTitles(const Env& env) {
  std::unordered_map<std::string, std::string> names;
  auto take = [&](std::string_view line) {
    Json rec = Json::parse(line, nullptr, false);
    if (!rec.is_object()) return;
    auto id = rec.find("id");
    if (id == rec.end() || !id->is_string() || id->get<std::string>().empty()) return;
    auto name = rec.find("thread_name");
    if (name == rec.end() || !name->is_string()) return;
    // A later line for the same id replaces the earlier one, so the last name in the index counts.
    if (std::string t = internal::titleLine(name->get<std::string>()); !t.empty()) names[id->get<std::string>()] = t;
  };
  int64_t left = 0;
  int fd = openRegular((fs::path(env.CodexDir) / "session_index.jsonl").string(), &left);
  if (fd < 0) return names;
  // No more than the file held when it was opened.
  std::vector<char> buf(65536);
  std::string line;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), std::size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
    for (std::string_view chunk(buf.data(), std::size_t(n)); !chunk.empty();) {
      std::size_t nl = chunk.find('\n');
      // line outlives the chunk: a line split between two reads is put together here before take
      // sees it.
      line.append(chunk.substr(0, nl));
      if (nl == std::string_view::npos) break;
      take(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // The index is read whole each time, so a last line without a line end is used too. read()
  // instead leaves such a line for its next call.
  if (!line.empty()) take(line);
  return names;
}

// stat follows links, so a working folder reached through a link still counts as present.
bool isFolder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The caller holds mu_. The result points into cache_ and is meant for use before List clears old
// entries; null means that the file could not be opened or positioned.
Parsed* Lister::read(const File& f) {
  auto it = cache_.find(f.path);
  if (it != cache_.end() && it->second.size == f.size && sameTime(it->second.mod, f.mod)) return &it->second;
  Parsed p;
  // A file that grew keeps its counts and is read on from off. One that shrank, or changed at the
  // same size, is parsed from the beginning with an empty Parsed.
  if (it != cache_.end() && f.size > it->second.size) {
    p = it->second;
  } else {
    p.s.Agent = f.agent;
  }
  int fd = openRegular(f.path);
  // Returning here leaves an older cache entry as it was.
  if (fd < 0) return nullptr;
  if (p.off > 0 && ::lseek(fd, p.off, SEEK_SET) != p.off) {
    ::close(fd);
    return nullptr;
  }
  // The read ends at the size the listing saw: a file that keeps growing
  // while it is read is read on from there next time.
  int64_t left = std::max<int64_t>(0, f.size - p.off);
  bool claude = f.agent == "claude";
  std::vector<char> buf(65536);
  std::string line;
  std::size_t length = 0;  // of the line so far, kept or not
  bool tooLong = false;
  while (true) {
    if (left == 0) break;
    ssize_t n = ::read(fd, buf.data(), std::size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
    std::string_view chunk(buf.data(), std::size_t(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      length += part.size();
      if (!tooLong) {
        if (line.size() + part.size() > internal::kMaxLine) {
          // A giant line is let through unread: its bytes still count.
          tooLong = true;
          // Swapping with an empty string gives the memory back, which clear() need not do.
          std::string().swap(line);
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      // off moves only past complete lines, with 1 for the line end. After "ab\ncd" it stands at
      // 3, so "cd" is read again from its start once the file has grown, and a half-written line
      // is never parsed.
      p.off += int64_t(length) + 1;
      if (!tooLong) {
        if (claude) internal::claudeLine(p, line);
        else internal::codexLine(p, line);
      }
      line.clear();
      length = 0;
      tooLong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // The listing's size and time are stored, not newer ones, so anything written since then shows
  // as a change at the next listing.
  p.size = f.size;
  p.mod = f.mod;
  p.s.LastActivity = millisOf(f.mod);
  // The file name serves as the id when no line gave one; claudeFiles has already tested it with
  // ValidID. A Codex file without an id stays without one, and List passes over it.
  if (claude && p.s.ID.empty()) {
    std::string name = fs::path(f.path).filename().string();
    p.s.ID = name.substr(0, name.size() - 6);
  }
  auto& slot = cache_[f.path];
  slot = std::move(p);
  return &slot;
}

std::vector<Session> Lister::List(const std::string& agent, const std::string& cwd, int limit) {
  if (limit <= 0) limit = 50;
  std::vector<File> files;
  if (agent.empty() || agent == "claude") claudeFiles(env_, cwd, files);
  if (agent.empty() || agent == "codex") codexWalk(fs::path(env_.CodexDir) / "sessions", files, 0);
  // Newest first, so the limit keeps the latest sessions. Files with equal times stay in the order
  // they were gathered, Claude before Codex.
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return later(a.mod, b.mod); });

  // Gathering and sorting need no lock; from here on cache_ and the entries read() points to are
  // in use.
  std::lock_guard lk(mu_);
  std::vector<Session> out;
  std::set<std::pair<std::string, std::string>> listed;
  std::optional<std::unordered_map<std::string, std::string>> titles;
  for (const auto& f : files) {
    // Stops before the next read, so older files beyond the limit are not parsed at all.
    if (out.size() >= std::size_t(limit)) break;
    Parsed* cp = read(f);
    if (!cp || cp->skip || cp->s.ID.empty()) continue;
    Parsed& p = *cp;
    // When two files hold the same session, the one changed last has already been taken.
    if (listed.count({p.s.Agent, p.s.ID})) continue;
    if (!cwd.empty() && !internal::sameDir(p.s.Cwd, cwd)) continue;
    // Comes before the index lookup, so a Codex session without a prompt is left out even when the
    // index has a name for it.
    if (p.prompt.empty() && p.custom.empty() && p.generated.empty()) continue;
    if (p.s.Agent == "codex" && p.custom.empty()) {
      // The index is read at most once per call, and only when a Codex session gets this far.
      if (!titles) titles = codexTitles(env_);
      // The name goes into the cached entry, so a renamed thread shows its new title although its
      // session file did not change.
      if (auto t = titles->find(p.s.ID); t != titles->end()) p.generated = t->second;
    }
    // Title and Gone are set on a copy: the cache keeps only what the file said, and the folder is
    // looked up anew at each listing.
    Session s = p.s;
    if (!p.custom.empty()) s.Title = p.custom, s.TitleFrom = "name";
    else if (!p.generated.empty()) s.Title = p.generated, s.TitleFrom = "name";
    else if (!p.prompt.empty()) s.Title = p.prompt, s.TitleFrom = "prompt";
    if (!s.Cwd.empty() && !isFolder(s.Cwd)) s.Gone = true;
    listed.insert({s.Agent, s.ID});
    out.push_back(std::move(s));
  }
  // Forgets files that were not gathered this time, but only past a margin: with 10 files, above
  // 104 entries. A listing for one folder gathers few files and would otherwise throw out the
  // entries of the others each time.
  if (cache_.size() > 4 * files.size() + 64) {
    std::unordered_set<std::string> gathered;
    for (const auto& f : files) gathered.insert(f.path);
    std::erase_if(cache_, [&](const auto& e) { return !gathered.count(e.first); });
  }
  return out;
}

std::optional<Session> Lister::Find(const std::string& agent, const std::string& id) {
  // A malformed id ends here and costs no listing.
  if (!ValidID(id)) return std::nullopt;
  // The limit of 1 << 30 is there to reach every session, so a first call may parse all files. A
  // session that List leaves out is not found here either.
  for (auto& s : List(agent, "", 1 << 30))
    if (s.ID == id) return s;
  return std::nullopt;
}

std::size_t Lister::cached() {
  std::lock_guard lk(mu_);
  return cache_.size();
}

}  // namespace kelm::history
