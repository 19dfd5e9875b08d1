// kelm doc: the dispatch, sending a document (to the agent, or into the
// outbox while none answers), and listing and arranging the store.

#include "kelm/cli/doc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/cli/common.hpp"
#include "kelm/cli/help.hpp"
#include "kelm/cli/helpers.hpp"
#include "kelm/cli/orch.hpp"
#include "kelm/cli/sendfile.hpp"
#include "kelm/docs/dirs.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/orch/history.hpp"

namespace kelm::cli {

namespace {

using namespace std::chrono_literals;

// This is 1,048,576 bytes. Both readers ask for one byte more, so an oversized text arrives
// visibly too long and docs::Check refuses it; reading exactly the limit would cut it without a
// word.
constexpr std::size_t kMaxText = 1 << 20;
constexpr std::string_view kStopFirst =
    "kelm is running and keeps the documents where they are: kelm stop, then kelm doc migrate, then start kelm "
    "again (quit the desktop app too: it runs kelm)";
constexpr std::string_view kNotRunning = "kelm is not running";
// The two leading spaces belong to the text because it goes straight to docFail, which adds none.
// The two constants above have none, since die also puts them into JSON answers.
constexpr std::string_view kNoFolders = "  this kelm has no folders yet; kelm upgrade";

// The words of kelm doc: options anywhere, their values never positional.
struct DocArgs {
  Args words;  // positional
  // std::less<> lets has and value look up a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  bool has(std::string_view f) const { return flags.count(f) > 0; }
  std::optional<std::string> value(std::string_view f) const {
    auto it = values.find(f);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// An option that takes a value has to be named here. Otherwise parseDoc files it as a flag, and
// its value falls among the positional words, where it can be taken for the file to send.
bool takesValue(std::string_view w) { return w == "--title" || w == "--folder" || w == "--by"; }

// Splits the words after the first "doc" into three groups. For example, doc add --folder a
// plan.md --json gives words {add, plan.md}, values {--folder: a} and flags {--json}. Unknown
// options land in flags without an error.
DocArgs parseDoc(const Args& all) {
  DocArgs a;
  // Without a "doc" word both iterators are the end, so rest is empty; at + 1 must not be formed
  // in that case.
  auto at = std::find(all.begin(), all.end(), "doc");
  Args rest(at == all.end() ? all.end() : at + 1, all.end());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    if (takesValue(w)) {
      // A value option that stands last has nothing to take. It is dropped, and value() answers as
      // if it had not been given.
      if (i + 1 < rest.size()) {
        a.values.emplace(w, rest[i + 1]);  // the first occurrence wins
        // The value is skipped even when it begins with a dash, so a title such as "-draft" is not
        // read as a flag.
        ++i;
      }
      continue;
    }
    // A lone "-" means standard input to send, so it stays positional.
    if (w.starts_with("-") && w != "-") {
      a.flags.insert(w);
      continue;
    }
    a.words.push_back(w);
  }
  return a;
}

// Gives 0 for a missing key, a value that is not an integer (1.5 or "3") and an answer that is not
// an object, so callers can print the result without checking the shape first.
int64_t docNum(const Json& j, const char* k) {
  if (!j.is_object()) return 0;
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Why a call failed, as the messages print it.
std::string reason(const ApiDone& r, const Json& answer) {
  // The agent's own "error" text comes first. Without one the status and the transport error are
  // joined, so an empty 500 answer reads "500 <nil>".
  std::string e = textOf(answer, "error");
  if (!e.empty()) return e;
  return std::to_string(r.status) + " " + (r.error ? r.error->message() : std::string("<nil>"));
}

// docFolder accepts the whole 2xx range through this, while the move and the removal insist on
// exactly 200.
bool ok2xx(const ApiDone& r) { return !r.error && r.status >= 200 && r.status <= 299; }

std::string inFolder(const std::string& folder) { return folder.empty() ? "" : " in " + folder + "/"; }

// --- sending ---------------------------------------------------------------

struct Outgoing {
  // For standard input name and origin stay empty. The name feeds the fallback title and the
  // outbox extension; origin is the resolved absolute path, and is empty too when realpath fails.
  std::string content, name, origin;
};

// Checks the path, opens it, then checks the opened descriptor again before reading. Every failure
// ends the process through docFail, so the caller gets a filled Outgoing or does not continue.
Outgoing docReadFile(const std::string& path) {
  Outgoing o;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) docFail("  " + Error::sys(errno, "stat " + path).message());
  // A FIFO or a device stats as size 0 and may never end.
  if (!S_ISREG(st.st_mode)) docFail("  " + path + " is not a file");
  if (std::size_t(st.st_size) > kMaxText) docFail("  " + path + " is larger than 1 MB");
  // O_NONBLOCK matters if the path has become a FIFO since the stat: a plain read-only open would
  // then wait for a writer, while this one returns and leaves the refusal to the fstat check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) docFail("  " + Error::sys(errno, "open " + path).message());
  // The path may name something else by now. fstat asks about the descriptor that will be read,
  // not about the name.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    docFail("  " + path + " is not a file");
  }
  // The size seen by stat may be out of date if the file grew since, so the read has its own
  // bound.
  auto text = readAtMost(fd, kMaxText + 1, path);
  ::close(fd);
  if (!text) docFail("  " + text.error().message());
  o.content = std::move(*text);
  o.name = base_name(path);
  // With a null buffer realpath allocates the result, so it has to be freed here.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    o.origin = real;
    std::free(real);
  }
  return o;
}

// The stamp of an outbox entry: local yyyymmdd-hhmmss, "-", 8 hex digits.
std::string outboxStamp() {
  // The time is only exact to the second; the random part keeps two documents sent within the same
  // second from sharing a name.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf) + "-" + random_hex(4);
}

// Chooses the extension of the outbox file: "Notes.MARKDOWN" gives ".markdown", while "notes.html"
// and standard input, which has no name, give ".md".
std::string outboxExt(const std::string& name) {
  if (name.empty() || !docs::TextName(name)) return ".md";
  // substr throws when there is no dot to find, so this relies on docs::TextName accepting only
  // names that have one.
  return to_lower(name.substr(name.find_last_of('.')));
}

// Writes data under the hidden name, then renames it to the final one: the
// agent's outbox task skips names that begin with a dot, so it never takes a
// file still being written.
Result<> writeHidden(const std::string& dir, const std::string& hidden, const std::string& name,
                     std::string_view data) {
  // The lambda holds a reference to hidden, which is fine because the write finishes before this
  // function returns. The hidden name must begin with a dot, or the protection described above is
  // lost.
  AtomicWrite how;
  how.mode = 0600;
  how.temp_name = [&] { return hidden; };
  return write_file_atomic(dir + "/" + name, data, how);
}

// Leaves the document for a later agent as two files that share a stamp: the content under stamp
// plus extension, and a sidecar under that whole name plus ".json". The sidecar goes first, so it
// is already in place when the content file appears.
int toOutbox(const Outgoing& doc, const std::string& title, const std::string& folder, const std::string& pane) {
  std::string dir = docs::OutboxDir();
  if (auto made = make_dirs(dir, 0700); !made) docFail("  " + made.error().message());
  std::string stamp = outboxStamp(), file = stamp + outboxExt(doc.name);
  // Title and folder come from the command line or the text. When dumped, bytes that are not UTF-8
  // are replaced, since the strict handler would throw.
  Json side = Json::object();
  side["folder"] = folder;
  side["paneId"] = pane;
  side["title"] = title;
  // Without its sidecar the document still arrives, only without its title,
  // pane and folder.
  (void)writeHidden(dir, "." + file + ".json", file + ".json", side.dump(-1, ' ', false, Json::error_handler_t::replace));
  // Renaming the content into place is what makes the entry count. If that fails, the sidecar is
  // taken away again so that it does not stay behind without a document.
  if (auto w = writeHidden(dir, "." + stamp, file, doc.content); !w) {
    ::unlink((dir + "/" + file + ".json").c_str());
    docFail("  " + w.error().message());
  }
  std::printf("  📄 %s -- kelm is not running (or too old for kelm doc); it waits in %s\n", title.c_str(),
              dir.c_str());
  return 0;
}

// Settles folder, text and title on this side, then tries the agent and falls back to the outbox.
// Local checks come before state::Running, so a bad folder or text is refused in the same words
// whether or not kelm runs.
int send(const DocArgs& a, std::string file) {
  std::string folder;
  // The folder is checked before any input is read, so a wrong name fails without waiting for
  // standard input. " a // b " becomes "a/b"; "../up" is refused.
  if (auto f = a.value("--folder")) {
    auto clean = docs::CleanFolder(*f);
    if (!clean) docFail("  " + quote(*f) + " is not a folder name");
    folder = *clean;
  }
  Outgoing doc;
  if (file.empty() || file == "-") {
    // Nothing is piped in, so reading would wait for the keyboard. The help is shown instead, with
    // status 1 because nothing was sent.
    if (isTTY(stdin)) {
      std::fputs(commandHelp("doc").c_str(), stdout);
      std::fflush(stdout);
      std::exit(1);
    }
    auto in = readAtMost(STDIN_FILENO, kMaxText + 1, "standard input");
    if (!in) docFail("  " + in.error().message());
    doc.content = std::move(*in);
  } else {
    doc = docReadFile(file);
  }
  if (auto why = docs::Check(doc.content)) docFail("  not sent: " + *why);
  std::string title = a.value("--title").value_or("");
  // An empty --title counts as none given, and the title is then worked out from the text and the
  // file name.
  if (title.empty()) title = docs::TitleFor(doc.content, doc.name);
  std::string pane = docPane();

  auto agent = state::Running();
  if (!agent) return toOutbox(doc, title, folder, pane);
  Json body = Json::object();
  body["content"] = doc.content;
  body["folder"] = folder;
  body["name"] = doc.name;
  body["origin"] = doc.origin;
  body["paneId"] = pane;
  body["source"] = "cli";
  body["title"] = title;
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(agent->port) + "/api/docs";
  req.headers = {{"x-varlith-token", agent->token}, {"content-type", "application/json"}};
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Sending gets its own, longer limit than the short calls that go through apiDo, so a slow store
  // does not push the document into the outbox.
  req.timeout = 15s;
  // This bounds the agent's answer to 64 KiB, not the document being sent.
  req.max_body = 65536;
  auto res = http::send(req);
  // A failed call or a 404 means that no agent here takes documents, so the outbox does. Other
  // statuses, such as 400 or 500, are refusals and are reported below instead of being queued.
  if (!res || res->status == 404) return toOutbox(doc, title, folder, pane);
  // Parsing without exceptions turns a body that is not JSON into a discarded value. textOf then
  // yields empty strings, and the status text at the end serves as the reason.
  Json m = Json::parse(res->body, nullptr, false);
  // 200 with an id means that the agent already had this document, 201 that it stored a new one. A
  // 200 without an id falls through to the failure.
  if (res->status == 200 && !textOf(m, "id").empty()) {
    std::printf("  📄 %s%s -- kept already (%s has not changed since)\n", textOf(m, "title").c_str(),
                inFolder(textOf(m, "folder")).c_str(), doc.name.c_str());
    return 0;
  }
  if (res->status == 201 && m.is_object()) {
    std::string from, session = textOf(m, "session"), by = textOf(m, "agent");
    if (!session.empty()) from = " from " + session + (by.empty() ? "" : " · " + by);
    std::printf("  📄 %s%s%s -- in the app, under the machine's Documents\n", textOf(m, "title").c_str(),
                inFolder(textOf(m, "folder")).c_str(), from.c_str());
    return 0;
  }
  std::string why = textOf(m, "error");
  if (why.empty()) why = res->status_text.empty() ? std::to_string(res->status) : res->status_text;
  docFail("  not sent: " + why);
}

// --- listing -----------------------------------------------------------------

bool within(const std::string& folder, const std::string& root) {
  // The added slash keeps neighbours apart: root "a" takes in "a" and "a/b", but not "ab". An
  // empty root takes in everything.
  return root.empty() || folder == root || folder.starts_with(root + "/");
}

std::string whenText(const Json& d) { return localText(docNum(d, "createdAt"), "%m-%d %H:%M"); }

std::string noDocuments() { return "  " + std::string(kDim) + "no documents" + std::string(kReset) + "\n"; }

// "a/b/c" gives "a/b" and "a" gives "", the top. The top is its own parent, so code that walks up
// or down has to stop at the empty name itself.
std::string parentOf(const std::string& folder) {
  auto slash = folder.find_last_of('/');
  return slash == std::string::npos ? "" : folder.substr(0, slash);
}

std::string lastPart(const std::string& folder) {
  auto slash = folder.find_last_of('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// Any unexpected shape gives an empty list. The elements are copied, so the result may outlive the
// answer it came from.
std::vector<Json> jsonList(const Json& j, const char* key) {
  std::vector<Json> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) out.push_back(e);
  return out;
}

std::vector<std::string> textList(const Json& j, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : jsonList(j, key))
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// With --json the refusal is a JSON object, otherwise a line on standard error. No return follows
// because docFail does not come back.
state::Agent runningOr(bool json) {
  auto a = state::Running();
  if (a) return *a;
  if (json) die(true, Json::object(), std::string(kNotRunning));
  docFail("  " + std::string(kNotRunning));
}

// The id of a reference: an id as written, else what the agent resolves it to.
std::string resolvedID(const state::Agent& agent, const std::string& ref) {
  // An id is passed on without asking whether it exists; the caller's next request finds that out.
  // An empty result means either no match or a failed call.
  if (isDocID(ref)) return ref;
  Json m;
  auto r = apiDo(agent, "GET", "/api/docs/resolve?target=" + query_escape(ref), nullptr, &m);
  if (r.error || r.status != 200) return "";
  return textOf(m, "id");
}

}  // namespace

void docFail(const std::string& line) {
  // Flushed first, so that output already printed comes before the error when both streams go to
  // the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(1);
}

std::string docPane() {
  const char* p = std::getenv("TMUX_PANE");
  std::string pane = p ? p : "";
  const char* ps = std::getenv("PSMUX_SESSION");
  // "%3" in the psmux session "work" becomes "work:%3". A TMUX_PANE without the leading percent
  // sign is left as it is.
  if (ps && *ps && pane.starts_with('%')) pane = std::string(ps) + ":" + pane;
  return pane;
}

int docCommand(const Args& all) {
  DocArgs a = parseDoc(all);
  std::string first = a.words.empty() ? "" : a.words[0];
  struct stat st {};
  // A path that exists wins over a subcommand, so with a file called ls in the working folder "doc
  // ls" sends that file. A directory counts as a path too, and docReadFile then refuses it.
  bool isPath = !first.empty() && ::stat(first.c_str(), &st) == 0;
  Args rest = a.words.size() > 1 ? Args(a.words.begin() + 1, a.words.end()) : Args();
  bool json = a.has("--json");
  if (!isPath) {
    if (first == "ls" || first == "list")
      return docList(rest, a.has("--tree"), a.value("--by").value_or(""), json, a.has("--here"));
    if (first == "cat") return docCat(rest);
    if (first == "mv" || first == "move") return docMove(rest, a.value("--title"));
    if (first == "rm") return docRemove(rest, json);
    if (first == "mkdir" || first == "mvdir" || first == "rmdir") return docFolder(first, rest);
    if (first == "migrate") return docMigrate(a.has("--undo"), json);
    if (first == "here") return docHere(json);
    if (first == "add") return send(a, rest.empty() ? "" : rest[0]);
  }
  // Whatever is not a subcommand is taken for a file name, so a mistyped subcommand ends as a
  // failed stat. No words at all means standard input.
  return send(a, first);
}

int docList(const Args& words, bool tree, const std::string& by, bool json, bool here) {
  // Checked before the agent is looked up, so a wrong --by is reported even while kelm is not
  // running.
  if (!by.empty() && by != "where" && by != "run" && by != "date") docFail("  --by is one of where, run, date");
  state::Agent agent = runningOr(json);
  std::vector<Json> all;
  std::vector<std::string> folders;
  if (here) {
    auto h = docHerePlace();
    if (h.error) die(json, Json::object(), *h.error);
    all = std::move(h.docs);
    // Here the folders are derived from the documents, so empty folders do not show up, unlike in
    // the agent's own list.
    folders = foldersOf(all);
  } else {
    Json listed;
    if (!api(agent, "GET", "/api/docs", &listed)) docFail("  this kelm does not keep documents yet; kelm upgrade");
    all = jsonList(listed, "docs");
    folders = textList(listed, "folders");
  }
  // Stays empty when no folder was named, and within then lets everything through.
  std::string root;
  if (!words.empty()) {
    auto clean = docs::CleanFolder(words[0]);
    if (!clean) docFail("  " + quote(words[0]) + " is not a folder name");
    root = *clean;
  }
  std::vector<Json> docsIn;
  for (const auto& d : all)
    if (within(textOf(d, "folder"), root)) docsIn.push_back(d);
  Json foldersIn = Json::array();
  for (const auto& f : folders)
    if (within(f, root)) foldersIn.push_back(f);

  if (!by.empty()) {
    // A document that docs::MetaFromJSON cannot read is missing from the view, yet stays in the
    // "docs" of the JSON answer.
    std::vector<docs::Meta> metas;
    for (const auto& d : docsIn)
      if (auto m = docs::MetaFromJSON(d)) metas.push_back(std::move(*m));
    std::map<std::string, std::vector<docs::Sent>> sends;
    // The history of sends is read for the run view alone; the other views get an empty map.
    if (by == "run") sends = orch::DocSends();
    auto node = docs::View(by, metas, sends);
    if (!node) docFail("  --by is one of where, run, date");
    if (json) {
      printJSON(Json{{"by", by}, {"docs", Json(docsIn)}, {"folders", foldersIn}, {"view", docs::ToJSON(*node)}});
      return 0;
    }
    std::fputs(docView(*node, docsIn).c_str(), stdout);
    return 0;
  }
  if (json) {
    Json out = Json::object();
    // Set up as an array before the loop so that an empty result prints as [] rather than null.
    out["docs"] = Json::array();
    for (const auto& d : docsIn) out["docs"].push_back(d);
    out["folders"] = foldersIn;
    printJSON(out);
    return 0;
  }
  if (tree) {
    // The tree gets the unfiltered lists, because docTree narrows them itself by starting its walk
    // at root.
    std::fputs(docTree(all, folders, root).c_str(), stdout);
    return 0;
  }
  if (docsIn.empty()) {
    std::fputs(noDocuments().c_str(), stdout);
    return 0;
  }
  std::string out;
  for (const auto& d : docsIn) {
    std::string folder = textOf(d, "folder"), session = textOf(d, "session"), by_ = textOf(d, "agent");
    out += "  " + whenText(d) + "  " + std::string(kDim) + (folder.empty() ? "" : folder + "/") +
           std::string(kReset) + padded(textOf(d, "title"), 40) + " " + std::string(kDim) + session +
           (by_.empty() ? "" : " · " + by_) + std::string(kReset) + "\n";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

// Walks down from root by looking for each folder's direct children in the flat list. A folder
// whose parent is not in that list is not reached, which is why foldersOf adds the parents.
std::string docTree(const std::vector<Json>& docs, const std::vector<std::string>& folders, const std::string& root) {
  std::map<std::string, std::vector<const Json*>> byFolder;
  for (const auto& d : docs) byFolder[textOf(d, "folder")].push_back(&d);
  std::string out;
  // The lambda receives itself as self, since a lambda cannot name itself in its own body.
  auto show = [&](auto&& self, const std::string& at, int depth) -> void {
    std::string indent(std::size_t(depth) * 2, ' ');
    for (const auto& f : folders) {
      // The empty name has to be skipped: its parent is again "", so at the top it would match
      // itself and recurse without end.
      if (f.empty() || f == at || parentOf(f) != at) continue;
      out += "  " + indent + lastPart(f) + "/\n";
      self(self, f, depth + 1);
    }
    if (auto it = byFolder.find(at); it != byFolder.end())
      for (const Json* d : it->second)
        out += "  " + indent + textOf(*d, "title") + " " + std::string(kDim) + textOf(*d, "id") + std::string(kReset) + "\n";
  };
  if (!root.empty()) {
    out += "  " + root + "/\n";
    show(show, root, 1);
    return out;
  }
  show(show, "", 0);
  if (docs.empty() && folders.empty()) out += noDocuments();
  return out;
}

std::string docView(const docs::Node& node, const std::vector<Json>& docs) {
  // The nodes carry document ids only, so this index supplies title and time. The pointers refer
  // into docs, which outlives them here.
  std::map<std::string, const Json*> byID;
  for (const auto& d : docs) byID.emplace(textOf(d, "id"), &d);
  std::string out;
  auto show = [&](auto&& self, const docs::Node& n, int depth) -> void {
    std::string indent(std::size_t(depth) * 2, ' ');
    for (const auto& c : n.children) {
      out += "  " + indent + c.name + "/ " + std::string(kDim) + "(" + std::to_string(c.count) + ")" +
             std::string(kReset) + "\n";
      self(self, c, depth + 1);
    }
    for (const auto& id : n.docs) {
      auto it = byID.find(id);
      // An id the view knows but the list does not is passed over in silence.
      if (it == byID.end()) continue;
      out += "  " + indent + textOf(*it->second, "title") + " " + std::string(kDim) + whenText(*it->second) + " " + id +
             std::string(kReset) + "\n";
    }
  };
  show(show, node, 0);
  if (node.count == 0) out += noDocuments();
  return out;
}

std::vector<std::string> foldersOf(const std::vector<Json>& docs) {
  std::set<std::string> seen;
  for (const auto& d : docs)
    for (std::string f = textOf(d, "folder"); !f.empty(); f = parentOf(f)) seen.insert(f);
  return {seen.begin(), seen.end()};
}

int docCat(const Args& words) {
  if (words.size() != 1) docFail("  kelm doc cat <doc>   (its id, title or folder/title)");
  state::Agent agent = runningOr(false);
  auto [found, d] = getDoc(agent, words[0]);
  if (!found) docFail("  no document " + quote(words[0]) + " (kelm doc ls)");
  std::string content = textOf(d, "content");
  std::fwrite(content.data(), 1, content.size(), stdout);
  // The extra line end is for a terminal's prompt alone; a pipe or a file gets the content byte
  // for byte.
  if (!content.ends_with('\n') && isTTY(stdout)) std::fputc('\n', stdout);
  return 0;
}

int docMove(const Args& words, const std::optional<std::string>& title) {
  if (words.size() < 2) docFail("  kelm doc mv <doc> <folder>   (\"/\" is the top)");
  state::Agent agent = runningOr(false);
  auto folder = docs::CleanFolder(words[1]);
  if (!folder) docFail("  " + quote(words[1]) + " is not a folder name");
  std::string id = resolvedID(agent, words[0]);
  if (id.empty()) docFail("  no document " + quote(words[0]) + " (kelm doc ls)");
  Json body = Json::object();
  body["folder"] = *folder;
  // The key is sent only when --title was given, so a plain move says nothing about the title.
  if (title) body["title"] = *title;
  Json m;
  auto r = apiDo(agent, "PATCH", "/api/docs/" + path_escape(id), &body, &m);
  if (r.error || r.status != 200) {
    // A 405, or a 404 without an error text, means that the agent does not know this request. A
    // 404 with a text is an answer about the document and is shown as such.
    if (!r.error && (r.status == 405 || (r.status == 404 && textOf(m, "error").empty()))) docFail(std::string(kNoFolders));
    docFail("  not moved: " + reason(r, m));
  }
  std::string to = textOf(m, "folder");
  std::printf("  📄 %s -> %s\n", textOf(m, "title").c_str(), to.empty() ? "(top)" : to.c_str());
  return 0;
}

int docRemove(const Args& words, bool json) {
  if (words.empty()) die(json, Json::object(), "kelm doc rm <doc>...   (its id, title or folder/title)");
  state::Agent agent = runningOr(json);
  struct Target {
    std::string id, title, folder;
  };
  std::vector<Target> targets;
  // The first pass only looks documents up; deleting begins once all of them are known, so a
  // typing error in the last reference costs nothing.
  for (const auto& ref : words) {
    Json m;
    bool ok = false;
    if (isDocID(ref)) {
      auto r = apiDo(agent, "GET", "/api/docs/" + ref, nullptr, &m);
      ok = !r.error && r.status == 200;
      // The title and folder may come without an id. The reference was one already, so it fills
      // the gap for the DELETE below.
      if (ok && textOf(m, "id").empty()) m["id"] = ref;
    } else {
      auto r = apiDo(agent, "GET", "/api/docs/resolve?target=" + query_escape(ref), nullptr, &m);
      ok = !r.error && r.status == 200 && !textOf(m, "id").empty();
    }
    if (!ok) die(json, Json{{"doc", ref}}, "no document " + quote(ref) + " (kelm doc ls): nothing removed");
    targets.push_back({textOf(m, "id"), textOf(m, "title"), textOf(m, "folder")});
  }
  // Grows with each successful deletion, so a refusal half-way can still report what is already
  // gone.
  Json removed = Json::array();
  for (const auto& t : targets) {
    Json answer;
    auto r = apiDo(agent, "DELETE", "/api/docs/" + t.id, nullptr, &answer);
    if (r.error || r.status != 200)
      die(json, Json{{"doc", t.id}, {"removed", removed}}, t.title + " not removed: " + reason(r, answer));
    removed.push_back(Json{{"id", t.id}, {"title", t.title}, {"folder", t.folder}});
    if (!json) {
      std::printf("  removed %s%s %s%s%s\n", t.folder.empty() ? "" : (t.folder + "/").c_str(), t.title.c_str(),
                  std::string(kDim).c_str(), t.id.c_str(), std::string(kReset).c_str());
      // Each line goes out at once, so a long run shows its progress and later failures follow the
      // removals they came after.
      std::fflush(stdout);
    }
  }
  if (json) printJSON(Json{{"ok", true}, {"removed", removed}});
  return 0;
}

int docFolder(const std::string& verb, const Args& words) {
  state::Agent agent = runningOr(false);
  Json body, answer;
  ApiDone r;
  if (verb == "mkdir" && words.size() == 1) {
    body = Json{{"path", words[0]}};
    r = apiDo(agent, "POST", "/api/docs/folders", &body, &answer);
  } else if (verb == "rmdir" && words.size() == 1) {
    r = apiDo(agent, "DELETE", "/api/docs/folders?path=" + query_escape(words[0]), nullptr, &answer);
  } else if (verb == "mvdir" && words.size() == 2) {
    body = Json{{"from", words[0]}, {"to", words[1]}};
    r = apiDo(agent, "POST", "/api/docs/folders/move", &body, &answer);
  } else {
    docFail("  kelm doc mkdir <folder> | mvdir <from> <to> | rmdir <folder>");
  }
  if (!ok2xx(r)) {
    if (!r.error && r.status == 404 && textOf(answer, "error").empty()) docFail(std::string(kNoFolders));
    docFail("  " + reason(r, answer));
  }
  // The path shown is the one the agent answered with, not the one typed.
  if (verb == "mkdir") std::printf("  %s/\n", textOf(answer, "path").c_str());
  else if (verb == "mvdir") std::printf("  -> %s/ (%lld documents)\n", textOf(answer, "path").c_str(), (long long)docNum(answer, "moved"));
  else std::printf("  removed\n");
  return 0;
}

int docMigrate(bool undo, bool json) {
  // Migration works on the files directly, so it refuses to start beside an agent that holds them.
  if (state::Running()) die(json, Json::object(), std::string(kStopFirst));
  std::string flat = docs::FlatDir(), vault = docs::VaultDir();
  docs::MigrateReport report, relayout;
  Result<> done;
  if (undo) {
    done = docs::Undo(flat, vault, report);
  } else {
    // One time for both passes, so the move into the vault and the new layout carry the same
    // moment.
    int64_t now = unix_millis();
    done = docs::Migrate(flat, vault, now, report);
    // The second pass runs only on a vault the first one finished. On an undo, or after a failed
    // first pass, its report keeps its initial values.
    if (done) done = docs::Relayout(vault, now, relayout);
  }
  if (!done)
    die(json, Json{{"relayout", docs::ToJSON(relayout)}, {"report", docs::ToJSON(report)}}, done.error().message());
  if (json) {
    printJSON(Json{{"ok", true}, {"relayout", docs::ToJSON(relayout)}, {"report", docs::ToJSON(report)}});
    return 0;
  }
  if (undo) {
    std::printf("  %lld documents back in %s\n", (long long)report.moved, flat.c_str());
    return 0;
  }
  if (report.moved > 0 || relayout.moved > 0) {
    std::fputs(migrateSummary(flat, vault, report, relayout).c_str(), stdout);
  } else {
    std::printf("  nothing to move: the documents are in %s\n", vault.c_str());
  }
  return 0;
}

std::string migrateSummary(const std::string& flat, const std::string& vault, const docs::MigrateReport& report,
                           const docs::MigrateReport& relayout) {
  std::string out;
  if (report.moved > 0) out += fmt::format("  {} documents moved to {} (record: {})\n", report.moved, vault, report.record);
  if (relayout.moved > 0)
    out += fmt::format("  {} documents moved out of the pane folders, briefs into <window>/.briefs (record: {})\n",
                       relayout.moved, relayout.record);
  // Both passes count folders and numbered names. The later pass is quoted when it left a record,
  // otherwise the first.
  const auto& counted = relayout.record.empty() ? report : relayout;
  out += fmt::format("  {} folders, {} names with (n)\n", counted.dirs, counted.numbered);
  if (relayout.moved > 0)
    out += fmt::format(
        "  the move out of the pane folders has no undo. kelm doc migrate --undo does\n"
        "  something else: it takes every document out of the vault, back to {}.\n"
        "  The way back is a copy of {} made before this ran.\n",
        flat, vault);
  else
    out += "  undo: kelm doc migrate --undo\n";
  out += fmt::format("  open {} as a vault in Obsidian\n", vault);
  return out;
}

}  // namespace kelm::cli
