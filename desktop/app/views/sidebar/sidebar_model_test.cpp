// The sidebar's reads of the model: which windows a session lists and which
// nest under another window's agents, agents counted by kind, a window's
// documents folder, the other machines, and the row geometry and tint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "desktop/app/views/sidebar/sidebar_geometry.hpp"
#include "desktop/app/views/sidebar/sidebar_model.hpp"

namespace {

using namespace varlith;
using namespace varlith::sidebar;
namespace model = varlith::workspace::model;
namespace kc = varlith::core;

// A tree from tree(), and the lists built on it, refer back to these members, so a test can assign
// new rows or folds and ask the same lists again. The fixture must outlive them.
struct Fixture {
  model::AgentRows rows;
  model::Sessions sessions;
  model::Machines machines;
  model::Graphs graphs;
  std::vector<std::string> folded;
  AgentTree tree() { return AgentTree{rows, sessions, machines, graphs, "here", "This machine", nullptr}; }
};

AgentPane worker(std::string id, std::string session, std::int64_t window, std::string parent) {
  AgentPane p;
  p.id = std::move(id), p.session = std::move(session), p.window = window, p.agent = "claude";
  if (!parent.empty()) p.orch = kc::agents::PaneOrch{"run", "worker", std::move(parent)};
  return p;
}

kc::mux::WindowInfo window(std::int64_t index) {
  kc::mux::WindowInfo w;
  w.index = index;
  return w;
}

const SavedTarget kStudio = RemoteTarget{"studio", "Studio"};

TEST(SidebarModel, WindowsNestUnderTheirCoordinators) {
  Fixture f;
  // s1: window 1 is a worker of %1 in window 0.
  f.rows.agent_rows[kStudio] = {worker("%1", "s1", 0, ""), worker("%2", "s1", 1, "%1")};
  f.sessions.session_windows[{kStudio, "s1"}] = {window(0), window(1)};
  auto tree = f.tree();
  SessionLists lists{tree, f.folded, std::nullopt, nullptr};
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 1), (WindowKey{kStudio, "s1", 0}));
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 0), std::nullopt);
  // Folded, the coordinator's session lists nothing, so nothing nests in it.
  f.folded = {"studio/s1"};
  EXPECT_TRUE(session_windows(lists, kStudio, "s1").empty());
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 1), std::nullopt);
  f.folded.clear();

  // The focused session lists the windows of the view in front.
  std::vector<kc::mux::WindowInfo> in_view{window(7)};
  // The cached list of s1 still holds windows 0 and 1, so getting window 7 alone shows that the
  // view's list replaces it rather than adding to it.
  SessionLists focused{tree, f.folded, std::pair{kStudio, std::string("s1")}, &in_view};
  EXPECT_EQ(session_windows(focused, kStudio, "s1").size(), 1u);
  EXPECT_EQ(session_windows(focused, kStudio, "s1")[0].index, 7);

  // A chain of five windows, each led by a worker of the next: four levels.
  f.rows.agent_rows[kStudio] = {worker("%0", "c", 0, "%1"), worker("%1", "c", 1, "%2"), worker("%2", "c", 2, "%3"),
                                worker("%3", "c", 3, "%4"), worker("%4", "c", 4, "%5"), worker("%5", "c", 5, "")};
  f.sessions.session_windows[{kStudio, "c"}] = {window(0), window(1), window(2), window(3), window(4), window(5)};
  // The walk from window 0 passes 1, 2 and 3 and stops at 4 after four steps, even though window 4
  // itself nests under 5, as the next check shows.
  EXPECT_EQ(ancestor_window(lists, kStudio, "c", 0), (WindowKey{kStudio, "c", 4}));
  EXPECT_EQ(ancestor_window(lists, kStudio, "c", 4), (WindowKey{kStudio, "c", 5}));

  // Two coordinators naming each other: neither window nests, so neither vanishes.
  f.rows.agent_rows[kStudio] = {worker("%1", "s1", 0, "%2"), worker("%2", "s1", 1, "%1")};
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 0), std::nullopt);
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 1), std::nullopt);

  // A lead coordinating itself, a teammate without its lead, a coordinator
  // on another machine: none nests.
  f.rows.agent_rows[kStudio] = {worker("%1", "s1", 0, "%1"), worker("%2", "s1", 1, "elsewhere/%1")};
  // A pane %1 does exist on studio, so matching elsewhere/%1 by its bare pane id, without the part
  // before the slash, would wrongly nest window 1.
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 0), std::nullopt);
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 1), std::nullopt);
  AgentPane mate = worker("%3", "s1", 1, "");
  mate.team = kc::agents::PaneTeam{"t", "teammate", "m", ""};
  f.rows.agent_rows[kStudio] = {worker("%1", "s1", 0, ""), mate};
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 1), std::nullopt);
  // The vector holds a copy of mate, so the lead is set on the row itself. A team lead alone is
  // enough to nest the window; this row has no orch.
  f.rows.agent_rows[kStudio][1].team->leadPane = "%1";
  EXPECT_EQ(ancestor_window(lists, kStudio, "s1", 1), (WindowKey{kStudio, "s1", 0}));
}

