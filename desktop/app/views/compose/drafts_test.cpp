// The saved drafts' store: a program of its own, since the store is read
// once per process and the composer's tests read it from a home of theirs.
#include <gtest/gtest.h>

#include "desktop/app/views/compose/drafts.hpp"
#include "kelm/testkit/testkit.hpp"

namespace varlith {
namespace {

TEST(ComposeDrafts, ParseStrictly) {
  EXPECT_FALSE(parse_compose_drafts("[]"));
  EXPECT_EQ(parse_compose_drafts("{\"k\":\"draft\"}")->at("k"), "draft");
}

TEST(ComposeDrafts, StartEmptyWithoutAFile) {
  kelm::testkit::TempHome home{"desk-compose-drafts"};
  EXPECT_TRUE(load_compose_drafts().drafts.empty());
}

}  // namespace
}  // namespace varlith
