/*
 * Answers the documents HTTP API and takes in files left in the outbox folder; a new document from
 * either goes through Service::add, which checks its pane and announces it. routes ties paths to
 * handlers, and those that change something ask denied before they touch the store. Store errors
 * pass through storeAnswer on their way to a status. RunOutbox repeats TakeOutbox, which works
 * under a lock and through one open folder descriptor. Atomic flags keep a lasting outbox problem
 * to one log line.
 */
#include "kelm/docs/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <re2/re2.h>

#include "kelm/base/files.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/docs/body.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/docs/vaultapi.hpp"
#include "kelm/docs/vaultfetch.hpp"

namespace kelm::docs {

namespace {

using httpd::Request;
using httpd::ResponseWriter;

constexpr std::size_t kServiceMaxText = 1048576;
constexpr std::size_t kMaxSidecar = 16384;
constexpr std::size_t kMaxPatch = 16384;
constexpr std::size_t kMaxFolderBody = 4096;

void serviceAnswer(ResponseWriter& w, int status, const Json& v, std::vector<std::pair<std::string, std::string>> h = {}) {
  h.emplace_back("cache-control", "no-store");
  httpd::writeJSON(w, status, v, std::move(h));
}

void serviceFailWith(ResponseWriter& w, int status, const std::string& text) { serviceAnswer(w, status, Json{{"error", text}}); }

void notAllowed(ResponseWriter& w) { serviceFailWith(w, 405, "method not allowed"); }

void serviceFailWith(ResponseWriter& w, const Error& e) {
  Error a = storeAnswer(e);
  serviceFailWith(w, httpd::statusOf(a.kind()), a.message());
}

// An entity tag is quoted in HTTP, so version 7 is sent as "7" with its quotes; update strips them
// again when the tag comes back in If-Match.
std::string etag(int64_t version) { return "\"" + std::to_string(version) + "\""; }

// A file name as one URL path segment.
std::string pathEscape(std::string_view s) {
  // Works byte by byte, so "é" (bytes C3 A9) becomes %C3%A9. The loop variable must be unsigned: a
  // negative char shifted right would index outside the digits.
  static const char hexd[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,:;=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out;
}

// The request came with the agent's token, and not through the tunnel.
bool local(const Request& r) { return r.owner && !r.header.has("cf-connecting-ip"); }

const RE2& idPath() {
  // The second group is empty for the document itself and "/links" for its links; idEntry compares
  // it with the suffix of its route.
  static const RE2 re("^/api/docs/([0-9a-f]{24})(/links)?$");
  return re;
}

// A JSON object from the first n bytes of the body; none when it does not decode.
std::optional<Json> smallObject(const Request& r, std::size_t n) {
  // The limit cuts the body and does not itself refuse it: an object whose closing brace lies
  // beyond n bytes fails to parse and gives none. A JSON null counts as an object without keys.
  auto j = parse_json(std::string_view(r.body).substr(0, n));
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  if (j->is_null()) return Json::object();
  return std::move(*j);
}

// A missing or null key gives "", a string gives its text, and any other type gives none. Only
// present tells a missing key from an empty string.
std::optional<std::string> textKey(const Json& j, const char* key, bool* present = nullptr) {
  auto it = j.find(key);
  if (present) *present = it != j.end() && !it->is_null();
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json metaList(const std::vector<Meta>& docs) {
  Json out = Json::array();
  for (const auto& m : docs) out.push_back(ToJSON(m));
  return out;
}

}  // namespace

Error storeAnswer(const Error& e) {
  // The status follows the kind; a few answers word it for the pages, the
  // others say what the store says.
  struct Row {
    const Error& err;
    const char* text;
  };
  static const Row table[] = {
      {ErrTooLarge(), nullptr},
      {ErrNotUTF8(), nullptr},
      {ErrEmpty(), "empty document"},
      {ErrNoDoc(), nullptr},
      {ErrChanged(), "changed on the machine"},
      {ErrNotFolder(), nullptr},
      {ErrNoFolder(), nullptr},
      {ErrFolderNotEmpty(), nullptr},
      {ErrFolderThere(), nullptr},
      {ErrCriticFolder(), "critic has no folders inside it: put the decision in critic itself"},
  };
  // On a match the answer carries the row's text or the row error's own message, so anything more
  // that e says is not sent to the client.
  for (const auto& row : table)
    if (e.is(row.err)) return Error(row.err.kind(), row.text ? row.text : row.err.message());
  return Error(ErrorKind::Other, e.message());
}

std::string cleanWord(std::string_view s) {
  // A word that does not fit becomes empty instead of an error, so "Claude" with its capital costs
  // a document its agent name but not its making.
  if (s.empty() || s.size() > 32) return "";
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return "";
  return std::string(s);
}

// vault_ is built from o_, so o_ must stay declared before it in the class: members are
// initialised in that order.
Service::Service(ServiceOptions o) : o_(std::move(o)), vault_(std::make_unique<VaultAPI>(o_)) {}

// Defined here because the header only declares VaultAPI, and unique_ptr needs the whole type to
// destroy it.
Service::~Service() = default;

bool Service::ReadTokenOK(const std::string& token) { return vault_->ReadTokenOK(token); }

bool Service::VaultReady() const { return o_.Store && o_.Store->VaultReady(); }

std::optional<std::string> Service::VaultNote(const std::string& scope, const std::string& note) {
  return vault_->VaultNote(scope, note);
}

void Service::logf(const std::string& line) {
  if (o_.Logf) return o_.Logf(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Service::routes(httpd::Table& t) {
  // A text of 1 MiB fits in any of its bodies.
  httpd::PathRules rules{.bodyLimit = kBodyLimit};
  auto add = [&](httpd::Route e) { t.add(httpd::refusing(httpd::with(std::move(e), rules), notAllowed)); };
  vault_->routes(t, rules);
  // These fixed paths also lie under the /api/docs/ prefix of the entries added last. idPath
  // matches none of them, so "/api/docs/resolve" would get a 404 there.
  add(httpd::exact("docs", "GET", "/api/docs", KELM_HANDLER(Service::list)));
  add(httpd::exact("docs", "POST", "/api/docs", KELM_HANDLER(Service::create)));
  add(httpd::exact("docs", "GET", "/api/docs/resolve", KELM_HANDLER(Service::resolve)));
  add(httpd::exact("docs", "GET", "/api/docs/folders", KELM_HANDLER(Service::folders)));
  add(httpd::exact("docs", "POST", "/api/docs/folders", KELM_HANDLER(Service::makeFolder)));
  add(httpd::exact("docs", "DELETE", "/api/docs/folders", KELM_HANDLER(Service::removeFolder)));
  add(httpd::exact("docs", "POST", "/api/docs/folders/move", KELM_HANDLER(Service::moveFolder)));
  // Any other path that starts so names no document: a folder's path.
  t.add(httpd::with(httpd::prefix("docs", "", "/api/docs/folders", "notAllowed",
                                  [](ResponseWriter& w, Request&) {
                                    notAllowed(w);
                                    return true;
                                  }),
                    rules));
  // A document's paths: a path that names none is told so, whatever the method.
  auto idRefusal = [](ResponseWriter& w, const Request& r) {
    if (!RE2::FullMatch(r.path, idPath())) return serviceFailWith(w, 404, "no such document");
    notAllowed(w);
  };
  // Builds one route for paths with an id. The handler keeps this and the suffix pointer, so the
  // service must outlive the table and the suffix must be a literal. The path is matched again in
  // the handler, so a "/links" path that reaches an entry with an empty suffix gets a 404 and not
  // the document.
  auto idEntry = [&](const char* methods, const char* suffix, const char* name,
                     void (Service::*f)(ResponseWriter&, Request&, const std::string&)) {
    httpd::Route e = httpd::prefix("docs", methods, "/api/docs/", name, [this, f, suffix](ResponseWriter& w, Request& r) {
      std::string id, tail;
      if (!RE2::FullMatch(r.path, idPath(), &id, &tail) || tail != suffix) serviceFailWith(w, 404, "no such document");
      else (this->*f)(w, r, id);
      return true;
    });
    e.suffix = suffix;
    return e;
  };
  t.add(httpd::refusing(httpd::with(idEntry("GET", "/links", "Service::links", &Service::links), rules), idRefusal));
  t.add(httpd::with(idEntry("GET", "", "Service::document", &Service::document), rules));
  t.add(httpd::with(idEntry("PUT", "", "Service::update", &Service::update), rules));
  t.add(httpd::with(idEntry("PATCH", "", "Service::move", &Service::move), rules));
  t.add(httpd::refusing(httpd::with(idEntry("DELETE", "", "Service::remove", &Service::remove), rules), idRefusal));
}

// Writes the 403 itself when it returns true, so the caller must return at once and answer nothing
// more.
bool Service::denied(ResponseWriter& w, const Request& r) {
  if (o_.CanWrite && !o_.CanWrite(r)) {
    serviceFailWith(w, 403, "read-only");
    return true;
  }
  return false;
}

Result<Store::Added> Service::add(bool dedupe, NewDoc d) {
  // Accepts "%12" or "main:%12". A pane or session that does not fit is cleared, and the document
  // is still made without it.
  static const RE2 paneRe("^(?:[A-Za-z0-9_-]{1,64}:)?%[0-9]{1,9}$");
  static const RE2 sessionRe("^[A-Za-z0-9_-]{1,64}$");
  if (!RE2::FullMatch(d.paneId, paneRe)) d.paneId.clear();
  if (!RE2::FullMatch(d.session, sessionRe)) d.session.clear();
  if (!d.paneId.empty() && o_.Locate)
    if (auto at = o_.Locate(d.paneId)) {
      // The located pane wins over the session the caller gave, while an agent the caller named is
      // kept.
      d.window = at->Window;
      d.pane = at->Pane;
      d.session = at->Session;
      d.windowName = at->WindowName;
      if (d.agent.empty()) d.agent = at->Agent;
      // The agent's session and folder are taken only if the pane runs the document's own agent. A
      // document by "claude" from a pane that now runs another agent must not be tied to that
      // agent's session.
      if (d.agentSession.empty() && !at->Agent.empty() && d.agent == at->Agent) {
        d.agentSession = at->AgentSession;
        d.agentCwd = at->AgentCwd;
      }
    }
  auto made = o_.Store->add(dedupe, d);
  // A document that was already there is not announced again.
  if (made && !made->existed && o_.Added) o_.Added(made->meta);
  return made;
}

void Service::remove(ResponseWriter& w, Request& r, const std::string& id) {
  if (denied(w, r)) return;
  if (auto d = o_.Store->Delete(id); !d) serviceFailWith(w, d.error());
  else serviceAnswer(w, 200, Json{{"ok", true}});
}

void Service::list(ResponseWriter& w, Request&) {
  auto all = o_.Store->ListAll();
  Json out = Json::object();
  out["docs"] = metaList(all.docs);
  out["folders"] = all.folders;
  out["maxSize"] = kServiceMaxText;
  serviceAnswer(w, 200, out);
}

void Service::create(ResponseWriter& w, Request& r) {
  if (denied(w, r)) return;
  ReadBody in = readBody(r);
  Body& b = in.body;
  std::string origin;
  // A request that names a file need not carry text, so an empty body is no error here. Any other
  // body error stands: the file is then not read and the error is answered below.
  bool fromFile = b.fromFile && (!in.error || in.error->is(ErrEmpty()));
  if (fromFile) {
    if (!o_.ReadFile) return serviceFailWith(w, 404, "this kelm reads no files");
    FileRead f = o_.ReadFile(b.fromFile->pane, b.fromFile->path);
    if (f.status != 0) return serviceAnswer(w, f.status, f.error);
    if (!TextName(f.file.Name))
      return serviceAnswer(w, 400,
                    Json{{"error", "only a .md or .txt file is kept as a document"}, {"reason", "not-a-document"}});
    in.text = f.file.Content;
    // The body's empty error no longer applies once the file supplies the text, but that text must
    // pass the same check as one sent directly.
    in.error.reset();
    if (auto why = Check(in.text)) in.error = CheckError(*why);
    b.name = f.file.Name;
    origin = f.file.Origin;
    // The sender's session is dropped, so that it can come only from locating the pane, which
    // defaults to the one the file was read from.
    b.session.clear();
    if (b.paneId.empty()) b.paneId = b.fromFile->pane;
  } else if (local(r) && b.origin.starts_with('/')) {
    // Only a local request may state where its text came from, and only as an absolute path.
    origin = b.origin;
  }
  if (in.error) return serviceFailWith(w, *in.error);
  // Any client may call itself "app", but "cli", "outbox" and "brief" are believed only from a
  // local request: "cli" sent through the tunnel is stored as "web".
  std::string source = "web";
  if (b.source == "app") source = "app";
  else if ((b.source == "cli" || b.source == "outbox" || b.source == "brief") && local(r)) source = b.source;
  // This only tests the folder; the store is handed it as it was sent.
  if (!CleanFolder(b.folder)) return serviceFailWith(w, 400, "not a folder name");
  NewDoc d;
  d.title = in.title;
  d.content = std::move(in.text);
  d.name = b.name;
  d.source = source;
  d.session = b.session;
  d.folder = b.folder;
  if (ValidID(b.copyOf)) d.copyOf = b.copyOf;
  d.origin = origin;
  // The agent and pane are claims, so they are taken from a local request only. A remote one keeps
  // its pane just when a file was read for it.
  if (local(r)) {
    d.agent = cleanWord(b.agent);
    d.paneId = b.paneId;
  } else if (fromFile) {
    d.paneId = b.paneId;
  }
  auto made = add(true, std::move(d));
  if (!made) return serviceFailWith(w, made.error());
  // 201 means a new document, 200 that the store answered with one it already had.
  serviceAnswer(w, made->existed ? 200 : 201, ToJSON(made->meta));
}

void Service::document(ResponseWriter& w, Request& r, const std::string& id) {
  auto doc = o_.Store->Get(id);
  if (!doc) return serviceFailWith(w, doc.error());
  bool download = r.query.has("download");
  if (download || r.query.has("raw")) {
    w.header().set("content-type", "text/markdown; charset=utf-8");
    w.header().set("cache-control", "no-store");
    // Without this a browser might guess a type from the content and show a text holding HTML as a
    // page.
    w.header().set("x-content-type-options", "nosniff");
    w.header().set("content-disposition", std::string(download ? "attachment" : "inline") +
                                              "; filename*=UTF-8''" + pathEscape(doc->meta.fileName));
    w.header().set("etag", etag(doc->meta.version));
    w.write_header(200);
    w.write(doc->content);
    return;
  }
  serviceAnswer(w, 200, ToJSON(*doc), {{"etag", etag(doc->meta.version)}});
}

void Service::update(ResponseWriter& w, Request& r, const std::string& id) {
  if (denied(w, r)) return;
  ReadBody in = readBody(r);
  if (in.error) return serviceFailWith(w, *in.error);
  // A base of 0 comes from "*" in If-Match or, without that header, from a baseVersion of 0 in the
  // body. The header wins when both are there.
  int64_t base = 0;
  bool ok = true;
  if (r.header.has("if-match")) {
    std::string header = r.header.get("if-match");
    std::string_view v = header;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v != "*") {
      // Both weak and bare forms are accepted: W/"12", "12" and 12 all give 12.
      if (v.starts_with("W/")) v.remove_prefix(2);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      // Eighteen digits stay below the int64 maximum of about 9.2e18, so stoll cannot overflow and
      // throw.
      ok = !v.empty() && v.size() <= 18 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok) base = std::stoll(std::string(v));
      // A header of "0" is refused, so that it cannot pass for "*", which leaves the base at 0.
      ok = ok && base > 0;
    }
  } else {
    ok = in.body.baseVersion >= 0;
    base = in.body.baseVersion;
  }
  if (!ok) return serviceFailWith(w, 400, "If-Match is not a version");
  Meta current;
  auto m = o_.Store->Update(id, in.title, in.text, base, &current);
  if (!m) {
    if (m.error().is(ErrChanged()))
      return serviceAnswer(w, 409, Json{{"doc", ToJSON(current)}, {"error", "changed on the machine"}},
                    {{"etag", etag(current.version)}});
    return serviceFailWith(w, m.error());
  }
  serviceAnswer(w, 200, ToJSON(*m), {{"etag", etag(m->version)}});
}

void Service::move(ResponseWriter& w, Request& r, const std::string& id) {
  if (denied(w, r)) return;
  auto j = smallObject(r, kMaxPatch);
  bool hasFolder = false;
  std::optional<std::string> folder, title;
  if (j) {
    folder = textKey(*j, "folder", &hasFolder);
    title = textKey(*j, "title");
  }
  if (!j || !folder || !title) return serviceFailWith(w, 400, "bad body");
  auto doc = o_.Store->Get(id);
  if (!doc) return serviceFailWith(w, doc.error());
  // hasFolder keeps a rename from moving the document: {"title":"x"} leaves the folder as it is,
  // while {"folder":""} moves the document to the top.
  auto m = o_.Store->Move(id, hasFolder ? *folder : doc->meta.folder, *title);
  if (!m) return serviceFailWith(w, m.error());
  serviceAnswer(w, 200, ToJSON(*m));
}

void Service::links(ResponseWriter& w, Request&, const std::string& id) {
  auto set = o_.Store->LinksOf(id);
  if (!set) return serviceFailWith(w, set.error());
  Json out = Json::object();
  out["backlinks"] = Json::array();
  for (const auto& b : set->backlinks) out["backlinks"].push_back(ToJSON(b));
  out["links"] = Json::array();
  for (const auto& l : set->links) out["links"].push_back(ToJSON(l));
  serviceAnswer(w, 200, out);
}

// A body that does not decode leaves the field empty, which the store
// refuses as no folder name.
std::string Service::folderField(const Request& r, const char* key) {
  auto j = smallObject(r, kMaxFolderBody);
  if (!j) return std::string();
  auto v = textKey(*j, key);
  return v ? *v : std::string();
}

void Service::resolve(ResponseWriter& w, Request& r) {
  std::string from = r.query.get("from");
  // A malformed id is dropped and not refused; the target is then resolved without a starting
  // document.
  if (!ValidID(from)) from.clear();
  Link l = ParseLink(r.query.get("target"));
  auto m = o_.Store->ResolveFrom(l.target, from);
  if (!m) return serviceFailWith(w, 404, "no such document");
  serviceAnswer(w, 200, ToJSON(*m));
}

void Service::folders(ResponseWriter& w, Request&) {
  Json out = Json::object();
  out["folders"] = o_.Store->Folders();
  serviceAnswer(w, 200, out);
}

void Service::makeFolder(ResponseWriter& w, Request& r) {
  if (denied(w, r)) return;
  auto made = o_.Store->MakeFolder(folderField(r, "path"));
  if (!made) return serviceFailWith(w, made.error());
  serviceAnswer(w, 201, Json{{"ok", true}, {"path", *made}});
}

void Service::moveFolder(ResponseWriter& w, Request& r) {
  if (denied(w, r)) return;
  std::string from = folderField(r, "from"), to = folderField(r, "to");
  auto moved = o_.Store->MoveFolder(from, to);
  if (!moved) return serviceFailWith(w, moved.error());
  serviceAnswer(w, 200, Json{{"moved", *moved}, {"ok", true}, {"path", CleanFolder(to).value_or("")}});
}

void Service::removeFolder(ResponseWriter& w, Request& r) {
  if (denied(w, r)) return;
  if (auto d = o_.Store->RemoveFolder(r.query.get("path")); !d) return serviceFailWith(w, d.error());
  serviceAnswer(w, 200, Json{{"ok", true}});
}

// The outbox.

void Service::RunOutbox(std::stop_token stop, std::chrono::milliseconds period) {
  if (o_.Outbox.empty()) return;
  (void)make_dirs(o_.Outbox, 0700);
  // The mutex guards no data; waiting merely requires a lock. The condition is never true, so a
  // wait ends after the period or as soon as stop is requested.
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    TakeOutbox();
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, period, [] { return false; });
  }
}

// Each file is either kept as a document and removed, moved to rejected, or left for a later pass.
// What is left is what may yet succeed: a fresh file, one that could not be read, or one the store
// failed to keep.
int Service::TakeOutbox() {
  if (o_.Outbox.empty()) return 0;
  // Every step of the pass goes through this one open folder, so nothing is
  // read, moved or removed anywhere but in the outbox itself.
  int box = ::open(o_.Outbox.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (box < 0) {
    // The open refuses a link, and lstat tells that case from the others. A folder that is simply
    // missing is passed over without a log line.
    struct stat st {};
    if (::lstat(o_.Outbox.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      sayOnce(outboxLinked_, "  kelm doc: " + o_.Outbox + " is a link; the outbox is left alone");
    return 0;
  }
  // Clearing the flag lets the same trouble be logged again if it returns after a good pass.
  outboxLinked_ = false;
  // Every agent of this home takes in this one outbox: one pass at a time,
  // so a file is made a document once, by whichever comes first.
  HomeLock shared(o_.Outbox);
  if (auto held = shared.take(); !held) {
    ::close(box);
    sayOnce(outboxUnlocked_, "  kelm doc: the outbox is left alone: " + held.error().message());
    return 0;
  }
  outboxUnlocked_ = false;
  std::vector<std::string> names;
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and box
  // stays open for the steps below.
  if (int listed = ::dup(box); listed >= 0) {
    if (DIR* d = ::fdopendir(listed)) {
      while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    } else {
      ::close(listed);
    }
  }
  // readdir promises no order; sorting makes the pass take files by name.
  std::sort(names.begin(), names.end());
  int taken = 0;
  auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  for (const auto& name : names) {
    // rejected is the outbox's own, whatever lies there.
    if (name.starts_with(".") || name.ends_with(".json") || name == "rejected") continue;
    struct stat st {};
    if (::fstatat(box, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) || !TextName(name)) {
      reject(box, name, "not a .md or .txt file");
      continue;
    }
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A file changed within the last second may still be being written, so it waits: one of 0.4 s
    // ago is taken on a later pass. A time in the future gives a negative age and waits too.
    if (nowNs - mtime < 1000000000) continue;
    if (std::size_t(st.st_size) > kServiceMaxText) {
      reject(box, name, "larger than 1 MB");
      continue;
    }
    // The file may have changed since fstatat, so the read has its own limit. When it fails, the
    // file stays where it is.
    auto content = readRegularAt(box, name, kServiceMaxText);
    if (!content) continue;
    Json side = Json::object();
    // The sidecar of plan.md is plan.md.json. One that is missing, unreadable or not an object
    // counts as empty, and the text is taken without its details.
    if (auto bytes = readRegularAt(box, name + ".json", kMaxSidecar))
      if (auto j = parse_json(*bytes); j && j->is_object()) side = *j;
    auto key = [&](const char* k) {
      auto it = side.find(k);
      return it != side.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    NewDoc nd;
    nd.title = key("title");
    nd.content = std::move(*content);
    nd.name = name;
    nd.source = "outbox";
    nd.session = key("session");
    nd.paneId = key("paneId");
    nd.agent = cleanWord(key("agent"));
    // A bad folder puts the document at the top, where create would refuse it: nobody is waiting
    // here for an answer.
    nd.folder = CleanFolder(key("folder")).value_or("");
    auto made = add(false, std::move(nd));
    // Files go only after the store has the document, the text before its sidecar. If the pass is
    // cut short between the two, the leftover sidecar is skipped next time; the other way round,
    // the text would be taken in without its title and folder.
    if (made) {
      ::unlinkat(box, name.c_str(), 0);
      ::unlinkat(box, (name + ".json").c_str(), 0);
      ++taken;
    } else if (made.error().is(ErrEmpty()) || made.error().is(ErrNotUTF8()) || made.error().is(ErrTooLarge())) {
      // These errors lie in the text itself and would come back on each pass, so the file is moved
      // out of the way.
      reject(box, name, made.error().message());
    } else {
      // Other store errors may pass, so the file stays and is tried again.
      logf("  kelm doc: could not keep " + name + ": " + made.error().message());
    }
  }
  ::close(box);
  return taken;
}

void Service::reject(int box, const std::string& name, const std::string& reason) {
  // This path is only for the log; the move itself goes through descriptors.
  std::string dir = o_.Outbox + "/rejected";
  (void)::mkdirat(box, "rejected", 0700);
  // mkdirat fails when the folder exists, which is fine: this open decides whether rejected is a
  // real folder.
  int to = ::openat(box, "rejected", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to < 0) {
    struct stat st {};
    if (::fstatat(box, "rejected", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      sayOnce(rejectedLinked_, "  kelm doc: " + dir + " is a link; nothing is moved into it");
    return;
  }
  rejectedLinked_ = false;
  // A file of the same name already in rejected is replaced.
  bool moved = ::renameat(box, name.c_str(), to, name.c_str()) == 0;
  // The sidecar follows only once its text has moved. Often there is none, and the failed rename
  // is ignored.
  if (moved) ::renameat(box, (name + ".json").c_str(), to, (name + ".json").c_str());
  ::close(to);
  if (moved) logf("  kelm doc: " + name + " moved to " + dir + ": " + reason);
}

void Service::sayOnce(std::atomic<bool>& said, const std::string& line) {
  // exchange sets the flag and returns its old value in one step, so of two threads arriving
  // together only one logs.
  if (!said.exchange(true)) logf(line);
}

}  // namespace kelm::docs
