// desk-core's download-server operations and `call NAME ARGS...`: a pure
// function of the core with each argument given as JSON, its result printed
// as JSON.
#include <cstdio>
#include <functional>
#include <map>

#include "desktop/core/avatar.hpp"
#include "desktop/core/changelog.hpp"
#include "desktop/core/ci.hpp"
#include "desktop/core/desk_core_ops.hpp"
#include "desktop/core/flows/update.hpp"
#include "desktop/core/ghosts.hpp"
#include "desktop/core/json/value.hpp"
#include "desktop/core/records/calls.hpp"

namespace varlith::core::json {

// These declarations tell the JSON code which keys stand for which members, and calls_js needs one
// for each struct it is given. GhostGroup is also read back, as the first argument of
// ghost_folder_label and ghost_folder_parent, so a renamed key changes what callers must send as
// well as what they get.
template <>
struct Decl<GhostGroup> {
  static constexpr std::string_view name = "GhostGroup";
  static constexpr auto fields = std::tuple{field("path", &GhostGroup::path), field("rows", &GhostGroup::rows),
                                            field("no_folder", &GhostGroup::no_folder)};
};
template <>
struct Decl<CleanConfirmation> {
  using C = CleanConfirmation;
  static constexpr std::string_view name = "CleanConfirmation";
  static constexpr auto fields = std::tuple{field("title", &C::title), field("body", &C::body),
                                            field("button", &C::button), field("ttys", &C::ttys)};
};
template <>
struct Decl<CleanSummary> {
  static constexpr std::string_view name = "CleanSummary";
  static constexpr auto fields =
      std::tuple{field("summary", &CleanSummary::summary), field("details", &CleanSummary::details)};
};
template <>
struct Decl<PtyNotice> {
  static constexpr std::string_view name = "PtyNotice";
  static constexpr auto fields = std::tuple{field("title", &PtyNotice::title), field("body", &PtyNotice::body),
                                            field("offer_review", &PtyNotice::offer_review)};
};

}  // namespace varlith::core::json

