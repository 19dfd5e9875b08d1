/*
 * Pins the exact wording, order and edge cases of the ghost shell texts, mostly with hand-built
 * records and tables of input and expected output. The helpers below fill only the fields a case
 * needs, and paths() flattens groups into strings so that one comparison covers order, size and
 * flag. The last test differs: it sends real HTTP requests to loopback sockets and checks how the
 * resulting errors are classified.
 */
#include "desktop/core/ghosts.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/core/http.hpp"

using namespace varlith::core;
using namespace std::chrono_literals;

namespace {

// Passing std::nullopt for ghosts stands for "not counted yet", which the tests keep apart from 0.
ptys::Ptys ptys_of(std::uint32_t used, bool approx, std::uint32_t max, std::optional<std::uint32_t> ghosts,
                   std::string level) {
  ptys::Ptys p;
  p.used = used, p.approx = approx, p.max = max, p.ghosts = ghosts, p.level = std::move(level);
  return p;
}

ptys::Ghost ghost(std::string cwd, std::int64_t age = 0, std::string tty = "pts/1") {
  ptys::Ghost g;
  g.cwd = std::move(cwd), g.ageSec = age, g.tty = std::move(tty);
  return g;
}

// The braces fill Outcome in the order its fields are declared, so reordering them there would
// break this helper. Empty pids are a case of their own: the confirmation counts them as one
// process.
ptys::Outcome outcome(std::string tty, std::string state, std::vector<std::int64_t> pids = {}) {
  return ptys::Outcome{std::move(tty), std::move(state), std::move(pids), {}};
}

// Writes a group as "path:count", with "!" added for the folderless one, so "/:2!" means two rows
// without a folder.
std::vector<std::string> paths(const std::vector<GhostGroup>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.path + ":" + std::to_string(g.rows.size()) + (g.no_folder ? "!" : ""));
  return out;
}

}  // namespace

TEST(GhostTexts, CapitalisesWithTheRootLocaleAndCutsPaths) {
  // "ß" grows to two letters, and the digraph "ǆ" must become the full capital, not the title-case
  // form. The empty string and a leading digit pass through unchanged.
  const std::pair<std::string, std::string> caps[] = {
      {"about 12", "About 12"}, {"éa", "Éa"}, {"ß", "SS"}, {"", ""}, {"ǆx", "Ǆx"}, {"1 of", "1 of"}};
  for (const auto& [in, want] : caps) EXPECT_EQ(capitalize_first(in), want) << in;
  const std::pair<std::string, std::string> last[] = {
      {"/home/a/src/", "src"}, {"src", "src"}, {"/", ""}, {"", ""}, {"a//b//", "b"}};
  for (const auto& [in, want] : last) EXPECT_EQ(path_last_component(in), want) << in;
}

TEST(GhostTexts, TerminalUseLinesAndNotices) {
  // One ghost checks the singular; the critical record further down repeats the text with 12 for
  // the plural.
  auto p = ptys_of(250, true, 256, 1, "warn");
  EXPECT_EQ(pty_usage_line(p), std::pair(std::string("PTY ~250 of 256 · 1 ghost shell"), true));
  EXPECT_EQ(pty_warning_text(p), "About 250 of 256 terminals in use, 1 by ghost shells (warning). Click to review.");
  EXPECT_EQ(pty_short_label(p), "PTY ~250/256");
  auto crit = ptys_of(250, true, 256, 12, "critical");
  EXPECT_EQ(pty_warning_text(crit),
            "About 250 of 256 terminals in use, 12 by ghost shells (critical). Click to review.");
  EXPECT_EQ(pty_usage_line(crit).first, "PTY ~250 of 256 · 12 ghost shells");
  auto uncounted = ptys_of(250, true, 256, std::nullopt, "warn");
  EXPECT_EQ(pty_usage_line(uncounted), std::pair(std::string("PTY ~250 of 256 · ghost shells not counted yet"), true));
  EXPECT_EQ(pty_warning_text(uncounted), "About 250 of 256 terminals in use (warning). Click to review.");
  // A counted zero drops the ghost part and returns false, unlike the uncounted record above,
  // which returns true.
  auto none = ptys_of(3, false, 256, 0, "ok");
  EXPECT_EQ(pty_usage_line(none), std::pair(std::string("PTY 3 of 256"), false));

  // With no ghosts to clean up, the notice advises closing windows and withdraws the review offer.
  auto full = no_free_pty_notice("This computer", ptys_of(256, false, 256, 0, "critical"));
  EXPECT_EQ(full.title, "This computer is out of terminals");
  EXPECT_EQ(full.body, "256 of 256 in use. Close some windows to free them.");
  EXPECT_FALSE(full.offer_review);
  auto unknown = no_free_pty_notice("box", std::nullopt);
  EXPECT_EQ(unknown.body, "No terminal is free on this computer. New windows can't open until some are freed.");
  EXPECT_TRUE(unknown.offer_review);
  EXPECT_EQ(no_free_pty_notice("box", crit).body,
            "About 250 of 256 in use, 12 by ghost shells. New windows can't open until some are freed.");
  EXPECT_EQ(no_free_pty_notice("box", uncounted).body,
            "About 250 of 256 in use. New windows can't open until some are freed.");

  EXPECT_EQ(no_ghosts_text(std::nullopt), "No ghost shells.");
  // The record still holds one ghost, but no_ghosts_text does not read that field: the level
  // "warn" alone selects this longer sentence.
  EXPECT_EQ(no_ghosts_text(p), "No ghost shells. Open windows are using about 250 of 256 terminals; closing some frees them.");
  EXPECT_EQ(no_ghosts_text(ptys_of(3, true, 256, 0, "ok")), "No ghost shells. About 3 of 256 terminals in use.");
}

