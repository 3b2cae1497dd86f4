// Writing the answers of a share's file server (file shares and video collections alike): the
// common security headers on every answer, whole answers, and files as seekable entities.
// Only the share servers' translation units include this (it brings in Beast).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sharing/file_answer.hpp"

namespace wl::http {
class Exchange;
}

namespace wl::sharing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// GCC 12 cannot pass a string literal to a coroutine inside a co_await expression ("array used
// as initializer"), so the texts are named.
inline constexpr const char* kNotFound = "404 page not found";

// One whole answer with the common headers; HEAD gets the same header without the body.
boost::asio::awaitable<void> sendAnswer(http::Exchange& ex, int status, Fields fields, std::string_view body,
                                        bool withLength = true);
// A text/plain answer: the message and a line feed.
boost::asio::awaitable<void> sendText(http::Exchange& ex, int status, std::string_view message, Fields extra = {});
// A page file a share server answers for: the route after the share's prefix ("" for the page
// itself), the file in the application's resources (path under web/, "/share/app.js") and its type.
struct PageFile {
  const char* route;
  const char* path;
  const char* type;
};
// The page file from the application's resources; 404 when missing.
boost::asio::awaitable<void> sendPage(http::Exchange& ex, const PageFile& page);
// The open file `fd` as the entity `e` under RFC 9110's ranges and conditionals. `fields` starts
// with the Content-Type; "ETag" (when the entity has one), "Last-Modified" and "Accept-Ranges"
// are added.
boost::asio::awaitable<void> sendEntity(http::Exchange& ex, int fd, const Entity& e, Fields fields);
// The entity's Last-Modified second for a modification time in nanoseconds (rounded down).
std::int64_t modSeconds(std::int64_t modNS);

}  // namespace wl::sharing
