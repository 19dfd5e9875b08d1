/*
 * Receives uploads over HTTP into one folder per day and lets clients list, fetch, delete and
 * expire what is stored. A body runs through an Intake, which gathers the first bytes, settles
 * type, size limit, disk room and file from them, and then appends the rest. Intakes in flight
 * list their claims in the Service, so parallel uploads count each other's unwritten bytes against
 * the free-space floor. The outcome goes to answerUpload, which can also paste the stored path
 * into a terminal pane. Browsing, serving and deleting turn a client's path into a real one
 * through resolve. Old days are pruned before a new file is made, at most about once an hour, and
 * again when the retention setting changes.
 */
#include "kelm/upload/upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"
#include "kelm/files/detect.hpp"
#include "kelm/files/files.hpp"
#include "kelm/httpd/content.hpp"

namespace kelm::upload {

// One upload in flight: what it expects to write and what it has written.
struct Claim {
  // Atomic because other uploads read these while the owner is still writing; claimsMu_ guards the
  // list of claims, not the counters.
  std::atomic<int64_t> expected{0};
  std::atomic<int64_t> written{0};
  // An upload of unknown length expects 0 and so has written more than it expects. The clamp keeps
  // it from lowering the sum of the others.
  int64_t outstanding() const { return std::max<int64_t>(0, expected.load() - written.load()); }
};

namespace {

constexpr int64_t kMiB = 1 << 20;
// Type detection sees no more than this many bytes of a file.
constexpr std::size_t kHead = 512;
// Larger writes make the page cache ask for large folios, which on a
// fragmented machine it gets by compacting memory in the writer's time.
constexpr std::size_t kWriteAtOnce = 64 << 10;
// SaveKeep spells this bound out in its message, so the two change together.
constexpr int kMaxKeep = 3650;
constexpr std::size_t kListMax = 2000;
// usage stops counting here and marks its total as a lower bound.
constexpr int64_t kUsageFiles = 100000;
constexpr auto kPasteDeadline = std::chrono::seconds(5);

// Read in both directions, type to extension and extension to type, with one row per type. That is
// why ".jpeg" needs its own case in fits and TypeOf.
const std::pair<std::string_view, std::string_view> kImages[] = {
    {"image/png", ".png"},   {"image/jpeg", ".jpg"}, {"image/gif", ".gif"},
    {"image/webp", ".webp"}, {"image/heic", ".heic"}, {"image/heif", ".heif"},
};
const std::pair<std::string_view, std::string_view> kVideos[] = {
    {"video/mp4", ".mp4"}, {"video/quicktime", ".mov"}, {"video/webm", ".webm"}};
// Keyed by extension, unlike the two tables above. It also serves as the list of extensions a text
// upload may keep.
const std::pair<std::string_view, std::string_view> kTexts[] = {
    {".txt", "text/plain"},       {".md", "text/markdown"},      {".markdown", "text/markdown"},
    {".log", "text/plain"},       {".csv", "text/csv"},          {".tsv", "text/tab-separated-values"},
    {".json", "application/json"}, {".yaml", "application/yaml"}, {".yml", "application/yaml"},
    {".toml", "application/toml"}, {".xml", "application/xml"},  {".html", "text/html"},
    {".diff", "text/x-diff"},     {".patch", "text/x-diff"},     {".sql", "text/plain"},
    {".js", "text/javascript"},   {".ts", "text/plain"},         {".tsx", "text/plain"},
    {".go", "text/plain"},        {".py", "text/plain"},         {".swift", "text/plain"},
    {".kt", "text/plain"},        {".java", "text/plain"},       {".rs", "text/plain"},
    {".c", "text/plain"},         {".h", "text/plain"},          {".cpp", "text/plain"},
    {".sh", "text/plain"},        {".css", "text/css"},          {".ini", "text/plain"},
    {".conf", "text/plain"},
};

// An empty result means the key is missing, so a table must not hold an empty value.
template <std::size_t N>
std::string_view lookup(const std::pair<std::string_view, std::string_view> (&table)[N], std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return {};
}

const RE2& panePattern() {
  // An optional prefix and colon, then "%" and digits: "%3" and "work:%12" pass, "%" and "3" do
  // not. The static pattern is compiled once, on first use.
  static const RE2 re(R"(^(?:[A-Za-z0-9_-]{1,64}:)?%[0-9]{1,9}$)");
  return re;
}
const RE2& dayPattern() {
  // Checks the shape and not the calendar, so "9999-99-99" passes. The fixed width makes text
  // order equal date order, which Prune depends on.
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2}$)");
  return re;
}

std::string dropParams(std::string_view t) {
  // Without a ";" the find gives npos and substr returns the whole text. "text/csv; charset=utf-8"
  // becomes "text/csv".
  return std::string(trim(t.substr(0, t.find(';'))));
}

// Valid UTF-8 as it is or without one, two or three bytes of a character
// split at the head's end.
bool validUTF8Trimmed(std::string_view s) {
  // The second bound keeps the subtraction from wrapping when the text is shorter than three
  // bytes.
  for (std::size_t cut = 0; cut <= 3 && cut <= s.size(); ++cut)
    if (files::ValidUTF8(s.substr(0, s.size() - cut))) return true;
  return false;
}

