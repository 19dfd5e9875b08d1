#include "kelm/restore/tmux.hpp"

#include <gtest/gtest.h>

#include "kelm/testkit/tmux.hpp"

namespace {

using namespace kelm;
using namespace kelm::restore;

class ExecLive : public testkit::TmuxServer {};

TEST_F(ExecLive, OutputOrTheReasonItFailed) {
  newSession("work");
  Exec run(tmux->Command(), {"-L", socket});
  auto out = run.Run(ctx, {"display-message", "-p", "-t", "=work:", "#{session_name}"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "work\n");

  auto missing = run.Run(ctx, {"has-session", "-t", "=nosuch"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "has-session -t: can't find session: nosuch");
  auto one = run.Run(ctx, {"nosuchcommand"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "nosuchcommand: unknown command: nosuchcommand");

  EXPECT_EQ(Exec("/bin/false").Run(ctx, {"x"}).error().message(), "exit status 1");
  EXPECT_FALSE(Exec(dir + "/no-such-tmux").Run(ctx, {"x"}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(run.Run(mux::Ctx(stop.get_token()), {"list-sessions"}).error().message(), "context canceled");
  EXPECT_EQ(Exec("/bin/sh", {"-c", "echo $KELM_X"}, {"KELM_X=only"}).Run(ctx, {}).value_or(""), "only\n");
}

}  // namespace
