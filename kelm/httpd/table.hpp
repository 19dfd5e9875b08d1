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
  // The package that answers it.
  std::string owner;
  Serve serve;
  // For an io entry whose answer is not always at hand: on the server's loop
  // false hands the request to serve on a worker. Empty: serve answers there.
  Serve now;

  bool takes(std::string_view method) const;
  bool matches(const Request& r) const;
  // "GET POST" or "*", and the path as "/assets/…" or "/icons/…*.svg".
  std::string methodText() const;
  std::string pathText() const;
  // "limit=65536 streams json", or empty for the defaults.
  std::string rulesText() const;
};

// Shorthands for a service's entries; methods are separated by spaces.
Route exact(std::string owner, std::string_view methods, std::string path, Serve serve);
Route prefix(std::string owner, std::string_view methods, std::string path, Serve serve);
Route with(Route r, PathRules rules);

class Table {
 public:
  void add(Route r);
  // Calls f on each entry that matches, best first, until f gives true (and
  // then gives true): the entries of the whole path in the order they were
  // added, then the prefixes, longer before shorter. open picks the entries
  // answered before the login check, or those after it.
  template <class F>
  bool each(const Request& r, bool open, F&& f) const {
    if (auto it = exact_.find(r.path); it != exact_.end())
      for (std::size_t i : it->second) {
        const Route& e = routes_[i];
        if (e.open == open && e.takes(r.method) && f(e)) return true;
      }
    for (std::size_t i : prefixes_) {
      const Route& e = routes_[i];
      if (e.open == open && e.matches(r) && f(e)) return true;
    }
    return false;
  }
  // The entry a request is asked of first, answered or not: the one whose
  // rules hold for it; none when no entry takes it.
  const Route* first(const Request& r) const;
  // Its body limit and whether it streams, by first; 1 MiB and no otherwise.
  std::size_t bodyLimit(const Request& r) const;
  bool streams(const Request& r) const;
  // In the order they were added.
  const std::vector<Route>& routes() const { return routes_; }
  // Every entry that claims a method and path an earlier entry of another
  // package claims already, as "METHOD PATH (owner, and owner before)". A
  // package may put its own entry for one method ahead of its entry for all.
  const std::vector<std::string>& clashes() const { return clashes_; }

 private:
  std::vector<Route> routes_;
  std::unordered_map<std::string, std::vector<std::size_t>> exact_;
  std::vector<std::size_t> prefixes_;  // longest first
  std::vector<std::string> clashes_;
};

}  // namespace kelm::httpd
