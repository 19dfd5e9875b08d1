#include "kelm/docs/vaultapi.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/docs/frontmatter.hpp"
#include "kelm/docs/plugins.hpp"
#include "kelm/docs/rules.hpp"
#include "kelm/docs/vault.hpp"
#include "kelm/docs/vaultfolder.hpp"
#include "kelm/docs/vaultfetch.hpp"
#include "kelm/stream/stream.hpp"

namespace kelm::docs {

namespace {

using httpd::Request;
using httpd::ResponseWriter;

constexpr std::size_t kVaultapiMaxNote = 1048576;
constexpr std::size_t kMaxHashed = 1052672;
constexpr std::size_t kMaxSnapshotText = 262144;
constexpr std::size_t kMaxSnapshotTexts = 6291456;
constexpr std::size_t kMaxOpBody = 16384;
constexpr std::size_t kVaultapiHead = 8192;
const char kPrefix[] = "/api/docs/vault";

void vaultapiAnswer(ResponseWriter& w, int status, const Json& v, std::vector<std::pair<std::string, std::string>> h = {}) {
  h.emplace_back("cache-control", "no-store");
  httpd::writeJSON(w, status, v, std::move(h));
}

void vaultapiFailWith(ResponseWriter& w, int status, const std::string& text) { vaultapiAnswer(w, status, Json{{"error", text}}); }

void tooLarge(ResponseWriter& w) { vaultapiFailWith(w, 413, "larger than 20 MB"); }

void notInVault(ResponseWriter& w) { vaultapiFailWith(w, 400, "not a path in the vault"); }

std::string tagOf(std::string_view bytes) { return "\"" + Hash(bytes) + "\""; }

std::string_view vaultapiTrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A path of a request as the path rule reads it: "/" for "\", no "/" at the ends.
std::string cleanArg(std::string_view in) {
  std::string s(in);
  std::replace(s.begin(), s.end(), '\\', '/');
  return std::string(vaultapiTrimSlashes(s));
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json entryJSON(const VaultSpot& at, const std::string& path) {
  auto st = at.dir.stat(at.name);
  return st ? ToJSON(entryOf(path, *st)) : Json(nullptr);
}

// File work that failed: a link met on the way leads out of the vault, so
// the path is not one in it; anything else is the system's.
void failedWork(ResponseWriter& w, const Error& e) {
  if (e.is(ErrNotAVaultPath())) return notInVault(w);
  vaultapiFailWith(w, 500, e.message());
}

// What a request names and is not there is the client's to know, not a
// failure of the server: a folder on the way that is missing (or is a file),
// or the file or folder itself.
bool missingFolder(const Error& e) { return e.errnum() == ENOENT || e.errnum() == ENOTDIR; }

void noSuchFolder(ResponseWriter& w) { vaultapiFailWith(w, 404, "no such folder"); }

void noSuchFile(ResponseWriter& w) { vaultapiFailWith(w, 404, "no such file"); }

// The spot of what an operation takes from, or an answer when it is not
// there.
std::optional<VaultSpot> sourceSpot(ResponseWriter& w, const std::string& root, const std::string& rel) {
  auto spot = spotBelow(root, rel);
  if (!spot) {
    if (missingFolder(spot.error())) noSuchFolder(w);
    else failedWork(w, spot.error());
    return std::nullopt;
  }
  if (!spot->dir.stat(spot->name)) {
    noSuchFile(w);
    return std::nullopt;
  }
  return std::move(*spot);
}

// A move that failed: what was to move may have gone since it was looked at.
void failedMove(ResponseWriter& w, const Error& e, const std::string& what) {
  if (e.errnum() == ENOENT) return noSuchFile(w);
  vaultapiFailWith(w, 500, Error::sys(e.errnum(), what).message());
}

// Copies a file or a folder with all below it: links, pipes and devices are
// left out, and a note of a document is copied as a hand-made note. The
// folder's entries are listed before the copy is made, so a copy into the
// folder itself never copies itself.
Result<> copyAll(const VaultFolder& fromDir, const std::string& from, const VaultFolder& toDir, const std::string& to,
                 int depth = 0) {
  auto st = fromDir.stat(from);
  if (!st) return fail(Error::sys(errno, "copy " + from));
  if (S_ISDIR(st->st_mode)) {
    if (depth > 64) return {};
    auto src = fromDir.sub(from);
    if (!src) return fail(src.error());
    auto names = src->names();
    if (!names) return fail(Error::sys(errno, "copy " + from));
    auto dst = toDir.sub(to, true);
    if (!dst) return fail(dst.error());
    for (const auto& n : *names)
      if (auto r = copyAll(*src, n, *dst, n, depth + 1); !r) return r;
    return {};
  }
  if (!S_ISREG(st->st_mode)) return {};
  auto bytes = fromDir.read(from, kMaxVaultFile);
  if (!bytes) return fail(bytes.error());
  if (isNote(from) && stripFrontmatter(std::string_view(*bytes).substr(0, kVaultapiHead)).values.contains("kelm-id"))
    *bytes = stripFrontmatter(*bytes).text;
  return toDir.write(to, *bytes);
}

}  // namespace

// A write reads the file (to add to it or compare it) and replaces it whole:
// two at once on one file would each lose the other's bytes. One lock per
// file, held while anyone waits on it.
class FileLocks {
 public:
  std::shared_ptr<std::mutex> of(const std::string& path) {
    std::lock_guard lk(mu_);
    if (held_.size() > 64) std::erase_if(held_, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = held_[path];
    auto m = slot.lock();
    if (!m) slot = m = std::make_shared<std::mutex>();
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> held_;
};

VaultAPI::VaultAPI(const ServiceOptions& o)
    : o_(o),
      net_(std::make_unique<VaultNet>(o.Store ? o.Store->dir() : std::string())),
      plugins_(std::make_unique<Plugins>(o.Store ? o.Store->dir() : std::string(), o)),
      fileLocks_(std::make_unique<FileLocks>()) {}

VaultAPI::~VaultAPI() = default;

std::optional<std::string> VaultAPI::VaultNote(const std::string& scopeIn, const std::string& note) {
  if (!o_.Store) return std::nullopt;
  std::string path = o_.Store->vaultFile(note);
  if (path.empty()) return std::nullopt;
  std::string scope(vaultapiTrimSlashes(scopeIn));
  if (scope.empty()) return path;
  if (path.starts_with(scope + "/")) return path.substr(scope.size() + 1);
  return std::nullopt;
}

bool VaultAPI::denied(ResponseWriter& w, const Request& r) {
  if (o_.CanWrite && !o_.CanWrite(r)) {
    vaultapiFailWith(w, 403, "read-only");
    return true;
  }
  return false;
}

bool VaultAPI::notOwner(ResponseWriter& w, const Request& r, const std::string& vaultPath) {
  if (!underConfig(vaultPath) || !o_.IsOwner || o_.IsOwner(r)) return false;
  vaultapiFailWith(w, 403, "settings and plugins are the owner's");
  return true;
}

bool VaultAPI::inScope(ResponseWriter& w, Request& r, const VaultFn& work) {
  if (!o_.Store || !o_.Store->vaultMode())
    return vaultapiAnswer(w, 404,
                          Json{{"error", "the documents are not in a vault yet (kelm doc migrate)"}, {"reason", "not-migrated"}}),
           true;
  auto scope = scopeOf(vault(), r.query.get("scope"));
  if (!scope)
    return vaultapiAnswer(w, 404, Json{{"error", "not a session or window folder of the vault"}, {"reason", "no-scope"}}),
           true;
  // Whatever it did, a request that may have changed something is followed
  // by a scan, so the streams hear of it at once.
  struct Poke {
    VaultNet* net;
    ~Poke() {
      if (net) net->poke();
    }
  } poke{r.method != "GET" && r.method != "HEAD" ? net_.get() : nullptr};
  work(w, r, *scope);
  return true;
}

void VaultAPI::routes(httpd::Table& t, httpd::PathRules rules) {
  auto entry = [this](const char* methods, std::string path, const char* name, VaultFn work) {
    return httpd::prefix("docs", methods, std::move(path), name,
                         [this, work = std::move(work)](ResponseWriter& w, Request& r) { return inScope(w, r, work); });
  };
  auto whole = [&](const char* methods, const char* path, const char* name, VaultFn work) {
    httpd::Route e = entry(methods, path, name, std::move(work));
    e.prefix = false;
    return httpd::with(std::move(e), rules);
  };
  // A path or method the vault has no answer for is told so in its scope.
  auto noRoute = [](ResponseWriter& w, Request&, const Scope&) { vaultapiFailWith(w, 404, "no such route"); };
  auto noRouteRefusal = [this, noRoute](ResponseWriter& w, Request& r) { return inScope(w, r, noRoute); };
  auto bare = [](void (VaultAPI::*f)(ResponseWriter&, const Request&, const Scope&), VaultAPI* self) -> VaultFn {
    return [self, f](ResponseWriter& w, Request& r, const Scope& s) { (self->*f)(w, r, s); };
  };
  // A vault file may be up to 20 MiB; the route answers a longer body itself.
  t.add(httpd::with(entry("PUT POST", "/api/docs/vault/file/", "VaultAPI::write", onFile(&VaultAPI::write)),
                    {.bodyLimit = kMaxVaultFile + 65536}));
  // A fetch's body is up to 5 MiB in base64; the route answers a longer one itself.
  t.add(httpd::with(whole("POST", "/api/docs/vault/http", "proxyHTTP",
                          [this](ResponseWriter& w, Request& r, const Scope&) { proxyHTTP(w, r, o_.IsOwner); }),
                    {.bodyLimit = kMaxFetchRequest + 65536}));
  // A page shows a note's images and attachments through plain links: a
  // read token of the vault opens a GET of a vault file, and nothing else,
  // without the login. Without a good token the request meets the gate.
  auto byToken = entry("GET", "/api/docs/vault/file/", "VaultAPI::read", onFile(&VaultAPI::read));
  byToken.serve = [this, serve = std::move(byToken.serve)](ResponseWriter& w, Request& r) {
    std::string token = r.query.get("t");
    if (token.empty() || !ReadTokenOK(token)) return false;
    return serve(w, r);
  };
  byToken.open = true;
  t.add(std::move(byToken));
  t.add(httpd::refusing(whole("GET", "/api/docs/vault", "VaultAPI::info",
                              [this](ResponseWriter& w, Request&, const Scope& s) { info(w, s); }),
                        noRouteRefusal));
  t.add(whole("GET", "/api/docs/vault/snapshot", "VaultAPI::snapshot", bare(&VaultAPI::snapshot, this)));
  t.add(whole("GET", "/api/docs/vault/dir", "VaultAPI::listDir", bare(&VaultAPI::listDir, this)));
  t.add(whole("GET", "/api/docs/vault/stat", "VaultAPI::stat", bare(&VaultAPI::stat, this)));
  for (const char* op : {"mkdir", "rename", "copy", "trash"})
    t.add(whole("POST", (std::string("/api/docs/vault/") + op).c_str(), "VaultAPI::operation",
                [this, op = std::string(op)](ResponseWriter& w, Request& r, const Scope& s) { operation(w, r, s, op); }));
  // The plugins and settings are the vault root's, whatever the scope; a
  // method they do not take is refused in its scope too, after the scope's
  // own refusal.
  auto root = [this](void (Plugins::*f)(ResponseWriter&, const Request&)) -> VaultFn {
    return [this, f](ResponseWriter& w, Request& r, const Scope&) { (plugins_.get()->*f)(w, r); };
  };
  auto rootRefusal = [this, root](void (Plugins::*f)(ResponseWriter&, const Request&)) {
    return [this, refuse = root(f)](ResponseWriter& w, Request& r) { return inScope(w, r, refuse); };
  };
  t.add(whole("GET", "/api/docs/vault/plugins", "Plugins::listPlugins", root(&Plugins::listPlugins)));
  t.add(whole("POST", "/api/docs/vault/plugins", "Plugins::installFrom", root(&Plugins::installFrom)));
  t.add(httpd::refusing(whole("DELETE", "/api/docs/vault/plugins", "Plugins::removePlugin", root(&Plugins::removePlugin)),
                        rootRefusal(&Plugins::refusePlugins)));
  t.add(whole("GET", "/api/docs/vault/settings", "Plugins::settings", root(&Plugins::settings)));
  t.add(httpd::refusing(
      whole("PUT PATCH", "/api/docs/vault/settings", "Plugins::saveSettings", root(&Plugins::saveSettings)),
      rootRefusal(&Plugins::refuseSettings)));
  t.add(whole("GET", "/api/docs/vault/stream", "VaultAPI::stream", [this](ResponseWriter& w, Request& r, const Scope& s) {
    if (auto st = stream::Serve(w, r)) net_->subscribe(s, std::move(st));
  }));
  // The file's entries, the one that refuses the other methods last.
  t.add(httpd::with(entry("DELETE", "/api/docs/vault/file/", "VaultAPI::remove", onFile(&VaultAPI::remove)), rules));
  auto refuseFile = onFile([](VaultAPI&, ResponseWriter& w, const Request&, const VaultPath&, const std::string&) {
    vaultapiFailWith(w, 405, "method not allowed");
  });
  t.add(httpd::refusing(
      httpd::with(entry("GET", "/api/docs/vault/file/", "VaultAPI::read", onFile(&VaultAPI::read)), rules),
      [this, refuseFile](ResponseWriter& w, Request& r) { return inScope(w, r, refuseFile); }));
  t.add(httpd::with(entry("", "/api/docs/vault/", "noRoute", noRoute), rules));
}

void VaultAPI::info(ResponseWriter& w, const Scope& s) {
  auto facts = o_.Store->vaultFacts();
  Json out = Json::object();
  if (s.rel.empty()) {
    Json dirs = Json::object();
    if (facts)
      for (const auto& [parent, keys] : facts->dirs) {
        Json& inner = dirs[parent] = Json::object();
        for (const auto& [k, v] : keys) inner[k] = v;
      }
    out["dirs"] = std::move(dirs);
  }
  out["layout"] = facts ? facts->layout : 0;
  out["maxFile"] = kMaxVaultFile;
  out["maxNote"] = kVaultapiMaxNote;
  out["name"] = s.rel.empty() ? (o_.Name ? o_.Name() : std::string()) : base_name(s.rel);
  out["readToken"] = net_->readToken();
  out["scope"] = s.rel;
  out["settings"] = ToJSON(vaultSettings(vault()));
  vaultapiAnswer(w, 200, out);
}

void VaultAPI::snapshot(ResponseWriter& w, const Request& r, const Scope& s) {
  bool texts = r.query.get("text") == "1";
  auto entries = walkScope(vault(), s);
  std::size_t taken = 0;
  Json list = Json::array();
  for (auto& e : entries) {
    if (!e.folder) {
      std::string low = to_lower(e.path);
      bool config = low.starts_with(".obsidian/") && low.find('/', 10) == std::string::npos && low.ends_with(".json");
      if (low.ends_with(".md") || config)
        if (auto at = resolve(vault(), s, e.path))
          if (auto bytes = readBelow(vault(), at->vault, kMaxHashed)) {
            e.sha256 = Hash(*bytes);
            if (texts && bytes->size() <= kMaxSnapshotText && taken + bytes->size() <= kMaxSnapshotTexts &&
                !Check(*bytes)) {
              taken += bytes->size();
              e.text = std::move(*bytes);
            }
          }
    }
    // The text is the answer's bulk: moved in, not copied.
    std::optional<std::string> text = std::exchange(e.text, std::nullopt);
    Json j = ToJSON(e);
    if (text) j["text"] = std::move(*text);
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["at"] = nowMs();
  out["entries"] = std::move(list);
  out["scope"] = s.rel;
  vaultapiAnswer(w, 200, out);
}

void VaultAPI::listDir(ResponseWriter& w, const Request& r, const Scope& s) {
  std::string path(vaultapiTrimSlashes(r.query.get("path")));
  auto at = resolve(vault(), s, path);
  if (!at) return notInVault(w);
  auto top = VaultFolder::open(vault());
  auto dir = top ? top->sub(at->vault) : Result<VaultFolder>(fail(top.error()));
  auto names = dir ? dir->names() : std::nullopt;
  if (!names) return vaultapiFailWith(w, 404, "no such folder");
  bool scopeTop = path.empty();
  Json files = Json::array(), folders = Json::array();
  for (const auto& n : *names) {
    if (scopeTop && (n == ".kelm" || (!s.rel.empty() && n == ".obsidian"))) continue;
    auto st = dir->stat(n);
    if (!st) continue;
    std::string listed = scopeTop ? n : path + "/" + n;
    if (S_ISDIR(st->st_mode)) folders.push_back(listed);
    else if (S_ISREG(st->st_mode)) files.push_back(listed);
  }
  if (scopeTop && !s.rel.empty()) {
    auto st = top->stat(".obsidian");
    if (st && S_ISDIR(st->st_mode)) folders.push_back(".obsidian");
  }
  vaultapiAnswer(w, 200, Json{{"files", std::move(files)}, {"folders", std::move(folders)}});
}

void VaultAPI::stat(ResponseWriter& w, const Request& r, const Scope& s) {
  std::string path = r.query.get("path");
  auto at = resolve(vault(), s, path);
  if (!at) return notInVault(w);
  auto st = statBelow(vault(), at->vault);
  vaultapiAnswer(w, 200, st ? ToJSON(entryOf(std::string(vaultapiTrimSlashes(path)), *st)) : Json(nullptr));
}

VaultAPI::VaultFn VaultAPI::onFile(FileFn work) {
  return [this, work](ResponseWriter& w, Request& r, const Scope& s) {
    // The path is the request's, decoded once by the server and never again:
    // the router's token check saw this very text.
    static const std::string below = std::string(kPrefix) + "/file/";
    std::string path(vaultapiTrimSlashes(std::string_view(r.path).substr(below.size())));
    auto at = resolve(vault(), s, path);
    if (!at || path.empty()) return notInVault(w);
    work(*this, w, r, *at, path);
  };
}

VaultAPI::VaultFn VaultAPI::onFile(void (VaultAPI::*f)(ResponseWriter&, const Request&, const VaultPath&, const std::string&)) {
  return onFile([f](VaultAPI& a, ResponseWriter& w, const Request& r, const VaultPath& at, const std::string& path) {
    (a.*f)(w, r, at, path);
  });
}

VaultAPI::VaultFn VaultAPI::onFile(void (VaultAPI::*f)(ResponseWriter&, const Request&, const VaultPath&)) {
  return onFile([f](VaultAPI& a, ResponseWriter& w, const Request& r, const VaultPath& at, const std::string&) {
    (a.*f)(w, r, at);
  });
}

void VaultAPI::read(ResponseWriter& w, const Request& r, const VaultPath& at) {
  auto bytes = readBelow(vault(), at.vault, kMaxVaultFile);
  if (!bytes) {
    if (bytes.error().is(ErrTooLarge())) return tooLarge(w);
    return vaultapiFailWith(w, 404, "no such file");
  }
  std::string tag = tagOf(*bytes);
  if (r.header.has("if-none-match") && r.header.get("if-none-match") == tag) {
    w.write_header(304);
    return;
  }
  auto& h = w.header();
  h.set("etag", tag);
  // A vault file is the person's, never the agent's page: it runs nothing
  // in the agent's origin and sends no address along.
  h.set("content-security-policy", "sandbox");
  h.set("x-content-type-options", "nosniff");
  h.set("referrer-policy", "no-referrer");
  h.set("cache-control", at.vault.starts_with(".obsidian/plugins/") ? "private, max-age=86400" : "private, no-cache");
  h.set("content-type", mimeOf(at.vault));
  w.write_header(200);
  w.write(*bytes);
}

void VaultAPI::write(ResponseWriter& w, const Request& r, const VaultPath& at, const std::string& path) {
  if (denied(w, r) || notOwner(w, r, at.vault)) return;
  if (r.body.size() > kMaxVaultFile) return tooLarge(w);
  bool append = r.method == "POST" && r.query.get("append") == "1";
  // From the read to the write, no other writer of the file: this agent's
  // under the file's lock, another agent's of this home (on the same vault)
  // under the lock file both see.
  auto one = fileLocks_->of(at.vault);
  std::lock_guard mine(*one);
  HomeLock shared(vault() + "/.kelm/writes");
  if (auto held = shared.take(); !held) return failedWork(w, held.error());
  auto current = readBelow(vault(), at.vault, kMaxVaultFile);
  // A file too large to read has content all the same: what needs it (an
  // append, a version to compare) is refused rather than run on nothing.
  bool compares = r.header.has("if-match") && trim(r.header.get("if-match")) != "*";
  if (!current && current.error().is(ErrTooLarge()) && (append || compares)) return tooLarge(w);
  if (append && current && current->size() + r.body.size() > kMaxVaultFile) return tooLarge(w);
  if (r.header.has("if-match")) {
    std::string header = r.header.get("if-match");
    std::string_view want = trim(header);
    if (want != "*") {
      if (want.starts_with("W/")) want.remove_prefix(2);
      while (!want.empty() && want.front() == '"') want.remove_prefix(1);
      while (!want.empty() && want.back() == '"') want.remove_suffix(1);
      std::string have = Hash(current ? *current : std::string());
      if (!current || want != have)
        return vaultapiAnswer(w, 412, Json{{"error", "changed on the machine"}, {"sha256", have}},
                      {{"etag", "\"" + have + "\""}});
    }
  }
  std::string content = append && current ? *current + r.body : r.body;
  // The folder the file goes in, held open from here on: what is written
  // lands in it, whatever its path leads to by then.
  auto spot = spotBelow(vault(), at.vault, true);
  if (!spot) return failedWork(w, spot.error());
  net_->mark(at.vault, r.header.get("x-vault-client"));
  if (isNote(at.vault) && !underConfig(at.vault))
    if (auto id = o_.Store->docAt(at.vault)) {
      if (auto m = o_.Store->Update(*id, "", content, 0); !m) {
        Error a = storeAnswer(m.error());
        return vaultapiFailWith(w, httpd::statusOf(a.kind()), a.message());
      }
      // The store writes the note with its own front matter.
      auto now = spot->dir.read(spot->name, kMaxVaultFile);
      return vaultapiAnswer(w, 200, entryJSON(*spot, path), {{"etag", tagOf(now ? *now : content)}});
    }
  if (auto wrote = spot->dir.write(spot->name, content); !wrote) return failedWork(w, wrote.error());
  vaultapiAnswer(w, 200, entryJSON(*spot, path), {{"etag", tagOf(content)}});
}

void VaultAPI::remove(ResponseWriter& w, const Request& r, const VaultPath& at) {
  if (denied(w, r) || notOwner(w, r, at.vault)) return;
  net_->mark(at.vault, r.header.get("x-vault-client"));
  o_.Store->removeBelow(at.vault);
  auto spot = spotBelow(vault(), at.vault);
  // A folder on the way that is not there (or is a file) holds nothing to remove.
  if (!spot && !missingFolder(spot.error())) return failedWork(w, spot.error());
  if (spot)
    if (auto gone = spot->dir.remove(spot->name); !gone) return failedWork(w, gone.error());
  pruneDirs(vault(), dir_name(at.file));
  vaultapiAnswer(w, 200, Json{{"ok", true}});
}

void VaultAPI::operation(ResponseWriter& w, const Request& r, const Scope& s, const std::string& op) {
  if (denied(w, r)) return;
  auto j = r.body.size() <= kMaxOpBody ? parse_json(r.body) : Result<Json>(fail("too large"));
  if (!j || !j->is_object()) return vaultapiFailWith(w, 400, "bad body");
  std::string args[3];
  const char* keys[3] = {"path", "from", "to"};
  for (int i = 0; i < 3; ++i)
    if (auto it = j->find(keys[i]); it != j->end() && !it->is_null()) {
      if (!it->is_string()) return vaultapiFailWith(w, 400, "bad body");
      args[i] = cleanArg(it->get<std::string>());
    }
  const std::string &path = args[0], &from = args[1], &to = args[2];
  std::string client = r.header.get("x-vault-client");

  if (op == "mkdir" || op == "trash") {
    auto at = resolve(vault(), s, path);
    if (!at || path.empty()) return notInVault(w);
    if (notOwner(w, r, at->vault)) return;
    if (op == "mkdir") {
      if (auto made = makeDirsBelow(vault(), at->vault); !made) return failedWork(w, made.error());
      net_->mark(at->vault, client);
      return vaultapiAnswer(w, 200, Json{{"ok", true}});
    }
    // The trash lies in the scope, and must lie inside the vault too.
    auto bin = resolve(vault(), s, ".trash/" + path);
    if (!bin || !bin->file.starts_with(s.root + "/.trash/")) return notInVault(w);
    // Nothing to trash makes no trash folder.
    auto from = sourceSpot(w, vault(), at->vault);
    if (!from) return;
    std::string target = bin->vault;
    for (int n = 1; statBelow(vault(), target); ++n) target = bin->vault + " " + std::to_string(n);
    auto into = spotBelow(vault(), target, true);
    if (!into) return failedWork(w, into.error());
    net_->mark(at->vault, client);
    o_.Store->forgetBelow(at->vault);
    if (auto moved = from->dir.move(from->name, into->dir, into->name); !moved)
      return failedMove(w, moved.error(), "trash " + path);
    pruneDirs(vault(), dir_name(at->file));
    return vaultapiAnswer(w, 200, Json{{"ok", true}});
  }

  auto a = resolve(vault(), s, from), b = resolve(vault(), s, to);
  if (!a || !b || from.empty() || to.empty()) return notInVault(w);
  if (notOwner(w, r, a->vault) || notOwner(w, r, b->vault)) return;
  if (statBelow(vault(), b->vault)) return vaultapiFailWith(w, 409, "something is there already");
  // Nothing to move or copy makes no folder for it.
  auto src = sourceSpot(w, vault(), a->vault);
  if (!src) return;
  auto into = spotBelow(vault(), b->vault, true);
  if (!into) return failedWork(w, into.error());
  net_->mark(a->vault, client);
  net_->mark(b->vault, client);
  if (op == "rename") {
    if (auto moved = src->dir.move(src->name, into->dir, into->name); !moved)
      return failedMove(w, moved.error(), "rename " + from);
    o_.Store->moved(a->vault, b->vault);
    pruneDirs(vault(), dir_name(a->file));
  } else if (auto copied = copyAll(src->dir, src->name, into->dir, into->name); !copied) {
    return failedWork(w, copied.error());
  }
  vaultapiAnswer(w, 200, Json{{"ok", true}});
}

}  // namespace kelm::docs
