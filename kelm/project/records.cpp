// The records of a project file and of the commands' answers, in the key
// order the files are written in; readers ignore keys they do not know.

#include "kelm/project/project.hpp"

#include "kelm/base/jsonfields.hpp"

namespace kelm::project {
namespace {

using fields::put;

// A field of the wrong type is a record that does not decode; a missing or
// null one keeps its zero value.
Result<> text(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("cannot read ") + key + ": not a text");
  out = it->get<std::string>();
  return {};
}
Result<> flag(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(std::string("cannot read ") + key + ": not true or false");
  out = it->get<bool>();
  return {};
}
Result<> number(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  return fail(std::string("cannot read ") + key + ": not a whole number");
}

Result<> object(const Json& j) {
  if (!j.is_object()) return fail("cannot read it: not an object");
  return {};
}

#define KELM_TRY(expr) \
  if (auto r_ = (expr); !r_) return fail(r_.error())

}  // namespace

Json ToJSON(const Manifest& m) {
  Json j = Json::object();
  j["format"] = m.format;
  j["version"] = m.version;
  j["run"] = m.run;
  j["label"] = m.label;
  put(j, "objective", m.objective);
  j["saved"] = m.saved;
  put(j, "host", m.host);
  put(j, "kelm", m.kelm);
  j["conversations"] = m.conversations;
  put(j, "warning", m.warning);
  return j;
}

Json ToJSON(const Member& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["role"] = m.role;
  put(j, "agent", m.agent);
  put(j, "key", m.key);
  put(j, "parent", m.parent);
  put(j, "parentKey", m.parentKey);
  put(j, "about", m.about);
  put(j, "session", m.session);
  put(j, "window", m.window);
  put(j, "dir", m.dir);
  put(j, "conv", m.conv);
  put(j, "machine", m.machine);
  j["live"] = m.live;
  put(j, "done", m.done);
  put(j, "summary", m.summary);
  return j;
}

Json ToJSON(const Ref& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["agent"] = r.agent;
  j["conv"] = r.conv;
  j["found"] = r.found;
  j["included"] = r.included;
  put(j, "path", r.path);
  put(j, "rel", r.rel);
  put(j, "bytes", r.bytes);
  return j;
}

Json ToJSON(const Tree& t) {
  Json j = Json::object();
  j["run"] = t.run;
  j["label"] = t.label;
  put(j, "session", t.session);
  Json members = Json::array();
  for (const auto& m : t.members) members.push_back(ToJSON(m));
  j["members"] = std::move(members);
  return j;
}

Json ToJSON(const MissingDir& d) { return Json{{"dir", d.dir}, {"members", d.members}}; }

Json ToJSON(const OpenedMember& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["role"] = m.role;
  put(j, "agent", m.agent);
  put(j, "parent", m.parent);
  j["conversation"] = m.conversation;
  put(j, "conv", m.conv);
  put(j, "pane", m.pane);
  put(j, "session", m.session);
  put(j, "window", m.window);
  put(j, "dir", m.dir);
  put(j, "context", m.context);
  put(j, "why", m.why);
  return j;
}

Json ToJSON(const Saved& s) {
  Json j = Json::object();
  j["file"] = s.file;
  j["run"] = s.run;
  j["label"] = s.label;
  j["bytes"] = s.bytes;
  put(j, "archived", s.archived);
  j["conversations"] = s.conversations;
  put(j, "warning", s.warning);
  Json members = Json::array(), refs = Json::array();
  for (const auto& m : s.members) members.push_back(ToJSON(m));
  for (const auto& r : s.refs) refs.push_back(ToJSON(r));
  j["members"] = std::move(members);
  j["refs"] = std::move(refs);
  return j;
}

Json ToJSON(const Opened& o) {
  Json j = Json::object();
  j["run"] = o.run;
  j["label"] = o.label;
  j["record"] = o.record;
  Json members = Json::array();
  for (const auto& m : o.members) members.push_back(ToJSON(m));
  j["members"] = std::move(members);
  if (!o.installed.empty()) j["installed"] = o.installed;
  return j;
}

Result<Manifest> ManifestFromJSON(const Json& j) {
  Manifest m;
  KELM_TRY(object(j));
  KELM_TRY(text(j, "format", m.format));
  KELM_TRY(number(j, "version", m.version));
  KELM_TRY(text(j, "run", m.run));
  KELM_TRY(text(j, "label", m.label));
  KELM_TRY(text(j, "objective", m.objective));
  KELM_TRY(text(j, "saved", m.saved));
  KELM_TRY(text(j, "host", m.host));
  KELM_TRY(text(j, "kelm", m.kelm));
  KELM_TRY(flag(j, "conversations", m.conversations));
  KELM_TRY(text(j, "warning", m.warning));
  return m;
}

Result<Member> MemberFromJSON(const Json& j) {
  Member m;
  KELM_TRY(object(j));
  for (auto [key, field] : {std::pair{"name", &m.name}, {"role", &m.role}, {"agent", &m.agent}, {"key", &m.key},
                            {"parent", &m.parent}, {"parentKey", &m.parentKey}, {"about", &m.about},
                            {"session", &m.session}, {"window", &m.window}, {"dir", &m.dir}, {"conv", &m.conv},
                            {"machine", &m.machine}, {"summary", &m.summary}})
    KELM_TRY(text(j, key, *field));
  KELM_TRY(flag(j, "live", m.live));
  KELM_TRY(flag(j, "done", m.done));
  return m;
}

Result<Ref> RefFromJSON(const Json& j) {
  Ref r;
  KELM_TRY(object(j));
  for (auto [key, field] : {std::pair{"name", &r.name}, {"agent", &r.agent}, {"conv", &r.conv}, {"path", &r.path},
                            {"rel", &r.rel}})
    KELM_TRY(text(j, key, *field));
  KELM_TRY(flag(j, "found", r.found));
  KELM_TRY(flag(j, "included", r.included));
  KELM_TRY(number(j, "bytes", r.bytes));
  return r;
}

Result<Tree> TreeFromJSON(const Json& j) {
  Tree t;
  KELM_TRY(object(j));
  KELM_TRY(text(j, "run", t.run));
  KELM_TRY(text(j, "label", t.label));
  KELM_TRY(text(j, "session", t.session));
  if (auto it = j.find("members"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("cannot read members: not a list");
    for (const auto& e : *it) {
      auto m = MemberFromJSON(e);
      if (!m) return fail(Error::wrap("members", m.error()));
      t.members.push_back(std::move(*m));
    }
  }
  return t;
}

}  // namespace kelm::project
