// The desktop's record decoders on synthetic answer bodies, each beside the
// baseline of nlohmann/json parsing the same body and converting it into the
// same structs. Counters: bytes per second and heap allocations per body.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/alloc_count.hpp"
#include "desktop/core/records/agents.hpp"
#include "desktop/core/records/calls.hpp"
#include "desktop/core/records/ci.hpp"
#include "desktop/core/records/docs.hpp"
#include "desktop/core/records/graph.hpp"
#include "desktop/core/records/version.hpp"

namespace {

using namespace varlith::core;
using nl = nlohmann::json;

// ---- the baseline: nlohmann's tree, then the same structs from it, driven
// by the same declaration tables.

template <class T>
void from_nl(const nl& j, T& out);

// Copies nlohmann's tree node by node into the desktop's own Value, calling itself for children,
// so this baseline pays for two trees.
void value_from_nl(const nl& j, json::Value& out) {
  switch (j.type()) {
    case nl::value_t::null: out.v = nullptr; break;
    case nl::value_t::boolean: out.v = j.get<bool>(); break;
    // The parser tags non-negative integers as unsigned and negative ones as signed, so 5 is
    // stored as std::uint64_t and -5 as std::int64_t.
    case nl::value_t::number_unsigned: out.v = j.get<std::uint64_t>(); break;
    case nl::value_t::number_integer: out.v = j.get<std::int64_t>(); break;
    case nl::value_t::number_float: out.v = j.get<double>(); break;
    case nl::value_t::string: out.v = j.get<std::string>(); break;
    case nl::value_t::array: {
      json::Array a;
      for (auto& e : j) value_from_nl(e, a.emplace_back());
      out.v = std::move(a);
      break;
    }
    default: {
      json::Object o;
      // nlohmann::json keeps object keys sorted, so the pairs arrive as key0, key1, key10, key100,
      // whatever their order in the text, and the Object built here keeps that order.
      for (auto& [k, v] : j.items()) {
        o.emplace_back(k, json::Value{});
        value_from_nl(v, o.back().second);
      }
      out.v = std::move(o);
    }
  }
}

// Picks the conversion at compile time from the shape of T; the first test that fits wins. A
// std::vector is caught by emplace_back and a std::optional by emplace with reset, while a
// std::string has neither and falls through to get.
template <class T>
void from_nl(const nl& j, T& out) {
  if constexpr (std::is_same_v<T, json::Value>) {
    value_from_nl(j, out);
  } else if constexpr (json::Record<T>) {
    // Unpacks the tuple of declared fields and runs the inner lambda once for each, in declaration
    // order. Keys that no field declares are not visited here, but parse has already built nodes
    // for them.
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // A missing key leaves the member as T{} made it. find also returns end() when j
                // is not an object, so a null or a number in place of a record gives defaults and
                // no exception.
                auto it = j.find(f.key);
                if (it != j.end()) from_nl(*it, out.*(f.member));
              }(),
              ...);
        },
        json::Decl<T>::fields);
    // Reads the same object again for the flattened member, whose keys sit beside the outer ones
    // and not under a key of their own.
    if constexpr (json::Flattened<T>) from_nl(j, out.*(json::Decl<T>::flatten));
  } else if constexpr (requires { out.emplace_back(); }) {
    // Appends without clearing, so it relies on out being empty on entry. A null has no elements
    // to iterate and adds nothing.
    for (auto& e : j) from_nl(e, out.emplace_back());
  } else if constexpr (requires { out.emplace(); out.reset(); }) {
    // Null empties the optional; another value first creates the content, then fills it. For a
    // member that starts empty, an absent key and an explicit null therefore end the same.
    if (j.is_null())
      out.reset();
    else
      from_nl(j, out.emplace());
  } else {
    // get throws when the kind of JSON value does not fit T, such as a null for a std::string, and
    // no code here catches it.
    out = j.get<T>();
  }
}

// The parsed tree is a temporary that dies at the end of the from_nl statement, so both building
// and freeing it fall inside the time run measures.
template <class T>
T baseline(const std::string& body) {
  T out{};
  from_nl(nl::parse(body), out);
  return out;
}

// ---- bodies