// Empty means that no accepted video was recognised. The extension matters just for old QuickTime
// files, which lack a type box.
std::string video(std::string_view head, std::string_view ext) {
  // Matroska files open with the same four bytes, so the word "webm" must also appear near the
  // start.
  if (head.size() >= 4 && head.starts_with("\x1A\x45\xDF\xA3"))
    return head.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm" : "";
  // The layout read here is a 4-byte box size, "ftyp", the major brand at 8, a minor version at 12
  // and the compatible brands from 16 on.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    std::string_view major = head.substr(8, 4);
    // These majors are pictures or audio. They are refused before the compatible brands are read,
    // because such files may list an MP4 brand there.
    for (std::string_view no : {"avif", "avis", "M4A ", "M4B ", "M4P "})
      if (major == no) return "";
    if (major == "qt  ") return "video/quicktime";
    auto b = [&](std::size_t i) { return uint32_t(static_cast<unsigned char>(head[i])); };
    // The size is big-endian, and the unsigned bytes keep a high bit from spreading. A size of 24
    // gives brands at 16 and 20; a size below 16 or past the head makes the scan run to the end of
    // the head.
    std::size_t box = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    std::size_t end = box > 15 && box <= head.size() ? box : head.size();
    std::vector<std::string_view> brands{major};
    for (std::size_t at = 16; at + 4 <= end; at += 4) brands.push_back(head.substr(at, 4));
    static constexpr std::string_view mp4[] = {"isom", "iso2", "iso4", "iso5", "iso6", "dash", "mp41", "mp42", "avc1",
                                               "M4V ", "M4VH", "M4VP", "MSNV", "XAVC", "3gp4", "3gp5", "3gp6", "3g2a"};
    // The first brand that matches decides, and the major brand stands first in the list.
    for (auto brand : brands) {
      for (auto m : mp4)
        if (brand == m) return "video/mp4";
      if (brand == "qt  ") return "video/quicktime";
    }
    return "";
  }
  // Four letters at offset 4 are weak evidence, so the name must agree before they count as
  // QuickTime.
  if (head.size() >= 12 && (ext == ".mov" || ext == ".qt"))
    for (std::string_view atom : {"moov", "mdat", "free", "skip", "wide", "pnot"})
      if (head.substr(4, 4) == atom) return "video/quicktime";
  return "";
}

// Tells whether the name's own extension may stay for the detected type. PNG bytes named "a.txt"
// do not fit and get ".png". For text types any extension in kTexts will do, so "main.go" keeps
// its own even as text/plain.
bool fits(std::string_view type, std::string_view ext) {
  if (ext.empty()) return false;
  if (auto e = lookup(kImages, type); !e.empty()) return e == ext || (type == "image/jpeg" && ext == ".jpeg");
  if (type == "application/pdf") return ext == ".pdf";
  if (type == "video/webm") return ext == ".webm";
  if (type == "video/quicktime") return ext == ".mov" || ext == ".qt";
  if (type == "video/mp4") return ext == ".mp4" || ext == ".m4v";
  return !lookup(kTexts, ext).empty();
}

// The extension for content whose name has none that fits. Text types without a case here end as
// ".txt".
std::string extensionFor(std::string_view type) {
  if (auto e = lookup(kImages, type); !e.empty()) return std::string(e);
  if (auto e = lookup(kVideos, type); !e.empty()) return std::string(e);
  if (type == "text/csv") return ".csv";
  if (type == "text/markdown") return ".md";
  if (type == "application/pdf") return ".pdf";
  if (type == "application/json") return ".json";
  return ".txt";
}

// The extension of a name: from the last "." after the last "/", lower-cased.
std::string extensionOf(std::string_view name, bool lower = true) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder, so "a.b/c" has no extension. A name such as
  // ".env" is all extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return lower ? to_lower(name.substr(dot)) : std::string(name.substr(dot));
}

std::tm localTime(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

std::string dayOf(const std::tm& tm) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int64_t millis(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

void answer(httpd::ResponseWriter& w, int status, const Json& v) {
  httpd::writeJSON(w, status, v, {{"cache-control", "no-store"}});
}
void error(httpd::ResponseWriter& w, int status, std::string_view message) {
  answer(w, status, Json{{"error", message}});
}

// Returns the open descriptor, which the caller must close, and the path. O_EXCL makes taking a
// name one atomic step: two uploads of "a.png" get "a.png" and "a-2.png", and neither overwrites
// the other or writes through a link.
Result<std::pair<int, std::string>> create(const std::string& folder, const std::string& stem, const std::string& ext) {
  auto tryName = [&](const std::string& name) -> Result<int> {
    std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::sys(errno, "open " + path));
    return fd;
  };
  for (int i = 1; i <= 999; ++i) {
    std::string name = stem + (i == 1 ? "" : "-" + std::to_string(i)) + ext;
    auto fd = tryName(name);
    if (fd) return std::pair{*fd, folder + "/" + name};
    // Only a taken name is worth another try; an error such as a full disk or missing permission
    // would repeat for each number.
    if (fd.error().errnum() != EEXIST) return fail(fd.error());
  }
  // After 999 taken names a random suffix gets a single try.
  std::string name = stem + "-" + random_hex(6) + ext;
  auto fd = tryName(name);
  if (!fd) return fail(fd.error());
  return std::pair{*fd, folder + "/" + name};
}

}  // namespace

// A Floor of 0 means unset and takes the default, while a negative one is kept and turns the disk
// check off in Service::free. MaxVideo is raised to Max when lower, so the video limit is the
// larger of the two.
Options WithDefaults(Options o) {
  if (o.Max < 1) o.Max = 20 * kMiB;
  if (o.MaxVideo < 1) o.MaxVideo = 500 * kMiB;
  if (o.MaxVideo < o.Max) o.MaxVideo = o.Max;
  if (o.Floor == 0) o.Floor = 2048 * kMiB;
  if (!o.Now) o.Now = [] { return Clock::now(); };
  return o;
}

Json ToJSON(const Stored& s) {
  Json j{{"path", s.path}, {"name", s.name}, {"size", s.size}, {"type", s.type}, {"pasted", s.pasted}};
  if (!s.pasteError.empty()) j["pasteError"] = s.pasteError;
  return j;
}

Json ToJSON(const Usage& u) {
  Json j{{"bytes", u.bytes}, {"files", u.files}};
  if (u.bytesAtLeast) j["bytesAtLeast"] = true;
  j["diskFree"] = u.diskFree;
  j["diskTotal"] = u.diskTotal;
  j["floor"] = u.floor;
  return j;
}

Json ToJSON(const Listing& l) {
  Json entries = Json::array();
  for (const auto& e : l.entries) {
    Json j{{"name", e.name}, {"kind", e.kind}};
    // Zero and empty values are left out, so an empty file has no "size" and an empty folder no
    // "items"; a reader has to take absence as zero.
    if (e.size) j["size"] = e.size;
    if (!e.type.empty()) j["type"] = e.type;
    if (e.items) j["items"] = e.items;
    j["modified"] = e.modified;
    entries.push_back(std::move(j));
  }
  Json j{{"root", l.root}, {"dir", l.dir}, {"entries", std::move(entries)}};
  if (l.truncated) j["truncated"] = true;
  j["keepDays"] = l.keepDays;
  if (l.usage) j["usage"] = ToJSON(*l.usage);
  return j;
}