namespace varlith::core::desk {

namespace {

// Gives back the exit status, so that an operation can end with one return statement: 1 here, 0
// from printed. Errors go to standard error, which leaves standard output to results.
int calls_failed(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int printed(const std::string& out) {
  std::printf("%s\n", out.c_str());
  return 0;
}

template <class T>
std::string calls_js(const T& v) {
  return json::to_json(v);
}

// Without a version the whole answer is null; for a full release only rc is. Major 1, minor 2,
// patch 0 and rc 3 give {"major":1,"minor":2,"patch":0,"rc":3}.
std::string version_json(const std::optional<ReleaseVersion>& v) {
  if (!v) return "null";
  return "{\"major\":" + std::to_string(v->major) + ",\"minor\":" + std::to_string(v->minor) +
         ",\"patch\":" + std::to_string(v->patch) + ",\"rc\":" + (v->rc ? std::to_string(*v->rc) : "null") + "}";
}

// Adds the quotes and the escapes, so a name with a quote in it can stand between the hand-written
// pieces of JSON below.
std::string calls_str(std::string_view s) {
  std::string o;
  json::write_string(o, s);
  return o;
}

// A row is written as an object whose one key names the variant's alternative. What is not a Job
// is taken for Folded, so a third alternative would make std::get throw. The count of a folded row
// is text and is written in quotes.
std::string job_row_json(const JobRow& r) {
  if (const auto* j = std::get_if<job_row::Job>(&r))
    return "{\"Job\":{\"id\":" + std::to_string(j->id) + ",\"name\":" + calls_str(j->name) +
           ",\"progress\":" + (j->progress ? calls_str(*j->progress) : "null") +
           ",\"state\":" + calls_str(ci_check_state_name(j->state)) + "}}";
  const auto& f = std::get<job_row::Folded>(r);
  return "{\"Folded\":{\"state\":" + calls_str(ci_check_state_name(f.state)) + ",\"count\":" + calls_str(f.count) + "}}";
}

std::string job_rows_json(const std::vector<JobRow>& rows) {
  std::string o = "[";
  // The comma goes in front of each row but the first, so an empty list gives [] and no comma is
  // left at the end.
  for (std::size_t i = 0; i < rows.size(); ++i) o += (i ? "," : "") + job_row_json(rows[i]);
  return o + "]";
}

std::string workflow_rows_json(const WorkflowRows& w) {
  std::string o = "{\"rows\":[";
  for (std::size_t i = 0; i < w.rows.size(); ++i) {
    const auto& r = w.rows[i];
    // The std::string is needed: the conditional gives a plain pointer, and a pointer and a
    // literal cannot be added.
    o += std::string(i ? "," : "") + "{\"title\":" + calls_str(r.title) + ",\"jobs\":" + job_rows_json(r.jobs) +
         ",\"index\":" + std::to_string(r.index) + "}";
  }
  return o + "],\"hidden\":" + std::to_string(w.hidden) + "}";
}

// Thrown while a call's arguments are read; download_op catches it and turns the text into the
// error line and status 1.
struct BadArg {
  std::string text;
};

// The arguments of one call, each read as JSON into the type asked for.
struct Args {
  // A reference and not a copy, so the vector must outlive this object, as rest does in
  // download_op.
  const std::vector<std::string>& a;
  template <class T>
  T get(std::size_t i) const {
    // The message counts from one: get(0) on an empty list says that argument 1 is missing. A type
    // of std::optional does not make an argument optional here, so null has to be written out for
    // it.
    if (i >= a.size()) throw BadArg{"argument " + std::to_string(i + 1) + " is missing"};
    auto v = json::parse<T>(a[i]);
    if (!v) throw BadArg{"argument " + std::to_string(i + 1) + ": " + v.error().text()};
    return std::move(*v);
  }
};

// A clean-up's scope: "All", {"One": Ghost} or {"Folder": {"path", "no_folder"}}.
CleanScope scope_of(const Args& a, std::size_t i) {
  // The raw text is compared, quotes included. With a space around it, "All" does not match here
  // and is refused at the end as no scope.
  if (i < a.a.size() && a.a[i] == "\"All\"") return clean_scope::All{};
  auto v = a.get<json::Value>(i);
  // Gives the value under key as JSON text, and only if that is the object's single key: an object
  // with both One and Folder matches neither. The value is written back to text because
  // json::parse reads from text.
  auto inner = [&](std::string_view key) -> std::optional<std::string> {
    const auto* o = v.object();
    if (!o || o->size() != 1 || o->front().first != key) return std::nullopt;
    std::string text;
    json::write_value(text, o->front().second);
    return text;
  };
  if (auto one = inner("One")) {
    // A malformed ghost is reported with the parser's own reason, while a Folder of the wrong
    // shape falls through to the general message at the end.
    auto g = json::parse<ptys::Ghost>(*one);
    if (!g) throw BadArg{"argument " + std::to_string(i + 1) + ": " + g.error().text()};
    return clean_scope::One{std::move(*g)};
  }
  if (auto folder = inner("Folder")) {
    auto f = json::parse<json::Value>(*folder);
    const auto* path = f ? f->find("path") : nullptr;
    const auto* none = f ? f->find("no_folder") : nullptr;
    // The value of no_folder has to be a real true or false; 0 or null is refused. A missing key
    // leaves a null pointer, so the pointers are checked before they are followed.
    if (path && path->string() && none && std::holds_alternative<bool>(none->v))
      return clean_scope::Folder{*path->string(), std::get<bool>(none->v)};
  }
  throw BadArg{"argument " + std::to_string(i + 1) + ": not a clean-up scope"};
}

using Call = std::function<std::string(const Args&)>;

// The table is built at the first call and kept until the program ends, so an iterator into it
// stays valid. Each function reads its arguments by position and gives finished JSON text, which
// download_op prints.
const std::map<std::string, Call>& calls() {
  static const std::map<std::string, Call> table = {
      {"parse_release_version",
       [](const Args& a) { return version_json(parse_release_version(a.get<std::string>(0))); }},
      {"release_cmp",
       [](const Args& a) {
         auto x = parse_release_version(a.get<std::string>(0)), y = parse_release_version(a.get<std::string>(1));
         if (!x || !y) throw BadArg{"both arguments must be release versions"};
         // The result of <=> is no number and compares only with a literal 0, so it is turned into
         // -1, 0 or 1 by hand.
         auto c = *x <=> *y;
         return std::string(c < 0 ? "-1" : c > 0 ? "1" : "0");
       }},
      {"releases_between",
       [](const Args& a) {
         // C++ leaves open in which order the arguments of a call are evaluated. Where two are
         // bad, here and in the entries like this one, either may be the one named in the error.
         return calls_js(releases_between(a.get<std::vector<feeds::Release>>(0), a.get<std::string>(1),
                                    a.get<std::string>(2)));
       }},
      // ---- CI
      {"ci_check_state",
       [](const Args& a) {
         return calls_str(ci_check_state_name(ci_check_state(a.get<std::string>(0), a.get<std::string>(1))));
       }},
      {"ci_run_order", [](const Args& a) { return calls_js(ci_run_order(a.get<ci::Board>(0))); }},
      {"ci_group_run",
       [](const Args& a) {
         // The group is held in a variable and not passed as a temporary, so that what the two
         // pointers in r may lead to in it still exists when they are written out.
         auto g = a.get<ci::Group>(0);
         auto r = ci_group_run(g);
         return r ? "[" + calls_js(*r->first) + "," + calls_js(*r->second) + "]" : std::string("null");
       }},
      {"ci_job_row", [](const Args& a) { return job_row_json(ci_job_row(a.get<ci::Job>(0))); }},
      {"ci_job_rows", [](const Args& a) { return job_rows_json(ci_job_rows(a.get<ci::Workflow>(0))); }},
      {"ci_workflow_rows",
       [](const Args& a) {
         return workflow_rows_json(ci_workflow_rows(a.get<ci::Board>(0), a.get<std::uint64_t>(1)));
       }},
      {"ci_row_width",
       [](const Args& a) {
         // A row as ci_workflow_rows gives it: the first row of a one-workflow board.
         auto rows = ci_workflow_rows(a.get<ci::Board>(0), 0);
         // front() of an empty vector is undefined, so a board that gives no row has to end here.
         if (rows.rows.empty()) throw BadArg{"the board has no run"};
         return std::to_string(ci_row_width(rows.rows.front()));
       }},
      {"ci_run_label",
       [](const Args& a) {
         return calls_str(ci_run_label(a.get<std::string>(0), a.get<std::uint64_t>(1), a.get<std::uint64_t>(2)));
       }},
      {"parse_utc_timestamp", [](const Args& a) { return calls_js(parse_utc_timestamp(a.get<std::string>(0))); }},
      {"age_text", [](const Args& a) { return calls_str(age_text(a.get<std::int64_t>(0))); }},
      {"duration_text", [](const Args& a) { return calls_str(duration_text(a.get<std::int64_t>(0))); }},
      {"ci_poll_interval",
       [](const Args& a) {
         // A board given as null reaches ci_poll_interval as a null pointer. Otherwise the pointer
         // is to b, which lives until the count has been taken.
         auto b = a.get<std::optional<ci::Board>>(0);
         return std::to_string(ci_poll_interval(b ? &*b : nullptr).count());
       }},
      {"ci_group_title", [](const Args& a) { return calls_str(ci_group_title(a.get<ci::Group>(0))); }},
      {"ci_owner_names", [](const Args& a) { return calls_str(ci_owner_names(a.get<ci::Group>(0))); }},
      {"ci_owner_lines", [](const Args& a) { return calls_str(ci_owner_lines(a.get<ci::Group>(0))); }},
      {"ci_group_note",
       [](const Args& a) {
         return calls_str(ci_group_note(a.get<std::string>(0), a.get<std::string>(1), a.get<std::string>(2)));
       }},
      {"ci_overview_has_more",
       [](const Args& a) {
         return calls_js(ci_overview_has_more(a.get<ci::Boards>(0), a.get<std::string>(1), a.get<std::string>(2)));
       }},
      {"ci_job_link",
       [](const Args& a) {
         return calls_js(ci_job_link(a.get<ci::Workflow>(0), a.get<ci::Job>(1), a.get<bool>(2)));
       }},
      {"ci_find_group",
       [](const Args& a) {
         return calls_js(ci_find_group(a.get<std::vector<ci::Group>>(0), a.get<std::string>(1), a.get<std::string>(2),
                                 a.get<std::optional<std::string>>(3)));
       }},
      // ---- avatars
      {"avatar_file_path", [](const Args& a) { return calls_str(avatar_file_path(a.get<std::string>(0)).string()); }},
      {"repo_owner", [](const Args& a) { return calls_js(repo_owner(a.get<std::string>(0))); }},
      {"image_kind",
       [](const Args& a) {
         // The bytes in hexadecimal, as JSON texts hold no raw bytes.
         auto hex = a.get<std::string>(0);
         std::string bytes;
         // Two digits make one byte: "8950" gives 89 and 50. The bound i + 1 keeps substr on whole
         // pairs, so "895" gives 89 alone.
         for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
         return calls_js(image_kind(bytes));
       }},
      {"is_avatar_host",
       [](const Args& a) {
         auto next = parse_url(a.get<std::string>(0));
         std::vector<Url> asked;
         // Texts that do not parse as URLs are left out of the list without an error.
         for (const auto& t : a.get<std::vector<std::string>>(1))
           if (auto u = parse_url(t)) asked.push_back(*u);
         // A first argument that is no URL answers false; && stops there, before next is
         // dereferenced.
         return std::string(next && is_avatar_host(*next, asked) ? "true" : "false");
       }},
      // ---- ghost shells
      {"capitalize_first", [](const Args& a) { return calls_str(capitalize_first(a.get<std::string>(0))); }},
      {"path_last_component", [](const Args& a) { return calls_str(path_last_component(a.get<std::string>(0))); }},
      {"pty_usage_line",
       [](const Args& a) {
         auto [text, ghosts] = pty_usage_line(a.get<ptys::Ptys>(0));
         // The pair becomes an array of two, the text first and then whether there are ghosts.
         return "[" + calls_str(text) + "," + (ghosts ? "true" : "false") + "]";
       }},
      {"pty_warning_text", [](const Args& a) { return calls_str(pty_warning_text(a.get<ptys::Ptys>(0))); }},
      {"pty_short_label", [](const Args& a) { return calls_str(pty_short_label(a.get<ptys::Ptys>(0))); }},
      {"no_free_pty_notice",
       [](const Args& a) {
         return calls_js(no_free_pty_notice(a.get<std::string>(0), a.get<std::optional<ptys::Ptys>>(1)));
       }},
      {"no_ghosts_text", [](const Args& a) { return calls_str(no_ghosts_text(a.get<std::optional<ptys::Ptys>>(0))); }},
      {"group_ghosts_by_folder",
       [](const Args& a) { return calls_js(group_ghosts_by_folder(a.get<std::vector<ptys::Ghost>>(0))); }},
      {"common_home_folder",
       [](const Args& a) { return calls_js(common_home_folder(a.get<std::vector<ptys::Ghost>>(0))); }},
      {"ghost_folder_label",
       [](const Args& a) { return calls_str(ghost_folder_label(a.get<GhostGroup>(0), a.get<std::string>(1))); }},
      {"ghost_folder_parent",
       [](const Args& a) {
         return calls_str(ghost_folder_parent(a.get<GhostGroup>(0), a.get<std::string>(1), a.get<std::uint64_t>(2)));
       }},
      {"ghost_age_range", [](const Args& a) { return calls_str(ghost_age_range(a.get<std::vector<ptys::Ghost>>(0))); }},
      {"describe_shell_command", [](const Args& a) { return calls_str(describe_shell_command(a.get<std::string>(0))); }},
      {"ghost_ttys", [](const Args& a) { return calls_js(ghost_ttys(a.get<std::vector<ptys::Ghost>>(0))); }},
      {"ghost_clean_confirmation",
       [](const Args& a) {
         // A refusal by this function is a result like any other: it is printed under "Err" with
         // status 0. Only an argument that cannot be read ends the call with status 1.
         auto c = ghost_clean_confirmation(scope_of(a, 0), a.get<std::vector<ptys::Outcome>>(1),
                                           a.get<std::string>(2));
         return c ? "{\"Ok\":" + calls_js(*c) + "}" : "{\"Err\":" + calls_str(c.error().text) + "}";
       }},
      {"ghost_clean_summary", [](const Args& a) { return calls_js(ghost_clean_summary(a.get<ptys::CleanAnswer>(0))); }},
      {"left_running_ttys", [](const Args& a) { return calls_js(left_running_ttys(a.get<ptys::CleanAnswer>(0))); }},
  };
  return table;
}

template <class T>
int print_job(std::optional<Result<T>> r) {
  // The optional says whether the job ended with an answer at all, the Result inside it whether
  // that answer is a value. The checks have to keep this order, as each makes the next dereference
  // valid.
  if (!r) return calls_failed("the job was dropped");
  if (!*r) return calls_failed(r->error().chain());
  return printed(calls_js(**r));
}

}  // namespace

// Gives the exit status, or nullopt if the operation is not one of these, on which main tries its
// other groups. An operation that lacks its argument, such as avatar_get alone, gives nullopt too
// and is not reported here.
std::optional<int> download_op(const std::string& op, const std::vector<std::string>& a) {
  if (op == "call") {
    if (a.empty()) return calls_failed("usage: desk-core call NAME [JSON...]");
    auto it = calls().find(a[0]);
    // The online functions have calls of their own, their arguments read
    // from standard input.
    if (it == calls().end()) return std::nullopt;
    // The name is cut off, so that argument 0 of a table function is the first one after it.
    std::vector<std::string> rest(a.begin() + 1, a.end());
    try {
      // The function has finished before printed starts, so a bad argument leaves nothing on
      // standard output.
      return printed(it->second(Args{rest}));
    } catch (const BadArg& e) {
      return calls_failed(e.text);
    }
  }
  // Only the exact word rc passes true; another word, or none, passes false.
  if (op == "changelog_job") return print_job(changelog_job(!a.empty() && a[0] == "rc").wait());
  if (op == "fetch_changelog" && !a.empty()) {
    auto u = parse_url(a[0]);
    if (!u) return calls_failed("not a URL: " + a[0]);
    return print_job(run_blocking(fetch_changelog(*u)));
  }
  if (op == "latest_kelm_version") return print_job(latest_kelm_version().wait());
  if (op == "avatar_get" && !a.empty()) {
    auto u = parse_url(a[0]);
    if (!u) return calls_failed("not a URL: " + a[0]);
    auto r = run_blocking(avatar_client().get(*u));
    if (!r) return calls_failed("the job was dropped");
    if (!*r) return calls_failed(r->error().chain());
    // The status is reported and not judged here. Of the body only the kind is shown, as its raw
    // bytes could not stand in JSON.
    return printed("{\"status\":" + std::to_string((*r)->status) + ",\"kind\":" + calls_js(image_kind((*r)->body)) + "}");
  }
  if (op == "find_update_target") {
    auto t = find_update_target();
    if (!t) return calls_failed(t.error().chain());
    // The key tells the two kinds of target apart, as a path alone would not.
    if (const auto* f = std::get_if<update_target::Folder>(&*t)) return printed("{\"Folder\":" + calls_str(f->path.string()) + "}");
    return printed("{\"Bundle\":" + calls_str(std::get<update_target::Bundle>(*t).path.string()) + "}");
  }
  // --into DIR: the folder to update or clean in place of this program's own.
  auto into = [&](std::size_t at) -> std::optional<std::string> {
    // The position is 1 for self_update, whose first argument comes before the flag, and 0 for
    // clear_update_leftovers. Both the flag and its value have to be there: --into as the last
    // word counts as not given.
    if (a.size() >= at + 2 && a[at] == "--into") return a[at + 1];
    return std::nullopt;
  };
  if (op == "self_update" && !a.empty()) {
    std::optional<std::string> dir = into(1);
    UpdateTarget target;
    // With a folder given, find_update_target is not called, so its failure cannot stop the update
    // of another folder. In the last branch t is still in scope and holds the error.
    if (dir) target = update_target::Folder{*dir};
    else if (auto t = find_update_target()) target = *t;
    else return calls_failed(t.error().chain());
    auto r = run_blocking(self_update(std::move(target), a[0], [](std::string_view word) {
      // A string_view need not end in a null byte, so its length goes along, as the int that %.*s
      // asks for.
      std::printf("progress: %.*s\n", int(word.size()), word.data());
      // Output to a pipe is buffered, so without the flush a reader would not see the steps as
      // they happen. The result follows the progress lines as the last line.
      std::fflush(stdout);
    }));
    if (!r) return calls_failed("the job was dropped");
    if (!*r) return calls_failed(r->error().chain());
    return printed(calls_str(r->value().string()));
  }
  if (op == "clear_update_leftovers") {
    if (auto dir = into(0)) clear_update_leftovers_in(*dir);
    else clear_update_leftovers();
    // Success here prints nothing; the status is the whole answer.
    return 0;
  }
  return std::nullopt;
}

}  // namespace varlith::core::desk
