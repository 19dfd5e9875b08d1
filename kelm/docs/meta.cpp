/*
 * Turns a document's record into JSON and back. Both written forms come from build, which fixes
 * the order of the keys and differs for the stored file in the name and the computed fields; the
 * reader runs each key through a take overload and gives up on the first wrong type.
 */
#include "kelm/docs/meta.hpp"

#include "kelm/base/jsonfields.hpp"

namespace kelm::docs {

namespace {

using fields::put;

// A missing or null key leaves the field as it was and counts as success; only a wrong type fails.
bool take(const Json& j, const char* k, std::string& into) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

bool take(const Json& j, const char* k, int64_t& into) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion, so it is refused.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    into = it->get<int64_t>();
    return true;
  }
  return false;
}

bool take(const Json& j, const char* k, std::optional<int64_t>& into) {
  auto it = j.find(k);
  // Checked here as well, because the plain overload would report success for null and leave v at
  // 0, and the field would then hold 0 instead of nothing.
  if (it == j.end() || it->is_null()) return true;
  int64_t v = 0;
  if (!take(j, k, v)) return false;
  into = v;
  return true;
}

Json build(const Meta& m, bool stored) {
  Json j = Json::object();
  j["id"] = m.id;
  j["title"] = m.title;
  put(j, "session", m.session);
  if (m.window) j["window"] = *m.window;
  put(j, "windowName", m.windowName);
  if (m.pane) j["pane"] = *m.pane;
  put(j, "paneId", m.paneId);
  put(j, "agent", m.agent);
  put(j, "agentSession", m.agentSession);
  put(j, "agentCwd", m.agentCwd);
  j["source"] = m.source;
  // In a vault the shown name may be the note's. The stored file keeps the name from madeFrom, so
  // the note's name does not replace it there.
  put(j, "name", stored && m.madeFrom ? *m.madeFrom : m.name);
  j["createdAt"] = m.createdAt;
  if (m.updatedAt) j["updatedAt"] = m.updatedAt;
  j["version"] = m.version;
  j["size"] = m.size;
  j["fileName"] = m.fileName;
  put(j, "folder", m.folder);
  if (!stored) {
    put(j, "path", m.path);
    put(j, "vaultFolder", m.vaultFolder);
  }
  put(j, "origin", m.origin);
  put(j, "sha256", m.sha256);
  return j;
}

}  // namespace

Json ToJSON(const Meta& m) { return build(m, false); }
Json StoredJSON(const Meta& m) { return build(m, true); }

Json ToJSON(const Doc& d) {
  Json j = ToJSON(d.meta);
  j["content"] = d.content;
  return j;
}

// A record without some keys is accepted with their defaults, even without an id. path and
// vaultFolder are not read, so they stay empty until a caller computes them.
std::optional<Meta> MetaFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Meta m;
  bool ok = take(j, "id", m.id) && take(j, "title", m.title) && take(j, "session", m.session) &&
            take(j, "window", m.window) && take(j, "windowName", m.windowName) && take(j, "pane", m.pane) &&
            take(j, "paneId", m.paneId) && take(j, "agent", m.agent) && take(j, "agentSession", m.agentSession) &&
            take(j, "agentCwd", m.agentCwd) && take(j, "source", m.source) && take(j, "name", m.name) &&
            take(j, "createdAt", m.createdAt) && take(j, "updatedAt", m.updatedAt) &&
            take(j, "version", m.version) && take(j, "size", m.size) && take(j, "fileName", m.fileName) &&
            take(j, "folder", m.folder) && take(j, "origin", m.origin) && take(j, "sha256", m.sha256);
  if (!ok) return std::nullopt;
  return m;
}

std::string PathOf(const Meta& m) { return m.folder.empty() ? m.title : m.folder + "/" + m.title; }

}  // namespace kelm::docs