// A missing file, broken JSON, wrong type or value out of range reads as 0, which means keep
// everything, so a damaged setting does not delete uploads.
int LoadKeep(const std::string& path) {
  auto j = read_json(path);
  if (!j || !j->is_object()) return 0;
  auto it = j->find("keepDays");
  if (it == j->end() || !it->is_number_integer()) return 0;
  int64_t v = it->get<int64_t>();
  return v < 0 || v > kMaxKeep ? 0 : int(v);
}

Result<> SaveKeep(const std::string& path, int days) {
  // Checked before the disk is touched, so a refused value leaves the earlier setting in place.
  if (days < 0 || days > kMaxKeep) return fail("keepDays is 0 (keep everything) to 3650");
  if (auto m = make_dirs(dir_name(path), 0700); !m) return m;
  return write_file_atomic(path, Json{{"keepDays", days}}.dump() + "\n", 0600);
}

// Judges by the name alone without opening the file, unlike Allowed, which looks at content.
// Listing and serving use it; create has already given the file an extension that fits its
// content.
std::string TypeOf(std::string_view name) {
  std::string ext = extensionOf(name);
  for (const auto& [type, e] : kImages)
    if (e == ext) return std::string(type);
  if (ext == ".jpeg") return "image/jpeg";
  for (const auto& [type, e] : kVideos)
    if (e == ext) return std::string(type);
  if (ext == ".qt") return "video/quicktime";
  if (ext == ".m4v") return "video/mp4";
  if (ext == ".pdf") return "application/pdf";
  if (auto t = lookup(kTexts, ext); !t.empty()) return std::string(t);
  return "application/octet-stream";
}

// The type to show in the browser, or empty when the file has to be downloaded. Text is sent as
// text/plain, HTML too, so its source is displayed instead of being rendered.
std::string inlineType(std::string_view t) {
  for (std::string_view shown : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/heic", "image/heif",
                                 "application/pdf"})
    if (t == shown) return std::string(t);
  if (t.starts_with("video/")) return std::string(t);
  if (t.starts_with("text/") || t == "application/json" || t == "application/yaml" || t == "application/toml" ||
      t == "application/xml")
    return "text/plain; charset=utf-8";
  return "";
}

// Gives the name twice: a plain ASCII form for old clients and a percent-encoded UTF-8 form.
// "é.png" becomes "_.png" and "%C3%A9.png".
std::string disposition(std::string_view kind, std::string_view name) {
  std::string plain, encoded;
  for (std::size_t i = 0; i < name.size();) {
    UChar32 cp;
    int32_t at = int32_t(i), len = int32_t(name.size());
    U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), at, len, cp);
    // A quote or backslash would end or bend the quoted string. Invalid UTF-8 decodes to a
    // negative value and so falls under the first test.
    plain.push_back(cp < 32 || cp > 126 || cp == '"' || cp == '\\' ? '_' : char(cp));
    i = std::size_t(at);
  }
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(char(c)) != std::string_view::npos) {
      encoded.push_back(char(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return std::string(kind) + "; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

int64_t visibleCount(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  int64_t count = 0;
  int read = 0;
  // The bound is on entries read, hidden ones included, so a huge folder costs a limited number of
  // stats and its count may come out too low.
  while (read < 2001) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    ++read;
    if (n.starts_with('.')) continue;
    struct stat st {};
    // Looks at the entry relative to the open folder and does not follow links, so links are not
    // counted.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) ++count;
  }
  ::closedir(d);
  return count;
}

// Content decides whether a file is accepted; the extension and the declared type just choose
// among related names for it. Empty means refused.
std::string Allowed(std::string_view head, std::string_view ext, std::string_view declared) {
  std::string sniffed = dropParams(httpd::SniffContentType(head));
  if (!lookup(kImages, sniffed).empty() || sniffed == "application/pdf") return sniffed;
  // HEIF pictures share the box layout of MP4, so they are sorted out before video reads the
  // compatible brands. The bytes do not settle the HEIC or HEIF name here; the extension does.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    std::string_view brand = head.substr(8, 4);
    for (std::string_view b : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
      if (brand == b) return ext == ".heif" ? "image/heif" : "image/heic";
  }
  if (auto v = video(head, ext); !v.empty()) return v;
  // The extension table wins over the declared type: a body that sniffs as text, named "a.csv" and
  // declared text/plain, is text/csv. A declared type counts if it is textual or JSON, and
  // text/plain is the last resort.
  if (sniffed.starts_with("text/") && validUTF8Trimmed(head)) {
    if (auto t = lookup(kTexts, ext); !t.empty()) return std::string(t);
    std::string d = to_lower(dropParams(declared));
    if (d.starts_with("text/") || d == "application/json") return d;
    return "text/plain";
  }
  return "";
}

// Keeps letters and digits of any script plus ".", "_" and "-"; each run of other characters
// becomes one "-", and none is added at the start. " my  file (1)" gives "my-file-1". The result
// can be empty, which the caller has to handle.
std::string SafeName(std::string_view text) {
  std::string out;
  bool replaced = false;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    int32_t at = int32_t(i), len = int32_t(text.size());
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, len, c);
    std::size_t n = std::size_t(at) - i;
    // Invalid bytes decode to a negative value and are replaced like punctuation. ASCII goes to
    // isalnum, everything above it to ICU.
    bool keep = c >= 0 && (c == '.' || c == '_' || c == '-' || (c < 128 ? std::isalnum(c) != 0 : u_isalpha(c) || u_isdigit(c)));
    if (keep) {
      out.append(text.substr(i, n));
      replaced = false;
    } else if (!out.empty() && !replaced) {
      out.push_back('-');
      replaced = true;
    }
    i += n;
  }
  // A typed dash next to a replaced character leaves two: "a- b" is "a--b" at this point and
  // becomes "a-b".
  static const RE2 dashes("-{2,}");
  RE2::GlobalReplace(&out, dashes, "-");
  auto trimEnds = [](std::string& s) {
    std::size_t a = s.find_first_not_of("-.");
    if (a == std::string::npos) return s.clear();
    std::size_t b = s.find_last_not_of("-.");
    s = s.substr(a, b - a + 1);
  };
  trimEnds(out);
  // At most 80 characters.
  std::size_t i = 0, count = 0;
  // The lead byte gives each character's length. That holds because only whole decoded characters
  // were copied, so the cut cannot split one.
  while (i < out.size() && count < 80) {
    auto c = static_cast<unsigned char>(out[i]);
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    ++count;
  }
  // The cut can leave a new "-" or "." at the end, hence the second trim.
  if (i < out.size()) {
    out.resize(i);
    std::size_t b = out.find_last_not_of("-.");
    out.resize(b == std::string::npos ? 0 : b + 1);
  }
  return out;
}

