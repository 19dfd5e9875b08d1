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
#include <string>
#include <vector>

#include "kelm/agent/router.hpp"

namespace kelm::agent {

using Clock = std::chrono::system_clock;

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

// The keys published at one address, refetched at most once an hour.
class keySet {
 public:
  // The keys at the address; empty when they cannot be fetched (and the
  // cache is then left as it was).
  std::vector<jwk> get(const std::string& address, Clock::time_point now);

 private:
  std::mutex mu;
  std::string url;
  std::vector<jwk> keys;
  Clock::time_point at{};
};

class Auth final : public Gate {
 public:
  explicit Auth(AuthConfig cfg);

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

}  // namespace kelm::agent
