/*
 * Keeps each run as a folder with a run.json and turns its records into JSON and back. The field
 * tables drive both directions, while the lists inside a run are read by hand so that each kind of
 * mistake gets its own message. A change goes through Update, which locks, loads, applies the
 * caller's function and saves. Readers take no lock and rely on the file being replaced whole.
 * Lookups read the folders again on every call, so nothing is cached between them and a returned
 * Run is a private copy.
 */
#include "kelm/orch/runs.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/utf8.hpp"
#include "kelm/home/home.hpp"
#include "kelm/orch/internal.hpp"
#include "kelm/base/record.hpp"

// The records of run.json in the order the file is written in; a key marked
// when_set is written only when it holds something.
template <>
struct kelm::record::Decl<kelm::orch::Task> {
  using S = kelm::orch::Task;
  // A task with only a name, file and creation time is written with just those three keys; on
  // reading, an absent key leaves the member's default.
  static constexpr auto fields = std::tuple{field("name", &S::name),
                                            field("deps", &S::deps, when_set),
                                            field("file", &S::file),
                                            field("agent", &S::agent, when_set),
                                            field("owns", &S::owns, when_set),
                                            field("worktree", &S::worktree, when_set),
                                            field("worker", &S::worker, when_set),
                                            field("created", &S::created)};
};

template <>
struct kelm::record::Decl<kelm::orch::Worker> {
  using S = kelm::orch::Worker;
  // The first six keys are written even when empty, so a blank worker still shows "task":"" and
  // "window":0.
  static constexpr auto fields = std::tuple{field("id", &S::id),
                                            field("name", &S::name),
                                            field("agent", &S::agent),
                                            field("task", &S::task),
                                            field("window", &S::window),
                                            field("started", &S::started),
                                            field("done", &S::done, when_set),
                                            field("summary", &S::summary, when_set),
                                            field("ended", &S::ended, when_set),
                                            field("adopted", &S::adopted, when_set),
                                            field("owns", &S::owns, when_set),
                                            field("worktree", &S::worktree, when_set),
                                            field("fan", &S::fan, when_set),
                                            field("machine", &S::machine, when_set),
                                            field("team", &S::team, when_set),
                                            field("key", &S::key, when_set),
                                            field("conv", &S::conv, when_set),
                                            field("parentKey", &S::parentKey, when_set),
                                            field("live", &S::live, when_set),
                                            field("place", &S::place, when_set),
                                            field("seen", &S::seen, when_set),
                                            field("parent", &S::parent, when_set),
                                            field("about", &S::about, when_set),
                                            field("brief", &S::brief, when_set),
                                            field("briefState", &S::briefState, when_set),
                                            field("briefAt", &S::briefAt, when_set)};
};

template <>
struct kelm::record::Decl<kelm::orch::Run> {
  using S = kelm::orch::Run;
  // The workers key has no when_set because its value carries meaning: a list or null decides
  // hadWorkers at the next load.
  static constexpr auto fields = std::tuple{field("id", &S::id),
                                            field("objective", &S::objective),
                                            field("coordinator", &S::coordinator),
                                            field("session", &S::session),
                                            field("created", &S::created),
                                            field("workers", &S::workers),
                                            field("tasks", &S::tasks, when_set),
                                            field("coordinatorKey", &S::coordinatorKey, when_set),
                                            field("coordinatorConv", &S::coordinatorConv, when_set),
                                            field("coordinatorLive", &S::coordinatorLive, when_set),
                                            field("coordinatorPlace", &S::coordinatorPlace, when_set),
                                            field("server", &S::server, when_set),
                                            field("retired", &S::retired, when_set),
                                            field("retiredWhy", &S::retiredWhy, when_set)};
};

