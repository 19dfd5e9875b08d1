#include "kelm/mux/listing.hpp"

#include <gtest/gtest.h>

#include "kelm/mux/none.hpp"
#include "kelm/mux/runner.hpp"
#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::mux;
using namespace std::chrono_literals;

TEST(PaneListingFormat, ReadsPlainFieldsAndRefusesTheRest) {
  auto p = internal::formatPieces("#{pane_id}\t#{@kelm-run}|~|##x#{session_name}");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 5u);
  EXPECT_TRUE((*p)[0].field);
  EXPECT_EQ((*p)[0].text, "pane_id");
  EXPECT_EQ((*p)[1].text, "\t");
  EXPECT_EQ((*p)[2].text, "@kelm-run");
  EXPECT_EQ((*p)[3].text, "|~|#x");
  EXPECT_EQ((*p)[4].text, "session_name");
  for (const char* f : {"#{?pane_active,a,b}", "#{=5:pane_title}", "#[fg=red]", "#{pane_id", "#", "#{}", "#(date)"})
    EXPECT_FALSE(internal::formatPieces(f)) << f;
}

TEST(PaneListingFormat, ReadsLengthPrefixedRowsOnly) {
  auto rows = internal::lengthRows("2:%1" "3:a\nb" "\n" "2:%2" "0:" "\n", 2);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][1], "a\nb");
  EXPECT_EQ((*rows)[1][1], "");
  EXPECT_TRUE(internal::lengthRows("", 3));
  for (const char* bad : {"2:%1\n", "2:%1\n0:\n", "9:%1\n", "x:%1" "0:\n", "2:%1" "0:", "2:%1" "0:z\n"})
    EXPECT_FALSE(internal::lengthRows(bad, 2)) << bad;
}

class PaneListingLive : public testkit::TmuxServer {
 protected:
  void SetUp() override {
    TmuxServer::SetUp();
    newSession("work");
    newSession("other");
    // Values holding the formats' own separators and a line feed.
    ASSERT_TRUE(raw({"set-option", "-p", "-t", "=work:", "@kelm-run", "r\t1|~|x\nz é#"}));
    listing = std::make_unique<PaneListing>([this](const Ctx& c, const std::vector<std::string>& args) {
      ++calls;
      return tmux->Call(c, 5s, args);
    });
  }
  std::string direct(const std::string& format) { return raw({"list-panes", "-a", "-F", format}).value_or("?"); }

  std::unique_ptr<PaneListing> listing;
  int calls = 0;
};

TEST_F(PaneListingLive, OneListingServesEveryFormatAsTmuxPrintsIt) {
  const std::vector<std::string> formats{
      "#{pane_id}\t#{@kelm-run}\t#{session_name}",
      "#{session_name}|~|#{session_group}",
      "#{pane_id}|#{window_index}|##|#{@kelm-run}|#{@kelm-nothing}",
  };
  // The first asks of each format list anew, as the table grows by their fields.
  for (const auto& f : formats) {
    auto got = listing->panes(ctx, f, 10s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, direct(f)) << f;
  }
  int before = calls;
  for (const auto& f : formats) EXPECT_EQ(listing->panes(ctx, f, 10s).value_or(""), direct(f)) << f;
  EXPECT_EQ(calls, before) << "a recent listing holding every field serves them all";

  // A format it cannot share is listed as it is.
  EXPECT_EQ(listing->panes(ctx, "#{?pane_active,on,off}", 10s).value_or(""), direct("#{?pane_active,on,off}"));
}

TEST_F(PaneListingLive, AChangeOrAnOldListingIsListedAgain) {
  const std::string f = "#{pane_id}\t#{@kelm-run}";
  ASSERT_TRUE(listing->panes(ctx, f, 10s));
  int before = calls;
  // A read leaves it in force; a change through the listing does not.
  ASSERT_TRUE(listing->run(ctx, {"display-message", "-p", "#{pid}"}));
  EXPECT_TRUE(listing->panes(ctx, f, 10s));
  EXPECT_EQ(calls, before + 1);
  ASSERT_TRUE(listing->run(ctx, {"set-option", "-p", "-t", "=other:", "@kelm-run", "r2"}));
  auto after = listing->panes(ctx, f, 10s);
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("\tr2\n"), std::string::npos) << *after;
  EXPECT_EQ(calls, before + 3);
  // A poller that wants it newer than the kept one gets a new one.
  EXPECT_TRUE(listing->panes(ctx, f, 0ms));
  EXPECT_EQ(calls, before + 4);
  EXPECT_EQ(listing->taken(), 3u);
}

TEST_F(PaneListingLive, AFailureIsTheRunnersAndIsNotKept) {
  const std::string f = "#{pane_id}";
  killServer();
  auto gone = listing->panes(ctx, f, 10s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("list-panes -a: ")) << gone.error().message();
  newSession("again");
  EXPECT_EQ(listing->panes(ctx, f, 10s).value_or(""), direct(f));
}

// The agent's one runner on a tmux backend: the literal rules of a process,
// and its changes seen by the next listing its pollers share.
TEST_F(PaneListingLive, TheBackendsRunnerKeepsTheRulesAndTheListingFresh) {
  std::shared_ptr<const Multiplexer> m = tmux;
  auto run = RunnerFor(m);
  auto panes = PanesFor(m);
  ASSERT_TRUE(panes);
  const std::string f = "#{session_name}\t#{@kelm-note}";
  ASSERT_TRUE(panes(ctx, f, 10s));
  uint64_t before = tmux->Listing().taken();
  // A final ";" stays in the value, and the change shows in the next listing.
  ASSERT_TRUE(run->Run(ctx, {"set-option", "-p", "-t", "=other:", "@kelm-note", "a;"}));
  auto after = panes(ctx, f, 10s);
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("other\ta;\n"), std::string::npos) << *after;
  EXPECT_EQ(tmux->Listing().taken(), before + 1);
  // A failure names the command as a process run would.
  auto bad = run->Run(ctx, {"has-session", "-t", "=nothing"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("has-session -t: ")) << bad.error().message();

  std::shared_ptr<const Multiplexer> none = std::make_shared<None>("/bin/sh");
  EXPECT_EQ(RunnerFor(none)->Run(ctx, {"list-panes"}).error().message(), "no tmux");
  EXPECT_FALSE(PanesFor(none));
}

}  // namespace
