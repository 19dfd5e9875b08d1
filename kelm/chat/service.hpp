#pragma once
// The chat service: reads the conversation of the coding agent in a tmux
// pane, follows it live, and types into the pane as if at its keyboard. Its
// HTTP paths are "/api/chat", "/api/chat/block", "/api/chat/stream",
// "/api/chat/send", "/api/chat/stop" and "/api/chat/notice"; orchestration
// uses the same typing and reading in-process through Deliver, DeliverOver,
// LastTurn and LastAsked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/chat/locate.hpp"
#include "kelm/chat/records.hpp"
#include "kelm/chat/turnend.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/mux/runner.hpp"

namespace kelm::chat {

// What the watch engine knows of a pane's conversation: its source, and the
// other pane that now runs the same session (empty when none).
struct PaneSource {
  chat::Source Source;
  std::string MovedTo;
};

// The service's wiring; every function may be absent.
struct Options {
  std::function<std::string(const std::string& pane)> NotRecordingCause;
  // None when the pane runs no known agent.
  std::function<std::optional<PaneSource>(const std::string& pane)> Source;
  // Refuses a request with 403 "read-only" when it says no.
  std::function<bool(const httpd::Request&)> IsOwner;
  // Without it the service cannot type into panes.
  std::shared_ptr<const mux::Runner> Tmux;
  std::function<bool(const std::string& pane)> Pending;
  std::function<Clock::time_point(const std::string& pane)> Submitted;
  std::function<bool(const std::string& pane)> Working;
};

// What a pane (and perhaps one of its subagents) maps to at one moment.
struct resolved {
  std::string agent, session, path, unavailable, movedTo;
  Clock::time_point submitted{}, stopped{};
  std::string key() const;
};

// The answer of GET /api/chat and the data of the stream's "snapshot".
struct Snapshot {
  std::string pane, agent, sessionId, subagent, unavailable, movedTo;
  std::vector<Message> messages;
  bool hasMore = false;
  int64_t before = 0;
  std::optional<Turn> turn;
  int64_t since = 0;
  std::string cause;
};
Json toJson(const Snapshot& s);

// One tmux key command of the typing: the arguments after "send-keys -t
// pane", and how long to wait after it.
struct step {
  std::vector<std::string> args;
  std::chrono::milliseconds pause{0};
  bool operator==(const step&) const = default;
};

// Carriage returns made line feeds, tabs four spaces, other control
// characters dropped, line feeds trimmed from both ends.
std::string cleanMessage(std::string_view text);
std::vector<step> typingSteps(std::string_view agent, std::string_view text);
// a with all white space removed is not empty and equals b so.
bool SameText(std::string_view a, std::string_view b);
// One sentence for a refused or failed send: from the answer a client read,
// or from the error the send path returned.
std::string RefusalWords(int status, const Json& answer);
std::string RefusalWords(const Error& e);
// How a list of messages (oldest first) ended its last turn.
TurnEnd lastTurn(const std::vector<Message>& messages);

// Whether a transcript has not been written since the last prompt: its
// modification time when so.
std::optional<Clock::time_point> notRecording(const std::string& path, Clock::time_point submitted,
                                              Clock::time_point stopped, Clock::time_point now);
// The message with the id in the transcript at path.
std::optional<Message> findMessage(const std::string& path, std::string_view agent, std::string_view id);
// A tmux pane id such as %12, perhaps after a name of up to 64 characters and a colon.
bool validPane(const std::string& pane);
// The chat answers: no-store JSON with "<", ">" and "&" as they are.
void writeJSON(httpd::ResponseWriter& w, int status, const Json& v);
// 200 with the result, or its error's body with the status of its kind.
void writeResult(httpd::ResponseWriter& w, const Result<Json>& r);

class hub;

class Service final : public httpd::Routes, public httpd::LevelAbility, public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(Options o);
  ~Service() override;

  void routes(httpd::Table& t) override;
  // 2 when the service can type into panes, else 1.
  int Level() const override;

  // The send path in-process: the answer, or the error whose kind and body
  // the route would answer with.
  Result<Json> Deliver(const mux::Ctx& ctx, const std::string& pane, const std::string& text);
  // The same, allowed to type over a box that holds over.
  Result<Json> DeliverOver(const mux::Ctx& ctx, const std::string& pane, const std::string& text,
                                   const std::string& over);
  TurnEnd LastTurn(const std::string& pane);
  // The first line of the person's newest prompt, at most 80 characters.
  std::string LastAsked(const std::string& pane);

  resolved resolve(const std::string& pane) const;
  resolved resolveRef(const std::string& pane, const std::string& subagent) const;
  Result<Snapshot> window(const std::string& pane, const std::string& subagent, int64_t end, int64_t before,
                          int64_t tail, const resolved& res, Snapshot* partial = nullptr) const;

  // Open hubs now (for tests).
  std::size_t hubCount();

 private:
  // GET /api/chat/notice, /api/chat, /api/chat/block, /api/chat/stream;
  // POST /api/chat/send and /api/chat/stop.
  void notice(httpd::ResponseWriter& w, httpd::Request& r);
  void transcript(httpd::ResponseWriter& w, httpd::Request& r);
  void blockOf(httpd::ResponseWriter& w, httpd::Request& r);
  void stream(httpd::ResponseWriter& w, httpd::Request& r);
  bool typeSend(httpd::ResponseWriter& w, httpd::Request& r);
  bool typeStop(httpd::ResponseWriter& w, httpd::Request& r);
  // The pane, subagent and tail a request asks for, or none when answered.
  struct Asked {
    std::string pane, sub;
    int64_t tail = 0;
  };
  std::optional<Asked> asked(httpd::ResponseWriter& w, const httpd::Request& r, bool typing) const;
  friend class hub;
  explicit Service(Options o) : o_(std::move(o)) {}

  Result<Json> send(const mux::Ctx& ctx, const std::string& pane, std::string_view body, const std::string& replace);
  Result<Json> stop(const std::string& pane);
  Json confirm(const mux::Ctx& ctx, const std::string& pane, const std::string& agent,
               const std::optional<std::pair<std::string, int64_t>>& mark, Clock::time_point t0);
  bool leaveCopyMode(const mux::Ctx& ctx, const std::string& pane);
  Result<Json> deliver(const mux::Ctx& ctx, const std::string& pane, const std::string& text,
                       const std::string& over);
  void snapshot(httpd::ResponseWriter& w, const std::string& pane, const std::string& subagent, int64_t tail,
                int64_t before);
  void block(httpd::ResponseWriter& w, const std::string& pane, const std::string& subagent, const std::string& id,
             const httpd::Request& r);
  void listen(httpd::ResponseWriter& w, const httpd::Request& r, const std::string& pane, const std::string& sub,
              int64_t tail);
  bool lockPane(const std::string& pane);
  void unlockPane(const std::string& pane);

  Options o_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<hub>> hubs_;
  std::set<std::string> writing_;
};

}  // namespace kelm::chat
