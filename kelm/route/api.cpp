#include "kelm/route/api.hpp"

#include <thread>

#include "kelm/relay/relay.hpp"

namespace kelm::route {
namespace {

constexpr std::size_t kBodyLimit = 4096;

std::optional<Json> decodeObject(const httpd::Request& r) {
  if (r.body.size() > kBodyLimit) return std::nullopt;
  auto j = parse_json(r.body);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// A string member, or none when present with another type.
std::optional<std::string> text_member(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const std::vector<std::pair<std::string, std::string>> kNoStore = {{"cache-control", "no-store"}};

void err(httpd::ResponseWriter& w, int status, const std::string& text) {
  httpd::writeJSON(w, status, Json{{"error", text}});
}

TunnelStatus connecting() {
  TunnelStatus t;
  t.state = "connecting";
  return t;
}

}  // namespace

RouteStatus RouteControl::Snapshot() const {
  TunnelStatus t = Status ? Status() : TunnelStatus{};
  return route::Snapshot(Home, t, TailnetOf ? TailnetOf() : Detect());
}

void RouteAPI::routes(httpd::Table& t) {
  // Without a control every method of both paths says so.
  auto add = [&](const char* methods, const char* path, const char* name, void (RouteAPI::*f)(httpd::ResponseWriter&, httpd::Request&),
                 const char* allow, const char* allowed) {
    auto serve = [this, f](httpd::ResponseWriter& w, httpd::Request& r) {
      if (!c_) err(w, 409, "this share runs without a tunnel");
      else (this->*f)(w, r);
      return true;
    };
    t.add(httpd::refusing(httpd::exact("route", methods, path, name, serve), [this, allow, allowed](httpd::ResponseWriter& w) {
      if (!c_) return err(w, 409, "this share runs without a tunnel");
      w.header().set("Allow", allow);
      err(w, 405, allowed);
    }));
  };
  add("GET", "/api/relay", "RouteAPI::relayState", &RouteAPI::relayState, "GET, PUT, DELETE", "GET, PUT or DELETE");
  add("PUT", "/api/relay", "RouteAPI::setRelay", &RouteAPI::setRelay, "GET, PUT, DELETE", "GET, PUT or DELETE");
  add("DELETE", "/api/relay", "RouteAPI::resetRelay", &RouteAPI::resetRelay, "GET, PUT, DELETE", "GET, PUT or DELETE");
  add("GET", "/api/route", "RouteAPI::routeState", &RouteAPI::routeState, "GET, PUT", "GET or PUT");
  add("PUT", "/api/route", "RouteAPI::setRoute", &RouteAPI::setRoute, "GET, PUT", "GET or PUT");
}

void RouteAPI::cycleSoon() const {
  if (!c_->Cycle) return;
  // After the answer has gone: the child that carries it may be the one replaced.
  std::thread([cycle = c_->Cycle] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cycle();
  }).detach();
}

void RouteAPI::routeState(httpd::ResponseWriter& w, httpd::Request&) {
  httpd::writeJSON(w, 200, c_->Snapshot().to_json(), kNoStore);
}

void RouteAPI::setRoute(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string want = "want {\"mode\": \"tailscale\" | \"cloudflare\" | \"relay\" | \"cloud\"}";
  auto body = decodeObject(r);
  if (!body) return err(w, 400, want);
  auto mode = text_member(*body, "mode");
  if (!mode) return err(w, 400, want);
  std::optional<relay::Config> given;
  if (auto it = body->find("relay"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return err(w, 400, want);
    auto server = text_member(*it, "server"), token = text_member(*it, "token");
    if (!server || !token) return err(w, 400, want);
    given = relay::Config{*server, *token};
  }
  auto m = Parse(*mode);
  if (!m) return err(w, 400, m.error().message());
  if (*m == "cloud")
    return httpd::writeJSON(
        w, 402, Json{{"error", "varlith cloud comes with Premium, which is not available yet"}, {"plan", "premium"}});
  if (*m == "relay") {
    if (given) {
      if (auto ok = relay::Check(given->server, given->token); !ok) return err(w, 400, ok.error().message());
      if (auto s = relay::Save(c_->Home, given->server, given->token); !s) return err(w, 400, s.error().message());
    } else if (auto l = relay::Load(c_->Home); !l || !*l) {
      return err(w, 400, "no relay set yet -- send {\"mode\": \"relay\", \"relay\": {\"server\", \"token\"}}");
    }
  }
  if (*m == "tailscale") {
    Tailnet t = c_->TailnetOf ? c_->TailnetOf() : Detect();
    if (!t.joined) return err(w, 400, "this machine is not on a tailnet");
  }
  if (auto s = Save(c_->Home, *m); !s) return err(w, 500, s.error().message());
  RouteStatus snap = c_->Snapshot();
  snap.tunnel = connecting();
  httpd::writeJSON(w, 200, snap.to_json(), kNoStore);
  cycleSoon();
}

Json RouteAPI::relayStatus(const std::optional<TunnelStatus>& tunnel) const {
  Effect e = Effective(c_->Home);
  Json j;
  j["mode"] = e.mode;
  if (e.mode == "relay")
    if (auto l = relay::Load(c_->Home); l && *l && !(*l)->server.empty()) j["server"] = (*l)->server;
  TunnelStatus t = tunnel ? *tunnel : (c_->Status ? c_->Status() : TunnelStatus{});
  j["tunnel"] = t.to_json();
  return j;
}

void RouteAPI::relayState(httpd::ResponseWriter& w, httpd::Request&) {
  httpd::writeJSON(w, 200, relayStatus(std::nullopt), kNoStore);
}

void RouteAPI::setRelay(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string want = "want {\"server\": ..., \"token\": ...}";
  auto body = decodeObject(r);
  if (!body) return err(w, 400, want);
  auto server = text_member(*body, "server"), token = text_member(*body, "token");
  if (!server || !token) return err(w, 400, want);
  if (auto ok = relay::Check(*server, *token); !ok) return err(w, 400, ok.error().message());
  if (auto s = relay::Save(c_->Home, *server, *token); !s) return err(w, 400, s.error().message());
  if (auto s = Save(c_->Home, "relay"); !s) return err(w, 500, s.error().message());
  relayChanged(w);
}

void RouteAPI::resetRelay(httpd::ResponseWriter& w, httpd::Request&) {
  if (auto s = relay::Reset(c_->Home); !s) return err(w, 500, s.error().message());
  if (auto c = Load(c_->Home); c && *c && (*c)->mode == "relay") (void)Save(c_->Home, "cloudflare");
  relayChanged(w);
}

void RouteAPI::relayChanged(httpd::ResponseWriter& w) {
  httpd::writeJSON(w, 200, relayStatus(connecting()), kNoStore);
  cycleSoon();
}

void TunnelStatusRoute::routes(httpd::Table& t) {
  auto tunnel = httpd::exact("route", "GET", "/api/tunnel", KELM_HANDLER(TunnelStatusRoute::tunnel));
  tunnel.io = true;
  t.add(std::move(tunnel));
}

void TunnelStatusRoute::tunnel(httpd::ResponseWriter& w, httpd::Request&) {
  TunnelStatus st = status_ ? status_() : TunnelStatus{};
  httpd::writeJSON(w, 200, st.to_json(), {{"cache-control", "no-store"}});
}

}  // namespace kelm::route
