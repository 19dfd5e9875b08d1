#include "kelm/chat/transcript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "kelm/chat/testgen.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::chat {
namespace {

namespace fs = std::filesystem;

class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testkit::tempDir("kelm-transcript");
    path = root + "/t.jsonl";
    write("");
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const std::string& body) { std::ofstream(path, std::ios::binary | std::ios::trunc) << body; }
  void append(const std::string& body) { std::ofstream(path, std::ios::binary | std::ios::app) << body; }
  std::vector<Line> read(Follower& f) {
    std::vector<Line> lines;
    auto r = f.Read(lines);
    EXPECT_TRUE(r) << r.error().message();
    return lines;
  }
  // readBack over the whole file, as (offset, line) pairs.
  std::vector<std::pair<int64_t, std::string>> back(int64_t end = -1, std::size_t stopAfter = SIZE_MAX) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (end < 0) end = static_cast<int64_t>(fs::file_size(path));
    std::vector<std::pair<int64_t, std::string>> out;
    auto r = readBack(fd, end, [&](int64_t off, std::string_view l) {
      out.emplace_back(off, std::string(l));
      return out.size() < stopAfter;
    });
    EXPECT_TRUE(r);
    ::close(fd);
    return out;
  }

  std::string root, path;
};

TEST_F(TranscriptTest, FollowerReturnsCompleteLinesOnly) {
  write("{\"a\":1}\n");
  auto f = NewFollower(path, 0);
  ASSERT_TRUE(f);
  auto lines = read(*f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Off, 0);
  EXPECT_EQ(f->Offset(), 8);

  append("{\"b\":2}");
  EXPECT_TRUE(read(*f).empty());
  EXPECT_EQ(f->Offset(), 8);
  append("\r\r\n   \n\n{\"c\":3}\n");
  lines = read(*f);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Off, 8);
  EXPECT_EQ(lines[0].Data, "{\"b\":2}");
  EXPECT_EQ(lines[1].Data, "{\"c\":3}");
  EXPECT_EQ(f->Offset(), static_cast<int64_t>(fs::file_size(path)));

  EXPECT_FALSE(NewFollower(root + "/missing.jsonl", 0));
}

TEST_F(TranscriptTest, LongLinesAreNeverReturned) {
  std::string big(3 << 20, 'x');
  write("first\n" + big + "\nafter\n");
  auto f = NewFollower(path, 0);
  auto lines = read(*f);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Data, "after");
  EXPECT_EQ(lines[1].Off, static_cast<int64_t>(6 + big.size() + 1));

  // The same line arriving in parts: skipped across reads up to its line feed.
  write("first\n");
  f = NewFollower(path, 6);
  append(big);
  EXPECT_TRUE(read(*f).empty());
  append("yyy\nnext\n");
  lines = read(*f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Data, "next");

  auto seen = back();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, "next");
  EXPECT_EQ(seen[1], (std::pair<int64_t, std::string>{0, "first"}));
}

TEST_F(TranscriptTest, VerifyAndReadNoticeRewrites) {
  std::string body;
  for (int i = 0; i < 10; ++i) body += "{\"line\":" + std::to_string(100 + i) + ",\"pad\":\"0123456789\"}\n";
  auto fresh = [&] {
    write(body);
    auto f = NewFollower(path, 0);
    read(*f);
    EXPECT_EQ(f->Verify(), 0);
    return std::move(*f);
  };
  auto replaced = [&](Follower& f) {
    EXPECT_EQ(f.Verify(), 2);
    std::vector<Line> lines;
    auto r = f.Read(lines);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errFileReplaced()));
    EXPECT_EQ(r.error().message(), "file replaced");
    EXPECT_TRUE(lines.empty());
  };

  Follower f = fresh();
  append("{\"more\":1}\n");
  EXPECT_EQ(f.Verify(), 1);
  EXPECT_EQ(f.Verify(), 1);
  EXPECT_EQ(read(f).size(), 1u);
  EXPECT_EQ(f.Verify(), 0);

  // Replaced by a new file of the same name (written beside it, renamed over).
  f = fresh();
  std::ofstream(root + "/new.jsonl") << body << "{\"more\":1}\n";
  fs::rename(root + "/new.jsonl", path);
  replaced(f);

  // Truncated below the offset.
  f = fresh();
  fs::resize_file(path, 20);
  replaced(f);

  // Rewritten in the 64 bytes before the offset, same size.
  f = fresh();
  std::string changed = body;
  changed[changed.size() - 30] = 'X';
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    ::close(fd);
  }
  replaced(f);

  // A change further back goes unnoticed: only the fingerprint is compared.
  f = fresh();
  changed = body;
  changed[5] = '9';
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    ::close(fd);
  }
  EXPECT_EQ(f.Verify(), 0);

  fs::remove(path);
  EXPECT_EQ(f.Verify(), 3);
  std::vector<Line> lines;
  EXPECT_FALSE(f.Read(lines));
}

