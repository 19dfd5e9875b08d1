/*
 * Plays the identity service and the control plane for a client under test, with one handler
 * behind a TLS front. Requests under the realm path run the device and refresh grants, which issue
 * tokens; other requests must carry an access token issued before. Tests steer the answers and
 * read the records through public fields, which the handler uses while holding mu. The scripted
 * queues are used up front first and fall back to success once empty.
 */
#include "kelm/testkit/fake_account.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "kelm/base/format.hpp"
#include "kelm/home/home.hpp"

namespace kelm::testkit {
namespace {

// Base64url without padding. The byte 0x61 gives index 24 (Y), then its two leftover bits 01 are
// widened to 010000, index 16 (Q), so "a" becomes "YQ". High bits shifted out of v were already
// written.
std::string b64url(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(t[(v >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(t[(v << (6 - bits)) & 63]);
  return out;
}

void json(httpd::ResponseWriter& w, int status, const Json& v) {
  w.header().set("content-type", "application/json");
  w.write_header(status);
  w.write(v.dump());
}

}  // namespace

// The TLS front needs the port of the plain server, so that one starts first.
FakeAccount::FakeAccount() : ca_(TestCA::Make()) {
  plain_ = std::make_unique<Served>([this](httpd::ResponseWriter& w, httpd::Request& r) { serve(w, r); });
  tls_ = std::make_unique<TlsFront>(ca_, plain_->server->port());
}

// Both servers go before any member is destroyed: the token lists are declared after them and
// would otherwise die first, while the handler might still read them.
FakeAccount::~FakeAccount() {
  tls_.reset();
  plain_.reset();
}

// This changes the whole process, and ~FakeAccount leaves the variables set; AccountEnv clears
// them.
void FakeAccount::useEnv() const {
  ::setenv("VARLITH_ISSUER", issuer().c_str(), 1);
  ::setenv("VARLITH_CONTROL", control().c_str(), 1);
  ::setenv("SSL_CERT_FILE", ca_.caFile.c_str(), 1);
}

AccountEnv::AccountEnv() {
  fake.useEnv();
  ::setenv("VARLITH_MACHINE", "test-box", 1);
}

AccountEnv::~AccountEnv() {
  // Removes the variables instead of restoring earlier values, so two AccountEnv objects must not
  // overlap.
  for (const char* v : {"VARLITH_ISSUER", "VARLITH_CONTROL", "SSL_CERT_FILE", "VARLITH_MACHINE"}) ::unsetenv(v);
}

std::string FakeAccount::jwt(const Json& claims) {
  // The third part is a fixed text; no signature is computed.
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims.dump()) + ".c2ln";
}

// The caller holds mu, which is not recursive, so this must not lock it. The serial keeps tokens
// for the same subject distinct. Earlier pairs stay accepted, as nothing removes them.
std::pair<std::string, std::string> FakeAccount::issue() {
  ++serial_;
  Json claims{{"sub", sub_}, {"email", email_}, {"n", serial_}};
  if (!picture.empty()) claims["picture"] = picture;
  if (!profileName.empty()) claims["name"] = profileName;
  std::string access = jwt(claims);
  std::string refresh = "refresh-" + std::to_string(serial_) + "-" + random_hex(8);
  accessTokens_.push_back(access);
  refreshTokens_[refresh] = sub_;
  return {access, refresh};
}

// The subject and email stay in force for tokens issued later by the grants. expiresAt is in
// milliseconds, so 3600 adds 3,600,000, and a negative expiresIn writes a token that has already
// expired. The fake itself checks no expiry.
void FakeAccount::signIn(int64_t expiresIn, const std::string& sub, const std::string& email) {
  std::lock_guard lk(mu);
  sub_ = sub;
  email_ = email;
  auto [access, refresh] = issue();
  Json a{{"accessToken", access},
         {"refreshToken", refresh},
         {"expiresAt", unix_millis() + expiresIn * 1000},
         {"subject", sub}};
  if (!email.empty()) a["email"] = email;
  (void)make_dirs(home::Dir(), 0755);
  (void)write_file_atomic(home::Dir() + "/auth.json", a.dump(2), 0600);
}

std::shared_ptr<SealedDevice> FakeAccount::addDevice(const std::string& id, bool der) {
  auto d = std::make_shared<SealedDevice>(id);
  std::lock_guard lk(mu);
  devices.push_back(d);
  keyList.push_back({{"deviceId", id},
                     {"platform", "ios"},
                     {"publicKey", der ? d->publicDER() : d->publicPoint()},
                     {"keyId", "k-" + id}});
  return d;
}

// Runs under the lock taken by serve. Malformed bodies and events without a sealed object are
// skipped, not recorded as failures.
void FakeAccount::takeEvents(const Json& body) {
  if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) return;
  for (const auto& e : body["events"]) {
    if (!e.is_object() || !e.contains("sealed") || !e["sealed"].is_object()) continue;
    std::string id = e.value("eventId", "");
    for (auto it = e["sealed"].begin(); it != e["sealed"].end(); ++it) {
      std::optional<std::string> plain;
      // With two devices of the same id, the last one added decides.
      for (const auto& d : devices)
        if (d->id == it.key() && it->is_string()) plain = d->open(it->get<std::string>());
      if (plain) opened[id][it.key()] = *plain;
      else sealFailures.push_back(id + " " + it.key());
    }
  }
}

// Holds mu for the whole request, so requests are handled one at a time.
void FakeAccount::serve(httpd::ResponseWriter& w, httpd::Request& r) {
  std::lock_guard lk(mu);
  requests.push_back(r.method + " " + r.path);
  const std::string realm = "/realms/kelm/protocol/openid-connect";
  if (r.path.starts_with(realm)) {
    forms.push_back(r.body);
    httpd::Query form(r.body);
    if (r.path == realm + "/auth/device") {
      json(w, 200,
           {{"device_code", "device-1"},
            {"user_code", "ABCD-EFGH"},
            {"verification_uri", "https://id.example/device"},
            {"verification_uri_complete", "https://id.example/device?code=ABCD-EFGH"},
            {"expires_in", deviceExpires},
            {"interval", deviceInterval}});
      return;
    }
    if (r.path == realm + "/token") {
      std::string grant = form.get("grant_type");
      if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        ++devicePolls;
        // With "pending" then "ok" queued, the first poll gets 400 and the second gets tokens, as
        // does each later one.
        std::string step = deviceScript.empty() ? "ok" : deviceScript.front();
        if (!deviceScript.empty()) deviceScript.pop_front();
        // Checked after the pop, so a poll with a wrong code still uses up a step.
        if (form.get("device_code") != "device-1") step = "bad";
        if (step == "pending") return json(w, 400, {{"error", "authorization_pending"}});
        if (step == "slow_down") return json(w, 400, {{"error", "slow_down"}});
        if (step == "denied") return json(w, 400, {{"error", "access_denied"}});
        if (step == "expired") return json(w, 400, {{"error", "expired_token"}});
        if (step == "bad") return json(w, 400, {{"error", "invalid_request"}});
        // Reached by "ok" and also by any word not matched above.
        auto [access, refresh] = issue();
        return json(w, 200, {{"access_token", access}, {"refresh_token", refresh}, {"expires_in", tokenLifetime}});
      }
      if (grant == "refresh_token") {
        // Counts refused refreshes too.
        ++refreshes;
        if (!refreshRefusal.empty()) return json(w, 400, {{"error", refreshRefusal}});
        if (!refreshTokens_.count(form.get("refresh_token"))) return json(w, 400, {{"error", "invalid_grant"}});
        auto [access, refresh] = issue();
        Json ans{{"access_token", access}, {"expires_in", tokenLifetime}};
        // Leaving it out tells the client to keep its old refresh token, which still works here.
        if (!refreshKeepsRefreshToken) ans["refresh_token"] = refresh;
        return json(w, 200, ans);
      }
      return json(w, 400, {{"error", "unsupported_grant_type"}});
    }
    if (r.path == realm + "/logout") {
      logouts.push_back(form.get("refresh_token"));
      w.write_header(204);
      return;
    }
    return json(w, 404, {{"error", "not found"}});
  }