// Removes day folders older than the given number of days and returns their names in order. With 7
// days on the 10th the cutoff is the 3rd: the folder of the 3rd stays and that of the 2nd goes. A
// missing folder yields an empty list.
std::vector<std::string> Prune(const std::string& folder, Clock::time_point now, int days) {
  std::vector<std::string> removed;
  std::tm tm = localTime(now);
  // mktime turns a day of zero or less into the right day of an earlier month. With tm_isdst at -1
  // it works out summer time for that date itself, so an hour's shift does not move the day.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  std::time_t back = ::mktime(&tm);
  std::tm cut{};
  ::localtime_r(&back, &cut);
  std::string cutoff = dayOf(cut);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (!RE2::FullMatch(name, dayPattern()) || name >= cutoff) continue;
    // is_directory follows links, so the link test is needed to leave a link with a day's name
    // alone.
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    std::error_code rec;
    std::filesystem::remove_all(e.path(), rec);
    // A folder that could not be removed completely is not reported.
    if (!rec) removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

// --- the service ---

bool Streams(const httpd::Request& r) { return r.method == "POST" && r.path == "/api/upload"; }

// Only the clock is filled in here; limits and floor are taken as given, so defaults need
// WithDefaults first.
Service::Service(Options o) : o_(std::move(o)) {
  if (!o_.Now) o_.Now = [] { return Clock::now(); };
}

// The settings file is read on each call, so a change counts at once. Days applies just when no
// settings path is given.
int Service::KeepDays() const { return o_.Settings.empty() ? o_.Days : LoadKeep(o_.Settings); }

Json Service::Info() const {
  return Json{{"max", o_.Max},  {"maxVideo", o_.MaxVideo},       {"days", KeepDays()},
              {"paste", bool(o_.Paste)}, {"browse", true}, {"floor", std::max<int64_t>(0, o_.Floor)}};
}

// Asks the uploads folder first and then each parent, because the folder may not exist before the
// first upload. The climb ends at the root, whose parent is itself.
Room Service::space() const {
  if (!o_.Space) return {};
  std::string p = clean_path(o_.Dir);
  while (true) {
    if (auto s = o_.Space(p)) return *s;
    std::string up = dir_name(p);
    if (up == p) return {};
    p = up;
  }
}

Usage Service::usage() const {
  Usage u;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(o_.Dir, std::filesystem::directory_options::skip_permission_denied, ec);
  // An error ends the walk and leaves the sums so far; a missing folder gives zeros.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // The status of the entry itself, so links are not counted.
    auto st = it->symlink_status(sec);
    if (sec || !std::filesystem::is_regular_file(st)) continue;
    // Tested before adding, so exactly kUsageFiles files are still an exact total and one more
    // sets the mark.
    if (u.files >= kUsageFiles) {
      u.bytesAtLeast = true;
      break;
    }
    auto size = it->file_size(sec);
    if (sec) continue;
    u.bytes += int64_t(size);
    u.files++;
  }
  Room s = space();
  u.diskFree = s.free;
  u.diskTotal = s.total;
  u.floor = o_.Floor;
  return u;
}

// Free bytes less what the other uploads still have to write; with 10 GiB free and 3 GiB
// outstanding it is 7 GiB, and it can be negative. No value means there is nothing to check
// against, and callers then skip the floor.
std::optional<int64_t> Service::free(const Claim* self) const {
  if (!o_.Space || o_.Floor < 0) return std::nullopt;
  // The cap keeps the conversion to a signed number in range.
  uint64_t f = std::min<uint64_t>(space().free, uint64_t(1) << 62);
  if (f == 0) return std::nullopt;
  int64_t others = 0;
  {
    std::lock_guard lk(claimsMu_);
    for (const Claim* c : claims_)
      if (c != self) others += c->outstanding();
  }
  return int64_t(f) - others;
}

