/*
 * Maps an operation name and its text arguments to one call into the core, printing the answer as
 * JSON on standard output and problems on standard error. offline_op tries its own names first and
 * hands the rest to project_op, which may run kelm; agent_op works on the target it is given. Each
 * branch tests the name together with the argument count, so an unknown name and a known one with
 * too few arguments both end as nullopt. Asynchronous calls go through finish, whose empty result
 * means the job was dropped, and that is checked before the call's own error. The integer returned
 * is 0 once an answer is printed and 1 after a failure.
 */
#include "desktop/core/desk_core_ops.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "desktop/core/chat.hpp"
#include "desktop/core/connector.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/flows/layout_restore.hpp"
#include "desktop/core/flows/project.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/orch_history.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/restore.hpp"

namespace varlith::core::desk {

namespace {

namespace pj = state::project;

// Returns 1 so that a branch can report and leave in one statement. The text goes to standard
// error, which keeps standard output for JSON alone.
int failed(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}
int failed(const Error& e) { return failed(e.chain()); }

// Flushes after each line, because a pipe is otherwise buffered in blocks and a reader of
// chat_stream or chat_state would not see a line until much later.
int out(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

// Reads up to the end of input, so an operation can call this once; a second call would give an
// empty string.
std::string stdin_text() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

template <class T>
std::string js(const T& v) {
  std::string s;
  json::write(s, v);
  return s;
}
std::string str(std::string_view s) {
  std::string o;
  json::write_string(o, s);
  return o;
}
// An absent value is written as a JSON null, so the key around it stays in the output.
template <class T>
std::string opt_js(const std::optional<T>& v) {
  return v ? js(*v) : "null";
}

// The last branch takes whichever alternative is left and needs it to have a reason field. A new
// event type without one fails to compile here instead of being printed under the wrong kind.
std::string event_json(const ChatEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, chat_event::Snapshot>)
          return "{\"kind\":\"snapshot\",\"snapshot\":" + js(e.snapshot) + "}";
        else if constexpr (std::is_same_v<E, chat_event::Append>)
          return "{\"kind\":\"append\",\"messages\":" + js(e.messages) + "}";
        else if constexpr (std::is_same_v<E, chat_event::Replace>)
          return "{\"kind\":\"replace\",\"messages\":" + js(e.messages) + "}";
        else if constexpr (std::is_same_v<E, chat_event::Turn>)
          return "{\"kind\":\"turn\",\"turn\":" + opt_js(e.turn) + "}";
        else
          return "{\"kind\":\"reset\",\"reason\":" + str(e.reason) + "}";
      },
      ev);
}

// Prints just the ids of the messages, in order, which is enough to check merging and paging. Two
// messages with ids a and b give "messages":["a","b"].
std::string state_json(const ChatState& s) {
  std::string o = "{\"messages\":[";
  for (std::size_t i = 0; i < s.messages.size(); ++i) o += (i ? "," : "") + str(s.messages[i].id);
  o += "],\"hasMore\":";
  o += s.hasMore ? "true" : "false";
  o += ",\"before\":" + opt_js(s.before) + ",\"unavailable\":" + str(s.unavailable) + "}";
  return o;
}

std::string objectives_json(const std::map<std::string, std::string>& m) {
  std::string o = "{";
  // The string holds only the opening brace before the first entry, so a size above 1 means a
  // comma is due. The map iterates in key order, which keeps the output stable.
  for (auto& [k, v] : m) o += (o.size() > 1 ? "," : "") + str(k) + ":" + str(v);
  return o + "}";
}

std::string history_json(const RunHistory& h) {
  return "{\"events\":" + js(h.events) + ",\"objectives\":" + objectives_json(h.objectives) + "}";
}

std::string outcome_json(const RestoreOutcome& o) {
  if (auto* d = std::get_if<restore_outcome::Done>(&o)) return "{\"done\":" + js(d->done) + "}";
  return "{\"conflict\":" + opt_js(std::get<restore_outcome::Conflict>(o).pending) + "}";
}

