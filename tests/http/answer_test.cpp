/*
 * Feeds fixed byte strings to the parser of an origin's answer and checks what it accepts, how it
 * refuses and what is passed on. The head tests run through one helper that parses growing
 * prefixes, strips the head and writes it out, so these steps are compared as one result. A
 * further test edits a parsed head and checks the order of the output. The last two cover bodies:
 * whole answers go through readAnswer in pieces of several sizes, and a chunked body goes straight
 * to the decoder, cut in two at each position.
 */
#include <optional>

#include "http/proxy.hpp"

#include <gtest/gtest.h>

namespace wl::http {
namespace {

using bhttp::error;
using error_code = boost::system::error_code;

// What reading one head gave: the failure, or the head as the visitor gets it and its framing.
struct HeadReading {
  error_code ec;
  std::size_t used = 0;
  std::string head;
  bool bodyless = false, chunked = false, plainLength = false, keepAlive = false;
  std::optional<std::uint64_t> length;

  // Compares used and plainLength too, so two readings that give the same head but consumed
  // different numbers of bytes are not equal.
  bool operator==(const HeadReading&) const = default;
};

// Feeds the bytes as the relay does, growing by `step` bytes a read; every read before the last
// must ask for more or fail as the whole does.
HeadReading readHeadIn(std::string_view bytes, std::size_t step, bool headRequest, std::size_t limit) {
  ResponseHead head;
  ResponseHeadParser p(head, limit, headRequest);
  HeadReading r;
  // With 20 bytes and a step of 7, have becomes 7, 14 and 20; min keeps the last prefix inside the
  // bytes. Empty input still gets one call. step must be at least 1: with 0, have would never grow
  // and need_more would repeat without end.
  for (std::size_t have = std::min(step, bytes.size());; have = std::min(have + step, bytes.size())) {
    // The prefix starts at byte 0 on each turn, like a buffer that keeps what is not yet parsed.
    // So used is overwritten and not summed, and ends as a count from the start of the answer.
    r.used = p.putHead(bytes.substr(0, have), r.ec);
    // need_more is the one error that leads to a longer prefix. Another error ends the loop at the
    // prefix that first shows it, and input that stops inside the head comes back as need_more.
    if (p.headDone() || r.ec != error::need_more || have == bytes.size()) break;
  }
  // A refused or unfinished head returns with ec and used alone; the text, flags and length keep
  // their defaults.
  if (!p.headDone()) return r;
  // Stripping has to come before appending, or hop-by-hop fields would end up in the text. The
  // flags below come from the parser, so chunked stays true although Transfer-Encoding is gone
  // from head.
  ResponseHeadParser::stripHopByHop(head);
  ResponseHeadParser::appendHead(r.head, head);
  r.bodyless = p.bodyless();
  r.chunked = p.chunked();
  r.plainLength = p.plainLength();
  r.keepAlive = p.keepAlive();
  r.length = p.contentLength();
  return r;
}

TEST(AnswerHead, ReadsHeadsStrictlyWhereverTheReadsSplitThem) {
  struct Case {
    const char* name;
    // A std::string because one row holds a NUL. Its explicit size of 27 is 17 for the status
    // line, 8 for the field line and 2 for the empty line; a C string would end after "X: a".
    std::string bytes;
    error_code ec;
    std::string head;  // as passed on; empty when refused
    bool bodyless = false, chunked = false, keepAlive = true;
    std::optional<std::uint64_t> length;
    bool headRequest = false;
  };
  // 49 bytes in all. The first row appends "hello", which makes 54, and used must still come out
  // as 49.
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: o\r\n\r\n";
  // Values left out at the end of a row take the defaults of Case. In the folded row the three
  // parts of X join as "a b c", and the folded Connection line reads as close and X-Hop, so the
  // X-Hop field is dropped and keepAlive is false. 18446744073709551615 is the largest 64-bit
  // value and passes; one more is refused.
  const std::vector<Case> cases = {
      {"a plain head goes on byte for byte", plain + "hello", {}, plain, false, false, true, 5},
      {"hop-by-hop fields and those Connection names are left out",
       "HTTP/1.1 200 OK\r\nConnection: X-Hop, keep-alive\r\nA: 1\r\nX-Hop: 2\r\nKeep-Alive: t=5\r\n"
       "Transfer-Encoding: gzip, chunked\r\nUpgrade: h2\r\nB:  spaced  out\t\r\n\r\n",
       {}, "HTTP/1.1 200 OK\r\nA: 1\r\nB:  spaced  out\t\r\n\r\n", false, true, true},
      {"an HTTP/1.0 answer keeps its connection when it asks to",
       "HTTP/1.0 200 Fine\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", {},
       "HTTP/1.1 200 Fine\r\nContent-Length: 0\r\n\r\n", false, false, true, 0},
      {"an HTTP/1.0 answer closes otherwise", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", {},
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", false, false, false, 1},
      {"no reason phrase: the usual one", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", {},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false, true, 0},
      {"neither length nor coding: the body ends with the close", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n", {},
       "HTTP/1.1 200 OK\r\nX: y\r\n\r\n", false, false, false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n", {},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", false, false, false, 2},
      {"204, 304 and interim answers have no body, whatever their fields",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", {}, "HTTP/1.1 304 Not Modified\r\n\r\n",
       true, false, true},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", {},
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true, false, true, 0},
      {"103", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", {}, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
       true, false, true},
      {"an answer to HEAD has no body", plain, {}, plain, true, false, true, 5, true},
      {"repeated lengths that agree are one length", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\n",
       {}, "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\n", false, false, true, 3},
      {"the largest length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", {},
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", false, false, true, 18446744073709551615u},
      {"obs-text in a reason and a value", "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nX: \xff\r\nContent-Length: 0\r\n\r\n", {},
       "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nX: \xff\r\nContent-Length: 0\r\n\r\n", false, false, true, 0},
      {"folded lines are one line, each fold one space",
       "HTTP/1.1 200 OK\r\nX: a \r\n \t b\r\n\tc\r\nConnection: close,\r\n X-Hop\r\nX-Hop: 1\r\nContent-Length: 0\r\n\r\n", {},
       "HTTP/1.1 200 OK\r\nX: a b c\r\nContent-Length: 0\r\n\r\n", false, false, false, 0},
      // Hostile or broken heads.
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", error::bad_line_ending, ""},
      {"a fold right after the status line", "HTTP/1.1 200 OK\r\n X: a\r\n\r\n", error::bad_value, ""},
      {"whitespace before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", error::bad_field, ""},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", error::bad_field, ""},
      {"an empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", error::bad_field, ""},
      {"a CR inside a value", "HTTP/1.1 200 OK\r\nX: a\rContent-Length: 9\r\n\r\n", error::bad_value, ""},
      {"a NUL inside a value", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), error::bad_value, ""},
      {"a control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", error::bad_reason, ""},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       error::bad_content_length, ""},
      {"a list of lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\n", error::bad_content_length, ""},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", error::bad_content_length, ""},
      {"a length in hex", "HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\n", error::bad_content_length, ""},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", error::bad_content_length, ""},
      // Found by fuzzing: passed on as it came, ", 5" is a length that others do not read.
      {"an empty element in a length", "HTTP/1.1 200 OK\r\nContent-Length: , 5\r\n\r\n", error::bad_content_length, ""},
      {"a trailing comma in a length", "HTTP/1.1 101 Switching\r\nContent-Length: 0,\r\n\r\n", error::bad_content_length, ""},
      {"a length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       error::bad_content_length, ""},
      {"a coding beside a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       error::bad_transfer_encoding, ""},
      {"chunked before another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       error::bad_transfer_encoding, ""},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       error::bad_transfer_encoding, ""},
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", error::bad_version, ""},
      {"HTTP/2 in a status line", "HTTP/2.0 200 OK\r\n\r\n", error::bad_version, ""},
      {"a two-digit status", "HTTP/1.1 20 OK\r\n\r\n", error::bad_status, ""},
      {"a status below 100", "HTTP/1.1 099 Odd\r\n\r\n", error::bad_status, ""},
      {"no space after the status", "HTTP/1.1 200OK\r\n\r\n", error::bad_status, ""},
      {"the bytes end inside the head", "HTTP/1.1 200 OK\r\nContent-Len", error::need_more, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A step as long as the input gives a single call. The limit of 65536 is far above the longest
    // row, so header_limit cannot hide the expected error.
    HeadReading whole = readHeadIn(c.bytes, c.bytes.size(), c.headRequest, 1 << 16);
    EXPECT_EQ(whole.ec, c.ec) << whole.ec.message();
    EXPECT_EQ(whole.head, c.head);
    if (!c.ec) {
      EXPECT_EQ(whole.bodyless, c.bodyless);
      EXPECT_EQ(whole.chunked, c.chunked);
      EXPECT_EQ(whole.keepAlive, c.keepAlive);
      EXPECT_EQ(whole.length, c.length);
      EXPECT_EQ(whole.used, c.bytes.find("\r\n\r\n") + 4);
    }
    // Split at every byte: the same outcome.
    EXPECT_EQ(readHeadIn(c.bytes, 1, c.headRequest, 1 << 16), whole);
  }
}

TEST(AnswerHead, RefusesHeadsPastTheLimitAndOnlyThose) {
  // 124 bytes: 17 for the status line, 3 for "X: ", 100 for the value and 4 for the line ends. The
  // limit is inclusive, so 124 passes and 123 is refused.
  const std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a') + "\r\n\r\n";
  EXPECT_FALSE(readHeadIn(head, 1, false, head.size()).ec);
  EXPECT_EQ(readHeadIn(head, 1, false, head.size() - 1).ec, error::header_limit);
  // A head that never ends is refused once it passes the limit, not kept on reading.
  EXPECT_EQ(readHeadIn("HTTP/1.1 200 OK\r\n" + std::string(5000, 'a'), 7, false, 1000).ec, error::header_limit);
  // This head has 65558 bytes, far below the limit of 1048576 given with it, and is refused all
  // the same: the parser has a bound of its own that a larger limit does not lift.
  const std::string longName = "HTTP/1.1 200 OK\r\n" + std::string(65534, 'n') + ": v\r\n\r\n";
  EXPECT_EQ(readHeadIn(longName, longName.size(), false, 1 << 20).ec, error::header_limit);
}

TEST(AnswerHead, EditsGoOnTheHeadAsReceived) {
  ResponseHead head;
  ResponseHeadParser p(head, 1 << 16, false);
  const std::string bytes = "HTTP/1.1 200 OK\r\nA: 1\r\nCache-Control: public\r\nB: 2\r\nContent-Length: 0\r\n\r\n";
  boost::system::error_code ec;
  ASSERT_EQ(p.putHead(bytes, ec), bytes.size());
  EXPECT_EQ(head.value("cache-control"), "public");
  // The new value does not take the old one's place: the received field goes and Cache-Control
  // moves from second to behind Content-Length. Fields that are not edited keep their order.
  head.set("Cache-Control", "no-store");
  head.add("X-Added", "yes");
  std::string out;
  ResponseHeadParser::appendHead(out, head);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 0\r\nCache-Control: no-store\r\nX-Added: yes\r\n\r\n");
}

// readAnswer is how the fuzz target reaches the proxy's answer parser; these rows pin down that it
// reads as the relay does, so that what the fuzzer finds holds for the relay too.
TEST(ReadAnswer, ReadsAsTheRelayDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool headRequest;
    boost::system::error_code ec;
    int status;
    // Repeated lengths leave readAnswer as one field, while the head table above, which only
    // strips and appends, expects them as received.
    std::string head;
    // Bytes decoded before an error are kept: a chunk of size 2 that holds "abc" gives "ab" and
    // then bad_chunk.
    std::string body;
    bool complete;
  };
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the first row the 100 and 103 answers are skipped, chunks of 4 and 5 bytes join to
  // "wikipedia", and the trailer is dropped. The size 10000000000000000 is hexadecimal for 2 to
  // the power of 64, one more than 64 bits hold. complete is false exactly in the rows that expect
  // an error.
  const std::vector<Case> cases = {
      {"interim answers passed over, hop-by-hop fields gone, chunks decoded",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nTransfer-Encoding: chunked\r\nX-Kept: 2\r\n\r\n"
       "4;ext\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, {}, 200, "HTTP/1.1 200 OK\r\nX-Kept: 2\r\n\r\n", "wikipedia", true},
      {"a length ends the body", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nokEXTRA", false, {}, 201,
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n", "ok", true},
      {"repeated lengths go on as one",
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nA: 1\r\nContent-Length: 2\r\n\r\nok", false, {}, 200,
       "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 2\r\n\r\n", "ok", true},
      {"a length Connection named is put back",
       "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 2\r\n\r\nok", false, {}, 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok", true},
      {"an answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, {}, 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "", true},
      {"the bytes end inside a chunk", chunkedHead + "9\r\nwiki", false, error::need_more, 200,
       "HTTP/1.1 200 OK\r\n\r\n", "wiki", false},
      {"extensions with quoted strings, upper-case hex, an empty last chunk",
       chunkedHead + "A; name=\"x;y\"\r\n0123456789\r\n0\r\n\r\n", false, {}, 200, "HTTP/1.1 200 OK\r\n\r\n",
       "0123456789", true},
      {"a bad chunk size", chunkedHead + "zz\r\n", false, error::bad_chunk, 200, "HTTP/1.1 200 OK\r\n\r\n", "", false},
      {"a size past 64 bits", chunkedHead + "10000000000000000\r\n", false, error::bad_chunk, 200,
       "HTTP/1.1 200 OK\r\n\r\n", "", false},
      {"a chunk longer than its size", chunkedHead + "2\r\nabc\r\n0\r\n\r\n", false, error::bad_chunk, 200,
       "HTTP/1.1 200 OK\r\n\r\n", "ab", false},
      {"a bare LF after a size", chunkedHead + "2\nab\r\n0\r\n\r\n", false, error::bad_chunk, 200,
       "HTTP/1.1 200 OK\r\n\r\n", "", false},
      {"a control byte in an extension", chunkedHead + "2;\x01\r\nab\r\n0\r\n\r\n", false, error::bad_chunk_extension,
       200, "HTTP/1.1 200 OK\r\n\r\n", "", false},
      {"the bytes end inside the trailer", chunkedHead + "0\r\nX: 1\r\n", false, error::need_more, 200,
       "HTTP/1.1 200 OK\r\n\r\n", "", false},
      // Found by fuzzing: "099" went on as the status line "HTTP/1.1 99", which no client reads.
      {"a status below 100", "HTTP/1.1 099 Continue\r\n\r\n", false, error::bad_status, 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 4096 is longer than the longest row, while 1 and 3 cut inside line ends and chunk sizes. The
    // expected values are the same for the three, partial bodies included.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      AnswerReading r = readAnswer(c.bytes, 1 << 20, piece, c.headRequest);
      EXPECT_EQ(r.ec, c.ec) << r.ec.message();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.head, c.head);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.complete, c.complete);
    }
  }
}

// The relay hands the decoder whatever each read brought: a chunked body cut at every byte
// decodes to the same bytes.
TEST(ReadAnswer, ChunkedBodiesDecodeTheSameWhereverTheReadsSplitThem) {
  // 46 bytes, so the loop makes 47 runs; at cuts 0 and 46 one half is empty and is skipped.
  const std::string body = "4;a=b\r\nwiki\r\n5\r\npedia\r\n1\r\n!\r\n0\r\nT: 1\r\nU: 2\r\n\r\n";
  ResponseHead head;
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The parser must carry its place in the body from the first half to the second, but not into
    // the next cut, so it is made here.
    ResponseHeadParser p(head, 1 << 16, false);
    std::string out;
    // Smaller than the chunks of 4 and 5 bytes, so the decoder also has to stop for lack of room
    // and go on inside a chunk: "wiki" needs at least two calls.
    char buf[3];
    for (std::string_view in : {std::string_view(body).substr(0, cut), std::string_view(body).substr(cut)}) {
      while (!in.empty() && !p.done()) {
        boost::system::error_code ec;
        std::size_t produced = 0;
        // Consumed and produced counts differ: sizes, extensions, line ends and trailers are
        // consumed without output, and a full buf can leave input for the next turn.
        in.remove_prefix(p.putChunked(in, buf, sizeof buf, produced, ec));
        out.append(buf, produced);
        ASSERT_TRUE(!ec || ec == error::need_more) << ec.message();
      }
    }
    EXPECT_TRUE(p.done());
    EXPECT_EQ(out, "wikipedia!");
  }
}

}  // namespace
}  // namespace wl::http