namespace kelm::orch {

namespace {

bool hexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The file layer's own words, so callers can match them.
Error sysErr(const std::string& op, const std::string& path, int e) { return Error::sys(e, op + " " + path); }

}  // namespace

// The length test comes first, so the iterator two characters in stays within the text. The id
// becomes a folder name, and with only hex digits allowed after the prefix it can hold no slash or
// dot: "../x" is refused.
bool ValidRunID(std::string_view id) {
  if (id.size() != 10 || !id.starts_with("r-")) return false;
  return std::all_of(id.begin() + 2, id.end(), hexLower);
}

// The length test also guards id[0] against an empty text. An id with a machine in front, such as
// "main-pc/%3", is not a pane id here.
bool ValidPaneID(std::string_view id) {
  if (id.size() < 2 || id.size() > 10 || id[0] != '%') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error InvalidArgument() { return Error("invalid argument"); }

std::string Dir() { return home::Dir() + "/orch"; }
std::string RunDir(const std::string& id) { return Dir() + "/" + id; }
// Four random bytes print as eight hex digits, the form ValidRunID accepts.
std::string NewID() { return "r-" + random_hex(4); }
// Milliseconds, unlike a worker's briefAt, which is in seconds; convert before comparing the two.
int64_t Now() { return unix_millis(); }

Result<> makePrivateDir(const std::string& path) { return make_dirs(path, 0700); }

// --- records -------------------------------------------------------------

const std::vector<Worker>& Run::Workers() const { return workers; }
std::vector<Worker>& Run::MutableWorkers() { return workers; }
// The pointer leads into the vector, so adding or removing workers can leave it dangling. Null
// when the pane is not listed.
Worker* Run::FindWorker(std::string_view pane) {
  for (auto& w : workers)
    if (w.id == pane) return &w;
  return nullptr;
}
// The cast is sound only as long as the other overload changes nothing while it searches.
const Worker* Run::FindWorker(std::string_view pane) const { return const_cast<Run*>(this)->FindWorker(pane); }
const Task* Run::FindTask(std::string_view name) const {
  for (auto& t : tasks)
    if (t.name == name) return &t;
  return nullptr;
}

Json ToJSON(const Task& t) { return record::write(t); }
Json ToJSON(const Worker& w) { return record::write(w); }

// An empty list and null are different states: [] loads with hadWorkers set and is written back as
// [], while null or a missing key loads without it and goes back as null.
Json ToJSON(const Run& r) {
  Json j = record::write(r);
  // A run that never listed workers keeps writing null there.
  if (r.workers.empty() && !r.hadWorkers) j["workers"] = nullptr;
  return j;
}

Result<Task> TaskFromJSON(const Json& j) {
  Task t;
  if (!j.is_object()) return fail("a task is not an object");
  // record::read answers true when something is wrong, so this test is not inverted.
  if (record::read(j, t)) return fail("a task has a field of the wrong type");
  return t;
}

Result<Worker> WorkerFromJSON(const Json& j) {
  Worker w;
  if (!j.is_object()) return fail("a worker is not an object");
  // The worktree is named here to be left to the code below, which has its own message for it. A
  // worker with both a bad worktree and another bad field therefore reports the other field.
  if (record::read(j, w, {"worktree"})) return fail("a worker has a field of the wrong type");
  if (auto it = j.find("worktree"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("a worker's worktree is not an object");
    // Taken over whole, so keys this code knows nothing of survive a load and a save.
    w.worktree = *it;
  }
  return w;
}

// Plain fields are checked before either list. One bad worker or task fails the whole run;
// skipping it instead would let the next Update write the record back without that entry.
Result<Run> RunFromJSON(const Json& j) {
  Run r;
  if (!j.is_object()) return fail("run.json is not an object");
  if (record::read(j, r, {"workers", "tasks"})) return fail("run.json has a field of the wrong type");
  if (auto it = j.find("workers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("run.json: workers is not a list");
    // Set before the loop, so that an empty list counts as listed too.
    r.hadWorkers = true;
    for (auto& e : *it) {
      auto w = WorkerFromJSON(e);
      if (!w) return fail(w.error());
      r.workers.push_back(std::move(*w));
    }
  }
  if (auto it = j.find("tasks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("run.json: tasks is not a list");
    for (auto& e : *it) {
      auto t = TaskFromJSON(e);
      if (!t) return fail(t.error());
      r.tasks.push_back(std::move(*t));
    }
  }
  return r;
}

// --- files ---------------------------------------------------------------

int writeAll(int fd, std::string_view data) {
  // A write may take only part of the data: if 4 of 10 bytes go out, the next turn offers the
  // other 6. An interrupted call is repeated from the same offset, and empty data returns 0
  // without writing.
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += std::size_t(n);
  }
  return 0;
}

Result<Run> Load(const std::string& id) {
  // Checked before a path is built, so a bad id never reaches the file system.
  if (!ValidRunID(id)) return fail("bad run id");
  std::string path = RunDir(id) + "/run.json";
  auto data = read_file(path);
  if (!data) return fail(data.error());
  // The last argument turns exceptions off; bad text then comes back as a discarded value, tested
  // next.
  auto j = Json::parse(*data, nullptr, false);
  if (j.is_discarded()) return fail(path + ": invalid JSON");
  return RunFromJSON(j);
}

// Takes no lock itself. Called outside Update, it replaces whatever another process has written
// since this copy was loaded.
Result<> Run::Save() {
  std::string dir = RunDir(id);
  if (auto r = makePrivateDir(dir); !r) return r;
  // By default dump throws on a string that is not valid UTF-8; here the bad bytes are written as
  // replacement characters and the save goes on.
  std::string data = ToJSON(*this).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  AtomicWrite how;
  how.mode = 0600;
  // The random part keeps two processes saving the same run from sharing a temporary file.
  how.temp_name = [] { return "run.json." + random_hex(3) + ".tmp"; };
  if (auto w = write_file_atomic(dir + "/run.json", data, how); !w) return w;
  // Only after a successful write. While workers are present ToJSON does not need the flag; it
  // matters at the next save, when an emptied list must come out as [] and not null.
  if (!workers.empty()) hadWorkers = true;
  return {};
}

// The change must not call Update for the same run: that call would open the lock file anew and
// wait forever for the lock held here.
Result<> Update(const std::string& id, const std::function<Result<>(Run&)>& change) {
  if (!ValidRunID(id)) return fail(InvalidArgument());
  std::string dir = RunDir(id);
  // The lock file lives in this folder, so the folder has to exist first, even when the load below
  // then finds no run.json.
  if (auto r = makePrivateDir(dir); !r) return r;
  std::string lockPath = dir + "/run.lock";
  // Close-on-exec: a program started while we hold the lock must not keep it.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysErr("open", lockPath, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(sysErr("lock", lockPath, e));
  }
  Result<> out;
  // Loaded only once the lock is held. If two processes each added a worker to a copy read
  // earlier, the second save would drop the first one's worker.
  auto run = Load(id);
  if (!run) {
    out = fail(run.error());
  } else if (auto c = change(*run); !c) {
    out = c;
  } else {
    out = run->Save();
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return out;
}

// The names of run folders in a folder, in name order.
std::vector<std::string> runFolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // No folder yet simply means no runs, not an error.
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    // This also passes over "." and "..", and folders with other kinds of names.
    if (!ValidRunID(name)) continue;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting here, with the stable sort in Runs, puts runs created in
  // the same millisecond in id order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Run> Runs() {
  std::vector<Run> out;
  for (auto& name : runFolders(Dir()))
    if (auto r = Load(name)) out.push_back(std::move(*r));
  std::stable_sort(out.begin(), out.end(), [](const Run& a, const Run& b) { return a.created > b.created; });
  return out;
}

// With a key the pane is ignored; without one, only runs that have no key can match. A new tmux
// server numbers its panes afresh, so a bare pane id must not lead to a keyed run that once used
// the same number.
std::optional<Run> RunOf(const std::string& pane, const std::string& key) {
  for (auto& r : Runs()) {
    if (!key.empty()) {
      if (r.coordinatorKey == key) return r;
    } else if (r.coordinatorKey.empty() && r.coordinator == pane) {
      return r;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<Run, Worker>> FindWorker(const std::string& pane) {
  std::optional<std::pair<Run, Worker>> best;
  for (auto& name : runFolders(Dir())) {
    auto r = Load(name);
    if (!r) continue;
    const Worker* w = r->FindWorker(pane);
    if (!w) continue;
    // Strictly greater, so of two runs created at the same time the one with the lower id stays,
    // as in Runs. Both values are copied because r ends with this turn.
    if (!best || r->created > best->first.created) best.emplace(*r, *w);
  }
  return best;
}

// --- names and texts -----------------------------------------------------

std::string Name(std::string_view text) {
  std::string low = to_lower(trim(text));
  std::string out;
  bool inRun = false;
  for (char c : low) {
    // Tests bytes, not characters: both bytes of "ï" fall into one run and become a single dash,
    // so "Ünï code" ends as "n-code".
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  auto trimDashes = [](std::string& s) {
    std::size_t a = s.find_first_not_of('-');
    if (a == std::string::npos) {
      s.clear();
      return;
    }
    std::size_t b = s.find_last_not_of('-');
    s = s.substr(a, b - a + 1);
  };
  trimDashes(out);
  // Unlike CheckName, a long name is cut and not refused. The cut may land just after a dash, so
  // 23 letters followed by " y" are cut to 24 characters and trimmed again to 23.
  if (out.size() > 24) {
    out.resize(24);
    trimDashes(out);
  }
  return out;
}

std::string FirstLine(std::string_view text) {
  std::size_t start = 0;
  // Allowing start to equal the size gives an empty text, or an empty last line, its one turn; the
  // break below ends the loop there.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = trim(line);
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    // The second trim removes the blank between the marks and the title; a line of marks alone
    // ends up empty and the search goes on.
    line = trim(line);
    if (!line.empty()) {
      // Counts characters, not bytes. Text of 81 characters keeps 79 and gains the ellipsis, 80 in
      // all; utf8_prefix gives a byte length that ends between characters.
      if (utf8_length(line) <= 80) return std::string(line);
      return std::string(line.substr(0, utf8_prefix(line, 79))) + "\u2026";
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

namespace {

// Opens with an empty line because Markdown reads "---" directly under text as marking that text a
// heading.
constexpr const char* workerTrailer =
    "\n"
    "---\n"
    "You are a worker started by kelm orchestration. When you are done, check the\n"
    "acceptance criteria above, then run:\n"
    "\n"
    "    kelm worker done --summary \"<what you did, and how you checked it>\"\n"
    "\n"
    "If you cannot finish, start the summary with \"blocked:\". Need a decision?\n"
    "Ask in your answer and stop; the coordinator reads it. More: kelm skills get worker\n";

}  // namespace

// The name goes into the file name unchanged, so it must already be fit for one; a second call
// with the same name replaces the file.
std::pair<std::string, Result<>> WriteTask(const std::string& run, const std::string& name, std::string_view text) {
  std::string dir = RunDir(run);
  if (auto r = makePrivateDir(dir); !r) return {"", r};
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string path = dir + "/" + name + ".md";
  // Trailing newlines were removed above and one is put back, so the gap before the trailer is the
  // same however the text ended.
  std::string body = std::string(text) + "\n" + workerTrailer;
  return {path, write_file_atomic(path, body, 0600)};
}

}  // namespace kelm::orch

namespace kelm::orch {

std::string_view guideText(std::string_view name);

Result<std::string> Guide(std::string_view name) {
  std::string_view text = guideText(name);
  // An empty text stands for an unknown name, so a guide that exists must not be empty.
  if (text.empty()) return fail("no guide " + quote(name) + " (orchestrate, worker)");
  return std::string(text);
}

}  // namespace kelm::orch