TEST_F(TranscriptTest, LineEndAndReadBack) {
  std::string mid(100 << 10, 'm');  // crosses 64 KiB chunks
  write("one\r\n\n  \ntwo\n" + mid + "\nlast-incomplete");
  int fd = ::open(path.c_str(), O_RDONLY);
  auto size = static_cast<int64_t>(fs::file_size(path));
  int64_t complete = size - static_cast<int64_t>(std::string("last-incomplete").size());
  EXPECT_EQ(lineEnd(fd, size), complete);
  EXPECT_EQ(lineEnd(fd, complete), complete);
  EXPECT_EQ(lineEnd(fd, 3), 0);
  EXPECT_EQ(lineEnd(fd, 0), 0);
  ::close(fd);

  auto seen = back(complete);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, mid);
  EXPECT_EQ(seen[1], (std::pair<int64_t, std::string>{9, "two"}));
  EXPECT_EQ(seen[2], (std::pair<int64_t, std::string>{0, "one"}));
  EXPECT_EQ(back(complete, 1).size(), 1u);
  // From the end of the file the incomplete line counts as the first line.
  EXPECT_EQ(back()[0].second, "last-incomplete");

  // No line feed within 2 MiB: lineEnd gives up.
  write(std::string(3 << 20, 'z'));
  fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(lineEnd(fd, 3 << 20), 3 << 20);
  ::close(fd);
  EXPECT_TRUE(back().empty());
}

// A Claude Code transcript of turns from the generator.
std::string turns(int64_t from, int64_t count) {
  std::string out;
  for (int64_t i = from; i < from + count; ++i) out += testgen::claudeTurn(i, 20);
  return out;
}

TEST_F(TranscriptTest, TailStartsAtATurnAndPagesBack) {
  write(turns(0, 10));  // 40 messages
  auto t = readTail(path, "claude", -1, 0, 6);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->messages.size(), 6u);
  EXPECT_TRUE(t->more);
  EXPECT_EQ(t->messages.back().id, "x9");
  EXPECT_EQ(t->messages.front().id, "r8");
  // Decoded from the prompt of turn 8 on: turn ids and tool names are known.
  EXPECT_EQ(t->messages.front().turn, "u8");
  EXPECT_EQ(t->messages.front().blocks[0].name, "Bash");
  ASSERT_TRUE(t->turn);
  EXPECT_EQ(toJson(*t->turn).dump(), R"({"id":"u9","state":"completed","at":1767225604000,"durationMs":3000})");
  EXPECT_EQ(t->end, static_cast<int64_t>(fs::file_size(path)));
  ASSERT_TRUE(t->decoder);

  // The decoder goes on where the tail ended, knowing the turn and the calls.
  append(R"({"type":"user","uuid":"late","message":{"content":[{"type":"tool_result","tool_use_id":"t9"}]}})" "\n");
  auto f = NewFollower(path, t->end);
  auto lines = read(*f);
  ASSERT_EQ(lines.size(), 1u);
  auto next = t->decoder->decode(lines[0].Data, lines[0].Off);
  EXPECT_EQ(next.message->turn, "u9");
  EXPECT_EQ(next.message->blocks[0].name, "Bash");
  append(turns(10, 1));

  // Paging back by first reaches the start with no id twice.
  std::set<std::string> ids;
  int64_t before = 0;
  std::size_t total = 0;
  for (int page = 0; page < 20; ++page) {
    auto p = readTail(path, "claude", -1, before, 7);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->decoder == nullptr, before != 0);
    for (const auto& m : p->messages) EXPECT_TRUE(ids.insert(m.id).second) << m.id;
    total += p->messages.size();
    if (!p->more) break;
    before = p->first;
  }
  EXPECT_EQ(total, 45u);
}