// The frame's index of the rows answers as reading the rows does, over
// enough rows that its tables grow many times, with pane ids repeated and
// windows of several agents whose lead is picked by rank: orchestration,
// then a team's lead, then the first agent; a row without an agent leads
// nothing. The walk up reads the same through the index as without it.
TEST(SidebarModel, TheRowsIndexAnswersAsTheRowsDo) {
  Fixture f;
  const std::vector<SavedTarget> fleet{LocalTarget{}, kStudio};
  // Both machines get the same rows, so a lookup that mixed them up would return a row at another
  // address and fail the comparisons below.
  for (const SavedTarget& m : fleet) {
    auto& rows = f.rows.agent_rows[m];
    for (int k = 0; k < 400; k++) {
      // Each session takes 20 rows and each of its ten windows two of them. Row 47 is in s2,
      // window 3, and as 47 % 3 is not zero it reports to %40, the first row of its block.
      const std::string session = "s" + std::to_string(k / 20);
      const std::int64_t w = k % 20 / 2;
      const bool reports = k % 20 > 1 && k % 3;
      // Ids wrap at 300, so rows 47 and 347 are both %47. The parent does not wrap: row 347 names
      // %340, an id that no row carries.
      AgentPane p = worker("%" + std::to_string(k % 300), session, w, reports ? "%" + std::to_string(k - k % 20) : "");
      // Rows 0, 20, 40 and so on lose their agent too, and these are the ones the workers report
      // to, so nesting is also tested under a coordinator pane without an agent.
      if (k % 5 == 0) p.agent.clear();
      if (k % 7 == 0) p.team = kc::agents::PaneTeam{"t", "lead", "m", ""};
      rows.push_back(p);
      f.sessions.session_windows[{m, session}].push_back(window(w));
    }
  }
  auto tree = f.tree();
  // The index hands out pointers into the row vectors, so it is built after the last push_back; a
  // vector that grew later would leave them dangling.
  const RowsIndex index = index_rows(tree);
  for (const SavedTarget& m : fleet) {
    const auto& rows = f.rows.agent_rows[m];
    for (const auto& r : rows) {
      ASSERT_EQ(index.lead(m, r.session, r.window), internal::lead_row(tree, m, r.session, r.window)) << r.id;
      // Of rows that repeat an id the first one counts: for %47 that is row 47, also when the loop
      // has reached row 347.
      auto first = std::find_if(rows.begin(), rows.end(), [&](const AgentPane& p) { return p.id == r.id; });
      ASSERT_EQ(index.pane(m, r.id), &*first) << r.id;
    }
    EXPECT_EQ(index.pane(m, "%999"), nullptr);
    EXPECT_EQ(index.lead(m, "s1", 99), nullptr);
    for (int s = 0; s < 20; s++)
      for (std::int64_t w = 0; w < 10; w++) {
        const std::string session = "s" + std::to_string(s);
        SessionLists plain{tree, f.folded, std::nullopt, nullptr};
        SessionLists indexed{tree, f.folded, std::nullopt, nullptr, &index};
        ASSERT_EQ(ancestor_window(indexed, m, session, w), ancestor_window(plain, m, session, w))
            << session << " " << w;
      }
  }
  // A folded session of this machine lists nothing to nest in, through the index too.
  SessionLists indexed{tree, f.folded, std::nullopt, nullptr, &index};
  // Window 2 of s0 holds rows 4 and 5. Row 5 has no agent, so row 4 leads, and it reports to %0 in
  // window 0. Checking this first ties the loss of nesting below to the fold.
  ASSERT_TRUE(ancestor_window(indexed, LocalTarget{}, "s0", 2));
  // This machine's fold key starts with local, not with its slug. The index holds no folds, so the
  // change takes effect without building it again.
  f.folded = {"studio/s0", "local/s0"};
  EXPECT_EQ(ancestor_window(indexed, LocalTarget{}, "s0", 2), std::nullopt);
  // None of these is the key of s0: one is a longer name, one has the slug in place of local, one
  // lacks the slash. A prefix match or a plain join of the parts would fold s0 by mistake.
  f.folded = {"local/s00", "here/s0", "locals0"};
  EXPECT_TRUE(ancestor_window(indexed, LocalTarget{}, "s0", 2));
}

