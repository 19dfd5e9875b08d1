// The sign-in, the control plane and the account settings against our own
// identity service and control plane on loopback TLS (kelm/testkit's
// FakeAccount), desk-core and the kelm of this build as real programs on a
// private home, and the pure functions of the account and texts through
// `desk-core call`.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/core/files.hpp"
#include "desktop/core/online/account.hpp"
#include "desktop/core/online/auth.hpp"
#include "desktop/core/online/control.hpp"
#include "desktop/core/process.hpp"
#include "desktop/core/state/helpers.hpp"
#include "kelm/testkit/fake_account.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/tls.hpp"

namespace {

using namespace varlith::core;
namespace fs = std::filesystem;
namespace tk = kelm::testkit;
using namespace std::chrono_literals;
using kelm::Json;

// Computed here from the stored token instead of being taken from desk-core, so the tests compare
// the printed fingerprint with an independent one.
std::string fingerprint(const std::string& token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return "sha256:" + state::hex_lower(std::string_view(reinterpret_cast<const char*>(d), 8));
}

// A temporary HOME whose ~/.local/bin/kelm is the kelm of this build, a
// private VARLITH_HOME, and the fake account services in the environment of
// this process and of every child.
class Online : public ::testing::Test {
 protected:
  tk::AccountEnv env;
  fs::path home, kelm_home;

