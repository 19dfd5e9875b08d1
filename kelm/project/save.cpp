// Saving a run as a project file: its label and file name, finding the run,
// describing its agents as the record and the live panes show them, and
// writing the archive entry by entry under a temporary name.

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/jsontext.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/project/internal.hpp"
#include "kelm/project/project.hpp"
#include "kelm/project/zip.hpp"
#include "kelm/restore/resume.hpp"

namespace kelm::project {

namespace fs = std::filesystem;

namespace internal {

// Bytes that are not valid UTF-8 are replaced here, because dump() throws on them by default and
// one bad byte in an objective or a name would then stop the whole save.
std::string entryText(const Json& j) {
  return escape_markup(j.dump(2, ' ', false, Json::error_handler_t::replace)) + "\n";
}

// Empty fields are kept, so a field's position stays meaningful: "a\t\tb" gives "a", "" and "b".
// An empty line gives one empty field, so the result is never empty and livePanes can look at the
// size alone before it indexes.
std::vector<std::string> splitTabs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    out.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// A final newline adds no empty line at the end, but blank lines inside the text are kept:
// "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool isRegular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string randomPart() { return random_hex(6); }

}  // namespace internal

namespace {

using namespace internal;

// recordDir reads at most two windows of this size, the end of a record and its start, so even a
// huge record costs no more than 512 KiB to look through.
constexpr std::size_t kRecordWindow = 256 * 1024;
constexpr int64_t kTail = 1 << 20;

struct LivePane {
  std::string dir, command, session, window;
};

// Asks tmux for the panes of all sessions and indexes them by the key stored on the pane. Having
// no tmux, or a listing that fails, gives an empty map and no error: the members are then
// described from the run's record alone.
std::map<std::string, LivePane> livePanes(const Ctx& ctx, const Tmux& tmux) {
  std::map<std::string, LivePane> out;
  if (!tmux) return out;
  auto listing = tmux(ctx, {"list-panes", "-a", "-F",
                            "#{@kelm-key}\t#{pane_current_path}\t#{pane_current_command}\t#{session_name}\t#{window_name}"});
  if (!listing) return out;
  for (const auto& line : lines(*listing)) {
    auto f = splitTabs(line);
    // Panes without a key do not belong to a member and are dropped here, as are lines too short
    // to index up to f[4].
    if (f.size() < 5 || f[0].empty()) continue;
    // When two panes carry the same key, the one listed first is kept.
    out.try_emplace(f[0], LivePane{f[1], f[2], f[3], f[4]});
  }
  return out;
}

// Settles where a member sits and which agent it is, from the weakest source to the strongest. The
// recorded place comes first, split at its first colon: "work:build" gives session "work" and
// window "build", and a place without a colon is all session. A live pane with the member's key
// then overrides it.
void fillPlace(Member& m, const std::string& place, const std::map<std::string, LivePane>& live) {
  auto colon = place.find(':');
  m.session = place.substr(0, colon);
  m.window = colon == std::string::npos ? "" : place.substr(colon + 1);
  // The panes and conversation records consulted below are those of this machine, so a member on
  // another one keeps just its recorded place, and its agent may stay empty.
  if (!m.machine.empty()) return;
  if (!m.key.empty())
    if (auto it = live.find(m.key); it != live.end()) {
      m.session = it->second.session;
      m.window = it->second.window;
      m.dir = it->second.dir;
      if (m.agent.empty() && it->second.command.find("codex") != std::string::npos) m.agent = "codex";
    }
  if (!m.conv.empty()) {
    // With no agent known, both kinds are tried in this order and the first one that has a record
    // for the conversation decides the agent. A known agent is looked up under its own kind alone.
    std::vector<std::string> kinds = m.agent.empty() ? std::vector<std::string>{"claude", "codex"}
                                                     : std::vector<std::string>{m.agent};
    for (const auto& kind : kinds) {
      std::string record = restore::RecordPath({kind, m.conv});
      if (record.empty()) continue;
      m.agent = kind;
      // The pane's current folder wins over the one read from the record, which is used just when
      // no live pane gave one.
      if (m.dir.empty()) m.dir = recordDir(record);
      break;
    }
  }
  // Local members leave here with an agent set, which Save relies on when it looks up records and
  // builds the paths under "conversations/".
  if (m.agent.empty()) m.agent = "claude";
}

// A file copied into an entry: opened without following a link, with its
// size and time as the open descriptor sees them.
struct Source {
  int fd = -1;
  struct stat st{};
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// The checks run on the open descriptor and not on the path, so the file that was checked is the
// one copied even if the path is replaced meanwhile. A link as the last step of the path makes
// open() fail. On an error the caller's Source still closes whatever was opened.
Result<> openSource(const std::string& path, Source& s) {
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (s.fd < 0) return fail(Error::sys(errno, "open " + path));
  if (::fstat(s.fd, &s.st) != 0) return fail(Error::sys(errno, "stat " + path));
  if (!S_ISREG(s.st.st_mode)) return fail(path + " is not a file");
  return {};
}

// The size is fixed when the file is opened. Bytes appended later are left out, and a file that
// shrinks makes addFile fail, since the entry's header has already declared that size.
Result<> copyFile(ZipWriter& z, const std::string& name, const std::string& path) {
  Source s;
  if (auto r = openSource(path, s); !r) return r;
  return z.addFile(name, s.st.st_mtim.tv_sec, s.st.st_mtim.tv_nsec, s.fd, s.st.st_size);
}

// The record up to and including its last line end within its last 1 MiB
// (all of it when that tail has none); the bytes copied.
Result<int64_t> putLines(ZipWriter& z, const std::string& name, const std::string& record) {
  // The cut keeps a half-written last line out of the archive when the record is still being
  // appended to. For "{a}\n{b" the size is 6 and the last newline is at index 3, so 4 bytes are
  // copied and "{b" is left out.
  Source s;
  if (auto r = openSource(record, s); !r) return fail(r.error());
  int64_t size = s.st.st_size;
  int64_t tail = std::min(size, kTail);
  std::string buf(std::size_t(tail), '\0');
  int64_t got = 0;
  while (got < tail) {
    // The buffer maps to the end of the file, so buf[0] is the byte at size - tail. For a 3 MiB
    // record, tail is 1 MiB and reading starts at 2 MiB; a short read moves the next one on by the
    // bytes already got.
    ssize_t n = ::pread(s.fd, buf.data() + got, std::size_t(tail - got), size - tail + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys(errno, "read " + record));
    if (n == 0) break;
    got += n;
  }
  buf.resize(std::size_t(got));
  // Counted from the bytes really read, so if the record shrank after fstat the cut does not pass
  // the end that was seen.
  int64_t cut = size - tail + got;
  if (auto nl = buf.rfind('\n'); nl != std::string::npos) cut = size - tail + int64_t(nl) + 1;
  if (auto r = z.addFile(name, s.st.st_mtim.tv_sec, s.st.st_mtim.tv_nsec, s.fd, cut); !r) return fail(r.error());
  return cut;
}

// Worker names become file names and entry names, so a name that is empty, a dot step or holds a
// slash or a NUL could point somewhere other than one file in the folder.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// --- names ---------------------------------------------------------------------

std::string Label(const orch::Run& run) {
  // The first line that is not blank stands for the run. A longer one is cut to 79 characters plus
  // the ellipsis, so a label from the objective has at most 80. An objective with nothing but
  // blank lines falls back to the run's id.
  for (const auto& line : lines(run.objective)) {
    std::string t(trim(line));
    if (t.empty()) continue;
    if (utf8_length(t) > 80) return t.substr(0, utf8_prefix(t, 79)) + "…";
    return t;
  }
  return run.id;
}

std::string FileName(const orch::Run& run) {
  std::string label = Label(run), out;
  bool replacing = false;
  for (char c : label) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there, count as control characters and be replaced.
    bool bad = std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos || (unsigned char)c < 0x20;
    if (bad) {
      if (!replacing) out += '-';
      replacing = true;
    } else {
      out += c;
      replacing = false;
    }
  }
  auto trimmable = [](char c) { return c == ' ' || c == '.' || c == '-'; };
  auto trimEnd = [&](std::string& s) {
    while (!s.empty() && trimmable(s.back())) s.pop_back();
  };
  // Leading dots would hide the file and a leading dash would read as an option on a command line.
  std::size_t start = 0;
  while (start < out.size() && trimmable(out[start])) ++start;
  out.erase(0, start);
  trimEnd(out);
  if (utf8_length(out) > 80) {
    out.resize(utf8_prefix(out, 80));
    // The cut can leave a space, dot or dash at the end again, so the end is trimmed a second
    // time.
    trimEnd(out);
  }
  if (out.empty()) out = run.id;
  return out + ".varlith";
}

// A live run is tried first and the archive second. The flag in the result tells which one was
// found, and Save needs it to pick the folder it copies from.
Result<Loaded> LoadRun(const std::string& id) {
  if (auto r = orch::Load(id)) return Loaded{std::move(*r), false};
  std::string missing = "no run " + id + " on this machine (kelm orch history --all lists them)";
  // The id names a folder: only a run id may.
  if (!orch::ValidRunID(id)) return fail(missing);
  auto text = read_file(orch::ArchiveDir() + "/" + id + "/run.json");
  if (!text) return fail(missing);
  auto j = parse_json(*text);
  if (!j) return fail(j.error());
  auto run = orch::RunFromJSON(*j);
  if (!run) return fail(run.error());
  return Loaded{std::move(*run), true};
}

// --- members ------------------------------------------------------------------

std::vector<Member> Members(const Ctx& ctx, const orch::Run& run, const Tmux& tmux) {
  // The panes are listed once, so that all members are described from the same moment and tmux is
  // not asked again for each.
  auto live = livePanes(ctx, tmux);
  std::map<std::string, std::string> byKey, byPane;
  if (!run.coordinatorKey.empty()) byKey[run.coordinatorKey] = "coordinator";
  if (!run.coordinator.empty()) byPane[run.coordinator] = "coordinator";
  for (const auto& w : run.Workers()) {
    // try_emplace keeps the coordinator's entry, and the earlier of two workers, when a key or
    // pane id turns up twice.
    if (!w.key.empty()) byKey.try_emplace(w.key, w.name);
    if (!w.id.empty()) byPane.try_emplace(w.id, w.name);
  }
  std::vector<Member> out;
  Member c;
  c.name = c.role = "coordinator";
  c.key = run.coordinatorKey;
  c.conv = run.coordinatorConv;
  c.live = run.coordinatorLive;
  // A coordinator given as "box/%3" sits on machine "box"; without a slash it counts as local.
  if (auto slash = run.coordinator.find('/'); slash != std::string::npos) c.machine = run.coordinator.substr(0, slash);
  fillPlace(c, run.coordinatorPlace, live);
  out.push_back(std::move(c));
  for (const auto& w : run.Workers()) {
    Member m;
    m.role = "worker";
    m.name = w.name;
    m.agent = w.agent;
    m.key = w.key;
    m.parentKey = w.parentKey;
    m.about = w.about;
    m.conv = w.conv;
    m.machine = w.machine;
    m.live = w.live;
    m.done = w.done;
    // A parent is found by key first, then by pane id. When neither names a known member, the
    // worker hangs from the coordinator, so no worker in the tree is left without a parent.
    if (auto it = byKey.find(w.parentKey); !w.parentKey.empty() && it != byKey.end()) m.parent = it->second;
    else if (auto p = byPane.find(w.parent); !w.parent.empty() && p != byPane.end()) m.parent = p->second;
    else m.parent = "coordinator";
    // Keeps the parent's key in step with its name for workers that recorded no key but were
    // placed under the coordinator.
    if (w.parentKey.empty() && m.parent == "coordinator") m.parentKey = run.coordinatorKey;
    fillPlace(m, w.place, live);
    if (m.window.empty() && m.machine.empty()) m.window = m.name;
    out.push_back(std::move(m));
  }
  return out;
}

namespace internal {

// Finds the working folder a conversation last reported. The end of the record is searched first
// because the folder can change along the way; the start is the fallback, and for a record of at
// most 256 KiB it is the whole file. An unreadable record or one with no match gives an empty
// string.
std::string recordDir(const std::string& record) {
  int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "";
  }
  static const RE2 cwd = [] {
    RE2::Options o;
    // A window can begin or end inside a UTF-8 character and a record can hold stray bytes.
    // Latin-1 lets the pattern match byte by byte, so neither gets in the way.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return RE2(R"re("cwd":\s*("(?:[^"\\]|\\.)*"))re", o);
  }();
  auto window = [&](int64_t at) {
    std::string buf(kRecordWindow, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    buf.resize(n > 0 ? std::size_t(n) : 0);
    return buf;
  };
  auto lastMatch = [&](const std::string& text) -> std::string {
    re2::StringPiece in(text);
    std::string group, last;
    while (RE2::FindAndConsume(&in, cwd, &group)) last = group;
    if (last.empty()) return "";
    // The captured group still has its quotes and escapes, so it is a JSON string by itself and
    // parsing it yields the real path.
    auto j = parse_json(last);
    return j && j->is_string() ? j->get<std::string>() : "";
  };
  std::string found;
  if (st.st_size > int64_t(kRecordWindow)) found = lastMatch(window(st.st_size - int64_t(kRecordWindow)));
  if (found.empty()) found = lastMatch(window(0));
  ::close(fd);
  return found;
}

// An empty result means no summary entry: Save skips the member and its summary field stays unset.
// That covers names that match no worker, as well as workers with neither a summary nor a brief.
std::string summaryOf(const orch::Run& run, const Member& m) {
  const orch::Worker* w = nullptr;
  for (const auto& x : run.Workers())
    if (x.name == m.name) w = &x;
  if (!w || (w->summary.empty() && w->brief.empty())) return "";
  std::string s = "# " + m.name + "\n\n";
  if (!w->about.empty()) s += w->about + "\n\n";
  if (!w->summary.empty()) {
    s += "## Last summary";
    // The time is in milliseconds since the epoch; zero or less means there is no end time to
    // show.
    if (w->ended >= 1)
      s += " (" + rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(w->ended))) + ")";
    s += "\n\n" + std::string(trim(w->summary)) + "\n\n";
  }
  if (!w->brief.empty()) s += "## Brief\n\n" + std::string(trim(w->brief)) + "\n";
  return s;
}

std::string storeRel(const std::string& agent, const std::string& record) {
  fs::path p(record);
  if (agent == "codex") {
    std::string rel = p.lexically_relative(fs::path(restore::CodexDir()) / "sessions").string();
    if (!rel.empty() && !rel.starts_with("..")) return rel;
    return p.filename().string();
  }
  return p.parent_path().filename().string() + "/" + p.filename().string();
}

}  // namespace internal

