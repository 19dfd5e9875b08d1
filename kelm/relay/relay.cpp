#include "kelm/relay/relay.hpp"

#include <unistd.h>

#include <cerrno>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"

namespace kelm::relay {
namespace {

// The raw document: missing file is none, a broken one an error naming the file.
Result<std::optional<Config>> readFile(const std::string& home) {
  std::string path = Path(home);
  auto text = read_file(path);
  if (!text) {
    if (text.error().errnum() == ENOENT) return std::optional<Config>();
    return fail(text.error());
  }
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return fail(path + ": " + (j ? std::string("not a JSON object") : j.error().message()));
  Config c;
  if (auto it = j->find("server"); it != j->end() && it->is_string()) c.server = *it;
  if (auto it = j->find("token"); it != j->end() && it->is_string()) c.token = *it;
  return std::optional<Config>(c);
}

bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::string Path(const std::string& home) { return home + "/relay.json"; }

Result<std::string> ConnectURL(std::string_view given) {
  std::string s(trim(given));
  if (s.empty()) return fail("no relay address");
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto notRelay = [&] { return fail("not a relay address: " + quote(given)); };
  auto sep = s.find("://");
  std::string scheme = to_lower(s.substr(0, sep));
  if (!validScheme(scheme)) return notRelay();
  std::string_view rest = std::string_view(s).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return notRelay();
  std::string_view userinfo, hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at + 1);
    hostport = authority.substr(at + 1);
  }
  std::string_view host, port;
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return notRelay();
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return notRelay();
      port = after.substr(1);
    }
  } else {
    auto colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return notRelay();
  }
  if (host.empty()) return notRelay();
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return notRelay();
  std::string wsScheme;
  if (scheme == "https" || scheme == "wss") {
    wsScheme = "wss";
  } else if (scheme == "http" || scheme == "ws") {
    if (!isLocalHost(to_lower(host))) return fail(std::string(given) + " is not encrypted; a relay is reached over https");
    wsScheme = "ws";
  } else {
    return notRelay();
  }
  return wsScheme + "://" + std::string(userinfo) + std::string(hostport) + "/_relay/connect";
}

Result<std::optional<Config>> Load(const std::string& home) {
  auto c = readFile(home);
  if (!c || !*c) return c;
  if (!ConnectURL((*c)->server) || trim((*c)->token).empty()) return fail(Path(home) + " is incomplete");
  return c;
}

Result<Config> ReadRaw(const std::string& home) {
  auto c = readFile(home);
  if (!c) return fail(c.error());
  if (!*c) return Config{};
  return Config{std::string(trim((*c)->server)), std::string(trim((*c)->token))};
}

Result<> SaveRaw(const std::string& home, std::string_view server, std::string_view token) {
  std::string s(trim(server)), t(trim(token));
  if (!s.empty())
    if (auto u = ConnectURL(s); !u) return fail(u.error());
  if (s.empty() && t.empty()) return Reset(home);
  if (auto r = make_dirs(home, 0700); !r) return r;
  Json j;
  j["server"] = s;
  j["token"] = t;
  return write_json(Path(home), j, 0600);
}

Result<> Save(const std::string& home, std::string_view server, std::string_view token) {
  if (auto u = ConnectURL(server); !u) return fail(u.error());
  if (trim(token).empty()) return fail("a relay needs the token its operator gave this machine");
  return SaveRaw(home, server, token);
}

Result<> Reset(const std::string& home) {
  std::string path = Path(home);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::sys(errno, "remove " + path));
  return {};
}

}  // namespace kelm::relay