// Missing folders count as an answer: they are printed on standard output with status 0, like a
// success. Only pj::Failed goes to standard error with status 1.
template <class T>
int project_answer(const pj::ProjectAnswer<T>& a) {
  if (auto* ok = std::get_if<T>(&a)) return out("{\"ok\":" + js(*ok) + "}");
  if (auto* m = std::get_if<pj::FoldersMissing>(&a)) return out("{\"missing\":" + js(m->missing) + "}");
  return failed(std::get<pj::Failed>(a).text);
}

// Blocks the calling thread until the task is over. Where T is itself a Result, callers unwrap two
// layers: the outer optional for a dropped job, then the Result for the call's own error.
template <class T>
std::optional<T> finish(Task<T> t) {
  return run_blocking(std::move(t));
}

// RUN... --limit N
std::pair<std::vector<std::string>, std::uint64_t> runs_and_limit(const std::vector<std::string>& a) {
  std::vector<std::string> runs;
  std::uint64_t limit = 200;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--limit" && i + 1 < a.size()) limit = std::stoull(a[++i]);
    else runs.push_back(a[i]);
  }
  return {runs, limit};
}

// Collects the --map pairs from index from onwards, which lets callers skip their positional
// arguments. The split is at the first equals sign, so a=/x=y maps a to /x=y; with no equals sign
// the whole text is the key and the folder is empty.
flows::FolderMap maps_of(const std::vector<std::string>& a, std::size_t from) {
  flows::FolderMap m;
  for (std::size_t i = from; i + 1 < a.size(); ++i)
    if (a[i] == "--map") {
      const std::string& p = a[++i];
      auto eq = p.find('=');
      m.emplace_back(p.substr(0, eq), eq == std::string::npos ? "" : p.substr(eq + 1));
    }
  return m;
}

// The standard input of describe_open_outcome. Its JSON keys come from the Decl specialisation
// further down, so a field added here must be listed there too.
struct OpenInput {
  pj::OpenedMember member;
  std::vector<machines::Machine> machines;
};

// Returns nullopt for a name that is not handled here, and offline_op passes that on as its own
// result.
std::optional<int> project_op(const std::string& op, const std::vector<std::string>& a) {
  // Folds a dropped job into the Result as an ordinary error, so callers have one check to make.
  // It is a lambda so that kelm is probed only once an operation needs it.
  auto probe = [] { return finish(flows::probe_project_kelm()).value_or(fail("the job was dropped")); };
  if (op == "probe_project_kelm") {
    auto k = probe();
    if (!k) return failed(k.error());
    return out("{\"path\":" + str(k->program.path) + ",\"version\":" + str(k->program.version) + "}");
  }
  if (op == "run_kelm" && !a.empty()) {
    // value_or(nullopt) flattens the nested optionals: a dropped job and a lookup that found
    // nothing look the same from here on. A missing path text is still passed on, while a missing
    // kelm ends the operation.
    auto path_text = finish(login_shell_path()).value_or(std::nullopt);
    auto choice = finish(resolve_kelm(path_text)).value_or(std::nullopt);
    if (!choice) return failed("kelm was not found on this machine");
    // The first argument is the number handed to run_kelm last; the ones after it are kelm's own
    // arguments.
    std::vector<std::string> args(a.begin() + 1, a.end());
    auto r = finish(run_kelm(choice->program, path_text, args, static_cast<unsigned>(std::stoul(a[0]))));
    if (!r) return failed("the job was dropped");
    if (!*r) return failed(r->error());
    // A process ended by a signal has no exit code, so it prints exited false with code 0.
    // Otherwise the low eight bits are kept: 257 reads as 1 and -1 as 255.
    return out("{\"stdout\":" + str(utf8_lossy((*r)->out)) + ",\"stderr\":" + str(utf8_lossy((*r)->err)) +
               ",\"exited\":" + ((*r)->status.signaled ? "false" : "true") +
               ",\"code\":" + std::to_string((*r)->status.signaled ? 0 : ((*r)->status.code & 0xFF)) + "}");
  }
  const bool save = op == "project_save" && a.size() >= 2, show = op == "project_show" && !a.empty(),
             open = op == "project_open" && !a.empty();
  // Leaves before the probe, so a name that belongs to none of these operations does not start
  // kelm.
  if (!save && !show && !open) return std::nullopt;
  auto k = probe();
  if (!k) return failed(k.error());
  if (save) {
    // The two flags are looked for among all arguments, but a[0] and a[1] are taken by position,
    // so flags have to follow them.
    bool archive = std::ranges::count(a, std::string("--archive")) > 0;
    bool conv = std::ranges::count(a, std::string("--with-conversations")) > 0;
    auto r = finish(flows::project_save(*k, a[0], a[1], archive, conv));
    return r ? project_answer(*r) : failed("the job was dropped");
  }
  if (show) {
    auto r = finish(flows::project_show(*k, a[0], maps_of(a, 1)));
    return r ? project_answer(*r) : failed("the job was dropped");
  }
  auto r = finish(flows::project_open(*k, a[0], maps_of(a, 1)));
  return r ? project_answer(*r) : failed("the job was dropped");
}

