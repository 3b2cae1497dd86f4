// The read-only HTTP server of one running file share, on its own loopback port: the share page,
// the catalog, downloads and thumbnails under "/s/" + secret + "/". Every file is opened anew for
// every request and served only while it is still the very file that was shared.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "sharing/shared_file.hpp"
#include "sharing/video_library.hpp"

namespace boost::asio {
class io_context;
}

namespace wl::http {
class Server;
class Exchange;
}  // namespace wl::http

namespace wl::sharing {

class FileServer : public std::enable_shared_from_this<FileServer> {
 public:
  // Checks every file (the first changed or missing one fails with "<name>: <reason>"), listens
  // on 127.0.0.1:0 and serves in the background; a video collection also needs the video tools
  // and starts preparing its videos.
  // `video` replaces the tools found on this computer and the default limits (tests).
  static Result<std::shared_ptr<FileServer>> start(boost::asio::io_context& io, FileShare share,
                                                   std::optional<VideoSetup> video = std::nullopt);
  ~FileServer();

  // "127.0.0.1:port".
  const std::string& address() const { return address_; }
  const FileShare& share() const { return share_; }
  // The collection's preparation; null for a file share.
  std::shared_ptr<VideoLibrary> video() const { return video_; }
  // Ends the listener and every connection at once, downloads included; idempotent.
  void close();

 private:
  struct Impl;
  explicit FileServer(FileShare share);

  FileShare share_;
  std::string address_;
  std::string catalog_;  // the catalog's JSON, fixed for the server's life
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<VideoLibrary> video_;  // present only for a video collection

  std::mutex thumbMu_;  // guards thumbCache_ only; never held while decoding or writing
  std::map<std::string, std::shared_ptr<const std::string>> thumbCache_;
  std::mutex slotMu_;
  int thumbSlots_ = 2;  // thumbnails generated at once
};

}  // namespace wl::sharing
