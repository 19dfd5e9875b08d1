// The records of a project file and of the commands' answers, in the key
// order the files are written in; readers ignore keys they do not know.

#include "kelm/project/project.hpp"

#include "kelm/base/jsonfields.hpp"
#include "kelm/base/record.hpp"

// Each record's keys in the order the files are written in; a key marked
// when_set is written only when it holds something.
template <>
struct kelm::record::Decl<kelm::project::Manifest> {
  using S = kelm::project::Manifest;
  // Both record::write and record::read_reason work from this list, so renaming a key changes what
  // is written and what is recognised: a manifest saved under the old key would leave the field at
  // its zero value.
  static constexpr auto fields =
      std::tuple{field("format", &S::format),     field("version", &S::version), field("run", &S::run),
                 field("label", &S::label),       field("objective", &S::objective, when_set),
                 field("saved", &S::saved),       field("host", &S::host, when_set), field("kelm", &S::kelm, when_set),
                 field("conversations", &S::conversations), field("warning", &S::warning, when_set)};
};

// name, role and live lack when_set, so they are written even when empty or false. A member that
// is not live therefore says so in the file, and Project::Plan passes over it.
template <>
struct kelm::record::Decl<kelm::project::Member> {
  using S = kelm::project::Member;
  static constexpr auto fields = std::tuple{field("name", &S::name),
                                            field("role", &S::role),
                                            field("agent", &S::agent, when_set),
                                            field("key", &S::key, when_set),
                                            field("parent", &S::parent, when_set),
                                            field("parentKey", &S::parentKey, when_set),
                                            field("about", &S::about, when_set),
                                            field("session", &S::session, when_set),
                                            field("window", &S::window, when_set),
                                            field("dir", &S::dir, when_set),
                                            field("conv", &S::conv, when_set),
                                            field("machine", &S::machine, when_set),
                                            field("live", &S::live),
                                            field("done", &S::done, when_set),
                                            field("summary", &S::summary, when_set)};
};

// found and included are written even when false, so a conversation that was left out still has
// its ref. path is the entry name that HasConversation looks for in the zip.
template <>
struct kelm::record::Decl<kelm::project::Ref> {
  using S = kelm::project::Ref;
  static constexpr auto fields =
      std::tuple{field("name", &S::name),         field("agent", &S::agent),         field("conv", &S::conv),
                 field("found", &S::found),       field("included", &S::included),   field("path", &S::path, when_set),
                 field("rel", &S::rel, when_set), field("bytes", &S::bytes, when_set)};
};

// Used for writing only: ToJSON below takes it, and there is no matching reader among the FromJSON
// functions.
template <>
struct kelm::record::Decl<kelm::project::OpenedMember> {
  using S = kelm::project::OpenedMember;
  static constexpr auto fields = std::tuple{field("name", &S::name),
                                            field("role", &S::role),
                                            field("agent", &S::agent, when_set),
                                            field("parent", &S::parent, when_set),
                                            field("conversation", &S::conversation),
                                            field("conv", &S::conv, when_set),
                                            field("pane", &S::pane, when_set),
                                            field("session", &S::session, when_set),
                                            field("window", &S::window, when_set),
                                            field("dir", &S::dir, when_set),
                                            field("context", &S::context, when_set),
                                            field("why", &S::why, when_set)};
};

namespace kelm::project {
namespace {

using fields::put;

// A field of the wrong type is a record that does not decode; a missing or
// null one keeps its zero value.
template <typename S>
Result<S> fromJSON(const Json& j) {
  // Checked first because the fields are looked up by key, which needs an object.
  if (!j.is_object()) return fail("cannot read it: not an object");
  S s;
  // A result here means a field had the wrong type. It carries the key and the kind expected, and
  // the partly filled record is dropped.
  if (auto bad = record::read_reason(j, s)) {
    using record::Kind;
    // A manifest with "version": "two" gives "cannot read version: not a whole number". The last
    // arm takes any kind other than text and flag, so a new kind in Decl needs its own wording
    // here.
    const char* what = bad->kind == Kind::text   ? "not a text"
                       : bad->kind == Kind::flag ? "not true or false"
                                                 : "not a whole number";
    return fail("cannot read " + bad->key + ": " + what);
  }
  return s;
}

// The object check for records decoded by hand, such as Tree, which do not pass through fromJSON.
Result<> object(const Json& j) {
  if (!j.is_object()) return fail("cannot read it: not an object");
  return {};
}

// Returns from the enclosing function on failure and discards the value on success. r_ lives only
// inside the if, so the macro can be used repeatedly in one function. An else written after it
// would bind to this if, so keep it a statement of its own.
#define KELM_TRY(expr) \
  if (auto r_ = (expr); !r_) return fail(r_.error())

}  // namespace

Json ToJSON(const Manifest& m) { return record::write(m); }
Json ToJSON(const Member& m) { return record::write(m); }
Json ToJSON(const Ref& r) { return record::write(r); }

// Written by hand, not from a Decl, because it nests a list of records; the order of the
// assignments takes the place of the field list. A key added here must also be read in
// TreeFromJSON.
Json ToJSON(const Tree& t) {
  Json j = Json::object();
  j["run"] = t.run;
  j["label"] = t.label;
  put(j, "session", t.session);
  // Starts as an array, so a tree with no members writes an empty list and not null.
  Json members = Json::array();
  for (const auto& m : t.members) members.push_back(ToJSON(m));
  j["members"] = std::move(members);
  return j;
}

// Each inner pair starts with a text, so the braces build an object with two keys and not a list
// of lists.
Json ToJSON(const MissingDir& d) { return Json{{"dir", d.dir}, {"members", d.members}}; }

Json ToJSON(const OpenedMember& m) { return record::write(m); }

Json ToJSON(const Saved& s) {
  Json j = Json::object();
  j["file"] = s.file;
  j["run"] = s.run;
  j["label"] = s.label;
  j["bytes"] = s.bytes;
  put(j, "archived", s.archived);
  j["conversations"] = s.conversations;
  put(j, "warning", s.warning);
  // Both lists are filled before being attached, and are written even when empty.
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
  // Left out when nothing was installed, whereas members is present even when empty.
  if (!o.installed.empty()) j["installed"] = o.installed;
  return j;
}

Result<Manifest> ManifestFromJSON(const Json& j) { return fromJSON<Manifest>(j); }
Result<Member> MemberFromJSON(const Json& j) { return fromJSON<Member>(j); }
Result<Ref> RefFromJSON(const Json& j) { return fromJSON<Ref>(j); }

// The counterpart of ToJSON(const Tree&). The first failure ends it, and no partial tree is
// returned.
Result<Tree> TreeFromJSON(const Json& j) {
  Tree t;
  KELM_TRY(object(j));
  if (!fields::get(j, "run", t.run)) return fail("cannot read run: not a text");
  if (!fields::get(j, "label", t.label)) return fail("cannot read label: not a text");
  if (!fields::get(j, "session", t.session)) return fail("cannot read session: not a text");
  // A missing or null members leaves the list empty and is no error; any other value that is not
  // an array is refused.
  if (auto it = j.find("members"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("cannot read members: not a list");
    for (const auto& e : *it) {
      auto m = MemberFromJSON(e);
      // One bad member fails the whole tree, and Read then refuses the file; in refs.json a bad
      // entry only cuts the list short.
      if (!m) return fail(Error::wrap("members", m.error()));
      t.members.push_back(std::move(*m));
    }
  }
  return t;
}

}  // namespace kelm::project
