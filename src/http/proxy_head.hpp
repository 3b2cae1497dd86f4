// The heads a reverse proxy passes on, and how it edits them: the visitor's request as the origin
// gets it, the origin's answer as the visitor gets it. Hop-by-hop fields are removed on both
// ways (RFC 9110 §7.6.1): the fixed set and every field that Connection names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>

#include "http/origin.hpp"

namespace wl::http {

namespace bhttp = boost::beast::http;

// An outgoing request as the rewrite hook sees it: the visitor's request as it was received and
// the changes to make to it. The proxy removes the hop-by-hop fields and sets the target and the
// Host field afterwards. Names given to remove() are kept as views until the request is sent:
// pass literals or views into received().
class RequestHead {
 public:
  const bhttp::request_header<>& received() const { return *in_; }
  // Every received field of that name (any letter case) is left out.
  void remove(std::string_view name) { removed_.push_back(name); }
  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
  }

 private:
  friend class RequestHeadWriter;
  const bhttp::request_header<>* in_ = nullptr;
  std::vector<std::string_view> removed_;
  std::string added_;  // whole "Name: value\r\n" lines
};

// The head of an origin's answer as the response modifier sees it: the fields as they arrived
// (hop-by-hop ones already gone) and the changes to make on the way to the visitor. Its storage
// is kept from one answer to the next, so reading a head allocates nothing once warm.
class ResponseHead {
 public:
  int status() const { return status_; }
  // Whether a received field of that name (in any letter case) has a value for which pred holds.
  bool any(std::string_view name, const std::function<bool(std::string_view)>& pred) const;
  // The first received value of that name, or empty.
  std::string_view value(std::string_view name) const;
  void remove(std::string_view name);
  // remove(name), then add.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);

 private:
  friend class ResponseHeadParser;
  // The received fields that the proxy itself reads or removes, told apart once while parsing.
  enum class Kind : std::uint8_t { other, connection, contentLength, transferEncoding, hopByHop };
  struct Field {
    std::uint32_t name, nameSize, value, valueSize;  // in text_
    std::uint32_t lineEnd;                           // past the line's CRLF, in text_
    Kind kind;
    bool removed;
  };
  std::string_view nameOf(const Field& f) const { return {text_.data() + f.name, f.nameSize}; }
  std::string_view valueOf(const Field& f) const { return {text_.data() + f.value, f.valueSize}; }

  std::vector<Field> fields_;
  std::string text_;   // the head as received, up to and with its blank line
  std::string added_;  // whole "Name: value\r\n" lines
  int status_ = 0;
  std::uint32_t reason_ = 0, reasonSize_ = 0;  // in text_
  std::uint32_t statusLineEnd_ = 0;            // past the status line's CRLF
  bool asIs_ = false;                          // the status line can go on unchanged
};

// The Upgrade value of a request that asks for a protocol switch, or empty.
std::string upgradeRequested(const bhttp::request_header<>& h);

// The request's length is one field of digits alone, as it can go on unchanged.
bool plainLength(const bhttp::request_header<>& h);

// Starts the edits of a request and writes the request out with them.
class RequestHeadWriter {
 public:
  static void reset(RequestHead& h, const bhttp::request_header<>& in);
  // Fields named in Connection are hop-by-hop as well (RFC 9110 §7.6.1); the fixed set is left
  // out when writing.
  static void removeConnectionNamed(RequestHead& h);
  static bool removed(const RequestHead& h, std::string_view name);
  // The request line with the origin's target, the origin's Host, the received fields that
  // remain, then the added ones.
  static void append(std::string& out, const RequestHead& h, const Origin& origin);
};

// A request head as the proxy's quick lane reads it, as views into the bytes it came in: only
// the plainest form, which the full parser reads alike. That is a request line of a token, an
// origin-form target of visible ASCII and HTTP/1.1; field lines of a token name, a colon and a
// value of visible ASCII, spaces and tabs, each ended by CRLF; a repeated name only right after
// its first appearance (the order that the full parser passes on); exactly one Host; no field that
// frames a body, asks for an upgrade or 100-continue, or is hop-by-hop. Anything else is left to
// the full parser and the usual path.
class QuickRequest {
 public:
  struct Field {
    std::string_view name, value;  // the value without its surrounding spaces and tabs
    bool dropped = false;          // left out when the request goes on
  };
  static constexpr std::size_t kMaxFields = 32;
  static constexpr std::size_t kMaxHead = 8192;

  // Reads the head at the start of `bytes`: its size up to and with the blank line, or 0 when
  // the head is incomplete, larger than kMaxHead, or not of the form above. The views point into
  // `bytes`.
  std::size_t parse(std::string_view bytes);

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  bool isHead() const { return method_ == "HEAD"; }
  Field* begin() { return fields_; }
  Field* end() { return fields_ + count_; }
  // The first value of that name (any letter case), or empty.
  std::string_view value(std::string_view name) const;

  // The same edits as RequestHead offers: every received field of that name is left out, and
  // added lines go after the received ones.
  void remove(std::string_view name);
  void add(std::string_view name, std::string_view value);

