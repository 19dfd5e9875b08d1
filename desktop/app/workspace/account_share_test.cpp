// The account's footer, menu, machine cards and renames against a real
// share seen through a recording proxy, with the identity service and the
// control plane faked on loopback TLS: the sign-in prompt and a refused
// device sign-in, the account row and its menu, another machine's card, its
// QR link and its renames on the account.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/eventually.hpp"
#include "desktop/app/testkit/proxy.hpp"
#include "desktop/app/testkit/share.hpp"
#include "kelm/testkit/fake_account.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using desk_test::soon;

class AccountShare : public desk_test::DeskShare {
 protected:
  std::unique_ptr<desk_test::RecordingProxy> proxy;
  std::unique_ptr<kelm::testkit::FakeAccount> fake;
  fs::path opened;

  void SetUp() override {
    start_share("bars");
    proxy = desk_test::proxy_in_front(*this);
    std::ofstream(home / "desktop" / "settings.json") << json{{"uiMode", true}, {"sidebarOpen", true}}.dump();
    fake = std::make_unique<kelm::testkit::FakeAccount>();
    // The desktop's default handler records what it is asked to open.
    fs::create_directories(dir / "bin");
    opened = dir / "opened";
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    desk.reset();
    proxy.reset();
    fake.reset();
    stop_share();
  }
  // auth.json as a finished sign-in at the fake writes it, in the share's home.
  void sign_in_as(const std::string& name, const std::string& email) {
    const char* was = std::getenv("VARLITH_HOME");
    std::string before = was ? was : "";
    ::setenv("VARLITH_HOME", home.c_str(), 1);
    fake->profileName = name;
    fake->picture.clear();
    fake->signIn(3600, "user-1", email);
    if (was) ::setenv("VARLITH_HOME", before.c_str(), 1);
    else ::unsetenv("VARLITH_HOME");
  }
  void open_desk(bool with_issuer = true) {
    auto e = env();
    e["VARLITH_CONTROL"] = fake->control();
    if (with_issuer) e["VARLITH_ISSUER"] = fake->issuer();
    else e["VARLITH_ISSUER"] = std::nullopt;
    e["SSL_CERT_FILE"] = fake->ca().caFile;
    e["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
    desk.emplace(std::vector<std::string>{DESK_WORKSPACE}, e, dir.string());
    ASSERT_TRUE(desk->started());
    send("resize 1280 800");
  }

  json elements() {
    auto lines = send("dump");
    return lines.empty() ? json::array() : lines[0]["elements"];
  }
  static std::optional<json> element(const json& els, const std::string& id) {
    for (auto& e : els)
      if (e["id"] == id) return e;
    return std::nullopt;
  }
  static std::string text_of(const json& els, const std::string& id) {
    auto e = element(els, id);
    if (!e) return "";
    std::string path = (*e)["path"], s;
    for (auto& x : els)
      if (x.contains("text") && x["path"].get<std::string>().starts_with(path)) s += x["text"].get<std::string>() + "|";
    return s;
  }
  static bool has_text(const json& els, const std::string& text) {
    for (auto& x : els)
      if (x.contains("text") && x["text"] == text) return true;
    return false;
  }
  // Runs the loop, with time passing, until the test holds.
  bool until(const std::function<bool()>& done) {
    return soon([&] {
      send("wait 50");
      send("settle");
      return done();
    });
  }
  json settings_file() {
    std::ifstream in(home / "desktop" / "settings.json");
    return json::parse(in, nullptr, false);
  }
  std::vector<std::pair<std::string, std::string>> renames() {
    std::lock_guard lk(fake->mu);
    return fake->renames;
  }
};

TEST_F(AccountShare, SignedOutThePromptAndARefusedDeviceSignIn) {
  {
    std::lock_guard lk(fake->mu);
    // Four polls, a second apart, wait for approval; the fifth is refused.
    fake->deviceScript = {"pending", "pending", "pending", "pending", "denied"};
  }
  open_desk();
  ASSERT_TRUE(until([&] { return element(elements(), "sign-in").has_value(); })) << elements().dump();
  auto els = elements();
  EXPECT_TRUE(has_text(els, "Sign in to see your other machines."));
  EXPECT_FALSE(element(els, "account"));
  EXPECT_EQ(settings_file()["machineColors"], (json{{"local", 4}}));

  // Not settled: the loop would wait for the poll's end.
  send("tap sign-in 1");
  ASSERT_TRUE(soon([&] {
    send("wait 50");
    return !state()["sign_in"].is_null();
  })) << state().dump();
  els = elements();
  EXPECT_TRUE(has_text(els, "Approve this code in your browser"));
  EXPECT_TRUE(has_text(els, "ABCD-EFGH"));
  EXPECT_FALSE(element(els, "sign-in"));
  ASSERT_TRUE(until([&] { return state()["sidebar_notice"] == "sign-in: sign-in was refused"; })) << state().dump();
  EXPECT_TRUE(state()["sign_in"].is_null());
  EXPECT_TRUE(element(elements(), "sign-in"));
  std::ifstream in(opened);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "https://id.example/device?code=ABCD-EFGH\n");
  EXPECT_FALSE(fs::exists(home / "auth.json"));

