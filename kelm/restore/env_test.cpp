#include "kelm/restore/env.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::restore {
namespace {

TEST(EnvOf, ReadsAnotherProcessEnvironment) {
  RunOptions o;
  o.argv = {"sleep", "30"};
  o.env = {{"KELM_ENV_PROBE", "a=b c"}, {"KELM_ENV_EMPTY", ""}};
  auto p = start(o);
  ASSERT_TRUE(p) << p.error().message();
  // Until its exec the child holds this process's environment.
  ASSERT_TRUE(testkit::eventually([&] {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(p->pid()) + "/comm"), comm);
    return comm == "sleep";
  }));
  EXPECT_EQ(envOf(p->pid(), "KELM_ENV_PROBE"), "a=b c");
  EXPECT_EQ(envOf(p->pid(), "KELM_ENV_EMPTY"), "");
  // A name that is a prefix of another is not that other.
  EXPECT_EQ(envOf(p->pid(), "KELM_ENV"), "");
  EXPECT_EQ(envOf(p->pid(), "KELM_ENV_MISSING"), "");
  p->kill(SIGKILL);
  (void)p->wait();
  EXPECT_EQ(envOf(0, "PATH"), "");
  EXPECT_EQ(envOf(int(::getpid()), ""), "");
}

}  // namespace
}  // namespace kelm::restore
