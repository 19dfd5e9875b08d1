// The composer against a real share of this build's kelm, through
// desk-workspace, with pane %0 running a program that keeps every byte it
// is given: what a send and a type-only put in the pane and when, the
// drafts file, the input method, pasted text and documents made safe, the
// documents picker's filter, and dropped files uploaded or refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/testkit/share.hpp"
#include "desktop/core/flows/project.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ComposeShare : public desk_test::DeskShare {
 protected:
  // Both are set in SetUp, after start_share. `typed` collects everything the pane receives over a
  // whole test, so later expectations include the earlier bytes.
  fs::path typed, drafts;

  void SetUp() override {
    start_share("bars");
    typed = dir / "typed";
    drafts = home / "desktop" / "compose-drafts.json";
  }
  void TearDown() override { stop_share(); }

  // Pane %0 keeps what it is given in `typed`; desk-workspace shows it live.
  void start_typing_pane() {
    std::ofstream(typed).flush();
    // Raw mode hands cat each byte as it comes and unchanged. In the terminal's usual mode a
    // carriage return would arrive as a line feed and input would wait for a line's end, hiding
    // the difference the tests check.
    ASSERT_TRUE(tmux_cmd({"respawn-pane", "-k", "-t", "%0", "sh", "-c",
                          "stty raw -echo; exec cat > '" + typed.string() + "'"})
                    .ok());
    start_desk();
    send("settle");
    // Typing starts only after the terminal is live.
    ASSERT_TRUE(desk_until([&] {
      auto lines = send("term 1");
      return !lines.empty() && lines[0].contains("term") && lines[0]["term"]["status"] == "Live";
    }, {"wait 50"})) << "the terminal never went live";
  }
  // Gives null when no line carries a composer; indexing that gives null again, so the caller's
  // expectation fails instead of throwing.
  json composer() {
    for (auto& l : send("compose"))
      if (l.contains("compose")) return l["compose"];
    return json();
  }
  // What the pane was given, once it holds `want` (or after a minute).
  std::string typed_until(const std::string& want) {
    desk_until([&] { return read_bytes(typed) == want; }, {"wait 50"});
    return read_bytes(typed);
  }
  // For checking that nothing more was typed: 300 ms of waiting lets late bytes reach the file. It
  // does not move the clock that `advance` drives, so a pending Enter stays pending.
  std::string typed_after_a_while() {
    send("wait 300");
    return read_bytes(typed);
  }
  json open_composer() {
    send("action workspace::Compose");
    send("settle");
    return composer();
  }
  // curl sends a POST when -d is given and a GET otherwise. Parsing without exceptions turns a bad
  // answer into a discarded value whose contains() is false, which the tests' assertions then
  // catch.
  json agent_call(const std::string& path, std::optional<json> body = std::nullopt) {
    auto rec = agent_json();
    std::vector<std::string> argv{"curl", "-s", "-H", "x-varlith-token: " + rec["token"].get<std::string>()};
    if (body) argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", body->dump()});
    argv.push_back("http://127.0.0.1:" + std::to_string(rec["port"].get<int>()) + path);
    return json::parse(run(argv).out, nullptr, false);
  }
};

TEST_F(ComposeShare, SendTypesTheDraftThenEnterAndClearsIt) {
  // The file must be in place before the desk starts, since the drafts store reads it only once.
  fs::create_directories(drafts.parent_path());
  std::ofstream(drafts) << R"({"local/bars/0":"a\r\nb\n\n"})";
  start_typing_pane();

  json c = open_composer();
  ASSERT_EQ(c["open"], true) << c.dump();
  EXPECT_EQ(c["draft_key"], "local/bars/0");
  EXPECT_EQ(c["text"], "a\r\nb\n\n");
  // The six characters are a, CR, LF, b, LF, LF. Line breaks at the end count as characters but
  // add no lines.
  EXPECT_EQ(c["counts"], "2 lines · 6 characters");
  send("key ctrl-enter");
  // The CR LF inside the draft becomes ESC CR, the two trailing feeds are dropped, and the
  // submitting Enter is not there yet.
  EXPECT_EQ(typed_until("a\x1b\rb"), "a\x1b\rb");
  // The Enter follows the text after 120: nothing may come at 119, and one more step brings it.
  send("advance 119");
  EXPECT_EQ(typed_after_a_while(), "a\x1b\rb");
  send("advance 1");
  EXPECT_EQ(typed_until("a\x1b\rb\r"), "a\x1b\rb\r");
  EXPECT_EQ(composer()["open"], false);
  // Sending removes the draft's key, and an empty store is written as {}.
  EXPECT_EQ(read_bytes(drafts), "{}");

  // Type only: no Enter, however long one waits.
  open_composer();
  send("type ls");
  send("click compose-type 1");
  EXPECT_EQ(typed_until("a\x1b\rb\rls"), "a\x1b\rb\rls");
  send("advance 500");
  EXPECT_EQ(typed_after_a_while(), "a\x1b\rb\rls");
}