  // A window's rename card has no host name to go back to; Cancel and a
  // left press on the layer close it.
  send("action workspace::RenameWindow");
  ASSERT_TRUE(until([&] { return !state()["rename_card"].is_null(); })) << state().dump();
  els = elements();
  EXPECT_TRUE(has_text(els, "Rename window"));
  EXPECT_TRUE(element(els, "rename-save"));
  EXPECT_FALSE(element(els, "rename-host"));
  send("click rename-cancel");
  EXPECT_TRUE(state()["rename_card"].is_null());
  send("action workspace::RenameWindow");
  ASSERT_TRUE(until([&] { return !state()["rename_card"].is_null(); }));
  send("press 5 5");
  send("release 5 5");
  EXPECT_TRUE(state()["rename_card"].is_null());
}

// A build that names no identity service says so under the button the user
// pressed, not in the notice at the sidebar's top.
TEST_F(AccountShare, SignInWithoutAnIdentityServiceSaysSoBesideItsButton) {
  open_desk(false);
  ASSERT_TRUE(until([&] { return element(elements(), "sign-in").has_value(); })) << elements().dump();
  EXPECT_FALSE(element(elements(), "sign-in-note"));
  send("click sign-in");
  ASSERT_TRUE(until([&] { return element(elements(), "sign-in-note").has_value(); })) << state().dump();
  auto els = elements();
  EXPECT_EQ(text_of(els, "sign-in-note"),
            "Signing in is not available in this build: it names no identity service (VARLITH_ISSUER sets one).|");
  EXPECT_TRUE(state()["sidebar_notice"].is_null()) << state().dump();
  auto chip = (*element(els, "sign-in"))["bounds"];
  auto note = (*element(els, "sign-in-note"))["bounds"];
  float chip_bottom = chip[1].get<float>() + chip[3].get<float>();
  EXPECT_GE(note[1].get<float>(), chip_bottom);
  EXPECT_LT(note[1].get<float>() - chip_bottom, 16.f) << note.dump() << chip.dump();
  EXPECT_LT(std::abs(note[0].get<float>() - chip[0].get<float>()), 1.f);
}

