#pragma once
// Every path the agent serves, one entry each: its methods, the path (whole
// or its first bytes), who answers it, whether it is answered before the
// login check and on the server's loop, and what the path asks of the server
// and the gate (its body limit, a streamed body, refusals in JSON). Services
// add their own entries; the router and the server only look a request up.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelm/httpd/http.hpp"

namespace kelm::httpd {

// Answers a request: true when it wrote the whole answer; false when it wrote
// nothing, and the next entry that matches is asked.
using Serve = std::function<bool(ResponseWriter&, Request&)>;
// Writes an entry's whole answer to a method it does not list and gives
// true; false when it wrote nothing, and the next entry that matches is asked.
using Refuse = std::function<bool(ResponseWriter&, Request&)>;

// A member function as an entry's answer: one that gives nothing answers
// every request it is given.
template <class C>
Serve call(C* self, void (C::*f)(ResponseWriter&, Request&)) {
  return [self, f](ResponseWriter& w, Request& r) {
    (self->*f)(w, r);
    return true;
  };
}
template <class C>
Serve call(C* self, bool (C::*f)(ResponseWriter&, Request&)) {
  return [self, f](ResponseWriter& w, Request& r) { return (self->*f)(w, r); };
}
// The handler's name and the handler, for an entry of the class it is in:
// KELM_HANDLER(Service::list).
#define KELM_HANDLER(f) #f, ::kelm::httpd::call(this, &f)

// What a path asks beyond its answer; a service's entries carry their own.
struct PathRules {
  // The most a request's body may be; 0: the server's default (1 MiB).
  std::size_t bodyLimit = 0;
  // The handler takes the body as it arrives (ResponseWriter::take_body).
  bool streams = false;
  // The gate refuses another site's page in JSON, as the service answers.
  bool jsonRefusal = false;
};

struct Route {
  // None: every method.
  std::vector<std::string> methods;
  // The whole decoded path, or with prefix its first bytes (then suffix, when
  // set, its last bytes too).
  std::string path;
  bool prefix = false;
  std::string suffix;
  // Answered before the login check.
  bool open = false;
  // Safe to answer on the server's loop: nothing in it waits.
  bool io = false;
  PathRules rules;
  // The package that answers it, and the function that does.
  std::string owner;
  std::string handler;
  Serve serve;
  // The answer to a method the entry does not list, which then ends the
  // request; none: the entries after it are asked.
  Refuse refuse;
  // For an io entry whose answer is not always at hand: on the server's loop
  // false hands the request to serve on a worker. Empty: serve answers there.
  Serve now;

  bool takes(std::string_view method) const;
  bool matches(const Request& r) const;
  // Its path is the request's, whatever the method.
  bool covers(const Request& r) const;
  // Asked in its turn: serve for a method it lists, refuse for another.
  bool answer(ResponseWriter& w, Request& r) const;
  // "GET POST" or "*", and the path as "/assets/…" or "/icons/…*.svg".
  std::string methodText() const;
  std::string pathText() const;
  // "limit=65536 streams json", or empty for the defaults.
  std::string rulesText() const;
};

// Shorthands for a service's entries; methods are separated by spaces.
Route exact(std::string owner, std::string_view methods, std::string path, Serve serve);
Route prefix(std::string owner, std::string_view methods, std::string path, Serve serve);
Route exact(std::string owner, std::string_view methods, std::string path, std::string handler, Serve serve);
Route prefix(std::string owner, std::string_view methods, std::string path, std::string handler, Serve serve);
Route with(Route r, PathRules rules);
// The entry with its answer to the methods it does not list.
Route refusing(Route r, Refuse refuse);
Route refusing(Route r, std::function<void(ResponseWriter&, const Request&)> refuse);
Route refusing(Route r, std::function<void(ResponseWriter&)> refuse);

class Table {
 public:
  void add(Route r);
  // Calls f on each entry that matches, best first, until f gives true (and
  // then gives true): the entries of the whole path in the order they were
  // added, then the prefixes, longer before shorter. An entry matches when
  // it lists the method, or refuses the others. open picks the entries
  // answered before the login check, or those after it.
  template <class F>
  bool each(const Request& r, bool open, F&& f) const {
    if (auto it = exact_.find(r.path); it != exact_.end())
      for (std::size_t i : it->second) {
        const Route& e = routes_[i];
        if (e.open == open && (e.takes(r.method) || refuses(i, r.method)) && f(e)) return true;
      }
    for (std::size_t i : prefixes_) {
      const Route& e = routes_[i];
      if (e.open == open && e.covers(r) && (e.takes(r.method) || refuses(i, r.method)) && f(e)) return true;
    }
    return false;
  }
  // Asks the entries as the router does, without a login check between:
  // true when one answered.
  bool serve(ResponseWriter& w, Request& r) const;
  // The entry a request is asked of first, answered or not: the one whose
  // rules hold for it; none when no entry takes it.
  const Route* first(const Request& r) const;
  // Its body limit and whether it streams, by first; 1 MiB and no otherwise,
  // and for a method a streaming entry refuses.
  std::size_t bodyLimit(const Request& r) const;
  bool streams(const Request& r) const;
  // In the order they were added.
  const std::vector<Route>& routes() const { return routes_; }
  // Every entry that claims a method and path an earlier entry of another
  // package claims already, as "METHOD PATH (owner, and owner before)". A
  // package may put its own entry for one method ahead of its entry for all.
  const std::vector<std::string>& clashes() const { return clashes_; }

 private:
  // Entry i refuses the method: no entry of its path takes it.
  bool refuses(std::size_t i, std::string_view method) const;
  std::vector<Route> routes_;
  // Each entry's path, whole or prefix with its suffix: the entries on it.
  std::vector<std::size_t> pathOf_;
  std::vector<std::vector<std::size_t>> paths_;
  std::unordered_map<std::string, std::vector<std::size_t>> exact_;
  std::vector<std::size_t> prefixes_;  // longest first
  std::vector<std::string> clashes_;
};

}  // namespace kelm::httpd