TEST(SidebarModel, TallyOrdersKindsByCountThenName) {
  auto pane = [](std::string session, std::string agent) {
    AgentPane p;
    p.session = std::move(session), p.agent = std::move(agent), p.icon = p.agent + "-icon";
    return p;
  };
  std::vector<AgentPane> panes;
  // Codex is pushed first each time, so claude can come first in the tie at 3 only through its
  // name. In b the count wins over the name, 4 to 1.
  for (int i = 0; i < 3; i++) panes.push_back(pane("a", "codex")), panes.push_back(pane("a", "claude"));
  for (int i = 0; i < 4; i++) panes.push_back(pane("b", "codex"));
  panes.push_back(pane("b", "claude"));
  panes.push_back(pane("c", ""));
  auto t = tally_agent_kinds(panes);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t["a"], (std::vector<AgentKindCount>{{"claude", "claude-icon", 3}, {"codex", "codex-icon", 3}}));
  EXPECT_EQ(t["b"][0].kind, "codex");
  EXPECT_EQ(t["c"], (std::vector<AgentKindCount>{{"", "-icon", 1}}));
  EXPECT_EQ(agent_kind_chip_labels(t["a"]), (std::vector<std::string>{"Claude 3", "Codex 3"}));
  EXPECT_TRUE(agent_kind_chip_labels({}).empty());
  // The tally counts the pane without an agent under an empty kind, while session_agents leaves it
  // out.
  EXPECT_TRUE(session_agents(panes, "c").empty());
  EXPECT_EQ(session_agents(panes, "b").size(), 5u);
}

TEST(SidebarModel, WindowDocumentsPathStaysUnderTheRoot) {
  model::DocumentsIndex index;
  index.vault_index = model::VaultIndex{};
  index.vault_index->root = "/home/me/vault/machine";
  // The outer key is the folder found for the session, not the session's name: up gives ../../etc,
  // and that string is the key under which window w is looked up. The empty key holds the sessions
  // themselves.
  index.vault_index->dirs = NestedMap{{"", {{"s1", "s1"}, {"up", "../../etc"}, {"abs", "/etc"}, {"in", "./x/../s1"}}},
                                      {"s1", {{"w1", "w1"}}},
                                      {"../../etc", {{"w", "passwd"}}},
                                      {"/etc", {{"w", "x"}}},
                                      {"./x/../s1", {{"w", "w1"}}}};
  // No value means that nothing is recorded under the name; an empty string means that a folder is
  // recorded but lies outside the root. For in, ./x/../s1 joined with w1 reduces to s1/w1, which
  // is inside.
  struct Case {
    std::string session, window;
    std::optional<std::string> want;
  } cases[] = {
      {"s1", "w1", "s1/w1"},       {"s1", "w2", std::nullopt}, {"nope", "w1", std::nullopt},
      {"up", "w", ""},             {"abs", "w", ""},           {"in", "w", "s1/w1"},
  };
  for (auto& c : cases)
    EXPECT_EQ(window_docs_path(index, LocalTarget{}, c.session, c.window), c.want) << c.session << "/" << c.window;
  EXPECT_EQ(window_docs_path(index, kStudio, "s1", "w1"), std::nullopt);
  EXPECT_EQ(window_docs_path(model::DocumentsIndex{}, LocalTarget{}, "s1", "w1"), std::nullopt);
}

