/*
 * Serves files and git views of a terminal pane's folder and decides what may be shown. A read
 * goes from the pane's working folder and git top through Resolve, which picks the real file and
 * its root, to Read, which opens it beneath that root and decodes it. Resolve must come first,
 * since Read checks neither secrets nor private places. Git requests pass through onGit, and
 * gitDiff blanks withheld files. Secret judges by name and yields to the allowSecrets setting;
 * Private judges by place and does not.
 */
#include "kelm/files/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <openssl/evp.h>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/files/detect.hpp"

namespace kelm::files {
namespace {

// Text beyond this is cut and marked as truncated; a picture beyond it is refused.
constexpr std::size_t kMaxRead = 1 << 20;
constexpr std::size_t kMaxPath = 4096;
constexpr int64_t kUntrackedMax = 256 * 1024;
// One deadline covers the whole request: finding the pane's folder and the git calls share it.
constexpr auto kRequestDeadline = std::chrono::seconds(15);

const RE2& briefPattern() {
  // Matches "r-1a2b3c4d/x.md", "r-1a2b3c4d/tasks/x.md" and "sent/x.md"; any other folder or a
  // deeper level does not match.
  static const RE2 re(R"(^(?:r-[0-9a-f]{8}/(?:(?:tasks|sent)/)?|sent/)[^/]+\.md$)");
  return re;
}
const RE2& panePattern() {
  // An optional name and colon, then "%" and one to nine digits: "%3" and "main:%12" match, "3"
  // does not.
  static const RE2 re(R"(^(?:[A-Za-z0-9_-]{1,64}:)?%[0-9]{1,9}$)");
  return re;
}

// Known credential files and folders of the user's tools, under the home.
constexpr std::string_view kCredentialPaths[] = {
    ".config/gh",      ".config/hub",         ".config/gcloud",     ".config/op",
    ".azure",          ".claude/.credentials.json", ".codex/auth.json", ".cargo/credentials",
    ".cargo/credentials.toml", ".gem/credentials", ".terraform.d/credentials.tfrc.json", ".password-store",
    ".local/share/keyrings", ".vault-token", ".config/git/credentials", ".git-credentials",
    ".netrc",          ".docker",             ".kube",              ".aws",
    ".ssh",            ".gnupg",
};

// All links are resolved, and each component has to exist, so none is also the result for a
// missing file.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// p is root itself or lies below it.
bool within(const std::string& p, const std::string& root) {
  if (root.empty()) return false;
  if (p == root) return true;
  // The closing slash keeps "/a/bc" from counting as below "/a/b"; the root "/" already has it.
  std::string r = root.back() == '/' ? root : root + "/";
  return p.starts_with(r);
}

// Gives the first root that file lies strictly below, so the order of roots matters. A file equal
// to a root does not count as below it.
std::string under(const std::string& file, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (root == file) continue;
    auto rel = rel_path(root, file);
    if (!rel) continue;
    if (*rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with('/')) continue;
    return root;
  }
  return "";
}

bool briefCopy(const std::string& file, const std::string& briefs) {
  if (briefs.empty() || briefs[0] != '/') return false;
  auto b = realPath(briefs);
  if (!b) return false;
  // file must already be resolved, since it is measured against the resolved briefs folder; a path
  // through a link would not match.
  auto rel = rel_path(*b, file);
  if (!rel || !RE2::FullMatch(*rel, briefPattern())) return false;
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base64(std::string_view b) {
  // Four characters for every three bytes begun: 4 bytes give 8. EVP_EncodeBlock also writes a NUL
  // after them, which falls on the string's own terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b.data()), int(b.size()));
  out.resize(std::size_t(n));
  return out;
}

int64_t millisOf(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

// Owns the descriptor and closes it at the end of the scope. It must not be copied, or the same
// number would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// openat with no link followed anywhere: for kernels without openat2.
int openWalk(int dirfd, const std::string& rel) {
  // The loop closes each descriptor it steps from, so it starts on a duplicate and leaves the
  // caller's dirfd open.
  int cur = ::dup(dirfd);
  std::size_t i = 0;
  while (cur >= 0) {
    std::size_t j = rel.find('/', i);
    std::string part = rel.substr(i, j == std::string::npos ? std::string::npos : j - i);
    bool last = j == std::string::npos;
    // O_DIRECTORY is needed beside O_PATH: with O_NOFOLLOW alone, a link would be opened as itself
    // instead of failing. O_NONBLOCK on the last part keeps a pipe from blocking the open.
    int flags = O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY);
    // Refusing ".." keeps the walk from climbing out. Empty parts are refused too, so "a//b" and
    // "a/" fail with EACCES.
    int next = (part.empty() || part == "." || part == "..") ? (errno = EACCES, -1) : ::openat(cur, part.c_str(), flags);
    // close may overwrite errno, and the caller reports the reason that openat gave.
    int saved = errno;
    ::close(cur);
    errno = saved;
    cur = next;
    if (last) break;
    i = j + 1;
  }
  return cur;
}

}  // namespace

const Error& ErrBadPath() { static const Error e = Error::sentinel(ErrorKind::BadInput, "bad path"); return e; }
const Error& ErrNotRegular() {
  static const Error e = Error::sentinel(ErrorKind::BadInput, "not a regular file");
  return e;
}
// The kind becomes the HTTP status in readFile, and the last argument is a short reason for the
// client to act on.
const Error& ErrOutside() {
  static const Error e = Error::sentinel(ErrorKind::Refused, "outside the pane's folder", "outside");
  return e;
}
const Error& ErrSecret() {
  static const Error e = Error::sentinel(ErrorKind::Refused, "may hold a secret", "secret");
  return e;
}
const Error& ErrNoFile() { static const Error e = Error::sentinel(ErrorKind::NotFound, "no such file"); return e; }
const Error& ErrNoPane() { static const Error e = Error::sentinel(ErrorKind::NotFound, "no such pane"); return e; }
const Error& ErrTooLarge() {
  static const Error e = Error::sentinel(ErrorKind::TooLarge, "larger than 1 MB");
  return e;
}


// Only a plain JSON true switches secrets on. A missing file, broken JSON, the string "true" or
// the number 1 all give false.
bool ReadSettings(const std::string& path) {
  auto j = read_json(path);
  if (!j || !j->is_object()) return false;
  auto it = j->find("allowSecrets");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

// Looks at the name alone and never at the disk, so it works for paths that do not exist. Parts
// are lowercased first, so ".SSH/config" matches as well.
bool Secret(std::string_view path) {
  static constexpr std::string_view folders[] = {".ssh", ".gnupg", ".aws", ".git", ".docker", ".kube"};
  static constexpr std::string_view names[] = {".netrc", ".git-credentials", ".pgpass", ".npmrc", ".pypirc"};
  static constexpr std::string_view exts[] = {".pem", ".key", ".p12", ".pfx", ".ppk",
                                              ".jks", ".keystore", ".asc", ".gpg", ".age"};
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (true) {
    auto j = path.find('/', i);
    parts.push_back(to_lower(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // The last part is left out: these names count as folders on the way to a file, not as the file
  // itself.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k)
    for (auto f : folders)
      if (parts[k] == f) return true;
  const std::string& last = parts.back();
  // The prefixes reach beyond exact names: ".env.local" and "id_rsa" match, and so does
  // "id_map.txt".
  if (last == ".env" || last.starts_with(".env.") || last.starts_with("id_")) return true;
  for (auto n : names)
    if (last == n) return true;
  auto dot = last.rfind('.');
  // Only the last extension counts: "server.key" matches, "server.key.txt" does not.
  if (dot != std::string::npos)
    for (auto e : exts)
      if (last.substr(dot) == e) return true;
  return false;
}

namespace {

// A file inside a checkout kelm made for a worker
// (worktrees/<repository>/<run>-<name>/…): the repository's own files, which
// the worker's changes are reviewed in, not kelm's.
bool inWorkerCheckout(const std::string& resolved, const std::string& kelmHome) {
  std::string trees = kelmHome + "/worktrees/";
  if (!resolved.starts_with(trees)) return false;
  std::string_view rest = std::string_view(resolved).substr(trees.size());
  auto repo = rest.find('/');
  if (repo == std::string_view::npos || repo == 0) return false;
  auto tree = rest.find('/', repo + 1);
  // Something must lie below the checkout's folder: "repo/r-1-a/x.c" passes, while "repo/r-1-a"
  // and "repo//x.c" do not.
  return tree != std::string_view::npos && tree > repo + 1 && tree + 1 < rest.size();
}

}  // namespace

bool Private(const std::string& resolved, const std::string& home, const std::string& kelmHome) {
  if (!kelmHome.empty()) {
    // resolved has no links in it, so the home must be resolved too before they are compared; if
    // it does not exist, its cleaned form stands in.
    std::string k = realPath(kelmHome).value_or(clean_path(kelmHome));
    if (within(resolved, k) && !inWorkerCheckout(resolved, k)) return true;
  }
  if (home.empty()) return false;
  std::string h = realPath(home).value_or(clean_path(home));
  for (auto c : kCredentialPaths) {
    std::string p = join_path(h, c);
    // A credential folder may itself be a link, say .aws kept elsewhere, so it is the link's
    // target that is compared.
    if (within(resolved, realPath(p).value_or(p))) return true;
  }
  return false;
}

// Empty fields are left out, so an empty text file has neither "content" nor "lines"; kind tells
// it from a binary one.
Json ToJSON(const Result& r) {
  Json j{{"path", r.path}, {"root", r.root}, {"rel", r.rel},           {"name", r.name},
         {"size", r.size}, {"modified", r.modified}, {"kind", r.kind}};
  if (!r.encoding.empty()) j["encoding"] = r.encoding;
  if (!r.language.empty()) j["language"] = r.language;
  if (!r.content.empty()) j["content"] = r.content;
  if (r.lines) j["lines"] = r.lines;
  if (r.truncated) j["truncated"] = true;
  if (!r.mime.empty()) j["mime"] = r.mime;
  if (!r.data.empty()) j["data"] = r.data;
  return j;
}

kelm::Result<Resolved> Resolve(const std::string& paneDir, const std::string& top, std::string_view rawPath,
                               bool allowSecrets, const std::string& home, const std::string& briefs,
                               const std::string& kelmHome) {
  std::string path(trim(rawPath));
  // A NUL byte would end the path early in the C calls below, which would then see another path
  // than the checks did.
  if (path.empty() || path.size() > kMaxPath || path.find('\0') != std::string::npos) return fail(ErrBadPath());
  // Only the user's own home is expanded: "~/x" becomes x under home, while "~name/x" stays a
  // relative path.
  if (!home.empty() && (path == "~" || path.starts_with("~/"))) path = join_path(home, path.substr(1));

  // The git top goes first, so a file in the checkout gets it as root even when the pane sits in a
  // subfolder. An empty top, outside a checkout, is skipped.
  std::vector<std::string> roots;
  for (const auto& r : {top, paneDir})
    if (r.starts_with('/'))
      if (auto real = realPath(r)) roots.push_back(*real);

  // None here is not a refusal: the caller goes on with its other rules.
  auto briefAnswer = [&](const std::string& file) -> std::optional<Resolved> {
    if (!briefCopy(file, briefs)) return std::nullopt;
    if (!allowSecrets && Secret(base_name(file))) return std::nullopt;
    return Resolved{file, realPath(briefs).value_or(briefs)};
  };
  // This comes before the check for empty roots, so a brief named by its absolute path can be read
  // even when no root is left.
  if (path.starts_with('/') && !briefs.empty() && (allowSecrets || !Secret(base_name(path))))
    if (auto real = realPath(clean_path(path)))
      if (auto b = briefAnswer(*real)) return *b;

  if (roots.empty()) return fail(ErrOutside());

  std::vector<std::string> candidates;
  if (path.starts_with('/')) {
    candidates.push_back(clean_path(path));
  } else {
    // The pane's folder is tried before the checkout's top, so of two files with the same relative
    // path the nearer one wins.
    if (paneDir.starts_with('/')) candidates.push_back(join_path(paneDir, path));
    if (top.starts_with('/')) candidates.push_back(join_path(top, path));
  }
  bool resolvedAny = false;
  for (const auto& c : candidates) {
    // The name is checked before the disk is touched, so the answer is the same whether or not
    // such a file exists.
    if (!allowSecrets && Secret(base_name(c))) return fail(ErrSecret());
    auto real = realPath(c);
    if (!real) continue;
    // Tells the two failures at the end apart: nothing found at all, or found but outside the
    // roots.
    resolvedAny = true;
    std::string root = under(*real, roots);
    if (!root.empty()) {
      // The check above saw the name as asked for; this one sees what it resolved to, so a link
      // "notes.txt" to ".env" is caught here.
      if (!allowSecrets) {
        auto rel = rel_path(root, *real);
        if ((rel && Secret(*rel)) || Secret(*real)) return fail(ErrSecret());
      }
      // allowSecrets is deliberately not asked: places under Private stay closed with the setting
      // on.
      if (Private(*real, home, kelmHome)) return fail(ErrSecret());
      struct stat st {};
      if (::stat(real->c_str(), &st) != 0) return fail(ErrNoFile());
      if (!S_ISREG(st.st_mode)) return fail(ErrNotRegular());
      // Both paths are free of links, which Read relies on: it opens the file without following
      // any.
      return Resolved{*real, root};
    }
    // Reached by relative paths and links that end in the briefs folder, outside both roots.
    if (auto b = briefAnswer(*real)) return *b;
  }
  if (!resolvedAny) return fail(ErrNoFile());
  return fail(ErrOutside());
}

// On success the caller owns the descriptor and must close it. It is opened with O_NONBLOCK, which
// callers clear before reading.
kelm::Result<int> OpenBeneath(const std::string& root, const std::string& rel) {
  Fd dir{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(Error::sys(errno, "open " + root));
  struct open_how how {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // The kernel itself refuses a path that leaves dir or meets a link on the way, so a folder
  // swapped for a link after the checks does not help it out.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = int(::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No openat2 here (an old kernel, or a filter that refuses it).
    if (rel.empty() || rel.starts_with('/')) return fail(Error::sys(EACCES, "open " + rel));
    fd = openWalk(dir.fd, rel);
  }
  // errno comes from openat2 or from openWalk, which preserves it across its own close.
  if (fd < 0) return fail(Error::sys(errno, "open " + rel));
  // What was opened, by the kernel's own account, must still lie inside root.
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminator, so the length has to come from n.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  auto realRoot = realPath(root);
  if (n > 0 && realRoot && !within(std::string(buf, std::size_t(n)), *realRoot)) {
    ::close(fd);
    return fail(Error::sys(EACCES, "open " + rel));
  }
  return fd;
}

kelm::Result<Result> Read(const std::string& file, const std::string& root) {
  auto rel = rel_path(root, file);
  // file must lie strictly below root, as the pair from Resolve does.
  if (!rel || *rel == "." || rel->starts_with("../")) return fail(ErrNoFile());
  auto opened = OpenBeneath(root, *rel);
  // Whatever stopped the open, the client is told only that there is no such file.
  if (!opened) return fail(ErrNoFile());
  Fd fd{*opened};
  struct stat st {};
  // Asks about the open descriptor and not the path, so the answer holds for the very file that is
  // read below.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(ErrNotRegular());
  // Opened without blocking so that a swapped-in pipe cannot hang us; a
  // regular file reads the same either way.
  ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
  Result r;
  r.path = file;
  r.root = root;
  r.rel = *rel;
  r.name = base_name(file);
  r.size = int64_t(st.st_size);
  r.modified = millisOf(st);
  // The one extra byte shows whether there is more: a file of exactly kMaxRead bytes is not
  // truncated.
  std::string buf(kMaxRead + 1, '\0');
  std::size_t got = 0;
  // read may give less than asked for, so it is repeated until the buffer is full or the file
  // ends.
  while (got < buf.size()) {
    ssize_t n = ::read(fd.fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys(errno, "read " + file));
    if (n == 0) break;
    got += std::size_t(n);
  }
  bool truncated = got > kMaxRead;
  buf.resize(std::min(got, kMaxRead));
  if (auto mime = ImageType(buf, r.name); !mime.empty()) {
    // Half a picture is of no use, so it is refused where text would be cut.
    if (truncated || r.size > int64_t(kMaxRead)) return fail(ErrTooLarge());
    r.kind = "image";
    r.mime = mime;
    r.data = base64(buf);
    return r;
  }
  Decoded d = Decode(buf, truncated);
  if (!d.is_text) {
    r.kind = "binary";
    return r;
  }
  if (truncated) {
    auto nl = d.text.rfind('\n');
    // Ends cut text on a whole line: "ab\ncd" becomes "ab\n". With no newline past the first
    // character the text stays as it is, since cutting would leave almost nothing.
    if (nl != std::string::npos && nl != 0) d.text.resize(nl + 1);
    r.truncated = true;
  }
  r.kind = "text";
  r.encoding = d.encoding;
  r.language = Language(r.name);
  // A last line without a newline counts too: "a\nb" and "a\nb\n" both have 2 lines, and empty
  // text has 0. For cut text only the part given is counted.
  r.lines = int64_t(std::count(d.text.begin(), d.text.end(), '\n'));
  if (!d.text.empty() && d.text.back() != '\n') ++r.lines;
  r.content = std::move(d.text);
  return r;
}

// Gives the text and an empty reason, or no text and the reason it is withheld: "secret", "binary"
// or "large". Links and other files that are not regular are reported as "binary".
std::pair<std::string, std::string> untracked(const std::string& top, const std::string& rel, bool allowSecrets) {
  if (!allowSecrets && Secret(rel)) return {"", "secret"};
  std::string path = join_path(top, rel);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {"", "binary"};
  if (st.st_size > kUntrackedMax) return {"", "large"};
  auto opened = OpenBeneath(top, clean_path(rel));
  if (!opened) return {"", "binary"};
  Fd fd{*opened};
  std::string buf(std::size_t(kUntrackedMax) + 1, '\0');
  std::size_t got = 0;
  ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
  while (got < buf.size()) {
    ssize_t n = ::read(fd.fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  // The file may have grown since lstat, so the size is judged again by what was read.
  if (got > std::size_t(kUntrackedMax)) return {"", "large"};
  buf.resize(got);
  if (!ImageType(buf, base_name(rel)).empty()) return {"", "binary"};
  // The whole file is in the buffer, so an incomplete character at its end is not excused as a
  // cut.
  Decoded d = Decode(buf, false);
  if (!d.is_text) return {"", "binary"};
  return {std::move(d.text), ""};
}

// --- the service ---

namespace {

void answer(httpd::ResponseWriter& w, int status, const Json& v) {
  // no-store keeps file contents and diffs out of the browser's cache; nosniff stops it from
  // guessing another content type.
  httpd::writeJSON(w, status, v, {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}});
}

}  // namespace

Service::Service(ServiceOptions o) : o_(std::move(o)) {}

// The same steps as readFile, for callers that want the result itself and not an HTTP answer.
kelm::Result<Result> Service::ReadFor(Deadline deadline, const std::string& pane, const std::string& path) const {
  if (!o_.PaneCwd || !RE2::FullMatch(pane, panePattern())) return fail(ErrNoPane());
  auto cwd = o_.PaneCwd(deadline, pane);
  if (!cwd || cwd->empty() || (*cwd)[0] != '/') return fail(ErrNoPane());
  std::string top = o_.Git.Root(deadline, *cwd);
  // The settings are asked anew for each read through allowSecrets().
  auto res = Resolve(*cwd, top, path, allowSecrets(), o_.Home, o_.Briefs, o_.KelmHome);
  if (!res) return fail(res.error());
  return Read(res->file, res->root);
}

void Service::routes(httpd::Table& t) {
  auto notAllowed = [](httpd::ResponseWriter& w) { answer(w, 405, Json{{"error", "method not allowed"}}); };
  t.add(httpd::refusing(httpd::exact("files", "GET", "/api/files/read", KELM_HANDLER(Service::readFile)), notAllowed));
  t.add(httpd::refusing(httpd::exact("files", "GET", "/api/git/status", KELM_HANDLER(Service::gitStatusOf)), notAllowed));
  t.add(httpd::refusing(httpd::exact("files", "GET", "/api/git/diff", KELM_HANDLER(Service::gitDiffOf)), notAllowed));
}

// When this gives false the answer has already been written, and the caller must return without
// writing another.
bool Service::paneAsked(httpd::ResponseWriter& w, const httpd::Request& r) const {
  if (!o_.PaneCwd) {
    answer(w, 404, Json{{"error", "this multiplexer has no panes"}});
    return false;
  }
  if (!RE2::FullMatch(r.query.get("pane"), panePattern())) {
    answer(w, 400, Json{{"error", "bad pane"}});
    return false;
  }
  return true;
}

void Service::readFile(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!paneAsked(w, r)) return;
  // Not tied to the client: one that goes away does not cut git short.
  Deadline deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  auto cwd = o_.PaneCwd(deadline, r.query.get("pane"));
  if (!cwd || cwd->empty() || (*cwd)[0] != '/') return answer(w, 404, Json{{"error", "no such pane"}});
  std::string top = o_.Git.Root(deadline, *cwd);
  auto res = Resolve(*cwd, top, r.query.get("path"), allowSecrets(), o_.Home, o_.Briefs, o_.KelmHome);
  // Failures of Resolve and Read are brought into one value, so a single block below answers both.
  kelm::Result<Result> read = res ? Read(res->file, res->root) : kelm::Result<Result>(std::unexpected(res.error()));
  if (read) return answer(w, 200, ToJSON(*read));
  const Error& e = read.error();
  // The folder and the git top go along with the error, so the client can show where the path was
  // looked for.
  Json body{{"error", e.message()}, {"cwd", *cwd}};
  if (!e.reason().empty()) body["reason"] = e.reason();
  if (!top.empty()) body["root"] = top;
  answer(w, httpd::statusOf(e.kind()), body);
}

void Service::gitStatusOf(httpd::ResponseWriter& w, httpd::Request& r) {
  onGit(w, r, [this](httpd::ResponseWriter& lw, httpd::Request&, Deadline d, const std::string& cwd,
                     const std::string& top) { gitStatus(lw, d, cwd, top); });
}

void Service::gitDiffOf(httpd::ResponseWriter& w, httpd::Request& r) {
  onGit(w, r, [this](httpd::ResponseWriter& lw, httpd::Request& lr, Deadline d, const std::string& cwd,
                     const std::string& top) { gitDiff(lw, lr, d, cwd, top); });
}

void Service::onGit(httpd::ResponseWriter& w, httpd::Request& r, GitView view) {
  if (!paneAsked(w, r)) return;
  // Not tied to the client: one that goes away does not cut git short.
  Deadline deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  // git may wait on a slow filter or hook: it runs on the service's own
  // threads, and a request queued past its deadline is told so.
  auto late = [](httpd::ResponseWriter& lw) { answer(lw, 500, Json{{"error", "git: the request's deadline passed"}}); };
  // The deadline was fixed before queueing, so time spent waiting counts against its 15 seconds.
  // The limit given to serve is two seconds longer, which leaves room for the job's own answer.
  git_.serve(w, r, kRequestDeadline + std::chrono::seconds(2),
             [this, deadline, late, view = std::move(view)](httpd::ResponseWriter& lw, httpd::Request& lr) {
               if (std::chrono::steady_clock::now() >= deadline) return late(lw);
               auto cwd = o_.PaneCwd(deadline, lr.query.get("pane"));
               if (!cwd || cwd->empty() || (*cwd)[0] != '/') return answer(lw, 404, Json{{"error", "no such pane"}});
               view(lw, lr, deadline, *cwd, o_.Git.Root(deadline, *cwd));
             },
             late);
}

void Service::gitStatus(httpd::ResponseWriter& w, Deadline d, const std::string& cwd, const std::string& top) const {
  // Root gives an empty top for a folder outside a checkout, so this is an expected answer and not
  // a git failure.
  if (top.empty()) return answer(w, 404, Json{{"error", "not in a git checkout"}, {"cwd", cwd}});
  auto s = o_.Git.Status(d, top);
  if (!s) return answer(w, 500, Json{{"error", s.error().message()}});
  // Status was given only the top, so the pane's folder is added here.
  s->cwd = cwd;
  answer(w, 200, gitview::ToJSON(*s));
}

void Service::gitDiff(httpd::ResponseWriter& w, httpd::Request& r, Deadline d, const std::string& cwd,
                      const std::string& top) const {
  if (top.empty()) return answer(w, 404, Json{{"error", "not in a git checkout"}, {"cwd", cwd}});
  std::string st = r.query.get("staged");
  bool staged = st == "1" || st == "true";
  std::string path = r.query.get("path");
  if (!path.empty()) {
    auto c = gitview::cleanRel(path);
    // A path that cleanRel would change is refused, not corrected. A leading "-" is refused
    // because git could take it for an option.
    if (path.starts_with('/') || path.starts_with('-') || path.find('\0') != std::string::npos || !c || *c != path)
      return answer(w, 400, Json{{"error", "path is relative to the checkout's top"}});
  }
  // Left empty when the client sends untracked=0, so Diff gets no way to read untracked files.
  gitview::Untracked cb;
  if (r.query.get("untracked") != "0") {
    bool allow = allowSecrets();
    cb = [top, allow](const std::string& rel) { return untracked(top, rel, allow); };
  }
  auto diff = o_.Git.Diff(d, top, staged, path, cb);
  if (!diff) return answer(w, 500, Json{{"error", diff.error().message()}});
  diff->cwd = cwd;
  bool allow = allowSecrets();
  for (auto& f : diff->files) {
    // A renamed file is judged by its old name as well, since its hunks can show lines that stood
    // under that name.
    bool secret = !allow && (Secret(f.path) || (!f.from.empty() && Secret(f.from)));
    // Tracked files in the kelm home or among the tools' credentials stay
    // hidden whatever the settings (a checkout of the whole home folder).
    bool priv = Private(join_path(top, f.path), o_.Home, o_.KelmHome) ||
                (!f.from.empty() && Private(join_path(top, f.from), o_.Home, o_.KelmHome));
    if (secret || priv) {
      // Only the contents go: the file stays in the list with the reason it is hidden, so the
      // client still sees that it changed.
      f.hunks.clear();
      f.hidden = "secret";
      f.truncated = false;
    }
  }
  answer(w, 200, gitview::ToJSON(*diff));
}

}  // namespace kelm::files
