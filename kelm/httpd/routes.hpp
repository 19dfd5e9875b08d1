#pragma once
// What a service of the agent offers the router, and the answer helpers every
// service writes with. Services depend on this header, never on the agent, so
// the agent can link them without a cycle.

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/http.hpp"
#include "kelm/httpd/table.hpp"

namespace kelm::httpd {

// A service of the agent: its paths, each entry calling its handler.
class Routes {
 public:
  virtual ~Routes() = default;
  // The service alone, as the agent's table would answer it without the
  // login check: true when one of its entries answered. Only a stand-in in
  // a test answers otherwise.
  virtual bool ServeHTTP(ResponseWriter& w, Request& r);
  // Adds the service's paths to the agent's table; a service that adds none
  // is never asked.
  virtual void routes(Table&) {}
  // The keys the service adds to the agent's version answer, telling clients
  // what it can do. Asked once, at the first answer: they stay as they are
  // while the agent runs.
  virtual void versionLevels(nlohmann::json&) const {}

 private:
  std::once_flag own_once_;
  Table own_;
};

// Abilities a service may offer beside Routes, found with dynamic_cast.
class ServesAbility {
 public:
  virtual ~ServesAbility() = default;
  virtual bool Serves() const = 0;
};
class InfoAbility {
 public:
  virtual ~InfoAbility() = default;
  virtual Json Info() const = 0;
};
// The same record as InfoAbility, for answers given on the server's loop:
// none when it cannot be had now without blocking.
class InfoNowAbility {
 public:
  virtual ~InfoNowAbility() = default;
  virtual std::optional<Json> InfoNow() const = 0;
};
// A service that can resume what it lists (the history service, given tmux).
class ResumableAbility {
 public:
  virtual ~ResumableAbility() = default;
  virtual bool Resumable() const = 0;
};
class LevelAbility {
 public:
  virtual ~LevelAbility() = default;
  virtual int Level() const = 0;
};
// The documents service's vault: a read token that opens vault files to a
// plain link, whether the store is in a vault yet, and where a note lies
// inside a scope (for the vault page's link to it).
class VaultNoteAbility {
 public:
  virtual ~VaultNoteAbility() = default;
  virtual std::optional<std::string> VaultNote(const std::string& scope, const std::string& note) = 0;
};

// Compact JSON with "<", ">" and "&" escaped; content type JSON, then the
// status. Header pairs are set first, in order.
void writeJSON(ResponseWriter& w, int status, const Json& v,
               std::vector<std::pair<std::string, std::string>> headers = {});
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v,
               std::vector<std::pair<std::string, std::string>> headers = {});
void text(ResponseWriter& w, int status, std::string_view message);
// The status an error of this kind answers with: 400, 403, 404, 410, 405,
// 409, 413, 415, 503, 501, 502, and 500 for any other.
int statusOf(ErrorKind kind);
// The kind of error an answer of this status tells of: the one statusOf
// gives it, Other for 500 and for a status no kind has.
ErrorKind kindOf(int status);
// The body an error answers with: its details when it has them, else
// {"error": its text} and its "reason" when it has one.
Json errorBody(const Error& e);
// errorBody, with the status of its kind.
void writeError(ResponseWriter& w, const Error& e, std::vector<std::pair<std::string, std::string>> headers = {});
// The answer of a result: 200 with its JSON, or its error as writeError
// writes it.
void writeResult(ResponseWriter& w, const Result<Json>& r, std::vector<std::pair<std::string, std::string>> headers = {});
// Compact JSON with "<", ">" and "&" written as \u escapes, so it can stand
// inside a page's script element too.
std::string markupSafeJSON(const nlohmann::json& v);
std::string markupSafeJSON(const Json& v);
// Whether a request that changes state comes from our own pages or a program.
bool sameOrigin(const Request& r);

}  // namespace kelm::httpd
