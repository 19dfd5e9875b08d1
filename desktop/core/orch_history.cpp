/*
 * Collects the events of orchestration runs, either by running the local kelm once per run or by
 * asking an agent's API. Both ways send each answer through the same reader, gather the lists and
 * objectives, and merge them at the end into one list ordered by time. The requests go out one
 * after another, and the first that fails ends the whole job without a partial history. The local
 * way keeps its choice of program in a process-wide cache guarded by a mutex.
 */
#include "desktop/core/orch_history.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "desktop/core/kelm.hpp"
#include "desktop/core/process.hpp"

namespace varlith::core {

json::Result<OrchEvent> decode_orch_event(std::string_view value) { return json::parse<OrchEvent>(value); }

void dedupe_events_by_id(std::vector<OrchEvent>& events) {
  std::unordered_set<std::string> seen;
  // The insert fails for an id already seen, which marks the later event for removal. Which copy
  // survives therefore depends on the order of the list on entry.
  std::erase_if(events, [&](const OrchEvent& e) { return !e.id.empty() && !seen.insert(e.id).second; });
}

json::Result<OrchEvents> read_orch_events(std::string_view bytes) {
  json::Reader r(bytes);
  OrchEvents out;
  bool have_events = false, have_runs = false;
  if (r.peek_ws() < 0) return json::fail(r.peek_error("EOF while parsing a value"));
  if (r.peek_ws() != '{') return json::fail(r.peek_invalid_type("struct Out"));
  auto st = r.read_map([&](std::string_view key) -> json::Status {
    if (key == "events") {
      if (have_events) return json::fail(json::custom("duplicate field `events`"));
      have_events = true;
      int c = r.peek_ws();
      if (c < 0) return json::fail(r.peek_error("EOF while parsing a value"));
      if (c != '[') return json::fail(r.peek_invalid_type("a sequence"));
      return r.read_seq([&]() -> json::Status {
        r.peek_ws();
        // Marks where the element starts, after the whitespace, so that its exact text can be cut
        // out once the reader has passed it.
        std::size_t from = r.index();
        // Skipping comes first to keep two failures apart: broken JSON fails the whole answer,
        // while a well-formed element that is no OrchEvent is just dropped and reading goes on.
        if (auto s = r.skip_value(); !s) return s;
        if (auto e = decode_orch_event(bytes.substr(from, r.index() - from))) out.events.push_back(std::move(*e));
        return {};
      });
    }
    if (key == "runs") {
      if (have_runs) return json::fail(json::custom("duplicate field `runs`"));
      have_runs = true;
      json::Value runs;
      if (auto s = json::read_value(r, runs); !s) return s;
      // Objectives are optional extras: a `runs` of another type, or a run without a string
      // objective, adds nothing and is no error.
      if (const json::Object* o = runs.object())
        for (const auto& [id, facts] : *o)
          if (const json::Value* obj = facts.find("objective"); obj && obj->string())
            out.objectives.insert_or_assign(id, *obj->string());
      return {};
    }
    return r.skip_value();
  });
  if (!st) return json::fail(r.fix(st.error()));
  if (r.peek_ws() >= 0) return json::fail(r.peek_error("trailing characters"));
  // An empty `events` list is a valid history, but an object without the field is not; this is how
  // some other JSON answer is told apart.
  if (!have_events) return json::fail(json::custom("missing field `events`"));
  return out;
}

std::vector<OrchEvent> merge_run_events(std::vector<std::vector<OrchEvent>> runs) {
  std::vector<OrchEvent> all;
  for (auto& run : runs)
    for (auto& e : run) all.push_back(std::move(e));
  // Sorting must precede the dedupe so that the earliest copy of an id stays: with copies at ts 5
  // and ts 3, the one at 3 is kept. Equal times keep the order in which the runs were given.
  std::stable_sort(all.begin(), all.end(), [](const OrchEvent& a, const OrchEvent& b) { return a.ts < b.ts; });
  dedupe_events_by_id(all);
  return all;
}

bool sha256_matches(std::string_view text, std::string_view digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr)) return false;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, so the byte 0xaf becomes "af"; SHA-256's 32 bytes give 64 characters. A
    // digest in upper case does not match.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out == digest;
}

std::vector<std::string> orch_history_args(const std::string& run, std::uint64_t limit) {
  // With no run named, one event is enough to show that kelm can answer, so the caller's limit is
  // not used.
  if (run.empty()) return {"orch", "history", "--all", "--limit", "1", "--json"};
  return {"orch", "history", "--run", run, "--limit", std::to_string(limit), "--json"};
}

