#include "http/proxy.hpp"

#include <gtest/gtest.h>

namespace wl::http {
namespace {

// readAnswer is how the fuzz target reaches the proxy's answer parser; these rows pin down that it
// reads as the relay does, so that what the fuzzer finds holds for the relay too.
TEST(ReadAnswer, ReadsAsTheRelayDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool headRequest;
    boost::system::error_code ec;
    int status;
    std::string head;
    std::string body;
    bool complete;
  };
  using bhttp::error;
  const std::vector<Case> cases = {
      {"interim answers passed over, hop-by-hop fields gone, chunks decoded",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nTransfer-Encoding: chunked\r\nX-Kept: 2\r\n\r\n"
       "4;ext\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, {}, 200, "HTTP/1.1 200 OK\r\nX-Kept: 2\r\n\r\n", "wikipedia", true},
      {"a length ends the body", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nokEXTRA", false, {}, 201,
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n", "ok", true},
      {"an answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, {}, 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "", true},
      {"the bytes end inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nwiki", false,
       error::need_more, 200, "HTTP/1.1 200 OK\r\n\r\n", "wiki", false},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, error::bad_chunk, 200,
       "HTTP/1.1 200 OK\r\n\r\n", "", false},
      // Found by fuzzing: "099" went on as the status line "HTTP/1.1 99", which no client reads.
      {"a status below 100", "HTTP/1.1 099 Continue\r\n\r\n", false, error::bad_status, 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      AnswerReading r = readAnswer(c.bytes, 1 << 20, piece, c.headRequest);
      EXPECT_EQ(r.ec, c.ec) << r.ec.message();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.head, c.head);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.complete, c.complete);
    }
  }
}

}  // namespace
}  // namespace wl::http
