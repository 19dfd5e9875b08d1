#pragma once
// Decision gates: a question an agent puts to its person with `kelm gate
// ask`, shown as its pane's prompt until answered or taken back, the answer
// told to the agent, the settled gate filed as a document. Kept in the gates
// file so open gates come back to their panes after a restart.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/httpd/routes.hpp"

namespace kelm::watch {

struct paneState;

// One gate, as stored, listed and shown by the pane view.
struct GateRef {
  std::string id, pane, title, question, status;
  bool allowText = false;
  int64_t createdAt = 0;
  std::vector<std::string> options;
  int64_t seq = 0;
  bool noOptions = false;  // the request gave none: options is null in JSON
  std::string answer;
  std::optional<int> choice;
  int64_t answeredAt = 0;
  std::string told;
  std::string session;
  std::optional<int> window;
  std::string windowName;
  std::optional<int> paneIndex;
  std::string agent, cancelReason, recorded, recordError;
};
void to_json(Json& j, const GateRef& g);
std::optional<GateRef> gateFromJSON(const Json& j);
// The settled gate as a Markdown document: its file name and text, times in
// the zone given as its offset from UTC in seconds at each moment.
std::pair<std::string, std::string> Note(const GateRef& g, const std::function<int(int64_t unixMs)>& offset);
std::pair<std::string, std::string> Note(const GateRef& g);  // in the machine's local zone
std::string where(const GateRef& g);

// What the gates need of the pane table. Every call is made with the pane
// table's lock held.
class GatePanes {
 public:
  virtual ~GatePanes() = default;
  virtual paneState* find(const std::string& pane) = 0;
  // The Sink hears that the pane's prompt with this id went, or that the
  // pane's view shows a new one.
  virtual void cleared(paneState& ps, const std::string& id, const std::string& reason) = 0;
  virtual void opened(paneState& ps) = 0;
  virtual void publish(paneState& ps) = 0;
  virtual int64_t ms() const = 0;
};

// The gate table: by id, saved after every change, pruned near 200. It
// shares the pane table's lock (given), so a gate and its pane change
// together; telling the agent and filing the document run without it.
class GateTable {
 public:
  struct Wiring {
    std::string file;  // empty: in memory only
    std::function<std::string(const Json& gate)> answered;
    std::function<Result<std::string>(const Json& gate)> settled;
    std::function<void(const std::string& line)> logf;
  };
  GateTable(std::mutex& lock, GatePanes& panes, Wiring w);

  // Reads the gates file; at construction, before anything else runs.
  void load();
  Result<GateRef> open(const std::string& pane, const std::string& title, const std::string& question,
                       bool allowText, const std::optional<std::vector<std::string>>& options);
  Result<Json> answer(const std::string& id, std::optional<int> choice, std::optional<std::string> text);
  Result<Json> cancel(const std::string& id);
  // Newest first; only the pane's when one is given.
  std::vector<GateRef> list(const std::string& pane = "");
  bool has(const std::string& id);
  // Who tells the agent its answer from now on.
  void tellWith(std::function<std::string(const Json& gate)> tell);
  // Files every settled gate not yet filed; the ids whose filing failed.
  std::map<std::string, std::string> record();
  // GET and POST /api/gates, GET /api/gates/<id>, POST /api/gates/<id>/cancel.
  void routes(httpd::Table& t);
  void serveList(httpd::ResponseWriter& w, httpd::Request& r);
  void serveOpen(httpd::ResponseWriter& w, httpd::Request& r);
  bool serveGate(httpd::ResponseWriter& w, httpd::Request& r);
  bool serveCancel(httpd::ResponseWriter& w, httpd::Request& r);

  // With the pane table's lock held: a newly seen pane takes its open gate,
  // when the pane is where the gate was asked and its program is older.
  void attach(paneState& ps);

 private:
  void save();  // with the lock held
  // A settled gate leaves its pane, which shows its own state again.
  void leave(const std::shared_ptr<GateRef>& g, const std::string& reason);

  std::mutex& mu_;
  GatePanes& panes_;
  Wiring w_;
  std::mutex recording_;  // one filing run at a time; taken before mu_
  std::map<std::string, std::shared_ptr<GateRef>> gates_;
  int64_t seq_ = 0;
};

}  // namespace kelm::watch