TEST(SidebarModel, OtherMachinesLeaveThisOneOut) {
  model::Machines m;
  auto machine = [](std::string slug, std::string host) {
    kc::machines::Machine x;
    x.slug = std::move(slug), x.hostname = std::move(host);
    return x;
  };
  m.account_machines = {machine("studio", "box"), machine("here", "box"), machine("other", ""), machine("here", "h2")};
  auto slugs = [&](const std::optional<LocalIdentity>& id) {
    std::vector<std::string> out;
    for (auto& x : other_machines(m, id)) out.push_back(x.slug);
    return out;
  };
  EXPECT_EQ(slugs(std::nullopt), (std::vector<std::string>{"studio", "here", "other", "here"}));
  // A known slug decides alone: both machines called here go, whatever their hostname, and studio
  // stays although it shares the hostname box.
  EXPECT_EQ(slugs(LocalIdentity{"here", "box"}), (std::vector<std::string>{"studio", "other"}));
  // Without a slug the hostname decides, so both machines on box go and the here on h2 stays. In
  // the next check the empty hostname matches the empty one of other in the same way.
  EXPECT_EQ(slugs(LocalIdentity{"", "box"}), (std::vector<std::string>{"other", "here"}));
  EXPECT_EQ(slugs(LocalIdentity{"", ""}), (std::vector<std::string>{"studio", "here", "here"}));
}

// The width rule written out once more, piece by piece.
float expected_width(float w, std::uint32_t depth, bool icon, std::uint8_t kind, std::uint32_t count, bool flag,
                     bool compact, bool mark) {
  float indent = w >= 300 ? 16 : w >= 220 ? 12 : 8, guide = w >= 300 ? 6 : 0, gap = w >= 300 ? 8 : 4;
  float trail = w >= 300 ? 6 : 0, half = w >= 300 ? 9 : w >= 220 ? 7 : 5, edge = w >= 300 ? 4 : 1;
  float pad = w >= 300 ? 4 : 2;
  // Indentation stops growing at depth 4, and guides count from depth 2, at most two of them:
  // depth 5 gives d = 4 and k = 2.
  float d = float(std::min(depth, 4u));
  float k = float(std::min(std::max(int(depth) - 1, 0), 2));
  // At 300 px and depth 2 this is 300 - 6 - 8 - 9 - 16 - 6 - 5 - 32 - 6 = 212.
  float b = w - guide - 2 * edge - half - indent - trail - 5 - d * indent - k * guide;
  if (kind == 3) b -= std::max(0.0f, std::min(flag ? 2 * indent - 4 : indent - 2, (4 - d) * indent)) + 4;
  // The first 10 and its gap are there in any row; each further piece adds its own width and one
  // more gap through n.
  float sum = 10, n = 1;
  if (icon) sum += 13, n++;
  if (kind) {
    float digits = float(std::to_string(count).size());
    // Compact changes kind 2 alone: a count of 12 takes 2 * 5.768 + 41.612 = 53.148, or a flat
    // 24.72 when compact, whatever its digits.
    float body = kind == 1 ? 57.268f : kind == 3 ? 42.127f : compact ? 24.72f : 5.768f * digits + 41.612f;
    sum += 2 * pad + 2 + body, n++;
  }
  if (mark) sum += 29.767f, n++;
  return b - 8 - sum - gap * n;
}