// One upload taking its body as it comes: the head is gathered first and
// decides the type, the limit and the file; every later piece goes through
// the size cap and, when the length is unknown, the floor, checked again at
// every MiB received.
class Intake {
 public:
  // length is the announced size of the body, or zero or less when it is not known.
  Intake(Service& s, std::string name, std::string declared, int64_t length)
      : s_(s), name_(std::move(name)), declared_(std::move(declared)), length_(length) {}
  ~Intake() {
    // Covers a transfer dropped without end(): the half-written file goes, and the claim leaves
    // the list before its address becomes invalid.
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
    unregister();
  }
  // The service's list holds the address of claim_, and the descriptor has one owner, so a copy
  // would break both.
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // False once the outcome is known.
  bool data(std::string_view bytes) {
    if (out_.status != 200 || ended_) return false;
    // No open file means the head is still being gathered. Pieces of 300 and 400 bytes give 300,
    // then 212 to fill the head, and the last 188 go straight to write.
    if (fd_ < 0) {
      std::size_t take = std::min(kHead - head_.size(), bytes.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      // A short head waits for more; end() settles files smaller than kHead.
      if (head_.size() < kHead) return true;
      if (!begin()) return false;
    }
    return bytes.empty() || write(bytes);
  }

  // The next n bytes wait in pipe. The head still comes through data();
  // after it they go to the file in the kernel, under the same cap, floor
  // and claim.
  bool splice(int pipe, std::size_t n) {
    while (n > 0 && fd_ < 0) {
      if (out_.status != 200 || ended_) return false;
      char head[kHead];
      // Takes no more than the head lacks, so the rest stays in the pipe for the kernel copy.
      std::size_t want = std::min(n, kHead - head_.size());
      if (auto r = readPipe(pipe, head, want); !r) return refuse(400, r.error().message());
      n -= want;
      if (!data(std::string_view(head, want))) return false;
    }
    if (out_.status != 200 || ended_) return false;
    while (n > 0) {
      std::size_t step = std::min(n, kWriteAtOnce);
      if (int64_t(step) > left_) {
        // Past the cap: written up to it through the common path, which refuses.
        char rest[kWriteAtOnce];
        if (auto r = readPipe(pipe, rest, step); !r) return refuse(400, r.error().message());
        if (!write(std::string_view(rest, step))) return false;
        n -= step;
        continue;
      }
      // May move less than asked, so the loop counts what really moved. A result of 0 is an error
      // because the caller promised that the bytes are there.
      ssize_t k = ::splice(pipe, nullptr, fd_, nullptr, step, SPLICE_F_MOVE);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return refuse(400, Error::sys(k < 0 ? errno : EIO, "write " + path_).message());
      n -= std::size_t(k);
      if (!record(std::size_t(k))) return false;
    }
    return true;
  }

  Outcome end(const std::optional<Error>& broken) {
    // A second call returns the same outcome and does no work again.
    if (ended_) return out_;
    ended_ = true;
    if (out_.status != 200) return finish();
    if (broken) {
      // This must match the server's wording for an oversized body, or the answer becomes 400
      // instead of 413.
      bool big = broken->message() == "request body too large";
      return failWith(big ? 413 : 400, broken->message());
    }
    // A body shorter than the head gets its type and file here, and an empty one is refused by
    // begin.
    if (fd_ < 0 && !begin()) return finish();
    int fd = fd_;
    // Cleared before closing so that neither finish nor the destructor closes the number again. A
    // failing close can be the first sign of a lost write, so it fails the upload.
    fd_ = -1;
    if (::close(fd) != 0) return failWith(400, Error::sys(errno, "close " + path_).message());
    // Set once the file is closed without error; from here on the destructor leaves it on disk.
    kept_ = true;
    out_.stored = {path_, base_name(path_), total_, type_, false, ""};
    return finish();
  }

 private:
  Outcome failWith(int status, std::string message) {
    out_.status = status;
    out_.error = std::move(message);
    return finish();
  }
  bool refuse(int status, std::string message) {
    failWith(status, std::move(message));
    return false;
  }
  bool tooLarge() {
    out_.tooLarge = true;
    // The limit that applied to this type, which answerUpload passes on to the client.
    out_.max = limit_;
    failWith(413, "too large");
    return false;
  }
  bool diskFull(int64_t free) {
    out_.diskFull = true;
    out_.free = free;
    failWith(507, "disk nearly full");
    return false;
  }
  // Every outcome passes through here. A failure removes the partial file and clears the path so
  // the destructor does not repeat it; either way the claim is released.
  Outcome finish() {
    if (out_.status != 200) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      if (!path_.empty()) ::unlink(path_.c_str());
      path_.clear();
    }
    unregister();
    return out_;
  }
  void unregister() {
    // Both finish and the destructor call this, so the flag makes the second call do nothing.
    if (!registered_) return;
    registered_ = false;
    std::lock_guard lk(s_.claimsMu_);
    std::erase(s_.claims_, &claim_);
  }

  // The head is complete (or the body ended sooner): type, limit, floor and file.
  bool begin() {
    if (head_.empty()) return refuse(400, "empty file");
    std::string ext = extensionOf(name_);
    type_ = Allowed(head_, ext, declared_);
    if (type_.empty()) return refuse(415, "unsupported type");
    // The stored extension follows the content: PNG bytes sent as "photo.txt" end up as
    // "photo.png".
    if (!fits(type_, ext)) ext = extensionFor(type_);
    limit_ = lookup(kVideos, type_).empty() ? s_.o_.Max : s_.o_.MaxVideo;
    // An announced size past the limit is refused before any file is made. Without one, write
    // enforces the limit as the bytes arrive.
    if (length_ > limit_ || int64_t(head_.size()) > limit_) return tooLarge();

    // The claim is checked and made under one lock, so that two uploads side
    // by side see each other's bytes.
    int64_t expected = length_ > 0 ? length_ : int64_t(head_.size());
    {
      static std::mutex checkMu;  // one floor check at a time, so claims never race each other
      std::lock_guard lk(checkMu);
      // With a floor of 2048 MiB, 2300 MiB free and 300 MiB announced, 2000 MiB would remain and
      // the upload is refused. Without a length only the head counts here, and record keeps
      // checking.
      if (auto f = s_.free(&claim_); f && *f - expected < s_.o_.Floor) return diskFull(*f);
      claim_.expected = length_ > 0 ? length_ : 0;
      // Taken after free has returned, because free locks claimsMu_ itself.
      std::lock_guard ck(s_.claimsMu_);
      s_.claims_.push_back(&claim_);
      registered_ = true;
    }

    Clock::time_point now = s_.o_.Now();
    s_.prune(now);
    std::tm tm = localTime(now);
    std::string dir = clean_path(s_.o_.Dir);
    std::string day = dir + "/" + dayOf(tm);
    if (auto m = make_dirs(day, 0700); !m) return refuse(500, m.error().message());
    ::chmod(dir.c_str(), 0700);
    ::chmod(day.c_str(), 0700);

    std::string last = base_name(name_);
    std::string stem = last;
    // Uses the extension in its original case, since ".png" would not match the end of
    // "Photo.PNG". The stem is then "Photo".
    if (std::string asWritten = extensionOf(name_, false); !asWritten.empty() && stem.ends_with(asWritten))
      stem.resize(stem.size() - asWritten.size());
    stem = SafeName(stem);
    if (name_.empty() || last == "/" || last == ".") stem = SafeName("");
    // Names without a usable character get the local time, as in "upload-142501.png".
    if (stem.empty()) {
      char buf[16];
      std::strftime(buf, sizeof buf, "%H%M%S", &tm);
      stem = std::string("upload-") + buf;
    }
    auto made = create(day, stem, ext);
    if (!made) return refuse(500, made.error().message());
    fd_ = made->first;
    // Set before the first write, so that a failure there removes the file.
    path_ = made->second;
    if (auto wr = writeAll(head_); !wr) return refuse(400, wr.error().message());
    total_ = int64_t(head_.size());
    claim_.written = total_;
    left_ = limit_ - total_;
    // The next whole MiB above the bytes written: 512 bytes give 1 MiB, and 2.5 MiB give 3 MiB.
    nextCheck_ = (total_ / kMiB + 1) * kMiB;
    return true;
  }

