#pragma once
// The notes vault over the agent's HTTP API, every path below
// /api/docs/vault: information, snapshot, folder listings, stat, file
// contents, folder and file operations, and the change stream. Each change
// keeps the document store in step, since the vault is the store's folder.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelm/docs/service.hpp"
#include "kelm/docs/vaultnet.hpp"

namespace kelm::docs {

// The largest vault file the API reads or writes (a note of a document keeps
// the store's 1 MiB).
constexpr std::size_t kMaxVaultFile = 20971520;

class Plugins;
class FileLocks;

class VaultAPI {
 public:
  // The options are the service's, which outlives this.
  explicit VaultAPI(const ServiceOptions& o);
  ~VaultAPI();

  // /api/docs/vault and every path below it, each in the request's scope;
  // rules are the documents' paths' own.
  void routes(httpd::Table& t, httpd::PathRules rules);
  // Where the note lies inside the scope, for the vault page's link.
  std::optional<std::string> VaultNote(const std::string& scope, const std::string& note);
  bool ReadTokenOK(const std::string& token) { return net_->ReadTokenOK(token); }
  VaultNet& net() { return *net_; }
  Plugins& plugins() { return *plugins_; }

 private:
  void info(httpd::ResponseWriter& w, const Scope& s);
  void snapshot(httpd::ResponseWriter& w, const httpd::Request& r, const Scope& s);
  void listDir(httpd::ResponseWriter& w, const httpd::Request& r, const Scope& s);
  void stat(httpd::ResponseWriter& w, const httpd::Request& r, const Scope& s);
  // A path's work in the request's scope of the vault: false when the
  // vault or the scope is not there, which is answered.
  using VaultFn = std::function<void(httpd::ResponseWriter&, httpd::Request&, const Scope&)>;
  bool inScope(httpd::ResponseWriter& w, httpd::Request& r, const VaultFn& work);
  // The same for the file the path below /api/docs/vault/file/ names.
  using FileFn = std::function<void(VaultAPI&, httpd::ResponseWriter&, const httpd::Request&, const VaultPath&,
                                    const std::string& path)>;
  VaultFn onFile(FileFn work);
  VaultFn onFile(void (VaultAPI::*f)(httpd::ResponseWriter&, const httpd::Request&, const VaultPath&,
                                     const std::string&));
  VaultFn onFile(void (VaultAPI::*f)(httpd::ResponseWriter&, const httpd::Request&, const VaultPath&));
  void read(httpd::ResponseWriter& w, const httpd::Request& r, const VaultPath& at);
  void write(httpd::ResponseWriter& w, const httpd::Request& r, const VaultPath& at, const std::string& path);
  void remove(httpd::ResponseWriter& w, const httpd::Request& r, const VaultPath& at);
  void operation(httpd::ResponseWriter& w, const httpd::Request& r, const Scope& s, const std::string& op);
  bool denied(httpd::ResponseWriter& w, const httpd::Request& r);
  bool notOwner(httpd::ResponseWriter& w, const httpd::Request& r, const std::string& vaultPath);
  const std::string& vault() const { return o_.Store->dir(); }

  const ServiceOptions& o_;
  std::unique_ptr<VaultNet> net_;
  std::unique_ptr<Plugins> plugins_;
  std::unique_ptr<FileLocks> fileLocks_;
};

}  // namespace kelm::docs