TEST_F(TranscriptTest, TailBoundsAndRefusals) {
  write(turns(0, 60) + "{\"type\":\"user\",\"uuid\":\"half");  // 240 messages and an incomplete line
  auto one = readTail(path, "claude", -1, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->messages.size(), 1u);
  auto most = readTail(path, "claude", -1, 0, 500);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->messages.size(), 200u);
  EXPECT_TRUE(most->more);
  EXPECT_EQ(most->end, static_cast<int64_t>(turns(0, 60).size()));

  auto refused = [&](int64_t before, const Error& want) {
    auto r = readTail(path, before == -7 ? "gemini" : "claude", -1, before == -7 ? 0 : before, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(want)) << r.error().message();
  };
  refused(5, errNotRecordStart());
  refused(most->end + 1, errNotRecordStart());
  refused(-7, errUnsupportedAgent());
  EXPECT_EQ(errUnsupportedAgent().message(), "unsupported agent");
  EXPECT_FALSE(readTail(root + "/missing.jsonl", "claude", -1, 0, 10));

  write("");
  auto empty = readTail(path, "claude", -1, 0, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_FALSE(empty->more);
  EXPECT_EQ(empty->first, 0);
  EXPECT_FALSE(empty->turn);

  write(turns(0, 2));
  auto whole = readTail(path, "claude", -1, 0, 40);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->messages.size(), 8u);
  EXPECT_FALSE(whole->more);
}

TEST_F(TranscriptTest, TailStopsScanningBackAtTheExtraBound) {
  // One long turn: its prompt lies more than 4 MiB before the last messages.
  std::string body = testgen::claudeTurn(0, 20);
  std::string pad(1 << 20, 'p');
  for (int i = 0; i < 6; ++i)
    body += R"({"type":"assistant","uuid":"big)" + std::to_string(i) +
            R"(","message":{"content":[{"type":"text","text":")" + pad + R"("}],"stop_reason":"tool_use"}})" "\n";
  for (int i = 0; i < 3; ++i)
    body += R"({"type":"assistant","uuid":"s)" + std::to_string(i) +
            R"(","message":{"content":[{"type":"text","text":"small"}],"stop_reason":"tool_use"}})" "\n";
  write(body);
  auto t = readTail(path, "claude", -1, 0, 3);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->messages.size(), 3u);
  EXPECT_EQ(t->messages[0].id, "s0");
  EXPECT_TRUE(t->more);
  EXPECT_EQ(t->messages[0].turn, "");  // the prompt was beyond the bound
}

// Codex tasks, one of which takes a second prompt typed while it works
// (and one ended without a turn id): every page, however the pages fall,
// names each message's turn as one decoding from the start does.
TEST_F(TranscriptTest, CodexPagesNameTurnsAsTheWholeFileDoes) {
  auto line = [](const std::string& type, const std::string& payload) {
    return R"({"timestamp":"2026-01-01T00:00:00Z","type":")" + type + R"(","payload":)" + payload + "}\n";
  };
  auto say = [&](const std::string& role, const std::string& words) {
    return line("response_item", R"({"type":"message","role":")" + role + R"(","content":[{"type":")" +
                                     (role == "user" ? "input_text" : "output_text") + R"(","text":")" + words +
                                     R"("}]})");
  };
  std::string body;
  for (int task = 1; task <= 4; ++task) {
    std::string t = "T" + std::to_string(task);
    body += line("event_msg", R"({"type":"task_started","turn_id":")" + t + R"("})");
    body += line("turn_context", R"({"turn_id":")" + t + R"("})");
    body += say("user", "prompt " + t);
    for (int i = 0; i < 4; ++i) body += say("assistant", "step " + std::to_string(i));
    if (task == 2 || task == 3) {
      body += say("user", "and also this");
      body += line("event_msg", R"({"type":"user_message","message":"and also this"})");
      for (int i = 0; i < 5; ++i) body += say("assistant", "more " + std::to_string(i));
    }
    body += line("event_msg", task == 3 ? R"({"type":"task_complete"})"
                                        : R"({"type":"task_complete","turn_id":")" + t + R"("})");
  }
  write(body);
  std::map<std::string, std::string> turnOf;
  auto whole = newDecoder("codex");
  for (const auto& [off, data] : [&] {
         auto b = back();
         std::reverse(b.begin(), b.end());
         return b;
       }())
    if (auto got = whole->decode(data, off); got.message) turnOf[got.message->id] = got.message->turn;
  ASSERT_EQ(turnOf.size(), 32u);

  for (int64_t n = 1; n <= 12; ++n) {
    std::size_t seen = 0;
    int64_t before = 0;
    for (int page = 0; page < 40; ++page) {
      auto p = readTail(path, "codex", -1, before, n);
      ASSERT_TRUE(p) << p.error().message();
      for (const auto& m : p->messages) EXPECT_EQ(m.turn, turnOf[m.id]) << "n " << n << " page " << page << " " << m.id;
      seen += p->messages.size();
      if (!p->more) break;
      before = p->first;
    }
    EXPECT_EQ(seen, turnOf.size()) << n;
  }
}

}  // namespace
}  // namespace kelm::chat
