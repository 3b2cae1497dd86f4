// The routes of a video collection under its share prefix: the player page, the catalog and the
// prepared media (or the source file itself for a directly playable video).
//
//   ""                                   web/video/index.html   text/html; charset=utf-8
//   "app.js", "style.css", "hls.min.js"  web/video/...          text/javascript / text/css; charset=utf-8
//   "catalog"                            application/json:
//       {"title": "...", "videos": [ {"progress": 12.5, "playable": true, "direct": false,
//         "id": "<32 hex>", "name": "trip.mov", "size": 1234, "status": "preparing",
//         "detail": "Encoding 480p · H.264 / AAC", "duration": 61.2, "qualities": [360] or null,
//         "subtitles": false}, ... ]}
//       status: "queued" | "preparing" | "ready" | "failed"
//   "media/<id>/original.mp4"            the source (video/mp4, ETag, ranges), only when direct
//   "media/<id>/master.m3u8"             application/vnd.apple.mpegurl (variants "<height>/index.m3u8")
//   "media/<id>/<height>/index.m3u8"     the rendition's playlist (EVENT while it is being written)
//   "media/<id>/<height>/segment-000000.ts"  video/mp2t
//   "media/<id>/poster.jpg"              image/jpeg
//   "media/<id>/captions.vtt"            text/vtt (when the video has text subtitles)
// Media of a video that is not playable yet, unknown routes and missing files answer 404
// "404 page not found"; a changed source behind original.mp4 answers 409 with the reason.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace wl::http {
class Exchange;
}

namespace wl::sharing {

class VideoLibrary;

boost::asio::awaitable<void> serveVideo(VideoLibrary& library, http::Exchange& ex, std::string_view route);

}  // namespace wl::sharing
