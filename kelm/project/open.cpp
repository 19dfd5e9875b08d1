// Opening a run from a project file here: the folders settled, the run's
// record kept, taken back from the archive or placed from the file, the
// conversations the file carries put where the agents look for them, a
// window per agent that is not open yet, and the run rebound to its panes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/launch/launch.hpp"
#include "kelm/orch/adopter.hpp"
#include "kelm/orch/archive.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/orch/rebind.hpp"
#include "kelm/project/internal.hpp"
#include "kelm/project/project.hpp"
#include "kelm/restore/resume.hpp"
#include "kelm/restore/typing.hpp"

namespace kelm::project {

namespace fs = std::filesystem;

namespace {

using internal::home;
using internal::isDir;
using internal::isRegular;

// sent/ and tasks/ entries are documents: the documents' own size limit.
constexpr int64_t kDocLimit = 1 << 20;
// A conversation record the file carries is taken up to this size.
constexpr int64_t kRecordLimit = int64_t(256) << 20;

// The path of the context note goes between the two halves, hence the space at the end of this one
// and the colon at the start of the next.
constexpr std::string_view kPrompt1 =
    "kelm opened this project again on this machine, but your earlier conversation is not here, so this is a new "
    "one. Read ";
constexpr std::string_view kPrompt2 =
    ": it is what kelm kept of your part (your role, your last summary, the handoff documents). Then say in a few "
    "lines where things stood. Change nothing until you are asked.";


bool knownAgent(const std::string& kind) {
  for (const auto& a : launch::Agents())
    if (a.ID == kind) return true;
  return false;
}

// Writes one entry to target through a temporary sibling created afresh
// (never through a link), renamed over the target.
Result<> writeEntry(const Project& p, const std::string& entry, const std::string& target, int64_t limit) {
  // The entry is copied into the temporary file by p.copyTo, which writes to the descriptor it is
  // given and applies the limit itself.
  AtomicWrite how;
  how.mode = 0600;
  std::string name = fs::path(target).filename().string();
  how.temp_name = [&] { return "." + name + "." + internal::randomPart() + ".tmp"; };
  return write_file_atomic_with(target, [&](int fd) { return p.copyTo(entry, fd, limit); }, how);
}

// The file's record and files put in the run's folder (the run is neither
// here nor archived).
Result<> place(const Project& p) {
  const std::string& id = p.run.id;
  std::string dir = orch::RunDir(id);
  if (auto r = orch::makePrivateDir(orch::SentDir(id)); !r) return r;
  struct Write {
    int ordinal;
    std::string entry, target;
  };
  std::vector<Write> writes;
  if (p.has("history.jsonl")) writes.push_back({p.ordinal("history.jsonl"), "history.jsonl", orch::EventsFile(id)});
  for (const auto& n : p.under("sent")) {
    std::string entry = "sent/" + n;
    // An oversized document is left out and the rest still go in; the same holds for tasks below.
    if (p.size(entry) > kDocLimit) continue;
    writes.push_back({p.ordinal(entry), entry, orch::SentDir(id) + "/" + n});
  }
  std::set<std::string> tasks;
  for (const auto& n : p.under("tasks")) {
    if (!n.ends_with(".md")) continue;
    std::string stem = n.substr(0, n.size() - 3);
    std::string entry = "tasks/" + n;
    // Only a stem that orch::Name leaves as it is gets through, because the stem is compared with
    // worker names further down and becomes part of a path.
    if (stem.empty() || orch::Name(stem) != stem || p.size(entry) > kDocLimit) continue;
    writes.push_back({p.ordinal(entry), entry, dir + "/" + n});
    tasks.insert(stem);
  }
  // In the archive's order, so the file is read once from its start.
  std::sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) { return a.ordinal < b.ordinal; });
  for (const auto& w : writes) {
    // The history is a log and not a document, so kDocLimit is not applied to it.
    int64_t limit = w.entry == "history.jsonl" ? -1 : kDocLimit;
    if (auto r = writeEntry(p, w.entry, w.target, limit); !r) return r;
  }
  orch::Run run = p.run;
  // The file may hold a run that was retired when it was saved; here it starts as an active one.
  run.retired = 0;
  run.retiredWhy.clear();
  for (auto& w : run.MutableWorkers()) {
    // A task path from the file belongs to the place it was saved in, so it is pointed at the copy
    // just written, or emptied when the file had none for this worker.
    w.task = tasks.contains(w.name) ? dir + "/" + w.name + ".md" : "";
    // No pane has been opened for these workers yet. Those on another machine keep their flag,
    // since this call does not open them.
    if (w.machine.empty()) w.live = false;
  }
  run.coordinatorLive = false;
  // Saved last: when a copy fails, place returns before the run is recorded.
  return run.Save();
}