std::string agents_body() {
  nl panes = nl::array();
  // Four panes share a window and one pane in three waits: k = 7 gives window 1, pane 3, working;
  // k = 9 gives window 2, pane 1, waiting.
  for (int k = 0; k < 3000; ++k) {
    // nlohmann reads a brace list as an object only when its elements are all pairs led by a
    // string, and otherwise as an array. An array of one object, such as teammates, therefore
    // needs an extra pair of braces.
    nl p = {{"id", "%" + std::to_string(k)},
            {"session", "work"},
            {"state", k % 3 ? "working" : "waiting"},
            {"window", k / 4},
            {"pane", k % 4},
            {"agent", "claude"},
            {"icon", "claude"},
            {"title", "fixing the flaky test in module " + std::to_string(k)},
            {"since", 1700000000000 + k},
            {"turn", {{"startedAt", 1700000000000 + k}, {"durationMs", 4200}}},
            {"lastTurnMs", 12345},
            {"windowName", "w" + std::to_string(k)},
            {"command", "claude"},
            {"phase", "tool"},
            {"source", "hook"},
            {"reported", true},
            {"report", {{"tokens", {{"in", 1234}, {"out", 567}}}, {"tools", {"Read", "Edit", "Bash"}},
                        {"notes", "a report the desktop does not read"}}},
            {"subagents",
             {{"running", 1}, {"done", 2}, {"lost", 0},
              {"items", {{{"id", "a1"}, {"type", "explore"}, {"description", "look around"}, {"state", "running"},
                          {"startedAt", 1}, {"endedAt", nullptr}},
                         {{"id", "a2"}, {"type", "plan"}, {"description", "plan it"}, {"state", "done"},
                          {"startedAt", 1}, {"endedAt", 5}}}}}},
            {"teammates", {{{"name", "ann"}, {"state", "idle"}}}},
            {"orch", {{"run", "r1"}, {"role", "worker"}, {"parent", "%0"}, {"name", "w"}, {"briefAt", 1000}}}};
    // Half the panes carry a prompt, so a decoder meets the key both present and absent.
    if (k % 2 == 0)
      p["prompt"] = {{"id", "0123456789abcdef01234567"},
                     {"kind", "permission"},
                     {"title", "Bash"},
                     {"question", "Run the tests?"},
                     {"detail", "npm test -- --watch=false"},
                     {"options", {{{"label", "Yes"}, {"keys", {"1"}}}, {{"label", "No"}, {"description", "stop"}}}},
                     {"allowText", false},
                     {"tool", "Bash"},
                     {"createdAt", 1},
                     {"questions", {{{"question", "A?"}, {"options", nl::array()}, {"multiSelect", false}}}}};
    panes.push_back(std::move(p));
  }
  return nl{{"panes", panes}}.dump();
}

// Only the file, the name and the run id depend on k, so equal k gives equal workflows in
// boards_body and board_body.
nl workflow(int k) {
  nl jobs = nl::array();
  for (int j = 0; j < 3; ++j)
    jobs.push_back({{"id", 900000 + j},
                    {"name", "build (" + std::to_string(j) + ")"},
                    {"status", "in_progress"},
                    {"conclusion", ""},
                    {"startedAt", "2026-01-01T10:00:00Z"},
                    {"url", "https://github.com/o/r/actions/runs/1/job/2"},
                    {"runner", {{"kind", "hosted"}, {"name", "GitHub Actions 2"}, {"group", "GitHub Actions"},
                                {"labels", {"ubuntu-latest"}}}},
                    {"step", {{"number", 3}, {"name", "Run tests"}, {"of", 9}}}});
  return {{"file", "ci" + std::to_string(k) + ".yml"},
          {"name", "CI " + std::to_string(k)},
          {"runners", {"hosted"}},
          {"run", {{"id", 123456789 + k}, {"number", 42}, {"attempt", 1}, {"event", "push"},
                   {"status", "in_progress"}, {"branch", "main"}, {"sha", "abcdef0"}, {"title", "Fix the thing"},
                   {"createdAt", "2026-01-01T10:00:00Z"}, {"url", "https://github.com/o/r/actions/runs/1"},
                   {"jobs", jobs}}}};
}

nl board_keys(nl wfs) {
  return {{"state", "ok"}, {"provider", "github"}, {"repo", "o/r"}, {"host", "github.com"}, {"root", "/src/r"},
          {"branch", "main"}, {"sha", "abcdef0"}, {"url", "https://github.com/o/r/actions"},
          {"polledAt", "2026-01-01T10:00:00Z"}, {"workflows", std::move(wfs)}};
}

