// The rules of RFC 9110 for answering GET and HEAD on a file: conditional requests (section 13),
// single byte ranges (section 14) and the headers that carry them, as pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wl::sharing {

// What the answer is about: a representation of `size` bytes with a strong entity tag.
struct Entity {
  std::int64_t size = 0;
  std::string etag;            // with its quotes
  std::int64_t modSeconds = 0;  // Last-Modified, whole seconds since the Unix epoch
};

// The request fields that decide the answer; absent fields are empty.
struct FileRequest {
  bool head = false;
  std::string range, ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince, ifRange;
};

struct FilePlan {
  int status = 200;         // 200, 206, 304, 412 or 416
  std::int64_t offset = 0;  // first byte of the body
  std::int64_t length = 0;  // bytes of body (0 for 304, 412, 416 and HEAD is decided by the caller)
  std::string contentRange;  // for 206 and 416
};

FilePlan planFileAnswer(const Entity& e, const FileRequest& r);

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate).
std::string httpDate(std::int64_t seconds);
// Any of the three HTTP-date forms a recipient must accept (RFC 9110 section 5.6.7).
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// An attachment disposition for the name: a token as it is, other ASCII quoted, and anything else
// in the UTF-8 extended form of RFC 8187 (RFC 5987 before it).
std::string contentDisposition(std::string_view fileName);

}  // namespace wl::sharing