// The conversation record the file carries for the member, placed where its
// agent looks for it; the placed path, or "" when nothing was placed.
Result<std::string> install(const Project& p, const Member& m, const std::string& dirHere) {
  if (m.conv.empty() || !restore::validConversationID(m.conv)) return std::string();
  // A record the agent already has here wins over the one in the file.
  if (!restore::RecordPath({m.agent, m.conv}).empty()) return std::string();
  const Ref* ref = nullptr;
  for (const auto& r : p.refs)
    if (r.name == m.name && r.conv == m.conv && r.included && p.has(r.path)) ref = &r;
  if (!ref) return std::string();
  std::string target;
  if (m.agent == "codex") {
    // The relative path comes from the file, so it is used only if, once cleaned, it stays below
    // the sessions folder and ends in this conversation's id. Something like "../x.jsonl" fails
    // and gets a path made from today's local date instead, in the form
    // YYYY/MM/DD/rollout-ID.jsonl.
    std::string rel = CleanPath(ref->rel);
    bool fits = rel != "." && rel != ".." && !rel.starts_with("../") && !rel.starts_with("/") &&
                rel.ends_with(m.conv + ".jsonl");
    if (!fits) {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      ::localtime_r(&now, &tm);
      char day[16];
      std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
      rel = std::string(day) + "/rollout-" + m.conv + ".jsonl";
    }
    target = restore::CodexDir() + "/sessions/" + rel;
  } else if (m.agent == "claude") {
    // Built from the folder used on this machine, not the one in the file. Each byte that is not
    // an ASCII letter or digit turns into a dash: /srv/my_app gives -srv-my-app.
    std::string key = dirHere;
    for (char& c : key)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
    target = restore::ClaudeDir() + "/projects/" + key + "/" + m.conv + ".jsonl";
  } else {
    return std::string();
  }
  if (auto r = orch::makePrivateDir(fs::path(target).parent_path().string()); !r) return fail(r.error());
  // O_EXCL makes the check and the creation one step: if anything is there by now, even a link,
  // the open fails with EEXIST, the existing file stays untouched and nothing counts as placed.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::string();
    return fail(Error::sys(errno, "create " + target));
  }
  // On failure the partial file is removed; left there, it would stop the next attempt with EEXIST
  // and could be taken for the whole conversation.
  if (auto r = p.copyTo(ref->path, fd, kRecordLimit); !r) {
    ::close(fd);
    ::unlink(target.c_str());
    return fail(Error::wrap("the conversation of " + m.name + " in the file is refused", r.error()));
  }
  if (::close(fd) != 0) return fail(Error::sys(errno, "close " + target));
  return target;
}

// Makes a detached window, in the session if it exists and otherwise in a new one, and returns the
// pane id that -P and -F make tmux print, such as "%12".
Result<std::string> newWindow(const Ctx& ctx, const Tmux& tmux, const std::string& session, const std::string& window,
                              const std::string& dir, const std::string& run, const std::string& role,
                              const std::string& shell) {
  std::vector<std::string> args;
  // The "=" asks for the exact name. Without it tmux also accepts a prefix, so "dev" could land in
  // a session called "dev-old".
  if (tmux(ctx, {"has-session", "-t", "=" + session}))
    args = {"new-window", "-d", "-t", "=" + session + ":", "-n", window, "-c", dir, "-P", "-F", "#{pane_id}"};
  else
    args = {"new-session", "-d", "-s", session, "-n", window, "-c", dir, "-P", "-F", "#{pane_id}"};
  if (role == "worker") {
    args.push_back("-e");
    args.push_back("KELM_RUN=" + run);
  }
  // The shell goes last because tmux takes what follows the options as the command to run.
  if (!shell.empty()) args.push_back(shell);
  auto out = tmux(ctx, args);
  if (!out) return fail(out.error());
  std::string pane(trim(*out));
  // The id is used as a target later, so output of another form is an error here.
  if (!pane.starts_with("%")) return fail("tmux gave no pane (" + quote(*out) + ")");
  return pane;
}

std::unexpected<OpenError> failed(std::string message) { return std::unexpected(OpenError{std::move(message), {}}); }
std::unexpected<OpenError> missing(std::vector<MissingDir> dirs) {
  MissingError e{std::move(dirs)};
  // Taken before e is moved into the error on the next line.
  std::string text = e.Error();
  return std::unexpected(OpenError{std::move(text), std::move(e)});
}

}  // namespace

namespace internal {

// "claude" stays as it is, while "my tool" and the empty string go through shq; unquoted, an empty
// word would vanish from the command line.
std::string shellWord(const std::string& s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
  return plain ? s : restore::shq(s);
}

}  // namespace internal

