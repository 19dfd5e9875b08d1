/*
 * Serves the vault page's requests for community plugins and vault settings. Handlers check who is
 * asking, read the body or query, and leave the work to catalog(), installPlugin(), installed()
 * and the settings functions. Downloads go through fetchLimited, which bounds their size, their
 * time and the hosts a redirect may lead to. The catalog is kept in cache_ behind a lock, so
 * requests that come together share one download, and installPlugin asks it which repository
 * belongs to an id before it fetches any code. What is installed is read from the vault's
 * .obsidian/plugins folder each time.
 */
#include "kelm/docs/plugins.hpp"

#include <sys/stat.h>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/docs/fetch.hpp"
#include "kelm/docs/store.hpp"
#include "kelm/docs/vaultfolder.hpp"
#include "kelm/docs/vaultfetch.hpp"
#include "kelm/docs/vaultpath.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::docs {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limits are in bytes and bound what one answer or file may take up: 16777216 is 16 MB for
// each catalog file, 20971520 is 20 MB for main.js or styles.css.
constexpr std::size_t kMaxCatalog = 16777216;
constexpr std::size_t kMaxReleases = 1048576;
constexpr std::size_t kMaxManifest = 65536;
constexpr std::size_t kMaxPluginFile = 20971520;
constexpr std::size_t kMaxSettings = 65536;
constexpr std::size_t kMaxPluginBody = 4096;
const char kPluginsUserAgent[] = "varlith-kelm (vault plugins)";
// HEAD stands for the repository's default branch, so the lists are the current ones.
const char kRaw[] = "https://raw.githubusercontent.com/obsidianmd/obsidian-releases/HEAD/";

// no-store, because an install, a removal or a saved setting changes what the next request should
// see.
void pluginsAnswer(httpd::ResponseWriter& w, int status, const Json& v) {
  httpd::writeJSON(w, status, v, {{"cache-control", "no-store"}});
}
void pluginsFailWith(httpd::ResponseWriter& w, int status, const std::string& text) {
  pluginsAnswer(w, status, Json{{"error", text}});
}

// The id becomes a folder name under .obsidian/plugins. It has 1 to 100 characters, no slash and
// no dot at the start, so neither ".." nor a deeper path fits.
bool pluginID(const std::string& id) {
  static const RE2 re("^[a-z0-9][a-z0-9._-]{0,99}$");
  return RE2::FullMatch(id, re);
}
// Exactly one slash with plain characters on both sides, so the text goes into GitHub's URLs
// without escaping.
bool repository(const std::string& repo) {
  static const RE2 re("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  return RE2::FullMatch(repo, re);
}

// A string field as a decoder of the record reads it: absent or null is
// empty, any other type fails.
bool field(const Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

// An unsigned value above INT64_MAX would turn negative when read as int64_t, so
// 9223372036854775808 gives nothing, as do 1.5 and "12".
std::optional<int64_t> integer(const Json& v) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
    return v.get<int64_t>();
  return std::nullopt;
}

// One entry of the wrong shape fails the whole list. A null entry becomes an empty one, which no
// install can match because pluginID wants at least one character.
Result<std::vector<CatalogEntry>> decodeCatalog(std::string_view bytes) {
  auto j = parse_json(bytes);
  if (!j) return fail(j.error());
  if (!j->is_array()) return fail("not a list of plugins");
  std::vector<CatalogEntry> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    CatalogEntry c;
    if (!e.is_null() && (!e.is_object() || !field(e, "id", c.id) || !field(e, "name", c.name) ||
                         !field(e, "author", c.author) || !field(e, "description", c.description) ||
                         !field(e, "repo", c.repo)))
      return fail("not a list of plugins");
    out.push_back(std::move(c));
  }
  return out;
}

// The plugin client's redirect rule: GitHub's hosts only.
Result<> toGitHub(int made, const std::string& to) {
  // made counts the redirects so far: five are followed and the sixth is refused.
  if (made >= 5) return fail("too many redirects");
  auto u = parseURL(to);
  // A URL that can't be parsed leaves the host empty and is refused along with the foreign ones.
  std::string host = u ? u->host : std::string();
  if (!u || !githubHost(host)) return fail("redirect off GitHub: " + host);
  return {};
}

}  // namespace