TEST(GhostGroups, ByFolderWithTheFolderlessLast) {
  // An empty cwd and "/" share one group, which comes last even though its two rows outnumber the
  // other folder's one.
  EXPECT_EQ(paths(group_ghosts_by_folder({ghost("/"), ghost(""), ghost("/home/a/x")})),
            (std::vector<std::string>{"/home/a/x:1", "/:2!"}));
  // Covers each sort key: three rows beat two, "api" beats "web" at two rows each, and the single
  // row comes last although its component is also "api".
  EXPECT_EQ(paths(group_ghosts_by_folder({ghost("/a/web"), ghost("/z/api"), ghost("/a/web"), ghost("/z/api"),
                                          ghost("/b/api"), ghost("/q/one"), ghost("/q/one"), ghost("/q/one")})),
            (std::vector<std::string>{"/q/one:3", "/z/api:2", "/a/web:2", "/b/api:1"}));
  // Rows within a group keep their input order and are not sorted by tty.
  auto rows = group_ghosts_by_folder({ghost("/w", 0, "pts/2"), ghost("/w", 0, "pts/1")});
  EXPECT_EQ(ghost_ttys(rows[0].rows), (std::vector<std::string>{"pts/2", "pts/1"}));

  EXPECT_EQ(common_home_folder({ghost("/home/a/x"), ghost("/home/a/y"), ghost("/Users/b/y")}), "/home/a");
  // None of these votes: "/home/" has no name after it, "/srv/x" lies outside the known parents
  // and the empty path has no slash.
  EXPECT_EQ(common_home_folder({ghost("/home/"), ghost("/srv/x"), ghost("")}), std::nullopt);
  // Both homes get one vote. The tie goes to the first in byte order, where the capital "U" of
  // "/Users" precedes the "h" of "/home".
  EXPECT_EQ(common_home_folder({ghost("/home/b"), ghost("/Users/a/q")}), "/Users/a");

  GhostGroup home{"/home/a", {}, false}, app{"/home/a/src/app", {}, false}, none{"/", {}, true};
  // The home is passed with a trailing slash and the group path without one, yet they must match.
  EXPECT_EQ(ghost_folder_label(home, "/home/a/"), "~");
  EXPECT_EQ(ghost_folder_parent(home, "/home/a/", 40), "");
  EXPECT_EQ(ghost_folder_label(app, "/home/a/"), "app");
  EXPECT_EQ(ghost_folder_parent(app, "/home/a/", 40), "~/src");
  EXPECT_EQ(ghost_folder_label(none, "/home/a"), "No folder (/)");
  EXPECT_EQ(ghost_folder_parent(none, "/home/a", 40), "");
  struct Case {
    std::string path, home;
    std::size_t max;
    std::string want;
  };
  // In the long case the parent has 40 characters and the limit is 11, so 5 remain on each side of
  // the ellipsis. The accented case shows that the limit counts characters and not bytes, and the
  // last one that a limit of 4 leaves the text whole.
  const Case parents[] = {
      {"/home/a/work/app", "/home/a", 40, "~/work"},
      {"/home/a/x", "/home/a", 40, "~"},
      {"/srv/x", "/home/a", 40, "/srv"},
      {"/x", "", 40, "/"},
      {"rel", "", 40, ""},
      {"/home/ab/x", "/home/a", 40, "/home/ab"},
      {"/" + std::string(39, 'p') + "/leaf", "", 11, "/pppp…ppppp"},
      {"/ééééééééééé/leaf", "", 5, "/é…éé"},
      {"/abcdefgh/leaf", "", 4, "/abcdefgh"},
  };
  for (const auto& c : parents)
    EXPECT_EQ(ghost_folder_parent(GhostGroup{c.path, {}, false}, c.home, c.max), c.want) << c.path;
}