  void SetUp() override {
    kelm_home = env.home.path;
    // The user's home is a sibling of the private kelm home: for /tmp/x it is /tmp/x-user. It lies
    // outside the directory that env provides, so TearDown has to remove it.
    home = fs::path(env.home.path).parent_path() / (fs::path(env.home.path).filename().string() + "-user");
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(KELM_BIN, home / ".local" / "bin" / "kelm");
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a cleanup that fails cannot hide the
    // outcome of the test.
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Builds a child's command from a non-empty argv whose first element is the program. Both homes
  // point at the test's own directories, which keeps the children off the real account's files.
  Command command(std::vector<std::string> argv) const {
    Command c;
    c.program = argv[0];
    c.args.assign(argv.begin() + 1, argv.end());
    c.env = {{"VARLITH_HOME", kelm_home.string()}, {"HOME", home.string()}, {"SHELL", "/bin/sh"},
             {"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}, {"VARLITH_LOG", std::nullopt}};
    c.dir = home.string();
    return c;
  }
  // Runs a program to its end and returns its output. Input is written to a file that a shell
  // redirects from: for desk-core call X the command becomes /bin/sh -c SCRIPT desk-core call X,
  // where the script sees the program as $0 and the rest as its arguments. Through exec the
  // program replaces the shell, so the exit status is its own.
  Finished run(std::vector<std::string> argv, std::string input = "") const {
    Command c = command(std::move(argv));
    if (!input.empty()) {
      // The counter gives every input its own file within a test. It is not synchronised; the
      // tests that run children in parallel pass no input and so do not touch it.
      auto f = home / ("in-" + std::to_string(counter++));
      std::ofstream(f) << input;
      // The order of the two insertions matters: the program goes to the front first, then -c and
      // the script go before it, which makes the program $0.
      c.args.insert(c.args.begin(), c.program);
      c.args.insert(c.args.begin(), {"-c", "exec \"$0\" \"$@\" < \"$IN\""});
      c.program = "/bin/sh";
      c.env["IN"] = f.string();
    }
    auto r = run_blocking(run_command(std::move(c), 120s));
    EXPECT_TRUE(r && r->finished);
    // A run that could not finish has already failed the expectation above; the default value only
    // lets the test go on to its other checks.
    return r && r->finished ? *r->finished : Finished{};
  }
  Finished desk(std::vector<std::string> args, std::string input = "") const {
    args.insert(args.begin(), DESK_CORE);
    return run(std::move(args), std::move(input));
  }
  // Trailing newlines are dropped before the search, so "a\nb\n" gives "b" and not an empty line.
  // Text without any inner newline is returned whole.
  std::string last_line(const std::string& s) const {
    std::string t = s;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
  }
  // A missing file reads as JSON null, so a test can ask for the record without checking first.
  Json auth_file() const { return Json::parse(read_file(kelm_home / "auth.json").value_or("null")); }
  // A stale record of the fake's tokens with an extra key after the five.
  void stale_record(Json extra = nullptr) {
    // The fake writes the record itself; it is then read back and rewritten, so an extra key lands
    // after the known ones.
    env.fake.signIn(30);
    Json a = auth_file();
    if (!extra.is_null()) a["later"] = extra;
    std::ofstream(kelm_home / "auth.json") << a.dump(2);
  }
  mutable int counter = 0;
};

// The keys come in the document's order, not sorted, which lets the tests pin the order in which a
// record is written.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

TEST_F(Online, SignInThroughTwoPendingPollsStoresKelmsRecord) {
  // Three scripted answers, two pending and one ok, must lead to exactly three polls, as counted
  // below.
  env.fake.deviceScript = {"pending", "pending", "ok"};
  auto f = desk({"sign_in"});
  ASSERT_EQ(f.status.code, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("device: {\"user_code\":\"ABCD-EFGH\"")) << f.out;
  EXPECT_EQ(f.out.find("device-1"), std::string::npos) << "the device code is never shown";
  EXPECT_EQ(env.fake.devicePolls, 3);
  struct stat st {};
  ASSERT_EQ(::stat((kelm_home / "auth.json").c_str(), &st), 0);
  // Only the owner may read or write the file that holds the tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json a = auth_file();
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"accessToken", "refreshToken", "expiresAt", "subject", "email"}));
  EXPECT_EQ(a["subject"], "user-1");
  EXPECT_EQ(a["email"], "ann@example.com");
  // Standard output holds two lines by now, the device line and the shown record; only the last is
  // the record.
  auto shown = Json::parse(last_line(f.out));
  EXPECT_EQ(shown["accessToken"], fingerprint(a["accessToken"]));
  // The fingerprint check above does not exclude a raw token elsewhere in the output, so the whole
  // text is searched for both tokens.
  EXPECT_EQ(f.out.find(a["accessToken"].get<std::string>()), std::string::npos);
  EXPECT_EQ(f.out.find(a["refreshToken"].get<std::string>()), std::string::npos);
  // The file kelm reads the same way: kelm sees the account.
  auto k = run({KELM_BIN, "machines"});
  EXPECT_EQ(k.status.code, 0) << k.err;
}

// Each way the poll can be refused must end with exit status 1, its own text as the last error
// line and no record on disk. The script is replaced before each run, so the cases do not depend
// on one another.
TEST_F(Online, SignInRefusalsHaveTheirTexts) {
  struct Case {
    std::string step, text;
  } cases[] = {{"denied", "sign-in was refused"}, {"expired", "the code expired"}, {"bad", "invalid_request"}};
  for (auto& c : cases) {
    env.fake.deviceScript = {c.step};
    auto f = desk({"sign_in"});
    EXPECT_EQ(f.status.code, 1) << c.step;
    EXPECT_EQ(last_line(f.err), c.text) << c.step;
    EXPECT_FALSE(fs::exists(kelm_home / "auth.json"));
  }
}

TEST_F(Online, AStaleRecordIsRefreshedOnceAndKeepsItsUnknownKey) {
  stale_record(Json{{"x", 1}});
  // Copied before the run, because the refresh rewrites the file and the old value is needed for
  // the comparison.
  const std::string old_refresh = auth_file()["refreshToken"];
  auto f = desk({"fresh_access_token"});
  ASSERT_EQ(f.status.code, 0) << f.err;
  Json a = auth_file();
  EXPECT_EQ(f.out, "\"" + fingerprint(a["accessToken"]) + "\"\n");
  EXPECT_EQ(env.fake.refreshes, 1);
  EXPECT_NE(a["refreshToken"], old_refresh);
  // The rewritten record must keep its five keys in order and carry the unknown one behind them,
  // with its value unchanged.
  EXPECT_EQ(keys_of(a),
            (std::vector<std::string>{"accessToken", "refreshToken", "expiresAt", "subject", "email", "later"}));
  EXPECT_EQ(a["later"], Json({{"x", 1}}));
  // Fresh now: no second refresh.
  desk({"fresh_access_token"});
  EXPECT_EQ(env.fake.refreshes, 1);
}

// Six separate processes, four of desk-core and two of kelm, start on the same stale record. A
// count of one refresh shows that the two programs respect each other's lock and that the ones
// that waited use the token already stored.
TEST_F(Online, FourDesktopsAndTwoKelmsOnOneStaleTokenMakeOneRefresh) {
  stale_record();
  std::vector<std::future<Finished>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return desk({"fresh_access_token"}); }));
  for (int i = 0; i < 2; ++i) runs.push_back(std::async(std::launch::async, [&] { return run({KELM_BIN, "machines"}); }));
  for (auto& r : runs) {
    auto f = r.get();
    EXPECT_EQ(f.status.code, 0) << f.err;
    // The exit status alone is not enough: fresh_access_token prints null with status 0 when it
    // has no token.
    EXPECT_NE(f.out, "null\n");
  }
  EXPECT_EQ(env.fake.refreshes, 1);
}