  bool write(std::string_view piece) {
    // Stores what still fits under the cap and refuses when something is left over, so a file of
    // exactly the limit passes.
    std::size_t keep = std::min(piece.size(), std::size_t(std::max<int64_t>(left_, 0)));
    if (auto wr = writeAll(piece.substr(0, keep)); !wr) return refuse(400, wr.error().message());
    if (keep < piece.size()) {
      record(keep);
      return tooLarge();
    }
    return record(keep);
  }

  // Counts k more bytes in the file; false once the floor is passed.
  bool record(std::size_t k) {
    total_ += int64_t(k);
    left_ -= int64_t(k);
    claim_.written = total_;
    // An upload of known length was checked in full against the floor at the start. Here the
    // written bytes are already missing from the free figure, so it is compared with the floor
    // directly.
    if (length_ <= 0 && total_ >= nextCheck_) {
      nextCheck_ = (total_ / kMiB + 1) * kMiB;
      if (auto f = s_.free(&claim_); f && *f < s_.o_.Floor) return diskFull(*f);
    }
    return true;
  }

  // Exactly n bytes out of the pipe (they are in it already).
  static Result<> readPipe(int pipe, char* into, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::read(pipe, into, n);
      if (k < 0 && errno == EINTR) continue;
      // The end of the pipe before n bytes is an error, because the caller counted on them.
      if (k <= 0) return fail(Error::sys(k < 0 ? errno : EIO, "read request body"));
      into += k;
      n -= std::size_t(k);
    }
    return {};
  }

  Result<> writeAll(std::string_view s) {
    while (!s.empty()) {
      // write may take less than offered, so the loop goes on from where it stopped.
      ssize_t n = ::write(fd_, s.data(), std::min<std::size_t>(s.size(), kWriteAtOnce));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::sys(errno, "write " + path_));
      s.remove_prefix(std::size_t(n));
    }
    return {};
  }

  Service& s_;
  std::string name_, declared_;
  int64_t length_;
  std::string head_;
  std::string type_;
  Outcome out_;
  bool ended_ = false;
  // Its address is in the service's list while registered_ is true, so the Intake must not move.
  Claim claim_;
  bool registered_ = false;
  // Stays -1 until begin has made the file, which data and splice read as "head not complete".
  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
  // left_ is limit_ less total_ and is what the caps are tested against; all four are set by
  // begin.
  int64_t limit_ = 0, left_ = 0, total_ = 0, nextCheck_ = 0;
};

// The pulling counterpart of the HTTP route: reads the body until it ends, fails or is refused.
// When data returns false the reason is already in the outcome that end returns.
Outcome Service::SaveSized(const std::string& name, const std::string& declared, int64_t length,
                           httpd::BodyReader& body) {
  Intake in(*this, name, declared, length);
  std::string buf(1 << 20, '\0');
  while (true) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) return in.end(n.error());
    if (*n == 0 || !in.data(std::string_view(buf.data(), *n))) return in.end(std::nullopt);
  }
}

