// Bodies that stream in, and files that stream out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/http_client.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/httpd/content.hpp"
#include "kelm/httpd/lane.hpp"
#include "kelm/httpd/routes.hpp"
#include "kelm/httpd/server.hpp"

namespace {

using namespace kelm;
using namespace kelm::httpd;

// Runs a server on the loopback address for as long as the object lives. Port 0 lets the system
// pick a free port, so base can only be built after listen. The destructor shuts the server down,
// so whatever a handler captures by reference must be declared before this object.
struct StreamingTestRunning {
  Server server;
  std::string base;
  StreamingTestRunning(Handler h, ServerOptions o) : server(std::move(h), std::move(o)) {
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
    server.start();
    base = "http://127.0.0.1:" + std::to_string(server.port());
  }
  ~StreamingTestRunning() { server.shutdown(std::chrono::seconds(1)); }
};

// mkdtemp replaces the X's in place, which is why it gets the string's own buffer. Gives an empty
// string when the directory can't be made.
std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelm-stream-XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : "";
}

// curl sends the file as it reads it; chunked when the length is not told.
RunResult curl(std::vector<std::string> args) {
  RunOptions o;
  // The status follows the body on a line of its own, so one string comparison checks both: a body
  // "abc" answered with 200 reads "abc\n200". The "*" keeps a proxy set in the environment out of
  // loopback requests, and -sS silences progress but still prints errors, which fail the test
  // below.
  o.argv = {"curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(60);
  auto r = run(o);
  EXPECT_TRUE(r);
  if (r && !r->err.empty()) ADD_FAILURE() << "curl: " << r->err;
  return r ? *r : RunResult{};
}

// Sums what it is handed and says how large the biggest piece was; one that
// splices takes a body of known length from a pipe.
struct Summing final : BodySink {
  // Belongs to the test, not the sink: each request makes a new sink, and the maximum must last
  // over both uploads of a round.
  std::atomic<std::size_t>* biggest;
  bool pipes = false;
  std::size_t total = 0;
  uint64_t sum = 0;
  bool splices() const override { return pipes; }
  bool data(std::string_view b) override {
    *biggest = std::max(biggest->load(), b.size());
    // char may be signed, so a byte such as 0xF9 would count as -7 without the cast. The test
    // computes its expected sum the same way.
    for (char c : b) sum += static_cast<unsigned char>(c);
    total += b.size();
    return true;
  }
  // The request is answered here, not in the handler, which returns without writing once take_body
  // has accepted the sink.
  void end(ResponseWriter& w, const std::optional<Error>& broken) override {
    if (broken) return text(w, 413, broken->message());
    text(w, 200, std::to_string(total) + " " + std::to_string(sum));
  }
};

TEST(Streaming, BodyArrivesInPiecesWithinItsLimit) {
  for (bool pipes : {false, true}) {
    SCOPED_TRACE(pipes ? "through pipes" : "through buffers");
    std::atomic<std::size_t> biggestRead{0};
    Lane lane("sums", 1);
    ServerOptions o;
    // 8 MiB lies between the two files sent below: 6 MiB passes, 9 MiB does not.
    o.body_limit = [](const Request&) -> std::size_t { return 8 << 20; };
    o.stream_body = [](const Request& r) { return r.path == "/up"; };
    StreamingTestRunning s(
        [&](ResponseWriter& w, Request& r) {
          // Held by shared_ptr because the sink is still needed after the handler returns. A body
          // that was already read into the request, or another path, gets the 400 instead.
          auto sink = std::make_shared<Summing>();
          sink->biggest = &biggestRead;
          sink->pipes = pipes;
          if (r.path != "/up" || !r.body.empty() || !take_body(w, sink, &lane)) return text(w, 400, "not streamed");
        },
        o);
    std::string dir = tempDir();
    std::string file = dir + "/body";
    std::string data(6 << 20, '\0');
    uint64_t sum = 0;
    // Fills the data and sums it in one pass. 7 is odd, so the pattern runs through all 256 byte
    // values before it repeats: 0, 7, 14 and so on, with byte 37 wrapping from 259 to 3.
    for (std::size_t i = 0; i < data.size(); ++i) sum += static_cast<unsigned char>(data[i] = char(i * 7));
    ASSERT_TRUE(write_file_atomic(file, data));
    std::string want = std::to_string(data.size()) + " " + std::to_string(sum) + "\n200";
    EXPECT_EQ(curl({"--data-binary", "@" + file, s.base + "/up"}).out, want);
    // With this header curl does not declare a length, so the same file now takes the path for
    // bodies of unknown size.
    EXPECT_EQ(curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file, s.base + "/up"}).out, want);
    // The body is 6 MiB, so a server that gathered it whole before handing it on would fail here.
    EXPECT_LE(biggestRead.load(), 2u << 20);

    // Past the limit: a declared length is refused unread; a chunked body fails the read.
    std::string big(9 << 20, 'x');
    ASSERT_TRUE(write_file_atomic(file, big));
    EXPECT_EQ(curl({"--data-binary", "@" + file, s.base + "/up"}).out, "request body too large\n413");
    auto r = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file, s.base + "/up"});
    EXPECT_EQ(r.out, "request body too large\n413");
    // Other paths still get their body whole.
    auto other = http::send({"POST", s.base + "/other", {}, "abc"});
    // Only the transport must succeed: the 400 still arrives as an answer, and its text shows that
    // the handler declined to stream.
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "not streamed");
    std::filesystem::remove_all(dir);
  }
}