TEST(GhostTexts, AgesAndCommands) {
  // 30 and 50 seconds both read "1m" and collapse into one label; 172800 and 216000 are both two
  // full days. A negative age counts as 0, which still reads "1m".
  const std::pair<std::vector<std::int64_t>, std::string> ages[] = {
      {{30, 50}, "1m"},           {{30, 7200}, "1m–2h"},
      {{172800, 216000}, "2 days"}, {{86400, 259200}, "1–3 days"},
      {{-5}, "1m"},               {{86400}, "1 day"},
      {{}, ""},
  };
  for (const auto& [list, want] : ages) {
    std::vector<ptys::Ghost> rows;
    for (auto a : list) rows.push_back(ghost("/x", a));
    EXPECT_EQ(ghost_age_range(rows), want);
  }
  // A lone "-" is not taken for a login shell. In "  -bash -l  " the outer blanks go first, and
  // "-l" is dropped because "(login)" already says it.
  const std::pair<std::string, std::string> commands[] = {
      {"-zsh", "zsh (login)"}, {"-/bin/bash --login -i", "bash (login) -i"}, {"vim notes.txt ", "vim notes.txt"},
      {"-", "-"},             {"  -bash -l  ", "bash (login)"},           {"", ""}};
  for (const auto& [in, want] : commands) EXPECT_EQ(describe_shell_command(in), want) << in;
}

TEST(GhostClean, ConfirmationsByScope) {
  // When every outcome has changed there is nothing to confirm, so the call must fail instead of
  // offering to clean up 0 shells.
  auto failed = ghost_clean_confirmation(clean_scope::All{}, {outcome("pts/1", "changed")}, "box");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kNothingToClean);

  auto one_proc = ghost_clean_confirmation(clean_scope::Folder{"/home/a/app", false},
                                           {outcome("pts/1", "would-clean")}, "box");
  ASSERT_TRUE(one_proc);
  EXPECT_EQ(one_proc->title, "Clean up 1 ghost shell in app?");
  EXPECT_EQ(one_proc->body, "Ends 1 process and frees 1 terminal. Windows you can see are not touched.");
  EXPECT_EQ(one_proc->button, "Clean up 1");

  // Two pids and one pid make 3 processes on 2 terminals. The "not-a-ghost" outcome stays out of
  // ttys but is counted in the closing sentence.
  auto all = ghost_clean_confirmation(
      clean_scope::All{},
      {outcome("pts/1", "would-clean", {1, 2}), outcome("pts/2", "not-a-ghost"), outcome("pts/3", "would-clean", {3})},
      "box");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->title, "Clean up all 2 ghost shells?");
  EXPECT_EQ(all->body,
            "Ends 3 processes and frees 2 terminals on box. Windows you can see are not touched.\n\n"
            "1 changed since the list was read and will be left alone.");
  EXPECT_EQ(all->button, "Clean up all 2");
  EXPECT_EQ(all->ttys, (std::vector<std::string>{"pts/1", "pts/3"}));

  auto folderless = ghost_clean_confirmation(clean_scope::Folder{"/", true}, {outcome("pts/1", "would-clean")}, "b");
  EXPECT_EQ(folderless->title, "Clean up 1 ghost shell with no folder?");

  // The cwd "/" leaves out the " in ..." ending, 90 seconds round down to 1 minute, and three pids
  // read as the command "and 2 more".
  auto g = ghost("/", 90, "pts/4");
  g.argv = "-zsh";
  auto one = ghost_clean_confirmation(clean_scope::One{g}, {outcome("pts/4", "would-clean", {1, 2, 3})}, "box");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "Clean up this ghost shell?");
  EXPECT_EQ(one->body, "Ends 3 processes on pts/4 (zsh (login) and 2 more), started 1 minute ago.");
  EXPECT_EQ(one->button, "Clean up");
  // Without pids the count is 1, so the command is named alone; 7300 / 3600 rounds down to 2
  // hours.
  g.cwd = "/home/a/proj";
  g.ageSec = 7300;
  g.argv = "vim x";
  EXPECT_EQ(ghost_clean_confirmation(clean_scope::One{g}, {outcome("pts/4", "would-clean")}, "box")->body,
            "Ends vim x on pts/4, started 2 hours ago in proj.");
}

