#pragma once
// Which GitHub repository a folder stands for: repositories, git remotes
// that point at one, and the located checkout every CI call starts from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/actions/workflows.hpp"
#include "kelm/base/files.hpp"

namespace kelm::actions {

// GitHub's own host.
inline constexpr std::string_view kGitHubHost = "github.com";

struct Repo {
  std::string Host;  // lower case
  std::string Owner;
  std::string Name;
  std::string Slug() const { return Owner + "/" + Name; }
  // The form gh takes after -R: the slug on GitHub's own host, else host/slug.
  std::string Arg() const;
  std::string URL() const { return "https://" + Host + "/" + Slug(); }
};
Json to_json(const Repo& r);

// A git remote that points at a GitHub repository.
struct Remote {
  std::string Name;
  Repo repo;
};

// Where a folder stands for CI.
struct Where {
  std::string State;  // "ok", "not-git", "not-github", "no-gh", "no-auth"
  std::string Root;
  std::string Branch;  // empty on a detached head
  std::optional<Repo> repo;
  std::string Detail;  // for "no-auth": what gh said about the sign-in
  std::string gh;      // the gh program found
  std::vector<Remote> others;  // up to two remotes naming other repositories
  // Set only for an upstream repository of a checkout: the git remote that
  // names it, the root of the checkout that has that remote, and the
  // upstream's workflows as GitHub lists them.
  std::string remote;
  std::string upstreamOf;
  std::vector<Workflow> wfs;
};
// The record with its empty fields left out.
Json to_json(const Where& w);

struct ParsedRemote {
  std::string host, owner, name;
};
// A git remote address (URL or scp-like short form) that names one GitHub-like
// repository; none for anything else. Owner and name must be plain names, as
// they become parts of API paths.
std::optional<ParsedRemote> ParseRemote(std::string_view address);
// Whether a text may stand as an owner or a repository name in an API path.
bool PlainName(std::string_view s);

// The same repository: host, owner and name equal with case ignored.
bool sameRepo(const Repo& a, const Repo& b);
// The remotes, in order, that name repositories other than the chosen one
// and than each other; at most two.
std::vector<Remote> others(const std::vector<Remote>& remotes, const Repo& chosen);

}  // namespace kelm::actions
