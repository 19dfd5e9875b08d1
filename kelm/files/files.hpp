#pragma once
// Reading a file that a pane is working on: named relative to the pane's
// folder, kept inside what that pane can reasonably show, never a secret the
// user has not allowed, capped at 1 MiB. The same service answers the git
// status and diff of the pane's checkout.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/gitview/gitview.hpp"
#include "kelm/httpd/lane.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::files {

using Deadline = std::chrono::steady_clock::time_point;

// The file errors; callers test them with is(), never by text.
const Error& ErrBadPath();
const Error& ErrNotRegular();
const Error& ErrOutside();
const Error& ErrSecret();
const Error& ErrNoFile();
const Error& ErrNoPane();
const Error& ErrTooLarge();

struct ServiceOptions {
  // The pane's current folder; absent when the multiplexer has no such lookup.
  std::function<std::optional<std::string>(Deadline, const std::string& pane)> PaneCwd;
  gitview::Git Git;
  std::string Home;  // the user's home folder, for "~"; "" when unknown
  std::function<bool()> AllowSecrets;
  std::string Briefs;  // the orchestration folder
  // The kelm home: never handed out, whatever the settings say.
  std::string KelmHome;
};

// files.json: {"allowSecrets": bool}; false when missing or malformed.
bool ReadSettings(const std::string& path);

// Whether a path names a file that may hold a secret, by its names alone.
bool Secret(std::string_view path);
// Whether a resolved path lies in the kelm home or is one of the known
// credential files of the user's tools: never read, whatever the settings.
bool Private(const std::string& resolved, const std::string& home, const std::string& kelmHome);

struct Result {
  std::string path, root, rel, name;
  int64_t size = 0, modified = 0;
  std::string kind, encoding, language, content;
  int64_t lines = 0;
  bool truncated = false;
  std::string mime, data;
};
Json ToJSON(const Result& r);

struct Resolved {
  std::string file, root;
};
kelm::Result<Resolved> Resolve(const std::string& paneDir, const std::string& top, std::string_view path,
                               bool allowSecrets, const std::string& home, const std::string& briefs,
                               const std::string& kelmHome = "");
kelm::Result<Result> Read(const std::string& file, const std::string& root);

// Opens rel (no "..", no links anywhere along it) below the folder root for
// reading, and checks that what was opened lies inside root.
kelm::Result<int> OpenBeneath(const std::string& root, const std::string& rel);

// The text of an untracked file for a diff, or why it is hidden.
std::pair<std::string, std::string> untracked(const std::string& top, const std::string& rel, bool allowSecrets);

class Service final : public httpd::Routes, public httpd::ServesAbility {
 public:
  explicit Service(ServiceOptions o);
  void routes(httpd::Table& t) override;
  bool Serves() const override { return bool(o_.PaneCwd); }
  // The same read as /api/files/read, for another service.
  kelm::Result<Result> ReadFor(Deadline deadline, const std::string& pane, const std::string& path) const;

 private:
  bool allowSecrets() const { return o_.AllowSecrets && o_.AllowSecrets(); }
  // GET /api/files/read, /api/git/status and /api/git/diff, each of a pane.
  void readFile(httpd::ResponseWriter& w, httpd::Request& r);
  void gitStatusOf(httpd::ResponseWriter& w, httpd::Request& r);
  void gitDiffOf(httpd::ResponseWriter& w, httpd::Request& r);
  // Whether the request names a pane this multiplexer has; if not, answered.
  bool paneAsked(httpd::ResponseWriter& w, const httpd::Request& r) const;
  // A git view of the pane's folder, on the git lane.
  using GitView = std::function<void(httpd::ResponseWriter&, httpd::Request&, Deadline, const std::string& cwd,
                                     const std::string& top)>;
  void onGit(httpd::ResponseWriter& w, httpd::Request& r, GitView view);
  void gitStatus(httpd::ResponseWriter& w, Deadline d, const std::string& cwd, const std::string& top) const;
  void gitDiff(httpd::ResponseWriter& w, httpd::Request& r, Deadline d, const std::string& cwd,
               const std::string& top) const;
  ServiceOptions o_;
  // The git views, beside the server's workers: a checkout whose filter or
  // hook is slow holds these and nothing else.
  mutable httpd::Lane git_{"git", 3};
};

}  // namespace kelm::files
