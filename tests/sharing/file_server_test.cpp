// The file server of a share, started for real on loopback and asked over plain sockets, so that
// paths reach it exactly as written (no client tidies "..").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/random.hpp"
#include "core/sha256.hpp"
#include "http/server.hpp"
#include "sharing/file_answer.hpp"
#include "sharing/file_server.hpp"
#include "sharing/fixtures.hpp"
#include "support/sandbox.hpp"

namespace wl::sharing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An answer taken apart by parse(). Status 0 means that no complete header block arrived.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Expects the name in lower case, as parse() stores it. A missing header reads as "", so
  // comparing with "" also covers absence; has() tells a missing header from an empty one.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Returns a socket the caller must close, or -1 when the connection is refused.
// CloseEndsADownloadInProgress relies on the -1 to see that the listener has gone.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A receive that waits ten seconds fails, so a silent server ends the read loops and fails the
  // test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Splits raw bytes at the first blank line. The body is everything after it, without regard to
// Content-Length, which lets KeepAliveCarriesSeveralAnswers find a second answer behind the first.
Reply parse(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  // "HTTP/1.1 " takes nine characters, so in "HTTP/1.1 206 ..." the three digits start at index 9.
  // The size check above guarantees that they are there.
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  // The blank-line search matched at the line break that ends the last header, so that header has
  // its eol equal to end. Then pos becomes end + 2 and the loop stops; an answer without headers
  // skips it altogether.
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char above 127 may have.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// One request on its own connection, read to the end.
Reply ask(int port, const std::string& method, const std::string& path, const std::vector<std::string>& headers = {}) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  // "Connection: close" is what ends the read loop: the server hangs up after its answer and recv
  // returns 0. The path goes in unescaped and untouched, so callers can send dot segments and
  // percent escapes as they are.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Each entry is a full "Name: value" text without its line end.
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's close and a negative value an error or the timeout. Either way,
    // whatever has arrived is parsed.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(raw);
}

// Each test gets five files of its own on disk and a running server, so tests may edit files or
// close the server without touching one another.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = box_.write("notes.txt", "0123456789abcdefghij");
    // The extra 17 bytes keep the size off a multiple of 1 MiB, so the piecewise download ends
    // with a short piece.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // A fixed seed gives the same bytes on every run.
    std::mt19937 rng(7);
    for (auto& c : big) c = static_cast<char>(rng());
    big_ = box_.write("data.bin", big);
    bigDigest_ = sha256Hex(big);
    image_ = box_.write("pic.png", test::pngImage(1000, 100));
    named_ = box_.write("caf\xC3\xA9 menu.txt", "menu");
    broken_ = box_.write("broken.jpg", "not a picture at all");
    // The order here fixes the indexes the tests use: file(0) is the text, 1 the large file, 2 the
    // image, 3 the name with an accent and 4 the broken JPEG.
    auto draft = stageFiles({text_, big_, image_, named_, broken_}, false);
    // Two checks, because the call can fail and a successful result can still hold a null pointer.
    // Only the first case has an error message to print.
    ASSERT_TRUE(draft && *draft) << (draft ? "" : draft.error().message);
    share_.title = "Holiday";
    share_.files = (*draft)->files;
    share_.secret = *randomID(32);
    start();
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped early or when a test has already closed the server
    // and cleared it.
    if (server_) server_->close();
  }

  // Serves share_ as it stands now and refreshes port_. A test that changes share_ must close the
  // old server and call this again before it connects.
  void start() {
    auto s = FileServer::start(io_.context(), share_);
    ASSERT_TRUE(s) << s.error().message;
    server_ = *s;
    // Everything after the last colon is the port; searching from the end passes over earlier
    // colons, such as one after a scheme.
    port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
  }

  // The trailing slash belongs to the prefix: the same path without it is expected to give 404.
  std::string prefix() const { return "/s/" + share_.secret + "/"; }
  const SharedFile& file(std::size_t i) const { return share_.files[i]; }

  test::Sandbox box_;
  // Declared before server_, so it is destroyed after it, and the fixture lets go of the server
  // while the context it runs on still exists.
  http::IoRuntime io_{2};
  // The tests take ids, tags, sizes and times from here rather than from the catalog, so it must
  // describe what the running server was started with.
  FileShare share_;
  std::shared_ptr<FileServer> server_;
  int port_ = 0;
  // Paths inside the sandbox, except bigDigest_, which is the SHA-256 of the large file's content.
  std::string text_, big_, image_, named_, broken_, bigDigest_;
};