// Takes spliced pieces slowly, so the server fills several ahead of it, and
// folds them in order: a piece taken out of turn changes the digest. With a
// stop, it wants no more once that many bytes came.
struct SlowOrdered final : BodySink {
  // 0 means take everything.
  std::size_t stop = 0;
  std::size_t total = 0;
  uint64_t digest = 0;
  bool splices() const override { return true; }
  bool data(std::string_view b) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Unsigned arithmetic wraps, so a long body is no problem. The order matters: bytes 1, 2 give
    // 1 * 31 + 2 = 33, while 2, 1 give 63.
    for (char c : b) digest = digest * 31 + static_cast<unsigned char>(c);
    total += b.size();
    // The piece that reaches the stop is already counted, so total can end up above stop but not
    // below it.
    return stop == 0 || total < stop;
  }
  void end(ResponseWriter& w, const std::optional<Error>& broken) override {
    if (broken) return text(w, 400, broken->message());
    text(w, 200, std::to_string(total) + " " + std::to_string(digest));
  }
};

TEST(Streaming, SplicedPiecesQueuedAheadKeepTheirOrder) {
  std::string dir = tempDir();
  std::string file = dir + "/body";
  std::string data(12 << 20, '\0');
  uint64_t digest = 0;
  // i * 7 alone repeats every 256 bytes, so two swapped pieces of equal size could look the same.
  // The second term shifts the pattern by one every 4099 bytes, which makes pieces from different
  // places differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 4099);
  for (char c : data) digest = digest * 31 + static_cast<unsigned char>(c);
  ASSERT_TRUE(write_file_atomic(file, data));
  struct Case {
    std::size_t stop;
    // Empty when the output can't be known beforehand: how much has come by the time the sink
    // stops depends on the sizes of the pieces.
    std::string want;
  } cases[] = {
      {0, std::to_string(data.size()) + " " + std::to_string(digest) + "\n200"},
      // Refused part way: the pieces already queued are let go, the answer still comes.
      {3 << 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    Lane lane("ordered", 2);
    ServerOptions o;
    o.body_limit = [](const Request&) -> std::size_t { return 64 << 20; };
    o.stream_body = [](const Request& r) { return r.path == "/up"; };
    // Keeps the sink alive after its request, so its total can be read below. Declared before the
    // server because the handler writes to it.
    std::shared_ptr<SlowOrdered> last;
    StreamingTestRunning s(
        [&](ResponseWriter& w, Request&) {
          last = std::make_shared<SlowOrdered>();
          last->stop = c.stop;
          if (!take_body(w, last, &lane)) text(w, 400, "not streamed");
        },
        o);
    auto r = curl({"--data-binary", "@" + file, s.base + "/up"});
    if (!c.want.empty()) {
      EXPECT_EQ(r.out, c.want);
    } else {
      ASSERT_TRUE(last);
      EXPECT_GE(last->total, c.stop);
      // Less than the whole 12 MiB shows that the false from data really ended the delivery.
      EXPECT_LT(last->total, data.size());
      EXPECT_TRUE(r.out.ends_with("\n200")) << r.out;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Streaming, FilesGoOutWithRangesAndConditions) {
  std::string dir = tempDir();
  std::string path = dir + "/f.bin";
  std::string data;
  // The letters repeat every 26 bytes, so the expected content of a range follows from its
  // offsets.
  for (int i = 0; i < (3 << 20); ++i) data.push_back(char('a' + i % 26));
  ASSERT_TRUE(write_file_atomic(path, data));
  ServerOptions o;
  StreamingTestRunning s(
      [&](ResponseWriter& w, Request& r) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        // Set before ServeFile, which writes the answer: the test checks that a handler's own
        // headers go out with the file's.
        w.header().set("x-extra", "1");
        ServeFile(w, r, fd, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, "text/plain");
      },
      o);
  auto whole = http::send({"GET", s.base + "/f", {}, "", std::chrono::seconds(30), 8 << 20});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, data);
  EXPECT_EQ(whole->header("x-extra"), "1");
  EXPECT_EQ(whole->header("content-type"), "text/plain");
  // Both ends are inclusive: 26 to 51 is 26 bytes, and byte 26 is an "a" again, so exactly one
  // alphabet comes back.
  auto part = http::send({"GET", s.base + "/f", {{"range", "bytes=26-51"}}, ""});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(part->header("content-range"), "bytes 26-51/" + std::to_string(data.size()));
  // "-2" asks for the last two bytes. Two ranges make a multipart answer, in which the first
  // part's "ab" stands between the blank line after its headers and the line break before the next
  // boundary.
  auto multi = http::send({"GET", s.base + "/f", {{"range", "bytes=0-1,-2"}}, ""});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_NE(multi->header("content-type").find("multipart/byteranges"), std::string::npos);
  EXPECT_NE(multi->body.find("\r\n\r\nab\r\n"), std::string::npos);
  // Starts far past the end of a file of 3145728 bytes, so nothing can be given.
  auto none = http::send({"GET", s.base + "/f", {{"range", "bytes=99999999-"}}, ""});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 416);
  // Sends back the tag of the first answer; the file has not changed since, so no body is due.
  auto again = http::send({"GET", s.base + "/f", {{"if-none-match", whole->header("etag")}}, ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  // The length is that of the file although no body follows.
  auto head = http::send({"HEAD", s.base + "/f", {}, ""});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(data.size()));
  EXPECT_TRUE(head->body.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