std::string boards_body() {
  nl groups = nl::array();
  for (int g = 0; g < 16; ++g) {
    nl wfs = nl::array();
    for (int k = 0; k < 50; ++k) wfs.push_back(workflow(k));
    nl grp = board_keys(wfs);
    grp["project"] = "r" + std::to_string(g);
    grp["pane"] = "%1";
    grp["owners"] = {{{"name", "w"}, {"pane", "%1"}, {"how", "cwd"}}};
    grp["stale"] = false;
    groups.push_back(std::move(grp));
  }
  return nl{{"pane", "%1"}, {"groups", groups}, {"skipped", nl::array()}}.dump();
}

std::string board_body() {
  nl wfs = nl::array();
  // k % 50 repeats a group's 50 workflows 16 times, so this board holds the same 800 workflows as
  // boards_body and only the wrapping differs.
  for (int k = 0; k < 16 * 50; ++k) wfs.push_back(workflow(k % 50));
  return board_keys(wfs).dump();
}

// Each line of the text holds characters that JSON must escape: quotes, a backslash, a tab, a
// newline and the byte 0x01. The accented letters are UTF-8 and leave dump unescaped, so plain
// runs alternate with escapes.
std::string doc_body() {
  std::string text;
  // A hex escape swallows any hex digits that follow it, so the next character in the literal must
  // not be one; here it is a backslash, a t or a space.
  while (text.size() < (1u << 20))
    text += "Line with \"quotes\", a back\\slash, a\ttab, \xc3\xa9t\xc3\xa9 and \x01 control.\n";
  return nl{{"content", text}, {"id", "0123456789abcdef01234567"}, {"title", "Notes"}, {"version", 3},
            {"size", text.size()}, {"createdAt", 1}, {"sha256", "ab"}}
      .dump();
}

std::string deep_body() {
  std::string deep;
  // A round opens an object, an array, an object and an array, so 100 rounds nest 400 levels. The
  // closing loop must run as many rounds, with the brackets reversed.
  for (int k = 0; k < 100; ++k) deep += R"({"a":[1,"two",{"b":null,"c":[)";
  deep += "true";
  for (int k = 0; k < 100; ++k) deep += "]}]}";
  std::string body = R"({"mux":"tmux","junk":[)";
  while (body.size() < 5u << 20) body += deep + ",";
  // Overwrites the comma after the last copy and closes the junk array. version follows it, so a
  // decoder reading in order must get past about 5 MiB to reach it.
  body.back() = ']';
  body += R"(,"version":"1.2.3"})";
  return body;
}

std::string version_body() {
  return R"({"mux":"tmux","persistent":true,"muxSocket":"/tmp/tmux-1000/default","hostname":"box","slug":"box-1a2b",)"
         R"("close":1,"os":{"family":"linux","id":"debian","idLike":"","version":"12","pretty":"Debian GNU/Linux 12",)"
         R"("arch":"amd64","wsl":false},"ptys":1,"agentWatch":3,"chat":4,"chatAgents":["claude","codex"],)"
         R"("streamWs":1,"docs":5,"upload":{"max":104857600,"days":7,"paste":true},"chatSubagents":1,"adopt":2,)"
         R"("paneHistory":1,"worktrees":2,"vault":1,"uiMode":1,"git":1,"remoteWorkers":1,"version":"1.4.2",)"
         R"("orchEvents":1,"upgrade":{"latest":"1.4.3","available":true,"can":true,"why":"","detail":"",)"
         R"("running":false},"handover":1,"restore":1,"usageGuard":1,"actionsBoard":1,"actionsBoards":2,)"
         R"("adoptBrief":1,"build":"abc","staleServer":false,"relay":{"state":"off"},"route":"local","graph":1,)"
         R"("whatsNew":1,"parents":1,"rename":1,"acceptRemote":1,"noWorkers":0,"hooks":1,"metrics":1,)"
         R"("iconsVersion":3,"panes":1,"vaultReady":true,"usage":1,"history":1,"files":1,"quick":1})";
}