TEST_F(AccountShare, TheAccountRowItsMenuAndAnotherMachineRenamed) {
  {
    std::lock_guard lk(fake->mu);
    fake->machines = json::array({{{"slug", "a"}, {"name", "Studio"}, {"hostname", "studio-host"}, {"online", false}}});
  }
  sign_in_as("Ann B", "ann@example.com");
  open_desk();
  ASSERT_TRUE(until([&] { return element(elements(), "machine-a").has_value(); })) << elements().dump();

  // The account row, its badge and the colours of the two machines.
  auto els = elements();
  EXPECT_FALSE(element(els, "sign-in"));
  std::string row = text_of(els, "account");
  EXPECT_NE(row.find("Ann B|"), std::string::npos) << row;
  EXPECT_NE(row.find("ann@example.com|"), std::string::npos) << row;
  EXPECT_EQ(text_of(els, "account-badge"), "A|");
  ASSERT_TRUE(until([&] { return settings_file()["machineColors"].size() == 2; })) << settings_file().dump();
  EXPECT_EQ(settings_file()["machineColors"], (json{{"a", 4}, {"local", 5}}));

  // The row opens and closes the menu; a press elsewhere closes it too.
  send("click account");
  EXPECT_TRUE(element(elements(), "account-menu"));
  send("click account");
  EXPECT_FALSE(element(elements(), "account-menu"));
  send("click account");
  send("click machine-a");
  EXPECT_FALSE(element(elements(), "account-menu"));
  send("click machine-a");  // unfolded again

  // The menu's entries, each pressed as a person presses (the window draws
  // a frame before the release); every step's answer is checked.
  auto step = [&](const std::string& cmd) {
    for (auto& l : send(cmd)) EXPECT_FALSE(l.contains("error")) << cmd << ": " << l.dump();
  };
  auto held_press = [&](const std::string& id) {
    step("click account");
    auto e = element(elements(), id);
    ASSERT_TRUE(e) << id;
    auto& b = (*e)["bounds"];
    step("press " + id);
    step("advance 80");
    step("release " + std::to_string(b[0].get<double>() + b[2].get<double>() / 2) + " " +
         std::to_string(b[1].get<double>() + b[3].get<double>() / 2));
    EXPECT_FALSE(element(elements(), "account-menu")) << id;
  };
  send("click account");
  els = elements();
  std::string menu = text_of(els, "account-menu");
  EXPECT_EQ(menu, "ann@example.com|Settings|Check for updates|Sign out…|") << menu;
  step("click account");
  held_press("menu-settings");
  auto st = state();
  EXPECT_EQ(st["tabs"][st["active"].get<int>()]["kind"], "settings") << st.dump();
  held_press("menu-update");
  ASSERT_TRUE(until([&] {
    auto u = send("update");
    return !u.empty() && u[0]["update"]["app_update"]["state"] != "none";
  }));
  // A sign-out that is cancelled.
  held_press("menu-sign-out");
  ASSERT_TRUE(until([&] { return element(elements(), "prompt-button-1").has_value(); }));
  step("answer 1");  // Cancel
  send("wait 200");
  send("settle");
  EXPECT_TRUE(fs::exists(home / "auth.json"));
  EXPECT_TRUE(element(elements(), "account"));

  // The other machine's card and its QR link.
  els = elements();
  std::string card = text_of(els, "machine-a");
  EXPECT_NE(card.find("Studio|"), std::string::npos) << card;
  EXPECT_NE(card.find("offline|"), std::string::npos) << card;
  EXPECT_TRUE(element(els, "os-side-a"));
  EXPECT_TRUE(element(els, "os-side-local"));
  send("click qr-a");
  auto s = state();
  ASSERT_FALSE(s["qr"].is_null()) << s.dump();
  EXPECT_EQ(s["qr"]["link"], fake->control() + "/m/a");
  EXPECT_TRUE(has_text(elements(), "The phone signs in with this account to open it; there is no key in the code."));
  send("click qr-close");
  // Neither button folded the machine.
  EXPECT_EQ(settings_file().value("foldedMachines", json::array()), json::array());

  // Renamed to its host name: refused once, then done.
  {
    std::lock_guard lk(fake->mu);
    fake->renameAnswers = {429};
  }
  send("click rename-a");
  els = elements();
  EXPECT_TRUE(has_text(els, "Rename machine"));
  ASSERT_TRUE(element(els, "rename-host"));
  send("click rename-host");
  ASSERT_TRUE(until([&] {
    auto c = state()["rename_card"];
    return !c.is_null() && !c["saving"].get<bool>() && !c["error"].is_null();
  })) << state().dump();
  EXPECT_EQ(state()["rename_card"]["error"], "too many renames just now: try again in a minute");
  EXPECT_TRUE(has_text(elements(), "too many renames just now: try again in a minute"));
  auto sent = renames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "/api/machines/a");
  EXPECT_EQ(json::parse(sent[0].second), (json{{"name", nullptr}}));
  {
    std::lock_guard lk(fake->mu);
    EXPECT_TRUE(fake->bearers.back().starts_with("Bearer ey")) << fake->bearers.back();
    // The refresh after the rename lists a second machine, whose slug holds a "/".
    fake->machines.push_back({{"slug", "b/c"}, {"name", "Box"}, {"hostname", "box"}, {"online", true}});
  }
  send("click rename-host");
  ASSERT_TRUE(until([&] { return state()["rename_card"].is_null(); })) << state().dump();
  ASSERT_TRUE(until([&] { return text_of(elements(), "machine-a").find("studio-host|") != std::string::npos; }))
      << text_of(elements(), "machine-a");
  ASSERT_TRUE(until([&] { return element(elements(), "rename-b/c").has_value(); }));

  // One segment for the slug, and the typed name sent clean.
  send("click rename-b/c");
  send("call rename_save  New\x01 name ");
  ASSERT_TRUE(until([&] { return renames().size() == 3; }));
  sent = renames();
  EXPECT_EQ(sent[2].first, "/api/machines/b%2Fc");
  EXPECT_EQ(json::parse(sent[2].second), (json{{"name", "New name"}}));
}

}  // namespace
