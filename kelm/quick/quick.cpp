/*
 * Keeps the quick prompts in one JSON file and serves them over HTTP with optimistic locking. The
 * list's version travels as the ETag; a replacement sends it back in If-Match, and Store::Put
 * compares it with the file under a lock before writing version + 1. A request passes two sets of
 * checks: put() checks the JSON types, then Clean() checks and normalises the prompts themselves.
 * The file is read anew each time, so a change made by another process is seen.
 */
#include "kelm/quick/quick.hpp"

#include <re2/re2.h>

#include <charconv>
#include <set>

#include "kelm/base/format.hpp"
#include "kelm/base/paths.hpp"

namespace kelm::quick {
namespace {

constexpr std::size_t kMaxPrompts = 40;

// The first n characters (code points) of s.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xED, which starts a Hangul syllable, gives 3. A stray
    // continuation byte counts as one character, so the loop always moves on.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Clamped because a sequence broken off at the end would carry i past the string.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A negative etag sends no header; 0 is a real version, that of a machine with no list yet.
void answer(httpd::ResponseWriter& w, int status, const Json& v, int64_t etag = -1) {
  std::vector<std::pair<std::string, std::string>> h{{"cache-control", "no-store"}};
  if (etag >= 0) h.emplace_back("etag", "\"" + std::to_string(etag) + "\"");
  httpd::writeJSON(w, status, v, std::move(h));
}

List fromJSON(const Json& j) {
  List l;
  if (!j.is_object()) return l;
  auto v = j.find("version");
  // Without a positive integer version the whole file counts as empty, at version 0, and the next
  // save writes version 1.
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() <= 0) return l;
  l.version = v->get<int64_t>();
  if (auto u = j.find("updatedAt"); u != j.end() && u->is_number_integer()) l.updatedAt = u->get<int64_t>();
  l.by = text(j, "by");
  if (auto p = j.find("prompts"); p != j.end() && p->is_array())
    for (const auto& e : *p)
      if (e.is_object()) l.prompts.push_back({text(e, "id"), text(e, "title"), text(e, "text"), text(e, "language")});
  return l;
}

}  // namespace

// One object for the process; put() picks the HTTP status by testing a failure against it with
// is().
const Error& ErrBadPrompts() {
  static const Error e = Error::sentinel("bad quick prompts");
  return e;
}
const Error& ErrChanged() {
  static const Error e = Error::sentinel("changed on the machine");
  return e;
}

Json ToJSON(const List& l) {
  Json j{{"version", l.version}};
  if (l.updatedAt) j["updatedAt"] = l.updatedAt;
  Json ps = Json::array();
  for (const auto& p : l.prompts) {
    Json e{{"id", p.id}, {"title", p.title}, {"text", p.text}};
    if (!p.language.empty()) e["language"] = p.language;
    ps.push_back(std::move(e));
  }
  j["prompts"] = std::move(ps);
  if (!l.by.empty()) j["by"] = l.by;
  return j;
}

Result<std::vector<Prompt>> Clean(std::vector<Prompt> prompts) {
  static const RE2 idPattern(R"(^[A-Za-z0-9._-]{1,100}$)");
  if (prompts.size() > kMaxPrompts) return fail(ErrBadPrompts());
  std::set<std::string> ids;
  for (auto& p : prompts) {
    // insert() reports false for an id already seen, so a duplicate fails the whole list just as a
    // malformed id does.
    if (!RE2::FullMatch(p.id, idPattern) || !ids.insert(p.id).second) return fail(ErrBadPrompts());
    // Trimmed before it is cut, so outer blanks don't use up the 4000 characters; the cut itself
    // may leave a blank at the end.
    p.text = cut(trim(p.text), 4000);
    if (p.text.empty()) return fail(ErrBadPrompts());
    p.title = cut(trim(p.title), 60);
    // The text is trimmed and not empty here, so its first line has something to show. Without a
    // newline find() gives npos and the whole text is taken.
    if (p.title.empty()) p.title = cut(std::string_view(p.text).substr(0, p.text.find('\n')), 40);
    if (p.language != "en" && p.language != "ko") p.language.clear();
  }
  return prompts;
}

// Doesn't lock: Get() and Put() hold mu_ when they call it. A file that can't be read or parsed
// gives the empty list.
List Store::read() {
  auto j = read_json(path_);
  return j ? fromJSON(*j) : List{};
}

