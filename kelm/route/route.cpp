#include "kelm/route/route.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include <re2/re2.h>

#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/relay/relay.hpp"

namespace kelm::route {
namespace {

constexpr std::string_view kModes[] = {"tailscale", "cloudflare", "relay", "cloud"};
// Cloudflare's quick tunnels live one label under this domain; the service's
// own API address shows up in cloudflared's output before the tunnel's.
constexpr std::string_view kQuickDomain = "trycloudflare.com";
constexpr std::string_view kQuickAPIHost = "api.trycloudflare.com";
constexpr std::string_view kQuickAPI = "https://api.trycloudflare.com";

bool usableRelay(const std::string& home) {
  auto r = relay::Load(home);
  return r && *r;
}

// A key of an object compared without regard to case.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (to_lower(it.key()) == to_lower(key)) return &it.value();
  return nullptr;
}

std::string text(const Json* j) { return j && j->is_string() ? j->get<std::string>() : ""; }

std::string dropDot(std::string s) {
  if (s.ends_with('.')) s.pop_back();
  return s;
}

bool inRange(uint32_t hostOrder) { return (hostOrder & 0xFFC00000u) == 0x64400000u; }

std::string interfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (inRange(ntohl(a->sin_addr.s_addr))) found = ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        in_addr v4;
        std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
        if (inRange(ntohl(v4.s_addr))) found = ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      }
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::string optString(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
bool optBool(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
int64_t optInt(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

}  // namespace

Result<Mode> Parse(std::string_view word) {
  for (auto m : kModes)
    if (word == m) return Mode(m);
  return fail("no route " + quote(word) + ": tailscale, cloudflare, relay or cloud");
}

std::string Path(const std::string& home) { return home + "/route.json"; }

Result<std::optional<Config>> Load(const std::string& home) {
  std::string path = Path(home);
  auto body = read_file(path);
  if (!body) {
    if (body.error().errnum() == ENOENT) return std::optional<Config>();
    return fail(body.error());
  }
  auto j = parse_json(*body);
  if (!j) return fail(path + ": " + j.error().message());
  std::string mode = j->is_object() ? optString(*j, "mode") : "";
  auto m = Parse(mode);
  if (!m) return fail(path + ": " + m.error().message());
  return std::optional<Config>(Config{*m});
}

Result<> Save(const std::string& home, std::string_view mode) {
  auto m = Parse(mode);
  if (!m) return fail(m.error());
  if (auto r = make_dirs(home, 0700); !r) return r;
  Json j;
  j["mode"] = *m;
  return write_file_atomic(Path(home), j.dump() + "\n", 0600);
}

bool Chosen(const std::string& home) {
  auto c = Load(home);
  if (c && *c) return true;
  return usableRelay(home);
}

Effect Effective(const std::string& home) {
  auto c = Load(home);
  if (!c) return {"cloudflare", c.error().message()};
  if (!*c) return {usableRelay(home) ? "relay" : "cloudflare", ""};
  const Mode& m = (*c)->mode;
  if (m == "cloud") return {"cloudflare", "varlith cloud comes with Premium, which is not available yet"};
  if (m == "relay" && !usableRelay(home)) return {"cloudflare", "no relay set (kelm relay set <host>)"};
  return {m, ""};
}

bool tailnetAddress(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return inRange(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inRange(ntohl(v4.s_addr));
  }
  return false;
}

std::optional<Tailnet> parseStatus(std::string_view body) {
  auto j = parse_json(body);
  if (!j || !j->is_object()) return std::nullopt;
  std::string backend = text(member(*j, "BackendState"));
  if (backend.empty()) return std::nullopt;
  Tailnet t;
  const Json* self = member(*j, "Self");
  if (!self || !self->is_object()) return t;
  if (const Json* ips = member(*self, "TailscaleIPs"); ips && ips->is_array())
    for (const auto& ip : *ips)
      if (ip.is_string() && tailnetAddress(ip.get<std::string>())) {
        in_addr v4{};
        std::string s = ip.get<std::string>();
        if (::inet_pton(AF_INET, s.c_str(), &v4) != 1) {
          in6_addr v6{};
          ::inet_pton(AF_INET6, s.c_str(), &v6);
          std::memcpy(&v4, v6.s6_addr + 12, 4);
        }
        char buf[INET_ADDRSTRLEN] = {};
        t.ip = ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        break;
      }
  t.dnsName = dropDot(text(member(*self, "DNSName")));
  t.joined = backend == "Running" && !t.ip.empty();
  if (const Json* certs = member(*j, "CertDomains"); certs && certs->is_array() && !t.dnsName.empty())
    for (const auto& d : *certs)
      if (d.is_string() && to_lower(dropDot(d.get<std::string>())) == to_lower(t.dnsName)) t.https = true;
  return t;
}

Tailnet Detect() {
  std::string bin = look_path("tailscale").value_or("");
  if (!bin.empty()) {
    RunOptions o;
    o.argv = {bin, "status", "--json"};
    o.timeout = std::chrono::seconds(3);
    if (auto r = run(o); r && r->ok())
      if (auto t = parseStatus(r->out)) {
        t->Bin = bin;
        return *t;
      }
  }
  Tailnet t;
  t.Bin = bin;
  t.ip = interfaceAddress();
  t.joined = !t.ip.empty();
  return t;
}

Json Tailnet::to_json() const {
  Json j;
  j["joined"] = joined;
  if (!ip.empty()) j["ip"] = ip;
  if (!dnsName.empty()) j["dnsName"] = dnsName;
  j["https"] = https;
  return j;
}

Tailnet Tailnet::from_json(const Json& j) {
  Tailnet t;
  if (!j.is_object()) return t;
  t.joined = optBool(j, "joined");
  t.ip = optString(j, "ip");
  t.dnsName = optString(j, "dnsName");
  t.https = optBool(j, "https");
  return t;
}

Json TunnelStatus::to_json() const {
  Json j;
  j["state"] = state;
  if (!url.empty()) j["url"] = url;
  if (pid) j["pid"] = pid;
  if (downSince) j["downSince"] = downSince;
  return j;
}

TunnelStatus TunnelStatus::from_json(const Json& j) {
  TunnelStatus t;
  t.state = j.is_object() ? optString(j, "state") : "";
  if (!j.is_object()) return t;
  t.url = optString(j, "url");
  t.pid = int(optInt(j, "pid"));
  t.downSince = optInt(j, "downSince");
  return t;
}

Json RouteStatus::to_json() const {
  Json j;
  j["mode"] = mode;
  if (!chosen.empty()) j["chosen"] = chosen;
  if (!note.empty()) j["note"] = note;
  j["tunnel"] = tunnel.to_json();
  j["tailnet"] = tailnet.to_json();
  Json opts = Json::array();
  for (const auto& o : options) {
    Json r;
    r["mode"] = o.mode;
    r["available"] = o.available;
    if (!o.note.empty()) r["note"] = o.note;
    if (!o.server.empty()) r["server"] = o.server;
    if (!o.plan.empty()) r["plan"] = o.plan;
    opts.push_back(std::move(r));
  }
  j["options"] = std::move(opts);
  return j;
}

RouteStatus RouteStatus::from_json(const Json& j) {
  RouteStatus s;
  if (!j.is_object()) return s;
  s.mode = optString(j, "mode");
  s.chosen = optString(j, "chosen");
  s.note = optString(j, "note");
  if (auto it = j.find("tunnel"); it != j.end()) s.tunnel = TunnelStatus::from_json(*it);
  if (auto it = j.find("tailnet"); it != j.end()) s.tailnet = Tailnet::from_json(*it);
  if (auto it = j.find("options"); it != j.end() && it->is_array())
    for (const auto& o : *it) {
      if (!o.is_object()) continue;
      s.options.push_back({optString(o, "mode"), optBool(o, "available"), optString(o, "note"),
                           optString(o, "server"), optString(o, "plan")});
    }
  return s;
}

RouteStatus Snapshot(const std::string& home, const TunnelStatus& tunnel, const Tailnet& tailnet) {
  RouteStatus s;
  Effect e = Effective(home);
  s.mode = e.mode;
  s.note = e.note;
  if (auto c = Load(home); c && *c) s.chosen = (*c)->mode;
  s.tunnel = tunnel;
  s.tailnet = tailnet;
  RouteOption ts{"tailscale", tailnet.joined, "", "", ""};
  if (!tailnet.joined) ts.note = "this machine is not on a tailnet";
  else if (!tailnet.https)
    ts.note = "only devices on the same tailnet can open it; plain http on the tailnet: browsers only until the apps take it";
  else ts.note = "only devices on the same tailnet can open it";
  s.options.push_back(ts);
  s.options.push_back({"cloudflare", true, "a new address each start; Cloudflare's free test service, no uptime promise",
                       "", ""});
  RouteOption rl{"relay", false, "", "", ""};
  if (auto r = relay::Load(home); r && *r) {
    rl.available = true;
    rl.server = (*r)->server;
  } else {
    rl.note = "no relay set yet";
  }
  s.options.push_back(rl);
  s.options.push_back({"cloud", false, "varlith cloud comes with Premium, which is not available yet", "", "premium"});
  return s;
}

std::string FindTunnelURL(std::string_view text) {
  static const RE2 kRelay("relay url: (https?://[A-Za-z0-9.-]+(?::[0-9]+)?)");
  static const RE2 kTailscale("tailscale url: (https?://[A-Za-z0-9.-]+(?::[0-9]+)?)");
  static const RE2 kQuick("(https://[a-z0-9-]+\\." + RE2::QuoteMeta(std::string(kQuickDomain)) + ")");
  std::string url;
  if (RE2::PartialMatch(text, kRelay, &url)) return url;
  if (RE2::PartialMatch(text, kTailscale, &url)) return url;
  re2::StringPiece in(text.data(), text.size());
  while (RE2::FindAndConsume(&in, kQuick, &url))
    if (url != kQuickAPI) return url;
  return "";
}

std::string_view quickTunnelAPIHost() { return kQuickAPIHost; }

bool quickTunnel(std::string_view url) {
  static const RE2 kURL("^[A-Za-z][A-Za-z0-9+.-]*://(?:[^/@?#]*@)?([^/:?#\\[\\]]+)(?::[0-9]*)?(?:[/?#].*)?$");
  std::string host;
  if (!RE2::FullMatch(url, kURL, &host)) return false;
  return to_lower(host).ends_with("." + std::string(kQuickDomain));
}

}  // namespace kelm::route