// True for a regular file exactly one day folder below the uploads folder. Requiring the cleaned
// path to equal the given one rules out ".." and doubled slashes, and lstat rules out a link as
// the file.
bool Service::Kept(const std::string& path) const {
  if (path.empty() || path[0] != '/' || clean_path(path) != path) return false;
  std::string parent = dir_name(path);
  if (dir_name(parent) != clean_path(o_.Dir)) return false;
  if (!RE2::FullMatch(base_name(parent), dayPattern())) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The upload route allows bodies up to the video limit because the type is unknown before the head
// arrives; Intake applies the lower limit to other types.
void Service::routes(httpd::Table& t) {
  auto notAllowed = [](httpd::ResponseWriter& w) { error(w, 405, "method not allowed"); };
  auto add = [&](httpd::Route e) { t.add(httpd::refusing(std::move(e), notAllowed)); };
  // An upload's body goes to its file as it arrives.
  add(httpd::with(httpd::exact("upload", "POST", "/api/upload", KELM_HANDLER(Service::upload)),
                  {.bodyLimit = std::size_t(std::max<int64_t>(o_.MaxVideo, 0)), .streams = true}));
  add(httpd::exact("upload", "POST", "/api/upload/paste", KELM_HANDLER(Service::pasteKept)));
  add(httpd::exact("upload", "GET", "/api/uploads", KELM_HANDLER(Service::browse)));
  add(httpd::exact("upload", "GET HEAD", "/api/uploads/file", KELM_HANDLER(Service::serveFile)));
  add(httpd::exact("upload", "DELETE", "/api/uploads/file", KELM_HANDLER(Service::remove)));
  add(httpd::exact("upload", "GET", "/api/uploads/keep", KELM_HANDLER(Service::keep)));
  add(httpd::exact("upload", "PUT", "/api/uploads/keep", KELM_HANDLER(Service::setKeep)));
}

void Service::upload(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string pasteArg = r.query.get("paste");
  bool paste = pasteArg == "1" || pasteArg == "true";
  std::string pane = r.query.get("pane");
  if (!pane.empty() && !RE2::FullMatch(pane, panePattern())) return error(w, 400, "bad pane");
  // Everything that would stop the paste is checked before the body is taken, so a doomed request
  // costs no transfer.
  if (paste) {
    if (pane.empty()) return error(w, 400, "paste needs a pane");
    if (!o_.Paste) return error(w, 400, "this multiplexer cannot paste");
    if (o_.PromptOpen && o_.PromptOpen(pane)) return error(w, 409, "a prompt is open in that pane");
  }
  int64_t length = -1;
  if (std::string cl = r.header.get("content-length"); !cl.empty()) {
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    // "12x" would leave 12 behind, so anything but a complete number is set back to unknown.
    if (ec != std::errc() || ptr != cl.data() + cl.size()) length = -1;
  }
  // The body goes to the file as it arrives, on the service's own threads:
  // an upload over a slow link holds none of the server's workers.
  struct Sink final : httpd::BodySink {
    // The sink can outlive this handler, so it owns its Intake and pane, and the shared pointer
    // keeps it alive while the body is received.
    Service& s;
    Intake in;
    bool paste;
    std::string pane;
    Sink(Service& svc, const httpd::Request& r, int64_t length, bool p, std::string pn)
        : s(svc), in(svc, r.query.get("name"), r.header.get("content-type"), length), paste(p), pane(std::move(pn)) {}
    bool data(std::string_view bytes) override { return in.data(bytes); }
    bool splices() const override { return true; }
    bool splice(int pipe, std::size_t n) override { return in.splice(pipe, n); }
    void end(httpd::ResponseWriter& w, const std::optional<Error>& broken) override {
      s.answerUpload(w, in.end(broken), paste, pane);
    }
  };
  auto sink = std::make_shared<Sink>(*this, r, length, paste, pane);
  // True when the server will feed the sink later. Otherwise the whole body is already in the
  // request, and the same two calls are made here.
  if (httpd::take_body(w, sink, &lane_)) return;
  // A body the server read whole.
  sink->data(r.body);
  sink->end(w, std::nullopt);
}

void Service::answerUpload(httpd::ResponseWriter& w, Outcome o, bool paste, const std::string& pane) {
  if (o.status != 200) {
    Json j{{"error", o.error}};
    if (o.diskFull) j["free"] = o.free, j["floor"] = o_.Floor;
    // A refusal by Intake names the limit for the file's type. One by the server's own body limit
    // has none, so the video limit stands in.
    if (o.status == 413) j["maxVideo"] = o_.MaxVideo, j["max"] = o.tooLarge ? o.max : o_.MaxVideo;
    return answer(w, o.status, j);
  }
  if (paste) {
    // The trailing space separates the path from what is typed next. A failed paste does not fail
    // the upload: the file is stored, so the answer stays 200 with pasteError.
    auto done = o_.Paste(std::chrono::steady_clock::now() + kPasteDeadline, pane, o.stored.path + " ");
    if (done) o.stored.pasted = true;
    else o.stored.pasteError = done.error().message();
  }
  answer(w, 200, ToJSON(o.stored));
}

void Service::pasteKept(httpd::ResponseWriter& w, httpd::Request& r) {
  auto j = r.body.size() > 8192 ? Result<Json>(fail("too large")) : parse_json(r.body);
  // Indexing adds a null for a missing key, which then fails the string test, so absent and
  // mistyped fields are refused alike.
  if (!j || !j->is_object() || !(*j)["pane"].is_string() || !(*j)["path"].is_string() ||
      !RE2::FullMatch((*j)["pane"].get<std::string>(), panePattern()))
    return error(w, 400, "bad request");
  std::string pane = (*j)["pane"], path = (*j)["path"];
  if (!o_.Paste) return error(w, 400, "this multiplexer cannot paste");
  // Limits pasting to stored uploads, so a client cannot send arbitrary text to the pane this way.
  if (!Kept(path)) return error(w, 404, "no such upload");
  if (o_.PromptOpen && o_.PromptOpen(pane)) return error(w, 409, "a prompt is open in that pane");
  auto done = o_.Paste(std::chrono::steady_clock::now() + kPasteDeadline, pane, path + " ");
  // Nothing was stored by this request, so unlike in answerUpload a failed paste is the answer
  // itself.
  if (!done) return error(w, 409, done.error().message());
  answer(w, 200, Json{{"ok", true}, {"pasted", true}});
}

// --- the browser ---

Result<Service::Found> Service::resolve(std::string_view rel) const {
  // The callers pick 400 or 404 by comparing the error text with "bad path", so the two messages
  // used in this function are part of its contract.
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos || rel.starts_with('/'))
    return fail("bad path");
  if (rel.ends_with('/')) rel.remove_suffix(1);
  std::string dir = clean_path(o_.Dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("no such upload");
  // Empty means the uploads folder itself; remove has to rule that out on its own.
  if (rel.empty()) return Found{dir, true};
  std::vector<std::string_view> parts;
  while (true) {
    auto s = rel.find('/');
    parts.push_back(rel.substr(0, s));
    if (s == std::string_view::npos) break;
    rel.remove_prefix(s + 1);
  }
  // The leading-dot test refuses ".", ".." and hidden names in one go, and the empty test refuses
  // doubled slashes.
  for (auto part : parts)
    if (part.empty() || part.starts_with('.')) return fail("bad path");
  std::string path = dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    path += "/" + std::string(parts[i]);
    // Each step is examined without following links, so a link anywhere along the path ends the
    // search.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return fail("no such upload");
    bool last = i + 1 == parts.size();
    if (!last && !S_ISDIR(st.st_mode)) return fail("no such upload");
    if (last && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail("no such upload");
  }
  if (!path.starts_with(dir + "/")) return fail("no such upload");
  return Found{path, S_ISDIR(st.st_mode)};
}

Result<Listing> Service::List(std::string_view rawDir) const {
  Listing l;
  l.root = clean_path(o_.Dir);
  std::string_view d = rawDir;
  if (d.ends_with('/')) d.remove_suffix(1);
  l.dir = std::string(d);
  l.keepDays = KeepDays();
  // Measuring walks the whole tree, so it is done for the top folder only.
  if (l.dir.empty()) l.usage = usage();
  auto found = resolve(rawDir);
  if (!found) {
    // Before the first upload there is no folder, and the top level then lists as empty instead of
    // failing.
    if (l.dir.empty() && found.error().message() == "no such upload") return l;
    return fail(found.error());
  }
  if (!found->dir) return fail("no such upload");
  std::error_code ec;
  std::filesystem::directory_iterator it(found->path, ec);
  if (ec) return fail("no such upload");
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Entry e;
    e.name = name;
    e.modified = millis(st);
    if (S_ISDIR(st.st_mode)) {
      e.kind = "dir";
      e.items = visibleCount(it->path().string());
    } else if (S_ISREG(st.st_mode)) {
      e.kind = "file";
      e.size = int64_t(st.st_size);
      e.type = TypeOf(name);
    } else {
      continue;
    }
    l.entries.push_back(std::move(e));
  }
  // Folders come first, by name downwards, which puts the latest day on top. Files follow by time,
  // newest first, with the name settling ties so the order is stable between calls.
  std::stable_sort(l.entries.begin(), l.entries.end(), [](const Entry& a, const Entry& b) {
    if (a.kind != b.kind) return a.kind == "dir";
    if (a.kind == "dir") return a.name > b.name;
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;
  });
  // Cut after sorting, so what is dropped is the tail of the order above and not whatever the disk
  // returned last.
  if (l.entries.size() > kListMax) {
    l.entries.resize(kListMax);
    l.truncated = true;
  }
  return l;
}