List Store::Get() {
  std::lock_guard lk(mu_);
  return read();
}

Result<List> Store::Put(std::vector<Prompt> prompts, int64_t base, const std::string& by, List* current) {
  auto cleaned = Clean(std::move(prompts));
  if (!cleaned) return fail(cleaned.error());
  std::lock_guard lk(mu_);
  if (auto m = make_dirs(dir_name(path_), 0700); !m) return fail(m.error());
  // mu_ covers only the threads of this process; this lock covers other processes on the same
  // home. The read, the comparison and the write must all stay under both, or two savers could
  // each see version 3 and both write 4.
  HomeLock held(path_);
  if (auto t = held.take(); !t) return fail(t.error());
  List now = read();
  if (base >= 0 && base != now.version) {
    if (current) *current = now;
    return fail(ErrChanged());
  }
  List next;
  next.version = now.version + 1;
  next.updatedAt = unix_millis();
  next.prompts = std::move(*cleaned);
  next.by = cut(trim(by), 80);
  if (auto wr = write_json(path_, ToJSON(next), 0600); !wr) return fail(wr.error());
  return next;
}

void Service::routes(httpd::Table& t) {
  auto notAllowed = [](httpd::ResponseWriter& w) { answer(w, 405, Json{{"error", "method not allowed"}}); };
  t.add(httpd::refusing(httpd::exact("quick", "GET", "/api/quick", KELM_HANDLER(Service::list)), notAllowed));
  t.add(httpd::refusing(httpd::exact("quick", "PUT", "/api/quick", KELM_HANDLER(Service::put)), notAllowed));
}

void Service::list(httpd::ResponseWriter& w, httpd::Request&) {
  List l = store_->Get();
  answer(w, 200, ToJSON(l), l.version);
}

void Service::put(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string match(trim(r.header.get("if-match")));
  if (match.empty()) {
    answer(w, 428, Json{{"error",
                         "If-Match is required: the version the list was changed from (\"0\" when the machine has "
                         "none, * for any)"}});
    return;
  }
  // Stays -1 for "*", which Store::Put takes as any version.
  int64_t base = -1;
  if (match != "*") {
    std::string_view m = match;
    // W/"1", "1" in quotes and a bare 1 all come down to 1.
    if (m.starts_with("W/")) m.remove_prefix(2);
    while (!m.empty() && m.front() == '"') m.remove_prefix(1);
    while (!m.empty() && m.back() == '"') m.remove_suffix(1);
    auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), base);
    // The sign check matters: "-1" parses as a number and would otherwise pass for "*".
    if (m.empty() || ec != std::errc() || p != m.data() + m.size() || base < 0) {
      answer(w, 400, Json{{"error", "If-Match is not a version"}});
      return;
    }
  }
  auto j = r.body.size() > 524288 ? Result<Json>(fail("too large")) : parse_json(r.body);
  if (!j || !j->is_object() || !j->contains("prompts") || !(*j)["prompts"].is_array() ||
      (j->contains("by") && !(*j)["by"].is_string())) {
    answer(w, 400, Json{{"error", "bad request"}});
    return;
  }
  std::vector<Prompt> prompts;
  for (const auto& e : (*j)["prompts"]) {
    if (!e.is_object()) {
      answer(w, 400, Json{{"error", "bad request"}});
      return;
    }
    // Null is let through here, and text() then turns it into an empty string.
    for (const char* k : {"id", "title", "text", "language"})
      if (e.contains(k) && !e[k].is_string() && !e[k].is_null()) {
        answer(w, 400, Json{{"error", "bad request"}});
        return;
      }
    prompts.push_back({text(e, "id"), text(e, "title"), text(e, "text"), text(e, "language")});
  }
  List current;
  auto put = store_->Put(std::move(prompts), base, text(*j, "by"), &current);
  if (put) {
    answer(w, 200, ToJSON(*put), put->version);
  } else if (put.error().is(ErrChanged())) {
    // Carries the list that is there and its version as the ETag, so the client can redo its
    // change without another GET.
    answer(w, 409, Json{{"error", "changed on the machine"}, {"quick", ToJSON(current)}}, current.version);
  } else if (put.error().is(ErrBadPrompts())) {
    answer(w, 400, Json{{"error", "at most 40 prompts, each with a plain unique id (letters, digits, . _ -) and text"}});
  } else {
    answer(w, 500, Json{{"error", put.error().message()}});
  }
}

}  // namespace kelm::quick
