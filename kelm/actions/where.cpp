#include "kelm/actions/where.hpp"

#include <re2/re2.h>

#include "kelm/base/format.hpp"

namespace kelm::actions {

std::string Repo::Arg() const { return Host == kGitHubHost ? Slug() : Host + "/" + Slug(); }

Json to_json(const Repo& r) { return Json{{"host", r.Host}, {"owner", r.Owner}, {"name", r.Name}}; }

Json to_json(const Where& w) {
  Json j = Json::object();
  j["state"] = w.State;
  if (!w.Root.empty()) j["root"] = w.Root;
  if (!w.Branch.empty()) j["branch"] = w.Branch;
  if (w.repo) j["repo"] = to_json(*w.repo);
  if (!w.Detail.empty()) j["detail"] = w.Detail;
  return j;
}

bool PlainName(std::string_view s) {
  static const RE2 re("^[A-Za-z0-9_.-]+$");
  return s != "." && s != ".." && RE2::FullMatch(s, re);
}

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "scheme://authority/path": the scheme, the host without user or port, and
// the path; none when the address is not written that way.
struct UrlParts {
  std::string scheme, host, path;
};
std::optional<UrlParts> splitUrl(std::string_view a) {
  static const RE2 re("^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)([^?#]*)");
  std::string scheme, authority, path;
  if (!RE2::PartialMatch(a, re, &scheme, &authority, &path)) return std::nullopt;
  std::string_view host = authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return UrlParts{to_lower(scheme), std::string(host), path};
}

}  // namespace

std::optional<ParsedRemote> ParseRemote(std::string_view address) {
  std::string_view a = trim(address);
  std::string host, path;
  if (auto u = splitUrl(a)) {
    // A scheme without a host (file:///srv/repo) names a local folder, not a
    // repository on a host.
    if (u->host.empty()) return std::nullopt;
    if (u->scheme != "git" && u->scheme != "ssh" && u->scheme != "http" && u->scheme != "https") return std::nullopt;
    host = u->host;
    path = u->path;
  } else {
    static const RE2 shortForm("^(?:[^@/]+@)?([^:/]+):(.+)$");
    if (!RE2::FullMatch(a, shortForm, &host, &path)) return std::nullopt;
    if (host.find('\\') != std::string::npos || host.size() < 2) return std::nullopt;
  }
  host = to_lower(host);
  if (host == "ssh." + std::string(kGitHubHost)) host = std::string(kGitHubHost);
  std::string_view p = trimSlashes(path);
  if (p.ends_with(".git")) p.remove_suffix(4);
  p = trimSlashes(p);
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = p.substr(0, slash), name = p.substr(slash + 1);
  if (owner.empty() || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  if (!PlainName(owner) || !PlainName(name)) return std::nullopt;
  return ParsedRemote{host, std::string(owner), std::string(name)};
}

bool sameRepo(const Repo& a, const Repo& b) {
  return to_lower(a.Host) == to_lower(b.Host) && to_lower(a.Owner) == to_lower(b.Owner) &&
         to_lower(a.Name) == to_lower(b.Name);
}

std::vector<Remote> others(const std::vector<Remote>& remotes, const Repo& chosen) {
  std::vector<Remote> kept;
  for (const auto& r : remotes) {
    if (kept.size() == 2) break;
    if (sameRepo(r.repo, chosen)) continue;
    bool seen = false;
    for (const auto& k : kept) seen = seen || sameRepo(r.repo, k.repo);
    if (!seen) kept.push_back(r);
  }
  return kept;
}

}  // namespace kelm::actions
