/*
 * Answers the web application's requests: HTML pages with a JSON configuration written over a
 * placeholder, plain files of the pages folder, and SVG icons. routes() ties paths to small
 * handlers. Those for pages lead to page(), which reads the file, builds the configuration and
 * sends both; those for files lead to staticFile(), which puts the path through acceptablePath()
 * and readInside() before it writes anything. The options are settled in the constructor and only
 * read afterwards, while the build id cache in the free currentBuild() is shared by the whole
 * process under a mutex.
 */
#include "kelm/pages/pages.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/cmdicon/cmdicon.hpp"
#include "kelm/mux/mux.hpp"

namespace kelm::pages {

using httpd::markupSafeJSON;
using httpd::text;
namespace {

using namespace std::string_view_literals;

// The quotes belong to the match, so a whole string literal in the page's script gives way to a
// JSON object.
constexpr std::string_view kPlaceholder = "\"__VARLITH_CONFIG__\"";

// Captures one path element, still escaped: "/s/a%2Db/" gives "a%2Db", and "/s/a/b" does not
// match. The pattern is compiled once, on first use.
const RE2& sessionPagePath() {
  static const RE2 re("^/s/([^/]+)/?$");
  return re;
}



// --- reading a file of the pages folder ---

struct Fd {
  // Closed on every way out of the function that holds it. A copy would close the same number
  // twice, so keep it a single local.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct FileContent {
  std::string data;
  int64_t mtime = 0;  // Unix nanoseconds
};

// A request path names a file of the folder only when it cannot climb out of
// it, does not reach a hidden file, and its slashes are real ones.
bool acceptablePath(std::string_view rest, std::string_view raw_path) {
  // Two dots are refused anywhere, so a harmless name such as "a..b.txt" is not served either.
  if (rest.find("..") != std::string_view::npos) return false;
  // open() stops at a zero byte, so "app.js\0.png" would open app.js while its type came from
  // ".png".
  if (rest.find('\0') != std::string_view::npos) return false;
  // An escaped slash would let one path element pass for two.
  if (to_lower(raw_path).find("%2f") != std::string::npos) return false;
  std::size_t start = 0;
  // The bound includes the end so that a path ending in a slash yields its last, empty element.
  // Empty elements pass here; a folder is turned away by readInside().
  while (start <= rest.size()) {
    auto slash = rest.find('/', start);
    std::string_view element = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.starts_with('.')) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Reads dist/rest when it is a plain file whose real location lies inside
// dist: a symbolic link that leads out of the folder does not count.
std::optional<FileContent> readInside(const std::string& dist, std::string_view rest) {
  // The folder may itself be reached through a link. The opened file's path comes back resolved,
  // so the prefix must be resolved too or nothing would match.
  char* rootReal = ::realpath(dist.c_str(), nullptr);
  if (!rootReal) return std::nullopt;
  std::string root(rootReal);
  std::free(rootReal);
  std::string full = dist + "/" + std::string(rest);
  // Non-blocking, so that a pipe placed in the folder cannot hold the request.
  Fd f{::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The opened file's own path, so nothing can be swapped between check and read.
  char real[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(f.fd);
  // readlink() adds no terminating zero, so the length it returns is what bounds the path.
  ssize_t n = ::readlink(link.c_str(), real, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string_view realPath(real, std::size_t(n));
  // The slash after the prefix matters: with root "/srv/dist", the file "/srv/dist2/x" shares the
  // prefix but lies outside. A root of "/" already ends in the slash and contains every path.
  if (root != "/" && !(realPath.starts_with(root) && realPath.size() > root.size() && realPath[root.size()] == '/'))
    return std::nullopt;
  FileContent out;
  out.mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The size is only a hint for the buffer. The loop reads to the end of the file, so one that
  // grows or shrinks meanwhile is still handled.
  out.data.reserve(std::size_t(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t got = ::read(f.fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    out.data.append(buf, std::size_t(got));
  }
  return out;
}

}  // namespace

// --- public helpers ---

std::string BuildIDOf(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Four bytes make eight digits, high half first: 0x3f becomes "3", then "f".
  for (int i = 0; i < 4; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string currentBuild(const std::string& distDir, const std::string& startBuild) {
  // Asked on every version answer: the file is hashed again only when it
  // changed, which its identity and times tell.
  std::string path = distDir + "/terminal.html";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return startBuild;
  // The change time is part of the key because a rewrite can keep the size and restore the
  // modification time, but still moves this one.
  auto key = std::make_tuple(uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  static std::mutex mu;
  static std::map<std::string, std::pair<decltype(key), std::string>> seen;
  {
    std::lock_guard lk(mu);
    if (auto it = seen.find(path); it != seen.end() && it->second.first == key) return it->second.second;
  }
  // The lock is not held while reading, so two threads may hash the same file, which costs only
  // time. The key was taken before the read: if the file changes in between, the next call sees a
  // different key and hashes again.
  auto content = read_file(path);
  if (!content) return startBuild;
  std::string id = BuildIDOf(*content);
  std::lock_guard lk(mu);
  seen[path] = {key, id};
  return id;
}

std::string ContentTypeFor(std::string_view extension) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string ext = to_lower(extension);
  for (const auto& [e, type] : table)
    if (e == ext) return std::string(type);
  return "";
}

// --- Pages ---

Pages::Pages(PagesOptions opts) : opts_(std::move(opts)) {
  // page() sets keys by name and vault() looks one up, which needs an object.
  if (!opts_.Config.is_object()) opts_.Config = Json::object();
}

std::string Pages::currentBuild() const { return pages::currentBuild(opts_.DistDir, opts_.Build); }

std::pair<std::string, bool> Pages::session(const std::string& name) const {
  // A configured check decides alone, even about an empty name. The default session and the name
  // rule below apply only without one.
  if (opts_.Session) return opts_.Session(name);
  std::string s = name.empty() ? opts_.DefaultSession : name;
  return {s, mux::ValidName(s)};
}

void Pages::routes(Table& t) {
  // Open paths end the request whatever they find, so a missing file is not
  // taken for a path behind the login check.
  auto assets = httpd::prefix("pages", "", "/assets/", KELM_HANDLER(Pages::asset));
  assets.open = true;
  t.add(std::move(assets));
  auto icons = httpd::prefix("pages", "", "/icons/", KELM_HANDLER(Pages::iconFile));
  icons.suffix = ".svg";
  icons.open = icons.io = true;
  t.add(std::move(icons));
  t.add(httpd::exact("pages", "", "/", KELM_HANDLER(Pages::terminalPage)));
  t.add(httpd::exact("pages", "", "/index.html", KELM_HANDLER(Pages::terminalPage)));
  t.add(httpd::exact("pages", "", "/sessions", KELM_HANDLER(Pages::sessionsPage)));
  t.add(httpd::exact("pages", "", "/vault", KELM_HANDLER(Pages::vaultPage)));
  t.add(httpd::exact("pages", "", "/vault/", KELM_HANDLER(Pages::vaultPage)));
  t.add(httpd::prefix("pages", "", "/s/", KELM_HANDLER(Pages::sessionPageFor)));
  t.add(httpd::prefix("pages", "", "/", KELM_HANDLER(Pages::file)));
}

void Pages::asset(ResponseWriter& w, Request& r) {
  if (!staticFile(w, r, r.path)) text(w, 404, "not found");
}

void Pages::iconFile(ResponseWriter& w, Request& r) { icon(w, r); }

void Pages::terminalPage(ResponseWriter& w, Request&) {
  page(w, "terminal.html", Json{{"session", opts_.DefaultSession}});
}

void Pages::sessionsPage(ResponseWriter& w, Request&) { page(w, "sessions.html", Json::object()); }

void Pages::vaultPage(ResponseWriter& w, Request& r) { vault(w, r); }

bool Pages::sessionPageFor(ResponseWriter& w, Request& r) {
  std::string segment;
  // The raw path is matched so that an escaped slash stays within the name: "/s/a%2Fb" goes to the
  // name check and gets 400. Paths that do not match are tried as files.
  if (!RE2::FullMatch(r.raw_path, sessionPagePath(), &segment)) return staticFile(w, r, r.path);
  sessionPage(w, segment);
  return true;
}

bool Pages::file(ResponseWriter& w, Request& r) { return staticFile(w, r, r.path); }

void Pages::page(ResponseWriter& w, const std::string& file, const Json& own) const {
  auto content = read_file(opts_.DistDir + "/" + file);
  if (!content) return text(w, 404, "not found");
  Json cfg = opts_.Config;
  // The terminal page is hashed from the very bytes being sent, before the placeholder is
  // replaced, so its id belongs to what the browser receives. Other pages ask for the id of
  // terminal.html on disk.
  cfg["build"] = file == "terminal.html" ? BuildIDOf(*content) : currentBuild();
  cfg["signOut"] = opts_.SignOut;
  if (opts_.Account)
    if (auto a = opts_.Account(); a && !a->who.empty()) {
      Json account{{"who", a->who}};
      if (!a->picture.empty()) account["picture"] = a->picture;
      cfg["account"] = std::move(account);
    }
  // The page's own keys go in last and win over base keys of the same name.
  for (const auto& [k, v] : own.items()) cfg[k] = v;
  // Only the first placeholder is replaced, and a file without one is sent as it is. The JSON has
  // its markup characters escaped, so a value containing "</script>" cannot end the script
  // element.
  if (auto at = content->find(kPlaceholder); at != std::string::npos)
    content->replace(at, kPlaceholder.size(), markupSafeJSON(cfg));
  w.header().set("content-type", "text/html; charset=utf-8");
  w.header().set("cache-control", "no-store");
  // The first-visit key travels in page addresses; it must not leak to other sites.
  w.header().set("referrer-policy", "no-referrer");
  w.write_header(200);
  w.write(*content);
}

void Pages::sessionPage(ResponseWriter& w, const std::string& escaped) const {
  // Unescaping can fail, as for "%zz", before there is a name to check. Both failures get the same
  // answer.
  auto name = httpd::unescape(escaped);
  if (!name) return text(w, 400, "bad session name");
  auto [s, ok] = session(*name);
  if (!ok) return text(w, 400, "bad session name");
  page(w, "terminal.html", Json{{"session", s}});
}

void Pages::vault(ResponseWriter& w, const Request& r) const {
  auto actions = opts_.Config.find("actions");
  bool hasActions = actions != opts_.Config.end() && actions->is_array() && !actions->empty();
  if (!opts_.Docs || !hasActions) return text(w, 404, "not found");
  Json own{{"vault", true}};
  std::string scope = r.query.get("scope");
  if (!scope.empty()) own["scope"] = scope;
  // Unknown values are left out instead of refused: theme=blue or mobile=true still opens the
  // page, without that key.
  if (std::string theme = r.query.get("theme"); theme == "dark" || theme == "light") own["theme"] = theme;
  if (r.query.get("mobile") == "1") own["mobile"] = true;
  // Docs is held as plain Routes, so the note lookup is discovered at run time. Without that
  // ability, or when the note is not found, the page opens with no "note" key.
  if (auto* notes = dynamic_cast<VaultNoteAbility*>(opts_.Docs.get()))
    if (std::string note = r.query.get("note"); !note.empty())
      if (auto found = notes->VaultNote(scope, note)) own["note"] = *found;
  page(w, "vault.html", own);
}

void Pages::icon(ResponseWriter& w, const Request& r) const {
  std::string_view id = r.path;
  // "/icons/" is 7 characters and ".svg" is 4. For "/icons/claude.svg", 17 long, this takes 6
  // characters from position 7: "claude". The size test keeps the unsigned subtraction from
  // wrapping.
  id = id.size() >= 11 ? id.substr(7, id.size() - 11) : std::string_view();
  auto svg = cmdicon::SVG(id);
  if (!svg) return text(w, 404, "not found");
  w.header().set("content-type", "image/svg+xml");
  w.header().set("cache-control", "public, max-age=604800");
  w.header().set("x-content-type-options", "nosniff");
  w.write_header(200);
  w.write(*svg);
}

bool Pages::staticFile(ResponseWriter& w, const Request& r, std::string_view path) const {
  // All leading slashes go, so "//terminal.html" names the same file as "/terminal.html".
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!acceptablePath(rest, r.raw_path)) return false;
  auto file = readInside(opts_.DistDir, rest);
  if (!file) return false;
  if (rest.starts_with("assets/")) {
    // Browsers may keep these for a year without asking again, so changed content needs a new file
    // name to reach them.
    w.header().set("cache-control", "public, max-age=31536000, immutable");
    if (rest.starts_with("assets/vault/")) w.header().set("access-control-allow-origin", "*");
  } else {
    // The browser may store the file but must ask before each reuse, which can end in a short 304
    // answer.
    w.header().set("cache-control", "no-cache");
  }
  // Only the last element counts, so a dot in a folder name is not taken for an extension:
  // "x.y/blob" has none.
  std::string_view last = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1);
  auto dot = last.rfind('.');
  std::string type = dot == std::string_view::npos ? "" : ContentTypeFor(last.substr(dot));
  // An empty type leaves the choice to serveContent(), as for files without a known extension.
  serveContent(w, r, file->data, file->mtime, std::move(type));
  return true;
}

}  // namespace kelm::pages
