#include "kelm/upgrade/upgrade.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelm/base/format.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/home/home.hpp"

namespace kelm::upgrade {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex& fileMu() {
  static std::mutex m;
  return m;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

template <class T>
void take(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string ChannelPath() { return home::Dir() + "/upgrade-channel"; }

std::string Channel(const std::string& running) {
  if (auto f = read_file(ChannelPath())) {
    auto t = trim(*f);
    if (t == "stable" || t == "rc") return std::string(t);
  }
  return isPrerelease(running) ? "rc" : "stable";
}

Result<> SetChannel(const std::string& name) {
  if (name.empty()) {
    std::error_code ec;
    fs::remove(ChannelPath(), ec);
    if (ec) return fail(ec.message());
    return {};
  }
  if (name != "stable" && name != "rc") return fail("the channel is stable or rc");
  if (auto r = make_dirs(home::Dir(), 0700); !r) return r;
  return write_file_atomic(ChannelPath(), name + "\n", 0600);
}

std::string ChangelogPath(const std::string& version) {
  return isPrerelease(version) ? "changelog/kelm-rc.json" : "changelog/kelm.json";
}

Json to_json(const Check& c) {
  Json j;
  j["can"] = c.Can;
  if (!c.Why.empty()) j["why"] = c.Why;
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  return j;
}

std::pair<Check, bool> Held(const std::string& running, const std::string& newest, const std::string& channel) {
  if (!isPrerelease(running) || Newer(newest, running) || Same(newest, running)) return {Check{true, "", ""}, false};
  std::string d = "kelm is running the prerelease " + Bare(running) + ", and the " + channel + " channel's newest, " +
                  Bare(newest) + ", is not newer than it; kelm does not go back.";
  if (channel == "stable") d += " On the machine: kelm upgrade --channel rc, or wait for the release.";
  return {Check{false, "prerelease", d}, true};
}

Json Status::to_json() const {
  Json j;
  auto s = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto b = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  auto n = [&](const char* k, int64_t v) {
    if (v) j[k] = v;
  };
  s("id", ID);
  j["state"] = State;
  s("from", From);
  s("to", To);
  s("version", Version);
  b("alreadyLatest", AlreadyLatest);
  s("reason", Reason);
  b("rolledBack", RolledBack);
  s("why", Why);
  s("channel", Channel);
  if (!HooksUpdated.empty()) j["hooksUpdated"] = HooksUpdated;
  n("pid", PID);
  n("startedAt", StartedAt);
  n("updatedAt", UpdatedAt);
  n("finishedAt", FinishedAt);
  if (!Starts.empty()) j["starts"] = Starts;
  if (!Log.empty()) j["log"] = Log;
  return j;
}

Status Status::from_json(const Json& j) {
  Status s;
  if (!j.is_object()) return s;
  take(j, "id", s.ID);
  take(j, "state", s.State);
  take(j, "from", s.From);
  take(j, "to", s.To);
  take(j, "version", s.Version);
  take(j, "alreadyLatest", s.AlreadyLatest);
  take(j, "reason", s.Reason);
  take(j, "rolledBack", s.RolledBack);
  take(j, "why", s.Why);
  take(j, "channel", s.Channel);
  take(j, "hooksUpdated", s.HooksUpdated);
  take(j, "pid", s.PID);
  take(j, "startedAt", s.StartedAt);
  take(j, "updatedAt", s.UpdatedAt);
  take(j, "finishedAt", s.FinishedAt);
  take(j, "starts", s.Starts);
  take(j, "log", s.Log);
  return s;
}

std::string Path() { return home::Dir() + "/upgrade.json"; }
std::string LogPath() { return home::Dir() + "/upgrade.log"; }

Status Read() {
  std::lock_guard lk(fileMu());
  auto f = read_file(Path());
  if (!f) return {};
  auto j = parse_json(*f);
  return j ? Status::from_json(*j) : Status{};
}

Result<> Write(Status& st) {
  std::lock_guard lk(fileMu());
  st.UpdatedAt = unix_millis();
  if (auto r = make_dirs(home::Dir(), 0755); !r) return r;
  // No final line feed, as the record has always been written.
  return write_file_atomic(Path(), st.to_json().dump(2), 0600);
}

std::string Base() {
  std::string b = env("KELM_BASE_URL");
  if (b.empty()) b = KELM_DEFAULT_DOWNLOAD;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::string BaseHost() {
  std::string b = Base();
  if (b.rfind("https://", 0) == 0) b.erase(0, 8);
  return b;
}

Result<std::string> SecureBase() {
  std::string b = Base();
  if (b.empty()) return fail("no download server is configured (KELM_BASE_URL)");
  if (b.rfind("https://", 0) == 0) return b;
  if (b.rfind("http://", 0) == 0) {
    std::string host = b.substr(7);
    host = host.substr(0, host.find('/'));
    if (host.rfind("[::1]", 0) == 0) return b;
    host = host.substr(0, host.find(':'));
    if (host == "127.0.0.1" || host == "localhost") return b;
  }
  return fail("the download server " + quote(b) + " is not an https address");
}

Result<std::string> FetchLatest(std::chrono::milliseconds limit, const std::string& goos, const std::string& channel) {
  auto base = SecureBase();
  if (!base) return fail(base.error());
  std::string folder = channel == "rc" ? "rc" : "latest";
  std::vector<std::string> paths;
  if (goos == "windows") paths.push_back(folder + "/windows-version.txt");
  paths.push_back(folder + "/version.txt");
  Error last("no version file");
  for (const auto& p : paths) {
    http::Request req;
    req.url = *base + "/" + p;
    req.timeout = limit;
    req.max_body = 1 << 20;
    auto r = http::send(req);
    if (!r) {
      last = r.error();
      continue;
    }
    std::string text(trim(std::string_view(r->body).substr(0, 64)));
    if (r->status == 200 && parse(text)) return text;
    last = Error(p + " answered " + r->status_text);
  }
  return fail(last);
}

std::string Latest::Get() {
  auto c = c_;
  std::lock_guard lk(c->mu);
  std::string ch = Channel(Version);
  if (ch != c->channel) {
    c->v.clear();
    c->at.reset();
    c->channel = ch;
  }
  auto every = Every.count() > 0 ? Every : std::chrono::milliseconds(1h);
  if (!c->fetching && (!c->at || std::chrono::steady_clock::now() - *c->at > every)) {
    c->fetching = true;
    std::thread([c, fetch = Fetch, goos = GOOS] {
      std::string channel;
      {
        std::lock_guard l(c->mu);
        channel = c->channel;
      }
      auto got = fetch ? fetch(15s, goos, channel) : FetchLatest(15s, goos, channel);
      std::lock_guard l(c->mu);
      c->fetching = false;
      if (c->channel != channel) return;
      if (!got) {
        c->at = std::chrono::steady_clock::now() - 50min;
        return;
      }
      c->v = *got;
      c->at = std::chrono::steady_clock::now();
    }).detach();
  }
  return c->v;
}

std::pair<std::string, bool> InAppBundle(const std::string& path) {
  auto i = path.find(".app/Contents/");
  if (i == std::string::npos) return {"", false};
  auto start = path.rfind('/', i);
  start = start == std::string::npos ? 0 : start + 1;
  return {path.substr(start, i + 4 - start), true};
}

Check Eligible(const Machine& m) {
  auto no = [](std::string why, std::string detail) { return Check{false, std::move(why), std::move(detail)}; };
  if (!m.Installed || m.Version.empty() || m.Version == "dev")
    return no("dev", "This is a development build of kelm, not an installed one.");
  if (InAppBundle(m.Exe).second)
    return no("app-bundle", "This kelm is the one inside the desktop app, which updates it. Update the app instead.");
  if (m.Exe.find("/Cellar/") != std::string::npos)
    return no("homebrew", "kelm was installed with Homebrew. On the machine: brew upgrade kelm, then kelm restart.");
  if (!m.KeptDir.empty() &&
      fs::path(m.Exe).parent_path().lexically_normal() == fs::path(m.KeptDir).lexically_normal())
    return no("fallback",
              "kelm is running a kept earlier version because the installed one did not start. On the machine: kelm "
              "rollback, or kelm upgrade.");
  if (m.Tunnel && !m.SignedIn)
    return no("signed-out",
              "This machine is not signed in, so its tunnel address is the only way in. On the machine: kelm login, "
              "or kelm upgrade.");
  if (!m.Pin.empty() && Same(m.Pin, m.Version))
    return no("pinned", "kelm is pinned to " + m.Pin + " on this machine (KELM_VERSION).");
  return Check{true, "", ""};
}

Json Info::to_json() const {
  Json j = upgrade::to_json(check);
  if (!Latest.empty()) j["latest"] = Latest;
  j["available"] = Available;
  if (!Pinned.empty()) j["pinned"] = Pinned;
  if (Running) j["running"] = true;
  if (!Channel.empty()) j["channel"] = Channel;
  return j;
}

Json Release::to_json() const {
  Json j;
  j["version"] = Version;
  j["date"] = Date;
  j["changes"] = Changes;
  if (!Title.empty()) j["title"] = Title;
  if (!Notes.empty()) j["notes"] = Notes;
  return j;
}

Result<std::vector<Release>> FetchChangelog(std::chrono::milliseconds limit, const std::string& version) {
  auto base = SecureBase();
  if (!base) return fail(base.error());
  http::Request req;
  req.url = *base + "/" + ChangelogPath(version);
  req.timeout = limit;
  req.max_body = 4 << 20;
  auto r = http::send(req);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail("changelog answered " + r->status_text);
  auto j = parse_json(r->body);
  if (!j) return fail(j.error());
  if (!j->is_object() || !j->contains("releases") || !(*j)["releases"].is_array())
    return fail("the changelog holds no list of releases");
  std::vector<Release> out;
  for (const auto& e : (*j)["releases"]) {
    if (!e.is_object()) return fail("a release of the changelog is not an object");
    Release rel;
    take(e, "version", rel.Version);
    take(e, "date", rel.Date);
    take(e, "changes", rel.Changes);
    take(e, "title", rel.Title);
    take(e, "notes", rel.Notes);
    out.push_back(std::move(rel));
  }
  return out;
}

std::vector<Release> Between(const std::vector<Release>& releases, const std::string& from, const std::string& to) {
  std::vector<Release> out;
  if (!parse(from) || !parse(to)) return out;
  for (const auto& r : releases)
    if (parse(r.Version) && Newer(r.Version, from) && !Newer(r.Version, to) && r.Said()) out.push_back(r);
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

namespace {

Result<std::string> get(const std::string& base, const std::string& path, std::chrono::milliseconds limit,
                        std::size_t max) {
  http::Request req;
  req.url = base + "/" + path;
  req.timeout = limit;
  req.max_body = max;
  auto r = http::send(req);
  if (!r) return fail("could not reach " + req.url);
  if (r->status != 200) return fail(req.url + " answered " + r->status_text);
  return r->body;
}

Result<> matches(std::string_view bytes, const std::string& digestFile, const std::string& what) {
  std::string want = to_lower(trim(digestFile.substr(0, digestFile.find_first_of(" \t\r\n"))));
  if (want.size() != 64) return fail("the published digest of " + what + " is not a SHA-256");
  if (Sha256Hex(bytes) != want) return fail(what + " does not match the digest its release publishes");
  return {};
}

}  // namespace

Result<std::string> FetchChecked(const std::string& path, std::chrono::milliseconds limit) {
  auto base = SecureBase();
  if (!base) return fail(base.error());
  auto body = get(*base, path, limit, 64 << 20);
  if (!body) return body;
  auto digest = get(*base, path + ".sha256", limit, 4096);
  if (!digest) return fail(digest.error());
  if (auto m = matches(*body, *digest, path); !m) return fail(m.error());
  return body;
}

std::string ProgramDigestPath(const std::string& version) {
  utsname u{};
  ::uname(&u);
  return "releases/" + Bare(version) + "/kelm-linux-" + std::string(u.machine) + ".sha256";
}

Result<> CheckProgram(const std::string& file, const std::string& version, std::chrono::milliseconds limit) {
  auto base = SecureBase();
  if (!base) return fail(base.error());
  auto bytes = read_file(file);
  if (!bytes) return fail(bytes.error());
  auto digest = get(*base, ProgramDigestPath(version), limit, 4096);
  if (!digest) return fail(digest.error());
  return matches(*bytes, *digest, "the downloaded kelm " + Bare(version));
}

}  // namespace kelm::upgrade
