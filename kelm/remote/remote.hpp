#pragma once
// Reaching another machine's agent: the control plane opens a session (an
// address and a one-time key the other agent trades for its cookie), then
// every call goes to that agent directly. Sessions are kept in
// <home>/remote/<slug>.json for 11 hours; a failed open is remembered for
// 15 seconds in <slug>.fail.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/account/control.hpp"
#include "kelm/base/error.hpp"
#include "kelm/base/files.hpp"
#include "kelm/mux/ctx.hpp"
#include "kelm/remote/terminal.hpp"

namespace kelm::remote {

using Ctx = mux::Ctx;

const Error& ErrNotSignedInHere();  // "not signed in here: kelm login"
const Error& ErrNoMachine();        // "no machine of that name on this account (kelm machines)"
const Error& ErrNotOnline();        // "that machine is not online"

// 1 to 64 of a-z, 0-9 and "-".
bool validSlug(std::string_view slug);
// By slug, then by name or host name ignoring case.
Result<account::Machine> Resolve(std::string_view name, const std::vector<account::Machine>& machines);
// "<machine>/<pane>" with a pane id that starts with "%".
std::optional<std::pair<std::string, std::string>> SplitID(std::string_view id);

// The answer of one call: its status (0 for a transport failure) and the error.
struct Answer {
  long status = 0;
  std::optional<Error> error;
};

class Client {
 public:
  Client(account::Machine machine, std::string from) : Machine(std::move(machine)), from_(std::move(from)) {}
  account::Machine Machine;
  // One call of the other agent's API, reopening the session once when the
  // cookie is refused or the agent is gone. body receives the raw answer.
  Answer Do(const Ctx& ctx, const std::string& method, const std::string& path, const std::optional<Json>& request,
            std::string* body = nullptr);
  // The other agent's terminal stream on the session, started (ttyd's start
  // message sent), reopening the session once when it is refused.
  std::expected<std::unique_ptr<TerminalConn>, DialError> Terminal(const Ctx& ctx, const std::string& session,
                                                                  const std::string& clientID,
                                                                  const std::string& device, int columns, int rows);
  // The session in use: the other agent's scheme and host, and the cookie.
  std::pair<std::string, std::string> session() const;

 private:
  friend std::pair<std::shared_ptr<Client>, std::optional<Error>> Open(const Ctx&, const std::string&,
                                                                      const account::Machine&);
  Answer once(const Ctx& ctx, const std::string& method, const std::string& path, const std::optional<Json>& request,
              std::string* body);
  std::optional<Error> open(const Ctx& ctx);
  std::expected<std::unique_ptr<TerminalConn>, DialError> terminal(const Ctx& ctx, const std::string& session,
                                                                  const std::string& clientID,
                                                                  const std::string& device, int columns, int rows);
  Result<std::pair<std::string, std::string>> ask(const Ctx& ctx);
  std::string from_;
  mutable std::mutex mu_;
  std::string base_;
  std::string cookie_;
};

// A client for the machine: from the cached session, else opened through the
// control plane. The client comes back also with an error (without a session).
std::pair<std::shared_ptr<Client>, std::optional<Error>> Open(const Ctx& ctx, const std::string& from,
                                                             const account::Machine& machine);

// Calls another machine's agent by slug; each caller keeps its own clients.
struct CallResult {
  long status = 0;
  std::string body;
  std::optional<Error> error;
};
using Caller = std::function<CallResult(const Ctx&, const std::string& slug, const std::string& method,
                                        const std::string& path, const std::optional<Json>& request)>;
// selfSlug gives this machine's slug on the account (sent as X-Kelm-From);
// machines lists the account's machines (account::Machines by default).
Caller remoteCaller(std::function<std::string()> selfSlug,
                    std::function<std::vector<account::Machine>()> machines = {});
// The account's name of the machine with that slug, from a list kept 60 s.
std::string machineName(const std::string& slug);

// Whether an address is one the other agent may be reached at: https, or
// http on this machine's loopback (a test's second agent).
bool allowedAgentAddress(std::string_view url);

}  // namespace kelm::remote