namespace {

// The mutex guards both other members; `chosen` means something only while `program` is set.
struct ProgramCache {
  std::mutex m;
  std::optional<KelmProgram> program;
  std::chrono::steady_clock::time_point chosen;
};
ProgramCache& program_cache() {
  static ProgramCache c;
  return c;
}
constexpr auto kProgramCacheAge = std::chrono::seconds(60);

Task<std::optional<KelmProgram>> history_program() {
  auto& c = program_cache();
  {
    // The lock ends with this block, before the first co_await: a std::mutex must be unlocked by
    // the thread that locked it, and a coroutine may resume on another.
    std::lock_guard l(c.m);
    if (c.program && std::chrono::steady_clock::now() - c.chosen < kProgramCacheAge) co_return c.program;
  }
  // Chosen without the lock: the login shell and the version runs take time.
  auto path_text = co_await login_shell_path();
  auto choice = co_await resolve_kelm(path_text);
  // A failed lookup is not cached, so the next call tries again.
  if (!choice) co_return std::nullopt;
  std::lock_guard l(c.m);
  // Callers that found the cache stale together may each resolve kelm; the last to get here sets
  // the entry.
  c.program = choice->program;
  c.chosen = std::chrono::steady_clock::now();
  co_return c.program;
}

// What one run's answer adds to the result.
void keep(const std::string& run, OrchEvents got, std::vector<std::vector<OrchEvent>>& lists,
          std::map<std::string, std::string>& objectives) {
  // The empty id only stands for the probe, whose event belongs to no requested run and must not
  // show up in the result.
  if (run.empty()) return;
  lists.push_back(std::move(got.events));
  for (auto& [k, v] : got.objectives) objectives.insert_or_assign(k, std::move(v));
}

}  // namespace

Task<Result<LocalHistory>> orch_history(std::vector<std::string> runs, std::uint64_t limit) {
  auto program = co_await history_program();
  if (!program) co_return fail("kelm was not found");
  // One empty id makes the loop run once, so a kelm that can't give a history is noticed even when
  // no runs are asked for.
  if (runs.empty()) runs.emplace_back();
  std::vector<std::vector<OrchEvent>> lists;
  RunHistory out;
  for (const auto& run : runs) {
    Command c;
    c.program = program->path;
    c.args = orch_history_args(run, limit);
    c.capture_err = false;
    // Without --run, kelm would take the run of the pane TMUX_PANE names.
    c.env["TMUX"] = std::nullopt;
    c.env["TMUX_PANE"] = std::nullopt;
    c.capture_limit = kKelmOutputMax;
    // The ten seconds apply to each run, so three runs may take up to thirty.
    auto r = co_await run_command(std::move(c), std::chrono::seconds(10));
    if (r.start_error) co_return fail(*r.start_error);
    if (!r.finished) co_return fail("kelm orch history did not answer");
    auto got = read_orch_events(r.finished->out);
    // Output that can't be read is an outcome rather than an error: the version goes back to the
    // caller, and lists gathered from earlier runs are dropped.
    if (!got) {
      Unreadable old;
      old.version = program->version;
      co_return LocalHistory{std::move(old)};
    }
    keep(run, std::move(*got), lists, out.objectives);
  }
  out.events = merge_run_events(std::move(lists));
  co_return LocalHistory{std::move(out)};
}

Task<Result<ApiHistory>> orch_history_via_api(ApiTarget t, std::vector<std::string> runs, std::uint64_t limit) {
  if (runs.empty()) runs.emplace_back();
  std::vector<std::vector<OrchEvent>> lists;
  RunHistory out;
  for (const auto& run : runs) {
    std::optional<std::string> id;
    // The empty id becomes no id at all in the request; unlike the local probe, the limit is still
    // passed on.
    if (!run.empty()) id = run;
    auto body = co_await get_orch_history(t, limit, id);
    if (!body) {
      // A 404 is reported as a value so that callers can tell it from a failed request; other
      // errors go through as failures.
      if (body.error().status == 404) co_return ApiHistory{Missing{}};
      co_return fail(body.error());
    }
    auto got = read_orch_events(*body);
    if (!got) co_return fail("its kelm answered with something that is not a history");
    keep(run, std::move(*got), lists, out.objectives);
  }
  out.events = merge_run_events(std::move(lists));
  co_return ApiHistory{std::move(out)};
}

}  // namespace varlith::core
