#include "kelm/cli/route.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kelm/base/files.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm;

std::string ask(const std::string& typed, bool https, std::string* shown) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), ssize_t(typed.size()));
  close(fds[1]);
  cli::LineReader in(fds[0]);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  route::Tailnet t;
  t.joined = true;
  t.ip = "100.64.1.2";
  t.dnsName = https ? "box.tail.ts.net" : "";
  t.https = https;
  std::string mode = cli::askRoute(in, out, t);
  fclose(out);
  *shown = std::string(buf, len);
  free(buf);
  close(fds[0]);
  return mode;
}

TEST(RouteCommand, AskRoute) {
  std::string shown;
  struct Case {
    std::string typed;
    bool https;
    std::string want;
  } cases[] = {
      {"\n", true, "tailscale"}, {"\n", false, "cloudflare"}, {"", true, "cloudflare"},   {" 3 \n", true, "relay"},
      {"Relay\n", false, "relay"}, {"1\n", false, "tailscale"}, {"2\n", true, "cloudflare"}, {"what\n", true, "cloudflare"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.typed, c.https, &shown), c.want) << c.typed << c.https;
  ask("\n", true, &shown);
  EXPECT_NE(shown.find("  This machine is on a tailnet \x1b[2m(box.tail.ts.net)\x1b[0m.\n"), std::string::npos);
  EXPECT_NE(shown.find("  \x1b[1m1\x1b[0m  Tailscale      https://box.tail.ts.net  \x1b[32m(recommended)\x1b[0m\n"),
            std::string::npos);
  EXPECT_TRUE(shown.ends_with("\n  \x1b[1mChoose 1–3\x1b[0m \x1b[2m[1]\x1b[0m \n")) << shown;
  ask("\n", false, &shown);
  EXPECT_NE(shown.find("Tailscale      http://100.64.1.2:…\n"), std::string::npos);
  EXPECT_NE(shown.find("each start  \x1b[32m(recommended)\x1b[0m\n"), std::string::npos);
}

TEST(RouteCommand, WordsAndVia) {
  std::string t = kelm::testkit::tempTemplate("kelm-routecmd");
  std::string dir = mkdtemp(t.data());
  setenv("VARLITH_HOME", dir.c_str(), 1);
  route::Tailnet tn;
  EXPECT_EQ(cli::routeWords("tailscale", tn), "Tailscale");
  tn.ip = "100.64.0.1";
  EXPECT_EQ(cli::routeWords("tailscale", tn), "Tailscale, 100.64.0.1");
  tn.dnsName = "m.ts.net";
  EXPECT_EQ(cli::routeWords("tailscale", tn), "Tailscale, m.ts.net");
  EXPECT_EQ(cli::routeWords("relay", tn), "your relay");
  EXPECT_EQ(cli::routeWords("cloud", tn), "a Cloudflare quick tunnel");

  EXPECT_EQ(cli::viaLine(), "");
  ASSERT_TRUE(route::Save(dir, "tailscale"));
  EXPECT_EQ(cli::viaLine(), "  \x1b[2mvia\x1b[0m    Tailscale \x1b[2m— only devices on this tailnet can open it\x1b[0m");

  // Resetting the relay leaves a Tailscale route alone, and takes a relay route back.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli::relayReset(), 0);
  EXPECT_EQ(route::Load(dir).value()->mode, "tailscale");
  ASSERT_TRUE(route::Save(dir, "relay"));
  EXPECT_EQ(cli::relayReset(), 0);
  EXPECT_EQ(route::Load(dir).value()->mode, "cloudflare");
  EXPECT_EQ(cli::relayStatus(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  back to a Cloudflare quick tunnel from the next start\n"
            "  back to a Cloudflare quick tunnel from the next start\n"
            "  \x1b[2mvia\x1b[0m      a Cloudflare quick tunnel (the default)\n");
  ASSERT_TRUE(write_file_atomic(dir + "/relay.json", "{"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cli::relayStatus(), 1);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("  " + dir + "/relay.json: "));

  cli::markRouteOffered();
  EXPECT_TRUE(cli::offeredRoute());
  unsetenv("VARLITH_HOME");
  fs::remove_all(dir);
}

}  // namespace