// Decodes body with decode each round: bytes per second and allocations.
template <class F>
void run(benchmark::State& state, const std::string& body, F decode) {
  // Read once the body exists, so building it is not counted. The counter is not reset, hence the
  // difference below.
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // r dies at the end of each round, so freeing the decoded result is timed too.
    auto r = decode(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // An average per round: 3000 allocations over 10 rounds show as 300.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                static_cast<double>(state.iterations()));
}

// dump writes keys sorted, so in these four kinds of block type comes out last, and a decoder
// reading in order meets a block's fields before it learns the kind.
nl chat_message(int k) {
  nl blocks = nl::array();
  blocks.push_back({{"type", "text"},
                    {"text", "R\u00e9sum\u00e9 of step " + std::to_string(k) +
                                 ": \"quoted\"\n\tindented \u4e2d\u6587 line\nand a \\ backslash\n"}});
  nl input = {{"command", "git diff --stat"}, {"options", {{"cwd", "/src"}, {"env", {{"A", "1"}, {"B", {1, 2, {{"c", nullptr}}}}}}}}};
  // The right side is built from the old input before the assignment, so level 11 ends up
  // outermost and the git command lies under 12 inner keys.
  for (int d = 0; d < 12; ++d) input = {{"level", d}, {"inner", input}};
  blocks.push_back({{"type", "tool_call"}, {"name", "Bash"}, {"callId", "c" + std::to_string(k)}, {"summary", "git diff"},
                    {"input", input}});
  blocks.push_back({{"type", "tool_result"}, {"callId", "c" + std::to_string(k)},
                    {"output", std::string(800, 'x') + "\n\u00e9\u00e8"}, {"isError", false}});
  nl lines = nl::array();
  for (int l = 0; l < 8; ++l) lines.push_back((l % 2 ? "+" : "-") + std::string("    line ") + std::to_string(l));
  blocks.push_back({{"type", "diff"}, {"path", "src/a.cpp"},
                    {"hunks", {{{"oldStart", 10}, {"newStart", 10}, {"oldLines", 4}, {"newLines", 4}, {"lines", lines}}}}});
  return {{"id", "m" + std::to_string(k)}, {"role", k % 2 ? "assistant" : "user"}, {"blocks", blocks},
          {"turn", "t1"}, {"ts", 1700000000000 + k}, {"offset", k * 1000}};
}

std::string chat_body(int n) {
  nl messages = nl::array();
  for (int k = 0; k < n; ++k) messages.push_back(chat_message(k));
  return nl{{"pane", "%1"}, {"agent", "claude"}, {"sessionId", "s"}, {"messages", messages}, {"hasMore", true},
            {"before", 1000}, {"turn", {{"id", "t1"}, {"state", "working"}, {"at", 1}}}}
      .dump();
}

// Sorted keys put data ahead of event, so the messages are read before the event's name.
std::string frame_body() {
  nl messages = nl::array();
  for (int k = 0; k < 40; ++k) messages.push_back(chat_message(k));
  return nl{{"event", "messages"}, {"id", "42"}, {"data", {{"messages", messages}}}}.dump();
}

std::string wide_body() {
  std::string b = "{";
  for (int k = 0; k < 200000; ++k) b += "\"key" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  b.back() = '}';
  return b;
}

std::string machines_body() {
  nl list = nl::array();
  for (int m = 0; m < 100; ++m) {
    nl series = nl::array();
    // 120 points spaced 5000 apart cover 600000, the value given as window below.
    for (int p = 0; p < 120; ++p) series.push_back({{"at", 1700000000000 + p * 5000}, {"memPct", 41.5}, {"swapPct", 0.0}});
    list.push_back({{"slug", "m" + std::to_string(m)}, {"name", "box " + std::to_string(m)}, {"hostname", "box"},
                    {"online", true}, {"seen", 1700000000000},
                    {"sessions", {{{"name", "main"}, {"windows", 3}, {"agents", {{"working", 2}}}}}},
                    {"status", {{"state", "online"}, {"tunnel", "up"}}},
                    {"os", {{"family", "linux"}, {"pretty", "Debian 12"}}}, {"level", "ok"},
                    {"metrics", {{"latest", {{"at", 1700000000000}, {"memUsed", 8e9}, {"memTotal", 16e9}}},
                                 {"series", series}, {"window", 600000}}},
                    {"usage", {{"levels", {80, 95}}}}});
  }
  // The body is a bare array, which is why its benchmarks decode into a std::vector.
  return list.dump();
}

template <class T>
void run_ours(benchmark::State& state, const std::string& body) {
  // Tries the decoder once before timing. An error marks the benchmark as skipped and the loop in
  // run then does no rounds, so a quick failure cannot pass for a quick decode. This try's
  // allocations come before run's first reading.
  if (auto r = json::parse<T>(body); !r) state.SkipWithError(r.error().text().c_str());
  run(state, body, [](const std::string& b) { return json::parse<T>(b); });
}

template <class T>
void run_nlohmann(benchmark::State& state, const std::string& body) {
  run(state, body, [](const std::string& b) { return baseline<T>(b); });
}

// Built at the first call and kept, since the library may call a benchmark function several times
// to settle its number of rounds. Both decoders of a pair get the same string. The accessors below
// work alike.
const std::string& agents() {
  static const std::string b = agents_body();
  return b;
}
const std::string& boards() {
  static const std::string b = boards_body();
  return b;
}
const std::string& board() {
  static const std::string b = board_body();
  return b;
}
const std::string& doc() {
  static const std::string b = doc_body();
  return b;
}
const std::string& deep() {
  static const std::string b = deep_body();
  return b;
}
const std::string& ver() {
  static const std::string b = version_body();
  return b;
}

const std::string& chat(int n) {
  // The first call builds all three bodies, whichever is asked for. An n other than 60 or 600 gets
  // the 3000-message one, so a new Arg needs its own string and test here.
  static const std::string b60 = chat_body(60), b600 = chat_body(600), b3000 = chat_body(3000);
  return n == 60 ? b60 : n == 600 ? b600 : b3000;
}
const std::string& frame() {
  static const std::string b = frame_body();
  return b;
}
const std::string& wide() {
  static const std::string b = wide_body();
  return b;
}
const std::string& machine_list() {
  static const std::string b = machines_body();
  return b;
}

// The two functions of a pair must keep the same type and body, or their figures no longer
// compare.
void BM_Agents(benchmark::State& s) { run_ours<agents::Agents>(s, agents()); }
void BM_Agents_nlohmann(benchmark::State& s) { run_nlohmann<agents::Agents>(s, agents()); }
void BM_Boards_buffered(benchmark::State& s) { run_ours<ci::Boards>(s, boards()); }
void BM_Boards_nlohmann(benchmark::State& s) { run_nlohmann<ci::Boards>(s, boards()); }
void BM_Board_direct(benchmark::State& s) { run_ours<ci::Board>(s, board()); }
void BM_Board_nlohmann(benchmark::State& s) { run_nlohmann<ci::Board>(s, board()); }
void BM_DocEscaped(benchmark::State& s) { run_ours<docs::Doc>(s, doc()); }
void BM_DocEscaped_nlohmann(benchmark::State& s) { run_nlohmann<docs::Doc>(s, doc()); }
void BM_DeepUnknown(benchmark::State& s) { run_ours<version::Version>(s, deep()); }
void BM_DeepUnknown_nlohmann(benchmark::State& s) { run_nlohmann<version::Version>(s, deep()); }
void BM_Version(benchmark::State& s) { run_ours<version::Version>(s, ver()); }
void BM_Version_nlohmann(benchmark::State& s) { run_nlohmann<version::Version>(s, ver()); }

void BM_ChatSnapshot(benchmark::State& s) { run_ours<chat::Snapshot>(s, chat(static_cast<int>(s.range(0)))); }
void BM_ChatSnapshot_nlohmann(benchmark::State& s) {
  run_nlohmann<chat::Snapshot>(s, chat(static_cast<int>(s.range(0))));
}
void BM_ChatFrame(benchmark::State& s) { run_ours<answers::Frame>(s, frame()); }
void BM_ChatFrame_nlohmann(benchmark::State& s) { run_nlohmann<answers::Frame>(s, frame()); }
void BM_JsonValueWide(benchmark::State& s) { run_ours<json::Value>(s, wide()); }
void BM_JsonValueWide_nlohmann(benchmark::State& s) { run_nlohmann<json::Value>(s, wide()); }
void BM_Machines(benchmark::State& s) { run_ours<std::vector<machines::Machine>>(s, machine_list()); }
void BM_Machines_nlohmann(benchmark::State& s) { run_nlohmann<std::vector<machines::Machine>>(s, machine_list()); }

BENCHMARK(BM_ChatSnapshot)->Arg(60)->Arg(600)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatSnapshot_nlohmann)->Arg(60)->Arg(600)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatFrame_nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonValueWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonValueWide_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Machines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Machines_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Agents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Agents_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boards_buffered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boards_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Board_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Board_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocEscaped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocEscaped_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepUnknown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepUnknown_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version);
BENCHMARK(BM_Version_nlohmann);

}  // namespace
