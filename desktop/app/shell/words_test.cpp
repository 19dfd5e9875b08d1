// The word for an agent's state that several views show.
#include <gtest/gtest.h>

#include "desktop/app/shell/words.hpp"

namespace {

TEST(AgentWords, StateLabels) {
  struct { const char* state; const char* word; } words[] = {
      {"", "unknown"}, {"waiting", "needs input"}, {"running", "working"}, {"working", "working"},
      {"done", "done"}, {"Waiting", "Waiting"}, {"lost", "lost"}};
  for (auto& w : words) EXPECT_EQ(varlith::state_label(w.state), w.word) << w.state;
}

}  // namespace
