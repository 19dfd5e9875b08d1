/*
 * Builds route entries and finds the ones a request should be asked of. Table::add stores each
 * entry once and files its index by whole path or by prefix length, and also groups entries with
 * the same path pattern so that refusals can consult their neighbours. Serving and the lookups of
 * body limit and streaming all go through Table::each, so a request's rules come from the same
 * order as its answer. The indexes are positions in routes_, so they stay right when that vector
 * grows, and entries must not be removed or reordered.
 */
#include "kelm/httpd/table.hpp"

#include <algorithm>
#include <optional>

namespace kelm::httpd {
namespace {

// Runs of spaces give no empty words: "GET  POST" gives two. An empty string gives an empty list,
// which a Route reads as every method.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t sp = s.find(' ', i);
    if (sp == std::string_view::npos) sp = s.size();
    if (sp > i) out.emplace_back(s.substr(i, sp - i));
    i = sp + 1;
  }
  return out;
}

// An empty list stands for every method, so it overlaps with whatever the other entry lists.
bool overlap(const Route& a, const Route& b) {
  if (a.methods.empty() || b.methods.empty()) return true;
  for (const auto& m : a.methods)
    if (b.takes(m)) return true;
  return false;
}

}  // namespace

bool Route::takes(std::string_view method) const {
  if (methods.empty()) return true;
  for (const auto& m : methods)
    if (m == method) return true;
  return false;
}

bool Route::covers(const Request& r) const {
  if (!prefix) return r.path == path;
  // The size check keeps path and suffix from sharing bytes. With path "/a/" and suffix "/send",
  // the request "/a/send" starts and ends right but has 7 bytes where 8 are needed, so it does not
  // match.
  return r.path.starts_with(path) && r.path.size() >= path.size() + suffix.size() && r.path.ends_with(suffix);
}

bool Route::matches(const Request& r) const { return takes(r.method) && covers(r); }

// Calling an empty refuse would throw, so ask this only of entries that Table::each has picked:
// they list the method or have a refuse.
bool Route::answer(ResponseWriter& w, Request& r) const {
  if (takes(r.method)) return serve(w, r);
  return refuse(w, r);
}

std::string Route::methodText() const {
  if (methods.empty()) return "*";
  std::string out;
  for (const auto& m : methods) out += (out.empty() ? "" : " ") + m;
  return out;
}

std::string Route::pathText() const {
  if (!prefix) return path;
  return path + "\xe2\x80\xa6" + (suffix.empty() ? "" : "*" + suffix);
}

std::string Route::rulesText() const {
  std::string out;
  auto put = [&](const std::string& w) { out += (out.empty() ? "" : " ") + w; };
  if (rules.bodyLimit) put("limit=" + std::to_string(rules.bodyLimit));
  if (rules.streams) put("streams");
  if (rules.jsonRefusal) put("json");
  return out;
}

Route exact(std::string owner, std::string_view methods, std::string path, Serve serve) {
  Route r;
  r.methods = words(methods);
  r.path = std::move(path);
  r.owner = std::move(owner);
  r.serve = std::move(serve);
  return r;
}

Route prefix(std::string owner, std::string_view methods, std::string path, Serve serve) {
  Route r = exact(std::move(owner), methods, std::move(path), std::move(serve));
  r.prefix = true;
  return r;
}

Route exact(std::string owner, std::string_view methods, std::string path, std::string handler, Serve serve) {
  Route r = exact(std::move(owner), methods, std::move(path), std::move(serve));
  r.handler = std::move(handler);
  return r;
}

Route prefix(std::string owner, std::string_view methods, std::string path, std::string handler, Serve serve) {
  Route r = prefix(std::move(owner), methods, std::move(path), std::move(serve));
  r.handler = std::move(handler);
  return r;
}

// Replaces all the rules at once, including any set on the entry before.
Route with(Route r, PathRules rules) {
  r.rules = rules;
  return r;
}

Route refusing(Route r, Refuse refuse) {
  r.refuse = std::move(refuse);
  return r;
}

// Adapts a callback without a result: it counts as having written the answer, so the request ends
// there.
Route refusing(Route r, std::function<void(ResponseWriter&, const Request&)> refuse) {
  r.refuse = [refuse = std::move(refuse)](ResponseWriter& w, Request& q) {
    refuse(w, q);
    return true;
  };
  return r;
}

Route refusing(Route r, std::function<void(ResponseWriter&)> refuse) {
  r.refuse = [refuse = std::move(refuse)](ResponseWriter& w, Request&) {
    refuse(w);
    return true;
  };
  return r;
}

// Entries open before the login check get a full pass first, so even an open prefix is asked
// before a whole path behind the check.
bool Table::serve(ResponseWriter& w, Request& r) const {
  auto ask = [&](const Route& e) { return e.answer(w, r); };
  return each(r, true, ask) || each(r, false, ask);
}

// The pointer leads into routes_, so a later add may leave it dangling.
const Route* Table::first(const Request& r) const {
  const Route* found = nullptr;
  auto take = [&](const Route& e) {
    found = &e;
    return true;
  };
  if (each(r, true, take) || each(r, false, take)) return found;
  return nullptr;
}

// A refused request's body is read whole, never taken as it arrives: the
// limit of a streamed body is not for it.
std::size_t Table::bodyLimit(const Request& r) const {
  const Route* e = first(r);
  if (e && e->rules.streams && !e->takes(r.method)) e = nullptr;
  return e && e->rules.bodyLimit ? e->rules.bodyLimit : std::size_t(1) << 20;
}

bool Table::streams(const Request& r) const {
  const Route* e = first(r);
  // first may also find an entry that merely refuses the method, hence the second check.
  return e && e->rules.streams && e->takes(r.method);
}

// Looks at every entry on the same path, so with one entry for GET and one for PUT, both refusing,
// a PUT is left to the second and a DELETE is refused.
bool Table::refuses(std::size_t i, std::string_view method) const {
  if (!routes_[i].refuse) return false;
  for (std::size_t j : paths_[pathOf_[i]])
    if (routes_[j].takes(method)) return false;
  return true;
}

void Table::add(Route r) {
  std::size_t i = routes_.size();
  std::optional<std::size_t> same;
  for (std::size_t j = 0; j < routes_.size(); ++j) {
    const Route& e = routes_[j];
    if (e.prefix != r.prefix || e.path != r.path || e.suffix != r.suffix) continue;
    // Entries with an equal path, kind and suffix already share one group, so whichever match
    // comes last gives the same number.
    same = pathOf_[j];
    if (e.owner != r.owner && overlap(e, r))
      clashes_.push_back(r.methodText() + " " + r.pathText() + " (" + r.owner + ", and " + e.owner + " before)");
  }
  if (!same) same = paths_.size(), paths_.emplace_back();
  paths_[*same].push_back(i);
  pathOf_.push_back(*same);
  routes_.push_back(std::move(r));
  // Taken from the vector because r has been moved from.
  const Route& e = routes_.back();
  if (!e.prefix) {
    exact_[e.path].push_back(i);
    return;
  }
  // Longer prefixes first; equal lengths keep the order they came in.
  auto at = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](std::size_t j) { return routes_[j].path.size() < e.path.size(); });
  // Only the path's length counts, not the suffix: an entry with a suffix must be added before a
  // plain one on the same prefix to be asked first.
  prefixes_.insert(at, i);
}

}  // namespace kelm::httpd
