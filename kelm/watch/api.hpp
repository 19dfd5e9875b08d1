#pragma once
// The watch engine's paths of the agent's API: the agents snapshot and its
// stream, the hook intake, the coordinator graph and answers to prompts,
// each over the engine's public face.

#include <string>

#include "kelm/httpd/table.hpp"

namespace kelm::watch {

class Watcher;
class GateTable;

class WatchAPI {
 public:
  explicit WatchAPI(Watcher& w) : w_(w) {}
  // In the order the agent's listing shows them, the gates' among them.
  void routes(httpd::Table& t, GateTable& gates);

  // GET /api/agents and /api/agents/stream, POST /api/hook, GET /api/graph,
  // POST /api/prompts/<id>/answer (false for a path that names no prompt).
  void serveAgents(httpd::ResponseWriter& w, httpd::Request& r);
  void serveStream(httpd::ResponseWriter& w, httpd::Request& r);
  void serveHook(httpd::ResponseWriter& w, httpd::Request& r);
  void serveGraph(httpd::ResponseWriter& w, httpd::Request& r);
  bool serveAnswer(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  void answerTo(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id);
  Watcher& w_;
};

}  // namespace kelm::watch
