// The routes that choose and stage files and create file shares.
#pragma once

#include "http/simple.hpp"

namespace wl::tunnels {
class Manager;
}

namespace wl::control {

inline constexpr std::size_t kStageLimit = 1 << 20;  // 200 paths of up to 4096 bytes each, as JSON

// POST /api/files/pick: the desktop's chooser, then the selection staged.
http::Response pickFiles(tunnels::Manager& m, bool video);
// POST /api/files/stage: {"paths": [...], "video": false}, staged as a pick would.
http::Response stagePaths(tunnels::Manager& m, const http::Request& req);
// POST /api/files/create: a share from a draft.
http::Response createShare(tunnels::Manager& m, const http::Request& req, bool video);
// GET /api/files/browse?path=P[&hidden=1]: one folder of this computer, for the in-page chooser.
http::Response browseFolder(const http::Request& req);

}  // namespace wl::control