  // The control plane admits only tokens the identity service issued.
  std::string auth = r.header.get("authorization");
  bearers.push_back(auth);
  bool known = false;
  for (const auto& t : accessTokens_)
    if (auth == "Bearer " + t) known = true;
  if (!known) return json(w, 401, {{"error", "unauthorized"}});
  // Parsing without exceptions: an empty or broken body becomes a discarded value, so a GET
  // passes.
  Json body = Json::parse(r.body, nullptr, false);
  if (r.path == "/api/machines") {
    if (r.method == "GET") return json(w, 200, machines);
    // Comes after GET, so a revoked machine can still list machines, but its heartbeats and leaves
    // are not recorded.
    if (revoked) return json(w, 403, {{"error", revokedWord}});
    if (r.method == "PUT") {
      heartbeats.push_back(body);
      return json(w, 200, {{"slug", slug}});
    }
    if (r.method == "DELETE") {
      leaves.push_back(body);
      return json(w, 200, Json::object());
    }
    return json(w, 405, {{"error", "method not allowed"}});
  }
  if (r.path == "/api/devices/keys" && r.method == "GET") {
    ++keyLists;
    return json(w, keysStatus, keysStatus == 200 ? keyList : Json{{"error", "no"}});
  }
  if (r.path == "/api/events" && r.method == "POST") {
    eventPosts.push_back(body);
    eventTimes.push_back(std::chrono::steady_clock::now());
    int status = 200;
    if (!eventAnswers.empty()) {
      status = eventAnswers.front();
      eventAnswers.pop_front();
    }
    // With 503 queued, the first post is kept but not opened; a retry gets 200 and is opened.
    if (status == 200) takeEvents(body);
    return json(w, status, status == 200 ? Json::object() : Json{{"error", "no"}});
  }
  if (r.path == "/api/settings") {
    if (r.method == "PUT") settings = body;
    // Sent as is, so a test can answer with text that is not valid JSON.
    if (!settingsRaw.empty()) {
      w.header().set("content-type", "application/json");
      w.write_header(settingsStatus);
      w.write(settingsRaw);
      return;
    }
    return json(w, settingsStatus, settings);
  }
  const std::string pre = "/api/machines/";
  // A rename names its machine in one segment, escaped as it was sent.
  if (r.method == "PATCH" && r.raw_path.starts_with(pre) && r.raw_path.find('/', pre.size()) == std::string::npos) {
    // Recorded before the status is chosen, so refused renames appear too.
    renames.emplace_back(r.raw_path, r.body);
    int status = 200;
    if (!renameAnswers.empty()) {
      status = renameAnswers.front();
      renameAnswers.pop_front();
    }
    if (status != 200) return json(w, status, {{"error", "slow down"}});
    std::string who = r.path.substr(pre.size());
    for (auto& m : machines)
      if (m.value("slug", "") == who) {
        // A missing or null name resets the machine to its hostname, or to its slug if it has
        // none.
        bool reset = !body.is_object() || !body.contains("name") || body["name"].is_null();
        m["name"] = reset ? Json(m.value("hostname", who)) : body["name"];
        m["renamed"] = !reset;
        return json(w, 200, m);
      }
    return json(w, 404, {{"error", "no such machine"}});
  }
  if (r.path.starts_with(pre)) {
    std::string rest = r.path.substr(pre.size());
    auto slash = rest.find('/');
    // "box/open" splits into "box" and "open"; without a slash, who takes the whole rest.
    std::string who = rest.substr(0, slash);
    std::string what = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (what == "goodbye" && r.method == "POST") {
      if (goodbyeUnknown) return json(w, 405, {{"error", "method not allowed"}});
      goodbyes.emplace_back(who, body);
      return json(w, 200, Json::object());
    }
    if (what == "open" && r.method == "POST") {
      ++openCalls;
      openBodies.push_back(body);
      // A machine is offline until the test gives it an entry in opens.
      auto it = opens.find(who);
      if (it == opens.end()) return json(w, 404, {{"error", "offline"}});
      if (it->second.status != 200) return json(w, it->second.status, {{"error", "no"}});
      return json(w, 200, {{"location", it->second.location}});
    }
  }
  json(w, 404, {{"error", "not found"}});
}

}  // namespace kelm::testkit
