#include "kelm/cli/rows.hpp"

#include <gtest/gtest.h>

#include "kelm/base/format.hpp"

namespace {

using namespace kelm::cli;

TEST(Rows, Since) {
  int64_t now = 1'000'000'000;
  struct Case {
    int64_t back;
    std::string want;
  } cases[] = {{59'900, "59s"}, {60'000, "1m"}, {3'599'000, "59m"}, {3'600'000, "1h"}, {180'000'000, "50h"},
               {-1'000, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(sinceAt(now - c.back, now), c.want) << c.back;
}

TEST(Rows, Summarise) {
  struct Case {
    std::string ua, want;
  } cases[] = {
      {"", "unknown"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36",
       "Android · Chrome"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Safari/604.1",
       "iPhone · Safari"},
      {"Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/120.0 Safari/537.36", "Linux · Chrome (headless)"},
      {"Mozilla/5.0 (Windows NT 10.0) Chrome/120.0 Safari/537.36 Edg/120.0", "Windows · Edge"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0; rv:121.0) Gecko/20100101 Firefox/121.0", "Mac · Firefox"},
      {"curl/8.5.0", "curl"},
      {"varlith-terminal 1.2", "varlith-terminal"},
      {"averyveryveryverylongprogramname/1", "averyveryveryverylongpro"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarise(c.ua), c.want) << c.ua;
}

TEST(Rows, Table) {
  EXPECT_EQ(pad("ab", 4), "ab  ");
  EXPECT_EQ(pad("abcd", 4), "abcd ");
  EXPECT_EQ(pad("·é", 3), "·é ");
  EXPECT_EQ(plural(1, "window"), "1 window");
  EXPECT_EQ(plural(0, "window"), "0 windows");
  Row r;
  r.ID = "c1";
  r.Session = "work";
  r.Since = kelm::unix_millis();
  r.Device = "phone";
  Row s = r;
  s.ID = "c2";
  s.Device.clear();
  s.Address = "10.0.0.2";
  s.Mux = "tmux";
  std::string d = "\x1b[2m", z = "\x1b[0m", g = "\x1b[32m";
  EXPECT_EQ(renderRows({r, s}),
            "\n  " + d + "ID        SESSION             DEVICE                    MUX     UP    FROM" + z + "\n" +
                "  c1        work                phone                     " + d + "none    " + z + "0s    " + d +
                "—" + z + "\n" + "  c2        work                unknown                   " + g + "tmux    " + z +
                "0s    " + d + "10.0.0.2" + z + "\n");
}

}  // namespace