// --- saving -------------------------------------------------------------------

Result<Saved> Save(const Ctx& ctx, const orch::Run& run, bool archived, const std::string& path,
                   bool withConversations, const Tmux& tmux, const std::string& host, const std::string& version,
                   std::chrono::system_clock::time_point saved) {
  if (path.empty()) return fail("no file to write");
  // The epoch stands for "not given". The chosen time goes into the manifest and onto the composed
  // entries, while copied files keep their own times.
  if (saved == std::chrono::system_clock::time_point{}) saved = std::chrono::system_clock::now();
  auto savedSec = std::chrono::duration_cast<std::chrono::seconds>(saved.time_since_epoch()).count();
  std::string source = archived ? orch::ArchiveDir() + "/" + run.id : orch::RunDir(run.id);
  std::vector<Member> members = Members(ctx, run, tmux);

  Manifest man;
  man.format = std::string(kFormat);
  man.version = kVersion;
  man.run = run.id;
  man.label = Label(run);
  man.objective = run.objective;
  man.saved = rfc3339(saved);
  man.host = host;
  man.kelm = version;
  man.conversations = withConversations;
  if (withConversations) man.warning = std::string(kWarning);

  std::error_code ec;
  fs::path target = fs::absolute(path, ec);
  if (ec) return fail(Error::sys(ec.value(), "resolve " + path));
  target = target.lexically_normal();
  std::vector<Ref> refs;
  // Writes the entries in an order that matters in places: the summaries come before tree.json and
  // the conversations before refs.json, because each of those lists what the earlier step filled
  // in. The first error ends the whole save.
  auto fill = [&](int fd) -> Result<> {
    ZipWriter z(fd);
    auto composed = [&](const std::string& name, const std::string& text) {
      return z.add(name, savedSec, 0, text);
    };
    if (auto r = composed("manifest.json", entryText(ToJSON(man))); !r) return fail(r.error());
    if (auto r = copyFile(z, "run.json", source + "/run.json"); !r) return fail(r.error());
    {
      std::string events = source + "/events.jsonl";
      struct stat st{};
      // A run without events still gets an empty history.jsonl. Any other trouble, a link
      // included, goes to copyFile, which reports it.
      if (::lstat(events.c_str(), &st) != 0 && errno == ENOENT) {
        if (auto r = composed("history.jsonl", ""); !r) return fail(r.error());
      } else if (auto r = copyFile(z, "history.jsonl", events); !r) {
        return fail(r.error());
      }
    }
    {
      std::vector<std::string> names;
      std::string sent = source + "/sent";
      if (DIR* d = ::opendir(sent.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          struct stat st{};
          if (n == "." || n == ".." || ::lstat((sent + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          names.push_back(n);
        }
        ::closedir(d);
      }
      // readdir gives no fixed order; sorting makes the same folder give the same order of
      // entries.
      std::sort(names.begin(), names.end());
      for (const auto& n : names)
        if (auto r = copyFile(z, "sent/" + n, sent + "/" + n); !r) return fail(r.error());
    }
    {
      // An archived run's task paths still name its live folder.
      std::set<std::string> done;
      for (const auto& w : run.Workers()) {
        if (!plainName(w.name) || done.contains(w.name) || w.task.empty()) continue;
        fs::path task = fs::path(w.task).lexically_normal();
        std::string file = w.name + ".md";
        // A task is taken only when its path is this run's own "<name>.md", so a worker whose task
        // points elsewhere does not pull an outside file into the archive. The copy is read from
        // the source folder even when the path names the live one.
        bool ours = task.filename() == file && (task.parent_path() == fs::path(source).lexically_normal() ||
                                                task.parent_path() == fs::path(orch::RunDir(run.id)).lexically_normal());
        std::string from = source + "/" + file;
        struct stat st{};
        if (!ours || ::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (auto r = copyFile(z, "tasks/" + file, from); !r) return fail(r.error());
        done.insert(w.name);
      }
    }
    for (auto& m : members) {
      std::string text = summaryOf(run, m);
      if (text.empty()) continue;
      std::string name = "summaries/" + m.name + ".md";
      if (auto r = composed(name, text); !r) return fail(r.error());
      // Set before the tree is built, because Tree takes the members as they are at that point.
      m.summary = name;
    }
    Tree tree{run.id, man.label, run.session, members};
    if (auto r = composed("tree.json", entryText(ToJSON(tree))); !r) return fail(r.error());

    for (const auto& m : members) {
      if (m.conv.empty() || !m.machine.empty()) continue;
      Ref ref{m.name, m.agent, m.conv};
      std::string record = restore::RecordPath({m.agent, m.conv});
      // A local member with a conversation is listed even when its record is gone or conversations
      // are left out; found and included tell these cases apart.
      ref.found = !record.empty();
      if (withConversations && ref.found) {
        ref.rel = storeRel(m.agent, record);
        ref.path = (fs::path("conversations") / m.agent / ref.rel).lexically_normal().string();
        auto n = putLines(z, ref.path, record);
        if (!n) return fail(n.error());
        // The bytes copied, which can be fewer than the record's size because of the cut at the
        // last line end.
        ref.bytes = *n;
        ref.included = true;
      }
      refs.push_back(std::move(ref));
    }
    Json refsJSON = Json::array();
    for (const auto& r : refs) refsJSON.push_back(ToJSON(r));
    if (auto r = composed("refs.json", entryText(refsJSON)); !r) return fail(r.error());

    return z.close(withConversations ? kWarning : "");
  };
  AtomicWrite how;
  // The archive can hold whole conversations, so just the owner may read or write it.
  how.mode = 0600;
  std::string name = target.filename().string();
  // The random part keeps two saves to the same target from sharing a temporary file.
  how.temp_name = [&] { return "." + name + "." + randomPart() + ".tmp"; };
  how.create_context = "create a file in " + target.parent_path().string();
  if (auto w = write_file_atomic_with(target.string(), fill, how); !w) return fail(w.error());
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return fail(Error::sys(errno, "stat " + target.string()));

  Saved s;
  s.file = target.string();
  s.run = run.id;
  s.label = man.label;
  s.bytes = st.st_size;
  s.archived = archived;
  s.conversations = withConversations;
  s.warning = man.warning;
  s.members = std::move(members);
  s.refs = std::move(refs);
  return s;
}

}  // namespace kelm::project
