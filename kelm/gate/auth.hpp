#pragma once
// The gate in front of the agent's services. A request proves the shared
// token (header, login form, or a "?k=" link), a login cookie the agent
// signed, or a one-shot key the control plane minted; with a Cloudflare
// Access team and audience, an Access assertion is required as well.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelm/httpd/routes.hpp"

namespace kelm::gate {

using httpd::Request;
using httpd::ResponseWriter;
using Clock = std::chrono::system_clock;

// The authentication gate in front of every service.
class Gate {
 public:
  virtual ~Gate() = default;
  // Answers the request itself (a refusal, a login) and gives true, or lets it pass.
  virtual bool Handle(ResponseWriter& w, Request& r, const std::string& ip) = 0;
  // Access control is on.
  virtual bool Enabled() const = 0;
  // The request carries the shared token in x-varlith-token.
  virtual bool ByToken(const Request& r) const = 0;
  // Handle may wait on another host (a key set to fetch), so it must not run
  // on the server's loop.
  virtual bool Blocks() const { return false; }
};

struct AuthConfig {
  std::string Token;       // the shared token; empty: none
  std::string AccessTeam;  // Access counts only with both team and audience
  std::string AccessAud;
  // Where the Access team's keys are published; empty: the team's own
  // address under the Access domain. Tests point it at a loopback server.
  std::string AccessCerts;
  // The machine's signed-in subject, empty when signed out; by default read
  // from auth.json in the kelm home.
  std::function<std::string()> Subject;
  // The account's identity service address (used only when VARLITH_ISSUER is
  // unset and the machine is signed in); by default empty, which refuses
  // every control-plane token.
  std::function<std::string()> Issuer;
  std::function<Clock::time_point()> Now;  // by default the system clock
};

// One key of a published JSON Web Key Set.
struct jwk {
  std::string kty, alg, n, e;
};

// The keys published at one address, refetched at most once an hour. One
// fetch per address is in flight at a time, shared by everyone who asks
// meanwhile, so a slow key server costs one outside call, not one per request.
class keySet {
 public:
  keySet();
  // The keys at the address; empty when they cannot be fetched within wait
  // (and the cache is then left as it was).
  std::vector<jwk> get(const std::string& address, Clock::time_point now,
                       std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Calls done with the keys: at once when fresh ones are at hand, else when
  // the fetch in flight ends, on the thread that fetched; empty when they
  // could not be fetched.
  void fetch(const std::string& address, Clock::time_point now, std::function<void(std::vector<jwk>)> done);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The gate, and the one-shot keys it mints for the control plane, whose
// path it offers (answered before the login check: it checks its caller).
class Auth final : public Gate, public httpd::Routes, public std::enable_shared_from_this<Auth> {
 public:
  explicit Auth(AuthConfig cfg);

  // POST /api/mint.
  void routes(httpd::Table& t) override;

  // Logout, then Login, then Check.
  bool Handle(ResponseWriter& w, Request& r, const std::string& ip) override;
  bool Enabled() const override { return enabled_; }
  bool ByToken(const Request& r) const override;
  // With an Access team, a request's assertion is checked against keys that
  // may have to be fetched first.
  bool Blocks() const override { return !cfg.AccessTeam.empty() && !cfg.AccessAud.empty(); }

  // True when it answered the request (refused or redirected it).
  bool Check(ResponseWriter& w, Request& r, const std::string& ip);
  // POST /login and POST /logout; only with a token.
  bool Login(ResponseWriter& w, Request& r, const std::string& ip);
  bool Logout(ResponseWriter& w, Request& r);

  // A new one-shot key, valid for the lifetime and at most once; empty when
  // the random source fails.
  std::string Mint(std::chrono::seconds lifetime);
  // POST /api/mint: the control plane asks for a one-shot key for the owner.
  void ServeMint(ResponseWriter& w, Request& r);
  // The authorization header carries a token the identity service signed
  // for the control plane.
  bool IsControlPlane(const std::string& authorization);

  // The login cookie's signature of a text (base64url, 43 characters).
  std::string sign(std::string_view text) const;
  bool verifyAccess(const std::string& assertion);

 private:
  struct strike_t {
    int count = 0;
    Clock::time_point until{};
  };

  bool consume(const std::string& key);
  void sweep(Clock::time_point now);  // caller holds mu
  bool throttle(ResponseWriter& w, const std::string& ip);
  void strike(const std::string& ip);
  void clear(const std::string& ip);
  std::string cookieFor(int seconds, const Request& r) const;
  bool hasValidCookie(const Request& r) const;
  void page(ResponseWriter& w, int status, const std::string& next, const std::string& message, bool isError) const;
  std::string issuer() const;
  // The authorization's token when all but its signature says the control
  // plane sent it, with the address of the keys that must have signed it.
  std::optional<std::pair<std::string, std::string>> controlToken(const std::string& authorization);
  // The mint answer once the token's signature was checked against keys.
  void mintWith(ResponseWriter& w, const std::string& token, const std::vector<jwk>& keys, const std::string& body);
  Clock::time_point now() const { return now_(); }

  AuthConfig cfg;
  bool enabled_;
  unsigned char secret[32];
  std::mutex mu;
  std::map<std::string, strike_t> strikes;
  std::map<std::string, Clock::time_point> oneShot;
  keySet jwks;
  std::function<Clock::time_point()> now_;
};

std::shared_ptr<Auth> NewAuth(AuthConfig cfg);

// The login page's HTML escaping.
std::string esc(std::string_view s);

}  // namespace kelm::gate
