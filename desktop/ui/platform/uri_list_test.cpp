// Which entries of another program's URI list become paths.
#include "desktop/ui/platform/uri_list.hpp"

#include <gtest/gtest.h>

namespace ui {
namespace {

// The host passed in is "thishost", so the thishost.evil row shows that the whole name must match,
// not just its start.
TEST(UriList, OnlyFileUrisOfThisMachine) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
      {"file://localhost/tmp/c", "/tmp/c"},
      {"FILE://LocalHost/tmp/c", "/tmp/c"},
      {"file://thishost/tmp/d", "/tmp/d"},
      {"file:/tmp/e", "/tmp/e"},
      {"file:///tmp/%C3%A9t%c3%a9", "/tmp/\xc3\xa9t\xc3\xa9"},
      {"file:///tmp/f?x#y", "/tmp/f"},
      {"http://x/y", std::nullopt},
      {"file://otherhost/z", std::nullopt},
      {"file://thishost.evil/z", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"file:///tmp/bad%zz", std::nullopt},
      {"file:///tmp/short%2", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:relative", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(local_path(c.uri, "thishost"), c.path) << c.uri;
}

TEST(UriList, ListsInOrderWithinTheirBounds) {
  // The http and otherhost entries drop out without failing the list, and the carriage returns do
  // not end up in the paths.
  auto p = local_paths("# a comment\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/tmp/c\r\nhttp://x/y\r\nfile://otherhost/z\r\n\r\n", "h");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));
  std::string many;
  // Each entry takes 10 bytes, so 4096 of them make 40960, well under the byte limit: the entry
  // limit alone decides the next two checks.
  for (size_t i = 0; i < uri_list_entry_limit; i++) many += "file:///x\n";
  EXPECT_TRUE(local_paths(many, "h"));
  EXPECT_FALSE(local_paths(many + "file:///y\n", "h"));
  // A single comment line counts as no entry, so only the byte limit can refuse it.
  EXPECT_FALSE(local_paths(std::string(uri_list_byte_limit + 1, '#'), "h"));
}

}  // namespace
}  // namespace ui
