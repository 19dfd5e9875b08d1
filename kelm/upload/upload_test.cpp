/*
 * Exercises the upload service through a real HTTP server and, where a test must control a body's
 * declared length or pace, by calling the service directly. Each fixture owns a temporary home,
 * the service and the server, and replaces free space, the paste target and the prompt check with
 * members that a test changes between requests. Results are checked twice, in the answer and in
 * what is left on disk, because a refused upload must leave no file behind. Cases inside one test
 * share a fixture and often build on the files stored before them, so their order matters.
 */
#include "kelm/upload/upload.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "kelm/base/files.hpp"
#include "kelm/base/format.hpp"
#include "kelm/base/subprocess.hpp"
#include "kelm/testkit/served.hpp"
#include "kelm/testkit/testkit.hpp"

namespace kelm::upload {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The s suffix keeps the embedded NUL bytes; a plain literal turned into a string would end at the
// first one.
const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s + std::string(64, '\1');
const std::string kJPEG = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s + std::string(64, '\2');
const std::string kPDF = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n"s;
// The literal is split before "ftyp" because f is a hex digit and would otherwise be read as part
// of the \x18 escape.
const std::string kMP4 = "\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s + std::string(64, '\0');

// The callbacks in opts capture this, so a fixture has to stay where it was built: neither copied
// nor moved while the service lives.
struct Fixture {
  std::string home = testkit::tempDir("kelm-upload");
  std::string dir = home + "/uploads";
  std::vector<std::pair<std::string, std::string>> pasted;
  bool promptOpen = false;
  std::optional<Room> room;  // none: the file system cannot be read
  Options opts;
  std::shared_ptr<Service> svc;
  std::unique_ptr<testkit::Served> s;

