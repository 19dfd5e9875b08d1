#include "kelm/cli/join.hpp"

#include <gtest/gtest.h>
#include <qrencode.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include "kelm/testkit/testkit.hpp"

namespace {

using namespace kelm;

// The module rows a drawing shows, read back from its half blocks: each
// character holds an upper and a lower module.
std::vector<std::vector<bool>> undraw(const std::string& code, std::size_t& lines, std::size_t& width) {
  std::vector<std::vector<bool>> rows;
  lines = 0;
  width = 0;
  std::size_t at = 0;
  while (at < code.size()) {
    auto end = code.find('\n', at);
    std::string line = code.substr(at, end - at);
    at = end + 1;
    EXPECT_TRUE(line.starts_with("\x1b[47m\x1b[30m")) << line;
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << line;
    line = line.substr(10, line.size() - 14);
    std::vector<bool> up, down;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        up.push_back(false), down.push_back(false), i += 1;
        continue;
      }
      std::string ch = line.substr(i, 3);
      i += 3;
      up.push_back(ch == "█" || ch == "▀");
      down.push_back(ch == "█" || ch == "▄");
    }
    width = up.size();
    rows.push_back(up);
    rows.push_back(down);
    ++lines;
  }
  return rows;
}

TEST(Join, QRCodeShowsTheEncodersMatrix) {
  for (std::string text : {std::string("https://a.trycloudflare.com/?k=0123456789abcdef0123456789abcdef"),
                           std::string(40, 'x'), std::string("https://varlith.link/j#https://x/?k=1")}) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    ASSERT_TRUE(code);
    int n = code->width;
    std::size_t lines = 0, width = 0;
    auto rows = undraw(cli::qr(text), lines, width);
    EXPECT_EQ(lines, std::size_t(n + 5) / 2);
    EXPECT_EQ(width, std::size_t(n + 4));
    // Row r of the drawing is matrix row r - 2; column c is matrix column c - 2.
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < width; ++c) {
        int mr = int(r) - 2, mc = int(c) - 2;
        bool want = mr >= 0 && mr < n && mc >= 0 && mc < n && (code->data[mr * n + mc] & 1);
        ASSERT_EQ(rows[r][c], want) << text << " at " << r << "," << c;
      }
    if (text == std::string(40, 'x')) {
      EXPECT_EQ(n, 29);
      EXPECT_EQ(lines, 17u);
    }
    QRcode_free(code);
  }
  EXPECT_EQ(cli::qr(std::string(4000, 'x')), "");
}

TEST(Join, LinkAndQRText) {
  state::Agent a;
  a.token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(cli::joinURL(a), "");
  a.url = "https://x.trycloudflare.com";
  std::string link = cli::joinURL(a);
  EXPECT_EQ(link, "https://x.trycloudflare.com/?k=0123456789abcdef0123456789abcdef");
  unsetenv("VARLITH_QR_DIRECT");
  EXPECT_EQ(cli::qrText(link), "https://varlith.link/j#" + link);
  setenv("VARLITH_QR_DIRECT", "", 1);
  EXPECT_EQ(cli::qrText(link), "https://varlith.link/j#" + link);
  setenv("VARLITH_QR_DIRECT", "1", 1);
  EXPECT_EQ(cli::qrText(link), link);
  unsetenv("VARLITH_QR_DIRECT");
  // A text the encoder refuses leaves one line of two spaces.
  EXPECT_EQ(cli::qrBlock(std::string(4000, 'x')), std::vector<std::string>{"  "});
  auto block = cli::qrBlock(link);
  ASSERT_FALSE(block.empty());
  EXPECT_TRUE(block[0].starts_with("  \x1b[47m"));
}

TEST(Join, Screens) {
  std::string t = kelm::testkit::tempTemplate("kelm-join");
  std::string dir = mkdtemp(t.data());
  setenv("VARLITH_HOME", dir.c_str(), 1);
  std::string d = "\x1b[2m", r = "\x1b[0m", y = "\x1b[33m", c = "\x1b[36m", b = "\x1b[1m";
  std::string guide = "  " + d + "kelm" + r + "         this screen again      " + d + "kelm ls" + r +
                      "      sessions, enter attaches\n  " + d + "kelm attach" + r + "  this terminal joins    " + d +
                      "kelm url" + r + "     the link and its QR\n  " + d + "kelm exit" + r + "    stop sharing\n";
  state::Agent a;
  a.port = 7681;
  a.token = "0123456789abcdef0123456789abcdef";
  a.session = "work";
  EXPECT_EQ(cli::renderJoin(a, "ignored without a link", std::nullopt),
            "\n  " + b + "varlith" + r + " " + d + "·" + r + " session " + c + "work" + r + "\n\n  " + y +
                "no tunnel" + r + " " + d + "— reachable on this machine only" + r + "\n  " + d + "local" + r +
                "  http://127.0.0.1:7681\n\n" + guide);

  a.url = "https://x.trycloudflare.com";
  a.link = "https://cp.example/m/box";
  // The wordmark's blank bottom rows leave no gap above the session line.
  EXPECT_EQ(cli::renderJoin(a, "tunnel down -- reconnecting", std::vector<std::string>{"  LOGO", "", "  "}),
            "\n  LOGO\n  " + d + "tunnel · session" + r + " " + c + "work" + r + "\n\n  " + y +
                "tunnel down -- reconnecting" + r + "\n  " + d + "link" + r + "   https://cp.example/m/box " + d +
                "(follows the new address once it is up)" + r + "\n  " + d + "local" + r +
                "  http://127.0.0.1:7681\n  " + d + "token" + r + "  " + a.token + "\n\n" + guide);

  std::string healthy = cli::renderJoin(a, "", std::nullopt);
  std::string link = cli::joinURL(a);
  std::string head = "\n  " + b + "varlith" + r + " " + d + "·" + r + " session " + c + "work" + r + "\n\n  " + d +
                     "token" + r + "  " + a.token + "\n  " + d + "link" + r + "   https://cp.example/m/box " + d +
                     "(stays the same)" + r + "\n\n  " + d + "scan, or open this once:" + r + "\n  " + c +
                     cli::qrText(link) + r + "\n\n";
  ASSERT_TRUE(healthy.starts_with(head)) << healthy;
  std::string block;
  for (const auto& l : cli::qrBlock(link)) block += l + "\n";
  EXPECT_EQ(healthy, head + block + "\n" + guide);

  // The route in force shows as a via line.
  ASSERT_TRUE(kelm::write_file_atomic(dir + "/route.json", "{\"mode\":\"tailscale\"}\n"));
  std::string via = cli::renderJoin(a, "", std::nullopt);
  EXPECT_NE(via.find(a.token + "\n  " + d + "via" + r + "    Tailscale " + d +
                     "— only devices on this tailnet can open it" + r + "\n  " + d + "link"),
            std::string::npos);
  unsetenv("VARLITH_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