// Called for refusals as well as successes, since an error answer must carry the same headers. The
// values are compared as whole strings, so a change to any directive of the policy has to be
// repeated here.
void expectCommonHeaders(const Reply& r) {
  EXPECT_EQ(r.header("cache-control"), "private, no-store, no-transform");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
            "worker-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST_F(FileServerTest, RoutesAndRefusals) {
  const std::string p = prefix(), id = file(0).id;
  // An empty body stands for "not compared": such a case only requires that a 200 has some
  // content. POST to "/elsewhere" expects 404 while POST under the prefix expects 405, so the
  // prefix has to be judged before the method. The paths with dot segments must get 404 even where
  // tidying them up would lead to a valid route.
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  } cases[] = {
      {"GET", p, 200, "text/html; charset=utf-8", ""},
      {"GET", p + "app.js", 200, "text/javascript; charset=utf-8", ""},
      {"GET", p + "style.css", 200, "text/css; charset=utf-8", ""},
      {"GET", p + "?utm=1", 200, "text/html; charset=utf-8", ""},
      {"GET", "/s/" + share_.secret, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", p + "index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/s/" + std::string(64, '0') + "/catalog", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", p + "file/" + id + "/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", p + "file/" + std::string(32, 'f'), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", p + "file/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", p + "thumb/nope", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", p + "../../etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", p + "%2e%2e/%2e%2e/etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", p + "file/%2e%2e%2f" + id, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/s/%2e%2e/s/" + share_.secret + "/catalog", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/x/../s/" + share_.secret + "/catalog", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", p + "catalog", 405, "text/plain; charset=utf-8", "Read-only share\n"},
      {"PUT", p + "file/" + id, 405, "text/plain; charset=utf-8", "Read-only share\n"},
      {"DELETE", p, 405, "text/plain; charset=utf-8", "Read-only share\n"},
      {"POST", "/elsewhere", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = ask(port_, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    if (!c.body.empty()) { EXPECT_EQ(r.body, c.body); }
    // A 405 has to name the methods that are allowed.
    if (c.status == 405) { EXPECT_EQ(r.header("allow"), "GET, HEAD"); }
    if (c.status == 200) { EXPECT_FALSE(r.body.empty()); }
    expectCommonHeaders(r);
  }
  // The percent-decoded path counts: an escaped prefix is still the prefix.
  std::string escaped = "/s/" + share_.secret + "/%63atalog";
  // %63 is the letter c, so the path decodes to the catalog route.
  EXPECT_EQ(ask(port_, "GET", escaped).status, 200);
}

TEST_F(FileServerTest, Catalog) {
  Reply r = ask(port_, "GET", prefix() + "catalog");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // ordered_json keeps keys in the order they were added, so this comparison fixes the key order
  // and the final newline as well as the content.
  EXPECT_EQ(r.body, nlohmann::ordered_json(share_).dump() + "\n");
  json doc = json::parse(r.body);
  EXPECT_FALSE(doc.contains("video"));
  EXPECT_EQ(doc["title"], "Holiday");
  EXPECT_EQ(doc["files"].size(), 5u);
  // Neither the secret nor the sandbox directory may appear anywhere in the text, whatever key
  // might hold them.
  EXPECT_EQ(r.body.find(share_.secret), std::string::npos);
  EXPECT_EQ(r.body.find(box_.path()), std::string::npos) << "paths stay private";

  Reply head = ask(port_, "HEAD", prefix() + "catalog");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.body, "");
  expectCommonHeaders(head);
}

TEST_F(FileServerTest, DownloadsWithRangesAndConditions) {
  const SharedFile& f = file(0);
  std::string url = prefix() + "file/" + f.id;
  Reply whole = ask(port_, "GET", url);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=notes.txt");
  EXPECT_EQ(whole.header("etag"), f.etag);
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-length"), "20");
  // modNS counts nanoseconds and HTTP dates whole seconds, so the division drops the fraction. The
  // If-Modified-Since case below sends this same rounded value and must still get 304.
  EXPECT_EQ(whole.header("last-modified"), httpDate(f.modNS / 1'000'000'000));
  expectCommonHeaders(whole);

  // The file has 20 bytes, so "bytes=-5" starts at 20 - 5 = 15 and gives "fghij", and "bytes=20-"
  // starts just past the end and gives 416. A failed If-Match wins over a valid Range, and an
  // If-Range with an old tag turns the range into a full 200.
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {{"Range: bytes=0-9"}, 206, "0123456789", "bytes 0-9/20"},
      {{"Range: bytes=0-9", "If-Match: " + f.etag}, 206, "0123456789", "bytes 0-9/20"},
      {{"Range: bytes=0-9", "If-Match: \"another\""}, 412, "", ""},
      {{"Range: bytes=-5"}, 206, "fghij", "bytes 15-19/20"},
      {{"Range: bytes=20-"}, 416, "Requested range not satisfiable\n", "bytes */20"},
      {{"If-None-Match: " + f.etag}, 304, "", ""},
      {{"If-Modified-Since: " + httpDate(f.modNS / 1'000'000'000)}, 304, "", ""},
      {{"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}, 412, "", ""},
      {{"Range: bytes=10-", "If-Range: \"old\""}, 200, "0123456789abcdefghij", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers[0] + (c.headers.size() > 1 ? " + " + c.headers[1] : ""));
    Reply r = ask(port_, "GET", url, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    // The tag is expected on 304, 412 and 416 too, so a refused client learns the current one.
    EXPECT_EQ(r.header("etag"), f.etag);
    // has() is needed here, since header() could not tell a missing length from an empty one.
    if (c.status == 304) { EXPECT_FALSE(r.has("content-length")); }
  }

  Reply head = ask(port_, "HEAD", url, {"If-Match: " + f.etag});
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length that GET would send, though no body follows.
  EXPECT_EQ(head.header("content-length"), "20");
  EXPECT_EQ(head.header("etag"), f.etag);
  EXPECT_EQ(head.body, "");

  // Covers the encoded file name through the real server: the accented letter becomes %C3%A9 and
  // the space %20.
  Reply named = ask(port_, "HEAD", prefix() + "file/" + file(3).id);
  EXPECT_EQ(named.header("content-disposition"), "attachment; filename*=utf-8''caf%C3%A9%20menu.txt");
}

TEST_F(FileServerTest, LargeFileStreamsWholeAndInPieces) {
  const SharedFile& f = file(1);
  std::string url = prefix() + "file/" + f.id;
  Reply whole = ask(port_, "GET", url);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), static_cast<std::size_t>(f.size));
  // Comparing digests keeps three megabytes of binary out of a failure message.
  EXPECT_EQ(sha256Hex(whole.body), bigDigest_);

  // The pieces of a resumable download put together give the file.
  std::string joined;
  // One MiB, 1048576 bytes. The file has 3145745, so the loop asks for three full pieces and a
  // last one of 17 bytes.
  const std::int64_t piece = 1 << 20;
  for (std::int64_t at = 0; at < f.size; at += piece) {
    // Range ends are inclusive, hence both subtractions. The last piece starts at 3145728, and its
    // end is the smaller of 3145744 and 4194303.
    std::int64_t end = std::min(f.size - 1, at + piece - 1);
    // If-Match ties every piece to the same version of the file; had it changed midway, the answer
    // would be 412 instead of bytes that do not fit together.
    Reply r = ask(port_, "GET", url, {"Range: bytes=" + std::to_string(at) + "-" + std::to_string(end), "If-Match: " + f.etag});
    ASSERT_EQ(r.status, 206);
    ASSERT_EQ(r.header("content-range"), "bytes " + std::to_string(at) + "-" + std::to_string(end) + "/" + std::to_string(f.size));
    joined += r.body;
  }
  EXPECT_EQ(sha256Hex(joined), bigDigest_);
}

// Both requests leave in one send, so the server has to keep the second while it answers the
// first, and answer in order.
TEST_F(FileServerTest, KeepAliveCarriesSeveralAnswers) {
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  // Asking for two bytes makes the first body's length known, which is how the start of the second
  // answer is found.
  std::string one = "GET " + prefix() + "file/" + file(0).id + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n";
  // Only the last request asks for the close that ends the read loop.
  std::string two = "GET " + prefix() + "catalog HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string both = one + two;
  ::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Reply first = parse(raw);
  EXPECT_EQ(first.status, 206);
  // Fatal, because substr(2) below throws on a shorter string.
  ASSERT_GE(first.body.size(), 2u);
  EXPECT_EQ(first.body.substr(0, 2), "01");
  // The first parse took all that followed its headers as body, so after the two requested bytes
  // the second status line begins.
  Reply second = parse(first.body.substr(2));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("content-type"), "application/json");
}

TEST_F(FileServerTest, ChangedFilesAreRefused) {
  // Appending six characters changes the size from 20 to 26 and also the modification time.
  std::ofstream(text_, std::ios::app) << "edited";
  fs::remove(image_);
  std::ofstream(image_) << test::pngImage(1000, 100);  // same bytes, new inode
  // The text file's thumb route is expected to give 409 here, though Thumbnails expects 404 for it
  // while unchanged: the check for changes comes before the check of the file's kind.
  const std::pair<std::string, std::string> cases[] = {
      {"file/" + file(0).id, "File changed. Ask the sender to share it again\n"},
      {"thumb/" + file(0).id, "File changed. Ask the sender to share it again\n"},
      {"thumb/" + file(2).id, "File changed. Ask the sender to share it again\n"},
      {"file/" + file(2).id, "File changed. Ask the sender to share it again\n"},
  };
  for (const auto& [route, body] : cases) {
    SCOPED_TRACE(route);
    Reply r = ask(port_, "GET", prefix() + route);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, body);
    expectCommonHeaders(r);
  }
  // A file that is gone gets another message than one that was altered.
  fs::remove(named_);
  EXPECT_EQ(ask(port_, "GET", prefix() + "file/" + file(3).id).body, "File is no longer available\n");

  // The next start refuses the share, naming the first file that changed.
  server_->close();
  // Three of the files no longer match by now, yet the error names only notes.txt, the first in
  // the order of the share.
  auto again = FileServer::start(io_.context(), share_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "notes.txt: File changed. Ask the sender to share it again");
  // Cleared so that TearDown does not close the server a second time.
  server_ = nullptr;
}

TEST_F(FileServerTest, Thumbnails) {
  Reply r = ask(port_, "GET", prefix() + "thumb/" + file(2).id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/jpeg");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  auto size = test::jpegSize(r.body);
  // The width goes from 1000 to 480, a factor of 0.48, and the height follows in proportion: 100 *
  // 0.48 = 48.
  EXPECT_EQ(size, std::make_pair(480, 48));
  // Cached: the same bytes again, and HEAD gives the header alone.
  EXPECT_EQ(ask(port_, "GET", prefix() + "thumb/" + file(2).id).body, r.body);
  Reply head = ask(port_, "HEAD", prefix() + "thumb/" + file(2).id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Not an image kind, and an image that does not decode.
  EXPECT_EQ(ask(port_, "GET", prefix() + "thumb/" + file(0).id).status, 404);
  // Named .jpg but holding plain text, it passes as an image kind and fails only on decoding. The
  // client sees the same 404 as for an unknown route.
  Reply broken = ask(port_, "GET", prefix() + "thumb/" + file(4).id);
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(broken.body, "404 page not found\n");
}

TEST_F(FileServerTest, CloseEndsADownloadInProgress) {
  // Larger than any socket buffers, so that the answer cannot be complete when the server closes.
  std::string huge = box_.file("huge.bin");
  { std::ofstream(huge) << ""; }
  // 256 << 20 is 268435456 bytes. Growing the file by resizing fills it with zeros without writing
  // them out, and resize_file needs the file to exist, hence the empty one made first.
  fs::resize_file(huge, std::uintmax_t(256) << 20);
  // Must come after the resize, because the record has to match the file as it will be served; a
  // later change would be answered with 409.
  auto staged = inspectSharedFile(huge);
  ASSERT_TRUE(staged);
  share_.files = {*staged};
  // SetUp's server was started with the old list, so it is replaced, and the new port is read in
  // start().
  server_->close();
  start();

  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  std::string req = "GET " + prefix() + "file/" + staged->id + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(1 << 16);
  // Waiting for the first bytes makes sure that close() meets a download under way and not a
  // request still unread.
  ASSERT_GT(::recv(fd, buf.data(), buf.size(), 0), 0);  // the answer has begun
  server_->close();
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  EXPECT_LT(total, static_cast<std::size_t>(staged->size));
  // The listener's close runs on its own strand, shortly after close() returns.
  EXPECT_TRUE(wl::test::waitFor([&] {
    // A connection that still succeeds is closed at once and tried again, until one is refused or
    // waitFor gives up.
    int again = connectTo(port_);
    if (again >= 0) ::close(again);
    return again < 0;
  })) << "the listener is closed too";
}

}  // namespace
}  // namespace wl::sharing