TEST(SidebarGeometry, LabelWidthFollowsTheRule) {
  for (float w : {200.f, 219.f, 220.f, 250.f, 299.f, 300.f, 320.f})
    for (std::uint32_t depth = 0; depth <= 5; depth++)
      for (bool icon : {false, true})
        for (std::uint8_t kind = 0; kind <= 3; kind++) {
          RowBadge badge{kind, 12, false};
          LabelWidth got = sidebar_label_width(sidebar_metrics(w), depth, false, icon, badge);
          // The pieces the function chose to keep are fed back in, so this checks its arithmetic;
          // the check on full below covers when the icon must stay.
          float want = expected_width(w, depth, got.icon, kind, 12, false, got.compact, got.mark);
          EXPECT_NEAR(got.width, want, 1e-3) << w << " " << depth << " " << icon << " " << int(kind);
          // An optional piece is dropped only while the label is under 48 px.
          bool full = expected_width(w, depth, icon, kind, 12, false, false, kind == 3) >= 48;
          if (full) {
            EXPECT_EQ(got.icon, icon) << w << " " << depth;
          }
        }
  SidebarMetrics m = sidebar_metrics(300);
  EXPECT_EQ(m.half_indent, 9);
  EXPECT_EQ(sidebar_metrics(219).half_indent, 5);
  EXPECT_EQ(sidebar_metrics(250).half_indent, 7);
  auto room = [&](std::uint32_t count, bool compact) {
    return label_room_after_badges(200, RowBadge{2, count, false}, m, false, compact, false).trailing;
  };
  EXPECT_NEAR(room(1000, false) - room(999, false), 5.768, 1e-4);
  EXPECT_EQ(room(1000, true), room(999, true));
  EXPECT_NEAR(room(999, true), 10 + 2 * 4 + 2 + 24.72, 1e-4);
  // 250 px, two levels deep: the icon stays while the label keeps 48 px.
  LabelWidth two = sidebar_label_width(sidebar_metrics(250), 2, true, true, RowBadge{2, 3, false});
  EXPECT_TRUE(two.icon);
  EXPECT_GE(two.width, 48);
  LabelWidth narrow = sidebar_label_width(sidebar_metrics(200), 5, true, true, RowBadge{3, 0, true});
  // By the rule above, the label would get about 19 px with both pieces and about 36 px without
  // the icon. Both are under 48, so the mark has to go as well.
  EXPECT_FALSE(narrow.icon);
  EXPECT_FALSE(narrow.mark);
}

TEST(SidebarGeometry, DepthTint) {
  Palette dark;
  dark.sidebar = rgb_to_hsl(rgb_hex(0x262626));
  auto hex = [](Hsla c) {
    Rgb3 r = q8(hsl_to_rgb(c));
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", int(std::lround(r.r * 255)), int(std::lround(r.g * 255)),
                  int(std::lround(r.b * 255)));
    return std::string(buf);
  };
  // Levels 0 and 1 share a tint, and it stops changing from level 3 on. It lightens a dark sidebar
  // and, in the checks below, darkens a light one.
  const char* want[] = {"#2f2f2f", "#2f2f2f", "#363636", "#3e3e3e", "#3e3e3e", "#3e3e3e", "#3e3e3e", "#3e3e3e"};
  for (std::uint32_t level = 0; level < 8; level++) EXPECT_EQ(hex(row_depth_tint(dark, level)), want[level]) << level;
  Palette light = dark;
  light.dark = false;
  light.sidebar = rgb_to_hsl(rgb_hex(0xffffff));
  EXPECT_EQ(hex(row_depth_tint(light, 0)), "#f7f7f7");
  EXPECT_EQ(hex(row_depth_tint(light, 3)), "#ebebeb");
  // The tint has to be opaque, because rows also use it behind buttons laid over their end, where
  // the text beneath must not show through.
  EXPECT_EQ(row_depth_tint(light, 3).a, 1);
}

}  // namespace