std::vector<std::string> Service::pruneNow(Clock::time_point now) {
  // Held through the removal, so two prunes do not work on the same folders at once. The time is
  // noted even when nothing is to expire, which spares the next hour's uploads the check.
  std::lock_guard lk(mu_);
  lastPruned_ = now;
  int days = KeepDays();
  if (days <= 0) return {};
  return Prune(o_.Dir, now, days);
}

std::vector<std::string> Service::PruneNow() { return pruneNow(Clock::now()); }

void Service::prune(Clock::time_point now) {
  {
    std::lock_guard lk(mu_);
    // The unset time point means no prune has run yet. The lock ends with this block because
    // pruneNow takes it again.
    if (lastPruned_ != Clock::time_point{} && now - lastPruned_ < std::chrono::hours(1)) return;
  }
  pruneNow(now);
}

void Service::browse(httpd::ResponseWriter& w, httpd::Request& r) {
  auto l = List(r.query.get("dir"));
  if (!l) error(w, l.error().message() == "bad path" ? 400 : 404, l.error().message());
  else answer(w, 200, ToJSON(*l));
}

void Service::serveFile(httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = resolve(r.query.get("path"));
  if (!found || found->dir) {
    std::string m = found ? "no such upload" : found.error().message();
    return error(w, m == "bad path" ? 400 : 404, m);
  }
  std::string root = clean_path(o_.Dir);
  // Opened with no link followed along the way, and checked to lie inside.
  auto fd = files::OpenBeneath(root, found->path.substr(root.size() + 1));
  if (!fd) return error(w, 404, "no such upload");
  struct stat st {};
  // Asks the open descriptor and not the path, since the file may have been replaced after resolve
  // looked at it.
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return error(w, 404, "no such upload");
  }
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  std::string name = base_name(found->path);
  auto& h = w.header();
  // These headers stop the browser from guessing another type and from running an uploaded
  // document with the site's rights.
  h.set("x-content-type-options", "nosniff");
  h.set("content-security-policy", "sandbox");
  h.set("cache-control", "no-store");
  // Shown in place only when asked for and when the type allows it; everything else is sent as a
  // plain download.
  std::string shown = r.query.get("inline") == "1" ? inlineType(TypeOf(name)) : "";
  std::string type = shown.empty() ? "application/octet-stream" : shown;
  h.set("content-disposition", disposition(shown.empty() ? "attachment" : "inline", name));
  // The descriptor is handed over and not closed here. The time is passed in nanoseconds.
  httpd::ServeFile(w, r, *fd, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, type);
}

void Service::remove(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string path = r.query.get("path");
  std::string_view t = path;
  while (t.starts_with('/')) t.remove_prefix(1);
  while (t.ends_with('/')) t.remove_suffix(1);
  // resolve reads an empty path as the uploads folder, which would delete everything. The slashes
  // are stripped just for this test, and resolve gets the path as sent.
  if (t.empty()) return error(w, 400, "the uploads folder itself is not removed");
  auto found = resolve(path);
  if (!found) return error(w, found.error().message() == "bad path" ? 400 : 404, found.error().message());
  std::error_code ec;
  // Works on a single file and on a whole folder alike, and removes links inside it without
  // following them.
  std::filesystem::remove_all(found->path, ec);
  if (ec) return error(w, 500, ec.message());
  answer(w, 200, Json{{"ok", true}});
}

Json Service::kept() { return Json{{"keepDays", KeepDays()}, {"usage", ToJSON(usage())}}; }

void Service::keep(httpd::ResponseWriter& w, httpd::Request&) { answer(w, 200, kept()); }

void Service::setKeep(httpd::ResponseWriter& w, httpd::Request& r) {
  if (o_.Settings.empty()) return error(w, 400, "this kelm keeps no settings");
  auto j = r.body.size() > 4096 ? Result<Json>(fail("too large")) : parse_json(r.body);
  if (!j || !j->is_object() || !j->contains("keepDays") || !(*j)["keepDays"].is_number_integer())
    return error(w, 400, "bad request");
  const Json& v = (*j)["keepDays"];
  // An unsigned value above the signed range would turn negative when read, so it is held at the
  // maximum.
  int64_t days = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v.get<int64_t>();
  // Narrowing could make a wrong number look valid: 4294967303 would become 7. Clamping just
  // outside the range, to -1 or 3651, lets SaveKeep refuse it.
  int clamped = days < 0 ? -1 : days > kMaxKeep ? kMaxKeep + 1 : int(days);
  if (auto s = SaveKeep(o_.Settings, clamped); !s) return error(w, 400, s.error().message());
  // Applied at once, past the hourly limit, so the usage in the answer already reflects the new
  // setting.
  pruneNow(o_.Now());
  answer(w, 200, kept());
}

}  // namespace kelm::upload