TEST_F(ComposeShare, DraftsAreKeptOwnerOnlyAndBlankOrComposingSendsWait) {
  start_typing_pane();

  // A blank draft sends nothing, by the button or the key.
  ASSERT_EQ(open_composer()["open"], true);
  send("click compose-send 1");
  send("key ctrl-enter");
  send("advance 200");
  EXPECT_EQ(typed_after_a_while(), "");
  EXPECT_EQ(composer()["open"], true);
  send("key escape");
  // Closing a composer that stayed blank does not create the file.
  EXPECT_FALSE(fs::exists(drafts));

  open_composer();
  send("type hello");
  send("key escape");
  EXPECT_EQ(composer()["open"], false);
  EXPECT_EQ(read_bytes(drafts), "{\n  \"local/bars/0\": \"hello\"\n}");
  struct stat first {};
  ASSERT_EQ(::stat(drafts.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);

  // Unchanged: nothing written. Changed: a new file in its place.
  ASSERT_EQ(::stat(drafts.c_str(), &first), 0);
  EXPECT_EQ(open_composer()["text"], "hello");
  send("key escape");
  struct stat same {};
  ASSERT_EQ(::stat(drafts.c_str(), &same), 0);
  // A save puts a new file in the old one's place, which changes the inode. The same inode
  // therefore shows that closing with unchanged text wrote nothing.
  EXPECT_EQ(same.st_ino, first.st_ino);
  open_composer();
  send("type !");
  send("key escape");
  struct stat second {};
  ASSERT_EQ(::stat(drafts.c_str(), &second), 0);
  EXPECT_NE(second.st_ino, first.st_ino);
  EXPECT_EQ(read_bytes(drafts), "{\n  \"local/bars/0\": \"hello!\"\n}");

  // While the input method composes, the send waits for it, once.
  std::ofstream(drafts) << "{}";
  // Emptying the file does not reach the store the running desk already holds, so "hello!" is
  // still in the draft and has to be deleted with the keys.
  open_composer();
  send("key ctrl-a");
  send("key backspace");
  send("preedit か");
  // Two presses while text is being composed must lead to a single send; the checks below would
  // see "か" twice otherwise.
  send("key ctrl-enter");
  send("key ctrl-enter");
  EXPECT_EQ(typed_after_a_while(), "");
  // Lets the held send go ahead. The 120 before the Enter are counted from that point, hence the
  // second advance.
  send("advance 60");
  EXPECT_EQ(typed_until("か"), "か");
  send("advance 120");
  EXPECT_EQ(typed_until("か\r"), "か\r");
  EXPECT_EQ(typed_after_a_while(), "か\r");
}

// Notes from a changes view wait a moment for their composer; one opened on
// the same window meanwhile is replaced by it, and what was typed in it stays.
TEST_F(ComposeShare, AComposerOpenedWhileTheNotesWaitKeepsItsText) {
  start_typing_pane();
  // The call names the same host, session and window as the composer opened next, so both work on
  // the draft local/bars/0.
  send("call put_notes_in_draft local bars 0 notes");
  json mine = open_composer();
  ASSERT_EQ(mine["open"], true) << mine.dump();
  EXPECT_EQ(mine["draft_key"], "local/bars/0");
  send("type mine");
  std::string typed_text = composer()["text"];
  ASSERT_NE(typed_text.find("mine"), std::string::npos) << typed_text;
  // Goes past the notes' wait, so the composer that replaces this one opens now and must show the
  // text taken above.
  send("advance 100");
  send("settle");
  json c = composer();
  ASSERT_EQ(c["open"], true) << c.dump();
  EXPECT_EQ(c["draft_key"], "local/bars/0");
  EXPECT_EQ(c["text"], typed_text) << "the notes and what was typed after them";
  EXPECT_NE(typed_text.find("notes"), std::string::npos) << typed_text;
}

TEST_F(ComposeShare, PastedTextAndDocumentsLoseTheirControlsAndThePickerFilters) {
  start_typing_pane();
  fs::path clip = dir / "clip.txt";
  std::ofstream(clip, std::ios::binary) << "x\x1b[31my\tz";
  ASSERT_EQ(open_composer()["open"], true);
  send("clipboard-put text/plain " + clip.string());
  send("key ctrl-v");
  send("settle");
  // Only the ESC byte goes: the printable rest of the sequence, "[31m", and the tab stay.
  EXPECT_EQ(composer()["text"], "x[31my\tz");
  send("key ctrl-a");
  send("key backspace");

  json plan = agent_call("/api/docs", json{{"title", "The plan"}, {"content", "run \x1b[2J now"}, {"source", "app"}});
  json other = agent_call("/api/docs", json{{"title", "Notes"}, {"content", "other"}, {"source", "app"}});
  ASSERT_TRUE(plan.contains("id") && other.contains("id")) << plan.dump() << other.dump();

  send("click compose-doc 1");
  send("settle");
  json c = composer();
  ASSERT_TRUE(c["picker"].is_object()) << c.dump();
  EXPECT_EQ(c["picker"]["docs"].size(), 2u) << c.dump();
  // The keys go to the picker's filter, not the draft. "PLAN" finds "The plan", so the match
  // ignores case.
  send("type PLAN");
  c = composer();
  EXPECT_EQ(c["picker"]["filter"], "PLAN");
  EXPECT_EQ(c["picker"]["docs"], json::array({plan["id"]})) << c.dump();
  send("click compose-doc-" + plan["id"].get<std::string>() + " 1");
  send("settle");
  c = composer();
  // Picking a document closes the picker and inserts its content, again without the ESC.
  EXPECT_EQ(c["picker"], nullptr);
  EXPECT_EQ(c["text"], "run [2J now");
}

TEST_F(ComposeShare, DroppedFilesUploadOrFailWithTheirReason) {
  start_typing_pane();
  json version = agent_call("/api/version");
  ASSERT_TRUE(version.contains("upload")) << version.dump();
  // Asked of the agent, so the oversized file and its message follow whatever limit it reports.
  const std::uint64_t max = version["upload"]["max"].get<std::uint64_t>();

  // A 1×1 PNG.
  const unsigned char png_bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49,
      0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d,
      0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  const std::string png(reinterpret_cast<const char*>(png_bytes), sizeof png_bytes);
  fs::path picture = dir / "dot.png", folder = dir / "folder", big = dir / "big.txt", random = dir / "x.bin",
           fifo = dir / "pipe.txt";
  // The .txt name matters: its extension is an accepted one, so the refusal has to come from the
  // kind of file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(picture, std::ios::binary) << png;
  fs::create_directories(folder);
  std::ofstream(big).flush();
  // Extends the file to one byte past the limit without writing its content.
  fs::resize_file(big, max + 1);
  {
    // The fixed seed gives the same 4096 bytes on every run.
    std::mt19937 gen(7);
    std::string bytes(4096, '\0');
    for (auto& b : bytes) b = char(gen());
    std::ofstream(random, std::ios::binary) << bytes;
  }

  ASSERT_EQ(open_composer()["open"], true);
  send("settle");
  auto lines = send("windows");
  ASSERT_FALSE(lines.empty());
  auto bounds = lines[0]["windows"][0]["bounds"];
  const int x = bounds[2].get<int>() / 2, y = bounds[3].get<int>() / 2;
  // The order here is the order of the attachments checked below, a[0] to a[4]; ids count from 1.
  json paths = json::array({picture.string(), folder.string(), big.string(), random.string(), fifo.string()});
  send("drop " + std::to_string(x) + " " + std::to_string(y) + " " + paths.dump());
  send("settle");
  json c = composer();
  ASSERT_EQ(c["attachments"].size(), 5u) << c.dump();
  json a = c["attachments"];
  EXPECT_EQ(a[0]["id"], 1);
  EXPECT_EQ(a[0]["state"], "uploaded") << a.dump();
  const std::string stored = a[0].value("detail", "");
  // The share runs on this machine, so the path the agent answered with can be opened directly and
  // compared byte for byte.
  EXPECT_EQ(read_bytes(stored), png);
  EXPECT_NE(c["text"].get<std::string>().find(stored), std::string::npos) << c.dump();
  EXPECT_EQ(a[1]["state"], "failed");
  EXPECT_EQ(a[1]["detail"], "a folder, not a file");
  EXPECT_EQ(a[2]["state"], "failed");
  EXPECT_EQ(a[2]["detail"], "larger than " + varlith::core::flows::size_text(max) + ", the most the machine takes");
  EXPECT_EQ(a[3]["state"], "failed");
  EXPECT_EQ(a[3]["detail"], "not a type kelm keeps (PNG, JPEG, GIF, WebP, HEIC, PDF or text)");
  // A FIFO measures 0 bytes and would be read without end.
  EXPECT_EQ(a[4]["state"], "failed");
  EXPECT_EQ(a[4]["detail"], "not a regular file");

  // Removing the chip of attachment 1 drops it from the list and also takes its stored path out of
  // the draft.
  send("click compose-chip-x-1 1");
  c = composer();
  EXPECT_EQ(c["attachments"].size(), 4u);
  EXPECT_EQ(c["text"].get<std::string>().find(stored), std::string::npos) << c.dump();
}

}  // namespace
