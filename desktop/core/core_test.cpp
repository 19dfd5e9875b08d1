// The pure parts of the agent client, over tables of cases.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/app/testkit/home.hpp"
#include "desktop/core/api.hpp"
#include "desktop/core/files.hpp"
#include "desktop/core/home.hpp"
#include "desktop/core/kelm.hpp"
#include "desktop/core/layouts.hpp"
#include "desktop/core/os.hpp"
#include "desktop/core/start.hpp"
#include "desktop/core/tmux.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/testkit.hpp"

namespace {
using namespace varlith::core;
namespace fs = std::filesystem;

// The parsed URL is dereferenced without a check, so a base given here must be one that parse_url
// accepts.
ApiTarget target(std::string base) { return ApiTarget{*parse_url(base), TokenAuth{"t"}}; }

TEST(Requests, PathsQueriesAndSegments) {
  EXPECT_EQ(join_api_path(target("http://127.0.0.1:7681"), "/api/x?a=1").text(), "http://127.0.0.1:7681/api/x?a=1");
  // The base gives only scheme and host: its path and query (/base?k=v) give way to those of the
  // request, and the slash that api/y lacks is put in.
  EXPECT_EQ(join_api_path(target("http://h/base?k=v"), "api/y").text(), "http://h/api/y?k=v");
  // The space is escaped, but %41 stays as written, neither decoded to A nor escaped again to
  // %2541. A bare ? at the end is kept.
  EXPECT_EQ(join_api_path(target("http://h"), "/a b/%41?").text(), "http://h/a%20b/%41?");
  // The & of a value becomes %26, so a session's name cannot start a second pair.
  EXPECT_EQ(form_encode({{"session", "a b&c"}, {"client", "c1"}}), "session=a+b%26c&client=c1");
  EXPECT_EQ(terminal_socket_url(target("http://127.0.0.1:7681"), "main", "c1").text(),
            "ws://127.0.0.1:7681/ws?session=main&client=c1");
  // https gives wss as http gives ws, and the base's trailing slash is not doubled in front of ws.
  EXPECT_EQ(terminal_socket_url(target("https://m.example/"), "a b", "c").text(), "wss://m.example/ws?session=a+b&client=c");
  // Unlike join_api_path above, this one escapes /, ? and % as well, so that a name with any of
  // them stays one segment of the path.
  EXPECT_EQ(encode_doc_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  // Escaping would not help with two dots, as URL parsers take %2E%2E for a parent step too; the
  // answer is an empty segment.
  EXPECT_EQ(encode_doc_path_segment(".."), "");
  EXPECT_EQ(encode_doc_path_segment("a\tb"), "ab");
  auto rq = build_api_request("GET", ApiTarget{*parse_url("http://h"), CookieAuth{"s=1"}}, "/x");
  ASSERT_EQ(rq.headers.size(), 1u);
  EXPECT_EQ(rq.headers[0].first, "cookie");
  EXPECT_EQ(rq.timeout, std::chrono::seconds(10));
}

// The bodies are compared as text, so another key order fails here even though the JSON would mean
// the same.
TEST(Requests, BodiesKeepTheirKeyOrder) {
  EXPECT_EQ(send_action_body("s", "a", "c", std::nullopt), R"({"session":"s","action":"a","client":"c"})");
  // The argument is a JSON value, so 3 goes out as a number and not as "3"; without one, as above,
  // the key is left out and not sent as null.
  EXPECT_EQ(send_action_body("s", "a", "c", *answers::parse_json_value("3")),
            R"({"session":"s","action":"a","client":"c","arg":3})");
  EXPECT_EQ(create_doc_body("t", "x", ""), R"({"title":"t","content":"x","source":"app"})");
  EXPECT_EQ(create_doc_body("t", "x", "f"), R"({"title":"t","content":"x","source":"app","folder":"f"})");
  // An update tells an empty folder from none: "" is sent as a value, nullopt leaves the key out.
  // In create_doc_body an empty folder leaves the key out.
  EXPECT_EQ(update_doc_body(std::string(""), std::nullopt), R"({"folder":""})");
  EXPECT_EQ(update_doc_body(std::nullopt, std::nullopt), "{}");
  EXPECT_EQ(clean_ptys_body({"ttys001"}, false), R"({"ttys":["ttys001"],"run":false})");
}

TEST(Answers, RefusalsReadTheAgentsWords) {
  // The agent's own "error" text is shown with the status in brackets. An empty body, one that is
  // not JSON and an empty "error" all fall back to the bare status.
  struct Case {
    std::uint16_t status;
    std::string body, text;
  } cases[] = {{409, R"({"error":"worker is taken"})", "worker is taken (409)"},
               {500, "", "HTTP 500"},
               {500, "oops", "HTTP 500"},
               {500, R"({"error":""})", "HTTP 500"},
               {400, R"({"error":"bad name","reason":"name"})", "bad name (400)"}};
  for (auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    auto e = check_api_status(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, c.text);
  }
  HttpResponse okay;
  okay.status = 201;
  EXPECT_FALSE(check_api_status(okay));
  // Entries that come in replace those under the same key and add the rest: a goes from 1 to 2 and
  // b is new. With nullopt the map stays as it is; the type is named in that call because it
  // cannot be deduced from nullopt.
  std::map<std::string, int> into{{"a", 1}};
  collect_history_entries(into, std::optional<std::map<std::string, int>>({{"a", 2}, {"b", 3}}));
  collect_history_entries<int>(into, std::nullopt);
  EXPECT_EQ(into, (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
}

TEST(Kelm, VersionsAndLocales) {
  EXPECT_TRUE(version_older("0.3.0", "0.4.0"));
  EXPECT_FALSE(version_older("0.4", "v0.4.0"));
  EXPECT_TRUE(version_older("0.4.0", "0.4.0-rc.2"));
  EXPECT_FALSE(version_older("1.x", "1.0"));
  // The charset counts in either case and with or without its hyphen.
  EXPECT_TRUE(locale_names_utf8("de_DE.Utf-8"));
  EXPECT_TRUE(locale_names_utf8("C.utf8"));
  EXPECT_FALSE(locale_names_utf8("en_US.ISO-8859-1"));
  // The steps below change variables of the whole process, so their order matters: each
  // expectation reads what the calls before it left behind.
  kelm::testkit::SavedEnv locale{"LC_ALL", "LC_CTYPE", "LANG"};
  ::setenv("LC_ALL", "C", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  // LC_ALL overrides LANG, so with LC_ALL=C the UTF-8 in LANG would have no effect. The command's
  // environment must therefore hold an entry for LC_ALL with no value; at() would throw if there
  // were no entry.
  auto c = kelm_command("/bin/kelm", std::string("/usr/bin"));
  EXPECT_FALSE(c.env.at("LC_ALL"));
  EXPECT_EQ(c.env.at("LANG"), "en_US.UTF-8");
  EXPECT_EQ(c.env.at("PATH"), "/usr/bin");
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_CTYPE", "C.UTF-8", 1);
  // An empty LC_ALL counts as unset, and LC_CTYPE is asked before LANG, which still holds
  // en_US.UTF-8 here.
  EXPECT_EQ(tmux_locale(), "C.UTF-8");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  ::unsetenv("LANG");
  EXPECT_EQ(tmux_locale(), "en_US.UTF-8");
  // The first line for the name decides: an empty value there gives nothing, and the later C.UTF-8
  // is not used.
  EXPECT_EQ(find_env_assignment("LANG=\nLANG=C.UTF-8\n", "LANG"), std::nullopt);
  // The whole name has to match, so XLANG is passed over.
  EXPECT_EQ(find_env_assignment("XLANG=x\r\nLANG=C.UTF-8\n", "LANG"), "C.UTF-8");
}

TEST(Text, InvalidUtf8IsReplacedPerMaximalSubpart) {
  // FF can start no character and gives one U+FFFD; E2 82 is a three-byte character cut short, and
  // the two bytes together give one. The literals are split because a following b or c would be
  // read as part of the hex escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  // ED A0 80 would be the surrogate U+D800, which UTF-8 forbids. As A0 may not follow ED, no two
  // of the bytes belong together and each gives its own U+FFFD.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  // C0 AF is an overlong form of the slash, which UTF-8 does not allow.
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));
  EXPECT_EQ(trim_unicode_space("\xC2\xA0 abc\n"), "abc");
}

TEST(Text, PathsCompareByComponentsWithoutResolving) {
  EXPECT_TRUE(same_path("/home/u/notes", "/home/u//notes/"));
  EXPECT_TRUE(same_path("/home/./u", "/home/u"));
  // The step up is not folded away: if /home/u is a symbolic link, its parent need not be /home.
  EXPECT_FALSE(same_path("/home/u/../u/notes", "/home/u/notes"));
  EXPECT_FALSE(same_path("/home/u", "home/u"));
  // A dot inside a path is dropped, as above, but a leading one counts as a component.
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_TRUE(same_path("./a/", "./a"));
}

TEST(Files, RegularFilesAreReadBoundedAndOthersRefusedWithoutBlocking) {
  desk_test::TempDir dir;
  const auto file = dir.path() / "a.txt", fifo = dir.path() / "pipe", missing = dir.path() / "none";
  std::ofstream(file) << "abcdef";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(file, 100).value_or("?"), "abcdef");
  // One byte past the limit tells the caller the file is longer.
  EXPECT_EQ(read_regular_file(file, 3).value_or("?"), "abcd");
  // A file of exactly the limit comes back whole with no extra byte, so a caller can tell by size:
  // 6 of 6 is complete, while 4 for a limit of 3 is not.
  EXPECT_EQ(read_regular_file(file, 6).value_or("?"), "abcdef");
  // Opening a pipe for reading waits for a writer, and /dev/zero has no end, so the refusal has to
  // come from the kind of file and not from reading it.
  for (const auto& p : {fifo, dir.path(), std::filesystem::path("/dev/zero")}) {
    auto r = read_regular_file(p, 10);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text, "not a regular file") << p;
  }
  EXPECT_EQ(read_regular_file(missing, 10).error().text, "no such file or directory");
}

TEST(Tmux, WindowLines) {
  auto s = parse_window_line("@1\tb25d,80x24\t80\t24\t2\t1\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "@1");
  EXPECT_EQ(s->width, 80);
  EXPECT_EQ(s->panes, 2u);
  EXPECT_TRUE(s->zoomed);
  // A number that does not fit spoils only its own field: 70000 becomes 0, not a wrapped 4464, and
  // the +24 beside it still reads as 24.
  EXPECT_EQ(parse_window_line("@1\tl\t70000\t+24\t-1\t0")->width, 0);
  EXPECT_EQ(parse_window_line("@1\tl\t70000\t+24\t-1\t0")->height, 24);
  // Five fields in place of six refuse the whole line, which the error quotes with its newline.
  EXPECT_EQ(parse_window_line("@1\tl\t1\t2\t3\n").error().text, "unexpected window line: @1\tl\t1\t2\t3\n");
  parse_client_line("", *s);
  EXPECT_EQ(s->client_width, 0);
  parse_client_line("120\n", *s);
  EXPECT_EQ(s->client_width, 120);
  EXPECT_EQ(s->client_height, 0);
  // No value turns into -u, which removes the session's own setting so that the inherited one
  // applies again; "off" is a value like any other.
  EXPECT_EQ(set_option_args("t", "o", std::nullopt), (std::vector<std::string>{"set-option", "-u", "-t", "t", "o"}));
  EXPECT_EQ(set_option_args("t", "o", "off"), (std::vector<std::string>{"set-option", "-t", "t", "o", "off"}));
}

// A name from outside (a session's, a window's) given to the desktop's own
// tmux calls runs nothing and stands as it is, as in kelm's calls.
TEST(Tmux, NamesAreNoFormatsToTheLocalTmux) {
  auto machine = kelm::look_path("tmux");
  ASSERT_TRUE(machine) << "tmux is needed for this test";
  std::string dir = kelm::testkit::tempDir("desk-tmux-names");
  std::string socket = dir + "/sock", marker = dir + "/ran";
  // Runs tmux on the test's own socket and without a configuration file. TMUX and TMUX_PANE get no
  // value, so that a test started inside tmux is not tied to that session. Every kind of failure
  // comes back as the word "failed".
  auto tmux = [&](std::vector<std::string> args) {
    kelm::RunOptions o;
    o.argv = {*machine, "-S", socket, "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}};
    o.timeout = std::chrono::seconds(10);
    auto r = kelm::run(o);
    return r && r->ok() ? r->out : std::string("failed");
  };
  // A failed ASSERT returns from the test at once, so the clean-up hangs on a destructor. The
  // server is ended before the folder that holds its socket is removed.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    tmux({"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }};
  // Named, not left to tmux's automatic name, which follows the command a
  // while after the window is made.
  ASSERT_NE(tmux({"new-session", "-d", "-s", "s", "-n", "first", "sleep", "3600"}), "failed");
  // Three things that tmux expands in a format: #() runs a shell command, #{} is replaced by a
  // value and ## becomes a single #. The marker file shows whether the command ran.
  const std::string hostile = "#(touch " + marker + ") #{pane_id} ##";
  LocalTmux local{*machine, socket};
  // The = asks for a session named exactly s; without it tmux also accepts the start of a name.
  auto made = run_blocking(run_tmux(local, {"new-window", "-d", "-t", "=s:", "-n", hostile, "sleep", "3600"}));
  ASSERT_TRUE(made && *made) << (made && !*made ? made->error().text : "");
  auto renamed = run_blocking(run_tmux(local, {"rename-session", "-t", "=s:", hostile}));
  ASSERT_TRUE(renamed && *renamed);
  // Both rows carry the new session name, as the rename came after both windows were made. The
  // name has to read back character for character, its ## still doubled.
  EXPECT_EQ(tmux({"list-windows", "-a", "-F", "#{session_name}|#{window_name}"}),
            hostile + "|first\n" + hostile + "|" + hostile + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Os, LogosAndNames) {
  auto os = [](const char* j) { return machine_os(*answers::parse_json_value(j)); };
  EXPECT_EQ(os_logo_key(os(R"({"family":"linux","id":"ubuntu","pretty":"Ubuntu 24.04"})")), "ubuntu");
  EXPECT_EQ(os_display_name(os(R"({"family":"linux","id":"ubuntu","pretty":"Ubuntu 24.04"})")), "Ubuntu 24.04");
  // An unknown id falls back on idLike, where an entry that is not text is passed over: 3 is
  // skipped and ubuntu is taken.
  EXPECT_EQ(os_display_name(os(R"({"family":"linux","id":"x","idLike":[3,"ubuntu","debian"]})")), "Ubuntu");
  EXPECT_EQ(os_logo_key(os(R"({"id":"opensuse-tumbleweed"})")), "opensuse");
  EXPECT_EQ(os_logo_key(os(R"({"id":"ARCHARM"})")), "arch");
  // The wsl flag goes before the id, which alone would give Ubuntu.
  EXPECT_EQ(os_display_name(os(R"({"id":"ubuntu","wsl":true})")), "Windows Subsystem for Linux");
  EXPECT_EQ(os_display_name(os(R"({"family":"macos"})")), "macOS");
  EXPECT_EQ(os_display_name(os(R"(["linux"])")), "Computer");
}

class TempHome : public ::testing::Test {
 protected:
  // The order of these members matters: dir is taken from tmp and the variable from dir. gtest
  // builds the fixture anew for each test, so none sees another's home.
  desk_test::TempDir tmp{"desk-core"};
  fs::path dir = tmp.path();
  desk_test::ScopedEnv varlith_home{"VARLITH_HOME", (dir / "home").string()};
};

TEST_F(TempHome, ClientIdIsKept) {
  std::string id = client_id();
  EXPECT_EQ(id.size(), 10u);
  EXPECT_EQ(id[0], 'd');
  EXPECT_EQ(*read_file(dir / "home/desktop/client-id"), id);
  EXPECT_EQ(client_id(), id);
  // The newline is trimmed for the answer only; the file keeps it, as the check after this one
  // shows.
  ASSERT_TRUE(write_file_atomic(dir / "home/desktop/client-id", "abc\n"));
  EXPECT_EQ(client_id(), "abc");
  EXPECT_EQ(*read_file(dir / "home/desktop/client-id"), "abc\n");
  // Upper case, a hyphen, 17 characters and an empty file are each refused. None of these starts
  // with d, so the d proves that a new id was made.
  for (const char* bad : {"ABC", "a-b", "abcdefghijklmnopq", ""}) {
    ASSERT_TRUE(write_file_atomic(dir / "home/desktop/client-id", bad));
    EXPECT_TRUE(client_id().starts_with("d")) << bad;
  }
}

TEST_F(TempHome, LayoutsSaveAndDecide) {
  Layouts m;
  ASSERT_TRUE(save_layouts(m, "s/@1", Saved{"l1", 80, 23, 2}));
  EXPECT_EQ(load_layouts().at("s/@1"), (Saved{"l1", 80, 23, 2}));
  // With s/@1 this makes 500 entries. Saving one more under a new key empties the map first, so
  // only the new entry is left.
  for (int i = 0; i < 499; ++i) m["k" + std::to_string(i)] = Saved{};
  ASSERT_TRUE(save_layouts(m, "new", Saved{"l", 1, 1, 1}));
  EXPECT_EQ(m.size(), 1u);
  LayoutReading now{"l2", 2, 80, 23, 80, 24, false};
  // Nothing was read before, and the saved layout has the same two panes as the window, so it is
  // restored, although its size of 1 by 1 differs.
  EXPECT_EQ(decide_window_layout(std::nullopt, now, Saved{"l1", 1, 1, 2}), LayoutDecision(RestoreLayout{"l1"}));
  // The size is still 80 by 23 but the layout went from l1 to l2, so the new layout is saved.
  EXPECT_EQ(decide_window_layout(PreviousReading{"l1", 80, 23}, now, std::nullopt),
            LayoutDecision(SaveLayout{Saved{"l2", 80, 23, 2}}));
  now.client_height = 26;
  EXPECT_EQ(decide_window_layout(std::nullopt, now, std::nullopt), LayoutDecision(NothingToDo{}));
  // The entry has no panes field. Such a file loads as an empty map and not as an error.
  ASSERT_TRUE(write_file_atomic(layouts_path(), R"({"a":{"layout":"l","width":1,"height":1}})"));
  EXPECT_TRUE(load_layouts().empty());
}

}  // namespace