  // The tweak runs after WithDefaults, so a null Paste or a cleared Settings reaches the service
  // as it is, and before MaxVideo is read for the server, so the body limit follows a changed
  // value.
  explicit Fixture(std::function<void(Options&)> tweak = {}) {
    opts.Dir = dir;
    opts.Settings = home + "/uploads.json";
    // Records the paste and reports success; tests look at the list once the answer has come back.
    opts.Paste = [this](Deadline, const std::string& pane, const std::string& text) -> Result<> {
      pasted.emplace_back(pane, text);
      return {};
    };
    opts.PromptOpen = [this](const std::string&) { return promptOpen; };
    // Reads room at every call, so a test can fill the disk, empty it or make the figure
    // unavailable between two requests.
    opts.Space = [this](const std::string&) -> Result<Room> {
      if (!room) return fail("statfs: no such file");
      return *room;
    };
    // Small limits, 1 MiB per file and 4 MiB per video, keep the bodies that probe the exact
    // boundary cheap to send.
    opts.Max = 1 << 20;
    opts.MaxVideo = 4 << 20;
    opts = WithDefaults(opts);
    if (tweak) tweak(opts);
    svc = std::make_shared<Service>(opts);
    httpd::ServerOptions so;
    int64_t maxVideo = opts.MaxVideo;
    // The server can't know yet whether a streamed body is a video, so it admits up to MaxVideo;
    // the lower per-file limit is left to the service, which sees the content.
    so.body_limit = [maxVideo](const httpd::Request& r) -> std::size_t {
      return Streams(r) ? std::size_t(maxVideo) : 1 << 20;
    };
    so.stream_body = Streams;
    s = std::make_unique<testkit::Served>(svc, so);
  }
  // The server goes first, so the home isn't deleted under a running one. The error_code overload
  // keeps a failed clean-up from throwing out of the destructor.
  ~Fixture() {
    s.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // The query brings its own "?". Without a type no content-type header is set here. If the
  // request itself fails, the test is marked failed and gets a default response instead of
  // dereferencing an error.
  http::Response post(const std::string& query, const std::string& body, const std::string& type = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!type.empty()) h.emplace_back("content-type", type);
    http::Request req{"POST", s->url("/api/upload" + query), h, body, std::chrono::seconds(30)};
    auto r = http::send(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : http::Response{};
  }
  // Lists bare file names at any depth, half-written files included, sorted because directory
  // order is unspecified. A missing folder sets ec and yields an empty list.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

Json body(const http::Response& r) { return Json::parse(r.body); }

TEST(Upload, RecognisesContentAndNamesFiles) {
  Fixture f;
  // The cases run in order against one folder: the three a.png uploads become a.png, a-2.png and
  // a-3.png only because the earlier ones are still there. In cut.txt the two-byte character sits
  // at offsets 511 and 512, so a 512-byte head ends in its middle and must still count as text.
  struct Case {
    std::string name, declared, bytes, want, type;
  } cases[] = {
      {"notes.txt", "", kPNG, "notes.png", "image/png"},
      {"photo.JPEG", "", kJPEG, "photo.jpeg", "image/jpeg"},
      {"main.py", "", "print('hi')\n", "main.py", "text/plain"},
      {"data.xyz", "application/json; charset=utf-8", "{\"a\": 1}\n", "data.json", "application/json"},
      {"data.xyz", "", "{\"a\": 1}\n", "data.txt", "text/plain"},
      {"My Photo (1).png", "", kPNG, "My-Photo-1.png", "image/png"},
      {"../../etc/passwd", "", "root:x:0:0\n", "passwd.txt", "text/plain"},
      {"clip.mp4", "", kMP4, "clip.mp4", "video/mp4"},
      {"cut.txt", "", std::string(511, 'a') + "\xC3\xA9 and more\n", "cut.txt", "text/plain"},  // a character cut at 512
      {"a.png", "", kPNG, "a.png", "image/png"},
      {"a.png", "", kPNG, "a-2.png", "image/png"},
      {"a.png", "", kPNG, "a-3.png", "image/png"},
      {std::string(200, 'x') + ".md", "", "# t\n", std::string(80, 'x') + ".md", "text/markdown"},
  };
  for (const auto& c : cases) {
    auto r = f.post("?name=" + query_escape(c.name), c.bytes, c.declared);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto j = body(r);
    EXPECT_EQ(j["name"], c.want) << c.name;
    EXPECT_EQ(j["type"], c.type) << c.name;
    EXPECT_EQ(j["size"], int64_t(c.bytes.size()));
    EXPECT_EQ(j["pasted"], false);
    std::string path = j["path"];
    // The layout is uploads folder, day folder, file, so two steps up from the file must give the
    // uploads folder, even for the name with "../../" in it.
    EXPECT_EQ(fs::path(path).parent_path().parent_path().string(), f.dir) << "never a path of the client's: " << path;
    EXPECT_EQ(*read_file(path), c.bytes);
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Only the owner may read or write a stored file, as its day folder's parent is also closed to
    // others below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Without a name, or with one of no usable characters: the time of day.
  for (std::string q : {"", "?name=%3F%3F%3F"}) {
    auto j = body(f.post(q, kPDF));
    // The optional number covers both uploads landing in the same second, when the second name
    // would clash with the first.
    EXPECT_TRUE(RE2::FullMatch(std::string(j["name"]), R"(upload-\d{6}(-\d+)?\.pdf)")) << j.dump();
  }
  struct stat st {};
  ::stat(f.dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Upload, RefusesWhatIsNotAcceptedAndCleansUp) {
  Fixture f;
  std::string zip = "PK\x03\x04\x14\0\0\0"s + std::string(100, 'z');
  std::string mp3 = "ID3\x03\0\0\0\0\0\0"s + std::string(100, '\x7F');
  // Shares the ftyp layout of kMP4 but names another brand, so recognising the box alone isn't
  // enough to accept a file.
  std::string avif = "\0\0\0\x1C" "ftypavif\0\0\0\0avifmif1"s + std::string(40, '\0');
  std::string mkv = "\x1A\x45\xDF\xA3\x01\0\0\0\0\0\0\x1F\x42\x86\x81\x01" "matroska"s + std::string(40, '\0');
  std::string moov = "\0\0\0\x20" "moov"s + std::string(60, '\0');
  for (const auto& bytes : {zip, mp3, avif, mkv}) EXPECT_EQ(f.post("?name=x.bin", bytes).status, 415);
  // The same bytes are refused as .mp4 and accepted as .mov: with no declared type, the name's
  // extension decides here.
  EXPECT_EQ(f.post("?name=old.mp4", moov).status, 415);
  EXPECT_EQ(body(f.post("?name=old.mov", moov))["type"], "video/quicktime");
  EXPECT_EQ(f.post("?name=e.txt", "").status, 400);

  // Exactly the limit is stored; one byte more is 413 and leaves nothing.
  std::string exact = kPNG + std::string(std::size_t(f.opts.Max) - kPNG.size(), 'p');
  EXPECT_EQ(f.post("?name=exact.png", exact).status, 200);
  // At 1 MiB plus one byte this is still far below the server's 4 MiB body limit, so the 413 comes
  // from the service's own per-file cap.
  auto r = f.post("?name=over.png", exact + "p");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(body(r)["max"], f.opts.Max);
  EXPECT_EQ(body(r)["maxVideo"], f.opts.MaxVideo);
  std::vector<std::string> want{"exact.png", "old.mov"};
  // Besides the over-size file, this shows that none of the 415 and 400 answers above left
  // anything on disk.
  EXPECT_EQ(f.stored(), want);
  // A video may be larger, up to its own limit (also the server's for the body).
  std::string video = kMP4 + std::string(std::size_t(f.opts.MaxVideo) - kMP4.size(), 'v');
  EXPECT_EQ(f.post("?name=v.mp4", video).status, 200);
  r = f.post("?name=v2.mp4", video + "v");
  EXPECT_EQ(r.status, 413);
  // The limit reported is the one that applied: the video cap here, the per-file cap for the PNG
  // above.
  EXPECT_EQ(body(r)["max"], f.opts.MaxVideo);
}

TEST(Upload, FreeSpaceFloor) {
  // The raised MaxVideo lets a 200 MiB video pass the size check and meet the floor instead. The
  // LL suffix matters, as 2048 << 20 doesn't fit a 32-bit int.
  Fixture f([](Options& o) {
    o.Floor = 2048LL << 20;
    o.MaxVideo = 300LL << 20;
  });
  f.room = Room{uint64_t(2150) << 20, uint64_t(1) << 40};  // about 2.1 GiB free
  // A 200 MiB video would go below the 2 GiB floor; the check needs the declared length only.
  httpd::Request dummy;
  // Delivers only the few bytes of its head and then 0 for the end, so a refusal for lack of space
  // has to come from the declared length.
  struct Declared final : httpd::BodyReader {
    std::string head = kMP4;
    Result<std::size_t> read(char* b, std::size_t n) override {
      n = std::min(n, head.size());
      std::copy_n(head.data(), n, b);
      head.erase(0, n);
      return n;
    }
  };
  Declared d1;
  Outcome o = f.svc->SaveSized("big.mp4", "", 200LL << 20, d1);
  // 2150 MiB free less 200 MiB declared leaves 1950 MiB, below the floor of 2048.
  EXPECT_EQ(o.status, 507);
  EXPECT_TRUE(o.diskFull);
  EXPECT_EQ(o.free, int64_t(2150) << 20);
  // Larger than the limit: 413 comes first, full disk or not.
  Declared d2;
  // 400 MiB breaks both rules, the 300 MiB cap and the floor; the cap must be the one reported.
  EXPECT_EQ(f.svc->SaveSized("big.mp4", "", 400LL << 20, d2).status, 413);
  // Through HTTP the answer carries free and floor.
  f.room = Room{(uint64_t(2048) << 20) + (500 << 10), uint64_t(1) << 40};
  auto r = f.post("?name=p.png", kPNG + std::string(2 << 20, 'x'));
  EXPECT_EQ(r.status, 413);  // over Max
  // 900 KiB is within the 1 MiB cap, but only 500 KiB lie above the floor.
  r = f.post("?name=p.png", kPNG + std::string(900 << 10, 'x'));
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(body(r)["floor"], f.opts.Floor);
  EXPECT_EQ(body(r)["free"], (int64_t(2048) << 20) + (500 << 10));
  // No figure at all: the upload goes ahead.
  f.room.reset();
  EXPECT_EQ(f.post("?name=p.png", kPNG).status, 200);
  // A single file shows that the uploads refused above stored nothing.
  EXPECT_TRUE(f.stored().size() == 1);
}

TEST(Upload, FloorAndCapHoldForUploadsSideBySide) {
  // The free figure set below stays fixed while a is written, so only a's claim can turn b away:
  // 900 KiB above the floor less 600 claimed leaves 300, too little for another 600.
  Fixture f([](Options& o) { o.Floor = 100 << 20; });
  // Room for one 600 KiB upload above the floor, not for two.
  f.room = Room{uint64_t(100 << 20) + (900 << 10), uint64_t(1) << 40};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // A body that stops after its head until released, so both uploads are in flight at once.
  struct Held final : httpd::BodyReader {
    std::mutex* mu = nullptr;
    std::condition_variable* cv = nullptr;
    bool* release = nullptr;
    std::string data;
    std::atomic<std::size_t> at{0};
    std::atomic<bool> held{false};  // asked for more than its head: its claim is made by then
    // Hands out the first 512 bytes freely, whatever sizes the caller asks for, and blocks on the
    // next read until release is set. Once the data is used up n becomes 0, which ends the body.
    Result<std::size_t> read(char* b, std::size_t n) override {
      if (at >= 512) {
        held = true;
        std::unique_lock lk(*mu);
        cv->wait(lk, [&] { return *release; });
      }
      // Below 512 the third bound stops a read from running past the head; after that it is the
      // whole size and no longer limits anything.
      n = std::min({n, data.size() - at, at < 512 ? 512 - at : data.size()});
      std::copy_n(data.data() + at, n, b);
      at += n;
      return n;
    }
  };
  std::string data = kPNG + std::string((600 << 10) - kPNG.size(), 'x');
  Held a, b;
  for (Held* h : {&a, &b}) h->mu = &mu, h->cv = &cv, h->release = &release, h->data = data;
  Outcome oa, ob;
  // Needs its own thread, since this call stays blocked in read until the release further down.
  std::thread ta([&] { oa = f.svc->SaveSized("a.png", "", int64_t(data.size()), a); });
  // The first upload's claim stands once it reads past its head.
  ASSERT_TRUE(testkit::eventually([&] { return a.held.load(); }));
  // Runs before release is set, so it returns only if b is refused without reading past its head.
  ob = f.svc->SaveSized("b.png", "", int64_t(data.size()), b);
  {
    std::lock_guard lk(mu);
    // Set under the mutex the reader waits with, so the change can't slip in between its check of
    // the flag and its sleep and lose the wake-up.
    release = true;
  }
  cv.notify_all();
  ta.join();
  EXPECT_EQ(oa.status, 200) << oa.error;
  EXPECT_EQ(ob.status, 507) << ob.error;
  EXPECT_EQ(f.stored(), std::vector<std::string>{"a.png"});

  // Many over-size uploads at once: each is capped on its own, and none stays.
  f.room.reset();
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  std::string over = kPNG + std::string(std::size_t(f.opts.Max), 'x');
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      if (f.post("?name=o.png", over).status == 413) ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(f.stored(), std::vector<std::string>{"a.png"});
}

TEST(Upload, PastesThePathIntoAPane) {
  Fixture f;
  // A paste without a pane is refused, and so is a malformed pane even when no paste is asked for.
  EXPECT_EQ(f.post("?paste=true", kPNG).status, 400);
  EXPECT_EQ(f.post("?pane=nope", kPNG).status, 400);
  f.promptOpen = true;
  // %253 is an escaped %3, the form of a pane id. An open prompt gives 409 before anything is
  // stored, as the empty folder on the next line shows.
  EXPECT_EQ(f.post("?paste=1&pane=%253", kPNG).status, 409);
  EXPECT_TRUE(f.stored().empty());
  f.promptOpen = false;
  auto j = body(f.post("?paste=1&pane=%253&name=s.png", kPNG));
  EXPECT_EQ(j["pasted"], true);
  ASSERT_EQ(f.pasted.size(), 1u);
  // The path is typed with a space after it, so that what follows in the pane stays apart from it.
  EXPECT_EQ(f.pasted[0], std::pair("%3"s, std::string(j["path"]) + " "));

  std::string path = j["path"];
  auto r = f.s->call("POST", "/api/upload/paste", Json{{"pane", "main:%4"}, {"path", path}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(f.pasted.back().second, path + " ");
  // Only a kept upload can be pasted; an existing file elsewhere is answered as not found.
  EXPECT_EQ(f.s->call("POST", "/api/upload/paste", Json{{"pane", "%4"}, {"path", "/etc/passwd"}}.dump()).status, 404);
  EXPECT_EQ(f.s->call("POST", "/api/upload/paste", "{").status, 400);
  EXPECT_EQ(f.s->call("GET", "/api/upload/paste").status, 405);

  // What counts as an upload of ours.
  std::string day = fs::path(path).parent_path().string();
  fs::create_symlink(path, day + "/link.png");
  ASSERT_TRUE(write_file_atomic(f.dir + "/loose.png", kPNG));
  fs::create_directories(f.dir + "/notaday");
  ASSERT_TRUE(write_file_atomic(f.dir + "/notaday/x.png", kPNG));
  EXPECT_TRUE(f.svc->Kept(path));
  // The first path leads to the very file accepted above, but is spelled with "..", so its written
  // form counts and not just where it ends up.
  for (std::string bad : std::vector<std::string>{day + "/../" + fs::path(day).filename().string() + "/" + fs::path(path).filename().string(),
                          f.dir + "/loose.png", f.dir + "/notaday/x.png", day + "/link.png", "relative.png"})
    EXPECT_FALSE(f.svc->Kept(bad)) << bad;

  // Null on purpose after the defaults: a service with no paste callback must say so instead of
  // calling it.
  Fixture none([](Options& o) { o.Paste = nullptr; });
  EXPECT_EQ(body(none.post("?paste=1&pane=%251", kPNG))["error"], "this multiplexer cannot paste");
}

TEST(Upload, BrowsesDownloadsAndRemoves) {
  Fixture f;
  f.room = Room{5ull << 30, 10ull << 30};
  auto r = f.s->call("GET", "/api/uploads");
  ASSERT_EQ(r.status, 200);
  auto j = body(r);
  EXPECT_TRUE(j["entries"].empty());
  EXPECT_EQ(j["dir"], "");
  EXPECT_EQ(j["usage"]["files"], 0);
  EXPECT_EQ(j["usage"]["diskFree"], 5ull << 30);  // of the nearest folder that exists

  // Created out of date order, so the listing has to sort them itself.
  for (const auto& d : {"2026-01-01", "2026-01-03", "2026-01-02"}) fs::create_directories(f.dir + "/" + d);
  ASSERT_TRUE(write_file_atomic(f.dir + "/2026-01-02/page.html", "<b>x</b>"));
  ASSERT_TRUE(write_file_atomic(f.dir + "/2026-01-02/a.zip", "PK"));
  ASSERT_TRUE(write_file_atomic(f.dir + "/2026-01-02/say \"h\u00e9\".py", "print(1)\n"));
  ASSERT_TRUE(write_file_atomic(f.dir + "/loose.txt", "x"));
  j = body(f.s->call("GET", "/api/uploads"));
  std::vector<std::string> names;
  for (auto& e : j["entries"]) names.push_back(e["name"]);
  // Day folders come first, newest first, then loose files. Index 1 is therefore 2026-01-02 with
  // its 3 items, and the loose file makes the total 4.
  EXPECT_EQ(names, (std::vector<std::string>{"2026-01-03", "2026-01-02", "2026-01-01", "loose.txt"}));
  EXPECT_EQ(j["entries"][1]["items"], 3);
  EXPECT_EQ(j["usage"]["files"], 4);

  // These are refused for how they are written, with 400; a well-formed path that is absent or
  // isn't a folder gives 404 below.
  for (std::string bad : {"../x", ".hidden", "a//b", "a\\b"}) {
    r = f.s->call("GET", "/api/uploads?dir=" + query_escape(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body(r)["error"], "bad path");
  }
  EXPECT_EQ(f.s->call("GET", "/api/uploads?dir=2026-09-09").status, 404);
  EXPECT_EQ(f.s->call("GET", "/api/uploads?dir=loose.txt").status, 404);

  auto get = [&](const std::string& q, std::vector<std::pair<std::string, std::string>> h = {}) {
    return f.s->call("GET", "/api/uploads/file?" + q, "", h);
  };
  r = get("path=2026-01-02/page.html&inline=1");
  // HTML is shown in place only as plain text and under a sandbox policy, so a stored page can't
  // run as a page of this server.
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("content-security-policy"), "sandbox");
  EXPECT_EQ(r.header("content-disposition").substr(0, 7), "inline;");
  r = get("path=2026-01-02/a.zip&inline=1");
  // Asking for inline doesn't help a type that can't be shown in place; it is still sent as an
  // attachment.
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-disposition").substr(0, 11), "attachment;");
  r = get("path=" + query_escape("2026-01-02/say \"h\u00e9\".py"));
  // The plain filename replaces each quote and the two-byte é by one underscore each, while
  // filename* carries the exact name percent-encoded as UTF-8.
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\"say _h__.py\"; filename*=UTF-8''say%20%22h%C3%A9%22.py");
  // Offset 3 of "<b>x</b>" is the x, and both ends of a range are inclusive, so one byte comes
  // back.
  r = get("path=2026-01-02/page.html", {{"range", "bytes=3-3"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "x");
  EXPECT_EQ(get("path=2026-01-02").status, 404);
  // The link is refused although its target lies inside the uploads folder.
  fs::create_symlink(f.dir + "/loose.txt", f.dir + "/2026-01-02/link.txt");
  EXPECT_EQ(get("path=2026-01-02/link.txt").status, 404);

  // Both spellings of the root are rejected, so one request can't remove the whole store.
  EXPECT_EQ(f.s->call("DELETE", "/api/uploads/file?path=/").status, 400);
  EXPECT_EQ(f.s->call("DELETE", "/api/uploads/file?path=").status, 400);
  r = f.s->call("DELETE", "/api/uploads/file?path=2026-01-02");
  EXPECT_EQ(body(r), Json::parse(R"({"ok":true})"));
  EXPECT_FALSE(fs::exists(f.dir + "/2026-01-02"));
  EXPECT_EQ(f.s->call("POST", "/api/uploads/file?path=x").status, 405);
}

TEST(Upload, ListsAtMost2000) {
  Fixture f;
  fs::create_directories(f.dir + "/2026-02-02");
  for (int i = 0; i < 2500; ++i) {
    std::string p = f.dir + "/2026-02-02/f" + std::to_string(i) + ".txt";
    FILE* fp = std::fopen(p.c_str(), "w");
    std::fclose(fp);
  }
  auto j = body(f.s->call("GET", "/api/uploads?dir=2026-02-02"));
  EXPECT_EQ(j["entries"].size(), 2000u);
  EXPECT_EQ(j["truncated"], true);
  // Counting stops one past the listing cap: 2001 stands for "more than 2000", not for the 2500
  // files present.
  EXPECT_EQ(body(f.s->call("GET", "/api/uploads"))["entries"][0]["items"], 2001);
}

TEST(Upload, RetentionSettingAndPruning) {
  Fixture f;
  auto now = Clock::now();
  // Names the local calendar date the given number of 24-hour steps before now, in the form of a
  // day folder.
  auto day = [&](int back) {
    std::time_t t = Clock::to_time_t(now - std::chrono::hours(24) * back);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  for (int b : {0, 1, 2, 9}) fs::create_directories(f.dir + "/" + day(b));
  // Starts with a very old date but is a file with an extension, so pruning must leave it alone.
  ASSERT_TRUE(write_file_atomic(f.dir + "/1999-01-01.txt", "not a day folder"));
  struct Case {
    std::string body;
    long status;
    std::string error;
  } cases[] = {{R"({"keepDays": 3651})", 400, "keepDays is 0 (keep everything) to 3650"},
               {R"({"keepDays": -1})", 400, "keepDays is 0 (keep everything) to 3650"},
               {R"({})", 400, "bad request"},
               {R"({"keepDays": "2"})", 400, "bad request"}};
  for (const auto& c : cases) {
    auto r = f.s->call("PUT", "/api/uploads/keep", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body(r)["error"], c.error) << c.body;
  }
  auto r = f.s->call("PUT", "/api/uploads/keep", R"({"keepDays": 0})");
  EXPECT_EQ(r.status, 200);
  // Zero keeps everything; the nine-day-old folder also shows that the rejected settings before it
  // pruned nothing.
  EXPECT_TRUE(fs::exists(f.dir + "/" + day(9)));
  // Saving the setting prunes before the answer is sent. Keeping 1 day leaves today and yesterday,
  // while the folders 2 and 9 days old go.
  r = f.s->call("PUT", "/api/uploads/keep", R"({"keepDays": 1})");
  EXPECT_EQ(body(r)["keepDays"], 1);
  EXPECT_TRUE(body(r).contains("usage"));
  EXPECT_TRUE(fs::exists(f.dir + "/" + day(0)));
  EXPECT_TRUE(fs::exists(f.dir + "/" + day(1)));
  EXPECT_FALSE(fs::exists(f.dir + "/" + day(2)));
  EXPECT_FALSE(fs::exists(f.dir + "/" + day(9)));
  EXPECT_TRUE(fs::exists(f.dir + "/1999-01-01.txt"));
  EXPECT_EQ(*read_file(f.opts.Settings), "{\"keepDays\":1}\n");
  EXPECT_EQ(body(f.s->call("GET", "/api/uploads/keep"))["keepDays"], 1);
  EXPECT_EQ(f.svc->Info()["days"], 1);

  for (std::string bad : {"{\"keepDays\": -4}", "{\"keepDays\": 9999}", "nope"}) {
    ASSERT_TRUE(write_file_atomic(f.opts.Settings, bad));
    // An out-of-range or unreadable setting falls back to 0, which keeps uploads rather than
    // deleting them.
    EXPECT_EQ(LoadKeep(f.opts.Settings), 0) << bad;
  }
  Fixture none([](Options& o) { o.Settings.clear(); });
  EXPECT_EQ(body(none.s->call("PUT", "/api/uploads/keep", R"({"keepDays": 1})"))["error"],
            "this kelm keeps no settings");
}

TEST(Upload, StreamsALargeBodyFromCurl) {
  Fixture f([](Options& o) { o.MaxVideo = 64 << 20; });
  std::string file = f.home + "/clip.mp4";
  std::string data = kMP4 + std::string((24 << 20) - kMP4.size(), 'v');
  ASSERT_TRUE(write_file_atomic(file, data));
  // The first pass sends a Content-Length, the second is chunked, so the service has to store a
  // body whose size it isn't told beforehand.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-H", "Transfer-Encoding: chunked"}}) {
    RunOptions o;
    // --data-binary sends the file unchanged, where plain --data would drop line breaks, and
    // --noproxy "*" keeps the request away from any proxy set in the environment.
    o.argv = {"curl", "-sS", "--noproxy", "*", "--data-binary", "@" + file};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.argv.push_back(f.s->url("/api/upload?name=clip.mp4"));
    auto r = run(o);
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    auto j = Json::parse(r->out);
    EXPECT_EQ(j["size"], int64_t(data.size())) << r->out;
    // Read back by the returned path, since the second pass stores the same name again beside the
    // first file.
    EXPECT_EQ(*read_file(j["path"]), data);
  }
}

TEST(Upload, AClientThatHangsUpMidwayLeavesNothing) {
  Fixture f;
  // A raw socket is used because the HTTP helper sends complete bodies; here the connection has to
  // end in the middle of one.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(f.s->server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Promises 900000 bytes, within the 1 MiB cap, and sends about a third of them, so the service
  // is left waiting for more.
  std::string req = "POST /api/upload?name=half.png HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n" + kPNG +
                    std::string(300000, 'x');
  // MSG_NOSIGNAL turns a connection already closed by the server into a failed send instead of a
  // signal that would end the test program.
  ASSERT_EQ(::send(sock, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  // The file is being written, then the client goes away.
  ASSERT_TRUE(testkit::eventually([&] { return f.stored().size() == 1; }));
  ::close(sock);
  // Polled because the server notices the hang-up in its own time. The earlier wait for one file
  // makes sure this emptiness comes from a clean-up, not from a write that hadn't begun.
  EXPECT_TRUE(testkit::eventually([&] { return f.stored().empty(); }));
}

}  // namespace
}  // namespace kelm::upload
