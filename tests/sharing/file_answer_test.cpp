// RFC 9110 answers for a file: preconditions, byte ranges, dates and the attachment name.
#include <gtest/gtest.h>

#include "sharing/file_answer.hpp"

namespace wl::sharing {
namespace {

// The double quotes are part of the entity tag, so a case can pass kTag on as a header value
// unchanged.
const std::string kTag = "\"aaaa\"";
constexpr std::int64_t kMod = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// A size of 1000 makes 999 the last valid byte position, and the expected offsets and
// Content-Range texts in the table follow from it.
const Entity kFile{1000, kTag, kMod};

// One request and the plan expected for it. The offset and length count only for 200 and 206;
// contentRange is compared for every status, so a case without that header must say "".
struct Case {
  const char* what;
  FileRequest req;
  int status;
  std::int64_t offset, length;
  const char* contentRange;
};

TEST(FileAnswer, PreconditionsAndRanges) {
  // One second before kMod, the smallest step an HTTP date can express, so the date cases sit
  // right on the boundary.
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* at = "Sun, 06 Nov 1994 08:49:37 GMT";
  // Request fields a case leaves out keep their defaults, and designated initialisers must follow
  // the order of declaration. Worked on 1000 bytes: "bytes=900-5000" is cut to end at 999, giving
  // 100 bytes, and "bytes=-10" starts at 1000 - 10 = 990. A range that is malformed or reversed
  // gives the whole file with 200, while a well-formed one that covers no byte gives 416.
  const Case cases[] = {
      {"plain GET", {}, 200, 0, 1000, ""},
      {"first 100 bytes", {.range = "bytes=0-99"}, 206, 0, 100, "bytes 0-99/1000"},
      {"unit in capitals", {.range = "BYTES=10-19"}, 206, 10, 10, "bytes 10-19/1000"},
      {"open end", {.range = "bytes=990-"}, 206, 990, 10, "bytes 990-999/1000"},
      {"end past the size is clamped", {.range = "bytes=900-5000"}, 206, 900, 100, "bytes 900-999/1000"},
      {"suffix", {.range = "bytes=-10"}, 206, 990, 10, "bytes 990-999/1000"},
      {"suffix longer than the file", {.range = "bytes=-5000"}, 206, 0, 1000, "bytes 0-999/1000"},
      {"start at the size", {.range = "bytes=1000-"}, 416, 0, 0, "bytes */1000"},
      {"empty suffix", {.range = "bytes=-0"}, 416, 0, 0, "bytes */1000"},
      {"reversed range is ignored", {.range = "bytes=20-10"}, 200, 0, 1000, ""},
      {"several ranges: whole file", {.range = "bytes=0-1,5-6"}, 200, 0, 1000, ""},
      {"other unit ignored", {.range = "items=0-1"}, 200, 0, 1000, ""},
      {"garbage ignored", {.range = "bytes=a-b"}, 200, 0, 1000, ""},
      {"HEAD ignores Range", {.head = true, .range = "bytes=0-99"}, 200, 0, 1000, ""},
      {"If-Match same tag", {.range = "bytes=0-99", .ifMatch = kTag}, 206, 0, 100, "bytes 0-99/1000"},
      {"If-Match another tag", {.range = "bytes=0-99", .ifMatch = "\"bbbb\""}, 412, 0, 0, ""},
      {"If-Match in a list", {.ifMatch = "\"x\", \"aaaa\""}, 200, 0, 1000, ""},
      {"If-Match weak never matches", {.ifMatch = "W/\"aaaa\""}, 412, 0, 0, ""},
      {"If-Match star", {.ifMatch = "*"}, 200, 0, 1000, ""},
      {"If-None-Match same", {.ifNoneMatch = kTag}, 304, 0, 0, ""},
      {"If-None-Match weak compare", {.ifNoneMatch = "W/\"aaaa\""}, 304, 0, 0, ""},
      {"If-None-Match other", {.ifNoneMatch = "\"b\""}, 200, 0, 1000, ""},
      {"If-None-Match beats If-Modified-Since", {.ifNoneMatch = "\"b\"", .ifModifiedSince = at}, 200, 0, 1000, ""},
      {"If-Modified-Since at the time", {.ifModifiedSince = at}, 304, 0, 0, ""},
      {"If-Modified-Since before", {.ifModifiedSince = before}, 200, 0, 1000, ""},
      {"If-Modified-Since unparsable", {.ifModifiedSince = "yesterday"}, 200, 0, 1000, ""},
      {"If-Unmodified-Since before", {.ifUnmodifiedSince = before}, 412, 0, 0, ""},
      {"If-Unmodified-Since at", {.ifUnmodifiedSince = at}, 200, 0, 1000, ""},
      {"If-Match passes, If-Unmodified-Since not looked at", {.ifMatch = kTag, .ifUnmodifiedSince = before}, 200, 0, 1000, ""},
      {"If-Range current tag", {.range = "bytes=0-9", .ifRange = kTag}, 206, 0, 10, "bytes 0-9/1000"},
      {"If-Range old tag: whole file", {.range = "bytes=0-9", .ifRange = "\"old\""}, 200, 0, 1000, ""},
      {"If-Range weak tag: whole file", {.range = "bytes=0-9", .ifRange = "W/\"aaaa\""}, 200, 0, 1000, ""},
      {"If-Range exact date", {.range = "bytes=0-9", .ifRange = at}, 206, 0, 10, "bytes 0-9/1000"},
      {"If-Range other date", {.range = "bytes=0-9", .ifRange = before}, 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    // The cases share the expectations below, so a failure can be told apart only by this name.
    SCOPED_TRACE(c.what);
    FilePlan p = planFileAnswer(kFile, c.req);
    EXPECT_EQ(p.status, c.status);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(p.offset, c.offset);
      EXPECT_EQ(p.length, c.length);
    }
    EXPECT_EQ(p.contentRange, c.contentRange);
  }
}

// With size 0 there is not even a byte 0, so the first-byte range and the last-byte suffix both
// end in 416, while a request without Range still succeeds with length 0.
TEST(FileAnswer, EmptyFileHasNoSatisfiableRange) {
  Entity empty{0, kTag, kMod};
  EXPECT_EQ(planFileAnswer(empty, {.range = "bytes=0-0"}).status, 416);
  EXPECT_EQ(planFileAnswer(empty, {.range = "bytes=-1"}).status, 416);
  FilePlan whole = planFileAnswer(empty, {});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, 0);
}

TEST(FileAnswer, HttpDates) {
  EXPECT_EQ(httpDate(kMod), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three forms of RFC 9110 section 5.6.7 name the same instant.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(parseHttpDate(form), kMod);
  }
  // In turn: nothing at all, a date without its time, a valid date with text after it, and an ISO
  // 8601 date. The third shows that the whole string has to match, not just its start.
  for (const char* bad : {"", "Sun, 06 Nov 1994", "Sun, 06 Nov 1994 08:49:37 GMT junk", "1994-11-06T08:49:37Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseHttpDate(bad));
  }
}

TEST(FileAnswer, ContentDisposition) {
  // Three ways of writing the name: bare when it is a plain token, quoted with backslash escapes
  // when it has spaces or quotes, and percent-encoded UTF-8 otherwise. The two bytes C3 A9 become
  // %C3%A9. A line feed takes the encoded form as %0A, since a raw one would break the header
  // line.
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "attachment; filename=report.pdf"},
      {"my report.pdf", "attachment; filename=\"my report.pdf\""},
      {"say \"hi\"\\.txt", "attachment; filename=\"say \\\"hi\\\"\\\\.txt\""},
      {"caf\xC3\xA9.txt", "attachment; filename*=utf-8''caf%C3%A9.txt"},
      {"\xE6\x97\xA5 a;b.txt", "attachment; filename*=utf-8''%E6%97%A5%20a%3Bb.txt"},
      {"line\nbreak", "attachment; filename*=utf-8''line%0Abreak"},
  };
  for (auto [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(contentDisposition(name), want);
  }
}

}  // namespace
}  // namespace wl::sharing