  // The request line with the origin's target, the origin's Host, the received fields that
  // remain, then the added ones: byte for byte what RequestHeadWriter writes for the same request
  // and edits.
  void append(std::string& out, const Origin& origin) const;

 private:
  std::string_view method_, target_;
  Field fields_[kMaxFields];
  std::size_t count_ = 0;
  std::string added_;  // whole "Name: value\r\n" lines
};

// Reads an origin's answer (RFC 9112): the head into a ResponseHead, strictly (CRLF line ends,
// token names, no control bytes in values; obs-fold replaced by a space), then the framing of the body by the
// rules of RFC 9112 §6.3, and the body of a chunked answer decoded into the caller's buffer.
// Failures are Beast's HTTP error codes, which the proxy answers with 502.
class ResponseHeadParser {
 public:
  // headerLimit bounds the head (status line and fields); an answer to HEAD has no body.
  ResponseHeadParser(ResponseHead& head, std::size_t headerLimit, bool headRequest);

  // Reads the head from `bytes`, which start where the head starts and hold everything received
  // of it so far (each call more of the same). Returns the head's size once it is complete;
  // 0 with ec set to need_more while it is not, or to the failure.
  std::size_t putHead(std::string_view bytes, boost::system::error_code& ec);
  bool headDone() const { return headDone_; }

  // How the body is framed, once the head is done.
  bool bodyless() const { return bodyless_; }
  bool chunked() const { return chunked_; }
  std::optional<std::uint64_t> contentLength() const { return length_; }
  // The received length is one field of digits alone, as it can go on unchanged.
  bool plainLength() const { return plainLength_; }
  // The origin keeps the connection open after this answer (RFC 9112 §9.3).
  bool keepAlive() const { return keepAlive_; }

  // Decodes chunked framing (RFC 9112 §7.1) from `in` into out[0, room): on through chunk heads
  // and bodies while there is input and room, the extensions and trailer fields left out.
  // Returns the bytes of `in` used; `produced` tells how many body bytes went to out. ec is
  // need_more when the input ran out before the last chunk's end, or the failure.
  std::size_t putChunked(std::string_view in, char* out, std::size_t room, std::size_t& produced,
                         boost::system::error_code& ec);
  // The last chunk and the trailer section have been read.
  bool done() const { return state_ == Chunk::done; }

  // Hop-by-hop fields (RFC 9110 §7.6.1): the fixed set and every field named in Connection.
  static void stripHopByHop(ResponseHead& h);
  // The length of an answer with a body goes on as one field of digits, which the body is relayed
  // by: repeated lengths that agree (RFC 9110 §8.6) as one, one that Connection named put back.
  void passLength(ResponseHead& h) const;
  // The status line, the kept fields, then the added ones.
  static void appendHead(std::string& out, const ResponseHead& h);

 private:
  // Reads the lines of `b` (the head so far) from line_ on, each complete line once; done is set
  // at the blank line.
  boost::system::error_code parseLines(std::string_view b, bool& done);
  boost::system::error_code parseStatusLine(std::string_view line);
  // kind: how the proxy itself reads the field (ResponseHead::Kind).
  boost::system::error_code onField(std::uint8_t kind, std::string_view name, std::string_view value);
  // Once the blank line is in: the framing, and a folded head read again unfolded.
  boost::system::error_code finish();

  enum class Chunk : std::uint8_t { size, ext, sizeLf, data, dataCr, dataLf, trailer, trailerLf, done };

  ResponseHead& head_;
  std::size_t headerLimit_;
  // Where the next line starts, and how far into it the bytes were checked already (a line split
  // across reads is not read again from its start).
  std::size_t line_ = 0, checked_ = 0, colon_ = 0;
  bool statusDone_ = false, folded_ = false;
  bool close_ = false, keepAliveAsked_ = false, codingSeen_ = false;
  std::size_t lengths_ = 0;
  bool headRequest_;
  bool headDone_ = false;
  bool bodyless_ = false;
  bool chunked_ = false;
  bool plainLength_ = false;
  bool keepAlive_ = false;
  bool http11_ = false;
  std::optional<std::uint64_t> length_;

  Chunk state_ = Chunk::size;
  std::uint64_t chunkLeft_ = 0;  // the chunk size being read, then its bytes to come
  std::size_t digits_ = 0;       // hex digits of the size so far
  std::size_t lineBytes_ = 0;    // of the current extension or trailer line
  std::size_t trailerBytes_ = 0;
};

// How the proxy reads an origin's answer, on bytes already received instead of a connection:
// interim (1xx) answers passed over, the final head with its hop-by-hop fields gone, then the body
// by the answer's framing (chunked ones decoded into pieces of at most `piece` bytes). For tests
// and fuzzing; the relay uses the same parser.
struct AnswerReading {
  boost::system::error_code ec;  // the parser's error, or need_more when the bytes ran out
  int status = 0;
  std::string head;  // the head as it would go to the visitor
  std::string body;  // the decoded body as far as it was read
  bool chunked = false;
  std::optional<std::uint64_t> length;
  bool complete = false;  // the whole answer was read
};
AnswerReading readAnswer(std::string_view bytes, std::size_t headerLimit, std::size_t piece, bool headRequest = false);

}  // namespace wl::http
