#pragma once
// Community plugins of the vault (the catalog, installing from a plugin's
// GitHub releases into .obsidian/plugins/<id>, removing) and the vault's own
// settings file .kelm/settings.json. Every download goes through the guarded
// fetch: public addresses only, redirects only to GitHub's hosts.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/docs/service.hpp"

namespace kelm::docs {

struct CatalogEntry {
  std::string id, name, author, description, repo;
  int64_t downloads = 0, updated = 0;
};
Json ToJSON(const CatalogEntry& e);

struct PluginManifest {
  std::string id, name, version, minAppVersion, description, author;
  bool isDesktopOnly = false;
};
Json ToJSON(const PluginManifest& m);
Result<PluginManifest> decodeManifest(std::string_view bytes);

// GitHub's web, raw-file and download hosts, and any host below the raw
// file host's domain; compared in lower case.
bool githubHost(std::string_view host);

// One GET of the plugin client: the bytes and the status, whatever it is.
struct Limited {
  std::string bytes;
  long status = 0;
};
Result<Limited> fetchLimited(const std::string& url, std::size_t limit, std::chrono::steady_clock::time_point deadline);

// Where a repository's releases can be downloaded from, best first, each
// ending in "/": full releases, then prereleases, then the latest release.
std::vector<std::string> releaseBases(const std::string& repo, std::chrono::steady_clock::time_point deadline);

// The vault's settings; a file that is missing, irregular, too large or
// undecodable reads as every setting off.
struct VaultSettings {
  bool showBriefs = false;
};
Json ToJSON(const VaultSettings& s);
VaultSettings vaultSettings(const std::string& vault);
Result<> saveVaultSettings(const std::string& vault, const VaultSettings& s);

class Plugins {
 public:
  static constexpr std::chrono::hours kCatalogLife{1};

  // vault: the vault root; the options are the service's, which outlive this.
  Plugins(std::string vault, const ServiceOptions& o);

  // The cached catalog, or the one fetched now when the cache is older than
  // an hour; one fetch at a time, later callers wait for it.
  Result<std::vector<CatalogEntry>> catalog(std::chrono::steady_clock::time_point deadline);
  // When the cached catalog was fetched, in Unix milliseconds (0: never).
  int64_t catalogAt();
  Result<PluginManifest> installPlugin(const std::string& id, const std::string& repo,
                                       std::chrono::steady_clock::time_point deadline);
  std::map<std::string, PluginManifest> installed();

  // /api/docs/vault/plugins: GET lists the catalog and what is installed,
  // POST installs, DELETE removes; another method is refused, after the
  // owner check every method meets.
  void listPlugins(httpd::ResponseWriter& w, const httpd::Request& r);
  void installFrom(httpd::ResponseWriter& w, const httpd::Request& r);
  void removePlugin(httpd::ResponseWriter& w, const httpd::Request& r);
  void refusePlugins(httpd::ResponseWriter& w, const httpd::Request& r);
  // /api/docs/vault/settings: GET reads, PUT and PATCH save; another method
  // is refused.
  void settings(httpd::ResponseWriter& w, const httpd::Request& r);
  void saveSettings(httpd::ResponseWriter& w, const httpd::Request& r);
  void refuseSettings(httpd::ResponseWriter& w, const httpd::Request& r);

  // The clock of the catalog's age; the system clock by default.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

 private:
  bool denied(httpd::ResponseWriter& w, const httpd::Request& r);
  // Refuses a request that is not the owner's from the agent's own page.
  bool notOwnersPage(httpd::ResponseWriter& w, const httpd::Request& r);

  std::string vault_;
  const ServiceOptions& o_;
  struct CatalogCache {
    std::timed_mutex mu;
    std::chrono::system_clock::time_point at{};
    std::vector<CatalogEntry> entries;
    bool held = false;
  } cache_;
};

}  // namespace kelm::docs
