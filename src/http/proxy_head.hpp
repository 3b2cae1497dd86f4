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

#include <boost/beast/http/basic_parser.hpp>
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
  struct Field {
    bhttp::field id;
    std::uint32_t name, nameSize, value, valueSize;  // in text_
    bool removed;
  };
  std::string_view nameOf(const Field& f) const { return {text_.data() + f.name, f.nameSize}; }
  std::string_view valueOf(const Field& f) const { return {text_.data() + f.value, f.valueSize}; }

  std::vector<Field> fields_;
  std::string text_;   // the reason phrase, then the received names and values
  std::string added_;  // whole "Name: value\r\n" lines
  int status_ = 0;
  std::uint32_t reasonSize_ = 0;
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

// Reads an origin's answer: the head into a ResponseHead and the body of a chunked answer into
// the caller's buffer. Beast hands over the start line and each field as soon as it is complete,
// as views that do not outlive the call (a folded value lives in a scratch buffer), so the head
// keeps copies.
class ResponseHeadParser : public bhttp::basic_parser<false> {
 public:
  explicit ResponseHeadParser(ResponseHead& head);

  // Where the body's next bytes go; produced() tells how many have arrived there.
  void output(char* p, std::size_t n) {
    out_ = p;
    room_ = n;
    produced_ = 0;
  }
  std::size_t produced() const { return produced_; }

  // Hop-by-hop fields (RFC 9110 §7.6.1): the fixed set and every field named in Connection.
  static void stripHopByHop(ResponseHead& h);
  // The status line, the kept fields, then the added ones.
  static void appendHead(std::string& out, const ResponseHead& h);

 private:
  using sv = boost::beast::string_view;
  using error_code = boost::system::error_code;
  void on_request_impl(bhttp::verb, sv, sv, int, error_code&) override {}
  void on_response_impl(int code, sv reason, int, error_code& ec) override;
  void on_field_impl(bhttp::field id, sv name, sv value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(std::string_view body, error_code& ec);

  ResponseHead& head_;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t produced_ = 0;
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
