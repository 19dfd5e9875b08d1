// The small text, path and error helpers, the texts made of kelm's plugin
// answers, and the helpers over decoded records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/testkit/home.hpp"
#include "desktop/core/records/helpers.hpp"
#include "desktop/core/state/helpers.hpp"

namespace {

using namespace varlith::core;
using namespace varlith::core::state;
namespace fs = std::filesystem;

TEST(Helpers, UniquePath) {
  desk_test::TempDir tmp("unique-path");
  const fs::path d = tmp.path();
  EXPECT_EQ(unique_path(d, "run.varlith"), d / "run.varlith");
  // With the plain name and number 2 both taken, the next answer has to be number 3.
  for (auto n : {"run.varlith", "run 2.varlith", ".hidden", "a.b.c"}) std::ofstream(d / n) << "x";
  EXPECT_EQ(unique_path(d, "run.varlith"), d / "run 3.varlith");
  EXPECT_EQ(unique_path(d, ".hidden"), d / ".hidden 2");
  EXPECT_EQ(unique_path(d, "a.b.c"), d / "a.b 2.c");
  // The link exists but its target does not, so the lookup fails and the name comes back
  // unchanged.
  fs::create_symlink(d / "nowhere", d / "dangling");
  EXPECT_EQ(unique_path(d, "dangling"), d / "dangling");
}

TEST(Helpers, ShellJoinQuotesEveryWordAndRefusesControls) {
  EXPECT_EQ(*shell_join({"/tmp/a b", "/tmp/it's"}), "'/tmp/a b' '/tmp/it'\\''s' ");
  EXPECT_EQ(*shell_join({}), "");
  // The euro sign holds the byte 82, which lies in the C1 range but does not follow C2, so it must
  // not be refused.
  EXPECT_EQ(*shell_join({"ü €"}), "'ü €' ");
  // Ctrl-C, carriage return, tab, DEL and a two-byte C1 control. The good word in front shows that
  // one bad text fails the whole list.
  for (std::string bad : {"a\x03", "a\rb", "tab\there", "x\x7f", "c1\xC2\x9B"})
    EXPECT_EQ(shell_join({"ok", bad}).error().text, "a name holds a control character") << bad;
  EXPECT_EQ(escape_text("it's 'x'", ""), "its x");
  // Only the escape byte itself goes; the rest of the sequence, "[1m", stays as plain text.
  EXPECT_EQ(strip_escape_chars("\x1b[1m\x1b"), "[1m");
  // The length is given because the bytes start with a zero, at which a plain C string would end.
  EXPECT_EQ(hex_lower(std::string("\x00\xab\x0f", 3)), "00ab0f");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(Helpers, ContextSteps) {
  // The byte FF is not valid UTF-8, so the expected path shows U+FFFD, the bytes EF BF BD, in its
  // place.
  auto e = cannot_move_aside_error(std::unexpected(std::make_error_code(std::errc::permission_denied)), "/opt/a\xff");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "cannot move /opt/a\xEF\xBF\xBD aside");
  // The system's reason appears only in the chain; the error's own text stays the bare context.
  EXPECT_EQ(e.error().chain(), "cannot move /opt/a\xEF\xBF\xBD aside: Permission denied");
  EXPECT_TRUE(cannot_move_aside_error({}, "/x"));
  EXPECT_EQ(*cannot_write_error(std::expected<int, std::error_code>(7), "/x"), 7);
}

TEST(Helpers, TrimAndTakeScalarValues) {
  // Each row checks both functions on the same text, and taking does not trim: "  role \t" comes
  // back whole. The second row has an ideographic and a no-break space, which trimming removes and
  // taking counts as one character each.
  struct Case {
    std::string text;
    std::size_t count;
    std::string trimmed, taken;
  } cases[] = {
      {"  role \t", 120, "role", "  role \t"},
      {"\u3000\u00a0é\u2003", 2, "é", "\u3000\u00a0"},
      {"ééé", 2, "ééé", "éé"},  // never half of "é"
      {"a\xc3", 5, "a\xc3", "a\xc3"},  // a broken sequence is one byte
      {"  ", 1, "", " "},
      {"", 3, "", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(varlith::core::state::trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(varlith::core::state::take_chars(c.text, c.count), c.taken) << c.text;
  }
  // A count below the length cuts: 130 letters become 120.
  EXPECT_EQ(varlith::core::state::take_chars(std::string(130, 'x'), 120).size(), 120u);
}

TEST(PluginTexts, StatusAndChanges) {
  // The "\r\n" ending must not spoil the value "true", the unknown key is skipped, and the lacking
  // Claude line gives NotFound.
  auto st = parse_plugin_status("plugin files: true\r\nCodex skills: true\nother: x\n", "", 0, "1.2");
  ASSERT_TRUE(std::holds_alternative<PluginStatus>(st));
  EXPECT_EQ(std::get<PluginStatus>(st).claude, ClaudePlugin::NotFound);
  EXPECT_EQ(plugin_change_text(false, "", "", 0, st).text,
            "Installed for Codex. Claude Code was not found on this computer: install it, then Install again.");
  // "TRUE" is not "true", so the files count as absent while the other two parts are present; the
  // message below then names just that one part.
  auto caps = parse_plugin_status("plugin files: TRUE\nCodex skills: true\nClaude Code: true\n", "", 0, "");
  EXPECT_EQ(std::get<PluginStatus>(caps).files, Presence::Absent);
  auto r = plugin_change_text(false, "", " one \n\n two\n", 0, caps);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "kelm finished, but still missing: the plugin files in ~/.varlith/plugins. kelm said: one two");
  // The same output is read in two ways: exit code 1 gives the too-old text, with "here" for the
  // empty name, and exit code 0 gives the output itself.
  EXPECT_EQ(std::get<std::string>(parse_plugin_status("unknown command", "", 1, "")),
            "kelm here has no orchestration skills: update kelm");
  EXPECT_EQ(std::get<std::string>(parse_plugin_status("unknown command", "", 0, "")), "unknown command");
  // Only the Codex part is Present; the Absent Claude plugin must not be listed as still there.
  PluginStatus codex_left{Presence::Absent, Presence::Present, ClaudePlugin::Absent};
  EXPECT_EQ(plugin_change_text(true, "", "", 0, codex_left).text, "kelm finished, but still there: the Codex skills.");
  EXPECT_EQ(plugin_change_text(true, "", "", 0, PluginStatus{}).text, "Removed from Claude Code and Codex.");
  // The status given here would mean a successful removal, yet the exit code 2 decides.
  EXPECT_EQ(plugin_change_text(true, "", "", 2, PluginStatus{}).text, "kelm stopped with 2 and said nothing");
  EXPECT_EQ(plugin_change_text(true, "", "", std::nullopt, PluginStatus{}).text, "kelm stopped and said nothing");
  EXPECT_EQ(join_with_and({"a", "b"}), "a and b");
  EXPECT_EQ(join_with_and({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(std::get<SessionClosed>(session_close_text(1006, "")).text, "closed (1006)");
  EXPECT_EQ(std::get<SessionClosed>(session_close_text(1011, "gone")).text, "closed (1011: gone)");
  EXPECT_EQ(std::get<SessionEnded>(session_close_text(4003, "")).text, "the machine was signed out of the account");
  // The reason is dropped for 4004, since SessionNoPty has no text.
  EXPECT_TRUE(std::holds_alternative<SessionNoPty>(session_close_text(4004, "no free pty")));
}

TEST(RecordHelpers, ChatPanesAndNodeRuns) {
  auto pane = [](std::string session, std::int64_t window, std::string agent) {
    agents::AgentPane p;
    p.session = std::move(session);
    p.window = window;
    p.agent = std::move(agent);
    return p;
  };
  // One pane matches in full. The others differ by window, by the case of the session name, by an
  // agent not asked for, or by an empty agent.
  std::vector<agents::AgentPane> panes = {pane("main", 1, "claude"), pane("main", 2, "codex"), pane("Main", 2, "codex"),
                                          pane("main", 2, "gemini"), pane("main", 2, "")};
  auto kept = records::keep_window_chat_panes(panes, "main", 2, {"claude", "codex"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].agent, "codex");
  // An empty name in the list matches the pane without an agent, whereas an empty list below
  // matches nothing.
  EXPECT_EQ(records::keep_window_chat_panes(panes, "main", 2, {""}).size(), 1u);
  EXPECT_TRUE(records::keep_window_chat_panes(panes, "main", 2, {}).empty());

  std::vector<graph::GraphNode> nodes(4);
  nodes[0].run = "r1";
  nodes[1].run = "r1";
  nodes[2].run = "r2";
  nodes[2].machine = "other";
  // The repeated run is kept twice; the node with another machine and the one without a run set
  // are left out.
  EXPECT_EQ(records::collect_node_runs(nodes), (std::vector<std::string>{"r1", "r1"}));

  struct Agent {
    std::string token;
  };
  Agent a{"t"};
  std::string sock = "/s";
  auto item = records::build_job_item(a, sock, {"main", ""}, true);
  EXPECT_EQ(item.agent.token, "t");
  EXPECT_EQ(item.client_id, "");
  // The agent still has its token afterwards, so building the item must copy from it, not move.
  EXPECT_EQ(a.token, "t");
}

TEST(RecordHelpers, FolderTreeOrder) {
  using records::DocFolder;
  auto folder = [](std::string name) { return DocFolder{name, name, {}, {}}; };
  std::vector<docs::DocMeta> docs(4);
  docs[0].title = "b", docs[0].createdAt = 1;
  docs[1].title = "A", docs[1].createdAt = 5;
  docs[2].title = "a", docs[2].createdAt = 9;
  docs[3].title = "ab", docs[3].createdAt = 0;
  DocFolder root;
  // Case is ignored, so "Alpha" and "alpha2" come before "beta", and "Notes" stays ahead of
  // "notes". "Édition" lands after "zeta" rather than among the E names.
  root.folders = {folder("beta"), folder("Édition"), folder("zeta"), folder("Alpha"), folder("alpha2"),
                  folder("Notes"), folder("notes")};
  root.folders[0].folders = {folder("y"), folder("X")};
  root.docs = {0, 3, 1, 2};
  records::sort_rows_then_index(root, docs);
  std::vector<std::string> names;
  for (auto& f : root.folders) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "Notes", "notes", "zeta", "Édition"}));
  // "a" and "A" tie by title, and the later createdAt goes first: document 2 with 9, then 1 with
  // 5. "ab" and "b" follow.
  EXPECT_EQ(root.docs, (std::vector<std::uint64_t>{2, 1, 3, 0}));
  // "beta" is at index 2 after sorting, and its own subfolders are sorted as well, X before y.
  EXPECT_EQ(root.folders[2].folders[0].name, "X");
  EXPECT_EQ(records::lowercase_full("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xC4\xB0"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 i\xCC\x87");
}

TEST(RecordHelpers, DirectWorkersFollowOnlyOrchEdgesFromTheNode) {
  graph::Graph g;
  // The kind must be exactly "orch": "Orch", "orch " with a space and the empty kind do not count.
  // Node names are matched by case too, so "Lead" has its own worker.
  g.edges = {{"lead", "%1", "orch"}, {"%0", "lead", "orch"}, {"lead", "%2", "team"},  {"lead", "%3", "subagent"},
             {"lead", "%4", ""},     {"lead", "%5", "Orch"}, {"lead", "%6", "orch "}, {"Lead", "%7", "orch"},
             {"lead", "%9", "orch"}, {"lead", "%1", "orch"}, {"", "%8", "orch"},      {"lead", "lead", "orch"}};
  struct Case {
    std::string node;
    std::vector<std::string> want;
  } cases[] = {
      // edge order, repeats and a self edge kept; the lead's own lead is not listed
      {"lead", {"%1", "%9", "%1", "lead"}},
      {"Lead", {"%7"}},
      {"", {"%8"}},
      {"%1", {}},
      {"nobody", {}},
  };
  for (auto& c : cases) EXPECT_EQ(records::direct_workers_of(g, c.node), c.want) << c.node;
  // A graph without edges gives an empty list, not a failure.
  EXPECT_TRUE(records::direct_workers_of(graph::Graph{}, "lead").empty());
}

}  // namespace