Json ToJSON(const CatalogEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["author"] = e.author;
  j["description"] = e.description;
  j["repo"] = e.repo;
  // Zero stands for a count that isn't known, so the key is left out instead of showing 0.
  if (e.downloads) j["downloads"] = e.downloads;
  if (e.updated) j["updated"] = e.updated;
  return j;
}

Json ToJSON(const PluginManifest& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["version"] = m.version;
  j["minAppVersion"] = m.minAppVersion;
  j["description"] = m.description;
  j["author"] = m.author;
  j["isDesktopOnly"] = m.isDesktopOnly;
  return j;
}

// Fields that are absent stay empty and a null document gives an empty manifest, so success alone
// doesn't mean there is an id: installPlugin and installed() both check it.
Result<PluginManifest> decodeManifest(std::string_view bytes) {
  auto j = parse_json(bytes);
  if (!j) return fail(j.error());
  PluginManifest m;
  if (j->is_null()) return m;
  if (!j->is_object() || !field(*j, "id", m.id) || !field(*j, "name", m.name) || !field(*j, "version", m.version) ||
      !field(*j, "minAppVersion", m.minAppVersion) || !field(*j, "description", m.description) ||
      !field(*j, "author", m.author))
    return fail("not a plugin manifest");
  if (auto it = j->find("isDesktopOnly"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("not a plugin manifest");
    m.isDesktopOnly = it->get<bool>();
  }
  return m;
}

// Host names ignore case, hence the lower-casing. The dot at the start of the suffix matters:
// "media.githubusercontent.com" passes, "mygithubusercontent.com" does not.
bool githubHost(std::string_view hostIn) {
  std::string host = to_lower(hostIn);
  return host == "github.com" || host == "raw.githubusercontent.com" || host == "objects.githubusercontent.com" ||
         host.ends_with(".githubusercontent.com");
}

// Success means that an answer came, not that it was a good one: a 404 is returned with its body,
// and callers have to look at status.
Result<Limited> fetchLimited(const std::string& url, std::size_t limit, Clock::time_point deadline) {
  FetchRequest req;
  req.url = url;
  // GitHub's API turns away requests that carry no User-Agent.
  req.headers = {{"User-Agent", kPluginsUserAgent}};
  req.deadline = deadline;
  req.maxBody = limit;
  req.redirect = toGitHub;
  auto got = guardedFetch(req);
  if (!got) return fail(got.error());
  // A body cut off at the limit is an error, so no caller gets to parse or install part of a file.
  if (got->overflow) return fail("larger than " + std::to_string(limit / 1048576) + " MB");
  return Limited{std::move(got->body), got->status};
}

// Gives the URL prefixes to try, best first: full releases, then prereleases, then GitHub's link
// to the latest release. If the API fails or answers badly, the last one is still there, so the
// list is never empty.
std::vector<std::string> releaseBases(const std::string& repo, Clock::time_point deadline) {
  std::vector<std::string> full, pre;
  auto got = fetchLimited("https://api.github.com/repos/" + repo + "/releases?per_page=10", kMaxReleases, deadline);
  if (got && got->status == 200)
    if (auto j = parse_json(got->bytes); j && j->is_array())
      for (const auto& rel : *j) {
        if (!rel.is_object()) continue;
        // A flag that is absent or not a boolean counts as false.
        auto flag = [&](const char* k) {
          auto it = rel.find(k);
          return it != rel.end() && it->is_boolean() && it->get<bool>();
        };
        if (flag("draft")) continue;
        auto assets = rel.find("assets");
        if (assets == rel.end() || !assets->is_array()) continue;
        for (const auto& a : *assets) {
          std::string name, url;
          if (!a.is_object() || !field(a, "name", name) || !field(a, "browser_download_url", url)) continue;
          // Cuts the 13 characters of "manifest.json" and keeps the slash:
          // ".../v1.2/manifest.json" becomes ".../v1.2/", to which the caller adds a file name.
          if (name != "manifest.json" || !url.ends_with("/manifest.json")) continue;
          (flag("prerelease") ? pre : full).push_back(url.substr(0, url.size() - 13));
        }
      }
  full.insert(full.end(), pre.begin(), pre.end());
  full.push_back("https://github.com/" + repo + "/releases/latest/download/");
  return full;
}

Json ToJSON(const VaultSettings& s) { return Json{{"showBriefs", s.showBriefs}}; }

// A settings file that is absent, too large or malformed gives the defaults, so reading never
// fails.
VaultSettings vaultSettings(const std::string& vault) {
  VaultSettings s;
  if (auto bytes = readRegular(vault + "/.kelm/settings.json", kMaxSettings))
    if (auto j = parse_json(*bytes); j && j->is_object())
      if (auto it = j->find("showBriefs"); it != j->end() && it->is_boolean()) s.showBriefs = it->get<bool>();
  return s;
}

Result<> saveVaultSettings(const std::string& vault, const VaultSettings& s) {
  return writeBelow(vault, ".kelm/settings.json", ToJSON(s).dump(2));
}

Plugins::Plugins(std::string vault, const ServiceOptions& o) : vault_(std::move(vault)), o_(o) {}

Result<std::vector<CatalogEntry>> Plugins::catalog(Clock::time_point deadline) {
  // The lock is held through the download. Requests that arrive meanwhile wait for it and then
  // find the fresh list, or give up at their own deadline.
  std::unique_lock lk(cache_.mu, std::defer_lock);
  if (!lk.try_lock_until(deadline)) return fail("the plugin catalog: the time limit passed");
  // The age of the list is measured with now(), the deadlines with the steady Clock; the two must
  // not be mixed.
  if (cache_.held && now() - cache_.at < kCatalogLife) return cache_.entries;
  auto got = fetchLimited(std::string(kRaw) + "community-plugins.json", kMaxCatalog, deadline);
  // A failure from here on returns before cache_ is touched, so the next call tries again.
  if (!got) return fail(Error::wrap("the plugin catalog", got.error()));
  if (got->status != 200) return fail("the plugin catalog: HTTP " + std::to_string(got->status));
  auto entries = decodeCatalog(got->bytes);
  if (!entries) return fail(Error::wrap("the plugin catalog", entries.error()));
  // Frees the raw list, up to 16 MB, before the second download starts.
  got->bytes = std::string();
  // The counts are a nicety: any failure here leaves them out.
  if (auto stats = fetchLimited(std::string(kRaw) + "community-plugin-stats.json", kMaxCatalog, deadline);
      stats && stats->status == 200)
    if (auto j = parse_json(stats->bytes); j && j->is_object())
      for (auto& e : *entries) {
        // The counts are keyed by plugin id. An entry without one keeps its zeros, and a value
        // that is no integer becomes zero.
        auto it = j->find(e.id);
        if (it == j->end() || !it->is_object()) continue;
        if (auto d = it->find("downloads"); d != it->end()) e.downloads = integer(*d).value_or(0);
        if (auto u = it->find("updated"); u != it->end()) e.updated = integer(*u).value_or(0);
      }
  cache_.entries = std::move(*entries);
  cache_.at = now();
  cache_.held = true;
  // The caller gets a copy, which stays valid after the lock is gone and another request replaces
  // the list.
  return cache_.entries;
}

// Milliseconds since the epoch of the clock behind cache_.at, or 0 while no list is held. It takes
// the lock itself, and listPlugins calls it once catalog() has let go.
int64_t Plugins::catalogAt() {
  std::lock_guard lk(cache_.mu);
  if (!cache_.held) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(cache_.at.time_since_epoch()).count();
}

Result<PluginManifest> Plugins::installPlugin(const std::string& id, const std::string& repo,
                                              Clock::time_point deadline) {
  // Checked before anything else, since both values go into URLs and the id into a path.
  if (!pluginID(id) || !repository(repo)) return fail("not a plugin id and repository");
  // A plugin runs in the person's vault page: only the code of the
  // repository the catalog names for it is taken.
  auto listed = catalog(deadline);
  if (!listed) return fail(listed.error());
  auto entry = std::find_if(listed->begin(), listed->end(), [&](const CatalogEntry& e) { return e.id == id; });
  // The repository is compared without case, as GitHub treats its names, while the id has to match
  // exactly.
  if (entry == listed->end() || to_lower(entry->repo) != to_lower(repo))
    return fail(repo + " is not the catalog's repository of " + quote(id));

  // Worked out anew for each request: at most 90 seconds, and never past the caller's deadline.
  auto perRequest = [&] { return std::min(deadline, Clock::now() + 90s); };
  std::string base, manifestBytes;
  PluginManifest manifest;
  for (const auto& b : releaseBases(repo, perRequest())) {
    auto got = fetchLimited(b + "manifest.json", kMaxManifest, perRequest());
    if (!got || got->status != 200) continue;
    auto m = decodeManifest(got->bytes);
    // A manifest with another id or no version doesn't end the search; the next release is tried.
    // The first that fits supplies all the files, so they come from one release.
    if (!m || m->id != id || m->version.empty()) continue;
    base = b;
    manifest = std::move(*m);
    manifestBytes = std::move(got->bytes);
    break;
  }
  if (base.empty()) return fail(repo + ": no release whose manifest.json is plugin " + quote(id) + "'s");
  // Everything is downloaded before the vault is opened, so a failed fetch of main.js leaves an
  // installed plugin as it was.
  auto main = fetchLimited(base + "main.js", kMaxPluginFile, perRequest());
  if (!main) return fail(Error::wrap(repo + ": main.js", main.error()));
  if (main->status != 200) return fail(repo + ": main.js: HTTP " + std::to_string(main->status));
  auto styles = fetchLimited(base + "styles.css", kMaxPluginFile, perRequest());
  // styles.css is optional: without a 200 the install goes on without it.
  bool withStyles = styles && styles->status == 200;

  auto top = VaultFolder::open(vault_);
  if (!top) return fail(top.error());
  auto dir = top->sub(".obsidian/plugins/" + id, true);
  if (!dir) return fail(dir.error());
  if (auto wrote = dir->write("main.js", main->bytes); !wrote) return fail(wrote.error());
  // A stylesheet left by an earlier version must not stay beside the new main.js. That there was
  // none to remove is no error.
  if (withStyles) {
    if (auto wrote = dir->write("styles.css", styles->bytes); !wrote) return fail(wrote.error());
  } else if (!dir->removeFile("styles.css") && errno != ENOENT) {
    return fail(Error::sys(errno, "remove styles.css"));
  }
  // The manifest goes last: installed() skips a folder without one, so a first install that broke
  // off isn't listed. The bytes are written as they came, which keeps fields that PluginManifest
  // doesn't hold.
  if (auto wrote = dir->write("manifest.json", manifestBytes); !wrote) return fail(wrote.error());
  return manifest;
}

std::map<std::string, PluginManifest> Plugins::installed() {
  std::map<std::string, PluginManifest> out;
  std::string dir = vault_ + "/.obsidian/plugins";
  auto names = namesIn(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    struct stat st {};
    // lstat doesn't follow links, so a link to a folder is skipped just like a plain file.
    if (::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto bytes = readRegular(dir + "/" + n + "/manifest.json", kMaxManifest);
    if (!bytes) continue;
    // The key is the id in the manifest, not the folder's name. If two folders carry the same id,
    // the one listed later is kept.
    if (auto m = decodeManifest(*bytes); m && !m->id.empty()) out[m->id] = std::move(*m);
  }
  return out;
}

// True means that the 403 has been written already and the handler must return without answering
// again.
bool Plugins::denied(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (o_.CanWrite && !o_.CanWrite(r)) {
    pluginsFailWith(w, 403, "read-only");
    return true;
  }
  return false;
}

// Both must hold: the request is the owner's, where IsOwner is set, and it comes from the same
// origin. As with denied(), true means already answered.
bool Plugins::notOwnersPage(httpd::ResponseWriter& w, const httpd::Request& r) {
  if ((!o_.IsOwner || o_.IsOwner(r)) && docs::sameOrigin(r)) return false;
  pluginsFailWith(w, 403, "the owner's page only");
  return true;
}

void Plugins::listPlugins(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (notOwnersPage(w, r)) return;
  auto list = catalog(Clock::now() + 60s);
  // 502, because the failure lies with the catalog's source and not with the request.
  if (!list) return pluginsFailWith(w, 502, list.error().message());
  Json out = Json::object();
  out["at"] = catalogAt();
  Json inst = Json::object();
  for (const auto& [id, m] : installed()) inst[id] = ToJSON(m);
  out["installed"] = std::move(inst);
  Json plugins = Json::array();
  for (const auto& e : *list) plugins.push_back(ToJSON(e));
  out["plugins"] = std::move(plugins);
  pluginsAnswer(w, 200, out);
}

void Plugins::installFrom(httpd::ResponseWriter& w, const httpd::Request& r) {
  // The || stops at the first check that refuses, so only one answer is written.
  if (notOwnersPage(w, r) || denied(w, r)) return;
  auto j = decodeJSON(r, kMaxPluginBody);
  std::string id, repo;
  // A null body passes and leaves both values empty; installPlugin then refuses them.
  if (!j || !(j->is_object() || j->is_null()) || (j->is_object() && (!field(*j, "id", id) || !field(*j, "repo", repo))))
    return pluginsFailWith(w, 400, "bad body");
  // The 90 seconds cover the whole install, including any wait for the catalog.
  auto m = installPlugin(std::string(trim(id)), std::string(trim(repo)), Clock::now() + 90s);
  if (!m) return pluginsFailWith(w, 502, m.error().message());
  pluginsAnswer(w, 200, Json{{"manifest", ToJSON(*m)}, {"ok", true}});
}

void Plugins::removePlugin(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (notOwnersPage(w, r) || denied(w, r)) return;
  std::string id = r.query.get("id");
  if (!pluginID(id)) return pluginsFailWith(w, 400, "not a plugin id");
  auto at = spotBelow(vault_, ".obsidian/plugins/" + id);
  // A plugin that isn't there counts as removed, so the same request can be sent twice and succeed
  // both times.
  if (!at && at.error().errnum() != ENOENT) return pluginsFailWith(w, 500, at.error().message());
  if (at)
    if (auto gone = at->dir.remove(at->name); !gone) return pluginsFailWith(w, 500, gone.error().message());
  pluginsAnswer(w, 200, Json{{"ok", true}});
}

void Plugins::refusePlugins(httpd::ResponseWriter& w, const httpd::Request& r) {
  // The caller is checked first here too: a stranger gets 403 and only the owner's page learns
  // that the method is wrong.
  if (notOwnersPage(w, r)) return;
  pluginsFailWith(w, 405, "method not allowed");
}

void Plugins::settings(httpd::ResponseWriter& w, const httpd::Request&) {
  pluginsAnswer(w, 200, ToJSON(vaultSettings(vault_)));
}

void Plugins::saveSettings(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (denied(w, r)) return;
  // Starts from the stored values, so a body of {} or null, or a showBriefs of null, changes
  // nothing and the answer shows what holds now.
  VaultSettings s = vaultSettings(vault_);
  auto j = decodeJSON(r, kMaxPluginBody);
  if (!j || !(j->is_object() || j->is_null())) return pluginsFailWith(w, 400, "bad body");
  if (j->is_object())
    if (auto it = j->find("showBriefs"); it != j->end() && !it->is_null()) {
      // Refused before the save, so a bad value leaves the file untouched.
      if (!it->is_boolean()) return pluginsFailWith(w, 400, "bad body");
      s.showBriefs = it->get<bool>();
    }
  if (auto saved = saveVaultSettings(vault_, s); !saved) return pluginsFailWith(w, 500, saved.error().message());
  pluginsAnswer(w, 200, ToJSON(s));
}

void Plugins::refuseSettings(httpd::ResponseWriter& w, const httpd::Request&) {
  pluginsFailWith(w, 405, "method not allowed");
}

}  // namespace kelm::docs
