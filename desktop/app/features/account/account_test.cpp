// The account's side of a window, what needs no window: machine page links
// and names, and this machine's QR card from each answer of its tunnel.
#include "desktop/app/features/account/account.hpp"

#include <gtest/gtest.h>

#include "desktop/app/shell/icons.hpp"
#include "desktop/app/testkit/home.hpp"

namespace {

namespace kc = varlith::core;
using namespace varlith::accounts;
using varlith::workspace::model::JoinAnswer;
using varlith::workspace::model::QrCard;

// Trailing slashes of the base are dropped before "/m/" is added, and the slug is escaped as one
// path segment, so "b/c" becomes "b%2Fc" and cannot add a level.
TEST(Account, MachinePageLinksAndNames) {
  EXPECT_EQ(machine_page_link("https://cp.example///", "main-pc"), "https://cp.example/m/main-pc");
  EXPECT_EQ(machine_page_link("///", "main-pc"), "/m/main-pc");
  EXPECT_EQ(machine_page_link("https://cp.example", "b/c"), "https://cp.example/m/b%2Fc");
  // A ".." segment would be resolved away by a URL reader and climb out of "/m/", so it gives no
  // link.
  EXPECT_EQ(machine_page_link("https://cp.example", ".."), std::nullopt);
  // The literal is split because "\x01d" would read the d as a third hex digit. The bytes c2 9b
  // are one control character in UTF-8, and both go as a unit.
  EXPECT_EQ(clean_machine_name("  Stu\x01" "dio\xc2\x9b \t"), "Studio");
  EXPECT_EQ(clean_machine_name(" \x07 "), "");
}

TEST(JoinCard, TheCardIsMadeWholeFromEachAnswer) {
  kc::AgentRecord rec;
  // The token holds a space, a slash and a tilde because the link treats them differently: "+",
  // "%2F" and unchanged.
  rec.token = "t k/x~1";
  rec.link = "https://varlith.io/m/box";
  auto card = [&](kc::Result<kc::answers::Tunnel> r) { return qr_card_of("box", JoinAnswer{std::move(r), rec}); };
  desk_test::ScopedEnv direct("VARLITH_QR_DIRECT", std::nullopt);
  QrCard up = card(kc::answers::Tunnel{"up", "https://abc.example//"});
  EXPECT_EQ(up.link, "https://varlith.link/j#https://abc.example/?k=t+k%2Fx~1");
  EXPECT_GT(varlith::encode_qr(*up.link).width, 0u);
  EXPECT_EQ(up.agent_link, rec.link);
  EXPECT_TRUE(up.message.empty());
  struct Case {
    kc::answers::Tunnel tunnel;
    std::string message;
  } cases[] = {
      {{"unreachable", ""}, "Its address does not answer from outside. kelm starts a new tunnel by itself; if this stays, "
                            "run `kelm restart` on this machine."},
      {{"unreachable", "https://a.example"}, "https://a.example does not answer from outside. kelm starts a new tunnel "
                                             "by itself; if this stays, run `kelm restart` on this machine."},
      {{"off", ""}, "This machine is not shared: kelm runs without a tunnel (--no-tunnel). Run `kelm restart` to share it."},
      {{"up", ""}, "The tunnel is down; kelm is reconnecting. Try again in a moment."},
      {{"connecting", "https://a.example"}, "The tunnel is down; kelm is reconnecting. Try again in a moment."},
  };
  // A link needs both the state "up" and an address: "up" with an empty address and "connecting"
  // with one end in the same message.
  for (auto& c : cases) {
    QrCard q = card(c.tunnel);
    EXPECT_EQ(q.message, c.message) << c.tunnel.state;
    EXPECT_FALSE(q.link);
  }
  // A failed read names no link and never the token.
  QrCard failed = card(kc::fail("GET http://127.0.0.1/?k=t k/x~1 refused"));
  // The token's own space must not end the masking early, or "k/x~1" would stay readable in the
  // message.
  EXPECT_EQ(failed.message, "Could not ask kelm: GET http://127.0.0.1/?k=… refused");
  EXPECT_TRUE(failed.agent_link.empty());
  EXPECT_FALSE(failed.link);
}

}  // namespace
