/*
 * Checks the text helpers, random ids, time formatting, JSON body decoding and media types, mostly
 * through tables of inputs and expected results. The text cases spell out UTF-8 as raw bytes, so
 * that byte counts and code point counts can be told apart. The JSON cases meet errors at two
 * stages: decode() gives no body for unusable text, while a field of the wrong type shows in ok()
 * once it has been read.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/mime.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace wl {
namespace {

TEST(Text, TrimAndCodePoints) {
  struct Case {
    std::string in, trimmed;
    std::size_t points;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"  a b  ", "a b", 3},
      {"\t\r\n x\n", "x", 1},
      {"\xC2\xA0\xE2\x80\x83name\xE3\x80\x80", "name", 4},  // no-break, em and ideographic spaces
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 3},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
      {"\xFF\xFE", "\xFF\xFE", 2},  // invalid bytes count one each
      {"\xE2\x82", "\xE2\x82", 2},  // a cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.trimmed);
    // Points are counted after trimming, so "  a b  " gives 3 and not 7.
    EXPECT_EQ(codePointCount(trim(c.in)), c.points);
  }
}

// Letter case of ASCII letters alone is ignored: every pair of bytes, in the part compared eight
// bytes at a time and in the rest, and words of letters in any case.
TEST(Text, IequalsFoldsAsciiLettersOnly) {
  const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  // The strings have eleven bytes: index 5 lies in the first eight, index 9 in the three left
  // over.
  for (std::size_t at : {std::size_t{5}, std::size_t{9}}) {
    for (int x = 0; x < 256; ++x) {
      for (int y = 0; y < 256; ++y) {
        std::string a = "Content-Typ", b = "cONTENT-tYP";
        a[at] = static_cast<char>(x);
        b[at] = static_cast<char>(y);
        // An assertion and not an expectation, so a broken comparison stops at the first bad pair
        // instead of reporting up to 131072 of them.
        ASSERT_EQ(iequals(a, b), fold(x) == fold(y)) << at << " " << x << " " << y;
      }
    }
  }
  EXPECT_TRUE(iequals("X-Forwarded-Proto", "x-forwarded-proto"));
  EXPECT_FALSE(iequals("X-Forwarded-Proto", "X-Forwarded-Prot"));
  // '^' is 94 and '~' is 126, exactly 32 apart like a letter and its other case. Comparing with
  // that bit masked out would wrongly call them equal.
  EXPECT_FALSE(iequals("a^b", "a~b"));
  EXPECT_TRUE(iequals("", ""));
}

TEST(Text, InvalidUTF8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string name, in, out;
  };
  // One U+FFFD for each maximal subpart of an ill-formed sequence (Unicode 15, section 3.9).
  const std::vector<Case> cases = {
      {"valid text stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation", "\x80" "a", r + "a"},
      {"lead bytes never valid", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"cut sequence at the end", "a\xF0\x9F\x98", "a" + r},
      {"cut sequence before ASCII", "\xE2\x82" "b", r + "b"},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // "\xF0\x9F\x98" is a valid beginning that was cut short, so its three bytes share one
  // replacement. In "\xED\xA0\x80" the second byte may not follow the first, so each of the three
  // bytes gets its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUTF8(c.in), c.out);
  }
}

TEST(Text, CutToBytesKeepsWholeCodePoints) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The ellipsis takes three bytes of the limit. "longer" at 5 keeps 5 - 3 = 2 letters; the row
  // with é at 6 has room for 3 bytes, which would split the two-byte letter, so only "ab" stays.
  // At a limit of 2 the ellipsis is still written whole, so the result can be longer than the
  // limit.
  const std::vector<Case> cases = {
      {"short", 5, "short"},
      {"longer", 5, "lo" + ellipsis},
      {"ab\xC3\xA9\xC3\xA9", 6, "ab\xC3\xA9\xC3\xA9"},              // fits exactly
      {"ab\xC3\xA9xyz", 6, "ab" + ellipsis},                      // the cut would fall inside é
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80" + ellipsis},
      {"abcdef", 2, ellipsis},                                     // no room: the ellipsis alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cutToBytes(c.in, c.max), c.out);
  }
}

TEST(Random, IdsAreHexOfTheRightLength) {
  auto a = randomID(8), b = randomID(8);
  ASSERT_TRUE(a && b);
  // Each random byte becomes two hex digits, so 8 bytes give 16 characters and 32 give 64.
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(randomID(32)->size(), 64u);
}

TEST(Time, Rfc3339) {
  EXPECT_EQ(rfc3339(0, 0), "1970-01-01T00:00:00Z");
  // Trailing zeros of the fraction are dropped, leaving .5 for half a second, while 123
  // nanoseconds keep their leading zeros. A fraction of zero has no point at all.
  EXPECT_EQ(rfc3339(1700000000, 500000000), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(rfc3339(1700000000, 123), "2023-11-14T22:13:20.000000123Z");
}

TEST(JsonBody, DecodingRules) {
  struct Case {
    std::string name, body;
    std::size_t limit;
    bool ok;
    std::string target;
  };
  // The body in the row over the limit is 14 bytes long, so the limit of 5 alone makes it fail;
  // the same text passes at 100.
  const std::vector<Case> cases = {
      {"plain", R"({"target":"x"})", 100, true, "x"},
      {"case-insensitive key", R"({"TARGET":"y"})", 100, true, "y"},
      {"exact key wins", R"({"Target":"a","target":"b"})", 100, true, "b"},
      {"unknown keys ignored", R"({"other":1,"target":"z"})", 100, true, "z"},
      {"first value only", R"({"target":"1"} garbage)", 100, true, "1"},
      {"null body", "null", 100, true, ""},
      {"null field", R"({"target":null})", 100, true, ""},
      {"over the limit", R"({"target":"x"})", 5, false, ""},
      {"array", "[]", 100, false, ""},
      {"string", "\"s\"", 100, false, ""},
      {"empty", "", 100, false, ""},
      {"broken", "{\"target\":", 100, false, ""},
      {"wrong type", R"({"target":1})", 100, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = JsonBody::decode(c.body, c.limit);
    bool ok = body.has_value();
    std::string target;
    if (body) {
      target = body->text("target");
      // Asked only after text(), because reading the field is what can reveal a wrong type.
      ok = body->ok();
    }
    EXPECT_EQ(ok, c.ok);
    if (c.ok) { EXPECT_EQ(target, c.target); }
  }
  auto nested = JsonBody::decode(R"({"auth":{"Enabled":true,"username":"u"},"ids":["a","b"]})", 1000);
  ASSERT_TRUE(nested);
  auto auth = nested->object("auth");
  // The body says "Enabled", so keys of nested objects are matched without regard to case too.
  EXPECT_TRUE(auth.boolean("enabled"));
  EXPECT_EQ(auth.text("username"), "u");
  EXPECT_EQ(nested->texts("ids"), (std::vector<std::string>{"a", "b"}));
  auto bad = JsonBody::decode(R"({"auth":{"enabled":"yes"}})", 1000);
  auto badAuth = bad->object("auth");
  // Called for its effect on ok(), not for its value: reading the string "yes" as a boolean is the
  // error checked next.
  badAuth.boolean("enabled");
  EXPECT_FALSE(badAuth.ok());
}

TEST(Mime, ByExtension) {
  EXPECT_EQ(mediaTypeFor("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mediaTypeFor("a/b/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mediaTypeFor("x.m3u8"), "application/vnd.apple.mpegurl");
  // A name without an extension and one with an unknown extension share the same general binary
  // type, so callers get a usable type in both cases.
  EXPECT_EQ(mediaTypeFor("noext"), "application/octet-stream");
  EXPECT_EQ(mediaTypeFor("x.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace wl
