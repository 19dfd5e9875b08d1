#pragma once
// The web application the agent hands out: its pages with the page
// configuration written into them, the other files of the pages folder with
// their cache rules, and the command icons. Everything is read from disk on
// each request, so files rebuilt under a running agent are seen at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/httpd/routes.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/content.hpp"

namespace kelm::pages {

using httpd::Request;
using httpd::ResponseWriter;
using httpd::Routes;
using httpd::Table;

// The account the pages show while the machine is signed in.
struct PageAccount {
  std::string who;      // the e-mail, or the subject when there is none
  std::string picture;  // empty when the sign-in record gives none
};

// Ability of the documents service: the text that a note link of the vault
// page opens, or none when the note is not found.
using httpd::VaultNoteAbility;

struct PagesOptions {
  // The pages folder.
  std::string DistDir;
  std::string DefaultSession = "default";
  // The build id taken at start; stands in while terminal.html cannot be read.
  std::string Build;
  // The base page configuration: "build", "mux", "muxLabel", "persistent",
  // "actions", "control" and, with telemetry on, "telemetry".
  Json Config = Json::object();
  // An access token is configured, so signing a browser out applies.
  bool SignOut = false;
  // Read for every page; none while the machine is signed out.
  std::function<std::optional<PageAccount>()> Account;
  // The documents service; the vault page exists only with it.
  std::shared_ptr<Routes> Docs;
  // The router's session-name check (Proxy::session). Without one a name
  // must pass the multiplexer's session-name rule.
  std::function<std::pair<std::string, bool>(const std::string& name)> Session;
};

class Pages final : public Routes {
 public:
  explicit Pages(PagesOptions opts);
  // The files and icons before the login check (icons on the server's loop:
  // they are in memory), the pages, and every other file after it.
  void routes(Table& t) override;
  // "/assets/..." and "/icons/<id>.svg", answered whatever they find; the
  // pages; "/s/<session>" and any other file of the pages folder, false when
  // no file answers the path.
  void asset(ResponseWriter& w, Request& r);
  void iconFile(ResponseWriter& w, Request& r);
  void terminalPage(ResponseWriter& w, Request& r);
  void sessionsPage(ResponseWriter& w, Request& r);
  void vaultPage(ResponseWriter& w, Request& r);
  bool sessionPageFor(ResponseWriter& w, Request& r);
  bool file(ResponseWriter& w, Request& r);

  // Answers one page: the file with the page configuration and its own keys.
  void page(ResponseWriter& w, const std::string& file, const Json& own) const;
  // Serves a file of the pages folder; false, with nothing written, when the
  // path names no plain file inside it.
  bool staticFile(ResponseWriter& w, const Request& r, std::string_view path) const;
  // The build id of terminal.html as it is on disk now.
  std::string currentBuild() const;

 private:
  void icon(ResponseWriter& w, const Request& r) const;
  void vault(ResponseWriter& w, const Request& r) const;
  void sessionPage(ResponseWriter& w, const std::string& escaped) const;
  std::pair<std::string, bool> session(const std::string& name) const;

  PagesOptions opts_;
};

// The first 8 hex digits of the SHA-256 digest of bytes.
std::string BuildIDOf(std::string_view bytes);
// The build id of distDir/terminal.html now; startBuild when it cannot be read.
std::string currentBuild(const std::string& distDir, const std::string& startBuild);

// The content type of a file-name extension such as ".js" (any case); empty
// when the table does not know it.
std::string ContentTypeFor(std::string_view extension);
// Sniffing and answering with content (conditional and range requests) live
// with the HTTP server, which the upload service shares.
using httpd::serveContent;
using httpd::SniffContentType;

}  // namespace kelm::pages
