// The context note of an agent opened again without its own conversation:
// who it is in the run and what the run kept of its part.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/base/printable.hpp"
#include "kelm/base/rfc3339.hpp"
#include "kelm/orch/questions.hpp"
#include "kelm/project/project.hpp"

namespace kelm::project {

namespace fs = std::filesystem;

namespace {

// Limits the list in the note, not what docsOf collects: the note still gives the full count.
constexpr std::size_t kNewestDocs = 40;

// YYYY-MM-DD HH:MM in this machine's local time.
std::string localMinute(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// If a name occurs twice the first entry wins; null when no worker has it.
const orch::Worker* firstWorker(const orch::Run& run, const std::string& name) {
  for (const auto& w : run.Workers())
    if (w.name == name) return &w;
  return nullptr;
}

// stat follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ContextDir(const std::string& run) { return orch::RunDir(run) + "/restore"; }

namespace internal {

std::string lastSummary(const orch::Run& run, const std::string& worker) {
  const orch::Worker* w = firstWorker(run, worker);
  return w ? orch::FirstLine(w->summary) : "";
}

// Keeps the order of the events. contextText calls the result oldest first and cuts it from the
// front, so events must come in oldest first.
std::vector<std::string> docsOf(const orch::Run& run, const std::vector<orch::Event>& events, const Member& m) {
  std::vector<std::string> out;
  std::set<std::string> listed;
  bool coordinator = m.role == "coordinator";
  for (const auto& e : events) {
    if (e.file.empty() || (e.kind != "send" && e.kind != "start")) continue;
    // Only the last part of the recorded path is used, looked up in this run's own folder: a send
    // of "/elsewhere/plan.md" becomes plan.md under the sent folder. Names that would mean a
    // folder are dropped on the next line.
    std::string base = fs::path(e.file).filename().string();
    if (base.empty() || base == "." || base == "..") continue;
    std::string doc = (e.kind == "send" ? orch::SentDir(run.id) : orch::RunDir(run.id)) + "/" + base;
    if (listed.contains(doc) || !exists(doc)) continue;
    // A match by name or by key will do. The key counts only when the member has one, or an empty
    // key would match each event whose toKey is empty.
    bool to = e.toName == m.name || (!m.key.empty() && e.toKey == m.key);
    if (!coordinator && !to && e.fromName != m.name) continue;
    // Marked after the test above, so an event between two other agents does not hide a later one
    // that hands the same document to this member.
    listed.insert(doc);
    // The event's ts is in milliseconds since the epoch.
    std::string when = localMinute(std::chrono::system_clock::time_point(std::chrono::milliseconds(e.ts)));
    out.push_back("- " + when + "  " + e.fromName + " → " + e.toName + ": " + (e.title.empty() ? base : e.title) +
                  "\n  " + doc);
  }
  return out;
}

// Builds the note in a fixed order: who the agent is, the objective, then its own summary and
// brief or, for the coordinator, the team, and last the documents. Parts with no content are
// mostly left out, but an empty document list is stated in words.
std::string contextText(const orch::Run& run, const Manifest& manifest, const Tree& tree,
                        const std::vector<orch::Event>& events, const std::string& name, const Member& m) {
  std::string s = "# You are " + m.name + ", opened again from a project file\n\n";
  std::string saved = manifest.saved;
  // A time that does not parse is shown as the file has it.
  if (auto t = parse_rfc3339(manifest.saved)) saved = localMinute(*t);
  s += "kelm opened the project " + quote(manifest.label) + " (" + name + ", saved " + saved +
       (manifest.host.empty() ? "" : " on " + manifest.host) + ") on this machine.\n";
  if (!m.conv.empty())
    s += "Your conversation from then (" + m.conv + ") is not on this machine, so this is a new conversation.\n";
  else
    s += "kelm had no conversation of yours, so this is a new conversation.\n";
  s += "This is what kelm kept of your part.\n\n";
  bool coordinator = m.role == "coordinator";
  if (coordinator) {
    s += "Role: you coordinate this run. Your workers are below; kelm worker list shows them once they are open.\n";
  } else {
    s += "Role: a worker of this run; your parent is " + m.parent + ".";
    if (!m.about.empty()) s += " You were here for: " + m.about + ".";
    s += " Report with kelm worker done --summary \"…\" as before.\n";
  }
  if (!m.dir.empty()) s += "You worked in " + m.dir + ".\n";
  if (std::string objective(trim(run.objective)); !objective.empty())
    s += "\nThe run's objective:\n\n" + objective + "\n";
  if (!coordinator) {
    // A member the run has no worker record for simply gets neither section.
    if (const orch::Worker* w = firstWorker(run, m.name)) {
      if (!w->summary.empty()) s += "\n## Your last summary\n\n" + std::string(trim(w->summary)) + "\n";
      if (!w->brief.empty()) s += "\n## Your brief\n\n" + std::string(trim(w->brief)) + "\n";
    }
  } else {
    s += "\n## The team\n\n";
    for (const auto& t : tree.members) {
      if (t.role == "coordinator") continue;
      s += "- " + t.name;
      if (!t.agent.empty()) s += " (" + t.agent + ")";
      // A parent is named only when it is another worker; being under the coordinator is the plain
      // case.
      if (!t.parent.empty() && t.parent != "coordinator") s += ", under " + t.parent;
      if (!t.machine.empty()) s += ", on " + t.machine;
      if (!t.about.empty()) s += ": " + t.about;
      if (std::string last = lastSummary(run, t.name); !last.empty()) s += "\n  last: " + last;
      s += "\n";
    }
  }
  s += "\n## Handoff documents\n\n";
  auto docs = docsOf(run, events, m);
  if (docs.empty()) {
    s += "None were handed to or by you.\n";
  } else {
    std::size_t from = 0;
    if (docs.size() > kNewestDocs) {
      s += "The newest " + std::to_string(kNewestDocs) + " of " + std::to_string(docs.size()) +
           ", oldest first; all of them are in " + orch::SentDir(run.id) + ".\n\n";
      // With 45 documents from is 5, so the first five are left out and the last 40 are listed.
      from = docs.size() - kNewestDocs;
    } else {
      s += "Oldest first. Read the newest ones first.\n\n";
    }
    for (std::size_t i = from; i < docs.size(); ++i) s += docs[i] + "\n";
  }
  s += "\nWhen unsure what is still open, ask your parent (or, as the coordinator, the person) before you change "
       "anything.\n";
  return s;
}

// Returns the path of the note, which Open puts into the agent's first prompt. The text is written
// atomically with mode 0600, so a reader finds a whole note.
Result<std::string> writeContext(const orch::Run& run, const Manifest& manifest, const Tree& tree,
                                 const std::vector<orch::Event>& events, const std::string& name, const Member& m) {
  std::string dir = ContextDir(run.id);
  if (auto r = orch::makePrivateDir(dir); !r) return fail(r.error());
  // The name comes from the file: it names one note in the folder, nothing
  // else, and its path is typed at a prompt, so no control goes with it.
  std::string file = printable(m.name);
  // A slash would lead into a subfolder: "ui/tests" becomes ui-tests.md.
  for (char& c : file)
    if (c == '/') c = '-';
  std::string path = dir + "/" + file + ".md";
  if (auto r = write_file_atomic(path, contextText(run, manifest, tree, events, name, m), 0600); !r)
    return fail(r.error());
  return path;
}

}  // namespace internal
}  // namespace kelm::project