TEST_F(Online, ARefreshWaitsForAHeldLockThenGoesThrough) {
  stale_record();
  // The lock is taken on a file of its own beside the record, through a descriptor of this
  // process, so the child meets it as a lock held by someone else.
  int fd = ::open((kelm_home / "auth.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto pending = std::async(std::launch::async, [&] { return desk({"fresh_access_token"}); });
  // Gives the child time to start and reach the lock. The count must still be zero after the wait
  // and one once the lock is released.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(env.fake.refreshes, 0) << "no refresh while another holds the lock";
  ::flock(fd, LOCK_UN);
  ::close(fd);
  auto f = pending.get();
  // The record is read only after the child has ended, so the fingerprint is that of the refreshed
  // token.
  EXPECT_EQ(f.out, "\"" + fingerprint(auth_file()["accessToken"]) + "\"\n") << f.err;
  EXPECT_EQ(env.fake.refreshes, 1);
  struct stat st {};
  ASSERT_EQ(::stat((kelm_home / "auth.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both refusals print null; what differs is the file. invalid_grant removes the record, while a
// temporary refusal keeps it so that a later refresh can still succeed.
TEST_F(Online, RefusedRefreshesRemoveTheRecordOnlyOnInvalidGrant) {
  struct Case {
    std::string refusal;
    bool removed;
  } cases[] = {{"invalid_grant", true}, {"temporarily_unavailable", false}};
  for (auto& c : cases) {
    // Made anew for each case, since the first one deletes the record.
    stale_record();
    env.fake.refreshRefusal = c.refusal;
    auto f = desk({"fresh_access_token"});
    EXPECT_EQ(f.out, "null\n") << c.refusal;
    EXPECT_EQ(fs::exists(kelm_home / "auth.json"), !c.removed) << c.refusal;
  }
}

TEST_F(Online, ARefreshWithoutANewRefreshTokenKeepsTheOld) {
  stale_record();
  const std::string old_refresh = auth_file()["refreshToken"];
  // The fake's answer then brings no new refresh token, and the stored one must survive the
  // rewrite of the record.
  env.fake.refreshKeepsRefreshToken = true;
  EXPECT_NE(desk({"fresh_access_token"}).out, "null\n");
  EXPECT_EQ(auth_file()["refreshToken"], old_refresh);
}

TEST_F(Online, SignOutRunsKelmLogoutAndLeavesNoRecord) {
  env.fake.signIn();
  // Read before signing out, because the file is gone afterwards. The single logout the service
  // receives must carry this very token.
  const std::string refresh = auth_file()["refreshToken"];
  auto f = desk({"sign_out"});
  EXPECT_EQ(f.status.code, 0) << f.err;
  EXPECT_FALSE(fs::exists(kelm_home / "auth.json"));
  ASSERT_EQ(env.fake.logouts.size(), 1u);
  EXPECT_EQ(env.fake.logouts[0], refresh);
}

// A machine's agent as the open location finds it: 302 with a set-cookie
// that holds no pair, then the login cookie.
struct Machine {
  tk::Served plain{[](kelm::httpd::ResponseWriter& w, kelm::httpd::Request&) {
    // Cut at the semicolon this leaves "HttpOnly", which has no equals sign, so the client has to
    // go on to the second cookie.
    w.header().add("set-cookie", "HttpOnly; Path=/");
    w.header().add("set-cookie", "kelm_login=COOKIEVALUE; Path=/; HttpOnly");
    w.header().set("location", "/");
    w.write_header(302);
  }};
  // Declared after the plain server because members are initialised in this order and the TLS
  // front needs the server's port.
  tk::TlsFront tls;
  explicit Machine(const tk::TestCA& ca) : tls(ca, plain.server->port()) {}
};

// Runs through the refusals of an open first and the successful one last. The slug "off" is not
// registered with the fake and must read as an offline machine. The others have a scripted status
// and, where it is 200, a location.
TEST_F(Online, ConnectTargetOpensAMachineAndShowsNoSecret) {
  Machine m(env.fake.ca());
  env.fake.signIn();
  env.fake.opens["box"] = {200, m.tls.url("/k/open?key=SECRETKEY#frag")};
  env.fake.opens["silent"] = {502, ""};
  env.fake.opens["plain"] = {200, "http://127.0.0.1:1/?key=SECRETKEY"};
  env.fake.opens["busy"] = {429, ""};
  // Passes the https check but nothing is expected to answer at that port, so this case reaches
  // the error text built from the address, where the key must not appear.
  env.fake.opens["gone"] = {200, "https://127.0.0.1:1/k?key=SECRETKEY"};
  struct Case {
    std::string slug, text;
  } refused[] = {{"off", "that machine is offline"},
                 {"silent", "that machine did not answer"},
                 {"plain", "the control plane gave a non-https address"},
                 {"busy", "control plane: HTTP 429"}};
  for (auto& c : refused) {
    auto f = desk({"connect_target", c.slug, "Box"});
    EXPECT_EQ(f.status.code, 1) << c.slug;
    EXPECT_EQ(last_line(f.err), c.text) << c.slug;
  }
  auto gone = desk({"connect_target", "gone", "Box"});
  EXPECT_EQ(gone.status.code, 1);
  EXPECT_EQ(gone.err.find("SECRETKEY"), std::string::npos) << gone.err;
  auto f = desk({"connect_target", "box", "Box"});
  ASSERT_EQ(f.status.code, 0) << f.err;
  auto t = Json::parse(f.out);
  // The location had a path, a query and a fragment; the target keeps only scheme, host and port
  // with the path "/".
  EXPECT_EQ(t["base"], "https://127.0.0.1:" + std::to_string(m.tls.port()) + "/");
  EXPECT_EQ(t["auth"], "cookie");
  EXPECT_EQ(t["cookie_name"], "kelm_login");
  // Both the key of the location and the value of the cookie are looked for, on standard output
  // and on standard error.
  for (auto* secret : {"SECRETKEY", "COOKIEVALUE"}) {
    EXPECT_EQ(f.out.find(secret), std::string::npos);
    EXPECT_EQ(f.err.find(secret), std::string::npos);
  }
  // Signed out: the control plane is not asked.
  fs::remove(kelm_home / "auth.json");
  EXPECT_EQ(last_line(desk({"connect_target", "box", "Box"}).err), "signed out; sign in again");
  // The local target needs no account: it fails only because no agent runs in the private home.
  EXPECT_EQ(last_line(desk({"connect_target", "local"}).err), "kelm is not running on this machine");
}

TEST_F(Online, ControlPlaneReachableTakesAnyAnswer) {
  EXPECT_EQ(desk({"control_plane_reachable"}).out, "true\n");  // the fake answers 401 here
  Command c = command({DESK_CORE, "control_plane_reachable"});
  // Overrides the control plane for this child alone. The refused connection is the one kind of
  // outcome that must print false.
  c.env["VARLITH_CONTROL"] = "https://127.0.0.1:1";
  auto r = run_blocking(run_command(std::move(c), 30s));
  ASSERT_TRUE(r && r->finished);
  EXPECT_EQ(r->finished->out, "false\n");
}

// The settings exchanges in this process: one authority per process, since
// the client's TLS context reads SSL_CERT_FILE once.
TEST_F(Online, InProcessSettingsExchangesSpeakTheWireForm) {
  env.fake.signIn();
  // The outer optional tells whether the job ran to its end, the inner result whether the exchange
  // succeeded; both have to hold before the value is read.
  auto pulled = run_blocking(pull_account_settings());
  ASSERT_TRUE(pulled && *pulled) << (pulled && !*pulled ? pulled->error().chain() : "");
  // Nothing has been pushed yet, so there is no time of update and the terminal settings are the
  // defaults.
  EXPECT_FALSE((*pulled)->updated_at);
  EXPECT_EQ((*pulled)->terminal, default_terminal_sync_settings());
  auto pushed = run_blocking(send_account_settings(default_terminal_sync_settings()));
  ASSERT_TRUE(pushed && *pushed);
  ASSERT_TRUE(env.fake.settings.contains("terminal"));
  // Pins the names and the order of the keys as the service receives them.
  EXPECT_EQ(keys_of(env.fake.settings["terminal"]),
            (std::vector<std::string>{"fontFamily", "fontSize", "lineHeight", "theme", "cursor", "cursorBlink",
                                      "scrollback", "copyOnSelect", "optionAsMeta", "themes"}));
  env.fake.settingsStatus = 500;
  auto refused = run_blocking(send_account_settings(default_terminal_sync_settings()));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().chain(), "control plane: HTTP 500");
  // Set back first, or the 500 would be reported before the malformed body is ever decoded.
  env.fake.settingsStatus = 200;
  env.fake.settingsRaw = "[1]";
  auto bad = run_blocking(pull_account_settings());
  ASSERT_TRUE(bad && !*bad);
  EXPECT_TRUE(bad->error().chain().starts_with("bad settings from the control plane: ")) << bad->error().chain();
  fs::remove(kelm_home / "auth.json");
  auto out = run_blocking(pull_account_settings());
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().chain(), "signed out; sign in again");
  // The same process reaches a machine and keeps its target.
  {
  Machine m(env.fake.ca());
  env.fake.signIn();
  env.fake.opens["box"] = {200, m.tls.url("/k/open?key=SECRETKEY")};
  auto cache = new_remote_target_cache();
  // The connector shares the cache held here, which is why the entry can be looked at directly
  // below.
  auto connector = target_connector(cache, state::RemoteTarget{"box", "Box"});
  auto first = run_blocking(connect_target(connector, false));
  ASSERT_TRUE(first && *first) << (first && !*first ? first->error().chain() : "");
  EXPECT_EQ(env.fake.openCalls, 1);
  // Without a record no token can be had, so the second connection can only succeed from the
  // cache.
  fs::remove(kelm_home / "auth.json");
  auto again = run_blocking(connect_target(connector, false));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(env.fake.openCalls, 1) << "a cache hit asks nothing";
  // A fresh open that fails leaves the entry.
  auto fresh = run_blocking(connect_target(connector, true));
  ASSERT_TRUE(fresh && !*fresh);
  EXPECT_EQ(fresh->error().text, "signed out; sign in again");
  ASSERT_TRUE(cache->find("box"));
  // Runs in this process, so it can reach the cache, which the factory has put on the process-wide
  // list.
  run_blocking(sign_out_job());
  EXPECT_FALSE(cache->find("box")) << "sign-out forgets other machines' cookies";
  }
}

// ---- the pure functions, as desk-core's `call` gives them

struct CallCase {
  std::string name, input, want;
};

std::string hex(std::string_view s) { return state::hex_lower(s); }
// The sixteen colours differ from one another, so a wrong index shows up as a wrong colour.
std::string theme_arg() {
  std::string ansi;
  const char* colors[] = {"#000000", "#ff0000", "#00ff00", "#ffff00", "#0000ff", "#ff00ff", "#00ffff", "#ffffff",
                          "#808080", "#ff8080", "#80ff80", "#ffff80", "#8080ff", "#ff80ff", "#80ffff", "#fefefe"};
  for (auto* c : colors) ansi += std::string(ansi.empty() ? "" : ",") + "\"" + c + "\"";
  return "{\"ansi\":[" + ansi + "],\"background\":\"#101010\",\"foreground\":\"#f0f0f0\",\"cursor\":\"#ff8800\"}";
}
// Each theme is complete, with all sixteen ansi colours, a background and a foreground, so that it
// is judged on its id and on the number of themes and not refused for a missing colour.
std::string theme_json(const std::string& id) {
  std::string t = "{\"id\":\"" + id + "\",\"name\":\"T\",\"appearance\":\"dark\"";
  for (int i = 0; i < 16; ++i) t += ",\"Ansi " + std::to_string(i) + " Color\":\"#101010\"";
  return t + ",\"Background Color\":\"#000000\",\"Foreground Color\":\"#ffffff\"}";
}

TEST_F(Online, CallGivesTheEdgeCasesOfTheAccountAndTexts) {
  const std::string claims = R"({"sub":"s-1","email":"e@x","name":"Ann","picture":"http://p/a.png"})";
  // Base64 in the URL alphabet without padding, as the parts of a JWT use it. Bits gather in v and
  // leave six at a time: 'h' is 104, so 104 >> 2 = 26 gives 'a', and the two bits left over,
  // shifted up by four, give 'A'. Older bits remain in v but the mask with 63 drops them.
  auto b64 = [](std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (unsigned char c : in) {
      v = (v << 8) | c;
      for (bits += 8; bits >= 6;) out.push_back(t[(v >> (bits -= 6)) & 63]);
    }
    if (bits) out.push_back(t[(v << (6 - bits)) & 63]);
    return out;
  };
  const std::string token = "h." + b64(claims) + ".sig";
  // Expected colours follow the 256-colour layout. 21 is 16 + 5, full blue in the cube; 196 is 16
  // + 5 * 36, full red; 232 to 255 are greys from 8 in steps of 10, so 255 is 8 + 23 * 10 = 238,
  // or ee. Past 255 come the theme's own: 257 is the background, 258 the cursor, 267 the
  // foreground. 260 and 268 are two thirds of red and of the foreground: 255 becomes 170, or aa,
  // and 240 becomes 160, or a0.
  const std::string theme = theme_arg();
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + theme_json("custom-t" + std::to_string(i));
  // The settings cases show that a bad field falls back to its default alone: a font size of 30
  // becomes 13 and a scrollback of 1500.5 becomes 2000, while a valid line height beside them
  // stays. A custom theme name is kept when the themes key is absent but not when it is null. The
  // updatedAt of 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it
  // is refused.
  CallCase cases[] = {
      {"token_claims", "[\"" + hex(claims) + "\"]", R"({"sub":"s-1","email":"e@x"})"},
      {"token_profile", R"([{"accessToken":")" + token + R"(","refreshToken":"r","expiresAt":1}])",
       R"({"name":"Ann","email":"e@x","picture":""})"},
      {"token_profile", R"([{"accessToken":"nodots","refreshToken":"r","expiresAt":1,"email":"rec@x"}])",
       R"({"name":"","email":"rec@x","picture":""})"},
      {"find_cookie_pair", R"([["HttpOnly; Path=/", " a=b ; Path=/", "c=d"]])", R"("a=b")"},
      {"find_cookie_pair", R"([["x=\u00e9", "none"]])", "null"},
      {"terminal_settings_from_json",
       R"([{"fontSize":30,"scrollback":1500.5,"cursor":" beam ","lineHeight":1.2,"fontFamily":"  Mono  "}])",
       R"({"fontFamily":"Mono","fontSize":13.0,"lineHeight":1.2,"theme":"varlith","cursor":"beam","cursorBlink":true,"scrollback":2000,"copyOnSelect":true,"optionAsMeta":false,"themes":[]})"},
      {"terminal_settings_from_json", R"([{"cursor":"Beam","theme":"custom-ocean","scrollback":2000.0}])",
       R"({"fontFamily":"MesloLGS NF","fontSize":13.0,"lineHeight":1.45,"theme":"custom-ocean","cursor":"block","cursorBlink":true,"scrollback":2000,"copyOnSelect":true,"optionAsMeta":false,"themes":[]})"},
      {"terminal_settings_from_json", R"([{"theme":"custom-ocean","themes":null}])",
       R"({"fontFamily":"MesloLGS NF","fontSize":13.0,"lineHeight":1.45,"theme":"varlith","cursor":"block","cursorBlink":true,"scrollback":2000,"copyOnSelect":true,"optionAsMeta":false,"themes":[]})"},
      {"decode_account_settings", R"([{"updatedAt":5,"terminal":{"fontSize":16}}])",
       R"({"updated_at":5,"terminal":{"fontFamily":"MesloLGS NF","fontSize":16.0,"lineHeight":1.45,"theme":"varlith","cursor":"block","cursorBlink":true,"scrollback":2000,"copyOnSelect":true,"optionAsMeta":false,"themes":[]},"has_themes":false})"},
      {"decode_account_settings", R"([{"updatedAt":1.5}])", "error: bad settings from the control plane"},
      {"decode_account_settings", R"(["text"])", "error: bad settings from the control plane"},
      {"decode_account_settings", R"([{"updatedAt":9223372036854775808}])", "error: bad settings from the control plane"},
      {"account_settings_body", R"([{}])",
       R"({"fontFamily":"MesloLGS NF","fontSize":13.0,"lineHeight":1.45,"theme":"varlith","cursor":"block","cursorBlink":true,"scrollback":2000,"copyOnSelect":true,"optionAsMeta":false,"themes":[]})"},
      {"plugin_status_text", R"([{"files":true,"codex":true,"claude":null}])",
       R"("Installed for Codex. Claude Code was not found on this computer, so it has not been given the plugin.")"},
      {"plugin_status_text", R"([{"files":true,"codex":true,"claude":true}])", R"("Installed for Claude Code and Codex.")"},
      {"plugin_status_text", R"([{"files":false,"codex":false,"claude":null}])", R"("Not installed.")"},
      {"plugin_status_text", R"([{"files":true,"codex":false,"claude":false}])",
       R"("Partly installed: missing the Codex skills and the Claude Code plugin.")"},
      {"plugin_status_text", R"([{"files":false,"codex":true,"claude":true}])",
       R"("Partly installed: missing the plugin files in ~/.varlith/plugins.")"},
      {"plugin_status_text", R"([{"files":false,"codex":false,"claude":true}])",
       R"("Partly installed: missing the plugin files in ~/.varlith/plugins and the Codex skills.")"},
      {"plugin_status_text", R"([{"files":true,"codex":true,"claude":false}])",
       R"("Partly installed: missing the Claude Code plugin.")"},
      {"terminal_color_rgb", "[" + theme + ",16]", R"("#000000")"},
      {"terminal_color_rgb", "[" + theme + ",21]", R"("#0000ff")"},
      {"terminal_color_rgb", "[" + theme + ",196]", R"("#ff0000")"},
      {"terminal_color_rgb", "[" + theme + ",231]", R"("#ffffff")"},
      {"terminal_color_rgb", "[" + theme + ",232]", R"("#080808")"},
      {"terminal_color_rgb", "[" + theme + ",255]", R"("#eeeeee")"},
      {"terminal_color_rgb", "[" + theme + ",1]", R"("#ff0000")"},
      {"terminal_color_rgb", "[" + theme + ",260]", R"("#aa0000")"},
      {"terminal_color_rgb", "[" + theme + ",257]", R"("#101010")"},
      {"terminal_color_rgb", "[" + theme + ",258]", R"("#ff8800")"},
      {"terminal_color_rgb", "[" + theme + ",267]", R"("#f0f0f0")"},
      {"terminal_color_rgb", "[" + theme + ",268]", R"("#a0a0a0")"},
      {"first_output_line", "[\"" + hex("\n  \n  error: no such run \nmore") + "\"]", R"("error: no such run")"},
      {"first_output_line", "[\"" + hex("\n \n\t\n") + "\"]", "null"},
      {"iterm_ansi_color", R"([{"Ansi 3 Color":"#102030","Ansi 03 Color":"#000000"},3])", R"("#102030")"},
      {"iterm_ansi_color", R"([{"Ansi 3 Color":"#102030"},4])", "null"},
  };
  for (auto& c : cases) {
    auto f = desk({"call", c.name}, c.input);
    if (c.want.starts_with("error: ")) {
      EXPECT_EQ(f.status.code, 1) << c.name << " " << c.input;
      // Seven is the length of "error: ". Only the beginning is compared, since the chain of
      // causes may add more after it.
      EXPECT_TRUE(f.err.starts_with(c.want.substr(7))) << c.name << " " << c.input << ": " << f.err;
    } else {
      EXPECT_EQ(f.out, c.want + "\n") << c.name << " " << c.input << ": " << f.err;
    }
  }
  // Seventeen themes keep sixteen; of two with one id the first stays.
  auto many = desk({"call", "terminal_settings_from_json"}, "[{\"themes\":[" + seventeen + "]}]");
  EXPECT_EQ(Json::parse(many.out)["themes"].size(), 16u) << many.err;
  // The second copy has its name changed from T to U under the same id. theme_json returns equal
  // text for equal ids, so a position found in one copy is valid in the other, and 3 is the length
  // of T with its quotes.
  auto twice = desk({"call", "terminal_settings_from_json"},
                    "[{\"themes\":[" + theme_json("custom-a") + "," +
                        theme_json("custom-a").replace(theme_json("custom-a").find("\"T\""), 3, "\"U\"") + "]}]");
  auto kept = Json::parse(twice.out)["themes"];
  ASSERT_EQ(kept.size(), 1u) << twice.out;
  EXPECT_EQ(kept[0]["name"], "T");
}

}  // namespace