// Consumes all of standard input. The error text is written only on failure, and the caller reads
// it only when the result is empty.
template <class T>
std::optional<T> read_stdin_record(std::string& error) {
  auto r = json::parse<T>(stdin_text());
  if (!r) {
    error = r.error().text();
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace

}  // namespace varlith::core::desk

namespace varlith::core::json {
// Has to stand in the json namespace and before offline_op, whose read_stdin_record<OpenInput>
// instantiates the parser that uses it. The quoted names are the JSON keys.
template <>
struct Decl<varlith::core::desk::OpenInput> {
  static constexpr std::string_view name = "OpenInput";
  static constexpr auto fields = std::tuple{field("member", &varlith::core::desk::OpenInput::member),
                                            field("machines", &varlith::core::desk::OpenInput::machines)};
};
}  // namespace varlith::core::json

namespace varlith::core::desk {

std::optional<int> offline_op(const std::string& op, const std::vector<std::string>& a) {
  std::string err;
  if (op == "project_file_name" && a.size() >= 2) return out(str(flows::project_file_name(a[0], a[1])));
  if (op == "size_text" && !a.empty()) return out(str(flows::size_text(std::stoull(a[0]))));
  if (op == "tilde_path" && !a.empty()) return out(str(tilde_path(a[0])));
  // A mismatch is an answer too: it prints false and still returns 0.
  if (op == "sha256_matches" && a.size() >= 2) return out(sha256_matches(a[0], a[1]) ? "true" : "false");
  if (op == "decode_chat_event" && !a.empty()) {
    // The event name is the argument and its data is standard input. An event that decodes to
    // nothing prints null with status 0.
    auto ev = decode_chat_event(a[0], stdin_text());
    return out(ev ? event_json(*ev) : "null");
  }
  if (op == "read_send_answer" && !a.empty()) {
    auto body = answers::parse_json_value(stdin_text());
    if (!body) return failed("the body is not JSON: " + body.error().text());
    auto r = read_send_answer(static_cast<std::uint16_t>(std::stoul(a[0])), *body);
    if (!r) return failed(r.error());
    if (auto* d = std::get_if<send_outcome::Delivered>(&*r))
      return out("{\"delivered\":{\"messageId\":" + opt_js(d->messageId) + "}}");
    if (auto* n = std::get_if<send_outcome::NotConfirmed>(&*r))
      return out(std::string("{\"not_confirmed\":{\"working\":") + (n->working ? "true" : "false") + "}}");
    auto& f = std::get<send_outcome::Refused>(*r);
    return out("{\"refused\":{\"reason\":" + str(f.reason) + ",\"typed\":" + str(f.typed) + "}}");
  }
  if (op == "chat_state") {
    // One state lives across all lines, so each printed line shows the effect of everything read
    // so far. The first bad line ends the run with status 1, after the states of the earlier lines
    // are already out.
    ChatState s;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto v = answers::parse_json_value(line);
      if (!v) return failed("not JSON: " + v.error().text());
      std::string older;
      // A line with the key older is a page of earlier messages; one without it is a raw stream
      // frame. The value is written back to text because json::parse builds a typed Snapshot from
      // text, not from a json::Value.
      if (const json::Value* o = v->find("older")) {
        json::write_value(older, *o);
        auto w = json::parse<chat::Snapshot>(older);
        if (!w) return failed("not a snapshot: " + w.error().text());
        merge_older_window(s, std::move(*w));
      } else {
        auto f = parse_raw_frame(line);
        if (!f) return failed("not a frame: " + f.error().text());
        // A frame that decodes to no event leaves the state as it was, but the state is printed
        // all the same, so output lines match the non-blank input lines one to one.
        if (auto ev = decode_chat_event(f->event, f->data)) apply_chat_event(s, std::move(*ev));
      }
      out(state_json(s));
    }
    return 0;
  }
  if (op == "messages_before" && !a.empty()) {
    auto m = read_stdin_record<std::vector<chat::Message>>(err);
    if (!m) return failed(err);
    return out(js(messages_before(*m, std::stoll(a[0]))));
  }
  if (op == "decode_orch_event") {
    auto e = decode_orch_event(stdin_text());
    if (!e) return failed(e.error().text());
    return out(js(*e));
  }
  if (op == "get_restore_state") {
    auto r = get_restore_state(stdin_text());
    if (!r) return failed(r.error());
    return out(js(*r));
  }
  if (op == "run_restore" && !a.empty()) {
    auto r = run_restore(static_cast<std::uint16_t>(std::stoul(a[0])), stdin_text());
    if (!r) return failed(r.error());
    return out(outcome_json(*r));
  }
  if (op == "project_saved_lines") {
    auto s = read_stdin_record<pj::Saved>(err);
    if (!s) return failed(err);
    return out(js(flows::project_saved_lines(*s)));
  }
  // Both operations read the same list of opened members and give an optional of the same type, so
  // they share the parsing and the null output.
  if (op == "new_conversations_note" || op == "project_focus_session") {
    auto m = read_stdin_record<std::vector<pj::OpenedMember>>(err);
    if (!m) return failed(err);
    return out(opt_js(op == "new_conversations_note" ? flows::new_conversations_note(*m)
                                                     : flows::project_focus_session(*m)));
  }
  if (op == "describe_open_outcome") {
    auto in = read_stdin_record<OpenInput>(err);
    if (!in) return failed(err);
    auto l = flows::describe_open_outcome(in->member, in->machines);
    return out("{\"title\":" + str(l.title) + ",\"text\":" + str(l.text) + ",\"kind\":" +
               str(flows::opened_kind_name(l.kind)) + "}");
  }
  if (op == "orch_history") {
    auto [runs, limit] = runs_and_limit(a);
    // The answer has three layers, unwrapped in this order: dropped job, error, then the variant.
    // An unreadable history is an answer with status 0, not a failure.
    auto r = finish(orch_history(runs, limit));
    if (!r) return failed("the job was dropped");
    if (!*r) return failed(r->error());
    if (std::holds_alternative<Unreadable>(**r)) return out("{\"unreadable\":true}");
    return out(history_json(std::get<RunHistory>(**r)));
  }
  return project_op(op, a);
}

// Takes a target that the caller has already chosen. The local flag matters only to
// restore_layout_flow, which needs a connector instead of a fixed target.
std::optional<int> agent_op(const std::string& op, const std::vector<std::string>& a, const ApiTarget& t, bool local) {
  // Returns the argument after the first match of the name. A name in last place has no value and
  // counts as absent.
  auto flag = [&](std::string_view name) -> std::optional<std::string> {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == name) return a[i + 1];
    return std::nullopt;
  };
  if (op == "get_chat" && a.size() >= 2) {
    ChatRef c{a[0], flag("--subagent")};
    auto before = flag("--before");
    auto r = finish(get_chat(t, c, static_cast<std::uint32_t>(std::stoul(a[1])),
                             before ? std::optional<std::int64_t>(std::stoll(*before)) : std::nullopt));
    if (!r) return failed("the job was dropped");
    if (!*r) return failed(r->error());
    return out(js(**r));
  }
  if (op == "chat_stream" && a.size() >= 2) {
    auto n = flag("--events");
    // A want of -1 means no limit, and the loop runs until the stream ends. With --events 2 the
    // loop prints at got 0 and 1 and stops at 2.
    const long want = n ? std::stol(*n) : -1;
    auto rx = finish(open_chat_stream(t, ChatRef{a[0], flag("--subagent")}, static_cast<std::uint32_t>(std::stoul(a[1]))));
    if (!rx) return failed("the job was dropped");
    if (!*rx) return failed(rx->error());
    Receiver<ChatEvent> events = std::move(**rx);
    for (long got = 0; want < 0 || got < want; ++got) {
      auto ev = run_blocking(events.recv());
      // Either empty layer, from the blocking run or from the receiver, ends the loop. The end of
      // the stream is not an error, so the status stays 0.
      if (!ev || !*ev) break;
      out(event_json(**ev));
    }
    return 0;
  }
  if (op == "get_git_diff" && !a.empty()) {
    const bool staged = std::ranges::count(a, std::string("--staged")) > 0;
    auto r = finish(get_git_diff(t, a[0], staged));
    if (!r) return failed("the job was dropped");
    if (!*r) return failed(r->error());
    if (auto* d = std::get_if<git::GitDiff>(&**r)) return out("{\"diff\":" + js(*d) + "}");
    return out("{\"not_a_checkout\":{\"cwd\":" + str(std::get<answers::NotACheckout>(**r).cwd) + "}}");
  }
  if (op == "ask_pending_restore" && !a.empty()) {
    // The version is fetched first because ask_pending_restore takes it as an argument. Both arms
    // of the conditional must have one type, which is why the dropped case builds an Error by
    // hand.
    auto v = finish(get_version(t));
    if (!v || !*v) return failed(v ? v->error() : Error{"the job was dropped", {}, {}});
    auto r = finish(ask_pending_restore(t, **v, std::chrono::milliseconds(std::stoll(a[0]))));
    if (!r) return failed("the job was dropped");
    if (!*r) return failed(r->error());
    return out(js(**r));
  }
  if (op == "post_restore" && a.size() >= 2) {
    auto r = finish(post_restore(t, a[0], a[1]));
    if (!r) return failed("the job was dropped");
    if (!*r) return failed(r->error());
    return out(outcome_json(**r));
  }
  if (op == "orch_history_via_api") {
    auto [runs, limit] = runs_and_limit(a);
    auto r = finish(orch_history_via_api(t, runs, limit));
    if (!r) return failed("the job was dropped");
    if (!*r) return failed(r->error());
    if (std::holds_alternative<Missing>(**r)) return out("{\"missing\":true}");
    return out(history_json(std::get<RunHistory>(**r)));
  }
  if (op == "restore_layout_flow") {
    // The connector made here answers each request with its own copy of t and ignores the bool it
    // is passed, so asking again brings the same target.
    Connector c = local ? local_connector() : make_connector([t](bool) -> Task<Result<ApiTarget>> { co_return t; });
    auto r = finish(flows::restore_layout_flow(state::LocalTarget{}, c));
    if (!r) return failed("the job was dropped");
    if (!*r) return failed(r->error());
    // Copied into a vector and sorted, so the printed list does not depend on the order in which
    // the sessions are held.
    std::vector<std::string> names((*r)->sessions.begin(), (*r)->sessions.end());
    std::sort(names.begin(), names.end());
    return out("{\"machine\":\"local\",\"sessions\":" + js(names) + ",\"pending\":" + opt_js((*r)->pending) + "}");
  }
  return std::nullopt;
}

}  // namespace varlith::core::desk
