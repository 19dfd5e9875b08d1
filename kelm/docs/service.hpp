#pragma once
// The documents service: the store over the agent's loopback HTTP API under
// /api/docs, and the outbox that takes in what `kelm doc` left while no agent
// answered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "kelm/base/files.hpp"
#include "kelm/docs/store.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::docs {

// Where a pane is, as the agent finds it.
struct Where {
  std::string Session, WindowName;
  int64_t Window = 0, Pane = 0;
  std::string Agent, AgentSession, AgentCwd;
};

// A file of a pane's folder, read for a document.
struct File {
  std::string Content, Origin, Name;
};
// The file, or (status not 0) the answer to give instead.
struct FileRead {
  File file;
  int status = 0;
  Json error;
};

struct ServiceOptions {
  std::shared_ptr<docs::Store> Store;
  std::string Outbox;  // empty: no outbox
  // Where a pane is; absent: no pane is ever located.
  std::function<std::optional<Where>(const std::string& pane)> Locate;
  // Told of every newly made document, after the store returned.
  std::function<void(const Meta&)> Added;
  // Whether a request may change documents; absent: every request may.
  std::function<bool(const httpd::Request&)> CanWrite;
  // Whether the request is the machine owner's; absent: every request is.
  std::function<bool(const httpd::Request&)> IsOwner;
  std::function<std::string()> Name;  // this machine's name
  // The service's log, one message a line; absent: standard error.
  std::function<void(const std::string& line)> Logf;
  // Reads a file of a pane's folder; absent: such requests are refused.
  std::function<FileRead(const std::string& pane, const std::string& path)> ReadFile;
};

// A store error as the pages are told it: its kind (which gives the status)
// and the pages' wording where they have one; an error the store does not
// name is of no kind (500) with its own text.
Error storeAnswer(const Error& e);
// The text when it is 1 to 32 of a-z, 0-9 and "-"; else empty.
std::string cleanWord(std::string_view s);

class VaultAPI;

class Service final : public httpd::Routes, public httpd::VaultNoteAbility {
 public:
  explicit Service(ServiceOptions o);
  ~Service() override;
  void routes(httpd::Table& t) override;
  // Whether the store is in a vault is settled when it opens: kelm doc
  // migrate refuses while an agent runs.
  void versionLevels(nlohmann::json& v) const override { v["docs"] = 5, v["vault"] = 1, v["vaultReady"] = VaultReady(); }

  // The vault below /api/docs/vault (vaultapi.hpp).
  bool ReadTokenOK(const std::string& token);
  bool VaultReady() const;
  std::optional<std::string> VaultNote(const std::string& scope, const std::string& note) override;
  VaultAPI& vault() { return *vault_; }

  // The one way a document is made: the pane checked and located, Added told.
  Result<Store::Added> add(bool dedupe, NewDoc d);

  // Takes the outbox in at once and then every period, until stop.
  void RunOutbox(std::stop_token stop, std::chrono::milliseconds period);
  // One pass over the outbox; the number of documents taken.
  int TakeOutbox();

  const ServiceOptions& options() const { return o_; }

 private:
  // Moves name and its sidecar from the open outbox into rejected.
  void reject(int box, const std::string& name, const std::string& reason);
  // Logs line once while said holds; said is cleared when all is well again.
  void sayOnce(std::atomic<bool>& said, const std::string& line);
  // GET and POST /api/docs; GET, PUT, PATCH and DELETE /api/docs/<id>,
  // GET /api/docs/<id>/links.
  void list(httpd::ResponseWriter& w, httpd::Request& r);
  void create(httpd::ResponseWriter& w, httpd::Request& r);
  void document(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id);
  void update(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id);
  void move(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id);
  void remove(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id);
  void links(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id);
  // GET /api/docs/resolve; GET, POST and DELETE /api/docs/folders, POST
  // /api/docs/folders/move.
  void resolve(httpd::ResponseWriter& w, httpd::Request& r);
  void folders(httpd::ResponseWriter& w, httpd::Request& r);
  void makeFolder(httpd::ResponseWriter& w, httpd::Request& r);
  void moveFolder(httpd::ResponseWriter& w, httpd::Request& r);
  void removeFolder(httpd::ResponseWriter& w, httpd::Request& r);
  static std::string folderField(const httpd::Request& r, const char* key);
  bool denied(httpd::ResponseWriter& w, const httpd::Request& r);
  void logf(const std::string& line);

  ServiceOptions o_;
  std::unique_ptr<VaultAPI> vault_;
  // An outbox or rejected folder that is a link, said once.
  std::atomic<bool> outboxLinked_{false}, rejectedLinked_{false}, outboxUnlocked_{false};
};

}  // namespace kelm::docs
