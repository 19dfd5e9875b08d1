#pragma once
// Our own identity service and control plane for tests, over TLS with a test
// certificate authority: the device flow, token grants and their refusals,
// the machines, goodbye, open and settings paths, and a switch that answers
// "revoked", and the watch events' device keys and intake. Every request is
// recorded.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelm/base/files.hpp"
#include "kelm/testkit/sealed_device.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"
#include "kelm/testkit/tls.hpp"

namespace kelm::testkit {

struct FakeOpen {
  int status = 200;
  std::string location;  // for 200
};

class FakeAccount {
 public:
  FakeAccount();
  ~FakeAccount();
  // Points VARLITH_ISSUER, VARLITH_CONTROL and SSL_CERT_FILE at this fake.
  void useEnv() const;
  std::string issuer() const { return tls_->url("/realms/kelm"); }
  std::string control() const { return tls_->url(""); }
  const TestCA& ca() const { return ca_; }

  // An unsigned token with these claims (the client never checks signatures).
  static std::string jwt(const Json& claims);
  // Issues a fresh pair and writes auth.json into the current kelm home, as a
  // finished sign-in would; expiresIn is what is left of the access token.
  void signIn(int64_t expiresIn = 3600, const std::string& sub = "user-1", const std::string& email = "ann@example.com");

  std::mutex mu;
  // Identity service.
  std::deque<std::string> deviceScript;  // token answers to device polls: "pending", "slow_down", "denied", "expired", "ok"
  int64_t deviceInterval = 0;
  int64_t deviceExpires = 600;
  int64_t tokenLifetime = 3600;
  std::string refreshRefusal;  // "invalid_grant" refuses refreshes with 400
  bool refreshKeepsRefreshToken = false;  // the answer carries no refresh_token
  int refreshes = 0;
  int devicePolls = 0;
  std::vector<std::string> logouts;  // refresh tokens sent to the logout endpoint
  std::vector<std::string> forms;    // every form body the identity service got
  // Control plane.
  std::string slug = "this-box";
  bool revoked = false;
  std::string revokedWord = "revoked";  // the error a revoked machine gets
  bool goodbyeUnknown = false;  // answer goodbyes with 405
  std::vector<Json> heartbeats;
  std::vector<std::pair<std::string, Json>> goodbyes;  // (id, body)
  std::vector<Json> leaves;
  Json machines = Json::array();
  std::map<std::string, FakeOpen> opens;
  int openCalls = 0;
  std::vector<Json> openBodies;
  Json settings = Json::object();
  int settingsStatus = 200;
  std::string settingsRaw;  // when set, sent as the settings answer as it is
  // Watch events: GET /api/devices/keys answers keyList with keysStatus;
  // POST /api/events takes the next status of eventAnswers (200 when none),
  // keeps the body and opens every sealed text with its device's key.
  std::vector<std::shared_ptr<SealedDevice>> devices;
  Json keyList = Json::array();
  int keysStatus = 200;
  int keyLists = 0;
  std::deque<int> eventAnswers;
  std::vector<Json> eventPosts;  // every body, the refused ones too
  std::vector<std::chrono::steady_clock::time_point> eventTimes;
  std::map<std::string, std::map<std::string, std::string>> opened;  // eventId -> device id -> plaintext
  std::vector<std::string> sealFailures;  // "<eventId> <device id>" of texts that did not open
  // A device with a fresh key pair, listed with its bare point or its DER form.
  std::shared_ptr<SealedDevice> addDevice(const std::string& id, bool der = false);
  std::vector<std::string> requests;  // "METHOD path"
  std::vector<std::string> bearers;   // every authorization header the control plane got
  // Renames: the statuses the next ones get (200 when none), and each as
  // sent: its path still escaped and its body.
  std::deque<int> renameAnswers;
  std::vector<std::pair<std::string, std::string>> renames;
  // The profile claims the issued access tokens carry beside sub and email.
  std::string profileName;
  std::string picture = "https://pics.example/a.png";

 private:
  void serve(httpd::ResponseWriter& w, httpd::Request& r);
  void takeEvents(const Json& body);
  std::pair<std::string, std::string> issue();
  TestCA ca_;
  std::unique_ptr<Served> plain_;
  std::unique_ptr<TlsFront> tls_;
  std::map<std::string, std::string> refreshTokens_;  // refresh -> subject
  std::vector<std::string> accessTokens_;
  int serial_ = 0;
  std::string sub_ = "user-1", email_ = "ann@example.com";
};

// A private kelm home with the fakes in the environment, this machine named test-box.
struct AccountEnv {
  TempHome home{"kelm-account"};
  FakeAccount fake;
  AccountEnv();
  ~AccountEnv();
  AccountEnv(const AccountEnv&) = delete;
  AccountEnv& operator=(const AccountEnv&) = delete;
};

}  // namespace kelm::testkit