TEST(GhostClean, SummariesAndWhatWasLeft) {
  auto answer = [](std::vector<ptys::Outcome> os, std::uint32_t freed) {
    ptys::CleanAnswer a;
    a.ttys = std::move(os);
    a.freed = freed;
    return a;
  };
  // One shell was left, so the summary gives "1 of 2" and passes over the freed terminal; the
  // changed one is outside that total and goes to the details.
  auto left = answer({outcome("a", "cleaned"), outcome("b", "left"), outcome("c", "changed")}, 1);
  auto s = ghost_clean_summary(left);
  EXPECT_EQ(s.summary, "Cleaned up 1 of 2. 1 is still running.");
  EXPECT_EQ(s.details, "1 changed since the list was read and was left alone.");
  EXPECT_EQ(left_running_ttys(left), (std::vector<std::string>{"b"}));
  // Two of each state check the plural verbs "were" and "are", and that the two detail sentences
  // are joined by a single space.
  s = ghost_clean_summary(answer({outcome("a", "cleaned"), outcome("b", "cleaned"), outcome("c", "not-a-ghost"),
                                  outcome("d", "not-a-ghost"), outcome("e", "changed"), outcome("f", "changed")},
                                 2));
  EXPECT_EQ(s.summary, "Cleaned up 2 · 2 terminals freed");
  EXPECT_EQ(s.details, "2 changed since the list was read and were left alone. 2 are no longer a ghost shell.");
  // With nothing freed, the part about terminals disappears, and details stays unset instead of
  // holding an empty string.
  s = ghost_clean_summary(answer({outcome("a", "cleaned")}, 0));
  EXPECT_EQ(s.summary, "Cleaned up 1");
  EXPECT_EQ(s.details, std::nullopt);
}

// The client's own failures over real loopback: which of them mean the
// request never reached the machine.
TEST(GhostClean, NeverReachedTellsConnectAndBuildFromTimeOuts) {
  // This socket listens but is never accepted from. The kernel completes the handshake through the
  // backlog, so a client connects, sends its request and waits in vain. It must stay open until
  // the requests below are done.
  int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves the port at 0, which lets the kernel choose a free one; getsockname
  // then reads back which it was.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(quiet, 4), 0);
  socklen_t len = sizeof at;
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&at), &len);
  const auto quiet_url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/api/ptys/clean";
  // Binding first yields a port that was free a moment ago; closing the socket leaves it without a
  // listener, so connecting to it is refused.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in free_at{};
  free_at.sin_family = AF_INET;
  free_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&free_at), sizeof free_at);
  // getsockname also writes to len, so it is set again before the second call.
  len = sizeof free_at;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&free_at), &len);
  ::close(closed);  // nothing listens on this port now
  const auto closed_url = "http://127.0.0.1:" + std::to_string(ntohs(free_at.sin_port)) + "/";

  // Returns the error of a failed request. Any other outcome gives an error with the text
  // "answered", which then shows up in the message of a failed expectation.
  auto failure = [](std::string url, std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = *parse_url(url);
    rq.headers = std::move(headers);
    // Keeps the wait on the silent socket short, as nothing else would end that request.
    rq.timeout = 300ms;
    auto r = run_blocking(http_send(std::move(rq)));
    return r && !*r ? r->error() : Error{"answered", {}, {}};
  };
  auto refused = failure(closed_url, {});
  auto timed_out = failure(quiet_url, {});
  // A line break is not allowed in a header value, so the request fails while being built, even
  // though this port accepts connections.
  auto bad_header = failure(quiet_url, {{"x-varlith-token", "a\nb"}});
  EXPECT_TRUE(never_reached(refused)) << refused.chain();
  EXPECT_FALSE(never_reached(timed_out)) << timed_out.chain();
  EXPECT_TRUE(never_reached(bad_header)) << bad_header.chain();
  // The outer error only wraps the refused one, so this passes only if the causes are searched as
  // well.
  EXPECT_TRUE(never_reached(error_with_cause("clean-up failed", refused)));
  // An HTTP status, even 500, is an answer, so the request did arrive.
  EXPECT_FALSE(never_reached(status_error(500)));
  ::close(quiet);
}
