#include "kelm/tunnel/handover.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <thread>

#include <boost/beast/http/write.hpp>

#include "kelm/httpd/upgrade.hpp"

namespace kelm::tunnel {

namespace http = boost::beast::http;

Json HandoverInfo::to_json() const {
  Json j;
  j["pid"] = pid;
  if (tunnelPid) j["tunnelPid"] = tunnelPid;
  if (!url.empty()) j["url"] = url;
  j["session"] = session;
  if (!mux.empty()) j["mux"] = mux;
  if (!command.empty()) j["command"] = command;
  if (!startDir.empty()) j["startDir"] = startDir;
  if (noTelemetry) j["noTelemetry"] = true;
  if (tunnelJob) j["tunnelJob"] = tunnelJob;
  return j;
}

HandoverInfo HandoverInfo::from_json(const Json& j) {
  HandoverInfo h;
  if (!j.is_object()) return h;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  h.pid = int(num("pid"));
  h.tunnelPid = int(num("tunnelPid"));
  h.url = str("url");
  h.session = str("session");
  h.mux = str("mux");
  h.command = str("command");
  h.startDir = str("startDir");
  if (auto it = j.find("noTelemetry"); it != j.end() && it->is_boolean()) h.noTelemetry = it->get<bool>();
  if (auto it = j.find("tunnelJob"); it != j.end() && it->is_number_unsigned()) h.tunnelJob = it->get<uint64_t>();
  return h;
}

namespace {

bool loopbackPeer(const std::string& remote) {
  std::string host;
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    if (close == std::string::npos || close + 1 >= remote.size() || remote[close + 1] != ':') return false;
    host = remote.substr(1, close - 1);
  } else {
    auto colon = remote.rfind(':');
    if (colon == std::string::npos) return false;
    host = remote.substr(0, colon);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

int handoverAllowed(const httpd::Request& r, const std::string& token) {
  if (r.method != "POST") return 405;
  // Loopback is necessary but proves nothing: tunnel and relay visitors
  // reach us from loopback too. Only the token admits.
  if (!loopbackPeer(r.remote_addr)) return 403;
  for (const char* h : {"cf-connecting-ip", "cf-ray", "x-forwarded-for", "cf-access-jwt-assertion"})
    if (r.header.has(h)) return 403;
  std::string given = r.header.get("x-varlith-token");
  if (token.empty() || given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0)
    return 403;
  return 0;
}

void Handover::install(HandoverHook hook) {
  std::lock_guard lk(mu_);
  hook_ = std::make_shared<HandoverHook>(std::move(hook));
}

void Handover::routes(httpd::Table& t) {
  auto e = httpd::exact("tunnel", "POST", "/api/handover", KELM_HANDLER(Handover::handover));
  e.open = true;
  t.add(httpd::refusing(std::move(e), [](httpd::ResponseWriter& w) {
    httpd::writeJSON(w, 405, Json{{"error", "not allowed"}});
  }));
}

bool Handover::handover(httpd::ResponseWriter& w, httpd::Request& r) {
  if (int status = handoverAllowed(r, token_)) {
    httpd::writeJSON(w, status, Json{{"error", "not allowed"}});
    return true;
  }
  std::shared_ptr<HandoverHook> hook;
  {
    std::lock_guard lk(mu_);
    hook = hook_;
  }
  bool expected = false;
  if (!hook || !handingOver_.compare_exchange_strong(expected, true)) {
    httpd::writeJSON(w, 409, Json{{"error", "not handing over"}});
    return true;
  }
  auto [info, finish] = (*hook)();
  std::string body = httpd::markupSafeJSON(info.to_json()) + "\n";
  // The caller must hold the record before this agent begins to go: the
  // answer is written on the connection itself, then the finish starts.
  bool taken = w.take_over([body, finish = std::move(finish), version = 11](std::unique_ptr<httpd::Upgrade> up) {
    http::response<http::string_body> res(http::status::ok, version);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "application/json;charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = body;
    res.prepare_payload();
    boost::beast::error_code ec;
    http::write(up->stream, res, ec);
    up->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (finish) std::thread(finish).detach();
  });
  if (!taken) {
    httpd::writeJSON(w, 200, info.to_json(), {{"cache-control", "no-store"}});
    // The finish shuts the server down gracefully, which lets this answer go first.
    if (finish) std::thread(finish).detach();
  }
  return true;
}

}  // namespace kelm::tunnel