// The order counts: folders are settled before anything is written, conversations are placed
// before the check for them, keys are stored before the rebinding. A failure returns at once, and
// Open does not take back the steps already done, so windows made by then stay open. Calling it
// again finds the run's record here and keeps it.
std::expected<Opened, OpenError> Open(const Ctx& ctx, Project& p, const OpenOptions& o) {
  if (!o.tmux) return failed("no tmux to open the agents in");
  FolderMap map = o.map;
  std::string projectName = o.name.empty() ? p.manifest.label : o.name;

  Planned plan = p.Plan(map);
  if (!plan.missing.empty()) {
    if (!o.ask) return missing(plan.missing);
    for (const auto& d : plan.missing) {
      // One empty answer gives up the whole opening and reports the full list of missing folders,
      // including those already answered.
      std::string answer(trim(o.ask(d.dir, d.members)));
      if (answer.empty()) return missing(plan.missing);
      if (!isDir(answer)) return failed(answer + " is not a folder here");
      // A member without a folder worked in the home folder.
      map[CleanPath(d.dir.empty() ? home() : d.dir)] = CleanPath(answer);
    }
    // Planned again because the answers only changed the map; the members' folders come from the
    // plan.
    plan = p.Plan(map);
    if (!plan.missing.empty()) return missing(plan.missing);
  }

  const std::string& id = p.run.id;
  Opened out;
  out.run = id;
  out.label = p.manifest.label;
  // The record already here comes first, then the archived one, and the file's only when there is
  // neither, so work done since the file was saved is not overwritten.
  if (isRegular(orch::RunDir(id) + "/run.json")) {
    out.record = "here";
  } else if (isRegular(orch::ArchiveDir() + "/" + id + "/run.json")) {
    if (auto r = orch::Unarchive(id); !r) return failed(r.error().message());
    out.record = "archive";
  } else {
    if (auto r = place(p); !r) return failed(r.error().message());
    out.record = "file";
  }

  for (const auto& m : p.tree.members) {
    auto it = plan.dirs.find(m.name);
    // Only members that may be opened here get their conversation placed: they have a folder in
    // the plan, belong to this machine and were live at saving.
    if (it == plan.dirs.end() || !m.machine.empty() || !m.live) continue;
    auto placed = install(p, m, it->second);
    if (!placed) return failed(placed.error().message());
    if (!placed->empty()) out.installed.push_back(*placed);
  }

  // Read back from disk instead of using p.run, since a record that was here or in the archive can
  // differ from the file's.
  auto loaded = orch::Load(id);
  if (!loaded) return failed(loaded.error().message());
  orch::Run run = std::move(*loaded);

  std::map<std::string, std::string> paneOfKey;
  // Maps each key to its pane. A failed listing leaves the map empty, and then no member counts as
  // open.
  if (auto listing = o.tmux(ctx, {"list-panes", "-a", "-F", "#{pane_id}\t#{@kelm-key}"}))
    for (const auto& line : internal::lines(*listing)) {
      auto tab = line.find('\t');
      // A pane without the option prints as "%3" and a bare tab; it is skipped, so the empty key
      // is not entered. "%4", a tab and "k1" map k1 to %4.
      if (tab == std::string::npos || tab + 1 >= line.size()) continue;
      paneOfKey[line.substr(tab + 1)] = line.substr(0, tab);
    }
  auto events = orch::ReadEvents(id);

  struct OpenedKey {
    std::string key;
    const Member* member;
  };
  std::optional<std::string> coordinatorKey;
  std::map<std::string, OpenedKey> workerKeys;  // worker name → its key, for the opened ones
  std::vector<restore::Typed> typing;
  for (const auto& m : p.tree.members) {
    OpenedMember om;
    om.name = m.name;
    om.role = m.role;
    om.agent = m.agent;
    om.parent = m.parent;
    om.conv = m.conv;
    om.session = m.session;
    om.window = m.window;
    bool coordinator = m.role == "coordinator";
    // The file's key is only the fallback. The run's record may have been given a new key since
    // the file was saved, and the open pane would carry that one.
    std::string key = m.key;
    if (coordinator) {
      key = run.coordinatorKey;
    } else {
      for (const auto& w : run.Workers())
        if (w.name == m.name) {
          key = w.key;
          break;
        }
    }
    if (!m.machine.empty()) {
      om.conversation = "skipped";
      om.why = "it runs on " + m.machine + ", not this machine";
    } else if (!m.live) {
      om.conversation = "skipped";
      om.why = "its pane was closed before the project was saved";
    } else if (auto pane = paneOfKey.find(key); !key.empty() && pane != paneOfKey.end()) {
      om.conversation = "open";
      om.pane = pane->second;
    }
    // An empty conversation means that none of the cases above applied and the member still needs
    // a window.
    if (!om.conversation.empty()) {
      out.members.push_back(std::move(om));
      continue;
    }
    // The key ties the pane to its entry in the record, so a member without one gets it before the
    // window is made.
    if (key.empty()) key = orch::NewKey();
    auto dir = plan.dirs.find(m.name);
    om.dir = dir != plan.dirs.end() ? dir->second : home();
    // The member's own session comes first, then the run's, then a fixed name.
    om.session = !m.session.empty() ? m.session : !run.session.empty() ? run.session : "kelm";
    om.window = !m.window.empty() ? m.window : m.name;
    std::string command;
    bool known = knownAgent(m.agent);
    if (p.HasConversation(m)) {
      om.conversation = "resumed";
      // For another agent the command stays empty: it gets its window, but nothing is typed into
      // it.
      if (m.agent == "claude" || m.agent == "codex") command = restore::ResumeLine(m.agent, m.conv);
    } else {
      om.conversation = "new";
      om.why = m.conv.empty() ? "kelm has no conversation of it"
                              : "its conversation " + m.conv.substr(0, 8) + " is not on this machine";
      auto note = internal::writeContext(run, p.manifest, p.tree, events, projectName, m);
      if (!note) return failed(note.error().message());
      om.context = *note;
      if (known)
        command = internal::shellWord(m.agent) + " " +
                  restore::shq(std::string(kPrompt1) + *note + std::string(kPrompt2));
    }
    // A kind kelm does not know is a word from the file: never typed into a shell.
    if (!known) {
      // Added to a reason already given, so that the missing conversation is still reported.
      std::string why = quote(m.agent) + " is not a coding agent kelm starts, so nothing was started";
      om.why = om.why.empty() ? why : om.why + "; " + why;
    }
    auto pane = newWindow(ctx, o.tmux, om.session, om.window, om.dir, id, m.role, o.shell);
    if (!pane) return failed(m.name + ": " + pane.error().message());
    om.pane = *pane;
    // This tag is what the pane listing above reads: with the same key in the record, a later Open
    // reports the member as open instead of making a second window.
    if (auto r = o.tmux(ctx, {"set-option", "-p", "-t", om.pane, "@kelm-key", key}); !r)
      return failed(m.name + ": " + r.error().message());
    if (!command.empty()) typing.push_back({om.pane, command, true});
    if (coordinator) coordinatorKey = key;
    else workerKeys.try_emplace(m.name, OpenedKey{key, &m});
    out.members.push_back(std::move(om));
  }
  // Together, once every window is made: a line typed while a login shell
  // still reads its profile can be lost.
  if (!typing.empty()) {
    mux::FnRunner runner(o.tmux);
    restore::typeWhenReady(ctx, runner, typing);
  }

  // Changes the record handed to the callback and not the copy loaded earlier, which is older by
  // the time the windows are made and the commands typed.
  auto updated = orch::Update(id, [&](orch::Run& r) -> Result<> {
    if (coordinatorKey) {
      r.coordinator.clear();
      r.coordinatorKey = *coordinatorKey;
      r.coordinatorLive = true;
    }
    std::set<std::string> seen;
    std::vector<std::pair<orch::Worker*, const Member*>> opened;
    for (auto& w : r.MutableWorkers()) {
      // Only the first worker of a name on this machine is updated, in line with the lookups above
      // that stop at the first match.
      if (!w.machine.empty() || !seen.insert(w.name).second) continue;
      auto it = workerKeys.find(w.name);
      if (it == workerKeys.end()) continue;
      w.id.clear();
      // The old id is emptied above and the key of the new pane put in; the rebinding below works
      // on this record.
      w.key = it->second.key;
      w.live = true;
      w.seen.clear();
      opened.emplace_back(&w, it->second.member);
    }
    // A second pass, because a worker can stand before its parent in the list. If the parent got a
    // new key in the first pass, the child would otherwise copy the old one. A parentKey that is
    // already set is kept.
    for (auto& [w, m] : opened) {
      if (!w->parentKey.empty() || m->parent.empty() || m->parent == "coordinator") continue;
      for (const auto& x : r.Workers())
        if (x.name == m->parent) {
          w->parentKey = x.key;
          break;
        }
    }
    // Needed for a record that was here or came from the archive; place has already done it for
    // one from the file.
    r.retired = 0;
    r.retiredWhy.clear();
    return {};
  });
  if (!updated) return failed(updated.error().message());

  mux::FnRunner rebinding(o.tmux);
  const mux::Runner* tmux = o.tmux ? &rebinding : nullptr;
  std::string server = orch::CurrentServerID(tmux, ctx);
  // Runs after the update because it is given only the run's id, so the new keys must be stored by
  // then.
  if (auto r = orch::RebindRun(ctx, tmux, server, id); !r) return failed(r.error().message());
  return out;
}

}  // namespace kelm::project
